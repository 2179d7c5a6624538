"""Tests of the runner of shares of a Python test file, on a small fixture
file whose tests record that they ran."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'unittest_shard.py')

# Seven dealt methods over three classes, one class named to share 2, a
# module fixture and a helper module beside the file.
FIXTURE = textwrap.dedent('''\
    import os
    import unittest
    from helper import record

    def setUpModule():
        record("module-setup")

    class A(unittest.TestCase):
        def test_a1(self): record("A.test_a1")
        def test_a2(self): record("A.test_a2")
        def test_a3(self): record("A.test_a3")

    class B(unittest.TestCase):
        @classmethod
        def setUpClass(cls): record("B-setup")
        def test_b1(self): record("B.test_b1")
        def test_b2(self): record("B.test_b2")

    class Pinned(unittest.TestCase):
        shard = 2
        def test_p1(self): record("Pinned.test_p1")
        def test_p2(self): record("Pinned.test_p2")

    class C(unittest.TestCase):
        def test_c1(self): record("C.test_c1")
        def test_c2(self):
            record("C.test_c2")
            if os.environ.get("FAIL_C2"):
                self.fail("asked to fail")
    ''')
HELPER = textwrap.dedent('''\
    import os
    def record(what):
        with open(os.environ["RECORD"], "a") as f:
            f.write(what + "\\n")
    ''')
METHODS = {'A.test_a1', 'A.test_a2', 'A.test_a3', 'B.test_b1', 'B.test_b2', 'Pinned.test_p1',
           'Pinned.test_p2', 'C.test_c1', 'C.test_c2'}


class Shares(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='unittest-shard-')
        self.addCleanup(subprocess.call, ['rm', '-rf', self.root])
        for name, text in (('sample_test.py', FIXTURE), ('helper.py', HELPER)):
            with open(os.path.join(self.root, name), 'w', encoding='utf-8') as f:
                f.write(text)
        self.record = os.path.join(self.root, 'record.txt')

    def run_share(self, *args, **env):
        open(self.record, 'w').close()
        # Started from another folder: the file's own folder goes on the path.
        r = subprocess.run([sys.executable, '-B', RUNNER, os.path.join(self.root, 'sample_test.py'), *args],
                           capture_output=True, text=True, cwd='/',
                           env=dict(os.environ, RECORD=self.record, **env))
        with open(self.record, encoding='utf-8') as f:
            ran = f.read().split()
        return r.returncode, ran, r.stdout + r.stderr

    def test_the_shares_together_run_every_method_once(self):
        for count in (1, 2, 3, 4):
            with self.subTest(count=count):
                seen = []
                for index in range(1, count + 1):
                    code, ran, out = self.run_share(str(index), str(count))
                    self.assertEqual(code, 0, out)
                    methods = [r for r in ran if '.' in r]
                    seen += methods
                    if methods:
                        self.assertEqual(ran[0], 'module-setup')
                    self.assertEqual('B-setup' in ran, any(m.startswith('B.') for m in methods))
                self.assertEqual(sorted(seen), sorted(METHODS))

    def test_a_class_that_names_its_share_runs_there_whole(self):
        # Pinned names share 2; with one share it is in that one.
        for count, share in ((2, 2), (3, 2), (1, 1)):
            with self.subTest(count=count):
                for index in range(1, count + 1):
                    _code, ran, _out = self.run_share(str(index), str(count))
                    pinned = sorted(r for r in ran if r.startswith('Pinned.'))
                    self.assertEqual(pinned, ['Pinned.test_p1', 'Pinned.test_p2'] if index == share else [])

    def test_a_failure_fails_its_share_only(self):
        results = {}
        for index in (1, 2, 3):
            code, ran, _out = self.run_share(str(index), '3', FAIL_C2='1')
            results['C.test_c2' in ran] = code
        self.assertEqual(results, {True: 1, False: 0})

    def test_bad_arguments_are_refused(self):
        for args in (('0', '2'), ('3', '2'), ('1',), ('one', '2')):
            with self.subTest(args=args):
                code, ran, _out = self.run_share(*args)
                self.assertNotEqual(code, 0)
                self.assertEqual(ran, [])

    def test_list_names_each_share(self):
        r = subprocess.run([sys.executable, '-B', RUNNER, os.path.join(self.root, 'sample_test.py'), '--list'],
                           capture_output=True, text=True, env=dict(os.environ, RECORD=self.record))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('2 of 2: ', r.stdout)
        self.assertIn('Pinned.test_p1', r.stdout)


if __name__ == '__main__':
    unittest.main()
