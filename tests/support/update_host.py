"""An update host stand-in on loopback: serves the files of a folder the test fills.

    update_host.py FOLDER [--tls CA_FOLDER] [--port N] [--pace SECONDS]

Prints "port N" first (a free port unless --port names one). GET /NAME answers the file FOLDER/NAME (read at each request, so the test
may change it), 404 when there is none. /stall answers a Content-Length of 100, sends 3 bytes and
holds the connection. /redirect?to=URL answers 302 to URL. With --tls it serves HTTPS with a test authority made in CA_FOLDER. With
--pace a body above 64 KiB goes out in 20 pieces over about SECONDS, so a client's progress can be
watched.
"""

import argparse
import os
import sys
import time
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_authority import serve_tls  # noqa: E402
from stand_in_http import QuietHandler, StandInServer  # noqa: E402

ARGS = argparse.ArgumentParser()
ARGS.add_argument("folder")
ARGS.add_argument("--tls")
ARGS.add_argument("--port", type=int, default=0)
ARGS.add_argument("--pace", type=float, default=0)
OPTIONS = ARGS.parse_args()
FOLDER = OPTIONS.folder


class Handler(QuietHandler):
    def do_GET(self):
        parts = urlsplit(self.path)
        if parts.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", parse_qs(parts.query)["to"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"abc")
            self.wfile.flush()
            while True:
                time.sleep(60)
        name = os.path.basename(self.path.split("?")[0])
        path = os.path.join(FOLDER, name)
        if not name or not os.path.isfile(path):
            body, status = b"no such file", 404
        else:
            with open(path, "rb") as f:
                body, status = f.read(), 200
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if OPTIONS.pace <= 0 or len(body) <= 64 * 1024:
            self.wfile.write(body)
            return
        piece = -(-len(body) // 20)
        for start in range(0, len(body), piece):
            self.wfile.write(body[start:start + piece])
            self.wfile.flush()
            time.sleep(OPTIONS.pace / 20)


def main():
    server = StandInServer(("127.0.0.1", OPTIONS.port), Handler)
    if OPTIONS.tls:
        serve_tls(server, OPTIONS.tls)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
