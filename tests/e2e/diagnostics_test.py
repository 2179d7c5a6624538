"""The diagnostics bundle and its sending through the real engine: the
exported bundle (GET and POST), the copied report, the export log, and a
send to a stand-in of the maker's diagnostics service on 127.0.0.1 over
HTTPS, trusted through a test authority. Every bundle is read with Python's
zipfile and searched for the fixture's secrets."""
import hashlib
import http.client
import http.server
import io
import json
import os
import re
import signal
import subprocess
import time
import unittest
import zipfile

from harness import ProjectEngineTestCase
from loopbacktls import LoopbackService

FAIL = '''import matplotlib.pyplot as plt


def load_rows():
    raise ValueError("patient 17 of Dr Kowalski has no rows")


def main():
    load_rows()
    plt.plot([1, 2])
    plt.savefig("fail.pdf")


if __name__ == "__main__":
    main()
'''

MISSING = '''import matplotlib.pyplot as plt
import numpy.labsecretmodule


def main():
    plt.plot([1, 2])
    plt.savefig("missing.pdf")


if __name__ == "__main__":
    main()
'''

REGISTRY = {"scripts": {"fail.py": {"entry": "main", "cost": "light", "stems": ["fail"]},
                        "missing.py": {"entry": "main", "cost": "light", "stems": ["missing"]}}}

SECRETS = ("Jane Doe Thesis", "kowalski", "Kowalski", "sk-proj-abcdefgh12345678", "hunter2",
           "anna@uni-example.org", "labsecretmodule", "patient 17", "pj=")


class DiagnosticsCase(ProjectEngineTestCase):
    FOLDER = "Jane Doe Thesis"
    FILES = {"fail.py": FAIL, "missing.py": MISSING, "fail.pdf": b"%PDF-1.4\n", "missing.pdf": b"%PDF-1.4\n"}
    REGISTRY = REGISTRY

    def before_engine(self):
        self.env["USER"] = "kowalski"
        os.makedirs(self.config_dir, exist_ok=True)
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            json.dump({"recent_projects": [{"path": self.figs}, {"path": "/srv/lab/other"}],
                       "ai": {"api_key": "sk-proj-abcdefgh12345678",
                              "endpoints": [{"id": "e1", "base_url": "https://bob:hunter2@api.example.com:8443/v1"}]},
                       "telemetry": {"consent": "disabled"}}, f)

    def raw(self, method, path, body=None, headers=None):
        hdrs = {"Cookie": self.jar}
        hdrs.update(headers or {})
        return self.engine.request(method, path, body=body, headers=hdrs, timeout=120)

    def unzip(self, data):
        z = zipfile.ZipFile(io.BytesIO(data))
        self.assertIsNone(z.testzip())
        members = {n: z.read(n).decode("utf-8", "replace") for n in z.namelist()}
        for name, text in members.items():
            if name.startswith(("detail-", "optional-")):
                continue  # send-only detail files keep scrubbed free text
            for secret in SECRETS:
                self.assertNotIn(secret, text, "%s holds %r" % (name, secret))
        return z.namelist(), members


