"""Execution traces of the real engine: an export of a project leaves one
finished record in cache/exec-trace; a preparation running when its engine
is killed leaves its running record, which the next engine closes as
interrupted before it serves, while the record of another live engine, a
malformed record and tracing switched off leave the files alone. The
export's terminal callback also sends its `export_result` usage event to a
loopback telemetry collector when the user opted in."""
import hashlib
import json
import os
import signal
import subprocess
import time
import unittest

from engine import Engine
from harness import ProjectEngineTestCase
from hostsvc_test import MakerServices

SLOW = '''import sys
import time
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

time.sleep(120)
fig, ax = plt.subplots()
ax.plot([0, 1], [0, 1])
fig.savefig("_".join(sys.argv[:0] + ["slow", "plot"]) + ".png")
'''

TRACE_KEYS = ["schema_version", "trace_id", "operation_kind", "started_at", "ended_at", "status", "error_code",
              "root_span_id", "task_ref", "session_ref", "first_failure", "truncated", "dropped_count",
              "rejected_count", "late_count", "clock_anomalies", "internal_errors", "complete", "spans", "events",
              "last_seq"]


def scope_of(project_id):
    return hashlib.sha256(project_id.encode("utf-8")).hexdigest()[:32]


def open_record(trace_id, pid, token):
    return {"store_version": 1, "scope": "0" * 32, "owner_pid": pid, "owner_token": token,
            "trace": {"schema_version": 1, "trace_id": trace_id, "operation_kind": "export", "status": "running",
                      "root_span_id": "1" * 16, "first_failure": None, "complete": False,
                      "spans": [{"span_id": "1" * 16, "kind": "task", "name": "task", "status": "running"}],
                      "events": []}}


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


class TraceCase(ProjectEngineTestCase):
    FILES = {"slow.py": SLOW}

    @property
    def trace_dir(self):
        return os.path.join(self.data_dir, "cache", "exec-trace")

    def names(self):
        return sorted(os.listdir(self.trace_dir)) if os.path.isdir(self.trace_dir) else []

    def wait_for(self, pred, timeout=60, what=""):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = pred()
            if got:
                return got
            time.sleep(0.05)
        self.fail("never happened: %s (%s)" % (what, self.names()))

    def read(self, name):
        with open(os.path.join(self.trace_dir, name), "rb") as f:
            return f.read()

    def write_record(self, name, record):
        os.makedirs(self.trace_dir, exist_ok=True)
        with open(os.path.join(self.trace_dir, name), "w", encoding="utf-8") as f:
            json.dump(record, f)

    def export_text(self, name="traced"):
        body = {"scope": "canvas", "formats": ["pdf"], "filename": name,
                "canvas": {"page_w_mm": 80, "page_h_mm": 40, "objects": [
                    {"type": "text", "id": "t1", "x_mm": 5, "y_mm": 5, "w_mm": 60, "h_mm": 10, "text": "Traced",
                     "font_size": 10}]}}
        status, answer = self.call("POST", "/api/export?pj=" + self.pj, body, timeout=300)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["status"], "done", answer)
        return answer

    def kill_leftovers(self):
        """Ends every process that still carries this test's data folder
        (the killed engine's workers)."""
        mark = ("QUORVEL_DATA_DIR=" + self.data_dir).encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if mark in f.read().split(b"\0"):
                        os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass


