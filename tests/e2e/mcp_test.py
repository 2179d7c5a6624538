"""`quorvel-cli mcp` driven over its standard streams by a small line client:
framing, methods, nested host requests answered late and out of order, the
root authority from the environment, and the self-check."""

import json
import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import CLI, EngineTestCase, processes_of


class LineClient:
    """One MCP server process; lines in, lines out, standard error kept."""

    def __init__(self, env, cwd=None, args=()):
        self.proc = subprocess.Popen([CLI, "mcp", *args], env=env, cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.err = b""
        self._err_thread = threading.Thread(target=self._drain, daemon=True)
        self._err_thread.start()

    def _drain(self):
        self.err = self.proc.stderr.read()

    def raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, message):
        self.raw(json.dumps(message, ensure_ascii=False).encode("utf-8") + b"\n")

    def request(self, id_, method, params=None):
        m = {"jsonrpc": "2.0", "id": id_, "method": method}
        if params is not None:
            m["params"] = params
        self.send(m)

    def line(self):
        data = self.proc.stdout.readline()
        if not data:
            return None
        return json.loads(data.decode("utf-8"))

    def close(self, timeout=60):
        self.proc.stdin.close()
        rest = self.proc.stdout.read()
        code = self.proc.wait(timeout=timeout)
        self._err_thread.join(timeout)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code, rest


