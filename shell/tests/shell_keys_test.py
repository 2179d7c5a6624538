"""The keys of the desktop window, with the real engine and real scripts, on
a virtual display: every key the application menu shows beside its items
and every key the page's Keyboard Shortcuts list names is pressed in the
panels' grid, on the canvas and in the chart editor, and does there what
its item or its line says, or nothing where the menu greys the item out.
The keys are read from the menu and the list, so that a key added to
either is pressed too (and fails here until its effect is written down).
Save Layout As asks a name typed straight into its bar, and asks before it
replaces a layout of that name (never telling of another writer); a check
box with the focus leaves Ctrl+Z to the chart editor's undo. Quit asks the
page first, as Close Window does; the remote window's menu bar greys what
its page cannot carry out. The page is driven through the accessibility
bus, as assistive tools drive it. Run under xvfb_session.py and
dbus-run-session."""
import glob
import os
import re
import shutil
import subprocess
import unittest

from shellharness import (BUILD, PATIENCE, SHELL, accessible_tree, atspi, buttons, keys, name_of, nodes,
                          press, screenshot, shows_text, start_server_engine, wait_until)
import shell_road_test as road

# This suite's own link to the shell (see shell_road_test: a hand-off ends
# a shell of the same program that it takes for a stuck one).
APP = os.path.join(BUILD, ".quorvel-desktop-keys-%d" % os.getpid())


def setUpModule():
    os.link(SHELL, APP)


def tearDownModule():
    os.remove(APP)


# Where each item with a key may sit in the menu.
SUBMENUS = (("File",), ("Edit",), ("Edit", "Align and Distribute"), ("View",), ("Help",))

# GTK's names of the keys that are no letter or digit, as xdotool names them.
GTK_KEYS = {"comma": "comma", "equal": "equal", "minus": "minus", "plus": "plus"}
# The shortcut list's spelling of a key, as xdotool names it.
LISTED_KEYS = {",": "comma", "=": "equal", "-": "minus", "+": "plus", "←": "Left", "↑": "Up", "→": "Right",
               "↓": "Down", "Esc": "Escape", "Delete": "Delete"}


def key_of_binding(binding):
    """The accelerator of a menu item's key binding ("mnemonic;path;<Primary>o"),
    as xdotool names it ("ctrl+o"), or None."""
    accel = (binding or "").split(";")[-1]
    if not accel:
        return None
    mods = re.findall(r"<(\w+)>", accel)
    key = re.sub(r"<\w+>", "", accel)
    out = []
    for m in mods:
        m = m.lower()
        out.append({"primary": "ctrl", "control": "ctrl", "shift": "shift", "alt": "alt", "mod1": "alt"}.get(m, m))
    out.append(GTK_KEYS.get(key.lower(), key.lower()))
    return "+".join(out)


def key_of_listed(text):
    """A key as the shortcut list writes it ("Ctrl+Shift+Z", "Ctrl+,", "←"),
    as xdotool names it."""
    text = text.strip()
    if text in LISTED_KEYS:
        return LISTED_KEYS[text]
    parts = text.split("+")
    # "Ctrl++" is Ctrl and the plus key.
    if text.endswith("++"):
        parts = parts[:-2] + ["+"]
    *mods, key = parts
    return "+".join([m.lower() for m in mods] + [LISTED_KEYS.get(key, key.lower())])


def menu_state():
    """Every item of every submenu that the menu now shows: label → (whether it
    can be picked, its key as xdotool names it or None)."""
    Atspi = atspi()
    from gi.repository import GLib
    out = {}
    for path in SUBMENUS:
        road.open_menu(*path)
        for n in nodes((Atspi.Role.MENU_ITEM,), (Atspi.Role.MENU_BAR,)):
            try:
                name = n.get_name()
                if not name or name in ("中文", "English") or name in out:
                    continue
                sensitive = n.get_state_set().contains(Atspi.StateType.SENSITIVE)
                action = n.get_action_iface()
                binding = action.get_key_binding(0) if action is not None and action.get_n_actions() else ""
                out[name] = (sensitive, key_of_binding(binding))
            except GLib.Error:
                continue
        for _ in range(len(path) + 1):
            if road.popup_closed():
                break
            keys("Escape")
        wait_until("the menu closed", road.popup_closed)
    return out


