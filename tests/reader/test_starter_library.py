"""The starter library and the page the server serves."""

import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

from reader_support import MAKE_LIBRARY, SCRIPT


def build(folder, name):
    path = os.path.join(folder, name)
    subprocess.run([sys.executable, MAKE_LIBRARY, path], check=True)
    return path


class StarterLibraryTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def test_two_builds_are_identical(self):
        first = build(self.folder.name, "a.sqlite3")
        second = build(self.folder.name, "b.sqlite3")
        with open(first, "rb") as a, open(second, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_a_build_replaces_what_was_there(self):
        path = os.path.join(self.folder.name, "library.sqlite3")
        with open(path, "w") as old:
            old.write("an older, broken library")
        build(self.folder.name, "library.sqlite3")
        with sqlite3.connect(path) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone(), ("ok",))
            self.assertEqual(db.execute("SELECT COUNT(*) FROM books").fetchone(), (5,))
        self.assertEqual(os.listdir(self.folder.name), ["library.sqlite3"])

    def test_samples_hold_text_in_every_section_and_one_right_to_left_book(self):
        with sqlite3.connect(build(self.folder.name, "library.sqlite3")) as db:
            languages = [row[0] for row in db.execute("SELECT language FROM books ORDER BY id")]
            self.assertIn("ar", languages)
            empty = db.execute("SELECT COUNT(*) FROM books b WHERE NOT EXISTS "
                               "(SELECT 1 FROM sections s WHERE s.book_id = b.id AND LENGTH(s.body) > 0)").fetchone()
            self.assertEqual(empty, (0,))
            arabic = db.execute("SELECT body FROM sections s JOIN books b ON b.id = s.book_id "
                                "WHERE b.language = 'ar'").fetchall()
            # Arabic letters only, apart from punctuation and spaces: no Latin slipped in.
            self.assertTrue(all(re.fullmatch(r"[\u0600-\u06ff\s…]+", body) for (body,) in arabic))
            for table in ["positions", "bookmarks", "notes", "highlights", "settings"]:
                self.assertEqual(db.execute(f"SELECT COUNT(*) FROM {table}").fetchone(), (0,), table)


class PageTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("node"), "node is not installed")
    def test_page_script_parses(self):
        with open(SCRIPT, encoding="utf-8") as file:
            source = file.read()
        page = re.search(r'^PAGE = r"""(.*?)"""$', source, re.S | re.M).group(1)
        scripts = re.findall(r"<script>(.*?)</script>", page, re.S)
        self.assertEqual(len(scripts), 1)
        with tempfile.NamedTemporaryFile("w", suffix=".js", delete=False) as script:
            script.write(scripts[0])
        self.addCleanup(os.unlink, script.name)
        result = subprocess.run(["node", "--check", script.name], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
