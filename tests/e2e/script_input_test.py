"""A script's input() questions through the real engine, as a window meets
them: with nobody answering a trial run fails at once; a window that opened
the events stream with answers=1 and listened for its project gets each
question as script.input_requested, answers it, and the script goes on; the
answer is kept in the project's quorvelfile/_script_inputs.json (its context
only in the data folder), replayed on the next run and shown again as a
suggestion when the context changed; a password is shown as a secret and
kept nowhere; two windows racing get one answer through; stop ends only
that worker; the remembered answers are listed, edited and forgotten; and a
question nobody answers ends as end of input after
QUORVEL_SCRIPT_INPUT_TIMEOUT."""
import glob
import json
import os
import re
import threading
import time
import unittest

from harness import ProjectEngineTestCase
from render_test import Events

ASKS = '''import sys
import matplotlib.pyplot as plt

print("1) line  2) bars")
style = input("Style? ")
label = sys.stdin.readline().strip()
fig, ax = plt.subplots(figsize=(3, 2))
if style == "line":
    ax.plot([1, 3, 2])
else:
    ax.bar([1, 2, 3], [1, 3, 2])
ax.set_title(label)
fig.savefig("asks.png")
'''

PASSWORD = '''import getpass
import matplotlib.pyplot as plt

token = getpass.getpass("Token: ")
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, len(token)])
fig.savefig("pw.png")
'''

WAITS = '''import matplotlib.pyplot as plt

try:
    n = int(input("How many? "))
except EOFError:
    n = 2
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot(range(n))
fig.savefig("waits.png")
'''


