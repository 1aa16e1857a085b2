"""Headless Chromium as the remote reader, through browser/drive.mjs (playwright-core, Debian's
chromium). Each RemoteBrowser is one browser with one page; each reader in it is one peer
connection with its "vemo-read" channel."""

import itertools
import json
import os
import queue
import shutil
import subprocess
import threading

BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")
CHROMIUM = os.environ.get("VEMO_CHROMIUM", "/usr/bin/chromium")


def missing():
    """Why the browser cannot run here, or None."""
    if not shutil.which("node"):
        return "node is not installed"
    if not os.path.exists(CHROMIUM):
        return f"no browser at {CHROMIUM}"
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        return "playwright-core is not installed (npm ci in tests/e2e/browser)"
    return None


class RemoteBrowser:
    def __init__(self, start_timeout=60):
        self.process = subprocess.Popen(["node", os.path.join(BROWSER_DIR, "drive.mjs")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        env=dict(os.environ, VEMO_CHROMIUM=CHROMIUM))
        self._lines = queue.Queue()
        self._ids = itertools.count(1)
        self._stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self._stderr.extend(self.process.stderr), daemon=True).start()
        ready = self._next(start_timeout)
        if not ready.get("ready"):
            raise RuntimeError(f"the browser did not start: {ready}")
        self.origin = ready["origin"]

    def _read(self):
        for line in self.process.stdout:
            self._lines.put(json.loads(line))
        self._lines.put(None)

    def _next(self, timeout):
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the browser said nothing for {timeout} s") from None
        if line is None:
            raise AssertionError(f"the browser driver ended: {''.join(self._stderr)[-2000:]}")
        return line

    def call(self, name, *args, timeout=60):
        """Runs window.vemo[name](*args) in the page; its result, or AssertionError with the
        page's error."""
        number = next(self._ids)
        self.process.stdin.write(json.dumps({"id": number, "call": name, "args": list(args)}) + "\n")
        self.process.stdin.flush()
        line = self._next(timeout)
        assert line["id"] == number, line
        if "error" in line:
            raise AssertionError(f"{name}: {line['error']}")
        return line["result"]

    def quit(self):
        """Closes the whole browser, as a user quitting it does."""
        if self.process.poll() is None:
            try:
                self.process.stdin.write(json.dumps({"id": 0, "quit": True}) + "\n")
                self.process.stdin.flush()
                self.process.wait(timeout=20)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except OSError:
                pass


class Reader:
    """One peer connection of a RemoteBrowser."""

    def __init__(self, browser):
        self.browser = browser
        self.index = browser.call("newReader")

    def __getattr__(self, name):
        return lambda *args, timeout=60: self.browser.call(name, self.index, *args, timeout=timeout)
