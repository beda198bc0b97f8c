"""Faults a demanding user met in the module's edges: each message names
what it is about, every OSError carries its number, line and file, and a
wrong argument gives a short TypeError."""

import errno
import io
import os
import pathlib
import subprocess
import sys
import tracemalloc

import pytest

import bundle
from conftest import SAMPLE, unwrap

NOT_UTF8 = b"caf\xe9"

# label, a call that refuses a path it was given twice or as a directory
REFUSED_AGAIN = [
    ("Builder.add_file twice", lambda p: _builder_with(p).add_file(p, b"again")),
    ("Builder.add_dir over a file", lambda p: _builder_with(p).add_dir(p)),
    ("Container.add_file of a file there", lambda p: _container_with(p).add_file(p, b"again")),
    ("Container.replace of a directory", lambda p: _container_with(p + b"/x").replace(p, b"new")),
]


def _builder_with(path):
    b = bundle.Builder(bytes(1536))
    b.add_file(path, b"first")
    return b


def _container_with(path):
    b = bundle.Builder(bytes(1536))
    b.add_file(path, b"first")
    return bundle.open(b.tobytes())


@pytest.mark.parametrize("label, call", REFUSED_AGAIN, ids=[r[0] for r in REFUSED_AGAIN])
@pytest.mark.parametrize("name", [b"cafe", NOT_UTF8], ids=["utf-8", "not utf-8"])
def test_a_refusal_names_the_path_whatever_its_bytes(label, call, name):
    with pytest.raises(ValueError) as caught:
        call(name)
    assert not isinstance(caught.value, bundle.Error)
    # The name as os.fsdecode gives it: every byte survives.
    assert os.fsdecode(name) in str(caught.value), label


# label, a call that adds a path going on below the file p
BELOW_A_FILE = [
    ("Builder.add_file", lambda p: _builder_with(p).add_file(p + b"/x", b"x")),
    ("Builder.add_file deeper", lambda p: _builder_with(p).add_file(p + b"/x/y", b"x")),
    ("Builder.add_dir", lambda p: _builder_with(p).add_dir(p + b"/x")),
    ("Container.add_file", lambda p: _container_with(p).add_file(p + b"/x", b"x")),
    ("Container.add_dir", lambda p: _container_with(p).add_dir(p + b"/x/y")),
]


@pytest.mark.parametrize("label, call", BELOW_A_FILE, ids=[r[0] for r in BELOW_A_FILE])
@pytest.mark.parametrize("name", [b"cafe", NOT_UTF8, b"\xff"], ids=["utf-8", "not utf-8", "one byte"])
def test_a_path_below_a_file_names_the_file_in_its_way(label, call, name):
    """Not "already in the tree": what stands there is a file, where the
    path needs a directory."""
    with pytest.raises(ValueError) as caught:
        call(name)
    assert not isinstance(caught.value, bundle.Error)
    assert str(caught.value) == f"{os.fsdecode(name)} is not a directory", label


@pytest.mark.parametrize("where", ["Builder", "Container"])
@pytest.mark.parametrize("path", ["/abs", "a//b", "a/../b"])
def test_an_unsafe_name_is_named_whole(where, path):
    with pytest.raises(bundle.Error) as caught:
        if where == "Builder":
            bundle.Builder(bytes(1536)).add_file(path, b"x")
        else:
            bundle.open(SAMPLE).add_file(path, b"x")
    assert str(caught.value) == f"Unsafe name {path}"


def test_save_to_a_device_gives_a_whole_os_error():
    c = bundle.open(SAMPLE)
    with pytest.raises(OSError) as caught:
        c.save("/dev/null")
    e = caught.value
    assert e.errno == errno.EINVAL
    assert e.strerror == "Refusing device /dev/null"
    assert e.filename == "/dev/null"


def test_a_missing_file_names_it():
    with pytest.raises(FileNotFoundError) as caught:
        bundle.open(b"no-such-file.bin".decode())
    assert caught.value.errno == errno.ENOENT
    assert caught.value.filename == "no-such-file.bin"


