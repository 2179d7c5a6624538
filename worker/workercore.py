"""Quorvel worker: runs one plotting script inside the user's Python, keeps
its figures alive and answers worker protocol v1 on its standard streams.
The program is started as worker.py, which hands over to this module.

Requests arrive as one JSON object per line on standard input; each gets one
reply line on standard output (``shutdown`` may end without one).  Standard
output carries protocol lines only: everything the script prints, at the
Python or the C level, goes to standard error.
"""

import argparse
import ast
import base64
import contextlib
import copy
import errno
import faulthandler
import hashlib
import io
import json
import logging
import os
import sys
import time
import traceback
import warnings

PROTOCOL_VERSION = 1

_HERE = os.path.dirname(os.path.abspath(__file__))
FIGURE_COMMANDS = ("render", "export", "render_png", "preview_png")
# The commands that may run the user's code: a build runs the script, and a
# figure command builds first when needed and draws the figure, which calls
# whatever callbacks the script left in it.  Their replies carry
# `execution_id`.
EXECUTING_COMMANDS = ("build",) + FIGURE_COMMANDS
# Failures that redoing the same work can mend (a transient file-system
# failure while publishing); every other worker failure stays as it is.
RETRYABLE_CODES = ("preview_publish_failed",)
# A write the disk could not take (no space, a quota, the file-size limit)
# answers with this code whatever the writer did after it: matplotlib's PDF
# backend, for one, fails in its clean-up with an AttributeError that hides
# the OSError.
DISK_FULL_CODE = "disk_full"
DISK_FULL_ERRNOS = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG)


def _runtime_report(guard_facts, script_cwd, argv0):
    """The self-report of a build, measured in the process that ran the
    script: interpreter, prefixes, versions of key packages, the working
    folder the script saw, and the inputs and fidelity of this run."""
    import platform as _platform
    packages = {}
    for name in _REPORTED_PACKAGES:
        mod = sys.modules.get(name)
        version = getattr(mod, "__version__", None) if mod is not None else None
        if isinstance(version, str) and version:
            packages[name] = version
    report = {
        "report_origin": "build",
        "pid": os.getpid(),
        "ppid": os.getppid(),
        "python_version": _platform.python_version(),
        "python_implementation": _platform.python_implementation(),
        "platform": sys.platform,
        "machine": _platform.machine(),
        "packages": packages,
        "executable": sys.executable,
        "prefix": sys.prefix,
        "base_prefix": getattr(sys, "base_prefix", sys.prefix),
        "cwd": script_cwd,
        "argv0": argv0,
        "protocol_version": PROTOCOL_VERSION,
    }
    for key in ("inputs", "fidelity"):
        if key in guard_facts:
            report[key] = guard_facts[key]
    return report


_REPORTED_PACKAGES = ("matplotlib", "numpy", "pandas", "scipy", "seaborn", "PIL")


# Written into worker.log at the start of a build whose run configuration
# is sensitive: what the script prints there must not leave the machine.
SENSITIVE_RUN_NOTICE = "[sensitive run: script output omitted]"

class WorkerFailure(Exception):
    """A failure reply: code, message and extra facts of the error object."""

    def __init__(self, code, message, traceback_text="", **facts):
        super().__init__(message)
        self.code = code
        self.message = message
        self.traceback_text = traceback_text
        self.facts = facts


def _now_ms(start):
    return round((time.perf_counter() - start) * 1000.0, 3)


# --------------------------------------------------------------- children

# What no process forked from this one keeps: the descriptors of the
# engine's channel (the protocol's pipes, the native runner's control
# connection) and this process's write ends of the pipes that tell each
# export copy it is gone.  A copy of the script's own making (a pool of
# processes, a fork to work in the background) gets none of them either.
_CHANNEL_FDS = []
_LIFELINE_FDS = set()


def keep_from_children(fd):
    """Marks `fd`, a descriptor of the engine's channel, as this process's
    alone: a process forked from this one finds the null device under that
    number instead (the number stays taken, so the object that wraps it
    there closes nothing of another's)."""
    _CHANNEL_FDS.append(fd)


def _drop_inherited():
    """Runs in every process forked from this one, before anything else."""
    if _CHANNEL_FDS:
        null = os.open(os.devnull, os.O_RDWR)
        for fd in _CHANNEL_FDS:
            try:
                os.dup2(null, fd, inheritable=False)
            except OSError:
                pass
        os.close(null)
        # Here they are the null device now, no channel of anyone's.
        del _CHANNEL_FDS[:]
    for fd in _LIFELINE_FDS:
        try:
            os.close(fd)
        except OSError:
            pass
    _LIFELINE_FDS.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_drop_inherited)


def _end_with_parent(fd):
    """Makes this process, a copy made by fork, end as soon as the process
    that made it is gone: `fd` is the read end of a pipe whose one write end
    that process holds.  The kernel sends SIGIO when that end closes, and
    SIGIO's default action ends the process at once, whatever Python code or
    native call is running.  Where the signal cannot be armed, a thread waits
    for the end of the pipe instead."""
    import signal
    armed = False
    try:
        import fcntl
        signal.signal(signal.SIGIO, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGIO})
        fcntl.fcntl(fd, fcntl.F_SETOWN, os.getpid())
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_ASYNC | os.O_NONBLOCK)
        armed = True
    except (ImportError, AttributeError, OSError, ValueError):
        pass
    if armed:
        # Gone before the signal was armed: no signal comes any more.
        try:
            if os.read(fd, 1) == b"":
                os._exit(1)
        except BlockingIOError:
            pass
        return
    import threading
    os.set_blocking(fd, True)

    def wait():
        try:
            os.read(fd, 1)
        finally:
            os._exit(1)
    threading.Thread(target=wait, name="quorvel-parent-watch", daemon=True).start()


# ------------------------------------------------------------------ streams

class Protocol:
    """The private request/reply pipes, moved off fds 0 and 1 so the script
    can neither read requests nor write into the reply stream, and kept
    from every process forked from this one."""

    def __init__(self):
        self._in = os.fdopen(os.dup(0), "rb", buffering=0)
        self._out = os.fdopen(os.dup(1), "wb", buffering=0)
        keep_from_children(self._in.fileno())
        keep_from_children(self._out.fileno())
        devnull = os.open(os.devnull, os.O_RDONLY)
        os.dup2(devnull, 0)
        os.close(devnull)
        os.dup2(2, 1)
        sys.stdin = open(os.devnull, "r", encoding="utf-8")
        sys.stdout = sys.stderr
        self._buf = b""

    def read_line(self):
        while b"\n" not in self._buf:
            chunk = self._in.read(65536)
            if not chunk:
                if self._buf:
                    line, self._buf = self._buf, b""
                    return line.decode("utf-8", "surrogateescape")
                return None
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line.decode("utf-8", "surrogateescape")

    def write(self, obj, encoded=None):
        """Writes `obj` as one line.  `encoded`, (a part of `obj`, the JSON
        text of that part made with these same settings), spares encoding
        that part again: a render's reply holds the manifest it has just
        written to its preview file."""
        text = _with_encoded(obj, encoded) if encoded is not None else None
        if text is None:
            try:
                text = json.dumps(obj, ensure_ascii=False, allow_nan=False)
            except ValueError:
                obj = _sanitize(obj)
                text = json.dumps(obj, ensure_ascii=False, allow_nan=False)
        data = text.encode("utf-8", "surrogateescape").replace(b"\n", b"\\n") + b"\n"
        # An unbuffered write may take only part of the line (a signal
        # during a write to a full pipe): the rest follows until it is whole.
        view = memoryview(data)
        while view:
            written = self._out.write(view)
            view = view[written:]


# Stands in a reply for a part whose JSON text is already made; no text
# that comes from outside this process can know it.
_ENCODED_PLACE = "\x00encoded-%s\x00" % os.urandom(16).hex()


def _with_encoded(obj, encoded):
    """The JSON text of the reply `obj` with its "manifest" given by its
    text already made, or None (the caller then encodes all of it).  The
    encoder writes a nested object exactly as it writes it alone, so the
    line is the same as one encoded at once."""
    part, part_text = encoded
    if not isinstance(obj, dict) or obj.get("manifest") is not part or not isinstance(part_text, str):
        return None
    shallow = dict(obj)
    shallow["manifest"] = _ENCODED_PLACE
    try:
        head = json.dumps(shallow, ensure_ascii=False, allow_nan=False)
    except ValueError:
        return None
    place = json.dumps(_ENCODED_PLACE, ensure_ascii=False)
    if head.count(place) != 1:
        return None
    return head.replace(place, part_text, 1)


