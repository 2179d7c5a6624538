"""Save-moment snapshots, the trusted surface, save observations, source
artifacts and file hashing, against a real matplotlib and real files."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.figure as mfigure  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402

import figcapture as fc  # noqa: E402
import patchspec  # noqa: E402

MiB = 1 << 20


def setUpModule():
    fc.freeze_trusted_surface()


def run_python(source, cwd=None, env=None):
    """Runs `source` in a fresh interpreter (the trusted surface is frozen
    once per process) and returns (stdout, stderr)."""
    proc = subprocess.run([sys.executable, "-B", "-c", textwrap.dedent(source)], cwd=cwd or HERE,
                          capture_output=True, text=True, timeout=300,
                          env=dict(env or os.environ, MPLBACKEND="Agg", PYTHONPATH=HERE))
    if proc.returncode != 0:
        raise AssertionError("child failed:\n" + proc.stderr)
    return proc.stdout, proc.stderr


class MyFigure(mfigure.Figure):
    pass


class MyLine(Line2D):
    pass


def tracked_figure(title="saved"):
    fig, ax = plt.subplots()
    ax.plot([1, 2, 3])
    ax.set_title(title)
    fc.mark_saved(fig)
    return fig


class SaveMomentLedgerTest(unittest.TestCase):
    def setUp(self):
        self.ledger = fc.SaveMomentLedger()
        self.addCleanup(plt.close, "all")

    def test_take_and_restore_give_the_figure_as_saved(self):
        fig = tracked_figure()
        self.ledger.take(fig, 3)
        fig.axes[0].set_title("changed after the save")
        fig.axes[0].plot([3, 2, 1])
        copy, reason = self.ledger.restore(fig, 3)
        # The copy has the lines of the save, so its signature differs from the
        # live figure's; the stored signature is the one taken with the bytes.
        self.assertIsNone(reason)
        self.assertIsNot(copy, fig)
        self.assertEqual(copy.axes[0].get_title(), "saved")
        self.assertEqual(len(copy.axes[0].lines), 1)
        for attr in ("_zr_saved_once", "_zr_dirty_since_save", "_zr_orig_stale_callback", "_zr_draw_hook_cid"):
            self.assertNotIn(attr, copy.__dict__)
        self.assertEqual(fig.axes[0].get_title(), "changed after the save")  # the live figure is untouched
        self.assertEqual(self.ledger.rows[id(fig)]["occurrence"], 3)  # the row stays after a restore
        self.assertEqual(self.ledger.restore(fig, 4), (None, "not_selected_save"))
        self.assertEqual(self.ledger.restore(plt.figure()), (None, "unpicklable"))

    def test_refusals(self):
        user_fig = plt.figure(FigureClass=MyFigure)
        user_line = plt.figure()
        user_line.gca().add_line(MyLine([0, 1], [0, 1]))
        extra = tracked_figure()
        cases = [(user_fig, None, "unpicklable"), (user_line, None, "unpicklable"),
                 (extra, [extra.axes[0].title], "bbox_extra_artists")]
        for fig, artists, reason in cases:
            with self.subTest(reason=reason, fig=type(fig).__name__):
                self.ledger.take(fig, 1, artists)
                row = self.ledger.rows[id(fig)]
                self.assertEqual((row["reason"], row["bytes"], row["signature"]), (reason, None, None))
                self.assertEqual(self.ledger.restore(fig), (None, reason))
        self.assertEqual(self.ledger.total, 0)

    def test_a_serialisation_hook_in_an_artists_own_attributes_is_refused(self):
        # The hook names are looked for among the attribute names that are
        # exact texts, whatever other keys the attributes hold; a key that
        # is not text is no hook.
        def hooked(**own):
            fig = tracked_figure()
            fig.axes[0].lines[0].__dict__.update(own)
            return fig

        # A bound method of an array serialises, and as a get-state hook it
        # would work: only the guard refuses it.
        state = np.ones(0).tolist
        cases = [({"__reduce__": 0}, "unpicklable"), ({"__reduce_ex__": 0}, "unpicklable"),
                 ({"__getstate__": state}, "unpicklable"), ({"__setstate__": 0}, None), ({"_kept": state}, None),
                 ({}, None)]
        for own, reason in cases:
            for other_key in (False, True):
                with self.subTest(own=sorted(own), other_key=other_key):
                    fig = hooked(**own)
                    if other_key:
                        fig.axes[0].lines[0].__dict__[7] = "not a text key"
                    self.ledger.take(fig, 1)
                    row = self.ledger.rows[id(fig)]
                    self.assertEqual(row["reason"], reason)
                    self.assertEqual(row["bytes"] is None, reason is not None)

    def test_second_save_replaces_the_row_and_its_bytes(self):
        fig = tracked_figure()
        self.ledger.take(fig, 1)
        first = len(self.ledger.rows[id(fig)]["bytes"])
        fig.axes[0].plot(np.arange(5000))
        self.ledger.take(fig, 2)
        second = len(self.ledger.rows[id(fig)]["bytes"])
        self.assertGreater(second, first)
        self.assertEqual(self.ledger.total, second)
        self.assertEqual(len(self.ledger.rows), 1)
        self.ledger.release()
        self.assertEqual((self.ledger.rows, self.ledger.total), ({}, 0))

    def test_size_limits(self):
        # figimage keeps the pixels and their mask: 2 bytes per pixel in the
        # snapshot.
        def image_figure(mib):
            fig = plt.figure()
            fig.figimage(np.zeros((mib * MiB // 2 // 4096, 4096), dtype=np.uint8))
            return fig

        big = image_figure(40)
        self.ledger.take(big, 1)
        self.assertEqual(self.ledger.rows[id(big)]["reason"], "too_large")
        plt.close(big)
        figs = [image_figure(30) for _ in range(5)]
        for i, fig in enumerate(figs):
            self.ledger.take(fig, i + 1)
        reasons = [self.ledger.rows[id(f)]["reason"] for f in figs]
        self.assertEqual(reasons, [None, None, None, None, "budget_exceeded"])
        self.assertEqual(self.ledger.total, sum(len(self.ledger.rows[id(f)]["bytes"]) for f in figs[:4]))

    def test_switch(self):
        for value, on in ((" 0 ", False), ("0", False), ("1", True), ("", True), (None, True), ("no", True)):
            with self.subTest(value=value):
                saved = os.environ.pop("QUORVEL_SAVE_MOMENT_SNAPSHOT", None)
                try:
                    if value is not None:
                        os.environ["QUORVEL_SAVE_MOMENT_SNAPSHOT"] = value
                    self.assertIs(fc.save_moment_enabled(), on)
                finally:
                    os.environ.pop("QUORVEL_SAVE_MOMENT_SNAPSHOT", None)
                    if saved is not None:
                        os.environ["QUORVEL_SAVE_MOMENT_SNAPSHOT"] = saved

    def test_gates(self):
        looked_up = []

        def resolve(module, name):
            looked_up.append((module, name))
            import importlib
            obj = importlib.import_module(module)
            for part in name.split("."):
                obj = getattr(obj, part)
            return obj

        cases = [("copyreg", "_reconstructor", True), ("builtins", "getattr", True),
                 ("builtins", "eval", False), ("os", "system", False), ("__main__", "MyFigure", False),
                 ("figcapture_test", "MyLine", False), ("matplotlib.lines", "Line2D", True),
                 ("matplotlib.patches", "BoxStyle.Round", True), ("numpy.core.multiarray", "_reconstruct", True),
                 ("numpy", "dtype", True), (b"numpy", "dtype", False)]
        for module, name, allowed in cases:
            with self.subTest(module=module, name=name):
                self.assertIs(fc.save_moment_global_allowed(module, name, resolve), allowed)
        # User modules are refused before any lookup.
        self.assertFalse(any(m in ("os", "__main__", "figcapture_test") for m, _ in looked_up))


class TrustedSurfaceTest(unittest.TestCase):
    def test_intact_after_backend_switch_and_new_toolkit_module(self):
        out, err = run_python("""
            import figcapture as fc, matplotlib.pyplot as plt
            fc.freeze_trusted_surface()
            plt.switch_backend("svg"); plt.figure()
            plt.switch_backend("agg"); plt.figure()
            import mpl_toolkits.mplot3d
            print(fc.trusted_surface_intact(), "mpl_toolkits.mplot3d" in fc._SURFACE["baseline"],
                  fc.trusted_surface_diff())
        """)
        self.assertEqual(out.split(), ["True", "True", "[]"])
        self.assertNotIn("[snapshot]", err)

    def test_patches_make_snapshots_unusable(self):
        cases = [
            ("reduce hook of Line2D", "Line2D.__reduce__ = lambda self: (Line2D, ())",
             "matplotlib.lines.Line2D.__reduce__"),
            ("function of matplotlib.figure", "import matplotlib.figure as m\nm.figaspect = lambda a: (1, 1)",
             "matplotlib.figure.figaspect"),
            ("method of Figure", "import matplotlib.figure as m\nm.Figure.get_dpi = lambda self: 1",
             "matplotlib.figure.Figure.get_dpi"),
        ]
        for name, patch, where in cases:
            with self.subTest(name):
                out, err = run_python("""
                    import figcapture as fc, matplotlib.pyplot as plt
                    from matplotlib.lines import Line2D
                    fc.freeze_trusted_surface()
                    ledger = fc.SaveMomentLedger()
                    before = plt.figure(); before.gca().plot([1, 2]); fc.mark_saved(before)
                    ledger.take(before, 1)
                    print(ledger.rows[id(before)]["reason"])
                    %s
                    after = plt.figure(); after.gca().plot([1, 2])
                    ledger.take(after, 2)
                    print(ledger.rows[id(after)]["reason"], ledger.restore(before, 1)[1],
                          fc.trusted_surface_intact())
                """ % patch.replace("\n", "\n                    "))
                self.assertEqual(out.split(), ["None", "matplotlib_patched", "matplotlib_patched", "False"])
                lines = [line for line in err.splitlines() if line.startswith("[snapshot] matplotlib_patched: ")]
                self.assertEqual(lines, ["[snapshot] matplotlib_patched: " + where])

    def test_first_seen_module_with_user_code_is_a_patch(self):
        out, err = run_python("""
            import sys, types, figcapture as fc, matplotlib
            fc.freeze_trusted_surface()
            mod = types.ModuleType("matplotlib.quorvel_fake")
            exec("def helper():\\n    return 1\\n", mod.__dict__)
            sys.modules["matplotlib.quorvel_fake"] = mod
            print(fc.trusted_surface_intact())
        """)
        self.assertEqual(out.split(), ["False"])
        self.assertIn("[snapshot] matplotlib_patched: matplotlib.quorvel_fake: 首次见到的模块里有非库来源的函数 / 对象",
                      err)

    def test_reset_freezes_anew(self):
        out, _ = run_python("""
            import figcapture as fc, matplotlib.figure as m
            fc.freeze_trusted_surface()
            m.figaspect = lambda a: (1, 1)
            fc.freeze_trusted_surface()  # a second freeze keeps the first baseline
            print(fc.trusted_surface_intact())
            fc.reset_trusted_surface()
            print(fc.trusted_surface_intact())
        """)
        self.assertEqual(out.split(), ["False", "True"])


class SavefigObservationsTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = os.path.realpath(tmp.name)
        self.project = os.path.join(self.root, "proj")
        os.makedirs(os.path.join(self.project, "sub"))
        self.reader = fc.savefig_metadata_reader(mfigure)
        self.obs = fc.SavefigObservations(project_root=self.project, metadata=self.reader)
        self.addCleanup(plt.close, "all")

    def save(self, fig, fname, result="saved", **kwargs):
        call = fc.savefig_call(fname, kwargs)
        idx = self.obs.record(fig, fname, fc.savefig_stem(fname), call, explicit_format="format" in kwargs)
        if result == "saved":
            fig.savefig(fname, **kwargs)
        self.obs.complete(idx, result)
        return idx

    def test_metadata_reader_reads_without_getters(self):
        fig = plt.figure(figsize=(3, 2), dpi=80)
        self.assertEqual(self.reader(fig), ([3.0, 2.0], 80, 80))
        shadowed = plt.figure()
        shadowed.dpi = 50  # a property: stays a class-level definition
        self.assertIsNotNone(self.reader(shadowed))
        shadowed.__dict__["get_size_inches"] = lambda: (1, 1)
        cases = [("user subclass", plt.figure(FigureClass=MyFigure)), ("own get_size_inches", shadowed)]
        for name, f in cases:
            with self.subTest(name):
                self.assertIsNone(self.reader(f))
        odd = plt.figure()
        odd.bbox_inches._points = np.zeros((3, 2))
        self.assertIsNone(self.reader(odd))

    def test_destinations_and_options(self):
        fig = plt.figure(dpi=72)
        cwd = os.getcwd()
        os.chdir(self.project)
        self.addCleanup(os.chdir, cwd)
        self.save(fig, "sub/a.png", result="intercepted", dpi="figure")
        self.save(fig, os.path.join(self.root, "outside.png"), result="intercepted")
        self.save(fig, "plot", result="intercepted")
        self.save(fig, "plot", result="intercepted", format="png")
        self.save(fig, "b.pdf", result="intercepted", pad_inches=float("nan"))
        report = self.obs.report()
        rows = [(r["destination"]["scope"], r["destination"]["path"], r["options"]["format"], r["stem"])
                for r in report["records"]]
        self.assertEqual(rows, [("project", "sub/a.png", "png", "a"), ("unresolved", None, "png", None),
                                ("unresolved", None, None, None), ("project", "plot", "png", "plot")])
        self.assertEqual(report["records"][0]["resolved_dpi"], 72)
        self.assertEqual(report["records"][0]["figure_size_inches"], [6.4, 4.8])
        self.assertFalse(report["complete"])  # the NaN record was refused
        self.assertEqual(report["observed_count"], 5)
        self.assertEqual([r["occurrence"] for r in report["records"]], [1, 2, 3, 4])

    def test_record_limit(self):
        fig = plt.figure()
        for i in range(130):
            self.obs.record(fig, os.path.join(self.project, "p%d.png" % i), "p%d" % i,
                            fc.savefig_call("p.png", {}))
        report = self.obs.report()
        self.assertEqual((len(report["records"]), report["observed_count"], report["complete"]), (128, 130, False))

    def test_saved_originals_and_intact(self):
        fig, other = plt.figure(), plt.figure()
        a = os.path.join(self.project, "a.png")
        self.save(fig, a)
        self.save(fig, os.path.join(self.project, "sub", "a.svg"))
        self.save(other, os.path.join(self.project, "o.png"))
        self.save(fig, os.path.join(self.project, "x.png"), result="intercepted")
        items = self.obs.saved_originals(fig)
        self.assertEqual([(i["scope"], i["path"], i["format"], i["occurrence"], i["intact"]) for i in items],
                         [("project", "a.png", "png", 1, True), ("project", "sub/a.svg", "svg", 2, True)])
        self.assertEqual(items[0]["bytes"], os.path.getsize(a))
        with open(a, "ab") as f:  # the script overwrote its own file later
            f.write(b"more")
        self.assertEqual([i["intact"] for i in self.obs.saved_originals(fig)], [False, True])
        os.remove(a)
        self.assertEqual([i["intact"] for i in self.obs.saved_originals(fig)], [False, True])

    def test_pdf_pages_are_no_originals(self):
        from matplotlib.backends.backend_pdf import PdfPages
        fig = plt.figure()
        with PdfPages(os.path.join(self.project, "all.pdf")) as pdf:
            for _ in range(2):
                idx = self.obs.record(fig, pdf, "", fc.savefig_call(None, {"format": "pdf"}), explicit_format=True)
                fig.savefig(pdf, format="pdf")
                self.obs.complete(idx, "saved")
        self.assertEqual(self.obs.saved_originals(fig), [])
        pages = [(r["pdf_page"], r["destination"]["path"]) for r in self.obs.report()["records"]]
        self.assertEqual(pages, [(1, "all.pdf"), (2, "all.pdf")])
        self.assertTrue(self.obs.report()["complete"])


class InterpreterDirsTest(unittest.TestCase):
    def test_project_venv_inside_the_root(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root = os.path.realpath(tmp.name)
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", os.path.join(root, ".venv")], check=True,
                       timeout=300)
        python = os.path.join(root, ".venv", "bin", "python")
        proc = subprocess.run([python, "-B", "-c", "import json, sys, figcapture\n"
                               "print(json.dumps(figcapture.interpreter_dirs_within(sys.argv[1])))", root],
                              capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=HERE), timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        dirs = json.loads(proc.stdout)
        venv = os.path.join(root, ".venv")
        self.assertEqual(dirs[0], venv)
        self.assertTrue(all(d == venv or d.startswith(venv + os.sep) for d in dirs), dirs)
        self.assertTrue(any(d.endswith("site-packages") for d in dirs), dirs)

    def test_project_inside_the_prefix_or_equal_to_it(self):
        for root in (os.path.realpath(sys.prefix), os.path.join(os.path.realpath(sys.prefix), "share", "proj")):
            with self.subTest(root=root):
                got = fc.interpreter_dirs_within(root)
                self.assertNotIn(root, got)
                self.assertFalse(any(os.path.realpath(p) in got for p in (sys.prefix, sys.base_prefix)))


SHA = "a" * 64


class SourceArtifactTest(unittest.TestCase):
    SHA = SHA

    def test_fields_are_checked_in_order(self):
        cases = [
            (("", "static", "pdf", SHA, 1), "source_id 必须是非空字符串"),
            (("a.pdf", "remote", "pdf", SHA, 1), "origin 非法: 'remote'（可选 ('execution', 'static')）"),
            (("a.pdf", "static", "PDF", SHA, 1), "kind 必须是小写扩展名: 'PDF'"),
            (("a.pdf", "static", "pdf", "A" * 64, 1), "bytes_sha256 必须是 64 位十六进制 sha256"),
            (("a.pdf", "static", "pdf", SHA, True), "size_bytes 必须是整数"),
            (("a.pdf", "static", "pdf", SHA, 0), "size_bytes 必须为正：零字节的文件不是产物"),
            (("a.pdf", "static", "pdf", SHA, 1, None, 3),
             "static 来源没有执行身份（receipt_id / receipt_identity / generation / patch_hash 必须为 None）"),
            (("runtime:a.py#a", "execution", "pdf", SHA, 1), "execution 来源必须带产出它的 receipt_id"),
            (("runtime:a.py#a", "execution", "pdf", SHA, 1, "r1"),
             "execution 来源必须带回执的 receipt_identity（公开身份）"),
        ]
        for args, message in cases:
            with self.subTest(message):
                with self.assertRaises(ValueError) as cm:
                    fc.SourceArtifact(*args)
                self.assertEqual(str(cm.exception), message)

    def test_payload_and_identities(self):
        a = fc.SourceArtifact("runtime:a.py#a", "execution", "png", self.SHA, 10, "r1", 2, "sha256:" + "0" * 64,
                              "pub-1")
        payload = a.to_payload()
        self.assertEqual(list(payload), ["source_id", "origin", "kind", "bytes_sha256", "size_bytes", "receipt_id",
                                         "generation", "patch_hash", "receipt_identity", "source_artifact_version"])
        self.assertEqual(payload["source_artifact_version"], 1)
        self.assertEqual(fc.source_artifact_from_payload(payload), a)
        with self.assertRaises(ValueError):
            fc.source_artifact_from_payload(dict(payload, source_artifact_version=1.0))
        # The semantic identity leaves out the bytes and the instance fields.
        b = fc.SourceArtifact("runtime:a.py#a", "execution", "png", "b" * 64, 99, "r2", 7, "sha256:" + "0" * 64,
                              "pub-1")
        self.assertEqual(a.semantic_identity(), b.semantic_identity())
        text = json.dumps({"kind": "png", "origin": "execution", "patch_hash": "sha256:" + "0" * 64,
                           "receipt_identity": "pub-1", "source_id": "runtime:a.py#a"}, separators=(",", ":"))
        import hashlib
        self.assertEqual(a.semantic_identity(), "sha256:" + hashlib.sha256(text.encode()).hexdigest())
        with self.assertRaises(AttributeError):
            a.kind = "pdf"

    def test_hash_file_and_from_file(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        paths = {}
        for n in (10, 20, 0):
            paths[n] = os.path.join(tmp.name, "f%d.PNG" % n)
            with open(paths[n], "wb") as f:
                f.write(b"x" * n)
        import hashlib
        self.assertEqual(fc.hash_file(paths[10], max_bytes=10), (hashlib.sha256(b"x" * 10).hexdigest(), 10))
        with self.assertRaises(fc.FileHashBudgetExceeded) as cm:
            fc.hash_file(paths[20], max_bytes=10)
        self.assertEqual(str(cm.exception), "File exceeds the hashing byte budget.")
        self.assertIsInstance(cm.exception, ValueError)
        big = os.path.join(tmp.name, "big")
        with open(big, "wb") as f:
            f.write(b"y" * (3 * 65536 + 5))
        self.assertEqual(fc.hash_file(big)[1], 3 * 65536 + 5)
        art = fc.source_artifact_from_file(paths[20], source_id="f20.PNG", origin="static")
        self.assertEqual((art.kind, art.size_bytes), ("png", 20))
        with self.assertRaises(ValueError):
            fc.source_artifact_from_file(paths[0], source_id="f0.PNG", origin="static")

    def test_artifact_request(self):
        basis = {"bytes_sha256": self.SHA, "size_bytes": 5}
        tight = [{"gid": "figure", "prop": "frame", "value": "tight"}]
        figsize = [{"gid": "axes_0", "prop": "xlim", "value": [0, 1]},
                   {"gid": "figure", "prop": "frame", "value": "tight"},
                   {"gid": "figure", "prop": "frame", "value": "figsize"}]
        cases = [
            ((None, None, []), None),
            (("selected-artifact-v1", None, []), None),
            (("bogus", None, []), ("unsupported_render_state", "Unsupported source policy.", True)),
            (("selected-figsize-v1", basis, tight),
             ("unsupported_render_state", "Selected figsize edits require the figsize frame.", True)),
            (("selected-artifact-v1", None, tight),
             ("source_changed", "Edited sources require their saved byte identity.", False)),
            (("selected-artifact-v1", dict(basis, extra=1), []), ("source_changed", "Invalid source basis.", False)),
            (("selected-artifact-v1", dict(basis, size_bytes=True), []),
             ("source_changed", "Invalid source basis.", False)),
            (("selected-artifact-v1", {"bytes_sha256": "A" * 64, "size_bytes": 5}, []),
             ("source_changed", "Invalid source basis.", False)),
            (("selected-figsize-v1", basis, figsize), basis),
            (("script-backed-figure-v1", basis, []), basis),
        ]
        for (policy, expected, patches), want in cases:
            with self.subTest(policy=policy, patches=patches, expected=expected):
                if isinstance(want, tuple):
                    with self.assertRaises(fc.ArtifactContextError) as cm:
                        fc.artifact_request(policy, expected, patches)
                    e = cm.exception
                    self.assertEqual((e.reason, str(e), e.code), (want[0], want[1], "artifact_source_unavailable"))
                    if want[0] == "unsupported_render_state":
                        self.assertFalse(e.retryable)
                    else:
                        self.assertIs(e.retryable, want[2] if want[0] != "source_changed" else False)
                    self.assertEqual(e.params, {"reason": want[0]})
                else:
                    got = fc.artifact_request(policy, expected, patches)
                    self.assertEqual(got, want)
                    if want is not None:
                        self.assertIsNot(got, expected)
        self.assertTrue(fc.ArtifactContextError("source_changed", "m").retryable)
        owner = {"file_id": "f1", "bytes_sha256": self.SHA, "size_bytes": 5}
        self.assertEqual(fc.ArtifactContextError("gone", "m", owner=owner).params, dict(owner, reason="gone"))

    def test_selected_artifact_context(self):
        good = {"render_policy": "selected-artifact-v1", "source_id": "figs//./a.pdf", "kind": "pdf",
                "bytes_sha256": self.SHA, "size_bytes": 3}
        ctx = fc.selected_artifact_context(good)
        self.assertEqual(ctx["source_id"], "figs/a.pdf")
        self.assertEqual(ctx["render_policy"], "selected-artifact-v1")
        self.assertEqual((ctx["origin"], ctx["receipt_id"], ctx["source_artifact_version"]), ("static", None, 1))
        self.assertIsNone(fc.selected_artifact_context(None))
        self.assertEqual(fc.selected_artifact_key(None), "")
        self.assertEqual(len(fc.selected_artifact_key(ctx)), 64)
        cases = [
            (dict(good, render_policy="x"), ValueError, "unsupported artifact render policy"),
            ("not an object", ValueError, "unsupported artifact render policy"),
            (dict(good, source_id="../a.pdf"), ValueError, "artifact source must remain inside its project"),
            (dict(good, source_id="/abs/a.pdf"), ValueError,
             "script 必须是项目相对路径，不能是绝对路径: '/abs/a.pdf'"),
            (dict(good, kind="svg"), ValueError, "selected artifact rendering supports PDF and PNG"),
            (dict(good, size_bytes=0), ValueError, "size_bytes 必须为正：零字节的文件不是产物"),
            (dict(good, render_policy="selected-figsize-v1"), fc.ArtifactContextError,
             "Selected figsize requires a PNG source."),
        ]
        for value, kind, message in cases:
            with self.subTest(message):
                with self.assertRaises(kind) as cm:
                    fc.selected_artifact_context(value)
                self.assertEqual(str(cm.exception), message)
        png = fc.selected_artifact_context(dict(good, source_id="a\\b.png", kind="png",
                                                render_policy="selected-figsize-v1"))
        self.assertEqual(png["source_id"], "a/b.png")

    def test_descriptor_from_payload(self):
        d = fc.build_descriptor(script="a.py", entry="__main__", stem="a", capture_source="savefig",
                                execution_profile="safe", size_mm=(10, 20), source_fingerprint="sha256:x",
                                original_artifact="a.png", artifacts=["a.png"])
        self.assertEqual(fc.descriptor_from_payload(json.loads(json.dumps(d))), d)
        cases = [
            ([], "描述符必须是对象"),
            (dict(d, can_writeback_source=True), "描述符字段 can_writeback_source 与派生值不一致: True != False"),
            (dict(d, asset_id="runtime:b.py#a"), "描述符字段 asset_id 与派生值不一致: 'runtime:b.py#a' != "
                                                 "'runtime:a.py#a'"),
            ({k: v for k, v in d.items() if k != "size_mm"}, "size_mm 必须是 (宽, 高) 两元组: []"),
        ]
        for payload, message in cases:
            with self.subTest(message):
                with self.assertRaises(ValueError) as cm:
                    fc.descriptor_from_payload(payload)
                self.assertEqual(str(cm.exception), message)



class FrameSaveTest(unittest.TestCase):
    def test_renamed_save_defining_frame_and_extra_artists(self):
        fig = object()
        save = (3, "panel", fig, ["x"])
        self.assertEqual(fc.renamed_artifact_save(save, {"panel": "panel@plot"}), (3, "panel@plot", fig, ["x"]))
        self.assertIs(fc.renamed_artifact_save(save, {"other": "o"}), save)
        self.assertIsNone(fc.renamed_artifact_save(None, {"panel": "p"}))
        for source, calls, want in ((fc.SOURCE_SAVEFIG, [], True), ("other", None, True),
                                    (fc.SOURCE_PYPLOT, [], False), (fc.SOURCE_PYPLOT, None, False),
                                    (fc.SOURCE_PYPLOT, [{"format": "png"}], True)):
            self.assertEqual(fc.defines_frame(source, calls), want, (source, calls))
        a, b = {"format": "png"}, {"format": "png"}
        artist = object()
        self.assertEqual(fc.frame_extra_artists([a, b], [[], [artist]], b), [artist])
        self.assertEqual(fc.frame_extra_artists([a, b], [[], [artist]], a), [])
        # Found by identity, not by an equal record.
        self.assertIsNone(fc.frame_extra_artists([a], [[artist]], {"format": "png"}))
        self.assertIsNone(fc.frame_extra_artists(None, None, a))


if __name__ == "__main__":
    unittest.main()