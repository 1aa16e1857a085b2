"""A reading-server stand-in for direct remote reading, started by the application itself in place
of reader/serve_reader.py (a test copies it to READER_ROOT/scripts/serve_reader.py).

    serve_reader.py STATE_JSON --port N --parent-pid P --token T

STATE_JSON is the library argument: a JSON object that /api/direct answers ("accounts",
"available", "device", "name", "sharing", "token"). It is read again for every request, so a
test turns sharing off by rewriting it. Every route needs the cookie vemo_token=T or the query
t=T (as the real server takes them); anything else gets 403.

  GET /api/direct              the state file; each time, a line is added to STATE_JSON.asked
  GET /api/books               BOOKS as JSON, with non-ASCII text and quotation marks
  GET /api/book/SIZE/file      book_bytes(SIZE), application/octet-stream
  GET /api/book/SIZE/file?die  announces SIZE bytes, sends half of them, then kills this server

Announces "Vemo Reader prototype: http://127.0.0.1:N", writes {"url", "token"} to
STATE_JSON.server for the benchmark's direct reads, and ends when its parent is gone.
"""

import json
import os
import random
import re
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

BOOKS = {"books": [{"id": 1, "title": "Ünïcode “quoted” \"plain\" \\ back"}, {"id": 2, "title": "B"}]}
BOOKS_BODY = json.dumps(BOOKS, ensure_ascii=False).encode("utf-8")


_books = {}
_books_lock = threading.Lock()


def book_bytes(size):
    """The SIZE bytes of a stand-in book file: every byte value, in no pattern. Made once for the
    last two sizes asked: making them holds the interpreter (some 16 ms a megabyte), and a burst
    of large reads would otherwise hold up every small answer meanwhile."""
    with _books_lock:
        if size not in _books:
            if len(_books) >= 2:
                del _books[next(iter(_books))]
            _books[size] = random.Random(size).randbytes(size)
        return _books[size]


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # As the reading server's: room for the application's bursts of new connections, or their
    # SYNs are lost and retried a second or more later.
    request_queue_size = 128

    def get_request(self):
        # Headers and body leave in separate writes; without this a small answer waits for the
        # client's delayed acknowledgement (about 40 ms) and the benchmark measures only that.
        connection, address = super().get_request()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return connection, address


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        target = urlsplit(self.path)
        query = parse_qs(target.query, keep_blank_values=True)
        token = self.server.token
        cookies = self.headers.get("Cookie", "")
        if f"vemo_token={token}" not in cookies.split("; ") and token not in query.get("t", []):
            return self.send(403, "application/json", b'{"error":"forbidden"}')
        if target.path == "/api/direct":
            # A test can tell from these lines when the application last looked.
            with open(self.server.state_path + ".asked", "a", encoding="ascii") as asked:
                asked.write("asked\n")
            with open(self.server.state_path, "rb") as state:
                return self.send(200, "application/json", state.read())
        if target.path == "/api/books":
            return self.send(200, "application/json; charset=utf-8", BOOKS_BODY)
        book = re.fullmatch(r"/api/book/([0-9]{1,9})/file", target.path)
        if book is None:
            return self.send(404, "application/json", b'{"error":"not_found"}')
        body = book_bytes(int(book.group(1)))
        if "die" not in query:
            return self.send(200, "application/octet-stream", body)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        time.sleep(0.2)
        os.kill(os.getpid(), signal.SIGKILL)


def main():
    args = sys.argv[1:]
    state_path = args[0]
    port = int(args[args.index("--port") + 1])
    parent = int(args[args.index("--parent-pid") + 1])
    server = Server(("127.0.0.1", port), Handler)
    server.state_path = state_path
    server.token = args[args.index("--token") + 1]
    url = f"http://127.0.0.1:{server.server_address[1]}"
    with open(state_path + ".server", "w", encoding="utf-8") as out:
        json.dump({"url": url, "token": server.token}, out)
    print(f"Vemo Reader prototype: {url}", flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    while os.getppid() == parent:
        time.sleep(0.2)


if __name__ == "__main__":
    main()
