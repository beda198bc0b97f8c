"""Ctrl-C and progress in the long calls: a SIGINT stops the work within
100 ms with KeyboardInterrupt and leaves no partial or hidden file; a
progress callback sees the work as it goes, and one that raises stops it."""

import os
import subprocess
import sys

import pytest

import bundle
from conftest import SAMPLE, zeros_container

FILES = 512
# Sanitized, the work is slower by a factor the bound was not made for.
SANITIZED = bool(os.environ.get("BUNDLE_SANITIZED"))


@pytest.fixture(scope="module")
def big_container(tmp_path_factory):
    # 250 MB: not left behind among pytest's kept directories.
    path = zeros_container(tmp_path_factory.mktemp("big") / "big.bin")
    yield path
    path.unlink()


@pytest.fixture(scope="module")
def many_files(tmp_path_factory):
    """A tree of 128 MiB in 512 files that compress: a packing of it takes
    the better part of a second on all cores, seconds on two."""
    top = tmp_path_factory.mktemp("tree")
    (top / "header.imet").write_bytes(bytes(1536))
    words = [(b"%d " % (k * 7919 % 100003)) for k in range(4096)]
    text = b"".join(words[(k * 31) % 4096] for k in range(60_000))[:256 << 10]
    for i in range(FILES):
        (top / f"f{i:03}.txt").write_bytes(text[i:] + text[:i])
    return top


# The child opens what it is given, starts the call, and sends itself SIGINT
# from another thread after a while; it prints how long the call took to
# raise KeyboardInterrupt after the signal, or that the call finished.
CHILD = r"""
import os, signal, sys, threading, time
import bundle
call, source, out = sys.argv[1:4]
if call in ("pack", "builder"):
    b = bundle.Builder(bytes(1536))
    for name in sorted(os.listdir(source)):
        if name != "header.imet":
            with open(os.path.join(source, name), "rb") as f:
                b.add_file(name, f.read())
else:
    c = bundle.open(source)
calls = {
    "extract": lambda: c.extract(out),
    "check": lambda: c.check(),
    "read": lambda: c.read("big"),
    "tobytes": lambda: c.tobytes(),
    "save": lambda: c.save(out),
    "pack": lambda: bundle.pack(source),
    "builder": lambda: b.tobytes(),
    # The first edit reads the whole container.
    "replace": lambda: c.replace("small", b"x"),
    "add_file": lambda: c.add_file("new", b"x"),
    "add_dir": lambda: c.add_dir("new"),
    "remove": lambda: c.remove("small"),
}
sent = []
def interrupt():
    time.sleep(0.1)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt, daemon=True).start()
try:
    calls[call]()
    print("finished")
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - sent[0])
"""

CALLS = ["extract", "check", "read", "tobytes", "save", "pack", "builder", "replace", "add_file", "add_dir", "remove"]


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("threads", ["1", ""], ids=["one thread", "default threads"])
def test_ctrl_c_stops_a_long_call_at_once(tmp_path, big_container, many_files, call, threads):
    source = many_files if call in ("pack", "builder") else big_container
    out = tmp_path / ("out.bin" if call == "save" else "out")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    env.pop("BUNDLE_NUM_THREADS", None)
    if threads:
        env["BUNDLE_NUM_THREADS"] = threads
    run = subprocess.run([sys.executable, "-c", CHILD, call, os.fspath(source), os.fspath(out)],
                         capture_output=True, text=True, timeout=120, env=env, check=False)
    assert run.returncode == 0, run.stderr
    word, *delay = run.stdout.split()
    assert word == "interrupted", run.stdout
    if not SANITIZED:
        assert float(delay[0]) < 0.1, f"{call}: KeyboardInterrupt {float(delay[0]) * 1000:.0f} ms after SIGINT"
    # What stands is whole: the extract's header.imet and the member before
    # the one it was writing; no hidden or partial file, nothing saved.
    left = sorted(os.listdir(tmp_path))
    if call == "extract":
        assert left == ["out"]
        assert sorted(os.listdir(out)) == ["header.imet", "small"]
        assert (out / "small").read_bytes() == b"hello"
    else:
        assert left == []


# One large file, packed (text that is compressed, or random bytes that are
# stored), or put into a container by an edit (compressed, or stored). Its
# read, its weighing, the encoder's blocks, the stored copy and its digest
# each take tens to hundreds of milliseconds at this size, so that a stop
# looked for only between files came 0.1 to 11 s late.
LARGE = 256 << 20


