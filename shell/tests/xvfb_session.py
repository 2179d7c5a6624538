"""Runs a command on a virtual display of its own.

usage: xvfb_session.py XVFB SCREEN -- COMMAND...

The display number is picked at random from a wide range, and the X server
writes it to a pipe (-displayfd) once it accepts connections. Servers that
start at the same moment and try the same number fail each other: the one
that loses removes the other's socket on its way out, and the first window
then "cannot open display". Counting up from 0, as a server left to pick
does, makes that likely when several window suites start together; a random
number makes it rare, and a server whose socket is not there is replaced.
The server never resets: an X server left to its default starts over when
its last client goes, and refuses connections meanwhile, so a window opening
just after another client left (the accessibility bus publishing its address
on the root window, a screenshot) "cannot open display" either.
The display has no graphics card, only Mesa's software GL, and the web
pages' painting threads crash in it now and then (a general protection fault
of "SkiaGPUWorker" in swrast_dri.so, the window then blank): the command's
pages paint without GL (WEBKIT_SKIA_ENABLE_CPU_RENDERING), the same pixels.
The server ends when the command does; the command's exit status is this
program's.
"""

import os
import random
import subprocess
import sys
import time


def stop(server):
    server.terminate()
    try:
        server.wait(timeout=30)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def start(xvfb, screen):
    """A running server and its display number, or (None, None)."""
    wanted = random.randrange(100, 30000)
    if os.path.exists("/tmp/.X%d-lock" % wanted):
        return None, None
    read_end, write_end = os.pipe()
    server = subprocess.Popen([xvfb, ":%d" % wanted, "-displayfd", str(write_end), "-screen", "0", screen,
                               "-nolisten", "tcp", "-noreset"],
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
        stop(server)
        return None, None
    # A server that lost the number to another one starting beside it may
    # have taken this one's socket with it.
    time.sleep(0.2)
    if server.poll() is not None or not os.path.exists("/tmp/.X11-unix/X" + number.decode()):
        stop(server)
        return None, None
    return server, number.decode()


def main(argv):
    if len(argv) < 4 or argv[2] != "--":
        sys.exit(__doc__)
    xvfb, screen, command = argv[0], argv[1], argv[3:]
    server = number = None
    for _ in range(20):
        server, number = start(xvfb, screen)
        if server:
            break
    if not server:
        sys.exit("the virtual display did not start")
    try:
        status = subprocess.call(command, env=dict(os.environ, DISPLAY=":" + number, WEBKIT_SKIA_ENABLE_CPU_RENDERING="1"))
    finally:
        stop(server)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
