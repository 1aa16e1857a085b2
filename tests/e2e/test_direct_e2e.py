"""Direct remote reading inside the real application under a display: the launch starts the
serve loop, and a reading server or an account server that never answers does not keep the
application from quitting at once."""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import harness
import test_shell_e2e
from test_shell_e2e import TITLE, close_window

VEMO_ONE = os.environ.get("VEMO_ONE")
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SUPPORT = os.path.join(SOURCE_DIR, "tests", "support")
READER = os.path.join(SOURCE_DIR, "reader")

# A reading server that announces itself and then reads every request and never answers.
SILENT_READER = """\
import os, socket, sys, threading, time
listener = socket.create_server(("127.0.0.1", 0))
print(f"Vemo Reader prototype: http://127.0.0.1:{listener.getsockname()[1]}", flush=True)
held = []
def accept():
    while True:
        connection, _ = listener.accept()
        held.append(connection)
threading.Thread(target=accept, daemon=True).start()
parent = int(sys.argv[sys.argv.index("--parent-pid") + 1])
while os.getppid() == parent:
    time.sleep(0.1)
"""

display = None


def setUpModule():
    global display
    if not VEMO_ONE:
        raise unittest.SkipTest("VEMO_ONE names no program")
    display = harness.Display()
    test_shell_e2e.display = display  # close_window talks to the module's display


def tearDownModule():
    if display:
        display.stop()


class AccountServer:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-u", os.path.join(SUPPORT, "account_server.py")],
                                        stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{self.process.stdout.readline().split()[1]}"

    def control(self, what, body=None):
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen(f"{self.url}/control/{what}", data=data, timeout=10) as reply:
            return json.loads(reply.read())

    def stop(self):
        self.process.kill()
        self.process.wait()


class DirectInTheApp(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vemo-e2e-home-")
        self.reader = os.path.join(self.home, "reader")
        os.makedirs(os.path.join(self.reader, "scripts"))

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def direct_log(self):
        return harness.direct_log(self.home)

    def start(self, library):
        return harness.AppRun(VEMO_ONE, {}, display, self.home, extra_env={
            "VEMO_READER_ROOT": self.reader,
            "VEMO_READER_LIBRARY": library,
        }, timeout=30)

    def quit_promptly(self, app):
        window = harness.find_window(display, TITLE)
        started = time.monotonic()
        close_window(window)
        self.assertEqual(app.finish(), 0, app.stderr)
        self.assertLess(time.monotonic() - started, 5)

    def wait_until(self, done, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not done():
            self.assertLess(time.monotonic(), deadline, f"{what}; direct.log: {self.direct_log()}")
            time.sleep(0.2)

    def test_a_held_poll_does_not_hold_the_quit(self):
        accounts = AccountServer()
        try:
            # The account server takes the poll and never answers it.
            accounts.control("route", {"path": "/v1/signal/d-1", "hang": True})
            library = os.path.join(self.reader, "library.sqlite3")
            subprocess.run([sys.executable, os.path.join(READER, "make_starter_library.py"), library],
                           check=True, stdout=subprocess.DEVNULL)
            with sqlite3.connect(library) as db:
                for key, value in {"available": True, "sharing": True, "accounts": accounts.url,
                                   "device": "d-1", "token": "mac-token"}.items():
                    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
                               (key, json.dumps(value)))
            shutil.copy(os.path.join(READER, "serve_reader.py"), os.path.join(self.reader, "scripts"))
            app = self.start(library)
            self.wait_until(lambda: any(r["path"].startswith("/v1/signal/d-1?from=mac")
                                        for r in accounts.control("requests")),
                            "no poll reached the account server")
            self.assertEqual(self.direct_log(), ["ready: device d-1", "serve: starting"])
            self.quit_promptly(app)
        finally:
            accounts.stop()

    def test_a_reader_that_never_answers_does_not_hold_the_quit(self):
        with open(os.path.join(self.reader, "scripts", "serve_reader.py"), "w", encoding="utf-8") as out:
            out.write(SILENT_READER)
        app = self.start(os.path.join(self.reader, "library.sqlite3"))
        # The introduction gives up after its 5 seconds and says so.
        self.wait_until(lambda: self.direct_log() == ["ready: the reader did not answer /api/direct"],
                        "no introduction line")
        self.quit_promptly(app)


if __name__ == "__main__":
    unittest.main()
