"""Data path remapping and confirmed script edits through the real engine and
workers (/usr/bin/python3 with numpy and matplotlib).

A script whose data moved fails with the missing-data dialog payload; a link
from the dialog stores one rule, tells the windows and the next render reads
the file; removing it brings the failure back. Stale registrations are
redone from the next build. A script is changed only by a previewed edit
confirmed from the window: its bytes differ from the old ones only inside
the replaced literal (a Latin-1, CRLF script here), Python then reads the
moved data, and a backup gives the old bytes back exactly. The engine
killed with SIGKILL during commits leaves the old bytes or the new ones,
never a mixture; a hanging `git` on PATH only costs its bounded wait."""
import hashlib
import json
import os
import random
import re
import signal
import subprocess
import threading
import time
import unittest

from harness import ProjectEngineTestCase, live_processes
from render_test import Events

PYTHON = "/usr/bin/python3"

READS = '''import numpy as np
import matplotlib.pyplot as plt


def main():
    values = np.loadtxt("data/x.csv", delimiter=",")
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot(values[:, 0], values[:, 1])
    fig.savefig("fig.pdf")
'''

# Reads the same data and draws nothing.
NOTHING = '''import numpy as np


def main():
    np.loadtxt("data/x.csv", delimiter=",")
'''

# Draws only "fig2"; its registration also lists a stem it no longer makes.
RENAMED = '''import numpy as np
import matplotlib.pyplot as plt


def main():
    values = np.loadtxt("data/x.csv", delimiter=",")
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot(values[:, 0], values[:, 1])
    fig.savefig("fig2.pdf")
'''

BROKEN = '''def main():
    raise RuntimeError("broken on purpose")
'''

# Latin-1 with CRLF line ends, a non-ASCII comment before the literal and
# a path joined from a folder constant that is left as it is.
LATIN1_CRLF = (
    "# -*- coding: latin-1 -*-\r\n"
    "import os\r\n"
    "import numpy as np\r\n"
    "import matplotlib.pyplot as plt\r\n"
    "\r\n"
    "# donn\xe9es d\xe9plac\xe9es\r\n"
    "def main():\r\n"
    "    values = np.loadtxt(\"data/x.csv\", delimiter=\",\")  # caf\xe9\r\n"
    "    label = f\"data/x.csv{len(values)}\"\r\n"
    "    fig, ax = plt.subplots(figsize=(3, 2))\r\n"
    "    ax.plot(values[:, 0], values[:, 1])\r\n"
    "    ax.set_title(label)\r\n"
    "    fig.savefig(\"edit.pdf\")"
).encode("latin-1")

