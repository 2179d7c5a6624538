"""The guards' own path resolution agrees with the interpreter's and never
goes through the wrapped existence tests."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import rawfs  # noqa: E402
import writetripwire  # noqa: E402


@unittest.skipUnless(os.name == "posix", "own resolution on POSIX only")
class RealpathTest(unittest.TestCase):
    def test_same_answers_without_islink(self):
        with tempfile.TemporaryDirectory() as d:
            d = os.path.realpath(d)
            os.makedirs(os.path.join(d, "a", "b"))
            os.symlink(os.path.join(d, "a"), os.path.join(d, "la"))
            os.symlink("b", os.path.join(d, "a", "lb"))
            os.symlink(os.path.join(d, "loop2"), os.path.join(d, "loop1"))
            os.symlink(os.path.join(d, "loop1"), os.path.join(d, "loop2"))
            os.symlink(os.path.join(d, "nowhere"), os.path.join(d, "dangling"))
            cases = ["la/lb/x.txt", "la/../la/b", "a/./b//", "loop1/x", "dangling/y", "missing/z", "/", ".", "..",
                     os.path.join(d, "la", "lb")]
            old = os.getcwd()
            os.chdir(d)
            real_islink = os.path.islink
            calls = []
            os.path.islink = lambda p: calls.append(p) or real_islink(p)
            try:
                for case in cases:
                    with self.subTest(case):
                        # Link loops resolve differently between interpreter versions.
                        comparable = sys.version_info >= (3, 10) and not case.startswith("loop")
                        want = os.path.realpath(case) if comparable else None
                        got = rawfs.realpath(case)
                        self.assertEqual(writetripwire._realpath(case), got)
                        if want is not None:
                            self.assertEqual(got, want)
            finally:
                os.path.islink = real_islink
                os.chdir(old)
            self.assertEqual(calls, [])


if __name__ == "__main__":
    unittest.main()
