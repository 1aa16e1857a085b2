"""The shell's commands, menu and quitting under a real display, with the bundle and its stand-in
reading server: launch arguments reach the page as opened items, the menu's shortcuts reach it
as "vemo://command", the books-or-folders chooser answers what was chosen, the About dialog shows
the version, and closing the window, the Quit item or an exit request with a code stop the reading
server without a report. Pages of the test's own call restart_app (the items not yet taken reach
the new process) and sharing_proof (the reading server accepts the proof).

The stand-in page writes what the shell handed it as "/api/about?{kind}={json}" requests, which
the server's log keeps."""

import os
import plistlib
import resource
import shutil
import signal
import tempfile
import time
import unittest
import unittest.mock

import harness
import test_shell_e2e
from test_launch_e2e import server_processes

VEMO_ONE = os.environ.get("VEMO_ONE")
# The shell built as vemo-one is, which also takes "exit N" lines on its standard input.
EXIT_REQUEST_APP = os.environ.get("VEMO_E2E_EXIT_REQUEST_APP")
TITLE = "Vemo One"

display = None


def bundle_version():
    """The version the bundle's Info.plist states."""
    plist = os.path.join(os.path.dirname(os.path.dirname(VEMO_ONE)), "Info.plist")
    with open(plist, "rb") as f:
        return plistlib.load(f)["CFBundleShortVersionString"]


def setUpModule():
    global display
    if not VEMO_ONE:
        raise unittest.SkipTest("VEMO_ONE names no program")
    for name in ("VEMO_READER_ROOT", "VEMO_READER_LIBRARY", "VEMO_READER_PYTHON"):
        os.environ.pop(name, None)
    display = harness.Display()
    test_shell_e2e.display = display  # its close_window speaks to this display


def tearDownModule():
    if display:
        display.stop()


