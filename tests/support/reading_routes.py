"""A reading-server stand-in on loopback for the remote-reading proxy: /api/direct as a shared
computer says it, a few reading routes, and ways to stop sharing or to die mid-answer.

    reading_routes.py TOKEN ACCOUNTS DEVICE MAC_TOKEN

Listens on 127.0.0.1 with a free port and prints "port N" on its first output line. Every route
but /control/... wants the cookie "vemo_token=TOKEN" (401 otherwise).

  GET  /api/direct          {"available": true, "sharing": S, "accounts": ACCOUNTS,
                             "device": DEVICE, "token": MAC_TOKEN}
  GET  /api/books           a small JSON list with a non-ASCII title
  GET  /api/scan/S/pages/P?size=N
                            N bytes of application/octet-stream: byte i is (i * 7 + i // 256) % 256
  GET  /api/scan/S/cut?size=N
                            announces N bytes, sends half of them and ends this whole process
  GET  /api/scan/S/unsized?size=N
                            like pages, but without a Content-Length: the connection closes at
                            the end
  GET  /api/notes/all?size=N
                            a JSON answer of about N bytes: text with quotation marks, non-ASCII
                            characters and, near its end, an ill-formed byte
  GET  /api/notes/plain?size=N
                            a JSON answer of exactly N bytes (N >= 12) that needs no escaping:
                            {"notes":"nnn...n"}
  GET  /api/scan/S/short?size=N&sent=M
                            announces N bytes, sends the first M of them (N // 2 by default) and
                            closes this connection
  GET  /api/scan/S/drop     ends this whole process without answering
  GET  /api/scan/S/headless?status=N
                            status N and headers announcing 1,000 bytes, then closes the
                            connection without a byte of the body
  GET  /api/scan/S/stall?status=N
                            status N and headers announcing 1,000 bytes, then nothing for 30 s
  GET  /api/scan/S/slow?size=N&seconds=T
                            like pages, but its N bytes spread over T seconds
  GET  /api/scan/S/held?size=N
                            N bytes of JSON text, answered only once /control/let_go is posted
                            (at once after that)
  GET  /api/book/moved      302 to /api/secret
  POST /control/sharing     {"sharing": false}: /api/direct says so from now on
  POST /control/direct_delay
                            {"seconds": S}: /api/direct answers S seconds after it is asked
  GET  /control/requests    the paths asked so far (with queries), in order
  GET  /control/answering   how many answers of the pages and slow routes are being written now
  GET  /control/written     the bytes each of those answers has written so far, largest first
  GET  /control/held        {"now": N, "most": M}: the held route's requests being held now, and
                            the most held at once so far
  POST /control/let_go      every held request is answered, now and from now on
"""

import json
import os
import socket
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stand_in_http import QuietHandler, StandInServer  # noqa: E402


# Byte i is (7 * (i % 256) + i // 256) % 256, which repeats every 65,536 bytes.
BLOCK = bytes((7 * r + q) % 256 for q in range(256) for r in range(256))


