#!/usr/bin/env python3
"""A dependency install of 10 packages from a PEP 503 index on 127.0.0.1
into a venv of Debian's python3, and the checks after pip.
  - events: the install job of build/quorvel-deps pip-install (every
    progress snapshot is what engine.dependency carries; each is framed
    here as the events stream frames it), reported as the bytes and the
    number of frames on the stream. Every snapshot carries the whole log
    so far (capped at 20,000 characters), so the bytes grow with the
    square of the output. Anchor: the bytes of pip's own output for the
    same installs (what a terminal would show), from the same run.
  - checks: the import probe of the 10 modules, the distribution check of
    the 10 planned distributions (facts measured afresh) and the worker
    self-test, each the median of ROUNDS runs (build/depverify-bench).
    Anchors from the same run: one `python -c "import ..."` of the same
    modules, one `python -m pip check` (pip's own metadata check) and one
    plain `python` run of the self-test's four-line matplotlib script,
    each the median of ROUNDS whole-process runs.
    bench/dep_install.py [BUILD_DIR] [ROUNDS]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from pipindex import Index, clean_env, make_venv  # noqa: E402
from benchprogram import bench_program  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
NAMES = ["qvbench%d" % i for i in range(10)]
SELFTEST = ("import matplotlib.pyplot as plt\nfig, ax = plt.subplots()\n"
            "ax.plot([0, 1], [0, 1])\nfig.savefig(\"SelfTest.pdf\")\n")


def median_ms(args, env, cwd=None):
    times = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        subprocess.run(args, env=env, cwd=cwd, capture_output=True, check=True, timeout=300)
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


def main():
    root = tempfile.mkdtemp(prefix="quorvel-dep-install-bench-")
    try:
        index = Index(os.path.join(root, "index"))
        for name in NAMES:
            index.add_wheel(name, "1.0", name, "VALUE = %r\n" % name)
        python = make_venv(os.path.join(root, "venv"))
        env = clean_env(dict(os.environ, QUORVEL_DATA_DIR=os.path.join(root, "data")), PIP_INDEX_URL=index.url,
                        QUORVEL_PYPI_DEFAULT_INDEX=index.url, PIP_NO_CACHE_DIR="1")
        args = [os.path.join(BUILD, "quorvel-deps"), "pip-install", "--python", python]
        for name in NAMES:
            args += ["--requirement", name]
        t0 = time.perf_counter()
        r = subprocess.run(args, env=env, capture_output=True, timeout=600)
        install_s = time.perf_counter() - t0
        if r.returncode != 0:
            sys.exit(r.stdout.decode() + r.stderr.decode())
        snaps = [json.loads(line) for line in r.stdout.decode().splitlines()]
        frames = ["event: engine.dependency\ndata: %s\n\n" % json.dumps(s, ensure_ascii=False) for s in snaps]
        stream_bytes = sum(len(f.encode()) for f in frames)
        log_bytes = len(snaps[-1]["log"].encode())
        print("events: %d frames, %d bytes on the stream for 10 packages (install %.1f s)"
              % (len(frames), stream_bytes, install_s))
        print("  anchor: pip's own output %d bytes (x%.0f)" % (log_bytes, stream_bytes / max(log_bytes, 1)))

        checks = subprocess.run([bench_program(BUILD, "depverify-bench"), python, str(ROUNDS), *NAMES], env=env,
                                capture_output=True, timeout=900)
        if checks.returncode != 0:
            sys.exit(checks.stdout.decode() + checks.stderr.decode())
        got = json.loads(checks.stdout)
        imp = median_ms([python, "-c", "import " + ", ".join(NAMES)], env)
        pipcheck = median_ms([python, "-m", "pip", "check", "--disable-pip-version-check"], env)
        scratch = os.path.join(root, "selftest")
        os.makedirs(scratch)
        with open(os.path.join(scratch, "quorvel_selftest.py"), "w") as f:
            f.write(SELFTEST)
        mpl = median_ms([python, "quorvel_selftest.py"], dict(env, MPLBACKEND="Agg"), cwd=scratch)
        print("checks after pip (median of %d):" % ROUNDS)
        print("  import probe       %7.0f ms   anchor python -c import: %7.0f ms" % (got["import_probe_ms"], imp))
        print("  distribution check %7.0f ms   anchor pip check:        %7.0f ms"
              % (got["distribution_check_ms"], pipcheck))
        print("  worker self-test   %7.0f ms   anchor python script:    %7.0f ms" % (got["selftest_ms"], mpl))
        index.close()
    finally:
        shutil.rmtree(root, True)


if __name__ == "__main__":
    main()