def text_of(node):
    """The text a node shows, its children's included (they stand in its
    own text as U+FFFC)."""
    t = node.get_text_iface()
    own = t.get_text(0, t.get_character_count()) if t is not None else ""
    children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
    children = [c for c in children if c is not None]
    if not own:
        return "".join(text_of(c) for c in children) or name_of(node)
    out = []
    for ch in own:
        if ch == "\ufffc" and children:
            out.append(text_of(children.pop(0)))
        else:
            out.append(ch)
    return "".join(out)


def listed_shortcuts():
    """The page's Keyboard Shortcuts list, opened from the menu: its lines as
    (keys as xdotool names them, what the line says)."""
    Atspi = atspi()
    road.pick("Help", "Keyboard Shortcuts")

    def in_list():
        dialog = next((n for n, role, name, _ in accessible_tree()
                       if role == Atspi.Role.DIALOG and name == "Keyboard shortcuts"), None)
        if dialog is None:
            return None
        # The list's table stands in the tree as its cells, in order: a
        # cell of keys (they are <kbd>), then the cell that says what they do.
        cells = []
        todo = [dialog]
        while todo:
            node = todo.pop(0)
            for i in range(node.get_child_count()):
                child = node.get_child_at_index(i)
                if child is None:
                    continue
                if child.get_role() in (Atspi.Role.TABLE_CELL, Atspi.Role.SECTION):
                    cells.append(text_of(child).strip())
                elif child.get_role() not in (Atspi.Role.HEADING, Atspi.Role.PUSH_BUTTON):
                    todo.append(child)
        return cells if len(cells) >= 2 and len(cells) % 2 == 0 else None
    cells = wait_until("the list of shortcuts", in_list)
    lines = []
    for i in range(0, len(cells), 2):
        lines.append(([key_of_listed(k) for k in re.split(r"\s+/\s+|,\s+", cells[i]) if k.strip()], cells[i + 1]))
    road.press_in_dialog("Close")
    wait_until("the list closed", lambda: not any(role == Atspi.Role.DIALOG and name == "Keyboard shortcuts"
                                                   for _, role, name, _ in accessible_tree()))
    return lines


def pressed(name):
    """Whether the page's toggle button `name` is pressed."""
    Atspi = atspi()
    b = buttons().get(name)
    if b is None:
        return False
    states = b.get_state_set()
    return states.contains(Atspi.StateType.PRESSED) or states.contains(Atspi.StateType.CHECKED)


def dialogs():
    """The names of the page's dialogs now shown."""
    Atspi = atspi()
    return [name for _, role, name, _ in accessible_tree() if role == Atspi.Role.DIALOG]


def name_entry():
    Atspi = atspi()
    return next((n for n in nodes((Atspi.Role.ENTRY,)) if name_of(n).startswith("Name of the new layout")), None)


def image_node(name):
    return next((n for n in nodes((atspi().Role.IMAGE,)) if name_of(n) == name), None)


def grid_x():
    return next((n for n, role, name, _ in accessible_tree()
                 if role == atspi().Role.CHECK_BOX and name == "Vertical grid lines"), None)


def checked(node):
    return node.get_state_set().contains(atspi().StateType.CHECKED)


def can_undo():
    undo = buttons().get("Undo")
    return undo is not None and undo.get_state_set().contains(atspi().StateType.ENABLED)


THREE = ("growth.pdf", "left.pdf", "right.pdf")


