"""What every end-to-end check needs: its own X display, local page servers on loopback, and a
way to run a program built on the framework with a plan and read the JSON lines it prints.

Later checks import this module and add their own test cases beside test_framework_e2e.py."""

import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

IDENTIFIER = "one.vemo.desktop"
ARTIFACTS = os.environ.get("VEMO_E2E_ARTIFACTS")


def _lock_owner(number):
    """The process id in an X server's lock file, or None."""
    try:
        with open(f"/tmp/.X{number}-lock", encoding="ascii") as lock:
            return int(lock.read().strip())
    except (OSError, ValueError):
        return None


class Display:
    """An Xvfb server on the first free display number, without TCP. It never resets: a server
    that resets when its last client leaves drops a client that is just arriving, and a program
    starting while a check polls for its window then fails for want of a display."""

    def __init__(self, width=1280, height=1024):
        self.number = None
        self.process = None
        for number in range(90, 400):
            if os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            process = subprocess.Popen(
                ["Xvfb", f":{number}", "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
                 "-noreset"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and process.poll() is None:
                # Another runner's server may hold this number: ours must own the lock.
                if (os.path.exists(f"/tmp/.X11-unix/X{number}")
                        and _lock_owner(number) == process.pid):
                    self.number, self.process = number, process
                    return
                time.sleep(0.05)
            if process.poll() is None:
                process.kill()
            process.wait()
        raise RuntimeError("no free X display could be started")

    @property
    def name(self):
        return f":{self.number}"

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class _DualStackServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


class PageServer:
    """Serves fixed pages on a loopback address and a free port. `pages` maps a path to HTML text,
    or to a function of the server that gives it (for pages that name other servers)."""

    def __init__(self, host="127.0.0.1", pages=None):
        self.host = host
        self.pages = dict(pages or {})
        pages_ref = self.pages
        server_ref = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                page = pages_ref.get(self.path.split("?")[0])
                if page is None:
                    self.send_error(404)
                    return
                body = (page(server_ref) if callable(page) else page).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server_class = _DualStackServer
        if ":" in host:
            class V6(_DualStackServer):
                address_family = socket.AF_INET6
            server_class = V6
        self.server = server_class((host, 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def origin(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}"

    def url(self, path):
        return self.origin + path

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class AppRun:
    """One run of a framework program with a plan. Lines are the JSON objects it printed."""

    def __init__(self, program, plan, display, home, extra_env=None, timeout=60, args=()):
        self.plan_dir = tempfile.mkdtemp(prefix="vemo-e2e-plan-")
        plan_path = os.path.join(self.plan_dir, "plan.json")
        with open(plan_path, "w", encoding="utf-8") as out:
            json.dump(plan, out)
        env = dict(os.environ)
        env.update({
            "DISPLAY": display.name,
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "NO_AT_BRIDGE": "1",
            "HOME": home,
            "VEMO_E2E_PLAN": plan_path,
            "ASAN_OPTIONS": "detect_leaks=0",
            "UBSAN_OPTIONS": "print_stacktrace=1",
        })
        env.update(extra_env or {})
        self.timeout = timeout
        self.lines = []
        self.stderr_text = ""
        self._cond = threading.Condition()
        self.process = subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, text=True)
        self._stderr_parts = []
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_out(self):
        for raw in self.process.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                line = {"type": "text", "text": raw.rstrip("\n")}
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()

    def _read_err(self):
        for raw in self.process.stderr:
            with self._cond:
                self._stderr_parts.append(raw)
                self._cond.notify_all()

    @property
    def stderr(self):
        with self._cond:
            return "".join(self._stderr_parts)

    def wait_for(self, kind, timeout=None):
        """Waits until a line of this type has been printed; returns it."""
        deadline = time.monotonic() + (timeout or self.timeout)
        exited_at = None
        with self._cond:
            while True:
                for line in self.lines:
                    if line.get("type") == kind:
                        return line
                now = time.monotonic()
                if self.process.poll() is not None:
                    exited_at = exited_at or now
                if now >= deadline or (exited_at and now - exited_at > 1):
                    raise AssertionError(
                        f"no {kind!r} line; got {self.lines}\nstderr:\n{''.join(self._stderr_parts)}")
                self._cond.wait(0.1)

    def finish(self):
        """Lets a holding program end and waits for it; returns its exit status."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            code = self.process.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"the program did not end; lines {self.lines}\nstderr:\n{self.stderr}")
        time.sleep(0.1)  # let the readers take the last lines
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()
        shutil.rmtree(self.plan_dir, ignore_errors=True)
        return code

    def of_type(self, kind):
        with self._cond:
            return [line for line in self.lines if line.get("type") == kind]

    def results(self):
        """The outcomes of the plan's expressions, by index: (ok, value)."""
        return {line["index"]: (line["ok"], line["value"]) for line in self.of_type("result")}


def open_files_limits(pid):
    """The soft and hard limits of open files of a process."""
    with open(f"/proc/{pid}/limits", encoding="ascii") as limits:
        row = next(line for line in limits if line.startswith("Max open files"))
    soft, hard = row.split()[3:5]
    return int(soft), int(hard)


def free_port():
    """A loopback port nothing listens on (at the time of asking)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def xdotool(display, *args):
    out = subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display.name),
                         capture_output=True, text=True, timeout=30)
    return out.stdout.strip()


class Clipboard:
    """Holds a text in the display's clipboard while the block runs (xclip serves it)."""

    def __init__(self, display, text):
        self.process = subprocess.Popen(
            ["xclip", "-quiet", "-selection", "clipboard", "-in"], stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, DISPLAY=display.name), text=True)
        self.process.stdin.write(text)
        self.process.stdin.close()
        deadline = time.monotonic() + 10
        while read_clipboard(display) != text:
            if time.monotonic() > deadline:
                self.close()
                raise AssertionError("the clipboard did not take the text")
            time.sleep(0.05)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def read_clipboard(display, selection="clipboard"):
    """The text a selection of the display holds now ("" when nobody holds it)."""
    out = subprocess.run(["xclip", "-selection", selection, "-out"],
                         env=dict(os.environ, DISPLAY=display.name), capture_output=True,
                         timeout=10)
    return out.stdout.decode("utf-8", "replace") if out.returncode == 0 else ""


def find_window(display, title, timeout=60):
    """The X window id of the visible window with exactly this title."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = xdotool(display, "search", "--onlyvisible", "--name", f"^{title}$")
        if found:
            return found.splitlines()[0]
        time.sleep(0.1)
    raise AssertionError(f"no window titled {title!r}")


def window_size(display, window_id):
    """(width, height) of an X window."""
    out = xdotool(display, "getwindowgeometry", "--shell", window_id)
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return int(values["WIDTH"]), int(values["HEIGHT"])


def dismiss_dialog(display, window):
    """Presses Return in a dialog, with the keyboard's focus moved there first."""
    xdotool(display, "windowactivate", "--sync", window)
    xdotool(display, "windowfocus", "--sync", window)
    xdotool(display, "key", "Return")


def artifact_path(name):
    """Where a screenshot goes: VEMO_E2E_ARTIFACTS when set, so it outlives the run, else a fresh
    temporary folder."""
    folder = ARTIFACTS or tempfile.mkdtemp(prefix="vemo-e2e-shot-")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name)


def app_folder(home, *parts):
    """The application's own folder under Library/{parts} in a home folder."""
    return os.path.join(home, "Library", *parts, IDENTIFIER)


def server_log(home):
    """The reading server's log in a home folder, or "" before it exists."""
    try:
        with open(os.path.join(app_folder(home, "Logs"), "server.log"), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


# The stand-in page reports what the shell handed it as "/api/about?{kind}={json}" requests.
PAGE_NOTE = re.compile(r'"GET /api/about\?([a-z-]+)=([^ "]*)" 200')


def page_notes(home, kind):
    """The values of the stand-in page's notes of one kind, oldest first."""
    return [json.loads(urllib.parse.unquote(value))
            for k, value in PAGE_NOTE.findall(server_log(home)) if k == kind]


def direct_log(home):
    """The lines of direct.log in a home folder without their time stamps, or [] before it exists."""
    path = os.path.join(home, "Library", "Application Support", "Vemo", "direct.log")
    try:
        with open(path, encoding="utf-8") as f:
            return [line.split(" ", 1)[1] for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


def pending_reports(home):
    """(file name, parsed event) of each stored report, by name."""
    folder = os.path.join(app_folder(home, "Logs"), "reports-pending")
    if not os.path.isdir(folder):
        return []
    reports = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            reports.append((name, json.load(f)))
    return reports


def screenshot(display, window_id, path):
    subprocess.run(["import", "-display", display.name, "-window", window_id, path],
                   check=True, timeout=30, capture_output=True)


def pixel(path, x, y):
    """The (r, g, b) of one pixel of an image file, 8 bits each."""
    out = subprocess.run(["convert", path, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
                          f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)]", "info:"],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    return tuple(int(v) for v in out.strip().split(","))
