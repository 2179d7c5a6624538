"""Reference side of the value tests: for each JSON request on standard
input, what CPython gives, as a JSON string or null when it raises.
Requests: {"eval": SRC} -> repr(ast.literal_eval(SRC));
{"percent": FMT, "args": SRC} -> FMT % literal_eval(SRC);
{"format": FMT, "args": SRC, "kwargs": SRC} -> FMT.format(*args, **kwargs)."""
import ast
import json
import sys

for line in sys.stdin.read().splitlines():
    req = json.loads(line)
    try:
        if "eval" in req:
            out = repr(ast.literal_eval(req["eval"]))
        elif "percent" in req:
            out = req["percent"] % ast.literal_eval(req["args"])
        else:
            out = req["format"].format(*ast.literal_eval(req["args"]), **ast.literal_eval(req["kwargs"]))
    except Exception:
        out = None
    print(json.dumps(out))
