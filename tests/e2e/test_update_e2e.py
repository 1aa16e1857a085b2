"""Self-update end to end under a real display, against an HTTPS update host of the test's own
and a release the test packs and signs. Through the page: a check says a release is available, a
download reaches "ready" with progress the page sees, and the restart swaps the bundle and starts
the new one; a tampered release fails at the download, and a copy that cannot be replaced where it
runs is "misplaced", both leaving the running copy as it was; a download left at quit is put in
place at the next launch. At launch: a download an earlier run kept is put in place before the
reading server starts; a tampered one leaves the running copy.
Needs a build that trusts the test update key (VEMO_TRUST_TEST_UPDATE_KEY, never the default);
other builds skip it.

The page presses nothing by itself: it writes the update answers it gets and where its update
buttons are as "/api/about?{kind}={json}" requests, which the server's log keeps, and the test
clicks the buttons there."""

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
TITLE = "Vemo One"
NEW = "0.7.3"
# The update status's fields, in the order the page must get them.
FIELDS = ["state", "current", "version", "notes", "notes_ar", "received", "total", "step", "error"]

display = None
work = None
releases = {}


def setUpModule():
    global display
    if not VEMO_ONE or not PORT:
        raise unittest.SkipTest("this build does not trust the test update key")
    for name in ("VEMO_READER_ROOT", "VEMO_READER_LIBRARY", "VEMO_READER_PYTHON"):
        os.environ.pop(name, None)
    global work
    work = tempfile.mkdtemp(prefix="vemo-e2e-releases-")
    display = harness.Display()


def tearDownModule():
    if display:
        display.stop()
    if work:
        shutil.rmtree(work, ignore_errors=True)


def bundle_of(executable):
    return os.path.dirname(os.path.dirname(os.path.dirname(executable)))


