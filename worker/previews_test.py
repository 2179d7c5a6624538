"""Removal of old preview generations: a publish that leaves its pruning to
the caller keeps every generation until `prune_generations` runs, which
removes only those no stem names that are past their grace, and nothing
when it cannot tell which are named."""

import json
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import previews  # noqa: E402


class PruneGenerations(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.out = tmp.name

    def publish(self, stem, prune):
        svg, man = os.path.join(self.out, "p.svg"), os.path.join(self.out, "p.json")
        with open(svg, "w") as f:
            f.write("<svg/>")
        with open(man, "w") as f:
            f.write("{}")
        return previews.publish_preview(self.out, stem, svg, man, 6, prune=prune)

    def generations(self):
        return sorted(int(n[len(previews.GENERATION_DIR_PREFIX):]) for n in os.listdir(self.out)
                      if n.startswith(previews.GENERATION_DIR_PREFIX))

    def age_all(self):
        old = time.time() - previews.GENERATION_GRACE_SECONDS - 10
        for seq in self.generations():
            os.utime(previews.preview_generation_dir(self.out, seq), (old, old))

    def test_a_deferred_prune_removes_what_the_publish_would_have(self):
        kept = self.publish("kept", prune=True)  # named by the ledger throughout
        for _ in range(8):
            last = self.publish("busy", prune=False)
        self.assertEqual(self.generations(), list(range(1, last + 1)))  # nothing removed yet
        self.age_all()
        previews.prune_generations(self.out)
        recent = [s for s in range(1, last + 1) if s > last - previews.GENERATION_GRACE]
        self.assertEqual(self.generations(), [kept] + recent)
        self.assertEqual(previews.usable_preview_generation(self.out, "busy")[0], last)
        self.assertEqual(previews.usable_preview_generation(self.out, "kept")[0], kept)

    def test_generations_within_their_grace_time_stay(self):
        for _ in range(8):
            last = self.publish("busy", prune=False)
        previews.prune_generations(self.out)
        self.assertEqual(self.generations(), list(range(1, last + 1)))

    def test_nothing_is_removed_when_the_ledger_cannot_tell_which_are_named(self):
        for ledger in (None, b"{not json", json.dumps({"seq": "x", "stems": {}}).encode()):
            with self.subTest(ledger=ledger):
                for _ in range(6):
                    self.publish("busy", prune=False)
                before = self.generations()
                path = os.path.join(self.out, previews.PREVIEW_LEDGER)
                if ledger is None:
                    os.unlink(path)
                else:
                    with open(path, "wb") as f:
                        f.write(ledger)
                self.age_all()
                previews.prune_generations(self.out)
                self.assertEqual(self.generations(), before)
                if os.path.exists(path):
                    os.unlink(path)


if __name__ == "__main__":
    unittest.main()
