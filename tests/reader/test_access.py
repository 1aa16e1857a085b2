"""Every request needs the launch token, from the page address or from the cookie."""

import socket
import unittest
import urllib.parse

from reader_support import TOKEN, SharedReaderCase, wait_until


class TokenTest(SharedReaderCase):
    def test_requests_without_the_right_token_are_refused(self):
        cases = [
            ("GET", "/", None),
            ("GET", "/api/books", None),
            ("GET", "/api/direct", None),
            ("GET", "/api/nothing-here", None),
            ("GET", "/?t=wrong", None),
            ("GET", f"/?t={TOKEN[:-1]}", None),
            ("GET", "/api/direct", "vemo_token=wrong"),
            ("GET", "/api/direct", f"vemo_token={TOKEN[:-1]}"),
            ("GET", "/api/direct", f"vemo_token={TOKEN}0"),
            ("GET", "/api/direct", "vemo_token="),
            ("GET", "/api/direct", f"other={TOKEN}"),
            ("GET", "/api/direct", f"Vemo_Token={TOKEN}"),
            ("POST", "/api/settings", None),
        ]
        for method, path, cookie in cases:
            with self.subTest(method=method, path=path, cookie=cookie):
                headers = {"Cookie": cookie} if cookie else {}
                body = {"available": True} if method == "POST" else None
                response = self.reader.request(method, path, headers=headers, body=body, cookie=False)
                self.assertEqual(response.status, 403)
                self.assertEqual(response.json(), {"error": "forbidden"})
                self.assertEqual(response.all("Set-Cookie"), [])
        # The refused POST changed nothing.
        self.assertFalse(self.reader.get("/api/direct").json()["available"])

    def test_token_in_the_page_address_sets_the_cookie(self):
        response = self.reader.get(f"/?t={TOKEN}", cookie=False)
        self.assertEqual(response.status, 200)
        self.assertTrue(response.header("Content-Type").startswith("text/html"))
        cookie = response.header("Set-Cookie")
        parts = [p.strip() for p in cookie.split(";")]
        self.assertEqual(parts[0], f"vemo_token={TOKEN}")
        self.assertEqual(sorted(parts[1:]), ["HttpOnly", "Path=/", "SameSite=Strict"])
        # What the page's browser will send back from then on is enough.
        followed = self.reader.get("/api/books", headers={"Cookie": parts[0]}, cookie=False)
        self.assertEqual(followed.status, 200)

    def test_cookie_alone_is_accepted(self):
        for cookie in [f"vemo_token={TOKEN}", f"a=b; vemo_token={TOKEN}", f"vemo_token={TOKEN}; c=d",
                       f"vemo_token=wrong; vemo_token={TOKEN}"]:
            with self.subTest(cookie=cookie):
                response = self.reader.get("/api/books", headers={"Cookie": cookie}, cookie=False)
                self.assertEqual(response.status, 200)
                self.assertEqual(response.all("Set-Cookie"), [])

    def test_log_records_requests_without_the_token_in_any_form(self):
        encoded = "".join(f"%{ord(c):02x}" for c in TOKEN)
        mixed = TOKEN[:5] + "".join(f"%{ord(c):02X}" for c in TOKEN[5:9]) + TOKEN[9:]
        cases = [
            ("plain", f"/api/about?x=plain&t={TOKEN}"),
            ("encoded name", f"/api/about?x=name&%74={TOKEN}"),
            ("encoded value", f"/api/about?x=value&t={encoded}"),
            ("mixed value", f"/api/about?x=mixed&%74={mixed}"),
            ("in the path", f"/api/{mixed}?x=path"),
        ]
        for _, target in cases:
            self.reader.get(target, cookie=False)
        # The error message of a malformed request line quotes the whole line.
        with socket.create_connection(("127.0.0.1", self.reader.port), timeout=10) as client:
            client.sendall(f"GET /?x=syntax&t={TOKEN} extra HTTP/1.1\r\n\r\n".encode())
            client.recv(4096)
        for marker in ["x=plain&t=[hidden]", "x=name&%74=[hidden]", "x=value&t=[hidden]",
                       "x=mixed&%74=[hidden]", "/api/[hidden]?x=path", "x=syntax&t=[hidden]"]:
            self.assertTrue(wait_until(lambda: marker in self.reader.log()), (marker, self.reader.log()))
        self.assertNotIn(TOKEN, urllib.parse.unquote(self.reader.log()))


if __name__ == "__main__":
    unittest.main()
