"""Connecting an AI through the real engine, as the settings page does: key
connections and endpoint records against a models server of the test's own
on 127.0.0.1, the account login by device code against an HTTPS OAuth server
of the test's own (trusted through SSL_CERT_FILE), the routing switches, and
the agent switch, install and sign-in with stand-in codex and npm programs
that record their arguments. Keys are kept out
of config.json, answers and the log; without a Secret Service they live in
the data folder's private secrets file, with one they live in gnome-keyring
on a private session bus."""
import base64
import hashlib
import http.server
import json
import os
import shutil
import stat
import subprocess
import threading
import time
import unittest
import urllib.parse

from harness import CLI, EngineTestCase, https_server

KEY = "sk-abc12345"


def wait_until(check, what, timeout=60):
    """Polls `check` until it gives a true value; the time-out only guards
    against a hang."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


class ModelsServer:
    """A model API on 127.0.0.1: GET <base>/models answers `models` (or the
    status in `status`); every request is recorded with its headers."""

    def __init__(self):
        self.models = ["m1", "m2"]
        self.status = 200
        self.seen = []
        self.hold = None  # an Event the answer waits for
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.seen.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
                if outer.hold is not None:
                    outer.hold.wait(120)
                    return  # the engine has long given up
                if outer.status != 200:
                    body = b'{"error":"nope"}'
                    self.send_response(outer.status)
                else:
                    body = json.dumps({"data": [{"id": m} for m in outer.models]}).encode()
                    self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, host="127.0.0.1"):
        return "http://%s:%d/v1" % (host, self.port)

    def stop(self):
        if self.hold is not None:
            self.hold.set()
        self.server.shutdown()
        self.server.server_close()


class OAuthServer:
    """MiniMax's user-code grant over HTTPS on 127.0.0.1 with a self-signed
    certificate: the device request must carry S256 PKCE and a state, which
    is echoed; the token request answers pending until `approve` is set,
    then tokens when the verifier matches the challenge."""

    def __init__(self, root):
        self.approve = threading.Event()
        self.verification_uri = "https://auth.example.test/device?code=ABCD"
        self.challenge = None
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                form = dict(urllib.parse.parse_qsl(self.rfile.read(n).decode()))
                outer.requests.append((self.path, form))
                if self.path == "/oauth2/device/code":
                    ok = form.get("code_challenge_method") == "S256" and form.get("state")
                    outer.challenge = form.get("code_challenge")
                    answer = {"user_code": "WXYZ-1234", "verification_uri": outer.verification_uri,
                              "expired_in": int(time.time() * 1000) + 600000, "interval": 2000,
                              "state": form.get("state")} if ok else {"status": "error"}
                elif self.path == "/oauth2/token":
                    verifier = form.get("code_verifier", "")
                    digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=")
                    if digest.decode() != outer.challenge:
                        answer = {"status": "error"}
                    elif not outer.approve.is_set():
                        answer = {"status": "pending"}
                    else:
                        answer = {"status": "success", "access_token": "at-secret-777",
                                  "refresh_token": "rt-secret-888", "expired_in": 3600}
                else:
                    self.send_response(404)
                    self.end_headers()
                    return
                body = json.dumps(answer).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server, self.cert, self.base = https_server(root, "oauth", Handler)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# The engine also looks for the programs in the common folders: a machine
# with its own codex there cannot show one missing.
MACHINE_CODEX = shutil.which("codex", path="/usr/local/bin:/usr/bin:/opt/homebrew/bin")


def write_program(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


class AiConnectionCase(EngineTestCase):
    """An engine on a private PATH folder `self.bin` (the system folders
    after it) and no session bus unless a test gives one."""

    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.env["PATH"] = self.bin + ":/usr/bin:/bin"
        # No Secret Service: the machine's own keyring is never reached.
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")
        for k in list(self.env):
            if k.startswith("QUORVEL_OAUTH_") or k == "QUORVEL_AI_BUILTIN" or k.endswith("_proxy") or \
                    k.endswith("_PROXY"):
                del self.env[k]
        self.models = ModelsServer()
        self.addCleanup(self.models.stop)

    def start(self):
        from engine import Engine
        self.engine = Engine(self.env).wait_ready()
        self.addCleanup(self.engine.stop)
        self.jar = self.engine.sign_in()

    def call(self, method, path, body=None):
        status, data, resp = self.engine.json(method, path, body=body, headers={"Cookie": self.jar}, timeout=60)
        self.last_headers = resp
        return status, data

    def config(self):
        with open(os.path.join(self.config_dir, "config.json"), encoding="utf-8") as f:
            return json.load(f)

    def read(self, *parts):
        with open(os.path.join(*parts), encoding="utf-8", errors="replace") as f:
            return f.read()

    def app_log(self):
        return self.read(self.data_dir, "cache", "app.log")

    def capabilities(self):
        # Selecting nothing new answers the capabilities measured afresh.
        status, caps = self.call("POST", "/api/ai/endpoints/active", {"agent": "claude", "id": ""})
        self.assertEqual(status, 200, caps)
        return caps

    def connection(self, caps, cid):
        found = [c for c in caps["connections"] if c["id"] == cid]
        self.assertEqual(len(found), 1, caps["connections"])
        return found[0]

    def write_codex(self, login_gate=None):
        log = os.path.join(self.root, "codex.log")
        gate = login_gate or os.path.join(self.root, "never")
        write_program(os.path.join(self.bin, "codex"), """printf '%%s\\n' "$*" >> '%s'
