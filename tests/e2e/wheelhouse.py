"""Wheels built from Debian's own packages and a PEP 503 package index on
127.0.0.1 that serves them, for suites that install into real
environments. Nothing can be downloaded here, and Debian's matplotlib
(3.6.3) lies outside the range a managed environment needs, so the
matplotlib wheel carries Debian's code (with its pure and compiled
dependencies) relabelled 3.8.0 in its distribution metadata; numpy is
Debian's 1.24.2 as it is. Both are tagged for Debian's python3 (3.11);
`matplotlib.__version__` inside still says 3.6.3."""
import base64
import hashlib
import html
import http.server
import os
import re
import sys
import threading
import time
import zipfile

DIST_PACKAGES = "/usr/lib/python3/dist-packages"
TAG = "cp311-cp311-linux_x86_64"
# What Debian's matplotlib imports, besides numpy.
MATPLOTLIB_TREES = ["matplotlib", "mpl_toolkits", "PIL", "contourpy", "dateutil", "fontTools", "kiwisolver",
                    "pyparsing", "packaging", "cycler.py", "six.py", "pylab.py"]
NUMPY_TREES = ["numpy"]
SKIP_DIRS = {"__pycache__", "tests", "testing_data"}


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (arcname, digest, len(data))


def build_wheel(out_dir, name, version, files, requires=(), tag="py3-none-any"):
    """Writes <name>-<version>-<tag>.whl holding `files` (arcname -> bytes)
    with its metadata; returns its path."""
    os.makedirs(out_dir, exist_ok=True)
    dist = re.sub(r"[-_.]+", "_", name)
    info = "%s-%s.dist-info" % (dist, version)
    path = os.path.join(out_dir, "%s-%s-%s.whl" % (dist, version, tag))
    metadata = "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version)
    metadata += "".join("Requires-Dist: %s\n" % r for r in requires)
    root_is_purelib = "true" if tag == "py3-none-any" else "false"
    wheel = "Wheel-Version: 1.0\nGenerator: quorvel-tests\nRoot-Is-Purelib: %s\nTag: %s\n" % (root_is_purelib, tag)
    entries = dict(files)
    entries[info + "/METADATA"] = metadata.encode()
    entries[info + "/WHEEL"] = wheel.encode()
    record = [_record_line(a, d) for a, d in entries.items()] + [info + "/RECORD,,"]
    # Suites running at once may build the same wheel: each writes its own
    # temporary file, and the last rename wins with the same contents.
    tmp = "%s.%d.part" % (path, os.getpid())
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_STORED) as z:
        for arcname, data in entries.items():
            z.writestr(arcname, data)
        z.writestr(info + "/RECORD", "\n".join(record) + "\n")
    os.replace(tmp, path)
    return path


def _tree_files(trees):
    files = {}
    for top in trees:
        src = os.path.join(DIST_PACKAGES, top)
        if os.path.isfile(src):
            with open(src, "rb") as f:
                files[top] = f.read()
            continue
        for folder, dirs, names in os.walk(src):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
            for n in names:
                if n.endswith(".pyc"):
                    continue
                full = os.path.join(folder, n)
                arc = os.path.relpath(full, DIST_PACKAGES)
                with open(full, "rb") as f:
                    files[arc] = f.read()
    return files


def debian_wheels(out_dir):
    """The adapter set: matplotlib relabelled 3.8.0 and numpy 1.24.2, built
    once per folder."""
    mpl = os.path.join(out_dir, "matplotlib-3.8.0-%s.whl" % TAG)
    npy = os.path.join(out_dir, "numpy-1.24.2-%s.whl" % TAG)
    if not os.path.exists(mpl):
        build_wheel(out_dir, "matplotlib", "3.8.0", _tree_files(MATPLOTLIB_TREES), requires=["numpy>=1.21"], tag=TAG)
    if not os.path.exists(npy):
        build_wheel(out_dir, "numpy", "1.24.2", _tree_files(NUMPY_TREES), tag=TAG)
    return [mpl, npy]


def toy_wheel(out_dir, name, version, module=None, body="VALUE = 1\n"):
    """A pure wheel whose one module (`module`, else the name) holds `body`."""
    module = module or re.sub(r"[-.]+", "_", name).lower()
    return build_wheel(out_dir, name, version, {module + "/__init__.py": body.encode()})


def wheel_cache():
    """A folder shared by the suites of one build for the Debian wheels."""
    base = os.environ.get("QUORVEL_BUILD_DIR") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build")
    return os.path.join(base, "test-wheels")


class PackageIndex:
    """A PEP 503 simple index on 127.0.0.1 over a set of wheel files. It
    records the paths asked for; `hold` makes the download of a file name
    wait until `release()` (to catch an install while pip runs)."""

    def __init__(self, wheels=()):
        self.wheels = {}
        self.requests = []
        self.hold_names = set()
        self.held = threading.Event()
        self._release = threading.Event()
        for w in wheels:
            self.add(w)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                parts = [p for p in self.path.split("?")[0].split("/") if p]
                if len(parts) == 2 and parts[0] == "simple":
                    return self.listing(parts[1])
                if len(parts) == 2 and parts[0] == "files" and parts[1] in outer.wheels.values():
                    return self.file(parts[1])
                self.send_response(404)
                self.end_headers()

            def listing(self, project):
                norm = re.sub(r"[-_.]+", "-", project).lower()
                links = []
                for path, fname in sorted(outer.wheels.items()):
                    dist = re.sub(r"[-_.]+", "-", fname.split("-")[0]).lower()
                    if dist == norm:
                        with open(path, "rb") as f:
                            digest = hashlib.sha256(f.read()).hexdigest()
                        links.append('<a href="/files/%s#sha256=%s">%s</a>' % (html.escape(fname), digest,
                                                                              html.escape(fname)))
                if not links:
                    self.send_response(404)
                    self.end_headers()
                    return
                body = ("<!DOCTYPE html><html><body>%s</body></html>" % "\n".join(links)).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def file(self, fname):
                if fname in outer.hold_names:
                    outer.held.set()
                    outer._release.wait(300)
                path = next(p for p, n in outer.wheels.items() if n == fname)
                with open(path, "rb") as f:
                    data = f.read()
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/simple" % self.server.server_address[1]

    def add(self, wheel_path):
        self.wheels[wheel_path] = os.path.basename(wheel_path)

    def hold(self, fname):
        self.hold_names.add(fname)

    def release(self):
        self._release.set()

    def stop(self):
        self._release.set()
        self.server.shutdown()
        self.server.server_close()