class AppCase(unittest.TestCase):
    """One run of the bundle with a HOME of its own, and what its page noted."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vemo-e2e-home-")
        self.app = None

    def tearDown(self):
        if self.app and self.app.process.poll() is None:
            self.app.process.send_signal(signal.SIGTERM)
            self.app.finish()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, args=()):
        self.app = harness.AppRun(VEMO_ONE, {}, display, self.home, args=args, extra_env={
            "VEMO_SENTRY_DSN": f"https://k0@127.0.0.1:{harness.free_port()}/1",
        })
        return self.app

    def server_log(self):
        return harness.server_log(self.home)

    def notes(self, kind):
        return harness.page_notes(self.home, kind)

    def wait_for_note(self, kind, timeout=30):
        deadline = time.monotonic() + timeout
        while not self.notes(kind):
            if self.app.process.poll() is not None:
                self.fail(f"the application ended ({self.app.process.returncode}):\n{self.app.stderr}")
            self.assertLess(time.monotonic(), deadline, f"no {kind} note:\n{self.server_log()}")
            time.sleep(0.1)
        return self.notes(kind)

    def wait_for_page(self):
        deadline = time.monotonic() + 60
        while '"GET /api/books" 200' not in self.server_log():
            if self.app.process.poll() is not None:
                self.fail(f"the application ended ({self.app.process.returncode}):\n{self.app.stderr}")
            self.assertLess(time.monotonic(), deadline, f"no reader page:\n{self.server_log()}")
            time.sleep(0.2)
        # The page listens for the shell's events once it has taken the opened items.
        time.sleep(1)

    def keys(self, *keys):
        window = harness.find_window(display, TITLE)
        harness.xdotool(display, "windowactivate", "--sync", window)
        harness.xdotool(display, "windowfocus", "--sync", window)
        for key in keys:
            harness.xdotool(display, "key", key)
            time.sleep(0.2)

    def wait_for_end(self, servers):
        code = self.app.finish()
        deadline = time.monotonic() + 10
        while any(os.path.exists(f"/proc/{pid}") for pid in servers):
            self.assertLess(time.monotonic(), deadline, "the reading server outlived the app")
            time.sleep(0.1)
        return code



class ShellCommands(AppCase):
    def test_launch_arguments_reach_the_page_as_opened_items_also_one_starting_with_a_dash(self):
        book = os.path.join(self.home, "caf\u00e9 \"one\".epub")
        self.start(args=[book, "-x", "--help"])
        self.wait_for_page()
        opened = self.wait_for_note("opened")
        here = os.getcwd()
        self.assertEqual(opened, [[book, os.path.join(here, "-x"), os.path.join(here, "--help")]])
        self.assertNotIn("Unknown option", self.app.stderr)

    def test_menu_shortcuts_reach_the_page_as_commands(self):
        self.start()
        self.wait_for_page()
        self.keys("ctrl+backslash", "ctrl+equal", "ctrl+minus", "ctrl+0", "ctrl+4", "ctrl+bracketleft",
                  "ctrl+k", "ctrl+comma")
        want = ["sidebar", "text-bigger", "text-smaller", "text-reset", "go-notebook", "back",
                "palette", "settings"]
        deadline = time.monotonic() + 20
        while self.notes("command") != want:
            self.assertLess(time.monotonic(), deadline, self.notes("command"))
            time.sleep(0.1)

    def test_the_books_chooser_returns_a_folder_or_a_book_and_nothing_when_cancelled(self):
        shelf = os.path.join(self.home, "shelf")
        os.makedirs(os.path.join(shelf, "folder"))
        with open(os.path.join(shelf, "book.epub"), "w", encoding="ascii") as f:
            f.write("x")
        self.start()
        self.wait_for_page()
        # The chooser's location entry takes one path; its Open button answers it as chosen,
        # a folder as well as a file. The path is pasted whole: typed key by key, a late inline
        # completion of an earlier prefix lands in the middle of it on a busy machine.
        seen = set()
        for count, item in enumerate(("folder", "book.epub", None), start=1):
            self.keys("ctrl+o")
            chooser = self.find_chooser(seen)
            seen.add(chooser)
            harness.xdotool(display, "windowfocus", "--sync", chooser)
            if item:
                harness.xdotool(display, "key", "ctrl+l")
                time.sleep(1)  # keys typed before the location entry is there are lost
                harness.xdotool(display, "key", "ctrl+a")
                clipboard = harness.Clipboard(display, os.path.join(shelf, item))
                self.addCleanup(clipboard.close)
                harness.xdotool(display, "key", "ctrl+v")
                time.sleep(0.5)
                harness.xdotool(display, "key", "alt+o")
            else:
                harness.xdotool(display, "key", "Escape")
            deadline = time.monotonic() + 20
            while len(self.notes("chosen")) < count:
                self.assertLess(time.monotonic(), deadline, "the chooser gave no answer")
                time.sleep(0.1)
        deadline = time.monotonic() + 20
        want = [[os.path.join(shelf, "folder")], [os.path.join(shelf, "book.epub")], []]
        while self.notes("chosen") != want:
            self.assertLess(time.monotonic(), deadline, self.notes("chosen"))
            time.sleep(0.1)
        self.assertEqual(self.notes("command"), ["add-books"] * 3)

    def find_chooser(self, seen):
        deadline = time.monotonic() + 15
        main = harness.find_window(display, TITLE)
        while time.monotonic() < deadline:
            found = harness.xdotool(display, "search", "--onlyvisible", "--pid",
                                    str(self.app.process.pid), "--name", "")
            others = [w for w in found.splitlines() if w and w != main and w not in seen]
            for window in others:
                width, height = harness.window_size(display, window)
                if width > 300 and height > 200:
                    return window
            time.sleep(0.2)
        self.fail("no chooser window")

    def test_the_about_item_opens_a_dialog_showing_the_name_and_version(self):
        self.start()
        self.wait_for_page()
        # F10 opens the menu bar's first menu, whose first item is About.
        self.keys("F10", "Down", "Return")
        about = harness.find_window(display, "About Vemo One")
        # Each selectable label of the dialog, focused with Tab, selects its whole text, which
        # the display's primary selection then holds: the dialog's own words, read back.
        harness.xdotool(display, "windowfocus", "--sync", about)
        shown = set()
        for _ in range(6):
            harness.xdotool(display, "key", "Tab")
            time.sleep(0.3)
            shown.add(harness.read_clipboard(display, "primary"))
        self.assertLessEqual({TITLE, bundle_version()}, shown)
        harness.dismiss_dialog(display, about)
        self.assertEqual(self.notes("command"), [], "About is no command of the page")

    def test_closing_the_window_stops_the_server_without_a_report(self):
        self.start()
        self.wait_for_page()
        servers = server_processes(self.app.process.pid)
        self.assertEqual(len(servers), 1)
        test_shell_e2e.close_window(harness.find_window(display, TITLE))
        self.assertEqual(self.wait_for_end(servers), 0, self.app.stderr)
        self.assertIn("stopping: SIGTERM received", self.server_log())
        self.assertEqual(harness.pending_reports(self.home), [], self.server_log())

    def test_the_quit_item_stops_the_server_without_a_report(self):
        self.start()
        self.wait_for_page()
        servers = server_processes(self.app.process.pid)
        self.assertEqual(len(servers), 1)
        self.keys("ctrl+q")
        self.assertEqual(self.wait_for_end(servers), 0, self.app.stderr)
        self.assertIn("stopping: SIGTERM received", self.server_log())
        self.assertEqual(harness.pending_reports(self.home), [], self.server_log())


if __name__ == "__main__":
    unittest.main()


# The bundle's own reading server, started through a reader root of the test's: a "page.html"
# there replaces the page for that start only (then it is removed), and each start adds its
# process id to "servers". The shell handles what the page asks exactly as for its own page.
READER_WRAPPER = """\
import importlib.util, os, sys
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
spec = importlib.util.spec_from_file_location("bundle_reader", {reader!r})
reader = importlib.util.module_from_spec(spec)
spec.loader.exec_module(reader)
with open(os.path.join(root, "servers"), "a", encoding="ascii") as out:
    out.write(f"{{os.getpid()}}\\n")
