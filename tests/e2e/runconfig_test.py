"""Run configurations through the real engine: a trial run's argument tokens
refused whole or handed to the script exactly, the store file they land in
(outside the project, one line, version 1), the script's default following
its latest successful run, stores the engine must not read or touch,
sensitive tokens that a restart forgets, the script-arguments route of the
arguments form, and the routing program `quorvel-route`."""
import hashlib
import json
import os
import subprocess
import unittest

from harness import BUILD_DIR, EngineTestCase, ProjectEngineTestCase

# The stem names the tokens the script received, so that a run proves them.
ARGS = '''import hashlib
import json
import sys
import matplotlib.pyplot as plt


def main():
    tag = hashlib.sha1(json.dumps(sys.argv[1:]).encode()).hexdigest()[:10]
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1], [0, 1])
    fig.savefig("args_" + tag + ".png")
'''

FORM = '''import argparse

parser = argparse.ArgumentParser()
parser.add_argument("--sample", default="A", help="which sample")
parser.add_argument("out", type=argparse.FileType("w"))

if __name__ == "__main__":
    args = parser.parse_args()
'''

LATIN = ('# -*- coding: latin-1 -*-\nimport argparse\np = argparse.ArgumentParser()\n'
         'p.add_argument("--n", help="caf\xe9")\np.parse_args()\n').encode("latin-1")


def stem_for(tokens):
    return "args_" + hashlib.sha1(json.dumps(tokens).encode()).hexdigest()[:10]


