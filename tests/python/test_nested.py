"""A progress callback that calls the module again: a call that would wait
for the very call whose progress it is raises RuntimeError, and one that
can run runs, counting its reads as its own. Each case runs in a child with
a timeout, as the fault it guards against is a hang."""

import subprocess
import sys

import pytest

import bundle

MIB = 1 << 20
TIMEOUT = 30

CHILD = """
import os, random, sys, tempfile
import bundle
outer, inner = sys.argv[1], sys.argv[2]
rng = random.Random(3)
b = bundle.Builder(bytes(1536))
for i in range(4):
    b.add_file(f"f{i}", rng.randbytes(1 << 20))
c = bundle.open(b.tobytes(store=True))
top = tempfile.mkdtemp()
calls = []
def progress(done, total):
    calls.append(done)
    if len(calls) > 1:
        return
    if inner == "close":
        c.close()
    elif inner == "replace":
        c.replace("f1", b"x")
    elif inner == "tobytes":
        c.tobytes()
    elif inner == "read":
        c.read("f2")
    elif inner == "builder.add_file":
        b.add_file("g", b"x")
    elif inner == "builder.tobytes":
        b.tobytes()
try:
    if outer == "extract":
        c.extract(os.path.join(top, "out"), progress=progress)
    elif outer == "check":
        c.check(progress=progress)
    elif outer == "tobytes":
        c.tobytes(progress=progress)
    elif outer == "save":
        c.save(os.path.join(top, "out.bin"), progress=progress)
    elif outer == "builder.tobytes":
        b.tobytes(progress=progress)
    print("ok")
except RuntimeError as e:
    print("RuntimeError", e)
"""

REFUSED = [
    ("extract", "close", "close()"),
    ("check", "close", "close()"),
    ("tobytes", "close", "close()"),
    ("save", "close", "close()"),
    ("tobytes", "tobytes", "tobytes() or save()"),
    ("save", "tobytes", "tobytes() or save()"),
    ("tobytes", "replace", "An edit"),
    ("save", "replace", "An edit"),
    ("builder.tobytes", "builder.add_file", "add_file()"),
    ("builder.tobytes", "builder.tobytes", "tobytes()"),
]

# What waits for nothing the outer call holds runs.
ALLOWED = [
    ("extract", "replace"),
    ("check", "replace"),
    ("check", "tobytes"),
    ("extract", "read"),
    ("tobytes", "read"),
]


def run(outer, inner):
    proc = subprocess.run([sys.executable, "-c", CHILD, outer, inner], capture_output=True, timeout=TIMEOUT,
                          check=False)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return proc.stdout.decode().rstrip("\n")


@pytest.mark.parametrize("outer, inner, call", REFUSED, ids=[f"{o}-{i}" for o, i, _ in REFUSED])
def test_call_that_would_wait_on_itself_is_refused(outer, inner, call):
    assert run(outer, inner) == f"RuntimeError {call} cannot be called from its own object's progress"


@pytest.mark.parametrize("outer, inner", ALLOWED, ids=[f"{o}-{i}" for o, i in ALLOWED])
def test_call_that_waits_on_nothing_held_runs(outer, inner):
    assert run(outer, inner) == "ok"


def test_nested_reads_count_on_their_own_call():
    """The outer check sees its own 8 MiB a step at a time, though its first
    progress makes the first edit, which reads the whole container: none of
    the edit's reads is told to the outer call's progress."""
    b = bundle.Builder(bytes(1536))
    b.add_file("big", bytes(range(256)) * (8 * MIB // 256))
    c = bundle.open(b.tobytes(store=True))
    seen = []
    inside = False

    def progress(done, total):
        nonlocal inside
        seen.append((done, total, inside))
        if len(seen) == 1:
            inside = True
            c.replace("big", b"small")
            inside = False

    c.check(progress=progress)
    assert [during for _, _, during in seen] == [False] * len(seen)
    total = seen[-1][1]
    assert [t for _, t, _ in seen] == [total] * len(seen)
    assert [d for d, _, _ in seen] == sorted(d for d, _, _ in seen)
    # One call a MiB and the end's.
    assert len(seen) >= 8, seen
    assert bundle.open(c.tobytes()).read("big") == b"small"
