"""What bundle.open takes and what a Container answers, against
unwrap-bundle's run on the sample container: its listing, its files and
header.imet, its fault lines."""

import errno
import hashlib
import os
import pathlib
import re
import subprocess
import sys
import time

import pytest

import bundle
from conftest import PROGRAM_ENV, SAMPLE, WRAP, Listing, fields, member_files, unwrap


def dir_entry(path):
    """An os.PathLike whose __fspath__ gives bytes."""
    path = os.fsencode(path)
    with os.scandir(os.path.dirname(path)) as it:
        return next(e for e in it if e.name == os.path.basename(path))


SOURCES = [
    ("str", str),
    ("pathlib.Path", pathlib.Path),
    ("bytes path (os.DirEntry)", dir_entry),
    ("bytes", lambda p: pathlib.Path(p).read_bytes()),
    ("bytearray", lambda p: bytearray(pathlib.Path(p).read_bytes())),
    ("memoryview", lambda p: memoryview(pathlib.Path(p).read_bytes())),
    ("memoryview into a larger buffer", lambda p: memoryview(b"ahead" + pathlib.Path(p).read_bytes())[5:]),
]


@pytest.mark.parametrize("label, make", SOURCES, ids=[s[0] for s in SOURCES])
def test_every_source_reads_as_unwrap_bundle_wrote(sample_run, label, make):
    listing, tree = sample_run
    c = bundle.open(make(SAMPLE))
    assert [fields(e) for e in c] == listing.entries
    assert len(c) == len(listing.entries)
    assert c.header == (tree / "header.imet").read_bytes()
    written = member_files(tree)
    for path, data in written.items():
        assert c.read(path) == data
    for path, is_dir, size, compressed in listing.entries:
        assert path in c
        assert fields(c[path]) == (path, is_dir, size, compressed)
        assert fields(c[os.fsencode(path)]) == (path, is_dir, size, compressed)


ABSENT = ["", "nope", "readme.txt/x", "/readme.txt", "readme.txt/", "data//table.bin", "data/nope", "DATA"]


@pytest.mark.parametrize("path", ABSENT)
def test_absent_paths(sample_run, path):
    listing, _ = sample_run
    assert path not in [p for p, _, _, _ in listing.entries]
    c = bundle.open(SAMPLE)
    assert path not in c
    with pytest.raises(KeyError):
        c[path]
    with pytest.raises(KeyError):
        c.read(path)


def test_a_directory_is_no_member(sample_run):
    listing, _ = sample_run
    c = bundle.open(SAMPLE)
    dirs = [p for p, is_dir, _, _ in listing.entries if is_dir]
    assert dirs
    for path in dirs:
        with pytest.raises(IsADirectoryError) as caught:
            c.read(path)
        assert caught.value.errno == errno.EISDIR
        assert path in caught.value.strerror


def test_repr_names_the_entry(sample_run):
    listing, _ = sample_run
    c = bundle.open(SAMPLE)
    for e, (path, _, size, _) in zip(c, listing.entries):
        assert repr(path) in repr(e)
        if size is not None:
            assert str(size) in repr(e)


OPEN_FAULTS = [
    # label, the path given, the exception
    ("missing", "no-such-file.bin", FileNotFoundError),
    ("a directory", ".", IsADirectoryError),
]


@pytest.mark.parametrize("label, path, exception", OPEN_FAULTS, ids=[f[0] for f in OPEN_FAULTS])
def test_open_faults_as_unwrap_bundle(tmp_path, monkeypatch, label, path, exception):
    run = unwrap(path, "out", cwd=tmp_path)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(exception) as caught:
        bundle.open(path)
    assert caught.value.strerror == run.line


# A FIFO is read as unwrap-bundle reads it, whose open waits for a writer:
# what a writer that comes later writes, or, from one that goes without a
# byte (having come before the reader or after it), an empty stream. The
# reader runs in a child, so that a wait that never ends, or one that holds
# the GIL (a thread of the child's counts meanwhile), fails this test
# instead of hanging the run.
FIFO_READER = r"""
import sys, threading, time
import bundle
ticks = []
def tick():
    while True:
        ticks.append(time.monotonic())
        time.sleep(0.01)
threading.Thread(target=tick, daemon=True).start()
began = time.monotonic()
try:
    c = bundle.open(sys.argv[1])
    print(len(c))
except bundle.Error as e:
    print(e)
print(sum(t > began + 0.05 for t in ticks) > 0)
"""


