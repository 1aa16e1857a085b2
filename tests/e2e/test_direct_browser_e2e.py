"""Direct remote reading with a real browser as the remote reader: the real application under a
display, the account-server stand-in relaying signalling, a reading-server stand-in started by
the application, and headless Chromium making the offer and reading over "vemo-read".

Everything runs in a network namespace of the test's own (private_network.py)."""

import hashlib
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

import harness
import private_network
import remote_browser
import test_direct_e2e
import test_shell_e2e
from remote_browser import RemoteBrowser, Reader
from test_shell_e2e import TITLE, close_window

VEMO_ONE = os.environ.get("VEMO_ONE")
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)
import remote_reading_server  # noqa: E402

MAC_TOKEN, BROWSER_TOKEN, OTHER_TOKEN = "mac-token", "browser-token", "other-token"
BOOK_SIZE = 3_000_000  # about 4 MB once in Base64: well over a hundred pieces

display = None


def setUpModule():
    global display
    if not VEMO_ONE:
        raise unittest.SkipTest("VEMO_ONE names no program")
    why = remote_browser.missing() or private_network.enter()
    if why:
        raise unittest.SkipTest(why)
    display = harness.Display()
    test_shell_e2e.display = display  # close_window talks to the module's display


def tearDownModule():
    if display:
        display.stop()