def test_a_strided_buffer_is_read_in_its_own_order():
    data = SAMPLE.read_bytes()
    # Every other byte of a buffer twice as long is the container.
    doubled = bytes(b for byte in data for b in (byte, 0))
    c = bundle.open(memoryview(doubled)[::2])
    plain = bundle.open(data)
    assert [(e.path, e.size) for e in c] == [(e.path, e.size) for e in plain]
    for e in plain:
        if not e.is_dir:
            assert c.read(e.path) == plain.read(e.path)
    c.check()


# label, a call given a wrong argument
WRONG_ARGUMENTS = [
    ("Builder.add_file data", lambda big: bundle.Builder(bytes(1536)).add_file("f", big)),
    ("Builder header", lambda big: bundle.Builder(big)),
    ("Container.replace data", lambda big: bundle.open(SAMPLE).replace("readme.txt", big)),
    ("Container.read path", lambda big: bundle.open(SAMPLE).read(len(big))),
    ("bundle.pack directory", lambda big: bundle.pack(len(big))),
]


@pytest.mark.parametrize("label, call", WRONG_ARGUMENTS, ids=[w[0] for w in WRONG_ARGUMENTS])
def test_a_type_error_stays_short(label, call):
    big = "x" * 5_000_000
    tracemalloc.start()
    try:
        with pytest.raises(TypeError) as caught:
            call(big)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(str(caught.value)) < 200, label
    assert peak < 1 << 20, label


def test_anything_but_a_path_is_in_no_container():
    c = bundle.open(SAMPLE)
    assert 5 not in c
    assert None not in c
    assert "readme.txt" in c


def test_help_names_the_types():
    doc = bundle.Container.save.__doc__
    assert "file: str | bytes | os.PathLike[str] | os.PathLike[bytes]" in doc
    assert "-> bundle.Container" in bundle.open.__doc__
    assert "object" not in bundle.Builder.add_file.__doc__.splitlines()[0]
    assert "buffer" not in bundle.Builder.add_file.__doc__.splitlines()[0]


def test_save_takes_a_bytes_path(tmp_path):
    c = bundle.open(SAMPLE)
    out = os.fsencode(tmp_path / "out.bin")
    c.save(out)
    assert open(out, "rb").read() == SAMPLE.read_bytes()


def test_an_array_is_a_member_s_bytes():
    import array

    data = array.array("H", [1, 2, 3])
    b = bundle.Builder(bytes(1536))
    b.add_file("f", data)
    assert bundle.open(b.tobytes()).read("f") == data.tobytes()