case "$1 $2" in
  '--version '*) echo 'codex-cli 0.166.0' ;;
  'login status') echo 'Logged in using ChatGPT' ;;
  'login ') echo 'Open https://auth.openai.com/oauth/authorize?client=x in your browser'
    i=0; while [ ! -e '%s' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done ;;
  *) exit 3 ;;
esac
""" % (log, gate))
        return log


class KeyConnections(AiConnectionCase):
    def test_a_custom_key_connection_is_tried_stored_and_shown_without_its_key(self):
        # Plain http goes straight to the pinned address, never a proxy.
        for name in ("HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
            self.env[name] = "http://127.0.0.1:9"
        self.start()
        status, added = self.call("POST", "/api/ai/connections", {
            "method": "custom:key", "wire": "openai-responses", "base_url": self.models.url(), "api_key": KEY,
            "model": "m1"})
        self.assertEqual(status, 200, added)
        self.assertEqual(self.last_headers.getheader("Cache-Control"), "no-store")
        self.assertTrue(added["ok"])
        conn = added["connection"]
        self.assertEqual((conn["state"], conn["route"], conn["models"], conn["default_model"], conn["insecure_lan"]),
                         ("ready", "builtin", ["m1", "m2"], "m1", False))
        self.assertNotIn(KEY, json.dumps(added))
        # One trial request, with both key headers.
        self.assertEqual(len(self.models.seen), 1)
        path, headers = self.models.seen[0]
        self.assertEqual(path, "/v1/models")
        self.assertEqual((headers.get("authorization"), headers.get("x-api-key")), ("Bearer " + KEY, KEY))
        # config.json holds a reference; the private file holds the key.
        text = self.read(self.config_dir, "config.json")
        self.assertNotIn(KEY, text)
        record = self.config()["ai"]["providers"][0]
        self.assertEqual(record["api_key"]["store"], "file")
        secrets = os.path.join(self.data_dir, "secrets")
        self.assertEqual(stat.S_IMODE(os.stat(secrets).st_mode), 0o700)
        sfile = os.path.join(secrets, "ai-credentials.json")
        self.assertEqual(stat.S_IMODE(os.stat(sfile).st_mode), 0o600)
        self.assertIn(KEY, self.read(sfile))
        caps = self.capabilities()
        self.assertNotIn(KEY, json.dumps(caps))
        (endpoint,) = caps["endpoints"]
        self.assertEqual((endpoint["has_key"], endpoint["key_hint"], endpoint["key_store"]), (True, "…2345", "file"))
        self.assertNotIn("api_key", endpoint)

        # A key the models server refuses: stored, marked unauthorized.
        self.models.status = 401
        status, added = self.call("POST", "/api/ai/connections", {
            "method": "custom:key", "wire": "anthropic", "base_url": self.models.url(), "api_key": "sk-other0000"})
        self.assertEqual(status, 200, added)
        self.assertEqual((added["connection"]["state"], added["connection"]["error"]), ("error", "unauthorized"))
        stored = [p for p in self.config()["ai"]["providers"] if p["id"] == added["connection"]["id"]]
        self.assertEqual(stored[0]["last_error"], "unauthorized")
        again = self.connection(self.capabilities(), added["connection"]["id"])
        self.assertEqual((again["state"], again["error"]), ("error", "unauthorized"))

        # A list that never comes: the engine gives up after its own 5 s.
        self.models.hold = threading.Event()
        status, added = self.call("POST", "/api/ai/connections", {
            "method": "custom:key", "wire": "anthropic", "base_url": self.models.url(), "api_key": "sk-slow0000",
            "model": "m9"})
        self.models.hold.set()
        self.models.hold = None
        self.assertEqual(status, 200, added)
        self.assertEqual((added["connection"]["state"], added["connection"]["error"]), ("error", "timeout"))
        self.assertIn(added["connection"]["id"], [p["id"] for p in self.config()["ai"]["providers"]])

        # The keyring warning of a machine without a Secret Service, once.
        log = self.app_log()
        self.assertEqual(log.count("系统密钥服务不可用"), 1, log)
        for secret in (KEY, "sk-other0000", "sk-slow0000"):
            self.assertNotIn(secret, log)

    def test_refusals_of_the_connection_routes(self):
        self.start()
        status, added = self.call("POST", "/api/ai/connections", {
            "method": "custom:key", "wire": "openai-responses", "base_url": self.models.url(), "api_key": KEY})
        self.assertEqual(status, 200, added)
        cid = added["connection"]["id"]
        before = len(self.models.seen)
        cases = [
            ("a plain http host outside loopback and private networks",
             {"method": "custom:key", "wire": "openai-responses", "base_url": self.models.url("127.0.0.2"),
              "api_key": KEY}, 400, "endpoint_invalid", "insecure_url"),
            ("a key with a blank",
             {"method": "custom:key", "wire": "openai-responses", "base_url": self.models.url(),
              "api_key": "sk-abc 12345"}, 400, "endpoint_invalid", "api_key_invalid"),
            ("the stored key sent to another host",
             {"id": cid, "base_url": "http://localhost:%d/v1" % self.models.port}, 400, "endpoint_invalid",
             "key_origin_mismatch"),
            ("a body that is not an object", [1], 400, "endpoint_invalid", "bad_body"),
            ("an unknown vendor", {"vendor": "nobody", "api_key": KEY}, 400, "endpoint_invalid", "unknown_vendor"),
            ("an unknown record", {"id": "gone", "api_key": KEY}, 404, "connection_not_found", None),
        ]
        for what, body, code, error, reason in cases:
            with self.subTest(what):
                status, answer = self.call("POST", "/api/ai/connections", body)
                self.assertEqual((status, answer["code"], answer["error"]), (code, error, error), answer)
                if reason:
                    self.assertEqual(answer["params"]["reason"], reason)
        self.assertEqual(len(self.models.seen), before, "a refused add sends nothing")
        status, answer = self.call("DELETE", "/api/ai/connections/sub:codex")
        self.assertEqual((status, answer["code"]), (409, "connection_not_deletable"))
        status, answer = self.call("DELETE", "/api/ai/connections/nothing-here")
        self.assertEqual((status, answer["code"]), (404, "connection_not_found"))
        status, answer = self.call("DELETE", "/api/ai/connections/" + cid)
        self.assertEqual((status, answer), (200, {"ok": True}))
        self.assertEqual(self.config()["ai"].get("providers", []), [])
        self.assertNotIn(KEY, self.read(self.data_dir, "secrets", "ai-credentials.json"))

    def test_endpoint_records_keep_their_key_and_cache_model_lists_without_it(self):
        self.start()
        record = {"id": "lab", "label": "Lab", "agent": "claude", "base_url": self.models.url(), "api_key": KEY,
                  "models": ["m1"], "default_model": "m1"}
        status, caps = self.call("PUT", "/api/ai/endpoints", record)
        self.assertEqual(status, 200, caps)
        self.assertNotIn(KEY, json.dumps(caps))
        status, caps = self.call("PUT", "/api/ai/endpoints", dict(record, api_key="", label="Lab 2"))
        self.assertEqual(status, 200, caps)
        (endpoint,) = caps["endpoints"]
        self.assertEqual((endpoint["label"], endpoint["has_key"], endpoint["key_hint"]), ("Lab 2", True, "…2345"))
        status, answer = self.call("PUT", "/api/ai/endpoints", dict(record, id="far", base_url="http://8.8.8.8/v1"))
        self.assertEqual((status, answer["code"], answer["params"]["reason"]), (400, "endpoint_invalid", "insecure_url"))
        status, answer = self.call("PUT", "/api/ai/endpoints", {"label": "  ", "id": ""})
        self.assertEqual((status, answer["code"], answer["error"]), (400, "name_missing", "缺少名称"))

        # The stored key fills in for its own origin only; a day's cache.
        status, listed = self.call("POST", "/api/ai/endpoints/models", {"id": "lab"})
        self.assertEqual((status, listed), (200, {"models": ["m1", "m2"], "source": "live", "reason": None}))
        self.assertEqual(self.last_headers.getheader("Cache-Control"), "no-store")
        self.assertEqual(self.models.seen[-1][1]["x-api-key"], KEY)
        status, listed = self.call("POST", "/api/ai/endpoints/models", {"id": "lab"})
        self.assertEqual((listed["source"], len(self.models.seen)), ("cache", 1))
        status, listed = self.call("POST", "/api/ai/endpoints/models", {"id": "lab", "refresh": 1})
        self.assertEqual((listed["source"], len(self.models.seen)), ("live", 2))
        status, listed = self.call("POST", "/api/ai/endpoints/models",
                                   {"id": "lab", "base_url": "http://localhost:%d/v1" % self.models.port})
        self.assertEqual((listed["source"], listed["reason"], len(self.models.seen)), ("none", "key_origin_mismatch", 2))
        status, listed = self.call("POST", "/api/ai/endpoints/models", "not json")
        self.assertEqual((status, listed["source"], listed["reason"]), (200, "none", "no_key"))
        cache = self.read(self.data_dir, "ai_models_cache.json")
        self.assertNotIn(KEY, cache)
        self.assertTrue(any(k.startswith("lab|") for k in json.loads(cache)), cache)

        # Select, sign out (not an account record), delete.
        status, caps = self.call("POST", "/api/ai/endpoints/active", {"agent": "claude", "id": "lab"})
        self.assertEqual(status, 200, caps)
        self.assertEqual(self.config()["ai"]["active_provider"]["claude"], "lab")
        status, answer = self.call("POST", "/api/ai/endpoints/active", {"agent": "codexx", "id": "lab"})
        self.assertEqual((status, answer["code"], answer["params"]["reason"]), (400, "endpoint_invalid", "未知 agent: codexx"))
        status, answer = self.call("POST", "/api/ai/endpoints/lab/logout")
        self.assertEqual((status, answer["params"]["reason"]), (400, "该接口不是账号登录: lab"))
        status, answer = self.call("POST", "/api/ai/endpoints/lab/migrate")
        self.assertEqual((status, answer["code"]), (400, "endpoint_invalid"))
        status, caps = self.call("DELETE", "/api/ai/endpoints/lab")
        self.assertEqual((status, caps["endpoints"]), (200, []))
        self.assertNotIn("claude", self.config()["ai"].get("active_provider", {}))


class AccountLogin(AiConnectionCase):
    def test_without_a_client_id_there_is_no_account_login(self):
        self.start()
        status, answer = self.call("POST", "/api/ai/oauth/minimax/start")
        self.assertEqual((status, answer), (400, {"error": "该厂商暂不支持账号登录", "code": "oauth_unavailable"}))
        status, answer = self.call("POST", "/api/ai/connections/minimax-oauth/login")
        self.assertEqual((status, answer["code"]), (404, "connection_not_found"))
        status, answer = self.call("GET", "/api/ai/oauth/flows/nothing")
        self.assertEqual((status, answer["code"], answer["error"]), (404, "oauth_flow_not_found", "登录流程不存在"))

    def test_a_device_code_login_signs_in_and_keeps_its_tokens_in_the_store(self):
        oauth = OAuthServer(self.root)
        self.addCleanup(oauth.stop)
        self.env["QUORVEL_OAUTH_CLIENT_ID_MINIMAX"] = "quorvel-test-client"
        self.env["QUORVEL_OAUTH_MINIMAX_CN_BASE"] = oauth.base
        self.env["QUORVEL_OAUTH_MINIMAX_CN_API"] = oauth.base + "/anthropic"
        self.env["SSL_CERT_FILE"] = oauth.cert
        self.start()
        status, caps = self.call("POST", "/api/ai/endpoints/active", {"agent": "codex", "id": ""})
        minimax = [v for v in caps["vendors"] if v["id"] == "minimax"][0]
        self.assertIn("minimax:oauth", [m["id"] for m in minimax["methods"]])

        status, started = self.call("POST", "/api/ai/connections/minimax-oauth/login", {"region": "cn"})
        self.assertEqual(status, 200, started)
        flow = started["flow"]
        self.assertEqual(started["flow_id"], flow["flow_id"])
        self.assertEqual((flow["state"], flow["user_code"], flow["verification_uri_complete"], flow["interval"]),
                         ("waiting", "WXYZ-1234", oauth.verification_uri, 2))
        self.assertGreater(flow["expires_at"], time.time() * 1000)
        for hidden in ("device_code", "verifier", "code_verifier"):
            self.assertNotIn(hidden, flow)
        # The same provider and region gives the waiting flow again.
        status, again = self.call("POST", "/api/ai/oauth/minimax/start", {"region": "cn"})
        self.assertEqual(again["flow_id"], flow["flow_id"])

        # A plain read of the capabilities is cached before the sign-in ends.
        status, plain = self.call("GET", "/api/ai/capabilities")
        self.assertNotIn("minimax-oauth", [c["id"] for c in plain["connections"]])
        oauth.approve.set()
        path = "/api/ai/oauth/flows/" + flow["flow_id"]

        def finished():
            status, view = self.call("GET", path)
            self.assertEqual(status, 200, view)
            return view if view["state"] != "waiting" else None

        view = wait_until(finished, "the sign-in")
        self.assertEqual(self.last_headers.getheader("Cache-Control"), "no-store")
        self.assertEqual((view["state"], view["endpoint_id"]), ("signed_in", "minimax-oauth"))
        grants = [f["grant_type"] for p, f in oauth.requests if p == "/oauth2/token"]
        self.assertEqual(set(grants), {"urn:ietf:params:oauth:grant-type:user_code"})

        text = self.read(self.config_dir, "config.json")
        for secret in ("at-secret-777", "rt-secret-888"):
            self.assertNotIn(secret, text)
            self.assertNotIn(secret, self.app_log())
        (record,) = [p for p in self.config()["ai"]["providers"] if p["id"] == "minimax-oauth"]
        self.assertEqual((record["auth"], record["oauth"]["access"]["store"]), ("oauth", "file"))
        self.assertEqual((record["label"], record["agent"], record["base_url"]),
                         ("MiniMax（国内） 账号", "claude", oauth.base + "/anthropic"))
        # The end of the sign-in refreshed them: a plain read has the connection.
        def listed():
            status, plain = self.call("GET", "/api/ai/capabilities")
            return [c for c in plain["connections"] if c["id"] == "minimax-oauth" and c["state"] == "ready"]
        wait_until(listed, "the signed-in connection in a plain capabilities read")
        caps = self.capabilities()
        self.assertNotIn("at-secret-777", json.dumps(caps))
        conn = self.connection(caps, "minimax-oauth")
        self.assertEqual(conn["state"], "ready", conn)
        (endpoint,) = [e for e in caps["endpoints"] if e["id"] == "minimax-oauth"]
        self.assertNotIn("oauth", endpoint)
        self.assertTrue(endpoint["signed_in"])

        # Sign-out drops the tokens and keeps the record.
        status, caps = self.call("POST", "/api/ai/endpoints/minimax-oauth/logout")
        self.assertEqual(status, 200, caps)
        self.assertEqual(self.connection(caps, "minimax-oauth")["state"], "needs_auth")
        (endpoint,) = [e for e in caps["endpoints"] if e["id"] == "minimax-oauth"]
        self.assertEqual((endpoint["signed_in"], endpoint["label"]), (False, "MiniMax（国内） 账号"))
        self.assertNotIn("at-secret-777", self.read(self.data_dir, "secrets", "ai-credentials.json"))

        # A cancelled flow, and a vendor address that is not plain https.
        oauth.approve.clear()
        status, flow = self.call("POST", "/api/ai/oauth/minimax/start")
        self.assertEqual(flow["state"], "waiting")
        status, view = self.call("POST", "/api/ai/oauth/flows/%s/cancel" % flow["flow_id"])
        self.assertEqual((status, view["state"]), (200, "cancelled"))
        for uri in ("http://auth.example.test/device", "https://user:pw@auth.example.test/device"):
            oauth.verification_uri = uri
            status, answer = self.call("POST", "/api/ai/oauth/minimax/start")
            self.assertEqual((status, answer), (502, {"error": "无法发起账号登录", "code": "oauth_start_failed"}))


class Catalogue(EngineTestCase):
    def test_a_broken_vendor_catalogue_stops_the_engine_at_start(self):
        from engine import Engine
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(os.path.join(bin_dir, "resources"))
        cli = os.path.join(bin_dir, "quorvel-cli")
        shutil.copy2(CLI, cli)
        with open(os.path.join(bin_dir, "resources", "ai_catalog.json"), "w") as f:
            f.write('{"vendors": [{"id": "half"}]}')
        engine = Engine(self.env, cli=cli)
        self.addCleanup(engine.stop)
        self.assertNotEqual(engine.proc.wait(60), 0)
        self.assertFalse(engine.ready.is_set())
        wait_until(lambda: any("厂商 'half' 缺字段" in line for line in engine.err_lines), "the refusal on stderr")


class Routing(AiConnectionCase):
    def add(self, **extra):
        body = {"method": "custom:key", "wire": "openai-responses", "base_url": self.models.url(), "api_key": KEY}
        body.update(extra)
        status, added = self.call("POST", "/api/ai/connections", body)
        self.assertEqual(status, 200, added)
        return added["connection"]

    def test_the_switch_forces_the_built_in_executor(self):
        self.env["QUORVEL_AI_BUILTIN"] = "1"
        self.write_codex()
        self.models.models = []
        self.start()
        conn = self.add()
        self.assertEqual((conn["state"], conn["error"]), ("error", "builtin_unavailable"))

    @unittest.skipIf(MACHINE_CODEX, "this machine has a codex")
    def test_the_switch_forbids_the_built_in_executor(self):
        self.env["QUORVEL_AI_BUILTIN"] = "0"
        self.start()
        conn = self.add(model="m1")
        self.assertEqual((conn["state"], conn["error"]), ("error", "cli_unavailable"))
        self.write_codex()
        status, caps = self.call("PATCH", "/api/ai/agents/codex", {"path_override": None})
        self.assertEqual(status, 200, caps)
        conn = self.connection(caps, conn["id"])
        self.assertEqual((conn["state"], conn["route"]), ("ready", "cli:codex"))

    def test_builtin_default_off_prefers_the_program(self):
        os.makedirs(self.config_dir, exist_ok=True)
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            json.dump({"ai": {"builtin_default": False}}, f)
        self.write_codex()
        self.start()
        self.assertEqual(self.add(model="m1")["route"], "cli:codex")


class Agents(AiConnectionCase):
    def agent(self, caps, agent_id):
        return [a for a in caps["agents"] if a["id"] == agent_id][0]

    @unittest.skipIf(MACHINE_CODEX, "this machine has a codex")
    def test_switch_path_install_and_sign_in_of_the_programs(self):
        gate = os.path.join(self.root, "npm-gate")
        npm_log = os.path.join(self.root, "npm.log")
        login_gate = os.path.join(self.root, "login-gate")
        write_program(os.path.join(self.bin, "npm"), """printf '%%s\\n' "$*" >> '%s'
