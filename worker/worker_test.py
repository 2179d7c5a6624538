"""Drives worker.py over its pipes with real scripts and a real matplotlib."""

import base64
import json
import signal
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import patchspec  # noqa: E402
import previews  # noqa: E402

PYTHON = sys.executable


def _worker_folder():
    """The folder whose worker.py the tests start: the build's copies
    (QUORVEL_BUILD_DIR) when they are these sources byte for byte, else the
    sources here. The build compiles the copies' bytecode beside them, and a
    worker, started with -B, finds none beside the sources and would compile
    every module from source at each of the tests' many starts."""
    build = os.environ.get("QUORVEL_BUILD_DIR")
    if not build:
        return HERE
    for name in os.listdir(HERE):
        if not name.endswith(".py") or name.endswith("_test.py"):
            continue
        try:
            with open(os.path.join(HERE, name), "rb") as a, open(os.path.join(build, name), "rb") as b:
                if a.read() != b.read():
                    return HERE
        except OSError:
            return HERE
    return build


WORKER_FOLDER = _worker_folder()


class WorkerProc:
    def __init__(self, project, script_name, source, extra_args=(), sandbox=None, env=None, user=None):
        self.project = project
        self.out = os.path.join(project, "_out")
        path = os.path.join(project, script_name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(source))
        self.log = open(os.path.join(project, "worker.log"), "wb")
        env = dict(os.environ, MPLBACKEND="Agg", PYTHONDONTWRITEBYTECODE="1", **(env or {}))
        self.proc = subprocess.Popen(
            [PYTHON, "-B", os.path.join(WORKER_FOLDER, "worker.py"), "--script", path, "--figures-dir", project,
             "--out-dir", self.out, "--sandbox", sandbox or project, "--entry", "__main__", *extra_args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, env=env,
            **({"user": user} if user is not None else {}))

    def request(self, cmd, payload=None, stem=None, hash_override=None):
        payload = payload or {}
        env = {"protocol_version": 1, "request_id": "r-" + uuid.uuid4().hex, "worker_generation": 1,
               "render_revision": 0, "cmd": cmd, "payload": payload}
        if stem is not None:
            env["stem"] = stem
        if "patches" in payload:
            env["canonical_patch_hash"] = hash_override or patchspec.patch_hash(payload["patches"])
        self.proc.stdin.write(json.dumps(env, ensure_ascii=False).encode("utf-8") + b"\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        self.last_line = line
        reply = json.loads(line.decode("utf-8"))
        assert reply["request_id"] == env["request_id"], reply
        assert reply["protocol_version"] == 1
        return reply

    def close(self):
        try:
            self.proc.stdin.write(b'{"protocol_version":1,"request_id":"r-end","cmd":"shutdown","payload":{}}\n')
            self.proc.stdin.flush()
        except (OSError, ValueError):  # ValueError: closed already
            pass
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait(timeout=60)
        self.proc.stdout.close()
        self.log.close()

    def log_text(self):
        with open(os.path.join(self.project, "worker.log"), encoding="utf-8", errors="replace") as f:
            return f.read()


# The program of ScriptForks' process. It imports matplotlib as a worker's
# build does, then reads lines, each a JSON object: a Python file, its
# arguments, its folder, the paths its standard input, output and error are
# opened on, and the path of a pipe its exit status is written to at its end
# (or null). For each it makes a copy of itself that runs the file as
# `python3 -B FILE ARGS...` in that folder would, and answers the copy's
# pid. It waits for each copy that ends, so that the copies' CPU time is
# counted in its own, as a new process's would be in its parent's.
_FORKS_MAIN = r"""
import io, json, os, runpy, signal, sys
import matplotlib
import matplotlib.figure
import matplotlib.pyplot

def reap(*_):
    try:
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    except ChildProcessError:
        pass

def run(job):
    code = 1
    try:
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        os.chdir(job["cwd"])
        fds = [os.open(job["stdin"], os.O_RDONLY), os.open(job["stdout"], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644),
               os.open(job["stderr"], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)]
        for target, fd in enumerate(fds):
            os.dup2(fd, target)
            os.close(fd)
        sys.stdin = io.TextIOWrapper(io.FileIO(0, "r", closefd=False), encoding=sys.stdin.encoding)
        sys.stdout = io.TextIOWrapper(io.FileIO(1, "w", closefd=False), encoding=sys.stdout.encoding)
        sys.stderr = io.TextIOWrapper(io.FileIO(2, "w", closefd=False), encoding=sys.stderr.encoding,
                                      errors="backslashreplace", line_buffering=True)
        sys.argv = [job["script"]] + job["argv"]
        sys.path[0] = os.path.dirname(os.path.abspath(job["script"]))
        try:
            runpy.run_path(job["script"], run_name="__main__")
            code = 0
        except SystemExit as exc:
            code = exc.code if isinstance(exc.code, int) else (0 if exc.code is None else 1)
        except BaseException:
            import traceback
            traceback.print_exc()
    finally:
        try:
            sys.stdout.flush()
            sys.stderr.flush()
            if job["status"]:
                with open(job["status"], "w") as f:
                    f.write("%d" % code)
        finally:
            os._exit(code)

signal.signal(signal.SIGCHLD, reap)
while True:
    line = sys.stdin.buffer.readline()
    if not line:
        break
    job = json.loads(line)
    pid = os.fork()
    if pid == 0:
        run(job)
    sys.stdout.write("%d\n" % pid)
    sys.stdout.flush()
signal.signal(signal.SIGCHLD, signal.SIG_DFL)
try:
    while True:
        os.wait()
except ChildProcessError:
    pass
"""


class ScriptForks:
    """Runs Python files (a worker, a plain script) as copies of one process
    that has imported matplotlib already: each copy runs its file from its
    start, as a new `python3 -B FILE` would, without paying for that import
    again. For tests that start many processes of one plain kind, all with
    this process's environment, MPLBACKEND=Agg and `env`."""

    def __init__(self, env=None):
        self.pipes = tempfile.mkdtemp(prefix="script-forks-")
        env = dict(os.environ, MPLBACKEND="Agg", PYTHONDONTWRITEBYTECODE="1", **(env or {}))
        self.proc = subprocess.Popen([PYTHON, "-B", "-c", _FORKS_MAIN], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)
        self.made = 0
        self.lock = threading.Lock()  # threads of a test start copies side by side

    def path(self, kind):
        with self.lock:
            self.made += 1
            return os.path.join(self.pipes, "%d.%s" % (self.made, kind))

    def fifo(self, kind):
        path = self.path(kind)
        os.mkfifo(path)
        return path

    def fork(self, script, argv, cwd, stdin, stdout, stderr, status=None):
        job = {"script": script, "argv": list(argv), "cwd": cwd, "stdin": stdin, "stdout": stdout,
               "stderr": stderr, "status": status}
        with self.lock:
            self.proc.stdin.write(json.dumps(job).encode("utf-8") + b"\n")
            self.proc.stdin.flush()
            return int(self.proc.stdout.readline())

    def run(self, path, cwd):
        """Runs the file in `cwd` as subprocess.run([PYTHON, "-B", path],
        cwd=cwd, check=True, capture_output=True) would."""
        log = self.path("log")
        status = self.fifo("status")
        self.fork(path, [], cwd, os.devnull, log, log, status)
        with open(status) as f:
            code = int(f.read() or 1)
        os.unlink(status)
        with open(log, "rb") as f:
            output = f.read()
        os.unlink(log)
        if code != 0:
            raise subprocess.CalledProcessError(code, [PYTHON, "-B", path], output)

    def worker(self, project, script_name, source):
        """A worker as WorkerProc(project, script_name, source) starts it."""
        return ForkedWorker(self, project, script_name, source)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()
        shutil.rmtree(self.pipes)


class _Copy:
    """A forked worker seen as the process WorkerProc keeps: its pipes, and
    wait(), which returns once the copy has ended."""

    def __init__(self, pid, stdin, stdout):
        self.pid, self.stdin, self.stdout = pid, stdin, stdout

    def wait(self, timeout=None):
        deadline = time.monotonic() + (timeout if timeout is not None else 3600)
        while True:
            try:
                os.kill(self.pid, 0)
            except ProcessLookupError:
                return 0
            if time.monotonic() > deadline:
                raise subprocess.TimeoutExpired("worker copy %d" % self.pid, timeout)
            time.sleep(0.01)


class ForkedWorker(WorkerProc):
    def __init__(self, forks, project, script_name, source):
        self.project = project
        self.out = os.path.join(project, "_out")
        path = os.path.join(project, script_name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(source))
        requests, replies = forks.fifo("in"), forks.fifo("out")
        log = os.path.join(project, "worker.log")
        open(log, "wb").close()
        args = ["--script", path, "--figures-dir", project, "--out-dir", self.out, "--sandbox", project,
                "--entry", "__main__"]
        pid = forks.fork(os.path.join(WORKER_FOLDER, "worker.py"), args, os.getcwd(), requests, replies, log)
        # The copy opens its request pipe first, then its reply pipe.
        stdin = open(requests, "wb")
        stdout = open(replies, "rb")
        os.unlink(requests)
        os.unlink(replies)
        self.log = open(os.devnull, "wb")
        self.proc = _Copy(pid, stdin, stdout)


# Two figures saved under the stems "one" and "two", each titled by its stem.
TWO_SAVED_FIGURES = """
    import matplotlib.pyplot as plt
    for name in ("one", "two"):
        fig, ax = plt.subplots()
        ax.set_title(name)
        fig.savefig(name + ".png")
"""


class WorkerCase(unittest.TestCase):
    def start(self, source, name="plot.py", extra_args=(), project=None, sandbox=None, env=None, user=None):
        if project is None:
            tmp = tempfile.TemporaryDirectory()
            self.addCleanup(tmp.cleanup)
            project = tmp.name
        w = WorkerProc(project, name, source, extra_args, sandbox=sandbox, env=env, user=user)
        self.addCleanup(w.close)
        return w

    def fresh(self, forks, source, name="plot.py"):
        """A worker as start(source, name) starts one, made by `forks` (a
        ScriptForks) as a copy of its process."""
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        w = forks.worker(tmp.name, name, source)
        self.addCleanup(w.close)
        return w

    def build(self, w):
        reply = w.request("build")
        self.assertTrue(reply["ok"], reply)
        return reply

    def element(self, manifest, gid):
        for el in manifest["elements"]:
            if el["gid"] == gid:
                return el
        self.fail("no element %s" % gid)

    def prop(self, el, name):
        for e in el["editable"]:
            if e["prop"] == name:
                return e["value"]
        self.fail("no prop %s on %s" % (name, el["gid"]))


LINE = """
import matplotlib.pyplot as plt
fig, ax = plt.subplots(figsize=(4, 3))
ax.plot([1, 2, 3], [1, 4, 9], label="squares")
ax.plot([1, 2, 3], [2, 3, 4], label="linear")
ax.set_title("温度 (°C)")
ax.set_xlabel("time")
ax.legend(loc="upper left")
print("script output goes to stderr")
fig.savefig("plot.pdf")
"""


class BuildAndRender(WorkerCase):
    def test_line_plot_build_render_and_protocol_stream(self):
        w = self.start(LINE)
        reply = self.build(w)
        [desc] = reply["descriptors"]
        self.assertEqual(desc["stem"], "plot")
        self.assertEqual(desc["asset_id"], "runtime:plot.py#plot")
        self.assertEqual(desc["capture_source"], "savefig")
        self.assertEqual(desc["size_mm"], [101.6, 76.2])
        self.assertEqual(desc["savefig_calls"][0]["format"], "pdf")
        self.assertIsNone(desc["original_artifact"])  # the safe worker never writes the user's file
        self.assertFalse(os.path.exists(os.path.join(w.project, "plot.pdf")))
        self.assertIn("script output goes to stderr", w.log_text())
        again = w.request("build")  # a repeated build answers at once with the same facts
        self.assertEqual(again["descriptors"], reply["descriptors"])

        r = w.request("render", {"patches": []}, stem="plot")
        self.assertTrue(r["ok"], r)
        man = r["manifest"]
        gids = [e["gid"] for e in man["elements"]]
        for gid in ("figure", "axes_0", "axes_0.title", "axes_0.xlabel", "axes_0.lines_0", "axes_0.lines_1",
                    "axes_0.legend", "axes_0.legend.texts_0", "axes_0.legend.texts_1", "axes_0.xticks"):
            self.assertIn(gid, gids)
        title = self.element(man, "axes_0.title")
        self.assertEqual(title["role"], "title")
        self.assertEqual(self.prop(title, "text"), "温度 (°C)")
        x, y, bw, bh = title["bbox"]
        self.assertTrue(0 < x < 1 and 0 <= y < 0.2 and bw > 0 and bh > 0, title["bbox"])  # y down: near the top
        self.assertEqual(self.prop(self.element(man, "axes_0.legend"), "loc"), "upper left")
        self.assertEqual(r["preview"]["mode"], "vector")
        self.assertNotIn("hash_mismatch", r)
        seq, svg, js = previews.usable_preview_generation(w.out, "plot")
        with open(js, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["elements"], man["elements"])
        self.assertEqual(previews.published_preview_stems(w.out), ["plot"])

    def test_manifest_boxes_are_in_the_whole_figure_frame(self):
        # The manifest is measured inside the preview's own draw; a script that
        # makes every save crop must not turn its boxes into the crop's frame.
        for setting in ("", 'plt.rcParams["savefig.bbox"] = "tight"'):
            with self.subTest(setting=setting):
                w = self.start("""
                    import matplotlib.pyplot as plt
                    %s
                    fig, ax = plt.subplots(figsize=(4, 3))
                    fig.subplots_adjust(left=0.3, right=0.7, bottom=0.3, top=0.7)
                    ax.plot([0, 1], [0, 1])
                    ax.set_xlabel("x")
                    fig.savefig("box.png")
                """ % setting)
                for cmd, payload in (("render", {"patches": []}),
                                     ("preview_png", {"patches": [], "width": 300, "with_manifest": True})):
                    man = w.request(cmd, payload, stem="box")["manifest"]
                    axes = self.element(man, "axes_0")
                    x, y, width, height = self.prop(axes, "position")
                    for got, want in zip(axes["bbox"], [x, 1 - y - height, width, height]):
                        self.assertAlmostEqual(got, want, places=3)
                    label = self.element(man, "axes_0.xlabel")
                    # The label hangs from its anchor: both come from the same draw.
                    self.assertAlmostEqual(self.prop(label, "pos_frac")[1], label["bbox"][1], delta=0.005)

    def test_renders_equal_a_fresh_run_with_the_last_list(self):
        first = [{"gid": "axes_0.title", "prop": "fontsize", "value": 22},
                 {"gid": "axes_0", "prop": "xlim", "value": [0, 10]},
                 {"gid": "axes_0.lines_0", "prop": "color", "value": "#ff0000"},
                 {"gid": "figure", "prop": "size_mm", "value": [120, 80]},
                 {"gid": "axes_0.legend", "prop": "loc", "value": "lower right"},
                 {"gid": "axes_0.xticks", "prop": "major_values", "value": [0, 5, 10]},
                 {"gid": "axes_0", "prop": "yscale", "value": "log"}]
        second = [{"gid": "axes_0.xlabel", "prop": "text", "value": "时间"},
                  {"gid": "axes_0.lines_1", "prop": "linewidth", "value": 3.5}]
        a = self.start(LINE)
        self.build(a)
        r1 = a.request("render", {"patches": first}, stem="plot")
        self.assertNotIn("unrestored", r1)
        self.assertEqual(self.prop(self.element(r1["manifest"], "axes_0"), "xlim"), [0.0, 10.0])
        self.assertEqual(r1["manifest"]["size_mm"], [120.0, 80.0])
        r2 = a.request("render", {"patches": second}, stem="plot")
        png_a = a.request("preview_png", {"patches": second, "width": 400, "with_manifest": True}, stem="plot")

        b = self.start(LINE)
        fresh = b.request("render", {"patches": second}, stem="plot")  # builds first by itself
        png_b = b.request("preview_png", {"patches": second, "width": 400, "with_manifest": True}, stem="plot")
        self.assertEqual(r2["manifest"], fresh["manifest"])
        self.assertEqual(base64.b64decode(png_a["png"]), base64.b64decode(png_b["png"]))

    def test_a_laid_out_figure_rendered_in_turn_equals_a_fresh_run_of_each_list(self):
        # Ticks and texts are measured once per draw and once per re-run of the
        # script's tight_layout; nothing of one round may leak into the next.
        script = """
            import matplotlib.pyplot as plt
            fig, (a, b) = plt.subplots(1, 2, figsize=(5, 3))
            a.plot([1, 2, 3], [1, 4, 9])
            b.semilogy([1, 10, 100])
            a.set_title("first")
            b.set_xlabel("time")
            fig.tight_layout()
            fig.savefig("laid.pdf")
        """
        title = {"gid": "axes_0.title", "prop": "text", "value": "another title"}
        ticks = {"gid": "axes_0.yticks", "prop": "fontsize", "value": 16}
        rounds = [[title], [title, ticks], [dict(title, value="third")]]
        w = self.start(script)
        self.build(w)
        got = []
        for patches in rounds:
            r = w.request("render", {"patches": patches}, stem="laid")
            self.assertNotIn("unrestored", r)
            png = w.request("preview_png", {"patches": patches, "width": 300, "with_manifest": True}, stem="laid")
            got.append((r["manifest"], base64.b64decode(png["png"])))
        # The tick label size changes the ticks and the layout, and is gone again after.
        self.assertEqual(self.prop(self.element(got[1][0], "axes_0.yticks"), "fontsize"), 16.0)
        self.assertNotEqual(self.element(got[1][0], "axes_0")["bbox"], self.element(got[0][0], "axes_0")["bbox"])
        self.assertEqual(self.element(got[2][0], "axes_0")["bbox"], self.element(got[0][0], "axes_0")["bbox"])
        forks = ScriptForks()
        self.addCleanup(forks.close)
        for patches, (manifest, png) in list(zip(rounds, got))[1:]:
            fresh = self.fresh(forks, script)
            self.assertEqual(fresh.request("render", {"patches": patches}, stem="laid")["manifest"], manifest)
            again = fresh.request("preview_png", {"patches": patches, "width": 300, "with_manifest": True},
                                  stem="laid")
            self.assertEqual(base64.b64decode(again["png"]), png)

    def test_text_patched_in_turn_draws_what_a_fresh_worker_draws_for_each_list(self):
        # Text measures and glyph outlines are kept from one render to the
        # next: a later size, family, weight or text must still be drawn as a
        # fresh worker draws it, and a character no font has warns each time.
        script = """
            import matplotlib
            matplotlib.rcParams["svg.hashsalt"] = "fixed"
            import matplotlib.pyplot as plt
            fig, ax = plt.subplots(figsize=(4, 3))
            ax.plot([1, 2, 3], [1, 4, 9])
            ax.set_title("first")
            ax.set_xlabel("time")
            fig.savefig("kept.pdf")
        """
        env = {"SOURCE_DATE_EPOCH": "0"}
        title = {"gid": "axes_0.title", "prop": "text", "value": "Wave AV"}
        rounds = [[title], [title, {"gid": "axes_0.title", "prop": "fontsize", "value": 20}],
                  [title, {"gid": "axes_0.title", "prop": "fontfamily", "value": ["serif"]}],
                  [title, {"gid": "axes_0.title", "prop": "weight", "value": "bold"}],
                  [title, {"gid": "axes_0.xticks", "prop": "fontsize", "value": 15}],
                  [dict(title, value="波 Wave")], [dict(title, value="波 Wave")], [title]]
        w = self.start(script, env=env)
        self.build(w)
        got = []
        for patches in rounds:
            r = w.request("render", {"patches": patches, "inline_svg": True}, stem="kept")
            self.assertNotIn("unrestored", r)
            got.append((r["svg"], r["manifest"], r["warnings"]))
        self.assertEqual(len({svg for svg, _m, _w in got}), len(rounds) - 2)  # each list draws its own
        self.assertEqual(got[-1], got[0])
        for _svg, _m, warned in got[5:7]:
            self.assertEqual([x for x in warned if "方框" in x], ["axes_0.title 里有 1 个字符没有字体能画出，显示为方框：波"])
        forks = ScriptForks(env=env)
        self.addCleanup(forks.close)
        for patches, drawn in list(zip(rounds, got))[1:6]:
            fresh = self.fresh(forks, script)
            r = fresh.request("render", {"patches": patches, "inline_svg": True}, stem="kept")
            self.assertEqual((r["svg"], r["manifest"], r["warnings"]), drawn, patches)

    def test_axes_no_patch_reached_draw_in_a_later_render_what_a_fresh_worker_draws(self):
        # What an axis drew is written again in the next preview when no
        # patch reached its axes: every render in turn, and those after a
        # PNG preview (another resolution), a measured PNG and exports of
        # the script's own figure (as a snapshot capture asks, text
        # measured by the PDF writer), must be what a fresh worker renders
        # for its list.
        script = """
            import matplotlib
            matplotlib.rcParams["svg.hashsalt"] = "fixed"
            import matplotlib.pyplot as plt
            fig, axs = plt.subplots(2, 3, figsize=(7, 4))
            for k, ax in enumerate(axs.flat):
                ax.plot(range(40), [(v * (k + 2)) % 9 for v in range(40)])
                ax.set_xticks(range(0, 40, 2))
                ax.set_xticklabels(["%d" % v for v in range(0, 40, 2)], fontsize=4)
                ax.set_xlabel("x %d" % k)
            axs[0][0].set_title("first")
            axs[1][2].grid(True)
            fig.savefig("many.pdf")
        """
        env = {"SOURCE_DATE_EPOCH": "0"}
        title = {"gid": "axes_0.title", "prop": "text", "value": "Wave qz"}
        ticks = {"gid": "axes_4.xticks", "prop": "fontsize", "value": 6}
        xlim = {"gid": "axes_2", "prop": "xlim", "value": [5, 30]}
        label = {"gid": "axes_1.xlabel", "prop": "text", "value": "renamed"}
        rounds = [[title], [dict(title, value="t1")], [dict(title, value="t1"), ticks], [title, ticks, xlim],
                  [label], [label], [], "png", [title], "export", [title], "export", [dict(title, value="t2")],
                  "own", [title], "measured", [title], [label]]
        w = self.start(script, env=env)
        self.build(w)
        got = []
        for patches in rounds:
            if patches == "png":
                w.request("preview_png", {"patches": [ticks], "width": 700, "tag": "p"}, stem="many")
                continue
            if patches == "measured":
                r = w.request("preview_png", {"patches": [xlim], "width": 500, "with_manifest": True}, stem="many")
                self.assertIn("manifest", r)
                continue
            if patches in ("export", "own"):
                out = os.path.join(w.project, "snap")
                r = w.request("export", {"patches": [], "path": out + ".pdf", "format": "pdf", "dpi": 600,
                                         "svg_path": out + ".svg", "require_built": True, "snapshot_only": True,
                                         "script_dpi": patches == "own"}, stem="many")
                self.assertTrue(r["ok"], r)
                continue
            r = w.request("render", {"patches": patches, "inline_svg": True}, stem="many")
            self.assertNotIn("unrestored", r)
            got.append((patches, r["svg"], r["manifest"]))
        forks = ScriptForks(env=env)
        self.addCleanup(forks.close)
        for patches, svg, manifest in got:
            fresh = self.fresh(forks, script)
            r = fresh.request("render", {"patches": patches, "inline_svg": True}, stem="many")
            self.assertEqual((r["svg"], r["manifest"]), (svg, manifest), patches)

    def test_a_preview_too_large_as_vectors_is_what_matplotlib_writes_with_its_data_layers_rasterised(self):
        # Drawn once more with its data layers rasterised, each axis writes
        # what the first draw wrote, numbered on in the second document:
        # the preview of every render is matplotlib's own SVG of that state.
        script = """
            import matplotlib
            matplotlib.rcParams["svg.hashsalt"] = "fixed"
            matplotlib.rcParams["path.simplify"] = False
            import numpy as np
            import matplotlib.pyplot as plt
            fig, axs = plt.subplots(2, 2, figsize=(6, 4))
            x = np.linspace(0, 1, 40000)
            for k, ax in enumerate(axs.flat):
                for j in range(3):
                    ax.plot(x, np.random.default_rng(k * 3 + j).normal(size=x.size))
                ax.set_xticks(np.linspace(0, 1, 21))
                ax.set_xlabel("x %d" % k)
            axs[0][0].set_title("first")
            fig.savefig("esc.pdf")
        """
        w = self.start(script, env={"SOURCE_DATE_EPOCH": "0"})
        import io
        import matplotlib
        matplotlib.use("Agg")
        namespace = {}
        old = os.environ.get("SOURCE_DATE_EPOCH")
        os.environ["SOURCE_DATE_EPOCH"] = "0"
        try:
            with matplotlib.rc_context():
                exec(textwrap.dedent(script).replace('fig.savefig("esc.pdf")', ""), namespace)
                fig = namespace["fig"]
                for ax in fig.axes:
                    for line in ax.lines:
                        line.set_rasterized(True)
                for value in (None, "second", "third"):
                    patches = [] if value is None else [{"gid": "axes_0.title", "prop": "text", "value": value}]
                    r = w.request("render", {"patches": patches, "inline_svg": True}, stem="esc")
                    self.assertEqual((r["preview"]["mode"], r["preview"]["rasterized_artist_count"]), ("hybrid", 12))
                    fig.axes[0].set_title(value or "first")
                    buf = io.StringIO()
                    fig.savefig(buf, format="svg", dpi=72)
                    self.assertEqual(r["svg"], buf.getvalue(), value)
        finally:
            if old is None:
                os.environ.pop("SOURCE_DATE_EPOCH", None)
            else:
                os.environ["SOURCE_DATE_EPOCH"] = old
            import matplotlib.pyplot as plt
            plt.close("all")

    def test_a_render_reply_is_the_line_one_encoding_of_it_gives_with_the_published_manifest(self):
        # The reply carries the manifest text written to the preview file as
        # it is: the line must be the one that encoding the whole reply at
        # once gives, for each kind of reply that follows a render.
        script = """
            import matplotlib
            matplotlib.rcParams["svg.hashsalt"] = "fixed"
            import matplotlib.pyplot as plt
            fig, ax = plt.subplots(figsize=(4, 3))
            ax.plot([1, 2, 3], [1, 4, 9], label="波")
            ax.set_title("first")
            ax.legend()
            fig.savefig("enc.pdf")
        """
        w = self.start(script, env={"SOURCE_DATE_EPOCH": "0"})
        self.build(w)

        def plain(reply):
            text = json.dumps(reply, ensure_ascii=False, allow_nan=False)
            return text.encode("utf-8", "surrogateescape").replace(b"\n", b"\\n") + b"\n"

        title = {"gid": "axes_0.title", "prop": "text", "value": "标题 \"quoted\"\nline\\ \u0000 end"}
        cases = [("render", {"patches": [title]}),
                 ("render", {"patches": [title], "inline_svg": True}),
                 ("render", {"patches": [title, {"gid": "nowhere", "prop": "text", "value": "x"}]}),
                 ("render_png", {"patches": [title], "width": 200, "with_manifest": True}),
                 ("render", {"patches": [{"gid": "axes_0.title", "prop": "fontsize", "value": "big"}]}),
                 ("render", {"patches": []})]
        for cmd, payload in cases:
            with self.subTest(cmd=cmd, payload=payload):
                reply = w.request(cmd, payload, stem="enc")
                self.assertTrue(reply["ok"], reply)
                self.assertEqual(w.last_line, plain(reply))
                if cmd == "render":
                    ledger = previews.read_ledger(w.out)
                    path = os.path.join(previews.preview_generation_dir(w.out, ledger["stems"]["enc"]["seq"]),
                                        "enc.json")
                    with open(path, encoding="utf-8") as f:
                        published = f.read()
                    self.assertEqual(json.loads(published), reply["manifest"])
                    self.assertIn(published.encode("utf-8"), w.last_line)

    def test_tick_label_looks_patched_before_any_draw_are_applied_as_after_one(self):
        # A render that builds the figure first patches it before it was ever
        # drawn, when no tick label has its text yet.
        script = """
            import matplotlib
            matplotlib.rcParams["svg.hashsalt"] = "fixed"
            import matplotlib.pyplot as plt
            fig, ax = plt.subplots(figsize=(4, 3))
            ax.plot([1, 2, 3], [1, 4, 9])
            fig.savefig("ticks.pdf")
        """
        env = {"SOURCE_DATE_EPOCH": "0"}
        patches = [{"gid": "axes_0.xticks", "prop": "fontsize", "value": 15},
                   {"gid": "axes_0.xticks", "prop": "color", "value": "#aa3355"},
                   {"gid": "axes_0.yticks", "prop": "rotation", "value": 30},
                   {"gid": "axes_0.yticks", "prop": "fontfamily", "value": ["serif"]}]
        drawn = []
        for built in (False, True):
            w = self.start(script, env=env)
            if built:
                self.build(w)
            r = w.request("render", {"patches": patches, "inline_svg": True}, stem="ticks")
            self.assertTrue(r["ok"], r)
            self.assertNotIn("unrestored", r)
            drawn.append((r["svg"], r["manifest"]))
        self.assertEqual(drawn[0], drawn[1])
        self.assertEqual(self.prop(self.element(drawn[0][1], "axes_0.xticks"), "fontsize"), 15.0)
        self.assertEqual(self.prop(self.element(drawn[0][1], "axes_0.xticks"), "major_values"), [1.0, 2.0, 3.0])

    def test_unknown_patches_come_back_unrestored(self):
        w = self.start(LINE)
        r = w.request("render", {"patches": [
            {"gid": "axes_9", "prop": "xlim", "value": [0, 1]},
            {"gid": "axes_0", "prop": "wobble", "value": 1},
            {"gid": "axes_0", "prop": "xlim", "value": "wide"},
            {"gid": "axes_0.title", "prop": "fontsize", "value": 9}]}, stem="plot")
        self.assertTrue(r["ok"], r)
        reasons = [(u["gid"], u["reason"]) for u in r["unrestored"]]
        self.assertEqual(reasons, [("axes_9", "unknown_gid"), ("axes_0", "unsupported_prop"),
                                   ("axes_0", "value_not_a_pair")])
        self.assertEqual(self.prop(self.element(r["manifest"], "axes_0.title"), "fontsize"), 9.0)

    def test_hash_mismatch_and_bad_text(self):
        w = self.start(LINE)
        patches = [{"gid": "axes_0.title", "prop": "text", "value": "x"}]
        r = w.request("render", {"patches": patches}, stem="plot", hash_override="sha256:" + "0" * 64)
        self.assertTrue(r["ok"])
        self.assertTrue(r["hash_mismatch"])
        self.assertEqual(r["worker_patch_hash"], patchspec.patch_hash(patches))
        # A lone surrogate in a patch text: refused with a named code, the worker lives on.
        line = ('{"protocol_version":1,"request_id":"r-s","cmd":"render","stem":"plot",'
                '"payload":{"patches":[{"gid":"axes_0.title","prop":"text","value":"\\ud800"}]},'
                '"canonical_patch_hash":"sha256:00"}\n')
        w.proc.stdin.write(line.encode())
        w.proc.stdin.flush()
        bad = json.loads(w.proc.stdout.readline())
        self.assertFalse(bad["ok"])
        self.assertEqual(bad["error"]["code"], "invalid_patch_text")
        # Raw bytes that are not UTF-8 inside the request line.
        w.proc.stdin.write(line.encode().replace(b"\\ud800", b"\xff"))
        w.proc.stdin.flush()
        bad = json.loads(w.proc.stdout.readline())
        self.assertEqual(bad["error"]["code"], "invalid_patch_text")
        self.assertTrue(w.request("ping")["ok"])

    def test_unknown_stem_lists_known(self):
        w = self.start(LINE)
        r = w.request("render", {"patches": []}, stem="nope")
        self.assertFalse(r["ok"])
        self.assertEqual(r["error"]["code"], "unknown_stem")
        self.assertEqual(r["error"]["known"], ["plot"])
        self.assertEqual(r["error"]["message"], "stem 不存在: nope")

    def test_script_error_and_missing_module(self):
        w = self.start("import numpy\nimport quorvel_not_a_module_xyz\n")
        r = w.request("build")
        self.assertFalse(r["ok"])
        self.assertEqual(r["error"]["code"], "script_error")
        self.assertEqual(r["error"]["missing_module"], "quorvel_not_a_module_xyz")
        self.assertIn("No module named", r["error"]["traceback"])


class ProtocolEdges(WorkerCase):
    def test_shutdown_ends_without_a_reply_and_errors_say_if_retrying_helps(self):
        w = self.start(LINE)
        failures = [w.request("render", {"patches": []}, stem="nope"),
                    w.request("wobble"),
                    w.request("render", {"patches": [], "preview_dpi": 72}, stem="")]
        w.proc.stdin.write(b"not json\n")
        w.proc.stdin.flush()
        failures.append(json.loads(w.proc.stdout.readline()))
        for reply in failures:
            self.assertFalse(reply["ok"])
            self.assertIs(reply["error"]["retryable"], False, reply)
        w.proc.stdin.write(b'{"protocol_version":1,"request_id":"r-end","cmd":"shutdown","payload":{}}\n')
        w.proc.stdin.flush()
        self.assertEqual(w.proc.stdout.read(), b"")
        self.assertEqual(w.proc.wait(timeout=30), 0)

    def test_a_process_the_script_forks_holds_nothing_of_the_protocol(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        seen = os.path.join(tmp.name, "forked.json")
        w = self.start("""
            import json, os
            import matplotlib.pyplot as plt
            pid = os.fork()
            if pid == 0:
                fds = {}
                for n in os.listdir("/proc/self/fd"):
                    try:
                        fds[n] = os.readlink("/proc/self/fd/" + n)
                    except OSError:
                        pass  # the listing's own
                with open(%r, "w") as f:
                    json.dump(fds, f)
                os._exit(0)
            os.waitpid(pid, 0)
            plt.plot([1, 2])
        """ % seen, project=tmp.name)
        self.build(w)
        with open(seen) as f:
            fds = json.load(f)
        protocol = {"pipe:[%d]" % os.fstat(p.fileno()).st_ino for p in (w.proc.stdin, w.proc.stdout)}
        self.assertEqual(set(fds.values()) & protocol, set(), fds)
        self.assertEqual((fds["3"], fds["4"]), (os.devnull, os.devnull))
        # The worker answers on as before.
        self.assertTrue(w.request("render", {"patches": []}, stem="plot")["ok"])

    def test_a_crash_in_native_code_leaves_the_stack_in_the_log(self):
        w = self.start("""
            import ctypes
            def draw_it():
                ctypes.string_at(0)
            draw_it()
        """, name="crash.py")
        w.proc.stdin.write(b'{"protocol_version":1,"request_id":"r-1","cmd":"build","payload":{}}\n')
        w.proc.stdin.flush()
        self.assertEqual(w.proc.stdout.read(), b"")
        self.assertNotEqual(w.proc.wait(timeout=60), 0)
        log = w.log_text()
        self.assertIn("Fatal Python error: Segmentation fault", log)
        self.assertRegex(log, r'File ".*crash\.py", line 4 in draw_it')

    def test_a_script_error_leaves_its_traceback_in_the_log(self):
        w = self.start("""
            def load():
                raise ValueError("no rows in the table")
            load()
        """, name="bad.py")
        reply = w.request("build")
        self.assertFalse(reply["ok"])
        log = w.log_text()
        self.assertIn("Traceback (most recent call last):\n", log)
        self.assertRegex(log, r'File ".*bad\.py", line 3, in load')
        self.assertIn("ValueError: no rows in the table\n", log)

    def test_a_sensitive_run_marks_the_log_before_the_script_prints(self):
        w = self.start("""
            import matplotlib.pyplot as plt
            print("secret argument value")
            plt.plot([1, 2])
            plt.savefig("s.png")
        """, name="s.py")
        reply = w.request("build", {"run": {"config_id": "rc_0123456789ab", "argv": [], "sensitive": True}})
        self.assertTrue(reply["ok"], reply)
        log = w.log_text()
        self.assertIn("[sensitive run: script output omitted]\n", log)
        self.assertLess(log.index("[sensitive run: script output omitted]"), log.index("secret argument value"))
        plain = self.start(LINE)
        self.assertTrue(plain.request("build", {"run": {"config_id": "rc_0123456789ab", "argv": [],
                                                        "sensitive": False}})["ok"])
        self.assertNotIn("[sensitive run:", plain.log_text())

    def test_old_previews_are_removed_once_the_reply_is_out(self):
        w = self.start(LINE)
        for _ in range(6):
            self.assertTrue(w.request("render", {"patches": []}, stem="plot")["ok"])
        time.sleep(previews.GENERATION_GRACE_SECONDS + 0.2)
        last = w.request("render", {"patches": []}, stem="plot")
        self.assertTrue(last["ok"])
        w.request("ping")  # answered only after the render's housekeeping
        seq = previews.usable_preview_generation(w.out, "plot")[0]
        gens = sorted(int(n[len(previews.GENERATION_DIR_PREFIX):]) for n in os.listdir(w.out)
                      if n.startswith(previews.GENERATION_DIR_PREFIX))
        self.assertEqual(gens, [s for s in range(1, seq + 1) if s > seq - previews.GENERATION_GRACE])

    def test_a_build_publishes_each_stem(self):
        w = self.start(TWO_SAVED_FIGURES)
        self.build(w)
        self.assertEqual(previews.published_preview_stems(w.out), ["one", "two"])
        for stem in ("one", "two"):
            _seq, svg, js = previews.usable_preview_generation(w.out, stem)
            with open(js, encoding="utf-8") as f:
                man = json.load(f)
            self.assertEqual(self.prop(self.element(man, "axes_0.title"), "text"), stem)
            self.assertTrue(os.path.getsize(svg) > 0)

    def test_a_build_for_a_render_leaves_that_stem_to_the_render(self):
        # The render that asked for the build draws and publishes its figure
        # itself; the build publishes the others, drawing nothing twice.
        w = self.start(TWO_SAVED_FIGURES)
        reply = w.request("build", stem="two")
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(previews.published_preview_stems(w.out), ["one"])
        self.assertTrue(w.request("render", {"patches": []}, stem="two")["ok"])
        self.assertEqual(previews.published_preview_stems(w.out), ["one", "two"])


class ReplyWrites(unittest.TestCase):
    def test_a_reply_taken_in_parts_reaches_the_pipe_whole(self):
        import workercore as worker

        class Trickle:
            """Takes at most a few bytes per write, as a write cut short does."""

            def __init__(self, step):
                self.step, self.data = step, b""

            def write(self, b):
                n = min(self.step, len(b))
                self.data += bytes(b[:n])
                return n

        reply = {"ok": True, "text": "é\nx" * 50, "n": [1.5, 2]}
        for step in (1, 7, 10 ** 6):
            proto = object.__new__(worker.Protocol)
            proto._out = Trickle(step)
            proto.write(reply)
            self.assertTrue(proto._out.data.endswith(b"\n"), step)
            self.assertEqual(proto._out.data.count(b"\n"), 1, step)
            self.assertEqual(json.loads(proto._out.data), reply, step)


class DiskFullReplies(unittest.TestCase):
    def test_a_failure_a_full_disk_caused_is_answered_as_one(self):
        import errno
        import workercore as worker

        def failure(make):
            try:
                make()
            except Exception as exc:
                return worker._error_reply("r-1", exc)["error"]

        def no_space():
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

        def masked():
            # As matplotlib's PDF writer does: its clean-up fails after the
            # write did, hiding the OSError.
            try:
                no_space()
            except OSError:
                raise AttributeError("'Stream' object has no attribute 'pos'")

        def limit():
            try:
                raise OSError(errno.EFBIG, os.strerror(errno.EFBIG))
            except OSError as e:
                raise RuntimeError("savefig failed") from e

        def denied():
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES))

        def refused():
            try:
                no_space()
            except OSError:
                raise worker.WorkerFailure("bad_request", "dpi 必须是正数")

        for make, code, message in ((no_space, "disk_full", os.strerror(errno.ENOSPC)),
                                    (masked, "disk_full", os.strerror(errno.ENOSPC)),
                                    (limit, "disk_full", os.strerror(errno.EFBIG)),
                                    (denied, "internal", None),
                                    (refused, "bad_request", "dpi 必须是正数")):
            with self.subTest(make.__name__):
                err = failure(make)
                self.assertEqual(err["code"], code, err)
                if message is not None:
                    self.assertEqual(err["message"], message)
                self.assertFalse(err["retryable"])


class MissingGlyphs(WorkerCase):
    def test_characters_no_font_has_are_named_at_their_element(self):
        script = """
            import matplotlib.pyplot as plt
            %s
            fig, ax = plt.subplots()
            ax.set_title("阻尼波 (Hz)")
            ax.set_xlabel(r"$\\alpha$ 时间")
            fig.savefig("wave.png")
        """
        w = self.start(script % "")
        r = w.request("render", {"patches": [{"gid": "axes_0.ylabel", "prop": "text", "value": "振幅"}]},
                      stem="wave")
        self.assertTrue(r["ok"], r)
        man = r["manifest"]
        self.assertEqual(self.element(man, "axes_0.title")["glyphs_missing"], ["阻", "尼", "波"])
        self.assertEqual(self.element(man, "axes_0.ylabel")["glyphs_missing"], ["振", "幅"])
        self.assertNotIn("glyphs_missing", self.element(man, "axes_0.xlabel"))  # a formula: its own fonts
        self.assertEqual([x for x in r["warnings"] if "方框" in x],
                         ["axes_0.title 里有 3 个字符没有字体能画出，显示为方框：阻尼波",
                          "axes_0.ylabel 里有 2 个字符没有字体能画出，显示为方框：振幅",
                          "图里有 2 个字符没有字体能画出，显示为方框：时间"])
        self.assertIn("missing from current font", w.log_text())  # still logged
        # With a CJK font in the family chain every character is drawn.
        w = self.start((script % 'plt.rcParams["font.family"] = ["DejaVu Sans", "Noto Sans CJK JP"]')
                       .replace("$\\alpha$ 时间", "$\\alpha$ (s)"))
        r = w.request("render", {"patches": [{"gid": "axes_0.ylabel", "prop": "text", "value": "振幅"}]},
                      stem="wave")
        self.assertFalse([e for e in r["manifest"]["elements"] if "glyphs_missing" in e])
        self.assertEqual(r["warnings"], [])


    def test_every_draw_names_the_missing_characters(self):
        # matplotlib warns of a missing glyph once per font and process: the
        # script's own layout draw takes that warning, and so does each
        # earlier render of the same process.
        script = """
            import matplotlib.pyplot as plt
            fig, ax = plt.subplots()
            ax.bar(["a", "b"], [1, 2])
            ax.set_ylabel("数量")
            fig.tight_layout()
            fig.savefig("bars.png")
        """
        first = self.start(script)
        second = self.start(script)
        paths = (("first render", first, ()),
                 ("apply [] again", first, ()),
                 ("reopen", first, ("build",)),
                 ("second worker", second, ()),
                 ("second worker again", second, ()))
        for name, w, before in paths:
            with self.subTest(path=name):
                for cmd in before:
                    self.assertTrue(w.request(cmd)["ok"])
                r = w.request("render", {"patches": []}, stem="bars")
                self.assertTrue(r["ok"], r)
                self.assertEqual(self.element(r["manifest"], "axes_0.ylabel").get("glyphs_missing"), ["数", "量"])
                self.assertIn("axes_0.ylabel 里有 2 个字符没有字体能画出，显示为方框：数量", r["warnings"])

    def test_the_tutorial_draws_chinese_edits(self):
        tutorial = os.path.join(HERE, "..", "resources", "tutorial_project")
        for script, stem, gid in (("fig_wave.py", "wave", "axes_0.title"), ("fig_bars.py", "bars", "axes_0.xlabel")):
            with self.subTest(script=script):
                with open(os.path.join(tutorial, script), encoding="utf-8") as f:
                    w = self.start(f.read(), name=script)
                r = w.request("render", {"patches": [{"gid": gid, "prop": "text", "value": "阻尼波"}]}, stem=stem)
                self.assertTrue(r["ok"], r)
                self.assertNotIn("glyphs_missing", self.element(r["manifest"], gid))
                self.assertEqual(r["warnings"], [])


class Capture(WorkerCase):
    def stems(self, source, **kw):
        w = self.start(source, **kw)
        reply = self.build(w)
        return w, reply, {d["stem"]: d for d in reply["descriptors"]}

    def test_roles_of_common_plots(self):
        w, _, d = self.stems("""
            import numpy as np, matplotlib.pyplot as plt
            fig, axs = plt.subplots(2, 2)
            axs[0, 0].bar([1, 2, 3], [3, 1, 2], label="b")
            axs[0, 1].scatter([1, 2], [3, 4], label="s")
            im = axs[1, 0].imshow(np.arange(16).reshape(4, 4))
            fig.colorbar(im, ax=axs[1, 0])
            axs[1, 1].errorbar([1, 2], [1, 2], yerr=[0.1, 0.2], label="e")
            axs[1, 1].text(1, 1, "中文 标注")
            fig.savefig("grid.png")
        """)
        r = w.request("render", {"patches": []}, stem="grid")
        roles = {e["gid"]: e["role"] for e in r["manifest"]["elements"]}
        self.assertEqual(roles["axes_0.barseries_0"], "bar_series")
        self.assertEqual(roles["axes_0.barseries_0.bar_2"], "bar")
        self.assertEqual(roles["axes_1.scatter_0"], "scatter")
        self.assertEqual(roles["axes_2.images_0"], "image")
        self.assertEqual(roles["axes_3.errorbar_0"], "errorbar")
        self.assertEqual(roles["axes_3.texts_0"], "text")
        self.assertEqual(roles["axes_4.colorbar"], "colorbar")
        r = w.request("render", {"patches": [
            {"gid": "axes_0.barseries_0", "prop": "bar_width", "value": 0.4},
            {"gid": "axes_2.images_0", "prop": "cmap", "value": "magma"},
            {"gid": "axes_3.texts_0", "prop": "text", "value": "新的"}]}, stem="grid")
        self.assertNotIn("unrestored", r)
        m = r["manifest"]
        self.assertEqual(self.prop(self.element(m, "axes_0.barseries_0"), "bar_width"), 0.4)
        self.assertEqual(self.prop(self.element(m, "axes_2.images_0"), "cmap"), "magma")
        self.assertEqual(self.prop(self.element(m, "axes_3.texts_0"), "text"), "新的")

    def test_show_only_is_collected_under_script_stem(self):
        _, _, d = self.stems("""
            import matplotlib.pyplot as plt
            plt.plot([1, 2], [2, 1])
            plt.show()
            plt.close("all")
        """, name="fig1.py")
        self.assertEqual(list(d), ["fig1"])
        self.assertEqual(d["fig1"]["capture_source"], "pyplot")
        self.assertIsNone(d["fig1"]["original_artifact"])
        self.assertEqual(d["fig1"]["savefig_calls"], [])

    def test_loop_of_panels_and_two_figures_one_name(self):
        _, _, d = self.stems("""
            import matplotlib.pyplot as plt
            for i in range(3):
                fig = plt.figure()
                fig.gca().plot([0, i])
                fig.savefig(f"panel_{i}.png")
                plt.close(fig)
            a = plt.figure(); a.gca().plot([1, 2])
            b = plt.figure(); b.gca().plot([2, 1])
            a.savefig("panel.png")
            b.savefig("panel.pdf")
            plt.close(b)
            del b
        """)
        self.assertEqual(list(d), ["panel_0", "panel_1", "panel_2", "panel", "panel-2"])
        self.assertEqual(d["panel"]["savefig_calls"][0]["format"], "png")
        self.assertEqual(d["panel-2"]["savefig_calls"][0]["format"], "pdf")
        self.assertEqual(d["panel-2"]["capture_source"], "savefig")

    def test_same_name_saved_by_second_figure_takes_it_over(self):
        _, _, d = self.stems("""
            import matplotlib.pyplot as plt
            a = plt.figure(figsize=(2, 2)); a.savefig("p.png")
            b = plt.figure(figsize=(3, 3)); b.savefig("p.png")
            plt.close("all")
        """)
        self.assertEqual(list(d), ["p"])
        self.assertEqual(d["p"]["size_mm"], [76.2, 76.2])

    def test_pdfpages_of_three_pages(self):
        w, reply, d = self.stems("""
            import matplotlib.pyplot as plt
            from matplotlib.backends.backend_pdf import PdfPages
            with PdfPages("all_samples.pdf") as pdf:
                for i in range(3):
                    fig = plt.figure()
                    fig.gca().plot([0, i])
                    pdf.savefig(fig)
                    plt.close(fig)
        """)
        self.assertEqual(list(d), ["all_samples", "all_samples-2", "all_samples-3"])
        self.assertTrue(all(x["capture_source"] == "pyplot" for x in d.values()))
        [item] = reply["pdf_pages"]
        self.assertEqual(item["name"], "all_samples.pdf")
        self.assertEqual(item["pages"], 3)
        self.assertEqual(item["captured"], 3)
        self.assertEqual(item["page_stems"], ["all_samples", "all_samples-2", "all_samples-3"])
        self.assertEqual((item["scope"], item["path"], item["complete"]), ("project", "all_samples.pdf", True))

    def test_stem_aliases_rename_captured_stems(self):
        _, _, d = self.stems("""
            import matplotlib.pyplot as plt
            plt.figure().savefig("panel.png")
        """, name="b.py", extra_args=("--stem-aliases", json.dumps([["panel", "panel@b"]])))
        self.assertEqual(list(d), ["panel@b"])
        self.assertEqual(d["panel@b"]["asset_id"], "runtime:b.py#panel@b")

    def test_existing_original_artifacts_are_found(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        os.makedirs(os.path.join(tmp.name, "figs"))
        for name in ("fig.pdf", "fig.svg", "fig.png"):
            with open(os.path.join(tmp.name, "figs", name), "wb") as f:
                f.write(b"x")
        w = WorkerProc(tmp.name, "s.py", """
            import matplotlib.pyplot as plt
            fig = plt.figure()
            fig.savefig("figs/fig.pdf"); fig.savefig("figs/fig.svg")
        """)
        self.addCleanup(w.close)
        [desc] = self.build(w)["descriptors"]
        self.assertEqual(desc["original_artifact"], "figs/fig.pdf")
        self.assertEqual(desc["artifacts"], ["figs/fig.pdf", "figs/fig.svg"])
        self.assertTrue(desc["can_writeback_artifact"])


    def test_a_name_computed_at_run_time_finds_its_file_in_the_project_root(self):
        # The working folder is the sandbox: what the script saves lands
        # there, and the file of that name in the project is the figure's.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        with open(os.path.join(tmp.name, "run_ab.png"), "wb") as f:
            f.write(b"x")
        sandbox = tempfile.TemporaryDirectory()
        self.addCleanup(sandbox.cleanup)
        w = WorkerProc(tmp.name, "s.py", """
            import matplotlib.pyplot as plt
            tag = "".join(["a", "b"])
            fig = plt.figure()
            fig.savefig("run_%s.png" % tag)
        """, sandbox=sandbox.name)
        self.addCleanup(w.close)
        [desc] = self.build(w)["descriptors"]
        self.assertEqual(desc["stem"], "run_ab")
        self.assertEqual(desc["artifacts"], ["run_ab.png"])
        self.assertEqual(desc["original_artifact"], "run_ab.png")

    def test_a_save_into_a_folder_of_the_sandbox_is_that_folder_beside_the_script(self):
        # A copy of a script that writes the same name into its own folder:
        # the project's file of that name in the root is another script's,
        # never this figure's; the file in the folder is, once it is there.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        with open(os.path.join(tmp.name, "wave.pdf"), "wb") as f:
            f.write(b"%PDF-1.4 another script's")
        for present in (False, True):
            with self.subTest(present=present):
                if present:
                    os.makedirs(os.path.join(tmp.name, "sub"))
                    with open(os.path.join(tmp.name, "sub", "wave.pdf"), "wb") as f:
                        f.write(b"%PDF-1.4 this script's")
                sandbox = tempfile.TemporaryDirectory()
                self.addCleanup(sandbox.cleanup)
                w = WorkerProc(tmp.name, "copy.py", """
                    import matplotlib.pyplot as plt
                    fig = plt.figure()
                    fig.savefig("sub/wave.pdf")
                """, sandbox=sandbox.name)
                self.addCleanup(w.close)
                [desc] = self.build(w)["descriptors"]
                self.assertEqual(desc["stem"], "wave")
                self.assertEqual(desc.get("artifacts", []), ["sub/wave.pdf"] if present else [])
                self.assertEqual(desc["original_artifact"], "sub/wave.pdf" if present else None)


SAVED_THEN_CHANGED = """
import matplotlib.pyplot as plt
from matplotlib.lines import Line2D
fig, ax = plt.subplots(figsize=(4, 3))
ax.plot([1, 2, 3])
ax.set_title("as saved")
fig.savefig("moment.png")
%s
ax.set_title("changed later")
ax.plot([3, 2, 1])
fig.set_size_inches(6, 2)
"""


class SaveMoments(WorkerCase):
    def test_edit_session_gets_the_figure_as_saved(self):
        # (script addition, snapshots switch, expected state, title and size the edit session sees)
        cases = [
            ("", None, "restored", "as saved", [101.6, 76.2]),
            ("", " 0 ", None, "changed later", [152.4, 50.8]),
            ("Line2D.__reduce__ = lambda self: (Line2D, ())", None, "matplotlib_patched", "changed later",
             [152.4, 50.8]),
            # Saved under a second name before the change: each file keeps its own moment.
            ('fig.savefig("other.png")', None, "restored", "as saved", [101.6, 76.2]),
        ]
        for addition, switch, state, title, size in cases:
            with self.subTest(state=state, switch=switch):
                saved = os.environ.pop("QUORVEL_SAVE_MOMENT_SNAPSHOT", None)
                if switch is not None:
                    os.environ["QUORVEL_SAVE_MOMENT_SNAPSHOT"] = switch
                try:
                    w = self.start(SAVED_THEN_CHANGED % addition)
                finally:
                    os.environ.pop("QUORVEL_SAVE_MOMENT_SNAPSHOT", None)
                    if saved is not None:
                        os.environ["QUORVEL_SAVE_MOMENT_SNAPSHOT"] = saved
                reply = self.build(w)
                desc = [d for d in reply["descriptors"] if d["stem"] == "moment"][0]
                self.assertEqual(desc["size_mm"], size)
                self.assertEqual(reply["stems"]["moment"].get("save_moment"), state)
                r = w.request("render", {"patches": [{"gid": "axes_0.xlabel", "prop": "text", "value": "x"}]},
                              stem="moment")
                self.assertTrue(r["ok"], r)
                man = r["manifest"]
                self.assertEqual(man.get("save_moment"), state)
                self.assertEqual(self.prop(self.element(man, "axes_0.title"), "text"), title)
                self.assertEqual(man["size_mm"], size)
                lines = [e for e in man["elements"] if e["role"] == "line"]
                self.assertEqual(len(lines), 1 if state == "restored" else 2)
                patched = [line for line in w.log_text().splitlines()
                           if line.startswith("[snapshot] matplotlib_patched: ")]
                self.assertEqual(patched, ["[snapshot] matplotlib_patched: matplotlib.lines.Line2D.__reduce__"]
                                 if state == "matplotlib_patched" else [])

    def test_each_save_of_one_figure_keeps_its_own_moment(self):
        # Saved, drawn on, saved under another name, then left alone: the
        # first file is edited as it was saved, the last one is the live figure.
        w = self.start("""
            import matplotlib.pyplot as plt
            fig, ax = plt.subplots(figsize=(4, 3))
            ax.plot([1, 2, 3])
            ax.set_title("first")
            fig.savefig("a.pdf")
            ax.plot([3, 2, 1])
            ax.set_title("second")
            fig.savefig("b.pdf")
            fig.savefig("c.pdf")
        """)
        reply = self.build(w)
        self.assertEqual(reply["stems"]["a"].get("save_moment"), "restored")
        self.assertNotIn("save_moment", reply["stems"]["b"])
        self.assertNotIn("save_moment", reply["stems"]["c"])
        for stem, title, lines in (("a", "first", 1), ("b", "second", 2), ("c", "second", 2)):
            man = w.request("render", {"patches": []}, stem=stem)["manifest"]
            self.assertEqual(self.prop(self.element(man, "axes_0.title"), "text"), title)
            self.assertEqual(len([e for e in man["elements"] if e["role"] == "line"]), lines)
        # Without snapshots the first file cannot be shown as saved: the render says so.
        os.environ["QUORVEL_SAVE_MOMENT_SNAPSHOT"] = "0"
        try:
            w = self.start("""
                import matplotlib.pyplot as plt
                fig, ax = plt.subplots()
                fig.savefig("a.pdf")
                ax.set_title("later")
                fig.savefig("b.pdf")
            """)
        finally:
            del os.environ["QUORVEL_SAVE_MOMENT_SNAPSHOT"]
        r = w.request("render", {"patches": []}, stem="a")
        self.assertEqual([x for x in r["warnings"] if "保存后" in x],
                         ["这张图保存后又被脚本改动过：这里编辑的是脚本结束时的图，不是保存时的文件（disabled）"])
        self.assertEqual(w.request("render", {"patches": []}, stem="b")["warnings"], [])

    def test_retried_build_keeps_the_first_baseline(self):
        # The worker's own hooks stay in place across builds, so a build
        # retried in the same process still restores (nothing looks patched),
        # while a patch made by the failed first run still counts.
        for addition, state in (("", "restored"),
                                ("import matplotlib.figure as m\nm.figaspect = lambda a: (1, 1)",
                                 "matplotlib_patched")):
            with self.subTest(state=state):
                w = self.start("""
                    import os, matplotlib.pyplot as plt
                    %s
                    fig, ax = plt.subplots()
                    ax.set_title("as saved")
                    fig.savefig("m.png")
                    if not os.path.exists("go.txt"):
                        raise RuntimeError("not yet")
                    ax.set_title("changed later")
                """ % addition.replace("\n", "\n                    "))
                first = w.request("build")
                self.assertFalse(first["ok"])
                with open(os.path.join(w.project, "go.txt"), "w") as f:
                    f.write("go")
                reply = self.build(w)
                self.assertEqual(reply["stems"]["m"]["save_moment"], state)

    def test_figure_unchanged_after_its_save_is_the_live_one(self):
        w = self.start("""
            import matplotlib.pyplot as plt
            fig = plt.figure(); fig.gca().set_title("t"); fig.savefig("still.png")
            fig.canvas.draw()
        """)
        reply = self.build(w)
        self.assertEqual(reply["stems"]["still"], {"capture_source": "savefig"})
        r = w.request("render", {"patches": []}, stem="still")
        self.assertNotIn("save_moment", r["manifest"])


class ExportsAndBudgets(WorkerCase):
    def test_export_pdf_with_svg_companions_and_raster_budget(self):
        w = self.start(LINE)
        out = os.path.join(w.project, "exp")
        os.makedirs(out)
        r = w.request("export", {"patches": [{"gid": "axes_0.title", "prop": "text", "value": "E"}],
                                 "path": os.path.join(out, "a.pdf"), "format": "pdf", "dpi": 300,
                                 "svg_path": os.path.join(out, "a.svg"),
                                 "svg_text_path": os.path.join(out, "a-text.svg")}, stem="plot")
        self.assertTrue(r["ok"], r)
        with open(os.path.join(out, "a.pdf"), "rb") as f:
            self.assertTrue(f.read(5) == b"%PDF-")
        self.assertEqual(r["svg"]["path"], os.path.join(out, "a.svg"))
        self.assertEqual(r["svg"]["size_bytes"], os.path.getsize(os.path.join(out, "a.svg")))
        with open(os.path.join(out, "a-text.svg"), encoding="utf-8") as f:
            self.assertIn(">E<", f.read())
        big = w.request("export", {"patches": [], "path": os.path.join(out, "big.png"), "format": "png",
                                   "dpi": 4000}, stem="plot")
        self.assertFalse(big["ok"])
        self.assertEqual(big["error"]["code"], "export_raster_too_large")
        self.assertEqual(big["error"]["max_pixels"], 100000000)
        self.assertFalse(os.path.exists(os.path.join(out, "big.png")))

    def test_a_tight_frame_past_the_figure_is_held_to_the_raster_budget(self):
        # The figure is well within the budget at either resolution; the
        # text far to its right makes the tight frame past it (at 800 dpi,
        # 22,767 by 5,317 pixels against the figure's 1,600 by 6,400).
        w = self.start("""
import matplotlib.pyplot as plt
fig = plt.figure(figsize=(2, 8))
fig.add_subplot()
fig.text(14, 0.5, "far")
fig.savefig("far.png", bbox_inches="tight")
""", name="far.py")
        self.assertTrue(w.request("render", {"patches": []}, stem="far")["ok"])
        out = os.path.join(w.project, "exp")
        os.makedirs(out)
        big = w.request("export", {"patches": [], "path": os.path.join(out, "big.png"), "format": "png",
                                   "dpi": 800}, stem="far")
        self.assertFalse(big["ok"])
        self.assertEqual(big["error"]["code"], "export_raster_too_large")
        self.assertFalse(os.path.exists(os.path.join(out, "big.png")))
        small = w.request("export", {"patches": [], "path": os.path.join(out, "small.png"), "format": "png",
                                     "dpi": 300}, stem="far")
        self.assertTrue(small["ok"], small)
        with open(os.path.join(out, "small.png"), "rb") as f:
            head = f.read(24)
        width, height = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
        self.assertGreater(width, 14 * 2 * 300)
        self.assertLess(height, 8 * 300 + 200)
        # The worker's canvas keeps its own print methods afterwards.
        again = w.request("export", {"patches": [], "path": os.path.join(out, "again.png"), "format": "png",
                                     "dpi": 300}, stem="far")
        self.assertTrue(again["ok"], again)
        with open(os.path.join(out, "small.png"), "rb") as f, open(os.path.join(out, "again.png"), "rb") as g:
            self.assertEqual(f.read(), g.read())

    def test_a_detached_export_leaves_the_worker_free_for_the_next_request(self):
        w = self.start(LINE)
        self.build(w)
        out = os.path.join(w.project, "exp")
        os.makedirs(out)
        fifo = os.path.join(out, "reply.fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        r = w.request("export", {"patches": [], "path": os.path.join(out, "a.pdf"), "format": "pdf", "dpi": 300,
                                 "svg_path": os.path.join(out, "a.svg"), "require_built": True,
                                 "background": True, "result_fifo": fifo}, stem="plot")
        self.assertTrue(r["ok"], r)
        pid = r["background_pid"]
        # The copy that exports is held still: the worker answers an edit all
        # the same, and the export's state never reaches the live figure.
        os.kill(pid, signal.SIGSTOP)
        try:
            edit = w.request("render", {"patches": [{"gid": "axes_0.title", "prop": "text", "value": "Edited"}]},
                             stem="plot")
            self.assertTrue(edit["ok"], edit)
        finally:
            os.kill(pid, signal.SIGCONT)
        os.set_blocking(reader, True)
        data = b""
        while True:
            chunk = os.read(reader, 65536)
            if not chunk:
                break
            data += chunk
        reply = json.loads(data.decode("utf-8"))
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["svg"]["size_bytes"], os.path.getsize(os.path.join(out, "a.svg")))
        with open(os.path.join(out, "a.pdf"), "rb") as f:
            self.assertEqual(f.read(5), b"%PDF-")
        # The zero-edit file has the script's title, the live figure the edit.
        with open(os.path.join(out, "a.svg"), encoding="utf-8") as f:
            self.assertNotIn("Edited", f.read())
        again = w.request("render", {"patches": [{"gid": "axes_0.title", "prop": "text", "value": "Edited"}]},
                          stem="plot")
        self.assertTrue(again["ok"], again)
        # Without a reader on the pipe the export is made as usual.
        os.unlink(fifo)
        plain = w.request("export", {"patches": [], "path": os.path.join(out, "b.pdf"), "format": "pdf", "dpi": 300,
                                     "background": True, "result_fifo": fifo}, stem="plot")
        self.assertTrue(plain["ok"], plain)
        self.assertNotIn("background_pid", plain)
        self.assertTrue(os.path.exists(os.path.join(out, "b.pdf")))

    def test_an_svg_asked_for_as_the_file_takes_the_text_option(self):
        w = self.start(LINE)
        out = os.path.join(w.project, "exp")
        os.makedirs(out)
        patches = [{"gid": "axes_0.title", "prop": "text", "value": "Edited title"}]
        for name, extra, texts in (("text.svg", {"svg_fonttype": "none"}, True), ("paths.svg", {}, False)):
            with self.subTest(name=name):
                r = w.request("export", dict({"patches": patches, "path": os.path.join(out, name), "format": "svg",
                                              "dpi": 600}, **extra), stem="plot")
                self.assertTrue(r["ok"], r)
                with open(os.path.join(out, name), encoding="utf-8") as f:
                    svg = f.read()
                self.assertEqual("Edited title" in svg and "<text" in svg, texts)

    def test_a_zero_edit_export_is_the_scripts_own_save(self):
        # A layout engine moves the axes at every draw and rasterised parts
        # are drawn at the save's resolution: drawn from the layout the
        # script left and at the script's resolution, the export has the
        # very pixels of the file the script saves.
        source = """
        import numpy as np
        import matplotlib.pyplot as plt
        rng = np.random.default_rng(3)
        fig, axes = plt.subplots(1, 2, figsize=(6, 3), layout="constrained")
        im = axes[0].imshow(rng.random((12, 16)))
        fig.colorbar(im, ax=axes[0])
        mesh = axes[1].pcolormesh(rng.random((10, 10)))
        fig.colorbar(mesh, ax=axes[1])
        axes[1].set_title("Mesh")
        fig.savefig("plot.pdf")
        """
        w = self.start(source)
        own = tempfile.mkdtemp(prefix="quorvel-own-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", own]))
        with open(os.path.join(own, "plot.py"), "w") as f:
            f.write(textwrap.dedent(source))
        subprocess.run([PYTHON, "plot.py"], cwd=own, check=True, env=dict(os.environ, MPLBACKEND="Agg"))
        self.build(w)
        # Renders with and without an edit draw the figure again and again.
        w.request("render", {"patches": [{"gid": "axes_1.title", "prop": "text", "value": "Edited"}]}, stem="plot")
        w.request("render", {"patches": []}, stem="plot")

        def pixels(pdf):
            png = pdf + ".png"
            subprocess.run(["pdftoppm", "-r", "150", "-png", "-singlefile", pdf, pdf], check=True)
            from PIL import Image
            with Image.open(png) as im:
                return im.convert("RGB").tobytes()

        expected = pixels(os.path.join(own, "plot.pdf"))
        out = os.path.join(w.project, "exp")
        os.makedirs(out)
        for name, extra, same in (("own.pdf", {"script_dpi": True}, True), ("fine.pdf", {}, False)):
            with self.subTest(name=name):
                r = w.request("export", dict({"patches": [], "path": os.path.join(out, name), "format": "pdf",
                                              "dpi": 600, "snapshot_only": True}, **extra), stem="plot")
                self.assertTrue(r["ok"], r)
                self.assertEqual(pixels(os.path.join(out, name)) == expected, same)
        # The export twice from the same live figure: the same pixels.
        r = w.request("export", {"patches": [], "path": os.path.join(out, "again.pdf"), "format": "pdf", "dpi": 600,
                                 "script_dpi": True}, stem="plot")
        self.assertTrue(r["ok"], r)
        self.assertEqual(pixels(os.path.join(out, "again.pdf")), expected)

    def test_the_font_subsetter_loads_only_for_a_pdf_that_embeds_truetype_fonts(self):
        # The PDF writer imports fontTools' subsetter, which only fonts
        # embedded as TrueType use: the worker's exports load it then, and a
        # PDF with the default Type 3 fonts is written without it.
        source = """
        import atexit, sys
        import matplotlib
        import matplotlib.pyplot as plt
        matplotlib.rcParams["pdf.fonttype"] = FONTTYPE

        def report():
            m = sys.modules.get("fontTools.subset")
            with open(REPORT, "w") as f:
                # type() reads no attribute, which would load a deferred module
                f.write("absent" if m is None else "deferred" if type(m).__name__ == "_LazyModule" else "loaded")

        atexit.register(report)
        fig, ax = plt.subplots(figsize=(3, 2))
        ax.set_title("Subset 42")
        fig.savefig("plot.pdf")
        """
        for fonttype, expected_state, expected_font in ((3, "deferred", "Type 3"), (42, "loaded", "TrueType")):
            with self.subTest(fonttype=fonttype):
                report = os.path.join(tempfile.mkdtemp(prefix="quorvel-subsetter-"), "state.txt")
                self.addCleanup(shutil.rmtree, os.path.dirname(report), True)
                w = self.start(source.replace("FONTTYPE", str(fonttype)).replace("REPORT", repr(report)))
                self.build(w)
                pdf = os.path.join(w.project, "exp.pdf")
                r = w.request("export", {"patches": [], "path": pdf, "format": "pdf", "dpi": 300,
                                         "svg_path": os.path.join(w.project, "exp.svg")}, stem="plot")
                self.assertTrue(r["ok"], r)
                fonts = subprocess.run(["pdffonts", pdf], check=True, capture_output=True, text=True).stdout
                self.assertIn(expected_font, fonts)
                text = subprocess.run(["pdftotext", pdf, "-"], check=True, capture_output=True, text=True).stdout
                self.assertIn("Subset 42", text)
                w.close()
                with open(report) as f:
                    self.assertEqual(f.read(), expected_state)

    def test_render_png_and_preview_png_keep_live_state(self):
        w = self.start(LINE)
        w.request("render", {"patches": [{"gid": "axes_0.title", "prop": "text", "value": "live"}]}, stem="plot")

        def live_png():
            r = w.request("render_png", {"width": 200}, stem="plot")
            self.assertTrue(r["ok"], r)
            with open(r["path"], "rb") as f:
                return f.read()

        before = live_png()
        # An export of the script's own state (as a snapshot capture makes)
        # or of other edits leaves the live figure as it was.
        for patches in ([], [{"gid": "axes_0.title", "prop": "text", "value": "exported"}]):
            r = w.request("export", {"patches": patches, "path": os.path.join(w.project, "x.pdf"), "format": "pdf",
                                     "dpi": 72}, stem="plot")
            self.assertTrue(r["ok"], r)
            self.assertEqual(live_png(), before)
        # The script's own state draws other pixels: the check can fail.
        plain = w.request("preview_png", {"patches": [], "width": 200, "tag": "plain"}, stem="plot")
        with open(plain["path"], "rb") as f:
            self.assertNotEqual(f.read(), before)
        p = w.request("preview_png", {"patches": [{"gid": "axes_0.title", "prop": "text", "value": "variant"}],
                                      "width": 300, "tag": "v1"}, stem="plot")
        self.assertTrue(os.path.isfile(p["path"]))
        self.assertIn("v1", os.path.basename(p["path"]))
        r = w.request("render_png", {"width": 320}, stem="plot")
        with open(r["path"], "rb") as f:
            data = f.read()
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(int.from_bytes(data[16:20], "big"), 320)
        again = w.request("render", {"patches": [{"gid": "axes_0.title", "prop": "text", "value": "live"}]},
                          stem="plot")
        self.assertEqual(self.prop(self.element(again["manifest"], "axes_0.title"), "text"), "live")

    def test_figure_over_preview_budget_is_not_vector(self):
        w = self.start("""
            import numpy as np, matplotlib.pyplot as plt
            rng = np.random.default_rng(0)
            fig, ax = plt.subplots()
            ax.scatter(rng.random(60000), rng.random(60000), s=1)
            fig.savefig("dense.png")
        """)
        r = w.request("render", {"patches": []}, stem="dense")
        self.assertTrue(r["ok"], r)
        self.assertIn(r["preview"]["mode"], ("hybrid", "raster"))
        self.assertEqual(r["preview"]["reason"], "complexity_budget")
        self.assertGreaterEqual(r["preview"]["estimated_primitives"], 60000)
        self.assertLess(r["preview"]["svg_bytes"], 8388608)


