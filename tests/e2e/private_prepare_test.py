"""Preparation on a machine without any render interpreter, through the
real engine: no built-in runtime, no interpreter on the engine's chain, so
the plan is formed on provisional facts of the private Python runtime; the
confirmed preparation downloads the runtime, forms the plan again on the
real interpreter and builds the first managed generation on it.

The engine runs in a mount namespace of its own (`unshare`), where three
files of the machine are replaced: Debian's python3 binary by an empty
character device (the engine's chain then finds no interpreter at all),
the shipped private Python lock by one naming a test runtime, and the
system's certificate bundle by one that also trusts the test authority of
the loopback HTTPS server that serves the runtime. The test runtime is an
archive of Debian's own python3.11 binary (its standard library stays
Debian's, /usr/lib/python3.11). Packages come from the loopback PEP 503
index of wheelhouse.py.

Checked: the plan's payload (`replan`, empty `python`, `creates_environment`,
the private Python offer), the `engine.dependency` states with
`downloading_python` and its byte counts, the generation built on the
runtime (manifest `base_runtime`), what it imports, the render on it; a
widened single-package repair whose requested package is folded into the
plan formed again on the runtime; and a script changed during the download,
which ends `repair_plan_stale` with no generation registered, after which
the provisioned runtime is the base of later plans."""
import hashlib
import json
import os
import subprocess
import threading
import time
import unittest

import wheelhouse
from harness import BUILD_DIR, CLI
from joint_prepare_test import SCRIPT, JointCase
from managed_test import Served, debian_version, runtime_lock, runtime_tar

DEBIAN_BINARY = os.path.realpath("/usr/bin/python3")
SHIPPED_LOCK = os.path.join(BUILD_DIR, "resources", "private_python_lock.json")
SYSTEM_CA = "/etc/ssl/certs/ca-certificates.crt"


def namespaces_usable():
    r = subprocess.run(["unshare", "-rm", "sh", "-c", "mount --bind /dev/null %s" % DEBIAN_BINARY],
                       capture_output=True)
    return r.returncode == 0


_ARCHIVE = {}


def runtime_archive():
    """python/bin/python3.11 (Debian's binary) and python/bin/python3 -> it."""
    if "data" not in _ARCHIVE:
        with open(DEBIAN_BINARY, "rb") as f:
            _ARCHIVE["data"] = runtime_tar("python3.11", f.read(), level=1)
    return _ARCHIVE["data"]


