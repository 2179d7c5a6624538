"""The native plan road of a preparation session started from the desktop
window (the engine as the window's sidecar): the user's own Python runs as
a desktop-owned process group, its figures are registered, cached and
rendered by the live session, and the app ends it; a run whose figure
another script holds is let go to its end. Its launch record: a
script that reads a data file succeeds and leaves the native launch record
with the inputs the script was observed to read, and the next routed plan
of the script follows that record while the inputs still hold. A run that
stops at show() is recorded before its inputs are known; they are filled
in when the script has finished and its figures are built again."""
import glob
import hashlib
import json
import os
import subprocess

import native_session_test
import render_test
from prep_retries_test import SidecarCase

text_elements = render_test.RenderRouteTest.text_elements

# Reads a project data file and draws it; no show(): the script finishes
# before the figures are built.
READS = '''import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
with open("data.csv") as f:
    values = [float(v) for v in f.read().split()]
fig, ax = plt.subplots()
ax.plot(values)
ax.set_title("reads")
# A name only the run can tell: static discovery never registers it.
fig.savefig("native_%d.png" % len(values))
'''

# The same, standing at show() while its figures are built.
SHOWS = '''import matplotlib.pyplot as plt
with open("data.csv") as f:
    values = [float(v) for v in f.read().split()]
fig, ax = plt.subplots()
ax.bar(range(len(values)), values)
fig.savefig("shows.png")
plt.show()
'''

# Draws under a name its argument gives.
ARGS = '''import sys
import matplotlib.pyplot as plt
with open("data.csv") as f:
    values = [float(v) for v in f.read().split()]
plt.plot(values)
plt.savefig("argv_%s.png" % sys.argv[1])
'''

DATA = "1 3 2 5\n"


def group(pgid):
    """The processes of a process group, by pgrep."""
    r = subprocess.run(["pgrep", "-g", str(pgid)], capture_output=True, text=True)
    return r.stdout.split()


def cache_dir(case, asset):
    """The runtime figure cache folder of an asset of the case's project."""
    identity = os.path.realpath(case.figs)
    slug = hashlib.sha256((identity + "|" + asset).encode()).hexdigest()[:24]
    return os.path.join(case.data_dir, "cache", "runtime", slug)