def udp_ports(pid):
    """The local ports of the UDP sockets that process `pid` holds: its peer connections'."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table, encoding="ascii") as rows:
            for row in list(rows)[1:]:
                fields = row.split()
                if fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


class RemoteReading(unittest.TestCase):
    """One run of the application per class, shared by its tests; each test opens its own
    connections."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="vemo-e2e-home-")
        reader = os.path.join(cls.home, "reader")
        os.makedirs(os.path.join(reader, "scripts"))
        shutil.copy(os.path.join(SUPPORT, "remote_reading_server.py"),
                    os.path.join(reader, "scripts", "serve_reader.py"))
        cls.accounts = test_direct_e2e.AccountServer()
        cls.accounts.control("tokens", {MAC_TOKEN: "account-1", BROWSER_TOKEN: "account-1",
                                        OTHER_TOKEN: "account-2"})
        cls.state_path = os.path.join(reader, "direct.json")
        cls.set_sharing(True)
        cls.browser = None
        cls.app = harness.AppRun(VEMO_ONE, {}, display, cls.home, extra_env={
            "VEMO_READER_ROOT": reader,
            "VEMO_READER_LIBRARY": cls.state_path,
        }, timeout=30)
        cls.offers = 0

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.quit()
        try:
            close_window(harness.find_window(display, TITLE))
            cls.app.finish()
        finally:
            cls.accounts.stop()
            shutil.rmtree(cls.home, ignore_errors=True)

    @classmethod
    def set_sharing(cls, sharing):
        state = {"accounts": cls.accounts.url, "available": True, "device": "d-1", "name": "",
                 "sharing": sharing, "token": MAC_TOKEN}
        with open(cls.state_path + ".new", "w", encoding="utf-8") as out:
            json.dump(state, out)
        os.replace(cls.state_path + ".new", cls.state_path)

    def direct_log(self):
        path = os.path.join(self.home, "Library", "Application Support", "Vemo", "direct.log")
        try:
            with open(path, encoding="utf-8") as f:
                return [line.split(" ", 1)[1] for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def wait_until(self, done, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not (value := done()):
            self.assertLess(time.monotonic(), deadline, f"{what}; direct.log: {self.direct_log()}")
            time.sleep(0.1)
        return value

    def shared_browser(self):
        if not type(self).browser:
            type(self).browser = RemoteBrowser()
        return type(self).browser

    def connect(self, browser=None):
        """A reader whose offer went through the account server and whose channel is open."""
        reader = Reader(browser or self.shared_browser())
        type(self).offers += 1
        offer_id = f"offer-{self.offers}"
        self.accounts.control("messages", [{"type": "offer", "payload": reader.offer(offer_id)}])

        def answer():
            for text in self.accounts.control("answers"):
                message = json.loads(text)
                if message["payload"].get("id") == offer_id:
                    return message
            return None
        message = self.wait_until(answer, f"no answer to {offer_id}")
        self.assertEqual((message["from"], message["type"], message["payload"]["type"]),
                         ("mac", "answer", "answer"))
        reader.accept(message["payload"])
        self.assertEqual(reader.waitOpen(20000), "open")
        return reader

    def hello(self, reader, token=BROWSER_TOKEN):
        return reader.hello(token, 15000)

    def request(self, reader, path):
        reply = reader.request(path, 30000)
        return reply["status"], reply["body"]


class SignedInBrowser(RemoteReading):
    def test_reads_a_json_route_and_a_large_file_byte_exact(self):
        reader = self.connect()
        self.assertEqual(self.hello(reader), {"hello": True})

        status, body = self.request(reader, "/api/books")
        self.assertEqual((status, json.loads(body)), (200, remote_reading_server.BOOKS))

        got = reader.requestBytes(f"/api/book/{BOOK_SIZE}/file", 60000, timeout=90)
        expected = remote_reading_server.book_bytes(BOOK_SIZE)
        self.assertEqual((got["status"], got["content_type"], got["length"], got["sha256"]),
                         (200, "application/octet-stream", BOOK_SIZE,
                          hashlib.sha256(expected).hexdigest()))
        self.assertGreater(got["pieces"], 100)

        # The same connection stays within the reading routes.
        for path in ["/api/direct", "/api/book/12/../../direct", "//10.213.0.1:1/api/books"]:
            with self.subTest(path=path):
                self.assertEqual(self.request(reader, path), (400, '{"error":"bad_path"}'))
        self.assertIn("hello: this account", self.direct_log())
        self.assertEqual(reader.state()["strays"], [])

    def test_a_token_of_another_account_is_refused(self):
        reader = self.connect()
        self.assertEqual(self.hello(reader, OTHER_TOKEN), {"error": "not_this_account"})
        self.assertEqual(self.request(reader, "/api/books"), (403, '{"error":"not_authenticated"}'))
        # An accepted hello is withdrawn by a later refused one.
        self.assertEqual(self.hello(reader), {"hello": True})
        self.assertEqual(self.request(reader, "/api/books")[0], 200)
        self.assertEqual(self.hello(reader, OTHER_TOKEN), {"error": "not_this_account"})
        self.assertEqual(self.request(reader, "/api/books")[0], 403)
        self.assertIn('hello: refused (browser Some("account-2"), this Mac Some("account-1"))',
                      self.direct_log())

    def test_closing_the_browser_tears_the_connection_down(self):
        pid = self.app.process.pid
        before = udp_ports(pid)
        browser = RemoteBrowser()
        try:
            reader = self.connect(browser)
            self.assertEqual(self.hello(reader), {"hello": True})
            during = udp_ports(pid)
            self.assertTrue(during - before, "the connection holds no socket of its own")
        finally:
            browser.quit()
        # Within the 2-second watch of the open connection and its clean-up.
        self.wait_until(lambda: not (udp_ports(pid) & (during - before)),
                        "the connection's sockets stay open after the browser closed", timeout=20)


class SharingTurnedOff(RemoteReading):
    def test_a_request_after_sharing_stops_gets_503_and_the_connection_ends(self):
        reader = self.connect()
        self.assertEqual(self.hello(reader), {"hello": True})
        self.assertEqual(self.request(reader, "/api/books")[0], 200)
        self.set_sharing(False)
        self.assertEqual(self.request(reader, "/api/books"), (503, '{"error":"sharing_off"}'))
        self.assertIn("readable: available=true sharing=false same_device=true", self.direct_log())
        self.assertTrue(reader.waitClosed(20000), reader.state())


class ReaderKilledDuringARead(RemoteReading):
    def test_the_browser_gets_an_answer_and_nothing_hangs(self):
        reader = self.connect()
        self.assertEqual(self.hello(reader), {"hello": True})
        started = time.monotonic()
        reply = reader.request("/api/book/8000000/file?die", 40000, timeout=60)
        self.assertIn((reply["status"], reply["body"]),
                      [(504, '{"error":"reader_unavailable"}'), (200, '{"error":"unreadable"}')])
        self.assertLess(time.monotonic() - started, 25)
        # The reader no longer answers /api/direct: sharing is off, and the connection ends.
        self.assertEqual(self.request(reader, "/api/books"), (503, '{"error":"sharing_off"}'))
        self.assertTrue(reader.waitClosed(20000), reader.state())


if __name__ == "__main__":
    unittest.main()
