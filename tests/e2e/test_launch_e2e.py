"""The launch of Vemo One from its bundle under a real display, with the stand-in reading server:
the working library, the server's command line and log, the page address with its token, the
fall-back to any free port, a bundle without its reader folder, and a server killed from outside."""

import os
import re
import shutil
import signal
import socket
import sqlite3
import stat
import tempfile
import time
import unittest

import harness

VEMO_ONE = os.environ.get("VEMO_ONE")
ANNOUNCEMENT = re.compile(r"^Vemo Reader prototype: http://127\.0\.0\.1:(\d+)$", re.M)

display = None


def setUpModule():
    global display
    if not VEMO_ONE:
        raise unittest.SkipTest("VEMO_ONE names no program")
    # The launch must find the bundle's own reader folder and interpreters.
    for name in ("VEMO_READER_ROOT", "VEMO_READER_LIBRARY", "VEMO_READER_PYTHON"):
        os.environ.pop(name, None)
    display = harness.Display()


def tearDownModule():
    if display:
        display.stop()


def bundle_of(executable):
    return os.path.dirname(os.path.dirname(os.path.dirname(executable)))


def children():
    """{parent pid: [child pid, ...]} of every process now running."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        found.setdefault(ppid, []).append(int(entry))
    return found


def server_processes(parent_pid):
    """{pid: argv} of the reading servers whose parent is the given process."""
    found = {}
    for pid in children().get(parent_pid, []):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        if any(a.endswith("serve_reader.py") for a in argv):
            found[pid] = argv
    return found


def bridge_modules(parent_pid):
    """The page bridge's module files mapped by the web processes under the given process."""
    below, found, todo = children(), set(), [parent_pid]
    while todo:
        for pid in below.get(todo.pop(), []):
            todo.append(pid)
            try:
                with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as f:
                    found |= {line.split(None, 5)[5].strip() for line in f
                              if line.rstrip().endswith("/libvemo_page_bridge.so")}
            except OSError:
                continue
    return found


