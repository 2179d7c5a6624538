"""The desktop shell's periphery on a virtual display: its application menu
popped up at the page's menu button and driven with keys (xdotool), in
both languages; the remote window opened from the menu, its connect page
and the version probe against small loopback servers, then another engine
in it with the menu as its menu bar; files dropped from a small GTK drag
source; the AI host calls through a stand-in quorvel-cli; and the crash
dump left by a SIGSEGV. Screenshots are kept in
<build>/shell-test-artifacts. Run under xvfb_session.py and dbus-run-session."""
import http.server
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import threading
import time
import unittest
import urllib.parse

from shellharness import (BUILD, EXAMPLE, FAKE, PATIENCE, ShellCase, atspi, count_near, drag, keys, menu_labels, nodes,
                          pid_alive, screenshot, start_server_engine, wait_until)

HERE = os.path.dirname(os.path.abspath(__file__))

MENU_ZH = ["文件", "编辑", "显示", "帮助"]
MENU_EN = ["File", "Edit", "View", "Help"]
FILE_ZH = ["打开项目…", "连接远程实例…", "保存排版", "另存为新排版…", "导出…", "关闭窗口", "设置…", "退出"]
FILE_EN = ["Open Project…", "Connect to Remote Instance…", "Save Layout", "Save Layout As…", "Export…",
           "Close Window", "Settings…", "Quit"]
HELP_EN = ["Keyboard Shortcuts", "Documentation", "Report an Issue…", "Export Diagnostics…", "Check for Updates…",
           "About Quorvel"]


def opened(top, index, items):
    """The shown labels with the submenu of top[index] open."""
    return top[:index + 1] + items + top[index + 1:]


def port_of(url):
    return urllib.parse.urlparse(url).port


class VersionServer(http.server.ThreadingHTTPServer):
    """GET /api/version as one kind of server answers it."""

    def __init__(self, status, body, content_type="application/json"):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()
        del outer


