"""What the module's tests share: the built programs, run as a user runs
them, and readers of what they print and write, so that every test holds the
module against unwrap-bundle's own output."""

import atexit
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "default"
# ctest passes the built programs; by hand, the default preset's are taken.
# Absolute, as some tests run them from a directory of their own.
UNWRAP = os.path.abspath(os.environ.get("UNWRAP_BUNDLE", BUILD / "unwrap-bundle"))
WRAP = os.path.abspath(os.environ.get("WRAP_BUNDLE", BUILD / "wrap-bundle"))
MAKE_FIXTURES = os.path.abspath(os.environ.get("MAKE_FIXTURES", BUILD / "tests" / "make-fixtures"))
SAMPLE = ROOT / "examples" / "sample.bin"
# What is preloaded into this interpreter (the sanitizers' runtime, in a
# sanitized build) is not the programs': they carry their own.
PROGRAM_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def pytest_configure():
    """Which copy of the module the tests hold: the build tree's, which ctest
    puts on PYTHONPATH, or one that pip installed, for the interpreter that
    runs them without PYTHONPATH (as .ci/run runs them on the wheel). Where
    BUNDLE_MODULE_DIR names the package's directory, any other copy is a
    mistake of the run's, stopped before a test holds the wrong one."""
    import bundle
    where = pathlib.Path(bundle.__file__).parent
    expected = os.environ.get("BUNDLE_MODULE_DIR")
    if expected is not None and where != pathlib.Path(expected):
        raise pytest.UsageError(f"the module under test is {where}, not the one in {expected}")


def pytest_report_header():
    import bundle
    return f"module under test: {pathlib.Path(bundle.__file__).parent}"


class Run:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    @property
    def line(self):
        """The fault line, as the module words it: without its line end,
        decoded as os.fsdecode does; None for a run that succeeded."""
        if self.status == 0:
            return None
        assert self.status == 1, self.err
        assert self.err.endswith(b"\n") and self.err.count(b"\n") == 1, self.err
        return os.fsdecode(self.err[:-1])


def unwrap(container, outdir, cwd=None):
    return Run(subprocess.run([UNWRAP, os.fspath(container), os.fspath(outdir)], cwd=cwd,
                              env=PROGRAM_ENV, capture_output=True, check=False))


def wrap(tree, container):
    proc = subprocess.run([WRAP, os.fspath(tree), os.fspath(container)], env=PROGRAM_ENV, capture_output=True,
                          check=False)
    assert proc.returncode == 0, proc.stderr


MEMBER_LINE = re.compile(rb"( +)(.*) \((\d+) bytes(, uncompressed \d+ bytes)?, md5 ok\)")
DIR_LINE = re.compile(rb"( +)(.*)/")
LISTED = re.compile(rb"( +)(.*) \((\d+) bytes")


class Listing:
    """unwrap-bundle's standard output read back: entries holds, in order,
    (path, is_dir, size, compressed) for every directory entered and every
    member written, as Entry's fields give them (size None for a directory);
    partial is (path, size) for a member listed but not written, as its line
    stops short when the member is at fault."""

    def __init__(self, out):
        lines = out.split(b"\n")
        last = lines.pop()
        assert lines[0].startswith(b"Extracting files to "), out
        body = lines[1:]
        if body:
            assert body[0].startswith(b"Number of files: "), out
            body = body[1:]
        self.entries = []
        self.partial = None
        names = []
        for line in body:
            m = MEMBER_LINE.fullmatch(line)
            if m:
                depth = len(m[1])
                self.entries.append((self._path(names, depth, m[2]), False, int(m[3]), m[4] is not None))
                continue
            m = DIR_LINE.fullmatch(line)
            assert m, line
            depth = len(m[1])
            del names[depth - 1:]
            names.append(m[2])
            self.entries.append((os.fsdecode(b"/".join(names)), True, None, False))
        if last:
            m = LISTED.fullmatch(last)
            assert m, last
            self.partial = (self._path(names, len(m[1]), m[2]), int(m[3]))

    @staticmethod
    def _path(names, depth, name):
        return os.fsdecode(b"/".join(names[:depth - 1] + [name]))


def fields(entry):
    return (entry.path, entry.is_dir, entry.size, entry.compressed)


