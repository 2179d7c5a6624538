"""The user's road through the desktop window with the real engine and real
scripts, on a virtual display: `quorvel-cli run` with no window open starts
the shell on the run's approval; `--open --stem` opens the figure's editor
and a second launch (`quorvel-cli open --desktop`) another one, whose
render the command then hears of; `--pick-script` opens the script's
picker; the page's own window buttons close the window, asking first when
edits are unsaved; the next start after a kill tells how the last one
ended; a menu pick opens the page's diagnostics, and the language picked
on the page becomes the menu's; scripts dropped on the window from a
drag source open their folder or are offered for conversion. The page is driven
through the accessibility bus, as assistive tools drive it. Run under
xvfb_session.py and dbus-run-session."""
import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from shellharness import (BUILD, PATIENCE, SHELL, accessible_tree, buttons, choose, drag, end_processes_of, keys,
                          menu_labels, press, screenshot, shows_text, tell_shell_output_on_failure, wait_until)

CLI = os.path.join(BUILD, "quorvel-cli")
PYTHON = "/usr/bin/python3"

HEAD = """import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
"""

GROWTH = HEAD + """
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 2, 4, 8])
ax.set_title("growth")
fig.savefig("growth.pdf")
"""

TWO = HEAD + """
for name in ("left", "right"):
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([1, 2])
    ax.set_title(name)
    fig.savefig(name + ".pdf")
"""

WAVE = """import argparse
""" + HEAD + """
parser = argparse.ArgumentParser()
parser.add_argument("--freq", type=float, default=1.0)
args = parser.parse_args()
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, 1, 2], [0, args.freq, 0])
ax.set_title("%g Hz" % args.freq)
plt.show()
"""


# The shell this suite runs is a link of its own to the built program,
# beside it (where the shell finds its engine). The other window suites run
# the program at the same time on the machine, and a hand-off that finds a
# shell of the same program running takes the new one for a stuck
# forwarder and ends it; neither must this suite's clean-up end theirs.
APP = os.path.join(BUILD, ".quorvel-desktop-road-%d" % os.getpid())


def setUpModule():
    os.link(SHELL, APP)


def tearDownModule():
    os.remove(APP)


def shell_pids(home):
    """The processes running this suite's shell for the test whose HOME is
    `home`."""
    out = []
    mine = b"HOME=" + os.fsencode(home)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) != APP:
                    continue
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if mine in f.read().split(b"\0"):
                        out.append(int(entry))
            except OSError:
                continue
    return out


def app_menu():
    """The entries of the shell's menu now shown (the page's language
    chooser shows its two options as menu items too)."""
    return [label for label in menu_labels() if label not in ("中文", "English")]


class ShellRoadTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quorvel-shell-road-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(end_processes_of, self.root)  # runs first
        home = os.path.join(self.root, "home")
        os.makedirs(home)
        env = dict(os.environ)
        for key in ("XDG_RUNTIME_DIR", "QUORVEL_SIDECAR_ARGS", "QUORVEL_CLI_EXE", "QUORVEL_SIDECAR_EXE",
                    "QUORVEL_WORKER_PYTHON", "ZR_WORKER_PYTHON"):
            env.pop(key, None)
        env.update(XDG_CONFIG_HOME=os.path.join(self.root, "config"), XDG_DATA_HOME=os.path.join(self.root, "data"),
                   HOME=home, TMPDIR=os.path.join(self.root, "tmp"), QUORVEL_CONFIG_DIR=os.path.join(self.root, "qconfig"),
                   QUORVEL_DATA_DIR=os.path.join(self.root, "qdata"), QUORVEL_NO_UPDATE_CHECK="1",
                   QUORVEL_DESKTOP_APP=APP, MPLBACKEND="Agg", LANG="en_US.UTF-8", LANGUAGE="en_US",
                   # The shell's own update sources: loopback addresses where
                   # nothing listens, so that its start-up check stays here.
                   QUORVEL_TEST_UPDATER_ENDPOINT="https://127.0.0.1:9/latest.json",
                   QUORVEL_TEST_MIRROR_URL="https://127.0.0.1:9/updater/latest.json")
        os.makedirs(env["TMPDIR"])
        self.env = env
        self.figs = os.path.join(self.root, "figs")
        os.makedirs(self.figs)
        for name, text in (("growth.py", GROWTH), ("two.py", TWO)):
            with open(os.path.join(self.figs, name), "w") as f:
                f.write(text)
            subprocess.run([PYTHON, name], cwd=self.figs, env=env, check=True)
        with open(os.path.join(self.figs, "wave.py"), "w") as f:
            f.write(WAVE)
        with open(os.path.join(self.figs, "quorvel_registry.json"), "w") as f:
            json.dump({"scripts": {"growth.py": {"entry": "__main__", "stems": ["growth"]},
                                   "two.py": {"entry": "__main__", "stems": ["left", "right"]}}}, f)
        self.proc = None
        self.addCleanup(self.end_shells)

    def tearDown(self):
        logs = sorted(glob.glob(os.path.join(self.root, "data", "*", "logs", "*.log")))
        tell_shell_output_on_failure(self, os.path.join(self.root, "shell.out"), *logs)

    def start(self, *args):
        out = open(os.path.join(self.root, "shell.out"), "ab")
        self.addCleanup(out.close)
        self.proc = subprocess.Popen([APP, *args], env=self.env, stdout=out, stderr=subprocess.STDOUT)

    def end_shells(self):
        """Ends every shell this test started, itself or through a command."""
        for pid in shell_pids(self.env["HOME"]):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        wait_until("the shells' end", lambda: not shell_pids(self.env["HOME"]))
        if self.proc:
            self.proc.wait(timeout=PATIENCE)

    def test_run_with_no_window_open_starts_the_window_on_its_approval(self):
        started = time.monotonic()
        run = subprocess.Popen([CLI, "run", "--project", self.figs, "--", PYTHON, "wave.py", "--freq", "3"], cwd=self.figs,
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(run.stdout.close)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        # The shell the command started shows what would run.
        wait_until("the run's approval", lambda: shows_text("wave.py, 2 arguments"))
        screenshot("road-run-approval.png")
        self.assertLess(time.monotonic() - started, PATIENCE)
        press("Allow")
        press("Take the figures")
        # The run's live figure opens in the editor.
        wait_until("the live figure's editor", lambda: "← Back" in buttons())
        screenshot("road-run-figure.png")
        while run.poll() is None:
            try:
                press("Let the script go on")
            except AssertionError:
                break
            time.sleep(0.3)
        self.assertEqual(run.wait(timeout=PATIENCE), 0, run.stdout.read().decode(errors="replace"))

    def test_open_with_a_stem_a_second_launch_and_a_script_to_pick(self):
        self.start("--open", self.figs, "--stem", "growth")
        wait_until("growth's editor", lambda: "← Back" in buttons() and shows_text("growth"))
        screenshot("road-open-stem.png")
        r = subprocess.run([CLI, "open", os.path.join(self.figs, "left.pdf"), "--desktop", "--json", "--render-wait", "60"],
                           env=self.env, capture_output=True, timeout=PATIENCE)
        self.assertEqual(r.returncode, 0, r.stderr)
        launch = json.loads(r.stdout)["launch"]
        self.assertEqual(launch["handoff"], "forwarded")
        self.assertEqual(launch["render"]["status"], "ok", launch["render"])
        self.assertTrue(launch["render"]["verified"])
        second = subprocess.run([APP, "--open", self.figs, "--pick-script", "two.py"], env=self.env, capture_output=True,
                                timeout=PATIENCE)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_until("the script's picker", lambda: shows_text("Which figure of two.py?"))
        screenshot("road-pick-script.png")

    def test_window_buttons_close_guard_and_the_previous_exit(self):
        self.start("--open", self.figs)
        for name in ("Minimize", "Maximize", "Close"):
            wait_until("the window button " + name, lambda: name in buttons())
        # Killed, the next start tells that the last one did not end properly.
        self.proc.kill()
        self.proc.wait(timeout=PATIENCE)
        wait_until("the old engine's end", lambda: len(shell_pids(self.env["HOME"])) == 0)
        self.start("--open", self.figs, "--stem", "growth")
        wait_until("the previous exit's verdict", lambda: shows_text("did not end properly last time"))
        screenshot("road-previous-exit.png")
        # An edit that is neither written back nor saved: closing asks first.
        wait_until("growth's editor", lambda: "← Back" in buttons())
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        press(prefix="Axes")

        def grid_x():
            return next((node for node, role, name, _ in accessible_tree() if role == Atspi.Role.CHECK_BOX and name == "grid_x"), None)
        self.assertTrue(wait_until("a property to switch", grid_x).do_action(0))

        def undoable():
            undo = buttons().get("Undo")
            return undo is not None and undo.get_state_set().contains(Atspi.StateType.ENABLED)
        wait_until("the edit kept", undoable)
        press("Close")
        wait_until("the close guard", lambda: shows_text("Close the window?"))
        screenshot("road-close-guard.png")
        # Past the shell's two seconds the page still holds the window.
        time.sleep(3)
        self.assertIsNone(self.proc.poll())
        press("Keep the window")
        wait_until("the guard gone", lambda: not shows_text("Close the window?"))
        self.assertIsNone(self.proc.poll())
        press("Close")
        press("Close anyway")
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)

    def test_a_menu_pick_reaches_the_page_which_opens_its_diagnostics(self):
        self.start("--open", self.figs)
        wait_until("the menu button", lambda: "Menu" in buttons())
        press("Menu")
        wait_until("the popup menu", lambda: app_menu() == ["File", "Edit", "View", "Help"])
        # Help → Export Diagnostics… reaches the page, which opens its diagnostics.
        keys("Up", "Right", "Down", "Down", "Down", "Return")
        wait_until("the diagnostics page", lambda: shows_text("Check again"))
        screenshot("road-menu-diagnostics.png")

    def test_the_language_picked_on_the_page_becomes_the_menu_s(self):
        self.start("--open", self.figs)
        wait_until("the menu button", lambda: "Menu" in buttons())
        # The page speaks the system's English, and so does the menu.
        press("Menu")
        wait_until("the menu in English", lambda: app_menu() == ["File", "Edit", "View", "Help"])
        keys("Escape")
        wait_until("the menu closed", lambda: not app_menu())
        # The user picks Chinese on the page: the menu follows, and the shell
        # keeps it as the user's own choice.
        choose("Language", "中文")
        press("菜单")
        wait_until("the menu in Chinese", lambda: app_menu() == ["文件", "编辑", "显示", "帮助"])
        screenshot("road-menu-zh.png")
        keys("Escape")
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "com.quorvel.quorvel", "menu-locale"), "rb") as f:
            self.assertEqual(f.read(), b"zh-CN\nexplicit\n")

    def test_scripts_dropped_on_the_window_open_their_folder_or_are_offered_for_conversion(self):
        self.start("--open", self.figs)
        wait_until("the menu button", lambda: "Menu" in buttons())
        other = os.path.join(self.root, "dropped")
        os.makedirs(other)
        with open(os.path.join(other, "two.py"), "w") as f:
            f.write(TWO)
        with open(os.path.join(other, "fig.R"), "w") as f:
            f.write("x <- c(1, 2, 3)\nplot(x, x^2)\n")
        # A Python script: its folder opens as a project, with its picker.
        drag([os.path.join(other, "two.py")])
        wait_until("the dropped script's picker", lambda: shows_text("Which figure of two.py?"))
        self.assertIn("Close the project dropped", buttons())
        screenshot("road-drop-script.png")
        # An R script: the page offers the AI's conversion.
        drag([os.path.join(other, "fig.R")])
        wait_until("the conversion's offer", lambda: "Open its folder and let the AI convert it" in buttons())
        self.assertTrue(shows_text("fig.R is not a Python script"))
        screenshot("road-drop-foreign.png")


if __name__ == "__main__":
    unittest.main()
