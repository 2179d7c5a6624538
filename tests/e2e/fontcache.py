"""matplotlib's font list for the suites' fresh data folders.

Every end-to-end test gets a new, empty data folder, and the engine gives
its workers a matplotlib folder inside it, so the first worker of every test
(and every one started beside it) scanned the machine's fonts and wrote the
list there: about half a second of CPU each, some two hundred times a run.
`python3 fontcache.py FOLDER` (a ctest fixture, at the start of every run)
builds that list once, into FOLDER, with a home folder of its own that
holds no fonts; `seed(data_dir)` copies it into a test's data folder before
the engine starts. The list is the one the worker would have written
itself (the test's home holds no fonts either); a font a test adds later is
left out of both, as for any user whose list exists. Without FOLDER (a suite
run on its own) nothing is seeded and the workers build the list as before."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

BUILD_DIR = os.environ.get("QUORVEL_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build")
FOLDER = os.path.join(BUILD_DIR, "test-font-cache")


def build(folder, python=sys.executable):
    """Builds the font list into `folder` (replaced whole). A failure leaves
    no folder, so that the suites run as without one."""
    shutil.rmtree(folder, ignore_errors=True)
    parent = os.path.dirname(os.path.abspath(folder))
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".font-cache-", dir=parent)
    try:
        home = os.path.join(work, "home")
        cache = os.path.join(work, "cache")
        os.makedirs(home)
        os.makedirs(cache)
        env = dict(os.environ, HOME=home, MPLCONFIGDIR=cache, MPLBACKEND="Agg")
        for k in ("XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            env.pop(k, None)
        r = subprocess.run([python, "-B", "-c", "import matplotlib.font_manager"], env=env, timeout=300)
        if r.returncode != 0 or not glob.glob(os.path.join(cache, "fontlist-*.json")):
            print("fontcache: no font list built; the suites build their own", file=sys.stderr)
            return False
        os.rename(cache, folder)
        return True
    finally:
        shutil.rmtree(work, ignore_errors=True)


def seed(data_dir):
    """Copies the built font list into the matplotlib folder the engine
    gives its workers in `data_dir` (nothing when none was built)."""
    lists = glob.glob(os.path.join(FOLDER, "fontlist-*.json"))
    if not lists:
        return
    cache = os.path.join(data_dir, "cache", "mpl")
    os.makedirs(cache, mode=0o700, exist_ok=True)
    for path in lists:
        shutil.copyfile(path, os.path.join(cache, os.path.basename(path)))


if __name__ == "__main__":
    # Never a failure: the suites that need the fixture run without the list.
    try:
        build(sys.argv[1] if len(sys.argv) > 1 else FOLDER)
    except Exception as e:  # noqa: BLE001
        print("fontcache: %s; the suites build their own" % e, file=sys.stderr)
