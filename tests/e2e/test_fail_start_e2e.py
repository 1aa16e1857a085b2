"""The fatal start-up path under a real display: the StartFailed report, the 3-second flush, the
dialog with the title and the detail, the stop of the reading server and exit status 1."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness

PROGRAM = os.environ.get("VEMO_E2E_FAIL_APP")
VEMO_ONE = os.environ.get("VEMO_ONE")
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
TITLE = "Vemo One could not start"
DETAIL = "could not find the reader folder /Applications/Vemo One.app/Contents/Resources/reader"

display = None
receiver = None
receiver_dir = None
receiver_port = None


def setUpModule():
    global display, receiver, receiver_dir, receiver_port
    if not (PROGRAM and VEMO_ONE):
        raise unittest.SkipTest("VEMO_E2E_FAIL_APP or VEMO_ONE names no program")
    display = harness.Display()
    receiver_dir = tempfile.mkdtemp(prefix="vemo-e2e-receiver-")
    receiver = subprocess.Popen(
        [sys.executable, "-u", os.path.join(SUPPORT, "envelope_receiver.py"), receiver_dir],
        stdout=subprocess.PIPE, text=True)
    receiver_port = int(receiver.stdout.readline().split()[1])


def tearDownModule():
    if receiver:
        receiver.kill()
        receiver.wait()
        receiver.stdout.close()
    if receiver_dir:
        shutil.rmtree(receiver_dir, ignore_errors=True)
    if display:
        display.stop()


def running(pid):
    """Whether a process with this id exists (a zombie counts: it was not reaped)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class FailStart(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vemo-e2e-home-")
        self.server = None

    def tearDown(self):
        # A server the program failed to stop must not outlive the test.
        if self.server and running(self.server):
            os.kill(self.server, signal.SIGKILL)
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, dsn, when="launch"):
        app = harness.AppRun(PROGRAM, {}, display, self.home, extra_env={
            "VEMO_SENTRY_DSN": dsn,
            "CURL_CA_BUNDLE": os.path.join(receiver_dir, "ca.pem"),
            "VEMO_E2E_FAIL_WHEN": when,
            "VEMO_E2E_FAIL_TITLE": TITLE,
            "VEMO_E2E_FAIL_DETAIL": DETAIL,
        })
        if when == "launch":
            self.server = app.wait_for("server")["pid"]
        return app

    def dismiss(self, app, window):
        harness.dismiss_dialog(display, window)
        return app.finish()

    def test_unreachable_service_keeps_the_report_and_the_dialog_comes_after_the_flush(self):
        app = self.start(f"https://abc123@127.0.0.1:{receiver_port}/hang")
        app.wait_for("text")
        failed_at = time.monotonic()
        window = harness.find_window(display, TITLE, timeout=20)
        waited = time.monotonic() - failed_at
        # The sender had its 3 seconds before the dialog was posted.
        self.assertGreaterEqual(waited, 2.5)
        time.sleep(0.5)  # let the dialog paint
        shot = harness.artifact_path("fail_start_dialog.png")
        harness.screenshot(display, window, shot)
        self.assertTrue(os.path.getsize(shot) > 0)

        self.assertEqual(self.dismiss(app, window), 1, app.stderr)
        reports = harness.pending_reports(self.home)
        self.assertEqual(len(reports), 1)
        name, event = reports[0]
        self.assertEqual(name, event["event_id"] + ".json")
        value = event["exception"]["values"][0]
        self.assertEqual(value["type"], "StartFailed")
        self.assertEqual(value["value"], "Vemo One could not start: could not find the reader "
                                         "folder <path>")
        self.assertEqual(event["release"], "vemo-one@0.7.2")

    def test_a_service_that_takes_the_report_leaves_no_file(self):
        app = self.start(f"https://abc123@127.0.0.1:{receiver_port}/200")
        window = harness.find_window(display, TITLE, timeout=20)
        self.assertEqual(self.dismiss(app, window), 1, app.stderr)
        self.assertEqual(harness.pending_reports(self.home), [])
        with open(os.path.join(receiver_dir, "received.jsonl"), encoding="utf-8") as f:
            bodies = [json.loads(line)["body"] for line in f]
        self.assertTrue(any('"type":"StartFailed"' in b and TITLE in b for b in bodies))

    def test_reporting_off_shows_the_dialog_at_once_and_its_dismissal_stops_the_server(self):
        app = self.start("")
        app.wait_for("text")
        failed_at = time.monotonic()
        window = harness.find_window(display, TITLE, timeout=20)
        self.assertLess(time.monotonic() - failed_at, 2.5)
        self.assertTrue(running(self.server), "the server ended before the dialog was dismissed")
        self.assertEqual(self.dismiss(app, window), 1, app.stderr)
        self.assertFalse(running(self.server), "the server outlived the fatal start-up path")
        self.assertEqual(harness.pending_reports(self.home), [])

    def test_after_the_loop_has_ended_standard_error_takes_the_dialog_s_place(self):
        app = self.start("", when="after-exit")
        self.assertEqual(app.finish(), 1, app.stderr)
        self.assertTrue(app.stderr.endswith(f"{TITLE}: {DETAIL}\n"), app.stderr)
        self.assertEqual(
            harness.xdotool(display, "search", "--onlyvisible", "--name", f"^{TITLE}$"), "")


class RealApplication(unittest.TestCase):
    """vemo-one itself, whose launch cannot prepare a library from a reader folder that is not
    there."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vemo-e2e-home-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_a_missing_reader_folder_ends_in_the_dialog_a_report_and_status_1(self):
        title = "Vemo One could not open its library"
        missing = os.path.join(self.home, "no-reader-here")
        app = harness.AppRun(VEMO_ONE, {}, display, self.home, extra_env={
            "VEMO_READER_ROOT": missing,
            "VEMO_SENTRY_DSN": f"https://abc123@127.0.0.1:{receiver_port}/503",
            "CURL_CA_BUNDLE": os.path.join(receiver_dir, "ca.pem"),
        })
        window = harness.find_window(display, title, timeout=30)
        time.sleep(0.5)  # let the dialog paint
        harness.screenshot(display, window, harness.artifact_path("vemo_one_start_failed.png"))
        harness.dismiss_dialog(display, window)
        self.assertEqual(app.finish(), 1, app.stderr)

        # The service answered 503, so the report waits for a later launch.
        reports = harness.pending_reports(self.home)
        self.assertEqual(len(reports), 1, reports)
        value = reports[0][1]["exception"]["values"][0]
        self.assertEqual(value["type"], "StartFailed")
        self.assertTrue(value["value"].startswith(title + ": "), value["value"])
        self.assertNotIn(missing, value["value"])


if __name__ == "__main__":
    unittest.main()