def _sanitize(obj):
    if isinstance(obj, float):
        return obj if obj == obj and obj not in (float("inf"), float("-inf")) else None
    if isinstance(obj, dict):
        return {k: _sanitize(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [_sanitize(v) for v in obj]
    return obj


def log(*parts):
    sys.stderr.write("[worker] " + " ".join(str(p) for p in parts) + "\n")
    sys.stderr.flush()


# -------------------------------------------------------------- the figures

class FigureState:
    def __init__(self, stem, fig, source, calls, extras, file_stem, descriptor):
        self.stem = stem
        self.fig = fig
        self.source = source
        self.calls = calls
        self.extras = extras
        self.file_stem = file_stem
        self.descriptor = descriptor
        self.session = None
        self.patches = []
        self.save_moment = None
        # The script changed the figure after saving it and the edit session
        # holds the figure as the script left it, not as the file shows it.
        self.changed_after_save = False
        # Where the script left the axes, before anything drew the figure.
        self.layout = _layout_state(fig)
        # What each axis wrote into the last preview, by the artists that
        # preview rasterised (from one render to the next; the draws of
        # other commands leave it).
        self.axis_draws = None


def _layout_state(fig):
    """The figure's layout as it is now: the active and original position of
    every axes and the subplot parameters, of the figure and of each of its
    subfigures; None when it cannot be read.  A layout engine (constrained or
    tight) places the axes again at every draw, starting from where the last
    draw left them, so two saves of one figure differ slightly; drawn from
    the state the script left, a save is the script's own."""
    try:
        figs, out = [fig], []
        while figs:
            f = figs.pop()
            axes = [(ax, ax.get_position(original=False).frozen(), ax.get_position(original=True).frozen())
                    for ax in f.axes]
            pars = dict(vars(f.subplotpars)) if getattr(f, "subplotpars", None) is not None else None
            rel = f.bbox_relative.frozen() if f is not fig and getattr(f, "bbox_relative", None) is not None else None
            out.append((f, axes, pars, rel))
            figs.extend(getattr(f, "subfigs", ()) or ())
        return out
    except Exception:
        return None


@contextlib.contextmanager
def _frame_checked_print(canvas, name, fmt, path, fig, previews):
    """The canvas's print method `name`, for as long as the context lasts,
    first checks the raster it is about to make of the file at `path`
    against the previews' limit: the figure's box is then the frame savefig
    set, in pixels. Its calls for other files (savefig's own draw to find
    the frame) pass through. Wrapped so that savefig sees the original's
    module and parameters."""
    import functools
    original = getattr(canvas, name)

    @functools.wraps(original)
    def checked(filename, *args, **kwargs):
        if isinstance(filename, str) and filename == path:
            w, h = fig.bbox.size
            previews.check_export_raster(fmt, int(w), int(h))
        return original(filename, *args, **kwargs)

    setattr(canvas, name, checked)
    try:
        yield
    finally:
        if canvas.__dict__.get(name) is checked:
            delattr(canvas, name)


def _restore_layout(saved):
    """Puts the axes back where `_layout_state` found them (axes added since
    are left alone)."""
    for f, axes, pars, rel in saved or ():
        try:
            if rel is not None:
                f._redo_transform_rel_fig(bbox=rel)
            if pars is not None:
                f.subplotpars.__dict__.update(pars)
            for ax, active, original in axes:
                ax._set_position(original, which="original")
                ax._set_position(active, which="active")
        except Exception:
            continue


class SourceSave:
    """One path save of the run, as the selected-source probe needs it: the
    figure, its script-side stem, the absolute target, the observation record
    and the call's own arguments (to save the same figure the same way)."""

    __slots__ = ("fig", "stem", "target", "record", "args", "kwargs")

    def __init__(self, fig, stem, target, record, args, kwargs):
        self.fig = fig
        self.stem = stem
        self.target = target
        self.record = record
        self.args = tuple(args)
        self.kwargs = dict(kwargs)


class _LogNotes(logging.Handler):
    """Keeps matplotlib's warnings logged during one draw (the formula fonts
    report missing characters there), still writing them to the log."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.records = []

    def emit(self, record):
        message = record.getMessage()
        self.records.append(_Note(message))
        sys.stderr.write(message + "\n")


class _Note:
    __slots__ = ("message",)

    def __init__(self, message):
        self.message = message


class Worker:
    def __init__(self, args, mods):
        self._init_figures(args, mods)
        # What the script prints goes to the log through the output tail,
        # which its input questions carry.
        self.stdout_tail = mods.scriptinput.StdoutTail(sys.stderr)
        sys.stdout = self.stdout_tail
        self.input_channel = None
        self.aliases = mods.figcapture.parse_stem_aliases(args.stem_aliases or "")
        rg = mods.runguards
        self.config_error = None
        self.write_roots = None
        self.remap_rules = []
        self._tripwire_ready = False
        try:
            self.write_roots = rg.parse_json_list(args.write_roots, "--write-roots")
            if args.input_remap:
                self.remap_rules = mods.readrescue.clean_remap_rules(json.loads(args.input_remap))
            ignored = rg.parse_json_list(args.ignore_paths or None, "--ignore-paths") or []
            rg.install_ignored_paths(ignored, args.figures_dir)
        except ValueError as exc:
            self.config_error = str(exc)

    def _init_figures(self, args, mods):
        """The state the figure commands (render, export, render_png,
        preview_png) work on; the native runner keeps the same state for
        the figures of a script it runs itself."""
        self.args = args
        self.m = mods
        self.built = False
        # (the manifest the current command published, its JSON text): its
        # reply then carries that text as it is.
        self.encoded = None
        self.build_reply = None
        self._publish_pending = False
        self._prune_pending = False
        self._detached = {}  # pid of each copy making a detached export: the write end of its lifeline
        self._draw_warnings = None
        self._glyphs_missing = []
        self.figures = {}
        self.run = None
        self.script_bytes = b""
        self.dropped = 0
        self._hooks = None
        self.out_dir = os.path.abspath(args.out_dir)
        os.makedirs(self.out_dir, exist_ok=True)

    # --------------------------------------------------------------- build

    def _load_script(self):
        path = self.args.script_source or self.args.script
        with open(path, "rb") as f:
            self.script_bytes = f.read()

    def _script_rel(self):
        script = os.path.abspath(self.args.script)
        root = os.path.abspath(self.args.figures_dir)
        try:
            rel = os.path.relpath(script, root)
        except ValueError:
            rel = os.path.basename(script)
        if rel.startswith(".."):
            rel = os.path.basename(script)
        return rel.replace(os.sep, "/")

    def _ensure_tripwire(self, matplotlib):
        """Installs the write-root tripwire of the command line once per
        process (after matplotlib, whose folders are roots); unarmed."""
        if self._tripwire_ready or self.write_roots is None:
            return
        extra = [os.path.abspath(self.args.sandbox), self.out_dir]
        for name in ("get_cachedir", "get_configdir"):
            try:
                extra.append(getattr(matplotlib, name)())
            except Exception:
                pass
        try:
            self.m.runguards.install_tripwire(self.write_roots, os.path.abspath(self.args.figures_dir), extra)
        except ValueError as exc:
            raise WorkerFailure("bad_request", str(exc)) from None
        self._tripwire_ready = True

    def _unused_imports(self):
        try:
            return self.m.unusedimports.unused_imports(ast.parse(self.script_bytes))
        except (SyntaxError, ValueError, RecursionError, MemoryError):
            return set()

    def build(self, payload, publish_skip=None):
        """Runs the script and captures its figures, then publishes the
        preview pair of each stem (but `publish_skip`, which the figure
        command that asked for the build publishes itself)."""
        if self.built:
            if self._publish_pending:
                self._publish_all(publish_skip)
            return self.build_reply
        if self.config_error is not None:
            raise WorkerFailure("bad_request", self.config_error)
        run = payload.get("run") if isinstance(payload.get("run"), dict) else None
        self.run = run
        if run and run.get("sensitive"):
            # The log is the only carrier of this fact to the engine, which
            # then withholds the details of this generation's failures.
            sys.stderr.write(SENSITIVE_RUN_NOTICE + "\n")
            sys.stderr.flush()
        start = time.perf_counter()
        try:
            import matplotlib
            matplotlib.use("Agg", force=True)
            import matplotlib.figure as mfigure
            import matplotlib.pyplot as plt
        except Exception as exc:
            # Before the script runs: the interpreter itself cannot give
            # matplotlib, which the engine then judges again.
            raise WorkerFailure("internal", "%s: %s" % (type(exc).__name__, exc), traceback.format_exc(),
                                matplotlib_unavailable=True)
        fc = self.m.figcapture
        real_savefig = self._install_hooks(mfigure, plt)
        self._ensure_tripwire(matplotlib)
        wt = self.m.writetripwire
        guards = self.m.runguards.BuildGuards(
            self.args.figures_dir, self.args.script, self.args.sandbox, exempt=(self.out_dir,),
            sandbox_cwd=self._sandbox_cwd(), remap_rules=self.remap_rules,
            script_source=self.script_bytes.decode("utf-8", "replace") if self.script_bytes else None)

        capture, capture_source, calls, extras = {}, {}, {}, {}
        writers, file_stems, renames = {}, {}, {}
        book = fc.DropBook()
        shown = fc.ShownFigures(book=book)
        buffers = fc.BufferSaves(book=book)
        pdf_ledger = fc.PdfPagesLedger()
        sandbox = os.path.abspath(self.args.sandbox)
        observations = fc.SavefigObservations(project_root=self.args.figures_dir, execution_root=sandbox,
                                              metadata=self._hooks["metadata"])
        snapshots = fc.SaveMomentLedger() if fc.save_moment_enabled() else None
        saved_targets = {}
        # Path saves kept for the selected-source probe: only when the
        # session renders a selected disk file, since they hold figures.
        source_saves = [] if isinstance(payload.get("artifact_source"), dict) else None
        save_occurrence = {}   # (figure identity, stem) -> number of its latest save under that stem
        saved_stems = {}       # figure identity -> the stems it was saved under
        changed_since_save = set()  # (figure identity, stem): changed after its latest save under that stem
        saves = [0]

        def savefig(fig, fname, *args, **kwargs):
            if fc.is_pdf_pages(fname):
                # A page of a multi-page PDF: the PdfPages object owns its file.
                call = fc.savefig_call(None, dict(kwargs, format="pdf"))
                idx = observations.record(fig, fname, "", call, explicit_format=True)
                result = real_savefig(fig, fname, *args, **kwargs)
                observations.complete(idx, "saved")
                pdf_ledger.note(fname, fig)
                return result
            if not fc.savefig_targets_path(fname):
                try:
                    buffers.note(fig, fc.savefig_call(fname, kwargs), kwargs.get("bbox_extra_artists"))
                except Exception:
                    buffers.note(fig, None, None)
                return real_savefig(fig, fname, *args, **kwargs)
            stem = fc.savefig_stem(fname)
            temp = fc.temp_save_target(fname)
            if not stem:
                return None
            if stem not in capture:
                capture[stem] = fig
                capture_source[stem] = fc.SOURCE_SAVEFIG
            try:
                call = fc.savefig_call(fname, kwargs)
            except Exception:
                call = None
            canvas = getattr(fig, "canvas", None)
            target = fc.savefig_target_key(fname, kwargs, canvas)
            extra = kwargs.get("bbox_extra_artists")
            fc.note_savefig_writer(writers, capture, capture_source, calls, extras, stem, fig, target, call,
                                   list(extra) if extra else [], False,
                                   fc.savefig_verifier(real_savefig, fig, fname, args, kwargs))
            names = fc.savefig_effective_names(fname, kwargs, canvas)
            guards.blocked_savefig(fig, fname, kwargs, names)
            target_path = None
            if names:
                target_path = os.path.abspath(fc._decoded(names[0]))
                saved_targets.setdefault(id(fig), []).append(target_path)
            buffers.claim(fig)
            own = fig.__dict__
            if own.get("_zr_saved_once") and own.get("_zr_dirty_since_save"):
                # Changed since its previous save: the files it wrote under
                # other names before now differ from the figure.
                changed_since_save.update((id(fig), s) for s in saved_stems.get(id(fig), ()) if s != stem)
            changed_since_save.discard((id(fig), stem))
            saved_stems.setdefault(id(fig), set()).add(stem)
            fc.mark_saved(fig)
            idx = observations.record(fig, fname, stem, call, explicit_format=kwargs.get("format") is not None)
            observations.complete(idx, "intercepted")
            if source_saves is not None and idx is not None and target_path is not None:
                source_saves.append(SourceSave(fig, stem, target_path, observations.records[idx], args, kwargs))
            saves[0] += 1
            save_occurrence[(id(fig), stem)] = saves[0]
            if snapshots is not None:
                snapshots.take(fig, saves[0], extra, stem=stem)
            del temp
            return None

        def show(*a, **k):
            shown.note(plt, capture)

        def observed_savefig(*a, **k):
            # The capture's own reads are not the script's inputs.
            with guards.observer.paused():
                return savefig(*a, **k)

        self._hooks["savefig"] = observed_savefig
        self._hooks["show"] = show
        failure = None
        exec_start = time.perf_counter()
        old_cwd = os.getcwd()
        old_argv = sys.argv
        si = self.m.scriptinput
        private_key = run.get("input_key") if run and run.get("sensitive") else ""
        channel = si.Channel(os.path.join(self.out_dir, si.DIRNAME), self._script_rel(), self.stdout_tail,
                             private_key if isinstance(private_key, str) else "")
        self.input_channel = channel
        try:
            self._load_script()
            channel.reset()
            si.install(channel)
            if self.args.cwd:
                os.chdir(self.args.cwd)
            else:
                os.chdir(sandbox)
            script_cwd = os.getcwd()
            guards.script_source = self.script_bytes.decode("utf-8", "replace")
            unused = self._unused_imports()
            try:
                guards.install(unused)
                wt.arm(self._tripwire_ready)
                outcome = self._exec_script()
            finally:
                wt.arm(False)
            failure = self._failure_of(outcome, guards)
        finally:
            exec_ms = _now_ms(exec_start)
            guards.stop()
            guards.uninstall()
            self._hooks["savefig"] = None
            self._hooks["show"] = None
            sys.argv = old_argv
            os.chdir(old_cwd)
        if failure is not None:
            failure.facts.setdefault("fidelity", guards.ledger.summary())
            if guards.probes is not None:
                failure.facts.setdefault("probe_misses", list(guards.probes.entries))
            raise failure
        guard_facts = guards.reply_facts(_HERE)

        script_stem = os.path.splitext(os.path.basename(self.args.script))[0]
        fc.adopt_displaced_writers(writers, capture, capture_source, calls, extras, file_stems)
        fc.note_modified_after_save(capture, capture_source)
        fc.adopt_pdf_pages(capture, capture_source, pdf_ledger, script_stem)
        new, dropped = fc.collect_pyplot_figures(capture, script_stem, plt, shown=shown, buffers=buffers,
                                                 savefig_calls=calls, savefig_extras=extras)
        for stem in new:
            capture_source[stem] = fc.SOURCE_PYPLOT
        self.dropped = dropped
        fc.apply_stem_aliases(self.aliases, capture, capture_source, calls, extras, file_stems, renames)
        save_moments = self._save_moments(snapshots, capture, capture_source, file_stems, save_occurrence,
                                          changed_since_save)
        if snapshots is not None:
            snapshots.release()

        descriptors = []
        script_rel = self._script_rel()
        mpl_version = getattr(matplotlib, "__version__", "")
        argv = list(run.get("argv") or []) if run else []
        fingerprint = fc.source_fingerprint(self.script_bytes, script_rel, self.args.entry, fc.PROFILE_SAFE,
                                            argv=argv if not (run and run.get("sensitive")) else [],
                                            matplotlib_version=mpl_version)
        run_config = self.args.run_config or ""
        edit_figures = {}
        for stem, fig in capture.items():
            moment = save_moments.get(stem)
            if moment is not None and moment[0] is not None:
                edit_figures[stem] = moment[0]
        for stem, fig in capture.items():
            source = capture_source.get(stem, fc.SOURCE_PYPLOT)
            live = fig
            fig = edit_figures.get(stem, fig)
            original, artifacts = None, []
            if source == fc.SOURCE_SAVEFIG:
                original, artifacts = self._artifacts_of(fig, saved_targets.get(id(live), []),
                                                         file_stems.get(stem, stem), calls.get(stem))
            desc = fc.build_descriptor(
                script=script_rel, entry=self.args.entry, stem=stem, capture_source=source,
                execution_profile=fc.PROFILE_SAFE, size_mm=fc.size_mm_of(fig), source_fingerprint=fingerprint,
                original_artifact=original, savefig_calls=fc.savefig_calls_of(calls, stem, source),
                run_config=run_config, artifacts=artifacts)
            self.figures[stem] = FigureState(stem, fig, source, calls.get(stem), extras.get(stem),
                                             file_stems.get(stem, stem), desc)
            if stem in save_moments:
                self.figures[stem].save_moment = save_moments[stem][1]
                self.figures[stem].changed_after_save = save_moments[stem][1] != fc.SAVE_MOMENT_RESTORED
            descriptors.append(desc)
        self.built = True
        reply = {
            "descriptors": descriptors,
            "pdf_pages": pdf_ledger.summary(observations),
            "stems": {stem: self._stem_facts(st) for stem, st in self.figures.items()},
            "runtime": _runtime_report(guard_facts, script_cwd, self.args.script),
            "source_sha256": hashlib.sha256(self.script_bytes).hexdigest(),
            "savefig_observations": observations.report(),
            "script_inputs": list(channel.record),
            "timings": {"script_exec_ms": exec_ms, "script_build_ms": _now_ms(start)},
        }
        reply.update(guard_facts)
        if dropped:
            reply["dropped_figures"] = dropped
        if "artifact_source" in payload:
            reply["artifact_probe"] = self._artifact_probe(payload["artifact_source"], source_saves or [],
                                                           capture, renames)
        self.build_reply = reply
        self._publish_all(publish_skip)
        return reply

    def _publish_all(self, skip):
        """A fresh preview pair for every captured stem, drawn without
        patches, so the previews of a session that was built but never
        rendered are there, and earlier ones (also ones marked invalid) are
        replaced.  A figure that cannot be drawn is left to its render,
        which reports why; a pair that cannot be published fails the build."""
        self._publish_pending = True
        for stem in list(self.figures):
            if stem == skip:
                continue
            try:
                self.cmd_render(stem, {"patches": []})
            except WorkerFailure as exc:
                if exc.code in (self.m.previews.PREVIEW_POISONED_CODE, "preview_publish_failed"):
                    raise
                log("preview of %s not published: %s" % (stem, exc.message))
            except Exception as exc:
                log("preview of %s not published: %s: %s" % (stem, type(exc).__name__, exc))
        self._publish_pending = False

    def _install_hooks(self, mfigure, plt):
        """Installs, once per process, the savefig and show hooks that route
        to the running build's handlers (and to matplotlib's own outside a
        build), then freezes the trusted surface: from here on, what changes
        matplotlib is the script's doing, also in a retried build.  Returns
        matplotlib's own savefig."""
        if self._hooks is None:
            fc = self.m.figcapture
            fc.install_colorbar_capture(mfigure)
            real_savefig = mfigure.Figure.savefig
            real_show = plt.show
            hooks = {"savefig": None, "show": None, "real_savefig": real_savefig,
                     "metadata": fc.savefig_metadata_reader(mfigure)}

            def savefig(fig, fname, *args, **kwargs):
                handler = hooks["savefig"]
                if handler is None:
                    return real_savefig(fig, fname, *args, **kwargs)
                return handler(fig, fname, *args, **kwargs)

            def show(*args, **kwargs):
                handler = hooks["show"]
                if handler is None:
                    return real_show(*args, **kwargs)
                return handler(*args, **kwargs)

            fm = self.m.figmanifest
            mfigure.Figure.tight_layout = fm.wrap_tight_layout(mfigure.Figure.tight_layout)
            mfigure.Figure.subplots_adjust = fm.wrap_subplots_adjust(mfigure.Figure.subplots_adjust)
            mfigure.Figure.savefig = savefig
            plt.show = show
            fc.freeze_trusted_surface()
            self._hooks = hooks
        return self._hooks["real_savefig"]

    def _save_moments(self, snapshots, capture, capture_source, file_stems, save_occurrence, changed_since_save):
        """For each saved figure that the script changed after its save
        under a stem (later in the run, or before a save under another
        name), the figure as that save wrote it: stem -> (restored copy or
        None, state), the state being "restored" or the reason why the live
        figure is used."""
        fc = self.m.figcapture
        out = {}
        for stem, fig in capture.items():
            if capture_source.get(stem) != fc.SOURCE_SAVEFIG:
                continue
            saved_as = file_stems.get(stem, stem)
            if not fig.__dict__.get("_zr_modified_after_save") and (id(fig), saved_as) not in changed_since_save:
                continue
            if snapshots is None:
                out[stem] = (None, None)
                continue
            occurrence = save_occurrence.get((id(fig), saved_as))
            copy, reason = snapshots.restore(fig, occurrence, stem=saved_as)
            if copy is not None:
                copy.__dict__[fc.SAVE_MOMENT] = fc.SAVE_MOMENT_RESTORED
                out[stem] = (copy, fc.SAVE_MOMENT_RESTORED)
            else:
                fig.__dict__[fc.SAVE_MOMENT] = reason
                out[stem] = (None, reason)
                log("figure %s changed after its save; editing the live figure (%s)" % (stem, reason))
        return out

    # ------------------------------------------------- selected source probe

    def _source_matches(self, source_id, saves):
        """The saves that wrote the selected file, from the best evidence
        there is: the very file (a save into the project), the same path
        relative to the execution folder or to the script's folder (a save
        in the sandbox that a terminal run writes into the project), else the
        same file name.  Returns (tier, saves) of the best tier that matched."""
        import posixpath
        root = os.path.realpath(self.args.figures_dir)
        wanted = os.path.realpath(os.path.join(root, *source_id.split("/")))
        script_dir = posixpath.dirname(self._script_rel())
        base = posixpath.basename(source_id)
        tiers = ([], [], [])
        for save in saves:
            if os.path.realpath(save.target) == wanted:
                tiers[0].append(save)
                continue
            dest = save.record.get("destination") or {}
            rel = dest.get("path")
            if dest.get("scope") == "execution" and isinstance(rel, str):
                if rel == source_id or posixpath.normpath(posixpath.join(script_dir, rel)) == source_id:
                    tiers[1].append(save)
                    continue
            if os.path.basename(save.target) == base:
                tiers[2].append(save)
        for tier, found in enumerate(tiers):
            if found:
                return tier, found
        return None, []

    def _artifact_probe(self, context, saves, capture, renames):
        """What the engine needs to admit a selected disk file: which stem's
        save wrote it, that save's occurrence, and a zero-edit save of the
        figure the edits will be applied to, written the way the script wrote
        the file, in the output folder.  None when that cannot be told."""
        if not isinstance(context, dict):
            return None
        source_id, kind = context.get("source_id"), context.get("kind")
        if not isinstance(source_id, str) or not source_id or kind not in ("png", "pdf"):
            return None
        tier, found = self._source_matches(source_id, saves)
        if not found:
            log("selected source %s: no save of this run wrote it" % source_id)
            return None
        if tier == 2 and len({id(s.fig) for s in found}) > 1:
            log("selected source %s: several figures saved a file of that name" % source_id)
            return None
        save = found[-1]
        stem = (renames or {}).get(save.stem, save.stem)
        if capture.get(stem) is not save.fig:
            held = [s for s, fig in capture.items() if fig is save.fig]
            if len(held) != 1:
                log("selected source %s: its figure is not held under one stem" % source_id)
                return None
            stem = held[0]
        state = self.figures.get(stem)
        if state is None:
            return None
        safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in stem)
        path = os.path.join(self.out_dir, ".source-%s.%s" % (safe, kind))
        part = os.path.join(self.out_dir, ".source-%s.%d.part.%s" % (safe, os.getpid(), kind))
        kwargs = dict(save.kwargs)
        if state.fig is not save.fig:
            kwargs.pop("bbox_extra_artists", None)  # artists of the live figure, not of its saved copy
        try:
            self._hooks["real_savefig"](state.fig, part, *save.args, **kwargs)
            os.replace(part, path)
        except Exception as exc:
            log("selected source %s: zero-edit save failed: %s" % (source_id, exc))
            try:
                os.unlink(part)
            except OSError:
                pass
            return None
        return {"context": copy.deepcopy(context), "stem": stem, "initialized": path,
                "occurrence": save.record.get("occurrence")}

    def _stem_facts(self, state):
        facts = {"capture_source": state.source}
        if state.save_moment is not None:
            facts["save_moment"] = state.save_moment
        return facts

    def _artifacts_of(self, fig, targets, file_stem, fig_calls):
        """The figure's files on disk, project-relative: the files of the
        formats it saved under its stem, found by the shared lookup rule in
        the folders it saved to.  A save into the project names its folder;
        a save into the sandbox, which stands in for the script's folder,
        names the same folder below the script's (a name the script computed
        at run time still finds the project's file of that name, and
        "sub/x.pdf" is sub/x.pdf beside the script, never an x.pdf elsewhere).
        Only a figure none of whose saves can be placed is looked for in the
        project root."""
        import posixpath
        root = os.path.realpath(self.args.figures_dir)
        sandbox = getattr(self.args, "sandbox", None)
        sandbox = os.path.realpath(sandbox) if sandbox else None
        script_dir = posixpath.dirname(self._script_rel()) if getattr(self.args, "script", "") else ""
        fc = self.m.figcapture
        rel_dirs = []
        for t in targets:
            real = os.path.realpath(t)
            if fc._within(real, root):
                rel = os.path.relpath(os.path.dirname(real), root).replace(os.sep, "/")
            elif sandbox and fc._within(real, sandbox):
                inner = os.path.relpath(os.path.dirname(real), sandbox).replace(os.sep, "/")
                rel = posixpath.normpath(posixpath.join(script_dir, inner)) if script_dir else posixpath.normpath(inner)
                if rel == ".." or rel.startswith("../"):
                    continue
            else:
                continue
            rel = "" if rel == "." else rel
            if rel not in rel_dirs:
                rel_dirs.append(rel)
        if not rel_dirs:
            rel_dirs.append("")
        found = []
        formats = fc.saved_formats(fig_calls)
        for rel in rel_dirs:
            stem = (rel + "/" + file_stem) if rel else file_stem
            for a in fc.find_artifacts(root, stem, formats=formats):
                if a not in found:
                    found.append(a)
        return (found[0] if found else None), found

    def _sandbox_cwd(self):
        if not self.args.cwd:
            return True
        try:
            return os.path.realpath(self.args.cwd) == os.path.realpath(self.args.sandbox)
        except (OSError, ValueError):
            return False

    def _exec_script(self):
        """Runs the script; returns None, or (kind, error) with kind "exit",
        "error" or "entry_missing".  The traceback is formatted later: its
        source lookups must not count as the script's observations."""
        path = os.path.abspath(self.args.script)
        tokens = list(self.run.get("argv") or []) if self.run else []
        sys.argv = [path] + [str(t) for t in tokens]
        script_dir = os.path.dirname(path)
        if script_dir not in sys.path:
            sys.path.insert(0, script_dir)
        module_globals = {"__name__": "__main__" if self.args.entry == "__main__" else "__quorvel_script__",
                          "__file__": path, "__builtins__": __builtins__, "__package__": None,
                          "__cached__": None, "__doc__": None}
        try:
            code = self.m.executionfact.compile_script(self.script_bytes, path)
            exec(code, module_globals)
            if self.args.entry != "__main__":
                entry = module_globals.get(self.args.entry)
                if not callable(entry):
                    return ("entry_missing", None)
                entry()
        except SystemExit as exc:
            if exc.code in (None, 0):
                return None
            return ("exit", exc)
        except BaseException as exc:  # the script's own failure, reported not raised
            return ("error", exc)
        return None

    # ----------------------------------------------------- failure facts

    def _failure_of(self, outcome, guards):
        """The build's failure from the script's outcome and the guards'
        facts (None for a faithful success).  Runs in the script's working
        folder, before the guards are taken down."""
        ledger = guards.ledger
        if outcome is None:
            if ledger.material():
                return self._blocked_failure(ledger, "")
            return None
        kind, exc = outcome
        if kind == "entry_missing":
            return WorkerFailure("script_entry_missing", "脚本里没有入口函数 %s" % self.args.entry)
        if kind == "error" and isinstance(exc, self.m.scriptinput.ScriptNeedsInput):
            ledger.stop()
            return WorkerFailure("script_needs_input", "脚本在等输入（第 %d 问），没有可用的答案" % self.input_channel.count,
                                 _script_traceback(exc), prompt=exc.prompt, reason=exc.reason,
                                 input_kind=exc.kind)
        if kind == "exit":
            lines = self.m.failfacts.script_lines(exc, os.path.abspath(self.args.script))
            controlled = bool(lines) and self.m.exitanalysis.exit_controlled_by_probe(guards.script_source,
                                                                                       lines[-1])
            blocked_exit = self.m.failfacts.parser_exit(exc) is None and ledger.explain_exit(controlled)
        else:
            blocked_exit = False
            blocked_error = ledger.explains(exc)
        ledger.stop()
        tb = _script_traceback(exc)
        if kind == "error":
            # The log keeps the traceback as a direct run prints it.
            sys.stderr.write(tb if tb.endswith("\n") else tb + "\n")
            sys.stderr.flush()
        violation = self._tripwire_violation(exc)
        if violation is not None:
            return WorkerFailure(self.m.writetripwire.CODE,
                                 "脚本写了授权根之外的文件（%s）：%s" % (violation["event"], violation["path"]), tb,
                                 path=violation["path"], event=violation["event"])
        ff = self.m.failfacts
        source = guards.script_source
        if kind == "exit":
            parser = ff.parser_exit(exc)
            argv = list(self.run.get("argv") or []) if self.run else []
            if parser is not None or self.m.exitanalysis.exit_controlled_by_argv(source, lines):
                return WorkerFailure("script_needs_arguments",
                                     "脚本需要命令行参数才能运行（退出码 %s）" % (exc.code,), tb,
                                     argv_count=len(argv), parse_kind=parser or "manual")
            if blocked_exit:
                return self._blocked_failure(ledger, tb)
            return WorkerFailure("script_exited", "脚本以退出码 %s 结束" % (exc.code,), tb)
        if blocked_error:
            return self._blocked_failure(ledger, tb)
        pm = self.m.probemisses
        missing = pm.missing_input_of(exc, guards.misses)
        if missing is not None:
            where = {}
            line = self.m.failfacts.script_line(exc, os.path.abspath(self.args.script))
            if line is not None:
                where = {"missing_input_script": os.path.basename(self.args.script), "missing_input_line": line}
            return WorkerFailure("missing_input", self._missing_input_message(missing, exc, source), tb,
                                 missing_input=missing, **where)
        facts = {}
        message = "%s: %s" % (type(exc).__name__, exc)
        if isinstance(exc, ModuleNotFoundError) and exc.name and "." not in exc.name:
            facts["missing_module"] = exc.name
        unreadable = ff.unreadable_folder(exc)
        if unreadable is not None:
            fact, private = unreadable
            facts["unreadable_folder"] = fact
            facts["unreadable_folder_private"] = private
            message = "导入%s时读不了文件夹 %s 里的文件（没有读取权限）" % (
                (" " + fact["module"] + " ") if fact.get("module") else "模块", fact["folder"])
        tex = ff.tex_fact(message + "\n" + tb)
        if tex is not None:
            facts["tex"] = tex
        enoent = pm.enoent_fact(exc)
        if enoent is not None:
            facts["enoent"] = enoent
        facts.update(self.m.cmddiag.collect(exc, sensitive=bool(self.run and self.run.get("sensitive"))))
        return WorkerFailure("script_error", message, tb, **facts)

    def _tripwire_violation(self, exc):
        """The recorded violation behind a refused write that reached the
        top of the script, or None."""
        wt = self.m.writetripwire
        for e in self.m.failfacts.chain(exc):
            if isinstance(e, PermissionError) and e.strerror == wt.MESSAGE:
                recorded = wt.violations()
                shown = e.filename if isinstance(e.filename, str) else ""
                for v in recorded:
                    if v["path"] == shown:
                        return v
                if recorded:
                    return recorded[-1]
                return {"event": "open", "path": shown}
        return None

    def _blocked_failure(self, ledger, tb):
        rows = ledger.material()
        ops = ", ".join(sorted({r["op"] for r in rows}))
        return WorkerFailure("safe_file_operation_blocked",
                             "安全模式拦下了脚本对项目文件的操作（%s），而脚本随后又用到了它们；"
                             "这次运行的结果与直接运行不同。" % ops, tb,
                             operations=rows, required_execution="native", adapter_available=False)

    def _missing_input_message(self, missing, exc, source):
        """Names the missing file and the line of the script that opened it."""
        ff = self.m.failfacts
        name = missing["requested"]
        line = ff.script_line(exc, os.path.abspath(self.args.script))
        if line is None:
            return "找不到数据文件 %s" % name
        where = "%s 第 %d 行" % (os.path.basename(self.args.script), line)
        text = ff.source_line(source, line)
        if text:
            where += "（%s）" % text
        return "找不到数据文件 %s：%s 打开它时失败" % (name, where)

    # ------------------------------------------------------- figure access

    def figure(self, stem):
        state = self.figures.get(stem)
        if state is None:
            raise WorkerFailure("unknown_stem", "stem 不存在: %s" % (stem,), known=sorted(self.figures))
        if state.session is None:
            state.session = self.m.figmanifest.PatchSession(state.fig, baseline=lambda: self._layout_baseline(state))
        return state

    def _layout_baseline(self, state):
        """The layout props of the unpatched figure, as a preview draw
        places them (the way the render manifest measures them)."""
        manifest, _d, _m = self._save_measured(state, io.StringIO(), format="svg", dpi=72)
        names = self.m.figmanifest.LAYOUT_PROPS
        return {(el["gid"], e["prop"]): e["value"] for el in (manifest or {}).get("elements", ())
                for e in el["editable"] if e["prop"] in names}

    def _apply(self, state, patches):
        start = time.perf_counter()
        unrestored = state.session.apply(patches if isinstance(patches, list) else [])
        state.patches = patches if isinstance(patches, list) else []
        return unrestored, _now_ms(start)

    def _frame_bbox(self, state):
        """The save frame: the crop of the save that defines the figure
        (bbox_inches of its first savefig call), unless a patch sets the
        figure frame to its full size."""
        mode = state.fig.__dict__.get("_quorvel_frame_mode")
        if mode == "figsize":
            return None, False
        call = self.m.figcapture.frame_call(state.calls, state.descriptor.get("original_artifact"))
        if not call:
            return None, True
        bbox = call.get("bbox_inches")
        if isinstance(bbox, list) and len(bbox) == 4:
            return bbox, True
        if bbox == "tight":
            pad = call.get("pad_inches")
            return "tight", pad if isinstance(pad, float) else None
        return None, True

    def _manifest(self, state, renderer, boxes_of=None):
        fm = self.m.figmanifest
        man = fm.describe(state.fig, renderer, state.session.originals if state.session is not None else None,
                          boxes_of)
        man["stem"] = state.stem
        # Read from each text and the fonts it resolves to on every draw:
        # matplotlib warns of a missing glyph only the first time a font is
        # asked for it in a process, so a later draw, a reopened figure or a
        # worker copied from a warmed process would lose the fact.
        self._glyphs_missing = fm.add_glyph_facts(state.fig, man)
        if state.save_moment is not None:
            man["save_moment"] = state.save_moment
        frame, pad = self._frame_bbox(state)
        if frame == "tight":
            try:
                bb = state.fig.get_tightbbox(renderer)
                p = pad if isinstance(pad, float) else float(__import__("matplotlib").rcParams["savefig.pad_inches"])
                man["frame"] = {"active": True, "savefig_in": [round(bb.x0 - p, 6), round(bb.y0 - p, 6),
                                                               round(bb.x1 + p, 6), round(bb.y1 + p, 6)]}
            except Exception:
                pass
        elif isinstance(frame, list):
            man["frame"] = {"active": True, "savefig_in": frame}
        elif state.fig.__dict__.get("_quorvel_frame_mode") == "figsize":
            w, h = state.fig.get_size_inches()
            man["frame"] = {"active": False, "savefig_in": [0.0, 0.0, round(float(w), 6), round(float(h), 6)]}
        return man

    def _draw(self, fig):
        start = time.perf_counter()
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        if not isinstance(fig.canvas, FigureCanvasAgg):
            FigureCanvasAgg(fig)
        fig.canvas.draw()
        return fig.canvas.get_renderer(), _now_ms(start)

    def _estimate(self, fig):
        """Complexity of the figure's data layers, and the artists that the
        preview rasterises to stay within the vector budgets."""
        pb = self.m.previewbudget
        import numpy as np
        primitives = vertices = 0
        heavy = []
        axes, _c, _p = self.m.axestraversal.ordered_axes(fig)
        for ax in axes:
            for line in ax.lines:
                n = len(line.get_xdata(orig=False))
                vertices += n
                primitives += 1 + (n if line.get_marker() not in (None, "None", "", " ") else 0)
                if n > pb.COLLECTION_VERTEX_BUDGET:
                    heavy.append(line)
            for coll in ax.collections:
                offsets = coll.get_offsets()
                n_off = len(offsets) if offsets is not None and np.ndim(offsets) == 2 else 0
                paths = coll.get_paths()
                n_vert = sum(len(p.vertices) for p in paths[:5000]) if paths else 0
                vertices += n_vert
                if type(coll).__name__ in ("QuadMesh",):
                    cells = int(np.size(coll.get_array())) if coll.get_array() is not None else 0
                    primitives += cells
                    if cells > pb.MESH_CELL_BUDGET:
                        heavy.append(coll)
                    continue
                count = max(n_off, len(paths))
                primitives += count
                if n_off > pb.SCATTER_INSTANCE_BUDGET or n_vert > pb.COLLECTION_VERTEX_BUDGET:
                    heavy.append(coll)
            primitives += len(ax.patches) + len(ax.texts) + len(ax.images)
        nodes = primitives - sum(len(c.get_offsets()) if hasattr(c, "get_offsets") and c.get_offsets() is not None
                                 else 0 for c in heavy)
        demands_raster = nodes > pb.TOTAL_VECTOR_NODE_BUDGET or (
            not heavy and primitives > pb.TOTAL_VECTOR_PRIMITIVE_BUDGET)
        return heavy, demands_raster, primitives, vertices, max(nodes, 0)

    def _save_measured(self, state, buf, rasterize=(), unchanged=None, fresh=None, **kwargs):
        """Saves the figure into `buf` and measures its manifest inside that
        very draw, before the save puts the figure's resolution back: the
        manifest then describes exactly what was saved, and no second draw
        is needed.  Returns (manifest or None, draw ms, manifest ms); None
        when the draw could not be measured (a figure whose `draw` the
        script replaced, a cropping save, or a measuring error).

        A preview draw (`unchanged` given: the axes that no patch reached
        since the last preview, possibly none) keeps what each axis wrote,
        and writes that again for the axes in `unchanged` (and for every
        axes when `fresh` names the rasterised artists of a preview of this
        same state drawn just before, whose manifest stands for this draw
        too: none is measured); any other draw leaves what was kept as it
        was (a kept axis puts back what its draw placed when it is written
        again)."""
        fig = state.fig
        got = {}
        records = state.axis_draws or {}
        mode = tuple(id(a) for a in rasterize)
        # A cropping save draws the figure inside a shifted frame; measure
        # that one after a plain draw of its own instead.
        import matplotlib
        crop = kwargs.get("bbox_inches", matplotlib.rcParams["savefig.bbox"])
        hooked = "draw" not in fig.__dict__ and (crop is None or crop == "standard")
        keeping = None
        if hooked and unchanged is not None and kwargs.get("format") == "svg" and isinstance(buf, io.StringIO):
            lent = records.get(tuple(id(a) for a in fresh)) if fresh is not None else None
            if lent is not None and not lent.drew:
                lent = None  # the first draw kept nothing: no axis is lent
            keeping = records.get(mode) or self.m.figmanifest.AxisDraws()
            keeping.drew = False
            records[mode] = keeping
            state.axis_draws = None
        if hooked:
            real = type(fig).draw

            def draw(renderer, *args, **kw):
                # The manifest takes each text's extent from the layout this
                # very draw made of it.
                with self.m.figmanifest.drawn_layouts(), contextlib.ExitStack() as axis_draws:
                    block = None
                    if keeping is not None:
                        state.axis_draws = records
                        block = axis_draws.enter_context(keeping.drawing(fig, renderer, buf, unchanged, lent))
                    start = time.perf_counter()
                    result = real(fig, renderer, *args, **kw)
                    drawn = time.perf_counter()
                    got["draw_ms"] = got.get("draw_ms", 0.0) + (drawn - start) * 1000.0
                    try:
                        if fresh is not None:
                            # Drawn again, the preview keeps the first
                            # draw's manifest, and its axes their boxes.
                            if block is not None:
                                block.keep_lent_boxes()
                        else:
                            boxes = block.boxes() if block is not None else None
                            got["manifest"] = self._manifest(state, renderer, boxes)
                            if block is not None:
                                block.keep_boxes(boxes)
                    except Exception as exc:  # measured again after a draw of its own
                        got.pop("manifest", None)
                        log("manifest not measured in the draw: %s: %s" % (type(exc).__name__, exc))
                    got["manifest_ms"] = (time.perf_counter() - drawn) * 1000.0
                return result

            fig.draw = draw
        saved = [(a, a.get_rasterized()) for a in rasterize]
        start = time.perf_counter()
        try:
            for a in rasterize:
                a.set_rasterized(True)
            fig.savefig(buf, **kwargs)
        finally:
            if hooked:
                fig.__dict__.pop("draw", None)
            for a, flag in saved:
                a.set_rasterized(flag)
        total_ms = (time.perf_counter() - start) * 1000.0
        manifest_ms = got.get("manifest_ms", 0.0)
        return got.get("manifest"), round(total_ms - manifest_ms, 3), round(manifest_ms, 3)

    def _svg(self, state, rasterize, unchanged=None, fresh=None):
        # The SVG writer writes text in hundreds of small pieces: a text
        # buffer keeps them as they are, where a bytes buffer would have each
        # one encoded on its own; the whole text is encoded once instead.
        buf = io.StringIO()
        measured = self._save_measured(state, buf, rasterize, unchanged, fresh, format="svg", dpi=self._preview_dpi)
        return (buf.getvalue().encode("utf-8"),) + measured

    @staticmethod
    def _data_layers(fig):
        return [a for ax in fig.axes for a in list(ax.lines) + list(ax.collections) + list(ax.images)]

    def _publish(self, state, manifest, svg):
        pv = self.m.previews
        svg_part = os.path.join(self.out_dir, ".%s.svg.%d.part" % (state.stem, os.getpid()))
        man_part = os.path.join(self.out_dir, ".%s.json.%d.part" % (state.stem, os.getpid()))
        with open(svg_part, "wb") as f:
            f.write(svg)
        # One write of the whole text (json.dump writes it piece by piece).
        text = json.dumps(manifest, ensure_ascii=False, allow_nan=False)
        with open(man_part, "w", encoding="utf-8") as f:
            f.write(text)
        self.encoded = (manifest, text)
        try:
            pv.publish_preview(self.out_dir, state.stem, svg_part, man_part, len(svg),
                               capabilities=["svg", "manifest"], prune=False)
            self._prune_pending = True
        except OSError as exc:
            if not pv.mark_preview_invalid(self.out_dir, state.stem):
                raise WorkerFailure(pv.PREVIEW_POISONED_CODE, "预览发布失败且无法标记作废: %s" % exc)
            raise WorkerFailure("preview_publish_failed", "预览发布失败: %s" % exc)

    def after_reply(self):
        """Housekeeping that no reply waits for, done once the reply is out:
        the removal of preview generations that publishing left behind, and
        the return of the memory the request freed to the system."""
        self.reap_detached()
        if self._prune_pending:
            self._prune_pending = False
            try:
                self.m.previews.prune_generations(self.out_dir)
            except Exception as exc:
                log("old previews not removed: %s: %s" % (type(exc).__name__, exc))
        release_freed_memory()

    # --------------------------------------------------------- commands

    def cmd_render(self, stem, payload):
        # The draw's warnings are kept: a text with characters that no font
        # has gets them marked in the manifest and named in the reply.
        notes = _LogNotes()
        mpl_log = logging.getLogger("matplotlib")
        mpl_log.addHandler(notes)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self._draw_warnings, self._glyphs_missing = caught, []
            try:
                reply = self._render(stem, payload)
            finally:
                self._draw_warnings = None
                mpl_log.removeHandler(notes)
        for w in caught:
            warnings.showwarning(w.message, w.category, w.filename, w.lineno)
        caught = list(caught) + notes.records
        named = set()
        for gid, chars in self._glyphs_missing:
            named.update(chars)
            reply["warnings"].append("%s 里有 %d 个字符没有字体能画出，显示为方框：%s" % (gid, len(chars), "".join(chars)))
        # Characters the draw missed in text no element shows as such (a
        # formula's text part, drawn by the formula fonts).
        others = []
        for w in caught:
            c = self.m.figmanifest.glyph_of_warning(str(w.message))
            if c is not None and c not in named and c not in others:
                others.append(c)
        if others:
            reply["warnings"].append("图里有 %d 个字符没有字体能画出，显示为方框：%s" % (len(others), "".join(others)))
        return reply

    def _render(self, stem, payload):
        state = self.figure(stem)
        unrestored, patch_ms = self._apply(state, payload.get("patches", []))
        pb = self.m.previewbudget
        dpi = payload.get("preview_dpi")
        self._preview_dpi = dpi if isinstance(dpi, int) and not isinstance(dpi, bool) and dpi > 0 else 72
        heavy, demands_raster, prim, vert, nodes = self._estimate(state.fig)
        if demands_raster:
            heavy = self._data_layers(state.fig)
        # One draw gives the preview and its manifest; the axes no patch
        # reached since the last preview write their axes as it drew them.
        unchanged = state.session.take_changes()
        svg, manifest, draw_ms, manifest_ms = self._svg(state, heavy, unchanged if unchanged is not None else set())
        if not demands_raster and pb.wants_hybrid_escalation(len(svg)):
            # Drawn again with every data layer rasterised: each axis writes
            # what it has just written.
            first, heavy = heavy, self._data_layers(state.fig)
            svg, _m, more_ms, _ms = self._svg(state, heavy, unchanged if unchanged is not None else set(), first)
            draw_ms = round(draw_ms + more_ms, 3)
        if manifest is None:
            renderer, more_ms = self._draw(state.fig)
            draw_ms = round(draw_ms + more_ms, 3)
            t = time.perf_counter()
            manifest = self._manifest(state, renderer)
            manifest_ms = _now_ms(t)
        mode, reason = pb.resolve_mode(svg_bytes=len(svg), rasterized_artist_count=len(heavy),
                                       plan_demands_raster=demands_raster)
        self._publish(state, manifest, svg)
        reply = {"manifest": manifest, "warnings": [],
                 "preview": pb.metadata(svg_bytes=len(svg), mode=mode, reason=reason,
                                        rasterized_artist_count=len(heavy), estimated_primitives=prim,
                                        estimated_vertices=vert, estimated_nodes=nodes),
                 "timings": {"script_build_ms": (self.build_reply or {}).get("timings", {}).get("script_build_ms", 0),
                             "patch_apply_ms": patch_ms, "canvas_draw_ms": draw_ms, "manifest_ms": manifest_ms}}
        if self.dropped:
            reply["warnings"].append("另有 %d 张图超出上限，没有显示" % self.dropped)
        if state.changed_after_save:
            reply["warnings"].append("这张图保存后又被脚本改动过：这里编辑的是脚本结束时的图，不是保存时的文件（%s）"
                                     % (state.save_moment or "disabled"))
        if unrestored:
            reply["unrestored"] = unrestored
        if payload.get("inline_svg") and mode != pb.MODE_RASTER:
            reply["svg"] = svg.decode("utf-8", "replace")
        return reply

    def _save_kwargs(self, state):
        frame, pad = self._frame_bbox(state)
        kw = {}
        if frame == "tight":
            kw["bbox_inches"] = "tight"
            if isinstance(pad, float):
                kw["pad_inches"] = pad
        elif isinstance(frame, list):
            from matplotlib.transforms import Bbox
            kw["bbox_inches"] = Bbox.from_extents(*frame)
        call = self.m.figcapture.frame_call(state.calls, state.descriptor.get("original_artifact")) or {}
        if call.get("transparent"):
            kw["transparent"] = True
        for key in ("facecolor", "edgecolor"):
            if isinstance(call.get(key), str) and call[key].startswith("#"):
                kw[key] = call[key]
        return kw

    def _pixel_size(self, state, dpi, kw):
        w, h = state.fig.get_size_inches()
        if kw.get("bbox_inches") == "tight":
            renderer, _ = self._draw(state.fig)
            bb = state.fig.get_tightbbox(renderer)
            pad = kw.get("pad_inches", 0.1)
            w, h = bb.width + 2 * pad, bb.height + 2 * pad
        elif kw.get("bbox_inches") is not None:
            w, h = kw["bbox_inches"].width, kw["bbox_inches"].height
        return int(round(w * dpi)), int(round(h * dpi))

    def _raster_within_limit(self, state, fmt, dpi, kw, path):
        """The context to save the figure in: it refuses a raster past the
        previews' limit (ExportRasterTooLarge) before the raster is made.
        A vector format has no raster to check. A tight frame is known only
        once the figure is drawn, and savefig draws the figure at its own
        size to find it: where that size is within the limit, the frame
        (larger than the figure where artists lie outside it) is checked as
        savefig prints the file, so that the figure is not drawn once more
        for the check alone. Any other raster is measured here first."""
        previews = self.m.previews
        if fmt not in previews.RASTER_EXPORT_FORMATS:
            return contextlib.ExitStack()
        canvas = state.fig.canvas
        name = "print_" + fmt
        if kw.get("bbox_inches") == "tight" and callable(getattr(canvas, name, None)):
            w, h = state.fig.get_size_inches()
            if int(round(w * dpi)) * int(round(h * dpi)) <= previews.MAX_EXPORT_RASTER_PIXELS:
                return _frame_checked_print(canvas, name, fmt, path, state.fig, previews)
        previews.check_export_raster(fmt, *self._pixel_size(state, dpi, kw))
        return contextlib.ExitStack()

    def _file_facts(self, path):
        with open(path, "rb") as f:
            data = f.read()
        return {"path": path, "sha256": hashlib.sha256(data).hexdigest(), "size_bytes": len(data)}

    def cmd_export(self, stem, payload):
        # The export draws with its own patches and then puts the live
        # state back, as preview_png does: the engine's record of the
        # patches last applied to the stem, and the published preview, keep
        # describing the live figure (a snapshot capture exports the
        # script's own state while the user's edits are live).
        state = self.figure(stem)
        fifo = payload.get("result_fifo")
        if payload.get("background") is True and isinstance(fifo, str) and fifo:
            detached = self._export_detached(state, payload, fifo)
            if detached is not None:
                return detached
        previous = state.patches
        try:
            return self._export(state, payload)
        finally:
            self._apply(state, previous)

    def _export_detached(self, state, payload, fifo):
        """An export that nobody waits for (a figure snapshot): made by a copy
        of this process, so that this one answers the next request at once.
        The copy writes its reply, as the export would have answered, to the
        engine's pipe at `fifo` and ends; this process answers
        {"background_pid"}. The copy holds nothing of the engine's channel
        and ends as soon as this process ends, however it ends. None when no
        copy can be made here (no fork, other threads running, the pipe not
        open for reading): the caller exports as usual."""
        if not hasattr(os, "fork"):
            return None
        import threading
        if threading.active_count() > 1:
            return None  # a copy would hold only this thread of the script's
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return None
        lifeline = None
        try:
            os.set_blocking(fd, True)
            lifeline = os.pipe()
            # Closed in the copy (as in every fork): the copy's end of the
            # pipe reads its end once this process is gone.
            _LIFELINE_FDS.add(lifeline[1])
            sys.stderr.flush()
            pid = os.fork()
        except OSError:
            os.close(fd)
            if lifeline is not None:
                _LIFELINE_FDS.discard(lifeline[1])
                os.close(lifeline[0])
                os.close(lifeline[1])
            return None
        if pid == 0:
            code = 1
            try:
                # The engine's channel is the null device here already.
                _end_with_parent(lifeline[0])
                null = os.open(os.devnull, os.O_RDWR)
                os.dup2(null, 0)
                os.dup2(null, 1)
                os.close(null)
                try:
                    os.nice(10)  # an edit in the parent goes first
                except OSError:
                    pass
                import gc
                if hasattr(gc, "freeze"):
                    gc.freeze()  # the inherited objects' pages stay shared
                try:
                    reply = {"protocol_version": PROTOCOL_VERSION, "request_id": None, "ok": True}
                    reply.update(self._export(state, payload))
                except Exception as exc:
                    reply = _error_reply(None, exc, self)
                data = json.dumps(reply).encode("utf-8")
                while data:
                    data = data[os.write(fd, data):]
                code = 0
            finally:
                os._exit(code)
        os.close(fd)
        os.close(lifeline[0])
        self._detached[pid] = lifeline[1]
        return {"background_pid": pid}

    def reap_detached(self):
        """Collects the copies made for detached exports that have ended."""
        for pid, lifeline in list(self._detached.items()):
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                done = pid
            if done:
                del self._detached[pid]
                _LIFELINE_FDS.discard(lifeline)
                os.close(lifeline)

    def _script_dpi(self, state):
        """The resolution of the script's own save of the figure (its
        savefig's dpi, the figure's own for "figure"), or None."""
        call = self.m.figcapture.frame_call(state.calls, state.descriptor.get("original_artifact"))
        if not call:
            return None
        dpi = call.get("dpi")
        if dpi == "figure":
            dpi = getattr(state.fig, "_original_dpi", state.fig.dpi)
        if isinstance(dpi, (int, float)) and not isinstance(dpi, bool) and dpi > 0 and dpi == dpi:
            return dpi
        return None

    def _export(self, state, payload):
        patches = payload.get("patches", [])
        unrestored, _ = self._apply(state, patches)
        if not patches:
            # The script's own figure is drawn from the layout it left, so
            # that it matches the files the script saves.
            _restore_layout(state.layout)
        fmt = str(payload.get("format") or "pdf").lower()
        dpi = payload.get("dpi", 600)
        if not isinstance(dpi, (int, float)) or isinstance(dpi, bool) or dpi <= 0:
            raise WorkerFailure("bad_request", "dpi 必须是正数")
        if payload.get("script_dpi") is True:
            dpi = self._script_dpi(state) or dpi
        path = payload.get("path")
        if not isinstance(path, str) or not path:
            raise WorkerFailure("bad_request", "export 需要目标路径 path")
        kw = self._save_kwargs(state)
        import matplotlib
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        if not isinstance(state.fig.canvas, FigureCanvasAgg):
            FigureCanvasAgg(state.fig)
        fonttype = payload.get("svg_fonttype")
        # An SVG asked for as the file itself takes the SVG writer's text
        # option as its companion does ("none" keeps text as text).
        own = {"svg.fonttype": fonttype} if fmt == "svg" and isinstance(fonttype, str) else {}
        try:
            with self._raster_within_limit(state, fmt, dpi, kw, path), matplotlib.rc_context(own):
                state.fig.savefig(path, format=fmt, dpi=dpi, **kw)
        except self.m.previews.ExportRasterTooLarge as exc:
            raise WorkerFailure(exc.code, str(exc), **exc.params) from None
        reply = {"path": path, "warnings": []}
        if unrestored:
            reply["unrestored"] = unrestored
            reply["warnings"].append("有 %d 条修改没能应用" % len(unrestored))
        svg_path = payload.get("svg_path")
        if isinstance(svg_path, str) and svg_path:
            try:
                import matplotlib
                fonttype = payload.get("svg_fonttype")
                with matplotlib.rc_context({"svg.fonttype": fonttype} if isinstance(fonttype, str) else {}):
                    state.fig.savefig(svg_path, format="svg", **kw)
                reply["svg"] = self._file_facts(svg_path)
            except Exception as exc:
                if disk_full_errno(exc) is not None:
                    raise  # the disk, not the companion: the export fails with it
                reply["svg_error"] = {"message": str(exc)}
        text_path = payload.get("svg_text_path")
        if isinstance(text_path, str) and text_path:
            import matplotlib
            with matplotlib.rc_context({"svg.fonttype": "none"}):
                state.fig.savefig(text_path, format="svg", **kw)
            reply["svg_text"] = self._file_facts(text_path)
        return reply

    def _png(self, state, width, measure=False):
        """The figure as a PNG `width` pixels wide; with `measure`, also the
        manifest of that same draw (None when it could not be measured)."""
        if not isinstance(width, int) or isinstance(width, bool) or width <= 0:
            raise WorkerFailure("bad_request", "width 必须是正整数")
        w_in = float(state.fig.get_size_inches()[0])
        dpi = width / w_in
        h_px = int(round(float(state.fig.get_size_inches()[1]) * dpi))
        self.m.previews.check_export_raster("png", width, h_px)
        buf = io.BytesIO()
        if measure:
            manifest, _draw_ms, _manifest_ms = self._save_measured(state, buf, format="png", dpi=dpi)
            return buf.getvalue(), manifest
        state.fig.savefig(buf, format="png", dpi=dpi)
        return buf.getvalue(), None

    def _png_path(self, stem, tag):
        safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in stem)
        name = ".%s.%s.png" % (safe, tag) if tag else ".%s.render.png" % safe
        return os.path.join(self.out_dir, name)

    def _write_file(self, path, data):
        part = path + ".%d.part" % os.getpid()
        with open(part, "wb") as f:
            f.write(data)
        os.replace(part, path)

    def cmd_render_png(self, stem, payload):
        state = self.figure(stem)
        try:
            data, _ = self._png(state, payload.get("width"))
        except self.m.previews.ExportRasterTooLarge as exc:
            raise WorkerFailure(exc.code, str(exc), **exc.params) from None
        path = self._png_path(stem, "")
        self._write_file(path, data)
        return {"path": path}

    def cmd_preview_png(self, stem, payload):
        state = self.figure(stem)
        previous = state.patches
        try:
            unrestored, _ = self._apply(state, payload.get("patches", []))
            with_manifest = bool(payload.get("with_manifest"))
            data, manifest = self._png(state, payload.get("width"), measure=with_manifest)
            reply = {}
            if with_manifest:
                if manifest is None:
                    renderer, _ = self._draw(state.fig)
                    manifest = self._manifest(state, renderer)
                reply["manifest"] = manifest
                reply["png"] = base64.b64encode(data).decode("ascii")
            else:
                tag = payload.get("tag")
                tag = "".join(c if c.isalnum() or c in "-_" else "_" for c in str(tag)) if tag else "preview"
                path = self._png_path(stem, "preview-" + tag)
                self._write_file(path, data)
                reply["path"] = path
            if unrestored:
                reply["unrestored"] = unrestored
            return reply
        except self.m.previews.ExportRasterTooLarge as exc:
            raise WorkerFailure(exc.code, str(exc), **exc.params) from None
        finally:
            self._apply(state, previous)


