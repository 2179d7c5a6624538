#!/usr/bin/python3
"""A stand-in for the `codex` coding agent, put first on the engine's PATH
by the browser suite: it answers its version and sign-in status, and with
`exec` starts the fix-mode relay named by its `-c mcp_servers.quorvel_fix.*`
options and plays a scripted repair through it, one card of each kind and
four command cards, then finishes. What the tools answered goes to record.json beside it."""
import json
import os
import subprocess
import sys
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
if args[:1] == ["--version"]:
    print("codex-cli 0.166.0")
    sys.exit(0)
if args[:2] == ["login", "status"]:
    print("Logged in using ChatGPT")
    sys.exit(0)
if args[:1] != ["exec"]:
    sys.exit(3)
settings = {}
for i, a in enumerate(args):
    if a == "-c" and i + 1 < len(args) and "=" in args[i + 1]:
        k, v = args[i + 1].split("=", 1)
        settings[k] = tomllib.loads("v = " + v)["v"]
key = "mcp_servers.quorvel_fix."
env = {k: os.environ[k] for k in ("PATH", "HOME", "QUORVEL_DATA_DIR", "QUORVEL_CONFIG_DIR") if k in os.environ}
for name in settings[key + "env_vars"]:
    env[name] = os.environ[name]
relay = subprocess.Popen([settings[key + "command"], *settings[key + "args"]], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, env=env)
ids = iter(range(1, 1000))
record = {}


def rpc(method, params=None):
    msg = {"jsonrpc": "2.0", "id": next(ids), "method": method, "params": params or {}}
    relay.stdin.write((json.dumps(msg) + "\n").encode())
    relay.stdin.flush()
    return json.loads(relay.stdout.readline())


def tool(name, arguments, key=None):
    r = rpc("tools/call", {"name": name, "arguments": arguments})["result"]
    record[key or name] = [r["content"][0]["text"], r["isError"]]
    with open(os.path.join(HERE, "record.json"), "w") as f:
        json.dump(record, f)


rpc("initialize", {"protocolVersion": "2025-06-18"})
relay.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
rpc("tools/list")
tool("propose_fix", {"summary": "Install the missing module.", "details": "It is imported on line 1.",
                     "packages": ["colorcet"]})
# Three commands the user turns down: one outside the sandbox, one that
# deletes recursively with a long argument, one the card cannot show whole.
tool("run_command", {"argv": ["perl", "-e", "system('rm -rf ~')"], "outside_sandbox": True,
                     "reason": "Perl must clear its own cache folder."}, "run_command_outside")
tool("run_command", {"argv": ["find", "build", "-name", "quorvel_" + "a" * 300 + ".tmp", "-delete"]},
     "run_command_delete")
# And one whose code the card masks as a secret.
tool("run_command", {"argv": ["python3", "-c", 'token = "print(1)"; exec(token)']}, "run_command_hidden")
# And one whose file name turns round what follows it on a page.
tool("run_command", {"argv": ["cat", "notes\u202etxt.exe"]}, "run_command_invisible")
tool("ask_user", {"question": "Which data file does the script read?",
                  "options": [{"id": "a", "label": "data.csv"}, {"id": "b", "label": "old.csv"}], "allow_other": True})
tool("pick_file", {"purpose": "The folder with the data", "kind": "dir"})
tool("prepare_diagnostics", {"summary": "The module is missing everywhere."})
tool("finish", {"outcome": "not_fixed", "summary": "The module does not exist anywhere."})
relay.stdin.close()
relay.wait()
