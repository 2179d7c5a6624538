"""The desktop shell's self-update in the real window on a virtual display:
the fake engine's page calls desktop_update_check, desktop_update_download
and desktop_update_install, and the real engine's page offers the update
where a person finds it (its buttons pressed through the accessibility
bus), against HTTPS mocks of both update sources on
127.0.0.1 (a test authority made with openssl, trusted through
SSL_CERT_FILE), whose installers Debian's minisign signs with a key of the
test. The installer is a .tar.gz with a quorvel-installer that records its
arguments and environment. Run under xvfb_session.py and dbus-run-session."""
import base64
import http.server
import io
import json
import random
import os
import signal
import ssl
import subprocess
import sys
import tarfile
import threading
import time
import unittest
import urllib.parse

from shellharness import BUILD, PATIENCE, ShellCase, atspi, buttons, nodes, processes_with, screenshot, shows_text, wait_until


def showing(role):
    """The showing nodes of the desktop with the role, by name in document
    order (the web view's among them). A node of a shell that has just
    ended is passed over."""
    from gi.repository import GLib
    found = {}
    for n in nodes((role,)):
        try:
            found[n.get_name()] = n
        except GLib.Error:
            continue
    return found


def notice_lines():
    """The lines of the update notice (the list inside the page's status
    region), by name in document order. The project's panel tiles are list
    items too: they are not the notice's."""
    Atspi = atspi()
    from gi.repository import GLib
    lines = []
    for n in nodes((Atspi.Role.LIST_ITEM,)):
        try:
            holder = n.get_parent()
            holder = holder.get_parent() if holder is not None else None
            if holder is not None and holder.get_role() == Atspi.Role.STATUS_BAR:
                lines.append(n.get_name())
        except GLib.Error:
            continue
    return lines


def press(name, role=None):
    """Presses the page's button (or other control) `name` once it is shown and enabled."""
    Atspi = atspi()
    role = role or Atspi.Role.PUSH_BUTTON
    node = wait_until("the control " + name, lambda: (lambda b: b if b and b.get_state_set().contains(
        Atspi.StateType.ENABLED) else None)(showing(role).get(name)))
    Atspi.Action.do_action(node, 0)


def progress_values():
    Atspi = atspi()
    return [Atspi.Value.get_current_value(n) for n in showing(Atspi.Role.PROGRESS_BAR).values()]


def run(*argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_authority(folder, dns=()):
    """A test authority and a certificate for 127.0.0.1 (and the host names
    `dns`) that it signed."""
    os.makedirs(folder)
    p = lambda name: os.path.join(folder, name)
    with open(p("ext"), "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                % ",".join(["IP:127.0.0.1"] + ["DNS:" + d for d in dns]))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "1", "-subj",
        "/CN=Quorvel update test authority", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
        "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
        "-set_serial", "1", "-days", "1", "-extfile", p("ext"), "-out", p("server.pem"))
    return p("ca.pem"), p("server.pem"), p("server.key")


class Source(http.server.ThreadingHTTPServer):
    """One update source: answers from a table of paths, counts the requests
    of each path, and can pace a body."""
    daemon_threads = True

    def __init__(self, cert, key):
        self.routes = {}
        self.hits = {}
        self.holds = []
        self.lock = threading.Lock()
        self.closing = False
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                path = urllib.parse.urlparse(self.path).path
                with outer.lock:
                    outer.hits[path] = outer.hits.get(path, 0) + 1
                    route = outer.routes.get(path)
                if route is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body, content_type, pace, hold = route
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                step = 65536 if pace is None else pace[0]
                for at in range(0, len(body), step):
                    if hold is not None and at >= hold[0]:
                        hold[1].wait(PATIENCE)
                    if outer.closing:
                        return
                    try:
                        self.wfile.write(body[at:at + step])
                        self.wfile.flush()
                    except OSError:
                        return
                    if pace is not None:
                        time.sleep(pace[1])

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.socket = context.wrap_socket(self.socket, server_side=True)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.server_address[1], path)

    def set(self, path, body, content_type="application/octet-stream", pace=None, hold=None):
        """hold: (offset, event): the body waits at that offset until the event is set."""
        with self.lock:
            self.routes[path] = (body, content_type, pace, hold)
            if hold is not None:
                self.holds.append(hold[1])

    def count(self, path):
        with self.lock:
            return self.hits.get(path, 0)

    def close(self):
        self.closing = True
        with self.lock:
            for event in self.holds:
                event.set()
        self.shutdown()
        self.server_close()


