"""Layout documents against real engines: two engines sharing one data
folder (the cross-process document and session locks), an engine killed
with SIGKILL in the middle of saves, and one under a file-size limit."""
import fcntl
import json
import os
import random
import signal
import threading
import time
import unicodedata
import unittest
import zlib

from engine import Engine
from harness import CLI, EngineTestCase, ProjectEngineTestCase


def stripe(file_name):
    """The document lock stripe of a file name, computed here on its own."""
    key = unicodedata.normalize("NFC", unicodedata.normalize("NFC", file_name).casefold())
    return zlib.crc32(key.encode("utf-8")) % 64


def doc(tag, size=0):
    return {"schema": 2, "page": {"w": 180, "h": 120}, "objects": [], "tag": tag, "pad": "x" * size}


class Client:
    def __init__(self, engine):
        self.engine = engine
        self.cookie = engine.sign_in()

    def call(self, method, path, body=None, timeout=60):
        headers = {"Cookie": self.cookie}
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        resp, data = self.engine.request(method, path, body=body, headers=headers, timeout=timeout)
        try:
            parsed = json.loads(data)
        except ValueError:
            parsed = data
        return resp.status, parsed, resp


class TwoEngines(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.a = Engine(self.env).wait_ready()
        self.addCleanup(self.a.stop)
        self.b = Engine(self.env).wait_ready()
        self.addCleanup(self.b.stop)
        self.ca, self.cb = Client(self.a), Client(self.b)
        self.state_dir = os.path.join(os.path.realpath(self.data_dir), "state")

    def test_competing_saves_with_one_base_let_exactly_one_through(self):
        status, body, _ = self.ca.call("POST", "/api/layouts/Shared?base_revision=absent", doc("first"))
        self.assertEqual(status, 200, body)
        for round_ in range(8):
            _, _, resp = self.ca.call("GET", "/api/layouts/Shared")
            base = resp.getheader("X-Quorvel-Revision")
            results = []

            def save(client, tag):
                results.append(client.call("POST", "/api/layouts/Shared?base_revision=" + base, doc(tag, 200000)))

            threads = [threading.Thread(target=save, args=(c, "%s-%d" % (n, round_)))
                       for n, c in (("a", self.ca), ("b", self.cb))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            statuses = sorted(r[0] for r in results)
            self.assertEqual(statuses, [200, 409], [r[1] if r[0] != 200 else "" for r in results])
            loser = next(r[1] for r in results if r[0] == 409)
            self.assertEqual(loser["code"], "external_change")
            # The loser is told the revision of the winner's bytes.
            with open(os.path.join(self.data_dir, "layouts", "Shared.json"), "rb") as f:
                import hashlib
                self.assertEqual(loser["revision"], hashlib.sha256(f.read()).hexdigest()[:32])

    def test_owner_records_of_both_engines_survive(self):
        def save(client, prefix):
            for i in range(15):
                status, body, _ = client.call("PUT", "/api/autosave/%s-%d" % (prefix, i), doc(prefix))
                self.assertEqual(status, 200, body)
                self.assertEqual(body["metadata"], "ok")

        threads = [threading.Thread(target=save, args=(self.ca, "a")), threading.Thread(target=save, args=(self.cb, "b"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        with open(os.path.join(self.data_dir, "state", "layout-sessions.json"), encoding="utf-8") as f:
            state = json.load(f)
        self.assertEqual(len(state["owners"]), 30)

    def test_a_lock_held_by_another_process_answers_503_then_clears(self):
        lock_path = os.path.join(self.state_dir, "layout-sessions.lock")
        os.makedirs(self.state_dir, exist_ok=True)
        fd = os.open(lock_path, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            started = time.monotonic()
            status, body, _ = self.ca.call("PUT", "/api/layout-session/last", {"doc_id": "d1", "name": "x"})
            self.assertEqual(status, 503, body)
            self.assertEqual(body["code"], "session_unavailable")
            self.assertGreaterEqual(time.monotonic() - started, 4.5)
            # A document stripe held elsewhere blocks the other engine's save
            # of that file only; another stripe passes at once.
            held = stripe("Held.json")
            other = next(n for n in ("Free%d" % i for i in range(200)) if stripe(n + ".json") != held)
            dfd = os.open(os.path.join(self.state_dir, "doclocks", "%d.lock" % held), os.O_RDWR | os.O_CREAT, 0o600)
            fcntl.flock(dfd, fcntl.LOCK_EX)
            try:
                status, body, _ = self.cb.call("POST", "/api/layouts/" + other, doc("free"))
                self.assertEqual(status, 200, body)
            finally:
                os.close(dfd)
        finally:
            os.close(fd)
        status, body, _ = self.ca.call("PUT", "/api/layout-session/last", {"doc_id": "d1", "name": "x"})
        self.assertEqual(status, 200, body)


class KilledWriter(EngineTestCase):
    def test_sigkill_during_saves_leaves_old_or_new_bytes(self):
        docs = [doc("A", 3000000), doc("B", 3000001)]
        for attempt in range(4):
            engine = Engine(self.env).wait_ready()
            client = Client(engine)
            status, body, _ = client.call("PUT", "/api/autosave/big", docs[0])
            self.assertEqual(status, 200, body)
            stop = threading.Event()

            def writer():
                i = 1
                while not stop.is_set():
                    try:
                        client.call("PUT", "/api/autosave/big", docs[i % 2], timeout=10)
                    except OSError:
                        return
                    i += 1

            t = threading.Thread(target=writer)
            t.start()
            time.sleep(0.2 + random.random() * 0.5)
            engine.proc.send_signal(signal.SIGKILL)
            engine.proc.wait()
            stop.set()
            t.join()
            with open(os.path.join(self.data_dir, "layouts", "_autosave", "big.json"), encoding="utf-8") as f:
                on_disk = json.load(f)
            self.assertIn(on_disk["tag"], ("A", "B"))
            self.assertEqual(on_disk, docs[0] if on_disk["tag"] == "A" else docs[1])
            for name in os.listdir(os.path.join(self.data_dir, "layouts", "_autosave")):
                self.assertTrue(name == "big.json" or name.endswith(".tmp"), name)


class FileSizeLimit(EngineTestCase):
    """An engine started under a file-size limit (prlimit, as a user's shell
    or a batch system sets one): a document larger than the limit is refused
    as a full disk is, the engine goes on serving, no temporary file is left,
    and a smaller document is saved."""

    LIMIT = 150 * 1024

    def temporaries(self):
        found = []
        for folder, _dirs, names in os.walk(self.data_dir):
            found += [os.path.join(folder, n) for n in names if n.endswith(".tmp")]
        return found

    def test_a_write_past_the_limit_answers_as_a_full_disk(self):
        limited = os.path.join(self.root, "limited-cli")
        with open(limited, "w") as f:
            f.write('#!/bin/sh\nexec prlimit --fsize=%d %s "$@"\n' % (self.LIMIT, CLI))
        os.chmod(limited, 0o755)
        engine = Engine(self.env, cli=limited).wait_ready()
        self.addCleanup(engine.stop)
        client = Client(engine)
        for method, path in (("PUT", "/api/autosave/doc-f"), ("POST", "/api/layouts/big")):
            with self.subTest(path=path):
                try:
                    status, body, _ = client.call(method, path, doc("F", 2 * self.LIMIT))
                except OSError as e:
                    self.fail("no answer (engine exit %r): %s" % (engine.proc.wait(), e))
                self.assertEqual((status, body.get("code")), (507, "disk_full"), body)
                self.assertIn("File too large", body["error"])
                self.assertIsNone(engine.proc.poll())
                self.assertEqual(self.temporaries(), [])
                status, body, _ = client.call(method, path, doc("F", 100))
                self.assertEqual(status, 200, body)


PDF = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
       b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 144 96]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n")


class BoundSlots(ProjectEngineTestCase):
    """An autosave with a project open binds only the body's panel entries;
    a named layout binds the parsed document. Through the real binding both
    store the same document, with and without a snapshot store."""

    FILES = {"figs/a.pdf": PDF, "figs/b.pdf": PDF}

    def test_a_slot_holds_what_the_parsed_document_binds_to(self):
        panel = {"type": "panel", "x": 1.5, "y": 2, "w": 30, "h": 20, "label": "\u03b1 \"(a)\""}
        docs = [
            # Nothing to change: panels of real files without a reference, a text.
            {"schema": 2, "page": {"w": 180, "h": 120}, "objects": [
                dict(panel, id="p1", fileId="figs/a.pdf"), {"id": "t", "type": "text", "text": "type panel"}]},
            # References that no snapshot backs are dropped, wherever they stand in the entry.
            {"schema": 2, "objects": [
                dict({"id": "p1", "figureSnapshot": {"snapshotId": "0" * 32}}, type="panel", fileId="figs/a.pdf"),
                dict(panel, id="p2", fileId="figs/missing.pdf", figureSnapshot={"snapshotId": "x"}),
                dict(panel, id="p3", fileId="figs/b.pdf", overrides=[{"gid": "axes_0", "prop": "x", "value": 1}])],
             "updatedAt": 1766000000000},
            {"schema": 3, "activeCanvasId": "c2", "canvases": [
                {"id": "c1", "page": {"w": 100, "h": 50}, "objects": [dict(panel, id="q1", fileId="figs/b.pdf")]},
                {"id": "c2", "page": {"w": 100, "h": 50}, "objects": [
                    dict(panel, id="q2", fileId="figs/a.pdf", figureSnapshot={"snapshotId": "y", "n": 2.5})]}]},
        ]
        # An empty snapshot store binds nothing either: what is stored and
        # answered is the same as without one.
        seen = {}
        for with_store in (False, True):
            if with_store:
                os.makedirs(os.path.join(self.figs, "quorvelfile", "figure_snapshots"), exist_ok=True)
            for k, doc in enumerate(docs):
                name = "bound%d%s" % (k, "s" if with_store else "")
                with self.subTest(doc=k, store=with_store):
                    status, named = self.call("POST", "/api/layouts/%s?pj=%s" % (name, self.pj), doc)
                    self.assertEqual(status, 200, named)
                    status, slot = self.call("PUT", "/api/autosave/%s?pj=%s" % (name, self.pj), doc)
                    self.assertEqual(status, 200, slot)
                    with open(os.path.join(self.figs, "quorvelfile", name + ".json"), encoding="utf-8") as f:
                        bound = json.load(f)
                    with open(os.path.join(self.data_dir, "layouts", "_autosave", name + ".json"), "rb") as f:
                        stored = f.read()
                    self.assertEqual(stored, json.dumps(bound, ensure_ascii=False).encode("utf-8"))
                    self.assertEqual(slot["figure_snapshots"], named["figure_snapshots"])
                    self.assertEqual(slot.get("svg_snapshot_warnings"), named.get("svg_snapshot_warnings"))
                    got = (stored, slot["figure_snapshots"], slot.get("svg_snapshot_warnings"))
                    self.assertEqual(seen.setdefault(k, got), got)
                    if k == 1:  # binding did change the panels
                        self.assertNotEqual(bound, doc)
                        self.assertTrue(slot.get("svg_snapshot_warnings"))

    def test_no_scratch_folder_for_drawing_binds_nothing_and_warns_of_every_kept_panel(self):
        # The scratch folder of drawings cannot be made (a file stands in
        # its place): the save still succeeds, every reference is dropped,
        # and each panel that had one or would be drawn is warned of.
        staging = os.path.join(self.data_dir, "svg-snapshot-staging")
        plain = {"schema": 2, "objects": [{"id": "p0", "type": "panel", "fileId": "figs/a.pdf"}]}
        status, slot = self.call("PUT", "/api/autosave/plain?pj=" + self.pj, plain)
        self.assertEqual(status, 200, slot)
        # Nothing to draw: no scratch folder is made.
        self.assertFalse(os.path.exists(staging))
        with open(staging, "w") as f:
            f.write("not a folder")
        doc = {"schema": 2, "objects": [
            {"id": "p1", "type": "panel", "fileId": "figs/a.pdf", "figureSnapshot": {"snapshotId": "0" * 32}},
            {"id": "p2", "type": "panel", "fileId": "figs/a.pdf"},
            {"id": "p3", "type": "panel", "fileId": "figs/b.pdf", "overrides": [{"gid": "axes_0", "prop": "x", "value": 1}]},
            {"id": "p4", "type": "panel", "fileId": "figs/missing.pdf", "figureSnapshot": {"snapshotId": "x"}}]}
        for road in ("autosave", "layouts"):
            with self.subTest(road=road):
                method = "PUT" if road == "autosave" else "POST"
                status, answer = self.call(method, "/api/%s/blocked?pj=%s" % (road, self.pj), doc)
                self.assertEqual(status, 200, answer)
                self.assertEqual(answer["figure_snapshots"], {})
                self.assertEqual(answer["svg_snapshot_warnings"], ["figs/a.pdf", "figs/b.pdf", "figs/missing.pdf"])
        with open(os.path.join(self.data_dir, "layouts", "_autosave", "blocked.json"), encoding="utf-8") as f:
            stored = json.load(f)
        self.assertEqual(stored, {"schema": 2, "objects": [
            {k: v for k, v in o.items() if k != "figureSnapshot"} for o in doc["objects"]]})


class VersionSketches(ProjectEngineTestCase):
    """The version timeline of a project's layout through the real engine."""

    def test_a_latex_text_is_sketched_in_its_readable_form(self):
        text = "\\textbf{Bold} x"
        doc = {"schema": 3, "activeCanvasId": "c1", "canvases": [{
            "id": "c1", "page": {"w": 100, "h": 50},
            "objects": [{"type": "text", "text": text, "text_format": "latex", "x": 1, "y": 1, "w": 30, "h": 5},
                        {"type": "text", "text": text, "x": 1, "y": 10, "w": 30, "h": 5}]}]}
        status, body = self.call("POST", "/api/versions/figure2?pj=" + self.pj, {"doc": doc, "name": "first"})
        self.assertEqual(status, 200, body)
        status, listing = self.call("GET", "/api/versions/figure2?sketch=5&sketchText=4&pj=" + self.pj)
        self.assertEqual(status, 200, listing)
        objects = listing["versions"][0]["sketch"]["objects"]
        # A LaTeX text is cut after it was made readable; a plain one as it is.
        self.assertEqual([o["text"] for o in objects], ["Bold", "\\tex"])


if __name__ == "__main__":
    unittest.main()