PROBED = """
import matplotlib.pyplot as plt
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 2, 3], [3, 1, 2], color="#336699")
ax.set_title("as saved")
fig.savefig(%r, dpi=57, bbox_inches="tight", pad_inches=0.3)
other = plt.figure(figsize=(2, 2))
other.savefig(%r)
ax.set_title("changed after the save")
ax.plot([1, 3], [1, 3])
"""


def _source_context(project, source_id):
    with open(os.path.join(project, *source_id.split("/")), "rb") as f:
        data = f.read()
    import hashlib
    return {"source_id": source_id, "origin": "static", "kind": source_id.rsplit(".", 1)[1],
            "bytes_sha256": hashlib.sha256(data).hexdigest(), "size_bytes": len(data), "receipt_id": None,
            "generation": None, "patch_hash": None, "receipt_identity": None, "source_artifact_version": 1,
            "render_policy": "selected-artifact-v1"}


class SelectedSourceProbe(WorkerCase):
    """The build's artifact probe: a terminal run writes the file; the safe
    worker (which captures saves instead of writing them) must name the stem
    and save occurrence that wrote it and save the same figure, the same way,
    into its output folder."""

    def native_run(self, project, script, cwd):
        env = dict(os.environ, MPLBACKEND="Agg")
        subprocess.run([PYTHON, "-B", os.path.join(project, script)], cwd=cwd, env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def test_probe_names_the_save_and_reproduces_the_file(self):
        # (script, save target, other target, worker cwd is the project?, selected file, aliases, stem, occurrence)
        cases = [
            ("plot.py", "fig.png", "side.png", True, "fig.png", (), "fig", 1),
            ("plot.py", "fig.png", "side.png", True, "side.png", (), "side", 2),
            ("sub/plot.py", "fig.png", "side.png", False, "sub/fig.png", (), "fig", 1),
            ("plot.py", "out/fig.png", "side.png", False, "elsewhere/fig.png", (), "fig", 1),
            ("plot.py", "fig.png", "side.png", True, "fig.png", ("--stem-aliases", '[["fig", "fig@plot"]]'),
             "fig@plot", 1),
            ("plot.py", "fig.pdf", "side.png", True, "fig.pdf", (), "fig", 1),
        ]
        for script, target, other, in_project, source_id, extra, stem, occurrence in cases:
            with self.subTest(source_id=source_id, script=script, in_project=in_project):
                tmp = tempfile.TemporaryDirectory()
                self.addCleanup(tmp.cleanup)
                project = tmp.name
                path = os.path.join(project, script)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(PROBED % (target, other))
                os.makedirs(os.path.join(os.path.dirname(path), os.path.dirname(target)), exist_ok=True)
                self.native_run(project, script, os.path.dirname(path))
                if source_id == "elsewhere/fig.png":  # the file was moved: only its name ties it to the save
                    os.makedirs(os.path.join(project, "elsewhere"))
                    os.replace(os.path.join(project, "out", "fig.png"), os.path.join(project, source_id))
                sandbox = None
                if not in_project:
                    sandbox = os.path.join(project, ".sandbox")
                    os.makedirs(os.path.join(sandbox, "out"))
                w = self.start(PROBED % (target, other), name=script, extra_args=extra, project=project,
                               sandbox=sandbox)
                context = _source_context(project, source_id)
                reply = self.build_with(w, {"artifact_source": context})
                probe = reply["artifact_probe"]
                self.assertEqual(probe["context"], context)
                self.assertEqual(probe["stem"], stem)
                self.assertEqual(probe["occurrence"], occurrence)
                candidate = probe["initialized"]
                self.assertEqual(os.path.dirname(candidate), w.out)
                self.assertTrue(candidate.endswith("." + context["kind"]))
                with open(candidate, "rb") as f:
                    data = f.read()
                if context["kind"] == "png":
                    # Saved as the script saved it (dpi, tight crop, padding), from
                    # the figure as it was at that save, not as it was left.
                    with open(os.path.join(project, source_id), "rb") as f:
                        self.assertEqual(data, f.read())
                else:
                    self.assertTrue(data.startswith(b"%PDF") and data.rstrip().endswith(b"%%EOF"))
                if stem != "side":  # the editing session works on the figure the probe saved
                    r = w.request("render", {"patches": []}, stem=stem)
                    self.assertTrue(r["ok"], r)
                    self.assertEqual(self.prop(self.element(r["manifest"], "axes_0.title"), "text"), "as saved")

    def test_no_probe_without_a_matching_save_or_without_a_source(self):
        w = self.start(PROBED % ("fig.png", "side.png"))
        with open(os.path.join(w.project, "unrelated.png"), "wb") as f:
            f.write(b"\x89PNG not ours")
        reply = self.build_with(w, {"artifact_source": _source_context(w.project, "unrelated.png")})
        self.assertIn("artifact_probe", reply)
        self.assertIsNone(reply["artifact_probe"])
        self.assertFalse([n for n in os.listdir(w.out) if n.startswith(".source-")])
        plain = self.start(PROBED % ("fig.png", "side.png"))
        self.assertNotIn("artifact_probe", self.build(plain))

    def build_with(self, w, payload):
        reply = w.request("build", payload)
        self.assertTrue(reply["ok"], reply)
        return reply


if __name__ == "__main__":
    unittest.main()
