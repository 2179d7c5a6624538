#!/usr/bin/env python3
"""What the environment decision and the pre-run gate add to a new worker
start (build/prerungate-bench), for a project whose chosen venv (Debian's
python3, seeing Debian's packages through a path line of a .pth file) lacks
one package the script imports, so the gate answers the offer:
  - warm: the interpreter's facts cached (as after the pool's prefetch):
    the decision (a no-op for a user's own choice) and the gate's joint plan;
  - cold: the facts and probe caches emptied first (the facts probe, one
    child of the interpreter, and the static index included).
The anchor, from the same run: a bare start of the same interpreter that
imports matplotlib.pyplot, which every worker start pays anyway.
    bench/prerun_gate.py [BUILD_DIR] [ROUNDS]
Goal: a warm decision adds under 1 ms to a worker start (warm_decide_ms)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = sys.argv[2] if len(sys.argv) > 2 else "20"
root = tempfile.mkdtemp(prefix="quorvel-gate-bench-")
try:
    proj = os.path.join(root, "proj")
    os.makedirs(proj)
    with open(os.path.join(proj, "fig.py"), "w") as f:
        f.write("import seaborn\nimport numpy as np\nimport matplotlib.pyplot as plt\n\n\ndef main():\n"
                "    plt.plot(np.arange(3))\n")
    venv = os.path.join(proj, ".venv")
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", venv], check=True)
    with open(os.path.join(venv, "lib", "python3.11", "site-packages", "debian.pth"), "w") as f:
        f.write("/usr/lib/python3/dist-packages\n")
    config = os.path.join(root, "config")
    os.makedirs(config)
    record = {"automatic": False, "trigger": "user_selected", "module": "", "python_relative": ".venv/bin/python"}
    with open(os.path.join(config, "config.json"), "w") as f:
        json.dump({"projects": {proj: {"environment": record}}}, f)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    env.update({"QUORVEL_CONFIG_DIR": config, "QUORVEL_DATA_DIR": os.path.join(root, "data"), "HOME": root,
                "PATH": "/usr/local/bin:/usr/bin:/bin"})
    env.pop("QUORVEL_WORKER_PYTHON", None)
    out = subprocess.run([os.path.join(build, "prerungate-bench"), proj, "fig.py", rounds], env=env,
                         capture_output=True, text=True, check=True).stdout
    r = json.loads(out.strip().splitlines()[-1])
    print("gate answered: %s (plan status)" % r["gate"])
    print("decision + gate, warm: %.2f ms (decision %.2f ms, gate %.2f ms)" %
          (r["warm_ms"], r["warm_decide_ms"], r["warm_gate_ms"]))
    print("decision + gate, cold: %.2f ms" % r["cold_ms"])
    print("anchor, bare interpreter start importing matplotlib.pyplot: %.2f ms" % r["bare_start_ms"])
finally:
    shutil.rmtree(root, ignore_errors=True)