@unittest.skipUnless(os.path.exists(SHIPPED_LOCK), "the build has no shipped private Python lock")
@unittest.skipUnless(namespaces_usable(), "no mount namespace can be made here (unshare -rm)")
class PrivateCase(JointCase):
    def before_engine(self):
        super().before_engine()
        self.served = Served(os.path.join(self.root, "https"))
        self.addCleanup(self.served.stop)
        self.gate = threading.Event()
        self.gate.set()
        # The download waits while the gate is closed.
        handler = self.served.server.RequestHandlerClass
        original = handler.do_GET
        gate = self.gate

        def gated(h):
            gate.wait(120)
            return original(h)

        handler.do_GET = gated
        data = runtime_archive()
        with open(os.path.join(self.served.files, "cpython.tar.gz"), "wb") as f:
            f.write(data)
        self.archive_size = len(data)
        self.runtime_id = "cpython-%s-%s" % (debian_version(), hashlib.sha256(data).hexdigest()[:12])
        lock_path = os.path.join(self.root, "lock.json")
        with open(lock_path, "w") as f:
            json.dump(runtime_lock(debian_version(), self.served.base + "/files/cpython.tar.gz", data), f)
        ca_path = os.path.join(self.root, "ca.pem")
        with open(ca_path, "wb") as out:
            for source in (SYSTEM_CA, self.served.cert):
                if os.path.exists(source):
                    with open(source, "rb") as f:
                        out.write(f.read() + b"\n")
        inner = os.path.join(self.root, "engine-in-namespace.sh")
        with open(inner, "w") as f:
            f.write("#!/bin/sh\nset -e\nmount --bind /dev/null '%s'\nmount --bind '%s' '%s'\nmount --bind '%s' '%s'\n"
                    "exec '%s' \"$@\"\n" % (DEBIAN_BINARY, lock_path, SHIPPED_LOCK, ca_path, SYSTEM_CA, CLI))
        os.chmod(inner, 0o755)
        self.cli_path = os.path.join(self.root, "quorvel-cli-ns")
        with open(self.cli_path, "w") as f:
            f.write("#!/bin/sh\nexec unshare -rm '%s' \"$@\"\n" % inner)
        os.chmod(self.cli_path, 0o755)
        # No built-in runtime and nothing on the chain; the private Python
        # is offered by the test lock.
        empty = os.path.join(self.root, "no-runtime")
        os.makedirs(empty)
        self.env["QUORVEL_RUNTIME_DIR"] = empty
        self.env["QUORVEL_PRIVATE_PYTHON_BUNDLE"] = os.path.join(self.root, "no-bundle")
        self.env.pop("QUORVEL_PRIVATE_PYTHON", None)

    def engine_cli(self):
        return self.cli_path

    def states(self, events):
        out = []
        for e in events:
            if not out or out[-1] != e["state"]:
                out.append(e["state"])
        return out

    def assert_private_offer(self, offer):
        self.assertEqual(offer["id"], self.runtime_id, offer)
        self.assertEqual((offer["origin"], offer["download_bytes"], offer["required"]),
                         ("download", self.archive_size, True), offer)

    def assert_downloads(self, events):
        downloads = [e["result"]["download"] for e in events if e["state"] == "downloading_python"]
        self.assertEqual(downloads[0], {"stage": "downloading", "done_bytes": 0, "total_bytes": self.archive_size})
        done = [d["done_bytes"] for d in downloads if d["stage"] == "downloading"]
        self.assertEqual(done, sorted(done))
        self.assertEqual(done[-1], self.archive_size, downloads[-3:])
        self.assertEqual(self.served.paths, ["/files/cpython.tar.gz"])

    def run_through_the_download(self, path, plan):
        """Starts a confirmed plan at `path`; the final result after the
        states of a first generation on the downloaded runtime."""
        ev = self.events()
        status, started = self.call("POST", path + "?pj=" + self.pj,
                                    {"plan_id": plan["plan_id"], "impact_digest": plan["impact_digest"]})
        self.assertEqual(status, 200, started)
        self.assertTrue(started["started"], started)
        # The answer is the record of the job just started, never the idle one.
        self.assertEqual(started["plan_id"], plan["plan_id"], started)
        self.assertNotEqual(started["state"], "idle", started)
        got = self.wait_final(ev, plan["plan_id"], timeout=400)
        self.assertEqual(self.states(got),
                         ["preparing", "downloading_python", "creating_env", "installing", "verifying", "done"],
                         got[-1])
        self.assert_downloads(got)
        result = got[-1]["result"]
        self.assert_built_on_the_runtime(result["generation"])
        return result

    def assert_built_on_the_runtime(self, generation):
        manifest, folder = self.manifest()
        self.assertEqual(manifest["active"], generation)
        record = manifest["generations"][generation]
        self.assertEqual((record["base_source"], record["base_runtime"]), ("private_python", self.runtime_id), record)
        with open(os.path.join(folder, "envs", generation, "pyvenv.cfg")) as f:
            home = [l.split("=", 1)[1].strip() for l in f.read().splitlines() if l.startswith("home")]
        runtime = os.path.join(self.data_dir, "private-python", "runtimes", self.runtime_id)
        self.assertEqual(len(home), 1)
        self.assertTrue(home[0].startswith(runtime), home)


class PrivateJointPrepareTest(PrivateCase):
    def test_first_plan_on_provisional_facts_then_the_runtime_and_its_generation(self):
        status, body = self.render()
        self.assertEqual((status, body["code"]), (500, "no_worker_python"), body)  # nothing can run the script
        status, body = self.plan()
        self.assertEqual(status, 200, body)
        plan = body["plan"]
        self.assertEqual((plan["target_kind"], plan["python"], plan["creates_environment"], plan["replan"]),
                         ("quorvel_managed", "", True, True), plan)
        self.assertIn("qvtoya==1.0", plan["requirements"])
        self.assertEqual(plan["adapter"], ["matplotlib>=3.8,<3.12", "numpy>=1.24,<3"])
        self.assert_private_offer(plan["private_python"])
        self.assertEqual(plan["joint"]["facts"].get("python", ""), "", plan["joint"]["facts"])
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "private-python", "runtimes")))

        result = self.run_through_the_download("/api/engine/dependencies/prepare", plan)
        self.assertTrue(result["ok"] and result["activated"], result)
        python = self.generation_python(result["generation"])
        probe = self.imports(python, "import importlib.metadata as m, qvtoya; "
                                     "print(qvtoya.VALUE, m.version('matplotlib'), m.version('numpy'))")
        self.assertEqual(probe.stdout.split(), ["a1", "3.8.0", "1.24.2"], probe.stderr)

        status, body = self.render()
        self.assertEqual(status, 200, body)
        self.assertIn("prefix=" + os.path.dirname(os.path.dirname(python)), self.title(body))


