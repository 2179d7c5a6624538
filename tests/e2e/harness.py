"""Shared helpers of the end-to-end suites: where the built programs are and
a private configuration and data folder per test."""
import json
import os
import http.server
import shutil
import ssl
import subprocess
import threading
import tempfile
import time
import unittest

import fontcache

BUILD_DIR = os.environ.get("QUORVEL_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build")
CLI = os.path.join(BUILD_DIR, "quorvel-cli")
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def https_server(root, name, handler):
    """A threading HTTPS server on 127.0.0.1 serving `handler`, with a fresh
    self-signed certificate for 127.0.0.1 made by openssl in `root` (the
    file a client trusts through SSL_CERT_FILE). Gives (server, cert path,
    base URL); the server runs on a daemon thread."""
    cert = os.path.join(root, name + "-cert.pem")
    key = os.path.join(root, name + "-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   capture_output=True, check=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, cert, "https://127.0.0.1:%d" % server.server_address[1]


def processes_of(data_dir):
    """The live processes whose environment names data_dir as their
    QUORVEL_DATA_DIR: an engine started for a test and whatever it started,
    however they were started (a helper that left its parent too)."""
    mark = b"\0QUORVEL_DATA_DIR=" + os.fsencode(data_dir) + b"\0"
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if mark in b"\0" + f.read():
                    found.append(int(name))
        except OSError:
            continue
    return found


def process_status(pid):
    """(state letter, parent pid) of a process from /proc, or None when
    there is no such process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, ValueError):
        return None
    return fields[0], int(fields[1])


def live_processes():
    """(pid, argv as a list of bytes, parent pid) of every process that runs
    now (a zombie has ended)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        status = process_status(int(name))
        if status and status[0] != "Z":
            found.append((int(name), argv, status[1]))
    return found


def wait_for_processes_of(data_dir, timeout=120):
    """Waits until no process of data_dir is left (a worker or a render
    child ends a moment after its engine, and a loaded machine makes that
    moment long); the time-out is only a last resort."""
    deadline = time.monotonic() + timeout
    while processes_of(data_dir) and time.monotonic() < deadline:
        time.sleep(0.05)


# Run at the start of an interpreter (a .pth file of its site folder): in
# `-m venv` making an environment under the data folder, it watches the new
# environment's interpreter being started for ensurepip and puts a .pth
# file into that environment which makes the interpreter mark the moment
# and wait at its start while the hold file is there.
VENV_HOLD = """import os, sys
argv = list(getattr(sys, "orig_argv", []))
if argv[1:3] == ["-m", "venv"] and %(data)r in argv[-1]:
    def hold_ensurepip(event, args, target=argv[-1]):
        if event != "subprocess.Popen" or "ensurepip" not in [str(a) for a in (args[1] or [])]:
            return
        import glob
        program = ("import os, sys, time\\n"
                   "if list(getattr(sys, 'orig_argv', []))[1:3] == ['-m', 'ensurepip']:\\n"
                   "    open(%(reached)r + '.part', 'w').write(str(os.getpid()))\\n"
                   "    os.replace(%(reached)r + '.part', %(reached)r)\\n"
                   "    end = time.time() + 300\\n"
                   "    while os.path.exists(%(hold)r) and time.time() < end:\\n"
                   "        time.sleep(0.01)\\n")
        for site in glob.glob(os.path.join(target, "lib", "python3*", "site-packages")):
            with open(os.path.join(site, "zz_quorvel_test_hold.pth"), "w") as f:
                f.write("import sys; exec(%%r, {})\\n" %% program)
    sys.addaudithook(hold_ensurepip)
"""


def start_hook(test, site, name, make_program):
    """Runs a program at every start of an interpreter until the test lets
    it go: the .pth file `name` in its site folder `site`, and a hold file
    for the program to wait on, in a folder of the test's own. The program
    is `make_program(folder, hold file)`. Gives (the folder, the function
    that lets go: it removes the hold file and the .pth file)."""
    where = tempfile.mkdtemp(prefix="quorvel-hold-")
    test.addCleanup(shutil.rmtree, where, True)
    hold = os.path.join(where, "hold")
    with open(hold, "w") as f:
        f.write("x")
    pth = os.path.join(site, name)
    with open(pth, "w") as f:
        f.write("import sys; exec(%r, {})\n" % make_program(where, hold))

    def let_go():
        for path in (hold, pth):
            if os.path.exists(path):
                os.unlink(path)
    test.addCleanup(let_go)
    return where, let_go


def hold_ensurepip(test, site=None):
    """Makes each environment that an engine of `test` creates under its data
    folder stop in the middle: its `-m venv` has started the new
    environment's interpreter for ensurepip (a grandchild of the engine),
    which waits at its start until the test lets it go, however slowly the
    machine runs. `site` is the site folder of the base interpreter that
    makes the environments (its user's by default). Gives (the function that
    waits for that moment, checks it and gives the waiting interpreter's pid;
    the function that lets it go)."""
    if site is None:
        site = subprocess.run(["/usr/bin/python3", "-c", "import site; print(site.getusersitepackages())"],
                              env=test.env, capture_output=True, text=True, check=True).stdout.strip()
        os.makedirs(site, exist_ok=True)
    where, let_go = start_hook(test, site, "zz_quorvel_test_venv_hold.pth", lambda where, hold: VENV_HOLD % {
        "data": test.data_dir, "reached": os.path.join(where, "reached"), "hold": hold})
    reached = os.path.join(where, "reached")

    def held(timeout=300):
        deadline = time.monotonic() + timeout
        while not os.path.exists(reached):
            test.assertLess(time.monotonic(), deadline, "ensurepip never started in a new environment")
            time.sleep(0.01)
        with open(reached) as f:
            pid = int(f.read())
        with open("/proc/%d/cmdline" % process_status(pid)[1], "rb") as f:
            test.assertIn(b"\0-m\0venv\0", f.read())
        return pid
    return held, let_go


def assert_nothing_left(test, timeout=120):
    """Waits until no process of the test's data folder is left (an engine
    was killed: what it started ends with it), failing after `timeout`."""
    deadline = time.monotonic() + timeout
    while processes_of(test.data_dir):
        test.assertLess(time.monotonic(), deadline, "left running: %s" % processes_of(test.data_dir))
        time.sleep(0.05)


def remove_tree(path, timeout=30):
    """Removes a test's folder with everything in it. A program the test
    started may still be ending (a worker or a supervisor just after its
    engine) and write into the folder while it goes, so the folder is
    removed again until it is gone; the time-out is only a last resort."""
    deadline = time.monotonic() + timeout
    while True:
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.lexists(path) or time.monotonic() > deadline:
            return
        time.sleep(0.1)


def stub_program(root, source, name="quorvel-desktop"):
    """A program of our own making compiled from the C `source` into
    `root`/app/`name`: a real executable, so that its processes are known
    by their program (/proc/<pid>/exe), as the desktop shell's are."""
    path = os.path.join(root, "app", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(os.path.join(root, name + ".c"), "w") as f:
        f.write(source)
    subprocess.run(["cc", "-o", path, os.path.join(root, name + ".c")], check=True)
    return path


class EngineTestCase(unittest.TestCase):
    """Each test gets fresh QUORVEL_CONFIG_DIR and QUORVEL_DATA_DIR folders,
    the data folder holding matplotlib's font list (fontcache.py) unless
    FONT_LIST is false: a suite on how the engine makes its data folder
    starts without one. The folder goes after the test's own clean-ups
    (the engines it started are stopped first)."""

    FONT_LIST = True

    def setUp(self):
        # Named by the test class, so that a folder left behind says whose it is.
        self.root = tempfile.mkdtemp(prefix="quorvel-e2e-%s-" % type(self).__name__)
        self.config_dir = os.path.join(self.root, "config")
        self.data_dir = os.path.join(self.root, "data")
        # Clean-ups run last in first: this one after every later one, once
        # no process started for the test is left to write into the folder.
        self.addCleanup(lambda: (wait_for_processes_of(self.data_dir), remove_tree(self.root)))
        self.env = dict(os.environ)
        self.env["QUORVEL_CONFIG_DIR"] = self.config_dir
        self.env["QUORVEL_DATA_DIR"] = self.data_dir
        for key in ("QUORVEL_MIGRATE_LEGACY_CONFIG_DIR", "QUORVEL_MIGRATE_LEGACY_DATA_DIR", "QUORVEL_CLI"):
            self.env.pop(key, None)
        # The engine's start-up update check would ask the public code host;
        # a suite that tests it removes this and points it at a loopback mock.
        self.env["QUORVEL_NO_UPDATE_CHECK"] = "1"
        # An install of a coding agent takes the npm road (a stand-in npm)
        # instead of downloading the shipped lock's copy from the registry.
        self.env["QUORVEL_MANAGED_CLI_LOCK"] = os.path.join(self.root, "no-managed-cli-lock.json")
        # No former-product data of the machine's user leaks into a test.
        self.env["HOME"] = os.path.join(self.root, "home")
        os.makedirs(self.env["HOME"])
        if self.FONT_LIST:
            fontcache.seed(self.data_dir)

    def cli(self, *args, input=None, timeout=60, **kw):
        return subprocess.run([CLI, *args], env=self.env, input=input, capture_output=True,
                              timeout=timeout, **kw)

    def json_line(self, text):
        lines = [l for l in text.decode("utf-8").splitlines() if l.strip()]
        self.assertEqual(len(lines), 1, text)
        return json.loads(lines[0])


class ProjectEngineTestCase(EngineTestCase):
    """A real engine (direct workers unless SUPERVISED) with one project, the
    folder `self.figs` holding FILES, opened and signed in: `self.pj` is its
    id and `call` speaks to the engine with the session cookie."""

    FILES = {}       # name inside the project -> text (str) or bytes
    FOLDER = "figs"  # where the project lies inside the test's own folder
    REGISTRY = None  # the project's quorvel_registry.json, when given
    SUPERVISED = False

    def setUp(self):
        super().setUp()
        self.figs = os.path.join(self.root, self.FOLDER)
        os.makedirs(self.figs)
        for name, data in self.FILES.items():
            path = os.path.join(self.figs, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb" if isinstance(data, bytes) else "w") as f:
                f.write(data)
        if self.REGISTRY is not None:
            with open(os.path.join(self.figs, "quorvel_registry.json"), "w") as f:
                json.dump(self.REGISTRY, f)
        if not self.SUPERVISED:
            self.env["QUORVEL_ZUDIRUZ"] = "0"
        self.before_engine()
        self.start_engine()

    def start_engine(self):
        """Starts an engine on this test's folders, signs in and opens the project."""
        from engine import Engine
        self.engine = Engine(self.env, cli=self.engine_cli()).wait_ready()
        self.addCleanup(self.engine.stop)
        self.jar = self.engine.sign_in()
        status, opened = self.call("POST", "/api/projects/open", {"path": self.figs})
        self.assertEqual(status, 200, opened)
        self.pj = opened["id"]

    def engine_cli(self):
        """The program started as the engine."""
        return CLI

    def before_engine(self):
        """Called after the project's files are written, before the engine starts."""

    def call(self, method, path, body=None, timeout=120):
        status, data, _ = self.engine.json(method, path, body=body, headers={"Cookie": self.jar}, timeout=timeout)
        return status, data


DEPS = os.path.join(BUILD_DIR, "quorvel-deps")


class DepsToolCase(unittest.TestCase):
    """build/quorvel-deps run in a temporary folder with a home folder and a
    data folder of its own and a project folder `self.proj` (`write` takes
    paths below the temporary folder)."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quorvel-deps-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.proj = os.path.join(self.root, "proj")
        os.makedirs(self.proj)

    def write(self, rel, text=""):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def run_tool(self, *args, code=0, cwd=None):
        env = dict(os.environ, HOME=self.home, QUORVEL_DATA_DIR=os.path.join(self.root, "data"))
        r = subprocess.run([DEPS, *args], capture_output=True, env=env, timeout=120, cwd=cwd)
        self.assertEqual(r.returncode, code, r.stderr)
        if code:
            self.assertEqual(r.stdout, b"")
            return r.stderr.decode()
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1, r.stdout)
        return json.loads(lines[0])