class SilentServer:
    """Accepts connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class ShellPeripheryTest(ShellCase):
    def setUp(self):
        super().setUp()
        self.config = os.path.join(self.root, "config", "com.quorvel.quorvel")
        # The user's default browser: records the addresses it is asked to open.
        self.opened = os.path.join(self.root, "browser.jsonl")
        browser = os.path.join(self.root, "browser.py")
        with open(browser, "w") as f:
            f.write("#!%s\nimport json, sys\nwith open(%r, 'a') as f:\n    f.write(json.dumps(sys.argv[1:]) + '\\n')\n"
                    % (sys.executable, self.opened))
        os.chmod(browser, 0o700)
        apps = os.path.join(self.root, "data", "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test Browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % browser)
        os.makedirs(os.path.join(self.root, "config"), exist_ok=True)
        with open(os.path.join(self.root, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n"
                    "x-scheme-handler/http=test-browser.desktop\n")
        self.env["FAKE_ENGINE_PLAN"] = "ready"

    def browser_calls(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return [json.loads(line) for line in f]

    def start_ready(self):
        """Starts the shell; answers the port of the main window's engine page."""
        self.start()
        ready = wait_until("the engine page", lambda: self.reports.of("ready"))[0]
        return port_of(ready["url"])

    def menu_locale_file(self):
        with open(os.path.join(self.config, "menu-locale"), "rb") as f:
            return f.read()

    def popup(self, port, expected):
        self.assertEqual(self.reports.call(port, "show_app_menu", {"x": 40, "y": 12}), {"ok": True, "value": None})
        wait_until("the popup menu", lambda: menu_labels() == expected)

    def test_menu_pops_up_in_both_languages_and_hands_picks_to_the_page(self):
        port = self.start_ready()
        self.reports.listen(port, "quorvel:menu")
        self.popup(port, MENU_ZH)
        # Drawn over the page at the button's position.
        self.assertGreater(count_near(screenshot("menu-zh.png").crop((30, 0, 400, 200)), (255, 255, 255), 16), 5000)
        keys("Down", "Right")
        wait_until("the File submenu", lambda: menu_labels() == opened(MENU_ZH, 0, FILE_ZH))
        screenshot("menu-zh-file.png")
        # File → Save Layout: the page gets the item's id.
        keys("Down", "Down", "Return")
        wait_until("the pick", lambda: self.reports.events(port, "quorvel:menu") == ["menu-save"])
        wait_until("the menu closed", lambda: menu_labels() == [])

        # Edit → Cut is the framework's: no event.
        self.popup(port, MENU_ZH)
        keys("Down", "Down", "Right", "Down", "Down", "Return")
        wait_until("the menu closed", lambda: menu_labels() == [])

        # English: the file and the menu follow; the language stays unmarked.
        self.assertEqual(self.reports.call(port, "set_menu_locale", {"locale": "en_GB"}), {"ok": True, "value": None})
        self.assertEqual(self.menu_locale_file(), b"en-US\n")
        self.assertEqual(self.reports.call(port, "set_menu_locale", {"locale": "de"}),
                         {"ok": False, "value": "不支持的语言：de"})
        self.assertEqual(self.reports.call(port, "set_menu_locale", {"locale": "en-US", "explicit": True}),
                         {"ok": True, "value": None})
        self.assertEqual(self.menu_locale_file(), b"en-US\nexplicit\n")
        self.popup(port, MENU_EN)
        self.assertGreater(count_near(screenshot("menu-en.png").crop((30, 0, 400, 200)), (255, 255, 255), 16), 5000)
        keys("Down", "Right")
        wait_until("the File submenu", lambda: menu_labels() == opened(MENU_EN, 0, FILE_EN))
        screenshot("menu-en-file.png")
        keys("Left", "Up", "Right")
        wait_until("the Help submenu", lambda: menu_labels() == opened(MENU_EN, 3, HELP_EN))
        # Help → Documentation opens the repository's page in the browser.
        keys("Down", "Return")
        wait_until("the browser", lambda: self.browser_calls() == [["https://github.com/Quorvel/Quorvel#readme"]])
        # Help → About Quorvel is the framework's: the product's details, no event.
        self.popup(port, MENU_EN)
        keys("Up", "Right", "Up", "Return")
        Atspi = atspi()
        about = wait_until("the About box", lambda: nodes((Atspi.Role.DIALOG,)))
        labels = [n.get_name() for n in nodes((Atspi.Role.LABEL,))]
        for text in ("Quorvel", "0.21.1", "Figure layout and parametric plot editing for papers"):
            self.assertTrue(any(text in label for label in labels), (text, labels))
        screenshot("about.png")
        keys("Escape")
        wait_until("the About box closed", lambda: not nodes((Atspi.Role.DIALOG,)))
        del about
        # View → Fit Canvas.
        self.popup(port, MENU_EN)
        keys("Down", "Down", "Down", "Right", "Down", "Down", "Down", "Return")
        wait_until("the pick", lambda: self.reports.events(port, "quorvel:menu") == ["menu-save", "menu-zoom-fit"])

        # File → Quit ends the shell as closing it does, and sends nothing.
        self.popup(port, MENU_EN)
        keys("Down", "Right", "Up", "Return")
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        self.assertEqual(self.reports.events(port, "quorvel:menu"), ["menu-save", "menu-zoom-fit"])
        self.assertTrue(os.path.exists(os.path.join(self.records, "launch-1.eof")))


    def frame_names(self):
        Atspi = atspi()
        return [n.get_name() for n in nodes((Atspi.Role.FRAME,))]

    def status_text(self):
        """The connect page's status line."""
        Atspi = atspi()
        for n in nodes((Atspi.Role.STATUS_BAR,)):
            return Atspi.Text.get_text(n, 0, -1)
        return None

    def connect_with(self, url):
        """Types the address into the connect page and submits it with Enter."""
        keys("ctrl+a", "BackSpace")
        subprocess.run(["xdotool", "type", "--delay", "15", url], check=True, timeout=PATIENCE)
        keys("Return")

    def start_remote_engine(self):
        """Another engine, as the user runs it elsewhere: the fake engine on a
        port of its own. Answers its port."""
        records = os.path.join(self.root, "rec-remote")
        os.makedirs(records)
        handshake = os.path.join(self.root, "remote-handshake.json")
        env = dict(self.env, FAKE_ENGINE_DIR=records, QUORVEL_DESKTOP_HANDSHAKE=handshake, FAKE_ENGINE_PLAN="ready")
        env.pop("FAKE_ENGINE_CALLS", None)
        proc = subprocess.Popen([FAKE], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=env)
        proc.stdin.write(b'{"preferred_port":0}\n')
        proc.stdin.flush()

        def stop():
            proc.stdin.close()
            proc.wait(timeout=PATIENCE)
        self.addCleanup(stop)

        def port():
            try:
                with open(handshake) as f:
                    return json.load(f).get("port")
            except (OSError, ValueError):
                return None
        return wait_until("the remote engine", port)

    def test_remote_window_connects_to_another_engine(self):
        port = self.start_ready()
        # File → Connect to Remote Instance…
        self.popup(port, MENU_ZH)
        keys("Down", "Right", "Down", "Return")
        wait_until("the connect window", lambda: "Quorvel — 连接远程实例" in self.frame_names())
        wait_until("the connect page", lambda: self.status_text() == "")
        screenshot("connect-page.png")
        # The menu again brings the same window to the front; no second one.
        self.popup(port, MENU_ZH)
        keys("Down", "Right", "Down", "Return")
        wait_until("the menu closed", lambda: menu_labels() == [])
        self.assertEqual(self.frame_names().count("Quorvel — 连接远程实例"), 1)

        old = VersionServer(200, json.dumps({"version": "0.19.0"}))
        missing = VersionServer(404, "<h1>Not Found</h1>", "text/html")
        page = VersionServer(200, "<!DOCTYPE html><html><body>hello</body></html>", "text/html")
        silent = SilentServer()
        self.addCleanup(silent.close)
        for server in (old, missing, page):
            self.addCleanup(server.server_close)
            self.addCleanup(server.shutdown)
        closed = free_port()
        cases = [
            ("http://localhost:5089/#dnonce=x",
             "地址必须是 127.0.0.1（不是 localhost 或服务器的地址）：Quorvel 只在本机回环上接受连接，远程访问请用 ssh -L 转发。"),
            ("https://127.0.0.1:5089/#dnonce=x",
             "这不是一个登录地址。请粘贴服务器上 quorvel-cli --no-browser 打印的那一行（以 http://127.0.0.1: 开头）。"),
            ("http://127.0.0.1:5089/", "地址里缺少 #dnonce=… 登录口令。请复制完整的一行。"),
            ("http://127.0.0.1:%d/#dnonce=x" % port, "这是本机 Quorvel 自己的地址，直接用主窗口就好。"),
            ("http://127.0.0.1:%d/#dnonce=x" % old.port,
             "服务器上的 Quorvel 版本太旧，不支持在桌面版里连接。请在服务器上升级：pip install -U quorvel"),
            ("  http://127.0.0.1:%d/#dnonce=x" % missing.port,
             "127.0.0.1:%d 上有程序在监听，但不是 Quorvel。请检查 ssh -L 转发的端口。" % missing.port),
            ("http://127.0.0.1:%d/#dnonce=x" % page.port,
             "127.0.0.1:%d 上有程序在监听，但不是 Quorvel。请检查 ssh -L 转发的端口。" % page.port),
            ("http://127.0.0.1:%d/#dnonce=x" % closed,
             "连不上 127.0.0.1:%d。请确认 ssh -L 还连着，且两边端口相同；再确认服务器上的 Quorvel 在运行。" % closed),
            # Accepts and never answers: the probe gives up after its read time-out.
            ("http://127.0.0.1:%d/#dnonce=x" % silent.port,
             "127.0.0.1:%d 上有程序在监听，但不是 Quorvel。请检查 ssh -L 转发的端口。" % silent.port),
        ]
        for url, message in cases:
            self.connect_with(url)
            wait_until("the answer to " + url, lambda: self.status_text() == message)
        screenshot("connect-page-refused.png")

        # The language the user chose goes along to the other engine.
        self.assertEqual(self.reports.call(port, "set_menu_locale", {"locale": "en-US", "explicit": True}),
                         {"ok": True, "value": None})
        remote = self.start_remote_engine()
        self.connect_with("http://127.0.0.1:%d/#dnonce=remote-Nonce_1" % remote)
        there = wait_until("the remote engine's page",
                           lambda: [r for r in self.reports.of("ready") if port_of(r["url"]) == remote])[0]
        self.assertEqual(there["url"], "http://127.0.0.1:%d/?lang=en-US#dnonce=remote-Nonce_1" % remote)
        self.assertIs(there["data"]["remote"], True)
        wait_until("the window's new title",
                   lambda: "Quorvel — Remote Instance (127.0.0.1:%d)" % remote in self.frame_names())
        # Its page may call what the remote window may, and nothing else.
        self.assertEqual(self.reports.call(remote, "show_app_menu", {"x": 1, "y": 1}),
                         {"ok": False, "value": "Command show_app_menu not allowed by ACL"})
        self.assertEqual(self.reports.call(remote, "connect_remote", {"url": "http://127.0.0.1:1/#dnonce=x"}),
                         {"ok": False, "value": "Command connect_remote not allowed by ACL"})

        # Its menu bar: File → Save Layout goes to the focused remote window only.
        self.reports.listen(port, "quorvel:menu")
        self.reports.listen(remote, "quorvel:menu")
        keys("F10")
        wait_until("the menu bar's File menu", lambda: "Save Layout" in menu_labels())
        screenshot("remote-menu-bar.png")
        keys("Down", "Down", "Down", "Return")
        wait_until("the pick", lambda: self.reports.events(remote, "quorvel:menu") == ["menu-save"])
        self.assertEqual(self.reports.events(port, "quorvel:menu"), [])

        # An outside link opens in the browser; another loopback page is refused; the window stays.
        self.reports.answer(self.reports.queue(remote, {"op": "go", "url": "https://example.org/guide"}))
        wait_until("the browser", lambda: self.browser_calls() == [["https://example.org/guide"]])
        self.reports.answer(self.reports.queue(remote, {"op": "go", "url": "http://127.0.0.1:%d/" % port}))
        # The page is still there and answers.
        self.reports.listen(remote, "quorvel:close-requested")
        self.assertEqual(len([r for r in self.reports.of("ready") if port_of(r["url"]) == remote]), 1)
        self.assertEqual(len([r for r in self.reports.of("ready") if port_of(r["url"]) == port]), 1)

        # File → Close Window closes it; the menu then opens a new connect window.
        keys("F10", "Down", "Up", "Up", "Up", "Return")
        wait_until("the remote window closed", lambda: len(self.frame_names()) == 1)
        self.popup(port, MENU_EN)
        keys("Down", "Right", "Down", "Return")
        wait_until("a new connect window", lambda: "Quorvel — Connect to Remote Instance" in self.frame_names())
        self.end_with_signal()


    def drag(self, paths, to=(600, 400)):
        drag(paths, to)

    def test_remote_window_signs_in_to_a_real_engine_started_with_no_browser(self):
        """The road of a user with a server: the engine started there with
        --no-browser prints its login address, which is pasted into the
        connect page; the window then shows that engine's web interface."""
        figs = os.path.join(self.root, "server-figs")
        os.makedirs(figs)
        shutil.copy(EXAMPLE, figs)
        shutil.copy(EXAMPLE[:-3] + ".pdf", figs)
        engine_port, address, printed = start_server_engine(self, figs, dict(
            self.env, QUORVEL_CONFIG_DIR=os.path.join(self.root, "server-config"),
            QUORVEL_DATA_DIR=os.path.join(self.root, "server-data"), QUORVEL_NO_UPDATE_CHECK="1"))

        port = self.start_ready()
        self.assertEqual(self.reports.call(port, "set_menu_locale", {"locale": "en-US", "explicit": True}),
                         {"ok": True, "value": None})
        self.popup(port, MENU_EN)
        keys("Down", "Right", "Down", "Return")
        wait_until("the connect window", lambda: "Quorvel — Connect to Remote Instance" in self.frame_names())
        wait_until("the connect page", lambda: self.status_text() == "")
        self.connect_with(address)
        wait_until("the web interface signed in", lambda: "POST /api/session/bootstrap 200" in printed())
        wait_until("the window's new title",
                   lambda: "Quorvel — Remote Instance (127.0.0.1:%d)" % engine_port in self.frame_names())
        Atspi = atspi()
        wait_until("the interface's canvas button",
                   lambda: "Canvas" in [n.get_name() for n in nodes((Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON))])
        screenshot("remote-real-engine.png")
        self.end_with_signal()

    def test_files_dropped_on_the_window_get_their_verdict(self):
        port = self.start_ready()
        self.assertEqual(self.reports.call(port, "native_file_drop"), {"ok": True, "value": True})
        self.reports.listen(port, "quorvel:file-drop")
        work = os.path.join(self.root, "drops 拖放")
        os.makedirs(os.path.join(work, "project"))
        for name in ("plot.R", "data.csv", "analysis.py", "notes.txt", "fig.m", "Fig.M"):
            with open(os.path.join(work, name), "w") as f:
                f.write("x\n")

        def at(*names):
            return [os.path.join(work, n) for n in names]

        def verdicts(n):
            return wait_until("%d verdicts" % n, lambda: (lambda v: v if len(v) >= n else None)(
                self.reports.events(port, "quorvel:file-drop")))

        self.drag(at("plot.R", "data.csv", "analysis.py"))
        self.assertEqual(verdicts(1), [{"kind": "script", "folder": work, "script": os.path.join(work, "analysis.py"),
                                        "name": "analysis.py", "ignored": 2}])
        # The page had its own drop event. (This WebKit gives a page no file
        # objects for a drop from another program: the paths come from the
        # shell alone.)
        self.assertIn("text/uri-list", self.reports.of("dom-drop")[0]["data"]["types"])
        screenshot("dropped.png")
        self.drag(at("project", "notes.txt"))
        self.drag(at("fig.m"))
        # Messages without a drop of their own, and one posted as an object: nothing.
        for message in ('{"quorvel":"file-drop"}', {"quorvel": "file-drop"}):
            self.reports.answer(self.reports.queue(port, {"op": "post", "message": message}))
        self.drag(at("Fig.M"))
        self.assertEqual(verdicts(4)[1:], [
            {"kind": "folder", "folder": os.path.join(work, "project"), "name": "project", "ignored": 1},
            {"kind": "foreign_script", "folder": work, "script": os.path.join(work, "fig.m"), "name": "fig.m",
             "ignored": 0},
            {"kind": "unsupported", "name": "Fig.M"},
        ])
        self.assertEqual(len(self.reports.of("dom-drop")), 4)
        self.end_with_signal()


    def test_ai_host_calls_run_quorvel_cli_and_answer_its_json_line(self):
        argv_log = os.path.join(self.root, "cli-argv.jsonl")
        cli = os.path.join(self.root, "bin", "quorvel-cli")
        os.makedirs(os.path.dirname(cli))
        with open(cli, "w") as f:
            f.write("#!%s\n" % sys.executable + textwrap.dedent("""\
                import json, sys
                args = sys.argv[1:]
                with open(%r, "a") as f:
                    f.write(json.dumps(args) + "\\n")
                if args[:2] == ["hosts", "sync"]:
                    print("usage: quorvel-cli hosts [-h] {list,sync,connect,disconnect}", file=sys.stderr)
                    sys.exit(2)
                if args[:2] == ["hosts", "list"]:
                    print('{"ok": tru')
                    sys.exit(0)
                if args[:2] == ["hosts", "connect"]:
                    print("checking " + args[2] + "…")
                    answer = {"ok": False, "host": args[2], "action": "connect", "state": "not_installed",
                              "error_code": "host_not_installed", "project_root": args[4]}
                    sys.stdout.write("  " + json.dumps(answer, ensure_ascii=False) + "\\r\\n")
                    print(json.dumps({"ok": True}))
                    sys.exit(1)
                print(json.dumps({"ok": True, "action": args[1], "steps": [], "summary": {"engine": "就绪"}},
                                 ensure_ascii=False))
                """ % argv_log))
        os.chmod(cli, 0o700)
        self.env["QUORVEL_CLI_EXE"] = cli
        port = self.start_ready()

        def call(command, args):
            return self.reports.call(port, command, args)

        self.assertEqual(call("host_integration", {"action": "connect", "host": "cursor", "projectRoot": "/p q"}),
                         {"ok": True, "value": {"ok": False, "host": "cursor", "action": "connect",
                                                "state": "not_installed", "error_code": "host_not_installed",
                                                "project_root": "/p q"}})
        self.assertEqual(call("host_integration", {"action": "list", "host": "codex"}), {"ok": False, "value": "bad_args"})
        self.assertEqual(call("host_integration", {"action": "connect", "host": "Cursor"}),
                         {"ok": False, "value": "bad_host"})
        self.assertEqual(call("host_integration", {"action": "disconnect", "host": None}),
                         {"ok": False, "value": "bad_args"})
        self.assertEqual(call("codex_integration", {"action": "uninstall"}), {"ok": False, "value": "bad_action"})
        self.assertEqual(call("codex_integration", {"action": "doctor"}),
                         {"ok": True, "value": {"ok": True, "action": "doctor", "steps": [], "summary": {"engine": "就绪"}}})
        self.assertEqual(call("host_integration", {"action": "sync"}), {"ok": False, "value": "bad_output"})
        broken = call("host_integration", {"action": "list"})
        self.assertIs(broken["ok"], False)
        self.assertNotIn(broken["value"], ("", "bad_output"))
        with open(argv_log) as f:
            self.assertEqual([json.loads(line) for line in f], [
                ["hosts", "connect", "cursor", "--project-root", "/p q", "--json"],
                ["codex", "doctor", "--json"],
                ["hosts", "sync", "--json"],
                ["hosts", "list", "--json"],
            ])
        # Without the program: cli_not_found.
        os.remove(cli)
        self.assertEqual(call("codex_integration", {"action": "install"}), {"ok": False, "value": "cli_not_found"})
        self.end_with_signal()

    def test_a_crash_leaves_a_dump_without_memory_and_old_dumps_are_pruned(self):
        dumps = os.path.join(self.root, "data", "CrashDumps")

        def no_core():
            import resource
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        self.start(preexec_fn=no_core)
        wait_until("the engine page", lambda: self.reports.of("ready"))
        nonce = json.loads(self.record(1)["hello"])["nonce"]
        # The folder was made at start, for this user only.
        self.assertEqual(stat.S_IMODE(os.stat(dumps).st_mode), 0o700)
        pid = self.proc.pid
        os.kill(pid, signal.SIGSEGV)
        # It still dies of its signal.
        self.assertEqual(self.proc.wait(timeout=PATIENCE), -signal.SIGSEGV)
        names = os.listdir(dumps)
        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], r"^Quorvel\.exe\.%d\.\d+\.dmp$" % pid)
        path = os.path.join(dumps, names[0])
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            dump = f.read()
        lines = dump.decode("ascii").splitlines()
        self.assertEqual(lines[:3], ["quorvel-crash-dump 1", "signal 11", "code 0"])
        self.assertEqual(lines[3], "address 0x0")
        self.assertRegex(lines[4], r"^thread \d+$")
        self.assertTrue(lines[5:] and all(re.match(r"^frame 0x[0-9a-f]+$", l) for l in lines[5:]), lines)
        # No memory: the launch nonce is nowhere in it.
        self.assertNotIn(nonce.encode(), dump)
        # Its engine ends with the end of its input.
        wait_until("the orphaned engine's end", lambda: not pid_alive(self.record(1)["pid"]))
        # What a crash cannot clean up: the private folder of its handshake,
        # named after the shell that crashed; the next start sweeps it.
        leftover = os.listdir(self.tmp)
        self.assertEqual([n for n in leftover if n.startswith("quorvel-shell-")], leftover)
        self.assertTrue(leftover)

        # Seven older dumps and names that are not the shell's: at the next
        # start the five newest dumps remain, the crash's among them.
        now = time.time()
        older = ["Quorvel.exe.%d.%d.dmp" % (100 + i, 1000 + i) for i in range(6)] + ["Quorvel.exe.99.dmp"]
        for i, name in enumerate(older):
            with open(os.path.join(dumps, name), "w") as f:
                f.write("old")
            os.utime(os.path.join(dumps, name), (now - 3600 * (i + 1), now - 3600 * (i + 1)))
        others = ["Quorvel.exe.1.2.3.dmp", "Quorvel.exe.1a.dmp", "quorvel.exe.1.2.dmp", "notes.txt"]
        for name in others:
            with open(os.path.join(dumps, name), "w") as f:
                f.write("keep")
            os.utime(os.path.join(dumps, name), (now - 86400 * 30, now - 86400 * 30))
        self.start(preexec_fn=no_core)
        wait_until("the engine page again", lambda: self.reports.of("ready")[1:])
        self.assertEqual(sorted(os.listdir(dumps)), sorted([names[0]] + older[:4] + others))
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    unittest.main()
