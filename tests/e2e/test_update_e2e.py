"""Self-update end to end under a real display: a download an earlier run kept is put in place at
the next launch, before the reading server starts, and the application restarts into the new
bundle; a tampered download leaves the running copy as it was. Needs a build that trusts the test
update key (VEMO_TRUST_TEST_UPDATE_KEY, never the default); other builds skip it."""

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

import harness

VEMO_ONE = os.environ.get("VEMO_ONE")
PORT = os.environ.get("VEMO_TEST_UPDATE_PORT")
HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")
KEY = os.path.join(HERE, "update_key", "test.key")
BUNDLE = "Vemo One.app"

display = None


def setUpModule():
    global display
    if not VEMO_ONE or not PORT:
        raise unittest.SkipTest("this build does not trust the test update key")
    for name in ("VEMO_READER_ROOT", "VEMO_READER_LIBRARY", "VEMO_READER_PYTHON"):
        os.environ.pop(name, None)
    display = harness.Display()


def tearDownModule():
    if display:
        display.stop()


def bundle_of(executable):
    return os.path.dirname(os.path.dirname(os.path.dirname(executable)))


class HandOver(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vemo-e2e-update-")
        self.home = os.path.join(self.root, "home")
        self.tmp = os.path.join(self.root, "tmp")
        self.host_files = os.path.join(self.root, "host")
        for folder in (self.home, self.tmp, self.host_files):
            os.makedirs(folder)
        self.installed = os.path.join(self.root, "apps", BUNDLE)
        shutil.copytree(bundle_of(VEMO_ONE), self.installed, symlinks=True)
        self.host = subprocess.Popen(
            [sys.executable, os.path.join(SUPPORT, "update_host.py"), self.host_files,
             "--tls", os.path.join(self.root, "ca"), "--port", PORT],
            stdout=subprocess.PIPE, text=True)
        self.assertTrue(self.host.stdout.readline().startswith("port "))
        self.app = None

    def tearDown(self):
        if self.app:
            if self.app.process.poll() is None:
                self.app.process.send_signal(signal.SIGTERM)
            self.app.finish()
        self.host.kill()
        self.host.wait()
        self.host.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def make_release(self, version):
        """The installed bundle with another version and a marker, packed and signed."""
        stage = os.path.join(self.root, "stage", BUNDLE)
        shutil.copytree(self.installed, stage, symlinks=True)
        # A link to the system's interpreter leads outside the bundle, which an update refuses.
        shutil.rmtree(os.path.join(stage, "Contents", "Resources", "python"), ignore_errors=True)
        plist = os.path.join(stage, "Contents", "Info.plist")
        with open(plist, encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r"(<key>CFBundleShortVersionString</key>\s*<string>)[^<]*(</string>)",
                      rf"\g<1>{version}\g<2>", text)
        with open(plist, "w", encoding="utf-8") as f:
            f.write(text)
        with open(os.path.join(stage, "Contents", "Resources", "release-marker"), "w") as f:
            f.write(version)
        archive = os.path.join(self.root, "release.tar.gz")
        with tarfile.open(archive, "w:gz", format=tarfile.GNU_FORMAT) as tar:
            tar.add(stage, arcname=BUNDLE)
        subprocess.run(["minisign", "-S", "-s", KEY, "-m", archive, "-t", f"vemo-one {version}"],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(archive + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        with open(archive, "rb") as f:
            data = f.read()
        shutil.copy(archive, os.path.join(self.host_files, "release.tar.gz"))
        document = {"version": version, "notes": "e2e", "platforms": {"linux-x86_64": {
            "url": f"https://127.0.0.1:{PORT}/release.tar.gz", "signature": signature}}}
        with open(os.path.join(self.host_files, "latest.json"), "w") as f:
            json.dump(document, f)
        return data, signature

    def keep(self, data, version, signature):
        folder = os.path.join(harness.app_folder(self.home, "Caches"), "update")
        os.makedirs(folder)
        with open(os.path.join(folder, "update.bin"), "wb") as f:
            f.write(data)
        with open(os.path.join(folder, "update.json"), "w") as f:
            f.write(json.dumps({"version": version, "signature": signature},
                               separators=(",", ":")))
        return folder

    def update_log(self):
        try:
            with open(os.path.join(harness.app_folder(self.home, "Logs"), "update.log")) as f:
                return f.read()
        except OSError:
            return ""

    def launch(self):
        program = os.path.join(self.installed, "Contents", "MacOS", "vemo-one")
        self.app = harness.AppRun(program, {}, display, self.home, extra_env={
            "CURL_CA_BUNDLE": os.path.join(self.root, "ca", "ca.pem"), "TMPDIR": self.tmp})

    def wait_for_log(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text not in self.update_log():
            self.assertLess(time.monotonic(), deadline, self.update_log())
            time.sleep(0.2)

    def test_a_kept_download_is_put_in_place_at_the_next_launch(self):
        data, signature = self.make_release("0.7.3")
        folder = self.keep(data, "0.7.3", signature)
        self.launch()
        self.wait_for_log("restart: 0.7.3 is in place")
        log = self.update_log()
        self.assertRegex(log, r"\[\d+\] launch: 0\.7\.3 is put in place before the reading "
                              r"server starts\n\[\d+\] restart: 0\.7\.3 is in place\n")
        marker = os.path.join(self.installed, "Contents", "Resources", "release-marker")
        self.assertTrue(os.path.exists(marker))
        self.assertFalse(os.path.exists(os.path.join(folder, "update.bin")))
        # The restart runs the program of the new bundle.
        new_program = os.path.join(self.installed, "Contents", "MacOS", "vemo-one")
        deadline = time.monotonic() + 30
        while os.stat(f"/proc/{self.app.process.pid}/exe").st_ino != os.stat(new_program).st_ino:
            self.assertLess(time.monotonic(), deadline, "the new bundle did not start")
            time.sleep(0.2)
        # The unpacking folder went with the old bundle in it.
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("vemo-one-update-")], [])

    def test_a_tampered_download_leaves_the_running_copy(self):
        data, signature = self.make_release("0.7.3")
        tampered = bytearray(data)
        tampered[len(tampered) // 2] ^= 1
        folder = self.keep(bytes(tampered), "0.7.3", signature)
        self.launch()
        self.wait_for_log("restart: 0.7.3 failed: ")
        self.assertIn("restart: 0.7.3 failed: the download is not the release's signed file (",
                      self.update_log())
        self.assertFalse(os.path.exists(
            os.path.join(self.installed, "Contents", "Resources", "release-marker")))
        with open(os.path.join(folder, "install-failed.json")) as f:
            record = json.load(f)
        self.assertEqual(record["version"], "0.7.3")


if __name__ == "__main__":
    unittest.main()