class ExportTraceTest(TraceCase):
    def test_an_export_leaves_one_finished_record(self):
        answer = self.export_text()
        self.wait_for(lambda: self.names() and not [n for n in self.names() if n.endswith(".open.json")],
                      what="a finished record and no running one")
        names = self.names()
        self.assertEqual(len(names), 1, names)
        name = names[0]
        self.assertRegex(name, r"^[0-9a-f]{32}\.json$")
        raw = self.read(name)
        record = json.loads(raw.decode("utf-8"))
        # Compact UTF-8 JSON, keys in their order.
        self.assertEqual(raw, json.dumps(record, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
        self.assertEqual(list(record), ["store_version", "scope", "owner_pid", "owner_token", "trace"])
        self.assertEqual(record["store_version"], 1)
        self.assertEqual(record["scope"], scope_of(self.pj))
        self.assertEqual(record["owner_pid"], self.engine.proc.pid)
        self.assertRegex(record["owner_token"], r"^[0-9a-f]{16}$")
        trace = record["trace"]
        self.assertEqual(list(trace), TRACE_KEYS)
        self.assertEqual(name, trace["trace_id"] + ".json")
        self.assertEqual((trace["operation_kind"], trace["status"], trace["complete"]), ("export", "ok", True))
        self.assertEqual(trace["task_ref"], answer["job_id"])
        self.assertEqual(trace["spans"][0]["attributes"], {"outcome": "done"})
        stages = [e for e in trace["events"] if e["name"] == "stage"]
        self.assertTrue(stages, trace["events"])
        for e in stages:
            self.assertEqual(sorted(e["attributes"]), ["outcome", "phase"], e)
        self.assertEqual(trace["rejected_count"], 0)
        # A second export is a second record.
        self.export_text("traced again")
        self.wait_for(lambda: len([n for n in self.names() if not n.endswith(".open.json")]) == 2,
                      what="a second record")


class ExportTelemetryTest(TraceCase):
    def before_engine(self):
        self.maker = MakerServices()
        self.addCleanup(self.maker.close)
        self.env = self.maker.env(self.env)
        os.makedirs(self.config_dir, exist_ok=True)
        with open(os.path.join(self.config_dir, "config.json"), "w", encoding="utf-8") as f:
            json.dump({"telemetry": {"consent": "enabled", "consent_version": 4, "ever_enabled": True,
                                     "install_id": "0123456789abcdef0123456789abcdef"}}, f)

    def test_a_finished_export_reports_its_result(self):
        self.export_text()
        self.assertTrue(self.maker.wait(lambda: "export_result" in self.maker.event_names()), self.maker.events)
        props = self.maker.event("export_result")["properties"]
        self.assertEqual((props["outcome"], props["scope"], props["pdf"], props["png"], props["delivered"]),
                         ("done", "canvas", True, False, 1))


class RecoveryTest(TraceCase):
    def start_slow_preparation(self):
        status, r = self.call("POST", "/api/engine/preparation-sessions?pj=" + self.pj, {"script": "slow.py"})
        self.assertEqual(status, 201, r)
        run = [a for a in r["actions"] if a["kind"] == "run"][0]
        status, claimed = self.call("POST", "/api/engine/preparation-sessions/%s/actions?pj=%s" %
                                    (r["session_id"], self.pj),
                                    {"action_id": run["id"], "expected_config_revision": 1})
        self.assertIn(status, (200, 202), claimed)

    def running_preparation(self):
        for n in self.names():
            if n.endswith(".open.json"):
                rec = json.loads(self.read(n))
                if rec["trace"]["operation_kind"] == "preparation":
                    return n
        return None

    def test_a_killed_engine_leaves_a_running_trace_that_the_next_one_closes(self):
        self.start_slow_preparation()
        running = self.wait_for(self.running_preparation, what="the running preparation's record")
        trace_id = running[:-len(".open.json")]
        self.engine.proc.kill()
        self.engine.proc.wait()
        self.kill_leftovers()
        before = json.loads(self.read(running))
        self.assertEqual(before["owner_pid"], self.engine.proc.pid)
        self.assertEqual(before["trace"]["status"], "running")

        # Beside it: another engine that is alive, a record whose trace id is
        # malformed, and a finished record more than seven days old.
        sleeper = subprocess.Popen(["sleep", "300"])
        self.addCleanup(lambda: (sleeper.kill(), sleeper.wait()))
        foreign = "c" * 32 + ".open.json"
        self.write_record(foreign, open_record("c" * 32, sleeper.pid, "fedcba9876543210"))
        foreign_bytes = self.read(foreign)
        malformed = "d" * 32 + ".open.json"
        self.write_record(malformed, open_record("NOT-AN-ID", dead_pid(), "0123456789abcdef"))
        old = "e" * 32 + ".json"
        self.write_record(old, open_record("e" * 32, dead_pid(), "0123456789abcdef"))
        eight_days_ago = time.time() - 8 * 86400
        os.utime(os.path.join(self.trace_dir, old), (eight_days_ago, eight_days_ago))

        second = Engine(self.env).wait_ready()
        self.addCleanup(second.stop)
        # The start-up closed it before serving.
        names = self.names()
        self.assertNotIn(running, names)
        self.assertIn(trace_id + ".json", names)
        rec = json.loads(self.read(trace_id + ".json"))
        self.assertIs(rec["recovered"], True)
        self.assertEqual(rec["owner_pid"], before["owner_pid"])
        trace = rec["trace"]
        self.assertEqual((trace["status"], trace["error_code"], trace["ended_at"], trace["complete"]),
                         ("interrupted", "interrupted", None, False))
        root = trace["spans"][0]
        self.assertEqual((root["status"], root["error_code"], root["timing"]), ("interrupted", "interrupted",
                                                                                 "unmeasured"))
        self.assertIsNone(root["end_offset_ms"])
        # A span still open when the engine died (none is written before it
        # ends: starting a span never writes) reads as unknown, never as done.
        for span in trace["spans"][1:]:
            if span["end_offset_ms"] is None:
                self.assertEqual((span["status"], span["error_code"], span["timing"]),
                                 ("unknown", "unclosed", "unmeasured"))
        self.assertEqual(trace["first_failure"], {"span_id": trace["root_span_id"], "name": "task",
                                                  "error_code": "interrupted", "attempt": 1})
        self.assertEqual(self.read(foreign), foreign_bytes)
        self.assertIn(malformed, names)
        self.assertNotIn(old, names)

    def test_tracing_switched_off_writes_and_recovers_nothing(self):
        self.engine.stop()
        gone = "a" * 32 + ".open.json"
        self.write_record(gone, open_record("a" * 32, dead_pid(), "0123456789abcdef"))
        self.env["QUORVEL_NO_EXEC_TRACE"] = "1"
        self.start_engine()
        self.export_text()
        self.assertEqual(self.names(), [gone])
        self.engine.stop()
        # With tracing on again, the next start closes it.
        self.env.pop("QUORVEL_NO_EXEC_TRACE")
        Engine(self.env).wait_ready().stop()
        self.assertEqual(self.names(), ["a" * 32 + ".json"])


if __name__ == "__main__":
    unittest.main()
