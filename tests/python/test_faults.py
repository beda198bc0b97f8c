"""Faults a demanding user met in the module's edges: each message names
what it is about, every OSError carries its number, line and file, and a
wrong argument gives a short TypeError."""

import errno
import os
import pathlib
import subprocess
import sys
import tracemalloc

import pytest

import bundle
from conftest import SAMPLE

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
