"""Two threads reading one container at once finish sooner than one thread
doing both shares: the module lets go of the GIL while it reads."""

import os
import random
import subprocess
import sys
import threading
import time

import pytest

import bundle
from conftest import container_of, wrap

MIB = 1 << 20
WORDS = [bytes(random.Random(k).choices(b"abcdefghijklmnopqrstuvwxyz", k=1 + k % 9)) for k in range(3000)]
PASSES = 4
TRIES = 5
MARGIN = 1.3


def cores():
    return len(os.sched_getaffinity(0))


@pytest.fixture(scope="module")
def text_container(tmp_path_factory):
    """Eight members of 2 MiB of word text each, packed by wrap-bundle."""
    top = tmp_path_factory.mktemp("threads")
    tree = top / "tree"
    tree.mkdir()
    rng = random.Random(7)
    (tree / "header.imet").write_bytes(bytes(1536))
    for k in range(8):
        words = rng.choices(WORDS, k=2 * MIB // 5)
        (tree / f"text{k}.txt").write_bytes(b" ".join(words)[:2 * MIB])
    wrap(tree, top / "text.bin")
    return top / "text.bin"


def read_all(c, paths):
    for _ in range(PASSES):
        for p in paths:
            c.read(p)


@pytest.mark.skipif(cores() < 2, reason="needs at least 2 cores to run two readers at once")
@pytest.mark.skipif(os.environ.get("BUNDLE_SANITIZED") == "1",
                    reason="a sanitized build's times are the sanitizers', not the module's")
def test_two_threads_read_faster_than_one(text_container):
    c = bundle.open(text_container)
    paths = [e.path for e in c if not e.is_dir]
    assert all(c[p].compressed for p in paths)
    serial, parallel = [], []
    for _ in range(TRIES):
        start = time.perf_counter()
        read_all(c, paths)
        read_all(c, paths)
        serial.append(time.perf_counter() - start)

        threads = [threading.Thread(target=read_all, args=(c, paths)) for _ in range(2)]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        parallel.append(time.perf_counter() - start)
        if min(serial) / min(parallel) >= MARGIN:
            break
    assert min(serial) / min(parallel) >= MARGIN, (serial, parallel)


CHILD = r"""
import resource, sys
import bundle
limit = int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
c = bundle.open(sys.argv[1])
for step in (c.check, lambda: c.extract(sys.argv[2])):
    try:
        step()
        print("ok")
    except Exception as e:
        print(type(e).__name__, e)
"""


@pytest.mark.skipif(os.environ.get("BUNDLE_SANITIZED") == "1",
                    reason="the sanitizers take the address space for their own")
def test_members_that_fill_the_line_under_an_address_space_limit_as_one_thread(tmp_path):
    """Five stored members of 4 MiB: under a limit that check() and extract()
    fit in with one thread, more threads leave the work to fewer, never a
    fault of their own ("Out of memory")."""
    rng = random.Random(5)
    data = container_of([("file", f"m{k}", rng.randbytes(4 * MIB - 32)) for k in range(5)])
    src = tmp_path / "x.bin"
    src.write_bytes(data)
    for mib in (48, 56, 64):
        seen = {}
        for threads in ("1", "2", "8"):
            out = tmp_path / f"out-{mib}-{threads}"
            env = dict(os.environ, BUNDLE_NUM_THREADS=threads)
            r = subprocess.run([sys.executable, "-c", CHILD, str(src), str(out), str(mib * MIB)],
                               env=env, capture_output=True, text=True)
            seen[threads] = (r.returncode, r.stdout)
        assert seen["1"] == (0, "ok\nok\n"), (mib, seen)
        assert seen["2"] == seen["1"], (mib, seen)
        assert seen["8"] == seen["1"], (mib, seen)
