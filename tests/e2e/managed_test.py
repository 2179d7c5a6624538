"""Managed environments and the private Python runtime through
build/quorvel-deps and the real engine: a runtime provisioned from a
loopback HTTPS server with a test authority, serving an archive built here
whose interpreter is a small script handing over to Debian's python3; a
digest that differs from the lock and sources that answer 404; a kill -9
during the first launch and the reaping that follows; a managed
environment built on the runtime and shown by the environment route."""
import hashlib
import http.server
import io
import json
import os
import signal
import subprocess
import tarfile
import time
import unittest

from harness import BUILD_DIR, EngineTestCase, ProjectEngineTestCase, https_server

DEPS = os.path.join(BUILD_DIR, "quorvel-deps")
SYSTEM_PYTHON = "/usr/bin/python3"


def debian_version():
    return subprocess.run([SYSTEM_PYTHON, "-c", "import platform; print(platform.python_version())"],
                          capture_output=True, text=True, check=True).stdout.strip()


def host_target():
    arch = os.uname().machine.lower()
    arch = {"amd64": "x86_64", "aarch64": "arm64"}.get(arch, arch)
    return "linux", arch


def runtime_tar(binary, data, level=9):
    """A gzip archive of an install_only runtime: python/bin/<binary>
    holding `data`, python/bin/python3 linked to it, an empty python/lib."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=level) as t:
        for d in ("python", "python/bin", "python/lib"):
            info = tarfile.TarInfo(d)
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            t.addfile(info)
        info = tarfile.TarInfo("python/bin/" + binary)
        info.size, info.mode = len(data), 0o755
        t.addfile(info, io.BytesIO(data))
        info = tarfile.TarInfo("python/bin/python3")
        info.type, info.linkname = tarfile.SYMTYPE, binary
        t.addfile(info)
    return buf.getvalue()


def runtime_lock(version, url, data, sha256=None):
    """A private Python lock naming the archive `data` at `url` for this host."""
    os_name, arch = host_target()
    return {"schema": 1,
            "python": {"version": version, "implementation": "cpython", "release": "20990101",
                       "flavor": "install_only", "archive_root": "python"},
            "targets": {"%s-%s" % (os_name, arch): {
                "os": os_name, "arch": arch, "triple": "test-triple", "url": url,
                "sha256": sha256 or hashlib.sha256(data).hexdigest(), "size": len(data),
                "python_rel": "bin/python3", "enabled": True}}}


class Served:
    """An HTTPS server on 127.0.0.1 with a certificate of its own, serving
    the files of a folder; /gone/ answers 404. It records request paths."""

    def __init__(self, root):
        self.root = root
        self.files = os.path.join(root, "served")
        os.makedirs(self.files)
        self.paths = []
        self.agents = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                outer.agents.append(self.headers.get("User-Agent", ""))
                path = os.path.join(outer.files, self.path.split("/")[-1])
                if self.path.startswith("/gone/") or not os.path.isfile(path):
                    self.send_response(404)
                    self.end_headers()
                    return
                with open(path, "rb") as f:
                    data = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *a):
                pass

        self.server, self.cert, self.base = https_server(root, "served", Handler)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class PrivatePythonCase(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.served = Served(os.path.join(self.root, "https"))
        self.addCleanup(self.served.stop)
        self.version = debian_version()
        self.pause_flag = os.path.join(self.root, "pause-first-launch")
        self.launched = os.path.join(self.root, "launched")
        self.env.pop("QUORVEL_PRIVATE_PYTHON", None)
        self.env["QUORVEL_PRIVATE_PYTHON_BUNDLE"] = os.path.join(self.root, "no-bundle")

    def archive(self, name="cpython.tar.gz"):
        """The test runtime: python/bin/python3 -> python3.x, a script that
        notes each run, waits while the pause flag exists, and runs
        Debian's python3."""
        script = ("#!/bin/sh\necho ran >> '%s'\nwhile [ -f '%s' ]; do sleep 0.1; done\nexec %s \"$@\"\n"
                  % (self.launched, self.pause_flag, SYSTEM_PYTHON)).encode()
        data = runtime_tar("python3.x", script)
        with open(os.path.join(self.served.files, name), "wb") as f:
            f.write(data)
        return data

    def lock(self, data, path="/files/cpython.tar.gz", sha256=None):
        path_out = os.path.join(self.root, "lock.json")
        with open(path_out, "w") as f:
            json.dump(runtime_lock(self.version, self.served.base + path, data, sha256), f)
        return path_out

    def provision_args(self, lock):
        return [DEPS, "private-python", "provision", "--lock", lock, "--ca-file", self.served.cert]

    def tool(self, *args, code=0):
        r = subprocess.run(list(args), capture_output=True, env=self.env, timeout=300)
        self.assertEqual(r.returncode, code, (r.stdout, r.stderr))
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1, r.stdout)
        return json.loads(lines[0])

    def pp(self, *parts):
        return os.path.join(self.data_dir, "private-python", *parts)

    def listing(self, *parts):
        path = self.pp(*parts)
        return sorted(os.listdir(path)) if os.path.isdir(path) else []


