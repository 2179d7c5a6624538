"""Quorvel's native runner: runs a user's script (or module) in the user's
own Python exactly as the interpreter would run it, in the folder it was
started in, with the terminal's standard streams untouched, while the
desktop app looks at and edits its figures over one authenticated control
connection.

Command line (the engine builds it):

    python bridge_runner.py --target-kind script|module --target T
        --out-dir D --preview-dpi N --project-root P
        --control-host H --control-port N [--run-config R] [--input-bridge]
        [--observe-inputs] [--ignore-paths JSON] [--stem-aliases JSON]
        -- [the script's own arguments]

with the control token in QUORVEL_BRIDGE_TOKEN, which the runner takes out
of its environment before any user code runs.

The control connection carries one JSON object per line.  The runner first
sends its hello {"bridge_hello": 1, "token", "pid", "protocol_version"} and
reads the answer; then it sends events {"bridge_event": name, ...}
(execution_started, barrier, released, input_request, exit, shutdown) and,
while the script stands at a barrier, one answer per worker protocol v1
request (build, render, export, render_png, preview_png, continue; the
one-way terminate ends the script with status 5).  Nobody reads the
connection while user code runs.

Barriers: every plt.show() and the end of the script.  At a barrier the
runner captures the run's figures by the shared capture rules, publishes
their previews and the publication ledger in the output folder, and answers
requests until `continue` or the end of the connection; before it lets the
script go on it puts every figure back as the script left it, and refuses
`continue` with native_figure_inconsistent when it cannot.  Once the
connection has ended the script runs to its end on its own.
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading
import traceback

PROTOCOL_VERSION = 1
TOKEN_ENV = "QUORVEL_BRIDGE_TOKEN"
HELLO_KEY = "bridge_hello"
EVENT_KEY = "bridge_event"
HANDSHAKE_LIMIT = 8192
CONNECT_TIMEOUT = 15.0
EXIT_TERMINATED = 5
# The runner could not take the run over (no control connection): nothing
# of the user's ran.
EXIT_NO_CONTROL = 4
FIGURE_COMMANDS = ("render", "export", "render_png", "preview_png")
INCONSISTENT = "native_figure_inconsistent"
NOT_AT_BARRIER = "native_session_not_at_barrier"
PROMPT_LIMIT = 1000

_HERE = os.path.dirname(os.path.abspath(__file__))


def _err(text):
    try:
        sys.stderr.write("[Quorvel Run] %s\n" % text)
        sys.stderr.flush()
    except Exception:
        pass


class ControlRefused(Exception):
    pass


# ---------------------------------------------------------------- channel

class Control:
    """The runner's end of the control connection.  Only the main thread
    reads it, and only at barriers and while a question waits."""

    def __init__(self, sock):
        self.sock = sock
        self.closed = False
        self._buf = b""

    @classmethod
    def connect(cls, host, port, token):
        sock = socket.create_connection((host, port), timeout=CONNECT_TIMEOUT)
        ctl = cls(sock)
        hello = {HELLO_KEY: 1, "token": token, "pid": os.getpid(), "protocol_version": PROTOCOL_VERSION}
        sock.sendall((json.dumps(hello) + "\n").encode("utf-8"))
        answer = ctl._handshake_answer()
        if not isinstance(answer, dict) or answer.get("ok") is not True:
            sock.close()
            raise ControlRefused(answer.get("code") if isinstance(answer, dict) else "no answer")
        sock.settimeout(None)
        # A reply goes out whole at once; no waiting to fill a segment.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return ctl

    def _handshake_answer(self):
        # One byte at a time: what follows the line feed is the protocol.
        data = b""
        while len(data) < HANDSHAKE_LIMIT:
            c = self.sock.recv(1)
            if not c or c == b"\n":
                break
            data += c
        try:
            return json.loads(data.decode("utf-8", "replace") or "{}")
        except ValueError:
            return None

    def send(self, obj, encoded=None):
        """Writes one line; False when the connection is gone."""
        if self.closed:
            return False
        text = _WORKER._with_encoded(obj, encoded) if encoded is not None else None
        if text is None:
            try:
                text = json.dumps(obj, ensure_ascii=False, allow_nan=False)
            except ValueError:
                text = json.dumps(_WORKER._sanitize(obj), ensure_ascii=False, allow_nan=False)
        try:
            self.sock.sendall(text.encode("utf-8", "surrogateescape") + b"\n")
            return True
        except OSError:
            self.close()
            return False

    def event(self, name, **fields):
        obj = {EVENT_KEY: name}
        obj.update(fields)
        return self.send(obj)

    def read(self):
        """The next object (or the raw text of a line that is not JSON);
        None at the end of the connection, a reset included."""
        while b"\n" not in self._buf:
            if self.closed:
                return None
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.close()
                return None
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        if not line.strip():
            return self.read()
        try:
            return json.loads(line.decode("utf-8", "surrogateescape"))
        except ValueError:
            return line

    def close(self):
        if self.closed:
            return
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


# ------------------------------------------------------------------- runner

# The worker module, loaded beside the capture modules at start.
_WORKER = None


class Runner:
    def __init__(self, args, argv, mods, control):
        worker = mods.workercore
        self.args = args
        self.argv = argv
        self.m = mods
        self.control = control
        self.project_root = os.path.abspath(args.project_root)
        self.out_dir = os.path.abspath(args.out_dir)
        self.script_path = None
        if args.target_kind == "script":
            self.script_path = os.path.abspath(args.target)
        self.aliases = mods.figcapture.parse_stem_aliases(args.stem_aliases or "")
        ns = argparse.Namespace(out_dir=self.out_dir, figures_dir=self.project_root,
                                script=self.script_path or "", entry="__main__")
        # The worker's figure commands, on the figures this run captures.
        self.figs = worker.Worker.__new__(worker.Worker)
        self.figs._init_figures(ns, mods)
        self.worker = worker
        self.execution_id = mods.executionfact.new_id()
        self.capture = {}        # stem -> the figure last saved under it
        self.calls = {}          # stem -> its savefig calls
        self.targets = {}        # id(figure) -> absolute paths it was saved to
        self.shown = mods.figcapture.ShownFigures()
        self.descriptors = []
        self.figure_facts = []
        self.script_error = None
        self.finished = False
        self.observer = None
        self.mpl_version = ""
        self.questions = 0
        # While the runner itself draws and exports, saves are not the
        # script's.
        self._serving = False
        self.module_file = None
        # Stems of this barrier whose temporary changes could not all be
        # undone: the script may not go on with them.
        self.unrestorable = set()

    # ------------------------------------------------------------ identity

    def script_rel(self):
        """The script's project-relative path in canonical form, or None
        (a module, or a script outside the project)."""
        path = self.script_path or self._module_file()
        if not path:
            return None
        try:
            rel = os.path.relpath(os.path.realpath(path), os.path.realpath(self.project_root))
        except ValueError:
            return None
        rel = rel.replace(os.sep, "/")
        if rel == "." or rel.startswith("../") or rel == ".." or os.path.isabs(rel):
            return None
        return rel

    def _module_file(self):
        return self.module_file

    def _script_stem(self):
        if self.args.target_kind == "module":
            return self.args.target.rsplit(".", 1)[-1]
        return os.path.splitext(os.path.basename(self.script_path))[0]

    # ---------------------------------------------------------------- hooks

    def install(self):
        """matplotlib on the non-interactive backend, with show() as a
        barrier and savefig() noted after it wrote the user's file.  A
        Python without matplotlib runs the script all the same."""
        try:
            import matplotlib
            matplotlib.use("Agg", force=True)
            import matplotlib.figure as mfigure
            import matplotlib.pyplot as plt
        except Exception:
            return
        self.mpl_version = getattr(matplotlib, "__version__", "")
        real_savefig = self.figs._install_hooks(mfigure, plt)
        hooks = self.figs._hooks

        def savefig(fig, fname, *a, **k):
            result = real_savefig(fig, fname, *a, **k)
            if not self._serving:
                try:
                    self._note_save(fig, fname, k)
                except Exception:
                    pass
            return result

        def show(*a, **k):
            if threading.current_thread() is not threading.main_thread():
                return None
            self.shown.note(plt, self.capture)
            self.barrier("show")
            return None

        hooks["savefig"] = savefig
        hooks["show"] = show

    def _note_save(self, fig, fname, kwargs):
        fc = self.m.figcapture
        if fc.is_pdf_pages(fname) or not fc.savefig_targets_path(fname):
            return
        stem = fc.savefig_stem(fname)
        if not stem:
            return
        self.capture[stem] = fig
        try:
            call = fc.savefig_call(fname, kwargs)
        except Exception:
            call = None
        if call is not None:
            calls = self.calls.setdefault(stem, [])
            if len(calls) < fc.MAX_SAVEFIG_CALLS:
                calls.append(call)
        names = fc.savefig_effective_names(fname, kwargs, getattr(fig, "canvas", None))
        if names:
            self.targets.setdefault(id(fig), []).append(os.path.abspath(fc._decoded(names[0])))

    # -------------------------------------------------------------- capture

    def _collect(self):
        """The figures of the run as they stand: saved ones under their
        file stems, then shown and open pyplot figures by the shared rule."""
        fc = self.m.figcapture
        plt = sys.modules.get("matplotlib.pyplot")
        capture = dict(self.capture)
        source = {stem: fc.SOURCE_SAVEFIG for stem in capture}
        calls = {stem: list(c) for stem, c in self.calls.items() if stem in capture}
        extras, file_stems, renames = {}, {}, {}
        script_stem = self._script_stem()
        if plt is not None:
            self.shown.note(plt, capture)
            new, dropped = fc.collect_pyplot_figures(capture, script_stem, plt, shown=self.shown)
            for stem in new:
                source[stem] = fc.SOURCE_PYPLOT
            self.figs.dropped = dropped
        fc.apply_stem_aliases(self.aliases, capture, source, calls, extras, file_stems, renames)
        rel = self.script_rel() or (os.path.basename(self.script_path) if self.script_path else
                                    self.args.target.replace(".", "/") + ".py")
        script_bytes = b""
        path = self.script_path or self._module_file()
        if path:
            try:
                with open(path, "rb") as f:
                    script_bytes = f.read()
            except OSError:
                pass
        fingerprint = fc.source_fingerprint(script_bytes, rel, "__main__", fc.PROFILE_NATIVE,
                                            target_kind=self.args.target_kind, passthrough_savefig=True,
                                            matplotlib_version=self.mpl_version)
        self.figs.figures = {}
        self.unrestorable = set()
        self.descriptors, self.figure_facts = [], []
        for stem, fig in capture.items():
            src = source.get(stem, fc.SOURCE_PYPLOT)
            original, artifacts = None, []
            if src == fc.SOURCE_SAVEFIG:
                original, artifacts = self.figs._artifacts_of(fig, self.targets.get(id(fig), []),
                                                              file_stems.get(stem, stem), calls.get(stem))
            size = fc.size_mm_of(fig)
            desc = fc.build_descriptor(
                script=rel, entry="__main__", stem=stem, capture_source=src,
                execution_profile=fc.PROFILE_NATIVE, size_mm=size, source_fingerprint=fingerprint,
                original_artifact=original, savefig_calls=fc.savefig_calls_of(calls, stem, src),
                run_config=self.args.run_config or "", artifacts=artifacts)
            self.figs.figures[stem] = self.worker.FigureState(stem, fig, src, calls.get(stem), extras.get(stem),
                                                              file_stems.get(stem, stem), desc)
            self.descriptors.append(desc)
            self.figure_facts.append({"stem": stem, "capture_source": src, "size_mm": list(size)})

    def _publish(self):
        """A preview pair of every captured stem, drawn as the script left
        it, and the publication ledger that counts it."""
        for stem in list(self.figs.figures):
            try:
                with self.m.textcache.kept():
                    self.figs.cmd_render(stem, {"patches": [], "preview_dpi": self.args.preview_dpi})
            except Exception as exc:
                _err("预览没有发布（%s）：%s: %s" % (stem, type(exc).__name__, exc))
        self.figs.encoded = None
        self.figs.after_reply()

    def _restore(self):
        """Puts every figure back as the script left it; how many changes
        could not be undone."""
        failed = len(self.unrestorable)
        for state in self.figs.figures.values():
            if state.session is not None:
                failed += state.session.reset()
                state.patches = []
                state.fig.stale = True
        return failed

    # -------------------------------------------------------------- barriers

    def barrier(self, reason):
        """Stops the script here until the engine lets it go on or the
        connection ends."""
        ctl = self.control
        if ctl is None or ctl.closed:
            return
        self._serving = True
        try:
            self._serve(ctl, reason)
        finally:
            self._serving = False

    def _serve(self, ctl, reason):
        self._collect()
        self._publish()
        if not ctl.event("barrier", reason=reason, stems=list(self.figs.figures), figure_facts=self.figure_facts,
                         script_error=self.script_error):
            return
        try:
            while True:
                msg = ctl.read()
                if msg is None:
                    break
                if not isinstance(msg, dict) or "input_reply" in msg:
                    continue
                cmd = msg.get("cmd")
                if cmd == "terminate":
                    self.terminate()
                if cmd == "continue":
                    failed = self._restore()
                    if failed:
                        ctl.send(self._error(msg, INCONSISTENT, "有 %d 处改动没能还原，脚本不能继续" % failed))
                        continue
                    fact = {"execution_id": self.execution_id, "script": self.script_rel()}
                    reply = self._ok(msg)
                    reply.update(released=True, **fact)
                    ctl.send(reply)
                    ctl.event("released", **fact)
                    self.figs.figures = {}
                    return
                reply = self._request(msg)
                ctl.send(reply, self.figs.encoded)
                self.figs.encoded = None
                self.figs.after_reply()
        except KeyboardInterrupt:
            self._restore()
            ctl.close()
            raise
        # The connection ended: the figures go back and the script goes on
        # by itself.
        self._restore()
        self.figs.figures = {}

    def _ok(self, msg):
        return {"protocol_version": PROTOCOL_VERSION, "request_id": msg.get("request_id"), "ok": True}

    def _error(self, msg, code, message, tb=""):
        return {"protocol_version": PROTOCOL_VERSION, "request_id": msg.get("request_id"), "ok": False,
                "error": {"code": code, "message": message, "traceback": tb, "retryable": False}}

    def _request(self, msg):
        w = self.worker
        req_id = msg.get("request_id")
        if msg.get("protocol_version") != PROTOCOL_VERSION:
            return w._error_reply(req_id, w.WorkerFailure(
                "protocol_mismatch", "不支持的协议版本: %r" % (msg.get("protocol_version"),)))
        cmd = msg.get("cmd")
        payload = msg.get("payload") if isinstance(msg.get("payload"), dict) else {}
        reply = self._ok(msg)
        if "patches" in payload:
            try:
                mine = self.m.patchspec.patch_hash(payload["patches"])
            except self.m.patchspec.PatchTextError as exc:
                return w._error_reply(req_id, w.WorkerFailure(exc.code, str(exc)))
            if msg.get("canonical_patch_hash") != mine:
                reply["hash_mismatch"] = True
                reply["worker_patch_hash"] = mine
        try:
            if cmd == "ping":
                return reply
            if cmd == "build":
                body = self._build_answer()
            elif cmd in FIGURE_COMMANDS:
                stem = msg.get("stem")
                if not isinstance(stem, str) or not stem:
                    raise w.WorkerFailure("bad_request", "请求缺少 stem")
                with self.m.textcache.kept():
                    body = getattr(self.figs, "cmd_" + cmd)(stem, payload)
                body = self._restore_facts(stem, body)
            else:
                raise w.WorkerFailure("bad_request", "未知命令: %r" % (cmd,))
        except Exception as exc:
            out = w._error_reply(req_id, exc, self.figs)
            out["error"]["execution_id"] = self.execution_id
            return out
        reply.update(body)
        reply["execution_id"] = self.execution_id
        return reply

    def _restore_facts(self, stem, body):
        """`unrestored` of a native answer counts the temporary changes that
        could not be undone; the patch entries that could not be applied
        travel as `unapplied`."""
        body = dict(body)
        unapplied = body.pop("unrestored", None)
        if unapplied:
            body["unapplied"] = unapplied
        state = self.figs.figures.get(stem)
        failed = state.session.restore_failures if state is not None and state.session is not None else 0
        if failed:
            body["unrestored"] = failed
            self.unrestorable.add(stem)
        return body

    def _build_answer(self):
        body = {
            "stems": {stem: {"capture_source": st.source} for stem, st in self.figs.figures.items()},
            "descriptors": self.descriptors,
            "figure_facts": self.figure_facts,
            "script_error": self.script_error,
            "runtime": self.worker._runtime_report({}, os.getcwd(), self.script_path or self.args.target),
        }
        if self.finished and self.observer is not None:
            try:
                local = self.m.inputobserver.observed_local_modules(self.project_root, sys.modules,
                                                                    exclude=self.script_path or "")
                body["observed_inputs"] = self.observer.report(local_modules=local)
            except Exception as exc:
                _err("读入记录没有整理出来：%s: %s" % (type(exc).__name__, exc))
        # The previews of these figures are in the ledger before the answer.
        self._publish()
        return body

    # ------------------------------------------------------------- questions

    def ask(self, prompt, kind):
        """A question of the script (input(), sys.stdin, getpass) to the
        app: the answer text, or None for the end of input."""
        ctl = self.control
        if ctl is None or ctl.closed:
            return None
        self.questions += 1
        rid = "in-%d-%s" % (self.questions, os.urandom(8).hex())
        text = "" if prompt is None else str(prompt)
        if not ctl.event("input_request", request_id=rid, kind=kind, prompt=text[:PROMPT_LIMIT],
                         ordinal=self.questions):
            return None
        while True:
            msg = ctl.read()
            if msg is None:
                return None
            if not isinstance(msg, dict):
                continue
            reply = msg.get("input_reply")
            if isinstance(reply, dict):
                if reply.get("request_id") != rid:
                    continue
                if reply.get("eof") is True:
                    return None
                answer = reply.get("text")
                return answer if isinstance(answer, str) else None
            if msg.get("cmd") == "terminate":
                self.terminate()
            if "cmd" in msg:
                ctl.send(self._error(msg, NOT_AT_BARRIER, "脚本在等输入，不在 barrier 上"))

    def terminate(self):
        """Ends the script at once with status 5, at the engine's request."""
        if self.control is not None:
            self.control.event("shutdown")
            self.control.close()
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        except Exception:
            pass
        os._exit(EXIT_TERMINATED)

    # ------------------------------------------------------------------ run

    def run(self):
        """Runs the target; (kind, exit status) with kind "ok", "exit",
        "error" or "interrupt"."""
        outcome = self._run_target()
        self.finished = True
        if self.observer is not None:
            self.observer.uninstall()
        try:
            self.barrier("end")
        except KeyboardInterrupt:
            outcome = ("interrupt", 128 + signal.SIGINT)
        ctl = self.control
        if ctl is not None and not ctl.closed:
            figures = len(self.m.previews.published_preview_stems(self.out_dir))
            ctl.event("exit", code=outcome[1] if outcome[0] != "interrupt" else 128 + signal.SIGINT,
                      figures=figures)
            ctl.close()
        return outcome

    def _run_target(self):
        """Runs the script or module as `python script.py` or `python -m`
        would, in a fresh __main__ module; (kind, exit status)."""
        import runpy
        import types
        main = types.ModuleType("__main__")
        main.__dict__.update(__builtins__=__builtins__, __spec__=None, __loader__=None, __cached__=None)
        sys.path[0] = os.getcwd() if self.args.target_kind == "module" else os.path.dirname(self.script_path)
        if self.args.target_kind == "module":
            try:
                import importlib.util
                spec = importlib.util.find_spec(self.args.target)
                self.module_file = spec.origin if spec is not None and isinstance(spec.origin, str) else None
            except BaseException:
                self.module_file = None
        ctl = self.control
        if ctl is not None:
            ctl.event("execution_started", execution_id=self.execution_id, script=self.script_rel())
        sys.modules["__main__"] = main
        try:
            if self.args.target_kind == "module":
                sys.argv = [self.args.target] + list(self.argv)
                runpy._run_module_as_main(self.args.target, alter_argv=True)
            else:
                sys.argv = [self.args.target] + list(self.argv)
                main.__file__ = self.script_path
                with open(self.script_path, "rb") as f:
                    code = compile(f.read(), self.script_path, "exec", dont_inherit=True)
                exec(code, main.__dict__)
        except SystemExit as exc:
            code = exc.code
            if code is None:
                return ("ok", 0)
            if isinstance(code, int):
                return ("exit", code & 0xFF)
            try:
                sys.stderr.write(str(code) + "\n")
            except Exception:
                pass
            return ("exit", 1)
        except KeyboardInterrupt as exc:
            self._report(exc)
            return ("interrupt", 130)
        except BaseException as exc:  # the script's own failure, shown as Python shows it
            self._report(exc)
            return ("error", 1)
        return ("ok", 0)

    def _report(self, exc):
        tb = _user_traceback(exc.__traceback__)
        exc.__traceback__ = tb
        try:
            sys.excepthook(type(exc), exc, tb)
        except Exception:
            traceback.print_exception(type(exc), exc, tb)
        try:
            sys.stderr.flush()
        except Exception:
            pass
        text = "".join(traceback.format_exception(type(exc), exc, tb))
        self.script_error = {"type": type(exc).__name__, "message": str(exc), "traceback": text}


