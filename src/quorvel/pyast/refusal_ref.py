"""Reference side of the refusal table: for each JSON-quoted source text on
standard input, CPython's verdict as "OK" or "CLASS|MESSAGE|LINE"."""
import ast
import json
import sys

for line in sys.stdin.read().splitlines():
    src = json.loads(line)
    try:
        ast.parse(src)
        print("OK")
    except SyntaxError as e:
        print("%s|%s|%s" % (type(e).__name__, e.msg, e.lineno))
    except (ValueError, RecursionError, MemoryError) as e:
        print("%s|%s|0" % (type(e).__name__, e))
