"""Drives the real quorvel-zudiruz over its pipes: the command line, the
request table, sessions with a fake worker that misbehaves on request, and
a full session with the real worker program and matplotlib."""

import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("QUORVEL_BUILD_DIR", os.path.join(REPO, "build"))
ZUDIRUZ = os.path.join(BUILD, "quorvel-zudiruz")
FAKE = os.path.join(HERE, "fake_worker.py")
PYTHON = sys.executable
WAIT = 60  # generous bound for a response that must come

sys.path.insert(0, os.path.join(REPO, "worker"))
import patchspec  # noqa: E402

WORKED_EXAMPLE = ('[{"prop": "fontsize", "gid": "axes_0", "value": 12}, {"gid": "figure", "prop": "size_mm", '
                  '"value": [180, 120.0]}, {"gid": "axes_0", "prop": "fontsize", "value": 14.0, "identity": "axes:0"}, '
                  '{"gid": "", "prop": "text", "value": "x"}, {"gid": "axes_0", "prop": "title", "value": '
                  '{"text": "Temperature (\u00b0C)", "loc": "left"}}, {"gid": "axes_0", "prop": "xlim", "value": '
                  '[0, 2.5e-05]}, {"gid": "axes_1", "prop": "label", "value": "t", "identity": null}]')
WORKED_HASH = "sha256:5bc805b681b7e7b04b48c30513a039339bb35947403e907e93f9de5c96631fd4"


def run_cli(*args):
    return subprocess.run([ZUDIRUZ, *args], capture_output=True, timeout=WAIT)


class Supervisor:
    def __init__(self):
        self.proc = subprocess.Popen([ZUDIRUZ], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.pending = []
        self.counter = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("utf-8").rstrip("\n"))
        self.lines.put(None)

    def send_raw(self, data):
        self.proc.stdin.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        self.proc.stdin.flush()

    def send(self, op, request_id=None, **fields):
        if request_id is None:
            self.counter += 1
            request_id = "q-%d" % self.counter
        req = {"supervisor_protocol_version": 1, "request_id": request_id, "op": op}
        req.update(fields)
        self.send_raw(json.dumps(req, ensure_ascii=False) + "\n")
        return request_id

    def next_line(self, timeout=WAIT):
        if self.pending:
            return self.pending.pop(0)
        line = self.lines.get(timeout=timeout)
        return line

    def next(self):
        line = self.next_line()
        assert line is not None, "supervisor ended"
        return json.loads(line)

    def wait_for(self, request_id):
        """The response to one request; others that come first are kept."""
        for i, line in enumerate(self.pending):
            obj = json.loads(line)
            if obj.get("request_id") == request_id:
                del self.pending[i]
                return obj
        while True:
            line = self.lines.get(timeout=WAIT)
            assert line is not None, "supervisor ended before answering %s" % request_id
            obj = json.loads(line)
            if obj.get("request_id") == request_id:
                return obj
            self.pending.append(line)

    def call(self, op, **fields):
        return self.wait_for(self.send(op, **fields))

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        code = self.proc.wait(timeout=WAIT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code


def fake_spec(*args, **extra):
    spec = {"argv": [PYTHON, "-B", FAKE, *args]}
    spec.update(extra)
    return spec


def pid_gone(pid, within=WAIT):
    end = time.time() + within
    while time.time() < end:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        try:
            # A zombie of ours would still answer kill(0): read its state.
            with open("/proc/%d/stat" % pid) as f:
                if f.read().split(")")[-1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


class Case(unittest.TestCase):
    def start(self):
        sup = Supervisor()
        self.addCleanup(sup.close)
        return sup

    def open(self, sup, spec):
        r = sup.call("open_session", payload=spec)
        self.assertTrue(r["ok"], r)
        return r


class CommandLine(unittest.TestCase):
    def test_options(self):
        usage = ("quorvel-zudiruz —— Quorvel 渲染 worker 的 supervisor\n\n用法: quorvel-zudiruz [选项]\n"
                 "  --version" + " " * 13 + "打印版本\n"
                 "  --protocol-version" + " " * 4 + "打印 supervisor 协议版本\n"
                 "  -h, --help" + " " * 12 + "打印这段\n\n"
                 "不带选项时从 stdin 读 JSON 行协议（一行一条请求），响应写 stdout。\n")
        cases = [
            (["--version"], 0, "0.21.1\n", ""),
            (["--version", "extra"], 0, "0.21.1\n", ""),
            (["--protocol-version"], 0, "1\n", ""),
            (["-h"], 0, usage + "\n", ""),
            (["--help"], 0, usage + "\n", ""),
            (["-H"], 2, "", "未知参数: -H\n" + usage + "\n"),
            (["--Help"], 2, "", "未知参数: --Help\n" + usage + "\n"),
            (["--version=1"], 2, "", "未知参数: --version=1\n" + usage + "\n"),
            (["x", "--version"], 2, "", "未知参数: x\n" + usage + "\n"),
        ]
        for args, code, out, err in cases:
            r = run_cli(*args)
            self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()), (code, out, err), args)

    def test_end_of_input_at_once(self):
        r = subprocess.run([ZUDIRUZ], input=b"", capture_output=True, timeout=WAIT)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))


