"""The reading routes over the sample library, /api/direct and the settings behind it."""

import sqlite3
import tempfile
import unittest

from reader_support import Reader, SharedReaderCase, make_library

ACCOUNT_URL = "http://127.0.0.1:9/accounts"
JSON = "application/json"


class ReadingRoutesTest(SharedReaderCase):
    @classmethod
    def prepare_library(cls, folder):
        library = make_library(folder)
        with sqlite3.connect(library) as db:
            db.execute("INSERT INTO bookmarks (book_id, section, offset, label, created)"
                       " VALUES (2, 1, 7, 'the bag', '2024-02-02T00:00:00Z')")
        return library

    def test_books_lists_the_samples_with_their_direction(self):
        books = self.reader.get("/api/books").json()["books"]
        self.assertEqual([b["id"] for b in books], [1, 2, 3, 4, 5])
        by_language = {b["language"]: b for b in books}
        self.assertEqual(by_language["ar"]["direction"], "rtl")
        self.assertEqual(by_language["de"]["direction"], "ltr")
        self.assertEqual(by_language["ar"]["title"], "من ديوان المتنبي")

    def test_routes(self):
        cases = [
            ("/api/book/2", 200, JSON,
             lambda b: b["title"] == "Moby-Dick; or, The Whale"
             and [c["title"] for c in b["contents"]] == ["Chapter 1. Loomings", "Chapter 2. The Carpet-Bag"]
             and b["contents"][1]["start"] == b["contents"][0]["characters"]),
            ("/api/book/999", 404, JSON, lambda b: b == {"error": "not_found"}),
            ("/api/book/x", 404, JSON, lambda b: b == {"error": "not_found"}),
            ("/api/book/999/text", 404, JSON, lambda b: b == {"error": "not_found"}),
            ("/api/sections/3/1", 200, JSON,
             lambda b: b["title"] == "Chapter II. The Pool of Tears" and b["text"].startswith("\u2018Curiouser")),
            ("/api/sections/3/9", 404, JSON, lambda b: b == {"error": "not_found"}),
            ("/api/headings/5", 200, JSON,
             lambda b: [h["title"] for h in b["headings"]] == ["واحرّ قلباه", "بم التعلّل"]),
            ("/api/search?q=ISHMAEL", 200, JSON,
             lambda b: [(h["book"], h["section"], h["offset"]) for h in b["hits"]] == [(2, 0, 8)]),
            ("/api/search?q=%D8%A7%D9%84%D9%84%D9%8A%D8%AB&book=5", 200, JSON,
             lambda b: len(b["hits"]) == 2 and {h["book"] for h in b["hits"]} == {5}),
            ("/api/search?q=ishmael&book=1", 200, JSON, lambda b: b["hits"] == []),
            ("/api/search?q=", 400, JSON, lambda b: b == {"error": "empty_query"}),
            ("/api/search?q=whale&book=999", 404, JSON, lambda b: b == {"error": "not_found"}),
            ("/api/citation/1", 200, JSON, lambda b: b["text"] == "Jane Austen. Pride and Prejudice. 1813."),
            ("/api/citation/2?section=1", 200, JSON,
             lambda b: b["text"] == "Herman Melville. Moby-Dick; or, The Whale. Chapter 2. The Carpet-Bag. 1851."),
            ("/api/collections", 200, JSON,
             lambda b: b == {"collections": [{"books": [1, 2, 3, 4, 5], "id": 1, "name": "Samples"}]}),
            ("/api/collections/1", 200, JSON, lambda b: [x["id"] for x in b["books"]] == [1, 2, 3, 4, 5]),
            ("/api/collections/2", 404, JSON, lambda b: b == {"error": "not_found"}),
            ("/api/bookmarks/2", 200, JSON,
             lambda b: b == {"bookmarks": [{"book": 2, "created": "2024-02-02T00:00:00Z", "id": 1,
                                            "label": "the bag", "offset": 7, "section": 1}]}),
            ("/api/bookmarks/1", 200, JSON, lambda b: b == {"bookmarks": []}),
            ("/api/bookmarks/999", 404, JSON, lambda b: b == {"error": "not_found"}),
            ("/api/highlights", 200, JSON, lambda b: b == {"highlights": []}),
            ("/api/scan", 200, JSON, lambda b: b == {"scans": []}),
            ("/api/nothing", 404, JSON, lambda b: b == {"error": "not_found"}),
            ("/api/books/", 404, JSON, lambda b: b == {"error": "not_found"}),
        ]
        for path, status, content_type, check in cases:
            with self.subTest(path=path):
                response = self.reader.get(path)
                self.assertEqual(response.status, status)
                self.assertEqual(response.header("Content-Type"), content_type)
                self.assertTrue(check(response.json()), response.body.decode())

    def test_book_content_comes_as_text_and_as_bytes(self):
        text = self.reader.get("/api/book/1/text")
        self.assertEqual(text.status, 200)
        self.assertEqual(text.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertTrue(text.body.decode("utf-8").startswith("Pride and Prejudice\nJane Austen\n"))
        self.assertIn("It is a truth universally acknowledged", text.body.decode("utf-8"))

        file = self.reader.get("/api/book/5/file")
        self.assertEqual(file.status, 200)
        self.assertEqual(file.header("Content-Type"), "application/octet-stream")
        self.assertEqual(int(file.header("Content-Length")), len(file.body))
        self.assertIn("الخيل والليل والبيداء تعرفني", file.body.decode("utf-8"))

    def test_locate_maps_a_book_position_to_its_section(self):
        outline = self.reader.get("/api/sections/2").json()["sections"]
        boundary = outline[1]["start"]
        end = boundary + outline[1]["characters"]
        cases = [
            (0, 200, (0, 0)),
            (boundary - 1, 200, (0, boundary - 1)),
            (boundary, 200, (1, 0)),
            (end, 200, (1, outline[1]["characters"])),
            (end + 1, 400, None),
        ]
        for at, status, expected in cases:
            with self.subTest(at=at):
                response = self.reader.get(f"/api/locate/2?at={at}")
                self.assertEqual(response.status, status)
                if expected:
                    body = response.json()
                    self.assertEqual((body["section"], body["offset"]), expected)
        for query in ["", "?at=", "?at=-1", "?at=x"]:
            with self.subTest(query=query):
                self.assertEqual(self.reader.get(f"/api/locate/2{query}").status, 400)

    def test_reading_routes_take_no_writes(self):
        response = self.reader.post("/api/books", {"title": "x"})
        self.assertEqual(response.status, 405)
        self.assertEqual(response.header("Allow"), "GET")
        self.assertEqual(len(self.reader.get("/api/books").json()["books"]), 5)


class DirectSettingsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.library = make_library(self.folder.name)
        self.reader = Reader(self.library, env={"VEMO_ACCOUNT_URL": ACCOUNT_URL}).require_started(self)

    def tearDown(self):
        self.reader.stop()
        self.folder.cleanup()

    def test_direct_starts_unavailable_with_the_account_server_from_the_environment(self):
        response = self.reader.get("/api/direct")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.header("Content-Type"), JSON)
        self.assertEqual(response.json(), {"accounts": ACCOUNT_URL, "available": False, "device": "",
                                           "name": "", "sharing": False, "token": ""})

    def test_settings_feed_direct_and_outlive_the_server(self):
        changes = {"accounts": "http://127.0.0.1:4321", "available": True, "device": "mac-7",
                   "name": "Study Mac", "token": "account-token"}
        self.assertEqual(self.reader.post("/api/settings", changes).status, 200)
        expected = dict(changes, sharing=False)
        self.assertEqual(self.reader.get("/api/direct").json(), expected)

        self.reader.stop()
        self.reader = Reader(self.library).require_started(self)
        self.assertEqual(self.reader.get("/api/direct").json(), expected)

    def test_bad_settings_are_refused_whole(self):
        cases = [
            ({"available": "true"}, "bad_setting:available"),
            ({"device": 7}, "bad_setting:device"),
            ({"device": "mac-1", "colour": "red"}, "unknown_setting:colour"),
            ({"sharing": "true"}, "bad_setting:sharing"),
            ([1], "bad_json"),
            ("not json", "bad_json"),
        ]
        for body, error in cases:
            with self.subTest(body=body):
                response = self.reader.post("/api/settings", body)
                self.assertEqual(response.status, 400)
                self.assertEqual(response.json(), {"error": error})
        self.assertEqual(self.reader.get("/api/direct").json()["device"], "")


if __name__ == "__main__":
    unittest.main()
