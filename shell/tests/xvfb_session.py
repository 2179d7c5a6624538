"""Runs a command on a virtual display of its own.

usage: xvfb_session.py XVFB SCREEN -- COMMAND...

The X server picks a free display number itself and writes it to a pipe
(-displayfd) once it accepts connections, so window suites of two checkouts
started at the same moment never share a display (xvfb-run -a looks for a
free number by its lock file and two runs could both take the same one).
The server ends when the command does; the command's exit status is this
program's.
"""

import os
import subprocess
import sys


def main(argv):
    if len(argv) < 4 or argv[2] != "--":
        sys.exit(__doc__)
    xvfb, screen, command = argv[0], argv[1], argv[3:]
    read_end, write_end = os.pipe()
    server = subprocess.Popen([xvfb, "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp"],
                              pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 32)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    number = number.strip()
    if not number.isdigit():
        server.kill()
        server.wait()
        sys.exit("the virtual display did not start (exit %r)" % server.poll())
    try:
        status = subprocess.call(command, env=dict(os.environ, DISPLAY=":" + number.decode()))
    finally:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
