"""Repacking like the original: Container.replace, add_file, add_dir and
remove, then tobytes() and save(), held against wrap-bundle --like making the
same change from a tree on disk."""

import errno
import os
import socket
import stat
import subprocess
import sys

import pytest

import bundle
from conftest import PROGRAM_ENV, WRAP, fixtures, snapshot, unwrap

ODD = {name: path for name, path in fixtures().items() if name.startswith("odd-layout-")}


def wrap_like(original, tree, container):
    proc = subprocess.run([WRAP, "--like", os.fspath(original), os.fspath(tree), os.fspath(container)],
                          env=PROGRAM_ENV, capture_output=True, check=False)
    return proc.returncode, proc.stderr


def read(path):
    with open(path, "rb") as f:
        return f.read()


def files_of(c):
    return [e.path for e in c if not e.is_dir]


def test_there_are_odd_layouts():
    assert len(ODD) >= 3


@pytest.mark.parametrize("name", sorted(ODD))
@pytest.mark.parametrize("source", ["path", "bytes"])
def test_an_unchanged_container_gives_its_own_bytes(name, source):
    original = read(ODD[name])
    c = bundle.open(ODD[name] if source == "path" else original)
    assert c.tobytes() == original


@pytest.mark.parametrize("name", sorted(ODD))
def test_the_edit_calls_write_what_wrap_bundle_like_writes(name, tmp_path):
    original = ODD[name]
    tree = tmp_path / "tree"
    assert unwrap(original, tree).status == 0
    c = bundle.open(original)
    files = sorted(set(files_of(c)))
    assert len(files) >= 2
    changed, gone = files[0], files[-1]
    (tree / changed).write_bytes(b"changed on disk\n")
    os.remove(tree / gone)
    (tree / "new" / "deeper").mkdir(parents=True)
    (tree / "new" / "deeper" / "n.txt").write_bytes(b"a new file\n" * 40)
    (tree / "a new dir").mkdir()
    status, err = wrap_like(original, tree, tmp_path / "like.bin")
    assert status == 0, err

    before = c.read(changed)
    c.replace(changed, b"changed on disk\n")
    c.remove(gone)
    c.add_file("new/deeper/n.txt", memoryview(b"a new file\n" * 40))
    c.add_dir("a new dir")
    assert c.tobytes() == read(tmp_path / "like.bin")
    c.save(tmp_path / "saved.bin")
    assert read(tmp_path / "saved.bin") == read(tmp_path / "like.bin")
    assert unwrap(tmp_path / "saved.bin", tmp_path / "again").status == 0
    assert snapshot(tmp_path / "again") == snapshot(tree)
    # Reading still gives the original.
    assert c.read(changed) == before
    assert gone in c


def test_refusals_name_the_path():
    c = bundle.open(ODD["odd-layout-2"])
    directory = next(e.path for e in c if e.is_dir)
    member = files_of(c)[0]
    with pytest.raises(KeyError):
        c.replace("no such file", b"")
    with pytest.raises(KeyError):
        c.remove("no/such")
    with pytest.raises(ValueError, match="is a directory"):
        c.replace(directory, b"")
    with pytest.raises(ValueError, match="is already in the tree"):
        c.add_file(member, b"")
    with pytest.raises(bundle.Error, match=r"^Unsafe name \.\./x$"):
        c.add_file("../x", b"")
    with pytest.raises(bundle.Error, match="^Refusing header.imet at the top of the archive$"):
        c.add_file("header.imet", b"")
    with pytest.raises(bundle.Error, match="^Refusing header.imet at the top of the archive$"):
        c.add_file("header.imet/x", b"")
    with pytest.raises(ValueError, match="^The top of the tree cannot be removed$"):
        c.remove("")
    with pytest.raises(ValueError, match="^The top of the tree is a directory$"):
        c.replace("", b"")
    # Nothing refused changed what is written.
    assert c.tobytes() == read(ODD["odd-layout-2"])


def test_a_container_unwrap_bundle_cannot_extract_is_not_repacked(tmp_path):
    broken = fixtures()["md5-mismatch"]
    run = unwrap(broken, tmp_path / "out")
    c = bundle.open(broken)
    with pytest.raises(bundle.Error) as raised:
        c.tobytes()
    assert str(raised.value) == run.line
    target = tmp_path / "saved.bin"
    target.write_bytes(b"old")
    with pytest.raises(bundle.Error):
        c.save(target)
    assert read(target) == b"old"
    assert sorted(os.listdir(tmp_path)) == ["out", "saved.bin"]