def open_writer(fifo):
    """The FIFO's write end, or None where no reader waits any more (ENXIO):
    never a wait of the test's own."""
    try:
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as e:
        assert e.errno == errno.ENXIO
        return None
    os.set_blocking(fd, True)
    return fd


def writes_the_sample(fifo):
    fd = open_writer(fifo)
    if fd is not None:
        with open(fd, "wb") as f:
            f.write(SAMPLE.read_bytes())


def writes_nothing(fifo):
    fd = open_writer(fifo)
    if fd is not None:
        os.close(fd)


@pytest.mark.parametrize("writer, before", [
    pytest.param(writes_the_sample, False, id="a writer that comes later"),
    pytest.param(writes_nothing, False, id="a writer that comes and goes without a byte"),
    pytest.param(writes_nothing, True, id="a writer there before the reader, gone without a byte"),
])
def test_a_fifo_waits_for_its_writer(tmp_path, writer, before):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    held = early = None
    if before:
        # A reader of the test's own lets the writer open first.
        held = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        early = os.open(fifo, os.O_WRONLY)
    child = subprocess.Popen([sys.executable, "-c", FIFO_READER, str(fifo)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        time.sleep(0.3)
        if before:
            os.close(early)
            os.close(held)
        else:
            writer(fifo)
        out, err = child.communicate(timeout=20)
    finally:
        child.kill()
    expected = str(len(bundle.open(SAMPLE))) if writer is writes_the_sample else unwrap(empty, tmp_path / "out").line
    assert out.splitlines() == [expected, "True"], err


def test_a_kept_bytearray_cannot_change_size():
    data = bytearray(SAMPLE.read_bytes())
    c = bundle.open(data)
    with pytest.raises(BufferError):
        data.extend(b"more")
    del c
    data.extend(b"more")
    assert data.endswith(b"more")


BAD_SOURCES = [
    ("a number", 42, TypeError),
    ("None", None, TypeError),
]


@pytest.mark.parametrize("label, source, exception", BAD_SOURCES, ids=[b[0] for b in BAD_SOURCES])
def test_what_open_refuses(label, source, exception):
    with pytest.raises(exception):
        bundle.open(source)


def test_error_is_a_value_error():
    # Cut inside the header block: the program's line is the module's.
    cut = SAMPLE.read_bytes()[:1000]
    with pytest.raises(ValueError) as caught:
        bundle.open(cut)
    assert isinstance(caught.value, bundle.Error)


def _with_stated_size(container, stated):
    """The container of one LZ77 member with the word after its tag, which
    no reader needs, set to stated, and the digest of the payload made again."""
    data = bytearray(container)
    node = 1536 + 32 + 12  # the first node after the root
    member = 1536 + int.from_bytes(data[node + 4:node + 8], "big")
    size = int.from_bytes(data[node + 8:node + 12], "big")
    assert data[member + 32:member + 36] == b"LZ77"
    data[member + 36:member + 40] = stated.to_bytes(4, "big")
    data[member + 16:member + 32] = hashlib.md5(data[member + 32:member + size]).digest()
    return bytes(data)


@pytest.mark.parametrize("stated", [0, 1, 5999, 6000, 6001, 0xFFFFFFFF],
                         ids=["zero", "one", "one short", "true", "one over", "largest"])
def test_read_is_right_whatever_a_stream_says_its_size_is(stated):
    """The room taken for a stream's bytes follows its stated size, bounded
    by what the stream can make; the bytes must not depend on it."""
    text = b"the quick brown fox jumps over the lazy dog. " * 134
    text = text[:6000]
    b = bundle.Builder(bytes(1536))
    b.add_file("t.txt", text)
    c = bundle.open(_with_stated_size(b.tobytes(), stated))
    assert c["t.txt"].compressed
    assert c.read("t.txt") == text
    c.check()


def test_the_version_is_the_one_wrap_bundle_prints():
    printed = subprocess.run([WRAP, "--version"], env=PROGRAM_ENV, capture_output=True, check=True).stdout.decode()
    assert re.fullmatch(r"\d+\.\d+\.\d+", bundle.__version__)
    assert printed == f"wrap-bundle {bundle.__version__}\n"
