"""The shell's start-up under a real display: the vemo-one executable with its reader window and
opening splash, the opened-items intake, the window geometry kept across launches, the window's
init script (as the shell builds it) run in the test program's window, and the shell's reader
window there when an address fails to load."""

import ctypes
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import test_authority  # noqa: E402

VEMO_ONE = os.environ.get("VEMO_ONE")
PROGRAM = os.environ.get("VEMO_E2E_APP")
SCRIPT_PRINTER = os.environ.get("VEMO_E2E_SHELL_SCRIPT")
TITLE = "Vemo One"
BACKGROUND = (0x2A, 0x22, 0x1B)
TEXT = (0xBB, 0xAD, 0x93)
FSI, PDI = "\u2068", "\u2069"

display = None
loopback = None
shell_script = None


def setUpModule():
    global display, loopback, shell_script
    if not (VEMO_ONE and PROGRAM and SCRIPT_PRINTER):
        raise unittest.SkipTest("VEMO_ONE, VEMO_E2E_APP or VEMO_E2E_SHELL_SCRIPT names no program")
    shell_script = json.loads(subprocess.run([SCRIPT_PRINTER], check=True, capture_output=True,
                                             text=True, timeout=30).stdout)
    display = harness.Display()
    loopback = harness.PageServer("127.0.0.1", {
        "/reader.html": "<!doctype html><title>reader</title><p id=page>reader page</p>",
    })


def tearDownModule():
    if loopback:
        loopback.stop()
    if display:
        display.stop()