def test_the_typed_user_script_runs(tmp_path):
    # What mypy --strict passes in it (CI checks it against the stub) is
    # what the module takes.
    script = pathlib.Path(__file__).with_name("typed_user.py")
    run = subprocess.run([sys.executable, os.fspath(script), os.fspath(SAMPLE), os.fspath(tmp_path)],
                         capture_output=True, text=True, check=False,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert run.stdout == f"{bundle.__version__} Unexpected end of file\n"


# What has no size that says its bytes is read in order, as unwrap-bundle
# reads it: the same line where the program stops.
@pytest.mark.parametrize("path", ["/dev/zero", "/proc/self/status", "/dev/null"])
def test_a_file_without_a_size_reads_as_the_program_reads_it(tmp_path, path):
    run = unwrap(path, tmp_path / "out")
    with pytest.raises(bundle.Error) as caught:
        bundle.open(path)
    assert str(caught.value) == run.line


def test_a_fifo_is_read_once_into_memory(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # A reader of the test's own holds the FIFO open, so that the writer's
    # end opens at once and the container waits in the pipe, whole, with its
    # writer closed: the module reads it to its end.
    held = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        with open(fifo, "wb") as f:
            f.write(SAMPLE.read_bytes())
        c = bundle.open(fifo)
    finally:
        os.close(held)
    plain = bundle.open(SAMPLE)
    assert c.namelist() == plain.namelist()
    assert c.read("data/text/story.txt") == plain.read("data/text/story.txt")
    c.check()


# label, what bundle.open is given in place of a path
FILE_OBJECTS = [
    ("BytesIO", lambda: io.BytesIO(SAMPLE.read_bytes())),
    ("an open binary file", lambda: open(SAMPLE, "rb")),
    ("an unbuffered file", lambda: open(SAMPLE, "rb", buffering=0)),
    ("a pipe", lambda: subprocess.Popen(["cat", os.fspath(SAMPLE)], stdout=subprocess.PIPE).stdout),
    ("one byte at a time", lambda: Trickle(SAMPLE.read_bytes())),
]


class Trickle:
    """Anything with read(n), however little it gives at once."""

    def __init__(self, data):
        self.data = data

    def read(self, n):
        piece, self.data = self.data[:1], self.data[1:]
        return piece


@pytest.mark.parametrize("label, make", FILE_OBJECTS, ids=[f[0] for f in FILE_OBJECTS])
def test_a_file_object_is_a_container(label, make):
    f = make()
    c = bundle.open(f)
    plain = bundle.open(SAMPLE)
    assert c.namelist() == plain.namelist()
    for e in plain:
        if not e.is_dir:
            assert c.read(e.path) == plain.read(e.path)
    assert c.tobytes() == SAMPLE.read_bytes()


def test_a_file_object_at_fault_gives_the_program_s_line(tmp_path):
    cut = SAMPLE.read_bytes()[:3000]
    (tmp_path / "cut.bin").write_bytes(cut)
    with pytest.raises(bundle.Error) as caught:
        bundle.open(io.BytesIO(cut)).check()
    assert str(caught.value) == unwrap(tmp_path / "cut.bin", tmp_path / "out").line


class Failing:
    def read(self, n):
        raise OSError(5, "the disk is gone")


class Text:
    def read(self, n):
        return "text"


class TooMuch:
    def read(self, n):
        return bytes(n + 1)


@pytest.mark.parametrize("source, exception", [(Failing(), OSError), (Text(), TypeError), (TooMuch(), ValueError),
                                               (io.StringIO("x"), TypeError)],
                         ids=["read raises", "read gives str", "read gives too much", "a text file"])
def test_what_a_file_object_gets_wrong_is_raised(source, exception):
    with pytest.raises(exception):
        bundle.open(source)


class Counting:
    """A stream that goes on past the container: 64 MiB of zeros after it,
    and a count of what was taken."""

    def __init__(self, data):
        self.data, self.taken = data + bytes(64 << 20), 0

    def read(self, n):
        piece = self.data[self.taken:self.taken + n]
        self.taken += len(piece)
        return piece


def test_a_stream_at_fault_is_read_no_further_than_its_fault(tmp_path):
    # Three members of 1 MiB, the first's last byte flipped: the program
    # stops at its MD5 mismatch, and so does the reading of the stream.
    b = bundle.Builder(bytes(1536))
    for k in range(3):
        b.add_file(f"m{k}", bytes([k]) * (1 << 20))
    data = bytearray(b.tobytes(store=True))
    first = bundle.open(bytes(data))["m0"]
    data[first.offset + first.size - 1] ^= 1
    (tmp_path / "bad.bin").write_bytes(data)
    line = unwrap(tmp_path / "bad.bin", tmp_path / "out").line
    assert line == "MD5 mismatch"
    source = Counting(bytes(data))
    c = bundle.open(source)
    assert source.taken < first.offset + first.size + (2 << 20)
    with pytest.raises(bundle.Error) as caught:
        c.check()
    assert str(caught.value) == line
    # What lies past the fault was never read: what needs it says the fault.
    with pytest.raises(bundle.Error) as caught:
        c.namelist()
    assert str(caught.value) == line
