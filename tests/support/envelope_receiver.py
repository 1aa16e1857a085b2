"""Stand-in for the error-report service: receives envelopes over HTTPS on loopback.

    envelope_receiver.py FOLDER

Makes a test authority in FOLDER (ca.pem for the client), listens on 127.0.0.1 with a free port
and prints "port N" on its first output line. What it answers depends on the project in the path
/api/{project}/envelope/:
  a three-digit number  answers with that status
  "hang"                reads the request and never answers
  "stall"               answers 200 with a body that stops after 3 of its 100 bytes
  anything else         answers 200
Every request it read is appended to FOLDER/received.jsonl as one JSON object: method, path,
query, headers (name -> value, names lower-case) and body (the bytes as latin-1 text), written
before the answer is sent.
"""

import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_authority import serve_tls  # noqa: E402

LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        parts = urlsplit(self.path)
        record = {
            "method": "POST",
            "path": parts.path,
            "query": parts.query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("latin-1"),
        }
        with LOCK, open(os.path.join(self.server.folder, "received.jsonl"), "a",
                        encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        segments = parts.path.strip("/").split("/")
        project = segments[1] if len(segments) > 1 else ""
        if project == "hang":
            while True:
                time.sleep(60)
        if project == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"i')
            self.wfile.flush()
            while True:
                time.sleep(60)
        status = int(project) if project.isdigit() and len(project) == 3 else 200
        reply = b"" if status in (204, 304) else b'{"id":"stand-in"}'
        self.send_response(status)
        if reply:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up (time-outs, aborted runs) are expected


def main():
    folder = sys.argv[1]
    server = Server(("127.0.0.1", 0), Handler)
    server.folder = folder
    serve_tls(server, folder)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