def pattern(size):
    return (BLOCK * (size // len(BLOCK) + 1))[:size]


class Handler(QuietHandler):
    def _answer(self, status, body, content_type="application/json", extra=()):
        if not isinstance(body, bytes):
            body = json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode()
        self.answer(status, body, content_type, extra)

    def _serve(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(parts.query).items()}
        path = parts.path
        state = self.server.state
        if path == "/control/sharing":
            with state["lock"]:
                state["sharing"] = bool(json.loads(body)["sharing"])
            return self._answer(200, {})
        if path == "/control/direct_delay":
            with state["lock"]:
                state["direct_delay"] = float(json.loads(body)["seconds"])
            return self._answer(200, {})
        if path == "/control/requests":
            with state["lock"]:
                return self._answer(200, list(state["requests"]))
        if path == "/control/answering":
            with state["lock"]:
                return self._answer(200, len(state["written"]))
        if path == "/control/written":
            with state["lock"]:
                return self._answer(200, sorted(state["written"].values(), reverse=True))
        if path == "/control/held":
            with state["lock"]:
                return self._answer(200, {"now": state["held"], "most": state["most_held"]})
        if path == "/control/let_go":
            state["let_go"].set()
            return self._answer(200, {})
        with state["lock"]:
            state["requests"].append(self.path)
        if self.headers.get("Cookie") != f"vemo_token={state['token']}":
            return self._answer(401, {"error": "unauthorized"})
        if path == "/api/direct":
            with state["lock"]:
                delay = state["direct_delay"]
            time.sleep(delay)
            with state["lock"]:
                sharing = state["sharing"]
            return self._answer(200, {"available": True, "sharing": sharing,
                                      "accounts": state["accounts"], "device": state["device"],
                                      "token": state["mac_token"]})
        if path == "/api/books":
            return self._answer(200, {"books": [{"id": 1, "title": "Ünder the \"Sea\""}]},
                                "application/json; charset=utf-8")
        if path.startswith("/api/scan/") and "/pages/" in path:
            return self._pages(int(query.get("size", "0")))
        if path.startswith("/api/scan/") and path.endswith("/slow"):
            return self._pages(int(query.get("size", "0")), float(query.get("seconds", "0")))
        if path.startswith("/api/scan/") and path.endswith("/cut"):
            size = int(query.get("size", "0"))
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(pattern(size // 2))
            self.wfile.flush()
            os._exit(0)
        if path.startswith("/api/scan/") and path.endswith("/unsized"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            self.wfile.write(pattern(int(query.get("size", "0"))))
            return None
        if path == "/api/notes/all":
            unit = 'note \\"\u00e9\u20ac\\" '.encode()
            text = b'{"notes":"' + unit * (int(query.get("size", "0")) // len(unit)) + b'\xff"}'
            return self._answer(200, text, "application/json")
        if path == "/api/notes/plain":
            return self._plain_notes(int(query.get("size", "12")))
        if path.startswith("/api/scan/") and path.endswith("/short"):
            size = int(query.get("size", "0"))
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(pattern(int(query.get("sent", size // 2))))
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return None
        if path.startswith("/api/scan/") and path.endswith("/drop"):
            os._exit(0)
        if path.startswith("/api/scan/") and path.endswith(("/headless", "/stall")):
            self.send_response(int(query.get("status", "200")))
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            if path.endswith("/stall"):
                time.sleep(30)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return None
        if path.startswith("/api/scan/") and path.endswith("/held"):
            with state["lock"]:
                state["held"] += 1
                state["most_held"] = max(state["most_held"], state["held"])
            try:
                state["let_go"].wait()
            finally:
                with state["lock"]:
                    state["held"] -= 1
            text = b'"' + b"h" * max(0, int(query.get("size", "2")) - 2) + b'"'
            return self._answer(200, text)
        if path == "/api/book/moved":
            return self._answer(302, {"moved": True}, extra=[("Location", "/api/secret")])
        self._answer(404, {"error": "not_found"})

    def _plain_notes(self, size):
        """Written a block at a time, as the pages are."""
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.write(b'{"notes":"')
        block = b"n" * len(BLOCK)
        for start in range(0, size - 12, len(block)):
            self.wfile.write(block[:size - 12 - start])
        self.wfile.write(b'"}')

    def _pages(self, size, seconds=0.0):
        """pattern(size), written a block at a time: a large answer is never held whole, and a
        client that stops early costs nothing more. With seconds, the blocks are spread over
        that time."""
        state = self.server.state
        key = object()
        with state["lock"]:
            state["written"][key] = 0
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            blocks = max(1, -(-size // len(BLOCK)))
            for start in range(0, size, len(BLOCK)):
                if seconds:
                    self.wfile.flush()
                    time.sleep(seconds / blocks)
                block = BLOCK[:size - start]
                self.wfile.write(block)
                with state["lock"]:
                    state["written"][key] += len(block)
            self.wfile.flush()
        finally:
            with state["lock"]:
                del state["written"][key]

    do_GET = do_POST = _serve


def main():
    token, accounts, device, mac_token = sys.argv[1:5]
    server = StandInServer(("127.0.0.1", 0), Handler)
    server.state = {"lock": threading.Lock(), "sharing": True, "direct_delay": 0.0,
                    "requests": [], "written": {},
                    "held": 0, "most_held": 0, "let_go": threading.Event(),
                    "token": token,
                    "accounts": accounts, "device": device, "mac_token": mac_token}
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
