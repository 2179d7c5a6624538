"""The native runner as the app's own native runs drive it: the test accepts
the runner's control connection itself (as the engine does when it starts a
script), checks the hello and speaks the protocol: questions of the script
answered over the channel, a refused release when a figure cannot be put
back, the one-way terminate, and a module target."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "bridge_runner.py")
TOKEN = "t" * 43


class Peer:
    def __init__(self, test, folder, kind, target, *extra, args=(), after_ack=b""):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.out_dir = os.path.join(folder, "out")
        cmd = [sys.executable, "-B", RUNNER, "--target-kind", kind, "--target", target, "--out-dir", self.out_dir,
               "--preview-dpi", "72", "--project-root", folder, "--control-host", "127.0.0.1",
               "--control-port", str(self.listener.getsockname()[1]), *extra, "--", *args]
        env = dict(os.environ, QUORVEL_BRIDGE_TOKEN=TOKEN, MPLBACKEND="Agg")
        self.proc = subprocess.Popen(cmd, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        test.addCleanup(self.cleanup)
        self.listener.settimeout(60)
        self.sock, _ = self.listener.accept()
        self.file = self.sock.makefile("rb")
        self.hello = self.frame()
        test.assertEqual(self.hello.pop("token"), TOKEN)
        self.sock.sendall(b'{"bridge_hello": 1, "ok": true}\n' + after_ack)
        self.n = 0

    def frame(self):
        line = self.file.readline()
        return json.loads(line) if line else None

    def event(self, name):
        while True:
            f = self.frame()
            if f is None or f.get("bridge_event") == name:
                return f

    def send(self, obj):
        self.sock.sendall((json.dumps(obj) + "\n").encode())

    def request(self, cmd, stem=None, payload=None):
        self.n += 1
        env = {"protocol_version": 1, "request_id": "r-%d" % self.n, "worker_generation": 1,
               "render_revision": self.n, "cmd": cmd, "payload": payload or {}}
        if stem:
            env["stem"] = stem
        self.send(env)
        while True:
            f = self.frame()
            if f is None or f.get("request_id") == env["request_id"]:
                return f

    def finish(self):
        out, err = self.proc.communicate(timeout=120)
        return self.proc.returncode, out.decode(), err.decode()

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        self.file.close()
        self.sock.close()
        self.listener.close()


class RunnerTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorvel-runner-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def script(self, name, text):
        with open(os.path.join(self.folder, name), "w") as f:
            f.write(textwrap.dedent(text))

    def test_questions_travel_over_the_channel(self):
        self.script("ask.py", """\
            import getpass, sys
            name = input("name? ")
            secret = getpass.getpass()
            print("got", name, len(secret))
            try:
                input()
            except EOFError:
                print("end of input")
        """)
        peer = Peer(self, self.folder, "script", "ask.py", "--input-bridge")
        self.assertNotIn("QUORVEL_BRIDGE_TOKEN", peer.hello)
        answers = [{"text": "Ada"}, {"text": "pw"}, {"eof": True}]
        for n, answer in enumerate(answers, 1):
            q = peer.event("input_request")
            self.assertEqual((q["kind"], q["ordinal"]), (["input", "getpass", "input"][n - 1], n))
            # A request outside a barrier is refused, never queued.
            self.assertEqual(peer.request("build")["error"]["code"], "native_session_not_at_barrier")
            peer.send({"input_reply": {"request_id": "stale", "text": "no"}})
            peer.send({"input_reply": dict(answer, request_id=q["request_id"])})
        self.assertEqual(q["prompt"], "")
        peer.event("barrier")
        peer.request("continue")
        self.assertEqual(peer.event("exit")["code"], 0)
        code, out, err = peer.finish()
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "name? got Ada 2\nend of input\n")

    def test_release_waits_for_figures_put_back_and_terminate(self):
        self.script("stubborn.py", """\
            import matplotlib.pyplot as plt
            fig, ax = plt.subplots()
            t = ax.set_title("Squares")
            real = t.set_text
            def stubborn(s):
                if s == "Squares":
                    raise RuntimeError("this title keeps its edit")
                return real(s)
            t.set_text = stubborn
            plt.show()
            open("after-show", "w").close()
        """)
        peer = Peer(self, self.folder, "script", "stubborn.py")
        barrier = peer.event("barrier")
        stem = barrier["stems"][0]
        self.assertEqual(stem, "stubborn")
        edit = [{"gid": "axes_0.title", "prop": "text", "value": "Edited"}]
        self.assertIs(peer.request("render", stem, {"patches": edit})["ok"], True)
        self.assertEqual(peer.request("render", stem, {"patches": edit})["unrestored"], 1)
        refused = peer.request("continue")
        self.assertEqual(refused["error"]["code"], "native_figure_inconsistent")
        peer.send({"protocol_version": 1, "request_id": "r-t", "cmd": "terminate", "payload": {}})
        self.assertEqual(peer.event("shutdown"), {"bridge_event": "shutdown"})
        code, out, err = peer.finish()
        self.assertEqual(code, 5, err)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "after-show")))

    def test_module_target_and_script_error(self):
        os.makedirs(os.path.join(self.folder, "pkg"))
        self.script("pkg/__init__.py", "")
        self.script("pkg/fig.py", """\
            import sys
            import matplotlib.pyplot as plt
            plt.plot([1, 2])
            print(__name__, sys.argv[1:], open("data.csv").read())
            raise ValueError("bad data")
        """)
        self.script("data.csv", "1,2")
        peer = Peer(self, self.folder, "module", "pkg.fig", "--observe-inputs", args=("--sample", "A"))
        self.assertEqual(peer.event("execution_started")["script"], "pkg/fig.py")
        barrier = peer.event("barrier")
        self.assertEqual((barrier["reason"], barrier["stems"]), ("end", ["fig"]))
        self.assertEqual(barrier["script_error"]["type"], "ValueError")
        built = peer.request("build")
        self.assertEqual(built["descriptors"][0]["script"], "pkg/fig.py")
        # What the finished script read of the project.
        self.assertEqual([f["path"] for f in built["observed_inputs"]["files"]], ["data.csv"])
        peer.request("continue")
        code, out, err = peer.finish()
        self.assertEqual(code, 1)
        self.assertEqual(out, "__main__ ['--sample', 'A'] 1,2\n")
        self.assertIn('pkg/fig.py", line 5, in <module>', err)
        self.assertNotIn("bridge_runner", err)
        self.assertTrue(err.rstrip().endswith("ValueError: bad data"), err)


    def test_bytes_behind_the_handshake_answer_are_protocol(self):
        # The relay may send the first request in the same packet as its
        # answer to the hello: the runner reads the answer byte by byte and
        # finds the request at the barrier.
        self.script("one.py", """\
            import matplotlib.pyplot as plt
            plt.plot([1, 2])
            plt.show()
        """)
        early = {"protocol_version": 1, "request_id": "r-early", "worker_generation": 1, "render_revision": 1,
                 "cmd": "build", "payload": {}}
        peer = Peer(self, self.folder, "script", "one.py", after_ack=(json.dumps(early) + "\n").encode())
        self.assertEqual(peer.event("barrier")["stems"], ["one"])
        peer.sock.settimeout(30)  # a lost request would leave this read waiting
        built = peer.frame()
        self.assertEqual((built["request_id"], built["ok"], list(built["stems"])), ("r-early", True, ["one"]))
        peer.request("continue")
        peer.event("barrier")
        peer.request("continue")
        self.assertEqual(peer.finish()[0], 0)

if __name__ == "__main__":
    unittest.main()
