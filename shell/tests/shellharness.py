"""What the shell's window tests share: the build's programs, waits bounded
by what they wait for, screenshots, process checks, the collector of what
the fake engine's pages report (and of the steps they are to take), and
the set-up of one shell run with its own folders, and the nodes the
accessibility bus shows (menus, the web view's controls)."""
import faulthandler
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from PIL import ImageGrab

BUILD = os.environ.get("QUORVEL_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build")
SHELL = os.path.join(BUILD, "quorvel-desktop")
FAKE = os.path.join(BUILD, "shell-fake-engine")
ARTIFACTS = os.path.join(BUILD, "shell-test-artifacts")
STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "filemanager_stub.py")
OWN_COMMANDS = [
    "arm_close_guard", "codex_integration", "connect_remote", "current_engine_exit", "current_fullscreen",
    "desktop_update_check", "desktop_update_download", "desktop_update_install", "host_integration",
    "native_file_drop", "rescue_diag_preview", "rescue_diag_save", "rescue_diag_send", "rescue_reinstall",
    "rescue_retry", "rescue_status", "rescue_update_check", "rescue_update_install", "resolve_close_request",
    "restart_engine", "reveal_export", "reveal_project_dir", "screen_ppi", "set_menu_locale", "show_app_menu",
    "take_previous_exit"]
EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                       "examples", "figures", "line_plot.py")
# The bound of every wait: only there so that a broken build cannot hang.
PATIENCE = 120
# A test that has not come back to a wait for this long is stuck in a call
# no wait bounds (the accessibility bus, a child that never answers): the
# stacks of its threads are written out and the suite ends there, so the log
# says where. Each look of a wait starts the count again, so a long test on a
# loaded machine, whose every step still comes back, is not taken for stuck.
STUCK_AFTER = 300
_watching = False


def watch_for_a_stuck_test(case, after=STUCK_AFTER):
    """`after`: the seconds a test may go without coming back to a wait."""
    global _watching
    _watching = after
    faulthandler.dump_traceback_later(after, exit=True)

    def stop():
        global _watching
        _watching = False
        faulthandler.cancel_dump_traceback_later()
    case.addCleanup(stop)


def still_going():
    if _watching:
        faulthandler.dump_traceback_later(_watching, exit=True)


def wait_until(what, predicate):
    from gi.repository import GLib
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        still_going()
        try:
            value = predicate()
        except GLib.Error:
            # A node of the accessibility tree went away while the
            # predicate read it (a menu closing, a window ending): look again.
            value = None
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("gave up waiting for %s; the window shows: %s%s" % (what, shown_words(), gave_up_picture(what)))


def gave_up_picture(what):
    """A screenshot of the display for a wait that gave up: what a user would
    have seen, beside what the accessibility tree says."""
    try:
        name = "gave-up-%s.png" % "".join(c if c.isalnum() else "-" for c in what)[:60]
        screenshot(name)
        return " (screenshot: %s)" % os.path.join(ARTIFACTS, name)
    except Exception as e:  # no display, or the server went away
        return " (no screenshot: %s)" % e


def shown_words(limit=3000):
    """What the window's accessibility tree says, for a wait that gave up."""
    try:
        words = []
        for _, _, name, text in accessible_tree():
            for w in (name.strip(), text.strip()):
                if w and w not in words:
                    words.append(w)
        return (" | ".join(words))[:limit] or "(nothing)"
    except Exception as e:  # the tree itself may be what is broken
        return "(could not read the window: %s)" % e


def start_server_engine(case, figs, env):
    """Starts a second engine as a server runs it (`quorvel-cli --no-browser`)
    on a free port, ended with `case`; returns its port, the login address
    it prints and a function that reads what it has printed so far."""
    import re
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    log = open(os.path.join(case.root, "server.out"), "w+b")
    case.addCleanup(log.close)
    # The server's temporary folder is its own, as on another machine: the
    # window's is checked empty when the window ends, while the server runs.
    server_tmp = os.path.join(case.root, "server-tmp")
    os.makedirs(server_tmp, exist_ok=True)
    server = subprocess.Popen([os.path.join(BUILD, "quorvel-cli"), "--figures", figs, "--no-browser", "--port", str(port)],
                              env=dict(env, TMPDIR=server_tmp), stdout=log, stderr=subprocess.STDOUT)

    def stop():
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=PATIENCE)
    case.addCleanup(stop)

    def printed():
        with open(log.name, encoding="utf-8", errors="replace") as f:
            return f.read()
    address = wait_until("the login address", lambda: (lambda m: m and m.group(0))(
        re.search(r"http://127\.0\.0\.1:%d/#dnonce=[A-Za-z0-9_-]+" % port, printed())))
    return port, address, printed