class ExportedBundle(DiagnosticsCase):
    def test_the_get_bundle_is_redacted_and_carries_the_worker_evidence(self):
        for panel in ("fail.pdf", "missing.pdf"):
            status, body = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": panel, "patches": []})
            self.assertEqual(status, 500, body)
        resp, data = self.raw("GET", "/api/diagnostics/bundle?pj=" + self.pj)
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Type"), "application/zip")
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")
        self.assertRegex(resp.getheader("Content-Disposition"),
                         r'^attachment; filename="quorvel-diagnostics-\d{8}-\d{6}\.zip"$')
        names, members = self.unzip(data)
        self.assertEqual(names[:4], ["report.json", "app.log", "config.json", "task-diagnostics.json"])
        self.assertEqual(names[-2:], ["manifest.json", "README.txt"])
        self.assertTrue(set(names) <= {"report.json", "app.log", "config.json", "task-diagnostics.json",
                                       "exec-traces.json", "manifest.json", "README.txt"}, names)
        manifest = json.loads(members["manifest.json"])
        self.assertEqual(list(manifest)[:3], ["schema_version", "created_at", "quorvel_version"])
        self.assertEqual((manifest["schema_version"], manifest["privacy_mode"]), (15, "safe-default"))
        self.assertEqual(manifest["detail_options"], {"source": False, "crash_reports": False, "corrupt_sessions": False})
        self.assertFalse(manifest["contains_frontend_state"])
        report = json.loads(members["report.json"])
        # The Python that runs the scripts, as its manifest names it.
        self.assertEqual(report["system"]["python"], report["render"]["bundled_runtime"]["python"])
        self.assertEqual(report["system"]["python"], subprocess.run(
            ["/usr/bin/python3", "-c", "import platform; print(platform.python_version())"],
            capture_output=True, text=True, check=True).stdout.strip())
        project = report["project"]
        self.assertNotIn("name", project)
        self.assertTrue(project["figures_dir"].startswith("<project:"))
        self.assertEqual(project["location"], {"cloud_storage": False, "non_ascii": False, "has_space": True})
        tails = "\n".join(t["tail"] for t in report["render"]["worker_logs"])
        self.assertIn("Traceback (most recent call last):", tails)
        self.assertRegex(tails, r'  File "\u2026/file:[0-9a-f]{10}\.py", line 5')
        self.assertIn("ValueError: \u2026", tails)
        self.assertRegex(tails, r"ModuleNotFoundError: No module named 'numpy\.mod:[0-9a-f]{10}'")
        config = json.loads(members["config.json"])
        self.assertEqual(config["recent_projects"], {"count": 2})
        self.assertEqual(config["ai"]["api_key"], "***")
        self.assertEqual(config["ai"]["endpoints"][0]["base_url"], "https://api.example.com:8443")
        self.assertIn("  open, id, figures_dir", members["README.txt"])

    def test_a_posted_payload_adds_the_front_end_members_and_a_bad_one_only_marks_the_trace(self):
        event = {"seq": 1, "ts": 1769846709000, "t_ms": 3, "type": "render.stale", "file": "file:0123abcd",
                 "variant_count": 2}
        dropped = dict(event, seq=2, file="figure 1.pdf")
        payload = {"frontend_state": {"schema_version": 1, "document": {"panel_count": 2}},
                   "interaction_trace": [event, dropped, dict(event, seq=3, variant_count="a/b")]}
        resp, data = self.raw("POST", "/api/diagnostics/bundle?pj=" + self.pj, body=payload)
        self.assertEqual(resp.status, 200)
        names, members = self.unzip(data)
        self.assertIn("frontend-state.json", names)
        self.assertLess(names.index("config.json"), names.index("frontend-state.json"))
        self.assertLess(names.index("frontend-state.json"), names.index("interaction-trace.jsonl"))
        lines = members["interaction-trace.jsonl"].splitlines()
        self.assertEqual([json.loads(l)["seq"] for l in lines], [1])
        manifest = json.loads(members["manifest.json"])
        self.assertTrue(manifest["trace_truncated"])
        self.assertEqual(manifest["trace_event_count"], 1)
        self.assertEqual(json.loads(members["frontend-state.json"])["document"]["panel_count"], 2)
        for body in (b"x" * 524289, b"[1, 2]", b"not json"):
            resp, data = self.raw("POST", "/api/diagnostics/bundle?pj=" + self.pj, body=body,
                                  headers={"Content-Type": "application/json"})
            self.assertEqual(resp.status, 200)
            names, members = self.unzip(data)
            self.assertNotIn("frontend-state.json", names)
            self.assertNotIn("interaction-trace.jsonl", names)
            self.assertTrue(json.loads(members["manifest.json"])["trace_truncated"])

    def test_the_summary_and_the_export_log(self):
        status, body = self.call("GET", "/api/diagnostics/summary?pj=" + self.pj)
        self.assertEqual(status, 200)
        self.assertIn("quorvel.version: ", body["text"])
        self.assertTrue(body["text"].endswith("\n"))
        self.assertEqual(body["report"]["quorvel"]["port"], str(self.engine.port))
        for secret in SECRETS:
            self.assertNotIn(secret, json.dumps(body, ensure_ascii=False))
        self.call("GET", "/api/versions/Jane%20Doe%20Thesis?pj=" + self.pj + "&name=hunter2")
        with open(os.path.join(self.data_dir, "cache", "diagnostics.log"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        own = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR) quorvel(\.\S+)? \| ")
        self.assertTrue(lines)
        for line in lines:
            if line.startswith("  File") or line.startswith("Traceback") or not line[:1].isdigit():
                continue
            self.assertRegex(line, own)
        text = "\n".join(lines)
        self.assertIn("quorvel.access | GET /api/diagnostics/summary 200", text)
        self.assertNotIn("hunter2", text)
        self.assertNotIn("pj=", text)


class MockDiagnosticsService:
    """The maker's diagnostics reports service played on 127.0.0.1 over
    HTTPS with a certificate of the test's own authority."""

    def __init__(self, folder):
        self.requests = []
        self.uploaded = None
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, body=None):
                data = json.dumps(body).encode() if body is not None else b""
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                raw = self.rfile.read(int(self.headers["Content-Length"]))
                service.requests.append((self.path, dict(self.headers), raw))
                if self.path == "/v1/reports/init":
                    return self.answer(201, {
                        "ok": True, "report_id": "QXD-ABCD-EFGH-JKMN-PQRS", "state": "pending",
                        "complete_token": "c" * 64,
                        "upload": {"method": "POST", "url": "https://127.0.0.1:%d/v1/local-upload" % service.port,
                                   "fields": {"key": "reports/x", "policy": "p"}, "file_field": "file",
                                   "content_type": "application/zip", "max_bytes": 67108864,
                                   "expires_at": 1769846709}})
                if self.path == "/v1/local-upload":
                    boundary = self.headers["Content-Type"].split("boundary=", 1)[1].encode()
                    head = b'filename="quorvel-diagnostics.zip"\r\nContent-Type: application/zip\r\n\r\n'
                    start = raw.index(head) + len(head)
                    end = raw.rindex(b"\r\n--" + boundary + b"--\r\n")
                    service.uploaded = raw[start:end]
                    return self.answer(204)
                if self.path == "/v1/reports/complete":
                    up = service.uploaded or b""
                    return self.answer(200, {"ok": True, "state": "complete", "report_id": "QXD-ABCD-EFGH-JKMN-PQRS",
                                             "sha256": hashlib.sha256(up).hexdigest(), "size": len(up)})
                return self.answer(200, {"ok": True})

        self.tls = LoopbackService(folder, Handler)
        self.ca, self.port = self.tls.ca, self.tls.port
        self.tls.start()

    def stop(self):
        self.tls.stop()