def close_window(window_id):
    """Asks the window to close the way its close button does (WM_DELETE_WINDOW); the display has
    no window manager to do it."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    connection = x11.XOpenDisplay(display.name.encode())
    if not connection:
        raise AssertionError("could not open the display")
    try:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window_id)
        event.xclient.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        if not x11.XSendEvent(connection, int(window_id), 0, 0, ctypes.byref(event)):
            raise AssertionError("the close request was not sent")
        x11.XFlush(connection)
    finally:
        x11.XCloseDisplay(connection)


def region(path, x, y, width, height):
    """{(x, y): (r, g, b)} for a rectangle of an image, coordinates of the whole image."""
    out = subprocess.run(["convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                          "-depth", "8", "txt:-"], check=True, capture_output=True, text=True,
                         timeout=30).stdout
    pixels = {}
    for line in out.splitlines()[1:]:
        where, rest = line.split(":", 1)
        px, py = (int(v) for v in where.split(","))
        colour = rest.split("#", 1)[1][:6]
        pixels[(x + px, y + py)] = tuple(int(colour[i:i + 2], 16) for i in (0, 2, 4))
    return pixels


def bands(rows, gap=3):
    """Runs of row numbers with at most `gap` empty rows inside (the dot of an "i"):
    [(first, last), ...]."""
    runs = []
    for row in sorted(rows):
        if runs and row <= runs[-1][1] + 1 + gap:
            runs[-1] = (runs[-1][0], row)
        else:
            runs.append((row, row))
    return runs


def near(colour, wanted, tolerance=3):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, wanted))


class RealApp(unittest.TestCase):
    """The vemo-one executable itself, with a HOME of its own."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vemo-e2e-home-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def folder(self, *parts):
        return harness.app_folder(self.home, *parts)

    def start(self, extra_env=None):
        # A reading server that never announces itself keeps the window on its splash; it ends
        # when the application does.
        reader = os.path.join(self.home, "reader")
        os.makedirs(os.path.join(reader, "scripts"), exist_ok=True)
        with open(os.path.join(reader, "scripts", "serve_reader.py"), "w", encoding="utf-8") as out:
            out.write("import os, sys, time\n"
                      "open(os.path.join(os.path.dirname(__file__), '..', 'started'), 'w').close()\n"
                      "parent = int(sys.argv[sys.argv.index('--parent-pid') + 1])\n"
                      "while os.getppid() == parent:\n"
                      "    time.sleep(0.1)\n")
        return harness.AppRun(VEMO_ONE, {}, display, self.home, extra_env={
            "VEMO_READER_ROOT": reader,
            "VEMO_READER_LIBRARY": os.path.join(reader, "library.sqlite3"),
            **(extra_env or {}),
        })

    def close(self, app, window):
        close_window(window)
        self.assertEqual(app.finish(), 0, app.stderr)

    def splash_shot(self, window, name):
        """A screenshot once the middle of the window shows two lines of text (the page paints
        shortly after the window maps), and those pixels."""
        shot = harness.artifact_path(name)
        deadline = time.monotonic() + 30
        while True:
            harness.screenshot(display, window, shot)
            middle = region(shot, 490, 360, 200, 100)
            text_rows = {y for (_, y), c in middle.items() if c != BACKGROUND}
            if len(bands(text_rows)) >= 2 or time.monotonic() > deadline:
                return shot, middle
            time.sleep(0.2)

    def test_reader_window_opens_on_the_splash_and_takes_back_opened_items(self):
        cache = self.folder("Caches")
        os.makedirs(cache)
        with open(os.path.join(cache, "opened.json"), "w", encoding="utf-8") as out:
            out.write('["/Books/a.epub","/Books/a.epub"]')
        app = self.start()
        window = harness.find_window(display, TITLE)
        try:
            self.assertEqual(harness.window_size(display, window), (1180, 820))
            shot, middle = self.splash_shot(window, "shell-splash.png")
            self.assertFalse(os.path.exists(os.path.join(cache, "opened.json")))

            # The page's root background fills the window below the menu bar, away from the text.
            for x, y in ((5, 60), (1170, 810), (590, 100), (100, 410), (590, 700)):
                self.assertEqual(harness.pixel(shot, x, y), BACKGROUND, (x, y))
            # The middle holds two lines of text in the splash colour, "VEMO ONE" above
            # "opening…", centred on the window, on the background.
            text_rows = {y for (x, y), c in middle.items() if c != BACKGROUND}
            lines = bands(text_rows)
            self.assertEqual(len(lines), 2, (lines, shot, sorted(set(middle.values()))[:8]))
            (top_first, top_last), (low_first, low_last) = lines
            self.assertLess(top_last, low_first)
            self.assertLess(top_first, 410)
            self.assertGreater(low_last, 410)
            for first, last in lines:
                line = {xy: c for xy, c in middle.items() if first <= xy[1] <= last}
                self.assertTrue(any(near(c, TEXT) for c in line.values()), (first, last))
                columns = [x for (x, _), c in line.items() if c != BACKGROUND]
                self.assertLessEqual(abs((min(columns) + max(columns)) / 2 - 590), 3)
            self.assertEqual(app.stderr, "")
        finally:
            self.close(app, window)

    def test_without_a_home_folder_the_window_still_comes_up(self):
        # No per-user folder can be named: no cache to take items from, no saved window state.
        # (The web engine's own folders are sent elsewhere: without HOME it would write them
        # into the working folder.)
        xdg = os.path.join(self.home, "xdg")
        app = self.start({"HOME": "", "XDG_CACHE_HOME": os.path.join(xdg, "cache"),
                          "XDG_DATA_HOME": os.path.join(xdg, "data")})
        window = harness.find_window(display, TITLE)
        try:
            self.assertEqual(harness.window_size(display, window), (1180, 820))
            _, middle = self.splash_shot(window, "shell-splash-without-home.png")
            self.assertEqual(len(bands({y for (_, y), c in middle.items() if c != BACKGROUND})), 2)
            # The launch thread ran: it started the reading server.
            started = os.path.join(self.home, "reader", "started")
            deadline = time.monotonic() + 30
            while not os.path.exists(started) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertTrue(os.path.exists(started))
        finally:
            self.close(app, window)
        self.assertEqual(sorted(os.listdir(self.home)), ["reader", "xdg"])

    def test_the_open_files_limit_is_raised_to_its_hard_limit(self):
        # Started as a desktop session starts it, with a soft limit far below the hard one.
        inherited = resource.getrlimit(resource.RLIMIT_NOFILE)
        if inherited[1] <= 256:
            self.skipTest(f"the hard limit of open files is only {inherited[1]}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, inherited[1]))
        try:
            app = self.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, inherited)
        window = harness.find_window(display, TITLE)
        try:
            self.assertEqual(harness.open_files_limits(app.process.pid),
                             (inherited[1], inherited[1]))
        finally:
            self.close(app, window)

    def test_window_size_is_kept_for_the_next_launch(self):
        first = self.start()
        window = harness.find_window(display, TITLE)
        try:
            harness.xdotool(display, "windowsize", "--sync", window, "1000", "700")
            self.assertEqual(harness.window_size(display, window), (1000, 700))
        finally:
            self.close(first, window)
        state_file = os.path.join(self.folder("Application Support"), ".window-state.json")
        with open(state_file, encoding="utf-8") as saved:
            state = json.load(saved)["reader"]
        self.assertEqual((state["width"], state["height"]), (1000, 700))

        second = self.start()
        window = harness.find_window(display, TITLE)
        try:
            self.assertEqual(harness.window_size(display, window), (1000, 700))
        finally:
            self.close(second, window)