def large_text(n):
    words = [(b"%d " % (k * 7919 % 100003)) for k in range(4096)]
    text = b"".join(words[(k * 31) % 4096] for k in range(200_000))
    return (text * (n // len(text) + 1))[:n]


@pytest.fixture(scope="module")
def large_trees(tmp_path_factory):
    trees = {}
    for kind, data in (("text", large_text(LARGE)), ("random", os.urandom(LARGE))):
        top = tmp_path_factory.mktemp(kind)
        (top / "header.imet").write_bytes(bytes(1536))
        (top / "large").write_bytes(data)
        trees[kind] = top
    yield trees
    # 512 MiB: not left behind among pytest's kept directories.
    for top in trees.values():
        (top / "large").unlink()


# The child runs the call with a SIGINT sent after 2 s, which also tells how
# long the call takes where it takes less (the shorter of two runs), then
# again with a SIGINT at each fraction of that span, so that every stage of
# the file's work is interrupted; it prints each delay from the signal to
# KeyboardInterrupt, or "finished" where the call ended first.
LARGE_CHILD = r"""
import os, signal, sys, threading, time
import bundle
call, source = sys.argv[1:3]
if call == "pack":
    run = lambda: bundle.pack(source)
else:
    with open(os.path.join(source, "large"), "rb") as f:
        large = f.read()
    b = bundle.Builder(bytes(1536))
    if call == "builder":
        b.add_file("large", large)
        run = b.tobytes
    else:
        # An edit compresses a new file where the member it replaces was
        # compressed, whatever it holds, and stores it where it was stored.
        b.add_file("large", bytes(64 << 10) if call == "save" else b"x")
        c = bundle.open(b.tobytes())
        c.replace("large", large)
        run = (lambda: c.save("out.bin")) if call == "save" else c.tobytes

def interrupted(at):
    sent, ended = [], []
    def send():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    timer = threading.Timer(at, send)
    began = time.monotonic()
    try:
        timer.start()
        run()
        ended.append(time.monotonic() - began)
        if os.path.exists("out.bin"):
            os.unlink("out.bin")
        timer.cancel()
        timer.join()
        time.sleep(0.2)
    except KeyboardInterrupt:
        now = time.monotonic()
        timer.join()
        if not ended:
            return now - sent[0], None
    return None, ended[0]

delay, span = interrupted(2.0)
print("finished" if delay is None else delay)
# The first run also takes the pages the later ones find: a call that ended
# is timed again, and the shorter time taken.
if span is not None:
    span = min(span, interrupted(2.0)[1] or 2.0)
for fraction in (0.1, 0.3, 0.5, 0.7):
    delay, _ = interrupted(fraction * (span or 2.0))
    print("finished" if delay is None else delay)
"""


def interrupted_through(call, source, threads, cwd):
    """The delays LARGE_CHILD prints for the call on source."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    env.pop("BUNDLE_NUM_THREADS", None)
    if threads:
        env["BUNDLE_NUM_THREADS"] = threads
    run = subprocess.run([sys.executable, "-c", LARGE_CHILD, call, os.fspath(source)],
                         capture_output=True, text=True, timeout=300, env=env, cwd=cwd, check=False)
    assert run.returncode == 0, run.stderr
    delays = run.stdout.split()
    assert len(delays) == 5, run.stdout
    # The last may come after the end, on a machine that got faster.
    assert "finished" not in delays[1:4], run.stdout
    return delays


def assert_within_the_bound(what, delays):
    # Here the delay is 10 to 60 ms, about 0.1 ms of it for each MiB of
    # the file, which the system takes to give the file's memory back. The
    # bound is the 100 ms a user is promised, the rest the margin for a
    # loaded machine.
    if not SANITIZED:
        late = [float(d) for d in delays if d != "finished" and float(d) >= 0.1]
        assert not late, f"{what}: KeyboardInterrupt {late} s after SIGINT ({delays})"


@pytest.mark.parametrize("kind", ["text", "random"])
@pytest.mark.parametrize("call", ["pack", "builder", "save", "tobytes"])
@pytest.mark.parametrize("threads", ["1", ""], ids=["one thread", "default threads"])
def test_ctrl_c_stops_within_one_large_file(tmp_path, large_trees, call, kind, threads):
    assert_within_the_bound(f"{call} of {kind}", interrupted_through(call, large_trees[kind], threads, tmp_path))
    assert os.listdir(tmp_path) == []


@pytest.fixture(scope="module")
def files_of_4_mib(tmp_path_factory):
    """A tree of 32 files of 4 MiB of text, each compressed on a thread
    ahead of the packer's own in some 100 ms, which a stop waited for
    (up to 150 ms late)."""
    top = tmp_path_factory.mktemp("tree4")
    (top / "header.imet").write_bytes(bytes(1536))
    text = large_text(4 << 20)
    for i in range(32):
        (top / f"f{i:02}.txt").write_bytes(text[i:] + text[:i])
    yield top
    for i in range(32):
        (top / f"f{i:02}.txt").unlink()


def test_ctrl_c_stops_within_the_files_compressed_ahead(tmp_path, files_of_4_mib):
    assert_within_the_bound("pack of 4 MiB files", interrupted_through("pack", files_of_4_mib, "", tmp_path))


class Stop(Exception):
    pass


@pytest.mark.parametrize("call", ["extract", "check", "tobytes", "save"])
def test_progress_sees_the_container_read_and_may_stop_it(tmp_path, big_container, call):
    c = bundle.open(big_container)
    total = os.path.getsize(big_container)
    seen = []

    def progress(done, whole):
        seen.append((done, whole))
        if done > 64 << 20:
            raise Stop(call)

    calls = {
        "extract": lambda: c.extract(tmp_path / "out", progress=progress),
        "check": lambda: c.check(progress=progress),
        "tobytes": lambda: c.tobytes(progress=progress),
        "save": lambda: c.save(tmp_path / "out.bin", progress=progress),
    }
    with pytest.raises(Stop):
        calls[call]()
    assert all(whole == total for _, whole in seen)
    dones = [done for done, _ in seen]
    assert dones == sorted(dones) and 0 < dones[0] < dones[-1] <= total
    # Every few MiB, no more often.
    assert len(seen) <= (dones[-1] >> 20) + 2
    if call == "extract":
        assert sorted(os.listdir(tmp_path / "out")) == ["header.imet", "small"]
    elif call == "save":
        assert os.listdir(tmp_path) == []


def test_progress_ends_at_the_whole(tmp_path, many_files):
    seen = []
    data = bundle.pack(many_files, progress=lambda done, total: seen.append((done, total)))
    total = FILES * (256 << 10)
    assert seen[-1] == (total, total)
    assert all(t == total and 0 <= d <= total for d, t in seen)
    c = bundle.open(data)
    seen.clear()
    c.extract(tmp_path / "out", progress=lambda done, total: seen.append((done, total)))
    assert seen[-1] == (len(data), len(data))
    seen.clear()
    c.check(progress=lambda done, total: seen.append((done, total)))
    assert seen[-1] == (len(data), len(data))


@pytest.mark.parametrize("how", ["pack", "builder"])
def test_a_progress_that_raises_stops_the_packing(many_files, how):
    def progress(done, total):
        if done > 8 << 20:
            raise Stop(how)

    with pytest.raises(Stop):
        if how == "pack":
            bundle.pack(many_files, progress=progress)
        else:
            b = bundle.Builder(bytes(1536))
            for p in sorted(many_files.iterdir()):
                if p.name != "header.imet":
                    b.add_file(p.name, p.read_bytes())
            b.tobytes(progress=progress)


def test_progress_must_be_callable(big_container):
    with pytest.raises(TypeError):
        bundle.open(big_container).check(progress=5)


def told(call):
    """What a progress is told by the call made with it."""
    seen = []
    call(lambda done, total: seen.append((done, total)))
    return seen


@pytest.mark.parametrize("call", [
    pytest.param(lambda tmp, progress: bundle.Builder(bytes(1536)).tobytes(progress=progress), id="empty builder"),
    pytest.param(lambda tmp, progress: bundle.open(SAMPLE).extract(tmp / "out", members=[], progress=progress),
                 id="no members"),
    pytest.param(lambda tmp, progress: bundle.pack(header_only(tmp), progress=progress), id="tree of no files"),
])
def test_progress_is_told_of_the_end_of_nothing(tmp_path, call):
    assert told(lambda progress: call(tmp_path, progress)) == [(0, 0)]


def header_only(top):
    (top / "tree").mkdir()
    (top / "tree" / "header.imet").write_bytes(bytes(1536))
    return top / "tree"


BIG = os.urandom(8 << 20)


@pytest.mark.parametrize("threads", ["1", None], ids=["one thread", "default threads"])
@pytest.mark.parametrize("call", [
    pytest.param(lambda tmp, progress: b8().tobytes(store=True, progress=progress), id="builder of 8 MiB"),
    pytest.param(lambda tmp, progress: bundle.pack(t8(tmp), store=True, progress=progress), id="pack of 8 MiB"),
    pytest.param(lambda tmp, progress: bundle.pack(t8(tmp, large_text(8 << 20)), progress=progress),
                 id="pack of 8 MiB of text"),
    pytest.param(lambda tmp, progress: bundle.open(b5()).extract(tmp / "out", progress=progress), id="extract of 5 MB"),
    pytest.param(lambda tmp, progress: bundle.open(b5()).check(progress=progress), id="check of 5 MB"),
])
def test_one_large_read_is_told_every_mib(tmp_path, monkeypatch, call, threads):
    if threads is None:
        monkeypatch.delenv("BUNDLE_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("BUNDLE_NUM_THREADS", threads)
    seen = told(lambda progress: call(tmp_path, progress))
    total = seen[-1][1]
    assert seen[-1] == (total, total)
    dones = [done for done, _ in seen]
    # The end once, at the end; a call for every MiB before it, no more often.
    assert dones.count(total) == 1
    assert all(b - a >= 1 << 20 for a, b in zip(dones, dones[1:-1]))
    assert len(seen) >= total >> 20, seen


def b8():
    b = bundle.Builder(bytes(1536))
    b.add_file("big", BIG)
    return b


def t8(top, data=None):
    """A tree of one file of 8 MiB: random bytes, or text."""
    (top / "tree").mkdir()
    (top / "tree" / "header.imet").write_bytes(bytes(1536))
    (top / "tree" / "big").write_bytes(data if data is not None else BIG)
    return top / "tree"


def b5():
    b = bundle.Builder(bytes(1536))
    b.add_file("big", BIG[:5_000_000])
    return b.tobytes(store=True)
