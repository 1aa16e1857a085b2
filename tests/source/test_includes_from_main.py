"""The check that no layer below the application shell includes its headers: what it flags and
what it lets pass, then the project's own sources."""

import os
import unittest

from includes_from_main import findings, main

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


class IncludesFromMain(unittest.TestCase):
    def test_flags_only_includes_of_shell_headers(self):
        cases = [
            ('#include "main/reader_server.hpp"', True),
            ('  #  include "main/opened_list.hpp"', True),
            ('#include "update/install_state.hpp"', False),
            ('#include "domain/main/x.hpp"', False),
            ('#include <main/x.hpp>', False),
            ('// the shell says: see "main/run_events.cpp"', False),
        ]
        for text, flagged in cases:
            with self.subTest(text=text):
                self.assertEqual(bool(list(findings(text))), flagged)

    def test_the_sources_below_the_shell_hold_none(self):
        self.assertEqual(main(os.path.join(SOURCE_DIR, "src")), 0)


if __name__ == "__main__":
    unittest.main()