CSV = "0,1\n1,3\n2,2\n"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class RemapBase(ProjectEngineTestCase):
    def moved(self, rel):
        path = os.path.join(self.root, "moved", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(CSV)
        return path

    def render(self, panel):
        return self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": panel, "patches": []})

    def remap(self, method, body=None):
        return self.call(method, "/api/engine/input-remap?pj=" + self.pj, body)

    def registry(self):
        with open(os.path.join(self.figs, "quorvel_registry.json")) as f:
            return json.load(f)["scripts"]

    def secret(self):
        with open(os.path.join(self.data_dir, "session", "port-%d.json" % self.engine.port)) as f:
            return json.load(f)["secret"]

    def post(self, path, body, headers):
        status, data, _ = self.engine.json("POST", path + "?pj=" + self.pj, body=body, headers=headers, timeout=120)
        return status, data

    def read(self, name):
        with open(os.path.join(self.figs, name), "rb") as f:
            return f.read()


class RemapRoutes(RemapBase):
    FILES = {"fig.py": READS, "fig.pdf": b"%PDF-1.4\n", "nothing.py": NOTHING, "nothing.pdf": b"%PDF-1.4\n",
             "renamed.py": RENAMED, "old.pdf": b"%PDF-1.4\n", "fig2.pdf": b"%PDF-1.4\n", "broken.py": BROKEN, "broken.pdf": b"%PDF-1.4\n"}
    REGISTRY = {"scripts": {
        "fig.py": {"entry": "main", "cost": "light", "stems": ["fig"]},
        "nothing.py": {"entry": "main", "cost": "light", "stems": ["nothing"]},
        "renamed.py": {"entry": "main", "cost": "light", "stems": ["old", "fig2"]},
        "broken.py": {"entry": "main", "cost": "light", "stems": ["broken"]},
    }}

    def setUp(self):
        super().setUp()
        self.events = Events(self.engine.port, self.jar)
        self.addCleanup(self.events.close)

    def wait_events(self, enough, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            got = self.events.named("input_remap_changed")
            if enough(got) or time.monotonic() > deadline:
                return got
            time.sleep(0.05)

    def test_link_render_remove(self):
        status, body = self.render("fig.pdf")
        self.assertEqual((status, body["code"]), (500, "missing_input"), body)
        payload = body["missing_input"]
        self.assertEqual((payload["script"], payload["requested"], payload["absolute"], payload["via"]),
                         ("fig.py", "data/x.csv", False, "open"), payload)
        # The page words it in either language from the file and the line.
        self.assertEqual(body["params"], {"file": "data/x.csv", "script": "fig.py", "line": 6}, body)

        status, body = self.remap("GET")
        self.assertEqual(status, 200, body)
        self.assertEqual(body["input_remap"]["rules"], [])
        g0 = body["input_remap"]["generation"]

        chosen = self.moved("D/data/x.csv")
        D = os.path.dirname(os.path.dirname(chosen))
        refusals = [
            ({"requested": "data/x.csv", "chosen": "D/data/x.csv", "chosen_kind": "file"}, "input_remap_chosen_invalid"),
            ({"requested": "data/x.csv", "chosen": chosen}, "input_remap_requested_invalid"),
        ]
        for req, code in refusals:
            status, body = self.remap("POST", req)
            self.assertEqual(status, 400, body)
            self.assertEqual(body["code"], code, body)
            self.assertNotIn("retryable", body)
        # A body that is not JSON gets the JSON error of every route.
        for method in ("POST", "DELETE"):
            status, body = self.remap(method, b"requested=data/x.csv")
            self.assertEqual((status, body["code"] if isinstance(body, dict) else body), (400, "bad_request"), body)
        # A failed link changes nothing and tells nobody.
        self.assertEqual(self.remap("GET")[1]["input_remap"]["generation"], g0)

        status, body = self.remap("POST", {"requested": "data/x.csv", "chosen": chosen, "chosen_kind": "file"})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["rule"], {"kind": "prefix", "from": "", "to": D})
        state = body["input_remap"]
        self.assertEqual(state["generation"], g0 + 1)
        self.assertEqual(len(state["rules"]), 1)
        self.assertIs(state["rules"][0]["target_exists"], True)
        self.assertIsInstance(state["rules"][0]["added_at"], float)
        changed = self.events.named("input_remap_changed")
        self.assertEqual(changed, [{"pj": self.pj, "generation": g0 + 1, "reason": "added"}])

        status, body = self.render("fig.pdf")
        self.assertEqual(status, 200, body)

        # The other two derivations through the route.
        status, body = self.remap("POST", {"requested": "data/x.csv", "chosen": self.moved("E/x.csv"),
                                           "chosen_kind": "auto"})
        self.assertEqual(body["rule"], {"kind": "prefix", "from": "data", "to": os.path.join(self.root, "moved", "E")})
        status, body = self.remap("POST", {"requested": "data/x.csv", "chosen": self.moved("F/y.csv"),
                                           "chosen_kind": "file"})
        self.assertEqual(body["rule"], {"kind": "file", "from": "data/x.csv",
                                        "to": os.path.join(self.root, "moved", "F", "y.csv")})
        self.assertEqual(len(body["input_remap"]["rules"]), 3)
        for kind, frm in (("file", "data/x.csv"), ("prefix", "./data/")):
            status, body = self.remap("DELETE", {"kind": kind, "from": frm})
            self.assertEqual(status, 200, body)

        status, body = self.remap("DELETE", {"kind": "prefix", "from": ""})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["input_remap"]["rules"], [])
        removed = self.wait_events(lambda got: len([d for d in got if d["reason"] == "removed"]) >= 3)
        removed = [d for d in removed if d["reason"] == "removed"]
        self.assertEqual([d["generation"] for d in removed], [g0 + 4, g0 + 5, g0 + 6])
        status, body = self.remap("DELETE", {"kind": "prefix", "from": ""})
        self.assertEqual((status, body["code"], body["params"]), (400, "input_remap_rule_unknown", {"source": ""}))

        # Without the rule the data is missing again.
        status, body = self.render("fig.pdf")
        self.assertEqual((status, body["code"]), (500, "missing_input"), body)

    def test_stale_registrations_are_redone_from_the_next_build(self):
        before = self.registry()
        status, body = self.remap("POST", {"requested": "data/x.csv", "chosen": self.moved("D/data/x.csv"),
                                           "chosen_kind": "file"})
        self.assertEqual(status, 200, body)

        # A failed build removes nothing.
        status, body = self.render("broken.pdf")
        self.assertEqual(status, 500, body)
        self.assertEqual(self.registry()["broken.py"]["stems"], ["broken"])

        # A build that made no figure at all under the current rules: every
        # stem of the script goes.
        status, body = self.render("nothing.pdf")
        self.assertEqual(status, 500, body)
        self.assertIn(body["code"], ("no_figures_captured", "no_figures_captured_silent"), body)
        self.assertEqual(self.registry().get("nothing.py", {}).get("stems", []), [])

        # A build that made other figures: the stems it made, once.
        status, body = self.render("old.pdf")
        self.assertEqual(status, 500, body)
        self.assertEqual(self.registry()["renamed.py"]["stems"], ["fig2"])
        status, body = self.render("fig2.pdf")
        self.assertEqual(status, 200, body)
        self.assertEqual(self.registry()["renamed.py"]["stems"], ["fig2"])
        # Fresh registrations are left alone.
        self.assertEqual(self.registry()["fig.py"], before["fig.py"])