def test_save_replaces_the_file_by_rename_and_never_writes_into_it(tmp_path):
    original = read(ODD[sorted(ODD)[0]])
    c = bundle.open(original)
    target = tmp_path / "saved.bin"
    target.write_bytes(b"old")
    os.chmod(target, 0o600)
    os.link(target, tmp_path / "other-name.bin")
    mask = os.umask(0o022)
    try:
        c.save(target)
    finally:
        os.umask(mask)
    assert read(target) == original
    assert read(tmp_path / "other-name.bin") == b"old"
    # A new file's mode, not the replaced one's.
    assert os.stat(target).st_mode & 0o7777 == 0o644
    assert sorted(os.listdir(tmp_path)) == ["other-name.bin", "saved.bin"]


@pytest.mark.parametrize("name, code, message", [
    ("missing/saved.bin", errno.ENOENT, "Cannot create {}: No such file or directory"),
    ("a-directory", errno.EISDIR, "Cannot replace {}: Is a directory"),
])
def test_save_where_no_file_can_take_the_name_raises_oserror(tmp_path, name, code, message):
    (tmp_path / "a-directory").mkdir()
    c = bundle.open(ODD[sorted(ODD)[0]])
    target = os.fspath(tmp_path / name)
    with pytest.raises(OSError) as raised:
        c.save(target)
    # OSError(errno, line): strerror holds the line.
    assert raised.value.errno == code
    assert raised.value.strerror == message.format(target)
    assert sorted(os.listdir(tmp_path)) == ["a-directory"]
    assert os.listdir(tmp_path / "a-directory") == []


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(os.fspath(path))
    server.close()


def make_device(path):
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs privileges")


@pytest.mark.parametrize("make, kind", [(make_fifo, "FIFO"), (make_socket, "socket"), (make_device, "device")])
@pytest.mark.parametrize("through_link", [False, True])
def test_save_refuses_what_wrap_bundle_refuses_at_its_file(tmp_path, make, kind, through_link):
    node = tmp_path / "node"
    make(node)
    target = tmp_path / "link" if through_link else node
    if through_link:
        os.symlink("node", target)
    c = bundle.open(ODD[sorted(ODD)[0]])
    status, err = wrap_like(ODD[sorted(ODD)[0]], tmp_path / "no-tree", target)
    assert status == 1
    assert err.decode() == f"Refusing {kind} {os.fspath(target)}\n"
    with pytest.raises(OSError) as raised:
        c.save(target)
    # No system call refused it: EINVAL, never None, beside the line.
    assert raised.value.strerror == f"Refusing {kind} {os.fspath(target)}"
    assert raised.value.errno == errno.EINVAL
    assert raised.value.filename == target
    assert not stat.S_ISREG(os.stat(node).st_mode)
    assert os.path.islink(target) == through_link
    assert sorted(os.listdir(tmp_path)) == sorted(["node"] + (["link"] if through_link else []))


def test_save_refuses_a_link_to_a_directory(tmp_path):
    (tmp_path / "a-directory").mkdir()
    os.symlink("a-directory", tmp_path / "link")
    c = bundle.open(ODD[sorted(ODD)[0]])
    with pytest.raises(OSError) as raised:
        c.save(tmp_path / "link")
    assert raised.value.errno == errno.EISDIR
    assert raised.value.strerror == f"Cannot replace {os.fspath(tmp_path / 'link')}: Is a directory"
    assert os.path.islink(tmp_path / "link")
    assert os.listdir(tmp_path / "a-directory") == []


SAVE_WITH_STDOUT = """
import sys, bundle
c = bundle.open(sys.argv[1])
try:
    c.save(sys.argv[2])
except OSError as e:
    sys.stderr.write(e.strerror + "\\n")
    sys.exit(1)
"""


def test_save_refuses_a_link_to_its_own_standard_output_as_wrap_bundle_does(tmp_path):
    # The rename would replace the link where the caller meant the stream.
    original = ODD[sorted(ODD)[0]]
    stream = tmp_path / "stream.txt"
    stream.write_bytes(b"kept")
    os.symlink("stream.txt", tmp_path / "out.bin")
    with open(stream, "ab") as out:
        wrapped = subprocess.run([WRAP, "--like", os.fspath(original), "no-tree", "out.bin"], cwd=tmp_path,
                                 env=PROGRAM_ENV, stdout=out, stderr=subprocess.PIPE, check=False)
        saved = subprocess.run([sys.executable, "-c", SAVE_WITH_STDOUT, os.fspath(original), "out.bin"],
                               cwd=tmp_path, stdout=out, stderr=subprocess.PIPE, check=False)
    assert (wrapped.returncode, wrapped.stderr) == (1, b"Refusing descriptor out.bin\n")
    assert (saved.returncode, saved.stderr) == (1, b"Refusing descriptor out.bin\n")
    assert os.readlink(tmp_path / "out.bin") == "stream.txt"
    assert read(stream) == b"kept"
    assert sorted(os.listdir(tmp_path)) == ["out.bin", "stream.txt"]