class PrivateSingleRepairTest(PrivateCase):
    def test_a_widened_repair_folds_its_package_into_the_plan_on_the_runtime(self):
        self.index.add(wheelhouse.toy_wheel(self.wheel_dir, "qvtoyd", "1.2", body="VALUE = 'd1'\n"))
        status, body = self.call("POST", "/api/engine/dependency/plan?pj=" + self.pj,
                                 {"script": "fig.py", "module": "qvtoyd", "target": "quorvel_managed",
                                  "distribution": "qvtoyd>=1.0"})
        self.assertEqual(status, 200, body)
        plan = body["plan"]
        self.assertEqual((plan["target_kind"], plan["python"], plan["creates_environment"], plan["joint"]),
                         ("quorvel_managed", "", True, True), plan)
        self.assertEqual(sorted(plan["requirements"]), ["qvtoya==1.0", "qvtoyd>=1.0"], plan)
        self.assert_private_offer(plan["private_python"])

        result = self.run_through_the_download("/api/engine/dependency/install", plan)
        self.assertEqual((result["distribution"], result["import_name"], result["version"]), ("qvtoyd", "qvtoyd", "1.2"))
        manifest, folder = self.manifest()
        ledger = {e["distribution"] for e in manifest["installed_by_quorvel"]}
        python = self.generation_python(result["generation"])
        probe = self.imports(python, "import qvtoya, qvtoyd; print(qvtoya.VALUE, qvtoyd.VALUE)")
        self.assertEqual(probe.stdout.split(), ["a1", "d1"], probe.stderr)
        self.assertLessEqual({"qvtoya", "qvtoyd"}, ledger, manifest)
        # Pip read the folded set: both toys beside the adapter.
        with open(os.path.join(folder, "plans", result["generation"], "requirements.txt")) as f:
            lines = f.read().split()
        self.assertIn("qvtoya==1.0", lines)
        self.assertIn("qvtoyd>=1.0", lines)

        status, body = self.render()
        self.assertEqual(status, 200, body)
        self.assertIn("value=a1", self.title(body))


class PrivateStaleTest(PrivateCase):
    def test_a_script_changed_during_the_download_makes_the_plan_stale(self):
        status, body = self.plan()
        self.assertEqual(status, 200, body)
        plan = body["plan"]
        status, body = self.plan("other.py")
        self.assertEqual(status, 200, body)
        other = body["plan"]
        self.assertTrue(other["replan"], other)
        self.gate.clear()
        ev = self.events()
        status, started = self.prepare(plan["plan_id"], plan["impact_digest"])
        self.assertTrue(started["started"], started)
        deadline = time.time() + 60
        while "downloading_python" not in self.states(self.dependency_events(ev, plan["plan_id"])):
            self.assertLess(time.time(), deadline, self.dependency_events(ev, plan["plan_id"]))
            time.sleep(0.1)
        with open(os.path.join(self.figs, "fig.py"), "w") as f:
            f.write(SCRIPT.format(module="qvtoyb", stem="fig"))
        self.gate.set()
        got = self.wait_final(ev, plan["plan_id"], timeout=300)
        final = got[-1]
        self.assertEqual((final["state"], final["code"]), ("failed", "repair_plan_stale"), final)
        self.assertEqual(final["error"], "下载期间脚本或依赖声明发生了变化")
        self.assertNotIn("creating_env", self.states(got))
        self.assertEqual(self.manifests(), [], "no generation registered")
        # The runtime itself was provisioned and stays for the next plan.
        self.assertTrue(os.path.isdir(os.path.join(self.data_dir, "private-python", "runtimes", self.runtime_id)))
        # The provisioned runtime is the base of the next plan: nothing
        # is offered for download any more.
        status, body = self.plan("third.py")
        self.assertEqual(status, 200, body)
        third = body["plan"]
        self.assertEqual((third["replan"], third["private_python"], third["creates_environment"]), (False, None, True),
                         third)
        # A plan formed on provisional facts before the runtime existed:
        # the substitute marker environment equals the runtime's, so its
        # facts still hold; its transaction builds on the runtime without
        # provisioning again, and its inputs formed again are the same.
        self.index.add(wheelhouse.toy_wheel(self.wheel_dir, "qvtoyb", "1.0", body="VALUE = 'b1'\n"))
        status, started = self.prepare(other["plan_id"], other["impact_digest"])
        self.assertTrue(started["started"], started)
        got = self.wait_final(ev, other["plan_id"])
        self.assertEqual(self.states(got), ["preparing", "creating_env", "installing", "verifying", "done"], got[-1])
        self.assert_built_on_the_runtime(got[-1]["result"]["generation"])
        self.assertEqual(self.served.paths, ["/files/cpython.tar.gz"])


if __name__ == "__main__":
    unittest.main()