# The window as a person reads it: its accessibility tree (AT-SPI).
def accessible_tree():
    """Every node of the accessibility tree with its role, name and text."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    out = []
    desktop = Atspi.get_desktop(0)
    todo = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
    while todo:
        node = todo.pop()
        if node is None:
            continue
        try:
            text = ""
            t = node.get_text_iface()
            if t is not None:
                text = t.get_text(0, t.get_character_count())
            out.append((node, node.get_role(), node.get_name() or "", text or ""))
            todo.extend(node.get_child_at_index(i) for i in range(node.get_child_count()))
        except gi.repository.GLib.Error:
            continue
    return out


def shows_text(fragment):
    return any(fragment in name or fragment in text for _, _, name, text in accessible_tree())


def buttons():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    found = {}
    for node, role, name, _ in accessible_tree():
        if role in (Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON):
            found.setdefault(name, node)
    return found


def press(*names, prefix=None):
    """Presses the first button named one of names (or whose name begins
    with `prefix`), once it can be pressed."""
    from gi.repository import Atspi

    def ready():
        button = next((b for n, b in buttons().items() if n in names or (prefix and n.startswith(prefix))), None)
        return button if button is not None and button.get_state_set().contains(Atspi.StateType.ENABLED) else None
    button = wait_until("a button named %s" % " or ".join(names or [prefix + "…"]), ready)
    assert button.do_action(0)


def press_if_shown(name):
    """Presses the button named `name` if the window shows it enabled now;
    waits for nothing."""
    from gi.repository import Atspi
    button = buttons().get(name)
    if button is None or not button.get_state_set().contains(Atspi.StateType.ENABLED):
        return False
    return bool(button.do_action(0))


def screenshot(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    image = ImageGrab.grab(xdisplay=os.environ["DISPLAY"])
    image.save(os.path.join(ARTIFACTS, name))
    return image


def count_near(image, rgb, tolerance=24):
    """Pixels whose colour is within `tolerance` of rgb on every channel."""
    colours = image.convert("RGB").getcolors(1 << 24)
    return sum(n for n, p in colours if all(abs(a - b) <= tolerance for a, b in zip(p, rgb)))


def tell_shell_output_on_failure(case, *paths):
    """A failed test prints the end of what its shell and engine wrote (the
    files at `paths` that exist), which is all the log of a run keeps of
    them. Called from tearDown."""
    result = getattr(case._outcome, "result", None)
    if result is None or not any(t is case for t, _ in result.failures + result.errors):
        return
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            tail = f.read().splitlines()[-80:]
        sys.stderr.write("--- the end of %s ---\n%s\n---\n" % (path, "\n".join(tail)))


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is not alive.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def processes_with(variable):
    """Every other living process whose environment holds `variable`
    ("NAME=value") as one of its entries."""
    mark = variable.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return [p for p in found if pid_alive(p)]


def processes_of(root):
    """Every other process that runs with a case's data folder (under
    `root`) as its own: the shell and what it started, orphaned or not."""
    return processes_with("XDG_DATA_HOME=" + os.path.join(root, "data"))


def end_processes_of(root, patience=10):
    """Waits for what still runs with a case's folders, and ends it after
    `patience` seconds, before the folders are removed: the web view's own
    processes outlive a killed shell for a moment, and may still write the
    page's storage there."""
    deadline = time.monotonic() + patience
    while processes_of(root) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid in processes_of(root):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + patience
    while processes_of(root) and time.monotonic() < deadline:
        time.sleep(0.05)


