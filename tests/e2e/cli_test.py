"""The engine's command line: internal modes, subcommands and doctor."""
import json
import os
import shutil
import subprocess
import unittest

from harness import BUILD_DIR, CLI, DEPS, EngineTestCase

# The desktop shell the build puts beside the command.
DESKTOP = os.path.join(BUILD_DIR, "quorvel-desktop")


class DoctorTest(EngineTestCase):
    def test_report_keys_and_status(self):
        r = self.cli("doctor", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        rep = self.json_line(r.stdout)
        self.assertEqual(list(rep), ["ok", "product", "version", "protocol", "executable", "frozen", "cli",
                                     "desktop", "install_dir", "manifest", "problems", "notes", "code"])
        self.assertTrue(rep["ok"])
        self.assertEqual((rep["product"], rep["version"], rep["protocol"]), ("Quorvel", "0.21.1", 1))
        self.assertEqual(rep["manifest"]["action"], "read")
        self.assertFalse(rep["manifest"]["found"])
        self.assertIsNone(rep["code"])
        self.assertEqual(os.path.realpath(rep["executable"]), os.path.realpath(CLI))

    def test_manifest_write_read_remove(self):
        r = self.cli("doctor", "--write-manifest", "--json")
        self.assertEqual(r.returncode, 0)
        rep = self.json_line(r.stdout)
        path = os.path.join(self.config_dir, "install.json")
        self.assertEqual(rep["manifest"]["path"], path)
        self.assertTrue(rep["manifest"]["written"])
        with open(path, encoding="utf-8") as f:
            manifest = json.load(f)
        self.assertEqual(manifest["source"], "installer")
        self.assertEqual(manifest["protocol"], 1)
        rep = self.json_line(self.cli("doctor", "--json").stdout)
        self.assertTrue(rep["manifest"]["found"])
        self.assertFalse(rep["manifest"]["stale"])
        rep = self.json_line(self.cli("doctor", "--remove-manifest", "--json").stdout)
        self.assertTrue(rep["manifest"]["removed"])
        self.assertFalse(os.path.exists(path))

    def test_unwritable_manifest_is_a_problem_not_a_crash(self):
        os.makedirs(os.path.dirname(self.config_dir), exist_ok=True)
        with open(self.config_dir, "w") as f:  # a file where the folder should be
            f.write("x")
        r = self.cli("doctor", "--write-manifest", "--json")
        self.assertEqual(r.returncode, 1)
        rep = self.json_line(r.stdout)
        self.assertEqual(rep["code"], "manifest_write_failed")
        self.assertFalse(rep["ok"])

    def test_conflicting_options(self):
        r = self.cli("doctor", "--migrate", "--write-manifest", "--remove-manifest", "--json")
        self.assertEqual(r.returncode, 2)
        rep = self.json_line(r.stdout)
        self.assertEqual(rep["code"], "bad_manifest_action")
        self.assertEqual(rep["problems"][0]["message"], "--write-manifest 与 --remove-manifest 不能同时给")
        r = self.cli("doctor", "--write-manifest", "--remove-manifest")
        self.assertEqual(r.returncode, 2)
        self.assertIn("不能同时给", r.stderr.decode())
        r = self.cli("doctor", "--bogus")
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage:", r.stderr.decode())

    def test_text_form(self):
        r = self.cli("doctor")
        self.assertEqual(r.returncode, 0)
        out = r.stdout.decode()
        self.assertTrue(out.startswith("* Quorvel 0.21.1（交接协议 v1）\n"), out)
        self.assertIn("* 桌面应用:   %s\n" % DESKTOP, out)

    def test_the_desktop_app_is_the_one_a_hand_off_starts(self):
        named = os.path.join(self.root, "elsewhere", "quorvel-desktop")
        os.makedirs(os.path.dirname(named))
        shutil.copy2("/bin/true", named)
        # A command alone in a folder of its own, with no shell beside it.
        alone = os.path.join(self.root, "alone", "quorvel-cli")
        os.makedirs(os.path.dirname(alone))
        shutil.copy2(CLI, alone)
        # (command, QUORVEL_DESKTOP_APP, the desktop app reported)
        for command, app, found in ((CLI, None, DESKTOP), (CLI, named, named),
                                    (CLI, os.path.join(self.root, "missing"), DESKTOP), (alone, None, None)):
            with self.subTest(command=command, app=app):
                env = dict(self.env)
                env.pop("QUORVEL_DESKTOP_APP", None)
                if app:
                    env["QUORVEL_DESKTOP_APP"] = app
                r = subprocess.run([command, "doctor", "--json"], env=env, capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.json_line(r.stdout)["desktop"], found)
        r = subprocess.run([alone, "doctor"], env=self.env, capture_output=True, timeout=60)
        self.assertIn("* 桌面应用:   （未安装或未找到）\n", r.stdout.decode())

    def test_missing_stdout_goes_to_app_log(self):
        r = subprocess.run([CLI, "doctor"], env=self.env, stdout=None, stderr=subprocess.PIPE,
                           preexec_fn=lambda: os.close(1), timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.data_dir, "cache", "app.log"), encoding="utf-8") as f:
            self.assertIn("* Quorvel 0.21.1", f.read())


