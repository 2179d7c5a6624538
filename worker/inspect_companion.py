"""Companion inspection program, run inside a project's own interpreter.

The engine starts it as ``python -I -B inspect_companion.py COMPANION_DIR
SCRIPT FIGURES_DIR`` when its own parser refuses a script (the script may use
syntax newer than the engine's parser knows). It reads and parses the script
with this interpreter's own rules and ``ast`` module and prints one JSON
object on standard output:

- ``info``, ``problem``, ``parser``, ``entry_candidates``, ``parser_version``
  (this interpreter's version), and
- ``tree``: the script's syntax tree when this interpreter accepts it; the
  engine runs its one analysis on that tree.

When reading or parsing fails here too, ``problem`` holds the problem record
and there is no tree. The user's script is never imported or run.

The tree is in the JSON form that ``astjson`` (beside this program in
COMPANION_DIR) writes and the engine's reader documents.

Standard library only.
"""

import ast
import io
import json
import sys
import tokenize


def _version():
    v = sys.version_info
    return "{}.{}.{}".format(v[0], v[1], v[2])


def _problem(kind, detail, **extra):
    record = {"kind": kind, "detail": str(detail)[:200]}
    record.update(extra)
    return record


def inspect(path):
    result = {"info": None, "problem": None, "parser": None, "entry_candidates": None,
              "parser_version": _version()}
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as exc:
        result["problem"] = _problem("io_error", exc)
        return result
    try:
        encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
    except SyntaxError as exc:
        # An unknown codec is named by its declaration; any other refusal here
        # is an invalid declaration, which names no encoding.
        message = str(exc)
        name = message.rsplit(": ", 1)[-1] if message.startswith("unknown encoding") else None
        result["problem"] = _problem("decode_error", exc, encoding=name)
        return result
    try:
        text = data.decode(encoding)
    except (UnicodeDecodeError, LookupError) as exc:
        result["problem"] = _problem("decode_error", exc, encoding=encoding)
        return result
    if text.startswith("\ufeff"):
        text = text[1:]
    try:
        tree = ast.parse(text)
    except SyntaxError as exc:
        result["problem"] = _problem("syntax_error", exc.msg, lineno=exc.lineno, parser="host",
                                     parser_version=_version())
        return result
    except ValueError as exc:
        result["problem"] = _problem("syntax_error", exc, lineno=None, parser="host",
                                     parser_version=_version())
        return result
    import astjson

    result["parser"] = "host"
    result["tree"] = astjson.tree_to_json(tree)
    return result


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: inspect_companion.py COMPANION_DIR SCRIPT FIGURES_DIR\n")
        return 2
    # -I leaves this folder off the module path: the helpers are found by argument.
    sys.path.insert(0, argv[1])
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 20000))
    try:
        result = inspect(argv[2])
    except (ValueError, RecursionError, MemoryError) as exc:
        # A tree too deep to print: the engine records this as the target's failure.
        sys.stderr.write("tree: {}\n".format(exc))
        return 1
    text = json.dumps(result, ensure_ascii=False, allow_nan=False)
    sys.stdout.buffer.write(text.encode("utf-8"))
    sys.stdout.buffer.write(b"\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
