#!/usr/bin/env python3
"""A cold MCP edit, as an AI editor makes it: `quorvel-cli mcp` started,
initialize, open a figure script, change a line's width
(quorvel_apply_overrides, full answer with the preview SVG): timed to the
preview's arrival (the server's end after it is printed on its own).
The anchor, from the same run, is what the user would run instead:
re-running the edited script (the same script with that line width
written in) with the interpreter the server's worker used. Rounds
alternate, one cold edit then one re-run; every server is a new process
on the same data folder (as on a user's machine after the first), so
what the engine recorded there before is in force; one server ran before
the rounds. Medians of wall time, process start included on both sides.

Usage: bench/mcp_cold_edit_bench.py [BUILD_DIR] [ROUNDS]
Goal: the cold edit within 1.2x the re-run."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9

SCRIPT = '''import numpy as np
import matplotlib.pyplot as plt


def main():
    x = np.linspace(0, 10, 200)
    fig, ax = plt.subplots(figsize=(5, 3.5))
    ax.plot(x, np.sin(x), label="sin"{width})
    ax.plot(x, np.cos(x), label="cos")
    ax.set_xlabel("time")
    ax.set_ylabel("value")
    ax.legend()
    fig.savefig("edit.pdf")


if __name__ == "__main__":
    main()
'''


def line_gid(manifest):
    for el in manifest.get("elements", []):
        if el.get("role") == "line" and any(e.get("prop") == "linewidth" for e in el.get("editable", [])):
            return el["gid"]
    raise SystemExit("no line with a width in the manifest")


def cold_edit(cmd, env, cwd, script, gid=None):
    """One server from its start to the preview of the edit, then to its
    end; gives (seconds to the preview, seconds to the end, line gid, the
    open's structured content)."""
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)

    def send(obj):
        p.stdin.write((json.dumps(obj) + "\n").encode())
        p.stdin.flush()

    def answer():
        return json.loads(p.stdout.readline())

    send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
          "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench"}}})
    answer()
    send({"jsonrpc": "2.0", "method": "notifications/initialized"})
    send({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
          "params": {"name": "quorvel_open_figure", "arguments": {"script_path": script}}})
    opened = answer()["result"]
    assert not opened.get("isError"), opened
    sc = opened["structuredContent"]
    gid = gid or line_gid(sc["manifest"])
    send({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
          "params": {"name": "quorvel_apply_overrides",
                     "arguments": {"session_id": sc["session_id"],
                                   "patches": [{"gid": gid, "prop": "linewidth", "value": 3.5}]}}})
    applied = answer()["result"]
    assert not applied.get("isError"), applied
    previewed = time.perf_counter() - t0
    assert "<svg" in json.dumps(applied["structuredContent"]), "no preview in the answer"
    p.stdin.close()
    p.wait()
    return previewed, time.perf_counter() - t0, gid, sc


def interpreter_of(opened):
    """The interpreter the worker ran, as the open reports it."""
    text = json.dumps(opened)
    for key in ("interpreter", "python"):
        stack = [opened]
        while stack:
            v = stack.pop()
            if isinstance(v, dict):
                if isinstance(v.get(key), str) and os.path.isabs(v[key]) and os.path.exists(v[key]):
                    return v[key]
                stack.extend(v.values())
            elif isinstance(v, list):
                stack.extend(v)
    del text
    return None


def main():
    root = tempfile.mkdtemp(prefix="qv-mcp-cold-edit-")
    try:
        figs = os.path.join(root, "figs")
        os.makedirs(figs)
        script = os.path.join(figs, "edit.py")
        with open(script, "w") as f:
            f.write(SCRIPT.format(width=""))
        with open(os.path.join(figs, "edit.pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n")
        with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
            json.dump({"scripts": {"edit.py": {"entry": "main", "cost": "light", "stems": ["edit"]}}}, f)
        edited_dir = os.path.join(root, "edited")
        os.makedirs(edited_dir)
        edited = os.path.join(edited_dir, "edit.py")
        with open(edited, "w") as f:
            f.write(SCRIPT.format(width=", linewidth=3.5"))
        home = os.path.join(root, "home")
        os.makedirs(home)
        env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "c"), QUORVEL_DATA_DIR=os.path.join(root, "d"),
                   HOME=home, QUORVEL_NO_UPDATE_CHECK="1", QUORVEL_NO_JOURNAL_SYNC="1", MPLBACKEND="Agg",
                   QUORVEL_MCP_ROOTS=figs, QUORVEL_ZUDIRUZ=os.environ.get("QUORVEL_ZUDIRUZ", "0"))
        cmd = [os.path.join(build, "quorvel-cli"), "mcp"]
        first, _, gid, opened = cold_edit(cmd, env, figs, script)
        python = interpreter_of(opened) or "/usr/bin/python3"
        run_env = dict(os.environ, MPLBACKEND="Agg", HOME=home)
        ours, ends, anchor = [], [], []
        for _ in range(rounds):
            previewed, ended, _, _ = cold_edit(cmd, env, figs, script, gid)
            ours.append(previewed)
            ends.append(ended - previewed)
            t0 = time.perf_counter()
            subprocess.run([python, edited], cwd=edited_dir, env=run_env, check=True, stdout=subprocess.DEVNULL)
            anchor.append(time.perf_counter() - t0)
        o, a = statistics.median(ours), statistics.median(anchor)
        print("first server on an empty data folder, to the preview: %.1f ms" % (first * 1e3))
        print("server end after the preview (input closed, worker stopped): median %.1f ms" % (statistics.median(ends) * 1e3))
        print("cold MCP edit median %.1f ms (%.1f..%.1f)   re-run of the edited script (%s) median %.1f ms "
              "(%.1f..%.1f)   %.2fx (goal 1.2x)"
              % (o * 1e3, min(ours) * 1e3, max(ours) * 1e3, python, a * 1e3, min(anchor) * 1e3, max(anchor) * 1e3,
                 o / a))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