class WithoutDisplay(unittest.TestCase):
    def test_a_build_that_fails_ends_the_process_with_101(self):
        home = tempfile.mkdtemp(prefix="vemo-e2e-home-")
        try:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env.update({"HOME": home, "DBUS_SESSION_BUS_ADDRESS": "disabled:",
                        "ASAN_OPTIONS": "detect_leaks=0"})
            done = subprocess.run([VEMO_ONE], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 101, done.stderr)
            self.assertRegex(done.stderr, r"\nthe reader window could not be built: \S")
            self.assertFalse(os.path.exists(os.path.join(home, "Library")))
        finally:
            shutil.rmtree(home, ignore_errors=True)


def status_lines(version):
    """An expression: set the version being put in place, call say, read the status back."""
    return (f"(window.__vemoInstalling = {json.dumps(version)}, window.__vemoSay(), "
            "(s => ({ text: s.textContent, lines: Array.from(s.children).map("
            "d => [d.tagName, d.lang, d.dir, d.textContent]) }))"
            "(document.getElementById('vemo-opening')))")


def both_lines(english, arabic):
    return [["DIV", "en", "ltr", f"Putting Vemo One {FSI}{english}{PDI} in place\u2026"],
            ["DIV", "ar", "rtl", f"\u062c\u0627\u0631\u064d \u062a\u062b\u0628\u064a\u062a "
                                 f"Vemo One {FSI}{arabic}{PDI}\u2026"]]


