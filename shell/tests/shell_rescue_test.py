"""The rescue page in the real window on a virtual display, driven through
its buttons by name over the accessibility bus: engines that exit, are
missing or stay silent; the start-up report previewed, saved through the
real save dialog (read back with Python's zipfile) and sent to HTTPS mocks
of the maker's reports service and of a storage bucket; the restart, the
safe start after a time-out, the reinstall from signed update mocks; and
the update run at start-up with its exit codes. Run under xvfb_session.py and
dbus-run-session."""
import hashlib
import http.server
import json
import os
import shutil
import ssl
import threading
import zipfile

import shell_update_test as upd
from shellharness import PATIENCE, ShellCase, atspi, buttons, count_near, press, screenshot, shows_text, wait_until

BLUE = (0x2D, 0x5B, 0xD3)

BUCKET = "diag-1250000000.cos.ap-test.localhost"
REPORT_ID = "QXD-0123-4567-89AB-CDEF"
TOKEN = "ab" * 32


class Reports(http.server.ThreadingHTTPServer):
    """The reports service and the bucket on one port (told apart by Host):
    records every request and answers init pending, the upload 204, and
    completion with the digest and size of the uploaded archive."""
    daemon_threads = True

    def __init__(self, cert, key):
        self.requests = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                host = self.headers.get("Host", "")
                with outer.lock:
                    outer.requests.append((host, self.path, dict(self.headers), body))
                if host.startswith(BUCKET):
                    return self.answer(204, b"")
                if self.path == "/v1/reports/init":
                    init = json.loads(body)
                    outer.announced = init
                    return self.answer(200, json.dumps({
                        "ok": True, "report_id": REPORT_ID, "state": "pending", "complete_token": TOKEN,
                        "upload": {"method": "POST", "url": "https://%s/" % BUCKET, "file_field": "file",
                                   "content_type": "application/zip", "fields": {"key": "r/1"},
                                   "max_bytes": 65536, "expires_at": 1}}).encode())
                if self.path == "/v1/reports/complete":
                    return self.answer(200, json.dumps({
                        "ok": True, "state": "complete", "report_id": REPORT_ID,
                        "sha256": outer.announced["sha256"], "size": outer.announced["size"]}).encode())
                self.answer(404, b"{}")

            def answer(self, status, body):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.socket = context.wrap_socket(self.socket, server_side=True)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def of(self, path):
        with self.lock:
            return [r for r in self.requests if r[1] == path and not r[0].startswith(BUCKET)]

    def uploads(self):
        with self.lock:
            return [r for r in self.requests if r[0].startswith(BUCKET)]


