"""The diagnostics bundle and its sending through the real engine: the
exported bundle (GET and POST), the copied report, the export log, and a
send to a stand-in of the maker's diagnostics service on 127.0.0.1 over
HTTPS, trusted through a test authority. Every bundle is read with Python's
zipfile and searched for the fixture's secrets."""
import hashlib
import http.server
import io
import json
import os
import re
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
        members = {n: z.read(n).decode("utf-8") for n in z.namelist()}
        for name, text in members.items():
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


class SendToTheService(DiagnosticsCase):
    def before_engine(self):
        super().before_engine()
        folder = os.path.join(self.root, "service")
        os.makedirs(folder)
        self.service = MockDiagnosticsService(folder)
        self.addCleanup(self.service.stop)
        self.env["SSL_CERT_FILE"] = self.service.ca
        self.env["QUORVEL_DIAG_ENDPOINT"] = "https://127.0.0.1:%d" % self.service.port
        self.env["QUORVEL_DIAG_DEV_LOOPBACK"] = "1"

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


if __name__ == "__main__":
    unittest.main()
