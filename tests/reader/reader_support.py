"""Starts the reader stand-in the way the shell does and talks HTTP to it on loopback."""

import atexit
import http.client
import json
import os
import re
import selectors
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("VEMO_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE_DIR, "reader", "serve_reader.py")
MAKE_LIBRARY = os.path.join(SOURCE_DIR, "reader", "make_starter_library.py")

TOKEN = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"
ANNOUNCEMENT = re.compile(r"Vemo Reader prototype: (http://127\.0\.0\.1:([0-9]+))\n")
WAIT_SECONDS = 10


_template = []


def make_library(folder, name="library.sqlite3"):
    """A fresh copy of the starter library in folder (built once per test process)."""
    if not _template:
        cache = tempfile.mkdtemp(prefix="reader-template-")
        atexit.register(shutil.rmtree, cache, ignore_errors=True)
        _template.append(os.path.join(cache, "library.sqlite3"))
        subprocess.run([sys.executable, MAKE_LIBRARY, _template[0]], check=True)
    path = os.path.join(folder, name)
    shutil.copyfile(_template[0], path)
    return path


def clean_environment(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VEMO_")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra or {})
    return env


def read_line(stream, timeout):
    """One line from a pipe, or whatever arrived before the deadline or the end of the stream."""
    data = b""
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                break
            chunk = os.read(stream.fileno(), 1)
            if not chunk:
                break
            data += chunk
    return data.decode("utf-8", "replace")


def wait_until(predicate, timeout=WAIT_SECONDS, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class Reader:
    """One running server; stderr goes to a file so tests can read the log."""

    def __init__(self, library, token=TOKEN, env=None, port=0, parent_pid=None, public=True):
        self.log_file = tempfile.NamedTemporaryFile(prefix="reader-", suffix=".log", delete=False)
        command = [sys.executable, "-u", SCRIPT, library, "--port", str(port), "--token", token]
        if parent_pid is not None:
            command += ["--parent-pid", str(parent_pid)]
        if public:
            command.append("--public")
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.log_file,
                                        env=clean_environment(env))
        self.first_line = read_line(self.process.stdout, WAIT_SECONDS)
        match = ANNOUNCEMENT.fullmatch(self.first_line)
        self.base = match.group(1) if match else None
        self.port = int(match.group(2)) if match else None

    def require_started(self, test):
        if self.base is None:
            self.stop()
            test.fail(f"no announcement: {self.first_line!r}; log: {self.log()}")
        return self

    def log(self):
        with open(self.log_file.name, encoding="utf-8", errors="replace") as log:
            return log.read()

    def request(self, method, path, headers=None, body=None, cookie=True):
        headers = dict(headers or {})
        if cookie:
            headers.setdefault("Cookie", f"vemo_token={TOKEN}")
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            headers.setdefault("Content-Type", "application/json")
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_SECONDS)
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return Response(response.status, response.getheaders(), response.read())
        finally:
            connection.close()

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def post(self, path, body, **kwargs):
        return self.request("POST", path, body=body, **kwargs)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.log_file.close()
        os.unlink(self.log_file.name)


class SharedReaderCase(unittest.TestCase):
    """One server for the whole class, over the library that prepare_library returns."""

    @classmethod
    def prepare_library(cls, folder):
        return make_library(folder)

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.reader = Reader(cls.prepare_library(cls.folder.name))

    @classmethod
    def tearDownClass(cls):
        cls.reader.stop()
        cls.folder.cleanup()

    def setUp(self):
        self.reader.require_started(self)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        values = self.all(name)
        return values[0] if values else None

    def all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def json(self):
        return json.loads(self.body.decode("utf-8"))