class ShellKeysTest(road.RoadCase):
    program = APP

    def open_window(self):
        self.start("--open", self.figs)
        wait_until("the menu button", lambda: "Menu" in buttons())
        press("Maximize")
        press("Don’t share")

    # The canvas with three panels set apart, all three selected, and a step
    # to redo: every item of the Edit menu can act.
    def canvas_with_three(self):
        press("Canvas")
        wait_until("the canvas", lambda: pressed("Canvas"))
        road.pick("View", "Fit Canvas")
        for name, moves in (("growth.pdf", ()), ("left.pdf", ("shift+Right",) * 3 + ("shift+Down",) * 4),
                            ("right.pdf", ("shift+Right",) + ("shift+Down",) * 9)):
            press(name)
            wait_until("the panel " + name, lambda: name in road.images(name))
            road.click(wait_until("the panel on the page", lambda: image_node(name)))
            keys(*moves)
        wait_until("three panels", lambda: len(road.images(*THREE)) == 3)
        # The whole page in view, as the keys' zoom leaves it.
        self.fitted = width()
        self.select_three()
        road.pick("Edit", "Undo")

    def select_three(self):
        road.click(wait_until("growth", lambda: image_node("growth.pdf")))
        for name in ("left.pdf", "right.pdf"):
            subprocess.run(["xdotool", "keydown", "shift"], check=True, timeout=PATIENCE)
            road.click(image_node(name))
            subprocess.run(["xdotool", "keyup", "shift"], check=True, timeout=PATIENCE)

    def layouts(self):
        """The layouts this suite saved, with the time each was last written."""
        return {os.path.basename(p): os.stat(p).st_mtime_ns
                for p in glob.glob(os.path.join(self.figs, "**", "keys-*.json"), recursive=True)}

    def test_every_key_of_the_menu_and_the_list_does_what_it_says_in_each_view(self):
        self.open_window()
        self.canvas_with_three()
        # The keys, from the menu (read where each item can act: an item
        # greyed out shows no key) and from the list of shortcuts.
        on_canvas = menu_state()
        screenshot("keys-canvas-menu.png")
        road.click(wait_until("growth", lambda: image_node("growth.pdf")), double=True)
        wait_until("growth's editor", lambda: "← Back" in buttons())
        in_chart = menu_state()
        keys("Escape")
        wait_until("the canvas again", lambda: "← Back" not in buttons() and image_node("growth.pdf"))
        # Every item can act in one of the two, so that no key goes unread.
        never = [label for label in on_canvas if not on_canvas[label][0] and not in_chart.get(label, (False,))[0]]
        self.assertEqual(never, [], "items whose key could not be read")
        menu_keys = {}
        for state in (on_canvas, in_chart):
            for label, (_, key) in state.items():
                if key:
                    menu_keys[key] = label
        self.assertTrue({"ctrl+o", "ctrl+shift+s", "ctrl+comma", "ctrl+z"} <= set(menu_keys), menu_keys)
        listed = listed_shortcuts()
        listed_keys = {k: what for ks, what in listed for k in ks}
        # The list names every key the menu shows.
        self.assertEqual(set(menu_keys) - set(listed_keys), set(), listed)
        every = sorted(set(menu_keys) | set(listed_keys))
        unknown = [k for k in every if k not in EFFECTS]
        self.assertEqual(unknown, [], "keys shown whose effect this suite does not know: %s" % unknown)
        done = {}
        # The canvas, the chart editor over it, then the grid.
        self.select_three()
        for view in ("canvas", "chart", "grid"):
            if view == "chart":
                road.click(wait_until("growth", lambda: image_node("growth.pdf")), double=True)
                wait_until("growth's editor", lambda: "← Back" in buttons())
                self.chart_ready()
            elif view == "grid":
                press("Panels")
                wait_until("the grid", lambda: pressed("Panels"))
            state = menu_state()
            # Save As first (Save needs a layout open); the keys that take
            # the window to another view last.
            for key in sorted(every, key=lambda k: (k not in FIRST, k in LEAVING, k)):
                effect = EFFECTS[key].get(view)
                label = menu_keys.get(key)
                if effect is None:
                    if label:
                        self.assertFalse(state[label][0], "%s (%s) can be picked in the %s, but its key does nothing"
                                         % (label, key, view))
                    self.nothing_happens(view, key)
                    done[(view, key)] = "nothing"
                    continue
                try:
                    done[(view, key)] = effect(self, key) or "done"
                except AssertionError as e:
                    raise AssertionError("%s in the %s: %s" % (key, view, e)) from None
            screenshot("keys-%s.png" % view)
            if view in ("canvas", "chart"):
                # Settings took the window to the AI view: back to the canvas.
                press("Canvas")
                wait_until("the canvas", lambda: pressed("Canvas") and image_node("growth.pdf"))
                self.select_three()
        self.assertEqual(len(done), 3 * len(every), done)

    # In the chart editor: the check box of the vertical grid lines switched with the pointer,
    # which leaves the focus on it.
    def chart_ready(self):
        press(prefix="Axes")
        box = wait_until("a property to switch", grid_x)
        self.chart_box = checked(box)
        road.click(box)
        wait_until("the edit kept", lambda: can_undo() and checked(grid_x()) != self.chart_box)

    def nothing_happens(self, view, key):
        """Presses a key that has nothing to do in the view: the view stays,
        no dialog opens, nothing is saved. (A page that took the key late
        could only make this pass wrongly, never fail wrongly; the keys'
        pacing gives it the time a person would.)"""
        before_dialogs = dialogs()
        before = self.layouts()
        boxes = road.images(*THREE) if view == "canvas" else None
        keys(key)
        self.assertEqual(dialogs(), before_dialogs)
        self.assertIsNone(name_entry())
        self.assertFalse(shows_text("Open folder…"))
        self.assertEqual(self.layouts(), before)
        if view == "chart":
            self.assertIn("← Back", buttons())
        elif view == "grid":
            self.assertTrue(pressed("Panels"))
        else:
            self.assertEqual(road.images(*THREE), boxes)

    def test_quit_asks_the_page_as_close_window_does(self):
        self.start("--open", self.figs, "--stem", "growth")
        wait_until("growth's editor", lambda: "← Back" in buttons())
        press(prefix="Axes")
        self.assertTrue(wait_until("a property to switch", grid_x).do_action(0))
        wait_until("the edit kept", can_undo)
        road.pick("File", "Quit")
        wait_until("the close guard", lambda: shows_text("Close the window?"))
        screenshot("keys-quit-guard.png")
        press("Keep the window")
        wait_until("the guard gone", lambda: not shows_text("Close the window?"))
        self.assertIsNone(self.proc.poll())
        road.pick("File", "Quit")
        press("Close anyway")
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)

    def test_the_remote_window_greys_what_its_page_cannot_do(self):
        self.start("--open", self.figs)
        wait_until("the menu button", lambda: "Menu" in buttons())
        other = os.path.join(self.root, "server-figs")
        os.makedirs(other)
        shutil.copy(os.path.join(self.figs, "growth.py"), other)
        port, address, printed = start_server_engine(self, other, dict(
            self.env, QUORVEL_CONFIG_DIR=os.path.join(self.root, "server-config"),
            QUORVEL_DATA_DIR=os.path.join(self.root, "server-data")))
        road.pick("File", "Connect to Remote Instance…")
        Atspi = atspi()
        entry = wait_until("the connect page", lambda: next(
            (n for n in nodes((Atspi.Role.ENTRY,)) if "dnonce" in name_of(n) or name_of(n) == ""), None))
        # The connect page carries out none of the page's items.
        greyed = lambda *labels: lambda items: all(items.get(l) is False for l in labels)
        bar = self.remote_menu("File", greyed("Open Project…", "Save Layout", "Settings…"))
        self.assertTrue(bar["Connect to Remote Instance…"], bar)
        keys("Escape")
        road.click(entry)
        subprocess.run(["xdotool", "type", "--delay", "15", address], check=True, timeout=PATIENCE)
        keys("Return")
        title = "Quorvel — Remote Instance (127.0.0.1:%d)" % port
        wait_until("the remote window's interface", lambda: title in [name_of(n) for n in nodes((Atspi.Role.FRAME,))])
        wait_until("the remote page ready", lambda: self.in_remote("Canvas"))
        # On the remote engine's grid: a project can be opened, nothing saved.
        bar = self.remote_menu("File", lambda items: items.get("Open Project…") is True
                               and greyed("Save Layout", "Save Layout As…", "Export…")(items))
        screenshot("keys-remote-menu.png")
        keys("Escape")
        wait_until("the menu closed", lambda: road.menu_node("Open Project…") is None)
        self.remote_menu("Edit", greyed("Undo", "Duplicate"))
        keys("Escape")

    def in_remote(self, name):
        """The button `name` in the remote window."""
        Atspi = atspi()

        def under_remote(node):
            while node is not None:
                if node.get_role() == Atspi.Role.FRAME:
                    return name_of(node).startswith("Quorvel — Remote")
                node = node.get_parent()
            return False
        return next((n for n in nodes((Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON))
                     if name_of(n) == name and under_remote(n)), None)

    def remote_menu(self, label, until=lambda items: True, close=False):
        """Opens the remote window's menu `label` from its menu bar; answers
        its items with whether each can be picked, once `until` holds of
        them (the page's answer greys them a moment after the menu opens)."""
        Atspi = atspi()
        from gi.repository import GLib
        bar_item = wait_until("the menu bar's " + label, lambda: next(
            (n for n in nodes((Atspi.Role.MENU_ITEM, Atspi.Role.MENU)) if name_of(n) == label
             and n.get_parent() is not None and n.get_parent().get_role() == Atspi.Role.MENU_BAR), None))
        road.click(bar_item)
        wait_until("the menu " + label, lambda: road.menu_node(road.FIRST[label]))

        def items():
            out = {}
            for n in nodes((Atspi.Role.MENU_ITEM,), (Atspi.Role.MENU_BAR,)):
                try:
                    if n.get_name():
                        out[n.get_name()] = n.get_state_set().contains(Atspi.StateType.SENSITIVE)
                except GLib.Error:
                    continue
            return out
        out = wait_until("the menu %s as its page says" % label, lambda: (lambda i: until(i) and i)(items()))
        if close:
            keys("Escape")
            wait_until("the menu closed", lambda: road.menu_node(road.FIRST[label]) is None)
        return out


