"""The browser-mode engine over loopback: start-up, session security,
errors, the events stream, and a second start on a served port."""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time
import unittest

from engine import Engine, free_port
from harness import CLI, SOURCE_ROOT, EngineTestCase


class BrowserModeTest(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.engine = Engine(self.env).wait_ready()

    def tearDown(self):
        self.engine.stop()
        super().tearDown()

    def test_banner_credential_file_and_clean_exit(self):
        e = self.engine
        self.assertEqual(e.port, e.requested_port)
        self.assertRegex(e.nonce, r"^[A-Za-z0-9_-]{43}$")
        path = os.path.join(self.data_dir, "session", "port-%d.json" % e.port)
        st = os.stat(path)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        with open(path) as f:
            cred = json.load(f)
        self.assertEqual(list(cred), ["port", "pid", "secret", "created"])
        self.assertEqual(cred["pid"], e.proc.pid)
        self.assertNotEqual(cred["secret"], e.nonce)
        self.assertEqual(e.lines[-1], "  按 Ctrl+C 停止 Quorvel。")
        self.assertEqual(e.stop(signal.SIGINT), 0)
        self.assertFalse(os.path.exists(path))

    def test_version_is_public_and_not_cached(self):
        status, body, resp = self.engine.json("GET", "/api/version")
        self.assertEqual(status, 200)
        self.assertEqual(body["version"], "0.21.1")
        self.assertIn("build", body)
        self.assertEqual(body["features"][0], "desktop-remote-window")
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")

    def test_host_and_origin_checks(self):
        e = self.engine
        cases = [
            ("/api/version", {"host": "localhost:%d" % e.port}, 403, "bad_host"),
            ("/", {"host": "localhost:%d" % e.port}, 403, "bad_host"),
            ("/api/version", {"host": "127.0.0.1:1"}, 403, "bad_host"),
            ("/api/version", {"headers": {"Origin": "http://127.0.0.1:1"}}, 403, "bad_origin"),
            ("/api/version", {"headers": {"Origin": "null"}}, 403, "bad_origin"),
            ("/api/version", {"headers": {"Origin": "http://127.0.0.1:%d" % e.port}}, 200, None),
            ("/api/session/ping", {}, 401, "session_auth_required"),
            ("/api/events", {}, 401, "session_auth_required"),
        ]
        for path, kw, status, code in cases:
            with self.subTest(path=path, kw=kw):
                got, body, _ = e.json("GET", path, **kw)
                self.assertEqual(got, status, body)
                if code:
                    self.assertEqual(body["code"], code)

    def test_nonce_redeemed_once_for_a_strict_cookie(self):
        e = self.engine
        status, body, _ = e.json("POST", "/api/session/bootstrap", body={"nonce": "wrong"})
        self.assertEqual((status, body["code"]), (403, "bad_nonce"))
        status, body, resp = e.json("POST", "/api/session/bootstrap", body={"nonce": e.nonce})
        self.assertEqual(status, 200)
        self.assertEqual(body, {"ok": True})
        cookie = resp.getheader("Set-Cookie")
        for part in ("quorvel_session=", "HttpOnly", "SameSite=Strict", "Path=/", "Max-Age=2592000"):
            self.assertIn(part, cookie)
        self.assertNotIn("Secure", cookie)
        status, body, _ = e.json("POST", "/api/session/bootstrap", body={"nonce": e.nonce})
        self.assertEqual((status, body["code"]), (403, "bad_nonce"))
        jar = cookie.split(";", 1)[0]
        status, body, _ = e.json("GET", "/api/session/ping", headers={"Cookie": jar})
        self.assertEqual((status, body), (200, {"ok": True}))
        status, body, _ = e.json("GET", "/api/session/ping", headers={"Cookie": "quorvel_session=forged"})
        self.assertEqual(status, 401)

    def test_local_secret_and_relaunch_nonce(self):
        e = self.engine
        with open(os.path.join(self.data_dir, "session", "port-%d.json" % e.port)) as f:
            secret = json.load(f)["secret"]
        status, _, _ = e.json("GET", "/api/session/ping", headers={"X-Quorvel-Auth": secret})
        self.assertEqual(status, 200)
        status, body, _ = e.json("POST", "/api/session/relaunch", body={"secret": "nope"})
        self.assertEqual((status, body["code"]), (403, "bad_secret"))
        status, body, _ = e.json("POST", "/api/session/relaunch", body={"secret": secret})
        self.assertEqual(status, 200)
        status, _, _ = e.json("POST", "/api/session/bootstrap", body={"nonce": body["nonce"]})
        self.assertEqual(status, 200)

    def log_text_once_it_holds(self, marker):
        """The engine's log once a line with the marker reached it (bounded)."""
        log = os.path.join(self.data_dir, "cache", "app.log")
        deadline = time.time() + 30
        text = ""
        while time.time() < deadline and marker not in text:
            time.sleep(0.1)
            with open(log, encoding="utf-8") as f:
                text = f.read()
        return text

    def test_the_access_log_masks_secrets_in_queries(self):
        e = self.engine
        with open(os.path.join(self.data_dir, "session", "port-%d.json" % e.port)) as f:
            secret = json.load(f)["secret"]
        quoted = secret.replace("-", "%2D")
        for path in ("/api/session/ping?secret=" + secret, "/api/session/ping?x=1&auth=" + quoted + "&y=2",
                     "/api/session/ping?anything=" + secret, "/api/session/ping?token=t0ps3cret"):
            e.json("GET", path, headers={"X-Quorvel-Auth": secret})
        e.json("GET", "/api/session/ping?marker=after-secrets", headers={"X-Quorvel-Auth": secret})
        text = self.log_text_once_it_holds("after-secrets")
        self.assertIn("marker=after-secrets", text)
        for leaked in (secret, quoted, "t0ps3cret"):
            self.assertNotIn(leaked, text)
        self.assertIn("/api/session/ping?x=1&auth=***&y=2", text)

    def test_the_access_log_masks_a_relaunch_nonce_in_the_path(self):
        # An address whose "#" reached the engine encoded carries the nonce
        # in its path or its query: neither is written to the log.
        e = self.engine
        with open(os.path.join(self.data_dir, "session", "port-%d.json" % e.port)) as f:
            secret = json.load(f)["secret"]
        nonces = []
        for _ in range(3):
            status, body, _ = e.json("POST", "/api/session/relaunch", body={"secret": secret})
            self.assertEqual(status, 200)
            nonces.append(body["nonce"])
        e.json("GET", "/%23dnonce=" + nonces[0])
        e.json("GET", "/?pick=fig.py%23dnonce%3D" + nonces[1])
        e.json("GET", "/api/native/pending/" + nonces[2], headers={"X-Quorvel-Auth": secret})
        e.json("GET", "/api/session/ping?marker=after-nonces", headers={"X-Quorvel-Auth": secret})
        text = self.log_text_once_it_holds("after-nonces")
        self.assertIn("marker=after-nonces", text)
        for leaked in nonces:
            self.assertNotIn(leaked, text)
        # The nonces were never redeemed: still live, still masked.
        status, _, _ = e.json("POST", "/api/session/bootstrap", body={"nonce": nonces[2]})
        self.assertEqual(status, 200)

    def test_bad_input_table(self):
        e = self.engine
        jar = e.sign_in()
        cases = [
            ("POST", "/api/session/bootstrap", b"{not json", {}, 403, "bad_nonce"),
            ("POST", "/api/session/bootstrap", b'{"nonce": 5}', {}, 403, "bad_nonce"),
            ("POST", "/api/session/relaunch", b"[]", {}, 403, "bad_secret"),
            ("GET", "/api/no-such-route", None, {"Cookie": jar}, 404, "not_found"),
            ("GET", "/api/nope", None, {"Cookie": jar}, 404, "not_found"),
            ("GET", "/api/native/pending/a/b", None, {"Cookie": jar}, 404, "not_found"),
            ("GET", "/api/native/pending/..%2F" + "ab" * 16, None, {"Cookie": jar}, 404, "not_found"),
            ("DELETE", "/api/version", None, {"Cookie": jar}, 405, "method_not_allowed"),
            ("GET", "/no-such-page", None, {"Cookie": jar}, 404, None),
            ("POST", "/api/session/bootstrap", b"x" * (65 * 1024 * 1024), {}, 413, None),
        ]
        for method, path, body, headers, status, code in cases:
            with self.subTest(method=method, path=path):
                try:
                    got, parsed, resp = e.json(method, path, body=body, headers=headers, timeout=30)
                except (ConnectionError, http.client.HTTPException) as exc:
                    # A server may close the connection on an oversized body.
                    self.assertEqual(status, 413, exc)
                    continue
                self.assertEqual(got, status, parsed)
                if code:
                    self.assertEqual(parsed["code"], code)
                elif status != 413:
                    self.assertIn("text/html", resp.getheader("Content-Type"))

    def test_events_stream_framing(self):
        e = self.engine
        jar = e.sign_in()
        for answers in (False, True):
            with self.subTest(answers=answers):
                sock = socket.create_connection(("127.0.0.1", e.port), timeout=10)
                path = "/api/events?answers=1" if answers else "/api/events"
                sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n\r\n" % (path, e.port, jar)).encode())
                data = b""
                want = b"stream.hello" if answers else b": connected"
                while want not in data or (answers and b"}\n\n" not in data.split(b"stream.hello", 1)[-1]):
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                sock.close()
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertIn(b"text/event-stream", head)
                self.assertIn(b"Cache-Control: no-store", head)
                text = body.decode()
                self.assertLess(text.index(": connected\n\n"), len(text))
                if answers:
                    m = re.search(r"event: stream.hello\r?\n?.*?data: (\{.*?\})", text, re.S)
                    self.assertIsNotNone(m, text)
                    self.assertRegex(json.loads(m.group(1))["stream_id"], r"^[0-9a-f]{32}$")
                    self.assertLess(text.index(": connected"), text.index("stream.hello"))
                else:
                    self.assertNotIn("stream.hello", text)

    def test_second_start_hands_over_to_the_running_engine(self):
        e = self.engine
        r = subprocess.run([CLI, "--no-browser", "--port", str(e.port)], env=self.env, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn("* Quorvel 已在 http://127.0.0.1:%d/ 运行" % e.port, out)
        url = re.search(r"\* 打开 (\S+)", out).group(1)
        nonce = url.split("#dnonce=", 1)[1]
        status, _, _ = e.json("POST", "/api/session/bootstrap", body={"nonce": nonce})
        self.assertEqual(status, 200)


class WebFolderTest(EngineTestCase):
    """The page and assets come from the `web` folder beside the program."""

    def engine_with_web(self, files):
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        cli = os.path.join(bin_dir, "quorvel-cli")
        shutil.copy2(CLI, cli)
        # The engine reads its vendor catalogue at start, beside the program
        # as in an installation.
        os.makedirs(os.path.join(bin_dir, "resources"))
        shutil.copy2(os.path.join(SOURCE_ROOT, "resources", "ai_catalog.json"), os.path.join(bin_dir, "resources"))
        for name, text in files.items():
            path = os.path.join(bin_dir, "web", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return Engine(self.env, cli=cli).wait_ready()

    def test_page_assets_and_build(self):
        e = self.engine_with_web({
            "index.html": '<script type="module" src="/assets/index-Ab_9-x.js"></script>',
            "assets/index-Ab_9-x.js": "console.log(1)",
            "assets/style.css": "body{}",
        })
        try:
            status, body, _ = e.json("GET", "/api/version")
            self.assertEqual(body["build"], "index-Ab_9-x")
            resp, data = e.request("GET", "/")
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.getheader("Cache-Control"), "no-cache")
            self.assertEqual(resp.getheader("Clear-Site-Data"), '"cache"')
            resp, data = e.request("GET", "/assets/index-Ab_9-x.js")
            self.assertEqual((resp.status, data), (200, b"console.log(1)"))
            self.assertEqual(resp.getheader("Content-Type"), "text/javascript")
            self.assertEqual(resp.getheader("Cache-Control"), "public, max-age=31536000, immutable")
            self.assertEqual(e.request("GET", "/assets/style.css")[0].getheader("Content-Type"), "text/css")
            for path in ("/assets/../index.html", "/assets/%2e%2e/index.html", "/assets/missing.js"):
                self.assertEqual(e.request("GET", path)[0].status, 404, path)
        finally:
            e.stop()

    def test_missing_front_end(self):
        e = self.engine_with_web({"other.txt": "x"})
        try:
            resp, data = e.request("GET", "/")
            self.assertEqual(resp.status, 503)
            self.assertIn("Quorvel: 前端尚未构建".encode(), data)
            self.assertEqual(e.json("GET", "/api/version")[1]["build"], "dev")
        finally:
            e.stop()


class StartupVariantsTest(EngineTestCase):
    def test_foreign_server_on_the_preferred_port(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(5)
        preferred = blocker.getsockname()[1]
        e = Engine(self.env, port=preferred)
        try:
            e.wait_ready()
            self.assertNotEqual(e.port, preferred)
            self.assertIn("* 端口 %d 被占用，改用 %d" % (preferred, e.port), e.lines)
        finally:
            e.stop()
            blocker.close()

    def test_insecure_mode_has_no_credentials(self):
        e = Engine(self.env, args=["--insecure-no-auth"]).wait_ready()
        try:
            self.assertIsNone(e.nonce)
            self.assertFalse(os.path.exists(os.path.join(self.data_dir, "session", "port-%d.json" % e.port)))
            status, _, _ = e.json("GET", "/api/session/ping")
            self.assertEqual(status, 200)
            status, body, _ = e.json("POST", "/api/session/bootstrap", body={"nonce": "x"})
            self.assertEqual((status, body["code"]), (404, "no_session_mode"))
        finally:
            e.stop()

    def test_sigterm_ends_serving(self):
        e = Engine(self.env).wait_ready()
        path = os.path.join(self.data_dir, "session", "port-%d.json" % e.port)
        self.assertTrue(os.path.exists(path))
        self.assertEqual(e.stop(signal.SIGTERM), 0)
        self.assertFalse(os.path.exists(path))

    def test_address_in_the_log_carries_no_nonce(self):
        port = free_port()
        proc = subprocess.Popen([CLI, "--no-browser", "--port", str(port)], env=self.env, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL, preexec_fn=lambda: os.close(1))
        log = os.path.join(self.data_dir, "cache", "app.log")
        try:
            deadline = time.time() + 30
            text = ""
            while time.time() < deadline and "按 Ctrl+C" not in text:
                time.sleep(0.1)
                if os.path.exists(log):
                    with open(log, encoding="utf-8") as f:
                        text = f.read()
            self.assertIn("    http://127.0.0.1:%d/" % port, text)
            self.assertNotIn("dnonce", text)
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(20)

    def test_project_from_figures_and_bad_figures(self):
        figs = os.path.join(self.root, "figs")
        os.makedirs(os.path.join(figs, "sub"))
        script = ("import matplotlib.pyplot as plt\n\ndef main():\n    fig, ax = plt.subplots()\n"
                  "    ax.plot([1, 2])\n    fig.savefig('%s.pdf')\n")
        with open(os.path.join(figs, "a.py"), "w") as f:
            f.write(script % "fig_a")
        with open(os.path.join(figs, "sub", "b.py"), "w") as f:
            f.write(script % "fig_b")
        open(os.path.join(figs, "notes.txt"), "w").close()
        e = Engine(self.env, args=["--figures", figs]).wait_ready()
        try:
            self.assertIn("* 项目: %s（2 个脚本）" % os.path.realpath(figs), e.lines)
            self.assertIn("* 未找到注册表，已静态扫描生成草稿（cost 默认 medium，请按需修正）", e.lines)
            self.assertTrue(os.path.exists(os.path.join(figs, "quorvel_registry.json")))
        finally:
            e.stop()
        e = Engine(self.env, args=["--figures", os.path.join(self.root, "missing")]).wait_ready()
        try:
            self.assertTrue(any(l.startswith("* 无法打开项目 ") for l in e.lines), e.lines)
            self.assertIn("* 请在浏览器中选择或新建项目", e.lines)
        finally:
            e.stop()

    def test_malformed_command_line(self):
        r = self.cli("--port", "abc")
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage:", r.stderr.decode())
        r = self.cli("--bogus")
        self.assertEqual(r.returncode, 2)
        r = self.cli("--help")
        self.assertEqual(r.returncode, 0)
        text = r.stdout.decode()
        self.assertTrue(text.startswith("Quorvel — 论文多面板图可视化排版工具\n"))
        # Every subcommand the help names answers its own --help.
        named = re.findall(r"^  quorvel (\w+) ", text, re.M)
        self.assertEqual(named, ["open", "run", "doctor"])
        for sub in named:
            r = self.cli(sub, "--help")
            self.assertEqual(r.returncode, 0, (sub, r.stderr))
            self.assertTrue(r.stdout.strip(), sub)


    def test_a_bad_pdf_backend_ends_the_start_with_its_error(self):
        cases = [("pdfium", "这个渲染后端已退役", "backend_retired"), ("skia", "不认识这个渲染后端", "backend_unknown"),
                 ("bogus", "不认识这个渲染后端", "backend_unknown")]
        for value, text, code in cases:
            env = dict(self.env, QUORVEL_RENDER_BACKEND=value)
            r = subprocess.run([CLI, "--port", str(free_port()), "--no-browser"], env=env, capture_output=True,
                               timeout=60)
            self.assertEqual(r.returncode, 1, (value, r.stderr))
            err = r.stderr.decode("utf-8")
            self.assertIn("QUORVEL_RENDER_BACKEND=" + value, err)
            self.assertIn(text, err)
            self.assertIn(code, err)
            self.assertNotIn("terminate called", err)
        # The name is trimmed and its case ignored.
        Engine(dict(self.env, QUORVEL_RENDER_BACKEND=" RenderCore ")).wait_ready().stop()

if __name__ == "__main__":
    unittest.main()