class PrivatePythonTest(PrivatePythonCase):
    def test_provision_from_the_network_then_a_managed_environment_on_it(self):
        data = self.archive()
        got = self.tool(*self.provision_args(self.lock(data)))
        runtime_id = "cpython-%s-%s" % (self.version, hashlib.sha256(data).hexdigest()[:12])
        self.assertEqual(got["id"], runtime_id)
        self.assertEqual(got["python"], self.pp("runtimes", runtime_id, "bin", "python3"))
        self.assertEqual(self.listing("runtimes"), [runtime_id])
        with open(self.pp("ledger.json")) as f:
            record = json.load(f)["runtimes"][runtime_id]
        self.assertEqual((record["origin"], record["downloaded_from"], record["reported_version"]),
                         ("download", "127.0.0.1", self.version))
        self.assertEqual(self.served.paths, ["/files/cpython.tar.gz"])
        self.assertRegex(self.served.agents[0], r"^Quorvel/\d+\.\d+")
        # A managed environment on the private runtime.
        project = os.path.join(self.root, "proj")
        os.makedirs(project)
        state = self.tool(DEPS, "managed", "create", project, "--identity", "a1b2c3d4e5f60718",
                          "--base", got["python"])
        self.assertTrue(state["exists"])
        self.assertEqual((state["state"], state["active_generation"], state["python_version"]),
                         ("ready", "ga1b2c3d4e5f6", self.version))
        fp = hashlib.sha256(project.encode()).hexdigest()[:16]
        with open(os.path.join(self.data_dir, "environments", fp, "environment.json")) as f:
            manifest = json.load(f)
        generation = manifest["generations"]["ga1b2c3d4e5f6"]
        self.assertEqual((generation["base_source"], generation["base_runtime"]), ("private_python", runtime_id))
        python = os.path.join(self.data_dir, "environments", fp, "envs", "ga1b2c3d4e5f6", "bin", "python")
        r = subprocess.run([python, "-c", "import sys, pip; print(sys.prefix != sys.base_prefix)"],
                           capture_output=True, text=True)
        self.assertEqual(r.stdout.strip(), "True", r.stderr)

    def test_digest_mismatch_leaves_nothing_and_runs_nothing(self):
        data = self.archive()
        err = self.tool(*self.provision_args(self.lock(data, sha256="b" * 64)), code=1)
        self.assertEqual(err, {"code": "private_python_hash_mismatch", "message": "下载的归档 SHA-256 与锁文件不符",
                               "detail": {"expected": "b" * 64, "got": hashlib.sha256(data).hexdigest()}})
        self.assertEqual(self.listing("runtimes"), [])
        self.assertEqual(self.listing("downloads"), [])
        self.assertFalse(os.path.exists(self.launched))
        self.assertFalse(os.path.exists(self.pp("ledger.json")))

    def test_not_found_on_every_source(self):
        data = self.archive()
        err = self.tool(*self.provision_args(self.lock(data, path="/gone/cpython.tar.gz")), code=1)
        self.assertEqual((err["code"], err["detail"]), ("private_python_source_unavailable", {"status": 404}))
        self.assertEqual(err["message"], "来源回 HTTP 404")

    def test_not_offered_by_the_shipped_lock(self):
        err = self.tool(DEPS, "private-python", "provision", code=1)
        self.assertEqual(err["code"], "private_python_not_offered")

    def test_kill_during_unpacking_leaves_only_staging_and_is_reaped(self):
        data = self.archive()
        lock = self.lock(data)
        open(self.pause_flag, "w").close()
        proc = subprocess.Popen(self.provision_args(lock), env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            deadline = time.time() + 60
            while not os.path.exists(self.launched) and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(self.launched), "the first launch never started")
            proc.send_signal(signal.SIGKILL)
            proc.wait(30)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.stdout.close()
            proc.stderr.close()
        runtime_id = "cpython-%s-%s" % (self.version, hashlib.sha256(data).hexdigest()[:12])
        self.assertEqual(self.listing("runtimes"), [".staging-%s-%d" % (runtime_id, proc.pid)])
        self.assertFalse(os.path.exists(self.pp("ledger.json")))
        # The next provisioning reaps what the dead process left and commits.
        os.remove(self.pause_flag)
        self.tool(*self.provision_args(lock))
        self.assertEqual(self.listing("runtimes"), [runtime_id])