# ------------------------------------------------------------------ loop

def _parse_args(argv):
    p = argparse.ArgumentParser(prog="worker.py", add_help=True)
    p.add_argument("--script", required=True)
    p.add_argument("--figures-dir", required=True)
    p.add_argument("--out-dir", required=True)
    p.add_argument("--sandbox", required=True)
    p.add_argument("--entry", default="__main__")
    p.add_argument("--cwd", default="")
    p.add_argument("--input-remap", default="")
    p.add_argument("--run-config", default="")
    p.add_argument("--script-source", default="")
    p.add_argument("--write-roots", default=None)
    p.add_argument("--ignore-paths", default="")
    p.add_argument("--stem-aliases", default="")
    args = p.parse_args(argv)
    # The script runs in another working folder: every path is fixed now.
    for name in ("script", "figures_dir", "out_dir", "sandbox", "cwd", "script_source"):
        value = getattr(args, name)
        if value:
            setattr(args, name, os.path.abspath(value))
    return args


def _script_traceback(exc):
    """The traceback of the script's failure without the frames of the
    worker's own modules (the run guards' wrappers among them): the script's
    author sees what a direct run would show."""
    te = traceback.TracebackException(type(exc), exc, exc.__traceback__)
    seen = set()
    stack = [te]
    while stack:
        t = stack.pop()
        if id(t) in seen:
            continue
        seen.add(id(t))
        frames = [f for f in t.stack if os.path.dirname(os.path.abspath(f.filename)) != _HERE]
        t.stack = traceback.StackSummary.from_list(frames)
        stack.extend(x for x in (t.__cause__, t.__context__) if x is not None)
    return "".join(te.format())


