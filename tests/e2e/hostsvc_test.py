"""Host service routes of the real engine: the update check and self-upgrade,
the reinstall notice, telemetry settings and front-end events, in browser
mode and as the desktop shell's sidecar.

The maker's services are played by one loopback server: it is the HTTPS
proxy of the engine (a CONNECT to the public code host is recorded and
refused, so a check never leaves the machine and fails as a network failure
does) and the telemetry endpoint (events are recorded)."""
import http.server
import json
import os
import socketserver
import subprocess
import threading
import time
import unittest

from engine import Engine, free_port
from harness import CLI, EngineTestCase

DESKTOP_ERROR = "桌面版内不支持 pip 自升级，请更新桌面应用"
SOURCE_CHECKOUT_LOG = "这是源码检出的运行方式，请在仓库目录执行 git pull 后重启。"
RELEASE_CACHE = {"latest": "9.9.9", "update_available": True, "notes": "n", "published_at": "2026-01-01T00:00:00Z",
                 "html_url": "https://example.invalid/r", "can_self_update": False, "upgrade_command": "git pull"}
PUBLIC_SETTINGS_KEYS = ["consent", "enabled", "hard_disabled", "consent_version", "saved_consent_version",
                        "needs_reconsent"]


class MakerServices:
    """A loopback stand-in for the release feed (as a refusing proxy) and the
    telemetry endpoint."""

    def __init__(self):
        self.connects = []
        self.events = []
        self.lock = threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_CONNECT(self):
                with outer.lock:
                    outer.connects.append(self.path)
                    outer.lock.notify_all()
                self.send_response(502)
                self.send_header("Content-Length", "0")
                self.end_headers()
                self.close_connection = True

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with outer.lock:
                    outer.events.append(json.loads(body))
                    outer.lock.notify_all()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def env(self, base):
        env = dict(base)
        for key in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                    "no_proxy", "NO_PROXY", "QUORVEL_NO_TELEMETRY"):
            env.pop(key, None)
        proxy = "http://127.0.0.1:%d" % self.port
        env["https_proxy"] = env["HTTPS_PROXY"] = proxy
        env["QUORVEL_TELEMETRY_ENDPOINT"] = "http://127.0.0.1:%d/telemetry" % self.port
        return env

    def wait(self, pred, timeout=30):
        with self.lock:
            return self.lock.wait_for(pred, timeout)

    def event_names(self):
        with self.lock:
            return [e["event"] for e in self.events]

    def event(self, name):
        with self.lock:
            return next(e for e in self.events if e["event"] == name)


class Sidecar(Engine):
    """A running sidecar reached on its port (the shell started it)."""

    def __init__(self, port):
        self.port = port


