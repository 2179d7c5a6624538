#!/usr/bin/env python3
"""Engine start-up to serving, and a warm /api/version round trip.

Usage: bench/server_bench.py [BUILD_DIR] [RUNS]
Publishing to 50 streams is measured by BUILD_DIR/http_bench."""
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
cli = os.path.join(build, "quorvel-cli")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def version_ok(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        c.request("GET", "/api/version")
        return c.getresponse().status == 200
    except OSError:
        return False


root = tempfile.mkdtemp()
# No update check at start: a benchmark never reaches the network.
env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "c"), QUORVEL_DATA_DIR=os.path.join(root, "d"),
           QUORVEL_NO_UPDATE_CHECK="1")
try:
    startups = []
    for _ in range(runs):
        port = free_port()
        t0 = time.perf_counter()
        p = subprocess.Popen([cli, "--no-browser", "--port", str(port)], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not version_ok(port):
            time.sleep(0.002)
        startups.append(time.perf_counter() - t0)
        p.terminate()
        p.wait()
    print("start-up to serving: median %.1f ms (min %.1f, %d runs)"
          % (statistics.median(startups) * 1000, min(startups) * 1000, runs))

    port = free_port()
    p = subprocess.Popen([cli, "--no-browser", "--port", str(port)], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not version_ok(port):
        time.sleep(0.01)
    conn = http.client.HTTPConnection("127.0.0.1", port)
    times = []
    for _ in range(2000):
        t0 = time.perf_counter()
        conn.request("GET", "/api/version")
        conn.getresponse().read()
        times.append(time.perf_counter() - t0)
    times = times[100:]
    print("warm /api/version round trip: median %.1f us, p99 %.1f us"
          % (statistics.median(times) * 1e6, sorted(times)[int(len(times) * 0.99)] * 1e6))
    p.terminate()
    p.wait()
finally:
    shutil.rmtree(root, ignore_errors=True)
