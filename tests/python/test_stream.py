"""A member as a binary file (Container.open): read()'s bytes however it is
read, checked at its end, in memory bounded by a piece, not by the member."""

import array
import io
import os
import shutil
import subprocess
import sys
import time

import pytest

import bundle
from conftest import SAMPLE, ZEROS_SIZE, zeros_container


@pytest.mark.parametrize("size", [1, 7, 4096, -1])
def test_each_member_streams_as_it_reads(size):
    c = bundle.open(SAMPLE)
    for e in c:
        if e.is_dir:
            continue
        got = bytearray()
        with c.open(e.path) as f:
            assert isinstance(f, io.BufferedIOBase) and f.readable() and f.name == e.path
            while piece := f.read(size):
                got += piece
                if size == -1:
                    break
        assert bytes(got) == c.read(e.path), e.path


def test_a_stream_is_a_file_as_shutil_and_iteration_take_it():
    c = bundle.open(SAMPLE)
    out = io.BytesIO()
    shutil.copyfileobj(c.open("data/text/story.txt"), out)
    assert out.getvalue() == c.read("data/text/story.txt")
    assert b"".join(c.open("readme.txt")) == c.read("readme.txt")
    buf = bytearray(10)
    with c.open("logo.bin") as f:
        assert f.readinto(buf) == 10 and bytes(buf) == c.read("logo.bin")[:10]
    with pytest.raises(ValueError):
        f.read(1)


def _spoiled(path, offset_from_end):
    b = bundle.Builder(bytes(1536))
    b.add_file(path, b"some text, some text, some text " * 4000)
    data = bytearray(b.tobytes())
    e = bundle.open(bytes(data))[path]
    data[e.offset + e.size - offset_from_end] ^= 1
    return bundle.open(bytes(data))


def test_the_digest_is_checked_at_the_end_and_only_there():
    c = _spoiled("t.txt", 1)
    assert c["t.txt"].compressed
    with c.open("t.txt") as f:
        first = f.read(1000)  # closed early: nothing is checked
    assert len(first) == 1000
    f = c.open("t.txt")
    with pytest.raises(bundle.Error) as caught:
        while f.read(4096):
            pass
    assert str(caught.value) == "MD5 mismatch"
    with pytest.raises(bundle.Error):
        f.read(1)


def test_what_cannot_be_opened_is_refused_at_once():
    c = bundle.open(SAMPLE)
    with pytest.raises(KeyError):
        c.open("no-such")
    with pytest.raises(IsADirectoryError):
        c.open("data")
    c.close()
    with pytest.raises(ValueError):
        c.open("readme.txt")


# The child streams the 2 GiB member into /dev/null with its address space
# limited to what it has now and 32 MiB more: no step may hold the member.
CHILD = r"""
import resource, shutil, sys
import bundle
c = bundle.open(sys.argv[1])
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
limit = vm + (32 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
n = 0
with c.open("big") as f, open("/dev/null", "wb") as out:
    while piece := f.read(1 << 20):
        out.write(piece)
        n += len(piece)
print(n)
"""


@pytest.mark.skipif(bool(os.environ.get("BUNDLE_SANITIZED")),
                    reason="the sanitizers' shadow memory takes address space no limit leaves room for")
def test_a_2_gib_member_streams_in_32_mib(tmp_path):
    path = zeros_container(tmp_path / "big.bin")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    run = subprocess.run([sys.executable, "-c", CHILD, os.fspath(path)], capture_output=True, text=True,
                         timeout=300, env=env, check=False)
    path.unlink()  # 250 MB: not left behind among pytest's kept directories
    assert run.returncode == 0, run.stderr
    assert int(run.stdout) == ZEROS_SIZE


def test_lines_and_single_bytes_are_read_from_a_buffer():
    # 1 MiB of 32-byte lines: read a byte at a time from the member's
    # reader, as an unbuffered stream's readline reads, this took seconds.
    # Judged against the same reads from a buffered file object in memory,
    # so that what counts is the stream's cost a call, not this machine's.
    lines = [b"%031d\n" % k for k in range(1 << 15)]
    data = b"".join(lines)
    b = bundle.Builder(bytes(1536))
    b.add_file("lines.txt", data)
    c = bundle.open(b.tobytes())

    def lines_then_bytes(opened):
        start = time.perf_counter()
        with opened() as f:
            assert list(f) == lines
        with opened() as f:
            assert [f.read(1) for _ in range(1 << 16)] == [bytes([v]) for v in data[:1 << 16]]
        return time.perf_counter() - start

    took = min(lines_then_bytes(lambda: c.open("lines.txt")) for _ in range(3))
    buffered = min(lines_then_bytes(lambda: io.BufferedReader(io.BytesIO(data))) for _ in range(3))
    if not os.environ.get("BUNDLE_SANITIZED"):
        assert took < 10 * buffered, f"{took:.3f} s for 1 MiB of lines and 64 KiB of single bytes, {buffered:.3f} s buffered"


def test_a_stream_reads_into_any_buffer_and_tells_where_it_is():
    c = bundle.open(SAMPLE)
    data = c.read("data/text/story.txt")
    with c.open("data/text/story.txt") as f:
        into = array.array("H", bytes(12))
        assert f.readinto(into) == 12 and into.tobytes() == data[:12]
        assert f.tell() == 12
        view = memoryview(bytearray(20))
        assert f.readinto(view[4:]) == 16 and bytes(view[4:]) == data[12:28]
        assert f.tell() == 28 and f.read(None) == data[28:] and f.tell() == len(data)
        assert f.read() == b""
    with c.open("data/text/story.txt") as f, io.TextIOWrapper(f, encoding="utf-8") as text:
        assert text.read() == data.decode()
