"""One run of the real application set up for direct remote reading, for the browser checks and
the benchmark: the account-server stand-in, the reading-server stand-in that the application
itself starts (tests/support/remote_reading_server.py), and offers carried from a browser to
the account server and answers carried back."""

import json
import os
import shutil
import sys
import tempfile
import time

import harness
import test_direct_e2e
from remote_browser import Reader
from test_shell_e2e import TITLE, close_window

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)
import remote_reading_server  # noqa: E402,F401  (re-exported for the checks)

MAC_TOKEN, BROWSER_TOKEN, OTHER_TOKEN = "mac-token", "browser-token", "other-token"
MAC_ACCOUNT, OTHER_ACCOUNT = "account-1", "account-2"


class RemoteReadingRun:
    def __init__(self, program, display):
        self.display = display
        self.home = tempfile.mkdtemp(prefix="vemo-e2e-home-")
        reader = os.path.join(self.home, "reader")
        os.makedirs(os.path.join(reader, "scripts"))
        shutil.copy(os.path.join(SUPPORT, "remote_reading_server.py"),
                    os.path.join(reader, "scripts", "serve_reader.py"))
        self.accounts = test_direct_e2e.AccountServer()
        self.accounts.control("tokens", {MAC_TOKEN: MAC_ACCOUNT, BROWSER_TOKEN: MAC_ACCOUNT,
                                         OTHER_TOKEN: OTHER_ACCOUNT})
        self.state_path = os.path.join(reader, "direct.json")
        self.set_sharing(True)
        self.offers = 0
        self.app = harness.AppRun(program, {}, display, self.home, extra_env={
            "VEMO_READER_ROOT": reader,
            "VEMO_READER_LIBRARY": self.state_path,
        }, timeout=30)

    def stop(self):
        try:
            if self.app.process.poll() is None:
                close_window(harness.find_window(self.display, TITLE))
                self.app.finish()
        finally:
            self.accounts.stop()
            self.accounts.process.stdout.close()
            shutil.rmtree(self.home, ignore_errors=True)

    def set_sharing(self, sharing):
        """What /api/direct answers from now on."""
        state = {"accounts": self.accounts.url, "available": True, "device": "d-1", "name": "",
                 "sharing": sharing, "token": MAC_TOKEN}
        with open(self.state_path + ".new", "w", encoding="utf-8") as out:
            json.dump(state, out)
        os.replace(self.state_path + ".new", self.state_path)

    def looks_at_direct(self):
        """How often the application has asked the reading server's /api/direct."""
        try:
            with open(self.state_path + ".asked", encoding="ascii") as f:
                return f.read().count("\n")
        except FileNotFoundError:
            return 0

    def just_looked(self):
        """Returns as soon as the application has next asked /api/direct. With no request in
        flight that is an open connection's watch, which asks again only 2 s later: what a test
        does at once is answered before the watch can see a change and end the connection."""
        before = self.looks_at_direct()
        self.wait_until(lambda: self.looks_at_direct() > before, "no look at /api/direct", 10)

    def reading_server(self):
        """The reading server's address and token, as the stand-in wrote them."""
        with open(self.state_path + ".server", encoding="utf-8") as f:
            server = json.load(f)
        return server["url"], server["token"]

    def direct_log(self):
        return harness.direct_log(self.home)

    def wait_until(self, done, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not (value := done()):
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}; direct.log: {self.direct_log()}")
            time.sleep(0.1)
        return value

    def connect(self, browser):
        """A reader whose offer went through the account server and whose channel is open."""
        reader = Reader(browser)
        self.offers += 1
        offer_id = f"offer-{self.offers}"
        self.accounts.control("messages", [{"type": "offer", "payload": reader.offer(offer_id)}])

        def answer():
            for text in self.accounts.control("answers"):
                message = json.loads(text)
                if message["payload"].get("id") == offer_id:
                    return message
            return None
        message = self.wait_until(answer, f"no answer to {offer_id}")
        if (message["from"], message["type"], message["payload"]["type"]) != ("mac", "answer", "answer"):
            raise AssertionError(f"not an answer: {message}")
        reader.accept(message["payload"])
        if reader.waitOpen(20000) != "open":
            raise AssertionError("the channel did not open")
        return reader
