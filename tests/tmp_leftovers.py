"""What the tests of a run left in their temporary folder.

Every test of a ctest run gets a temporary folder of the build's own as
TMPDIR (tests/CMakeLists.txt); when ctest reads the tests it writes the
names the folder holds then into a file. Run last, with the same TMPDIR,
this compares the folder's names with that list and fails on each new one,
with a few of the files inside it to tell which test made it; a folder
left empty is removed:
  tmp_leftovers.py BEFORE_LIST"""
import os
import sys


def names(folder):
    try:
        return set(os.listdir(folder))
    except FileNotFoundError:
        return set()


def sample(path, limit=8):
    if not os.path.isdir(path) or os.path.islink(path):
        return [path]
    found = []
    for top, dirs, files in os.walk(path):
        dirs.sort()
        for name in sorted(files):
            found.append(os.path.join(top, name))
            if len(found) >= limit:
                return found
    return found or [path + " (empty folders only)"]


def main():
    folder, before_list = os.environ["TMPDIR"], sys.argv[1]
    try:
        with open(before_list, encoding="utf-8") as f:
            before = {line.rstrip("\n") for line in f if line.strip()}
    except FileNotFoundError:
        before = set()
    now = names(folder)
    left = sorted(now - before)
    if not left:
        print("nothing left in %s" % folder)
        if not now:
            try:
                os.rmdir(folder)
            except OSError:
                pass  # another run of this build uses it now
        return 0
    print("%d entries left in %s by the tests of this run:" % (len(left), folder))
    for name in left:
        print("  " + name)
        for path in sample(os.path.join(folder, name)):
            print("      " + os.path.relpath(path, folder))
    return 1


if __name__ == "__main__":
    sys.exit(main())
