#!/usr/bin/python3
"""Cost of the worker's stacked run guards on a script that opens 10,000
small files, against the same reads without guards, with the same
interpreter.

  /usr/bin/python3 bench/run_guards_bench.py [FILES] [ROUNDS]

Each round starts two fresh child interpreters one after the other, one
unguarded (the anchor) and one guarded, and each takes the processor time
of its read loop only; the fastest round of each side is compared (the
medians are shown too), so load from other programs hits both sides alike
and counts as little as it can.  The guarded child stacks what a build installs: input
observer, probe observer, relative read fallback, input remap, the
blocked-operations ledger, the project guard, and the write-root tripwire
armed with the project as its root.  Two scripts: absolute reads of the
project's files, and relative reads from the sandbox that the fallback
redirects to the script's folder.  Goal: guarded under 10% over unguarded
for the absolute reads."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.join(os.path.dirname(HERE), "worker")

CHILD = r"""
import json, os, sys, time
sys.path.insert(0, %(worker)r)
project, figs, sandbox, guarded = %(project)r, %(figs)r, %(sandbox)r, %(guarded)r
names = sorted(os.listdir(os.path.join(figs, "data")))
absolute = [os.path.join(figs, "data", n) for n in names]
relative = [os.path.join("data", n) for n in names]

def read_all(paths):
    total = 0
    for p in paths:
        with open(p) as f:
            total += len(f.read())
    return total

def timed(paths):
    # CPU time of this process: the machine's other load does not count.
    start = time.process_time()
    read_all(paths)
    return (time.process_time() - start) * 1000.0

read_all(absolute)
if guarded:
    import runguards, writetripwire
    runguards.install_tripwire([project], project, [sandbox])
    os.chdir(sandbox)
    guards = runguards.BuildGuards(project, os.path.join(figs, "plot.py"), sandbox, sandbox_cwd=True)
    guards.install()
    writetripwire.arm(True)
    out = {"absolute": timed(absolute), "relative": timed(relative)}
    writetripwire.arm(False)
    guards.stop()
    guards.uninstall()
    rep = guards.observer.report()
    assert rep["truncated"] and len(rep["files"]) == 256
else:
    os.chdir(figs)
    out = {"absolute": timed(absolute), "relative": timed(relative)}
print(json.dumps(out))
"""


def child(layout, guarded):
    code = CHILD % dict(layout, worker=WORKER, guarded=guarded)
    proc = subprocess.run([sys.executable, "-B", "-c", code], capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def main():
    files = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    base = tempfile.mkdtemp(prefix="guards-bench-")
    try:
        layout = {"project": os.path.join(base, "proj"), "sandbox": os.path.join(base, "sandbox")}
        layout["figs"] = os.path.join(layout["project"], "figs")
        os.makedirs(os.path.join(layout["figs"], "data"))
        os.makedirs(layout["sandbox"])
        for i in range(files):
            with open(os.path.join(layout["figs"], "data", "f%05d.csv" % i), "w") as f:
                f.write("1,2,3\n4,5,6\n")
        plain, guarded = [], []
        for _ in range(rounds):
            plain.append(child(layout, False))
            guarded.append(child(layout, True))
    finally:
        shutil.rmtree(base, ignore_errors=True)

    def best(samples, key):
        return min(s[key] for s in samples), statistics.median(s[key] for s in samples)

    (pa, pam), (ga, gam) = best(plain, "absolute"), best(guarded, "absolute")
    (pr, prm), (gr, grm) = best(plain, "relative"), best(guarded, "relative")
    print("run guards, %d small files, processor time of the read loop, best (median) of %d alternating rounds"
          " (%s %s)" % (files, rounds, sys.executable, sys.version.split()[0]))
    print("anchor  unguarded absolute reads   %7.1f ms (%7.1f)" % (pa, pam))
    print("        guarded   absolute reads   %7.1f ms (%7.1f)  %+.1f%%, goal < +10%%: %s"
          % (ga, gam, 100.0 * (ga / pa - 1), "met" if ga < pa * 1.1 else "NOT met"))
    print("        unguarded relative reads   %7.1f ms (%7.1f)  run from the script folder" % (pr, prm))
    print("        guarded   relative reads   %7.1f ms (%7.1f)  %+.1f%%, run from the sandbox: each read is rescued"
          " by the fallback" % (gr, grm, 100.0 * (gr / pr - 1)))


if __name__ == "__main__":
    main()