class McpTestCase(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.home = self.env["HOME"]
        self.project = os.path.join(self.root, "work", "项目")
        os.makedirs(self.project)
        for name in ("QUORVEL_MCP_ROOTS", "QUORVEL_MCP_SCOPE", "QUORVEL_MCP_WIDGET", "QUORVEL_MCP_WORKSPACE",
                     "CODEX_WORKSPACE_ROOT", "CODEX_PROJECT_ROOT", "CODEX_WORKSPACE_DIR"):
            self.env.pop(name, None)
        self.env["QUORVEL_NO_JOURNAL_SYNC"] = "1"

    def client(self, cwd=None, args=()):
        c = LineClient(self.env, cwd=cwd or self.project, args=args)
        def stop():
            if c.proc.poll() is None:
                c.proc.kill()
                c.proc.wait()
            for f in (c.proc.stdin, c.proc.stdout, c.proc.stderr):
                if not f.closed:
                    f.close()
        self.addCleanup(stop)
        return c


class FramingTest(McpTestCase):
    def test_bad_lines_floods_and_the_end_of_input(self):
        c = self.client()
        c.raw(b"[{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"ping\"}]\n")
        c.raw(b"{\"jsonrpc\": \"2.0\", \"id\": 2, \"meth\n")
        c.raw(b"\n" * 10000 + b"   \r\n")
        c.raw(b"{\"jsonrpc\": \"2.0\", \"id\": 3, \"method\": \"ping\", \"params\": {\"s\": \"a\xff\"}}\r\n")
        c.request(None, "ping")
        c.request(4, "sampling/createMessage")
        c.request(5, "tools/call", {"name": "quorvel_nope"})
        big = 2 ** 64 * 1000 + 7  # an id beyond 64 bits, echoed as written
        c.raw(b'{"jsonrpc": "2.0", "id": %d, "method": "ping"}\n' % big)
        c.raw(b'{"jsonrpc": "2.0", "id": 1.50, "method": "ping"}\n')
        # A lone surrogate escape is JSON: the request is answered by its id.
        c.raw(b'{"jsonrpc":"2.0","id":17,"method":"ping","params":{"s":"\\ud800"}}\n')
        a = c.line()
        self.assertEqual(a, {"jsonrpc": "2.0", "id": None,
                             "error": {"code": -32600, "message": "JSON-RPC 消息必须是对象"}})
        a = c.line()
        self.assertIsNone(a["id"])
        self.assertEqual(a["error"]["code"], -32700)
        self.assertTrue(a["error"]["message"].startswith("不是合法 JSON: "))
        self.assertEqual(c.line(), {"jsonrpc": "2.0", "id": 3, "result": {}})
        self.assertEqual(c.line()["error"], {"code": -32601, "message": "不支持的方法: sampling/createMessage"})
        self.assertEqual(c.line()["error"], {"code": -32601, "message": "没有这个工具: quorvel_nope"})
        self.assertEqual(c.proc.stdout.readline(), b'{"jsonrpc": "2.0", "id": %d, "result": {}}\n' % big)
        self.assertEqual(c.proc.stdout.readline(), b'{"jsonrpc": "2.0", "id": 1.50, "result": {}}\n')
        self.assertEqual(c.line(), {"jsonrpc": "2.0", "id": 17, "result": {}})
        code, rest = c.close()
        self.assertEqual(code, 0)
        self.assertEqual(rest, b"")  # the id-null ping was never answered

    def test_every_output_line_is_one_object_and_diagnostics_go_to_stderr(self):
        c = self.client()
        c.request(1, "initialize", {"protocolVersion": "2025-06-18", "clientInfo": {"name": "line client"}})
        c.request(2, "tools/list")
        c.request(3, "ping")
        code, rest = c.close()
        self.assertEqual(code, 0)
        lines = rest.decode("utf-8").split("\n")
        self.assertEqual(lines[-1], "")
        objects = [json.loads(l) for l in lines[:-1]]
        self.assertEqual([o["id"] for o in objects], [1, 2, 3])
        self.assertEqual(objects[0]["result"]["protocolVersion"], "2025-06-18")
        tools = objects[1]["result"]["tools"]
        self.assertEqual(len(tools), 12)
        self.assertEqual(tools[-1]["name"], "quorvel_list_journals")
        self.assertIn("打开一张 Quorvel 图", rest.decode("utf-8"))  # written as UTF-8, not escaped


class NestedRequestTest(McpTestCase):
    def test_roots_answered_late_and_out_of_order(self):
        c = self.client()
        c.request(1, "initialize", {"capabilities": {"roots": {"listChanged": True}}})
        self.assertEqual(c.line()["id"], 1)
        c.request(2, "tools/call", {"name": "quorvel_health", "arguments": {}})
        ask = c.line()
        self.assertEqual(ask, {"jsonrpc": "2.0", "id": "quorvel-roots-1", "method": "roots/list"})
        # While the server waits: another request, a response to something
        # else, and a bad line; then the roots.
        c.request(3, "ping")
        c.send({"jsonrpc": "2.0", "id": "not-asked", "result": {}})
        c.raw(b"[]\n")
        c.send({"jsonrpc": "2.0", "id": "quorvel-roots-1",
                "result": {"roots": [{"uri": "file://" + self.project}]}})
        bad = c.line()
        self.assertEqual(bad["error"]["code"], -32600)  # written while waiting
        self.assertEqual(c.line()["id"], 2)
        self.assertEqual(c.line()["id"], 3)
        c.request(4, "tools/call", {"name": "quorvel_close_session", "arguments": {"session_id": "s-0"}})
        self.assertEqual(c.line()["id"], 4)  # no roots/list first
        code, _ = c.close()
        self.assertEqual(code, 0)

    def test_confirmation_pending_when_the_host_leaves(self):
        build = os.path.dirname(CLI)
        c = self.client(cwd=build)  # the engine's own folder is never a workspace
        c.request(1, "initialize", {"capabilities": {"elicitation": {}}})
        c.line()
        c.request(2, "tools/call", {"name": "quorvel_open_figure", "arguments": {"project_path": self.project}})
        ask = c.line()
        self.assertEqual(ask["method"], "elicitation/create")
        self.assertIn(os.path.realpath(self.project), ask["params"]["message"])
        self.assertEqual(ask["params"]["requestedSchema"]["properties"]["approve"]["default"], False)
        code, rest = c.close()
        self.assertEqual(code, 0)
        self.assertEqual(json.loads(rest)["id"], 2)

    def test_a_cancelled_request_ends_unanswered(self):
        build = os.path.dirname(CLI)
        c = self.client(cwd=build)
        c.request(1, "initialize", {"capabilities": {"elicitation": {}}})
        c.line()
        c.request(2, "tools/call", {"name": "quorvel_open_figure", "arguments": {"project_path": self.project}})
        self.assertEqual(c.line()["method"], "elicitation/create")
        # While the confirmation waits: a request that the host then
        # cancels before it ran, and the cancellation of the open itself,
        # which ends the wait of 300 s at once.
        c.request(3, "ping")
        c.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 3}})
        c.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 2, "reason": "user"}})
        c.request(4, "ping")
        self.assertEqual(c.line(), {"jsonrpc": "2.0", "id": 4, "result": {}})
        code, rest = c.close()
        self.assertEqual((code, rest), (0, b""))


