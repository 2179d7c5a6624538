"""The desktop shell's window on a virtual display: the engine's page with
the shell's bridge, its access table, the engine's death told to the page
and the restart it asks for, the rescue page, the end on a signal, and the
real engine's web interface (its desktop controls pressed through the
accessibility bus, as assistive tools press them). Screenshots are kept in
<build>/shell-test-artifacts. Run under xvfb_session.py and dbus-run-session."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
import urllib.parse
import urllib.request

from shellharness import (BUILD, EXAMPLE, OWN_COMMANDS, PATIENCE, SHELL, STUB, ShellCase, buttons, count_near, descendants,
                          pid_alive, press, screenshot, wait_until)


class ShellWindowTest(ShellCase):
    def test_engine_page_bridge_death_restart_and_signal(self):
        self.env["FAKE_ENGINE_PLAN"] = "ready,ready"
        self.start()
        ready = wait_until("the engine page", lambda: self.reports.of("ready"))[0]
        results = ready["data"]["results"]
        nonce = json.loads(self.record(1)["hello"])["nonce"]
        self.assertRegex(ready["url"], r"^http://127\.0\.0\.1:\d+/#dnonce=" + nonce + "$")
        self.assertEqual(ready["data"]["chrome"], "menu-button")

        refused = "Command %s not allowed by ACL"
        self.assertEqual(results["rescue_status"], {"ok": False, "value": refused % "rescue_status"})
        self.assertEqual(results["connect_remote"], {"ok": False, "value": refused % "connect_remote"})
        self.assertEqual(results["plugin:window|set_title"], {"ok": False, "value": refused % "plugin:window|set_title"})
        self.assertEqual(results["no_such_command"], {"ok": False, "value": refused % "no_such_command"})
        self.assertEqual(results["RESTART_ENGINE"], {"ok": False, "value": refused % "RESTART_ENGINE"})
        self.assertEqual(results["reveal_export"], {
            "ok": False, "value": "invalid args `dir` for command `reveal_export`: missing required key"})
        self.assertEqual(results["current_engine_exit"], {"ok": True, "value": None})
        self.assertEqual(results["restart_engine"], {"ok": True, "value": False})
        self.assertEqual(results["current_fullscreen"], {"ok": True, "value": False})
        self.assertEqual(results["plugin:window|is_maximized"]["ok"], True)
        self.assertTrue(results["screen_ppi"]["ok"])
        self.assertGreater(results["screen_ppi"]["value"], 0)
        wait_until("the engine page drawn", lambda: count_near(screenshot("fake-engine.png"), (0x2B, 0x4A, 0x6F), 3) > 100000)

        # A second launch hands its request to the running shell and ends.
        second_launch = subprocess.run([SHELL, "--open", "/papers/fig project", "--stem", "fig_1"], env=self.env,
                                       capture_output=True, timeout=PATIENCE)
        self.assertEqual(second_launch.returncode, 0, second_launch.stderr)
        opened = wait_until("the forwarded request", lambda: self.reports.of("open"))[0]["data"]
        self.assertEqual(opened, {"event": "quorvel:open", "payload": {
            "project": "/papers/fig project", "stem": "fig_1", "pick": None, "native": None}})
        self.assertIsNone(self.record(2))

        # The engine dies: the page hears of it, reads the exit, restarts.
        port = int(re.match(r"http://127\.0\.0\.1:(\d+)/", ready["url"]).group(1))
        with urllib.request.urlopen("http://127.0.0.1:%d/die?code=5" % port, timeout=30) as r:
            r.read()
        exited = wait_until("the exit event", lambda: self.reports.of("engine-exited"))[0]["data"]
        self.assertEqual(exited["event"]["payload"], {"kind": "nonzero"})
        self.assertEqual(exited["event"]["event"], "quorvel:engine-exited")
        self.assertEqual(exited["exit"], {"ok": True, "value": "nonzero"})
        again = wait_until("the restarted engine's page", lambda: self.reports.of("ready")[1:])[0]
        second = self.record(2)
        self.assertNotEqual(json.loads(second["hello"])["nonce"], nonce)
        self.assertIn("#dnonce=" + json.loads(second["hello"])["nonce"], again["url"])
        # On the remembered port: the same address but for the nonce, loaded
        # as a new document all the same.
        self.assertEqual(json.loads(second["hello"])["preferred_port"], port)
        self.assertTrue(again["url"].startswith("http://127.0.0.1:%d/" % port), again["url"])
        self.assertEqual(again["data"]["results"]["current_engine_exit"], {"ok": True, "value": None})

        # A signal ends the shell cleanly: the engine is told by the end of its input.
        self.end_with_signal()
        self.assertTrue(os.path.exists(os.path.join(self.records, "launch-2.eof")))
        self.assertFalse(pid_alive(second["pid"]))
        self.assertIsNone(self.record(3))

    def test_open_hands_a_figure_to_the_running_shell(self):
        # `quorvel-cli open --desktop` with this shell: a second launch of
        # the same program forwards the request to the running window.
        self.env["FAKE_ENGINE_PLAN"] = "ready"
        self.start()
        wait_until("the engine page", lambda: self.reports.of("ready"))
        figs = os.path.join(self.root, "a", "b", "c", "figs")
        os.makedirs(figs)
        with open(os.path.join(figs, "Fig1.pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n")
        with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
            json.dump({"version": 1, "scripts": {"fig1.py": {"entry": "main", "stems": ["Fig1"]}}}, f)
        env = dict(self.env, QUORVEL_DESKTOP_APP=SHELL, QUORVEL_CONFIG_DIR=os.path.join(self.root, "qconfig"),
                   QUORVEL_DATA_DIR=os.path.join(self.root, "qdata"))
        r = subprocess.run([os.path.join(BUILD, "quorvel-cli"), "open", os.path.join(figs, "Fig1.pdf"), "--desktop",
                            "--render-wait", "0", "--json"], env=env, capture_output=True, timeout=PATIENCE)
        self.assertEqual(r.returncode, 0, r.stderr)
        launch = json.loads(r.stdout)["launch"]
        self.assertEqual((launch["app"], launch["argv"], launch["handoff"], launch["ready"], launch["pid"]),
                         (SHELL, [SHELL, "--open", figs, "--stem", "Fig1"], "forwarded", "forwarder_exited", None))
        opened = wait_until("the forwarded request", lambda: self.reports.of("open"))[0]["data"]
        self.assertEqual(opened, {"event": "quorvel:open", "payload": {
            "project": figs, "stem": "Fig1", "pick": None, "native": None}})
        self.assertIsNone(self.record(2))
        self.end_with_signal()

    def start_file_manager(self):
        """The stand-in file manager on this session bus; its calls are read back with shown()."""
        self.shown_path = os.path.join(self.root, "file-manager.jsonl")
        stub = subprocess.Popen([sys.executable, "-B", STUB, self.shown_path], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (stub.terminate(), stub.wait(), stub.stdout.close()))
        self.assertEqual(stub.stdout.readline().strip(), "ready")

    def shown(self):
        if not os.path.exists(self.shown_path):
            return []
        with open(self.shown_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_command_surface_from_the_engine_page(self):
        self.start_file_manager()
        exports = os.path.join(self.root, "exports 导出")
        project = os.path.join(self.root, "project")
        plain = os.path.join(self.root, "plain")
        for d in (exports, os.path.join(project, "d.py"), plain):
            os.makedirs(d)
        for f in (os.path.join(exports, n) for n in ("report..v2.pdf", "figure 1.pdf", "refuse-me.pdf")):
            open(f, "w").close()
        for n in ("b.py", "A.py", ".hidden.py", "c.PY"):
            open(os.path.join(project, n), "w").close()
        open(os.path.join(plain, "notes.txt"), "w").close()
        calls = [
            ["take_previous_exit", {}],
            ["reveal_export", {"dir": exports, "name": "report..v2.pdf"}],
            ["reveal_export", {"dir": os.path.join(self.root, "nowhere"), "name": "figure 1.pdf"}],
            ["reveal_export", {"dir": exports, "name": "missing.pdf"}],
            ["reveal_export", {"dir": exports, "name": "figure 1.pdf"}],
            ["reveal_export", {"dir": exports, "name": "refuse-me.pdf"}],
            ["reveal_project_dir", {"path": "project"}],
            ["reveal_project_dir", {"path": os.path.join(self.root, "nowhere")}],
            ["reveal_project_dir", {"path": os.path.join(plain, "notes.txt")}],
            ["reveal_project_dir", {"path": project}],
            ["reveal_project_dir", {"path": plain}],
            ["reveal_project_dir", {"path": 5}],
            ["host_integration", {"action": "status", "host": None, "projectRoot": None}],
            ["host_integration", {"action": "status", "host": 1}],
            ["set_menu_locale", {"locale": "en-US", "explicit": None}],
            ["show_app_menu", {"x": 10, "y": 20.5}],
            ["desktop_update_download", {"onEvent": "$channel"}],
            ["desktop_update_download", {"onEvent": "a text"}],
        ] + [[c, {}] for c in OWN_COMMANDS]
        self.env["FAKE_ENGINE_CALLS"] = json.dumps(calls)
        self.env["FAKE_ENGINE_PLAN"] = "ready"
        self.start()
        answers = wait_until("the engine page", lambda: self.reports.of("ready"))[0]["data"]["calls"]
        self.assertEqual(len(answers), len(calls))

        def ok(value=None):
            return {"ok": True, "value": value}

        def error(value):
            return {"ok": False, "value": value}

        def bad(key, command, why="missing required key"):
            return error("invalid args `%s` for command `%s`: %s" % (key, command, why))

        refused_uri = "file://" + urllib.parse.quote(os.path.join(exports, "refuse-me.pdf"))
        expected = [
            ok(None),
            error("非法文件名"),
            error("导出目录不存在"),
            error("文件不存在"),
            ok(None),
            error("GDBus.Error:org.quorvel.Test.Refused: the file manager refused " + refused_uri),
            error("not_absolute"),
            error("not_found"),
            error("not_a_directory"),
            ok(None),
            ok(None),
            bad("path", "reveal_project_dir", "expected a string"),
            error("bad_action"),
            bad("host", "host_integration", "expected a string"),
            ok(None),
            ok(None),
            error({"code": "no_pending_update", "attempts": []}),
            bad("onEvent", "desktop_update_download", "expected a message channel"),
        ]
        self.assertEqual(answers[:len(expected)], expected)

        # Every own command is known: the access table keeps the rescue page's
        # and the connect page's from the engine's page, the others answer.
        sweep = dict(zip(OWN_COMMANDS, answers[len(expected):]))
        refused = "Command %s not allowed by ACL"
        for c in OWN_COMMANDS:
            if c.startswith("rescue_") or c == "connect_remote":
                self.assertEqual(sweep[c], error(refused % c))
        self.assertEqual(sweep["screen_ppi"]["ok"], True)
        # The update sources are loopback addresses where nothing listens.
        check = sweep.pop("desktop_update_check")
        self.assertEqual(check["value"]["code"], "all_sources_failed", check)
        self.assertEqual(sorted((a["source"], a["stage"], a["kind"]) for a in check["value"]["attempts"]),
                         [("github", "check", "network"), ("mirror", "check", "network")])
        self.assertEqual({c: sweep[c] for c in OWN_COMMANDS if not c.startswith("rescue_")
                          and c not in ("connect_remote", "screen_ppi", "desktop_update_check")}, {
            "arm_close_guard": ok(None),
            "codex_integration": bad("action", "codex_integration"),
            "current_engine_exit": ok(None),
            "current_fullscreen": ok(False),
            "desktop_update_download": bad("onEvent", "desktop_update_download"),
            "desktop_update_install": bad("onEvent", "desktop_update_install"),
            "host_integration": bad("action", "host_integration"),
            "native_file_drop": ok(True),
            "resolve_close_request": bad("decision", "resolve_close_request"),
            "restart_engine": ok(False),
            "reveal_export": bad("dir", "reveal_export"),
            "reveal_project_dir": bad("path", "reveal_project_dir"),
            "set_menu_locale": bad("locale", "set_menu_locale"),
            "show_app_menu": bad("x", "show_app_menu"),
            "take_previous_exit": ok(None),
        })

        # The file manager was asked only when the checks passed: the file
        # selected in its folder, the project's first script, the folder
        # without scripts selected in its parent.
        def uri(path):
            return "file://" + urllib.parse.quote(path)
        self.assertEqual(self.shown(), [
            {"method": "ShowItems", "uris": [uri(os.path.join(exports, "figure 1.pdf"))], "startup_id": ""},
            {"method": "ShowItems", "uris": [refused_uri], "startup_id": ""},
            {"method": "ShowItems", "uris": [uri(os.path.join(project, "A.py"))], "startup_id": ""},
            {"method": "ShowItems", "uris": [uri(plain)], "startup_id": ""},
        ])
        self.assertIn("%E5%AF%BC%E5%87%BA", self.shown()[0]["uris"][0])
        self.end_with_signal()

    def marker(self):
        with open(os.path.join(self.root, "data", "com.quorvel.quorvel", "session-state.json"), "rb") as f:
            return f.read()

    def run_shell_until_ready(self, n):
        """Starts the shell; answers the n-th ready report of the run."""
        self.start()
        return wait_until("the engine page", lambda: self.reports.of("ready")[n - 1:])[0]

    def kill_shell(self):
        self.proc.kill()
        self.proc.wait(timeout=PATIENCE)

    def test_exit_marker_port_memory_and_safe_start_across_kills(self):
        # Launches: 1 and 2 serve; 3 is the restart after the engine's
        # death and fails; 4 and 5 serve.
        self.env["FAKE_ENGINE_PLAN"] = "ready,ready,exit3,ready"
        self.env["FAKE_ENGINE_CALLS"] = json.dumps([["take_previous_exit", {}], ["take_previous_exit", {}]])
        config = os.path.join(self.root, "config", "com.quorvel.quorvel")
        port_file = os.path.join(config, "desktop-port")

        def offered(n):
            return json.loads(self.record(n)["hello"])

        def port_of(report):
            return int(re.match(r"http://127\.0\.0\.1:(\d+)/", report["url"]).group(1))

        def running(exit=None):
            text = self.marker()
            started = json.loads(text)["started_at"]
            self.assertLessEqual(abs(started - time.time()), 120)
            body = '{"app":"0.21.1",%s"started_at":%d,"state":"running","v":1}\n' % (
                '"engine_exit":"%s",' % exit if exit else "", started)
            self.assertEqual(text, body.encode())
            return started

        # First start ever: no verdict; the file says running; the random
        # port the engine got is remembered.
        first = self.run_shell_until_ready(1)
        self.assertEqual(first["data"]["calls"], [{"ok": True, "value": None}] * 2)
        running()
        port = port_of(first)
        self.assertEqual(offered(1)["preferred_port"], port)
        self.assertNotIn("safe_start", offered(1))
        with open(port_file, "rb") as f:
            self.assertEqual(f.read(), b'{"misses":0,"port":%d}\n' % port)
        self.kill_shell()
        # Its engine ends with the end of its input, and frees the port.
        wait_until("the orphaned engine's end", lambda: not pid_alive(self.record(1)["pid"]))

        # After a kill -9 of the shell: app_unclean once. The same port is offered and got.
        second = self.run_shell_until_ready(2)
        self.assertEqual(second["data"]["calls"], [{"ok": True, "value": "app_unclean"}, {"ok": True, "value": None}])
        self.assertEqual(offered(2)["preferred_port"], port)
        self.assertEqual(port_of(second), port)
        started = running()
        # The engine is killed: the death is written down. The page's
        # restart fails (the rescue page shows its code): it stays recorded.
        os.kill(self.record(2)["pid"], signal.SIGKILL)
        exited = wait_until("the exit event", lambda: self.reports.of("engine-exited"))[0]["data"]
        self.assertEqual(exited["event"]["payload"], {"kind": "signal"})
        self.assertEqual(running("signal"), started)
        # (The restart's own answer never arrives: the rescue page replaces
        # the page that asked.)
        wait_until("the restart's launch", lambda: self.record(3))
        wait_until("the rescue page", lambda: count_near(screenshot("marker-rescue.png"), (0xC4, 0x44, 0x2A)) > 20)
        self.assertEqual(running("signal"), started)
        self.kill_shell()

        # The death left in the file is told once. A safe start asked for
        # within its 600 s is sent and the flag is gone.
        flag = os.path.join(config, "safe-start-once")
        with open(flag, "w") as f:
            f.write("%d\n" % int(time.time()))
        third = self.run_shell_until_ready(3)
        self.assertEqual(third["data"]["calls"], [{"ok": True, "value": "engine_exited"}, {"ok": True, "value": None}])
        self.assertIs(offered(4)["safe_start"], True)
        self.assertFalse(os.path.exists(flag))
        running()
        # An orderly end seals the file clean.
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        self.assertEqual(json.loads(self.marker())["state"], "clean")
        self.assertNotIn("engine_exit", json.loads(self.marker()))

        # A marker of another format gives no verdict and is replaced.
        with open(os.path.join(self.root, "data", "com.quorvel.quorvel", "session-state.json"), "w") as f:
            f.write('{"state":"running","v":1.0}')
        fourth = self.run_shell_until_ready(4)
        self.assertEqual(fourth["data"]["calls"], [{"ok": True, "value": None}] * 2)
        running()
        self.assertNotIn("safe_start", offered(5))
        self.assertEqual(offered(5)["preferred_port"], port)
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)

    def test_closing_the_window_ends_shell_and_engine(self):
        self.env["FAKE_ENGINE_PLAN"] = "ready-close"
        self.start()
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        self.assertEqual(len(self.reports.of("ready")), 1)
        self.assertTrue(os.path.exists(os.path.join(self.records, "launch-1.eof")))
        self.assertFalse(pid_alive(self.record(1)["pid"]))
        self.assertEqual(os.listdir(self.tmp), [])

    def test_armed_close_guard_asks_the_page_then_lets_the_window_close(self):
        self.env["FAKE_ENGINE_PLAN"] = "ready-guard"
        self.start()
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        self.assertEqual(self.reports.of("armed")[0]["data"], {"ok": True, "value": None})
        first, second = [r["data"] for r in self.reports.of("close-requested")]
        # The page was asked twice; it cancelled the first close, and an
        # unknown answer changed nothing.
        self.assertEqual(first["event"], {"event": "quorvel:close-requested", "payload": None})
        self.assertEqual(first["odd"], {"ok": False, "value": "未知的关窗答复：HOLD"})
        self.assertEqual(first["cancel"], {"ok": True, "value": None})
        self.assertEqual(second["n"], 2)
        # It left the second unanswered: the shell closed the window itself.
        self.output.flush()
        with open(self.output.name, encoding="utf-8", errors="replace") as f:
            self.assertIn("[close-guard] main 的前端未在 2s 内应答，放行关闭\n", f.read())
        self.assertTrue(os.path.exists(os.path.join(self.records, "launch-1.eof")))
        self.assertFalse(pid_alive(self.record(1)["pid"]))

    def test_splash_until_the_engine_answers_and_a_signal_during_the_launch(self):
        self.env["FAKE_ENGINE_PLAN"] = "silent"
        self.start()
        wait_until("the engine's start", lambda: self.record(1))
        # The splash page, drawn in its light colours with its heading and its
        # own window buttons, stands in the window while the engine starts.
        def splash_drawn():
            image = screenshot("splash.png")
            return (count_near(image, (0xF2, 0xF2, 0xEF), 3) > 500000 and count_near(image, (0x1A, 0x1A, 0x18)) > 20
                    and count_near(image, (0x4A, 0x4A, 0x45), 12) > 20)
        wait_until("the splash page", splash_drawn)
        # Ending the shell then ends the launch and its engine.
        self.end_with_signal()
        self.assertFalse(pid_alive(self.record(1)["pid"]))
        self.assertIsNone(self.record(2))

    def test_engine_that_cannot_start_shows_the_rescue_page(self):
        self.env["FAKE_ENGINE_PLAN"] = "exit3"
        self.start()
        wait_until("the engine's start", lambda: self.record(1))
        wait_until("the engine's end", lambda: not pid_alive(self.record(1)["pid"]))
        # The rescue page shows the failure code it asked the shell for, in red.
        image = wait_until("the failure code on the rescue page",
                           lambda: (lambda i: i if count_near(i, (0xC4, 0x44, 0x2A)) > 20 else None)(screenshot("rescue.png")))
        self.assertIsNotNone(image)
        with open(self.log, encoding="utf-8") as f:
            self.assertIn("giving up early", f.read())
        self.assertIsNone(self.record(2))
        self.end_with_signal()

    def test_real_engine_web_interface(self):
        self.start_real_engine()

        def log_text():
            if not os.path.exists(self.log):
                return ""
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()

        # The web interface signed in with the launch nonce and drew the project's figure.
        wait_until("the signed-in web interface", lambda: re.search(r"GET /api/render\?\S+ 200", log_text()))
        text = log_text()
        self.assertIn("POST /api/session/bootstrap 200", text)
        pid = int(re.search(r"desktop sidecar \S+ 127\.0\.0\.1:\d+ \(pid (\d+)", text).group(1))
        time.sleep(2)  # lets the interface paint before the picture; nothing is judged on time
        screenshot("real-engine.png")
        family = descendants(pid)
        self.end_with_signal()
        # Neither the engine nor anything it started is left.
        for p in [pid] + family:
            self.assertFalse(pid_alive(p), p)
        self.assertIn("stdin EOF", log_text())

    def test_a_page_whose_process_ends_is_loaded_again_and_signs_in(self):
        self.start_real_engine()

        def log_text():
            if not os.path.exists(self.log):
                return ""
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()

        def page_processes():
            found = []
            for p in descendants(self.proc.pid):
                try:
                    with open("/proc/%d/comm" % p) as f:
                        if f.read().strip() == "WebKitWebProces":
                            found.append(p)
                except OSError:
                    pass
            return found

        wait_until("the signed-in web interface", lambda: {"Show in file manager", "在文件管理器中显示"} & set(buttons()))
        read = log_text().count("GET /api/projects 200")
        before = page_processes()
        self.assertTrue(before)
        # The page's process dies as a crash of its graphics driver ends it.
        for p in before:
            os.kill(p, signal.SIGKILL)
        # The new page reads the open projects again: it is signed in.
        wait_until("the page signed in again", lambda: log_text().count("GET /api/projects 200") > read)
        wait_until("the page's controls again", lambda: {"Show in file manager", "在文件管理器中显示"} & set(buttons()))
        self.assertTrue(set(page_processes()).isdisjoint(before))
        with open(os.path.join(self.root, "shell.out"), encoding="utf-8", errors="replace") as f:
            self.assertIn("的页面进程已结束（crashed），重新载入页面", f.read())
        self.end_with_signal()

    def start_real_engine(self):
        """The shell with the real engine on a copy of the example project; the project's folder."""
        del self.env["QUORVEL_SIDECAR_EXE"]
        self.env.update(QUORVEL_CONFIG_DIR=os.path.join(self.root, "qconfig"),
                        QUORVEL_DATA_DIR=os.path.join(self.root, "qdata"), QUORVEL_NO_UPDATE_CHECK="1")
        figs = os.path.join(self.root, "figs")
        os.makedirs(figs)
        shutil.copy(EXAMPLE, figs)
        shutil.copy(EXAMPLE[:-3] + ".pdf", figs)
        self.start("--open", figs)
        return figs

    def test_real_engine_web_interface_desktop_controls(self):
        """The web interface's own desktop controls in the shell's window: the
        project folder shown in the file manager, and after the engine dies
        the page stays, says so, and restarts it."""
        self.start_file_manager()
        figs = self.start_real_engine()

        def log_text():
            if not os.path.exists(self.log):
                return ""
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()

        press("Show in file manager", "在文件管理器中显示")
        shown = wait_until("the file manager's call", self.shown)
        self.assertEqual(shown, [{"method": "ShowItems", "startup_id": "",
                                  "uris": ["file://" + urllib.parse.quote(os.path.join(os.path.realpath(figs), "line_plot.py"))]}])

        pid = int(wait_until("the engine's pid",
                             lambda: re.search(r"desktop sidecar \S+ 127\.0\.0\.1:\d+ \(pid (\d+)", log_text())).group(1))
        os.kill(pid, signal.SIGKILL)
        # The page is still there and offers the restart.
        press("Restart the engine", "重启引擎")
        screenshot("engine-restart-pressed.png")
        wait_until("the restarted engine's sign-in", lambda: log_text().count("POST /api/session/bootstrap 200") >= 2)
        second = int(wait_until("the new engine's pid", lambda: (lambda m: m[-1] if len(m) > 1 else None)(
            re.findall(r"desktop sidecar \S+ 127\.0\.0\.1:\d+ \(pid (\d+)", log_text()))))
        self.assertNotEqual(second, pid)
        self.assertTrue(pid_alive(second))
        # The new page has no engine-ended notice.
        wait_until("the new page's controls", lambda: "Show in file manager" in buttons() or "在文件管理器中显示" in buttons())
        self.assertFalse({"Restart the engine", "重启引擎"} & set(buttons()))
        self.end_with_signal()

    def test_real_engine_web_interface_reveals_an_export(self):
        """A file exported from the canvas in the shell's window is shown in
        the file manager by its own button."""
        self.start_file_manager()
        self.start_real_engine()
        press("Canvas", "画布")
        press("line_plot.pdf")
        press("Export…", "导出…")
        press("Export", "导出")
        press("Show in folder", "在文件夹中显示")
        shown = wait_until("the file manager's call", self.shown)
        self.assertEqual(len(shown), 1, shown)
        self.assertEqual(shown[0]["method"], "ShowItems")
        self.assertEqual(len(shown[0]["uris"]), 1, shown)
        uri = shown[0]["uris"][0]
        self.assertTrue(uri.startswith("file:///"), uri)
        exported = urllib.parse.unquote(uri[len("file://"):])
        # The file shown is the exported one, where the export put it.
        self.assertTrue(os.path.isfile(exported), exported)
        with open(exported, "rb") as f:
            self.assertEqual(f.read(5), b"%PDF-")
        screenshot("export-revealed.png")
        self.end_with_signal()


if __name__ == "__main__":
    unittest.main()
