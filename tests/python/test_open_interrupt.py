"""Ctrl-C into bundle.open of a source that stalls: a pipe whose writer
says nothing leaves the read waiting for ever, and SIGINT must still raise
KeyboardInterrupt at once, as for the long calls."""

import os
import subprocess
import sys

import pytest

# The child opens a pipe whose write end it keeps open and silent, and
# sends itself SIGINT from another thread while bundle.open waits on the
# read end; it prints how long KeyboardInterrupt took after the signal was
# due.
CHILD = r"""
import os, signal, sys, threading, time
import bundle
how = sys.argv[1]
r, w = os.pipe()
if how == "FIFO path":
    # A writer that stays silent (a FIFO opened for reading and writing
    # does not wait for a reader).
    fifo = os.path.join(sys.argv[2], "fifo")
    os.mkfifo(fifo)
    writer = os.open(fifo, os.O_RDWR)
    source = fifo
elif how == "FIFO without a writer":
    # Its open waits for one, as unwrap-bundle's does.
    source = os.path.join(sys.argv[2], "fifo")
    os.mkfifo(source)
else:
    source = os.fdopen(r, "rb")
# The timer's own lateness counts against the open, never for it.
start = time.monotonic()
threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    bundle.open(source)
    print("opened")
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start - 0.1)
"""


@pytest.mark.parametrize("how", ["file object", "FIFO path", "FIFO without a writer"])
def test_ctrl_c_stops_an_open_that_waits_on_a_silent_pipe(how, tmp_path):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    run = subprocess.run([sys.executable, "-c", CHILD, how, str(tmp_path)], capture_output=True, text=True,
                         timeout=20, env=env, check=False)
    assert run.returncode == 0, run.stderr
    word, *delay = run.stdout.split()
    assert word == "interrupted", run.stdout
    assert float(delay[0]) < 0.1, f"KeyboardInterrupt {float(delay[0]) * 1000:.0f} ms after SIGINT"


# A source that never waits: a BytesIO of a container of 512 MiB, which
# takes the better part of a second to read through, and an object whose
# read gives as much as asked. The signal is sent 0.1 s into the open.
BUSY_CHILD = r"""
import io, os, signal, sys, threading, time
import bundle
how = sys.argv[1]
b = bundle.Builder(bytes(1536))
b.add_file("zeros", bytes(512 << 20))
data = b.tobytes(store=True)
class Reader:
    def __init__(self, data):
        self.at, self.data = 0, memoryview(data)
    def read(self, n):
        got = self.data[self.at:self.at + n]
        self.at += len(got)
        return got
source = io.BytesIO(data) if how == "BytesIO" else Reader(data)
start = time.monotonic()
threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    bundle.open(source)
    print("opened", time.monotonic() - start)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start - 0.1)
"""


@pytest.mark.parametrize("how", ["BytesIO", "reader"])
def test_ctrl_c_stops_an_open_of_a_file_object_that_gives_at_once(how):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    run = subprocess.run([sys.executable, "-c", BUSY_CHILD, how], capture_output=True, text=True, timeout=60,
                         env=env, check=False)
    assert run.returncode == 0, run.stderr
    word, *delay = run.stdout.split()
    assert word == "interrupted", run.stdout
    if not os.environ.get("BUNDLE_SANITIZED"):
        assert float(delay[0]) < 0.1, f"KeyboardInterrupt {float(delay[0]) * 1000:.0f} ms after SIGINT"
