"""Direct remote reading with a real browser as the remote reader: the real application under a
display, the account-server stand-in relaying signalling, a reading-server stand-in started by
the application, and headless Chromium making the offer and reading over "vemo-read".

Everything runs in a network namespace of the test's own (private_network.py)."""

import contextlib
import hashlib
import json
import os
import time
import unittest

import harness
import private_network
import remote_browser
import test_shell_e2e
from remote_browser import RemoteBrowser
from remote_reading import (BROWSER_TOKEN, MAC_ACCOUNT, OTHER_ACCOUNT, OTHER_TOKEN,
                            RemoteReadingRun, remote_reading_server)

VEMO_ONE = os.environ.get("VEMO_ONE")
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


def tcp_sockets(pid):
    """The inodes of the TCP sockets of process `pid`'s network namespace."""
    inodes = set()
    for table in (f"/proc/{pid}/net/tcp", f"/proc/{pid}/net/tcp6"):
        with open(table, encoding="ascii") as rows:
            inodes.update(row.split()[9] for row in list(rows)[1:])
    return inodes


def held(pid):
    """What process `pid` holds: threads, eventfds (each GLib main context and GStreamer bus has
    one) and its other descriptors. TCP sockets are left out: the HTTP client keeps some of
    its connections for later requests."""
    tcp = tcp_sockets(pid)
    eventfds = others = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target == "anon_inode:[eventfd]":
            eventfds += 1
        elif not (target.startswith("socket:[") and target[8:-1] in tcp):
            others += 1
    return {"threads": len(os.listdir(f"/proc/{pid}/task")), "eventfds": eventfds,
            "descriptors": others}


class RemoteReading(unittest.TestCase):
    """One run of the application per class, shared by its tests; each test opens its own
    connections."""

    @classmethod
    def setUpClass(cls):
        cls.reading = RemoteReadingRun(VEMO_ONE, display)
        cls.browser = None

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.quit()
        cls.reading.stop()

    def connect(self, browser=None):
        if browser is None:
            if not type(self).browser:
                type(self).browser = RemoteBrowser()
            browser = type(self).browser
        return self.reading.connect(browser)

    def direct_log(self):
        return self.reading.direct_log()

    @contextlib.contextmanager
    def connection_sockets(self, timeout=20):  # the 2-second watch and the clean-up, with room
        """Checks that the connection made inside the block holds sockets of its own in the
        application, and that they are gone soon after the block: the connection was torn down.
        Yields a function through which the block passes its reader."""
        pid = self.reading.app.process.pid
        before = udp_ports(pid)
        opened = []

        def reader_of(reader):
            opened.extend(udp_ports(pid) - before)
            self.assertTrue(opened, "the connection holds no socket of its own")
            return reader
        yield reader_of
        self.reading.wait_until(lambda: not (udp_ports(pid) & set(opened)),
                                "the connection's sockets stay open", timeout=timeout)

    @staticmethod
    def hello(reader, token=BROWSER_TOKEN):
        return reader.hello(token, 15000)

    @staticmethod
    def request(reader, path):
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

        # The same connection stays within the reading routes of the reading server.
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
        self.assertIn(f'hello: refused (browser Some("{OTHER_ACCOUNT}"), this Mac Some("{MAC_ACCOUNT}"))',
                      self.direct_log())

    def test_closing_the_browser_tears_the_connection_down(self):
        with self.connection_sockets() as reader_of:
            browser = RemoteBrowser()
            try:
                reader = reader_of(self.connect(browser))
                self.assertEqual(self.hello(reader), {"hello": True})
            finally:
                browser.quit()  # the tab first, as a user closes it


class ClosedBrowsers(RemoteReading):
    READERS = 4
    # Either closing reaches the application at once; then its 2-second watch and the clean-up,
    # with room for a two-core machine under the sanitizers. Connectivity checks that fail
    # would take about 50 s.
    DEADLINE = 20
    # Threads of WebKit and GLib, some with a main loop of their own, come and go meanwhile; a
    # connection holds about 9 threads, 4 eventfds and 5 other descriptors.
    MARGIN = {"threads": 2, "eventfds": 1, "descriptors": 2}

    def open_readers(self, browser, count):
        readers = [self.connect(browser) for _ in range(count)]
        for reader in readers:
            self.assertEqual(self.hello(reader), {"hello": True})
        # The watch looks for an open channel every 100 ms; one that opened and closed between
        # two looks is noticed only when the wait for a channel gives up, 25 s later.
        time.sleep(1)
        return readers

    def test_closed_connections_cost_nothing_after_a_few_seconds(self):
        pid = self.reading.app.process.pid
        # What the first connection starts for good (GStreamer, its clock) is in the baseline.
        with self.connection_sockets() as reader_of:
            browser = RemoteBrowser()
            try:
                reader_of(self.open_readers(browser, 1)[0]).closeChannel()
            finally:
                browser.quit()
        # A browser's close() aborts its association at once; a page may also close only its
        # channel and keep its connection.
        for closing in ["closePeer", "closeChannel"]:
            with self.subTest(closing=closing):
                before = held(pid)
                browser = RemoteBrowser()
                try:
                    readers = self.open_readers(browser, self.READERS)
                    self.assertGreater(held(pid)["threads"], before["threads"] + self.READERS)
                    for reader in readers:
                        getattr(reader, closing)()
                    deadline = time.monotonic() + self.DEADLINE
                    while True:
                        now = held(pid)
                        left = {k: now[k] - before[k] for k in now
                                if now[k] > before[k] + self.MARGIN[k]}
                        if not left or time.monotonic() > deadline:
                            break
                        time.sleep(0.2)
                    self.assertEqual(left, {}, f"still held {self.DEADLINE} s after the close")
                finally:
                    browser.quit()


class SharingTurnedOff(RemoteReading):
    def test_a_request_after_sharing_stops_gets_503_and_the_connection_ends(self):
        with self.connection_sockets() as reader_of:
            reader = reader_of(self.connect())
            self.assertEqual(self.hello(reader), {"hello": True})
            self.assertEqual(self.request(reader, "/api/books")[0], 200)
            self.reading.just_looked()
            self.reading.set_sharing(False)
            self.assertEqual(self.request(reader, "/api/books"), (503, '{"error":"sharing_off"}'))
        self.assertIn("readable: available=true sharing=false same_device=true", self.direct_log())


class ReaderKilledDuringARead(RemoteReading):
    def test_the_browser_is_told_the_read_failed_and_nothing_hangs(self):
        with self.connection_sockets() as reader_of:
            reader = reader_of(self.connect())
            self.assertEqual(self.hello(reader), {"hello": True})
            self.reading.just_looked()
            started = time.monotonic()
            # Larger than the 256 KiB that are read whole before their reply is made, so that it
            # goes on as it comes; small enough that what goes before the death is read at once
            # and its pieces are few: the failure frame then reaches the browser before the
            # connection's next look at /api/direct, which would end the connection first if a
            # loaded machine carried megabytes of pieces for longer than that look's 2 s.
            reply = reader.request("/api/book/300000/file?die", 40000, timeout=60)
            # The answer broke off after its status and half its body, which had gone on as it
            # came: the pieces sent are followed by the failure frame.
            self.assertEqual(reply.get("failed"), "send_failed", reply)
            self.assertGreater(reply.get("piecesBeforeFailure", 0), 0, reply)
            self.assertLess(time.monotonic() - started, 25)
            # /api/direct is gone with the reading server: sharing is off, the connection ends.
            self.assertEqual(self.request(reader, "/api/books"), (503, '{"error":"sharing_off"}'))


if __name__ == "__main__":
    unittest.main()