class OutputFailureTest(EngineTestCase):
    """A program whose one answer could not be written says so and fails."""

    def test_an_answer_that_cannot_be_written_is_a_failure(self):
        figs = os.path.join(self.root, "a", "b", "c", "figs")
        os.makedirs(figs)
        with open(os.path.join(figs, "fig.pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n%%EOF\n")
        with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
            json.dump({"version": 1, "scripts": {"fig.py": {"entry": "main", "stems": ["fig"]}}}, f)
        manifest = json.dumps({"panels": []})
        rules = os.path.join(BUILD_DIR, "quorvel-rules")
        cases = [
            ([CLI, "open", os.path.join(figs, "fig.pdf"), "--no-launch", "--json"], None, "quorvel open: "),
            ([CLI, "doctor", "--json"], None, "quorvel doctor: "),
            ([DEPS, "resolve", figs, "numpy"], None, "quorvel-deps: "),
            ([rules, "preflight", "--profile", "nature"], manifest, "quorvel-rules: "),
        ]
        for argv, stdin, said in cases:
            with self.subTest(program=os.path.basename(argv[0]), command=argv[1]):
                ok = subprocess.run(argv, env=self.env, input=stdin and stdin.encode(), capture_output=True,
                                    timeout=120)
                self.assertTrue(ok.stdout.strip(), ok.stderr)
                with open("/dev/full", "wb") as full:
                    r = subprocess.run(argv, env=self.env, input=stdin and stdin.encode(), stdout=full,
                                       stderr=subprocess.PIPE, timeout=120)
                self.assertNotEqual(r.returncode, 0, r.stderr)
                self.assertIn(said + "结果没能写到标准输出", r.stderr.decode("utf-8"))


class InternalModesTest(EngineTestCase):
    def test_ssl_selftest(self):
        r = self.cli("--ssl-selftest")
        self.assertEqual(r.returncode, 0)
        self.assertIn("OpenSSL", r.stdout.decode())

    def test_render_host_selftest_prints_the_childs_ping(self):
        r = self.cli("--render-host-selftest")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        ping = json.loads(lines[0])
        self.assertIs(ping["ok"], True)
        self.assertIn("mupdf", ping["pdfium"])
        self.assertEqual(ping["memory_limit"], "set")
        # The host closed its child before returning.
        self.assertFalse(os.path.exists("/proc/%d" % ping["pid"]) and
                         open("/proc/%d/stat" % ping["pid"]).read().split()[2] != "Z")

    def test_journal_selftest(self):
        r = self.cli("--journal-selftest")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), "journal Ed25519 selftest passed\n")
        self.assertEqual(self.cli("--journal-selftest", "a", "b").returncode, 2)
        bad = os.path.join(self.root, "index.signed.json")
        with open(bad, "w") as f:
            json.dump({"alg": "ed25519", "key_id": "nobody", "payload": "e30=", "sig": "AAAA"}, f)
        r = self.cli("--journal-selftest", bad)
        self.assertEqual(r.returncode, 1)
        self.assertIn("key_unknown", r.stderr.decode())
        r = self.cli("--journal-selftest", os.path.join(self.root, "missing.json"))
        self.assertEqual(r.returncode, 1)

    def test_private_python_smoke_fails_outside_the_packaged_mac_program(self):
        r = self.cli("--private-python-smoke")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "private Python app smoke requires the frozen macOS sidecar\n")
        self.assertEqual(r.stdout, b"")

    def test_internal_flag_only_counts_first(self):
        r = self.cli("--port", "5", "--render-child")
        self.assertNotIn(b"startup_error", r.stdout)
        self.assertNotEqual(r.returncode, 3)

    def test_sidecar_marks_its_first_phase(self):
        r = self.cli("doctor", "--json", "--desktop-sidecar")
        self.assertTrue(r.stderr.decode().startswith("\nQUORVEL_STARTUP_PHASE=interpreter\n"))


class MissingSubsystemsTest(EngineTestCase):
    def test_table(self):
        cases = [
            (("mcp", "--help"), 0, None, None),
            (("skill-script", "nope"), 2, "stdout", "skill_script_unknown"),
            (("skill-script", "../prefs"), 2, "stdout", "skill_script_unknown"),
            (("open", "x", "--desktop", "--browser", "--json"), 2, "stdout", "bad_launch_mode"),
            (("open", "x", "--json"), 2, "stdout", "path_not_found"),
            (("hosts", "connect"), 2, None, None),
            (("fix-mcp",), 2, None, None),
            (("run", "--help"), 0, None, None),
        ]
        for args, status, stream, code in cases:
            with self.subTest(args=args):
                r = self.cli(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                if stream:
                    rec = self.json_line(getattr(r, stream))
                    self.assertIs(rec["ok"], False)
                    self.assertEqual(rec.get("error_code", rec.get("code")), code)
        # The skill's own script runs from the skill tree beside the engine.
        r = self.cli("skill-script", "prefs")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsInstance(json.loads(r.stdout), dict)
        usage = "用法：quorvel run [选项] -- <python> <脚本.py|-m 模块> [脚本自己的参数…]"
        run_cases = [
            (("run", "--bogus"), "[Quorvel Run] 缺少要运行的命令"),
            (("run", "--bogus", "--", "python3", "x.py"), "[Quorvel Run] 不认识的选项: --bogus"),
            (("run", "--quiet", "--nope", "x", "--", "python3"), "[Quorvel Run] 不认识的选项: --nope x"),
            (("run", "--project"), "argument --project: expected one argument"),
            (("run", "--x-child-timeout=soon", "--", "python3"), "invalid float value"),
        ]
        for args, first in run_cases:
            with self.subTest(args=args):
                r = self.cli(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertIn(first, r.stderr.decode())
                if first.startswith("[Quorvel Run]"):
                    self.assertIn(usage, r.stderr.decode())
        r = self.cli("run", "--bogus", "-h")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.decode().startswith(usage))
        r = self.cli("mcp", "-h")
        self.assertIn("用法：quorvel mcp", r.stderr.decode())
        rec = self.json_line(self.cli("open", "x", "--json").stdout)
        self.assertEqual(list(rec)[0], "protocol")


if __name__ == "__main__":
    unittest.main()