class NativeLaunchRecord(SidecarCase):
    FILES = {"reads.py": READS, "shows.py": SHOWS, "args.py": ARGS, "data.csv": DATA}
    wait_state = native_session_test.NativeSessionTest.wait_state

    # ------------------------------------------------------------ helpers

    def launches(self):
        """The launch records of the run-configuration store, read with
        Python's own json module."""
        stores = glob.glob(os.path.join(self.data_dir, "runconfigs", "*.json"))
        self.assertEqual(len(stores), 1, stores)
        with open(stores[0], encoding="utf-8") as f:
            return json.load(f).get("launches", {})

    def digest(self, name, algo="sha256"):
        with open(os.path.join(self.figs, name), "rb") as f:
            return hashlib.new(algo, f.read()).hexdigest()

    def run_native(self, script, **extra):
        rep = self.session(script, execution="native", **extra)
        self.assertEqual(rep["phase"], "ready_to_run", rep)
        status, data = self.claim(rep, "run")
        self.assertEqual(status, 202, data)
        rep = self.settle(rep["session_id"])
        hist = rep["attempt_history"]
        self.assertEqual([(h["profile"], h["outcome"]) for h in hist], [("native", "succeeded")], hist)
        self.assertEqual((rep["phase"], rep["outcome"]["kind"]), ("completed", "succeeded"), rep)
        return rep

    def owned_session(self, script):
        status, got = self.call("GET", "/api/native/sessions?project_root=" + self.figs)
        self.assertEqual(status, 200, got)
        found = [s for s in got["sessions"] if s["owner"] == "desktop" and s["target_display"] == script]
        self.assertEqual(len(found), 1, got)
        return found[0]

    def routed(self, script):
        """The route of a fresh automatic plan of the script."""
        rep = self.session(script)
        return rep["plan"]["route"]

    # -------------------------------------------------------------- tests

    def test_the_native_plan_road_from_the_desktop_window(self):
        rep = self.run_native("reads.py")
        ctx = rep["plan"]["launch_context"]
        self.assertEqual((ctx["profile"], ctx["cwd_origin"], ctx["write_mode"], ctx["owner"], ctx["stdin"]),
                         ("native", "desktop.cwd", "unrestricted", "desktop", "bridge"))
        receipt = rep["result"]["receipt"]
        self.assertEqual((receipt["profile"], receipt["spec"]["owner"]), ("native", "desktop"))
        self.assertEqual(rep["facts"], {"execution_finished": True, "figure_captured": True})
        self.assertEqual([d["stem"] for d in rep["captured"]], ["native_4"])
        asset = rep["captured"][0]["asset_id"]
        self.assertEqual(asset, "runtime:reads.py#native_4")
        with open(os.path.join(self.figs, "quorvel_registry.json"), encoding="utf-8") as f:
            registry = json.dumps(json.load(f))
        self.assertIn("native_4", registry)

        # The run is the desktop's own process group, standing at its end.
        session = self.owned_session("reads.py")
        self.assertEqual((session["state"], session["barrier_reason"]), ("barrier", "end"), session)
        pgid = session["process_pid"]
        self.assertIn(str(pgid), group(pgid))
        # Its figure is in the runtime cache and renders through the session.
        self.assertTrue(os.path.isfile(os.path.join(cache_dir(self, asset), "preview.svg")))
        status, drawn = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": asset, "patches": []})
        self.assertEqual(status, 200, drawn)
        self.assertIn("reads", [t for _, t in text_elements(drawn["manifest"])])

        # The app ends the run it started: confirmed once the group is empty.
        status, cancelled = self.call("POST", "/api/native/sessions/%s/cancel" % session["session_id"])
        self.assertEqual(status, 200, cancelled)
        self.assertTrue(cancelled["confirmed"], cancelled)
        self.assertEqual(group(pgid), [])
        status, offline = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": asset, "patches": []})
        self.assertEqual((status, offline["code"]), (409, "native_session_offline"))

    def test_a_finished_native_run_records_what_it_read(self):
        self.run_native("reads.py")
        rec = self.launches()["reads.py"]
        self.assertEqual((rec["version"], rec["profile"]), (2, "native"))
        self.assertRegex(rec["launch_id"], r"^prep-[0-9a-f]{32}$")
        self.assertEqual(self.owned_session("reads.py")["launch_id"], rec["launch_id"])
        self.assertEqual(rec["source"], {"script_sha1": self.digest("reads.py", "sha1"),
                                         "basis": {"data.csv": self.digest("data.csv")},
                                         "basis_observed": True})
        self.assertTrue(os.path.isabs(rec["interpreter"]["path"]))
        self.assertEqual(rec["launcher"], {"kind": "direct"})
        self.assertIsNone(rec["run_config"])
        self.assertIn(rec["cwd_mode"], ("sandbox", "project", "project_root"))
        # No argument value, environment or answer is kept.
        self.assertEqual(sorted(rec), sorted(["version", "profile", "recorded_at", "launch_id", "interpreter",
                                              "launcher", "env_state", "cwd_mode", "run_config", "run_sensitive",
                                              "source", "binding_revision"]))

        # The next automatic plan follows the last success while what it
        # read still holds...
        route = self.routed("reads.py")
        self.assertEqual((route["execution"], route["reason"]), ("native", "previous_successful_profile"), route)
        # ...and no longer once the data file changed.
        with open(os.path.join(self.figs, "data.csv"), "w") as f:
            f.write("9 9 9\n")
        route = self.routed("reads.py")
        self.assertNotEqual(route["reason"], "previous_successful_profile", route)

    def test_the_arguments_of_a_native_success_are_reused_while_its_inputs_hold(self):
        rep = self.run_native("args.py", argv=["lab"])
        self.assertEqual([d["stem"] for d in rep["captured"]], ["argv_lab"])
        rec = self.launches()["args.py"]
        self.assertRegex(rec["run_config"], r"^rc_[0-9a-f]{12}$")
        self.assertFalse(rec["run_sensitive"])
        self.assertTrue(rec["source"]["basis_observed"])
        # Asked to reuse the last success without arguments: its run
        # configuration, and the route it succeeded with.
        again = self.session("args.py", reuse_last_success=True)
        self.assertEqual(again["plan"]["launch_context"]["run_config"], rec["run_config"])
        self.assertEqual(again["plan"]["route"]["reason"], "previous_successful_profile")
        # A file it read changed: nothing is reused.
        with open(os.path.join(self.figs, "data.csv"), "w") as f:
            f.write("7 7\n")
        fresh = self.session("args.py", reuse_last_success=True, execution="safe")
        self.assertNotIn("run_config", fresh["plan"]["launch_context"])
        self.assertNotIn("run_config", fresh["plan"])

    def test_a_run_recorded_at_show_gains_its_inputs_when_it_finishes(self):
        self.run_native("shows.py")
        rec = self.launches()["shows.py"]
        self.assertEqual(rec["profile"], "native")
        self.assertEqual((rec["source"]["basis"], rec["source"]["basis_observed"]), ({}, False))
        # Unobserved inputs do not steer the route.
        route = self.routed("shows.py")
        self.assertNotEqual(route["reason"], "previous_successful_profile", route)

        # The user lets the script go on; at its end its figures are built
        # again and the observation completes the record of this launch.
        session = self.owned_session("shows.py")
        self.assertEqual((session["state"], session["launch_id"]), ("barrier", rec["launch_id"]))
        sid = session["session_id"]
        status, cont = self.call("POST", "/api/native/sessions/%s/continue" % sid)
        self.assertEqual(status, 200, cont)
        session = self.wait_state(sid, ("barrier", "ended", "failed"))
        self.assertEqual(session["state"], "barrier", session)
        status, built = self.call("POST", "/api/native/sessions/%s/build" % sid)
        self.assertEqual(status, 200, built)
        done = self.launches()["shows.py"]
        self.assertEqual(done["launch_id"], rec["launch_id"])
        self.assertEqual(done["source"], {"script_sha1": self.digest("shows.py", "sha1"),
                                          "basis": {"data.csv": self.digest("data.csv")},
                                          "basis_observed": True})
        route = self.routed("shows.py")
        self.assertEqual((route["execution"], route["reason"]), ("native", "previous_successful_profile"), route)

        status, cont = self.call("POST", "/api/native/sessions/%s/continue" % sid)
        self.assertEqual(status, 200, cont)
        session = self.wait_state(sid, ("ended", "failed", "detached"))
        self.assertEqual((session["state"], session["exit_code"]), ("ended", 0), session)



