"""The engine as the desktop shell's sidecar: hello line, handshake file,
phase markers, scoped credentials, following the parent."""
import http.client
import json
import os
import signal
import subprocess
import time
import unittest

from engine import free_port
from harness import CLI, EngineTestCase

PHASES = ["interpreter", "imports_done", "housekeeping", "pdf_backend", "project_open", "serving"]


class SidecarTest(EngineTestCase):
    def start(self, hello, extra_env=None):
        self.handshake = os.path.join(self.root, "hs", "handshake.json")
        env = dict(self.env, QUORVEL_DESKTOP_HANDSHAKE=self.handshake)
        env.update(extra_env or {})
        proc = subprocess.Popen([CLI, "--desktop-sidecar"], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if hello is not None:
            proc.stdin.write((json.dumps(hello) if not isinstance(hello, str) else hello).encode() + b"\n")
            proc.stdin.flush()
        return proc

    def wait_handshake(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(self.handshake):
                with open(self.handshake, encoding="utf-8") as f:
                    return json.load(f)
            time.sleep(0.02)
        raise AssertionError("no handshake")

    def call(self, port, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        h = {"Host": "127.0.0.1:%d" % port}
        h.update(headers or {})
        conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=h)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, json.loads(data) if data else None, r

    def test_ready_session_and_clean_exit_at_end_of_input(self):
        port = free_port()
        proc = self.start({"nonce": "shell-nonce", "preferred_port": port, "parent_pid": os.getpid(),
                           "safe_start": True})
        hs = self.wait_handshake()
        self.assertEqual(list(hs), ["ready", "pid", "port"])
        self.assertEqual((hs["ready"], hs["pid"], hs["port"]), (True, proc.pid, port))
        status_file = os.path.join(self.data_dir, "session", "handoff-status-%d.json" % port)
        with open(status_file) as f:
            scoped = json.load(f)
        self.assertEqual(scoped["scope"], "handoff_render_status")
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "session", "port-%d.json" % port)))
        status, body, r = self.call(port, "POST", "/api/session/bootstrap", {"nonce": "shell-nonce"})
        self.assertEqual(status, 200)
        cookie = r.getheader("Set-Cookie")
        self.assertNotIn("Max-Age", cookie)
        jar = cookie.split(";", 1)[0]
        status, body, _ = self.call(port, "POST", "/api/session/relaunch", {"secret": "x"}, {"Cookie": jar})
        self.assertEqual((status, body["code"]), (404, "no_session_mode"))
        proc.stdin.close()
        self.assertEqual(proc.wait(30), 0)
        err = proc.stderr.read().decode()
        marks = [l.split("=", 1)[1] for l in err.splitlines() if l.startswith("QUORVEL_STARTUP_PHASE=")]
        self.assertEqual(marks, PHASES)
        self.assertFalse(os.path.exists(self.handshake))
        self.assertFalse(os.path.exists(status_file))
        out = proc.stdout.read().decode()
        self.assertIn("* 尚未选择项目：请在窗口中新建或打开一个项目", out)  # a safe start opens no recent project

    def test_no_nonce_refuses_to_serve(self):
        for hello in ({}, "not json", {"nonce": ""}):
            with self.subTest(hello=hello):
                proc = self.start(hello)
                self.assertEqual(proc.wait(30), 2)
                hs = self.wait_handshake()
                self.assertEqual(hs["ready"], False)
                self.assertIn("desktop sidecar 需要启动凭据", hs["error"])
                os.unlink(self.handshake)
                proc.stdin.close()

    def test_bad_preferred_port_takes_any_port_and_signal_stops(self):
        proc = self.start({"nonce": "n", "preferred_port": 80})
        hs = self.wait_handshake()
        self.assertTrue(hs["ready"])
        self.assertNotEqual(hs["port"], 80)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(30), 0)
        proc.stdin.close()

    def test_debug_nonce_skips_stdin_and_an_empty_input_ends_it(self):
        proc = self.start(None, {"QUORVEL_DESKTOP_NONCE": "debug"})
        proc.stdin.close()
        self.assertEqual(proc.wait(30), 0)
        self.assertFalse(os.path.exists(self.handshake))


if __name__ == "__main__":
    unittest.main()