# What each key does, by view. A view a key has nothing to do in is left
# out: there its menu item must be greyed out and pressing it changes
# nothing. Each effect presses its key and waits for what it does.

def moved_by(key):
    dx, dy = {"Left": (-1, 0), "Right": (1, 0), "Up": (0, -1), "Down": (0, 1)}[key]

    def effect(case, key):
        before = road.images(*THREE)
        keys(key)
        wait_until("the selection moved " + key, lambda: all(
            (b[0] - a[0]) * dx > 0 or (b[1] - a[1]) * dy > 0
            for a, b in ((before[n], road.images(*THREE)[n]) for n in THREE)))
        # Back where they were, for the next key.
        road.pick("Edit", "Undo")
        wait_until("the selection back", lambda: road.images(*THREE) == before)
        return "moved"
    return effect


def a_step(case):
    """Moves the selection 10 mm, to the right and back in turn (Shift and
    an arrow is no key of the list's): the positions before and after."""
    before = road.images(*THREE)
    case.steps = getattr(case, "steps", 0) + 1
    keys("shift+Right" if case.steps % 2 else "shift+Left")
    moved = wait_until("a step", lambda: (lambda now: now != before and now)(road.images(*THREE)))
    return before, moved


def canvas_undo(case, key):
    before, moved = a_step(case)
    keys(key)
    wait_until("the step undone", lambda: road.images(*THREE) == before)
    return "undone"


