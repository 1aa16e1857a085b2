"""Start-up, the announcement, refusals at start, and the three ways the server ends."""

import http.client
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import unittest

from reader_support import SCRIPT, TOKEN, WAIT_SECONDS, Reader, clean_environment, make_library, wait_until


def connection_refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS).close()
    except ConnectionRefusedError:
        return True
    return False


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.library = make_library(self.folder.name)
        self.children = []

    def tearDown(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
                child.wait()
        self.folder.cleanup()

    def start(self, **kwargs):
        reader = Reader(self.library, **kwargs)
        self.addCleanup(reader.stop)
        return reader

    def run_server(self, library, *extra):
        command = [sys.executable, "-u", SCRIPT, library, "--port", "0", "--token", TOKEN, *extra]
        return subprocess.run(command, capture_output=True, text=True, env=clean_environment(), timeout=WAIT_SECONDS)

    def test_sigterm_ends_the_server_promptly_even_with_an_idle_connection(self):
        reader = self.start().require_started(self)
        self.assertNotEqual(reader.port, 0)
        idle = http.client.HTTPConnection("127.0.0.1", reader.port, timeout=WAIT_SECONDS)
        idle.request("GET", "/api/books", headers={"Cookie": f"vemo_token={TOKEN}"})
        self.assertEqual(idle.getresponse().read()[:1], b"{")

        reader.process.send_signal(signal.SIGTERM)
        self.assertEqual(reader.process.wait(WAIT_SECONDS), 0)
        idle.close()
        # Exactly one line was announced, and nothing listens any more.
        self.assertEqual(reader.process.stdout.read(), b"")
        self.assertTrue(connection_refused(reader.port))
        self.assertIn("SIGTERM", reader.log())

    def test_exits_when_its_parent_dies(self):
        parent = subprocess.Popen(["sleep", "60"])
        self.children.append(parent)
        reader = self.start(parent_pid=parent.pid).require_started(self)
        self.assertEqual(reader.get("/api/books").status, 200)

        parent.kill()
        parent.wait()
        self.assertEqual(reader.process.wait(WAIT_SECONDS), 0)
        self.assertTrue(connection_refused(reader.port))

    def test_exits_when_its_own_parent_dies(self):
        # The server's real parent ends; the grandchild reports its pid, then lingers on its own.
        code = (
            "import subprocess, sys, os\n"
            f"p = subprocess.Popen([sys.executable, '-u', {SCRIPT!r}, {self.library!r}, '--port', '0',"
            f" '--token', {TOKEN!r}, '--parent-pid', str(os.getpid())],"
            " stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)\n"
            "print(p.pid, p.stdout.readline().decode().strip(), flush=True)\n"
        )
        parent = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                env=clean_environment(), timeout=WAIT_SECONDS)
        pid_text, announcement = parent.stdout.split(" ", 1)
        self.assertTrue(announcement.startswith("Vemo Reader prototype: http://127.0.0.1:"), parent.stdout)
        port = int(announcement.rsplit(":", 1)[1])
        pid = int(pid_text)

        def gone():
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return True
            return False

        if not wait_until(gone):
            os.kill(pid, signal.SIGKILL)
            self.fail("the server outlived its parent")
        self.assertTrue(connection_refused(port))

    def test_parent_already_gone_means_no_start(self):
        parent = subprocess.Popen(["true"])
        parent.wait()
        result = self.run_server(self.library, "--parent-pid", str(parent.pid))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "")

    def test_refuses_to_start_without_a_usable_library_or_token(self):
        missing = os.path.join(self.folder.name, "missing.sqlite3")
        not_sqlite = os.path.join(self.folder.name, "text.sqlite3")
        with open(not_sqlite, "w") as file:
            file.write("these are not the books you are looking for\n" * 20)
        empty = os.path.join(self.folder.name, "empty.sqlite3")
        sqlite3.connect(empty).execute("CREATE TABLE other (x)").connection.close()
        cases = [
            ("missing library", [missing], "does not exist"),
            ("not a database", [not_sqlite], "could not open the library"),
            ("no reading tables", [empty], "not a reading library"),
            ("token with a separator", [self.library, "--token", "a;b"], "token"),
        ]
        for name, arguments, message in cases:
            with self.subTest(name):
                result = self.run_server(*arguments)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertIn(message, result.stderr)
                if arguments[0] != self.library:
                    self.assertIn(arguments[0], result.stderr)

    def test_busy_port_fails_without_an_announcement(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            result = subprocess.run(
                [sys.executable, "-u", SCRIPT, self.library, "--port", str(port), "--token", TOKEN],
                capture_output=True, text=True, env=clean_environment(), timeout=WAIT_SECONDS)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertIn(f"could not listen on 127.0.0.1:{port}", result.stderr)


if __name__ == "__main__":
    unittest.main()
