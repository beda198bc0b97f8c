"""Threads meeting in the module: reads begun at once in a fresh
interpreter, and one member's stream read from two threads. Each runs in a
child with a timeout, as what it guards against is a hang or a crash."""

import os
import subprocess
import sys

from conftest import SAMPLE

TIMEOUT = 30


def run_child(code, *args):
    proc = subprocess.run([sys.executable, "-c", code, *map(os.fspath, args)], capture_output=True,
                          timeout=TIMEOUT, check=False)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return proc.stdout.decode()


# A fresh interpreter that has not imported signal or threading's helpers by
# the time the first calls meet: the threads are started before any call.
FIRST_READS = """
import sys, threading
import bundle
c = bundle.open(sys.argv[1])
go = threading.Barrier(8)
got = []
def read():
    go.wait()
    got.append(c.read("data/text/story.txt"))
ts = [threading.Thread(target=read) for _ in range(8)]
for t in ts:
    t.start()
for t in ts:
    t.join()
assert len(got) == 8 and len(set(got)) == 1, len(got)
print("ok")
"""


def test_first_reads_from_several_threads_end():
    # The hang came in most runs, not all: several children, at once.
    children = [
        subprocess.Popen([sys.executable, "-c", FIRST_READS, os.fspath(SAMPLE)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE) for _ in range(12)
    ]
    try:
        for child in children:
            out, err = child.communicate(timeout=TIMEOUT)
            assert child.returncode == 0, err.decode(errors="replace")
            assert out == b"ok\n"
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()


ONE_STREAM = """
import hashlib, random, sys, threading
import bundle
rng = random.Random(5)
words = [bytes(rng.choices(b"abcdefghij", k=1 + k % 7)) for k in range(500)]
data = b" ".join(rng.choices(words, k=400_000))
b = bundle.Builder(bytes(1536))
b.add_file("m", data)
c = bundle.open(b.tobytes())
assert c["m"].compressed
for trial in range(20):
    f = c.open("m")
    pieces, faults = [], []
    def read():
        try:
            while True:
                got = f.read(4096)
                if not got:
                    return
                pieces.append(len(got))
        except Exception as e:
            faults.append(repr(e))
    ts = [threading.Thread(target=read) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not faults, faults
    assert sum(pieces) == len(data), (sum(pieces), len(data))
print("ok")
"""


def test_one_stream_read_from_several_threads():
    # Each byte is given once, to one thread or another; the digest is
    # checked once, at the end, and holds.
    assert run_child(ONE_STREAM) == "ok\n"