def disk_full_errno(exc):
    """The errno of a full disk behind exc, or None: exc itself, or any
    exception it was raised from or while handling, is an OSError of one of
    DISK_FULL_ERRNOS."""
    seen = set()
    todo = [exc]
    while todo:
        e = todo.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        if isinstance(e, OSError) and e.errno in DISK_FULL_ERRNOS:
            return e.errno
        todo.extend((e.__cause__, e.__context__))
    return None


def _error_reply(req_id, exc, worker=None):
    full = None if isinstance(exc, WorkerFailure) else disk_full_errno(exc)
    if full is not None:
        err = {"code": DISK_FULL_CODE, "retryable": False, "message": os.strerror(full),
               "traceback": traceback.format_exc()}
    elif isinstance(exc, WorkerFailure):
        err = {"code": exc.code, "retryable": exc.code in RETRYABLE_CODES, "message": exc.message,
               "traceback": exc.traceback_text}
        err.update(exc.facts)
    else:
        err = {"code": "internal", "retryable": False, "message": "%s: %s" % (type(exc).__name__, exc),
               "traceback": traceback.format_exc()}
        if worker is not None:
            # A drawing that runs the TeX tool chain fails in a figure command.
            tex = worker.m.failfacts.tex_fact(err["message"] + "\n" + err["traceback"])
            if tex is not None:
                err["tex"] = tex
    return {"protocol_version": PROTOCOL_VERSION, "request_id": req_id, "ok": False, "error": err}