class WithMockService(DiagnosticsCase):
    """An engine whose diagnostics service is the mock, trusted through the
    test authority and reached through the loopback test seams."""

    def before_engine(self):
        super().before_engine()
        folder = os.path.join(self.root, "service")
        os.makedirs(folder)
        self.service = MockDiagnosticsService(folder)
        self.addCleanup(self.service.stop)
        self.env["SSL_CERT_FILE"] = self.service.ca
        self.env["QUORVEL_DIAG_ENDPOINT"] = "https://127.0.0.1:%d" % self.service.port
        self.env["QUORVEL_DIAG_DEV_LOOPBACK"] = "1"


class SendToTheService(WithMockService):

    def test_a_prepared_bundle_is_sent_byte_for_byte_after_a_confirmed_click(self):
        status, cap = self.call("GET", "/api/diagnostics/send?pj=" + self.pj)
        self.assertEqual((status, cap["enabled"]), (200, True))
        self.assertNotIn("127.0.0.1", json.dumps(cap))
        status, seq = self.call("POST", "/api/diagnostics/send/seq?pj=" + self.pj)
        self.assertEqual(status, 200, seq)
        status, summary = self.call("POST", "/api/diagnostics/send/prepare?pj=%s&seq=%d" % (self.pj, seq["seq"]),
                                    {"frontend_state": {"schema_version": 1}, "detail": {"console": []}})
        self.assertEqual(status, 200, summary)
        self.assertFalse(summary["too_large"])
        self.assertEqual(self.service.requests, [])  # preparing makes no request
        kinds = {e["name"]: e["kind"] for e in summary["entries"]}
        self.assertEqual(kinds["report.json"], "environment")
        self.assertEqual(kinds["manifest.json"], "manifest")
        pid = summary["id"]
        resp, archive = self.raw("GET", "/api/diagnostics/send/%s/bundle?pj=%s" % (pid, self.pj))
        self.assertEqual((resp.status, resp.getheader("Cache-Control")), (200, "no-store"))
        self.assertEqual(hashlib.sha256(archive).hexdigest(), summary["sha256"])
        self.assertEqual(len(archive), summary["size"])
        names, members = self.unzip(archive)
        for name in ("detail-errors.json", "detail-app-log.txt", "detail-requests.json", "detail-render-env.json",
                     "detail-runs.json"):
            self.assertIn(name, names)
        for name, text in members.items():
            for secret in ("sk-proj-abcdefgh12345678", "hunter2", "kowalski"):
                self.assertNotIn(secret, text, "%s holds %r" % (name, secret))
        self.assertIn("这是「发送问题反馈」的包", members["README.txt"])
        self.assertTrue(json.loads(members["manifest.json"])["contains_detail"])
        # The confirmation must be exactly true.
        status, body = self.call("POST", "/api/diagnostics/send/%s/send?pj=%s" % (pid, self.pj),
                                 {"confirm": "true", "category": "export_failure"})
        self.assertEqual((status, body), (400, {"error": "not_confirmed", "code": "diag_not_confirmed"}))
        status, body = self.call("POST", "/api/diagnostics/send/%s/send?pj=%s" % (pid, self.pj),
                                 {"confirm": True, "category": "export_failure", "note": "the export fails"})
        self.assertEqual(status, 202, body)
        deadline = time.monotonic() + 120
        while body["state"] in ("sending", "cancelling") and time.monotonic() < deadline:
            time.sleep(0.1)
            status, body = self.call("GET", "/api/diagnostics/send/%s?pj=%s" % (pid, self.pj))
        self.assertEqual(body["state"], "done", body)
        self.assertEqual(body["report_id"], "QXD-ABCD-EFGH-JKMN-PQRS")
        self.assertNotIn("c" * 64, json.dumps(body))
        self.assertEqual([p for p, _, _ in self.service.requests],
                         ["/v1/reports/init", "/v1/local-upload", "/v1/reports/complete"])
        self.assertEqual(self.service.uploaded, archive)
        init = json.loads(self.service.requests[0][2])
        self.assertEqual((init["category"], init["note"], init["size"]), ("export_failure", "the export fails", len(archive)))
        with open(os.path.join(self.data_dir, "cache", "diagnostics.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertIn("诊断发送: 阶段=complete 结果=ok", log)
        for secret in ("c" * 64, "local-upload", "the export fails", "reports/x"):
            self.assertNotIn(secret, log)
        with open(os.path.join(self.data_dir, "cache", "app.log"), encoding="utf-8") as f:
            self.assertNotIn("c" * 64, f.read())


class SyscallWatch:
    """strace attached to a running engine and all its threads (and the
    threads and children it starts later), recording every connect() it
    makes. A name lookup asks the resolver of /etc/resolv.conf, a connect
    to port 53; a connection is a connect to an address."""

    def __init__(self, root, pid):
        self.log = os.path.join(root, "connects.strace")
        self.proc = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=connect", "-o", self.log, "-p", str(pid)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while not self._traced(pid) and time.monotonic() < deadline and self.proc.poll() is None:
            time.sleep(0.05)
        if not self._traced(pid):
            raise AssertionError("strace did not attach: %r" % self.proc.stderr.read())

    @staticmethod
    def _traced(pid):
        """Every thread of the process has strace attached (it attaches them
        one by one, and the main thread first)."""
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                    if not any(line.startswith("TracerPid:") and line.split()[1] != "0" for line in f):
                        return False
            except FileNotFoundError:  # a thread that has just ended
                continue
        return True

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # detaches from the engine, which serves on
            self.proc.wait(60)

    def connects(self):
        """The connect() calls seen so far that leave the process for an
        address (not a local socket file)."""
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return [line for line in f if "connect(" in line and "AF_UNIX" not in line and "AF_LOCAL" not in line]


class NothingLeavesBeforeSend(WithMockService):
    def test_the_dialog_makes_no_lookup_and_no_connection_before_send(self):
        watch = SyscallWatch(self.root, self.engine.proc.pid)
        self.addCleanup(watch.stop)
        # What the send dialog asks for, up to the user's click.
        status, cap = self.call("GET", "/api/diagnostics/send?pj=" + self.pj)
        self.assertEqual((status, cap["enabled"]), (200, True))
        status, seq = self.call("POST", "/api/diagnostics/send/seq?pj=" + self.pj)
        self.assertEqual(status, 200, seq)
        status, summary = self.call("POST", "/api/diagnostics/send/prepare?pj=%s&seq=%d" % (self.pj, seq["seq"]),
                                    {"detail": {"console": []}})
        self.assertEqual(status, 200, summary)
        resp, archive = self.raw("GET", "/api/diagnostics/send/%s/bundle?pj=%s" % (summary["id"], self.pj))
        self.assertEqual(resp.status, 200)
        # Accepted connections on the engine's own port are not connect() calls.
        self.assertEqual(watch.connects(), [])
        self.assertEqual(self.service.requests, [])
        names, members = self.unzip(archive)
        network = json.loads(members["detail-network.json"])
        self.assertEqual(network["dns"], [
            {"host": "diagnostics.quorvel.invalid", "result": "unknown", "reason": "not_checked"},
            {"host": "github.com", "result": "unknown", "reason": "not_checked"}])

        status, body = self.call("POST", "/api/diagnostics/send/%s/send?pj=%s" % (summary["id"], self.pj),
                                 {"confirm": True, "category": "other"})
        self.assertEqual(status, 202, body)
        deadline = time.monotonic() + 120
        while body["state"] in ("sending", "cancelling") and time.monotonic() < deadline:
            time.sleep(0.1)
            status, body = self.call("GET", "/api/diagnostics/send/%s?pj=%s" % (summary["id"], self.pj))
        self.assertEqual(body["state"], "done", body)
        self.assertEqual(self.service.uploaded, archive)
        # After the click: the service's own address, and no lookup. strace
        # is stopped first, so that every line it has seen is written out.
        watch.stop()
        sent = watch.connects()
        self.assertTrue(sent)
        for line in sent:
            self.assertNotIn("htons(53)", line)
            self.assertIn('inet_addr("127.0.0.1")', line)
            self.assertIn("htons(%d)" % self.service.port, line)


class SendingSwitchedOff(DiagnosticsCase):
    def before_engine(self):
        super().before_engine()
        self.env["QUORVEL_NO_DIAG_UPLOAD"] = "1"
        self.env["QUORVEL_DIAG_ENDPOINT"] = "https://127.0.0.1:9"
        self.env["QUORVEL_DIAG_DEV_LOOPBACK"] = "1"

    def test_no_entry_and_every_send_route_refuses(self):
        self.assertEqual(self.call("GET", "/api/diagnostics/send?pj=" + self.pj), (200, {"enabled": False}))
        for path in ("/api/diagnostics/send/seq", "/api/diagnostics/send/prepare"):
            self.assertEqual(self.call("POST", path + "?pj=" + self.pj),
                             (404, {"error": "send_disabled", "code": "diag_send_disabled"}))


LEAK = '''import os
import sys

import matplotlib.pyplot as plt

HOME = os.path.expanduser("~")


def load():
    message = ("cannot read %s/lab/rows.csv for kowalski api_key=sk-live-TESTKEY123456789 "
               "Authorization: Bearer abcdefghijklmnop" % HOME)
    print("worker saw " + message, file=sys.stderr, flush=True)
    raise RuntimeError(message)  # SOURCE-LINE-MARKER


def main():
    load()
    plt.plot([1, 2])
    plt.savefig("leak.pdf")


if __name__ == "__main__":
    main()
'''


# Vendor tokens as they are published, each standing without a key name.
TOKENS = ("hf_AbCdEfGhIjKlMnOpQrStUvWxYz12345678", "glpat-Ab1Cd2Ef3Gh4Ij5Kl6Mn",
          "sk_live_51HabcdEFGHijklMNOPqrstUV", "rk_live_51HabcdEFGHijklMNOPqrstUV",
          "npm_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789", "ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789",
          "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ",
          "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx",
          "xoxp-123456789012-1234567890123-1234567890123-abcdef0123456789abcdef0123456789",
          "AKIAIOSFODNN7EXAMPLE", "AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q")

SHAPES = '''import sys

import matplotlib.pyplot as plt

SEEN = %r


def main():
    for t in SEEN:
        print("worker saw " + t, file=sys.stderr, flush=True)
    raise RuntimeError("refused: " + " and ".join(SEEN))


if __name__ == "__main__":
    main()
''' % (TOKENS,)


class TokenShapesInTheDetailFiles(WithMockService):
    FILES = {"shapes.py": SHAPES, "shapes.pdf": b"%PDF-1.4\n"}
    REGISTRY = {"scripts": {"shapes.py": {"entry": "main", "cost": "light", "stems": ["shapes"]}}}

    def test_no_token_shape_leaves_in_any_detail_or_optional_file(self):
        status, body = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "shapes.pdf", "patches": []})
        self.assertEqual(status, 500, body)
        self.assertIn(TOKENS[0], json.dumps(body))  # the error the user saw names them
        status, seq = self.call("POST", "/api/diagnostics/send/seq?pj=" + self.pj)
        self.assertEqual(status, 200, seq)
        frontend = [{"t": 1769846709000, "level": "error", "message": "page saw " + t, "stack": "at " + t}
                    for t in TOKENS]
        status, summary = self.call("POST", "/api/diagnostics/send/prepare?pj=%s&seq=%d&options=source"
                                    % (self.pj, seq["seq"]),
                                    {"detail": {"errors": frontend, "console": [
                                        {"level": "warn", "message": "console " + " ".join(TOKENS)}]}})
        self.assertEqual(status, 200, summary)
        resp, archive = self.raw("GET", "/api/diagnostics/send/%s/bundle?pj=%s" % (summary["id"], self.pj))
        self.assertEqual(resp.status, 200)
        outer = zipfile.ZipFile(io.BytesIO(archive))
        files = {}
        for name in outer.namelist():
            if not name.startswith(("detail-", "optional-")):
                continue
            if name.endswith(".zip"):
                inner = zipfile.ZipFile(io.BytesIO(outer.read(name)))
                files.update({name + "/" + n: inner.read(n).decode("utf-8", "replace") for n in inner.namelist()})
            else:
                files[name] = outer.read(name).decode("utf-8", "replace")
        # The tokens reached the files that carry errors, logs and the source.
        for name in ("detail-errors.json", "detail-worker-log.txt", "detail-frontend-console.json"):
            self.assertIn("<redacted>", files[name], name)
        self.assertTrue([n for n in files if n.startswith("optional-source.zip/") and "shapes" in n], list(files))
        for name, text in files.items():
            for token in TOKENS:
                self.assertNotIn(token, text, "%s holds %r" % (name, token))


