"""What the engine keeps on disk: an owner-only data folder, temporary
files of killed writers swept at the next start, and a second start that
only reuses an engine of its own data folder."""
import json
import os
import re
import stat
import subprocess
import time

from engine import Engine, free_port
from harness import BUILD_DIR, CLI, EngineTestCase

SCRIPT = '''import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1, 2], [0, 1, 4])
    fig.savefig("fig1.png")
'''


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def dead_pid():
    p = subprocess.Popen(["/bin/true"])
    p.wait()
    return p.pid


class FilesTest(EngineTestCase):
    FONT_LIST = False

    def make_project(self, name="figs"):
        figs = os.path.join(self.root, name)
        os.makedirs(figs)
        with open(os.path.join(figs, "fig1.py"), "w") as f:
            f.write(SCRIPT)
        with open(os.path.join(figs, "fig1.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
            json.dump({"scripts": {"fig1.py": {"entry": "main", "stems": ["fig1"]}}}, f)
        return figs

    def test_the_data_folder_and_its_files_are_owner_only(self):
        figs = self.make_project()
        self.env["QUORVEL_ZUDIRUZ"] = os.path.join(BUILD_DIR, "quorvel-zudiruz")
        engine = Engine(self.env, args=("--figures", figs)).wait_ready()
        try:
            jar = engine.sign_in()
            status, body, _ = engine.json("POST", "/api/engine/render", body={"id": "fig1.png", "patches": []},
                                          headers={"Cookie": jar}, timeout=120)
            self.assertEqual(status, 200, body)
        finally:
            engine.stop()
        self.assertEqual(mode(self.data_dir), 0o700)
        named = []
        for folder, dirs, files in os.walk(self.data_dir):
            for name in files:
                if name in ("worker.log", "zudiruz.log") or os.path.basename(folder) == "runconfigs":
                    named.append(os.path.join(folder, name))
        self.assertTrue(any(p.endswith("worker.log") for p in named), named)
        self.assertTrue(any(p.endswith("zudiruz.log") for p in named), named)
        install = os.path.join(self.config_dir, "install.json")
        if os.path.exists(install):
            named.append(install)
        for path in named:
            with self.subTest(path=path):
                self.assertEqual(mode(path) & 0o077, 0, oct(mode(path)))

    def test_an_existing_data_folder_is_made_owner_only(self):
        os.makedirs(self.data_dir, mode=0o755)
        os.chmod(self.data_dir, 0o755)
        engine = Engine(self.env).wait_ready()
        engine.stop()
        self.assertEqual(mode(self.data_dir), 0o700)

    def test_temporary_files_of_killed_writers_are_swept_at_the_next_start(self):
        figs = self.make_project()
        os.makedirs(os.path.join(self.data_dir, "runconfigs"))
        os.makedirs(self.config_dir)
        gone, alive = dead_pid(), os.getpid()
        old = time.time() - 120
        swept = [
            os.path.join(self.config_dir, "config.json.%d.123456789.tmp" % gone),
            os.path.join(self.data_dir, "runconfigs", "abc.json.%d.3.tmp" % gone),
            os.path.join(figs, "quorvel_registry.json.%d.7.tmp" % gone),
        ]
        kept = [
            os.path.join(figs, "results.%d.7.tmp" % gone),              # the user's own file
            os.path.join(self.config_dir, "config.json.%d.8.tmp" % alive),  # its writer lives
        ]
        young = os.path.join(figs, "quorvel_registry.json.%d.9.tmp" % gone)  # a write perhaps in flight
        for path in swept + kept + [young]:
            with open(path, "w") as f:
                f.write("{")
            if path != young:
                os.utime(path, (old, old))
        engine = Engine(self.env, args=("--figures", figs)).wait_ready()
        try:
            for path in swept:
                self.assertFalse(os.path.exists(path), path)
            for path in kept + [young]:
                self.assertTrue(os.path.exists(path), path)
        finally:
            engine.stop()

    def test_a_second_start_reuses_only_an_engine_of_its_own_data_folder(self):
        port = free_port()
        first = Engine(self.env, port=port).wait_ready()
        try:
            # Another data folder (another user's engine): the next free port.
            other = dict(self.env, QUORVEL_DATA_DIR=os.path.join(self.root, "data-2"),
                         QUORVEL_CONFIG_DIR=os.path.join(self.root, "config-2"))
            second = Engine(other, port=port).wait_ready()
            try:
                self.assertNotEqual(second.port, port)
                self.assertRegex(second.nonce, r"^[A-Za-z0-9_-]{43}$")
                self.assertIn("* 端口 %d 被占用，改用 %d" % (port, second.port), second.lines)
            finally:
                second.stop()
            # The same data folder: handed over, with the new folder opened there.
            figs = self.make_project("more")
            r = subprocess.run([CLI, "--no-browser", "--port", str(port), "--figures", figs], env=self.env,
                               capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = r.stdout.decode()
            self.assertIn("* 已在运行中的 Quorvel 里打开项目: " + figs, out)
            nonce = re.search(r"\* 打开 (\S+)", out).group(1).split("#dnonce=", 1)[1]
            status, _, resp = first.json("POST", "/api/session/bootstrap", body={"nonce": nonce})
            self.assertEqual(status, 200)
            jar = resp.getheader("Set-Cookie").split(";", 1)[0]
            status, listed, _ = first.json("GET", "/api/projects", headers={"Cookie": jar})
            self.assertIn(os.path.realpath(figs), [os.path.realpath(p["figures_dir"]) for p in listed["projects"]])
        finally:
            first.stop()
