#!/usr/bin/env python3
"""Vemo Reader stand-in server.

Usage: python3 -u serve_reader.py LIBRARY --port N --parent-pid PID --token T [--public]

Serves the reader page and the read-only reading routes over one SQLite library on
127.0.0.1. Every request must carry the launch token, either as "?t=" (which also sets the
cookie) or as the cookie "vemo_token". Standard library only: the application ships this
file with its own Python runtime.
"""

import argparse
import contextlib
import hashlib
import hmac
import http.server
import json
import os
import pathlib
import re
import signal
import socket
import sqlite3
import sys
import threading
import time
import traceback
import urllib.parse

ANNOUNCEMENT = "Vemo Reader prototype: "
COOKIE_NAME = "vemo_token"
HOST = "127.0.0.1"
LOOP_SECONDS = 0.1
MAX_BODY_BYTES = 64 * 1024
MAX_SEARCH_HITS = 100
RTL_LANGUAGES = {"ar", "fa", "he", "ur"}
REQUIRED_TABLES = {"books", "sections", "collections", "collection_books",
                   "positions", "bookmarks", "notes", "highlights"}
# Characters a token may hold so that it can travel unquoted in a cookie and a query.
TOKEN_PATTERN = re.compile(r"[A-Za-z0-9._~-]+")
PROOF_PATTERN = re.compile(r"([0-9]{1,20})\.([0-9a-f]{64})")

SETTINGS_DEFAULTS = {
    "accountId": "",
    "accounts": "",
    "available": False,
    "device": "",
    "name": "",
    "sharing": False,
    "token": "",
}


class HttpError(Exception):
    def __init__(self, status, code):
        super().__init__(code)
        self.status = status
        self.code = code


class LibraryError(Exception):
    pass


def log(message):
    sys.stderr.write(f"serve_reader: {redact(message)}\n")


# The token in any mix of plain and percent-encoded characters; set once the token is known.
_token_forms = []


def hide_token(token):
    forms = "".join(f"(?:{re.escape(c)}|%{ord(c) >> 4:X}[{ord(c) & 15:X}{ord(c) & 15:x}])" for c in token)
    _token_forms[:] = [re.compile(forms)]


def redact(text):
    """The text with every "t" parameter's value and the token itself hidden, so that neither
    reaches server.log, whichever way a request wrote them."""
    text = re.sub(r"([?&](?:t|%74)=)[^&#\s'\"]*", r"\1[hidden]", text or "")
    for pattern in _token_forms:
        text = pattern.sub("[hidden]", text)
    return text


# ---------------------------------------------------------------- library

class Library:
    def __init__(self, path):
        self.path = path
        self.uri = pathlib.Path(path).resolve().as_uri()

    @classmethod
    def open(cls, path):
        if not os.path.isfile(path):
            raise LibraryError(f"the library {path} does not exist")
        library = cls(path)
        try:
            with contextlib.closing(library.connect(writable=True)) as db:
                tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
                missing = sorted(REQUIRED_TABLES - tables)
                if missing:
                    raise LibraryError(f"{path} is not a reading library (missing tables: {', '.join(missing)})")
                if "settings" not in tables:
                    db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
                    db.commit()
        except sqlite3.DatabaseError as error:
            raise LibraryError(f"could not open the library {path}: {error}") from error
        return library

    def connect(self, writable=False):
        # Reading routes get a read-only connection: they cannot change the library by mistake.
        mode = "rw" if writable else "ro"
        db = sqlite3.connect(f"{self.uri}?mode={mode}", uri=True, timeout=5)
        db.row_factory = sqlite3.Row
        return db

    def read(self):
        return contextlib.closing(self.connect())

    def write(self):
        return contextlib.closing(self.connect(writable=True))


def direction(language):
    return "rtl" if language.split("-")[0].lower() in RTL_LANGUAGES else "ltr"


def parse_id(text):
    if not re.fullmatch(r"[0-9]{1,18}", text or ""):
        raise HttpError(404, "not_found")
    return int(text)


def book_row(db, book_id):
    row = db.execute("SELECT * FROM books WHERE id = ?", (book_id,)).fetchone()
    if row is None:
        raise HttpError(404, "not_found")
    return row


def book_summary(db, row):
    sections, characters = db.execute(
        "SELECT COUNT(*), COALESCE(SUM(LENGTH(body)), 0) FROM sections WHERE book_id = ?",
        (row["id"],)).fetchone()
    return {
        "author": row["author"],
        "characters": characters,
        "direction": direction(row["language"]),
        "id": row["id"],
        "language": row["language"],
        "sections": sections,
        "source": row["source"],
        "title": row["title"],
        "year": row["year"],
    }


def section_rows(db, book_id):
    return db.execute(
        "SELECT idx, level, title, body FROM sections WHERE book_id = ? ORDER BY idx", (book_id,)).fetchall()


def section_outline(rows):
    outline, start = [], 0
    for row in rows:
        length = len(row["body"])
        outline.append({"characters": length, "index": row["idx"], "level": row["level"],
                        "start": start, "title": row["title"]})
        start += length
    return outline


def plain_text(book, rows):
    parts = [book["title"], book["author"], ""]
    for row in rows:
        parts += [row["title"], "", row["body"], ""]
    return "\n".join(parts)


def single(query, name):
    values = query.get(name)
    return values[-1] if values else None


# ---------------------------------------------------------------- settings and sharing proof