def snapshot(top):
    """Everything under top: a file's bytes, a directory, or a link's target,
    by path relative to top."""
    top = os.fsencode(top)
    found = {}
    for here, dirs, files in os.walk(top):
        for name in dirs + files:
            full = os.path.join(here, name)
            rel = os.fsdecode(os.path.relpath(full, top))
            if os.path.islink(full):
                found[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                found[rel] = ("dir",)
            else:
                with open(full, "rb") as f:
                    found[rel] = ("file", f.read())
    return found


def member_files(tree):
    """The files unwrap-bundle wrote for members, by archive path."""
    return {path: v[1] for path, v in snapshot(tree).items() if v[0] == "file" and path != "header.imet"}


_fixtures_dir = None


def fixtures():
    """The broken containers make-fixtures writes, by name, made once a run."""
    global _fixtures_dir
    if _fixtures_dir is None:
        _fixtures_dir = tempfile.mkdtemp(prefix="bundle-fixtures.")
        atexit.register(shutil.rmtree, _fixtures_dir, True)
        subprocess.run([MAKE_FIXTURES, _fixtures_dir], env=PROGRAM_ENV, check=True)
    return {f[:-4]: os.path.join(_fixtures_dir, f) for f in sorted(os.listdir(_fixtures_dir))}


@pytest.fixture
def sample_run(tmp_path):
    """The sample container, extracted by unwrap-bundle: (listing, tree)."""
    run = unwrap(SAMPLE, tmp_path / "tool")
    assert run.status == 0, run.err
    return Listing(run.out), tmp_path / "tool"


def _be(n, width):
    return n.to_bytes(width, "big")


def container_of(tree, header=bytes(1536)):
    """A sound container of a tree given as ("dir", name, [children]) and
    ("file", name, bytes), in that order: a U8 archive whose members are
    stored, each at a multiple of 32, with their true digests. A tree that
    unwrap-bundle cannot write (a directory and a file of one name, say) is
    laid out as given all the same."""
    nodes = [[0x0100, b"", 0, 0, None]]  # type, name, parent, end, member

    def add(items, parent):
        for kind, name, body in items:
            name = os.fsencode(name)
            if kind == "dir":
                node = [0x0100, name, parent, 0, None]
                nodes.append(node)
                add(body, len(nodes) - 1)
                node[3] = len(nodes)
            else:
                payload = bytes(body)
                member = b"IMD5" + _be(len(payload), 4) + bytes(8) + hashlib.md5(payload).digest() + payload
                nodes.append([0, name, 0, 0, member])

    add(tree, 0)
    nodes[0][3] = len(nodes)
    strings = b""
    offsets = []
    for node in nodes:
        offsets.append(len(strings))
        strings += node[1] + b"\0"
    tables_end = 32 + 12 * len(nodes) + len(strings)
    data_offset = -(-tables_end // 32) * 32
    table, data = b"", b""
    for node, name_offset in zip(nodes, offsets):
        kind, _, parent, end, member = node
        if member is None:
            table += _be(kind, 2) + _be(name_offset, 2) + _be(parent, 4) + _be(end, 4)
        else:
            table += _be(kind, 2) + _be(name_offset, 2) + _be(data_offset + len(data), 4) + _be(len(member), 4)
            data += member + bytes(-len(member) % 32)
    head = _be(0x55AA382D, 4) + _be(32, 4) + _be(tables_end - 32, 4) + _be(data_offset, 4) + bytes(16)
    return bytes(header) + head + table + strings + bytes(data_offset - tables_end) + data


# A member of 2 GiB less a byte, all zeros: a literal, then references of
# 18 bytes one back, eight to a flag byte, so that the container holds
# about 250 MB and reading it through takes seconds.
ZEROS_GROUPS = 14_913_080
ZEROS_SIZE = 127 + 144 * ZEROS_GROUPS


def zeros_container(path):
    """Writes at path a container of "small" (b"hello") and "big", the
    member above; returns path."""
    stream = b"\x7f\x00" + b"\xf0\x00" * 7 + (b"\xff" + b"\xf0\x00" * 8) * ZEROS_GROUPS
    payload = b"LZ77" + ZEROS_SIZE.to_bytes(4, "big") + stream
    path.write_bytes(container_of([("file", "small", b"hello"), ("file", "big", payload)]))
    return path