class RunConfigurations(ProjectEngineTestCase):
    FILES = {
        "args.py": ARGS,
        "form.py": FORM,
        "latin.py": LATIN,
        "bad_enc.py": b"# coding: utf-8\nx = '\xff'\n",
        "broken.py": "def (:\n",
        "big.py": "#" + "x" * 1048576 + "\n",
        "notes.txt": "x",
    }

    def store_file(self):
        folder = os.path.join(self.data_dir, "runconfigs")
        names = os.listdir(folder) if os.path.isdir(folder) else []
        self.assertLessEqual(len(names), 1, names)
        return os.path.join(folder, names[0]) if names else None

    def expected_store_file(self):
        digest = hashlib.sha256(os.path.realpath(self.figs).encode()).hexdigest()[:24]
        return os.path.join(self.data_dir, "runconfigs", digest + ".json")

    def stored(self):
        with open(self.store_file(), encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn("\n", text)
        return json.loads(text)

    def probe(self, body):
        return self.call("POST", "/api/registry/probe?pj=" + self.pj, dict(body, script="args.py"), timeout=300)

    def restart(self):
        self.engine.stop()
        self.start_engine()

    def test_refusals_run_nothing(self):
        wire = "argv 序列化后超出载荷长度上限"
        cases = [
            ({"argv": "--sample A"}, 400, "invalid_argv", "not_a_list", "argv 必须是字符串数组（每个 token 一项）"),
            ({"argv": ["--n", 3]}, 400, "invalid_argv", "not_a_string", "argv 的每一项都必须是字符串"),
            ({"argv": ["x"] * 257}, 400, "invalid_argv", "too_many_tokens", "argv 的 token 太多"),
            ({"argv": ["a\0b"]}, 400, "invalid_argv", "nul_character", "argv 的 token 不能含 NUL 字符"),
            # The plain length is checked before the NUL and the wire form.
            ({"argv": ["a" * 32769 + "\0"]}, 400, "invalid_argv", "too_long", "argv 总长度超出上限"),
            # Far below 32768 characters, but each escapes to \uXXXX (a
            # character outside the BMP to a pair of them, 12 characters).
            ({"argv": ["图" * 2731]}, 400, "invalid_argv", "too_long", wire),
            ({"argv": ["\U0001F600" * 1366]}, 400, "invalid_argv", "too_long", wire),
            ({"run_config": "rc_0123456789ab"}, 409, "run_config_missing", "not_on_this_machine",
             "这台机器上没有这张图当初用的运行参数（可能来自另一台机器，或登记已清理）；请重新输入参数后再运行"),
            ({"run_config": "abc"}, 409, "run_config_missing", "malformed_reference", "没有这条运行配置"),
            ({"run_config": "rc_0123456789ab", "argv": ["x"]}, 400, "bad_request", None, None),
            ({"run_config": None, "argv_sensitive": True}, 400, "bad_request", None, None),
            ({"run_config": 5}, 400, "bad_request", None, None),
        ]
        for body, want_status, code, reason, message in cases:
            status, r = self.probe(body)
            self.assertEqual((status, r.get("code"), r.get("reason")), (want_status, code, reason), str(body)[:80])
            if message:
                self.assertEqual((r["error"], r["params"]), (message, {}), str(body)[:80])
        # Nothing ran and nothing was stored.
        self.assertIsNone(self.store_file())
        status, reg = self.call("GET", "/api/registry?pj=" + self.pj)
        self.assertNotIn("args.py", reg["scripts"])

        # Stores the engine cannot read answer every run with arguments and
        # stay byte for byte as they were.
        path = self.expected_store_file()
        os.makedirs(os.path.dirname(path))
        for text, code, reason in [
            ('{"version":2,"configs":{}}', "run_config_unsupported", "newer_format"),
            # The version is read before the structure: newer, not damaged.
            ('{"version":3,"configs":"damaged","defaults":[1]}', "run_config_unsupported", "newer_format"),
            ('{"version":true}', "run_config_unreadable", "malformed_store"),
            ('{"version":1.0}', "run_config_unreadable", "malformed_store"),
            ('{"version":0}', "run_config_unreadable", "malformed_store"),
        ]:
            with open(path, "w") as f:
                f.write(text)
            for body in ({"argv": ["--n", "1"]}, {"run_config": "rc_0123456789ab"}):
                status, r = self.probe(body)
                self.assertEqual((status, r.get("code"), r.get("reason")), (409, code, reason), (text, body))
            with open(path) as f:
                self.assertEqual(f.read(), text)

    def test_tokens_reach_the_script_and_the_default_follows(self):
        tokens = ["--sample", "A B", "", "-3", "--", "中文", "-3"]
        status, r = self.probe({"argv": tokens})
        self.assertEqual(status, 200, r)
        self.assertTrue(r["registered"], r)
        self.assertEqual(r["stems"], [stem_for(tokens)])
        self.assertEqual(self.store_file(), self.expected_store_file())
        self.assertEqual(os.stat(self.store_file()).st_mode & 0o777, 0o600)
        store = self.stored()
        self.assertEqual(store["version"], 1)
        self.assertEqual(len(store["configs"]), 1)
        ref, rec = next(iter(store["configs"].items()))
        self.assertRegex(ref, r"^rc_[0-9a-f]{12}$")
        self.assertEqual((rec["script"], rec["argv"], rec["sensitive"]), ("args.py", tokens, False))
        self.assertEqual(store["defaults"], {"args.py": ref})
        # No token is written into the project.
        for folder, _, files in os.walk(self.figs):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertNotIn("中文".encode(), f.read(), name)

        # A token of 2730 CJK characters is exactly 16384 characters of wire
        # form, and one of 1365 characters outside the BMP too: both pass.
        for long_tokens in (["图" * 2730], ["\U0001F600" * 1365]):
            status, r = self.probe({"argv": long_tokens})
            self.assertEqual(status, 200, r)
            self.assertEqual(r["stems"], [stem_for(long_tokens)])
        status, r = self.probe({"argv": tokens})
        self.assertEqual(status, 200, r)
        self.assertEqual(self.stored()["defaults"], {"args.py": ref})
        self.assertEqual(len(self.stored()["configs"]), 3)

        # The same tokens: the same reference, no new configuration.
        self.assertEqual(list(self.stored()["configs"])[0], ref)
        # A run without arguments is the latest success: no default.
        status, r = self.probe({})
        self.assertEqual(status, 200, r)
        self.assertEqual(r["stems"], [stem_for([])])
        self.assertEqual(self.stored()["defaults"], {})
        # The stored reference names the same tokens again.
        status, r = self.probe({"run_config": ref})
        self.assertEqual(status, 200, r)
        self.assertIn(stem_for(tokens), r["stems"])
        self.assertEqual(self.stored()["defaults"], {"args.py": ref})

        # Sensitive tokens are never written, and a restart forgets them.
        secret = ["--token", "s3cret"]
        status, r = self.probe({"argv": secret, "argv_sensitive": True})
        self.assertEqual(status, 200, r)
        self.assertEqual(r["stems"], [stem_for(secret)])
        with open(self.store_file(), encoding="utf-8") as f:
            self.assertNotIn("s3cret", f.read())
        sref = self.stored()["defaults"]["args.py"]
        self.assertNotEqual(sref, ref)
        self.assertIsNone(self.stored()["configs"][sref]["argv"])
        self.restart()
        status, r = self.probe({"run_config": sref})
        self.assertEqual((status, r.get("code"), r.get("reason")),
                         (409, "run_config_secret_missing", "secret_not_kept"), r)
        rid = "runtime:args.py#%s~%s" % (stem_for(secret), sref)
        status, r = self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": rid, "patches": []})
        self.assertEqual((status, r.get("code"), r.get("reason")),
                         (409, "run_config_secret_missing", "secret_not_kept"), r)

    def test_script_arguments_route(self):
        def get(script):
            from urllib.parse import quote
            return self.call("GET", "/api/engine/script-arguments?pj=%s&script=%s" % (self.pj, quote(script)))

        status, r = get("form.py")
        self.assertEqual(status, 200, r)
        self.assertEqual((r["ok"], r["script"]), (True, "form.py"))
        schema = r["arguments"]
        self.assertEqual((schema["status"], schema["form_enabled"], schema["reasons"]), ("complete", True, []))
        self.assertIn("python_version", schema)
        self.assertEqual([a["dest"] for a in schema["arguments"]], ["sample", "out"])
        self.assertEqual(schema["arguments"][1]["role"], "output_file")
        self.assertEqual(schema["arguments"][0]["default"], {"kind": "literal", "display": "'A'"})

        status, r = get("latin.py")
        self.assertEqual(r["arguments"]["arguments"][0]["help"], "café")
        for script, status_want, reason in [("big.py", "unknown", "too_large"),
                                            ("broken.py", "unknown", "syntax_error"),
                                            ("bad_enc.py", "unknown", "unreadable")]:
            status, r = get(script)
            self.assertEqual(status, 200, r)
            self.assertEqual((r["arguments"]["status"], r["arguments"]["reasons"]), (status_want, [reason]), script)
        with open(os.path.join(self.root, "outside.py"), "w") as f:
            f.write(FORM)
        for script, status_want, code in [("absent.py", 404, "script_not_found"),
                                          ("../outside.py", 400, "script_path_outside_project"),
                                          ("notes.txt", 400, "unsupported_script_type"),
                                          ("form.py\x00", 404, "script_not_found"),
                                          ("form.py\x00x", 404, "script_not_found")]:
            status, r = get(script)
            self.assertEqual((status, r.get("code")), (status_want, code), script)
        # A NUL never reaches a lookup that would read the name up to it.
        for script in ("form.py\x00", "form.py\x00x"):
            status, r = self.call("POST", "/api/engine/preparation-sessions?pj=" + self.pj, {"script": script})
            self.assertEqual((status, r.get("code")), (404, "script_not_found"), r)


# Draws titled.png; its title shows the arguments it ran with.
TITLED = '''import sys
import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.set_title(" ".join(sys.argv[1:]) or "no arguments")
    fig.savefig("titled.png")
'''


def title_of(manifest):
    for e in manifest["elements"]:
        if e.get("role") == "title":
            for ed in e["editable"]:
                if ed["prop"] == "text" and isinstance(ed["value"], str) and ed["value"]:
                    return ed["value"]
    return ""


class DiskPanelDefault(ProjectEngineTestCase):
    """A file the script wrote is drawn again with the script's default
    configuration: the one of its latest successful trial run."""
    FILES = {"titled.py": TITLED, "titled.png": b"png"}

    def probe(self, body):
        return self.call("POST", "/api/registry/probe?pj=" + self.pj, dict(body, script="titled.py"), timeout=300)

    def render(self):
        return self.call("POST", "/api/engine/render?pj=" + self.pj, {"id": "titled.png", "patches": []}, timeout=300)

    def test_disk_panel_follows_the_default(self):
        status, r = self.probe({"argv": ["--label", "A B"]})
        self.assertEqual(status, 200, r)
        self.assertEqual(r["stems"], ["titled"], r)
        status, r = self.render()
        self.assertEqual(status, 200, r)
        self.assertEqual(title_of(r["manifest"]), "--label A B")
        # A run without arguments is the latest success: drawn without them.
        status, r = self.probe({})
        self.assertEqual(status, 200, r)
        status, r = self.render()
        self.assertEqual(status, 200, r)
        self.assertEqual(title_of(r["manifest"]), "no arguments")
        # A sensitive default that a restart forgot is refused, never drawn
        # without its arguments.
        status, r = self.probe({"argv": ["--token", "s3cret"], "argv_sensitive": True})
        self.assertEqual(status, 200, r)
        status, r = self.render()
        self.assertEqual(status, 200, r)
        self.assertEqual(title_of(r["manifest"]), "--token s3cret")
        self.engine.stop()
        self.start_engine()
        status, r = self.render()
        self.assertEqual((status, r.get("code"), r.get("reason")),
                         (409, "run_config_secret_missing", "secret_not_kept"), r)


READBACK = '''import matplotlib.pyplot as plt
from PIL import Image

plt.plot([1, 2, 3])
plt.savefig("out.png")
im = Image.open("out.png")
'''


class RouteProgram(EngineTestCase):
    def route(self, source, mode=None):
        project = os.path.join(self.root, "proj")
        os.makedirs(project, exist_ok=True)
        with open(os.path.join(project, "fig.py"), "w") as f:
            f.write(source)
        cmd = [os.path.join(BUILD_DIR, "quorvel-route"), project, "fig.py"]
        if mode:
            cmd += ["--cwd-mode", mode]
        out = subprocess.run(cmd, capture_output=True, timeout=60, check=True).stdout.decode()
        self.assertEqual(out.count("\n"), 1, out)
        self.assertNotIn("out.png", out)
        self.assertNotIn(project, out)
        self.assertNotIn("Image", out)
        return json.loads(out)

    def test_routes(self):
        blind = None
        for mode in (None, "sandbox", "project", "project_root"):
            r = self.route(READBACK, mode)
            self.assertEqual((r["execution"], r["reason"], r["confidence"]), ("native", "savefig_readback", "high"))
            self.assertEqual(r["rules"], ["R1"])
            self.assertEqual(r["required_execution"], "preserve_file_semantics")
            self.assertEqual(r["dynamic_paths"], 0)
            self.assertEqual(len(r["blind_spots"]), 5)
            self.assertEqual(r["evidence"], [{"rule": "R1", "kind": "savefig", "op": "savefig", "line": 5,
                                              "source": "static", "read_line": 6}])
        cases = [
            (READBACK + "import os\n\ndef never():\n    os.remove('x')\n",
             ("safe", "guarded_file_ops_present", "medium"), ["R1"]),
            (READBACK + "import os\nos.chdir('/tmp')\n", ("safe", "ordinary_plot", "medium"), ["R1"]),
            ("import matplotlib.pyplot as plt\nplt.plot([1, 2])\n", ("safe", "ordinary_plot", "high"), []),
            # Two paths that cannot be proved to be one file never pair, even
            # as the same text inside an f-string.
            ("import matplotlib.pyplot as plt\nfrom PIL import Image\nfrom pathlib import Path\n"
             "a = Path('..') / 'a'\nb = Path('..') / 'b'\nplt.savefig(f'{a}/x.png')\nImage.open(f'{b}/x.png')\n",
             ("safe", "ordinary_plot", "low"), ["R4"]),
        ]
        for source, want, rules in cases:
            r = self.route(source)
            self.assertEqual((r["execution"], r["reason"], r["confidence"]), want, source)
            self.assertEqual(r["rules"], rules, source)
        self.assertEqual(self.route("import matplotlib.pyplot as plt\nplt.plot([1, 2])\n")["evidence"], [])
        bad = subprocess.run([os.path.join(BUILD_DIR, "quorvel-route"), self.root], capture_output=True, timeout=60)
        self.assertEqual(bad.returncode, 2)


if __name__ == "__main__":
    unittest.main()
