"""Conversion to an editable script through the real engine: the
conversion target callback and its token, reached the way a coding agent
reaches it, through the `quorvel-cli fix-mcp --convert-id` relay over
standard input and output."""
import json
import os
import subprocess
import time
import unittest

from harness import CLI, ProjectEngineTestCase

PIL_FIG = """from PIL import Image
Image.new("RGB", (40, 30), "white").save("pil.png")
"""


class ConvertTarget(ProjectEngineTestCase):
    FILES = {"pil.py": PIL_FIG}

    def raw(self, method, path, body=None, headers=None):
        status, data, _ = self.engine.json(method, path, body=body, headers=headers or {})
        return status, data

    def test_the_target_route_takes_only_a_sessions_token(self):
        target = "/api/ai/convert/0123456789ab/target"
        wrong = {"X-Quorvel-Convert-Token": "wrong"}
        status, body = self.raw("POST", target, {"content": "x = 1\n"}, wrong)
        self.assertEqual((status, body["code"]), (401, "session_auth_required"))
        status, body = self.raw("POST", target, {"content": "x = 1\n"}, dict(wrong, Cookie=self.jar))
        self.assertEqual((status, body), (403, {"error": "convert_tool_forbidden", "code": "convert_tool_forbidden"}))
        # No token at all is refused the same way; a body that is no object is a plain 400.
        self.assertEqual(self.raw("POST", target, {"content": "x"}, {"Cookie": self.jar})[0], 403)
        self.assertEqual(self.raw("POST", target, [1], {"Cookie": self.jar})[0], 400)
        with open(f"{self.figs}/pil.py", encoding="utf-8") as f:
            self.assertEqual(f.read(), PIL_FIG)

    def test_the_relay_forwards_the_write_and_reports_the_refusal(self):
        env = dict(self.env, QUORVEL_CONVERT_TOKEN="not-the-sessions-token")
        lines = [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
            {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
             "params": {"name": "write_conversion_target", "arguments": {"content": "import matplotlib\n"}}},
        ]
        r = subprocess.run([CLI, "fix-mcp", "--url", "http://127.0.0.1:%d" % self.engine.port,
                            "--convert-id", "0123456789ab"], env=env, capture_output=True, timeout=120,
                           input="".join(json.dumps(l) + "\n" for l in lines).encode())
        self.assertEqual(r.returncode, 0, r.stderr)
        answers = {a["id"]: a for a in (json.loads(l) for l in r.stdout.decode().splitlines() if l.strip())}
        self.assertEqual(answers[1]["result"]["serverInfo"]["name"], "quorvel_convert")
        self.assertEqual([t["name"] for t in answers[2]["result"]["tools"]], ["write_conversion_target"])
        called = answers[3]["result"]
        self.assertTrue(called["isError"])
        # The token reached no command line and no answer.
        self.assertNotIn(b"not-the-sessions-token", r.stdout + r.stderr)


class ConvertExpiry(ProjectEngineTestCase):
    """The engine's start removes conversion workspaces past their expiry:
    a day for any, six hours for one kept only for diagnostics."""
    FILES = {"pil.py": PIL_FIG}

    WORKSPACES = {  # id -> (age in hours, record or None, kept)
        "aaaaaaaaaaa1": (25, None, False),
        "aaaaaaaaaaa2": (2, None, True),
        "aaaaaaaaaaa3": (7, {"state": "failed_kept", "failed_kept_at": time.time() - 7 * 3600}, False),
        "aaaaaaaaaaa4": (7, {"state": "ready"}, True),
    }

    def before_engine(self):
        root = os.path.join(self.data_dir, "cache", "ai_convert")
        for sid, (hours, meta, _) in self.WORKSPACES.items():
            folder = os.path.join(root, sid)
            os.makedirs(folder)
            if meta is not None:
                with open(os.path.join(folder, "meta.json"), "w") as f:
                    json.dump(meta, f)
            t = time.time() - hours * 3600
            os.utime(folder, (t, t))

    def test_expired_workspaces_are_gone_after_the_start(self):
        root = os.path.join(self.data_dir, "cache", "ai_convert")
        for sid, (_, _, kept) in self.WORKSPACES.items():
            self.assertEqual(os.path.isdir(os.path.join(root, sid)), kept, sid)


if __name__ == "__main__":
    unittest.main()
