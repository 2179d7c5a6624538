#!/usr/bin/env python3
"""Self-update download: a signed 100 MB installer fetched the way the
shell's download command fetches it (build/update-bench: the manifest
check, then the candidate download over libcurl with every chunk reported
and the minisign signature checked), from HTTPS sources on 127.0.0.1 made
by this script with a test authority:

  one     the code host alone;
  probe   the code host paced to 0.5 MB/s in stage Trial, the mirror at
          full speed as the probe (judged at 8 s, taken at its first chunk);

beside curl on the same file from the same server, in throughput and peak
resident memory.

Usage: bench/update_download_bench.py [BUILD_DIR] [MEGABYTES]"""
import base64
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from benchprogram import bench_program

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
size = int(float(sys.argv[2] if len(sys.argv) > 2 else 100) * 1000 * 1000)
bench = bench_program(build, "update-bench")


def run(*argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Source(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context, routes, pace=None):
        outer = self
        self.routes, self.pace = routes, pace

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                body = outer.routes.get(self.path)
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                view, step = memoryview(body), 1 << 20
                paced = outer.pace and len(body) > 100000
                if paced:
                    step = outer.pace // 10
                try:
                    for at in range(0, len(body), step):
                        self.wfile.write(view[at:at + step])
                        if paced:
                            time.sleep(0.1)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.socket = context.wrap_socket(self.socket, server_side=True)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.server_address[1], path)


# Started from a small interpreter of its own, so that the program's peak
# memory does not count the pages of this one, which holds the installer.
RUNNER = """import json, os, subprocess, sys, time
t0 = time.perf_counter()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
out = p.stdout.read()
_, status, usage = os.wait4(p.pid, 0)
print(json.dumps({"seconds": time.perf_counter() - t0, "status": os.waitstatus_to_exitcode(status),
                  "out": out.decode(), "max_rss_kib": usage.ru_maxrss}))
"""


def measured(argv, env):
    """Runs a program; answers its wall time, standard output and peak RSS (KiB)."""
    done = subprocess.run([sys.executable, "-c", RUNNER, *argv], env=env, stdout=subprocess.PIPE, check=True)
    r = json.loads(done.stdout)
    if r["status"] != 0:
        raise SystemExit("%s failed with %d" % (argv[0], r["status"]))
    return r["seconds"], r["out"], r["max_rss_kib"]


root = tempfile.mkdtemp(prefix="quorvel-update-bench-")
try:
    p = lambda name: os.path.join(root, name)
    with open(p("ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "1", "-subj",
        "/CN=bench authority", "-addext", "basicConstraints=critical,CA:TRUE")
    run("openssl", "req", *ec, "-keyout", p("srv.key"), "-out", p("srv.csr"), "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-set_serial",
        "1", "-days", "1", "-extfile", p("ext"), "-out", p("srv.pem"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(p("srv.pem"), p("srv.key"))

    installer = os.urandom(size)
    with open(p("installer.tar.gz"), "wb") as f:
        f.write(installer)
    run("minisign", "-G", "-W", "-p", p("key.pub"), "-s", p("key.sec"))
    run("minisign", "-S", "-s", p("key.sec"), "-m", p("installer.tar.gz"), "-x", p("installer.minisig"))
    pubkey = base64.b64encode(open(p("key.pub"), "rb").read()).decode()
    signature = base64.b64encode(open(p("installer.minisig"), "rb").read()).decode()

    fast_routes, slow_routes = {}, {}
    fast = Source(context, fast_routes)
    slow = Source(context, slow_routes, pace=500000)

    def manifest(url):
        return json.dumps({"version": "99.0.0", "platforms": {"linux-x86_64": {"signature": signature,
                                                                             "url": url}}}).encode()

    for routes, source in ((fast_routes, fast), (slow_routes, slow)):
        routes["/releases/99.0.0/app.tar.gz"] = installer
        routes["/latest.json"] = manifest(source.url("/releases/99.0.0/app.tar.gz"))
        routes["/updater/latest.json"] = routes["/latest.json"]
    env = dict(os.environ, SSL_CERT_FILE=p("ca.pem"))
    for k in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy"):
        env.pop(k, None)

    mb = size / 1e6
    secs, _, rss = measured(["curl", "-sS", "-o", "/dev/null", "--cacert", p("ca.pem"),
                             fast.url("/releases/99.0.0/app.tar.gz")], env)
    print("curl, one source:            %6.2f s  %7.1f MB/s  peak RSS %6.1f MiB" % (secs, mb / secs, rss / 1024))

    env_one = dict(env, QUORVEL_TEST_MIRROR_URL=slow.url("/updater/latest.json"))
    _, out, rss = measured([bench, fast.url("/latest.json"), pubkey, "one"], env_one)
    r = json.loads(out)
    print("shell, one source:           %6.2f s  %7.1f MB/s  peak RSS %6.1f MiB  (%d progress events, signature "
          "checked)" % (r["seconds"], mb / r["seconds"], rss / 1024, r["events"]))

    env_probe = dict(env, QUORVEL_TEST_MIRROR_URL=fast.url("/updater/latest.json"))
    _, out, rss = measured([bench, slow.url("/latest.json"), pubkey, "probe"], env_probe)
    r = json.loads(out)
    assert r["source"] == "mirror", r
    print("shell, two sources + probe:  %6.2f s  %7.1f MB/s  peak RSS %6.1f MiB  (0.5 MB/s code host for the 8 s "
          "trial, then the mirror)" % (r["seconds"], mb / r["seconds"], rss / 1024))
    fast_part = r["seconds"] - 8.0
    print("  after the switch:          %6.2f s  %7.1f MB/s" % (fast_part, mb / max(fast_part, 1e-3)))
finally:
    shutil.rmtree(root, ignore_errors=True)
