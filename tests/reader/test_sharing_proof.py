"""The sharing proof: HMAC-SHA256 keyed with the 64 characters of VEMO_SHELL_PROOF_KEY."""

import hashlib
import hmac
import tempfile
import unittest

from reader_support import Reader, make_library

KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
OTHER_KEY = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100"
ACCOUNT = "acct-1"
# Made with the openssl command line, keyed with the key's characters, over "acct-1:1700000000".
KNOWN_PROOF = "1700000000.79e3aa63551380bcf9857e3645487f2918b8d64a1c21c84821456357cff1cb92"


def proof(account, seconds, key=KEY):
    code = hmac.new(key.encode("ascii"), f"{account}:{seconds}".encode("utf-8"), hashlib.sha256).hexdigest()
    return f"{seconds}.{code}"


class ProofCheckTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.reader = Reader(make_library(self.folder.name),
                             env={"VEMO_SHELL_PROOF_KEY": KEY}).require_started(self)

    def tearDown(self):
        self.reader.stop()
        self.folder.cleanup()

    def check(self, account, given):
        response = self.reader.post("/api/proof", {"accountId": account, "proof": given})
        self.assertEqual(response.status, 200)
        return response.json()

    def test_proofs(self):
        seconds, code = KNOWN_PROOF.split(".")
        cases = [
            ("known vector", ACCOUNT, KNOWN_PROOF, True),
            ("fresh proof", ACCOUNT, proof(ACCOUNT, 1734170000), True),
            ("account with blanks, hashed with them", " acct-1 ", proof(" acct-1 ", 5), True),
            ("non-ASCII account", "حساب-1", proof("حساب-1", 5), True),
            ("seconds moved on", ACCOUNT, f"{int(seconds) + 1}.{code}", False),
            ("other key", ACCOUNT, proof(ACCOUNT, seconds, OTHER_KEY), False),
            ("key decoded from hex", ACCOUNT,
             f"{seconds}." + hmac.new(bytes.fromhex(KEY), f"{ACCOUNT}:{seconds}".encode(), hashlib.sha256).hexdigest(),
             False),
            ("other account", "acct-2", KNOWN_PROOF, False),
            ("account trimmed", " acct-1 ", KNOWN_PROOF, False),
            ("empty account", "", proof("", 5), False),
            ("code in capitals", ACCOUNT, f"{seconds}.{code.upper()}", False),
            ("code cut short", ACCOUNT, KNOWN_PROOF[:-1], False),
            ("no code", ACCOUNT, f"{seconds}.", False),
            ("no seconds", ACCOUNT, f".{code}", False),
            ("no dot", ACCOUNT, seconds + code, False),
            ("empty", ACCOUNT, "", False),
        ]
        for name, account, given, valid in cases:
            with self.subTest(name):
                answer = self.check(account, given)
                self.assertIs(answer["valid"], valid)
                self.assertEqual(answer["reason"] == "", valid)

    def test_malformed_request_is_refused(self):
        for body in [{"accountId": 1, "proof": KNOWN_PROOF}, {"accountId": ACCOUNT}, {}]:
            with self.subTest(body=body):
                self.assertEqual(self.reader.post("/api/proof", body).status, 400)

    def test_sharing_turns_on_only_with_a_valid_proof(self):
        settings = self.reader.get("/api/settings").json()
        self.assertTrue(settings["can_share"])

        for given in [None, "", proof(ACCOUNT, 5, OTHER_KEY), proof("acct-2", 5)]:
            with self.subTest(proof=given):
                body = {"sharing": True, "accountId": ACCOUNT}
                if given is not None:
                    body["proof"] = given
                response = self.reader.post("/api/settings", body)
                self.assertEqual(response.status, 403)
                self.assertFalse(self.reader.get("/api/direct").json()["sharing"])

        response = self.reader.post("/api/settings", {"sharing": True, "accountId": ACCOUNT, "proof": KNOWN_PROOF})
        self.assertEqual(response.status, 200)
        self.assertEqual(response.json()["accountId"], ACCOUNT)
        self.assertTrue(self.reader.get("/api/direct").json()["sharing"])

        # The consent named one account: another account turns sharing off.
        self.assertEqual(self.reader.post("/api/settings", {"accountId": ACCOUNT}).status, 200)
        self.assertTrue(self.reader.get("/api/direct").json()["sharing"])
        self.assertEqual(self.reader.post("/api/settings", {"accountId": "acct-2"}).status, 200)
        self.assertFalse(self.reader.get("/api/direct").json()["sharing"])
        self.reader.post("/api/settings", {"sharing": True, "accountId": ACCOUNT, "proof": KNOWN_PROOF})

        # Turning it off needs no proof.
        self.assertEqual(self.reader.post("/api/settings", {"sharing": False}).status, 200)
        self.assertFalse(self.reader.get("/api/direct").json()["sharing"])

    def test_proof_is_checked_against_the_stored_account_when_none_is_given(self):
        self.reader.post("/api/settings", {"accountId": ACCOUNT})
        self.assertEqual(self.reader.post("/api/settings", {"sharing": True, "proof": KNOWN_PROOF}).status, 200)
        self.assertTrue(self.reader.get("/api/direct").json()["sharing"])


class NoProofKeyTest(unittest.TestCase):
    def test_without_the_key_nothing_is_valid_and_sharing_stays_off(self):
        with tempfile.TemporaryDirectory() as folder:
            for env in [{}, {"VEMO_SHELL_PROOF_KEY": ""}]:
                with self.subTest(env=env):
                    reader = Reader(make_library(folder), env=env).require_started(self)
                    try:
                        self.assertFalse(reader.get("/api/settings").json()["can_share"])
                        answer = reader.post("/api/proof", {"accountId": ACCOUNT, "proof": KNOWN_PROOF}).json()
                        self.assertEqual(answer, {"reason": "no proof key is configured", "valid": False})
                        # A proof made with an empty key must not pass either.
                        empty = proof(ACCOUNT, 5, key="")
                        self.assertFalse(reader.post("/api/proof", {"accountId": ACCOUNT, "proof": empty}).json()["valid"])
                        response = reader.post("/api/settings",
                                               {"sharing": True, "accountId": ACCOUNT, "proof": KNOWN_PROOF})
                        self.assertEqual(response.status, 403)
                        self.assertFalse(reader.get("/api/direct").json()["sharing"])
                    finally:
                        reader.stop()


if __name__ == "__main__":
    unittest.main()
