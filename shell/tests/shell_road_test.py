"""The user's road through the desktop window with the real engine and real
scripts, on a virtual display: `quorvel-cli run` with no window open starts
the shell on the run's approval, and one answered late beside an open
figure's editor ends as its script did, its stops let go with the pointer; `--open --stem` opens the figure's editor
and a second launch (`quorvel-cli open --desktop`) another one, whose
render the command then hears of; `--pick-script` opens the script's
picker; the page's own window buttons close the window, asking first when
edits are unsaved; the next start after a kill tells how the last one
ended; a menu pick opens the page's diagnostics, and the language picked
on the page becomes the menu's; every item the menu hands to the page does
what its label says, picked with the pointer, or is greyed out where it
cannot act; a remote window signed in to a second engine leaves the main
window's session alone; the AI settings connect and disconnect an editor
found in the private HOME; scripts dropped on the window from a
drag source open their folder or are offered for conversion. The page is driven
through the accessibility bus, as assistive tools drive it. Run under
xvfb_session.py and dbus-run-session."""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from shellharness import (BUILD, PATIENCE, SHELL, accessible_tree, atspi, buttons, choose, drag, end_processes_of, keys,
                          menu_labels, name_of, nodes, press, press_if_shown, processes_with, screenshot, shows_text,
                          start_server_engine, tell_shell_output_on_failure, wait_until, watch_for_a_stuck_test)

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


def shell_pids(home, app=None):
    """The processes running this suite's shell (or the program `app`) for
    the test whose HOME is `home`."""
    out = []
    mine = b"HOME=" + os.fsencode(home)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) != (app or APP):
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


def menu_node(label):
    """The showing item or submenu of an open menu labelled `label`."""
    Atspi = atspi()
    return next((n for n in nodes((Atspi.Role.MENU_ITEM, Atspi.Role.MENU), (Atspi.Role.MENU_BAR,))
                 if name_of(n) == label), None)


def click(node, double=False):
    """Clicks the middle of a node with the pointer, as a person does."""
    Atspi = atspi()
    r = node.get_extents(Atspi.CoordType.SCREEN)
    subprocess.run(["xdotool", "mousemove", str(r.x + r.width // 2), str(r.y + r.height // 2), "click",
                    *(["--repeat", "2"] if double else []), "1"], check=True, timeout=PATIENCE)
    time.sleep(0.15)


def in_sight(name):
    """The enabled button named `name` when it lies inside the window's
    view (the accessibility tree also lists controls scrolled out of it,
    which a person cannot press)."""
    Atspi = atspi()
    button = buttons().get(name)
    if button is None:
        return None
    states = button.get_state_set()
    if not (states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.ENABLED)):
        return None
    return button


# The first item of each submenu: shown once it is open.
FIRST = {"File": "Open Project…", "Edit": "Undo", "View": "Zoom In", "Help": "Keyboard Shortcuts",
         "Align and Distribute": "Align Left"}


def popup_closed():
    # The page's own drop-down lists show their options as menu items too:
    # the popup is gone when its top level is.
    return menu_node("File") is None and menu_node("Help") is None


def open_menu(*path):
    """Pops the application menu up at the page's menu button and opens the
    submenus of `path`; answers the labels now shown with whether each can
    be picked."""
    Atspi = atspi()
    press("Menu", "菜单")
    wait_until("the popup menu", lambda: menu_node("Help"))
    for label in path:
        click(wait_until("the submenu " + label, lambda: menu_node(label)))
        wait_until("the submenu %s open" % label, lambda: menu_node(FIRST[label]))
    from gi.repository import GLib
    out = {}
    for n in nodes((Atspi.Role.MENU_ITEM, Atspi.Role.MENU), (Atspi.Role.MENU_BAR,)):
        try:
            name = n.get_name()
            if name:
                out[name] = n.get_state_set().contains(Atspi.StateType.SENSITIVE)
        except GLib.Error:
            continue  # its application went away meanwhile
    return out