# Reads the data, then takes a while in its build.
SLOW_READS = """import time
import numpy as np
import matplotlib.pyplot as plt


def main():
    values = np.loadtxt("data/x.csv", delimiter=",")
    time.sleep(%s)
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot(values[:, 0], values[:, 1])
    fig.savefig("%s.pdf")
"""


def workers_of(script_path):
    """The pids of the worker processes that run this script."""
    return [pid for pid, argv, _ in live_processes() if b"--script" in argv and os.fsencode(script_path) in argv]


class RemapStopsOlderWork(RemapBase):
    """A change of the rules shuts the project's workers down, cancels its
    trial runs, and a result built under the older rules does not land."""
    FILES = {"fig.py": READS, "fig.pdf": b"%PDF-1.4\n",
             "slow.py": SLOW_READS % (4, "slow"), "slow.pdf": b"%PDF-1.4\n",
             "trial.py": SLOW_READS % (600, "trial")}
    REGISTRY = {"scripts": {
        "fig.py": {"entry": "main", "cost": "light", "stems": ["fig"]},
        "slow.py": {"entry": "main", "cost": "light", "stems": ["slow"]},
    }}

    def setUp(self):
        super().setUp()
        self.events = Events(self.engine.port, self.jar)
        self.addCleanup(self.events.close)
        status, body = self.remap("POST", {"requested": "data/x.csv", "chosen": self.moved("D/data/x.csv"),
                                           "chosen_kind": "file"})
        self.assertEqual(status, 200, body)

    def another_rule(self, name):
        # A file of another name: a file rule beside the prefix rule for data.
        status, body = self.remap("POST", {"requested": name + "/y.csv", "chosen": self.moved(name + "/z.csv"),
                                           "chosen_kind": "file"})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["rule"]["kind"], "file", body)
        return body["input_remap"]["generation"]

    def wait_for(self, what, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = what()
            if got:
                return got
            time.sleep(0.05)
        return what()

    def in_background(self, call):
        box = {}
        t = threading.Thread(target=lambda: box.setdefault("answer", call()))
        t.start()
        return t, box

    def test_workers_shut_down_and_trial_runs_cancelled(self):
        status, body = self.render("fig.pdf")
        self.assertEqual(status, 200, body)
        resident = workers_of(os.path.join(self.figs, "fig.py"))
        self.assertTrue(resident)
        trial, box = self.in_background(lambda: self.call("POST", "/api/registry/probe?pj=" + self.pj,
                                                          {"script": "trial.py"}, timeout=300))
        self.assertTrue(self.wait_for(lambda: workers_of(os.path.join(self.figs, "trial.py"))))

        generation = self.another_rule("G")
        told = {"pj": self.pj, "generation": generation, "reason": "added"}
        self.assertTrue(self.wait_for(lambda: told in self.events.named("input_remap_changed")))
        # The trial run (its script would sleep ten minutes) ends cancelled.
        trial.join(120)
        self.assertFalse(trial.is_alive())
        status, r = box["answer"]
        self.assertEqual(status, 200, r)
        self.assertEqual(r["error"]["code"], "execution_cancelled", r)
        self.assertFalse(r["registered"])
        self.assertNotIn("trial.py", self.registry())
        # Both workers are gone; the next render starts one under the new rules.
        self.assertEqual(self.wait_for(lambda: not workers_of(os.path.join(self.figs, "trial.py"))
                                       and not [p for p in resident if p in workers_of(os.path.join(self.figs, "fig.py"))]),
                         True)
        status, body = self.render("fig.pdf")
        self.assertEqual(status, 200, body)
        self.assertFalse(set(resident) & set(workers_of(os.path.join(self.figs, "fig.py"))))

    def test_a_render_built_under_older_rules_does_not_land(self):
        render, box = self.in_background(lambda: self.render("slow.pdf"))
        self.assertTrue(self.wait_for(lambda: workers_of(os.path.join(self.figs, "slow.py"))))
        time.sleep(1)
        self.another_rule("G")
        render.join(120)
        status, body = box["answer"]
        # Either the render was retried on a worker under the rules now in
        # force, or what it made under the older ones is refused as stale;
        # never a failure of the script.
        if status != 200:
            self.assertEqual((status, body.get("code"), body.get("retryable")), (409, "input_remap_changed", True), body)
            status, body = self.render("slow.pdf")
            self.assertEqual(status, 200, body)
        done = [d for d in self.events.named("render.done") if d.get("id") == "slow.pdf"]
        self.assertEqual(len(done), 1, done)


class RemapStopsOlderWorkSupervised(RemapStopsOlderWork):
    """The same through workers that quorvel-zudiruz owns."""
    SUPERVISED = True


class ScriptEdits(RemapBase):
    FILES = {"edit.py": LATIN1_CRLF, "edit.pdf": b"%PDF-1.4\n",
             "SHA256SUMS": "0000  edit.py\n"}
    REGISTRY = {"scripts": {"edit.py": {"entry": "main", "cost": "light", "stems": ["edit"]}}}

    def preview(self, headers=None):
        chosen = self.moved("D/data/x.csv")
        return self.post("/api/script-edit/input-path/preview",
                         {"script": "edit.py", "entry": "data/x.csv", "chosen": chosen, "chosen_kind": "file"},
                         {"Cookie": self.jar} if headers is None else headers)

    def test_preview_commit_restore(self):
        old = self.read("edit.py")
        D = os.path.join(self.root, "moved", "D")

        # Only the window may preview or commit.
        status, body = self.preview({"X-Quorvel-Auth": self.secret()})
        self.assertEqual((status, body["code"]), (403, "script_edit_needs_ui"), body)

        status, p = self.preview()
        self.assertEqual(status, 200, p)
        self.assertRegex(p["token"], r"^[A-Za-z0-9_-]{32}$")
        self.assertEqual(p["rule"], {"kind": "prefix", "from": "", "to": D})
        self.assertEqual(p["encoding"], "iso-8859-1")
        self.assertEqual(p["edits"], [{"line": 8, "before": '"data/x.csv"', "after": '"%s/data/x.csv"' % D,
                                       "value_before": "data/x.csv", "value_after": D + "/data/x.csv"}])
        self.assertEqual(p["skipped"], [{"line": 9, "value": "data/x.csv", "reason": "fstring"}])
        self.assertEqual([r["line"] for r in p["rows"]], [8])
        self.assertIn("café", p["rows"][0]["after"])
        self.assertIsNone(p["git"])
        self.assertEqual(p["checksums"], ["SHA256SUMS"])
        self.assertEqual(set(p["backups"]), {"project", "mirror"})
        self.assertEqual(self.read("edit.py"), old, "a preview writes nothing")

        status, body = self.post("/api/script-edit/commit", {"token": p["token"]}, {"X-Quorvel-Auth": self.secret()})
        self.assertEqual((status, body["code"]), (403, "script_edit_needs_ui"), body)
        self.assertEqual(self.read("edit.py"), old)

        status, c = self.post("/api/script-edit/commit", {"token": p["token"]}, {"Cookie": self.jar})
        self.assertEqual(status, 200, c)
        self.assertIs(c["durable"], True)
        new = self.read("edit.py")
        self.assertEqual(new, old.replace(b'"data/x.csv"', ('"%s/data/x.csv"' % D).encode("latin-1"), 1))
        self.assertEqual(new.count(b"\r\n"), old.count(b"\r\n"))
        self.assertEqual(sha256(new), c["backup"]["after"]["sha256"])
        # Plain Python compiles the new bytes, and the engine reads the data.
        subprocess.run([PYTHON, "-c", "import sys; compile(open(sys.argv[1], 'rb').read(), 'edit.py', 'exec')",
                        os.path.join(self.figs, "edit.py")], check=True, timeout=60)
        status, body = self.render("edit.pdf")
        self.assertEqual(status, 200, body)

        status, body = self.post("/api/script-edit/commit", {"token": p["token"]}, {"Cookie": self.jar})
        self.assertEqual((status, body["code"]), (409, "script_edit_token_invalid"), body)

        # A script changed after its preview is not written.
        with open(os.path.join(self.figs, "edit.py"), "wb") as f:
            f.write(old)
        status, p2 = self.preview()
        self.assertEqual(status, 200, p2)
        with open(os.path.join(self.figs, "edit.py"), "ab") as f:
            f.write(b"\r\n# touched\r\n")
        touched = self.read("edit.py")
        status, body = self.post("/api/script-edit/commit", {"token": p2["token"]}, {"Cookie": self.jar})
        self.assertEqual((status, body["code"]), (409, "script_changed_since_preview"), body)
        self.assertEqual(self.read("edit.py"), touched)

        # The backups, newest first, with their state against the disk.
        with open(os.path.join(self.figs, "edit.py"), "wb") as f:
            f.write(new)
        status, listing = self.call("GET", "/api/script-backups?script=edit.py&pj=" + self.pj)
        self.assertEqual(status, 200, listing)
        backups = listing["backups"]
        self.assertEqual(len(backups), 1)
        b = backups[0]
        self.assertEqual((b["state"], b["current_sha256"], b["undoable"]), ("current", sha256(new), False))
        for place in (os.path.join(self.figs, "quorvelfile", "script-backups", b["id"]),
                      os.path.join(self.data_dir, "script_backups", self.pj, b["id"])):
            self.assertEqual(subprocess.run(["cmp", os.path.join(place, "original.py"),
                                             "/dev/stdin"], input=old).returncode, 0, place)

        status, body = self.post("/api/script-backups/restore",
                                 {"backup_id": b["id"], "mode": "full", "expected_sha256": sha256(b"other")},
                                 {"Cookie": self.jar})
        self.assertEqual((status, body["code"]), (409, "script_restore_stale"), body)
        status, body = self.post("/api/script-backups/restore",
                                 {"backup_id": b["id"], "mode": "full", "expected_sha256": sha256(new)},
                                 {"Cookie": self.jar})
        self.assertEqual(status, 200, body)
        self.assertEqual(subprocess.run(["cmp", os.path.join(self.figs, "edit.py"), "/dev/stdin"],
                                        input=old).returncode, 0)

    def test_a_link_on_the_backup_way_is_refused(self):
        old = self.read("edit.py")
        elsewhere = os.path.join(self.root, "elsewhere")
        os.makedirs(elsewhere)
        os.makedirs(os.path.join(self.figs, "quorvelfile"), exist_ok=True)
        os.symlink(elsewhere, os.path.join(self.figs, "quorvelfile", "script-backups"))
        status, p = self.preview()
        self.assertEqual(status, 200, p)
        status, body = self.post("/api/script-edit/commit", {"token": p["token"]}, {"Cookie": self.jar})
        self.assertEqual((status, body["code"]), (409, "script_backup_unsafe"), body)
        self.assertEqual(self.read("edit.py"), old)
        self.assertEqual(os.listdir(elsewhere), [])

    def test_kill_during_commits_leaves_old_or_new_bytes(self):
        # A large script so that a commit takes a while to write.
        filler = b"".join(b"# %06d padding padding padding padding padding padding\r\n" % i for i in range(60000))
        old = LATIN1_CRLF.replace(b"def main():", filler + b"def main():")
        with open(os.path.join(self.figs, "edit.py"), "wb") as f:
            f.write(old)
        D = os.path.join(self.root, "moved", "D")
        new = old.replace(b'"data/x.csv"', ('"%s/data/x.csv"' % D).encode("latin-1"), 1)
        # How long one commit takes here, so that the kills fall across it.
        status, p = self.preview()
        self.assertEqual(status, 200, p)
        started = time.monotonic()
        status, body = self.post("/api/script-edit/commit", {"token": p["token"]}, {"Cookie": self.jar})
        took = time.monotonic() - started
        self.assertEqual((status, self.read("edit.py")), (200, new), body)
        with open(os.path.join(self.figs, "edit.py"), "wb") as f:
            f.write(old)
        rng = random.Random(66)
        for round_ in range(8):
            status, p = self.preview()
            self.assertEqual(status, 200, p)
            sender = threading.Thread(target=lambda: self._commit_quietly(p["token"]))
            sender.start()
            time.sleep(rng.uniform(0, took * 1.2))
            self.engine.proc.send_signal(signal.SIGKILL)
            self.engine.proc.wait(30)
            sender.join(60)
            now = self.read("edit.py")
            self.assertIn(now, (old, new), "round %d: the script is neither the old nor the new bytes" % round_)
            # At most a writer's temporary file is left beside it.
            for name in os.listdir(self.figs):
                if name.startswith("edit.py") and name != "edit.py":
                    self.assertRegex(name, r"^edit\.py\.\d+\.\d+\.tmp$")
            # Back to the old bytes for the next round, on a fresh engine.
            with open(os.path.join(self.figs, "edit.py"), "wb") as f:
                f.write(old)
            self.start_engine()
        # Every backup that was written is whole and lists.
        status, listing = self.call("GET", "/api/script-backups?script=edit.py&pj=" + self.pj)
        self.assertEqual(status, 200, listing)
        for b in listing["backups"]:
            self.assertEqual(b["before"]["sha256"], sha256(old))
            self.assertIn(b["state"], ("before", "current", "changed"))
        # A stamp folder is there whole or not at all, in both places; what a
        # killed writer left has a temporary name.
        places = [os.path.join(self.figs, "quorvelfile", "script-backups"),
                  os.path.join(self.data_dir, "script_backups", self.pj)]
        leftovers = []
        for place in places:
            for slug in os.listdir(place) if os.path.isdir(place) else []:
                for name in os.listdir(os.path.join(place, slug)):
                    folder = os.path.join(place, slug, name)
                    if re.match(r"^.+\.\d+\.\d+\.tmp$", name):
                        leftovers.append(folder)
                        continue
                    self.assertEqual(sorted(os.listdir(folder)), ["meta.json", "original.py"], folder)
        leftovers += [os.path.join(self.figs, n) for n in os.listdir(self.figs)
                      if re.match(r"^edit\.py\.\d+\.\d+\.tmp$", n)]
        # Once they are old enough, the next backup's writer sweeps them.
        long_ago = time.time() - 7200
        for path in leftovers:
            os.utime(path, (long_ago, long_ago))
        with open(os.path.join(self.figs, "edit.py"), "wb") as f:
            f.write(old)
        status, p = self.preview()
        self.assertEqual(status, 200, p)
        status, body = self.post("/api/script-edit/commit", {"token": p["token"]}, {"Cookie": self.jar})
        self.assertEqual(status, 200, body)
        for path in leftovers:
            self.assertFalse(os.path.exists(path), path)

    def test_what_killed_commits_left_is_gone_after_the_next_opening(self):
        filler = b"".join(b"# %06d padding padding padding padding padding padding\r\n" % i for i in range(60000))
        old = LATIN1_CRLF.replace(b"def main():", filler + b"def main():")
        places = [os.path.join(self.figs, "quorvelfile", "script-backups"),
                  os.path.join(self.data_dir, "script_backups", self.pj)]
        tmp_name = re.compile(r"^.+\.\d+\.\d+\.tmp$")

        def leftovers():
            found = [os.path.join(self.figs, n) for n in os.listdir(self.figs) if tmp_name.match(n)]
            for place in places:
                for slug in os.listdir(place) if os.path.isdir(place) else []:
                    found += [os.path.join(place, slug, n) for n in os.listdir(os.path.join(place, slug))
                              if tmp_name.match(n)]
            return found

        # One whole commit first, so that the script has its backups.
        with open(os.path.join(self.figs, "edit.py"), "wb") as f:
            f.write(old)
        status, p = self.preview()
        self.assertEqual(status, 200, p)
        started = time.monotonic()
        status, body = self.post("/api/script-edit/commit", {"token": p["token"]}, {"Cookie": self.jar})
        took = time.monotonic() - started
        self.assertEqual(status, 200, body)
        rng = random.Random(121)
        left = []
        for round_ in range(6):
            with open(os.path.join(self.figs, "edit.py"), "wb") as f:
                f.write(old)
            status, p = self.preview()
            self.assertEqual(status, 200, p)
            sender = threading.Thread(target=lambda: self._commit_quietly(p["token"]))
            sender.start()
            time.sleep(rng.uniform(0, took * 1.2))
            self.engine.proc.send_signal(signal.SIGKILL)
            self.engine.proc.wait(30)
            sender.join(60)
            left = leftovers()
            if left:
                break
            self.start_engine()
        # A writer that is gone and whose files are older than a write in
        # flight from another machine could be: the ages are set back, since
        # a restart here follows the kill at once.
        dead = subprocess.Popen(["/bin/true"])
        dead.wait()
        planted = [os.path.join(self.figs, "edit.py.%d.1.tmp" % dead.pid),
                   os.path.join(places[0], sorted(os.listdir(places[0]))[0], "0101_000000.%d.1.tmp" % dead.pid)]
        with open(planted[0], "wb") as f:
            f.write(old[:1000])
        os.makedirs(planted[1])
        with open(os.path.join(planted[1], "original.py"), "wb") as f:
            f.write(old[:1000])
        a_minute_ago = time.time() - 60
        for path in left + planted:
            os.utime(path, (a_minute_ago, a_minute_ago))
        if self.engine.proc.poll() is not None:
            self.start_engine()
        else:
            self.engine.stop()
            self.start_engine()
        # The opening swept them, with no commit since.
        self.assertEqual(leftovers(), [])
        for path in left + planted:
            self.assertFalse(os.path.exists(path), path)
        # A file of the same shape beside another file stays.
        other = os.path.join(self.figs, "notes.txt.%d.1.tmp" % dead.pid)
        with open(other, "w") as f:
            f.write("mine")
        os.utime(other, (a_minute_ago, a_minute_ago))
        self.engine.stop()
        self.start_engine()
        self.assertTrue(os.path.exists(other))

    def test_each_place_keeps_the_pristine_backup_and_the_20_newest(self):
        old = self.read("edit.py")
        for round_ in range(12):
            status, p = self.preview()
            self.assertEqual(status, 200, p)
            status, c = self.post("/api/script-edit/commit", {"token": p["token"]}, {"Cookie": self.jar})
            self.assertEqual(status, 200, c)
            self.assertIs(c["backup"]["pristine"], round_ == 0)
            restore = {"backup_id": c["backup"]["id"], "expected_sha256": sha256(self.read("edit.py"))}
            if round_ == 0:
                # Only the window may restore.
                status, body = self.post("/api/script-backups/restore", restore, {"X-Quorvel-Auth": self.secret()})
                self.assertEqual((status, body["code"]), (403, "script_edit_needs_ui"), body)
            status, body = self.post("/api/script-backups/restore", restore, {"Cookie": self.jar})
            self.assertEqual(status, 200, body)
            self.assertEqual(self.read("edit.py"), old)
        status, listing = self.call("GET", "/api/script-backups?pj=" + self.pj)
        self.assertEqual(status, 200, listing)
        self.assertIsNone(listing["script"])
        backups = listing["backups"]
        self.assertEqual(len(backups), 21)
        created = [b["created"] for b in backups]
        self.assertEqual(created, sorted(created, reverse=True))
        pristine = [b for b in backups if b["pristine"]]
        self.assertEqual(len(pristine), 1)
        self.assertEqual(pristine[0]["kind"], "input_path")
        slug = pristine[0]["id"].split("/")[0]
        for base in (os.path.join(self.figs, "quorvelfile", "script-backups", slug),
                     os.path.join(self.data_dir, "script_backups", self.pj, slug)):
            self.assertEqual(sorted(os.listdir(base)), sorted(b["id"].split("/")[1] for b in backups), base)
            self.assertEqual(subprocess.run(["cmp", os.path.join(base, pristine[0]["id"].split("/")[1], "original.py"),
                                             "/dev/stdin"], input=old).returncode, 0, base)

    def test_git_state_of_a_tracked_script(self):
        def git(*args):
            subprocess.run(["git", "-C", self.figs, "-c", "user.name=t", "-c", "user.email=t@example.org", *args],
                           check=True, capture_output=True, timeout=60, env=self.env)
        git("init", "-q")
        git("add", "edit.py")
        git("commit", "-q", "-m", "first")
        status, p = self.preview()
        self.assertEqual(status, 200, p)
        self.assertEqual(p["git"], {"tracked": True, "dirty": False})
        events = Events(self.engine.port, self.jar)
        self.addCleanup(events.close)
        status, c = self.post("/api/script-edit/commit", {"token": p["token"]}, {"Cookie": self.jar})
        self.assertEqual(status, 200, c)
        self.assertEqual(c["backup"]["git"], {"tracked": True, "dirty": False})
        # The windows hear of the new version once: from the route, not again
        # from the project's watcher (which polls every 2 s).
        time.sleep(5)
        changed = [d for d in events.named("panel.file_changed") if "edit.py" in d.get("scripts", [])]
        self.assertEqual(len(changed), 1, changed)
        self.assertEqual((changed[0]["pj"], changed[0]["reason"], changed[0]["stems"]), (self.pj, "watcher", ["edit"]))
        # The edited script is now a change git has not seen.
        with open(os.path.join(self.figs, "edit.py"), "wb") as f:
            f.write(LATIN1_CRLF + b"\r\n# more\r\n")
        status, p = self.preview()
        self.assertEqual(status, 200, p)
        self.assertEqual(p["git"], {"tracked": True, "dirty": True})

    def _commit_quietly(self, token):
        try:
            self.post("/api/script-edit/commit", {"token": token}, {"Cookie": self.jar})
        except (OSError, ValueError):
            pass


class ScriptEditsTwoEngines(RemapBase):
    """Two engines with their own configuration and data folders on one
    figures folder: of two confirmed edits of one script committed at the
    same moment, one lands and the other is refused, never both answered
    200 with one of them overwritten."""
    FILES = ScriptEdits.FILES
    REGISTRY = ScriptEdits.REGISTRY

    def second_engine(self):
        from engine import Engine
        env = dict(self.env)
        env["QUORVEL_CONFIG_DIR"] = os.path.join(self.root, "config2")
        env["QUORVEL_DATA_DIR"] = os.path.join(self.root, "data2")
        other = Engine(env).wait_ready()
        self.addCleanup(other.stop)
        jar = other.sign_in()
        status, body, _ = other.json("POST", "/api/projects/open", body={"path": self.figs},
                                     headers={"Cookie": jar}, timeout=120)
        self.assertEqual(status, 200, body)
        return other, jar, body["id"]

    def test_two_engines_never_both_commit(self):
        filler = b"".join(b"# %06d padding padding padding padding padding padding\r\n" % i for i in range(30000))
        old = LATIN1_CRLF.replace(b"def main():", filler + b"def main():")
        other, other_jar, other_pj = self.second_engine()
        engines = [(self.engine, self.jar, self.pj), (other, other_jar, other_pj)]
        for round_ in range(6):
            with open(os.path.join(self.figs, "edit.py"), "wb") as f:
                f.write(old)
            tokens = []
            for i, (eng, jar, pj) in enumerate(engines):
                chosen = self.moved("E%d/data/x.csv" % i)
                status, p, _ = eng.json("POST", "/api/script-edit/input-path/preview?pj=" + pj,
                                        body={"script": "edit.py", "entry": "data/x.csv", "chosen": chosen,
                                              "chosen_kind": "file"}, headers={"Cookie": jar}, timeout=120)
                self.assertEqual(status, 200, p)
                tokens.append(p["token"])
            answers = [None, None]
            start = threading.Barrier(2)

            def commit(i):
                eng, jar, pj = engines[i]
                start.wait()
                status, body, _ = eng.json("POST", "/api/script-edit/commit?pj=" + pj, body={"token": tokens[i]},
                                           headers={"Cookie": jar}, timeout=120)
                answers[i] = (status, body)

            threads = [threading.Thread(target=commit, args=(i,)) for i in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(150)
            statuses = sorted(a[0] for a in answers)
            self.assertEqual(statuses, [200, 409], "round %d: %r" % (round_, answers))
            loser = next(a[1] for a in answers if a[0] == 409)
            self.assertEqual(loser["code"], "script_changed_since_preview", loser)
            winner = next(i for i, a in enumerate(answers) if a[0] == 200)
            self.assertEqual(sha256(self.read("edit.py")), answers[winner][1]["backup"]["after"]["sha256"])


class HangingGit(RemapBase):
    FILES = {"edit.py": LATIN1_CRLF}

    def before_engine(self):
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.pids = os.path.join(self.root, "git-pids")
        with open(os.path.join(self.bin, "git"), "w") as f:
            f.write("#!/bin/sh\nsleep 1000 &\necho $$ $! > '%s'\nexec sleep 1000\n" % self.pids)
        os.chmod(os.path.join(self.bin, "git"), 0o755)
        self.env["PATH"] = self.bin + os.pathsep + self.env.get("PATH", "/usr/bin:/bin")

    def test_the_preview_waits_for_git_only_so_long(self):
        chosen = self.moved("D/data/x.csv")
        status, p = self.post("/api/script-edit/input-path/preview",
                              {"script": "edit.py", "entry": "data/x.csv", "chosen": chosen, "chosen_kind": "file"},
                              {"Cookie": self.jar})
        self.assertEqual(status, 200, p)
        self.assertIsNone(p["git"])
        with open(self.pids) as f:
            pids = [int(x) for x in f.read().split()]
        self.assertEqual(len(pids), 2)

        def state_of(pid):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0]
            except FileNotFoundError:
                return None

        # Both were sent SIGKILL before the answer; on a busy machine the
        # kernel may take a moment to finish them off.
        for pid in pids:
            deadline = time.monotonic() + 20
            while state_of(pid) not in (None, "Z") and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIn(state_of(pid), (None, "Z"), "git stand-in %d still runs" % pid)


if __name__ == "__main__":
    unittest.main()