def wait_until(fn, timeout=60, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = fn()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Window:
    """An answering window: an events stream opened with answers=1 whose
    stream id was posted to /api/script_input/listen for the project."""

    def __init__(self, case, pj=None):
        self.case = case
        self.events = Events(case.engine.port, case.jar, "/api/events?answers=1")
        hello = self.events.named("stream.hello", timeout=10)
        case.assertEqual(len(hello), 1)
        self.stream_id = hello[0]["stream_id"]
        case.assertRegex(self.stream_id, r"^[0-9a-f]{32}$")
        status, body = case.call("POST", "/api/script_input/listen?pj=" + (pj or case.pj),
                                 {"stream_id": self.stream_id})
        case.assertEqual((status, body), (200, {"ok": True}))

    def all(self, name):
        with self.events.lock:
            return [d for n, d in self.events.events if n == name]

    def question(self, n=1, timeout=60):
        """The n-th script.input_requested (1-based), waited for."""
        return wait_until(lambda: self.all("script.input_requested")[n - 1:n], timeout,
                          "question %d" % n)[0]

    def closed(self, qid, timeout=30):
        return wait_until(lambda: [d for d in self.all("script.input_closed") if d["id"] == qid], timeout,
                          "close of " + qid)[0]

    def close(self):
        self.events.close()


class InputCase(ProjectEngineTestCase):
    """A project with the three scripts, and the calls a window makes."""
    FILES = {"asks.py": ASKS, "pw.py": PASSWORD, "waits.py": WAITS}

    def probe(self, script):
        """Starts a trial run on a thread; join() gives (status, body)."""
        out = {}

        def run():
            out["r"] = self.call("POST", "/api/registry/probe?pj=" + self.pj, {"script": script}, timeout=300)

        t = threading.Thread(target=run, daemon=True)
        t.start()

        class Run:
            def join(self_inner, timeout=300):
                t.join(timeout)
                return out["r"]
        return Run()

    def answer(self, body, pj=None):
        return self.call("POST", "/api/script_input/answer?pj=" + (pj or self.pj), body)

    def read_data_files(self, pattern):
        return sorted(glob.glob(os.path.join(self.data_dir, pattern)))

    def logs(self):
        text = ""
        for path in glob.glob(os.path.join(self.data_dir, "**", "*.log"), recursive=True):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text + "\n".join(self.engine.err_lines)


class ScriptInputRoad(InputCase):
    def test_with_nobody_answering_a_trial_run_fails_at_once(self):
        status, body = self.call("POST", "/api/registry/probe?pj=" + self.pj, {"script": "asks.py"}, timeout=300)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["error"]["code"], "script_needs_input", body)
        self.assertEqual(body["error"]["params"]["reason"], "no_interactive_client", body)
        self.assertFalse(body.get("registered"), body)

    def test_a_window_answers_and_the_next_run_replays(self):
        # A stream without answers=1 is no answerer: it gets no stream id.
        plain = Events(self.engine.port, self.jar)
        status, body = self.call("POST", "/api/script_input/listen?pj=" + self.pj, {"stream_id": "0" * 32})
        self.assertEqual((status, body["code"]), (404, "script_input_stream_gone"))
        window = Window(self)
        run = self.probe("asks.py")
        q = window.question(1)
        self.assertEqual(q["pj"], self.pj)
        self.assertRegex(q["id"], r"^[0-9a-f]{32}$")
        self.assertEqual({k: q[k] for k in ("script", "index", "input_kind", "prompt", "secret", "suggestion",
                                            "recheck")},
                         {"script": "asks.py", "index": 1, "input_kind": "input", "prompt": "Style? ",
                          "secret": False, "suggestion": None, "recheck": None})
        self.assertEqual(q["stdout_tail"], "1) line  2) bars\nStyle? ")
        self.assertEqual(self.call("GET", "/api/script_input/answers?pj=" + self.pj)[1]["pending"][0]["id"], q["id"])
        self.assertEqual(plain.named("stream.hello", timeout=0), [])

        # Not a string; another project's pj; then the answer.
        status, body = self.answer({"id": q["id"], "answer": 3})
        self.assertEqual((status, body["code"]), (400, "bad_request"))
        other = os.path.join(self.root, "other")
        os.makedirs(other)
        status, opened = self.call("POST", "/api/projects/open", {"path": other})
        self.assertEqual(status, 200, opened)
        status, body = self.answer({"id": q["id"], "answer": "line"}, pj=opened["id"])
        self.assertEqual((status, body["code"]), (404, "script_input_not_pending"))
        self.assertEqual(self.answer({"id": q["id"], "answer": "line"}), (200, {"ok": True}))
        self.assertEqual(window.closed(q["id"])["reason"], "answered")
        status, body = self.answer({"id": q["id"], "answer": "bars"})
        self.assertEqual((status, body["code"]), (404, "script_input_not_pending"))

        # Two windows race for the second question: one answer gets through.
        q2 = window.question(2)
        self.assertEqual(q2["input_kind"], "readline")
        results = [None, None]
        start = threading.Barrier(2)

        def race(i, text):
            start.wait()
            results[i] = self.answer({"id": q2["id"], "answer": text})
        racers = [threading.Thread(target=race, args=(i, t)) for i, t in enumerate(("Growth", "Decline"))]
        for t in racers:
            t.start()
        for t in racers:
            t.join()
        statuses = sorted(r[0] for r in results)
        self.assertEqual(statuses, [200, 404], results)
        self.assertEqual([r[1] for r in results if r[0] == 404][0]["code"], "script_input_not_pending")
        winner = [t for t, r in zip(("Growth", "Decline"), results) if r[0] == 200][0]
        status, result = run.join()
        self.assertEqual(status, 200, result)
        self.assertTrue(result["registered"], result)

        # What is kept, and where: the answers in the project, indented by
        # two; their contexts only in the data folder; nothing in a log.
        path = os.path.join(self.figs, "quorvelfile", "_script_inputs.json")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith('{\n  "version": 2,\n  "scripts": {\n    "asks.py": [\n'), text)
        self.assertEqual(json.loads(text)["scripts"]["asks.py"],
                         [{"index": 1, "prompt": "Style? ", "answer": "line", "kind": "input"},
                          {"index": 2, "prompt": "", "answer": winner, "kind": "readline"}])
        self.assertNotIn("ctx1:", text)
        sides = self.read_data_files("scriptanswer-contexts/*.json")
        self.assertEqual(len(sides), 1)
        with open(sides[0], encoding="utf-8") as f:
            self.assertEqual(len(json.load(f)["entries"]), 2)
        self.assertEqual(len(self.read_data_files("inputtranscripts/*.json")), 1)
        logs = self.logs()
        self.assertIn("[input] 第 1 问已作答", logs)
        self.assertNotIn(winner, logs)
        status, listing = self.call("GET", "/api/script_input/answers?pj=" + self.pj)
        self.assertEqual(status, 200)
        self.assertEqual(listing["location"], "quorvelfile/_script_inputs.json")
        self.assertEqual(listing["pending"], [])
        self.assertEqual(listing["scripts"], json.loads(text)["scripts"])

        # The next run is answered without asking.
        status, result = self.probe("asks.py").join()
        self.assertTrue(result["registered"], result)
        self.assertEqual(len(window.all("script.input_requested")), 2)
        filled = window.all("script.input_autofilled")
        self.assertEqual([(d["index"], d["answer"], d["pj"]) for d in filled],
                         [(1, "line", self.pj), (2, winner, self.pj)])

        # Another menu before the question: asked again, the old answer as
        # a suggestion.
        with open(os.path.join(self.figs, "asks.py"), "w") as f:
            f.write(ASKS.replace("1) line  2) bars", "1) bars  2) line"))
        run = self.probe("asks.py")
        q = window.question(3)
        self.assertEqual((q["index"], q["suggestion"], q["recheck"]), (1, "line", "context_changed"))
        self.assertEqual(self.answer({"id": q["id"], "answer": "bars"}), (200, {"ok": True}))
        q = window.question(4)
        self.assertEqual(self.answer({"id": q["id"], "eof": True}), (200, {"ok": True}))
        status, result = run.join()
        self.assertTrue(result["registered"], result)
        window.close()
        plain.close()

    def test_a_password_is_a_secret_kept_nowhere(self):
        window = Window(self)
        run = self.probe("pw.py")
        q = window.question(1)
        self.assertEqual((q["input_kind"], q["secret"], q["suggestion"], q["prompt"]),
                         ("getpass", True, None, "Token: "))
        self.assertEqual(self.answer({"id": q["id"], "answer": "pa55-w0rd-xyz"}), (200, {"ok": True}))
        status, result = run.join()
        self.assertTrue(result["registered"], result)
        found = []
        for folder in (self.figs, self.data_dir):
            for path in glob.glob(os.path.join(folder, "**", "*"), recursive=True):
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        if b"pa55-w0rd-xyz" in f.read():
                            found.append(path)
        self.assertEqual(found, [])
        self.assertNotIn("pa55-w0rd-xyz", "\n".join(self.engine.err_lines))
        with open(self.read_data_files("inputtranscripts/*.json")[0], encoding="utf-8") as f:
            entry = list(json.load(f)["bindings"].values())[0]["entries"][0]
        self.assertEqual((entry["secret"], entry["answer"]), (True, None))
        window.close()

    def test_stop_ends_only_the_waiting_worker(self):
        window = Window(self)
        other = self.probe("asks.py")
        theirs = window.question(1)
        run = self.probe("waits.py")
        q = window.question(2)
        self.assertEqual(q["script"], "waits.py")
        self.assertEqual(self.call("POST", "/api/script_input/stop?pj=" + self.pj, {"id": q["id"]}),
                         (200, {"ok": True}))
        self.assertEqual(window.closed(q["id"])["reason"], "stopped")
        status, result = run.join()
        self.assertEqual(result["error"]["code"], "execution_cancelled", result)
        status, body = self.call("POST", "/api/script_input/stop?pj=" + self.pj, {"id": q["id"]})
        self.assertEqual((status, body["code"]), (404, "script_input_not_pending"))
        # The other script's worker still waits for its answer, and goes on.
        self.assertEqual([p["id"] for p in self.call("GET", "/api/script_input/answers?pj=" + self.pj)[1]["pending"]],
                         [theirs["id"]])
        self.assertEqual(self.answer({"id": theirs["id"], "answer": "line"}), (200, {"ok": True}))
        self.assertEqual(self.answer({"id": window.question(3)["id"], "answer": "T"}), (200, {"ok": True}))
        self.assertTrue(other.join()[1]["registered"])
        window.close()

    def test_remembered_answers_are_listed_edited_and_forgotten(self):
        window = Window(self)
        run = self.probe("asks.py")
        self.assertEqual(self.answer({"id": window.question(1)["id"], "answer": "line"})[0], 200)
        self.assertEqual(self.answer({"id": window.question(2)["id"], "answer": "Growth"})[0], 200)
        self.assertTrue(run.join()[1]["registered"])

        def manage(body):
            return self.call("POST", "/api/script_input/answers?pj=" + self.pj, body)
        refusals = [
            ({"script": "asks.py", "forget": "yes"}, 400, "bad_request", "forget 必须是布尔值"),
            ({"script": "asks.py", "index": "1", "answer": "x"}, 400, "bad_request", "index 必须是整数"),
            ({"script": "asks.py", "index": True, "answer": "x"}, 400, "bad_request", "index 必须是整数"),
            ({"script": "asks.py", "index": 1, "run_config": "", "answer": "x"}, 400, "bad_request",
             "run_config 必须是非空引用或 null"),
            ({"script": "nope.py", "run_config": None}, 400, "bad_request", "指定 run_config 时需要 index"),
            ({"script": "nope.py", "index": 1, "answer": "x"}, 404, "script_input_not_found", "这个脚本没有记住的答案"),
            ({"script": "asks.py", "index": 1}, 400, "bad_request", "需要 index 与 answer"),
            ({"script": "asks.py", "index": 1, "answer": "x" * 10001}, 400, "script_input_invalid",
             "答案太长（上限 10000 个字符）"),
            ({"script": "asks.py", "index": 9, "answer": "x"}, 404, "script_input_not_found", "没有这一条答案"),
        ]
        for body, status, code, message in refusals:
            got_status, got = manage(body)
            self.assertEqual((got_status, got.get("code"), got.get("error")), (status, code, message), body)

        status, listing = manage({"script": "asks.py", "index": 1, "answer": "bars"})
        self.assertEqual(status, 200, listing)
        self.assertEqual(listing["scripts"]["asks.py"][0]["answer"], "bars")
        changed = wait_until(lambda: [d for d in window.all("panel.file_changed") if d.get("reason") == "script_input"],
                             what="panel.file_changed")
        self.assertEqual((changed[0]["scripts"], changed[0]["pj"]), (["asks.py"], self.pj))
        # The edit dropped the transcript, so the next run takes the edited
        # answer (its context kept) instead of replaying the old one.
        run = self.probe("asks.py")
        # The second question's context holds the first answer, which
        # changed: it is asked again.
        q = window.question(3)
        self.assertEqual((q["index"], q["suggestion"], q["recheck"]), (2, "Growth", "context_changed"))
        self.assertEqual(self.answer({"id": q["id"], "answer": "Growth"})[0], 200)
        status, result = run.join()
        self.assertTrue(result["registered"], result)
        self.assertEqual([d["answer"] for d in window.all("script.input_autofilled")], ["bars"])

        status, listing = manage({"script": "asks.py", "index": 1, "run_config": None, "forget": True})
        self.assertEqual([e["index"] for e in listing["scripts"]["asks.py"]], [2])
        status, listing = manage({"script": "asks.py", "forget": True})
        self.assertEqual((status, listing["scripts"]), (200, {}))
        window.close()