i=0; while [ ! -e '%s' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
cp '%s' '%s'
echo "added 1 package"
""" % (npm_log, gate, os.path.join(self.root, "codex-program"), os.path.join(self.bin, "codex")))
        self.write_codex(login_gate)
        os.rename(os.path.join(self.bin, "codex"), os.path.join(self.root, "codex-program"))
        self.start()

        status, answer = self.call("POST", "/api/ai/agents/builtin/install")
        self.assertEqual((status, answer["code"], answer["params"]), (400, "ai_agent_install_unsupported",
                                                                     {"agent": "builtin"}))
        status, answer = self.call("GET", "/api/ai/agents/codex/install")
        self.assertEqual((status, answer), (200, {"status": "idle"}))
        self.assertEqual(self.last_headers.getheader("Cache-Control"), "no-store")
        status, answer = self.call("GET", "/api/ai/agents/nobody/install")
        self.assertEqual((status, answer["code"]), (400, "ai_agent_unknown"))
        status, answer = self.call("POST", "/api/ai/agents/codex/login")
        self.assertEqual((status, answer["code"]), (409, "ai_agent_not_installed"))

        status, first = self.call("POST", "/api/ai/agents/codex/install")
        self.assertEqual((status, first["status"]), (200, "running"), first)
        wait_until(lambda: os.path.exists(npm_log), "npm to start")
        status, second = self.call("POST", "/api/ai/agents/codex/install")
        self.assertEqual(second["status"], "running")
        # A plain read of the capabilities while it runs, kept in the cache.
        status, plain = self.call("GET", "/api/ai/capabilities")
        self.assertEqual(self.agent(plain, "codex")["install"]["status"], "running", plain)
        open(gate, "w").close()
        done = wait_until(lambda: (lambda s: s if s["status"] != "running" else None)(
            self.call("GET", "/api/ai/agents/codex/install")[1]), "the install")
        self.assertEqual(done["status"], "done", done)
        # Its end refreshed them: a plain read says installed and done.
        status, plain = self.call("GET", "/api/ai/capabilities")
        codex = self.agent(plain, "codex")
        self.assertEqual((codex["installed"], codex["install"]["status"]), (True, "done"), codex)
        self.assertEqual(self.read(npm_log).splitlines(), ["install -g @openai/codex"])

        status, caps = self.call("PATCH", "/api/ai/agents/codex", {"path_override": "/bin/sh", "enabled": False})
        self.assertEqual((status, caps["code"], caps["params"]), (409, "ai_agent_executable_invalid",
                                                                 {"path": "/bin/sh"}))
        status, caps = self.call("PATCH", "/api/ai/agents/codex", "not json")
        self.assertEqual(status, 200)
        codex = self.agent(caps, "codex")
        self.assertEqual((codex["state"], codex["path_override"]), ("ready", None), codex)

        # Sign-in in the background: its address is picked from the output.
        status, started = self.call("POST", "/api/ai/agents/codex/login")
        self.assertEqual((status, started), (200, {"started": True, "mode": "background"}))
        state = wait_until(lambda: (lambda s: s if "auth_url" in s else None)(
            self.call("GET", "/api/ai/agents/codex/login")[1]), "the sign-in address")
        self.assertEqual(state, {"status": "running", "auth_url": "https://auth.openai.com/oauth/authorize?client=x"})
        status, again = self.call("POST", "/api/ai/agents/codex/login")
        self.assertEqual((again["started"], again["already_running"]), (False, True))
        status, answer = self.call("POST", "/api/ai/connections/sub:codex/login")
        self.assertEqual((status, answer["ok"], answer["already_running"]), (200, True, True))
        open(login_gate, "w").close()
        wait_until(lambda: self.call("GET", "/api/ai/agents/codex/login")[1]["status"] == "idle", "the sign-in end")

        # Off stays off, also after a reinstall.
        status, caps = self.call("PATCH", "/api/ai/agents/codex", {"enabled": False})
        self.assertEqual((status, self.agent(caps, "codex")["state"]), (200, "disabled"))
        status, first = self.call("POST", "/api/ai/agents/codex/install")
        wait_until(lambda: self.call("GET", "/api/ai/agents/codex/install")[1]["status"] != "running", "the reinstall")
        status, caps = self.call("PATCH", "/api/ai/agents/codex", {})
        self.assertEqual(self.agent(caps, "codex")["state"], "disabled")
        self.assertNotIn("sub:codex", [c["id"] for c in caps["connections"]])

        status, answer = self.call("POST", "/api/ai/agents/codex/update")
        self.assertEqual((status, answer["code"]), (409, "ai_cli_update_unavailable"))


class SecretService(AiConnectionCase):
    def test_keys_live_in_the_keyring_when_a_secret_service_answers(self):
        home = self.env["HOME"]
        bus_env = dict(self.env, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                       XDG_CONFIG_HOME=os.path.join(home, ".config"))
        bus_env.pop("DBUS_SESSION_BUS_ADDRESS")
        bus_env.pop("XDG_RUNTIME_DIR", None)
        bus = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c",
             "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
             "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null"],
            env=bus_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def end_bus():
            bus.stdin.close()
            bus.wait(60)
            bus.stdout.close()

        self.addCleanup(end_bus)
        address = bus.stdout.readline().strip()
        self.assertTrue(address, "no session bus")
        self.env.update(XDG_DATA_HOME=bus_env["XDG_DATA_HOME"], XDG_CONFIG_HOME=bus_env["XDG_CONFIG_HOME"],
                        DBUS_SESSION_BUS_ADDRESS=address)
        self.env.pop("XDG_RUNTIME_DIR", None)
        self.start()
        status, added = self.call("POST", "/api/ai/connections", {
            "method": "custom:key", "wire": "anthropic", "base_url": self.models.url(), "api_key": KEY})
        self.assertEqual(status, 200, added)
        ref = self.config()["ai"]["providers"][0]["api_key"]
        self.assertEqual(ref["store"], "secret_service")
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "secrets", "ai-credentials.json")))
        found = subprocess.run(["secret-tool", "lookup", "entry", ref["secret_ref"]], env=self.env,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(found.stdout, KEY)
        (endpoint,) = self.capabilities()["endpoints"]
        self.assertEqual(endpoint["key_store"], "secret_service")
        status, _ = self.call("DELETE", "/api/ai/connections/" + added["connection"]["id"])
        self.assertEqual(status, 200)
        gone = subprocess.run(["secret-tool", "lookup", "entry", ref["secret_ref"]], env=self.env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(gone.stdout, "")


if __name__ == "__main__":
    unittest.main()