INSTALLER = """#!%s
import json, os, sys
here = os.path.dirname(os.path.abspath(sys.argv[0]))
with open(os.path.join(here, "quorvel-desktop.new"), "rb") as f:
    new_shell = f.read().decode()
record = {"argv": sys.argv, "env": dict(os.environ), "cwd": os.getcwd(),
          "folder_mode": os.stat(os.path.dirname(here)).st_mode & 0o777, "new_shell": new_shell}
with open(os.environ["UPDATE_TEST_RECORD"] + ".part", "w") as f:
    json.dump(record, f)
os.replace(os.environ["UPDATE_TEST_RECORD"] + ".part", os.environ["UPDATE_TEST_RECORD"])
""" % sys.executable


def installer_archive(payload=1024 * 1024):
    """The new shell folder: the installer at its top, and enough
    incompressible bytes that a paced transfer takes a while."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as t:
        for name, body, mode in (("quorvel-installer", INSTALLER.encode(), 0o755),
                                 ("quorvel-desktop.new", b"the new shell", 0o755),
                                 ("payload.bin", os.urandom(payload), 0o644)):
            info = tarfile.TarInfo(name)
            info.size = len(body)
            info.mode = mode
            t.addfile(info, io.BytesIO(body))
    return data.getvalue()


class ShellUpdateTest(ShellCase):
    def setUp(self):
        super().setUp()
        ca, cert, key = make_authority(os.path.join(self.root, "ca"))
        self.github = Source(cert, key)
        self.addCleanup(self.github.close)
        self.mirror = Source(cert, key)
        self.addCleanup(self.mirror.close)
        keys = os.path.join(self.root, "keys")
        os.makedirs(keys)
        self.keys = keys
        run("minisign", "-G", "-W", "-p", os.path.join(keys, "pub"), "-s", os.path.join(keys, "sec"))
        run("minisign", "-G", "-W", "-p", os.path.join(keys, "other.pub"), "-s", os.path.join(keys, "other.sec"))
        with open(os.path.join(keys, "pub"), "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        self.archive = installer_archive()
        self.record = os.path.join(self.root, "installer-record.json")
        self.env.update(FAKE_ENGINE_PLAN="ready", SSL_CERT_FILE=ca, TZ="Europe/Berlin", LANG="en_US.UTF-8",
                        QUORVEL_TEST_UPDATER_ENDPOINT=self.github.url("/latest.json"),
                        QUORVEL_TEST_MIRROR_URL=self.mirror.url("/updater/latest.json"),
                        QUORVEL_TEST_UPDATER_PUBKEY=pubkey, UPDATE_TEST_RECORD=self.record)
        for k in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                  "QUORVEL_UPDATE_NO_RELAUNCH"):
            self.env.pop(k, None)
        self.serve(self.github, "/latest.json", "/dl/quorvel-9.9.9.tar.gz")

    def sign(self, data, secret="sec", comment="quorvel 9.9.9"):
        path = os.path.join(self.keys, "data-%d" % time.monotonic_ns())
        with open(path, "wb") as f:
            f.write(data)
        run("minisign", "-S", "-s", os.path.join(self.keys, secret), "-m", path, "-x", path + ".minisig", "-t",
            comment)
        with open(path + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()

    def serve(self, source, manifest_path, installer_path, url=None, signature=None, pace=None, hold=None):
        manifest = {"version": "9.9.9", "notes": "What is new", "pub_date": "2026-01-02T03:04:05Z",
                    "platforms": {"linux-x86_64": {"signature": signature or self.sign(self.archive),
                                                   "url": url or source.url(installer_path)}}}
        source.set(manifest_path, json.dumps(manifest).encode(), "application/json")
        source.set(installer_path, self.archive, pace=pace, hold=hold)

    def start_ready(self):
        self.start()
        ready = wait_until("the engine page", lambda: self.reports.of("ready"))[0]
        return urllib.parse.urlparse(ready["url"]).port

    def channel(self, step_id):
        items = sorted((i["data"] for i in self.reports.of("channel") if i["data"]["id"] == step_id),
                       key=lambda d: d["n"])
        return [d["message"] for d in items]

    def shell_output(self):
        with open(os.path.join(self.root, "shell.out"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def installer_record(self):
        return wait_until("the installer's record", lambda: os.path.exists(self.record) and self.load_record())

    def load_record(self):
        try:
            with open(self.record) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def check_download(self, port):
        check = self.reports.call(port, "desktop_update_check", {"uiLang": "en-US"})
        self.assertEqual(check["ok"], True, check)
        self.assertEqual(list(check["value"].items()),
                         [("version", "9.9.9"), ("notes", "What is new"), ("date", "2026-01-02T03:04:05Z"),
                          ("source", "github")])
        step = self.reports.queue(port, {"op": "invoke", "cmd": "desktop_update_download",
                                         "args": {"onEvent": "$channel"}})
        download = self.reports.answer(step)
        self.assertEqual(download, {"ok": True, "value": {"version": "9.9.9", "source": "github"}})
        events = wait_until("every progress message",
                            lambda: (lambda e: e if e and e[-1] == {"event": "Finished"} else None)(self.channel(step)))
        self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": len(self.archive)}})
        self.assertEqual(sum(e["data"]["chunkLength"] for e in events[1:-1]), len(self.archive))
        self.assertTrue(all(e["event"] == "Progress" for e in events[1:-1]))
        return step

    def test_check_download_and_install_without_fetching_again(self):
        # The code host's body is paced, so that a second operation meets the first.
        self.serve(self.github, "/latest.json", "/dl/quorvel-9.9.9.tar.gz", pace=(32768, 0.05))
        port = self.start_ready()
        out = self.shell_output()
        for seam in ("QUORVEL_TEST_UPDATER_ENDPOINT", "QUORVEL_TEST_UPDATER_PUBKEY"):
            self.assertEqual(out.count("[test-seam] %s\n" % seam), 1, out)
        self.assertEqual(self.reports.call(port, "desktop_update_download", {"onEvent": "$channel"}),
                         {"ok": False, "value": {"code": "no_pending_update", "attempts": []}})
        check = self.reports.call(port, "desktop_update_check", {"uiLang": "en-US"})
        self.assertEqual(check["value"]["source"], "github")
        started = self.reports.queue(port, {"op": "start", "cmd": "desktop_update_download",
                                            "args": {"onEvent": "$channel"}})
        self.reports.answer(started)
        wait_until("the download under way", lambda: self.channel(started))
        # Meanwhile every update command is busy at once.
        for cmd, args in (("desktop_update_check", {}), ("desktop_update_download", {"onEvent": "$channel"}),
                          ("desktop_update_install", {"onEvent": "$channel"})):
            self.assertEqual(self.reports.call(port, cmd, args),
                             {"ok": False, "value": {"code": "busy", "attempts": []}}, cmd)
        late = wait_until("the download's answer",
                          lambda: [i for i in self.reports.of("late") if i["data"]["id"] == started])[0]
        self.assertEqual(late["data"]["result"], {"ok": True, "value": {"version": "9.9.9", "source": "github"}})
        # The page posts the channel's messages apart from the answer: read them once the last is in.
        events = wait_until("every progress message",
                            lambda: (lambda e: e if e and e[-1] == {"event": "Finished"} else None)(self.channel(started)))
        self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": len(self.archive)}})
        self.assertEqual(sum(e["data"]["chunkLength"] for e in events if e["event"] == "Progress"), len(self.archive))
        self.assertEqual(events[-1], {"event": "Finished"})
        # A second download answers at once, without a message.
        again = self.reports.queue(port, {"op": "invoke", "cmd": "desktop_update_download",
                                          "args": {"onEvent": "$channel"}})
        self.assertEqual(self.reports.answer(again), {"ok": True, "value": {"version": "9.9.9", "source": "github"}})
        # The install takes the download: the installer runs, the shell ends with 0.
        self.reports.queue(port, {"op": "start", "cmd": "desktop_update_install", "args": {"onEvent": "$channel"}})
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        record = self.installer_record()
        self.assertEqual(record["argv"][1:], ["--passive", "--install-dir", BUILD, "--restart"])
        self.assertEqual(os.path.basename(record["argv"][0]), "quorvel-installer")
        self.assertNotIn("QUORVEL_UPDATE_NO_RELAUNCH", record["env"])
        # Unpacked in a fresh private folder, from the one download.
        folder = os.path.dirname(os.path.dirname(record["argv"][0]))
        self.assertEqual(os.path.dirname(folder), self.tmp)
        self.assertEqual(record["folder_mode"], 0o700)
        self.assertEqual(record["new_shell"], "the new shell")
        # Once the installer has ended its folder goes, archive and unpacked copy.
        wait_until("the update folder's removal", lambda: not os.path.exists(folder))
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith(("quorvel-update-", "quorvel-shell-"))], [])
        self.assertEqual(self.github.count("/dl/quorvel-9.9.9.tar.gz"), 1)
        self.assertEqual(self.channel(again), [])
        # The shell ended itself in an orderly way: the next start finds a clean marker.
        self.assertEqual(self.marker_state(), "clean")

    def test_kills_during_the_install_leave_no_folder_after_the_next_start(self):
        # An update large enough that unpacking it takes a moment.
        self.archive = installer_archive(48 * 1024 * 1024)
        self.serve(self.github, "/latest.json", "/dl/quorvel-9.9.9.tar.gz")
        rng = random.Random(121)
        for round_ in range(3):
            with self.reports.lock:
                self.reports.items.clear()  # each start's own page
            port = self.start_ready()
            check = self.reports.call(port, "desktop_update_check", {"uiLang": "en-US"})
            self.assertEqual(check["value"]["version"], "9.9.9", check)
            self.reports.queue(port, {"op": "start", "cmd": "desktop_update_install", "args": {"onEvent": "$channel"}})
            # In the unpacking: once the update folder is there, after a
            # moment's random wait (the first round at once).
            deadline = time.monotonic() + PATIENCE
            while (self.proc.poll() is None and time.monotonic() < deadline
                   and not [n for n in os.listdir(self.tmp) if n.startswith("quorvel-update-")]):
                time.sleep(0.001)
            time.sleep(rng.uniform(0, 0.05) if round_ else 0)
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait(timeout=PATIENCE)
            # An installer that did start runs to its end and takes its folder.
            if os.path.exists(self.record):
                started = os.path.dirname(os.path.dirname(self.load_record()["argv"][0]))
                wait_until("the started installer's folder removed", lambda: not os.path.exists(started))
                os.remove(self.record)
        # The next start sweeps, before anything else, what the killed shells
        # left: their private folders and update folders, whole or half unpacked.
        with self.reports.lock:
            self.reports.items.clear()
        left = [n for n in os.listdir(self.tmp) if n.startswith("quorvel-update-")]
        self.start_ready()
        names = [n for n in os.listdir(self.tmp) if n.startswith(("quorvel-update-", "quorvel-shell-"))]
        self.assertEqual([n for n in names if n.startswith("quorvel-update-")], [], names)
        self.assertTrue(left, "no kill fell in the unpacking")
        for n in names:  # at most the running shell's own private folder, named after it
            self.assertTrue(n.startswith("quorvel-shell-%d-" % self.proc.pid), names)
        self.end_with_signal()

    def test_closing_the_window_installs_the_finished_download_without_a_relaunch(self):
        port = self.start_ready()
        self.check_download(port)
        self.reports.queue(port, {"op": "invoke", "cmd": "plugin:window|close", "args": {}})
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        record = self.installer_record()
        self.assertEqual(record["argv"][1:], ["--passive", "--install-dir", BUILD, "--restart"])
        self.assertEqual(record["env"].get("QUORVEL_UPDATE_NO_RELAUNCH"), "1")
        # The engine was stopped first, as on every exit.
        wait_until("the engine's end", lambda: os.path.exists(os.path.join(self.records, "launch-1.eof")))

    def test_a_bad_signature_is_never_unpacked_or_run_and_the_mirror_goes_first_in_china(self):
        self.env["TZ"] = "Asia/Shanghai"
        # The mirror's manifest names an installer off the mirror; the code
        # host's installer is signed by another key.
        self.serve(self.mirror, "/updater/latest.json", "/releases/9.9.9/quorvel.tar.gz",
                   url=self.github.url("/releases/9.9.9/quorvel.tar.gz"))
        self.serve(self.github, "/latest.json", "/dl/quorvel-9.9.9.tar.gz",
                   signature=self.sign(self.archive, "other.sec"))
        port = self.start_ready()
        check = self.reports.call(port, "desktop_update_check", {"uiLang": "en-US"})
        self.assertEqual(check["value"]["source"], "github", check)
        out = wait_until("the mirror's line", lambda: "镜像清单不可用" in self.shell_output() and self.shell_output())
        self.assertIn("[updater] 镜像清单不可用: url_not_on_mirror\n", out)
        self.assertIn("[test-seam] QUORVEL_TEST_MIRROR_URL\n", out)
        step = self.reports.queue(port, {"op": "invoke", "cmd": "desktop_update_download",
                                         "args": {"onEvent": "$channel"}})
        self.assertEqual(self.reports.answer(step), {"ok": False, "value": {
            "code": "all_sources_failed", "attempts": [{"source": "github", "stage": "download", "kind": "signature"}]}})
        self.assertIn("[updater] Github 下载失败: ", self.shell_output())
        install = self.reports.call(port, "desktop_update_install", {"onEvent": "$channel"})
        self.assertEqual(install["value"]["code"], "all_sources_failed", install)
        self.assertEqual(install["value"]["attempts"][0],
                         {"source": "github", "stage": "download", "kind": "signature"})
        # Nothing was written, unpacked or started.
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("quorvel-update-")], [])
        self.assertFalse(os.path.exists(self.record))
        self.end_with_signal()
        self.assertFalse(os.path.exists(self.record))

    def test_an_older_release_signed_by_the_key_is_refused_under_a_newer_number(self):
        # The body and signature of release 0.0.1, offered as 9.9.9.
        self.serve(self.github, "/latest.json", "/dl/quorvel-9.9.9.tar.gz",
                   signature=self.sign(self.archive, comment="quorvel 0.0.1"))
        port = self.start_ready()
        check = self.reports.call(port, "desktop_update_check", {"uiLang": "en-US"})
        self.assertEqual(check["value"]["version"], "9.9.9", check)
        install = self.reports.call(port, "desktop_update_install", {"onEvent": "$channel"})
        self.assertEqual(install["value"]["code"], "all_sources_failed", install)
        self.assertIn({"source": "github", "stage": "download", "kind": "signature"}, install["value"]["attempts"])
        self.assertIn("does not name version 9.9.9", self.shell_output())
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("quorvel-update-")], [])
        self.end_with_signal()
        self.assertFalse(os.path.exists(self.record))

    def marker_state(self):
        with open(os.path.join(self.root, "data", "com.quorvel.quorvel", "session-state.json")) as f:
            return json.load(f)["state"]

    def start_real_engine(self):
        """The real engine, found beside the shell, serving the real page."""
        self.env.pop("QUORVEL_SIDECAR_EXE", None)
        self.start()

    def engine_gone(self):
        wait_until("the engine's end", lambda: processes_with("XDG_CONFIG_HOME=" + self.env["XDG_CONFIG_HOME"]) == [])

    def test_the_engines_page_offers_the_update_downloads_it_and_installs_it_when_asked(self):
        # The body waits half-way until the page has shown how far it got.
        half = threading.Event()
        self.serve(self.github, "/latest.json", "/dl/quorvel-9.9.9.tar.gz", hold=(len(self.archive) // 2, half))
        self.start_real_engine()
        # The page asks on load; what it found waits for the user.
        press("Download 9.9.9")
        self.assertEqual(self.github.count("/latest.json"), 1)
        self.assertEqual(self.mirror.count("/updater/latest.json"), 0)
        sent = -(-(len(self.archive) // 2) // 65536) * 65536
        wait_until("the progress shown", lambda: progress_values() == [sent * 100 // len(self.archive)])
        screenshot("update-page-downloading.png")
        half.set()
        press("Install 9.9.9 and restart")
        screenshot("update-page-downloaded.png")
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        record = self.installer_record()
        self.assertEqual(record["argv"][1:], ["--passive", "--install-dir", BUILD, "--restart"])
        self.assertNotIn("QUORVEL_UPDATE_NO_RELAUNCH", record["env"])
        # Installed from the one download; the engine went with the shell,
        # which left its exit marker clean.
        self.assertEqual(self.github.count("/dl/quorvel-9.9.9.tar.gz"), 1)
        self.assertEqual(self.marker_state(), "clean")
        self.engine_gone()

    def test_a_chinese_page_asks_the_mirror_first_and_its_download_keeps_a_record(self):
        # The code host's installer is signed by another key.
        self.serve(self.github, "/latest.json", "/dl/quorvel-9.9.9.tar.gz",
                   signature=self.sign(self.archive, "other.sec"))
        self.serve(self.mirror, "/updater/latest.json", "/releases/9.9.9/quorvel.tar.gz")
        self.start_real_engine()
        # An English page in Berlin asks the code host; the user switches to Chinese.
        Atspi = atspi()
        wait_until("the update offered", lambda: "Download 9.9.9" in showing(Atspi.Role.PUSH_BUTTON))
        self.assertEqual(self.mirror.count("/updater/latest.json"), 0)
        press("中文", Atspi.Role.MENU_ITEM)
        press("检查更新")
        wait_until("the mirror asked", lambda: self.mirror.count("/updater/latest.json") == 1)
        self.assertEqual(self.github.count("/latest.json"), 1)
        # In the mirror's region the download tries the code host first; its
        # installer fails the signature and the mirror's is taken.
        press("下载 9.9.9")
        wait_until("the install button", lambda: "安装 9.9.9 并重启" in showing(Atspi.Role.PUSH_BUTTON))
        self.assertEqual(self.github.count("/dl/quorvel-9.9.9.tar.gz"), 1)
        self.assertEqual(self.mirror.count("/releases/9.9.9/quorvel.tar.gz"), 1)
        self.assertIn("[updater] Github 下载失败: ", self.shell_output())
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "com.quorvel.quorvel", "update-source.json")) as f:
            record = json.load(f)
        self.assertEqual((record["version"], record["tries"], record["failures"]), ("9.9.9", 1, 1))
        self.assertFalse(os.path.exists(self.record))
        # Closing the window installs it without a relaunch.
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        record = self.installer_record()
        self.assertEqual(record["env"].get("QUORVEL_UPDATE_NO_RELAUNCH"), "1")
        self.engine_gone()

    def test_an_installer_archive_with_an_escaping_member_is_refused_and_shown(self):
        data = io.BytesIO()
        with tarfile.open(fileobj=data, mode="w:gz") as t:
            for name, body, mode in (("quorvel-installer", INSTALLER.encode(), 0o755), ("../escaped", b"x", 0o644)):
                info = tarfile.TarInfo(name)
                info.size = len(body)
                info.mode = mode
                t.addfile(info, io.BytesIO(body))
        self.archive = data.getvalue()
        self.serve(self.github, "/latest.json", "/dl/quorvel-9.9.9.tar.gz")
        self.start_real_engine()
        press("Download 9.9.9")
        press("Install 9.9.9 and restart")
        Atspi = atspi()
        # Read once the list is drawn whole (an item may show before its text).
        items = wait_until("the attempts", lambda: (lambda v: v if v and all(v) else None)(notice_lines()))
        self.assertEqual(items, ["GitHub: failed during the install"])
        self.assertTrue(shows_text("The update was downloaded and checked but could not be installed."))
        self.assertIn("[updater] 安装失败: ", self.shell_output())
        # Nothing was started or left behind, and the shell goes on.
        self.assertFalse(os.path.exists(self.record))
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("quorvel-update-")], [])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "escaped")))
        self.assertIsNone(self.proc.poll())
        # The failed installation used up the download: closing installs nothing.
        self.end_with_signal()
        self.assertFalse(os.path.exists(self.record))
        self.engine_gone()

    def test_the_page_shows_each_source_that_failed(self):
        # The code host has no manifest; the mirror's names an installer off the mirror.
        self.github.routes.clear()
        self.serve(self.mirror, "/updater/latest.json", "/releases/9.9.9/quorvel.tar.gz",
                   url=self.github.url("/releases/9.9.9/quorvel.tar.gz"))
        self.start_real_engine()
        # The check on load fails quietly; the user asks again.
        wait_until("the check on load", lambda: self.mirror.count("/updater/latest.json") == 1)
        press("Check for updates")
        Atspi = atspi()
        # Read once both sources' lines are drawn whole.
        items = wait_until("the attempts", lambda: (lambda v: v if len(v) >= 2 and all(v) else None)(notice_lines()))
        self.assertEqual(items, ["GitHub: server error during the check", "mirror: version not there yet during the check"])
        # In words, with the one retry that can help.
        self.assertTrue(shows_text("The update check did not succeed. The update server answered with an error."))
        self.assertIn("Try again", buttons())
        press("Dismiss")
        wait_until("the notice gone", lambda: not notice_lines())
        self.end_with_signal()
        self.engine_gone()

if __name__ == "__main__":
    unittest.main()