def canvas_redo(case, key):
    before, moved = a_step(case)
    road.pick("Edit", "Undo")
    wait_until("the step undone", lambda: road.images(*THREE) == before)
    keys(key)
    wait_until("the step redone", lambda: road.images(*THREE) == moved)
    road.pick("Edit", "Undo")
    wait_until("the step taken back", lambda: road.images(*THREE) == before)
    return "redone"


def chart_undo(case, key):
    # The check box still has the focus: Ctrl+Z is the editor's undo.
    keys(key)
    wait_until("the chart's edit undone", lambda: checked(grid_x()) == case.chart_box)
    road.pick("Edit", "Redo")
    wait_until("the chart's edit again", lambda: checked(grid_x()) != case.chart_box)
    return "undone"


def chart_redo(case, key):
    road.pick("Edit", "Undo")
    wait_until("the chart's edit undone", lambda: checked(grid_x()) == case.chart_box)
    keys(key)
    wait_until("the chart's edit redone", lambda: checked(grid_x()) != case.chart_box)
    return "redone"


COPIES = tuple("%s#2" % n for n in THREE)


def duplicate(case, key):
    keys(key)
    wait_until("the copies", lambda: len(road.images(*COPIES)) == 3)
    # The copies are the selection.
    road.pick("Edit", "Delete")
    wait_until("the copies gone", lambda: not road.images(*COPIES))
    case.select_three()
    return "copied"