def read_settings(db):
    settings = dict(SETTINGS_DEFAULTS)
    for row in db.execute("SELECT key, value FROM settings"):
        if row["key"] not in settings:
            continue
        try:
            value = json.loads(row["value"])
        except ValueError:
            continue
        if type(value) is type(SETTINGS_DEFAULTS[row["key"]]):
            settings[row["key"]] = value
    return settings


def check_proof(key, account_id, proof):
    """Whether proof "{seconds}.{hex}" is the shell's HMAC-SHA256 over "{account_id}:{seconds}".

    The key is used as its ASCII characters, exactly as the shell uses it. Returns (ok, reason).
    """
    if not key:
        return False, "no proof key is configured"
    if not account_id:
        return False, "no account id"
    match = PROOF_PATTERN.fullmatch(proof)
    if match is None:
        return False, "the proof is malformed"
    seconds, code = match.groups()
    expected = hmac.new(key, f"{account_id}:{seconds}".encode("utf-8"), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected.encode("ascii"), code.encode("ascii")):
        return False, "the proof does not match"
    return True, ""


# ---------------------------------------------------------------- routes

class Reply:
    def __init__(self, status, content_type, body, headers=()):
        self.status = status
        self.content_type = content_type
        self.body = body
        self.headers = list(headers)


def json_reply(value, status=200):
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    return Reply(status, "application/json", text.encode("utf-8"))


def route_page(app, request):
    return Reply(200, "text/html; charset=utf-8", PAGE.encode("utf-8"), [("Referrer-Policy", "no-referrer")])


def route_about(app, request):
    return json_reply({"public": app.public, "version": app.version})


def route_direct(app, request):
    with app.library.read() as db:
        settings = read_settings(db)
    return json_reply({
        "accounts": settings["accounts"] or app.account_url,
        "available": settings["available"],
        "device": settings["device"],
        "name": settings["name"],
        "sharing": settings["sharing"],
        "token": settings["token"],
    })


def settings_view(app, settings):
    view = dict(settings)
    view["can_share"] = bool(app.proof_key)
    view["default_accounts"] = app.account_url
    return view


def route_get_settings(app, request):
    with app.library.read() as db:
        return json_reply(settings_view(app, read_settings(db)))


def route_post_settings(app, request):
    changes = request.json_body()
    proof = changes.pop("proof", None)
    for key, value in changes.items():
        if key not in SETTINGS_DEFAULTS:
            raise HttpError(400, f"unknown_setting:{key}")
        if type(value) is not type(SETTINGS_DEFAULTS[key]):
            raise HttpError(400, f"bad_setting:{key}")
    if proof is not None and not isinstance(proof, str):
        raise HttpError(400, "bad_setting:proof")
    with app.library.write() as db:
        with db:
            db.execute("BEGIN IMMEDIATE")
            stored = read_settings(db)
            account_id = changes.get("accountId", stored["accountId"])
            if changes.get("sharing") is True:
                # Only the shell's consent dialog can make a proof, so a page opened in a
                # plain browser cannot turn sharing on.
                ok, reason = check_proof(app.proof_key, account_id, proof or "")
                if not ok:
                    return json_reply({"error": f"sharing needs a valid proof: {reason}"}, 403)
            elif "sharing" not in changes and account_id != stored["accountId"]:
                # The consent named the old account; another account needs its own.
                changes["sharing"] = False
            for key, value in changes.items():
                db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, json.dumps(value)))
        return json_reply(settings_view(app, read_settings(db)))


def route_proof(app, request):
    body = request.json_body()
    account_id, proof = body.get("accountId"), body.get("proof")
    if not isinstance(account_id, str) or not isinstance(proof, str):
        raise HttpError(400, "bad_proof_request")
    ok, reason = check_proof(app.proof_key, account_id, proof)
    return json_reply({"reason": reason, "valid": ok})


def route_scan(app, request):
    # The sample library holds no scanned pages.
    return json_reply({"scans": []})


def route_books(app, request):
    with app.library.read() as db:
        rows = db.execute("SELECT * FROM books ORDER BY id").fetchall()
        return json_reply({"books": [book_summary(db, row) for row in rows]})


def route_book(app, request, book):
    with app.library.read() as db:
        row = book_row(db, parse_id(book))
        summary = book_summary(db, row)
        summary["contents"] = section_outline(section_rows(db, row["id"]))
        return json_reply(summary)


def route_book_text(app, request, book):
    with app.library.read() as db:
        row = book_row(db, parse_id(book))
        text = plain_text(row, section_rows(db, row["id"]))
    return Reply(200, "text/plain; charset=utf-8", text.encode("utf-8"))


def route_book_file(app, request, book):
    with app.library.read() as db:
        row = book_row(db, parse_id(book))
        text = plain_text(row, section_rows(db, row["id"]))
    disposition = f'attachment; filename="book-{row["id"]}.txt"'
    return Reply(200, "application/octet-stream", text.encode("utf-8"), [("Content-Disposition", disposition)])


def route_sections(app, request, book):
    with app.library.read() as db:
        row = book_row(db, parse_id(book))
        return json_reply({"book": row["id"], "sections": section_outline(section_rows(db, row["id"]))})