PARSES = '''import os
import sys

import matplotlib.pyplot as plt

# token: abc123def456 for the lab at /srv
HOME = os.path.expanduser("~")
SERVER = "https://bob:hunter22@lab.example/api"
NOTE = "password=hunter22 was the old one"
LABEL = 'api_key: sk-abcdefghijklmnop'
HEADER = {"Authorization": "Bearer abcdefghijklmnop"}
DOC = """secret: first line
second line"""


def main():
    pw = os.environ.get("PW", "")
    print("password: " + pw, file=sys.stderr)
    print(f"token={pw} in {HOME}", "secret=" + pw)
    raise RuntimeError("no rows")


if __name__ == "__main__":
    main()
'''


class ScrubbedSourceStillParses(WithMockService):
    FILES = {"parses.py": PARSES, "parses.pdf": b"%PDF-1.4\n"}
    REGISTRY = {"scripts": {"parses.py": {"entry": "main", "cost": "light", "stems": ["parses"]}}}

    def test_the_scrubbed_script_is_valid_python_without_its_secrets(self):
        import ast
        status, body = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "parses.pdf", "patches": []})
        self.assertEqual(status, 500, body)
        status, seq = self.call("POST", "/api/diagnostics/send/seq?pj=" + self.pj)
        self.assertEqual(status, 200, seq)
        status, summary = self.call("POST", "/api/diagnostics/send/prepare?pj=%s&seq=%d&options=source"
                                    % (self.pj, seq["seq"]), {})
        self.assertEqual(status, 200, summary)
        resp, archive = self.raw("GET", "/api/diagnostics/send/%s/bundle?pj=%s" % (summary["id"], self.pj))
        self.assertEqual(resp.status, 200)
        inner = zipfile.ZipFile(io.BytesIO(zipfile.ZipFile(io.BytesIO(archive)).read("optional-source.zip")))
        names = [n for n in inner.namelist() if n.endswith(".py")]
        self.assertEqual(len(names), 1, inner.namelist())
        text = inner.read(names[0]).decode("utf-8")
        ast.parse(text)  # raises when the scrubbing broke the script
        for gone in ("hunter22", "abc123def456", "sk-abcdefghijklmnop", "abcdefghijklmnop", "bob:"):
            self.assertNotIn(gone, text)
        # The code itself stays as written.
        for kept in ('HOME = os.path.expanduser("~")', 'pw = os.environ.get("PW", "")', "def main():",
                     'raise RuntimeError("no rows")'):
            self.assertIn(kept, text)


