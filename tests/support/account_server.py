"""An account-server stand-in on loopback: signalling polls and answers, OpenID discovery and
userinfo, all scriptable by the test.

    account_server.py

Listens on 127.0.0.1 with a free port and prints "port N" on its first output line.

Served routes:
  GET  /v1/signal/DEVICE?from=mac[&name=N]
                     a scripted reply when one is queued for polls; else the messages queued for
                     this computer ({"messages": [...]}), waiting up to the hold time for some to
                     arrive and answering an empty list after it
  POST /v1/signal/DEVICE
                     records the body as an answer; 200
  GET  /.well-known/openid-configuration
                     {"userinfo_endpoint": "http://127.0.0.1:N/userinfo"}
  GET  /userinfo     {"sub": ACCOUNT} for "Authorization: Bearer TOKEN" in the token table;
                     401 otherwise

Control routes (JSON bodies; every one answers 200 "{}" unless it gives something back):
  POST /control/tokens     {TOKEN: ACCOUNT, ...} added to the token table
  POST /control/messages   [MESSAGE, ...] queued for this computer's next poll
  POST /control/polls      [REPLY, ...] queued replies for the next polls, one each
  POST /control/route      REPLY for every later request to "path" (any method), ahead of the
                           routes above; {"path": P} alone removes it
  POST /control/hold       {"seconds": S}: how long a poll with nothing queued is held (20)
  GET  /control/requests   every request so far except the control routes: [{"method", "path",
                           "headers": [[name, value], ...], "body"}]
  GET  /control/answers    the bodies posted to /v1/signal/..., as texts

A REPLY is {"status": N (200), "body": TEXT or any JSON value (written compact), "hang": true
to read the request and never answer, "delay": S to answer only after S seconds}.
"""

import json
import threading
import time
from urllib.parse import urlsplit
from stand_in_http import QuietHandler, StandInServer  # noqa: E402


class State:
    def __init__(self):
        self.changed = threading.Condition()
        self.tokens = {}
        self.messages = []
        self.polls = []
        self.routes = {}
        self.hold_seconds = 20.0
        self.requests = []
        self.answers = []


class Handler(QuietHandler):
    @property
    def state(self):
        return self.server.state

    def _send(self, status, body):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body, separators=(",", ":"))
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _reply(self, reply):
        if reply.get("hang"):
            while True:
                time.sleep(60)
        time.sleep(float(reply.get("delay", 0)))
        self._send(reply.get("status", 200), reply.get("body", {}))

    def _serve(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        path = urlsplit(self.path).path
        if path.startswith("/control/"):
            return self._control(path, json.loads(body) if body else None)
        state = self.state
        with state.changed:
            state.requests.append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            state.changed.notify_all()
            scripted = state.routes.get(path)
        if scripted is not None:
            return self._reply(scripted)
        if path.startswith("/v1/signal/") and self.command == "GET":
            return self._poll()
        if path.startswith("/v1/signal/") and self.command == "POST":
            with state.changed:
                state.answers.append(body.decode("utf-8", "replace"))
                state.changed.notify_all()
            return self._send(200, {})
        if path == "/.well-known/openid-configuration":
            port = self.server.server_address[1]
            return self._send(200, {"userinfo_endpoint": f"http://127.0.0.1:{port}/userinfo"})
        if path == "/userinfo":
            auth = self.headers.get("Authorization", "")
            account = state.tokens.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
            if account is None:
                return self._send(401, {"error": "invalid_token"})
            return self._send(200, {"sub": account})
        self._send(404, {"error": "not_found"})

    def _poll(self):
        state = self.state
        with state.changed:
            if state.polls:
                reply = state.polls.pop(0)
            else:
                deadline = time.monotonic() + state.hold_seconds
                while not state.messages and time.monotonic() < deadline:
                    state.changed.wait(deadline - time.monotonic())
                reply = {"body": {"messages": state.messages}}
                state.messages = []
        self._reply(reply)

    def _control(self, path, value):
        state = self.state
        with state.changed:
            if path == "/control/tokens":
                state.tokens.update(value)
            elif path == "/control/messages":
                state.messages.extend(value)
            elif path == "/control/polls":
                state.polls.extend(value)
            elif path == "/control/route":
                if set(value) == {"path"}:
                    state.routes.pop(value["path"], None)
                else:
                    state.routes[value["path"]] = value
            elif path == "/control/hold":
                state.hold_seconds = float(value["seconds"])
            elif path == "/control/requests":
                return self._send(200, state.requests)
            elif path == "/control/answers":
                return self._send(200, state.answers)
            else:
                return self._send(404, {"error": "no such control"})
            state.changed.notify_all()
        self._send(200, {})

    do_GET = do_POST = _serve


def main():
    server = StandInServer(("127.0.0.1", 0), Handler)
    server.state = State()
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