class EnvironmentRouteShowsManaged(ProjectEngineTestCase):
    FILES = {"plot.py": "import matplotlib\n"}

    def test_route_shows_the_managed_view(self):
        status, env = self.call("GET", "/api/engine/environment")
        self.assertEqual(status, 200, env)
        self.assertEqual(env["project"]["managed"],
                         {"exists": False, "state": "", "python_version": "", "active_generation": "",
                          "generations": [], "installed": [], "created_at": 0})
        r = subprocess.run([DEPS, "managed", "create", self.figs, "--identity", "0123456789abcdef",
                            "--base", SYSTEM_PYTHON], capture_output=True, env=self.env, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        status, env = self.call("GET", "/api/engine/environment")
        managed = env["project"]["managed"]
        self.assertEqual(list(managed), ["exists", "state", "python_version", "created_at", "last_used",
                                         "active_generation", "generations", "installed"])
        self.assertTrue(managed["exists"])
        self.assertEqual(managed["active_generation"], "g0123456789ab")
        self.assertEqual(managed["python_version"], debian_version())
        self.assertEqual([g["id"] for g in managed["generations"]], ["g0123456789ab"])

    def test_later_manifest_is_absent_and_kept(self):
        fp = hashlib.sha256(self.figs.encode()).hexdigest()[:16]
        folder = os.path.join(self.data_dir, "environments", fp)
        os.makedirs(folder)
        later = '{"schema": 2, "created_by_quorvel": true}'
        with open(os.path.join(folder, "environment.json"), "w") as f:
            f.write(later)
        status, env = self.call("GET", "/api/engine/environment")
        self.assertFalse(env["project"]["managed"]["exists"])
        r = subprocess.run([DEPS, "managed", "create", self.figs, "--identity", "0123456789abcdef",
                            "--base", SYSTEM_PYTHON], capture_output=True, env=self.env, timeout=300)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(json.loads(r.stdout)["code"], "managed_env_write_failed")
        with open(os.path.join(folder, "environment.json")) as f:
            self.assertEqual(f.read(), later)


PLOT = """import matplotlib
import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1, 2], [0, 1, 4])
    fig.savefig("fig.pdf")
"""


class RenderIsNotedForEnvironmentJobs(ProjectEngineTestCase):
    FILES = {"plot.py": PLOT, "fig.pdf": b"%PDF-1.4\n"}
    REGISTRY = {"scripts": {"plot.py": {"entry": "main", "cost": "light", "stems": ["fig"]}}}

    def before_engine(self):
        # One finished job in the project's history, with no render yet.
        fp = hashlib.sha256(self.figs.encode()).hexdigest()[:16]
        folder = os.path.join(self.data_dir, "cache", "environment-diagnostics")
        os.makedirs(folder)
        self.history = os.path.join(folder, fp + ".json")
        with open(self.history, "w") as f:
            json.dump([{"outcome": "done", "finished_at": time.time() - 5, "committed": True,
                        "requested": ["numpy"], "pip_output": "kept nowhere"}], f)

    def test_first_render_after_a_job_is_attached(self):
        status, body = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "fig.pdf", "patches": []})
        self.assertEqual(status, 200, body)
        deadline = time.time() + 30
        while time.time() < deadline:
            with open(self.history) as f:
                records = json.load(f)
            if records[0].get("render") is not None:
                break
            time.sleep(0.1)
        render = records[0].get("render")
        self.assertIsNotNone(render)
        self.assertIn(render["source"], ["system", "configured", "current_process", "env_override", "bundled"])
        self.assertNotIn("pip_output", records[0])
        self.assertEqual(records[0]["requested"], ["numpy"])
        self.assertEqual(os.stat(self.history).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()
