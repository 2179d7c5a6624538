#!/usr/bin/env python3
"""The relay of `quorvel-cli run`, measured through the real command.

  bench/native_relay_bench.py [BUILD_DIR] [MEGABYTES] [ROUNDS]

1. Throughput: the command's relay between an attached client (the
   engine's side) and an echo child that authenticated on the child side;
   every byte crosses both pumps (client -> child -> client). Anchor: the
   same echo child over a direct loopback connection in the same run.
2. A render round trip through the relay: a one-patch render of a
   matplotlib figure at the native runner's barrier (median of ROUNDS),
   beside the same render of the same script in a safe worker (worker.py
   on its pipes) in the same run."""
import glob
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 256
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 40
CLI = os.path.join(build, "quorvel-cli")
PYTHON = "/usr/bin/python3"
CHUNK = 65536

ECHO = textwrap.dedent('''\
    import json, os, socket, sys
    argv = sys.argv
    host = argv[argv.index("--control-host") + 1]
    port = int(argv[argv.index("--control-port") + 1])
    s = socket.create_connection((host, port))
    token = os.environ.get("QUORVEL_BRIDGE_TOKEN")
    if token is not None:
        s.sendall((json.dumps({"bridge_hello": 1, "token": token, "pid": os.getpid(), "protocol_version": 1}) + "\\n").encode())
        while s.recv(1) != b"\\n":
            pass
    while True:
        data = s.recv(65536)
        if not data:
            break
        s.sendall(data)
''')

SCRIPT = textwrap.dedent('''\
    import numpy as np
    import matplotlib.pyplot as plt
    x = np.linspace(0, 10, 400)
    fig, ax = plt.subplots(figsize=(6, 4))
    for k in range(3):
        ax.plot(x, np.sin(x + k), label="series %d" % k)
    ax.set_xlabel("time")
    ax.set_ylabel("value")
    ax.legend()
    ax.set_title("bench")
    fig.savefig("bench.png")
    plt.show()
''')


def wait_record(data_dir):
    while True:
        for path in glob.glob(os.path.join(data_dir, "session", "native", "*.json")):
            try:
                with open(path) as f:
                    return json.load(f)
            except (OSError, ValueError):
                pass
        time.sleep(0.01)


def attach(rec):
    s = socket.create_connection((rec["relay"]["host"], rec["relay"]["attach_port"]))
    s.sendall((json.dumps({"native_attach": 1, "token": rec["attach_token"]}) + "\n").encode())
    while s.recv(1) != b"\n":
        pass
    return s


def pump_through(sock, total):
    """Sends `total` bytes and reads them back; seconds taken."""
    block = os.urandom(CHUNK)
    got = [0]

    def reader():
        while got[0] < total:
            data = sock.recv(1 << 20)
            if not data:
                break
            got[0] += len(data)

    t = threading.Thread(target=reader)
    start = time.perf_counter()
    t.start()
    sent = 0
    while sent < total:
        sock.sendall(block)
        sent += len(block)
    t.join()
    elapsed = time.perf_counter() - start
    assert got[0] >= total, got[0]
    return elapsed


def throughput(root, env):
    total = megabytes * 1024 * 1024
    echo = os.path.join(root, "echo.py")
    with open(echo, "w") as f:
        f.write(ECHO)
    bin_dir = os.path.join(root, "bin")
    os.makedirs(bin_dir)
    fake = os.path.join(bin_dir, "python3")
    with open(fake, "w") as f:
        f.write('#!/bin/sh\nif [ "$1" = "-B" ]; then exec %s "$@"; fi\nexec %s %s "$@"\n' % (PYTHON, PYTHON, echo))
    os.chmod(fake, 0o755)
    target = os.path.join(root, "t.py")
    open(target, "w").close()
    proc = subprocess.Popen([CLI, "run", "--quiet", "--x-no-desktop", "--", fake, target], env=env, cwd=root)
    sock = attach(wait_record(env["QUORVEL_DATA_DIR"]))
    sock.makefile("rb").readline()  # the forwarded hello
    relay = pump_through(sock, total)
    sock.close()
    proc.wait()

    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    env2 = dict(env)
    env2.pop("QUORVEL_BRIDGE_TOKEN", None)
    child = subprocess.Popen([PYTHON, echo, "--control-host", "127.0.0.1", "--control-port",
                              str(lst.getsockname()[1])], env=env2)
    conn, _ = lst.accept()
    direct = pump_through(conn, total)
    conn.close()
    child.wait()
    mb = total / 1e6
    print("relay throughput:  %8.1f MB/s  (%d MiB out and back through both pumps, %.2f s)" % (mb / relay, megabytes, relay))
    print("direct loopback:   %8.1f MB/s  (the same echo child without the relay, %.2f s)" % (mb / direct, direct))