def _runner_frame(tb):
    if tb.tb_frame.f_globals.get("__name__") == "runpy":
        return True
    return os.path.dirname(os.path.abspath(tb.tb_frame.f_code.co_filename)) == _HERE


def _user_traceback(tb):
    """The traceback without the runner's own leading frames: what a direct
    run of the script prints."""
    while tb is not None and _runner_frame(tb):
        tb = tb.tb_next
    return tb


# ------------------------------------------------------------------ main

def _parse_args(argv):
    if "--" in argv:
        cut = argv.index("--")
        own, rest = argv[:cut], argv[cut + 1:]
    else:
        own, rest = argv, []
    p = argparse.ArgumentParser(prog="bridge_runner.py", add_help=False, allow_abbrev=False)
    p.add_argument("--target-kind", choices=("script", "module"), required=True)
    p.add_argument("--target", required=True)
    p.add_argument("--out-dir", required=True)
    p.add_argument("--preview-dpi", type=int, default=200)
    p.add_argument("--project-root", required=True)
    p.add_argument("--control-host", default="127.0.0.1")
    p.add_argument("--control-port", type=int, required=True)
    p.add_argument("--run-config", default="")
    p.add_argument("--input-bridge", action="store_true")
    p.add_argument("--observe-inputs", action="store_true")
    p.add_argument("--ignore-paths", default=None)
    p.add_argument("--stem-aliases", default="")
    return p.parse_args(own), rest