page = os.path.join(root, "page.html")
if os.path.exists(page):
    with open(page, encoding="utf-8") as f:
        reader.PAGE = f.read()
    os.remove(page)
sys.exit(reader.main())
"""

# A page that runs one script and notes its outcome the way the bundle's page notes things.
DRIVER_PAGE = """<!doctype html><meta charset="utf-8"><title>driver</title><script>
const note = (kind, value) => fetch("/api/about?" + kind + "=" +
    encodeURIComponent(JSON.stringify(value)), {{ cache: "no-store" }});
const ipc = window.__vemoIpc;
(async () => {{ {body} }})().catch((e) => note("driver-error", String(e)));
</script>"""


class PageDriven(AppCase):
    """The shell's commands called by a page of the test's own, served by the bundle's reading
    server."""

    def start_with_page(self, body=None, args=(), program=VEMO_ONE):
        bundle = os.path.dirname(os.path.dirname(VEMO_ONE))
        resources = os.path.join(bundle, "Resources", "reader")
        self.reader = os.path.join(self.home, "reader-root")
        os.makedirs(os.path.join(self.reader, "scripts"))
        with open(os.path.join(self.reader, "scripts", "serve_reader.py"), "w",
                  encoding="utf-8") as out:
            out.write(READER_WRAPPER.format(reader=os.path.join(resources, "serve_reader.py")))
        if body is not None:
            with open(os.path.join(self.reader, "page.html"), "w", encoding="utf-8") as out:
                out.write(DRIVER_PAGE.format(body=body))
        library = os.path.join(self.home, "library.sqlite3")
        shutil.copyfile(os.path.join(resources, "library.sqlite3"), library)
        self.app = harness.AppRun(program, {}, display, self.home, args=args, extra_env={
            "VEMO_SENTRY_DSN": f"https://k0@127.0.0.1:{harness.free_port()}/1",
            "VEMO_READER_ROOT": self.reader,
            "VEMO_READER_LIBRARY": library,
        })
        return self.app

    def servers(self):
        try:
            with open(os.path.join(self.reader, "servers"), encoding="ascii") as f:
                return [int(line) for line in f.read().split()]
        except FileNotFoundError:
            return []

    def test_restart_app_hands_the_untaken_items_to_the_new_process_and_stops_the_old_server(self):
        # Items given at launch that the first page never takes: only opened.json can carry
        # them over, since the restarted program gets no arguments.
        books = [os.path.join(self.home, "caf\u00e9 \"one\".epub"), os.path.join(self.home, "two.pdf")]
        # Started as a desktop session starts it, far below the hard limit of open files.
        inherited = resource.getrlimit(resource.RLIMIT_NOFILE)
        desktop = min(256, inherited[1])
        resource.setrlimit(resource.RLIMIT_NOFILE, (desktop, inherited[1]))
        try:
            self.start_with_page('await ipc.invoke("restart_app", {});', args=books)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, inherited)
        # The bundle's page of the second start takes them and notes them.
        self.assertEqual(self.wait_for_note("opened", timeout=60), [books])
        first, second = self.servers()
        self.assertFalse(os.path.exists(f"/proc/{first}"), "the old reading server is still there")
        self.assertEqual(server_processes(self.app.process.pid), {second: unittest.mock.ANY},
                         "the new process runs one reading server of its own")
        # The restarted process raised its limit again, and still starts its children with the
        # desktop's.
        self.assertEqual(harness.open_files_limits(self.app.process.pid), (inherited[1], inherited[1]))
        self.assertEqual(harness.open_files_limits(second), (desktop, inherited[1]))
        with open(f"/proc/{self.app.process.pid}/cmdline", "rb") as f:
            self.assertEqual(f.read().split(b"\0")[:-1], [VEMO_ONE.encode()])
        self.assertFalse(os.path.exists(os.path.join(harness.app_folder(self.home, "Caches"),
                                                     "opened.json")), "taken back and removed")
        self.assertEqual(self.server_log().count("stopping: SIGTERM received"), 1, self.server_log())
        with open(os.path.join(harness.app_folder(self.home, "Logs"), "update.log"),
                  encoding="utf-8") as f:
            self.assertIn("restart: the reading server stops, then the update is put in place",
                          f.read())
        self.assertEqual(harness.pending_reports(self.home), [], "no ServerStopped report")

    def test_the_sharing_proof_of_a_consent_is_one_the_reading_server_accepts(self):
        before = int(time.time())
        self.start_with_page("""
            const proof = await ipc.invoke("sharing_proof",
                { accountId: "acct-\u00e9-7", title: "Share this computer" });
            const check = async (accountId) => (await fetch("/api/proof", { method: "POST",
                headers: { "Content-Type": "application/json" },
                body: JSON.stringify({ accountId: accountId, proof: proof }) })).json();
            await note("proof", { proof: proof, same: await check("acct-\u00e9-7"),
                                  other: await check("acct-\u00e9-8") });
        """)
        harness.dismiss_dialog(display, harness.find_window(display, "Share this computer", 60))
        outcome = self.wait_for_note("proof")[0]
        seconds, _ = outcome["proof"].split(".")
        self.assertRegex(outcome["proof"], r"^[0-9]+\.[0-9a-f]{64}$")
        self.assertTrue(before <= int(seconds) <= time.time() + 1, outcome)
        # The server recomputes the HMAC with its copy of the shell's key.
        self.assertEqual(outcome["same"], {"reason": "", "valid": True})
        self.assertEqual(outcome["other"], {"reason": "the proof does not match", "valid": False})

    @unittest.skipUnless(EXIT_REQUEST_APP, "VEMO_E2E_EXIT_REQUEST_APP names no program")
    def test_an_exit_request_with_code_3_stops_the_server_once_and_ends_with_3(self):
        self.start_with_page(program=EXIT_REQUEST_APP)
        self.wait_for_page()
        [server] = self.servers()
        self.assertEqual(list(server_processes(self.app.process.pid)), [server])
        self.app.process.stdin.write("exit 3\n")
        self.app.process.stdin.flush()
        self.assertEqual(self.wait_for_end([server]), 3, self.app.stderr)
        self.assertEqual(self.server_log().count("stopping: SIGTERM received"), 1, self.server_log())
        self.assertEqual(harness.pending_reports(self.home), [], "no ServerStopped report")
