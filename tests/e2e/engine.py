"""A browser-mode engine started for a test, with its address and secret."""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

from harness import CLI

ADDRESS_RE = re.compile(r"http://127\.0\.0\.1:(\d+)/\S*")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _started(pid):
    """The start time of a live process (its identity beside the pid), or
    None once it has ended (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


def descendants(pid):
    """The processes below pid now, each as (pid, start time)."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(name))
    found, todo = [], list(children.get(pid, ()))
    while todo:
        p = todo.pop()
        started = _started(p)
        if started is not None:
            found.append((p, started))
        todo.extend(children.get(p, ()))
    return found


def wait_ended(procs, timeout=120):
    """Waits until every one of procs has ended; the time-out is only a last
    resort against one that hangs."""
    deadline = time.monotonic() + timeout
    while any(_started(p) == started for p, started in procs) and time.monotonic() < deadline:
        time.sleep(0.05)


class Engine:
    """Starts `quorvel-cli --no-browser --port P` and waits for its banner."""

    def __init__(self, env, port=None, args=(), cwd=None, stdout_closed=False, cli=CLI):
        self.env = env
        self.requested_port = port or free_port()
        cmd = [cli, "--no-browser", "--port", str(self.requested_port), *args]
        kw = {}
        if stdout_closed:
            kw["preexec_fn"] = lambda: os.close(1)
            kw["stdout"] = None
        else:
            kw["stdout"] = subprocess.PIPE
        self.proc = subprocess.Popen(cmd, env=env, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd=cwd, **kw)
        self.lines = []
        self.err_lines = []
        self.url = None
        self.port = None
        ready = threading.Event()

        def read_out():
            if self.proc.stdout is None:
                return
            for raw in self.proc.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                self.lines.append(line)
                if line.startswith("    http://127.0.0.1:") and self.url is None:
                    self.url = line.strip()
                    self.port = int(ADDRESS_RE.match(self.url).group(1))
                if "按 Ctrl+C 停止 Quorvel。" in line:
                    ready.set()

        def read_err():
            for raw in self.proc.stderr:
                self.err_lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

        threading.Thread(target=read_out, daemon=True).start()
        threading.Thread(target=read_err, daemon=True).start()
        self.ready = ready

    def wait_ready(self, timeout=300):
        """Waits for the banner. An engine that ends before it fails at once;
        the time-out is only a last resort against one that hangs."""
        deadline = time.monotonic() + timeout
        while not self.ready.wait(0.05):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("engine did not start (exit %r): %r %r"
                                     % (self.proc.poll(), self.lines, self.err_lines))
        return self

    @property
    def nonce(self):
        return self.url.split("#dnonce=", 1)[1] if self.url and "#dnonce=" in self.url else None

    # A request's time-out only guards against an engine that never answers
    # (the suite's own time-out would end it later): generous, so that a busy
    # machine does not fail it.
    def request(self, method, path, body=None, headers=None, host=None, timeout=120):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        hdrs = {"Host": host or "127.0.0.1:%d" % self.port}
        hdrs.update(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp, data

    def json(self, method, path, **kw):
        resp, data = self.request(method, path, **kw)
        try:
            return resp.status, json.loads(data), resp
        except ValueError:
            return resp.status, data, resp

    def sign_in(self):
        status, body, resp = self.json("POST", "/api/session/bootstrap", body={"nonce": self.nonce})
        assert status == 200, body
        cookie = resp.getheader("Set-Cookie")
        return cookie.split(";", 1)[0]

    def stop(self, sig=signal.SIGINT, timeout=60):
        """Stops the engine. An engine asked to end (SIGINT, SIGTERM) ends
        its workers and helpers too: they are waited for, so that none
        still writes into the test's folder when the test removes it (on a
        loaded machine one outlived the folder's removal)."""
        if self.proc.poll() is None:
            below = descendants(self.proc.pid) if sig in (signal.SIGINT, signal.SIGTERM) else []
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            wait_ended(below)
        return self.proc.returncode