class HostServicesCase(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.maker = MakerServices()
        self.addCleanup(self.maker.close)
        self.env = self.maker.env(self.env)

    def write_config(self, cfg):
        os.makedirs(self.config_dir, exist_ok=True)
        with open(os.path.join(self.config_dir, "config.json"), "w", encoding="utf-8") as f:
            json.dump(cfg, f)

    def read_config(self):
        with open(os.path.join(self.config_dir, "config.json"), encoding="utf-8") as f:
            return json.load(f)

    def consent_given(self):
        return {"consent": "enabled", "consent_version": 4, "install_id": "0123456789abcdef0123456789abcdef",
                "ever_enabled": True}


class BrowserModeTest(HostServicesCase):
    def start(self):
        eng = Engine(self.env).wait_ready()
        self.addCleanup(eng.stop)
        self.cookie = eng.sign_in()
        return eng

    def call(self, eng, method, path, body=None, raw=None):
        headers = {"Cookie": self.cookie}
        if raw is not None:
            headers["Content-Type"] = "application/json"
            return eng.json(method, path, body=raw, headers=headers)
        return eng.json(method, path, body=body, headers=headers)

    def test_update_check_force_settings_and_upgrade(self):
        now_ms = int(time.time() * 1000)
        self.write_config({"updates": {"last_check_ms": now_ms, "last_result": RELEASE_CACHE, "keep": "me"}})
        eng = self.start()

        # A fresh cache is answered without asking the feed, whatever is not a force.
        for query in ("", "?force=0", "?force=no"):
            status, body, _ = self.call(eng, "GET", "/api/update/check" + query)
            self.assertEqual(status, 200, query)
            self.assertEqual((body["cached"], body["latest"], body["update_available"]), (True, "9.9.9", True), query)
            self.assertEqual(body["checked_at_ms"], now_ms)
            self.assertEqual(body["current"], "0.21.1")
        self.assertEqual(self.maker.connects, [])

        # Each force word asks the feed; a network failure is a check answer, not an HTTP error.
        for n, word in enumerate(("yes", "1", "true"), start=1):
            status, body, _ = self.call(eng, "GET", "/api/update/check?force=" + word)
            self.assertEqual(status, 200, word)
            self.assertEqual(len(self.maker.connects), n, word)
            self.assertEqual((body["code"], body["update_available"], body["cached"]),
                             ("update_check_failed", False, False), word)
            self.assertIn("error", body["params"])
            self.assertTrue(body["error"].startswith("检查失败: "))
        self.assertEqual(self.maker.connects[0], "api.github.com:443")
        # The failed checks kept the cache.
        status, body, _ = self.call(eng, "GET", "/api/update/check")
        self.assertEqual((body["cached"], body["checked_at_ms"]), (True, now_ms))

        status, body, _ = self.call(eng, "PATCH", "/api/update/settings", {"auto_check": False, "auto_download": 0})
        self.assertEqual(status, 200)
        self.assertEqual(list(body), ["auto_check", "auto_download", "last_check_ms", "last_result"])
        self.assertEqual((body["auto_check"], body["auto_download"], body["last_check_ms"]), (False, False, now_ms))
        self.assertEqual(self.read_config()["updates"]["keep"], "me")
        status, body, _ = self.call(eng, "PATCH", "/api/update/settings", {"auto_check": "yes"})
        self.assertEqual((body["auto_check"], body["auto_download"]), (True, False))

        # The built engine runs from a source checkout: nothing is fetched or run.
        status, body, _ = self.call(eng, "POST", "/api/update/apply")
        self.assertEqual(status, 500)
        self.assertEqual(body, {"ok": False, "command": "git pull", "restart_required": False,
                                "log": SOURCE_CHECKOUT_LOG})
        self.assertEqual(len(self.maker.connects), 3)

    def test_telemetry_consent_and_events(self):
        eng = self.start()
        status, body, _ = self.call(eng, "GET", "/api/telemetry/settings")
        self.assertEqual(status, 200)
        self.assertEqual(list(body), PUBLIC_SETTINGS_KEYS)
        self.assertEqual((body["consent"], body["enabled"]), ("unset", False))

        event = {"event": "figure_opened", "properties": {"asset_kind": "pdf", "editable": True}}
        status, body, _ = self.call(eng, "POST", "/api/telemetry/event", event)
        self.assertEqual((status, body), (200, {"accepted": False}))

        # An unknown source is stored as `settings`; the start noted browser mode.
        status, body, _ = self.call(eng, "PATCH", "/api/telemetry/settings", {"consent": "enabled", "source": "wizard"})
        self.assertEqual(status, 200)
        self.assertEqual(list(body), PUBLIC_SETTINGS_KEYS)
        self.assertEqual((body["consent"], body["enabled"], body["needs_reconsent"]), ("enabled", True, False))
        self.assertTrue(self.maker.wait(lambda: {"telemetry_enabled", "app_started"} <= set(
            e["event"] for e in self.maker.events)), self.maker.events)
        self.assertEqual(self.maker.event("telemetry_enabled")["properties"]["source"], "settings")
        self.assertEqual(self.maker.event("app_started")["properties"]["app_mode"], "browser")

        status, body, _ = self.call(eng, "POST", "/api/telemetry/event", event)
        self.assertEqual((status, body), (200, {"accepted": True}))
        self.assertTrue(self.maker.wait(lambda: "figure_opened" in [e["event"] for e in self.maker.events]))
        sent = self.maker.event("figure_opened")
        self.assertEqual((sent["properties"]["asset_kind"], sent["properties"]["editable"]), ("pdf", True))
        install_id = self.read_config()["telemetry"]["install_id"]
        self.assertEqual(sent["distinct_id"], install_id)
        status, body, _ = self.call(eng, "GET", "/api/telemetry/settings")
        self.assertNotIn(install_id, json.dumps(body))

        status, body, _ = self.call(eng, "PATCH", "/api/telemetry/settings", {"consent": "disabled"})
        self.assertEqual((status, body["consent"], body["enabled"]), (200, "disabled", False))
        status, body, _ = self.call(eng, "POST", "/api/telemetry/event", event)
        self.assertEqual((status, body), (200, {"accepted": False}))

    def test_first_run_consent_sends_the_enabling_then_the_session_start(self):
        eng = self.start()
        status, body, _ = self.call(eng, "PATCH", "/api/telemetry/settings",
                                    {"consent": "enabled", "source": "first_run"})
        self.assertEqual((status, body["enabled"]), (200, True))
        self.assertNotIn("install_id", body)
        self.assertTrue(self.maker.wait(lambda: len(self.maker.events) >= 2), self.maker.events)
        self.assertEqual(self.maker.event_names()[:2], ["telemetry_enabled", "app_started"])
        enabled = self.maker.event("telemetry_enabled")
        self.assertEqual(list(enabled), ["schema_version", "distinct_id", "event", "properties"])
        self.assertEqual(enabled["properties"]["source"], "first_run")
        # The automatic properties come first and are the installation facts.
        self.assertEqual(list(enabled["properties"])[:4], ["app_version", "platform", "arch", "distribution"])
        self.assertEqual((enabled["properties"]["platform"], enabled["properties"]["distribution"]),
                         ("linux", "source"))
        # Enabling again sends no second enabling event.
        self.call(eng, "PATCH", "/api/telemetry/settings", {"consent": "disabled"})
        self.call(eng, "PATCH", "/api/telemetry/settings", {"consent": "enabled", "source": "first_run"})
        status, body, _ = self.call(eng, "POST", "/api/telemetry/event", {"event": "tutorial_completed",
                                                                          "properties": {"tutorial_version": 2}})
        self.assertEqual(body, {"accepted": True})
        self.assertTrue(self.maker.wait(lambda: "tutorial_completed" in self.maker.event_names()))
        self.assertEqual(self.maker.event_names().count("telemetry_enabled"), 1)
        self.assertEqual(self.maker.event_names().count("app_started"), 1)

    def test_bad_bodies(self):
        eng = self.start()
        consent_error = {"error": "consent 必须是 unset / enabled / disabled", "code": "invalid_consent"}
        event_error = {"error": "event 必须是字符串、properties 必须是对象", "code": "invalid_telemetry_event"}
        rejected = {"error": "事件或属性不在白名单内", "code": "telemetry_rejected"}
        cases = [
            ("PATCH", "/api/telemetry/settings", {"consent": "on"}, 400, consent_error),
            ("PATCH", "/api/telemetry/settings", {"consent": True}, 400, consent_error),
            ("PATCH", "/api/telemetry/settings", {"consent": "Enabled"}, 400, consent_error),
            ("PATCH", "/api/telemetry/settings", {}, 400, consent_error),
            ("PATCH", "/api/telemetry/settings", ["enabled"], 400, consent_error),
            ("POST", "/api/telemetry/event", {"event": "figure_opened", "properties": ["asset_kind"]}, 400,
             event_error),
            ("POST", "/api/telemetry/event", {"event": "figure_opened", "properties": "pdf"}, 400, event_error),
            ("POST", "/api/telemetry/event", {"event": 5}, 400, event_error),
            ("POST", "/api/telemetry/event", {"properties": {}}, 400, event_error),
            ("POST", "/api/telemetry/event", {"event": "no_such_event"}, 400, rejected),
            ("POST", "/api/telemetry/event", {"event": "figure_opened", "properties": {"asset_kind": "gif"}}, 400,
             rejected),
            ("POST", "/api/telemetry/event", {"event": "figure_opened", "properties": {"colour": "red"}}, 400,
             rejected),
            ("POST", "/api/telemetry/event", {"event": "preflight_completed", "properties": {"errors": -1}}, 400,
             rejected),
            # An empty properties value counts as none.
            ("POST", "/api/telemetry/event", {"event": "figure_opened", "properties": []}, 200, {"accepted": False}),
            ("PATCH", "/api/update/settings", [1, 2], 200, None),
        ]
        for method, path, body, status, answer in cases:
            with self.subTest(path=path, body=body):
                got_status, got, _ = self.call(eng, method, path, body)
                self.assertEqual(got_status, status, got)
                if answer is not None:
                    self.assertEqual(got, answer)
        for method, path in (("PATCH", "/api/telemetry/settings"), ("POST", "/api/telemetry/event"),
                             ("PATCH", "/api/update/settings")):
            with self.subTest(path=path, body="not JSON"):
                resp, data = eng.request(method, path, body=b"{not json",
                                         headers={"Cookie": self.cookie, "Content-Type": "application/json"})
                self.assertEqual(resp.status, 400)
                self.assertNotIn("application/json", resp.getheader("Content-Type") or "")
        # Behind session security like every other route.
        status, body, _ = eng.json("GET", "/api/update/check")
        self.assertEqual((status, body["code"]), (401, "session_auth_required"))
        self.assertEqual(self.maker.connects, [])
        self.assertEqual(self.maker.events, [])

    def test_reinstall_marker_is_a_windows_notice(self):
        os.makedirs(self.config_dir, exist_ok=True)
        marker = os.path.join(self.config_dir, "reinstall-marker")
        with open(marker, "w") as f:
            f.write("2026-01-31T08:05:09Z")
        eng = self.start()
        status, body, _ = self.call(eng, "GET", "/api/onboarding/reinstall")
        self.assertEqual((status, body), (200, {"reinstalled": False}))
        status, body, _ = self.call(eng, "POST", "/api/onboarding/reinstall/ack")
        self.assertEqual((status, body), (200, {"consumed": False}))
        self.assertTrue(os.path.exists(marker))

    def test_start_checks_for_updates_and_notes_the_start(self):
        self.env.pop("QUORVEL_NO_UPDATE_CHECK")
        self.write_config({"telemetry": self.consent_given()})
        self.start()
        self.assertTrue(self.maker.wait(lambda: self.maker.connects), "no start-up update check")
        self.assertEqual(self.maker.connects, ["api.github.com:443"])
        self.assertTrue(self.maker.wait(lambda: self.maker.events))
        self.assertEqual(self.maker.event("app_started")["properties"]["app_mode"], "browser")

    def test_the_switch_keeps_the_page_check_off_the_network(self):
        # QUORVEL_NO_UPDATE_CHECK is set for every test; the cache is a week old.
        week_ago = int(time.time() * 1000) - 7 * 24 * 3600 * 1000
        self.write_config({"updates": {"auto_check": True, "last_check_ms": week_ago, "last_result": RELEASE_CACHE}})
        eng = self.start()
        # What the page asks when it opens.
        status, body, _ = self.call(eng, "GET", "/api/update/check")
        self.assertEqual(status, 200, body)
        self.assertEqual((body["cached"], body["checked_at_ms"], body["latest"]), (True, week_ago, "9.9.9"))
        eng.stop()
        self.assertEqual(self.maker.connects, [])

    def test_no_start_check_when_automatic_checks_are_off(self):
        self.env.pop("QUORVEL_NO_UPDATE_CHECK")
        self.write_config({"updates": {"auto_check": False}, "telemetry": self.consent_given()})
        eng = self.start()
        # The start's telemetry goes out after the place of the update check.
        self.assertTrue(self.maker.wait(lambda: self.maker.events))
        status, body, _ = self.call(eng, "GET", "/api/update/check")
        self.assertEqual((body["cached"], body["auto_check"]), (True, False))
        eng.stop()
        self.assertEqual(self.maker.connects, [])


class DesktopModeTest(HostServicesCase):
    def test_updater_is_off_and_the_start_is_noted_as_desktop(self):
        self.env.pop("QUORVEL_NO_UPDATE_CHECK")
        self.write_config({"telemetry": self.consent_given(), "updates": {"auto_download": True}})
        handshake = os.path.join(self.root, "hs", "handshake.json")
        env = dict(self.env, QUORVEL_DESKTOP_HANDSHAKE=handshake)
        proc = subprocess.Popen([CLI, "--desktop-sidecar"], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        proc.stdin.write(json.dumps({"nonce": "shell-nonce", "preferred_port": free_port()}).encode() + b"\n")
        proc.stdin.flush()
        deadline = time.time() + 60
        while not os.path.exists(handshake) and time.time() < deadline:
            time.sleep(0.05)
        with open(handshake, encoding="utf-8") as f:
            port = json.load(f)["port"]
        eng = Sidecar(port)
        status, _, resp = eng.json("POST", "/api/session/bootstrap", body={"nonce": "shell-nonce"})
        self.assertEqual(status, 200)
        cookie = {"Cookie": resp.getheader("Set-Cookie").split(";", 1)[0]}

        status, body, _ = eng.json("GET", "/api/update/check?force=1", headers=cookie)
        self.assertEqual(status, 200)
        self.assertEqual(body, {"desktop": True, "auto_check": False, "auto_download": True,
                                "update_available": False, "current": "0.21.1",
                                "repo_url": "https://github.com/Quorvel/Quorvel",
                                "releases_url": "https://github.com/Quorvel/Quorvel/releases"})
        status, body, _ = eng.json("POST", "/api/update/apply", headers=cookie)
        self.assertEqual((status, body), (409, {"error": DESKTOP_ERROR, "code": "desktop_updater_disabled"}))
        status, body, _ = eng.json("PATCH", "/api/update/settings", body={"auto_check": False, "auto_download": False},
                                   headers=cookie)
        self.assertEqual(status, 200)
        self.assertEqual((body["auto_check"], body["auto_download"]), (True, False))
        self.assertNotIn("auto_check", self.read_config()["updates"])
        status, body, _ = eng.json("GET", "/api/update/check", headers=cookie)
        self.assertEqual((body["auto_check"], body["auto_download"]), (False, False))

        self.assertTrue(self.maker.wait(lambda: self.maker.events))
        self.assertEqual(self.maker.event("app_started")["properties"]["app_mode"], "desktop")
        proc.stdin.close()
        self.assertEqual(proc.wait(30), 0)
        self.assertEqual(self.maker.connects, [])


if __name__ == "__main__":
    unittest.main()