class _Entered:
    """The execution of one request: its id is drawn when the request first
    enters the user's code and written to the marker of the request's watch
    key, before that code runs."""

    def __init__(self, ef, out_dir, watch):
        self.ef = ef
        self.out_dir = out_dir
        self.watch = watch if ef.valid_watch(watch) else None
        self.execution_id = None

    def __call__(self):
        self.execution_id = self.ef.new_id()
        if self.watch is not None and not self.ef.write(self.out_dir, self.watch, self.execution_id):
            log("execution marker could not be written")


def handle(worker, request, boot_error):
    """One reply; that of an executing command says in `execution_id` (in its
    `error` object when it failed) which execution it ran, or null when it
    did not enter the user's code."""
    if request.get("cmd") not in EXECUTING_COMMANDS:
        return _dispatch(worker, request, boot_error)
    entered = None
    if worker is not None and boot_error is None:
        payload = request.get("payload") if isinstance(request.get("payload"), dict) else {}
        ef = worker.m.executionfact
        entered = _Entered(ef, worker.out_dir, payload.get("execution_watch"))
        with ef.on_user_entry(worker.args.script, entered):
            reply = _dispatch(worker, request, boot_error)
    else:
        reply = _dispatch(worker, request, boot_error)
    failed = reply.get("ok") is not True and isinstance(reply.get("error"), dict)
    (reply["error"] if failed else reply)["execution_id"] = entered.execution_id if entered else None
    return reply