def answers_file(case):
    return os.path.join(case.figs, "quorvelfile", "_script_inputs.json")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class AnswersKeptSafe(InputCase):
    """What the answers and transcripts on disk may never lose: a file this
    engine cannot rewrite without loss is left as it is, and a build that
    began before the answers were edited binds no transcript."""

    def test_a_newer_or_damaged_answers_file_is_never_rewritten(self):
        entry = {"index": 1, "prompt": "n? ", "answer": "5", "kind": "input"}
        cases = [
            ("a newer format", json.dumps({"version": 3, "scripts": {"other.py": [entry]},
                                           "layers": {"kept": [1, 2]}}, indent=2).encode()),
            ("not JSON", b'{"version": 2, "scripts": {"asks.py": ['),
            ("scripts not an object", b'{"version": 2, "scripts": []}'),
        ]
        window = Window(self)
        asked = 0
        for what, data in cases:
            with self.subTest(what):
                os.makedirs(os.path.dirname(answers_file(self)), exist_ok=True)
                with open(answers_file(self), "wb") as f:
                    f.write(data)
                run = self.probe("asks.py")
                asked += 1
                q = window.question(asked)
                status, body = self.answer({"id": q["id"], "answer": "line"})
                self.assertEqual((status, body.get("code")), (500, "internal_error"), body)
                self.assertEqual(read_bytes(answers_file(self)), data)
                # The claim was given back: the question still waits, and an
                # end of input (nothing to remember) goes through.
                pending = self.call("GET", "/api/script_input/answers?pj=" + self.pj)[1]["pending"]
                self.assertEqual([p["id"] for p in pending], [q["id"]])
                self.assertEqual(self.answer({"id": q["id"], "eof": True}), (200, {"ok": True}))
                self.assertEqual(window.closed(q["id"])["reason"], "answered")
                status, result = run.join()
                # input() raised EOFError in the script.
                self.assertEqual(result["error"]["params"]["worker_code"], "script_error", result)
                self.assertIn("EOFError", result["error"]["message"])
                self.assertEqual(read_bytes(answers_file(self)), data)
        window.close()

    def test_an_edit_while_a_build_runs_binds_no_transcript(self):
        window = Window(self)
        run = self.probe("asks.py")
        self.assertEqual(self.answer({"id": window.question(1)["id"], "answer": "line"})[0], 200)
        self.assertEqual(self.answer({"id": window.question(2)["id"], "answer": "Growth"})[0], 200)
        self.assertTrue(run.join()[1]["registered"])
        store = self.read_data_files("inputtranscripts/*.json")[0]

        def bindings():
            with open(store, encoding="utf-8") as f:
                return [k for k in json.load(f)["bindings"] if k.startswith("asks.py\u0000")]
        self.assertEqual(len(bindings()), 1)

        # Another menu: the build starts, takes its basis and asks again.
        with open(os.path.join(self.figs, "asks.py"), "w") as f:
            f.write(ASKS.replace("1) line  2) bars", "1) bars  2) line"))
        run = self.probe("asks.py")
        q = window.question(3)
        self.assertEqual((q["suggestion"], q["recheck"]), ("line", "context_changed"))
        # The answers are edited while it waits: the old transcript goes.
        status, listing = self.call("POST", "/api/script_input/answers?pj=" + self.pj,
                                    {"script": "asks.py", "index": 2, "answer": "Decline"})
        self.assertEqual(status, 200, listing)
        self.assertEqual(bindings(), [])
        # An answer too long to remember is refused, and the question waits.
        status, body = self.answer({"id": q["id"], "answer": "x" * 10001})
        self.assertEqual((status, body["code"], body["error"]), (400, "script_input_invalid", "答案太长（上限 10000 个字符）"))
        self.assertEqual(self.answer({"id": q["id"], "answer": "bars"})[0], 200)
        # The build's policy was fixed when it began: its transcript's
        # answer is the suggestion.
        q = window.question(4)
        self.assertEqual((q["index"], q["suggestion"]), (2, "Growth"))
        self.assertEqual(self.answer({"id": q["id"], "answer": "Decline"})[0], 200)
        self.assertTrue(run.join()[1]["registered"])
        # It began before the edit: it binds nothing.
        self.assertEqual(bindings(), [])

        # A transcript store that cannot be changed refuses the edit before
        # any answer changes; what the damaged store holds reaches no log.
        before = read_bytes(answers_file(self))
        with open(store, "w") as f:
            f.write('{"version": 1, "bindings": {"asks.py\\u0000": {"entries": [{"answer": "Kept-Private-7')
        status, body = self.call("POST", "/api/script_input/answers?pj=" + self.pj,
                                 {"script": "asks.py", "index": 1, "answer": "line"})
        self.assertEqual((status, body["code"]), (500, "script_input_transcript_failed"), body)
        self.assertTrue(body["error"].startswith("无法作废这个脚本的旧执行记录，答案没有改动："), body)
        status, body = self.call("POST", "/api/script_input/answers?pj=" + self.pj,
                                 {"script": "asks.py", "forget": True})
        self.assertEqual((status, body["code"]), (500, "script_input_transcript_failed"), body)
        self.assertEqual(read_bytes(answers_file(self)), before)
        self.assertNotIn("Kept-Private-7", self.logs())
        self.assertNotIn("Kept-Private-7", body["error"])
        window.close()


