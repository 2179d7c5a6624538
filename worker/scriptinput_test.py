"""The worker's half of the script's input questions: requests, replies
and claims in the rendezvous folder, the bridged standard input, the
context digest, private channels and the time-out."""

import hashlib
import json
import os
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import scriptinput as si  # noqa: E402


class Answerer(threading.Thread):
    """Answers each request from a list of reply objects, as the engine would."""

    def __init__(self, folder, replies):
        super().__init__(daemon=True)
        self.folder, self.replies, self.requests = folder, list(replies), []
        self.stop = False

    def run(self):
        n = 1
        while not self.stop and self.replies:
            path = os.path.join(self.folder, si.request_name(n))
            if os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    self.requests.append(json.load(f))
                with open(os.path.join(self.folder, ".r.tmp"), "w") as f:
                    json.dump(self.replies.pop(0), f)
                os.replace(os.path.join(self.folder, ".r.tmp"), os.path.join(self.folder, si.reply_name(n)))
                n += 1
            time.sleep(0.01)


class ChannelTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.tmp.name, "out", si.DIRNAME)
        self.tail = si.StdoutTail(open(os.devnull, "w"))

    def tearDown(self):
        self.tmp.cleanup()

    def serve(self, replies, private_key=""):
        ch = si.Channel(self.folder, "plot.py", self.tail, private_key)
        ch.reset()
        a = Answerer(self.folder, replies)
        a.start()
        return ch, a

    def test_answers_end_of_input_and_no_answer(self):
        ch, a = self.serve([{"answer": "7"}, {"eof": True}, {"no_answer": True, "reason": "replay_missing"}])
        self.tail.write("menu: 1) a 2) b\n")
        self.assertEqual(ch.ask("n? ", "input"), "7")
        self.assertIsNone(ch.ask("", "readline"))
        with self.assertRaises(si.ScriptNeedsInput) as cm:
            try:
                ch.ask("x" * 2500, "input")
            except Exception:  # a script's own handler cannot swallow it
                self.fail("caught as an Exception")
        self.assertEqual(cm.exception.reason, "replay_missing")
        self.assertEqual(len(cm.exception.prompt), 2001)
        first = a.requests[0]
        self.assertEqual(list(first), ["index", "kind", "prompt", "script", "stdout_tail", "context"])
        self.assertEqual(first["stdout_tail"], "menu: 1) a 2) b")
        self.assertEqual(first["context"], si.context_digest("input", "n? ", "menu: 1) a 2) b\n", []))
        # The second question's context holds the first answer.
        self.assertEqual(a.requests[1]["context"],
                         si.context_digest("readline", "", "", [{"kind": "input", "answer": "7"}]))
        self.assertEqual([e["answer"] for e in ch.record], ["7", None])
        self.assertEqual(len(ch.record), 2)

    def test_the_log_never_holds_an_answer(self):
        import io
        log = io.StringIO()
        saved = sys.__stderr__
        sys.__stderr__ = log
        try:
            ch, a = self.serve([{"answer": "/home/me/data/plates.csv"}, {"answer": "t0k3n"}])
            self.assertEqual(ch.ask("Data file? ", "input"), "/home/me/data/plates.csv")
            self.assertEqual(ch.ask("Token: ", "getpass"), "t0k3n")
        finally:
            sys.__stderr__ = saved
        lines = log.getvalue().splitlines()
        self.assertEqual(lines, ["[input] 第 1 问等待作答", "[input] 第 1 问已作答",
                                 "[input] 第 2 问等待作答", "[input] 第 2 问已作答（口令不转录）"])
        self.assertEqual(ch.record[0]["answer"], "/home/me/data/plates.csv")
        # A password's reply does not stay on disk, in any channel.
        self.assertTrue(os.path.exists(os.path.join(self.folder, si.reply_name(1))))
        self.assertFalse(os.path.exists(os.path.join(self.folder, si.reply_name(2))))

    def test_digest_text(self):
        text = json.dumps([1, "input", "名字？", "", [["input", "<eof>"], ["getpass", "<secret>"]]],
                          ensure_ascii=False, separators=(",", ":"))
        self.assertEqual(si.context_digest("input", "名字？", "", [{"kind": "input", "answer": None},
                                                                {"kind": "getpass", "answer": None, "secret": True}]),
                         "ctx1:" + hashlib.sha256(text.encode("utf-8")).hexdigest())

    def test_private_channel_and_password(self):
        key = "ab" * 32
        ch, a = self.serve([{"answer": "p"}, {"answer": "q"}], private_key=key)
        self.assertEqual(ch.ask("Token: ", "getpass"), "p")
        self.assertEqual(ch.ask("Name: ", "input"), "q")
        req = a.requests[0]
        self.assertEqual(req["prompt"], "[sensitive run: input prompt omitted]")
        self.assertEqual(len(req["prompt_id"]), 64)
        self.assertEqual(req["stdout_tail"], "")
        self.assertEqual(ch.record[0]["secret"], True)
        self.assertIsNone(ch.record[0]["answer"])
        self.assertEqual(ch.record[1]["answer"], "q")
        # The plain answers do not stay on disk.
        self.assertFalse(os.path.exists(os.path.join(self.folder, si.reply_name(1))))
        self.assertFalse(os.path.exists(os.path.join(self.folder, si.reply_name(2))))

    def test_time_out_claims_and_counts_as_end_of_input(self):
        os.environ[si.TIMEOUT_ENV] = "0.3"
        try:
            ch = si.Channel(self.folder, "plot.py", self.tail)
            ch.reset()
            self.assertIsNone(ch.ask("n? ", "input"))
        finally:
            del os.environ[si.TIMEOUT_ENV]
        self.assertEqual(si.claimed_by(self.folder, 1), si.CLAIM_TIMEOUT)
        self.assertEqual(ch.record[0]["timed_out"], True)
        self.assertFalse(si.claim(self.folder, 1, si.CLAIM_ANSWER))

    def test_an_answer_claimed_before_the_deadline_is_still_awaited(self):
        os.environ[si.TIMEOUT_ENV] = "0.3"
        saved_grace = si.ANSWER_GRACE
        try:
            ch = si.Channel(self.folder, "plot.py", self.tail)
            ch.reset()
            # The engine claimed the question just before the deadline and
            # is still writing its reply.
            self.assertTrue(si.claim(self.folder, 1, si.CLAIM_ANSWER))

            def late_reply():
                time.sleep(0.9)
                with open(os.path.join(self.folder, ".r.tmp"), "w") as f:
                    json.dump({"answer": "7"}, f)
                os.replace(os.path.join(self.folder, ".r.tmp"), os.path.join(self.folder, si.reply_name(1)))
            threading.Thread(target=late_reply, daemon=True).start()
            self.assertEqual(ch.ask("n? ", "input"), "7")
            self.assertNotIn("timed_out", ch.record[0])
            # No reply within the grace: a time-out, although the claim says
            # answer.
            si.ANSWER_GRACE = 0.4
            self.assertTrue(si.claim(self.folder, 2, si.CLAIM_ANSWER))
            self.assertIsNone(ch.ask("m? ", "input"))
            self.assertEqual(ch.record[1]["timed_out"], True)
            self.assertEqual(si.claimed_by(self.folder, 2), si.CLAIM_ANSWER)
        finally:
            si.ANSWER_GRACE = saved_grace
            del os.environ[si.TIMEOUT_ENV]

    def test_wait_timeout_values(self):
        for raw, expected in (("", 600.0), ("abc", 600.0), ("0", 600.0), ("-3", 600.0), ("nan", 600.0), ("2.5", 2.5)):
            os.environ[si.TIMEOUT_ENV] = raw
            self.assertEqual(si.wait_timeout(), expected, raw)
        del os.environ[si.TIMEOUT_ENV]

    def test_bridged_stdin_reads(self):
        ch, a = self.serve([{"answer": "one\ntwo"}, {"answer": "three"}, {"eof": True}])
        stdin = si.BridgedStdin(ch)
        self.assertEqual(stdin.readline(), "one\n")
        self.assertEqual(stdin.readline(2), "tw")
        self.assertEqual(stdin.readline(), "o\n")
        self.assertEqual(list(stdin), ["three\n"])
        self.assertEqual(stdin.readline(), "")
        self.assertEqual(stdin.read(), "")
        self.assertEqual([r["kind"] for r in a.requests], ["readline", "readline", "readline"])

    def test_input_takes_a_buffered_line_first(self):
        import builtins
        import getpass
        saved = builtins.input, getpass.getpass, sys.stdin
        ch, a = self.serve([{"answer": "a\nb"}])
        si.install(ch)
        try:
            self.assertEqual(sys.stdin.readline(), "a\n")
            self.assertEqual(input(), "b")
        finally:
            builtins.input, getpass.getpass, sys.stdin = saved
        self.assertEqual(len(a.requests), 1)


if __name__ == "__main__":
    unittest.main()