def route_section(app, request, book, index):
    with app.library.read() as db:
        row = book_row(db, parse_id(book))
        section = db.execute("SELECT idx, level, title, body FROM sections WHERE book_id = ? AND idx = ?",
                             (row["id"], parse_id(index))).fetchone()
    if section is None:
        raise HttpError(404, "not_found")
    return json_reply({"book": row["id"], "index": section["idx"], "level": section["level"],
                       "text": section["body"], "title": section["title"]})


def route_headings(app, request, book):
    with app.library.read() as db:
        row = book_row(db, parse_id(book))
        rows = section_rows(db, row["id"])
    headings = [{"index": r["idx"], "level": r["level"], "title": r["title"]} for r in rows]
    return json_reply({"book": row["id"], "headings": headings})


def route_locate(app, request, book):
    """Maps a character position in the whole book to its section and the offset there."""
    at = single(request.query, "at")
    if at is None or not re.fullmatch(r"[0-9]{1,18}", at):
        raise HttpError(400, "bad_position")
    at = int(at)
    with app.library.read() as db:
        row = book_row(db, parse_id(book))
        outline = section_outline(section_rows(db, row["id"]))
    total = sum(s["characters"] for s in outline)
    if not outline or at > total:
        raise HttpError(400, "bad_position")
    # A position on a boundary belongs to the section that starts there; the very end to the last.
    found = next((s for s in outline if at < s["start"] + s["characters"]), outline[-1])
    return json_reply({"at": at, "book": row["id"], "offset": at - found["start"],
                       "progress": round(at / total, 4) if total else 0.0, "section": found["index"]})


def route_search(app, request):
    query = (single(request.query, "q") or "").strip()
    if not query:
        raise HttpError(400, "empty_query")
    book = single(request.query, "book")
    pattern = re.compile(re.escape(query), re.IGNORECASE)
    hits = []
    with app.library.read() as db:
        if book is None:
            rows = db.execute("SELECT s.book_id, b.title AS book_title, s.idx, s.body FROM sections s "
                              "JOIN books b ON b.id = s.book_id ORDER BY s.book_id, s.idx").fetchall()
        else:
            book_id = book_row(db, parse_id(book))["id"]
            rows = db.execute("SELECT s.book_id, b.title AS book_title, s.idx, s.body FROM sections s "
                              "JOIN books b ON b.id = s.book_id WHERE s.book_id = ? ORDER BY s.idx",
                              (book_id,)).fetchall()
    for row in rows:
        for match in pattern.finditer(row["body"]):
            start = max(0, match.start() - 40)
            hits.append({"book": row["book_id"], "offset": match.start(), "section": row["idx"],
                         "snippet": row["body"][start:match.end() + 40], "title": row["book_title"]})
            if len(hits) >= MAX_SEARCH_HITS:
                return json_reply({"hits": hits, "query": query, "truncated": True})
    return json_reply({"hits": hits, "query": query, "truncated": False})


def route_citation(app, request, book):
    with app.library.read() as db:
        row = book_row(db, parse_id(book))
        section = None
        if single(request.query, "section") is not None:
            section = db.execute("SELECT title FROM sections WHERE book_id = ? AND idx = ?",
                                 (row["id"], parse_id(single(request.query, "section")))).fetchone()
            if section is None:
                raise HttpError(404, "not_found")
    parts = [row["author"], row["title"]]
    if section is not None:
        parts.append(section["title"])
    if row["year"] is not None:
        parts.append(str(row["year"]))
    return json_reply({"book": row["id"], "text": ". ".join(parts) + "."})


ANNOTATION_COLUMNS = {
    "positions": ("book_id", "section", "offset", "updated"),
    "bookmarks": ("id", "book_id", "section", "offset", "label", "created"),
    "notes": ("id", "book_id", "section", "offset", "text", "created"),
    "highlights": ("id", "book_id", "section", "start", "end", "color", "created"),
}


def route_annotations(app, request, kind, book=None):
    columns = ANNOTATION_COLUMNS[kind]
    select = ", ".join(f'"{c}"' for c in columns)
    order = "book_id" if kind == "positions" else "id"
    with app.library.read() as db:
        if book is None:
            rows = db.execute(f"SELECT {select} FROM {kind} ORDER BY {order}").fetchall()
        else:
            book_id = book_row(db, parse_id(book))["id"]
            rows = db.execute(f"SELECT {select} FROM {kind} WHERE book_id = ? ORDER BY {order}",
                              (book_id,)).fetchall()
    items = [{("book" if c == "book_id" else c): r[c] for c in columns} for r in rows]
    return json_reply({kind: items})


def collection_members(db, collection_id):
    return [r[0] for r in db.execute(
        "SELECT book_id FROM collection_books WHERE collection_id = ? ORDER BY position", (collection_id,))]


def route_collections(app, request):
    with app.library.read() as db:
        rows = db.execute("SELECT id, name FROM collections ORDER BY id").fetchall()
        items = [{"books": collection_members(db, r["id"]), "id": r["id"], "name": r["name"]} for r in rows]
    return json_reply({"collections": items})


def route_collection(app, request, collection):
    with app.library.read() as db:
        row = db.execute("SELECT id, name FROM collections WHERE id = ?", (parse_id(collection),)).fetchone()
        if row is None:
            raise HttpError(404, "not_found")
        books = [book_summary(db, book_row(db, b)) for b in collection_members(db, row["id"])]
    return json_reply({"books": books, "id": row["id"], "name": row["name"]})


