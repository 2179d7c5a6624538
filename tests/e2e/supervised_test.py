"""Renders through the worker supervisor give the same answers as renders
through a direct worker: the real engine's render route, once with the
build's quorvel-zudiruz and once with the supervisor switched off."""
import os
import subprocess
import unittest

from engine import Engine
from harness import BUILD_DIR, EngineTestCase

SCRIPT = """import matplotlib.pyplot as plt
fig, ax = plt.subplots(figsize=(4, 3))
ax.plot([0, 1, 2], [0, 1, 4], label="squares")
ax.set_title("orig")
fig.savefig("plot.png")
"""

EDITS = [
    [{"gid": "axes_0.title", "prop": "text", "value": "新标题"}],
    [{"gid": "axes_0.title", "prop": "text", "value": "新标题"},
     {"gid": "axes_0.lines_0", "prop": "color", "value": "#ff0000"},
     {"gid": "axes_0", "prop": "xlim", "value": [0, 10]}],
]


def children(pid):
    """Process ids whose parent is `pid`, with their command names."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid:
            found.append((int(entry), name))
    return found


class SupervisedRenderTest(EngineTestCase):
    def render_all(self, supervisor):
        figs = os.path.join(self.root, "figs-" + supervisor)
        os.makedirs(figs)
        with open(os.path.join(figs, "plot.py"), "w") as f:
            f.write(SCRIPT)
        # The project holds the script's output, as after a first run.
        subprocess.run(["/usr/bin/python3", "plot.py"], cwd=figs, check=True, timeout=120,
                       env=dict(self.env, MPLBACKEND="Agg"))
        env = dict(self.env)
        env["QUORVEL_ZUDIRUZ"] = os.path.join(BUILD_DIR, "quorvel-zudiruz") if supervisor == "on" else "off"
        engine = Engine(env).wait_ready()
        try:
            jar = engine.sign_in()

            def call(method, path, body=None):
                status, data, _ = engine.json(method, path, body=body, headers={"Cookie": jar}, timeout=180)
                return status, data

            status, opened = call("POST", "/api/projects/open", {"path": figs})
            self.assertEqual(status, 200, opened)
            answers = []
            for patches in EDITS:
                status, body = call("POST", "/api/engine/render", {"id": "plot.png", "patches": patches})
                self.assertEqual(status, 200, body)
                answers.append(body)
            kids = children(engine.proc.pid)
            supervisors = [p for p, name in kids if name == "quorvel-zudiruz"]
            if supervisor == "on":
                # The worker runs under the supervisor, not under the engine.
                self.assertEqual(len(supervisors), 1, kids)
                self.assertTrue(any(n.startswith("python") for _, n in children(supervisors[0])),
                                children(supervisors[0]))
                self.assertFalse(any(n.startswith("python") for _, n in kids), kids)
            else:
                self.assertEqual(supervisors, [], kids)
                self.assertTrue(any(n.startswith("python") for _, n in kids), kids)
        finally:
            engine.stop()
        return answers

    def test_same_answers_with_and_without_the_supervisor(self):
        supervised = self.render_all("on")
        direct = self.render_all("off")
        for s, d in zip(supervised, direct):
            self.assertEqual(s["rev"], d["rev"])
            self.assertEqual(s["warnings"], d["warnings"])
            # Objects compare without their member order: the supervisor
            # writes every object sorted by key.
            self.assertEqual(s["manifest"], d["manifest"])
            self.assertEqual(s.get("preview", {}).get("mode"), d.get("preview", {}).get("mode"))
        titles = [next(e for e in a["manifest"]["elements"] if e["gid"] == "axes_0.title") for a in supervised]
        self.assertEqual(titles[-1]["editable"][0], {"prop": "text", "value": "新标题", "value_original": "orig"})


if __name__ == "__main__":
    unittest.main()