def _dispatch(worker, request, boot_error):
    req_id = request.get("request_id")
    cmd = request.get("cmd")
    payload = request.get("payload") if isinstance(request.get("payload"), dict) else {}
    reply = {"protocol_version": PROTOCOL_VERSION, "request_id": req_id, "ok": True}
    if cmd == "ping":
        return reply
    if boot_error is not None:
        return _error_reply(req_id, boot_error)
    if request.get("protocol_version") != PROTOCOL_VERSION:
        return _error_reply(req_id, WorkerFailure(
            "protocol_mismatch", "不支持的协议版本: %r" % (request.get("protocol_version"),)))
    if "patches" in payload:
        try:
            mine = worker.m.patchspec.patch_hash(payload["patches"])
        except worker.m.patchspec.PatchTextError as exc:
            return _error_reply(req_id, WorkerFailure(exc.code, str(exc)))
        theirs = request.get("canonical_patch_hash")
        if theirs != mine:
            reply["hash_mismatch"] = True
            reply["worker_patch_hash"] = mine
            log("patch hash mismatch", theirs, mine)
    try:
        if cmd == "build":
            # A build asked for by a render names that render's stem, whose
            # preview the render publishes itself.
            skip = request.get("stem")
            body = worker.build(payload, publish_skip=skip if isinstance(skip, str) and skip else None)
        elif cmd in FIGURE_COMMANDS:
            if not worker.built:
                if payload.get("require_built") or payload.get("snapshot_only"):
                    raise WorkerFailure("svg_source_unavailable",
                                        "An already built Figure session is required for SVG capture.")
                worker.build(payload, publish_skip=request.get("stem") if cmd == "render" else None)
            stem = request.get("stem")
            if not isinstance(stem, str) or not stem:
                raise WorkerFailure("bad_request", "请求缺少 stem")
            # A figure command measures and outlines text through the
            # caches that live from one command to the next.
            with worker.m.textcache.kept():
                body = getattr(worker, "cmd_" + cmd)(stem, payload)
        else:
            raise WorkerFailure("bad_request", "未知命令: %r" % (cmd,))
    except Exception as exc:
        return _error_reply(req_id, exc, worker)
    reply.update(body)
    return reply


