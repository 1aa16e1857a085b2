"""Starts the stand-in reading server (reader/serve_reader.py) on a fresh library whose settings
say that this computer is shared, for tests of direct remote reading.

    sharing_reader.py FOLDER TOKEN SETTINGS_JSON

Makes the starter library in FOLDER, stores each key of SETTINGS_JSON as a setting (e.g.
{"available": true, "sharing": true, "accounts": "http://...", "device": "d1", "token": "t"}),
starts the server on a free port with TOKEN, and prints "port N" on its first output line. The
server ends by itself once this process is gone. Turning sharing off later is the server's own
POST /api/settings {"sharing": false} (with the cookie), as the page does it.
"""

import json
import os
import sqlite3
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
READER = os.path.join(HERE, "..", "..", "reader")


def main():
    folder, token, settings = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    library = os.path.join(folder, "library.sqlite3")
    subprocess.run([sys.executable, os.path.join(READER, "make_starter_library.py"), library],
                   check=True, stdout=subprocess.DEVNULL)
    with sqlite3.connect(library) as db:
        for key, value in settings.items():
            db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
                       (key, json.dumps(value)))
    server = subprocess.Popen(
        [sys.executable, "-u", os.path.join(READER, "serve_reader.py"), library, "--port", "0",
         "--parent-pid", str(os.getpid()), "--token", token],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = server.stdout.readline()
    prefix = "Vemo Reader prototype: http://127.0.0.1:"
    if not line.startswith(prefix):
        print(f"no announcement: {line!r}", flush=True)
        return 1
    print(f"port {line[len(prefix):].strip()}", flush=True)
    return server.wait()


if __name__ == "__main__":
    sys.exit(main())