class ProblemReportDetail(WithMockService):
    """A problem report's send-only detail files, built from a project whose
    script fails with a traceback that names the home folder, the user, a
    key and an Authorization header."""
    FILES = {"leak.py": LEAK, "leak.pdf": b"%PDF-1.4\n"}
    REGISTRY = {"scripts": {"leak.py": {"entry": "main", "cost": "light", "stems": ["leak"]}}}

    def prepare(self, seq, options=None, body=None):
        query = "?pj=%s&seq=%d" % (self.pj, seq)
        if options is not None:
            query += "&options=" + options
        return self.call("POST", "/api/diagnostics/send/prepare" + query, body or {})

    def detail_members(self, summary):
        resp, archive = self.raw("GET", "/api/diagnostics/send/%s/bundle?pj=%s" % (summary["id"], self.pj))
        self.assertEqual((resp.status, resp.getheader("Cache-Control")), (200, "no-store"))
        self.assertEqual(hashlib.sha256(archive).hexdigest(), summary["sha256"])
        names, members = self.unzip(archive)
        return names, {n: m for n, m in members.items() if n.startswith("detail-")}

    def test_detail_files_are_scrubbed_and_lose_source_lines_unless_asked(self):
        status, body = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "leak.pdf", "patches": []})
        self.assertEqual(status, 500, body)
        home = self.env["HOME"]
        status, seq = self.call("POST", "/api/diagnostics/send/seq?pj=" + self.pj)
        self.assertEqual(status, 200, seq)
        status, summary = self.prepare(seq["seq"] + 1, body={"detail": {"errors": [
            {"t": 1769846709000, "level": "error", "message": "boom at %s" % home, "stack": "at x"}]}})
        self.assertEqual(status, 200, summary)
        self.assertEqual((summary["max_bytes"], summary["too_large"]), (67108864, False))
        self.assertEqual(summary["options"], {"source": False, "crash_reports": False, "corrupt_sessions": False})
        self.assertRegex(summary["id"], r"^[A-Za-z0-9_-]{22}$")
        self.assertIn("gen", summary)
        entry_names = [e["name"] for e in summary["entries"]]
        for name in ("detail-errors.json", "detail-app-log.txt", "detail-worker-log.txt", "detail-runs.json",
                     "detail-requests.json", "detail-render-env.json"):
            self.assertIn(name, entry_names)
        self.assertFalse([n for n in entry_names if n.startswith("optional-")])
        # An older preparation number is refused once a newer one is registered.
        self.assertEqual(self.prepare(seq["seq"]),
                         (409, {"error": "stale_prepare", "code": "diag_stale_prepare"}))

        names, detail = self.detail_members(summary)
        self.assertTrue(detail)
        for name, text in detail.items():
            for gone in (home, "kowalski", "sk-live-TESTKEY123456789", "abcdefghijklmnop", "SOURCE-LINE-MARKER"):
                self.assertNotIn(gone, text, "%s holds %r" % (name, gone))
        worker = detail["detail-worker-log.txt"]
        self.assertIn("~/lab/rows.csv for <user>", worker)
        self.assertRegex(worker, r'File "[^"]*leak\.py", line 13, in load')
        self.assertIn("RuntimeError: cannot read ~/lab/rows.csv", worker)
        errors = json.loads(detail["detail-errors.json"])
        self.assertEqual(list(errors), ["schema", "engine", "worker", "frontend"])
        self.assertTrue(errors["worker"] and errors["worker"][0]["tracebacks"])
        self.assertEqual(errors["frontend"][0]["message"], "boom at ~")
        requests = json.loads(detail["detail-requests.json"])
        self.assertEqual((requests["schema"], requests["capacity"]), (1, 400))
        self.assertLessEqual(requests["count"], 400)
        for record in requests["records"]:
            self.assertEqual(list(record), ["t", "method", "rule", "status", "ms", "code"])
            self.assertNotIn("?", record["rule"])
            self.assertFalse(record["rule"].startswith("/api/diagnostics/send"), record)
        self.assertIn("/api/engine/render", [r["rule"] for r in requests["records"]])
        render_env = json.loads(detail["detail-render-env.json"])
        self.assertEqual((render_env["schema"], render_env["inspected"]), (1, "safe_pool"))
        self.assertTrue(render_env["interpreter"]["found"])
        self.assertEqual(render_env["probe"]["status"], "ok", render_env["probe"])
        self.assertRegex(render_env["probe"]["matplotlib"]["version"], r"^\d+\.\d+")
        runs = json.loads(detail["detail-runs.json"])
        self.assertEqual(list(runs)[:2], ["schema", "note"])
        manifest = json.loads(self.unzip(self.raw("GET", "/api/diagnostics/send/%s/bundle?pj=%s" % (
            summary["id"], self.pj))[1])[1]["manifest.json"])
        self.assertEqual([f["path"] for f in manifest["detail_files"]], sorted(detail))

        # With the source option the tracebacks stay whole and the bundle
        # carries the script source, so the option reads true.
        status, seq = self.call("POST", "/api/diagnostics/send/seq?pj=" + self.pj)
        status, with_source = self.prepare(seq["seq"], options="%20source%20")
        self.assertEqual(status, 200, with_source)
        self.assertEqual(with_source["options"], {"source": True, "crash_reports": False, "corrupt_sessions": False})
        _, detail = self.detail_members(with_source)
        self.assertIn("SOURCE-LINE-MARKER", detail["detail-worker-log.txt"])
        self.assertNotIn("sk-live-TESTKEY123456789", detail["detail-worker-log.txt"])

        # The exported bundle never carries detail files.
        resp, data = self.raw("GET", "/api/diagnostics/bundle?pj=" + self.pj)
        self.assertFalse([n for n in zipfile.ZipFile(io.BytesIO(data)).namelist()
                          if n.startswith(("detail-", "optional-"))])

        # The send routes' refusals.
        pid = with_source["id"]
        status, body = self.call("POST", "/api/diagnostics/send/%s/send?pj=%s" % (pid, self.pj),
                                 {"confirm": True, "note": "x" * 1001})
        self.assertEqual((status, body["code"]), (422, "diag_note_too_long"))
        status, body = self.call("GET", "/api/diagnostics/send/%s?pj=%s" % (pid, "0123456789ab"))
        self.assertEqual(status, 404, body)
        self.assertEqual(self.service.requests, [])

    def inner(self, archive, name):
        """The members of an inner zip of the bundle, read with zipfile."""
        outer = zipfile.ZipFile(io.BytesIO(archive))
        z = zipfile.ZipFile(io.BytesIO(outer.read(name)))
        self.assertIsNone(z.testzip())
        return {n: z.read(n).decode("utf-8", "replace") for n in z.namelist()}

    def test_state_source_and_fact_files_ride_with_the_options(self):
        home = self.env["HOME"]
        state = os.path.join(self.data_dir, "state")
        os.makedirs(state, exist_ok=True)
        damaged = "layout-sessions.corrupt-20260101T000000.json"
        with open(os.path.join(state, damaged), "w") as f:
            f.write('{"dir": "%s/lab", "api_key": "sk-live-TESTKEY123456789", "sessions": [' % home)
        with open(os.path.join(self.figs, "requirements.txt"), "w") as f:
            f.write("matplotlib\n")
        # A baseline the write-back burnt into leak.pdf, and the page's live overrides of that panel.
        baked_dir = os.path.join(self.data_dir, "baked_overrides")
        os.makedirs(baked_dir, exist_ok=True)
        baked_entry = {"versions": [{"patches": [{"path": "axes_0.title", "value": "burnt"}], "t": 1769846709}]}
        with open(os.path.join(baked_dir, self.pj + ".json"), "w") as f:
            json.dump({"leak": baked_entry}, f)
        asked = {"detail": {"console": [{"t": 1769846709000, "level": "warn", "message": "drawn at %s" % home}],
                            "display": {"device_pixel_ratio": 2},
                            "overrides": [{"panel": "leak.pdf", "kind": "script",
                                           "overrides": [{"path": "axes_0.title", "value": "live"}]}]}}
        cases = [  # (options, optional files expected, option map)
            (None, set(), {"source": False, "crash_reports": False, "corrupt_sessions": False}),
            ("source,crash_reports,corrupt_sessions",
             {"optional-source.zip", "optional-crash-reports.zip", "optional-corrupt-sessions.zip"},
             {"source": True, "crash_reports": True, "corrupt_sessions": True}),
        ]
        for options, optional, option_map in cases:
            with self.subTest(options=options):
                status, seq = self.call("POST", "/api/diagnostics/send/seq?pj=" + self.pj)
                self.assertEqual(status, 200, seq)
                status, summary = self.prepare(seq["seq"], options=options, body=asked)
                self.assertEqual(status, 200, summary)
                self.assertEqual(summary["options"], option_map)
                entry_names = {e["name"] for e in summary["entries"]}
                for name in ("detail-state.zip", "detail-shell.json", "detail-storage.json", "detail-display.json",
                             "detail-network.json", "detail-frontend-console.json"):
                    self.assertIn(name, entry_names)
                self.assertEqual({n for n in entry_names if n.startswith("optional-")}, optional)
                resp, archive = self.raw("GET", "/api/diagnostics/send/%s/bundle?pj=%s" % (summary["id"], self.pj))
                self.assertEqual(resp.status, 200)
                names, members = self.unzip(archive)
                self.assertEqual({n for n in names if n.startswith("optional-")}, optional)
                files = {n: self.inner(archive, n) for n in names if n.endswith(".zip")}
                for n in names:
                    if not n.endswith(".zip"):
                        files[n] = {n: members[n]}
                for outer_name, inner in files.items():
                    if not outer_name.startswith(("detail-", "optional-")):
                        continue
                    for member, text in inner.items():
                        for gone in (home, "kowalski", "sk-live-TESTKEY123456789", "abcdefghijklmnop"):
                            self.assertNotIn(gone, text, "%s/%s holds %r" % (outer_name, member, gone))
                baked = json.loads(files["detail-overrides.zip"]["baked-leak.json"])
                self.assertEqual((baked["stem"], baked["entry"]), ("leak", baked_entry))
                index = json.loads(files["detail-state.zip"]["index.json"])
                self.assertIn(damaged, json.dumps(index))
                self.assertEqual(list(files["detail-state.zip"]), ["index.json"])
                self.assertIn("drawn at ~", members["detail-frontend-console.json"])
                storage = json.loads(members["detail-storage.json"])
                self.assertEqual(storage["schema"], 1)
                if not optional:
                    continue
                source = files["optional-source.zip"]
                script = [n for n in source if n.endswith("leak.py")]
                self.assertEqual(len(script), 1, sorted(source))
                self.assertIn("SOURCE-LINE-MARKER", source[script[0]])
                self.assertIn("def load():", source[script[0]])
                source_index = json.loads(source["index.json"])
                self.assertIn("leak.py", [r["script"] for r in source_index["scripts"]])
                self.assertIn("requirements.txt", [r["declared"] for r in source_index["declarations"]])
                copies = files["optional-corrupt-sessions.zip"]
                copy = [t for n, t in copies.items() if n != "index.json"]
                self.assertEqual(len(copy), 1, sorted(copies))
                self.assertIn('"dir": "~/lab"', copy[0])
                crash = json.loads(files["optional-crash-reports.zip"]["index.json"])
                self.assertEqual(crash["schema"], 1)

    def test_page_and_local_routes(self):
        status, page = self.call("GET", "/api/diagnostics?pj=" + self.pj)
        self.assertEqual(status, 200, page)
        ids = [c["id"] for c in page["checks"]]
        self.assertEqual(ids[:2], ["worker_python", "matplotlib"])
        self.assertEqual(ids[-3:], ["project_readable", "project_writable", "registry_conflicts"])
        self.assertTrue(page["checks"][1]["ok"], page["checks"][1])
        self.assertTrue(any(i == "cli_probe" or i.startswith("cli_") for i in ids), ids)
        resp, _ = self.raw("GET", "/api/diagnostics?pj=" + self.pj)
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")
        status, body = self.call("GET", "/api/diagnostics?pj=ffffffffffff")
        self.assertEqual((status, body["code"]), (409, "no_project"))
        status, body = self.call("GET", "/api/diagnostics/task?kind=upload&pj=" + self.pj)
        self.assertEqual((status, body["code"]), (400, "bad_request"))
        status, body = self.call("GET", "/api/diagnostics/task?ref=abc&pj=" + self.pj)
        self.assertEqual((status, body["available"]), (404, False))
        status, body = self.call("GET", "/api/exec-trace?kind=export&pj=" + self.pj)
        self.assertEqual((status, body["code"]), (400, "bad_request"))
        status, body = self.call("GET", "/api/exec-trace/diagnostic?kind=export&pj=" + self.pj)
        self.assertEqual((status, body["code"]), (400, "bad_request"))
        status, facts = self.call("GET", "/api/perf/system")
        self.assertEqual(status, 200, facts)
        resp, data = self.raw("POST", "/api/perf/report", body=b"x" * 16777217,
                              headers={"Content-Type": "application/json"})
        body = json.loads(data)
        self.assertEqual((resp.status, body["code"], body["params"]), (400, "perf_report_rejected", {"reason": "too_large"}))
        resp, data = self.raw("POST", "/api/diagnostics/bundle?pj=" + self.pj, body=b"{" + b" " * 524288,
                              headers={"Content-Type": "application/json"})
        self.assertEqual(resp.status, 200)
        names = zipfile.ZipFile(io.BytesIO(data)).namelist()
        self.assertNotIn("frontend-state.json", names)

    def test_bodies_past_a_route_limit_are_refused_without_a_length_and_the_connection_serves_on(self):
        """Chunked bodies carry no Content-Length: the limit is what was read.
        One connection carries a refused report, an oversized front-end
        payload, a small report and a page request."""
        conn = http.client.HTTPConnection("127.0.0.1", self.engine.port, timeout=120)
        self.addCleanup(conn.close)
        headers = {"Host": "127.0.0.1:%d" % self.engine.port, "Cookie": self.jar,
                   "Content-Type": "application/json", "Transfer-Encoding": "chunked"}

        def pieces(total, size):
            sent = 0
            while sent < total:
                n = min(size, total - sent)
                sent += n
                yield b"x" * n

        def send(path, total, size):
            conn.request("POST", path, body=pieces(total, size), headers=headers, encode_chunked=True)
            resp = conn.getresponse()
            return resp, resp.read()

        resp, data = send("/api/perf/report", 16777217, 65521)
        body = json.loads(data)
        self.assertEqual((resp.status, body["code"], body["params"]), (400, "perf_report_rejected", {"reason": "too_large"}))
        resp, data = send("/api/diagnostics/bundle?pj=" + self.pj, 524289, 4093)
        self.assertEqual(resp.status, 200)
        names = zipfile.ZipFile(io.BytesIO(data)).namelist()
        self.assertNotIn("frontend-state.json", names)
        self.assertTrue(json.loads(zipfile.ZipFile(io.BytesIO(data)).read("manifest.json"))["trace_truncated"])
        # A body within the limit is read whole, in whatever pieces it comes.
        report = json.dumps({"schema": "quorvel-perf-probe/1", "segments": [], "padding": "y" * 300000}).encode()
        conn.request("POST", "/api/perf/report", body=(report[i:i + 977] for i in range(0, len(report), 977)),
                     headers=headers, encode_chunked=True)
        resp = conn.getresponse()
        saved = json.loads(resp.read())
        self.assertEqual(resp.status, 200, saved)
        with open(os.path.join(saved["dir"], saved["name"]), "rb") as f:
            self.assertEqual(f.read(), report)
        conn.request("GET", "/api/diagnostics/summary?pj=" + self.pj, headers={k: v for k, v in headers.items()
                                                                             if k in ("Host", "Cookie")})
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertIn("text", json.loads(resp.read()))


if __name__ == "__main__":
    unittest.main()