class Lines:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.n = 0

    def request(self, cmd, stem=None, payload=None):
        self.n += 1
        env = {"protocol_version": 1, "request_id": "r-%032x" % self.n, "worker_generation": 1,
               "render_revision": self.n, "cmd": cmd, "payload": payload or {}}
        if stem:
            env["stem"] = stem
        self.writer((json.dumps(env) + "\n").encode())
        while True:
            line = self.reader()
            obj = json.loads(line)
            if obj.get("request_id") == env["request_id"]:
                return obj


def timed_renders(lines, stem):
    times = []
    for i in range(rounds + 3):
        patch = [{"gid": "axes_0.title", "prop": "text", "value": "bench %d" % i}]
        start = time.perf_counter()
        reply = lines.request("render", stem, {"patches": patch, "preview_dpi": 72})
        elapsed = time.perf_counter() - start
        assert reply.get("ok") is True, reply
        if i >= 3:
            times.append(elapsed * 1000)
    return statistics.median(times)


def render_round_trip(root, env):
    proj = os.path.join(root, "proj")
    os.makedirs(proj)
    with open(os.path.join(proj, "quorvel_registry.json"), "w") as f:
        json.dump({"scripts": {}}, f)
    with open(os.path.join(proj, "bench.py"), "w") as f:
        f.write(SCRIPT)
    proc = subprocess.Popen([CLI, "run", "--quiet", "--x-no-desktop", "--", PYTHON, "bench.py"], env=env, cwd=proj)
    sock = attach(wait_record(env["QUORVEL_DATA_DIR"]))
    rf = sock.makefile("rb")
    native = Lines(rf.readline, sock.sendall)
    while json.loads(rf.readline()).get("bridge_event") != "barrier":
        pass
    native_ms = timed_renders(native, "bench")
    native.request("continue")
    sock.shutdown(socket.SHUT_RDWR)
    sock.close()
    proc.wait()

    out = os.path.join(root, "worker-out")
    sandbox = os.path.join(root, "sandbox")
    os.makedirs(sandbox)
    w = subprocess.Popen([PYTHON, "-B", os.path.join(build, "worker.py"), "--script", os.path.join(proj, "bench.py"),
                          "--figures-dir", proj, "--out-dir", out, "--sandbox", sandbox],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)

    def write(data):
        w.stdin.write(data)
        w.stdin.flush()

    safe = Lines(w.stdout.readline, write)
    assert safe.request("build").get("ok") is True
    safe_ms = timed_renders(safe, "bench")
    w.stdin.close()
    w.wait()
    print("one-patch render through the relay (native runner): %7.2f ms median of %d" % (native_ms, rounds))
    print("the same render in a safe worker on its pipes:       %7.2f ms median of %d" % (safe_ms, rounds))


def main():
    root = tempfile.mkdtemp(prefix="quorvel-relay-bench-")
    try:
        env = dict(os.environ, QUORVEL_DATA_DIR=os.path.join(root, "data"),
                   QUORVEL_CONFIG_DIR=os.path.join(root, "config"), MPLBACKEND="Agg")
        throughput(root, env)
        render_round_trip(root, env)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
