"""`quorvel-cli open` through the real command: targets and their
registration, the routing of scripts (a trial run in the engine on --port,
else in the command's own process), the usage errors, and the browser
hand-off to a browser-mode engine with a stub `xdg-open` on PATH that
records the address it was given; the page's part is played by the test,
which signs in with the recorded nonce and renders the figure. JSON lines
are compared as exact texts."""
import json
import os
import shutil
import subprocess
import threading
import time
import unittest

from harness import CLI, EngineTestCase, ProjectEngineTestCase, stub_program

PYTHON = "/usr/bin/python3"
DEEP = "a/b/c/figs"

SAVES = '''import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([1, 2, 3], [3, 1, 2])
    fig.savefig("Fig1.pdf")

if __name__ == "__main__":
    main()
'''

TWO = '''import matplotlib.pyplot as plt

def main():
    fig, ax = plt.subplots()
    fig.savefig("left.png")
    fig2, ax2 = plt.subplots()
    fig2.savefig("right.png")
'''

# The output name is computed at run time: only a trial run finds it.
COMPUTED = '''import matplotlib.pyplot as plt

def main():
    name = sorted(["zeta", "alpha"])[0] + "_%d" % (6 * 7)
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1, 2], [0, 1, 4])
    fig.savefig(name + ".png")
'''

STUB = '''#!/bin/sh
printf '%s\\n' "$1" >> "$QUORVEL_TEST_BROWSER_LOG"
'''


def dumps(obj):
    return json.dumps(obj, ensure_ascii=False)


def registration(path, status="already", created=False, parameterizable=True, **extra):
    r = {"registry": path, "status": status, "created": created, "added_scripts": [], "added_stems": {},
         "conflicts": [], "dynamic_names": [], "parameterizable": parameterizable}
    r.update(extra)
    return r


def stub_browser(env, root):
    """A stub `xdg-open` first on PATH; the file where it records its
    argument."""
    bindir = os.path.join(root, "bin")
    os.makedirs(bindir, exist_ok=True)
    with open(os.path.join(bindir, "xdg-open"), "w") as f:
        f.write(STUB)
    os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
    log = os.path.join(root, "browser.log")
    env["QUORVEL_TEST_BROWSER_LOG"] = log
    env["PATH"] = bindir + os.pathsep + env.get("PATH", "")
    return log


