"""`quorvel-cli run`: the invocation it accepts, the one-time credential it
leaves while it waits, the relay an engine attaches to, and the native
runner that runs a real matplotlib script in /usr/bin/python3 under it.
The test plays the engine's attaching side: it reads the credential file,
attaches with its token, reads the runner's hello, asks for a build at each
barrier and lets the script go on (or ends the channel)."""
import glob
import hashlib
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import threading
import time
import unittest

from harness import CLI, EngineTestCase, stub_program

PYTHON = "/usr/bin/python3"
USAGE_FIRST = "用法：quorvel run [选项] -- <python> <脚本.py|-m 模块> [脚本自己的参数…]"

SQUARES = textwrap.dedent("""\
    import sys
    import matplotlib.pyplot as plt
    print("script out", sys.argv[1:])
    fig, ax = plt.subplots(figsize=(4, 3))
    ax.plot([1, 2, 3], [1, 4, 9])
    ax.set_title("Squares")
    fig.savefig("squares.png")
    plt.show()
    print("title after show:", ax.get_title())
    sys.exit(int(sys.argv[1]) if len(sys.argv) > 1 else 0)
""")


def fake_python(folder, name, body):
    """A shell script posing as an interpreter: it answers the probe with
    `body` on standard output."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


def identity(obj):
    text = json.dumps(obj, sort_keys=True, ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:32]


class Attach:
    """The engine's side of a run: attaches to the relay named by the
    credential file and speaks worker protocol v1 through it."""

    def __init__(self, record, token=None):
        self.sock = socket.create_connection((record["relay"]["host"], record["relay"]["attach_port"]), timeout=60)
        self.sock.sendall((json.dumps({"native_attach": 1, "token": token or record["attach_token"]}) + "\n").encode())
        # One byte at a time: what follows the answer is the protocol.
        raw = b""
        while not raw.endswith(b"\n"):
            c = self.sock.recv(1)
            if not c:
                break
            raw += c
        self.answer = raw
        self.file = self.sock.makefile("rb")
        self.n = 0

    def frame(self):
        line = self.file.readline()
        return json.loads(line) if line else None

    def event(self, name):
        while True:
            f = self.frame()
            if f is None or f.get("bridge_event") == name:
                return f

    def request(self, cmd, stem=None, payload=None):
        self.n += 1
        env = {"protocol_version": 1, "request_id": "r-%032x" % self.n, "worker_generation": 1,
               "render_revision": self.n, "cmd": cmd, "payload": payload or {}}
        if stem is not None:
            env["stem"] = stem
        if payload and "patches" in payload:
            env["canonical_patch_hash"] = None
        self.sock.sendall((json.dumps(env) + "\n").encode())
        while True:
            f = self.frame()
            if f is None or f.get("request_id") == env["request_id"]:
                return f

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.file.close()
        self.sock.close()


class RunCase(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.proj = self.project("proj")
        self.native_dir = os.path.join(self.data_dir, "session", "native")

    def project(self, name):
        """A project folder: its registry ends the search for a project
        above the script."""
        path = os.path.join(self.root, name)
        os.makedirs(path)
        with open(os.path.join(path, "quorvel_registry.json"), "w") as f:
            json.dump({"scripts": {}}, f)
        return path

    def attach(self, record, token=None):
        a = Attach(record, token)
        self.addCleanup(a.close)
        return a

    def write(self, name, text):
        path = os.path.join(self.proj, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def start(self, *words, **kw):
        return subprocess.Popen([CLI, "run", *words], env=self.env, cwd=kw.pop("cwd", self.proj),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, **kw)

    def record(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for path in glob.glob(os.path.join(self.native_dir, "*.json")):
                try:
                    with open(path, "rb") as f:
                        raw = f.read()
                    return path, raw, json.loads(raw)
                except (OSError, ValueError):
                    pass
            time.sleep(0.02)
        self.fail("no credential file appeared")

    def finish(self, proc, timeout=120):
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out.decode("utf-8"), err.decode("utf-8")


class InvocationTest(RunCase):
    def test_refusals_before_anything_runs(self):
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        old = fake_python(bin_dir, "python3.9",
                          """echo '{"version": [3, 9, 18], "implementation": "cpython", "executable": "x", "prefix": "y"}'""")
        pypy = fake_python(bin_dir, "python", """echo 'noise'; echo '{"version": [3, 10, 13], "implementation": "pypy"}'""")
        garbage = fake_python(bin_dir, "python3.12", "echo 'Python 3.12 says hi'")
        broken = fake_python(bin_dir, "python3.13", "exit 3")
        self.write("f.py", "print('ran')\n")
        cases = [
            (("--", "bash", "x.sh"), "Quorvel Run 只能运行 Python 本身：quorvel run -- python 脚本.py（或 -m 模块）。不支持 bash。"),
            (("--", old, "f.py"), "这个 Python 是 3.9.18，Quorvel Run 需要 3.10 或更高。"),
            (("--", pypy, "f.py"), "这个 Python 是 pypy，Quorvel Run 这一版只支持 CPython。"),
            (("--", garbage, "f.py"), "这个 Python 是 unknown，Quorvel Run 这一版只支持 CPython。"),
            (("--", broken, "f.py"), "解释器 %s 不能执行（不是可执行文件，或权限不足）。" % broken),
            (("--", "./nope/python3", "f.py"), "找不到解释器 ./nope/python3。"),
            (("--", PYTHON, "-m", "pkg..sub"), "pkg..sub 不是合法的模块名。"),
            (("--", PYTHON, "missing.py"), "找不到脚本 missing.py（相对路径按当前工作目录解析）。"),
            (("--project", "../nowhere", "--", PYTHON, "f.py"), "--project 指定的不是一个目录：../nowhere"),
            (("--", PYTHON), "缺少要运行的命令。"),
        ]
        code, out, err = self.finish(self.start("--", "bash", "x.sh"))
        self.assertEqual(err, "[Quorvel Run] " + cases[0][1] + "\n")
        for words, text in cases:
            with self.subTest(words=words):
                code, out, err = self.finish(self.start(*words))
                self.assertEqual(code, 2, err)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith("[Quorvel Run] " + text), err)
                self.assertNotIn("[Quorvel Run · Beta]", err)
        self.assertFalse(os.path.exists(self.native_dir))

        # The interpreter's option is refused before any probe, and the
        # status file holds the seven base keys.
        code, out, err = self.finish(self.start("--status-file", "st/s.json", "--", "python3", "-u", "f.py"))
        self.assertEqual(code, 2)
        with open(os.path.join(self.proj, "st", "s.json"), "rb") as f:
            self.assertEqual(f.read(), b'{"beta": true, "error_code": "unsupported_python_option", '
                                       b'"figures_captured": null, "product": "quorvel run", "schema": 1, '
                                       b'"script_exit_code": null, "session_result": "invocation_rejected"}')

        code, out, err = self.finish(self.start("--help", "--bogus"))
        self.assertEqual((code, err), (0, ""))
        lines = out.split("\n")
        self.assertEqual(len(lines), 14)  # thirteen lines, each ended by a line feed
        self.assertEqual(lines[0], USAGE_FIRST)
        self.assertEqual(lines[8], "  --project <路径>       Quorvel 用哪个项目目录组织图库（不改变工作目录）")

        # No `--`: usage error, and no status file even when one is asked for.
        code, out, err = self.finish(self.start("--status-file", "t.json", "python", "fig.py"))
        self.assertEqual(code, 2)
        self.assertIn(USAGE_FIRST, err)
        self.assertFalse(os.path.exists(os.path.join(self.proj, "t.json")))

    def lone_cli(self):
        """The command without a desktop shell beside it (a hard link of the
        built program in a folder of its own)."""
        folder = os.path.join(self.root, "lone")
        os.makedirs(folder)
        path = os.path.join(folder, "quorvel-cli")
        try:
            os.link(CLI, path)
        except OSError:
            shutil.copy2(CLI, path)
        return path

    def test_without_a_desktop_app_nothing_is_opened(self):
        self.write("f.py", "open('ran', 'w').close()\n")
        lone = self.lone_cli()
        code, out, err = self.finish(subprocess.Popen(
            [lone, "run", "--status-file", "s.json", "--", PYTHON, "f.py"], env=self.env, cwd=self.proj,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL))
        self.assertEqual(code, 4, err)
        self.assertIn("[Quorvel Run] Quorvel Run 需要 Quorvel 桌面应用。", err)
        with open(os.path.join(self.proj, "s.json")) as f:
            st = json.load(f)
        self.assertEqual((st["session_result"], st["error_code"]), ("desktop_unavailable", "native_desktop_required"))
        self.assertFalse(os.path.exists(os.path.join(self.proj, "ran")))
        self.assertFalse(os.path.exists(self.native_dir))

    def test_the_desktop_app_is_woken_with_the_native_id(self):
        # A desktop app that forwards the hand-off to a running shell and
        # exits 0 at once; it records its command line.
        self.env["DISPLAY"] = ":quorvel-test"
        seen = os.path.join(self.root, "argv.txt")
        app = os.path.join(self.root, "desktop-app")
        with open(app, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done > %s\n' % seen)
        os.chmod(app, 0o755)
        self.env["QUORVEL_DESKTOP_APP"] = app
        self.write("f.py", "open('ran', 'w').close()\n")
        code, out, err = self.finish(self.start("--x-attach-timeout", "2", "--status-file", "s.json", "--",
                                                PYTHON, "f.py"))
        self.assertEqual(code, 4, err)
        with open(os.path.join(self.proj, "s.json")) as f:
            st = json.load(f)
        with open(seen) as f:
            argv = f.read().splitlines()
        self.assertEqual(argv[:2], ["--open", self.proj])
        self.assertEqual(argv[2], "--native-session")
        self.assertRegex(argv[3], r"^[0-9a-f]{32}$")
        self.assertEqual(len(argv), 4)
        self.assertIn("[Quorvel Run] 等 Quorvel 桌面连接超时（2s）——你的脚本一行都没有运行。\n", err)
        self.assertFalse(os.path.exists(os.path.join(self.proj, "ran")))


# A desktop shell of our own making, a real executable so that its
# processes are known by their program: it records that it started, then
# per QUORVEL_TEST_SHELL_MODE stays (a running window), hands over after
# 8 s and leaves (a second launch slower than the hand-off's 6 s), or dies
# after 7 s.
SHELL_STUB = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int main(void) {
  const char* mode = getenv("QUORVEL_TEST_SHELL_MODE");
  const char* log = getenv("QUORVEL_TEST_SHELL_LOG");
  FILE* f;
  if (log && (f = fopen(log, "a"))) { fprintf(f, "started %s\n", mode ? mode : "stay"); fclose(f); }
  if (mode && !strcmp(mode, "late-forward")) {
    sleep(8);
    if (log && (f = fopen(log, "a"))) { fprintf(f, "handed over\n"); fclose(f); }
    return 0;
  }
  if (mode && !strcmp(mode, "late-crash")) { sleep(7); return 1; }
  for (;;) pause();
}
"""