SEGMENT = r"([^/]+)"
ROUTES = [(method, re.compile(pattern), handler) for method, pattern, handler in [
    ("GET", r"/", route_page),
    ("GET", r"/api/about", route_about),
    ("GET", r"/api/direct", route_direct),
    ("GET", r"/api/settings", route_get_settings),
    ("POST", r"/api/settings", route_post_settings),
    ("POST", r"/api/proof", route_proof),
    # The reading routes, all read-only.
    ("GET", r"/api/scan", route_scan),
    ("GET", r"/api/books", route_books),
    ("GET", rf"/api/book/{SEGMENT}", route_book),
    ("GET", rf"/api/book/{SEGMENT}/text", route_book_text),
    ("GET", rf"/api/book/{SEGMENT}/file", route_book_file),
    ("GET", rf"/api/sections/{SEGMENT}", route_sections),
    ("GET", rf"/api/sections/{SEGMENT}/{SEGMENT}", route_section),
    ("GET", rf"/api/headings/{SEGMENT}", route_headings),
    ("GET", rf"/api/locate/{SEGMENT}", route_locate),
    ("GET", r"/api/search", route_search),
    ("GET", rf"/api/citation/{SEGMENT}", route_citation),
    ("GET", r"/api/(positions|bookmarks|notes|highlights)", route_annotations),
    ("GET", rf"/api/(positions|bookmarks|notes|highlights)/{SEGMENT}", route_annotations),
    ("GET", r"/api/collections", route_collections),
    ("GET", rf"/api/collections/{SEGMENT}", route_collection),
]]


# ---------------------------------------------------------------- HTTP

class App:
    def __init__(self, library, token, proof_key, account_url, public, version):
        self.library = library
        self.token = token
        self.proof_key = proof_key
        self.account_url = account_url
        self.public = public
        self.version = version


class Request:
    def __init__(self, method, path, query, body):
        self.method = method
        self.path = path
        self.query = query
        self.body = body

    def json_body(self):
        try:
            value = json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise HttpError(400, "bad_json") from None
        if not isinstance(value, dict):
            raise HttpError(400, "bad_json")
        return value


def cookie_values(headers, name):
    values = []
    for header in headers.get_all("Cookie") or []:
        for part in header.split(";"):
            key, sep, value = part.strip().partition("=")
            if sep and key == name:
                values.append(value.strip())
    return values


