"""Helpers of the dependency repair suites: wheels written with zipfile, a
PEP 503 simple index on 127.0.0.1 that serves them, a dead port, venvs of
the system Python that use its pip, and the environment of a child with
every PIP_* variable removed (this machine sets PIP_FIND_LINKS for every
process, which would make every install a user source)."""
import base64
import hashlib
import http.server
import os
import socket
import subprocess
import sys
import threading
import time
import zipfile


def normalize(name):
    out = []
    for c in name:
        if c in "-_.":
            if not out or out[-1] != "-":
                out.append("-")
        else:
            out.append(c.lower())
    return "".join(out)


def make_wheel(folder, dist, version, module, body="", padding=0):
    """Writes DIST-VERSION-py3-none-any.whl into FOLDER; its file name."""
    os.makedirs(folder, exist_ok=True)
    stem = dist.replace("-", "_").replace(".", "_")
    name = "%s-%s-py3-none-any.whl" % (stem, version)
    info = "%s-%s.dist-info" % (stem, version)
    files = {
        module + "/__init__.py": body.encode(),
        info + "/METADATA": ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (dist, version)).encode(),
        info + "/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
        info + "/top_level.txt": (module + "\n").encode(),
    }
    if padding:
        files[module + "/filler.bin"] = os.urandom(padding)
    record = []
    with zipfile.ZipFile(os.path.join(folder, name), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in files.items():
            z.writestr(path, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            record.append("%s,sha256=%s,%d" % (path, digest, len(data)))
        record.append(info + "/RECORD,,")
        z.writestr(info + "/RECORD", "\n".join(record) + "\n")
    return name


class Index:
    """A PEP 503 index over the wheels of a folder, on a thread."""

    def __init__(self, folder):
        self.folder = folder
        self.projects = {}
        self.requests = 0
        os.makedirs(folder, exist_ok=True)
        index = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                index.requests += 1
                path = self.path.split("?")[0]
                if path.startswith("/simple/"):
                    files = index.projects.get(normalize(path[8:].strip("/")))
                    if files is None:
                        return self.answer(404, b"not found", "text/plain")
                    links = []
                    for f in files:
                        with open(os.path.join(index.folder, f), "rb") as fh:
                            digest = hashlib.sha256(fh.read()).hexdigest()
                        links.append('<a href="/files/%s#sha256=%s">%s</a>' % (f, digest, f))
                    html = "<!DOCTYPE html><html><body>\n%s\n</body></html>\n" % "\n".join(links)
                    return self.answer(200, html.encode(), "text/html")
                if path.startswith("/files/"):
                    try:
                        with open(os.path.join(index.folder, os.path.basename(path)), "rb") as fh:
                            data = fh.read()
                    except OSError:
                        return self.answer(404, b"", "text/plain")
                    return self.answer(200, data, "application/octet-stream")
                self.answer(404, b"", "text/plain")

            def answer(self, status, data, kind):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d/simple" % self.server.server_address[1]

    def add_wheel(self, dist, version, module, body="", padding=0):
        name = make_wheel(self.folder, dist, version, module, body, padding)
        self.projects.setdefault(normalize(dist), []).append(name)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def dead_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_venv(folder, system_site=True):
    """A venv of the system Python without pip of its own; its interpreter."""
    args = [sys.executable, "-m", "venv", "--without-pip"]
    if system_site:
        args.append("--system-site-packages")
    subprocess.run(args + [folder], check=True, timeout=120)
    return os.path.join(folder, "bin", "python")


def clean_env(base=None, **values):
    """The environment without PIP_* variables, plus the given values."""
    env = {k: v for k, v in (base or os.environ).items() if not k.startswith("PIP_")}
    env.update(values)
    return env