def release(version=NEW):
    """The built bundle with another version and a marker file, packed and signed once per run:
    (archive bytes, base64 signature file)."""
    if version in releases:
        return releases[version]
    stage = os.path.join(work, version, BUNDLE)
    # The bundle exactly as built, its python included: a release of it must pass the vetting.
    shutil.copytree(bundle_of(VEMO_ONE), stage, symlinks=True)
    plist = os.path.join(stage, "Contents", "Info.plist")
    with open(plist, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"(<key>CFBundleShortVersionString</key>\s*<string>)[^<]*(</string>)",
                  rf"\g<1>{version}\g<2>", text)
    with open(plist, "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(stage, "Contents", "Resources", "release-marker"), "w") as f:
        f.write(version)
    archive = os.path.join(work, version, "release.tar.gz")
    with tarfile.open(archive, "w:gz", format=tarfile.GNU_FORMAT, compresslevel=1) as tar:
        tar.add(stage, arcname=BUNDLE)
    shutil.rmtree(stage)
    subprocess.run(["minisign", "-S", "-s", KEY, "-m", archive, "-t", f"vemo-one {version}"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(archive + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    with open(archive, "rb") as f:
        releases[version] = (f.read(), signature)
    os.remove(archive)
    return releases[version]


class UpdateRun(unittest.TestCase):
    """An installed copy of the bundle, its own home and temporary folder, and the update host."""

    PACE = 0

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
             "--tls", os.path.join(self.root, "ca"), "--port", PORT, "--pace", str(self.PACE)],
            stdout=subprocess.PIPE, text=True)
        self.assertTrue(self.host.stdout.readline().startswith("port "))
        self.app = None
        self.locked = None

    def tearDown(self):
        if self.locked:
            subprocess.run(["chattr", "-i", self.locked], capture_output=True)
        if self.app:
            if self.app.process.poll() is None:
                self.app.process.send_signal(signal.SIGTERM)
            self.app.finish()
        self.host.kill()
        self.host.wait()
        self.host.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def publish(self, data, signature, version=NEW):
        """Puts the release file and its document on the update host."""
        with open(os.path.join(self.host_files, "release.tar.gz"), "wb") as f:
            f.write(data)
        document = {"version": version, "notes": "e2e", "platforms": {"linux-x86_64": {
            "url": f"https://127.0.0.1:{PORT}/release.tar.gz", "signature": signature}}}
        with open(os.path.join(self.host_files, "latest.json"), "w") as f:
            json.dump(document, f)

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

    def program(self):
        return os.path.join(self.installed, "Contents", "MacOS", "vemo-one")

    def marker(self):
        return os.path.join(self.installed, "Contents", "Resources", "release-marker")

    def launch(self, tmp=None):
        self.app = harness.AppRun(self.program(), {}, display, self.home, extra_env={
            "CURL_CA_BUNDLE": os.path.join(self.root, "ca", "ca.pem"), "TMPDIR": tmp or self.tmp})

    def wait_for_new_program(self):
        """The process now runs the program of the swapped-in bundle."""
        deadline = time.monotonic() + 30
        while os.stat(f"/proc/{self.app.process.pid}/exe").st_ino != os.stat(self.program()).st_ino:
            self.assertLess(time.monotonic(), deadline, "the new bundle did not start")
            time.sleep(0.2)

    def wait_for_log(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text not in self.update_log():
            self.assertLess(time.monotonic(), deadline, self.update_log())
            time.sleep(0.2)


class HandOver(UpdateRun):
    def test_a_kept_download_is_put_in_place_at_the_next_launch(self):
        data, signature = release()
        self.publish(data, signature)
        folder = self.keep(data, "0.7.3", signature)
        self.launch()
        self.wait_for_log("restart: 0.7.3 is in place")
        log = self.update_log()
        self.assertRegex(log, r"\[\d+\] launch: 0\.7\.3 is put in place before the reading "
                              r"server starts\n\[\d+\] restart: 0\.7\.3 is in place\n")
        self.assertTrue(os.path.exists(self.marker()))
        self.assertFalse(os.path.exists(os.path.join(folder, "update.bin")))
        self.wait_for_new_program()
        # The unpacking folder went with the old bundle in it.
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("vemo-one-update-")], [])

    def test_a_tampered_download_leaves_the_running_copy(self):
        data, signature = release()
        self.publish(data, signature)
        tampered = bytearray(data)
        tampered[len(tampered) // 2] ^= 1
        folder = self.keep(bytes(tampered), "0.7.3", signature)
        self.launch()
        self.wait_for_log("restart: 0.7.3 failed: ")
        self.assertIn("restart: 0.7.3 failed: the download is not the release's signed file (",
                      self.update_log())
        self.assertFalse(os.path.exists(self.marker()))
        with open(os.path.join(folder, "install-failed.json")) as f:
            record = json.load(f)
        self.assertEqual(record["version"], "0.7.3")


class ThroughThePage(UpdateRun):
    # The release file takes a few seconds to arrive, so the page's polling sees it coming.
    PACE = 4

    def server_log(self):
        return harness.server_log(self.home)

    def notes(self, kind):
        return harness.page_notes(self.home, kind)

    def wait_until(self, what, done, timeout=60):
        deadline = time.monotonic() + timeout
        while not done():
            if self.app.process.poll() is not None:
                self.fail(f"the application ended ({self.app.process.returncode}):\n"
                          f"{self.app.stderr}")
            self.assertLess(time.monotonic(), deadline,
                            f"{what}:\n{self.server_log()}\n{self.update_log()}")
            time.sleep(0.2)

    def answers(self, count):
        """The first `count` answers of update_now, once there are that many."""
        self.wait_until(f"update_now answered fewer than {count} times",
                        lambda: len(self.notes("update-now")) >= count, timeout=120)
        return self.notes("update-now")[:count]

    def press(self, button, state):
        """Clicks an update button where the page last placed it while showing `state`."""
        def place():
            shown = [n for n in self.notes("update-buttons") if n["state"] == state]
            return shown[-1] if shown else None
        self.wait_until(f"the page never showed {state}", place)
        # The page writes its places after its last change; let that write arrive.
        time.sleep(0.5)
        layout = place()
        window = harness.find_window(display, TITLE)
        width, height = harness.window_size(display, window)
        # The page fills the window below its menu bar.
        x, y = layout[button]
        harness.xdotool(display, "mousemove", "--window", window,
                        str(x + width - layout["width"]), str(y + height - layout["height"]))
        harness.xdotool(display, "click", "1")

    def test_check_then_download_with_progress_then_restart_into_the_new_version(self):
        data, signature = release()
        self.publish(data, signature)
        self.launch()
        self.press("check", "idle")
        [available] = self.answers(1)
        self.assertEqual(list(available), FIELDS)
        self.assertEqual(available, {
            "state": "available", "current": "0.7.2", "version": NEW, "notes": "e2e",
            "notes_ar": "", "received": 0, "total": 0, "step": "", "error": ""})

        self.press("download", "available")
        ready = self.answers(2)[1]
        self.assertEqual(list(ready), FIELDS)
        self.assertEqual((ready["state"], ready["version"], ready["received"], ready["total"]),
                         ("ready", NEW, len(data), len(data)), ready)
        moving = [n for n in self.notes("update-state") if n["state"] == "downloading"]
        self.assertTrue(any(0 < n["received"] < n["total"] == len(data) for n in moving), moving)
        self.assertRegex(self.update_log(), rf"\] downloaded {re.escape(NEW)}; put in place at "
                                            r"the restart or the next launch\n")
        self.assertFalse(os.path.exists(self.marker()))

        pages = self.server_log().count('"GET /api/books" 200')
        self.press("restart", "ready")
        self.wait_for_log(f"restart: {NEW} is in place")
        self.assertIn("restart: the reading server stops, then the update is put in place\n",
                      self.update_log())
        self.assertTrue(os.path.exists(self.marker()))
        self.wait_for_new_program()
        # The new version brings its page up again.
        self.wait_until("the new version showed no page",
                        lambda: self.server_log().count('"GET /api/books" 200') > pages)

    def test_a_download_left_at_quit_is_put_in_place_at_the_next_launch(self):
        data, signature = release()
        self.publish(data, signature)
        self.launch()
        self.press("download", "idle")
        [ready] = self.answers(1)
        self.assertEqual(ready["state"], "ready", ready)
        window = harness.find_window(display, TITLE)
        harness.xdotool(display, "windowactivate", "--sync", window)
        harness.xdotool(display, "windowfocus", "--sync", window)
        harness.xdotool(display, "key", "ctrl+q")
        self.assertEqual(self.app.finish(), 0, self.app.stderr)
        self.assertFalse(os.path.exists(self.marker()))

        self.launch()
        self.wait_for_log(f"restart: {NEW} is in place")
        self.assertIn(f"launch: {NEW} is put in place before the reading server starts\n",
                      self.update_log())
        self.assertTrue(os.path.exists(self.marker()))
        self.wait_for_new_program()

    def test_a_tampered_release_fails_at_the_download_and_leaves_the_running_copy(self):
        data, signature = release()
        tampered = bytearray(data)
        tampered[len(tampered) // 2] ^= 1
        self.publish(bytes(tampered), signature)
        self.launch()
        self.press("download", "idle")
        [failed] = self.answers(1)
        self.assertEqual((failed["state"], failed["step"], failed["version"]),
                         ("failed", "download", NEW), failed)
        self.assertTrue(failed["error"].startswith("the download was refused ("), failed)
        self.assertIn(f"failed for 0.7.2 at the download: {failed['error']}\n", self.update_log())
        self.assertFalse(os.path.exists(self.marker()))
        update = os.path.join(harness.app_folder(self.home, "Caches"), "update")
        self.assertFalse(os.path.exists(os.path.join(update, "update.bin")))

    def test_a_copy_that_cannot_be_replaced_where_it_runs_is_misplaced(self):
        data, signature = release()
        self.publish(data, signature)
        apps = os.path.dirname(self.installed)
        cases = [
            ("another volume than the temporary folder", self.other_volume,
             "its folder is on another volume than the temporary folder the update is unpacked "
             "in"),
            ("a folder that refuses writing", lambda: self.immutable(apps),
             "its folder can't be written (Operation not permitted)"),
        ]
        for what, arrange, reason in cases:
            with self.subTest(what):
                tmp = arrange()
                if tmp is None:
                    self.skipTest("this system cannot arrange it")
                self.launch(tmp)
                self.press("check", "idle")
                [misplaced] = self.answers(1)
                self.assertEqual(misplaced, {
                    "state": "misplaced", "current": "0.7.2", "version": NEW, "notes": "e2e",
                    "notes_ar": "", "received": 0, "total": 0, "step": "", "error": reason})
                self.assertRegex(self.update_log(),
                                 rf"\] check: 0\.7\.2 -> 0\.7\.3\n\[\d+\] 0\.7\.3 not "
                                 rf"downloaded: this copy can't be replaced where it runs "
                                 rf"\({re.escape(reason)}\)\n")
                self.app.process.send_signal(signal.SIGTERM)
                self.app.finish()
                self.app = None
                shutil.rmtree(os.path.join(self.home, "Library"))

    def other_volume(self):
        """A temporary folder on another volume than the installed copy, or None."""
        if not os.path.isdir("/dev/shm") or (
                os.stat("/dev/shm").st_dev == os.stat(self.installed).st_dev):
            return None
        tmp = tempfile.mkdtemp(prefix="vemo-e2e-update-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        return tmp

    def immutable(self, folder):
        """The test runs as root, for whom only an immutable folder refuses writing; None when
        this system cannot make one."""
        if subprocess.run(["chattr", "+i", folder], capture_output=True).returncode != 0:
            return None
        self.locked = folder
        return self.tmp


if __name__ == "__main__":
    unittest.main()