class RenderSentTwice(InputCase):
    """A render that waits on a question and the same render sent again:
    the second waits for the first and never touches its questions."""
    FILES = {"waits.py": WAITS, "waits.png": b"\x89PNG\r\n\x1a\n"}
    REGISTRY = {"scripts": {"waits.py": {"entry": "__main__", "cost": "light", "stems": ["waits"]}}}

    def render(self, out):
        out.append(self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "waits.png", "patches": []},
                             timeout=300))

    def test_a_second_render_leaves_the_waiting_question(self):
        window = Window(self)
        first, second = [], []
        t1 = threading.Thread(target=self.render, args=(first,), daemon=True)
        t1.start()
        q = window.question(1)
        t2 = threading.Thread(target=self.render, args=(second,), daemon=True)
        t2.start()
        # The second render reaches its worker while the first one waits.
        time.sleep(3)
        self.assertEqual(window.all("script.input_closed"), [])
        # Answers that are no text are refused as such; the question waits.
        for raw in (b'{"id": "%s", "answer": "\\ud800"}' % q["id"].encode(),
                    b'{"id": "%s", "answer": "\xff\xfe"}' % q["id"].encode()):
            resp, data = self.engine.request("POST", "/api/script_input/answer?pj=" + self.pj, body=raw,
                                             headers={"Cookie": self.jar, "Content-Type": "application/json"})
            self.assertEqual((resp.status, json.loads(data)["code"]), (400, "script_input_invalid"), data)
        self.assertEqual(self.call("GET", "/api/script_input/answers?pj=" + self.pj)[1]["pending"][0]["id"], q["id"])
        self.assertEqual(self.answer({"id": q["id"], "answer": "4"}), (200, {"ok": True}))
        self.assertEqual(window.closed(q["id"])["reason"], "answered")
        t1.join(120)
        self.assertEqual(first[0][0], 200, first)
        # The second build's question is its own, answered from the first's
        # answer or asked again.
        if not second:
            for d in window.all("script.input_requested")[1:]:
                self.assertEqual(self.answer({"id": d["id"], "answer": "3"}), (200, {"ok": True}))
        t2.join(120)
        self.assertEqual(second[0][0], 200, second)
        window.close()


