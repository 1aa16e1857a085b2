"""The framework under a real display: the page bridge and its admission, events, the asset
scheme, the navigation filter, the window's geometry and what it draws; and the test display
itself."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness

PROGRAM = os.environ.get("VEMO_E2E_APP")
NOT_ALLOWED = "Command {} not allowed by ACL"

display = None
loopback = None
loopback6 = None


def setUpModule():
    global display, loopback, loopback6
    if not PROGRAM:
        raise unittest.SkipTest("VEMO_E2E_APP names no program")
    display = harness.Display()
    loopback6 = harness.PageServer("::1", {
        "/page.html": "<!doctype html><title>six</title><p>six</p>",
        # The frame reports what it can reach of its own, then tries the top window's bridge
        # and hands the top window a call dressed like the bridge's.
        "/child.html": """<!doctype html><script>
          const forged = JSON.stringify({ cmd: 'take_opened', args: '{}', id: 7 });
          let reached = 'yes';
          try {
            parent.__vemoIpc.invoke('take_opened');
          } catch (e) {
            reached = e.name;
          }
          parent.postMessage({ __vemoIpc: forged }, '*');
          parent.postMessage({ report: {
              reached,
              bridge: typeof window.__vemoIpc,
              post: typeof window.__vemoPost,
              handler: typeof (window.webkit && window.webkit.messageHandlers &&
                               window.webkit.messageHandlers.vemoIpc) } }, '*');
        </script>""",
    })
    loopback = harness.PageServer("127.0.0.1", {
        "/page.html": "<!doctype html><title>page</title>"
                      "<body style='margin:0;background:#1e6b3c'><p>loopback page</p></body>",
        "/other.html": "<!doctype html><title>other</title><p>other</p>",
        "/same-framed.html": "<!doctype html><title>same</title><iframe src='/other.html'></iframe>",
        # A page that reads whatever the bridge looks up in its maps, and answers every lookup.
        "/capture.html": """<!doctype html><title>capture</title><script>
          window.captured = [];
          const get = Map.prototype.get;
          Map.prototype.get = function (k) {
            const v = get.call(this, k);
            if (v !== undefined) return v;
            captured.push(['get', k]);
            return { resolve: x => captured.push(['resolved', x]), reject: x => captured.push(['rejected', x]) };
          };
        </script>""",
        "/framed.html": lambda server: f"""<!doctype html><title>framed</title>
          <script>
            window.reports = [];
            window.addEventListener('message', e => {{ if (e.data && e.data.report) reports.push(e.data.report); }});
          </script>
          <iframe src="{loopback6.url('/child.html')}"></iframe>""",
    })


def tearDownModule():
    for server in (loopback, loopback6):
        if server:
            server.stop()
    if display:
        display.stop()


class Case(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vemo-e2e-home-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, plan):
        return harness.AppRun(PROGRAM, plan, display, self.home)

    def run_plan(self, **plan):
        app = self.start(plan)
        app.wait_for("done")
        self.assertEqual(app.finish(), 0, app.stderr)
        return app


class BridgeAdmission(Case):
    def test_granted_command_reaches_the_handler_from_admitted_pages(self):
        for url in ("vemo://localhost/", loopback.url("/page.html")):
            with self.subTest(url=url):
                app = self.run_plan(label="reader", url=url, expressions=[
                    "window.__vemoIpc.invoke('update_state', { probe: 1 })"])
                self.assertEqual(app.results()[0], (True, {"served": "update_state"}))
                self.assertEqual(app.of_type("command"), [{
                    "type": "command", "name": "update_state", "window": "reader",
                    "args": {"probe": 1}}])

    def test_refused_calls_never_reach_the_handler(self):
        cases = [
            ("main", loopback.url("/page.html"), "update_state"),
            ("reader", loopback6.url("/page.html"), "update_state"),
            ("reader", "vemo://localhost/", "update_statez"),
            ("reader", loopback.url("/page.html"), "Take_opened"),
        ]
        for label, url, command in cases:
            with self.subTest(label=label, url=url, command=command):
                app = self.run_plan(label=label, url=url, expressions=[
                    f"window.__vemoIpc.invoke('{command}')"])
                self.assertEqual(app.results()[0], (False, NOT_ALLOWED.format(command)))
                self.assertEqual(app.of_type("command"), [])

    def test_dispatch_texts_for_families(self):
        app = self.run_plan(label="reader", url="vemo://localhost/", expressions=[
            "window.__vemoIpc.invoke('plugin:tray|new')",
            "window.__vemoIpc.invoke('plugin:window|activity_name')",
            "window.__vemoIpc.invoke('plugin:app|version')",
            "window.__vemoIpc.invoke('plugin:app|name')",
            "window.__vemoIpc.invoke('plugin:window|title')",
            "window.__vemoIpc.invoke('plugin:path|join', { paths: ['a', 'b/../c'] })",
            "window.__vemoIpc.invoke('plugin:window|set_title', { title: 'x' })",
        ])
        self.assertEqual(app.results(), {
            0: (False, "plugin tray not found"),
            1: (False, "Command activity_name not found"),
            2: (True, "0.7.2"),
            3: (True, "Vemo One"),
            4: (True, "Vemo E2E"),
            5: (True, "a/c"),
            6: (False, NOT_ALLOWED.format("plugin:window|set_title")),
        })

    def test_a_frame_cannot_reach_the_handler(self):
        app = self.run_plan(label="reader", url=loopback.url("/framed.html"), expressions=[
            "new Promise(r => { const t = setInterval(() => { if (reports.length) { clearInterval(t); r(reports[0]); } }, 20); })",
            # the top page itself still can
            "window.__vemoIpc.invoke('update_state')",
        ])
        results = app.results()
        self.assertEqual(results[0], (True, {"reached": "SecurityError", "bridge": "undefined",
                                             "post": "undefined", "handler": "undefined"}))
        self.assertEqual(results[1], (True, {"served": "update_state"}))
        # The frame's forged call was never relayed: not dispatched, not even discarded.
        self.assertEqual([c["name"] for c in app.of_type("command")], ["update_state"])
        self.assertNotIn("discarded", app.stderr)

    def test_the_page_cannot_find_the_invoke_key(self):
        # Everything the page can get hold of while a call goes out: what JSON.stringify hands
        # to toJSON, the messages posted on the window, the bridge's functions as text.
        app = self.run_plan(label="reader", url="vemo://localhost/", print_key=True, expressions=["""(async () => {
            const seen = [], heard = [];
            Object.defineProperty(Object.prototype, 'toJSON', { configurable: true, writable: true,
                value: function () { seen.push(this); return this; } });
            window.addEventListener('message', e => heard.push(e.data), true);
            let answer;
            try {
                answer = await window.__vemoIpc.invoke('update_state', { probe: 2 });
            } finally {
                delete Object.prototype.toJSON;
            }
            const api = window.__vemoIpc;
            const texts = [JSON.stringify(seen), JSON.stringify(heard), document.documentElement.outerHTML,
                           ...Object.getOwnPropertyNames(api).map(name => name + String(api[name]))];
            return { answer, looked_at: seen.length, text: texts.join('\\n') };
        })()"""])
        key = app.wait_for("key")["key"]
        ok, value = app.results()[0]
        self.assertTrue(ok, value)
        self.assertEqual(value["answer"], {"served": "update_state"})
        self.assertGreaterEqual(value["looked_at"], 2)  # the call and its arguments passed through
        self.assertIn("update_state", value["text"])
        self.assertEqual(len(key), 32)
        self.assertNotIn(key, value["text"])

    def test_a_late_answer_never_reaches_the_next_page(self):
        # The first page asks, then leaves for a page that would read the answer through the
        # bridge's map lookups; the answer comes after the new page has loaded (with room for a
        # machine busy enough to take seconds over that load).
        later = loopback.url("/capture.html")
        app = self.run_plan(label="reader", url=loopback.url("/page.html"), timeout_s=30, expressions=[
            "(window.__vemoIpc.invoke('update_state', { delay_ms: 5000 }),"
            f" setTimeout(() => {{ location.href = '{later}'; }}, 200), 'asked')",
            {"wait_for_url": later},
            "new Promise(r => setTimeout(() => r(window.captured), 7000))",
        ])
        self.assertEqual(app.results(), {0: (True, "asked"), 1: (True, later), 2: (True, [])})
        self.assertEqual([c["args"] for c in app.of_type("command")], [{"delay_ms": 5000}])
        # The answer was given, while the second page was showing, and went nowhere.
        self.assertEqual(len(app.of_type("late-answer")), 1)
        late = next(i for i, line in enumerate(app.lines) if line["type"] == "late-answer")
        loaded = next(i for i, line in enumerate(app.lines) if line.get("index") == 1)
        self.assertLess(loaded, late)

    def test_calls_with_unpaired_surrogates_are_refused_at_once(self):
        refused = "invalid args for command `{}`: a string holds an unpaired surrogate"
        app = self.run_plan(label="reader", url="vemo://localhost/", expressions=[
            "window.__vemoIpc.invoke('plugin:path|normalize', { path: 'a/\\ud800/../b' })",
            "window.__vemoIpc.invoke('plugin:path|normalize', { ['\\udc00']: 'a' })",
            "window.__vemoIpc.invoke('update_state', { list: ['x', 'y\\udbff'] })",
            # (the rejection names the command, so the surrogate is written out to come back)
            "window.__vemoIpc.invoke('update_\\ud800').catch(e => { throw e.replace('\\ud800', '?'); })",
            # A pair is no surrogate on its own, nor is a backslash written out before "ud800".
            "window.__vemoIpc.invoke('plugin:path|normalize', { path: 'a/\\ud83d\\ude00/../b' })",
            "window.__vemoIpc.invoke('plugin:path|normalize', { path: 'a/\\\\ud800/./b' })",
        ])
        self.assertEqual(app.results(), {
            0: (False, refused.format("plugin:path|normalize")),
            1: (False, refused.format("plugin:path|normalize")),
            2: (False, refused.format("update_state")),
            3: (False, refused.format("update_?")),
            4: (True, "a/b"),
            5: (True, "a/\\ud800/b"),
        })
        self.assertEqual(app.of_type("command"), [])
        self.assertNotIn("discarded", app.stderr)

    def test_page_world_cannot_see_the_handler(self):
        app = self.run_plan(label="reader", url="vemo://localhost/", expressions=[
            "typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vemoIpc)",
            "Object.keys(window.__vemoIpc).sort()",
            # the bridge took the way out from the page's globals before any page script ran
            "typeof window.__vemoPost + ' ' + Object.getOwnPropertyNames(window).filter(n => /vemo/i.test(n)).join()",
        ])
        self.assertEqual(app.results(), {
            0: (True, "undefined"),
            1: (True, ["__event", "invoke", "listen"]),
            2: (True, "undefined __vemoIpc"),
        })


class HostileMessages(Case):
    def test_deep_and_large_messages_are_refused_and_the_window_goes_on(self):
        # What a page can hand the bridge: arguments and an event payload nested past the
        # limit (hand-built envelopes nested 200,000 deep are the dispatcher's unit tests: no
        # page can post past the bridge), a call of 20 MB refused before it leaves the page.
        deep = "JSON.parse('['.repeat(65) + ']'.repeat(65))"
        just_deep_enough = "JSON.parse('['.repeat(62) + ']'.repeat(62))"
        app = self.run_plan(label="reader", url="vemo://localhost/", timeout_s=60, expressions=[
            f"window.__vemoIpc.invoke('update_state', {{ a: {deep} }})",
            f"window.__vemoIpc.invoke('plugin:event|emit', {{ event: 'e2e-app', payload: {deep} }})",
            f"window.__vemoIpc.invoke('update_state', {{ a: {just_deep_enough} }}).then(() => 'served')",
            "window.__vemoIpc.invoke('plugin:event|emit', { event: 'e2e-app', payload: 'x'.repeat(20 << 20) })",
            "window.__vemoIpc.invoke('update_state', { after: 1 })",
        ])
        too_deep = "invalid args for command `{}`: the arguments nest deeper than 64"
        self.assertEqual(app.results(), {
            0: (False, too_deep.format("update_state")),
            1: (False, too_deep.format("plugin:event|emit")),
            2: (True, "served"),
            3: (False, "invalid args for command `plugin:event|emit`: the call is larger than "
                       "1048576 bytes"),
            4: (True, {"served": "update_state"}),
        })
        self.assertEqual([len(c["args"]) for c in app.of_type("command")], [1, 1])
        self.assertEqual(app.of_type("app-event"), [])


class Events(Case):
    def test_listen_emit_round_trip(self):
        app = self.run_plan(label="reader", url="vemo://localhost/", expressions=["""(async () => {
            const got = [];
            const stop = await window.__vemoIpc.listen('e2e-app', e => got.push([e.event, e.payload]));
            await window.__vemoIpc.invoke('plugin:event|emit', { event: 'e2e-app', payload: { n: 1 } });
            await new Promise(r => setTimeout(r, 300));
            await stop();
            await window.__vemoIpc.invoke('plugin:event|emit', { event: 'e2e-app', payload: { n: 2 } });
            await new Promise(r => setTimeout(r, 300));
            return got;
        })()""", "window.__vemoIpc.invoke('plugin:event|emit', { event: 'bad name!' })"])
        results = app.results()
        self.assertEqual(results[0], (True, [["e2e-app", {"n": 1}]]))
        self.assertEqual(results[1], (False, "invalid event name bad name!"))
        # The application's own listener heard both.
        self.assertEqual([e["payload"] for e in app.of_type("app-event")], [{"n": 1}, {"n": 2}])


class Pages(Case):
    def test_asset_scheme_serves_the_placeholder_at_the_root(self):
        app = self.run_plan(label="reader", url="vemo://localhost/", expressions=[
            "document.title",
            "document.body.innerText.trim()",
            "fetch('/index').then(r => r.status)",
            "fetch('/missing').then(r => r.status)",
        ])
        self.assertEqual(app.results(), {
            0: (True, "Vemo Reader"),
            1: (True, "Opening Vemo Reader\u2026"),
            2: (True, 200),
            3: (True, 404),
        })

    def test_navigation_filter_cancels_top_page_navigation_but_not_frames(self):
        allowed = loopback.url("/framed.html")
        cases = [
            loopback.url("/other.html"),
            # nothing listens there: the page still stays, with no error page in its place
            f"http://127.0.0.1:{harness.free_port()}/unreachable.html",
        ]
        for refused in cases:
            with self.subTest(refused=refused):
                app = self.run_plan(label="reader", url=allowed, allow_prefixes=[allowed], expressions=[
                    "new Promise(r => { const t = setInterval(() => { if (reports.length) { clearInterval(t); r(reports.length); } }, 20); })",
                    f"(location.href = '{refused}', new Promise(r => setTimeout(() => r(location.href), 1000)))",
                    "document.title",
                ])
                # The frame from [::1] loaded although the filter admits only 127.0.0.1.
                self.assertEqual(app.results(), {0: (True, 1), 1: (True, allowed), 2: (True, "framed")})
                self.assertIn(refused, [line["url"] for line in app.of_type("navigation-cancelled")])

    def test_init_script_runs_in_the_top_page_only_before_its_scripts(self):
        app = self.run_plan(label="reader", url=loopback.url("/same-framed.html"),
                            init_script="window.__early = document.readyState;", expressions=[
            "window.__early",
            "new Promise(r => { const f = document.querySelector('iframe'); const check = () => f.contentDocument && f.contentDocument.readyState === 'complete' ? r(typeof f.contentWindow.__early + ' ' + typeof f.contentWindow.__vemoIpc + ' ' + typeof f.contentWindow.__vemoPost) : setTimeout(check, 20); check(); })",
        ])
        self.assertEqual(app.results(), {0: (True, "loading"), 1: (True, "undefined undefined undefined")})


class Screen(Case):
    def test_window_has_its_title_and_size_and_shows_the_page(self):
        cases = [
            # (page, background, a point of the page's text)
            (loopback.url("/page.html"), (0x1e, 0x6b, 0x3c), None),
            ("vemo://localhost/", (0x12, 0x28, 0x20), "Opening Vemo Reader"),
        ]
        for index, (url, background, text) in enumerate(cases):
            with self.subTest(url=url):
                title = f"Vemo E2E Screen {index}"
                app = self.start({"label": "reader", "url": url, "title": title,
                                  "width": 700, "height": 500, "hold": True, "expressions": [
                                      "document.fonts.ready.then(() => 'painted')"]})
                try:
                    app.wait_for("done")
                    window = harness.find_window(display, title)
                    self.assertEqual(harness.window_size(display, window), (700, 500))
                    time.sleep(0.5)  # let the compositor catch up with the page
                    shot = harness.artifact_path(f"window-{index}.png")
                    harness.screenshot(display, window, shot)
                    for x, y in ((5, 495), (695, 5), (600, 400)):
                        self.assertEqual(harness.pixel(shot, x, y), background, (x, y))
                    if text:
                        # The one line of text sits in the middle: some pixel there is lighter.
                        row = [harness.pixel(shot, x, 250) for x in range(250, 450, 4)]
                        self.assertTrue(any(sum(p) > sum(background) + 150 for p in row), row)
                finally:
                    self.assertEqual(app.finish(), 0, app.stderr)


class MinimumSize(Case):
    def test_the_window_system_is_told_and_a_smaller_size_does_not_hold(self):
        title = "Vemo E2E Minimum"
        app = self.start({"label": "reader", "url": "vemo://localhost/", "title": title,
                          "width": 1000, "height": 700, "min_width": 900, "min_height": 560,
                          "hold": True, "expressions": []})
        try:
            app.wait_for("done")
            window = harness.find_window(display, title)
            self.assertEqual(harness.window_size(display, window), (1000, 700))
            hints = subprocess.run(["xprop", "-id", window, "WM_NORMAL_HINTS"],
                                   env=dict(os.environ, DISPLAY=display.name),
                                   capture_output=True, text=True, timeout=30).stdout
            self.assertIn("program specified minimum size: 900 by 560", hints)
            # Without a window manager nothing stops another client's resize; the window itself
            # goes back to its minimum.
            harness.xdotool(display, "windowsize", "--sync", window, "400", "300")
            deadline = time.monotonic() + 10
            while harness.window_size(display, window) != (900, 560) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(harness.window_size(display, window), (900, 560))
        finally:
            self.assertEqual(app.finish(), 0, app.stderr)


class Dialogs(Case):
    def test_alert_and_confirm_open_the_native_message_dialog(self):
        app = self.start({"label": "reader", "url": "vemo://localhost/", "timeout_s": 30, "expressions": [
            "confirm('Go on?')", "confirm('Stop here?')", "alert('Done.')"]})
        try:
            app.wait_for("loaded")
            for key in ("Return", "Escape", "Return"):
                # The dialog's title is the application's name.
                dialog = harness.find_window(display, "Vemo One")
                harness.xdotool(display, "windowfocus", "--sync", dialog)
                harness.xdotool(display, "key", "--window", dialog, key)
                deadline = time.monotonic() + 10
                while harness.xdotool(display, "search", "--onlyvisible", "--name", "^Vemo One$") == dialog:
                    self.assertLess(time.monotonic(), deadline, "the dialog stayed open")
                    time.sleep(0.1)
            app.wait_for("done")
        finally:
            self.assertEqual(app.finish(), 0, app.stderr)
        self.assertEqual(app.results(), {0: (True, True), 1: (True, False), 2: (True, True)})


class Launches(Case):
    def test_items_given_at_launch_arrive_as_an_opened_event(self):
        book = os.path.join(self.home, "a book.epub")
        open(book, "w").close()
        app = harness.AppRun(PROGRAM, {"label": "reader", "url": "vemo://localhost/", "expressions": []},
                             display, self.home, args=[book, "https://example.org/x"])
        app.wait_for("done")
        self.assertEqual(app.finish(), 0, app.stderr)
        self.assertEqual(app.of_type("opened"), [{
            "type": "opened", "urls": ["file://" + book.replace(" ", "%20"), "https://example.org/x"]}])

    def test_restart_runs_the_exit_path_then_the_program_without_the_launch_arguments(self):
        book = os.path.join(self.home, "b.pdf")
        open(book, "w").close()
        marker = os.path.join(self.home, "restarted")
        app = harness.AppRun(PROGRAM, {"label": "reader", "url": "vemo://localhost/", "restart_marker": marker,
                                       "expressions": ["window.__vemoIpc.invoke('plugin:app|name')"]},
                             display, self.home, args=[book])
        app.wait_for("done")
        self.assertEqual(app.finish(), 0, app.stderr)
        kinds = [line["type"] for line in app.lines if line["type"] != "result"]
        # The launch's items arrive once: the restarted process is handed none of them again.
        self.assertEqual(kinds, ["opened", "loaded", "restarting", "exit",
                                 "loaded", "restarted", "done", "exit"])
        exits = app.of_type("exit")
        self.assertEqual([e["code"] for e in exits], [2147483647, 0])
        # The same process, replaced.
        self.assertEqual(app.of_type("restarting")[0]["pid"], app.of_type("restarted")[0]["pid"])
        self.assertEqual(app.results(), {0: (True, "Vemo One")})

    def test_restart_starts_the_program_found_at_the_path_it_was_started_from(self):
        # As an update does, the folder holding the running program is swapped for another one
        # before the restart: the restart must start what is at the path now.
        root = tempfile.mkdtemp(prefix="vemo-e2e-swap-")
        try:
            current, old, new = (os.path.join(root, name) for name in ("current", "old", "new"))
            os.makedirs(current)
            program = os.path.join(current, "app")
            shutil.copy2(PROGRAM, program)
            os.makedirs(new)
            with open(os.path.join(new, "app"), "w", encoding="utf-8") as script:
                script.write("#!/bin/sh\necho '{\"type\": \"swapped-in\"}'\n"
                             f"exec '{os.path.join(old, 'app')}' \"$@\"\n")
            os.chmod(os.path.join(new, "app"), 0o755)
            marker = os.path.join(self.home, "restarted")
            app = harness.AppRun(program, {"label": "reader", "url": "vemo://localhost/",
                                           "restart_marker": marker, "restart_gate": True},
                                 display, self.home)
            app.wait_for("restart-ready")
            os.rename(current, old)
            os.rename(new, current)
            app.process.stdin.write("go\n")
            app.process.stdin.flush()
            app.wait_for("done")
            self.assertEqual(app.finish(), 0, app.stderr)
            kinds = [line["type"] for line in app.lines]
            self.assertEqual(kinds, ["loaded", "restart-ready", "restarting", "exit", "swapped-in",
                                     "loaded", "restarted", "done", "exit"])
        finally:
            shutil.rmtree(root, ignore_errors=True)


class Menu(Case):
    def test_menu_items_send_their_ids_and_quit_is_the_final_exit(self):
        title = "Vemo E2E Menu"
        app = self.start({"label": "reader", "url": "vemo://localhost/", "title": title, "menu": True,
                          "width": 640, "height": 480, "hold": True, "expressions": []})
        app.wait_for("done")
        window = harness.find_window(display, title)
        # The menu bar is inside the window: the window keeps its inner size.
        self.assertEqual(harness.window_size(display, window), (640, 480))
        harness.xdotool(display, "windowfocus", "--sync", window)
        harness.xdotool(display, "key", "--window", window, "ctrl+k")
        self.assertEqual(app.wait_for("menu")["id"], "ping")
        harness.xdotool(display, "key", "--window", window, "ctrl+q")
        self.assertEqual(app.wait_for("exit"), {"type": "exit", "code": None})
        self.assertEqual(app.finish(), 0, app.stderr)


class Failures(Case):
    def test_a_failed_set_up_or_a_panic_on_the_main_thread_ends_the_process_with_101(self):
        cases = [
            ({"fail_setup": True}, "Failed to setup app: a deliberate set-up failure"),
            ({"expressions": ["window.__vemoIpc.invoke('update_state', { panic: true })"]},
             "a deliberate panic in a command handler"),
        ]
        for extra, message in cases:
            with self.subTest(message=message):
                app = self.start({"label": "reader", "url": "vemo://localhost/", **extra})
                code = app.finish()
                self.assertEqual(code, 101, app.stderr)
                self.assertIn("panicked at ", app.stderr)
                self.assertIn(message + "\n", app.stderr)
                self.assertEqual(app.of_type("exit"), [])  # no orderly exit path ran


class WindowState(Case):
    def test_geometry_is_saved_at_exit_and_restored_on_the_next_launch(self):
        title = "Vemo E2E State"
        plan = {"label": "reader", "url": "vemo://localhost/", "title": title,
                "width": 600, "height": 400, "hold": True, "expressions": []}
        first = self.start(plan)
        try:
            first.wait_for("done")
            window = harness.find_window(display, title)
            harness.xdotool(display, "windowsize", "--sync", window, "820", "610")
            self.assertEqual(harness.window_size(display, window), (820, 610))
        finally:
            self.assertEqual(first.finish(), 0, first.stderr)
        state_files = [os.path.join(root, name) for root, _, names in os.walk(self.home)
                       for name in names if name == ".window-state.json"]
        self.assertEqual(len(state_files), 1, state_files)
        self.assertIn(os.path.join("Library", "Application Support"), state_files[0])
        with open(state_files[0], encoding="utf-8") as saved:
            state = json.load(saved)["reader"]
        self.assertEqual((state["width"], state["height"]), (820, 610))
        self.assertEqual((state["maximized"], state["fullscreen"], state["decorated"], state["visible"]),
                         (False, False, True, True))

        second = self.start(plan)
        try:
            second.wait_for("done")
            window = harness.find_window(display, title)
            self.assertEqual(harness.window_size(display, window), (820, 610))
        finally:
            self.assertEqual(second.finish(), 0, second.stderr)

    def test_a_maximized_or_full_screen_window_keeps_its_saved_normal_geometry(self):
        # Restored straight into the state, the window is never shown at its normal geometry;
        # the saved one must come through the launch unchanged.
        plan = {"label": "reader", "url": "vemo://localhost/", "title": "Vemo E2E Maximized",
                "width": 600, "height": 400, "hold": True, "expressions": []}
        folder = harness.app_folder(self.home, "Application Support")
        os.makedirs(folder, exist_ok=True)
        state_file = os.path.join(folder, ".window-state.json")
        for state in ("maximized", "fullscreen"):
            with self.subTest(state=state):
                saved = {"width": 700, "height": 500, "x": 40, "y": 30, "maximized": False,
                         "visible": True, "decorated": True, "fullscreen": False}
                saved[state] = True
                with open(state_file, "w", encoding="utf-8") as out:
                    json.dump({"reader": saved}, out)
                app = self.start(plan)
                try:
                    app.wait_for("done")
                finally:
                    self.assertEqual(app.finish(), 0, app.stderr)
                with open(state_file, encoding="utf-8") as kept:
                    self.assertEqual(json.load(kept)["reader"], saved)


# Opens the display argv[1], asks it one round trip and closes it, argv[2] times; prints how many
# opens failed.
OPEN_AND_CLOSE = """
import ctypes, sys
x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
failed = 0
for _ in range(int(sys.argv[2])):
    connection = x11.XOpenDisplay(sys.argv[1].encode())
    if connection:
        x11.XSync(connection, 0)
        x11.XCloseDisplay(connection)
    else:
        failed += 1
print(failed)
"""


class VirtualDisplay(unittest.TestCase):
    def test_a_program_that_connects_as_the_last_client_leaves_gets_the_display(self):
        # A program starting while a check polls for its window: a display that resets when its
        # last client leaves drops the newcomer, whose start then fails with no display.
        clients = [subprocess.Popen([sys.executable, "-c", OPEN_AND_CLOSE, display.name, "200"],
                                    stdout=subprocess.PIPE, text=True) for _ in range(2)]
        failed = [int(client.communicate(timeout=300)[0]) for client in clients]
        self.assertEqual(failed, [0, 0])


if __name__ == "__main__":
    unittest.main()
