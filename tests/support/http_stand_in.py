"""A general HTTP stand-in on loopback for client tests.

    http_stand_in.py [--tls FOLDER]

Listens on 127.0.0.1 with a free port and prints "port N" on its first output line. With --tls it
makes a test authority in FOLDER (see test_authority.py) and serves HTTPS with its certificate.
Routes (any method):
  /echo?ms=N             after N ms (none by default) 200, JSON: method, path, headers (a list
                         of [name, value] in the order received), body (latin-1 text) and port
                         (the client's: it tells connections apart); answer header X-Stand-In:
                         echo
  /status/N              status N, body "status N"
  /hang                  reads the request and never answers
  /slow?ms=N             answers "late" after N milliseconds
  /stall?status=N        status N with a Content-Length of 100, then 3 bytes of body and no more
  /bytes?size=N&chunk=K&delay_ms=D&length=0|1&cut=M
                         N bytes in pieces of K with D ms between them; with length=0 no
                         Content-Length is sent and the connection closes at the end; with cut
                         the connection closes after the first M bytes; answer header
                         X-Client-Port: the client's port
  /redirect?to=PATH      302 to PATH
"""

import json
import os
import socket
import sys
import time
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_authority import serve_tls  # noqa: E402
from stand_in_http import QuietHandler, StandInServer  # noqa: E402


class Handler(QuietHandler):
    def _serve(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(parts.query).items()}
        path = parts.path
        if path == "/echo":
            time.sleep(int(query.get("ms", "0")) / 1000)
            record = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
                "port": self.client_address[1],
            }
            self.answer(200, json.dumps(record).encode(), "application/json",
                         [("X-Stand-In", "echo")])
        elif path.startswith("/status/"):
            status = int(path[len("/status/"):])
            self.answer(status, f"status {status}".encode())
        elif path == "/hang":
            while True:
                time.sleep(60)
        elif path == "/slow":
            time.sleep(int(query.get("ms", "1000")) / 1000)
            self.answer(200, b"late")
        elif path == "/stall":
            self._stall(int(query.get("status", "200")))
        elif path == "/bytes":
            size = int(query.get("size", "0"))
            self._bytes(size, int(query.get("chunk", "4096")), int(query.get("delay_ms", "0")),
                        query.get("length", "1") == "1", int(query.get("cut", size)))
        elif path == "/redirect":
            self.answer(302, b"moving", extra=[("Location", query.get("to", "/echo"))])
        else:
            self.answer(404, b"no such route")

    def _stall(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "100")
        self.end_headers()
        self.wfile.write(b"abc")
        self.wfile.flush()
        while True:
            time.sleep(60)

    def _bytes(self, size, chunk, delay_ms, with_length, cut):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("X-Client-Port", str(self.client_address[1]))
        if with_length:
            self.send_header("Content-Length", str(size))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        pattern = bytes(range(256))
        sent = 0
        while sent < size:
            if sent >= cut:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            n = min(chunk, size - sent, cut - sent)
            start = sent % 256
            piece = (pattern[start:] + pattern * (n // 256 + 1))[:n]
            self.wfile.write(piece)
            self.wfile.flush()
            sent += n
            if delay_ms and sent < size:
                time.sleep(delay_ms / 1000)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve


def main():
    server = StandInServer(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 3 and sys.argv[1] == "--tls":
        serve_tls(server, sys.argv[2])
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