_LIBC_TRIM = []


def release_freed_memory():
    """Hands the heap's free pages back to the system (glibc's malloc_trim):
    compiling the engine's modules at start (workers write no bytecode) and
    building or drawing a figure free far more than they keep, and the
    allocator would otherwise hold those pages for the worker's life.
    Nothing on other C libraries."""
    if not _LIBC_TRIM:
        trim = None
        try:
            import ctypes
            libc = ctypes.CDLL(None)
            trim = getattr(libc, "malloc_trim", None)
            if trim is not None:
                trim.argtypes = [ctypes.c_size_t]
                trim.restype = ctypes.c_int
        except Exception:
            trim = None
        _LIBC_TRIM.append(trim)
    if _LIBC_TRIM[0] is not None:
        try:
            _LIBC_TRIM[0](0)
        except Exception:
            _LIBC_TRIM[0] = None


def main(engine_modules, argv=None):
    """The worker's life; `engine_modules` are the capture modules to load
    (worker.py's list)."""
    proto = Protocol()
    # A crash in native code (a C extension of the script, a broken font)
    # leaves the Python stack of every thread in the session's log.
    faulthandler.enable(file=sys.stderr, all_threads=True)
    args = _parse_args(sys.argv[1:] if argv is None else argv)
    sys.path.insert(0, _HERE)
    boot_error = None
    worker = None
    try:
        import bridgeboot
        bridgeboot.defer_rarely_used_imports()
        mods = bridgeboot.load_engine_modules(_HERE, engine_modules)
        worker = Worker(args, mods)
    except Exception as exc:
        boot_error = WorkerFailure("", "%s: %s" % (type(exc).__name__, exc), traceback.format_exc())
        log("boot failed:", exc)
    release_freed_memory()
    # The first reply says which process this is and the name the
    # interpreter gives itself; the engine asks the kernel what it runs. A
    # supervisor's handshake (a ping) does not count: the reply after it
    # reaches the engine.
    said_interpreter = False
    while True:
        line = proto.read_line()
        if line is None:
            return 0
        if not line.strip():
            continue
        try:
            request = json.loads(line)
        except ValueError as exc:
            proto.write(_error_reply(None, WorkerFailure("bad_request", "请求不是 JSON: %s" % exc)))
            continue
        if not isinstance(request, dict):
            proto.write(_error_reply(None, WorkerFailure("bad_request", "请求不是 JSON 对象")))
            continue
        if request.get("cmd") == "shutdown":
            # Ends the process without a reply: the peers read end of output.
            return 0
        if worker is not None:
            worker.encoded = None
        try:
            reply = handle(worker, request, boot_error)
        except Exception as exc:  # never leave a request without its one reply
            reply = _error_reply(request.get("request_id"), exc)
        sys.stderr.flush()
        if not said_interpreter:
            said = {"pid": os.getpid(), "executable": sys.executable or ""}
            reply["interpreter"] = said
            if isinstance(reply.get("error"), dict):
                # A supervisor passes a failure on as its error object.
                reply["error"]["interpreter"] = said
            said_interpreter = request.get("cmd") != "ping"
        proto.write(reply, worker.encoded if worker is not None else None)
        if worker is not None:
            worker.encoded = None
        if worker is not None:
            worker.after_reply()