def descendants(pid):
    """Every living process below pid."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().split(")")[-1].split()[1])
            except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def atspi():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    return Atspi


def nodes(roles, skip_under=()):
    """Every showing node of the desktop with one of the roles, depth first;
    the children of nodes with a role in skip_under are passed over (their
    own children are not)."""
    Atspi = atspi()
    from gi.repository import GLib
    found = []
    desktop = Atspi.get_desktop(0)
    todo = [(desktop.get_child_at_index(i), None) for i in range(desktop.get_child_count())][::-1]
    while todo:
        node, parent_role = todo.pop()
        if node is None:
            continue
        try:
            role = node.get_role()
            # The name is read here too: a node of an application that has
            # just ended answers its role from the cache but nothing else.
            if (role in roles and parent_role not in skip_under
                    and node.get_state_set().contains(Atspi.StateType.SHOWING) and node.get_name() is not None):
                found.append(node)
            todo.extend((node.get_child_at_index(i), role) for i in range(node.get_child_count() - 1, -1, -1))
        except GLib.Error:
            continue
    return found


def name_of(node):
    """The node's name, or "" when its application has gone meanwhile."""
    from gi.repository import GLib
    try:
        return node.get_name() or ""
    except GLib.Error:
        return ""


class Reports(http.server.ThreadingHTTPServer):
    """Collects what the fake engine's pages post, and hands each page (by
    its port) the steps the test queues for it."""

    # Pages poll every 100 ms and post reports besides: a deep queue of
    # waiting connections keeps a loaded machine from dropping them.
    request_queue_size = 64

    def __init__(self):
        self.items = []
        self.steps = {}
        self.lock = threading.Lock()
        self.seq = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                item = json.loads(self.rfile.read(n))
                with outer.lock:
                    outer.items.append(item)
                self.send_response(204)
                self.end_headers()

            def do_GET(self):
                query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
                port = (query.get("port") or [""])[0]
                with outer.lock:
                    queue = outer.steps.get(port) or []
                    step = queue.pop(0) if queue else None
                body = json.dumps(step).encode() if step else b""
                self.send_response(200 if step else 204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Cache-Control", "no-store")
                if step:
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def of(self, kind):
        with self.lock:
            return [i for i in self.items if i["kind"] == kind]

    def queue(self, port, step):
        """Queues a step for the page on `port`; answers its id."""
        with self.lock:
            self.seq += 1
            step = dict(step, id=self.seq)
            self.steps.setdefault(str(port), []).append(step)
            return self.seq

    def answer(self, step_id):
        found = wait_until("the answer of step %d" % step_id,
                           lambda: [a for a in self.of("answer") if a["data"]["id"] == step_id])
        return found[0]["data"]["result"]

    def call(self, port, command, args=None):
        """The page on `port` invokes a shell command; answers {ok, value}."""
        return self.answer(self.queue(port, {"op": "invoke", "cmd": command, "args": args or {}}))

    def listen(self, port, event):
        self.answer(self.queue(port, {"op": "listen", "event": event}))

    def events(self, port, event):
        """Payloads of `event` that the page on `port` heard."""
        return [i["data"]["payload"] for i in self.of("event")
                if i["data"]["event"] == event and urllib.parse.urlparse(i["url"]).port == port]


class ShellCase(unittest.TestCase):
    """One shell run: its folders, its environment, the fake engine as its engine."""

    def setUp(self):
        watch_for_a_stuck_test(self)
        self.root = tempfile.mkdtemp(prefix="quorvel-shell-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(end_processes_of, self.root)  # runs first
        self.records = os.path.join(self.root, "rec")
        self.tmp = os.path.join(self.root, "tmp")
        for d in (self.records, self.tmp, os.path.join(self.root, "home")):
            os.makedirs(d)
        self.reports = Reports()
        self.addCleanup(self.reports.shutdown)
        env = dict(os.environ)
        for key in ("XDG_RUNTIME_DIR", "QUORVEL_SIDECAR_ARGS", "QUORVEL_CLI_EXE"):
            env.pop(key, None)
        env.update(XDG_CONFIG_HOME=os.path.join(self.root, "config"), XDG_DATA_HOME=os.path.join(self.root, "data"),
                   HOME=os.path.join(self.root, "home"), TMPDIR=self.tmp, QUORVEL_SIDECAR_EXE=FAKE,
                   FAKE_ENGINE_DIR=self.records,
                   # The update sources: loopback addresses where nothing listens
                   # (the build admits test seams), so that no update check
                   # leaves the machine.
                   QUORVEL_TEST_UPDATER_ENDPOINT="https://127.0.0.1:9/latest.json",
                   QUORVEL_TEST_MIRROR_URL="https://127.0.0.1:9/updater/latest.json",
                   FAKE_ENGINE_REPORT="http://127.0.0.1:%d/" % self.reports.server_address[1])
        self.env = env
        self.log = os.path.join(self.root, "data", "com.quorvel.quorvel", "logs", "sidecar.log")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        tell_shell_output_on_failure(self, os.path.join(self.root, "shell.out"))

    def start(self, *args, **popen):
        self.output = open(os.path.join(self.root, "shell.out"), "ab")
        self.addCleanup(self.output.close)
        self.proc = subprocess.Popen([SHELL, *args], env=self.env, stdout=self.output, stderr=subprocess.STDOUT,
                                     **popen)

    def record(self, n):
        path = os.path.join(self.records, "launch-%d.json" % n)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def end_with_signal(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        # The private folder made for the handshake went with it.
        self.assertEqual(os.listdir(self.tmp), [])


def choose(label, option):
    """Picks `option` in the page's drop-down list whose accessible name
    begins with `label`, as a screen reader does (the option's own action),
    once the list shows that option."""
    Atspi = atspi()

    def found():
        for node, role, name, _ in accessible_tree():
            if role != Atspi.Role.COMBO_BOX or not name.startswith(label):
                continue
            for i in range(node.get_child_count()):
                menu = node.get_child_at_index(i)
                if menu is None or menu.get_role() != Atspi.Role.MENU:
                    continue
                items = [menu.get_child_at_index(j) for j in range(menu.get_child_count())]
                item = next((n for n in items if n is not None and n.get_name() == option), None)
                if item is not None:
                    return item
        return None
    assert wait_until("the list %s with %s" % (label, option), found).do_action(0)


def menu_labels():
    """The labels of the menu items now shown in open menus, in order (an
    open submenu's items follow the item that holds them); a menu bar's own
    entries are left out."""
    Atspi = atspi()
    return [name for name in (name_of(n) for n in nodes((Atspi.Role.MENU_ITEM, Atspi.Role.MENU), (Atspi.Role.MENU_BAR,)))
            if name]


def keys(*names):
    for name in names:
        subprocess.run(["xdotool", "key", "--clearmodifiers", name], check=True, timeout=PATIENCE)
        # Pacing as a person types: every key goes through the menu's own
        # handler before the next; nothing is judged on time.
        time.sleep(0.15)


DRAG_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_source.py")


def drag(paths, to=(600, 400)):
    """Drags the paths from a small GTK drag source onto the point, as a
    person does with the mouse: the button is let go once the window
    under it has taken the offer, and the source stays until the drop
    has fetched its data."""
    source = subprocess.Popen([sys.executable, "-B", DRAG_SOURCE, "1350", "100", *paths], stdout=subprocess.PIPE,
                              text=True)
    said = []
    reader = threading.Thread(target=lambda: said.extend(line.strip() for line in source.stdout), daemon=True)
    reader.start()
    try:
        wait_until("the drag source", lambda: "ready" in said)
        path = [(1440, 165), (1420, 170)]
        path += [(1420 + (to[0] - 1420) * i // 12, 170 + (to[1] - 170) * i // 12) for i in range(1, 13)]
        subprocess.run(["xdotool", "mousemove", "1450", "160", "mousedown", "1"], check=True, timeout=PATIENCE)
        for x, y in path:
            subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True, timeout=PATIENCE)
            # The drag protocol answers each move: a hand's pace.
            time.sleep(0.05)
        nudge = 0

        def accepted():
            nonlocal nudge
            if "accepted" in said:
                return True
            # Each move asks the window under the pointer again.
            nudge ^= 1
            subprocess.run(["xdotool", "mousemove", str(to[0] + nudge), str(to[1])], check=True, timeout=PATIENCE)
            return False
        wait_until("the window's answer to the drag", accepted)
        subprocess.run(["xdotool", "mouseup", "1"], check=True, timeout=PATIENCE)
        wait_until("the end of the drag", lambda: "ended" in said)
    finally:
        source.terminate()
        source.wait(timeout=PATIENCE)
        reader.join(timeout=PATIENCE)
        source.stdout.close()
