"""The temporary folder of a ctest run, made before its first test and
removed after its last.

Every test of a ctest run gets the folder quorvel-tests-<build>-<pid of the
ctest run> as TMPDIR (tests/CMakeLists.txt). Every test requires the
fixture quorvel_tmp, so that these two steps frame any run:
  tmp_leftovers.py setup BUILD    makes the folder (0700), and removes the
                                  folders of earlier runs of this build whose
                                  ctest is gone (and its empty folder of the
                                  former per-build form)
  tmp_leftovers.py cleanup BUILD  fails on every name left in the folder,
                                  with a few of the files inside it to tell
                                  which test made it, then removes the folder
The folder is new for each run, so whatever is in it at the end is this
run's: a test that was killed at its time limit leaves nothing either."""
import os
import re
import shutil
import stat
import sys

RUN_NAME = re.compile(r"^quorvel-tests-([0-9a-f]{12})(?:-([0-9]+))?$")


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


def pid_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        return False
    return False


def remove(path):
    def writable(func, p, _):
        # A test may leave a folder without write permission.
        try:
            os.chmod(os.path.dirname(p), 0o700)
            os.chmod(p, 0o700)
        except OSError:
            pass
        func(p)

    shutil.rmtree(path, onerror=writable)


def own_folder(path):
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.getuid()


def setup(folder, build):
    parent = os.path.dirname(folder)
    for name in os.listdir(parent):
        m = RUN_NAME.match(name)
        path = os.path.join(parent, name)
        if not m or m.group(1) != build or path == folder or not own_folder(path):
            continue
        if m.group(2) is None:
            try:
                os.rmdir(path)  # the former per-build folder, once empty
            except OSError:
                pass
        elif pid_gone(int(m.group(2))):
            print("removing the folder of an ended run: %s" % path)
            remove(path)
    # Not listable by other accounts, but passable: tests that run a worker
    # as another user (nobody) hand it a folder of their own inside.
    os.makedirs(folder, mode=0o711, exist_ok=True)
    os.chmod(folder, 0o711)
    print("temporary folder of this run: %s" % folder)
    return 0


def cleanup(folder):
    try:
        left = sorted(os.listdir(folder))
    except FileNotFoundError:
        left = []
    status = 0
    if left:
        print("%d entries left in %s by the tests of this run:" % (len(left), folder))
        for name in left:
            print("  " + name)
            for path in sample(os.path.join(folder, name)):
                print("      " + os.path.relpath(path, folder))
        status = 1
    else:
        print("nothing left in %s" % folder)
    if os.path.isdir(folder):
        remove(folder)
    return status


def main():
    step, build = sys.argv[1], sys.argv[2]
    folder = os.environ["TMPDIR"].rstrip("/")
    m = RUN_NAME.match(os.path.basename(folder))
    if not m or m.group(1) != build or m.group(2) is None:
        print("TMPDIR is not a run folder of this build: %s" % folder)
        return 1
    return setup(folder, build) if step == "setup" else cleanup(folder)


if __name__ == "__main__":
    sys.exit(main())