def pick(*path):
    """Picks the item at the end of `path` (its submenus first) from the
    application menu."""
    shown = open_menu(*path[:-1])
    assert shown.get(path[-1]), "%s cannot be picked: %s" % (" → ".join(path), shown)
    click(menu_node(path[-1]))
    wait_until("the menu closed", popup_closed)


# Where each forwarded item sits in the menu.
ITEMS = {
    "Open Project…": ("File",), "Save Layout": ("File",), "Save Layout As…": ("File",), "Export…": ("File",),
    "Settings…": ("File",), "Undo": ("Edit",), "Redo": ("Edit",), "Duplicate": ("Edit",), "Delete": ("Edit",),
    "Align Left": ("Edit", "Align and Distribute"), "Center Horizontally": ("Edit", "Align and Distribute"),
    "Align Right": ("Edit", "Align and Distribute"), "Align Top": ("Edit", "Align and Distribute"),
    "Center Vertically": ("Edit", "Align and Distribute"), "Align Bottom": ("Edit", "Align and Distribute"),
    "Distribute Horizontally": ("Edit", "Align and Distribute"), "Distribute Vertically": ("Edit", "Align and Distribute"),
    "Zoom In": ("View",), "Zoom Out": ("View",), "Actual Size": ("View",), "Fit Canvas": ("View",),
    "Show/Hide Left Panel": ("View",), "Show/Hide Right Panel": ("View",),
    "Keyboard Shortcuts": ("Help",), "Export Diagnostics…": ("Help",), "Check for Updates…": ("Help",),
}


def item_states():
    """Whether each forwarded item can be picked now."""
    states = {}
    for path in sorted(set(ITEMS.values())):
        shown = open_menu(*path)
        states.update({label: shown[label] for label, where in ITEMS.items() if where == path})
        # One Escape per open menu: one more would reach the page (and
        # take the chart editor back to where it came from).
        for _ in range(len(path) + 1):
            if popup_closed():
                break
            keys("Escape")
        wait_until("the menu closed", popup_closed)
    return states


def press_in_dialog(name):
    """Presses the button named `name` inside the page's open dialog (the
    window's own Close button has the same name)."""
    Atspi = atspi()

    def in_dialog(node):
        while node is not None:
            if node.get_role() == Atspi.Role.DIALOG:
                return True
            node = node.get_parent()
        return False
    button = wait_until("%s in the dialog" % name, lambda: next(
        (n for n in nodes((Atspi.Role.PUSH_BUTTON,)) if name_of(n) == name and in_dialog(n)), None))
    assert button.do_action(0)


def images(*names):
    """The page's images of the objects named, by name, as (x, y, width,
    height) on the screen."""
    Atspi = atspi()
    out = {}
    for n in nodes((Atspi.Role.IMAGE,)):
        if name_of(n) in names:
            r = n.get_extents(Atspi.CoordType.SCREEN)
            out[name_of(n)] = (r.x, r.y, r.width, r.height)
    return out


class RoadCase(unittest.TestCase):
    """A window's test on a project of its own: growth.py and two.py drawn,
    a home, data and temporary folders of its own, and its shells ended.
    `program`: the suite's own link to the shell (this suite's by default)."""
    program = None

    def setUp(self):
        watch_for_a_stuck_test(self)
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
                   QUORVEL_DESKTOP_APP=self.program or APP, MPLBACKEND="Agg", LANG="en_US.UTF-8", LANGUAGE="en_US",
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
            subprocess.run([PYTHON, name], cwd=self.figs, env=env, check=True, timeout=PATIENCE)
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
        self.proc = subprocess.Popen([self.program or APP, *args], env=self.env, stdout=out, stderr=subprocess.STDOUT)

    def end_shells(self):
        """Ends every shell this test started, itself or through a command."""
        for pid in shell_pids(self.env["HOME"], self.program):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        wait_until("the shells' end", lambda: not shell_pids(self.env["HOME"], self.program))
        if self.proc:
            self.proc.wait(timeout=PATIENCE)