class SupervisedWindow(InputCase):
    """The same road when the workers run under quorvel-zudiruz."""
    SUPERVISED = True

    def test_supervised_workers_ask_the_window(self):
        status, body = self.call("POST", "/api/registry/probe?pj=" + self.pj, {"script": "asks.py"}, timeout=300)
        self.assertEqual((body["error"]["code"], body["error"]["params"]["reason"]),
                         ("script_needs_input", "no_interactive_client"), body)
        window = Window(self)
        run = self.probe("pw.py")
        q = window.question(1)
        self.assertEqual((q["input_kind"], q["secret"], q["suggestion"]), ("getpass", True, None))
        self.assertEqual(self.answer({"id": q["id"], "answer": "pa55-w0rd-xyz"}), (200, {"ok": True}))
        self.assertTrue(run.join()[1]["registered"])
        self.assertFalse(os.path.exists(answers_file(self)))
        run = self.probe("asks.py")
        self.assertEqual(self.answer({"id": window.question(2)["id"], "answer": "line"})[0], 200)
        self.assertEqual(self.answer({"id": window.question(3)["id"], "answer": "Growth"})[0], 200)
        self.assertTrue(run.join()[1]["registered"])
        self.assertEqual([e["answer"] for e in json.loads(read_bytes(answers_file(self)))["scripts"]["asks.py"]],
                         ["line", "Growth"])
        self.assertTrue(self.probe("asks.py").join()[1]["registered"])
        self.assertEqual([d["answer"] for d in window.all("script.input_autofilled")], ["line", "Growth"])
        window.close()


class QuestionsTimeOut(ProjectEngineTestCase):
    FILES = {"waits.py": WAITS}

    def before_engine(self):
        self.env["QUORVEL_SCRIPT_INPUT_TIMEOUT"] = "1.5"

    def test_an_unanswered_question_ends_as_end_of_input(self):
        window = Window(self)
        status, result = self.call("POST", "/api/registry/probe?pj=" + self.pj, {"script": "waits.py"}, timeout=300)
        self.assertTrue(result["registered"], result)  # input() raised EOFError, the script went on
        q = window.question(1)
        self.assertEqual(window.closed(q["id"])["reason"], "timed_out")
        status, body = self.call("POST", "/api/script_input/answer?pj=" + self.pj, {"id": q["id"], "answer": "5"})
        self.assertEqual((status, body["code"]), (404, "script_input_not_pending"))
        self.assertFalse(os.path.exists(os.path.join(self.figs, "quorvelfile", "_script_inputs.json")))
        window.close()


class SupervisedQuestionsTimeOut(QuestionsTimeOut):
    """The time limit reaches a worker started by quorvel-zudiruz too."""
    SUPERVISED = True


if __name__ == "__main__":
    unittest.main()