def delete(case, key):
    road.pick("Edit", "Duplicate")
    wait_until("the copies", lambda: len(road.images(*COPIES)) == 3)
    keys(key)
    wait_until("the copies gone", lambda: not road.images(*COPIES))
    case.select_three()
    return "deleted"


def width():
    return road.images("growth.pdf")["growth.pdf"][2]


# 80 mm at 96 pixels to the inch.
ACTUAL = 80 * 96 / 25.4


def fitted_width(case):
    road.pick("View", "Fit Canvas")
    wait_until("the page fitted", lambda: abs(width() - case.fitted) <= 2)
    return case.fitted


def zoom(expected):
    def effect(case, key):
        fitted = fitted_width(case)
        keys(key)
        want = expected(fitted)
        wait_until("the page at %d px" % want, lambda: abs(width() - want) <= 2)
        return "%d px" % want
    return effect


def fit(case, key):
    fitted = fitted_width(case)
    road.pick("View", "Actual Size")
    wait_until("the page at its size", lambda: abs(width() - ACTUAL) <= 2)
    keys(key)
    wait_until("the page fitted again", lambda: abs(width() - fitted) <= 2)
    return "fitted"


def export(case, key):
    keys(key)
    wait_until("the export dialog", lambda: "Export" in dialogs())
    keys("Escape")
    wait_until("the export dialog closed", lambda: "Export" not in dialogs())
    return "export dialog"


def entry_text(entry):
    t = entry.get_text_iface()
    return t.get_text(0, t.get_character_count()) if t is not None else ""


def ask_name(case, key):
    """Presses Save As's key: the name bar has the keyboard at once and
    starts empty; nothing is written by asking (a save goes out at once and
    the asking shows after the key's handling, so a save would be under way
    or done by now)."""
    before = case.layouts()
    keys(key)
    entry = wait_until("the name asked for", name_entry)
    case.assertEqual(case.layouts(), before)
    wait_until("the keyboard in the name", lambda: entry.get_state_set().contains(atspi().StateType.FOCUSED))
    case.assertEqual(entry_text(entry), "")
    return entry


def type_name(name):
    subprocess.run(["xdotool", "type", "--delay", "15", name], check=True, timeout=PATIENCE)
    keys("Return")


OTHER_WRITER = "Another window or program changed this layout"