class SelfCheckTest(McpTestCase):
    def self_check(self, cwd):
        r = subprocess.run([CLI, "mcp", "--self-check"], env=self.env, cwd=cwd, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"")
        text = r.stderr.decode("utf-8")
        return json.loads(text)  # the report and nothing else

    def test_report_and_roots_from_the_environment(self):
        cases = [
            ({"QUORVEL_MCP_ROOTS": self.project + os.pathsep + self.home}, self.project,
             [os.path.realpath(self.project)]),
            ({"QUORVEL_MCP_SCOPE": "local"}, self.project, ["/"]),
            ({}, self.project, [os.path.realpath(self.project)]),
            ({}, self.home, []),
        ]
        for extra, cwd, roots in cases:
            with self.subTest(extra=extra, cwd=cwd):
                saved = dict(self.env)
                self.env.update(extra)
                try:
                    report = self.self_check(cwd)
                finally:
                    self.env = saved
                self.assertEqual(report["server"], "quorvel")
                self.assertEqual(report["version"], "0.21.1")
                self.assertEqual(report["protocol_versions"], ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"])
                self.assertEqual(len(report["tools"]), 12)
                # The canvas page the build ships beside the engine.
                self.assertTrue(report["widget_ui"])
                self.assertEqual(report["widget_path"],
                                 os.path.join(os.path.dirname(CLI), "resources", "widget", "canvas.html"))
                self.assertEqual(report["allowed_roots"], roots)
                self.assertTrue("worker_python" in report or "worker_python_error" in report)

    def test_help(self):
        r = subprocess.run([CLI, "mcp", "--help"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.decode("utf-8"), "用法：quorvel mcp   （stdio MCP 服务；宿主配置里写这条命令）\n")


FIG1 = """import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3.5, 2.5))
    ax.plot([0, 1, 2], [1, 3, 2])
    ax.set_title("Original title")
    fig.savefig("fig1.pdf")


if __name__ == "__main__":
    main()
"""


class FigureToolsTest(McpTestCase):
    """The figure tools over the line client: sessions that outlive their
    server process, the path scope of the roots and of the local tier, and
    the end of serving."""

    def setUp(self):
        super().setUp()
        # Three levels below the test's folder: no registry above it counts.
        self.figs = os.path.join(self.root, "work", "a", "b", "figs")
        os.makedirs(self.figs)
        with open(os.path.join(self.figs, "fig1.py"), "w") as f:
            f.write(FIG1)
        self.outside = os.path.join(self.root, "outside")
        os.makedirs(os.path.join(self.outside, "figs"))
        with open(os.path.join(self.outside, "figs", "fig1.py"), "w") as f:
            f.write(FIG1)
        self.env["QUORVEL_MCP_ROOTS"] = self.figs
        self.env["MPLBACKEND"] = "Agg"

    def serve(self):
        c = self.client(cwd=self.figs)
        c.request(0, "initialize", {"protocolVersion": "2025-06-18", "clientInfo": {"name": "line client"}})
        self.assertEqual(c.line()["id"], 0)
        c.calls = 0
        return c

    def call(self, c, name, arguments):
        c.calls += 1
        c.request(c.calls, "tools/call", {"name": name, "arguments": arguments})
        answer = c.line()
        self.assertEqual(answer["id"], c.calls)
        return answer.get("result", answer)

    def test_a_new_server_process_restores_the_session_once(self):
        c = self.serve()
        opened = self.call(c, "quorvel_open_figure", {"script_path": os.path.join(self.figs, "fig1.py")})
        self.assertNotIn("isError", opened, opened["content"])
        sid = opened["structuredContent"]["session_id"]
        title = [e for e in opened["structuredContent"]["manifest"]["elements"] if e.get("role") == "title"][0]
        patches = [{"gid": title["gid"], "prop": "text", "value": "Kept across processes"}]
        # Entries the figure cannot take change nothing: they come back
        # rejected with the worker's reason and are not committed.
        ghost = {"gid": "axes_7.title", "prop": "text", "value": "nowhere"}
        odd = {"gid": title["gid"], "prop": "linestyle", "value": "--"}
        applied = self.call(c, "quorvel_apply_overrides", {"session_id": sid, "patches": [ghost] + patches + [odd],
                                                           "summary": True})
        sc = applied["structuredContent"]
        self.assertFalse(sc["restored"])
        self.assertEqual((sc["applied"], sc["rejected_count"], sc["canonical_patch_count"]), (1, 2, 1))
        self.assertEqual([(r["index"], r["reason"]) for r in sc["rejected"]], [(0, "unknown_gid"), (2, "unsupported_prop")])
        self.assertEqual(json.loads(sc["rejected"][1]["entry"]), odd)
        self.assertIn("已应用 1 条 override，2 条未应用", applied["content"][0]["text"])
        self.assertIn("#0 unknown_gid; #2 unsupported_prop", applied["content"][0]["text"])
        code, _ = c.close()
        self.assertEqual(code, 0)
        # The end of input ended every worker before the process exited.
        self.assertEqual(processes_of(self.data_dir), [])

        c = self.serve()
        state = self.call(c, "quorvel_session_state", {"session_id": sid})
        self.assertTrue(state["structuredContent"]["restored"])
        self.assertEqual(state["structuredContent"]["patches"], patches)
        self.assertIn("会话已在新的 server 进程里按落盘记录恢复", state["content"][0]["text"])
        self.assertEqual(state["structuredContent"]["patch_hash"], applied["structuredContent"]["patch_hash"])
        again = self.call(c, "quorvel_apply_overrides", {"session_id": sid, "patches": patches, "summary": True})
        self.assertFalse(again["structuredContent"]["restored"])
        self.call(c, "quorvel_close_session", {"session_id": sid})
        c.proc.send_signal(signal.SIGINT)  # ends serving as the end of input does
        self.assertEqual(c.proc.wait(timeout=120), 0)

        c = self.serve()
        gone = self.call(c, "quorvel_session_state", {"session_id": sid})
        self.assertTrue(gone["isError"])
        self.assertEqual(gone["structuredContent"]["code"], "unknown_session")
        self.assertEqual(c.close()[0], 0)

    def test_entries_the_figure_cannot_take_are_rejected_whatever_their_key_order_or_depth(self):
        c = self.serve()
        opened = self.call(c, "quorvel_open_figure", {"script_path": os.path.join(self.figs, "fig1.py")})
        self.assertNotIn("isError", opened, opened["content"])
        sid = opened["structuredContent"]["session_id"]
        title = [e for e in opened["structuredContent"]["manifest"]["elements"] if e.get("role") == "title"][0]
        good = {"value": "Taken", "gid": title["gid"], "prop": "text"}
        # The worker answers with sorted keys; a client writes its own order.
        given = [
            {"gid": "axes_9.g", "value": "v", "prop": "text"},
            good,
            {"value": "--", "prop": "linestyle", "gid": title["gid"]},
            {"prop": "text", "gid": "axes_8.g", "value": {"b": 1, "a": [2, 1]}, "identity": "k"},
        ]
        applied = self.call(c, "quorvel_apply_overrides", {"session_id": sid, "patches": given, "summary": True})
        sc = applied["structuredContent"]
        self.assertEqual((sc["applied"], sc["rejected_count"]), (1, 3), sc)
        self.assertEqual([(r["index"], r["reason"]) for r in sc["rejected"]],
                         [(0, "unknown_gid"), (2, "unsupported_prop"), (3, "unknown_gid")])
        state = self.call(c, "quorvel_session_state", {"session_id": sid})["structuredContent"]
        self.assertEqual(state["patches"], [good])

        # A value nested too deep is refused by its request's id, whether the
        # whole message is still within the reader's depth or far beyond it.
        def nested(levels):
            value = 1
            for _ in range(levels):
                value = [value]
            return value
        for levels in (60, 200):
            with self.subTest(levels=levels):
                deep = {"gid": title["gid"], "prop": "text", "value": nested(levels)}
                answer = self.call(c, "quorvel_apply_overrides", {"session_id": sid, "patches": [good, deep],
                                                                  "summary": True})
                sc = answer["structuredContent"]
                self.assertEqual([(r["index"], r["reason"]) for r in sc["rejected"]], [(1, "value_too_deep")], sc)
                self.assertEqual(sc["applied"], 1)
        self.assertEqual(c.close()[0], 0)

    def test_a_cancelled_tool_call_ends_the_worker_it_waits_for(self):
        started = os.path.join(self.root, "hang.started")
        with open(os.path.join(self.figs, "hang.py"), "w") as f:
            f.write("import time\nimport matplotlib.pyplot as plt\n\n\ndef main():\n"
                    "    open(%r, 'w').close()\n    while True:\n        time.sleep(0.1)\n"
                    "    plt.figure().savefig('hang.pdf')\n" % started)
        with open(os.path.join(self.figs, "hang.pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n")
        with open(os.path.join(self.figs, "quorvel_registry.json"), "w") as f:
            json.dump({"scripts": {"hang.py": {"entry": "main", "stems": ["hang"]}}}, f)
        c = self.serve()
        c.calls += 1
        hung = c.calls
        c.request(hung, "tools/call", {"name": "quorvel_open_figure",
                                       "arguments": {"script_path": os.path.join(self.figs, "hang.py")}})
        for _ in range(1200):
            if os.path.exists(started):
                break
            time.sleep(0.05)
        self.assertTrue(os.path.exists(started), "the script never began")
        # The script runs for ever: only ending its worker ends the call,
        # which then goes unanswered, and the ping behind it is answered.
        c.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": hung}})
        c.request(hung + 1, "ping")
        self.assertEqual(c.line(), {"jsonrpc": "2.0", "id": hung + 1, "result": {}})
        c.calls += 1
        health = self.call(c, "quorvel_health", {})
        self.assertNotIn("isError", health, health)
        code, rest = c.close()
        self.assertEqual((code, rest), (0, b""))

    def test_paths_are_judged_after_resolving_links(self):
        os.symlink(self.outside, os.path.join(self.figs, "linked"))
        os.symlink(os.path.join(self.outside, "figs"), os.path.join(self.figs, "deep"))
        c = self.serve()
        cases = [
            (os.path.join(self.figs, "linked", "figs", "fig1.py"), "path_out_of_scope"),
            (os.path.join(self.figs, "deep", "..", "figs", "fig1.py"), "path_out_of_scope"),
            (os.path.join(self.figs, "..", "..", "..", "..", "outside", "figs", "fig1.py"), "path_out_of_scope"),
            ("/proc/self/fd/0", "path_out_of_scope"),
            (os.path.join(self.figs, "missing.py"), "not_found"),
        ]
        for path, code in cases:
            with self.subTest(path=path):
                r = self.call(c, "quorvel_open_figure", {"script_path": path})
                self.assertTrue(r["isError"])
                self.assertEqual(r["structuredContent"]["code"], code)
        r = self.call(c, "quorvel_open_figure", {"script_path": os.path.join(self.figs, "linked", "figs", "fig1.py")})
        self.assertEqual(r["structuredContent"]["path"], os.path.realpath(os.path.join(self.outside, "figs", "fig1.py")))
        self.assertEqual(c.close()[0], 0)

    def test_a_working_folder_question_is_answered_by_reopening(self):
        os.makedirs(os.path.join(self.figs, "paper", "scripts"))
        os.makedirs(os.path.join(self.figs, "data"))
        with open(os.path.join(self.figs, "paper", "scripts", "plot.py"), "w") as f:
            f.write("import numpy as np\nimport matplotlib.pyplot as plt\n\n\ndef main():\n"
                    "    xs, ys = np.loadtxt('data/x.csv', delimiter=',', unpack=True)\n"
                    "    fig, ax = plt.subplots(figsize=(3, 2))\n    ax.plot(xs, ys)\n    fig.savefig('fig.pdf')\n")
        with open(os.path.join(self.figs, "data", "x.csv"), "w") as f:
            f.write("0,1\n1,3\n2,2\n")
        with open(os.path.join(self.figs, "fig.pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n")
        with open(os.path.join(self.figs, "quorvel_registry.json"), "w") as f:
            json.dump({"scripts": {"paper/scripts/plot.py": {"entry": "main", "cost": "light", "stems": ["fig"]},
                                   "fig1.py": {"entry": "main", "cost": "light", "stems": ["fig1"]}}}, f)
        c = self.serve()
        target = {"script_path": os.path.join(self.figs, "paper", "scripts", "plot.py")}
        asked = self.call(c, "quorvel_open_figure", target)
        sc = asked["structuredContent"]
        self.assertTrue(asked["isError"])
        self.assertEqual(sc["code"], "workdir_confirmation_required")
        self.assertEqual(sc["requirements"], [{"kind": "workdir", "answer_with": "workdir", "where": "this_tool"}])
        self.assertEqual([o["mode"] for o in sc["confirmation"]["options"]], ["project_root", "project", "sandbox"])
        self.assertIn("证据推荐 project_root", sc["recovery"])
        self.assertIn("下一步：", asked["content"][0]["text"])
        bad = self.call(c, "quorvel_open_figure", dict(target, workdir="native"))
        self.assertEqual(bad["structuredContent"]["code"], "workdir_mode_invalid")
        opened = self.call(c, "quorvel_open_figure", dict(target, workdir="project_root"))
        self.assertNotIn("isError", opened, opened["content"])
        self.assertEqual(opened["structuredContent"]["stem"], "fig")
        self.assertEqual(c.close()[0], 0)

    def test_the_local_tier_refuses_credentials_on_every_step(self):
        del self.env["QUORVEL_MCP_ROOTS"]
        self.env["QUORVEL_MCP_SCOPE"] = "local"
        ssh = os.path.join(self.home, ".ssh")
        os.makedirs(ssh)
        with open(os.path.join(ssh, "id_rsa"), "w") as f:
            f.write("key")
        os.symlink(ssh, os.path.join(self.outside, "keys"))
        c = self.serve()
        cases = [
            os.path.join(ssh, "id_rsa"),
            os.path.join(self.outside, "keys", "id_rsa"),
            os.path.join(self.outside, "keys", "..", ".ssh", "id_rsa"),
            "/proc/self/fd/0",
        ]
        for path in cases:
            with self.subTest(path=path):
                r = self.call(c, "quorvel_open_figure", {"script_path": path})
                self.assertEqual(r["structuredContent"]["code"], "path_denied")
        # An ordinary figure anywhere opens; its worker starts without write roots.
        r = self.call(c, "quorvel_open_figure", {"script_path": os.path.join(self.outside, "figs", "fig1.py")})
        self.assertNotIn("isError", r, r["content"])
        self.assertEqual(r["structuredContent"]["stem"], "fig1")
        self.assertEqual(c.close()[0], 0)


if __name__ == "__main__":
    unittest.main()
