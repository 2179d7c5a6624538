"""A PEP 503 package index on 127.0.0.1 for the browser suites (the e2e
suites' wheelhouse: Debian's matplotlib and numpy as wheels, and small
toy packages made here). Prints the index address, then serves until its
standard input closes."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import wheelhouse  # noqa: E402


def main():
    toys = tempfile.mkdtemp(prefix="quorvel-toy-wheels-")
    index = wheelhouse.PackageIndex(wheelhouse.debian_wheels(wheelhouse.wheel_cache()))
    for name in sys.argv[1:]:
        index.add(wheelhouse.toy_wheel(toys, name, "1.0", body="VALUE = %r\n" % (name + "-1.0")))
    print(index.url, flush=True)
    sys.stdin.read()
    index.stop()


if __name__ == "__main__":
    main()