# Says why on standard error and exits with 3, drawing nothing.
EXITS = """import sys
sys.stderr.write("dose table has no rows\\n")
raise SystemExit(3)
"""


class NativeRunExits(SidecarCase):
    """A native run whose script exits with a status of its own is reported
    as the safe road reports it: the code, the status and the end of what
    the script wrote on standard error."""
    FILES = {"exits.py": EXITS}

    def test_a_native_run_that_exits_non_zero_is_a_failure_with_its_status_and_stderr(self):
        rep = self.session("exits.py", execution="native")
        self.assertEqual(rep["phase"], "ready_to_run", rep)
        status, data = self.claim(rep, "run")
        self.assertEqual(status, 202, data)
        rep = self.settle(rep["session_id"])
        hist = rep["attempt_history"]
        self.assertEqual([(h["profile"], h["outcome"], h["code"]) for h in hist],
                         [("native", "failed", "script_exited")], hist)
        self.assertEqual((rep["outcome"]["kind"], rep["outcome"]["code"]), ("failed", "script_exited"), rep["outcome"])
        error = rep["result"]["error"]
        self.assertEqual(error["code"], "script_exited")
        self.assertIn("3", error["message"])
        self.assertIn("dose table has no rows", error["traceback"])
        # The run's own session ended with the script's status; nothing of
        # its process group is left.
        status, got = self.call("GET", "/api/native/sessions?project_root=" + self.figs)
        self.assertEqual(status, 200, got)
        [session] = [s for s in got["sessions"] if s["target_display"] == "exits.py"]
        self.assertEqual((session["state"], session["exit_code"], session["cancelled"]), ("ended", 3, False), session)
        self.assertEqual(group(session["process_pid"]), [])


# Another script already holds the stem the native run draws.
OTHER = '''import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
plt.plot([1, 2])
plt.savefig("native_4.png")
'''


class NativeStemTaken(SidecarCase):
    """Another script holds the stem (static discovery found it there): the
    run's figure is registered under an alias, and the live session, whose
    routes name the stem the registry does not, lets its script end."""
    FILES = {"reads.py": READS, "other.py": OTHER, "data.csv": DATA}
    OUTCOME = ("completed", "succeeded")

    def registered(self):
        with open(os.path.join(self.figs, "quorvel_registry.json"), encoding="utf-8") as f:
            scripts = json.load(f)["scripts"]
        self.assertEqual(scripts["other.py"]["stems"], ["native_4"])
        self.assertEqual(scripts["reads.py"]["stem_aliases"], {"native_4": "native_4@reads"})

    def test_a_run_whose_figures_are_renamed_or_refused_is_ended(self):
        rep = self.session("reads.py", execution="native")
        status, data = self.claim(rep, "run")
        self.assertEqual(status, 202, data)
        rep = self.settle(rep["session_id"])
        self.assertEqual((rep["phase"], rep["outcome"]["kind"]), self.OUTCOME, rep)
        self.registered()
        status, got = self.call("GET", "/api/native/sessions?project_root=" + self.figs)
        self.assertEqual(status, 200, got)
        [session] = got["sessions"]
        # Released, not killed: the script ran to its own end.
        self.assertEqual((session["state"], session["exit_code"], session["cancelled"]), ("ended", 0, False), session)
        self.assertEqual(group(session["process_pid"]), [])
        for asset in ("runtime:reads.py#native_4", "runtime:reads.py#native_4@reads"):
            self.assertFalse(os.path.exists(cache_dir(self, asset)), asset)


class NativeStemTakenSameFile(NativeStemTaken):
    """The other script owns the very file the run wrote: nothing is
    registered and the session ends all the same."""
    REGISTRY = {"scripts": {"other.py": {"entry": "main", "cost": "light", "stems": ["native_4"],
                                         "artifacts": {"native_4.png": "native_4"}}}}
    OUTCOME = ("partial", "failed")

    def registered(self):
        with open(os.path.join(self.figs, "quorvel_registry.json"), encoding="utf-8") as f:
            scripts = json.load(f)["scripts"]
        self.assertNotIn("reads.py", scripts)