class InitScript(unittest.TestCase):
    """The shell's init script in a window of the test program."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vemo-e2e-home-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def run_plan(self, url, expressions):
        app = harness.AppRun(PROGRAM, {"label": "reader", "url": url, "init_script":
                                       shell_script["script"], "expressions": expressions},
                             display, self.home)
        app.wait_for("done")
        self.assertEqual(app.finish(), 0, app.stderr)
        return app.results()

    def test_splash_and_the_installing_lines(self):
        results = self.run_plan("about:blank", [
            "(s => [s.textContent, s.getAttribute('role'), s.children.length])"
            "(document.getElementById('vemo-opening'))",
            "(b => [b.children.length, b.firstElementChild.firstElementChild.textContent,"
            " b.style.display, b.style.placeItems])(document.body)",
            status_lines("0.8.0-test.3"),
            status_lines("0.8.0"),
            status_lines("0.8.0-beta.1"),
            status_lines("0.8.0-test.x"),
            status_lines("0.8.0-test.3"),  # a second call with the same version
            status_lines(""),
        ])
        test3 = both_lines("0.8.0, test build 3", "0.8.0\u060c \u0646\u0633\u062e\u0629 "
                           "\u062a\u062c\u0631\u064a\u0628\u064a\u0629 3")
        self.assertEqual(results[0], (True, ["opening\u2026", "status", 0]))
        self.assertEqual(results[1], (True, [1, "VEMO ONE", "grid", "center"]))
        self.assertEqual(results[2][1]["lines"], test3)
        self.assertEqual(results[3][1]["lines"], both_lines("0.8.0", "0.8.0"))
        self.assertEqual(results[4][1]["lines"], both_lines("0.8.0-beta.1", "0.8.0-beta.1"))
        self.assertEqual(results[5][1]["lines"], both_lines("0.8.0-test.x", "0.8.0-test.x"))
        self.assertEqual(results[6][1]["lines"], test3)
        self.assertEqual(results[7], (True, {"text": "opening\u2026", "lines": []}))

    def test_every_page_is_marked_and_only_about_pages_get_the_splash(self):
        marks = ("(r => [r.dataset.platform, r.dataset.launched, r.style.backgroundColor,"
                 " r.style.colorScheme])(document.documentElement)")
        page = self.run_plan(loopback.url("/reader.html"), [
            marks,
            "[document.getElementById('vemo-opening'), document.getElementById('page').textContent,"
            " typeof window.__vemoSay]",
            "(window.__vemoInstalling = '0.8.0', window.__vemoSay(), document.body.children.length)",
        ])
        root = ["macos", shell_script["launched"], "rgb(42, 34, 27)", "dark"]
        self.assertEqual(page[0], (True, root))
        self.assertEqual(page[1], (True, [None, "reader page", "function"]))
        self.assertEqual(page[2], (True, 1))  # say finds no status line and draws nothing
        blank = self.run_plan("about:blank", [marks])
        self.assertEqual(blank[0], (True, root))


class FailedLoads(unittest.TestCase):
    """The shell's reader window, opened in the test program, when an https address fails."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vemo-e2e-home-")
        self.reader = harness.PageServer("127.0.0.1", {
            "/": "<!doctype html><title>reader</title><p id=page>reader page</p>",
        })
        # A TLS server whose certificate no authority the web view trusts has signed.
        self.untrusted = harness.PageServer("127.0.0.1", {"/": "<p id=page>not shown</p>"})
        test_authority.serve_tls(self.untrusted.server, os.path.join(self.home, "authority"))

    def tearDown(self):
        self.reader.stop()
        self.untrusted.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def test_the_failure_is_named_and_its_link_leads_back_to_the_reader_page(self):
        origin = self.reader.origin + "/"
        cases = [
            ("untrusted certificate", f"https://127.0.0.1:{self.untrusted.port}/"),
            ("closed port", f"https://127.0.0.1:{harness.free_port()}/"),
        ]
        for name, address in cases:
            with self.subTest(name):
                app = harness.AppRun(PROGRAM, {"reader_origin": origin, "expressions": [
                    f"(setTimeout(() => {{ location.href = {json.dumps(address)}; }}, 0), true)",
                    {"wait_for": "document.getElementById('vemo-way-back')"},
                    "['vemo-failed-address', 'vemo-failure', 'vemo-opening'].map("
                    " id => document.getElementById(id) && document.getElementById(id).textContent)"
                    ".concat([document.getElementById('vemo-way-back').href])",
                    "(setTimeout(() => document.getElementById('vemo-way-back').click(), 0), true)",
                    {"wait_for": "document.getElementById('page')"},
                    "[location.href, document.getElementById('page').textContent]",
                ]}, display, self.home)
                app.wait_for("done")
                self.assertEqual(app.finish(), 0, app.stderr)
                results = app.results()
                self.assertTrue(results[1][0], "no page for the failure: " + app.stderr)
                failed, failure, splash, link = results[2][1]
                self.assertEqual(failed, address)
                self.assertTrue(failure.strip(), "the failure has no text")
                self.assertIsNone(splash)  # the opening splash stays off this page
                self.assertEqual(link, origin)
                self.assertTrue(results[4][0], "the link did not lead back")
                self.assertEqual(results[5], (True, [origin, "reader page"]))

    def test_the_reader_page_that_failed_is_named_without_its_token(self):
        origin = f"http://127.0.0.1:{harness.free_port()}/"
        token = "0123456789abcdef0123456789abcdef"
        app = harness.AppRun(PROGRAM, {"reader_origin": origin, "expressions": [
            f"(setTimeout(() => {{ location.href = {json.dumps(origin + '?t=' + token)}; }}, 0),"
            " true)",
            {"wait_for": "document.getElementById('vemo-way-back')"},
            "[document.getElementById('vemo-failed-address').textContent,"
            " document.body.textContent, document.getElementById('vemo-way-back').href]",
        ]}, display, self.home)
        app.wait_for("done")
        self.assertEqual(app.finish(), 0, app.stderr)
        results = app.results()
        self.assertTrue(results[1][0], "no page for the failure: " + app.stderr)
        failed, text, link = results[2][1]
        self.assertEqual(failed, origin)
        self.assertNotIn(token, text)
        # Trying again needs the token.
        self.assertEqual(link, origin + "?t=" + token)


if __name__ == "__main__":
    unittest.main()
