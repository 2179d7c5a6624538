"""The JSON form of a syntax tree, printed by the interpreter that parsed it.

The engine reads this form (its reader documents it) so that its one
analysis runs on trees of any Python version. Standard library only; runs
on Python 3.6 and later.

    tree_to_json(tree)  -> a JSON-ready value
    dumps(tree)         -> compact JSON text
    python astjson.py FILE  prints the form of the file's tree, or
                            {"error": {"type", "msg", "lineno"}} with status 1
"""
import ast
import json
import math
import sys

_DEPTH_LIMIT = 4000


def _float(x):
    if math.isnan(x):
        return {"_const": "float", "value": "nan"}
    if math.isinf(x):
        return {"_const": "float", "value": "inf" if x > 0 else "-inf"}
    return x


def _int(v):
    if -(2 ** 63) <= v < 2 ** 63:
        return v
    try:
        return {"_const": "int", "value": str(v)}
    except ValueError:  # more digits than int/str conversion allows
        return {"_const": "int", "hex": hex(v)}


def _str(s):
    try:
        s.encode("utf-8")
        return s
    except UnicodeEncodeError:  # lone surrogates
        return {"_const": "str", "code_points": [ord(c) for c in s]}


def constant_to_json(v):
    if v is None or v is True or v is False:
        return v
    if v is Ellipsis:
        return {"_const": "Ellipsis"}
    if isinstance(v, int):
        return _int(v)
    if isinstance(v, float):
        return _float(v)
    if isinstance(v, complex):
        return {"_const": "complex", "real": _float(v.real), "imag": _float(v.imag)}
    if isinstance(v, str):
        return _str(v)
    if isinstance(v, bytes):
        return {"_const": "bytes", "hex": v.hex()}
    raise ValueError("unsupported constant of type %s" % type(v).__name__)


# The fields that hold a constant, by node class (old classes included).
_CONSTANT_FIELDS = {"Constant": "value", "MatchSingleton": "value", "Num": "n", "Str": "s",
                    "Bytes": "s", "NameConstant": "value"}


def _value(v, depth):
    if isinstance(v, ast.AST):
        return tree_to_json(v, depth + 1)
    if isinstance(v, list):
        return [_value(x, depth) for x in v]
    if isinstance(v, str):
        return _str(v)
    return v  # identifiers' None, int fields


def tree_to_json(node, depth=0):
    if depth > _DEPTH_LIMIT:
        raise ValueError("tree nested too deeply")
    cls = type(node).__name__
    constant_field = _CONSTANT_FIELDS.get(cls)
    out = {"_type": cls}
    for name in node._fields:
        if not hasattr(node, name):
            continue
        value = getattr(node, name)
        out[name] = constant_to_json(value) if name == constant_field else _value(value, depth)
    for name in getattr(node, "_attributes", ()):
        value = getattr(node, name, None)
        if value is not None:
            out[name] = value
    return out


def dumps(tree):
    return json.dumps(tree_to_json(tree), separators=(",", ":"), allow_nan=False)


def main(argv):
    with open(argv[1], "rb") as f:
        src = f.read()
    try:
        tree = ast.parse(src)
    except SyntaxError as e:
        print(json.dumps({"error": {"type": type(e).__name__, "msg": e.msg, "lineno": e.lineno}}))
        return 1
    except (ValueError, RecursionError, MemoryError) as e:
        print(json.dumps({"error": {"type": type(e).__name__, "msg": str(e), "lineno": None}}))
        return 1
    sys.stdout.write(dumps(tree) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