class Launch(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vemo-e2e-home-")
        self.apps = []

    def tearDown(self):
        for app in self.apps:
            self.end(app)
        shutil.rmtree(self.home, ignore_errors=True)

    def folder(self, *parts):
        return harness.app_folder(self.home, *parts)

    def start(self, program=VEMO_ONE):
        # Reporting on, towards a port nobody listens on: reports stay pending for the checks.
        app = harness.AppRun(program, {}, display, self.home, extra_env={
            "VEMO_SENTRY_DSN": f"https://k0@127.0.0.1:{harness.free_port()}/1",
        })
        self.apps.append(app)
        return app

    def end(self, app):
        """Ends the application the way a signal does; its server follows its parent."""
        if app.process.poll() is None:
            servers = server_processes(app.process.pid)
            app.process.send_signal(signal.SIGTERM)
            app.finish()
            deadline = time.monotonic() + 10
            while any(os.path.exists(f"/proc/{pid}") for pid in servers):
                self.assertLess(time.monotonic(), deadline, "the reading server outlived the app")
                time.sleep(0.1)
        elif not app.process.stdout.closed:
            app.finish()
        self.apps.remove(app)

    def server_log(self):
        try:
            with open(os.path.join(self.folder("Logs"), "server.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_page(self, app, since=0, timeout=60):
        """Waits until the reader page has asked its server for the books."""
        deadline = time.monotonic() + timeout
        while '"GET /api/books" 200' not in self.server_log()[since:]:
            if app.process.poll() is not None:
                self.fail(f"the application ended ({app.process.returncode}):\n{app.stderr}")
            self.assertLess(time.monotonic(), deadline, f"no reader page:\n{self.server_log()}")
            time.sleep(0.2)

    def pending_reports(self):
        """(type, value) of each stored report."""
        values = [event["exception"]["values"][0]
                  for _, event in harness.pending_reports(self.home)]
        return [(value["type"], value["value"]) for value in values]

    def test_first_launch_copies_the_starter_library_and_later_launches_keep_it(self):
        bundle = bundle_of(VEMO_ONE)
        resources = os.path.join(bundle, "Contents", "Resources")
        data = self.folder("Application Support")
        library = os.path.join(data, "library.sqlite3")

        app = self.start()
        self.wait_for_page(app)
        self.assertEqual(stat.S_IMODE(os.stat(data).st_mode), 0o700)
        with sqlite3.connect(os.path.join(resources, "reader", "library.sqlite3")) as starter, \
                sqlite3.connect(library) as working:
            books = "SELECT id, title FROM books ORDER BY id"
            self.assertEqual(working.execute(books).fetchall(), starter.execute(books).fetchall())

        (pid, argv), = server_processes(app.process.pid).items()
        token = argv[argv.index("--token") + 1]
        self.assertRegex(token, r"^[0-9a-f]{32}$")
        self.assertEqual(argv[0], os.path.join(resources, "python", "bin", "python3"))
        self.assertEqual(argv[1:4], ["-u", os.path.join(resources, "reader", "serve_reader.py"),
                                     library])
        self.assertEqual(argv[argv.index("--parent-pid") + 1], str(app.process.pid))
        self.assertEqual(argv[-1], "--public")
        # The server's own lines: its announcement on standard output, the page's requests on
        # standard error. The page came with the token (the server answers nothing without it).
        log = self.server_log()
        port = argv[argv.index("--port") + 1]
        announced = ANNOUNCEMENT.findall(log)
        self.assertEqual(len(announced), 1, log)
        if port != "0":
            self.assertEqual(announced[0], port)
        self.assertIn('"GET /?t=[hidden]" 200', log)
        self.assertEqual(self.pending_reports(), [])
        # The page's calls went through the module of this bundle, not one of the build's.
        self.assertEqual(bridge_modules(app.process.pid), {os.path.realpath(os.path.join(
            bundle, "Contents", "Frameworks", "web-extensions", "libvemo_page_bridge.so"))})
        self.end(app)

        with sqlite3.connect(library) as working:
            working.execute("CREATE TABLE kept_by_the_user (note TEXT)")
        os.chmod(data, 0o755)
        again = self.start()
        self.wait_for_page(again, since=len(log))
        with sqlite3.connect(library) as working:
            tables = [r[0] for r in working.execute("SELECT name FROM sqlite_master")]
        self.assertIn("kept_by_the_user", tables)
        self.assertEqual(stat.S_IMODE(os.stat(data).st_mode), 0o700)

    def test_with_port_8799_taken_the_server_is_started_on_any_free_port(self):
        holder = socket.socket()
        # Connections of an earlier server that linger in TIME_WAIT do not hold the port; a
        # listener does.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            holder.bind(("127.0.0.1", 8799))
        except OSError:
            holder.close()
            self.skipTest("this test needs port 8799 free to hold it, and another process has it")
        holder.listen()
        try:
            app = self.start()
            self.wait_for_page(app, timeout=120)
            log = self.server_log()
            self.assertIn("could not listen on 127.0.0.1:8799", log)
            announced = ANNOUNCEMENT.findall(log)
            self.assertEqual(len(announced), 1, log)
            self.assertNotEqual(announced[0], "8799")
            (pid, argv), = server_processes(app.process.pid).items()
            self.assertEqual(argv[argv.index("--port") + 1], "0")
            # The bundle's own python served on the second round: no fall-back report.
            self.assertEqual(self.pending_reports(), [])
        finally:
            holder.close()

    def test_a_bundle_without_its_reader_folder_fails_every_interpreter_on_both_ports(self):
        # (The first launch of such a bundle, with no starter to copy, is the error reports'
        # end-to-end check.) Here a working library exists already, so every interpreter is
        # started and stops without an announcement.
        source = bundle_of(VEMO_ONE)
        copy = os.path.join(self.home, "Apps", "Vemo One.app")
        os.makedirs(os.path.join(copy, "Contents", "MacOS"))
        os.makedirs(os.path.join(copy, "Contents", "Resources", "python", "bin"))
        program = os.path.join(copy, "Contents", "MacOS", "vemo-one")
        try:
            os.link(VEMO_ONE, program)
        except OSError:
            shutil.copy2(VEMO_ONE, program)
        shutil.copy2(os.path.join(source, "Contents", "Info.plist"), os.path.join(copy, "Contents"))
        python = os.path.join("Contents", "Resources", "python", "bin", "python3")
        shutil.copy2(os.path.join(source, python), os.path.join(copy, python))
        data = self.folder("Application Support")
        os.makedirs(data)
        shutil.copy2(os.path.join(source, "Contents", "Resources", "reader", "library.sqlite3"),
                     os.path.join(data, "library.sqlite3"))

        title = "Vemo One could not start"
        app = self.start(program)
        window = harness.find_window(display, title, timeout=120)
        harness.dismiss_dialog(display, window)
        self.assertEqual(app.finish(), 1, app.stderr)
        self.apps.remove(app)
        # The last interpreter's error comes first, then the script's path (paths are scrubbed).
        self.assertEqual(self.pending_reports(), [(
            "StartFailed", "Vemo One could not start: python3: the server stopped before it "
                           "announced an address Looked for the reader at: <path>")])
        # Each interpreter that exists ran, on 8799 and then on any port.
        places = ["/opt/homebrew/bin/python3", "/usr/local/bin/python3", "/usr/bin/python3"]
        ran = 1 + sum(os.path.exists(p) for p in places) + (shutil.which("python3") is not None)
        self.assertEqual(self.server_log().count("can't open file"), 2 * ran, self.server_log())

    def test_a_server_killed_from_outside_is_reported_with_its_signal(self):
        app = self.start()
        self.wait_for_page(app)
        (pid, _), = server_processes(app.process.pid).items()
        os.kill(pid, signal.SIGKILL)
        killed_at = time.monotonic()
        want = ("ServerStopped", "the reading server stopped by itself (signal 9)")
        while want not in self.pending_reports():
            self.assertLess(time.monotonic() - killed_at, 5, self.pending_reports())
            time.sleep(0.1)
        # The watcher looks every 2 seconds.
        self.assertLess(time.monotonic() - killed_at, 3)
        time.sleep(0.5)
        self.assertIsNone(app.process.poll(), "the application keeps running without a server")
        self.assertEqual(server_processes(app.process.pid), {})


if __name__ == "__main__":
    unittest.main()
