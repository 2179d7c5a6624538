"""A stand-in worker for the supervisor's tests: speaks worker protocol v1
on its standard streams and misbehaves on request.

The handshake behaviour comes from the command line (--handshake ok, hang,
garbage, blank-then-ok, exit); every later request's payload may carry
"fake": {"action": ...} to choose what happens to it.
"""

import json
import os
import sys
import time


def write(obj_or_text):
    text = obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text, ensure_ascii=False)
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def reply(req, **fields):
    out = {"request_id": req.get("request_id"), "protocol_version": 1, "ok": True,
           "worker_generation": req.get("worker_generation"), "render_revision": req.get("render_revision")}
    out.update(fields)
    return out


def main():
    args = sys.argv[1:]
    handshake = args[args.index("--handshake") + 1] if "--handshake" in args else "ok"
    if "--print-env" in args:
        name = args[args.index("--print-env") + 1]
    else:
        name = None
    first = True
    for raw in sys.stdin:
        line = raw.rstrip("\n")
        req = json.loads(line)
        if first:
            first = False
            sys.stderr.write("HANDSHAKE " + line + "\n")
            sys.stderr.flush()
            if handshake == "hang":
                time.sleep(3600)
            if handshake == "garbage":
                write("not json at all")
                continue
            if handshake == "exit":
                sys.exit(3)
            if handshake == "blank-then-ok":
                write("   ")
            write(reply(req, envelope=line))
            continue
        if req.get("cmd") == "shutdown":
            if "--ignore-shutdown" in args:
                continue
            sys.exit(0)
        fake = req.get("payload", {}).get("fake", {})
        action = fake.get("action", "echo")
        if action == "echo":
            extra = {"envelope": line, "pid": os.getpid(), "cwd": os.getcwd()}
            if name:
                extra["env_value"] = os.environ.get(name)
            write(reply(req, **extra))
        elif action == "sleep":
            time.sleep(fake.get("seconds", 3600))
            write(reply(req, envelope=line))
        elif action == "grow_log":
            # Silent on stdout, but the log grows: alive.
            end = time.time() + fake.get("seconds", 3600)
            while time.time() < end:
                sys.stderr.write("progress\n")
                sys.stderr.flush()
                time.sleep(fake.get("every", 0.2))
            write(reply(req, envelope=line))
        elif action == "die":
            sys.exit(fake.get("code", 7))
        elif action == "close_stdout":
            os.close(1)
            time.sleep(3600)
        elif action == "garbage":
            write("garbage " + "x" * 500)
        elif action == "wrong_id":
            write(reply(dict(req, request_id="r-other")))
        elif action == "no_id":
            write({"protocol_version": 1, "ok": True})
        elif action == "array":
            write("[1, 2]")
        elif action == "version":
            out = reply(req)
            write(json.dumps(out)[:-1] + ", \"protocol_version\": " + fake["text"] + "}")
        elif action == "error":
            write({"request_id": req["request_id"], "protocol_version": 1, "ok": False, "error": fake["error"]})
        elif action == "extra_line":
            write(reply(req, envelope=line))
            write(reply(req, envelope=line))
        elif action == "fields":
            write(reply(req, descriptors=[1], canonical_patch_hash="sha256:worker", ok=True))
        else:
            write(reply(req))


if __name__ == "__main__":
    main()