class Requests(Case):
    def test_malformed_requests_table(self):
        sup = self.start()
        bad = lambda msg, rid=None: ('{"error":{"code":"bad_request","message":"%s","retryable":false,"traceback":""},'
                                     '"ok":false,"request_id":%s,"supervisor_protocol_version":1}'
                                     % (msg, json.dumps(rid) if rid else "null"))
        none = "不支持的 supervisor_protocol_version: None（本 zudiruz 说 v1）"
        v = '"supervisor_protocol_version":1'
        cases = [
            ('{%s,"request_id":"c-7","op":"frobnicate"}' % v,
             '{"error":{"code":"unknown_op","message":"未知操作: frobnicate","retryable":false,"traceback":""},'
             '"ok":false,"request_id":"c-7","supervisor_protocol_version":1}'),
            ('[1,2]', bad("请求必须是 JSON 对象")),
            ('{"request_id":"a","op":"hello"}', bad(none, "a")),
            ('{"supervisor_protocol_version":2,"request_id":"a","op":"hello"}',
             bad("不支持的 supervisor_protocol_version: Some(2)（本 zudiruz 说 v1）", "a")),
            ('{"supervisor_protocol_version":"1","request_id":"a","op":"hello"}', bad(none, "a")),
            ('{"supervisor_protocol_version":1.0,"request_id":"a","op":"hello"}', bad(none, "a")),
            ('{"supervisor_protocol_version":3,"request_id":"","op":"hello"}',
             bad("不支持的 supervisor_protocol_version: Some(3)（本 zudiruz 说 v1）")),
            ('{%s,"request_id":5,"op":"hello"}' % v, bad("request_id 必须是非空字符串")),
            ('{%s,"request_id":"a"}' % v, bad("op 必须是非空字符串", "a")),
            ('{%s,"request_id":"a","op":"hello","payload":[]}' % v, bad("payload 必须是对象", "a")),
            ('{%s,"request_id":"a","op":"render","session_id":7}' % v, bad("render 需要 session_id", "a")),
            ('{%s,"request_id":"a","op":"ping","session_id":""}' % v,
             '{"ok":true,"pong":true,"request_id":"a","sessions":0,"supervisor_protocol_version":1}'),
            ('{%s,"request_id":"a","op":"build"}' % v, bad("build 需要 session_id", "a")),
            ('{%s,"request_id":"a","op":"close_session"}' % v, bad("close_session 需要 session_id", "a")),
            ('{%s,"request_id":"a","op":"cancel","payload":{"target_request_id":3}}' % v,
             bad("cancel 需要 payload.target_request_id", "a")),
            ('{%s,"request_id":"a","op":"open_session","payload":{"argv":[1]}}' % v,
             bad("payload.argv 必须是非空的字符串数组", "a")),
            ('{%s,"request_id":"a","op":"open_session","payload":{"argv":["p"],"env":{"B":2}}}' % v,
             bad("payload.env[B] 必须是字符串", "a")),
            ('{%s,"request_id":"a","op":"render","session_id":"s-9"}' % v,
             '{"error":{"code":"unknown_session","message":"会话 s-9 不存在（zudiruz 可能重启过），请重新打开",'
             '"retryable":true,"traceback":""},"ok":false,"request_id":"a","supervisor_protocol_version":1}'),
            ('{%s,"request_id":"a","op":"close_session","session_id":"s-9"}' % v,
             '{"closed":false,"known":false,"ok":true,"request_id":"a","supervisor_protocol_version":1}'),
            ('{%s,"request_id":"a","op":"cancel","payload":{"target_request_id":""}}' % v,
             '{"ok":true,"outcome":"unknown","request_id":"a","supervisor_protocol_version":1,"target_request_id":""}'),
            ('{%s,"request_id":"a","op":"cancel","session_id":"s-9","payload":{"target_request_id":"x"}}' % v,
             '{"ok":true,"outcome":"unknown","request_id":"a","supervisor_protocol_version":1,"target_request_id":"x"}'),
            ('{%s,"request_id":"a","op":"sessions"}' % v,
             '{"ok":true,"request_id":"a","sessions":[],"supervisor_protocol_version":1}'),
            ('{%s,"request_id":"a","op":"Hello"}' % v,
             '{"error":{"code":"unknown_op","message":"未知操作: Hello","retryable":false,"traceback":""},'
             '"ok":false,"request_id":"a","supervisor_protocol_version":1}'),
        ]
        # Blank lines in between get no answer; each other line gets exactly one, in order.
        sup.send_raw("".join(line + "\n \t \n\n\u3000\r\n" for line, _ in cases))
        for line, want in cases:
            self.assertEqual(sup.next_line(), want, line)
        for text in ["not json", '{"a":1} trailing', '{"a":NaN}', '{"a":"\\ud800"}',
                     "[" * 127 + "]" * 127 + "x"]:
            sup.send_raw(text + "\n")
            got = json.loads(sup.next_line())
            self.assertEqual(got["error"]["code"], "bad_request", text)
            self.assertTrue(got["error"]["message"].startswith("JSON 解析失败: "), got)
            self.assertIn(" at line 1 column ", got["error"]["message"])
            self.assertIsNone(got["request_id"])
        deep = lambda n: '{%s,"request_id":"d","op":"hello","payload":{"x":%s%s}}' % (v, "[" * (n - 2), "]" * (n - 2))
        sup.send_raw(deep(128) + "\n" + deep(127) + "\n")
        self.assertTrue(json.loads(sup.next_line())["error"]["message"].startswith("JSON 解析失败: "))
        self.assertTrue(json.loads(sup.next_line())["ok"])

    def test_hello_limits(self):
        sup = self.start()
        r = sup.call("hello")
        self.assertEqual(r["zudiruz_version"], "0.21.1")
        self.assertEqual(r["pid"], sup.proc.pid)
        self.assertEqual((r["max_sessions"], r["max_queue"], r["acquire_lease_ms"], r["worker_protocol_version"]),
                         (3, 32, 30000, 1))
        self.assertEqual(r["capabilities"],
                         ["queue_merge_latest", "cancel_kill", "generation_fencing", "patch_hash", "lru_evict"])
        self.assertNotIn("session_id", r)
        r = sup.call("hello", payload={"max_sessions": 0, "max_queue": "5", "acquire_lease_ms": 0})
        self.assertEqual((r["max_sessions"], r["max_queue"], r["acquire_lease_ms"]), (1, 32, 0))
        sup.send_raw('{"supervisor_protocol_version":1,"request_id":"h","op":"hello",'
                     '"payload":{"max_sessions":5.0,"max_queue":1e3}}\n')
        r = sup.wait_for("h")
        self.assertEqual((r["max_sessions"], r["max_queue"]), (1, 32))
        r = sup.call("hello", payload={"max_sessions": -1, "max_queue": 4})
        self.assertEqual((r["max_sessions"], r["max_queue"]), (1, 4))

    def test_shutdown_stops_reading(self):
        sup = self.start()
        sup.send_raw('{"supervisor_protocol_version":1,"request_id":"s","op":"shutdown"}\n'
                     '{"supervisor_protocol_version":1,"request_id":"p","op":"ping"}\n')
        self.assertEqual(sup.next_line(), '{"closed_sessions":0,"ok":true,"request_id":"s","supervisor_protocol_version":1}')
        self.assertIsNone(sup.next_line())
        self.assertEqual(sup.proc.wait(timeout=WAIT), 0)

    def test_invalid_utf8_ends_like_end_of_input(self):
        sup = self.start()
        sup.send_raw(b'{"supervisor_protocol_version":1,"request_id":"a","op":"ping"}\n'
                     b'{"x":"\xff"}\n{"supervisor_protocol_version":1,"request_id":"b","op":"ping"}\n')
        self.assertEqual(sup.next()["request_id"], "a")
        self.assertIsNone(sup.next_line())
        self.assertEqual(sup.proc.wait(timeout=WAIT), 0)

    def test_client_closing_stdout_ends_the_program(self):
        proc = subprocess.Popen([ZUDIRUZ], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        proc.stdout.close()
        ping = b'{"supervisor_protocol_version":1,"request_id":"p","op":"ping"}\n'
        # Standard input stays open: the program notices at a response it
        # hands over after the writer has failed, and ends by itself.
        try:
            end = time.time() + WAIT
            while proc.poll() is None and time.time() < end:
                proc.stdin.write(ping)
                proc.stdin.flush()
                time.sleep(0.1)
        except BrokenPipeError:
            pass
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
        proc.stdin = None


class Sessions(Case):
    def test_open_share_and_close(self):
        sup = self.start()
        first = sup.send("open_session", payload=fake_spec(label="one"))
        second = sup.send("open_session", payload=fake_spec(label="two", log_path="/dev/null", handshake_timeout_ms=5))
        a, b = sup.wait_for(first), sup.wait_for(second)
        self.assertEqual(sorted(a), ["generation", "ok", "pid", "request_id", "session_id", "spec_hash",
                                     "supervisor_protocol_version", "worker_protocol_version"])
        self.assertEqual((a["generation"], a["session_id"], a["worker_protocol_version"]), (1, "s-1", 1))
        self.assertTrue(b["reused"])
        self.assertEqual((b["session_id"], b["spec_hash"]), ("s-1", a["spec_hash"]))
        [info] = sup.call("sessions")["sessions"]
        self.assertEqual(info, {"generation": 1, "in_flight": None, "label": "one", "queued": 0, "refs": 2,
                                "session_id": "s-1", "spec_hash": a["spec_hash"]})
        r = sup.call("close_session", session_id="s-1")
        self.assertEqual((r["closed"], r["released"]), (False, True))
        r = sup.call("close_session", session_id="s-1")
        self.assertEqual((r["closed"], r["session_id"], r["generation"]), (True, "s-1", 1))
        self.assertTrue(pid_gone(a["pid"]))
        r = sup.call("ping", session_id="s-1")
        self.assertEqual(r["error"]["code"], "unknown_session")

    def test_envelopes_and_fields(self):
        sup = self.start()
        sid = self.open(sup, fake_spec("--print-env", "ZZ_A", env={"ZZ_A": "é"}, cwd="/tmp"))["session_id"]
        sup.send_raw('{"supervisor_protocol_version":1,"request_id":"e1","op":"render","session_id":"%s",'
                     '"stem":"fig","payload":{"z":1.50,"a":1e3,"patches":%s}}\n' % (sid, WORKED_EXAMPLE))
        r = sup.wait_for("e1")
        self.assertTrue(r["ok"], r)
        self.assertEqual((r["env_value"], r["cwd"], r["canonical_patch_hash"]), ("é", "/tmp", WORKED_HASH))
        env = r["envelope"]
        self.assertTrue(env.startswith('{"canonical_patch_hash":"%s","cmd":"render","payload":{"a":1e3,"patches":['
                                       % WORKED_HASH), env)
        self.assertIn('],"z":1.50},"protocol_version":1,"render_revision":0,"request_id":"r-', env)
        self.assertTrue(env.endswith('","stem":"fig","worker_generation":1}'), env)
        self.assertEqual(patchspec.patch_hash(json.loads(WORKED_EXAMPLE)), WORKED_HASH)
        # The worker's fields come through, except the five of the envelope; the
        # hash is always the supervisor's own.
        r = sup.call("build", session_id=sid, payload={"patches": 5, "fake": {"action": "fields"}})
        self.assertEqual(sorted(k for k in r if k not in ("supervisor_protocol_version", "request_id", "session_id",
                                                            "generation", "ok")),
                         ["canonical_patch_hash", "descriptors"])
        self.assertEqual(r["canonical_patch_hash"], patchspec.patch_hash([]))

    def test_first_handshake_line(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        log = os.path.join(tmp.name, "w.log")
        sup = self.start()
        self.open(sup, fake_spec(log_path=log))
        with open(log, encoding="utf-8") as f:
            [line] = [l for l in f.read().splitlines() if l.startswith("HANDSHAKE ")]
        self.assertRegex(line[len("HANDSHAKE "):],
                         r'^\{"cmd":"ping","payload":\{\},"protocol_version":1,"render_revision":0,'
                         r'"request_id":"r-[0-9a-f]+-0","worker_generation":1\}$')

    def test_render_revisions_and_restart_after_death(self):
        sup = self.start()
        sid = self.open(sup, fake_spec())["session_id"]
        revs = []
        for action in ["echo", "echo", "error", "echo"]:
            r = sup.call("render", session_id=sid, stem="f",
                         payload={"fake": {"action": action, "error": {"code": "x", "hint": 3}}})
            if action == "error":
                self.assertEqual(r["error"], {"code": "x", "hint": 3, "message": "worker 错误", "retryable": False,
                                              "traceback": ""})
            else:
                revs.append(json.loads(r["envelope"])["render_revision"])
        self.assertEqual(revs, [0, 1, 2])
        r = sup.call("build", session_id=sid, payload={"fake": {"action": "die", "code": 7}})
        self.assertEqual(r["error"]["code"], "session_dead")
        self.assertEqual(r["error"]["message"], "渲染进程退出了（退出码 7），会话需要重建")
        self.assertEqual(r["error"]["exit"], {"code": 7, "lingered": False, "signal": None})
        self.assertTrue(r["error"]["retryable"])
        r = sup.call("render", session_id=sid, stem="f", payload={})
        self.assertEqual(r["generation"], 2)
        env = json.loads(r["envelope"])
        self.assertEqual((env["worker_generation"], env["render_revision"]), (2, 0))
        # A worker that closes its output but keeps running is killed.
        r = sup.call("build", session_id=sid, payload={"fake": {"action": "close_stdout"}})
        self.assertEqual(r["error"]["message"], "渲染进程退出了（关掉了协议管道但没有退出，已被终止），会话需要重建")
        self.assertEqual(r["error"]["exit"], {"code": None, "lingered": True, "signal": 9})

    def test_protocol_faults(self):
        sup = self.start()
        sid = self.open(sup, fake_spec())["session_id"]
        cases = [
            ("garbage", "渲染进程往协议管道里写了非 JSON 的内容，会话已重启。", None),
            ("wrong_id", "渲染会话协议错乱（request_id=Some(\"r-other\")，期待 \"r-", None),
            ("no_id", "渲染会话协议错乱（request_id=None，期待 \"r-", None),
            ("array", "渲染会话协议错乱（request_id=None，期待 \"r-", None),
            ("version", "渲染会话协议错乱（protocol_version=Some(2)）。会话已重启，可以重试。", "2"),
            ("version", "渲染会话协议错乱（protocol_version=None）。会话已重启，可以重试。", "1.0"),
        ]
        gen = 1
        for action, message, text in cases:
            r = sup.call("build", session_id=sid, payload={"fake": {"action": action, "text": text}})
            self.assertEqual(r["error"]["code"], "protocol_mismatch", r)
            self.assertTrue(r["error"]["message"].startswith(message), r["error"]["message"])
            self.assertEqual(r["generation"], gen)
            if action == "garbage":
                self.assertEqual(r["error"]["traceback"], ("garbage " + "x" * 500)[:400])
            gen += 1  # the worker was replaced: the next request starts another
        # A stray extra reply is taken for the next request, which then fails.
        sup.call("build", session_id=sid, payload={"fake": {"action": "extra_line"}})
        r = sup.call("build", session_id=sid, payload={})
        self.assertEqual(r["error"]["code"], "protocol_mismatch")

    def test_time_limits(self):
        sup = self.start()
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        log = os.path.join(tmp.name, "w.log")
        sid = self.open(sup, fake_spec(log_path=log))["session_id"]
        r = sup.call("build", session_id=sid, timeout_ms=1500, payload={"fake": {"action": "sleep"}})
        self.assertEqual(r["error"]["code"], "worker_timeout")
        self.assertEqual(r["error"]["message"],
                         "渲染超时（等了 1 秒）。脚本可能陷入死循环，或这一步本身极慢；渲染会话已重启，可以重试。")
        r = sup.call("build", session_id=sid, idle_timeout_ms=1000, payload={"fake": {"action": "sleep"}})
        self.assertTrue(r["error"]["message"].startswith("脚本连着 0 分钟没有任何输出"), r)
        # A log that grows is a sign of life: the silence limit does not strike.
        r = sup.call("build", session_id=sid, idle_timeout_ms=2000, timeout_ms=120000,
                     payload={"fake": {"action": "grow_log", "seconds": 4, "every": 0.1}})
        self.assertTrue(r["ok"], r)
        r = sup.call("build", session_id=sid, idle_timeout_ms=60000, timeout_ms=1500,
                     payload={"fake": {"action": "grow_log", "seconds": 3600, "every": 0.1}})
        self.assertTrue(r["error"]["message"].startswith("脚本已经跑了 0 小时还没结束"), r)
        with open(log) as f:
            self.assertIn("progress", f.read())

    def test_handshake_failures(self):
        sup = self.start()
        r = sup.call("open_session", payload=fake_spec("--handshake", "hang", handshake_timeout_ms=1500))
        self.assertEqual(r["error"], {"code": "handshake_timeout", "message": "渲染进程在 2 秒内没有应答握手，已终止",
                                      "retryable": True, "traceback": ""})
        self.assertEqual((r["session_id"], r["generation"]), ("s-1", 1))
        r = sup.call("open_session", payload=fake_spec("--handshake", "garbage"))
        self.assertEqual(r["error"]["code"], "protocol_mismatch")
        r = sup.call("open_session", payload=fake_spec("--handshake", "blank-then-ok"))
        self.assertTrue(r["ok"], r)
        r = sup.call("open_session", payload=fake_spec("--handshake", "exit"))
        self.assertEqual(r["error"]["message"], "渲染进程退出了（退出码 3），会话需要重建")
        # The session stays; its next request tries again.
        r = sup.call("build", session_id=r["session_id"], payload={})
        self.assertEqual((r["error"]["code"], r["generation"]), ("session_dead", 2))

    def test_spawn_failures(self):
        sup = self.start()
        r = sup.call("open_session", payload={"argv": ["/nonexistent/worker-program"]})
        self.assertEqual(r["error"]["code"], "spawn_failed")
        self.assertTrue(r["error"]["message"].startswith("渲染进程启动失败: "))
        self.assertTrue(r["error"]["message"].endswith("（命令 /nonexistent/worker-program）"))
        self.assertFalse(r["error"]["retryable"])
        r = sup.call("build", session_id=r["session_id"], payload={})
        self.assertEqual((r["error"]["code"], r["generation"]), ("spawn_failed", 2))

    def test_cancel_queued_and_in_flight(self):
        sup = self.start()
        sid = self.open(sup, fake_spec())["session_id"]
        slow = sup.send("build", session_id=sid, payload={"fake": {"action": "sleep"}})
        queued = sup.send("build", session_id=sid, payload={})
        # The queued one is answered before the cancel's own answer.
        cancel = sup.send("cancel", payload={"target_request_id": queued})
        self.assertEqual(sup.next(), {"error": {"code": "cancelled", "message": "请求在排队时被取消", "retryable": False,
                                                "traceback": ""}, "generation": 1, "ok": False,
                                      "request_id": queued, "session_id": sid, "supervisor_protocol_version": 1})
        self.assertEqual(sup.next()["outcome"], "queued_removed")
        while sup.call("sessions")["sessions"][0]["in_flight"] != slow:
            time.sleep(0.05)
        r = sup.call("cancel", session_id=sid, payload={"target_request_id": slow})
        self.assertEqual(r["outcome"], "in_flight_killed")
        r = sup.wait_for(slow)
        self.assertEqual(r["error"], {"code": "cancelled", "message": "请求已取消（渲染进程被终止）", "retryable": False,
                                      "traceback": ""})
        self.assertEqual(sup.call("cancel", payload={"target_request_id": slow})["outcome"], "unknown")
        self.assertTrue(sup.call("build", session_id=sid, payload={})["ok"])

    def test_close_answers_the_queue_and_waits_for_the_worker(self):
        sup = self.start()
        opened = self.open(sup, fake_spec("--ignore-shutdown"))
        sid = opened["session_id"]
        running = sup.send("build", session_id=sid, payload={"fake": {"action": "sleep", "seconds": 1}})
        while sup.call("sessions")["sessions"][0]["in_flight"] != running:
            time.sleep(0.05)
        queued = [sup.send("build", session_id=sid, payload={}) for _ in range(3)]
        close = sup.send("close_session", session_id=sid, timeout_ms=300)
        self.assertTrue(sup.next()["ok"])  # the request in hand finishes normally, first
        for rid in queued:
            r = sup.next()
            self.assertEqual((r["request_id"], r["error"]["code"], r["error"]["message"]),
                             (rid, "session_dead", "渲染会话已关闭，请重新打开"))
        r = sup.next()
        self.assertEqual((r["request_id"], r["closed"]), (close, True))
        self.assertTrue(pid_gone(opened["pid"]))

    def test_forced_close_during_a_request(self):
        sup = self.start()
        sid = self.open(sup, fake_spec())["session_id"]
        slow = sup.send("build", session_id=sid, payload={"fake": {"action": "sleep"}})
        while sup.call("sessions")["sessions"][0]["in_flight"] != slow:
            time.sleep(0.05)
        close = sup.send("close_session", session_id=sid, payload={"force": True})
        r = sup.wait_for(slow)
        self.assertEqual(r["error"]["code"], "session_dead")
        self.assertEqual(sup.wait_for(close)["closed"], True)

    def test_supersede_and_queue_full(self):
        sup = self.start()
        sup.call("hello", payload={"max_queue": 2})
        sid = self.open(sup, fake_spec())["session_id"]
        slow = sup.send("build", session_id=sid, payload={"fake": {"action": "sleep"}})
        while sup.call("sessions")["sessions"][0]["in_flight"] != slow:
            time.sleep(0.05)
        old = sup.send("render", session_id=sid, stem="f", payload={})
        other = sup.send("build", session_id=sid, payload={})
        r = sup.call("build", session_id=sid, payload={})
        self.assertEqual(r["error"]["message"], "渲染队列已满（2 条在排队），请稍后重试")
        self.assertEqual((r["session_id"], r["generation"]), (sid, 1))
        new = sup.send("render", session_id=sid, stem="f", payload={})
        r = sup.wait_for(old)
        self.assertEqual(r["error"]["code"], "queue_superseded")
        self.assertEqual(sup.call("cancel", payload={"target_request_id": slow})["outcome"], "in_flight_killed")
        self.assertEqual(sup.wait_for(slow)["error"]["code"], "cancelled")
        # Served in queue order, on a new worker.
        first, second = sup.next(), sup.next()
        self.assertEqual((first["request_id"], second["request_id"]), (new, other))
        self.assertTrue(first["ok"] and second["ok"])
        self.assertEqual(first["generation"], 2)

    def test_eviction_of_idle_sessions(self):
        sup = self.start()
        sup.call("hello", payload={"max_sessions": 1, "acquire_lease_ms": 0})
        first = self.open(sup, fake_spec("--a"))
        second = self.open(sup, fake_spec("--b"))
        self.assertEqual([s["session_id"] for s in sup.call("sessions")["sessions"]], [second["session_id"]])
        self.assertTrue(pid_gone(first["pid"]))
        r = sup.call("build", session_id=first["session_id"], payload={})
        self.assertEqual(r["error"]["code"], "unknown_session")

    def test_workers_die_with_the_supervisor(self):
        sup = Supervisor()
        pid = self.open(sup, fake_spec())["pid"]
        os.kill(sup.proc.pid, signal.SIGKILL)
        sup.close()
        self.assertTrue(pid_gone(pid))

    def test_end_of_input_with_a_hung_worker(self):
        sup = Supervisor()
        sid = self.open(sup, fake_spec())["session_id"]
        pid = sup.call("build", session_id=sid, payload={})["pid"]
        sup.send("build", session_id=sid, payload={"fake": {"action": "sleep"}})
        self.assertEqual(sup.close(), 0)
        self.assertTrue(pid_gone(pid))


class RealWorker(Case):
    SCRIPT = textwrap.dedent("""
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(4, 3))
        ax.plot([1, 2, 3], [1, 4, 9])
        ax.set_title("squares")
        fig.savefig("plot.pdf")
    """)

    def test_full_session_with_matplotlib(self):
        worker = os.path.join(BUILD, "worker.py")
        self.assertTrue(os.path.exists(worker), worker)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        project = tmp.name
        with open(os.path.join(project, "plot.py"), "w") as f:
            f.write(self.SCRIPT)
        spec = {"argv": ["/usr/bin/python3", "-B", worker, "--script", os.path.join(project, "plot.py"),
                         "--figures-dir", project, "--out-dir", os.path.join(project, "_out"),
                         "--sandbox", project, "--entry", "__main__"],
                "env": {"MPLBACKEND": "Agg"}, "cwd": project, "log_path": os.path.join(project, "worker.log"),
                "label": "plot.py"}
        sup = self.start()
        sid = self.open(sup, spec)["session_id"]
        r = sup.call("build", session_id=sid, timeout_ms=120000, payload={})
        self.assertTrue(r["ok"], r)
        self.assertEqual([d["stem"] for d in r["descriptors"]], ["plot"])
        patches = [{"gid": "axes_0", "prop": "title", "value": {"text": "温度 (°C)"}},
                   {"gid": "figure", "prop": "size_mm", "value": [120, 90.0]}]
        sup.send_raw(json.dumps({"supervisor_protocol_version": 1, "request_id": "r1", "op": "render",
                                 "session_id": sid, "stem": "plot", "timeout_ms": 120000,
                                 "payload": {"patches": patches}}, ensure_ascii=False) + "\n")
        r = sup.wait_for("r1")
        self.assertTrue(r["ok"], r)
        self.assertNotIn("hash_mismatch", r)  # the worker recomputed the same hash
        self.assertEqual(r["canonical_patch_hash"], patchspec.patch_hash(patches))
        # The worked example through the real worker: same hash on both sides.
        sup.send_raw('{"supervisor_protocol_version":1,"request_id":"r2","op":"render","session_id":"%s",'
                     '"stem":"plot","timeout_ms":120000,"payload":{"patches":%s}}\n' % (sid, WORKED_EXAMPLE))
        r = sup.wait_for("r2")
        self.assertNotIn("hash_mismatch", r)
        self.assertEqual(r["canonical_patch_hash"], WORKED_HASH)
        r = sup.call("close_session", session_id=sid)
        self.assertTrue(r["closed"])


if __name__ == "__main__":
    unittest.main()