class ShellRoadTest(RoadCase):
    def setUp(self):
        super().setUp()
        with open(os.path.join(self.figs, "wave.py"), "w") as f:
            f.write(WAVE)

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
        # Let go on at each of its stops, the script ends and so does the run.
        deadline = time.monotonic() + PATIENCE
        while run.poll() is None and time.monotonic() < deadline:
            press_if_shown("Let the script go on")
            time.sleep(0.3)
        self.assertEqual(run.wait(timeout=PATIENCE), 0, run.stdout.read().decode(errors="replace"))

    def test_a_run_answered_late_beside_an_open_figure_ends_as_its_script(self):
        # The window shows a figure's editor, as `quorvel-cli open` leaves it.
        opened = subprocess.run([CLI, "open", os.path.join(self.figs, "growth.pdf"), "--desktop", "--render-wait", "0"],
                                env=self.env, capture_output=True, timeout=PATIENCE)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        wait_until("growth's editor", lambda: "← Back" in buttons() and shows_text("growth"))
        with open(os.path.join(self.figs, "wave_exit.py"), "w") as f:
            f.write(WAVE + "raise SystemExit(3)\n")
        said = os.path.join(self.root, "run.out")
        started = time.monotonic()
        with open(said, "wb") as out:
            run = subprocess.Popen([CLI, "run", "--project", self.figs, "--", PYTHON, "wave_exit.py", "--freq", "3"],
                                   cwd=self.figs, env=self.env, stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: run.poll() is None and run.kill())

        def output():
            with open(said, encoding="utf-8", errors="replace") as f:
                return f.read()
        wait_until("the run's approval", lambda: run.poll() is not None or in_sight("Allow"))
        self.assertIsNone(run.poll(), output())
        self.assertTrue(shows_text("wave_exit.py, 2 arguments"))
        # The user reads what would run and answers after the hand-off's 6 s.
        while time.monotonic() - started < 7:
            time.sleep(0.1)
        self.assertIsNone(run.poll(), output())
        click(wait_until("the run's approval", lambda: in_sight("Allow")))
        # The run stops at show(): its controls are in sight over the
        # editor, and each stop is let go with the pointer.
        wait_until("the run's controls in sight", lambda: in_sight("Let the script go on"))
        screenshot("road-run-late-answer.png")
        deadline = time.monotonic() + PATIENCE
        while run.poll() is None and time.monotonic() < deadline:
            go = in_sight("Let the script go on")
            if go is not None:
                click(go)
            time.sleep(0.3)
        self.assertEqual(run.wait(timeout=PATIENCE), 3, output())
        # No runner is left behind the prompt.
        runners = [pid for pid in processes_with("XDG_DATA_HOME=" + self.env["XDG_DATA_HOME"])
                   if b"bridge_runner.py" in open("/proc/%d/cmdline" % pid, "rb").read()]
        self.assertEqual(runners, [])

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
            return next((node for node, role, name, _ in accessible_tree() if role == Atspi.Role.CHECK_BOX and name == "Vertical grid lines"), None)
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

    def test_every_menu_item_does_what_its_label_says_or_is_greyed_out(self):
        self.start("--open", self.figs)
        wait_until("the menu button", lambda: "Menu" in buttons())
        press("Maximize")
        press("Don’t share")
        did = {}
        # The panels' grid: what acts on a canvas or a chart waits.
        on_grid = {label for label, enabled in item_states().items() if enabled}
        self.assertEqual(on_grid, {"Open Project…", "Settings…", "Keyboard Shortcuts", "Export Diagnostics…",
                                   "Check for Updates…"})
        pick("File", "Open Project…")
        did["Open Project…"] = wait_until("the project picker", lambda: shows_text("Open folder…")) and "project picker"
        pick("Help", "Keyboard Shortcuts")
        did["Keyboard Shortcuts"] = wait_until("the shortcuts", lambda: shows_text("Duplicate the selection")) and "shortcuts"
        press_in_dialog("Close")
        pick("File", "Settings…")
        did["Settings…"] = wait_until("the AI settings", lambda: shows_text("AI editors")) and "AI settings"
        pick("Help", "Check for Updates…")
        did["Check for Updates…"] = wait_until("the check's answer",
                                               lambda: shows_text("Quorvel could not reach the update servers")) and "update check"
        press("Dismiss")
        pick("Help", "Export Diagnostics…")
        did["Export Diagnostics…"] = wait_until("the diagnostics page", lambda: shows_text("Check again")) and "diagnostics"
        press_in_dialog("Close")
        wait_until("the diagnostics closed", lambda: not shows_text("Check again"))

        # A canvas with three panels set apart with the keyboard, the whole
        # page in view.
        press("Canvas")
        pick("View", "Fit Canvas")
        for name, moves in (("growth.pdf", ()), ("left.pdf", ("shift+Right",) * 3 + ("shift+Down",) * 4),
                            ("right.pdf", ("shift+Right",) + ("shift+Down",) * 9)):
            press(name)
            wait_until("the panel " + name, lambda: name in images(name))
            click(wait_until("the panel on the page", lambda: next(
                (n for n in nodes((atspi().Role.IMAGE,)) if name_of(n) == name), None)))
            keys(*moves)
        three = ("growth.pdf", "left.pdf", "right.pdf")
        screenshot("road-menu-canvas.png")
        wait_until("three panels", lambda: len(images(*three)) == 3)
        states = item_states()
        self.assertEqual({label for label, enabled in states.items() if not enabled},
                         {"Redo", "Align Left", "Center Horizontally", "Align Right", "Align Top", "Center Vertically",
                          "Align Bottom", "Distribute Horizontally", "Distribute Vertically", "Show/Hide Right Panel"})
        placed = images(*three)
        self.assertEqual(len({(x, y) for x, y, _, _ in placed.values()}), 3, placed)
        pick("Edit", "Undo")
        did["Undo"] = wait_until("the last move undone", lambda: images(*three) != placed) and "last step undone"
        pick("Edit", "Redo")
        did["Redo"] = wait_until("the step again", lambda: images(*three) == placed) and "step redone"
        pick("Edit", "Duplicate")
        did["Duplicate"] = wait_until("a copy", lambda: "right.pdf#2" in images("right.pdf#2")) and "copy of right"
        pick("Edit", "Delete")
        did["Delete"] = wait_until("the copy gone", lambda: not images("right.pdf#2")) and "copy deleted"
        # The three selected: every alignment lines up their edges or centres.
        click(wait_until("growth", lambda: next(n for n in nodes((atspi().Role.IMAGE,)) if name_of(n) == "growth.pdf")))
        for name in ("left.pdf", "right.pdf"):
            node = next(n for n in nodes((atspi().Role.IMAGE,)) if name_of(n) == name)
            subprocess.run(["xdotool", "keydown", "shift"], check=True)
            click(node)
            subprocess.run(["xdotool", "keyup", "shift"], check=True)
        # The window reports whole pixels, each edge and size rounded on its
        # own: an edge found by adding two of them may be one pixel off.
        level = lambda values: max(values) - min(values) <= 1
        lines = {
            "Distribute Vertically": lambda b: abs((b[1][1] - b[0][1]) - (b[2][1] - b[1][1])) <= 2,
            "Distribute Horizontally": lambda b: abs((b[1][0] - b[0][0]) - (b[2][0] - b[1][0])) <= 2,
            "Align Left": lambda b: level([x for x, _, _, _ in b]),
            "Align Right": lambda b: level([x + w for x, _, w, _ in b]),
            "Center Horizontally": lambda b: level([x + w // 2 for x, _, w, _ in b]),
            "Align Top": lambda b: len({y for _, y, _, _ in b}) == 1,
            "Align Bottom": lambda b: level([y + h for _, y, _, h in b]),
            "Center Vertically": lambda b: level([y + h // 2 for _, y, _, h in b]),
        }
        for label, lined_up in lines.items():
            pick("Edit", "Align and Distribute", label)

            def boxes():
                b = images(*three)
                return sorted(b.values(), key=lambda r: (r[0], r[1]) if "Horizontally" in label else (r[1], r[0]))
            try:
                did[label] = wait_until(label, lambda: lined_up(boxes())) and "lined up"
            except AssertionError as e:
                raise AssertionError("%s: the panels stand at %s" % (e, boxes())) from None
        screenshot("road-menu-aligned.png")
        width = lambda: images("growth.pdf")["growth.pdf"][2]
        before = width()
        pick("View", "Zoom In")
        did["Zoom In"] = wait_until("a larger page", lambda: abs(width() - before * 1.25) <= 2) and "x1.25"
        pick("View", "Zoom Out")
        did["Zoom Out"] = wait_until("the page as before", lambda: abs(width() - before) <= 2) and "x0.8"
        pick("View", "Actual Size")
        # 80 mm at 96 pixels to the inch.
        did["Actual Size"] = wait_until("the page at its size", lambda: abs(width() - 80 * 96 / 25.4) <= 2) and "302 px"
        pick("View", "Fit Canvas")
        did["Fit Canvas"] = wait_until("the whole page again", lambda: abs(width() - before) <= 2) and "page fitted"
        pick("View", "Show/Hide Left Panel")
        did["Show/Hide Left Panel"] = wait_until("the side hidden", lambda: "growth.pdf" not in buttons()) and "side hidden"
        pick("View", "Show/Hide Left Panel")
        wait_until("the side back", lambda: "growth.pdf" in buttons())
        pick("File", "Save Layout As…")
        Atspi = atspi()
        click(wait_until("the name asked for", lambda: next(
            (n for n in nodes((Atspi.Role.ENTRY,)) if name_of(n).startswith("Name of the new layout")), None)))
        subprocess.run(["xdotool", "type", "--delay", "15", "road"], check=True, timeout=PATIENCE)
        keys("Return")
        # The layout's own file, not the temporary file it is written through.
        layouts = wait_until("the layout saved", lambda: glob.glob(os.path.join(self.figs, "**", "road.json"), recursive=True))
        did["Save Layout As…"] = "saved as " + os.path.basename(layouts[0])
        stamp = os.stat(layouts[0]).st_mtime_ns
        pick("Edit", "Duplicate")
        pick("File", "Save Layout")
        did["Save Layout"] = wait_until("the layout written again", lambda: os.stat(layouts[0]).st_mtime_ns != stamp) and "saved"
        pick("File", "Export…")
        did["Export…"] = wait_until("the export dialog", lambda: any(
            role == atspi().Role.DIALOG and name == "Export" for _, role, name, _ in accessible_tree())) and "export dialog"
        keys("Escape")
        # A chart: its own undo, and its two side panels.
        click(wait_until("growth", lambda: next(n for n in nodes((atspi().Role.IMAGE,)) if name_of(n) == "growth.pdf")), double=True)
        wait_until("growth's editor", lambda: "← Back" in buttons())
        states = item_states()
        self.assertFalse(states["Undo"] or states["Save Layout"] or states["Zoom In"], states)
        self.assertTrue(states["Show/Hide Right Panel"] and states["Show/Hide Left Panel"], states)
        pick("View", "Show/Hide Right Panel")
        did["Show/Hide Right Panel"] = wait_until("the properties hidden", lambda: not shows_text("Properties")) and "properties hidden"
        pick("View", "Show/Hide Right Panel")
        press(prefix="Axes")
        grid_x = lambda: next((n for n, role, name, _ in accessible_tree()
                               if role == atspi().Role.CHECK_BOX and name == "Vertical grid lines"), None)
        self.assertTrue(wait_until("a property to switch", grid_x).do_action(0))
        undo = lambda: buttons()["Undo"].get_state_set().contains(atspi().StateType.ENABLED)
        wait_until("the edit kept", undo)
        pick("Edit", "Undo")
        wait_until("the chart's edit undone", lambda: not undo())
        self.assertEqual(set(did), set(ITEMS))
        self.assertTrue(all(did.values()), did)

    def sidecar_log(self):
        path = os.path.join(self.root, "data", "com.quorvel.quorvel", "logs", "sidecar.log")
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_a_remote_window_on_a_second_engine_leaves_the_main_window_signed_in(self):
        self.start("--open", self.figs)
        wait_until("the menu button", lambda: "Menu" in buttons())
        # A second engine, as a server runs it, on a port of its own.
        other = os.path.join(self.root, "server-figs")
        os.makedirs(other)
        shutil.copy(os.path.join(self.figs, "growth.py"), other)
        port, address, printed = start_server_engine(self, other, dict(
            self.env, QUORVEL_CONFIG_DIR=os.path.join(self.root, "server-config"),
            QUORVEL_DATA_DIR=os.path.join(self.root, "server-data")))
        pick("File", "Connect to Remote Instance…")
        Atspi = atspi()
        entry = wait_until("the connect page", lambda: next(
            (n for n in nodes((Atspi.Role.ENTRY,)) if "dnonce" in (Atspi.Text.get_text(n, 0, -1) or "") or
             "dnonce" in name_of(n) or name_of(n) == ""), None))
        # The page names the program the server runs.
        self.assertTrue(shows_text("quorvel-cli --no-browser --port 5089"))
        click(entry)
        subprocess.run(["xdotool", "type", "--delay", "15", address], check=True, timeout=PATIENCE)
        keys("Return")
        wait_until("the remote window signed in", lambda: "POST /api/session/bootstrap 200" in printed())
        wait_until("the remote window's interface",
                   lambda: "Quorvel — Remote Instance (127.0.0.1:%d)" % port in [name_of(n) for n in nodes((Atspi.Role.FRAME,))])
        seen = len(self.sidecar_log())
        # The main window goes on with its own session: its next requests
        # are answered, none refused for want of a session.
        def in_main(node):
            while node is not None:
                if node.get_role() == Atspi.Role.FRAME:
                    return not name_of(node).startswith("Quorvel — Remote")
                node = node.get_parent()
            return False
        refresh = wait_until("the main window's Refresh", lambda: next(
            (n for n in nodes((Atspi.Role.PUSH_BUTTON,)) if name_of(n) == "Refresh" and in_main(n)), None))
        self.assertTrue(refresh.do_action(0))
        wait_until("the main engine's answer", lambda: re.search(r"POST /api/project/refresh\S* 200", self.sidecar_log()[seen:]))
        self.assertNotIn(" 401", self.sidecar_log()[seen:])
        self.assertFalse(shows_text("The session with the engine has ended"))
        screenshot("road-two-windows.png")

    def test_the_ai_settings_connect_and_disconnect_an_editor_found_in_home(self):
        # Cursor, as its settings folder shows it installed.
        cursor = os.path.join(self.env["HOME"], ".cursor")
        os.makedirs(cursor)
        self.start("--open", self.figs)
        wait_until("the menu button", lambda: "Menu" in buttons())
        pick("File", "Settings…")
        wait_until("the AI editors", lambda: shows_text("AI editors"))
        Atspi = atspi()
        # Every editor with its state; only Cursor can be connected here.
        wait_until("the editors listed", lambda: shows_text("Claude Desktop") or shows_text("Cursor"))
        connect = wait_until("Cursor's Connect", lambda: buttons().get("Connect"))
        self.assertTrue(connect.do_action(0))
        wait_until("Cursor connected", lambda: shows_text("Cursor is connected.") or shows_text("start a new session in Cursor"))
        with open(os.path.join(cursor, "mcp.json")) as f:
            entry = json.load(f)["mcpServers"]["quorvel"]
        self.assertEqual(os.path.basename(entry["command"]), "quorvel-cli")
        self.assertIn("mcp", entry["args"])
        screenshot("road-ai-editors.png")
        press("Disconnect")
        wait_until("Cursor disconnected", lambda: shows_text("Cursor is disconnected."))
        with open(os.path.join(cursor, "mcp.json")) as f:
            self.assertNotIn("quorvel", json.load(f).get("mcpServers", {}))


if __name__ == "__main__":
    unittest.main()