def recorded(log, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(log):
            with open(log) as f:
                lines = f.read().splitlines()
            if lines:
                return lines
        time.sleep(0.05)
    raise AssertionError("the browser was never opened")


def make_figure(folder):
    """Fig1.pdf drawn by the real script with the real interpreter."""
    with open(os.path.join(folder, "fig1.py"), "w") as f:
        f.write(SAVES)
    subprocess.run([PYTHON, "fig1.py"], cwd=folder, check=True, env=dict(os.environ, MPLBACKEND="Agg"))


class OpenCase(EngineTestCase):
    def setUp(self):
        super().setUp()
        # Deep enough that the search for a registry above the project
        # (three parent folders) stays inside this test's own folder.
        self.figs = os.path.join(self.root, DEEP)
        os.makedirs(self.figs)

    def open(self, *args, timeout=300):
        r = self.cli("open", *args, timeout=timeout)
        return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")

    def write(self, rel, text):
        path = os.path.join(self.figs, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def success(self, stdout, **fields):
        """The one JSON line of a success, built from its fields in order."""
        lines = stdout.splitlines()
        self.assertEqual(len(lines), 1, stdout)
        version = json.loads(lines[0]).get("version")
        self.assertRegex(version or "", r"^\d+\.\d+\.\d+")
        expected = {"ok": True, "protocol": 1, "version": version}
        expected.update(fields)
        self.assertEqual(lines[0], dumps(expected))


class Registration(OpenCase):
    def test_a_registered_figure_is_already_there(self):
        make_figure(self.figs)
        reg = self.write("quorvel_registry.json",
                         dumps({"version": 1, "scripts": {"fig1.py": {"entry": "main", "stems": ["Fig1"]}}}))
        before = os.stat(reg).st_mtime_ns
        code, out, err = self.open(os.path.join(self.figs, "Fig1.pdf"), "--no-launch", "--json")
        self.assertEqual(code, 0, err)
        self.success(out, project=self.figs, stem="Fig1", registry=registration(reg), launch=None)
        self.assertEqual(os.stat(reg).st_mtime_ns, before)
        # From a sub-folder two levels below, the same project.
        os.makedirs(os.path.join(self.figs, "a", "b"))
        sub = os.path.join(self.figs, "a", "b", "Fig1.pdf")
        os.link(os.path.join(self.figs, "Fig1.pdf"), sub)
        code, out, err = self.open(sub, "--no-launch", "--json")
        self.assertEqual(code, 0, err)
        self.assertEqual(json.loads(out)["project"], self.figs)

    def test_a_folder_without_a_registry_gets_one_once(self):
        make_figure(self.figs)
        reg = os.path.join(self.figs, "quorvel_registry.json")
        code, out, err = self.open(self.figs, "--no-launch", "--json")
        self.assertEqual(code, 0, err)
        self.success(out, project=self.figs, stem=None,
                     registry=registration(reg, "created", True, None, added_scripts=["fig1.py"]), launch=None)
        with open(reg) as f:
            written = f.read()
        self.assertEqual(json.loads(written)["scripts"]["fig1.py"]["stems"], ["Fig1"])
        before = os.stat(reg).st_mtime_ns
        code, out, err = self.open(self.figs, "--no-launch", "--json")
        self.assertEqual(code, 0, err)
        self.success(out, project=self.figs, stem=None, registry=registration(reg, "unchanged", False, None),
                     launch=None)
        self.assertEqual(os.stat(reg).st_mtime_ns, before)
        with open(reg) as f:
            self.assertEqual(f.read(), written)

    def test_a_figure_without_a_script_is_not_parameterizable(self):
        with open(os.path.join(self.figs, "photo.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        reg = os.path.join(self.figs, "quorvel_registry.json")
        code, out, err = self.open(os.path.join(self.figs, "photo.png"), "--no-launch")
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines(), [
            "* 项目: " + self.figs,
            "* 面板: photo",
            "* 已生成脚本注册表 " + reg + "（cost 默认 medium，可按需修正）",
            "! 这张图没有对应脚本，打开后只能当素材排版，双击进不去图内编辑。",
            "  静态扫描解不出它的产出名时，用「设置 → 脚本注册表 → 试运行探测」登记。",
        ])

    def test_a_script_with_two_figures_needs_a_stem(self):
        script = self.write("two.py", TWO)
        for name in ("left.png", "right.png"):
            with open(os.path.join(self.figs, name), "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n")
        figures = [{"stem": "left", "artifact": "left.png", "asset_id": None, "cached": False},
                   {"stem": "right", "artifact": "right.png", "asset_id": None, "cached": False}]
        code, out, err = self.open(script, "--no-launch", "--json")
        self.assertEqual(code, 2, err)
        self.assertEqual(out, dumps({
            "protocol": 1, "ok": False, "code": "multiple_figures_found",
            "error": "这个脚本产出多张图，机器调用必须用 --stem 显式选一张（有：left, right）",
            "figures": figures}) + "\n")
        reg = os.path.join(self.figs, "quorvel_registry.json")
        code, out, err = self.open(script, "--no-launch", "--json", "--stem", "right")
        self.assertEqual(code, 0, err)
        self.success(out, project=self.figs, stem="right",
                     registry=registration(reg, "unchanged", False, True), launch=None, figures=figures,
                     probe={"performed": False, "via": None, "entry": None, "dropped_figures": 0}, pick=None)
        code, out, err = self.open(script, "--no-launch", "--json", "--stem", "middle")
        self.assertEqual(code, 2, err)
        self.assertEqual(out, dumps({
            "protocol": 1, "ok": False, "code": "invalid_stem",
            "error": "这个脚本没有产出名为 middle 的图（有：left, right）", "stems": ["left", "right"]}) + "\n")

    def test_usage_errors(self):
        make_figure(self.figs)
        pdf = os.path.join(self.figs, "Fig1.pdf")
        code, out, err = self.open(pdf, "--stem", "x", "--json")
        self.assertEqual((code, out), (2, '{"protocol": 1, "ok": false, "code": "invalid_stem", '
                                          '"error": "--stem 只能与 .py 脚本目标连用"}\n'))
        # Refused before anything was registered.
        self.assertFalse(os.path.exists(os.path.join(self.figs, "quorvel_registry.json")))
        code, out, err = self.open("nowhere", "--desktop", "--browser", "--json")
        self.assertEqual((code, out), (2, '{"ok": false, "protocol": 1, "code": "bad_launch_mode", '
                                          '"error": "--desktop 与 --browser 不能同时给"}\n'))
        code, out, err = self.open("nowhere", "--desktop", "--browser")
        self.assertEqual((code, out, err), (2, "", "--desktop 与 --browser 不能同时给\n"))
        for value, message in (("nan", "必须是有限且不小于 0 的秒数: 'nan'"), ("-1", "必须是有限且不小于 0 的秒数: '-1'"),
                               ("soon", "不是数字: 'soon'")):
            with self.subTest(value=value):
                code, out, err = self.open(pdf, "--render-wait", value, "--json")
                self.assertEqual((code, out), (2, ""))
                self.assertTrue(err.startswith("usage: quorvel open"), err)
                self.assertIn(message, err)
        code, out, err = self.open(os.path.join(self.figs, "missing.pdf"), "--json")
        self.assertEqual((code, out), (2, dumps({"protocol": 1, "ok": False, "code": "path_not_found",
                                                 "error": "路径不存在: " + os.path.join(self.figs, "missing.pdf")})
                                       + "\n"))
        code, out, err = self.open(os.path.join(self.figs, "missing.pdf"))
        self.assertEqual((code, out, err), (2, "", "打不开: 路径不存在: " + os.path.join(self.figs, "missing.pdf") + "\n"))

    def test_record_only_mode(self):
        make_figure(self.figs)
        code, out, err = self.open(os.path.join(self.figs, "Fig1.pdf"), "--origin-json",
                                   os.path.join(self.root, "missing.json"))
        self.assertEqual((code, out), (0, dumps({"ok": True, "protocol": 1, "project": self.figs, "origin": {
            "recorded": 0, "skipped": 0, "reason": "unreadable"}}) + "\n"), err)
        self.assertFalse(os.path.exists(os.path.join(self.figs, "quorvel_registry.json")))
        code, out, err = self.open(os.path.join(self.figs, "gone.pdf"), "--origin-json", "x.json")
        self.assertEqual(code, 2)
        self.assertEqual(json.loads(out)["code"], "path_not_found")

    def test_an_unrouted_script_is_trial_run_in_this_process_without_an_engine(self):
        script = self.write("computed.py", COMPUTED)
        code, out, err = self.open(script, "--no-launch", "--json", "--port", "1")
        self.assertEqual(code, 0, err)
        rec = json.loads(out)
        self.assertEqual(rec["stem"], "alpha_42")
        self.assertEqual(rec["probe"], {"performed": True, "via": "local", "entry": "main", "dropped_figures": 0})
        self.assertEqual([f["stem"] for f in rec["figures"]], ["alpha_42"])
        self.assertEqual(rec["figures"], [{"stem": "alpha_42", "artifact": None,
                                           "asset_id": "runtime:computed.py#alpha_42", "cached": True}])
        # The preview the trial run drew is the figure's cache entry.
        cache = os.path.join(self.data_dir, "cache", "runtime")
        (entry,) = os.listdir(cache)
        with open(os.path.join(cache, entry, "metadata.json")) as f:
            self.assertEqual(json.load(f)["asset_id"], "runtime:computed.py#alpha_42")
        with open(os.path.join(self.figs, "quorvel_registry.json")) as f:
            self.assertEqual(json.load(f)["scripts"]["computed.py"]["stems"], ["alpha_42"])
        # No worker of the trial run outlives the command.
        self.assertEqual(subprocess.run(["pgrep", "-f", "-a", os.path.join(self.figs, "")],
                                        capture_output=True).stdout, b"")


SHELL_STUB = r"""
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
  const char* log = getenv("QUORVEL_TEST_SHELL_LOG");
  if (log) {
    FILE* f = fopen(log, "a");
    for (int i = 1; i < argc; ++i) fprintf(f, "%s%c", argv[i], i + 1 < argc ? ' ' : '\n');
    fclose(f);
  }
  const char* mode = getenv("QUORVEL_TEST_SHELL_MODE");
  if (!mode) mode = "stay";
  if (!strcmp(mode, "forward")) { usleep(200000); return 0; }
  if (!strcmp(mode, "crash")) return 1;
  if (!strcmp(mode, "abort")) abort();
  for (;;) pause();
}
"""


class NewBrowserEngine(OpenCase):
    def test_without_an_engine_on_the_port_a_new_one_is_started(self):
        from engine import free_port
        make_figure(self.figs)
        log = stub_browser(self.env, self.root)
        self.env["DISPLAY"] = ":quorvel-test"
        port = free_port()
        code, out, err = self.open(os.path.join(self.figs, "Fig1.pdf"), "--browser", "--port", str(port),
                                   "--render-wait", "0", "--json")
        self.assertEqual(code, 0, err)
        launch = json.loads(out)["launch"]
        argv = [CLI, "--figures", self.figs, "--port", str(port), "--open-stem", "Fig1"]

        def stop_engine():
            for pid in os.listdir("/proc"):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if f.read().split(b"\0")[:-1] == [a.encode() for a in argv]:
                            os.kill(int(pid), 2)
                except (OSError, ValueError):
                    pass
        self.addCleanup(stop_engine)
        self.assertEqual(dumps(launch), dumps({
            "mode": "browser-new", "argv": argv, "url": "http://127.0.0.1:%d/?open=Fig1" % port,
            "render": {"status": "unverified", "reason": "not_waited", "verified": False, "waited_ms": 0}}))
        # The new engine opens the browser itself, with its own nonce.
        address = recorded(log)[0]
        self.assertRegex(address, r"^http://127\.0\.0\.1:%d/\?open=Fig1#dnonce=\S+$" % port)


class DesktopLaunch(OpenCase):
    """`open --desktop` with a desktop app of our own making (a real
    executable, so that its processes are recognised by their program)."""

    def setUp(self):
        super().setUp()
        make_figure(self.figs)
        with open(os.path.join(self.figs, "quorvel_registry.json"), "w") as f:
            f.write(dumps({"version": 1, "scripts": {"fig1.py": {"entry": "main", "stems": ["Fig1"]}}}))
        self.app = stub_program(self.root, SHELL_STUB)
        self.env["QUORVEL_DESKTOP_APP"] = self.app
        self.env["QUORVEL_TEST_SHELL_LOG"] = os.path.join(self.root, "shell.log")
        self.env["XDG_DATA_HOME"] = os.path.join(self.root, "xdg")
        # The stub needs none, but a launch opens a window only where a
        # display is named.
        self.env["DISPLAY"] = ":quorvel-test"
        self.env.pop("WAYLAND_DISPLAY", None)
        self.pdf = os.path.join(self.figs, "Fig1.pdf")

    def running_shell(self):
        """A shell of the same program that runs on, as a window does."""
        env = dict(self.env, QUORVEL_TEST_SHELL_MODE="stay")
        env.pop("QUORVEL_TEST_SHELL_LOG")
        running = subprocess.Popen([self.app], env=env)
        self.addCleanup(running.wait)
        self.addCleanup(running.kill)
        return running, env

    def kill_later(self, pid):
        def kill():
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        self.addCleanup(kill)

    def launched(self, mode, *extra):
        self.env["QUORVEL_TEST_SHELL_MODE"] = mode
        code, out, err = self.open(self.pdf, "--desktop", "--json", *extra)
        rec = json.loads(out)
        if rec.get("launch") and rec["launch"].get("pid"):
            self.kill_later(rec["launch"]["pid"])
        return code, rec

    def test_forwarded_launched_and_failed_starts(self):
        code, rec = self.launched("forward", "--render-wait", "0")
        self.assertEqual(code, 0, rec)
        launch = rec["launch"]
        self.assertGreaterEqual(launch["ready_ms"], 150)
        self.assertEqual(dumps(launch), dumps({
            "mode": "desktop", "app": self.app, "argv": [self.app, "--open", self.figs, "--stem", "Fig1"],
            "via": "spawn", "handoff": "forwarded", "pid": None, "ready": "forwarder_exited",
            "ready_ms": launch["ready_ms"],
            "render": {"status": "unverified", "reason": "not_waited", "verified": False, "waited_ms": 0}}))
        with open(self.env["QUORVEL_TEST_SHELL_LOG"]) as f:
            self.assertEqual(f.read(), "--open %s --stem Fig1\n" % self.figs)
        log = os.path.join(self.root, "xdg", "com.quorvel.quorvel", "logs", "sidecar.log")
        # The shell's log is named once it is there to be read.
        for mode, exit_code, signal_name, message, logged in (
                ("crash", 1, None, "Quorvel 桌面进程在就绪前退出（退出码 1）", False),
                ("crash", 1, None, "Quorvel 桌面进程在就绪前退出（退出码 1）", True),
                ("abort", 134, "SIGABRT", "Quorvel 桌面进程在就绪前退出（信号 SIGABRT）", True)):
            with self.subTest(mode=mode, logged=logged):
                if logged:
                    os.makedirs(os.path.dirname(log), exist_ok=True)
                    open(log, "a").close()
                code, rec = self.launched(mode)
                self.assertEqual(code, 2)
                self.assertEqual(dumps(rec), dumps({
                    "protocol": 1, "ok": False, "code": "launch_failed", "error": message, "app": self.app,
                    "log_path": log if logged else None, "retryable": False, "exit_code": exit_code,
                    "signal": signal_name}))
        # Without --json: the message and the log's place.
        self.env["QUORVEL_TEST_SHELL_MODE"] = "crash"
        code, out, err = self.open(self.pdf, "--desktop")
        self.assertEqual((code, out, err), (2, "", "打不开: Quorvel 桌面进程在就绪前退出（退出码 1）\n  日志: " + log + "\n"))

    def test_without_a_display_only_a_running_shell_takes_the_figure(self):
        del self.env["DISPLAY"]
        # This session's bus (its address is all a shell is told apart by).
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=%s/bus" % self.root
        # No shell runs: nothing is started, and the failure says why.
        code, rec = self.launched("forward", "--render-wait", "0")
        self.assertEqual(code, 2, rec)
        self.assertEqual((rec["code"], rec["reason"], rec["log_path"]), ("launch_failed", "no_display", None), rec)
        self.assertIn("DISPLAY", rec["error"])
        self.assertFalse(os.path.exists(self.env["QUORVEL_TEST_SHELL_LOG"]))
        # A shell of the program runs in another session (on another bus): a
        # second launch would not reach it, so it does not count.
        other = dict(self.env, QUORVEL_TEST_SHELL_MODE="stay", DBUS_SESSION_BUS_ADDRESS="unix:path=%s/other" % self.root)
        other.pop("QUORVEL_TEST_SHELL_LOG")
        elsewhere = subprocess.Popen([self.app], env=other)
        self.addCleanup(elsewhere.wait)
        self.addCleanup(elsewhere.kill)
        code, rec = self.launched("forward", "--render-wait", "0")
        self.assertEqual((code, rec.get("reason")), (2, "no_display"), rec)
        # A shell of the program runs in this session (on a display of its
        # own): the second launch hands the figure to it.
        self.running_shell()
        code, rec = self.launched("forward", "--render-wait", "0")
        self.assertEqual(code, 0, rec)
        self.assertEqual((rec["launch"]["handoff"], rec["launch"]["ready"]), ("forwarded", "forwarder_exited"))

    def test_a_stuck_forwarder_is_stopped_and_a_lone_shell_is_alive(self):
        # A shell of the same program already runs, and the new one never
        # forwards: it is stopped and the hand-off fails.
        running, env = self.running_shell()
        code, rec = self.launched("stay", "--render-wait", "0")
        self.assertEqual(code, 2, rec)
        self.assertEqual((rec["code"], rec["reason"]), ("launch_failed", "forward_stuck"))
        self.assertTrue(rec["error"].startswith("Quorvel 桌面应用已在运行，但把这次交接转发给它的进程卡住了"))
        self.assertEqual(running.poll(), None)
        # A program of another path with the same short name does not count
        # as a running shell: only the running one is ours.
        running.kill()
        running.wait()
        other = os.path.join(self.root, "other", "quorvel-desktop")
        os.makedirs(os.path.dirname(other))
        shutil.copy2(self.app, other)
        stranger = subprocess.Popen([other], env=env)
        self.addCleanup(stranger.wait)
        self.addCleanup(stranger.kill)
        code, rec = self.launched("stay", "--render-wait", "0")
        self.assertEqual(code, 0, rec)
        launch = rec["launch"]
        self.assertEqual((launch["handoff"], launch["ready"]), ("launched", "process_alive"))
        self.assertEqual(os.readlink("/proc/%d/exe" % launch["pid"]), self.app)


class WithEngine(ProjectEngineTestCase):
    """A browser-mode engine on its own port with the project opened."""

    FOLDER = DEEP
    FILES = {"computed.py": COMPUTED}
    REGISTRY = {"version": 1, "scripts": {"fig1.py": {"entry": "main", "stems": ["Fig1"]}}}

    def before_engine(self):
        make_figure(self.figs)
        self.browser_log = stub_browser(self.env, self.root)

    def open(self, *args, timeout=300):
        return subprocess.Popen([CLI, "open", *args], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def opened_addresses(self):
        return recorded(self.browser_log)

    def test_browser_hand_off_with_a_verified_render(self):
        port = str(self.engine.port)
        proc = self.open(os.path.join(self.figs, "Fig1.pdf"), "--browser", "--port", port, "--render-wait", "60",
                         "--json")
        # The page: the address with its one-time nonce, a sign-in with it,
        # and the render of the figure the address names.
        address = self.opened_addresses()[0]
        landing = "http://127.0.0.1:%s/?pj=%s&open=Fig1" % (port, self.pj)
        self.assertTrue(address.startswith(landing + "#dnonce="), address)
        nonce = address.split("#dnonce=", 1)[1]
        status, body, resp = self.engine.json("POST", "/api/session/bootstrap", body={"nonce": nonce})
        self.assertEqual(status, 200, body)
        page = resp.getheader("Set-Cookie").split(";", 1)[0]
        status, rendered, _ = self.engine.json("POST", "/api/engine/render?pj=" + self.pj,
                                               body={"id": "Fig1.pdf", "patches": []}, headers={"Cookie": page},
                                               timeout=300)
        self.assertEqual(status, 200, rendered)
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err)
        rec = json.loads(out)
        render = rec["launch"]["render"]
        self.assertGreater(render["manifest_elements"], 0, render)
        reg = os.path.join(self.figs, "quorvel_registry.json")
        expected = {"ok": True, "protocol": 1, "version": rec["version"], "project": self.figs, "stem": "Fig1",
                    "registry": registration(reg), "launch": {
                        "mode": "browser-existing", "url": landing,
                        "render": {"status": "ok", "verified": True, "stem": "Fig1", "registry_match": True,
                                   "manifest_elements": render["manifest_elements"],
                                   "waited_ms": render["waited_ms"]}}}
        self.assertEqual(out.decode("utf-8"), dumps(expected) + "\n")
        # The nonce was used once: it opens no second session.
        status, body, _ = self.engine.json("POST", "/api/session/bootstrap", body={"nonce": nonce})
        self.assertNotEqual(status, 200)

    def test_without_a_display_the_running_engine_takes_the_figure(self):
        # The build's shell stands beside the command, but no window can
        # open here: the figure goes to the engine that runs.
        env = dict(self.env)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QUORVEL_DESKTOP_APP"):
            env.pop(name, None)
        # Shells of other sessions may run on this machine (other suites'
        # windows): none of them is on this session's bus.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=%s/bus" % self.root
        port = str(self.engine.port)
        r = subprocess.run([CLI, "open", os.path.join(self.figs, "Fig1.pdf"), "--port", port, "--render-wait", "0",
                            "--json"], env=env, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        landing = "http://127.0.0.1:%s/?pj=%s&open=Fig1" % (port, self.pj)
        self.assertEqual(dumps(json.loads(r.stdout)["launch"]), dumps({
            "mode": "browser-existing", "url": landing,
            "render": {"status": "unverified", "reason": "not_waited", "verified": False, "waited_ms": 0}}))
        self.assertTrue(self.opened_addresses()[0].startswith(landing + "#dnonce="))

    def test_no_wait_and_the_text_report(self):
        port = str(self.engine.port)
        proc = self.open(os.path.join(self.figs, "Fig1.pdf"), "--browser", "--port", port, "--render-wait", "0",
                         "--json")
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err)
        launch = json.loads(out)["launch"]
        self.assertEqual(dumps(launch), dumps({
            "mode": "browser-existing", "url": "http://127.0.0.1:%s/?pj=%s&open=Fig1" % (port, self.pj),
            "render": {"status": "unverified", "reason": "not_waited", "verified": False, "waited_ms": 0}}))
        # A folder has no stem to verify; nobody renders, so a short wait
        # would end in a timeout, but the folder never waits.
        proc = self.open(self.figs, "--browser", "--port", port, "--render-wait", "5")
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out.decode("utf-8").splitlines(), [
            "* 项目: " + self.figs,
            "  ? computed.py 的输出名来自运行期数据，静态定位不到 stem（可用试运行探测）",
            "* 已交给正在运行的 Quorvel: http://127.0.0.1:%s/?pj=%s" % (port, self.pj),
        ])

    def test_a_render_nobody_draws_times_out_unverified(self):
        port = str(self.engine.port)
        proc = self.open(os.path.join(self.figs, "Fig1.pdf"), "--browser", "--port", port, "--render-wait", "1",
                         "--json")
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err)
        render = json.loads(out)["launch"]["render"]
        self.assertEqual((render["status"], render["reason"], render["verified"]), ("unverified", "timeout", False))
        self.assertGreaterEqual(render["waited_ms"], 1000)

    def test_an_unrouted_script_is_trial_run_in_the_engine(self):
        proc = self.open(os.path.join(self.figs, "computed.py"), "--no-launch", "--json", "--port",
                         str(self.engine.port))
        out, err = proc.communicate(timeout=300)
        self.assertEqual(proc.returncode, 0, err)
        rec = json.loads(out)
        self.assertEqual(rec["stem"], "alpha_42")
        self.assertEqual(rec["probe"], {"performed": True, "via": "remote", "entry": "main", "dropped_figures": 0})
        self.assertEqual(rec["pick"], None)
        # The engine ran it: its registry answer has the stem now.
        status, reg = self.call("GET", "/api/registry?pj=" + self.pj)
        self.assertEqual(reg["scripts"]["computed.py"]["stems"], ["alpha_42"])


if __name__ == "__main__":
    unittest.main()