def main(argv=None):
    token = os.environ.pop(TOKEN_ENV, "")
    args, rest = _parse_args(sys.argv[1:] if argv is None else argv)
    try:
        control = Control.connect(args.control_host, args.control_port, token)
    except (OSError, ControlRefused) as exc:
        _err("控制通道连不上（%s），脚本没有运行。" % (exc,))
        return EXIT_NO_CONTROL
    global _WORKER
    sys.path.insert(0, _HERE)
    import bridgeboot
    del sys.path[0]
    sys.modules.pop("bridgeboot", None)
    names = bridgeboot.load_engine_modules(_HERE, ("worker",)).worker._ENGINE_MODULES + ("worker", "workercore")
    mods = bridgeboot.load_engine_modules(_HERE, names)
    _WORKER = mods.workercore
    # A process the script forks holds nothing of the control connection.
    _WORKER.keep_from_children(control.sock.fileno())
    # The user's own modules of the same names must import as they would
    # without the runner: ours are held by the runner itself.
    for name in names:
        if sys.modules.get(name) is getattr(mods, name):
            sys.modules.pop(name, None)
    try:
        ignored = mods.runguards.parse_json_list(args.ignore_paths, "--ignore-paths") or []
        mods.runguards.install_ignored_paths(ignored, args.project_root)
        runner = Runner(args, rest, mods, control)
    except ValueError as exc:
        _err("启动参数不对：%s，脚本没有运行。" % exc)
        control.close()
        return 2
    runner.install()
    if args.input_bridge:
        mods.scriptinput.install(runner)
    if args.observe_inputs:
        runner.observer = mods.inputobserver.InputObserver(args.project_root)
        runner.observer.install()
    kind, code = runner.run()
    if kind == "interrupt":
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        except Exception:
            pass
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
    return code


if __name__ == "__main__":
    sys.exit(main())
