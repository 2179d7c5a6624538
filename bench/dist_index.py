#!/usr/bin/env python3
"""The static distribution index of a large environment folder, Debian's
python3 dist-packages, built by `quorvel-deps index` (one process: listing,
METADATA, top_level.txt, RECORD, direct_url.json, INSTALLER, .pth files),
cold and warm, beside CPython's own listing of installed distributions in
the same run:
  - `python3 -c "import importlib.metadata as m; list(m.distributions())"`
    (the interpreter's whole sys.path; it lists, it reads no metadata);
  - the same restricted to the folder and reading what the index reads
    (name, version, top_level.txt and RECORD of every distribution).
Cold rounds first drop the folder's files from the page cache with
posix_fadvise(DONTNEED) (no root needed; directory entries stay cached, so
cold means cold file contents). Every figure is the median of ROUNDS runs
of a whole process, start-up included.
    bench/dist_index.py [BUILD_DIR] [ROUNDS] [FOLDER]
"""
import json
import os
import statistics
import subprocess
import sys
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
FOLDER = sys.argv[3] if len(sys.argv) > 3 else "/usr/lib/python3/dist-packages"
PYTHON = "/usr/bin/python3"

LIST_ONLY = "import importlib.metadata as m; list(m.distributions())"
SAME_WORK = ("import importlib.metadata as m\n"
             "n = 0\n"
             "for d in m.distributions(path=[%r]):\n"
             "    d.metadata['Name'], d.version, d.read_text('top_level.txt'), d.files\n"
             "    n += 1\n"
             "print(n)\n" % FOLDER)


def evict(folder):
    """Drops the folder's file contents from the page cache."""
    for base, dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            try:
                fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
            except OSError:
                continue
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def timed(argv):
    t0 = time.perf_counter()
    out = subprocess.run(argv, check=True, capture_output=True).stdout
    return (time.perf_counter() - t0) * 1000.0, out


def measure(argv, cold):
    times, out = [], b""
    for _ in range(ROUNDS):
        if cold:
            evict(FOLDER)
        ms, out = timed(argv)
        times.append(ms)
    return statistics.median(times), out


def main():
    tool = os.path.join(BUILD, "quorvel-deps")
    prefix = os.path.dirname(os.path.dirname(os.path.dirname(FOLDER)))  # /usr for /usr/lib/python3/dist-packages
    index = [tool, "index", prefix, "--site-path", FOLDER]
    rows = [
        ("quorvel-deps index", index),
        ("python3 list(m.distributions())", [PYTHON, "-c", LIST_ONLY]),
        ("python3 same reads, same folder", [PYTHON, "-c", SAME_WORK]),
    ]
    _, out = timed(index)
    payload = json.loads(out)["index"]
    _, counted = timed(rows[2][1])
    print("folder %s: %d distribution records indexed (complete %s, %d .pth lines not followed, %d ledger rows); "
          "CPython finds %s there" % (FOLDER, payload["distributions"], payload["complete"],
                                      payload["uncovered_path_entries"], len(payload["issues"]),
                                      counted.decode().strip()))
    print("%-34s %10s %10s   (median of %d, ms)" % ("", "cold", "warm", ROUNDS))
    for label, argv in rows:
        cold, _ = measure(argv, True)
        warm, _ = measure(argv, False)
        print("%-34s %10.1f %10.1f" % (label, cold, warm))


if __name__ == "__main__":
    main()
