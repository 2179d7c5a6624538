"""Reference side of the differential test: CPython's own trees.

With --unparse, "OK TEXT" holds json.dumps(ast.unparse(tree)) instead.

Reads file paths (one a line) from standard input and prints, for each,
"=== PATH" and then "OK DUMP" or "ERR CLASS|MESSAGE|LINE". The positions of
f-string parts (literal pieces, FormattedValue nodes, the JoinedStr of a
format spec) are set to -1: 3.11 gives them the whole string's span where
newer versions give their own, so the comparison leaves them out.
The positions of a bare tuple in a replacement field are given as newer
versions give them.
"""
import ast
import json
import sys


def mask(tree, lines):
    for node in ast.walk(tree):
        # 3.11 parses a replacement field's expression inside parentheses
        # put where the braces are, so a bare tuple there spans the braces;
        # newer versions give the tuple its own span.
        if isinstance(node, ast.FormattedValue) and isinstance(node.value, ast.Tuple):
            t = node.value
            line = lines[t.lineno - 1] if 0 < t.lineno <= len(lines) else b""
            if line[t.col_offset:t.col_offset + 1] == b"{":
                t.col_offset += 1
                t.end_col_offset -= 1
        if isinstance(node, ast.JoinedStr):
            for part in node.values:
                part.lineno = part.col_offset = part.end_lineno = part.end_col_offset = -1
        if isinstance(node, ast.FormattedValue) and node.format_spec is not None:
            spec = node.format_spec
            spec.lineno = spec.col_offset = spec.end_lineno = spec.end_col_offset = -1


def main():
    out = sys.stdout
    unparse = "--unparse" in sys.argv
    for path in sys.stdin.read().splitlines():
        out.write("=== %s\n" % path)
        with open(path, "rb") as f:
            src = f.read()
        try:
            tree = ast.parse(src)
        except SyntaxError as e:
            out.write("ERR %s|%s|%s\n" % (type(e).__name__, e.msg, e.lineno))
            continue
        except (ValueError, RecursionError, MemoryError) as e:
            out.write("ERR %s|%s|0\n" % (type(e).__name__, e))
            continue
        if unparse:
            try:
                out.write("OK " + json.dumps(ast.unparse(tree)) + "\n")
            except ValueError as e:
                out.write("ERR ValueError|%s|0\n" % e)
            continue
        mask(tree, src.replace(b'\r\n', b'\n').split(b'\n'))
        out.write("OK " + ast.dump(tree, include_attributes=True) + "\n")


if __name__ == "__main__":
    main()