def save_as(case, key):
    before = case.layouts()
    ask_name(case, key)
    # Typed straight in, nothing clicked first.
    name = "keys-%d" % len(before)
    type_name(name)
    after = wait_until("the layout saved", lambda: (lambda now: name + ".json" in now and now)(case.layouts()))
    # Every layout there before is as it was.
    case.assertEqual({k: v for k, v in after.items() if k in before}, before)
    if before:
        return "saved as " + name
    # Once more with that layout open and changed, under its own name: the
    # bar starts empty, and asks before it replaces; nobody else is said to
    # have written it.
    a_step(case)
    ask_name(case, key)
    type_name(name)
    wait_until("asked whether to replace it",
               lambda: shows_text("A layout named “%s” exists already. Replace it with this canvas?" % name))
    case.assertFalse(shows_text(OTHER_WRITER))
    case.assertEqual(case.layouts(), after)
    keys("Return")
    replaced = wait_until("the layout replaced", lambda: (lambda now: now != after and now)(case.layouts()))
    case.assertEqual(set(replaced), set(after))
    case.assertFalse(shows_text(OTHER_WRITER))
    # And a third time under a new name: the one replaced stays as it is.
    a_step(case)
    return save_as(case, key) and "asked, replaced, saved as a new one"


def save(case, key):
    ours = case.layouts()
    case.assertTrue(ours, "no layout open to save")
    a_step(case)
    keys(key)
    wait_until("the open layout written", lambda: any(case.layouts()[k] != v for k, v in ours.items()))
    changed = [k for k, v in case.layouts().items() if ours[k] != v]
    case.assertEqual(len(changed), 1, changed)
    return "saved " + changed[0]


def open_project(case, key):
    keys(key)
    wait_until("the project picker", lambda: shows_text("Open folder…"))
    press("Projects")
    wait_until("the picker closed", lambda: not shows_text("Open folder…"))
    return "picker"


def settings(case, key):
    keys(key)
    wait_until("the AI settings", lambda: shows_text("AI editors"))
    return "AI settings"


NOTHING_PICKED = "Click an element in the figure or pick one from the list."


def leave_chart(case, key):
    keys(key)
    # With an element picked, the first Escape lets go of it; the next one
    # leaves.
    left = lambda: "← Back" not in buttons()
    wait_until("the element let go or the editor left", lambda: left() or shows_text(NOTHING_PICKED))
    if not left():
        keys(key)
    wait_until("the chart editor left", left)
    # Into it again, for the keys still to come.
    road.click(wait_until("growth", lambda: image_node("growth.pdf")), double=True)
    wait_until("growth's editor", lambda: "← Back" in buttons())
    case.chart_ready()
    return "left"


EFFECTS = {
    "ctrl+o": {"grid": open_project, "canvas": open_project, "chart": open_project},
    "ctrl+comma": {"grid": settings, "canvas": settings, "chart": settings},
    "ctrl+s": {"canvas": save},
    "ctrl+shift+s": {"canvas": save_as},
    "ctrl+e": {"canvas": export},
    "ctrl+z": {"canvas": canvas_undo, "chart": chart_undo},
    "ctrl+shift+z": {"canvas": canvas_redo, "chart": chart_redo},
    "ctrl+y": {"canvas": canvas_redo, "chart": chart_redo},
    "ctrl+d": {"canvas": duplicate},
    "Delete": {"canvas": delete},
    "Left": {"canvas": moved_by("Left")},
    "Right": {"canvas": moved_by("Right")},
    "Up": {"canvas": moved_by("Up")},
    "Down": {"canvas": moved_by("Down")},
    "ctrl+equal": {"canvas": zoom(lambda w: round(w * 1.25))},
    "ctrl+minus": {"canvas": zoom(lambda w: round(w * 0.8))},
    "ctrl+0": {"canvas": zoom(lambda w: round(80 * 96 / 25.4))},
    "ctrl+1": {"canvas": fit},
    "Escape": {"chart": leave_chart},
}
# Save As before Save, which needs a layout open; the keys that take the
# window to another view last.
FIRST = {"ctrl+shift+s"}
LEAVING = {"ctrl+comma"}


if __name__ == "__main__":
    unittest.main()