class ShellRescueTest(ShellCase):
    def setUp(self):
        super().setUp()
        ca, cert, key = upd.make_authority(os.path.join(self.root, "ca"), dns=[BUCKET])
        self.service = Reports(cert, key)
        self.addCleanup(self.service.server_close)
        self.addCleanup(self.service.shutdown)
        port = self.service.server_address[1]
        self.env.update(SSL_CERT_FILE=ca, LANG="en_US.UTF-8", TZ="Europe/Berlin",
                        QUORVEL_TEST_DIAG_BASE="https://127.0.0.1:%d" % port, QUORVEL_TEST_COS_DOMAIN="localhost",
                        QUORVEL_TEST_CONNECT_TO="%s:443:127.0.0.1:%d" % (BUCKET, port))
        for k in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "QUORVEL_NO_DIAG_UPLOAD", "QUORVEL_DIAG_UPLOAD",
                  "QUORVEL_E2E_RUN_UPDATE", "QUORVEL_E2E_UPDATE_SOURCE", "http_proxy", "https_proxy", "HTTPS_PROXY"):
            self.env.pop(k, None)
        self.ca = (ca, cert, key)

    def shell_text(self):
        with open(os.path.join(self.root, "shell.out"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def marker_state(self):
        with open(os.path.join(self.root, "data", "com.quorvel.quorvel", "session-state.json")) as f:
            return json.load(f)["state"]

    def hello(self, n):
        return json.loads(self.record(n)["hello"])

    def enabled(self, name):
        node = buttons().get(name)
        return node is not None and node.get_state_set().contains(atspi().StateType.ENABLED)

    def test_exited_engine_preview_save_send_and_restart(self):
        self.env["FAKE_ENGINE_PLAN"] = "exit3"
        # The log's tail, which the message carries, holds markup: the page
        # shows it as text.
        os.makedirs(os.path.dirname(self.log))
        with open(self.log, "w") as f:
            f.write('<b id="injected">a name from the project</b>\n')
        self.start()
        wait_until("the English rescue page", lambda: shows_text("Quorvel failed to start"))
        self.assertTrue(shows_text("The local render service did not start."))
        base = wait_until("the restart button drawn", lambda: count_near(screenshot("rescue-exited-en.png"), BLUE))
        press("Technical details")
        wait_until("the message and the log path", lambda: shows_text("giving up early") and shows_text(self.log))
        self.assertTrue(shows_text('<b id="injected">a name from the project</b>'))

        press("More options")
        self.assertTrue(self.enabled("Check for a fix"))
        # No update source answers: said in words, not as a code.
        press("Check for a fix")
        wait_until("the check's answer", lambda: shows_text("Quorvel could not reach the update servers"))
        self.assertFalse(shows_text("all_sources_failed"))
        press("Send startup diagnostics...")
        wait_until("the preview", lambda: shows_text("manifest.json  (") and shows_text("report.json  ("))
        self.assertTrue(shows_text('"code": "sidecar_exited"'))
        # Drawn: the primary Send button joins the primary Restart button.
        wait_until("the diagnostics panel drawn", lambda: count_near(screenshot("rescue-preview-en.png"), BLUE) > base + 1000)

        # Saved through the real dialog, into the home folder it opens on.
        press("Save to file")
        press("Save")
        saved = os.path.join(self.root, "home", "quorvel-startup-diagnostics.zip")
        wait_until("the saved file", lambda: shows_text("Saved: quorvel-startup-diagnostics.zip"))
        with zipfile.ZipFile(saved) as z:
            infos = z.infolist()
            self.assertEqual([i.filename for i in infos], ["manifest.json", "report.json"])
            for i in infos:
                self.assertEqual((i.compress_type, i.date_time), (zipfile.ZIP_STORED, (1980, 1, 1, 0, 0, 0)))
                text = z.read(i).decode()
                self.assertEqual(text, json.dumps(json.loads(text), indent=2, sort_keys=True))
            report = json.loads(z.read("report.json"))
            manifest = json.loads(z.read("manifest.json"))
        self.assertEqual(report["failure"], {"code": "sidecar_exited", "exit_code": 3, "install_files": None,
                                             "spawn_error": None, "stage": "handshake", "startup_phase": None})
        self.assertEqual(report["platform"], {"arch": "x86_64", "distribution": "desktop", "os": "linux"})
        self.assertEqual(manifest["privacy_mode"], "shell-minimal")
        with open(saved, "rb") as f:
            data = f.read()

        # Sent: the same bytes as saved, announced with the nine keys.
        press("Send")
        wait_until("the report id", lambda: shows_text("Sent. Report ID: " + REPORT_ID))
        (_, _, headers, body), = self.service.of("/v1/reports/init")
        init = json.loads(body)
        self.assertEqual(list(init), sorted(init))
        self.assertEqual(init["category"], "install_update")
        self.assertEqual(init["bundle_schema"], 15)
        self.assertEqual((init["sha256"], init["size"]), (hashlib.sha256(data).hexdigest(), len(data)))
        self.assertEqual(len(init), 9)
        self.assertEqual(headers["User-Agent"], "Quorvel-diagnostics-client/1")
        upload, = self.service.uploads()
        self.assertIn(data, upload[3])
        self.assertEqual(len(self.service.of("/v1/reports/complete")), 1)
        # Each click sends at most once.
        wait_until("the send button disabled", lambda: not self.enabled("Send"))
        self.assertNotIn(TOKEN, self.shell_text())

        # Restart: the same program again, whose engine exits again; no safe start.
        press("Restart Quorvel")
        wait_until("the second launch", lambda: self.record(2))
        self.assertNotIn("safe_start", self.hello(2))
        wait_until("the rescue page again", lambda: shows_text("Quorvel failed to start"))
        self.assertIsNone(self.proc.poll())
        self.end_with_signal()

    def test_silent_engine_restart_is_a_safe_start(self):
        # The launcher waits its full minute for the silent engine.
        self.env["FAKE_ENGINE_PLAN"] = "silent,ready"
        self.start()
        wait_until("the rescue page after the time-out", lambda: shows_text("Quorvel failed to start"))
        press("Restart Quorvel")
        wait_until("the engine page after the restart", lambda: self.reports.of("ready"))
        self.assertIs(self.hello(2)["safe_start"], True)
        self.assertFalse(os.path.exists(os.path.join(self.root, "config", "com.quorvel.quorvel", "safe-start-once")))
        self.end_with_signal()


class ShellRescueUpdateTest(ShellRescueTest):
    """With signed update mocks of both sources (as the self-update's suite)."""

    test_exited_engine_preview_save_send_and_restart = None
    test_silent_engine_restart_is_a_safe_start = None

    def setUp(self):
        super().setUp()
        ca, cert, key = self.ca
        self.github = upd.Source(cert, key)
        self.addCleanup(self.github.close)
        self.mirror = upd.Source(cert, key)
        self.addCleanup(self.mirror.close)
        self.keys = os.path.join(self.root, "keys")
        os.makedirs(self.keys)
        upd.run("minisign", "-G", "-W", "-p", os.path.join(self.keys, "pub"), "-s", os.path.join(self.keys, "sec"))
        upd.run("minisign", "-G", "-W", "-p", os.path.join(self.keys, "other.pub"), "-s",
                os.path.join(self.keys, "other.sec"))
        with open(os.path.join(self.keys, "pub"), "rb") as f:
            pubkey = __import__("base64").b64encode(f.read()).decode()
        self.archive = upd.installer_archive()
        self.installed = os.path.join(self.root, "installer-record.json")
        self.env.update(QUORVEL_TEST_UPDATER_ENDPOINT=self.github.url("/latest.json"),
                        QUORVEL_TEST_MIRROR_URL=self.mirror.url("/updater/latest.json"),
                        QUORVEL_TEST_UPDATER_PUBKEY=pubkey, UPDATE_TEST_RECORD=self.installed)
        self.env.pop("QUORVEL_UPDATE_NO_RELAUNCH", None)

    sign = upd.ShellUpdateTest.sign

    def serve(self, source, manifest_path, installer_path, version="9.9.9", secret="sec"):
        manifest = {"version": version, "notes": "n", "pub_date": "2026-01-02T03:04:05Z",
                    "platforms": {"linux-x86_64": {"signature": self.sign(self.archive, secret, "quorvel " + version),
                                                   "url": source.url(installer_path)}}}
        source.set(manifest_path, json.dumps(manifest).encode(), "application/json")
        source.set(installer_path, self.archive)

    def installer_record(self):
        def load():
            try:
                with open(self.installed) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None
        return wait_until("the installer's record", load)

    def test_missing_engine_in_chinese_reinstalls_the_running_version(self):
        # Files missing while this is already the newest release: the same
        # release is installed again.
        self.serve(self.github, "/latest.json", "/dl/quorvel-0.21.1.tar.gz", version="0.21.1")
        self.env.update(LANG="zh_CN.UTF-8", QUORVEL_SIDECAR_EXE=os.path.join(self.root, "no-engine"),
                        QUORVEL_NO_DIAG_UPLOAD=" 1 ")
        self.start()
        wait_until("the Chinese rescue page", lambda: shows_text("Quorvel 启动失败"))
        wait_until("the missing-files body", lambda: shows_text("Quorvel 的部分文件丢失，重新安装即可恢复。"))
        press("其他选项")
        press("发送启动诊断…")
        wait_until("the preview", lambda: shows_text("report.json  ("))
        self.assertTrue(shows_text("启动诊断的发送已被关闭，仍可保存为文件。"))
        self.assertFalse(self.enabled("发送"))
        wait_until("the preview drawn", lambda: count_near(screenshot("rescue-missing-zh.png"), (0xE6, 0xE6, 0xE3), 3) > 20000)
        press("重新安装 Quorvel")
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        record = self.installer_record()
        self.assertEqual(record["argv"][1:], ["--passive", "--install-dir", upd.BUILD, "--restart"])
        self.assertEqual(self.github.count("/dl/quorvel-0.21.1.tar.gz"), 1)
        self.assertEqual(self.service.requests, [])

    def test_update_run_at_start_up(self):
        warning = "[e2e-update] ⚠ QUORVEL_E2E_RUN_UPDATE=1：启动即执行应用内更新（仅测试用，勿在生产设置）\n"
        pinned = "[e2e-update] 来源钉死为 mirror（不回退）\n"
        cases = [
            # (what, environment, mirror's manifest: (version, key) or None, exit code, lines)
            ("bad signature", {"QUORVEL_E2E_UPDATE_SOURCE": "mirror"}, ("9.9.9", "other.sec"), 42,
             [warning, pinned, "[e2e-update] 发现新版本 9.9.9（来源 mirror），开始下载安装\n",
              "[e2e-update] 下载/安装失败: all_sources_failed "
              "[Attempt { source: Mirror, stage: Download, kind: Signature }]\n"]),
            ("manifest 404", {"QUORVEL_E2E_UPDATE_SOURCE": "mirror"}, None, 41,
             [warning, pinned, "[e2e-update] 检查更新失败: all_sources_failed [Attempt { source: Mirror, stage: Check"]),
            ("no endpoints", {"QUORVEL_TEST_UPDATER_ENDPOINT": "not an address"}, None, 40,
             [warning, "[e2e-update] updater 不可用: config_missing\n"]),
            ("installed", {"QUORVEL_E2E_UPDATE_SOURCE": "mirror"}, ("9.9.9", "sec"), 0,
             [warning, pinned, "[e2e-update] 发现新版本 9.9.9（来源 mirror），开始下载安装\n"]),
        ]
        for what, env, mirror, code, lines in cases:
            with self.subTest(what):
                with open(os.path.join(self.root, "shell.out"), "wb"):
                    pass
                self.mirror.routes.clear()
                if mirror:
                    self.serve(self.mirror, "/updater/latest.json", "/releases/%s/q.tar.gz" % mirror[0], *mirror)
                if os.path.exists(self.installed):
                    os.remove(self.installed)
                self.env.update(FAKE_ENGINE_PLAN="ready", QUORVEL_E2E_RUN_UPDATE="1", **env)
                asked = self.github.count("/latest.json")
                self.start()
                self.assertEqual(self.proc.wait(timeout=PATIENCE), code)
                out = self.shell_text()
                at = 0
                for line in lines:
                    found = out.find(line, at)
                    self.assertGreaterEqual(found, 0, (line, out))
                    at = found + len(line)
                self.assertEqual(self.marker_state(), "clean")
                if code == 0:
                    self.assertEqual(self.installer_record()["argv"][1:],
                                     ["--passive", "--install-dir", upd.BUILD, "--restart"])
                else:
                    self.assertFalse(os.path.exists(self.installed))
                # Pinned or without endpoints: the code host is never asked.
                self.assertEqual(self.github.count("/latest.json"), asked)
            # Whatever the case's outcome, its shell is gone before the next one.
            self.tearDown()
            for k in env:
                self.env.pop(k)
            self.env["QUORVEL_TEST_UPDATER_ENDPOINT"] = self.github.url("/latest.json")

        # The runs above ended the process at once, without the exit steps
        # that remove the shell's private folder.
        for name in os.listdir(self.tmp):
            shutil.rmtree(os.path.join(self.tmp, name), True)
        # Up to date: the line, and the shell goes on with its engine; a
        # switch other than exactly 1 writes nothing.
        self.serve(self.github, "/latest.json", "/dl/q.tar.gz", version="0.21.1")
        for value, line in (("1", "[e2e-update] 已是最新版本，照常启动\n"), ("true", None)):
            with self.subTest(value):
                with open(os.path.join(self.root, "shell.out"), "wb"):
                    pass
                self.env["QUORVEL_E2E_RUN_UPDATE"] = value
                before = len(self.reports.of("ready"))
                self.start()
                wait_until("the engine page", lambda: len(self.reports.of("ready")) > before)
                if line:
                    wait_until("the up-to-date line", lambda: line in self.shell_text())
                else:
                    self.assertNotIn("[e2e-update]", self.shell_text())
                self.end_with_signal()
            self.tearDown()