def token_matches(expected, given):
    return hmac.compare_digest(expected.encode("utf-8"), given.encode("utf-8", "surrogateescape"))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VemoReader"
    sys_version = ""

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def serve(self, method):
        app = self.server.app
        target = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(target.query, keep_blank_values=True)
        body = b""
        if method == "POST":
            body = self.read_body()
            if body is None:
                return
        extra = []
        from_query = [t for t in query.get("t", []) if token_matches(app.token, t)]
        if from_query:
            extra.append(("Set-Cookie", f"{COOKIE_NAME}={app.token}; HttpOnly; SameSite=Strict; Path=/"))
        elif not any(token_matches(app.token, c) for c in cookie_values(self.headers, COOKIE_NAME)):
            self.send(json_reply({"error": "forbidden"}, 403))
            return
        try:
            reply = self.dispatch(app, Request(method, target.path, query, body))
        except HttpError as error:
            reply = json_reply({"error": error.code}, error.status)
        except sqlite3.Error as error:
            log(f"library error on {redact(self.path)}: {error}")
            reply = json_reply({"error": "library_error"}, 500)
        reply.headers += extra
        self.send(reply)

    def dispatch(self, app, request):
        allowed = []
        for method, pattern, handler in ROUTES:
            match = pattern.fullmatch(request.path)
            if match is None:
                continue
            if method != request.method:
                allowed.append(method)
                continue
            return handler(app, request, *match.groups())
        if allowed:
            return Reply(405, "application/json", b'{"error":"method_not_allowed"}', [("Allow", ", ".join(allowed))])
        raise HttpError(404, "not_found")

    def read_body(self):
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            self.send(json_reply({"error": "length_required"}, 411))
            return None
        length = self.headers.get("Content-Length", "0")
        if not re.fullmatch(r"[0-9]{1,9}", length) or int(length) > MAX_BODY_BYTES:
            self.close_connection = True
            self.send(json_reply({"error": "body_too_large"}, 413))
            return None
        return self.rfile.read(int(length))

    def send(self, reply):
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        for name, value in reply.headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(reply.body)

    def log_request(self, code="-", size="-"):
        method = getattr(self, "command", None) or "-"
        self.log_message('"%s %s" %s', method, redact(getattr(self, "path", "")), code)

    def log_message(self, fmt, *args):
        # Error messages quote the request line, so the whole line is redacted.
        sys.stderr.write(redact(f"{self.address_string()} {self.log_date_time_string()} {fmt % args}") + "\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Connections waiting to be accepted. The application opens up to 16 at once for each remote
    # reader; a burst the queue has no room for loses its SYNs, retried a second or more later.
    request_queue_size = 128

    def get_request(self):
        # Headers and body leave in two writes: with Nagle's algorithm the body would wait for
        # the acknowledgement that a client delays on a connection it keeps.
        connection, address = super().get_request()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return connection, address

    def handle_error(self, request, client_address):
        # A client that hangs up early is routine; anything else keeps its traceback.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        log(f"error while serving {client_address}:\n{traceback.format_exc().rstrip()}")


# ---------------------------------------------------------------- process

def parse_args(argv):
    parser = argparse.ArgumentParser(prog="serve_reader.py", description="Vemo Reader stand-in server")
    parser.add_argument("library", help="the SQLite reading library")
    parser.add_argument("--port", type=int, default=8799, help="port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--parent-pid", type=int, help="exit when this process is gone")
    parser.add_argument("--token", required=True, help="the token every request must carry")
    parser.add_argument("--public", action="store_true", help="public mode")
    return parser.parse_args(argv)


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


class ParentWatch:
    def __init__(self, pid):
        self.pid = pid
        # When the watched process is our own parent, a change of parent also means it is gone,
        # even if its pid has been reused since.
        self.own_parent = pid is not None and pid == os.getppid()

    def gone(self):
        if self.pid is None:
            return False
        if self.own_parent and os.getppid() != self.pid:
            return True
        return not process_alive(self.pid)


def main(argv=None):
    args = parse_args(argv)
    if not TOKEN_PATTERN.fullmatch(args.token):
        log("the token must be a non-empty word of letters, digits, '.', '_', '~' or '-'")
        return 2
    hide_token(args.token)
    if not 0 <= args.port <= 65535:
        log(f"the port {args.port} is out of range")
        return 2
    try:
        library = Library.open(args.library)
    except LibraryError as error:
        log(str(error))
        return 2

    parent = ParentWatch(args.parent_pid)
    if parent.gone():
        log(f"the parent process {args.parent_pid} is already gone")
        return 0

    try:
        server = Server((HOST, args.port), Handler)
    except OSError as error:
        log(f"could not listen on {HOST}:{args.port}: {error.strerror or error}")
        return 1
    server.app = App(
        library=library,
        token=args.token,
        proof_key=os.environb.get(b"VEMO_SHELL_PROOF_KEY", b""),
        account_url=os.environ.get("VEMO_ACCOUNT_URL", ""),
        public=args.public,
        version=os.environ.get("VEMO_APP_VERSION", ""),
    )

    stopping = []
    # The handler only records the signal: the main loop notices it within one pass.
    signal.signal(signal.SIGTERM, lambda *_: stopping.append("SIGTERM"))
    signal.signal(signal.SIGINT, lambda *_: stopping.append("SIGINT"))

    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": LOOP_SECONDS}, daemon=True)
    serving.start()
    port = server.server_address[1]
    print(f"{ANNOUNCEMENT}http://{HOST}:{port}", flush=True)

    reason = None
    while reason is None:
        time.sleep(LOOP_SECONDS)
        if stopping:
            reason = f"{stopping[0]} received"
        elif parent.gone():
            reason = f"the parent process {args.parent_pid} is gone"
    log(f"stopping: {reason}")
    server.shutdown()
    server.server_close()
    return 0


PAGE = r"""<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vemo Reader</title>
<style>
  /* Dark, like the shell's window behind the page. */
  :root { --text-scale: 1; --line: #4a3e32; --panel: #231c16; --soft: #b3a690; --accent: #e8b46a;
          color-scheme: dark; font-family: system-ui, sans-serif; color: #ede6da; background: #2a221b; }
  body { margin: 0; display: flex; flex-direction: column; height: 100vh; }
  header { display: flex; align-items: center; gap: 1em; padding: 0.5em 1em; border-bottom: 1px solid var(--line); background: var(--panel); }
  header h1 { font-size: 1.1em; margin: 0; }
  header nav button { margin-right: 0.3em; }
  #shell-note { color: var(--accent); font-size: 0.9em; }
  main { flex: 1; display: flex; min-height: 0; }
  aside { width: 18em; overflow: auto; border-right: 1px solid var(--line); padding: 0.5em 1em; background: var(--panel); }
  aside.hidden { display: none; }
  #view { flex: 1; overflow: auto; padding: 1em 2em; }
  section.panel { margin-bottom: 1.2em; }
  section.panel h2 { font-size: 0.95em; text-transform: uppercase; color: var(--soft); margin: 0.5em 0; }
  ul.plain { list-style: none; padding: 0; margin: 0; }
  ul.plain li { padding: 0.3em 0; border-bottom: 1px solid #3a3027; }
  a, a:visited { color: var(--accent); }
  .book-title { font-weight: 600; cursor: pointer; }
  .book-title:hover { color: var(--accent); }
  .muted { color: var(--soft); font-size: 0.9em; }
  .reading { font-family: Georgia, serif; font-size: calc(1.1em * var(--text-scale)); line-height: 1.6; max-width: 40em; }
  .reading[dir="rtl"] { font-family: "Noto Naskh Arabic", "Geeza Pro", serif; }
  label.row { display: block; margin: 0.3em 0; font-size: 0.9em; }
  label.row input[type="text"] { width: 100%; box-sizing: border-box; }
  footer { border-top: 1px solid var(--line); padding: 0.3em 1em; font-size: 0.85em; min-height: 1.2em; background: var(--panel); }
  footer.error { color: #ff8f7a; }
  .hit { cursor: pointer; }
</style>
</head>
<body>
<header>
  <h1>Vemo Reader</h1>
  <nav>
    <button id="nav-library">Library</button>
    <button id="nav-search">Search</button>
    <button id="nav-notebook">Notebook</button>
    <button id="nav-settings">Settings</button>
  </nav>
  <span id="shell-note"></span>
</header>
<main>
  <aside id="sidebar">
    <section class="panel">
      <h2>Books</h2>
      <ul class="plain" id="book-list"></ul>
    </section>
    <section class="panel">
      <h2>Add to the library</h2>
      <button id="add-books" data-shell>Add books…</button>
      <button id="choose-folders" data-shell>Choose folders…</button>
      <ul class="plain" id="item-list"></ul>
    </section>
    <section class="panel">
      <h2>Updates</h2>
      <div id="update-text" class="muted">…</div>
      <div id="update-notes" class="muted"></div>
      <progress id="update-progress" max="1" value="0" hidden></progress>
      <div>
        <button id="update-check" data-shell>Check</button>
        <button id="update-download" data-shell>Download</button>
        <button id="update-restart" data-shell>Restart</button>
      </div>
    </section>
  </aside>
  <div id="view"></div>
</main>
<footer id="status"></footer>

<template id="settings-template">
  <section class="panel">
    <h2>Reading on your other devices</h2>
    <label class="row">Account server <input type="text" name="accounts"></label>
    <label class="row">Account id <input type="text" name="accountId"></label>
    <label class="row">Account token <input type="text" name="token"></label>
    <label class="row">This computer's device id <input type="text" name="device"></label>
    <label class="row">Display name <input type="text" name="name"></label>
    <label class="row"><input type="checkbox" name="available"> This computer is available</label>
    <button name="save">Save</button>
    <label class="row"><input type="checkbox" name="sharing"> Share this computer's books</label>
    <div class="muted" data-role="sharing-note"></div>
  </section>
</template>

<script>
"use strict";
(function () {
  const ipc = window.__vemoIpc;
  const $ = (id) => document.getElementById(id);
  const REPORT_ADDRESS = "https://support.vemo.example/report";
  const state = { books: [], book: null, history: [], position: -1, scale: 1, items: [] };

  // The token came in the address; the cookie now carries it, so keep it out of sight.
  if (new URLSearchParams(location.search).has("t")) {
    history.replaceState(null, "", location.pathname);
  }

  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    try { return JSON.stringify(error); } catch (e) { return String(error); }
  }

  function status(text, isError) {
    const line = $("status");
    line.textContent = text;
    line.className = isError ? "error" : "";
  }

  function invoke(command, args) {
    if (!ipc) return Promise.reject("the Vemo One shell is not there");
    try {
      return Promise.resolve(ipc.invoke(command, args || {}));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // Every shell call that fails only reports itself on the status line.
  async function call(command, args) {
    try {
      return { ok: true, value: await invoke(command, args) };
    } catch (error) {
      status(command + ": " + errorText(error), true);
      return { ok: false };
    }
  }

  async function api(path, options) {
    const response = await fetch(path, Object.assign({ credentials: "same-origin", cache: "no-store" }, options || {}));
    const type = response.headers.get("Content-Type") || "";
    const body = type.startsWith("application/json") ? await response.json() : await response.text();
    if (!response.ok) throw (body && body.error) ? body.error : "HTTP " + response.status;
    return body;
  }

  function element(tag, text, attributes) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
    return node;
  }

  function externalLink(text, address) {
    const link = element("a", text, { href: address, target: "_blank", rel: "noopener noreferrer" });
    link.addEventListener("click", (event) => {
      if (!ipc) return;
      event.preventDefault();
      openExternal(address);
    });
    return link;
  }

  async function openExternal(address) {
    const result = await call("open_external", { url: address });
    if (result.ok) status("Opened " + address + " in the browser.");
  }

  // ------------------------------------------------------------ views and history

  function show(view, remember) {
    if (remember !== false) {
      state.history = state.history.slice(0, state.position + 1);
      state.history.push(view);
      state.position = state.history.length - 1;
    }
    const target = $("view");
    target.replaceChildren();
    const renderers = { library: renderLibrary, book: renderBook, search: renderSearch,
                        notebook: renderNotebook, settings: renderSettings };
    renderers[view.kind](target, view).catch((error) => status(errorText(error), true));
  }

  function move(step) {
    const next = state.position + step;
    if (next < 0 || next >= state.history.length) return;
    state.position = next;
    show(state.history[next], false);
  }

  async function loadBooks() {
    const list = $("book-list");
    try {
      state.books = (await api("/api/books")).books;
    } catch (error) {
      status("could not list the books: " + errorText(error), true);
      return;
    }
    list.replaceChildren();
    for (const book of state.books) {
      const item = element("li");
      const title = element("div", book.title, { class: "book-title", lang: book.language, dir: book.direction });
      title.addEventListener("click", () => show({ kind: "book", id: book.id }));
      item.append(title, element("div", book.author, { class: "muted", lang: book.language, dir: book.direction }));
      list.append(item);
    }
  }

  async function renderLibrary(target) {
    target.append(element("h2", "Library"));
    const list = element("ul", null, { class: "plain" });
    for (const book of state.books) {
      const item = element("li");
      const title = element("span", book.title, { class: "book-title", lang: book.language, dir: book.direction });
      title.addEventListener("click", () => show({ kind: "book", id: book.id }));
      item.append(title, element("span", " · " + book.author + " · " + book.language, { class: "muted" }));
      if (book.source) {
        item.append(" ");
        item.append(externalLink("source", book.source));
      }
      list.append(item);
    }
    target.append(list);
  }

  async function renderBook(target, view) {
    const book = await api("/api/book/" + view.id);
    state.book = book;
    localStorage.setItem("vemo.lastBook", String(book.id));
    const article = element("article", null, { class: "reading", lang: book.language, dir: book.direction });
    article.append(element("h1", book.title), element("p", book.author, { class: "muted" }));
    for (const entry of book.contents) {
      const section = await api("/api/sections/" + book.id + "/" + entry.index);
      article.append(element("h" + Math.min(6, section.level + 1), section.title));
      for (const paragraph of section.text.split("\n\n")) article.append(element("p", paragraph));
    }
    const citation = await api("/api/citation/" + book.id);
    article.append(element("p", citation.text, { class: "muted" }));
    target.append(article);
  }

  async function renderSearch(target, view) {
    const form = element("form");
    const input = element("input", null, { type: "search", placeholder: view.book ? "Find in this book" : "Search the library" });
    input.value = view.query || "";
    form.append(input, element("button", "Search"));
    const results = element("ul", null, { class: "plain" });
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const query = input.value.trim();
      if (!query) return;
      const address = "/api/search?q=" + encodeURIComponent(query) + (view.book ? "&book=" + view.book : "");
      try {
        const found = await api(address);
        results.replaceChildren();
        for (const hit of found.hits) {
          const item = element("li", null, { class: "hit" });
          item.append(element("div", hit.title, { class: "book-title" }), element("div", hit.snippet, { dir: "auto" }));
          item.addEventListener("click", () => show({ kind: "book", id: hit.book }));
          results.append(item);
        }
        status(found.hits.length + " found for " + query);
      } catch (error) {
        status("search: " + errorText(error), true);
      }
    });
    target.append(element("h2", view.book ? "Find in book" : "Search"), form, results);
    input.focus();
  }

  async function renderNotebook(target) {
    target.append(element("h2", "Notebook"));
    for (const kind of ["bookmarks", "notes", "highlights"]) {
      const items = (await api("/api/" + kind))[kind];
      target.append(element("h3", kind + " (" + items.length + ")"));
      const list = element("ul", null, { class: "plain" });
      for (const item of items) {
        const title = (state.books.find((b) => b.id === item.book) || {}).title || "book " + item.book;
        list.append(element("li", title + ": " + (item.label || item.text || item.color || "")));
      }
      target.append(list);
    }
  }

  // ------------------------------------------------------------ settings and sharing

  async function saveSettings(changes) {
    return api("/api/settings", { method: "POST", headers: { "Content-Type": "application/json" },
                                  body: JSON.stringify(changes) });
  }

  async function renderSettings(target) {
    const panel = $("settings-template").content.cloneNode(true).firstElementChild;
    const field = (name) => panel.querySelector("[name='" + name + "']");
    const fill = (settings) => {
      for (const name of ["accounts", "accountId", "token", "device", "name"]) field(name).value = settings[name];
      field("accounts").placeholder = settings.default_accounts;
      field("available").checked = settings.available;
      field("sharing").checked = settings.sharing;
      field("sharing").disabled = !settings.can_share;
      panel.querySelector("[data-role='sharing-note']").textContent = settings.can_share
        ? "Your devices signed in to your account can read this computer's books while the app is open."
        : "Sharing can be turned on only inside the Vemo One app.";
    };
    fill(await api("/api/settings"));
    field("save").addEventListener("click", async () => {
      const changes = { available: field("available").checked };
      for (const name of ["accounts", "accountId", "token", "device", "name"]) changes[name] = field(name).value;
      try {
        fill(await saveSettings(changes));
        status("Settings saved.");
      } catch (error) {
        status("settings: " + errorText(error), true);
      }
    });
    field("sharing").addEventListener("change", async () => {
      const box = field("sharing");
      const wanted = box.checked;
      box.checked = !wanted;
      try {
        fill(await setSharing(wanted, field("accountId").value));
      } catch (error) {
        status("sharing: " + errorText(error), true);
      }
    });
    target.append(panel);
  }

  async function setSharing(on, accountId) {
    if (!on) {
      const settings = await saveSettings({ sharing: false });
      status("Sharing is off.");
      return settings;
    }
    if (!accountId) throw "enter the account id first";
    await call("ask_local_network");
    const proof = await invoke("sharing_proof", { accountId: accountId });
    if (!proof) throw "sharing was not confirmed";
    const settings = await saveSettings({ sharing: true, accountId: accountId, proof: proof });
    status("Sharing is on.");
    return settings;
  }

  // ------------------------------------------------------------ items to add

  function addItems(paths) {
    if (!Array.isArray(paths)) return;
    const list = $("item-list");
    for (const path of paths) {
      if (typeof path !== "string" || state.items.includes(path)) continue;
      state.items.push(path);
      list.append(element("li", path, { class: "muted", dir: "auto" }));
    }
  }

  async function addBooks() {
    const result = await call("choose_books_or_folders");
    if (result.ok) note("chosen", result.value);
    if (result.ok) addItems(result.value);
  }

  async function chooseFolders() {
    const result = await call("choose_folders");
    if (result.ok) addItems(result.value);
  }

  async function takeOpened() {
    const result = await call("take_opened");
    if (result.ok && result.value.length) note("opened", result.value);
    if (result.ok) addItems(result.value);
  }

  // ------------------------------------------------------------ updates

  function showUpdate(update) {
    if (!update || typeof update !== "object") {
      $("update-text").textContent = JSON.stringify(update);
      return;
    }
    let text = "Version " + (update.current || "?") + ": " + update.state;
    if (update.version) text += " (" + update.version + ")";
    if (update.error) text += " at " + (update.step || "?") + ": " + update.error;
    $("update-text").textContent = text;
    const arabic = (navigator.language || "").toLowerCase().startsWith("ar");
    const notes = arabic && update.notes_ar ? update.notes_ar : update.notes;
    $("update-notes").textContent = notes || "";
    const progress = $("update-progress");
    progress.hidden = update.state !== "downloading";
    progress.max = update.total || 1;
    progress.value = update.total ? update.received : 0;
    const busy = update.state === "checking" || update.state === "downloading";
    const off = !ipc || update.state === "unconfigured";
    $("update-check").disabled = off || busy;
    $("update-download").disabled = off || busy || update.state === "ready";
    $("update-restart").disabled = off || update.state !== "ready";
    noteUpdateButtons(update.state);
  }

  async function refreshUpdate() {
    const result = await call("update_state");
    if (result.ok) note("update-state", result.value);
    if (result.ok) showUpdate(result.value);
  }

  async function runUpdate(download) {
    const poll = setInterval(refreshUpdate, 500);
    try {
      const result = await call("update_now", { download: download });
      if (result.ok) note("update-now", result.value);
      if (result.ok) showUpdate(result.value);
    } finally {
      clearInterval(poll);
    }
  }

  // Where the update buttons are while a state is shown, so that the end-to-end checks can press
  // them.
  function noteUpdateButtons(shown) {
    const place = (id) => {
      const r = $(id).getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    };
    note("update-buttons", {
      state: shown, check: place("update-check"), download: place("update-download"),
      restart: place("update-restart"), width: innerWidth, height: innerHeight,
    });
  }

  async function restart() {
    const result = await call("restart_app");
    if (result.ok) status("The restart did not happen: another update or quit is under way.");
  }

  // ------------------------------------------------------------ menu commands

  function scaleText(step) {
    state.scale = step === 0 ? 1 : Math.min(3, Math.max(0.5, state.scale + step * 0.1));
    document.documentElement.style.setProperty("--text-scale", String(state.scale));
  }

  function continueReading() {
    const last = Number(localStorage.getItem("vemo.lastBook"));
    if (state.books.some((b) => b.id === last)) show({ kind: "book", id: last });
    else show({ kind: "library" });
  }

  const commands = {
    "settings": () => show({ kind: "settings" }),
    "add-books": addBooks,
    "sidebar": () => $("sidebar").classList.toggle("hidden"),
    "text-bigger": () => scaleText(1),
    "text-smaller": () => scaleText(-1),
    "text-reset": () => scaleText(0),
    "go-continue": continueReading,
    "go-library": () => show({ kind: "library" }),
    "go-search": () => show({ kind: "search" }),
    "go-notebook": () => show({ kind: "notebook" }),
    "back": () => move(-1),
    "forward": () => move(1),
    "palette": () => show({ kind: "search" }),
    "find": () => show(state.book ? { kind: "search", book: state.book.id } : { kind: "search" }),
    "report": () => openExternal(REPORT_ADDRESS),
    "print": () => window.print(),
  };

  // What the shell handed over, as a request in the server's log (for the end-to-end checks).
  function note(kind, value) {
    fetch("/api/about?" + kind + "=" + encodeURIComponent(JSON.stringify(value)), { cache: "no-store" })
      .catch(() => {});
  }

  function onCommand(message) {
    const id = message && message.payload;
    note("command", id);
    const action = typeof id === "string" && Object.prototype.hasOwnProperty.call(commands, id) ? commands[id] : null;
    if (!action) {
      status("unknown menu command " + JSON.stringify(id), true);
      return;
    }
    Promise.resolve().then(action).catch((error) => status(id + ": " + errorText(error), true));
  }

  async function listen(event, handler) {
    try {
      await ipc.listen(event, handler);
    } catch (error) {
      status("could not listen to " + event + ": " + errorText(error), true);
    }
  }

  // ------------------------------------------------------------ start

  $("nav-library").addEventListener("click", () => show({ kind: "library" }));
  $("nav-search").addEventListener("click", () => show({ kind: "search" }));
  $("nav-notebook").addEventListener("click", () => show({ kind: "notebook" }));
  $("nav-settings").addEventListener("click", () => show({ kind: "settings" }));
  $("add-books").addEventListener("click", addBooks);
  $("choose-folders").addEventListener("click", chooseFolders);
  $("update-check").addEventListener("click", () => runUpdate(false));
  $("update-download").addEventListener("click", () => runUpdate(true));
  $("update-restart").addEventListener("click", restart);

  async function start() {
    await loadBooks();
    show({ kind: "library" });
    if (!ipc) {
      $("shell-note").textContent = "The Vemo One shell is not there: adding books, updates and sharing are off.";
      for (const button of document.querySelectorAll("[data-shell]")) button.disabled = true;
      $("update-text").textContent = "Updates need the Vemo One app.";
      return;
    }
    await listen("vemo://command", onCommand);
    await listen("vemo://opened", (message) => { note("opened-event", message.payload); return takeOpened(); });
    await takeOpened();
    await refreshUpdate();
  }

  start().catch((error) => status(errorText(error), true));
})();
</script>
</body>
</html>
"""

if __name__ == "__main__":
    sys.exit(main())
