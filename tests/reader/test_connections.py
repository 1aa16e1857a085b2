"""Connections as the application opens them: many at once while the server is busy, and kept
open for one request after another."""

import http.client
import importlib.util
import os
import select
import signal
import socket
import tempfile
import unittest

from reader_support import SCRIPT, TOKEN, Reader, make_library, wait_until

# What the application may open at once: 16 requests for each of several remote readers.
BURST = 128
REQUEST = f"GET /api/books HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: vemo_token={TOKEN}\r\n\r\n".encode()


def handshake_done(client):
    _, writable, _ = select.select([], [client], [], 0)
    return bool(writable) and client.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0


def ask(client):
    client.sendall(REQUEST)
    answer = http.client.HTTPResponse(client)
    answer.begin()
    answer.read()
    return answer.status


class ConnectionsTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.library = make_library(folder.name)

    def test_a_burst_of_connections_while_the_server_is_held_up_waits_for_it(self):
        # A connection the listen queue has no room for loses its SYN, and the client tries again
        # only a second or more later: to a reader, a stall.
        reader = Reader(self.library).require_started(self)
        self.addCleanup(reader.stop)
        clients = []
        os.kill(reader.process.pid, signal.SIGSTOP)
        try:
            for _ in range(BURST):
                client = socket.socket()
                self.addCleanup(client.close)
                client.setblocking(False)
                client.connect_ex(("127.0.0.1", reader.port))
                clients.append(client)
            # Held up, the server accepts nothing: only its queue can take the handshakes.
            wait_until(lambda: all(handshake_done(c) for c in clients), timeout=3)
            queued = sum(handshake_done(c) for c in clients)
        finally:
            os.kill(reader.process.pid, signal.SIGCONT)
        self.assertEqual(queued, BURST)
        for client in clients:
            client.setblocking(True)
            client.settimeout(10)
            # Each connection goes on serving, as the application's kept connections do.
            self.assertEqual([ask(client), ask(client)], [200, 200])

    def test_a_kept_connection_sends_each_answer_at_once(self):
        # An answer leaves as headers and then body. With Nagle's algorithm the body waits for
        # the acknowledgement of the headers, which a client on a connection it keeps delays by
        # some 40 ms: every request but a connection's first would wait that long.
        spec = importlib.util.spec_from_file_location("reader_under_test", SCRIPT)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        server = module.Server(("127.0.0.1", 0), module.Handler)
        self.addCleanup(server.server_close)
        with socket.create_connection(server.server_address, timeout=10):
            accepted, _ = server.get_request()
            with accepted:
                self.assertTrue(accepted.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))


if __name__ == "__main__":
    unittest.main()
