#!/usr/bin/env python3
"""The bounds of the repair tools' scans and reads, in one run
(build/fixscan-bench): find_files and grep_files over a tree of 100,000
files, and the bounded read of a 1 GiB file of one line against a 1 MiB
ordinary file, as a ratio. The scratch tree lives in a temporary folder.
    bench/fixtools_bench.py [BUILD_DIR]"""
import json
import os
import subprocess
import sys
import tempfile
from benchprogram import bench_program

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
with tempfile.TemporaryDirectory(prefix="quorvel-fixscan-bench-") as root:
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "config"), QUORVEL_DATA_DIR=os.path.join(root, "data"))
    r = json.loads(subprocess.run([bench_program(build, "fixscan-bench"), root], check=True, capture_output=True,
                                  text=True, env=env).stdout)
print("find_files over %d files: %.0f ms, note %r" % (r["files"], r["find_ms"], r["find_note"].strip()))
print("grep_files over %d files: %.0f ms, note %r" % (r["files"], r["grep_ms"], r["grep_note"].strip()))
print("bounded read: 1 MiB ordinary %.2f ms, 1 GiB one line %.2f ms, ratio %.2f"
      % (r["read_1mib_ms"], r["read_1gib_line_ms"], r["read_ratio"]))