class SlowDesktopTest(RunCase):
    """The desktop app woken is watched for as long as the run waits for
    the user: a second launch that takes longer than the hand-off's 6 s
    still hands the run over, and one that fails late ends the wait with
    its cause."""

    def setUp(self):
        super().setUp()
        self.app = stub_program(self.root, SHELL_STUB)
        self.log = os.path.join(self.root, "shell.log")
        self.env.update(QUORVEL_DESKTOP_APP=self.app, QUORVEL_TEST_SHELL_LOG=self.log, DISPLAY=":quorvel-test")
        # The window that already runs.
        running = subprocess.Popen([self.app], env=dict(self.env, QUORVEL_TEST_SHELL_MODE="stay"),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(running.wait)
        self.addCleanup(running.kill)

    def logged(self, line, proc):
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and proc.poll() is None:
            if os.path.exists(self.log):
                with open(self.log) as f:
                    if line in f.read().splitlines():
                        return True
            time.sleep(0.05)
        return False

    def test_a_slow_hand_over_is_answered_and_the_run_ends_as_its_script(self):
        self.write("fig.py", SQUARES)
        self.env["QUORVEL_TEST_SHELL_MODE"] = "late-forward"
        proc = self.start("--status-file", "s.json", "--", PYTHON, "fig.py", "3")
        _path, _raw, rec = self.record()
        # The user answers once the second launch has handed the run over,
        # well after 6 s: the run still waits for that answer.
        if not self.logged("handed over", proc):
            self.fail("the run ended before the user could answer: %r" % (self.finish(proc),))
        eng = self.attach(rec)
        self.assertEqual(eng.answer, b'{"native_attach": 1, "ok": true}\n')
        hello = eng.frame()
        self.assertEqual(eng.event("barrier")["reason"], "show")
        eng.request("continue")
        self.assertEqual(eng.event("barrier")["reason"], "end")
        eng.request("continue")
        self.assertEqual(eng.event("exit")["code"], 3)
        code, out, err = self.finish(proc)
        self.assertEqual(code, 3, err)
        with open(os.path.join(self.proj, "s.json")) as f:
            st = json.load(f)
        self.assertEqual((st["session_result"], st["script_exit_code"]), ("ok", 3))
        # No runner is left behind.
        self.assertFalse(os.path.exists("/proc/%d" % hello["pid"]))

    def test_a_desktop_that_dies_late_ends_the_wait_with_its_cause(self):
        self.write("f.py", "open('ran', 'w').close()\n")
        self.env["QUORVEL_TEST_SHELL_MODE"] = "late-crash"
        code, out, err = self.finish(self.start("--status-file", "s.json", "--", PYTHON, "f.py"), timeout=300)
        self.assertEqual(code, 4, err)
        self.assertIn("[Quorvel Run] Quorvel Run 需要 Quorvel 桌面应用。装一个（GitHub Releases），或用 QUORVEL_DESKTOP_APP "
                      "指到它的可执行文件。（Quorvel 桌面进程在就绪前退出（退出码 1））\n", err)
        with open(os.path.join(self.proj, "s.json")) as f:
            st = json.load(f)
        self.assertEqual((st["session_result"], st["error_code"]), ("attach_failed", "native_desktop_required"))
        self.assertFalse(os.path.exists(os.path.join(self.proj, "ran")))

    def test_without_a_display_the_cause_is_said(self):
        del self.env["DISPLAY"]
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env["QUORVEL_TEST_SHELL_MODE"] = "late-forward"
        # No window of this program runs either.
        other = os.path.join(self.root, "other", "quorvel-desktop")
        os.makedirs(os.path.dirname(other))
        shutil.copy2(self.app, other)
        self.env["QUORVEL_DESKTOP_APP"] = other
        self.write("f.py", "open('ran', 'w').close()\n")
        code, out, err = self.finish(self.start("--", PYTHON, "f.py"))
        self.assertEqual(code, 4, err)
        self.assertIn("（这里没有图形显示（DISPLAY 与 WAYLAND_DISPLAY 都没设）", err)
        with open(self.log) as f:
            self.assertNotIn("started late-forward", f.read())


class CredentialTest(RunCase):
    def test_pending_record_and_attach_timeout(self):
        # A folder name that needs escapes in JSON, and an argument value
        # that must never reach the file.
        odd = self.project('fig "q" \\ ü\t')
        script = os.path.join(odd, "plot.py")
        with open(script, "w") as f:
            f.write("open(%r, 'w').close()\n" % os.path.join(self.root, "ran"))
        proc = self.start("--x-no-desktop", "--x-attach-timeout", "3", "--status-file", "s.json", "--",
                          PYTHON, script, "SECRET-VALUE", "two", cwd=odd)
        path, raw, rec = self.record()
        folder = os.stat(self.native_dir)
        self.assertEqual(stat.S_IMODE(folder.st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertNotIn(b"\n", raw)
        self.assertNotIn(b"SECRET-VALUE", raw)
        self.assertEqual(raw.decode("utf-8"), json.dumps(rec, sort_keys=True, ensure_ascii=False))
        self.assertEqual(os.path.basename(path), rec["native_id"] + ".json")
        self.assertEqual(sorted(rec), ["attach_token", "created_at", "expires_at", "metadata", "native_id",
                                       "out_dir", "relay", "schema", "state"])
        self.assertEqual((rec["schema"], rec["state"], rec["relay"]["host"]), (1, "pending", "127.0.0.1"))
        self.assertEqual(len(rec["attach_token"]), 43)
        self.assertAlmostEqual(rec["expires_at"] - rec["created_at"], 600.0, places=3)
        self.assertEqual(rec["out_dir"], os.path.join(self.data_dir, "cache", "native", rec["native_id"]))
        meta = rec["metadata"]
        real = os.path.realpath
        self.assertEqual(meta, {
            "project_root": odd, "interpreter": PYTHON, "cwd": odd, "target_kind": "script",
            "target_display": "plot.py", "arg_count": 2, "python_version": "%d.%d.%d" % sys.version_info[:3],
            # Golden texts: Python's own json.dumps of the same objects.
            "command_fingerprint": identity({"argv_count": 2, "cwd": real(odd), "interpreter": real(PYTHON),
                                             "project_root": real(odd), "target": script, "target_kind": "script"}),
            "permission_key": identity({"interpreter": real(PYTHON), "project_root": real(odd), "schema": 1}),
        })
        code, out, err = self.finish(proc)
        self.assertEqual(code, 4, err)
        self.assertIn("[Quorvel Run] 等 Quorvel 桌面连接超时（3s）——你的脚本一行都没有运行。\n", err)
        self.assertFalse(os.path.exists(os.path.join(self.root, "ran")))
        self.assertEqual(os.listdir(self.native_dir), [])
        with open(os.path.join(odd, "s.json")) as f:
            st = json.load(f)
        self.assertEqual((st["session_result"], st["error_code"], st["script_exit_code"], st["figures_captured"]),
                         ("attach_failed", "native_attach_timeout", None, None))
        self.assertEqual(st["command_fingerprint"], meta["command_fingerprint"])

    def test_cancel_in_the_desktop_ends_the_wait(self):
        self.write("f.py", "open('ran', 'w').close()\n")
        proc = self.start("--x-no-desktop", "--status-file", "s.json", "--", PYTHON, "f.py")
        path, _raw, rec = self.record()
        # The engine's cancel replaces the record by a tombstone, whole.
        tomb = {"schema": 1, "native_id": rec["native_id"], "state": "cancelled", "created_at": time.time(),
                "expires_at": rec["expires_at"]}
        with open(path + ".part", "w") as f:
            json.dump(tomb, f, sort_keys=True)
        os.replace(path + ".part", path)
        code, out, err = self.finish(proc)
        self.assertEqual(code, 3, err)
        self.assertIn("[Quorvel Run] 已取消——你的脚本一行都没有运行。", err)
        with open(os.path.join(self.proj, "s.json")) as f:
            st = json.load(f)
        self.assertEqual((st["session_result"], st["error_code"]), ("attach_failed", "native_attach_cancelled"))
        self.assertFalse(os.path.exists(os.path.join(self.proj, "ran")))
        self.assertEqual(os.listdir(self.native_dir), [])

    def test_folder_not_private_to_the_user_is_refused(self):
        self.write("f.py", "open('ran', 'w').close()\n")
        elsewhere = os.path.join(self.root, "elsewhere")
        os.makedirs(elsewhere)
        os.makedirs(os.path.dirname(self.native_dir))
        cases = [("a link to another folder", lambda: os.symlink(elsewhere, self.native_dir))]
        if os.getuid() == 0:
            def foreign():
                os.makedirs(self.native_dir, mode=0o700)
                os.chown(self.native_dir, 65534, 65534)
            cases.append(("a folder of another user", foreign))
        for name, make in cases:
            with self.subTest(name):
                make()
                code, out, err = self.finish(self.start("--x-no-desktop", "--x-attach-timeout", "1", "--",
                                                        PYTHON, "f.py"))
                self.assertEqual(code, 1, err)
                self.assertIn("nothing was written", err)
                self.assertEqual(os.listdir(elsewhere), [])
                self.assertFalse(os.path.exists(os.path.join(self.proj, "ran")))
                if os.path.islink(self.native_dir):
                    os.unlink(self.native_dir)
                else:
                    self.assertEqual(os.listdir(self.native_dir), [])
                    os.rmdir(self.native_dir)
        # A folder of the user's that others could enter is closed first.
        os.makedirs(self.native_dir)
        os.chmod(self.native_dir, 0o777)
        proc = self.start("--x-no-desktop", "--x-attach-timeout", "1", "--", PYTHON, "f.py")
        self.record()
        self.assertEqual(stat.S_IMODE(os.stat(self.native_dir).st_mode), 0o700)
        self.assertEqual(self.finish(proc)[0], 4)


class RunThroughRelayTest(RunCase):
    def test_attach_barriers_edits_and_exit(self):
        self.write("fig.py", SQUARES)
        proc = self.start("--x-no-desktop", "--status-file", "s.json", "--", PYTHON, "fig.py", "7")
        _path, _raw, rec = self.record()
        # A wrong token is refused and the wait goes on.
        wrong = self.attach(rec, token="x" * 43)
        self.assertEqual(wrong.answer, b'{"ok": false, "code": "native_auth_failed"}\n')
        self.assertIsNone(wrong.frame())
        wrong.close()
        self.assertFalse(os.path.exists(os.path.join(self.proj, "squares.png")))

        eng = self.attach(rec)
        self.assertEqual(eng.answer, b'{"native_attach": 1, "ok": true}\n')
        hello = eng.frame()
        self.assertEqual(sorted(hello), ["bridge_hello", "pid", "protocol_version"])
        self.assertEqual(hello["protocol_version"], 1)
        started = eng.event("execution_started")
        self.assertEqual(len(started["execution_id"]), 48)
        self.assertEqual(started["script"], "fig.py")
        barrier = eng.event("barrier")
        self.assertEqual((barrier["reason"], barrier["stems"]), ("show", ["squares"]))
        built = eng.request("build")
        self.assertIs(built["ok"], True, built)
        self.assertEqual(list(built["stems"]), ["squares"])
        self.assertEqual(built["descriptors"][0]["execution_profile"], "native")
        # An edit at the barrier: the title patch reaches the live figure.
        out = eng.request("render", "squares", {"patches": [{"gid": "axes_0.title", "prop": "text", "value": "Edited"}]})
        self.assertIs(out["ok"], True, out)
        titles = [e for e in out["manifest"]["elements"] if e.get("gid") == "axes_0.title"]
        self.assertEqual(titles[0]["editable"][0]["value"] if titles else None, "Edited")
        self.assertEqual(eng.request("continue")["released"], True)
        self.assertEqual(eng.event("barrier")["reason"], "end")
        self.assertIs(eng.request("continue")["ok"], True)
        self.assertEqual(eng.event("exit"), {"bridge_event": "exit", "code": 7, "figures": 1})
        self.assertIsNone(eng.frame())
        code, out, err = self.finish(proc)
        self.assertEqual(code, 7, err)
        # The script's output reaches the terminal untouched; the edit was
        # put back before the script went on.
        self.assertEqual(out, "script out ['7']\ntitle after show: Squares\n")
        with open(os.path.join(self.proj, "s.json")) as f:
            st = json.load(f)
        self.assertEqual((st["session_result"], st["error_code"], st["script_exit_code"], st["figures_captured"]),
                         ("ok", None, 7, 1))
        self.assertEqual(os.listdir(self.native_dir), [])

    def test_end_of_channel_releases_and_outcomes(self):
        self.write("fig.py", SQUARES)
        self.write("none.py", "print('no figure here')\n")
        self.write("killed.py", "import os, matplotlib.pyplot as plt\nplt.figure()\nos.kill(os.getpid(), 9)\n")
        # Closing the channel at a barrier: the runner puts the edit back
        # and the script runs to its end on its own.
        proc = self.start("--x-no-desktop", "--", PYTHON, "fig.py")
        eng = self.attach(self.record()[2])
        eng.event("barrier")
        eng.request("render", "squares", {"patches": [{"gid": "axes_0.title", "prop": "text", "value": "Edited"}]})
        eng.close()
        code, out, err = self.finish(proc)
        self.assertEqual((code, out), (0, "script out []\ntitle after show: Squares\n"), err)

        proc = self.start("--x-no-desktop", "--status-file", "n.json", "--", PYTHON, "none.py")
        rec = self.record()[2]
        eng = self.attach(rec)
        self.assertEqual(eng.event("barrier")["stems"], [])
        # Preview-like files that no publication ledger lists are not
        # figures: the command counts from the ledger only.
        stray = os.path.join(rec["out_dir"], ".gen-1")
        os.makedirs(stray, exist_ok=True)
        for name in ("stray.svg", "stray.json", "stray.png"):
            with open(os.path.join(stray, name), "w") as f:
                f.write("<svg/>" if name.endswith(".svg") else "{}")
        eng.request("continue")
        self.assertEqual(eng.event("exit")["figures"], 0)
        code, out, err = self.finish(proc)
        self.assertEqual(code, 0)
        self.assertTrue(err.endswith("脚本跑完了，但没有捕获到任何 Matplotlib figure。\n"), err)
        with open(os.path.join(self.proj, "n.json")) as f:
            st = json.load(f)
        self.assertEqual((st["session_result"], st["error_code"], st["figures_captured"]),
                         ("no_figure_captured", "no_figure_captured", 0))

        proc = self.start("--x-no-desktop", "--quiet", "--", PYTHON, "killed.py")
        self.attach(self.record()[2])
        code, out, err = self.finish(proc)
        self.assertEqual((code, err), (137, ""))

    def test_runner_that_exits_before_connecting(self):
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        probe = '{"version": [3, 12, 1], "implementation": "cpython", "executable": "x", "prefix": "y"}'
        fake = fake_python(bin_dir, "python3", 'case "$1" in -B) echo \'%s\';; *) exit 1;; esac' % probe)
        self.write("f.py", "")
        proc = self.start("--x-no-desktop", "--status-file", "s.json", "--", fake, "f.py")
        self.attach(self.record()[2])
        code, out, err = self.finish(proc)
        self.assertEqual(code, 4, err)
        self.assertIn("[Quorvel Run] 你的 Python 还没连上控制通道就退出了（退出码 1）。", err)
        with open(os.path.join(self.proj, "s.json")) as f:
            st = json.load(f)
        self.assertEqual((st["error_code"], st["python_version"]), ("bridge_child_exited", "3.12.1"))


class InterruptTest(RunCase):
    def test_ctrl_c_while_the_script_runs(self):
        # The terminal's Ctrl+C reaches the command and the script alike.
        self.write("slow.py", textwrap.dedent("""\
            import time
            import matplotlib.pyplot as plt
            plt.plot([1, 2])
            print("sleeping", flush=True)
            time.sleep(60)
        """))
        proc = self.start("--x-no-desktop", "--status-file", "s.json", "--", PYTHON, "slow.py",
                          start_new_session=True)
        eng = self.attach(self.record()[2])
        eng.event("execution_started")
        self.assertEqual(proc.stdout.readline(), b"sleeping\n")
        os.killpg(proc.pid, signal.SIGINT)
        code, out, err = self.finish(proc)
        self.assertEqual(code, 130, err)
        self.assertEqual(err.count("[Quorvel Run] 收到中断，正在收尾（不会杀你的进程）…"), 1)
        self.assertIn("KeyboardInterrupt", err)
        with open(os.path.join(self.proj, "s.json")) as f:
            self.assertEqual(json.load(f)["script_exit_code"], 130)

    def test_ctrl_c_while_waiting_for_the_desktop(self):
        self.write("f.py", "open('ran', 'w').close()\n")
        proc = self.start("--x-no-desktop", "--status-file", "s.json", "--", PYTHON, "f.py")
        self.record()
        proc.send_signal(signal.SIGINT)
        code, out, err = self.finish(proc)
        self.assertEqual(code, -signal.SIGINT, err)
        self.assertEqual(os.listdir(self.native_dir), [])
        self.assertFalse(os.path.exists(os.path.join(self.proj, "s.json")))
        self.assertFalse(os.path.exists(os.path.join(self.proj, "ran")))

    def test_interrupt_of_the_command_ends_a_barrier_wait(self):
        # Only the command is interrupted while the script waits at its end
        # barrier for an engine that says nothing: closing the relay must
        # wake the pumps and end the runner's channel, or the run hangs.
        self.write("fig.py", SQUARES)
        proc = self.start("--x-no-desktop", "--", PYTHON, "fig.py")
        eng = self.attach(self.record()[2])
        eng.event("barrier")
        eng.request("continue")
        eng.event("barrier")
        proc.send_signal(signal.SIGINT)
        self.assertIsNone(eng.event("exit"))
        code, out, err = self.finish(proc)
        self.assertEqual(code, 0, err)
        self.assertIn("收到中断", err)
        self.assertTrue(out.endswith("title after show: Squares\n"))


if __name__ == "__main__":
    unittest.main()
