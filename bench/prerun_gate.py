#!/usr/bin/env python3
"""What the environment decision and the pre-run gate add to a new worker
start (build/prerungate-bench), for one project per kind of interpreter
decision:
  - the user's choice: the project's venv (Debian's python3, seeing Debian's
    packages through a path line of a .pth file), chosen by the user; the
    decision is a no-op;
  - the managed environment: a managed generation of Debian's python3,
    recorded as dependency repair records it (not machine-chosen);
  - a detected venv: the same venv recorded by detection (auto_detected),
    so detection runs at every start (with a script the venv can run: one
    it cannot run makes detection void the record);
  - the built-in runtime: no record (machine-chosen), detection runs.
Each with a script that lacks one package (seaborn, so the gate answers the
offer) and, for the machine-chosen ones, one that lacks nothing:
  - warm: the interpreter's facts cached (as after the pool's prefetch):
    the decision and the gate's joint plan;
  - cold: the facts and probe caches emptied first (the facts probe, one
    child of the interpreter, and the static index included).
The anchor, from the same run: a bare start of the same interpreter that
imports matplotlib.pyplot, which every worker start pays anyway.

Second part, through the real engine: the warm one-patch render of project
A's live worker, alone (anchor) and while project B's first render runs its
cold decision (an import of a name no probe has seen, so detection probes
the machine's candidate interpreters); B is a new project each round.
    bench/prerun_gate.py [BUILD_DIR] [ROUNDS]
Goal: a warm decision adds under 1 ms to a worker start (warm_decide_ms)."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from benchprogram import bench_program

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = sys.argv[2] if len(sys.argv) > 2 else "20"
root = tempfile.mkdtemp(prefix="quorvel-gate-bench-")
LACKS = "import seaborn\nimport numpy as np\nimport matplotlib.pyplot as plt\n\n\ndef main():\n    plt.plot(np.arange(3))\n"
HAS = "import numpy as np\nimport matplotlib.pyplot as plt\n\n\ndef main():\n    plt.plot(np.arange(3))\n"
try:
    config = os.path.join(root, "config")
    os.makedirs(config)
    records = {}
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    env.update({"QUORVEL_CONFIG_DIR": config, "QUORVEL_DATA_DIR": os.path.join(root, "data"), "HOME": root,
                "PATH": "/usr/local/bin:/usr/bin:/bin"})
    env.pop("QUORVEL_WORKER_PYTHON", None)
    env.pop("QUORVEL_ENV_ADOPTION", None)

    def bench_project(name, script, venv_record=None, managed=False):
        proj = os.path.join(root, name)
        os.makedirs(proj)
        with open(os.path.join(proj, "fig.py"), "w") as f:
            f.write(script)
        if venv_record:
            venv = os.path.join(proj, ".venv")
            subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", venv], check=True)
            with open(os.path.join(venv, "lib", "python3.11", "site-packages", "debian.pth"), "w") as f:
                f.write("/usr/lib/python3/dist-packages\n")
            records[proj] = {"environment": dict(venv_record, module="", python_relative=".venv/bin/python")}
            with open(os.path.join(config, "config.json"), "w") as f:
                json.dump({"projects": records}, f)
        argv = [bench_program(build, "prerungate-bench"), proj, "fig.py", rounds] + (["managed"] if managed else [])
        out = subprocess.run(argv, env=env, capture_output=True, text=True, check=True).stdout
        return json.loads(out.strip().splitlines()[-1])

    users = {"automatic": False, "trigger": "user_selected"}
    detected = {"automatic": True, "trigger": "auto_detected"}
    cases = [("user's choice: project venv", "user", LACKS, users, False),
             ("managed environment", "managed", LACKS, None, True),
             ("detected project venv, nothing lacking", "detected-ok", HAS, detected, False),
             ("built-in runtime (machine-chosen)", "builtin", LACKS, None, False),
             ("built-in runtime, nothing lacking", "builtin-ok", HAS, None, False)]
    print("%-40s %9s %9s %9s %9s %9s %9s  %s" % ("decision", "decide", "gate", "warm", "plan", "cold", "anchor",
                                                "gate answer"))
    for label, name, script, record, managed in cases:
        r = bench_project(name, script, record, managed)
        print("%-40s %6.2f ms %6.2f ms %6.2f ms %6.2f ms %6.1f ms %6.1f ms  %s" %
              (label, r["warm_decide_ms"], r["warm_gate_ms"], r["warm_ms"], r["warm_plan_ms"], r["cold_ms"],
               r["bare_start_ms"], r["gate"]))
    print("(decide and gate: warm medians; warm = both; plan = one read-only joint plan alone, warm; cold = both "
          "with every cache emptied; anchor = a bare start of the same interpreter importing matplotlib.pyplot)")

    # Part 2: a warm render of another project while one cold start decides.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
    os.environ["QUORVEL_BUILD_DIR"] = build
    from engine import Engine

    def project(name, imports):
        figs = os.path.join(root, name)
        os.makedirs(figs)
        with open(os.path.join(figs, "fig.py"), "w") as f:
            f.write(imports + "import matplotlib.pyplot as plt\n\n\ndef main():\n    fig, ax = plt.subplots()\n"
                    "    ax.set_title('bench')\n    fig.savefig('fig.pdf')\n")
        with open(os.path.join(figs, "fig.pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n")
        with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
            json.dump({"scripts": {"fig.py": {"entry": "main", "cost": "light", "stems": ["fig"]}}}, f)
        return figs

    env2 = dict(env, QUORVEL_NO_UPDATE_CHECK="1", MPLBACKEND="Agg", QUORVEL_ZUDIRUZ="0", QUORVEL_MAX_ALIVE="8")
    eng = Engine(env2).wait_ready()
    try:
        jar = eng.sign_in()

        def open_project(figs):
            status, opened, _ = eng.json("POST", "/api/projects/open", body={"path": figs}, headers={"Cookie": jar})
            assert status == 200, opened
            return opened["id"]

        def render(pj, patches=()):
            t0 = time.perf_counter()
            status, body, _ = eng.json("POST", "/api/engine/render?pj=" + pj,
                                       body={"id": "fig.pdf", "patches": list(patches)}, headers={"Cookie": jar},
                                       timeout=300)
            return (time.perf_counter() - t0) * 1000.0, status, body

        a = open_project(project("warm", ""))
        _ms, status, first = render(a)
        assert status == 200, first
        gid = next(el["gid"] for el in first["manifest"]["elements"]
                   for e in el.get("editable", []) if e.get("value") == "bench")
        alone, beside, cold = [], [], []
        for i in range(int(rounds)):
            ms, status, _ = render(a, [{"gid": gid, "prop": "text", "value": "a%d" % i}])
            alone.append(ms)
            b = open_project(project("cold%d" % i, "import qvnever%d\n" % i))
            result = {}
            t = threading.Thread(target=lambda: result.update(ms=render(b)[0]))
            t.start()
            time.sleep(0.05)
            ms, status, _ = render(a, [{"gid": gid, "prop": "text", "value": "b%d" % i}])
            beside.append(ms)
            t.join()
            cold.append(result["ms"])
        print("warm render of project A alone (anchor): %.1f ms" % statistics.median(alone))
        print("warm render of project A while B's cold first render decides: %.1f ms" % statistics.median(beside))
        print("B's cold first render (decision, gate and failed run): %.1f ms" % statistics.median(cold))
    finally:
        eng.stop()
finally:
    shutil.rmtree(root, ignore_errors=True)
