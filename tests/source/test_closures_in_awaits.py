"""The check for value-holding closures inside co_await expressions: what it flags and what it
lets pass, then the project's own sources."""

import os
import unittest

from closures_in_awaits import findings, main

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


class ClosuresInAwaits(unittest.TestCase):
    def test_flags_only_value_captures_made_in_the_expression(self):
        cases = [
            ("auto x = co_await rt::run_blocking([weak] { return weak.lock(); });", True),
            ("co_await f([h = std::move(handle)]() mutable { use(h); });", True),
            ("co_await f([&a, b] { return a + b; });", True),
            ("auto x = co_await rt::run_blocking([&app] { return app.name(); });", False),
            ("co_await f([this] { go(); });", False),
            ("co_await f(std::move(named));", False),
            # Made inside another closure's body, not a temporary of the await.
            ("co_await initiate([&](auto h) { post([h = std::move(h)] { h(); }); });", False),
            ("auto y = items[0]; co_await g(items[1]);", False),
            # Words in comments and texts are no await.
            ("// co_await a closure\nauto sink = [body] { return body; };", False),
            ('log("co_await"); auto sink = [body] { return body; };', False),
        ]
        for text, flagged in cases:
            with self.subTest(text=text):
                self.assertEqual(bool(list(findings(text))), flagged)

    def test_the_sources_hold_none(self):
        roots = [os.path.join(SOURCE_DIR, d) for d in ("src", "tests", "bench")]
        self.assertEqual(main(roots), 0)


if __name__ == "__main__":
    unittest.main()
