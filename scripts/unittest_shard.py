#!/usr/bin/env python3
"""Runs one share of the test methods of a Python test file, so that a long
suite can be several ctest tests that run side by side.

Usage: unittest_shard.py FILE INDEX COUNT
       unittest_shard.py FILE --list

The file's test methods, in unittest's order, are dealt out over COUNT
shares one by one; share INDEX (1 to COUNT) runs. Every method belongs to
exactly one share, so the COUNT shares together run the whole file. A
test class whose body names its share (`shard = 2`) has all its methods
there, not dealt (in share ((N - 1) mod COUNT) + 1 when COUNT is
smaller). The file runs as it does on its own: its folder first on the
path, its module-level fixtures in every share that has a test of it.
Each test's time is printed beside its result; --list prints the methods
of each share."""

import importlib.util
import os
import sys
import time
import unittest


def _methods(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from _methods(item)
        else:
            yield item


def _load(path):
    path = os.path.abspath(path)
    folder = os.path.dirname(path)
    sys.path.insert(0, folder)
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def shares(tests, count):
    """The tests of each share (a list of `count` lists)."""
    out = [[] for _ in range(count)]
    dealt = 0
    for test in tests:
        named = getattr(type(test), "shard", None)
        if named is not None:
            if not isinstance(named, int) or named < 1:
                raise SystemExit("%s names share %r" % (test.id(), named))
            # Fewer shares than the class names: it goes to the share that
            # the count wraps it to, still whole.
            out[(named - 1) % count].append(test)
        else:
            out[dealt % count].append(test)
            dealt += 1
    return out


class _TimedResult(unittest.TextTestResult):
    def startTest(self, test):
        self._started = time.monotonic()
        super().startTest(test)

    def _took(self):
        return " (%.1f s)" % (time.monotonic() - self._started)

    def addSuccess(self, test):
        unittest.TestResult.addSuccess(self, test)
        if self.showAll:
            self.stream.writeln("ok" + self._took())
            self.stream.flush()

    def addFailure(self, test, err):
        super().addFailure(test, err)
        if self.showAll:
            self.stream.writeln("  " + self._took())

    def addError(self, test, err):
        super().addError(test, err)
        if self.showAll:
            self.stream.writeln("  " + self._took())


def main(argv):
    if len(argv) == 3 and argv[2] == "--list":
        index, count = None, None
    elif len(argv) == 4 and argv[2].isdigit() and argv[3].isdigit():
        index, count = int(argv[2]), int(argv[3])
        if not 1 <= index <= count:
            raise SystemExit("share %d of %d does not exist" % (index, count))
    else:
        raise SystemExit(__doc__)
    module = _load(argv[1])
    tests = list(_methods(unittest.defaultTestLoader.loadTestsFromModule(module)))
    if index is None:
        for k in (2, 3, 4):
            for i, part in enumerate(shares(tests, k), 1):
                print("%d of %d: %s" % (i, k, " ".join(t.id().split(".", 1)[1] for t in part)))
        return 0
    part = shares(tests, count)[index - 1]
    print("share %d of %d of %s: %d of %d tests" % (index, count, os.path.basename(argv[1]), len(part),
                                                    len(tests)))
    runner = unittest.TextTestRunner(verbosity=2, resultclass=_TimedResult)
    result = runner.run(unittest.TestSuite(part))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
