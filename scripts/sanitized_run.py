#!/usr/bin/env python3
"""Runs one test program of the sanitizer tree and fails on any sanitizer report.

Usage: sanitized_run.py PROGRAM [ARGS...]

AddressSanitizer and UndefinedBehaviorSanitizer write their reports into a
folder of this run (log_path), so that a report of a child the program
started (the engine, a render child, the supervisor) fails the suite even
when the program itself passed and never looked at what the child printed.
Every report found is printed, then the folder is removed. A program that
is missing means the sanitizer tree was not built: `make test` builds it.
"""
import os
import shutil
import subprocess
import sys
import tempfile


def main(argv):
    if len(argv) < 2:
        print("usage: sanitized_run.py PROGRAM [ARGS...]", file=sys.stderr)
        return 2
    program = argv[1]
    if not os.access(program, os.X_OK):
        print(f"sanitized_run: {program} is not built; `make test` builds the sanitizer tree "
              "(cmake --build <build>/sanitize --target sanitized_suites)", file=sys.stderr)
        return 1
    reports = tempfile.mkdtemp(prefix="sanitizer-reports-")
    try:
        env = dict(os.environ)
        common = f"log_path={os.path.join(reports, 'report')}:log_exe_name=1"
        # Leaks are not this run's concern: objects kept for the life of a
        # process are freed by its end, not by a destructor.
        env["ASAN_OPTIONS"] = f"{common}:detect_leaks=0:halt_on_error=1:strict_init_order=1"
        env["UBSAN_OPTIONS"] = f"{common}:halt_on_error=1:print_stacktrace=1"
        status = subprocess.call([program] + argv[2:], env=env)
        found = sorted(os.listdir(reports))
        for name in found:
            with open(os.path.join(reports, name), errors="replace") as f:
                print(f"==== sanitizer report {name} ====\n{f.read()}", file=sys.stderr)
        if found:
            print(f"sanitized_run: {len(found)} sanitizer report(s) (exit status {status})", file=sys.stderr)
            return 1
        return status
    finally:
        shutil.rmtree(reports, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
