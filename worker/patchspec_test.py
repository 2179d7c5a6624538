import json
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import patchspec  # noqa: E402

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "patch_canon.json")


def load_fixture():
    with open(FIXTURE, encoding="utf-8") as f:
        return json.load(f)


class SharedGoldenCases(unittest.TestCase):
    def test_every_case_matches(self):
        doc = load_fixture()
        self.assertGreaterEqual(len(doc["cases"]), 20)
        for case in doc["cases"]:
            with self.subTest(case["name"]):
                value = json.loads(case["input"])
                canon, drops = patchspec.canonicalize_with_diagnostics(value)
                self.assertEqual(patchspec.canonical_json(value), case["canonical"])
                self.assertEqual(patchspec.patch_hash(value), case["hash"])
                self.assertEqual([[d["index"], d["reason"]] for d in drops], case["drops"])

    def test_worked_example_hash(self):
        value = json.loads(load_fixture()["cases"][0]["input"])
        self.assertEqual(patchspec.patch_hash(value),
                         "sha256:5bc805b681b7e7b04b48c30513a039339bb35947403e907e93f9de5c96631fd4")

    def test_refused_texts_raise_named_error(self):
        for text in load_fixture()["refused_texts"]:
            with self.subTest(text):
                value = json.loads(text)
                with self.assertRaises(patchspec.PatchTextError) as ctx:
                    patchspec.patch_hash(value)
                self.assertEqual(ctx.exception.code, "invalid_patch_text")

    def test_surrogateescaped_bytes_refused(self):
        raw = b'[{"gid":"a","prop":"text","value":"\xff"}]'.decode("utf-8", "surrogateescape")
        with self.assertRaises(patchspec.PatchTextError):
            patchspec.patch_hash(json.loads(raw))


class InMemoryValues(unittest.TestCase):
    def test_unsupported_and_non_string_keys(self):
        cases = [
            ({"gid": "a", "prop": "b", "value": (1, 2)}, "unsupported_type:tuple"),
            ({"gid": "a", "prop": "b", "value": {1: 2}}, "non_string_object_key"),
            ({"gid": "a", "prop": "b", "value": float("nan")}, "non_finite_float"),
            ({"gid": "a", "prop": "b", "value": [float("inf")]}, "non_finite_float"),
        ]
        for entry, reason in cases:
            with self.subTest(reason):
                canon, drops = patchspec.canonicalize_with_diagnostics([entry])
                self.assertEqual(canon, [])
                self.assertEqual(drops[0]["reason"], reason)

    def test_permutations_give_one_hash(self):
        entries = [{"gid": "g%d" % (i % 3), "prop": "p%d" % i, "value": i * 0.5} for i in range(7)]
        expected = patchspec.patch_hash(entries)
        rng = random.Random(7)
        for _ in range(10):
            shuffled = entries[:]
            rng.shuffle(shuffled)
            self.assertEqual(patchspec.patch_hash(shuffled), expected)

    def test_entry_rendering_cut(self):
        _, drops = patchspec.canonicalize_with_diagnostics([{"gid": "", "prop": "p", "value": "x" * 500}])
        self.assertEqual(len(drops[0]["entry"]), 201)
        self.assertTrue(drops[0]["entry"].endswith("\u2026"))


if __name__ == "__main__":
    unittest.main()
