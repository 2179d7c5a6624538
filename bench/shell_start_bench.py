#!/usr/bin/env python3
"""Desktop start: the shell's start to the engine's page loaded in its
window (the page has redeemed its launch nonce), beside the engine's own
start-up to serving in the same mode (started as the shell starts it, to
its handshake: the listener is bound and it serves), in the same run. It
also prints how much of the shell's time passes before its engine writes
its first start-up mark and its serving mark in sidecar.log (the rest is
the web interface's load and sign-in in the window).

Usage: bench/shell_start_bench.py [BUILD_DIR] [RUNS]
Runs itself under xvfb-run and dbus-run-session when there is no display."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10

if not os.environ.get("DISPLAY"):
    os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--",
                           sys.executable, os.path.abspath(__file__), build, str(runs)])

shell = os.path.join(build, "quorvel-desktop")
engine = os.path.join(build, "Quorvel")
SIGNED_IN = b"POST /api/session/bootstrap 200"
SERVING = b"QUORVEL_STARTUP_PHASE=serving"
FIRST_MARK = b"QUORVEL_STARTUP_PHASE="


def engine_start(run):
    """The engine started as the shell's child, to its ready handshake."""
    handshake = os.path.join(root, "handshake-%d.json" % run)
    t0 = time.perf_counter()
    p = subprocess.Popen([engine, "--desktop-sidecar"], env=dict(env, QUORVEL_DESKTOP_HANDSHAKE=handshake),
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.stdin.write(b'{"nonce":"%s","parent_pid":%d,"preferred_port":0}\n' % (b"a" * 64, os.getpid()))
    p.stdin.flush()
    while not os.path.exists(handshake):
        if p.poll() is not None:
            raise SystemExit("the engine ended before its handshake")
        time.sleep(0.002)
    elapsed = time.perf_counter() - t0
    p.stdin.close()
    p.wait()
    return elapsed


def log_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def log_since(path, offset):
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read()
    except OSError:
        return b""


root = tempfile.mkdtemp(prefix="quorvel-shell-bench-")
# No update check at start: a benchmark never reaches the network.
env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "c"), QUORVEL_DATA_DIR=os.path.join(root, "d"),
           QUORVEL_NO_UPDATE_CHECK="1", XDG_CONFIG_HOME=os.path.join(root, "xc"),
           XDG_DATA_HOME=os.path.join(root, "xd"), HOME=os.path.join(root, "home"))
for key in ("QUORVEL_SIDECAR_EXE", "QUORVEL_SIDECAR_ARGS"):
    env.pop(key, None)
os.makedirs(env["HOME"])
log = os.path.join(env["XDG_DATA_HOME"], "com.quorvel.quorvel", "logs", "sidecar.log")
try:
    engine_times, shell_times, serving_times, started_times = [], [], [], []
    for _ in range(runs):
        engine_times.append(engine_start(len(engine_times)))

        offset = log_size(log)
        t0 = time.perf_counter()
        p = subprocess.Popen([shell], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = serving = None
        while True:
            text = log_since(log, offset)
            if started is None and FIRST_MARK in text:
                started = time.perf_counter() - t0
            if serving is None and SERVING in text:
                serving = time.perf_counter() - t0
            if SIGNED_IN in text:
                break
            if p.poll() is not None:
                raise SystemExit("the shell ended before its page loaded")
            time.sleep(0.002)
        shell_times.append(time.perf_counter() - t0)
        serving_times.append(serving if serving is not None else shell_times[-1])
        started_times.append(started if started is not None else serving_times[-1])
        p.terminate()
        p.wait()

    def line(name, times):
        print("%s: median %.1f ms (min %.1f, max %.1f, %d runs)"
              % (name, statistics.median(times) * 1000, min(times) * 1000, max(times) * 1000, runs))

    line("shell start to the engine's page loaded", shell_times)
    # Where the shell's time goes: its own start up to its engine's first
    # start-up mark, the engine up to its serving mark, then the page.
    line("  of which shell start to its engine's first start-up mark", started_times)
    line("  of which shell start to its engine serving", serving_times)
    line("engine start-up to serving (as the shell's child)", engine_times)
finally:
    shutil.rmtree(root, ignore_errors=True)
