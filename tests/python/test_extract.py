"""extract() refuses what unwrap-bundle refuses, with the same line, and
never writes through a link: each case is set up twice, identically, once
for the program and once for the module, and both directories must end the
same, outside files and all. A directory and a file of one name in the
container itself are one fault, the same from check(), extract() and
tobytes(). An extract killed part of the way leaves no partial file under a
member's name."""

import errno
import os
import signal
import subprocess
import sys
import time

import pytest

import bundle
from conftest import SAMPLE, container_of, snapshot, unwrap, wrap

VICTIM = b"outside the output directory: never to be written\n"


# Relative, so that both setups hold the same link.
def link_to(target):
    def make(top, at):
        os.symlink(os.path.relpath(os.path.join(top, target), os.path.dirname(os.path.join(top, at))),
                   os.path.join(top, at))
    return make


link_to_victim = link_to("outside/victim")
link_to_outside_dir = link_to("outside/dir")


def directory_with_a_file(top, at):
    os.makedirs(os.path.join(top, at))
    with open(os.path.join(top, at, "kept"), "wb") as f:
        f.write(b"kept\n")


def plain_file(top, at):
    with open(os.path.join(top, at), "wb") as f:
        f.write(b"an old file\n")


def hard_link_to_victim(top, at):
    os.link(os.path.join(top, "outside", "victim"), os.path.join(top, at))


def fifo(top, at):
    os.mkfifo(os.path.join(top, at))


CASES = [
    # label, what stands in the way, at which path, the output directory, the exception
    ("link where a member goes", link_to_victim, "out/readme.txt", "out", OSError),
    ("link deeper down", link_to_victim, "out/data/text/story.txt", "out", OSError),
    ("link where header.imet goes", link_to_victim, "out/header.imet", "out", OSError),
    ("link where a directory goes", link_to_outside_dir, "out/data", "out", OSError),
    ("directory where a member goes", directory_with_a_file, "out/logo.bin", "out", IsADirectoryError),
    ("file where a directory goes", plain_file, "out/data", "out", NotADirectoryError),
    ("output directory a file", plain_file, "out", "out", NotADirectoryError),
    ("output directory's parent missing", None, None, "missing/out", FileNotFoundError),
    # Not refused: replaced, never opened, so the other name of the file and
    # the FIFO's reader see nothing.
    ("hard link where a member goes", hard_link_to_victim, "out/data/table.bin", "out", None),
    ("FIFO where a member goes", fifo, "out/logo.bin", "out", None),
]


def prepare(top, make, at):
    os.makedirs(os.path.join(top, "outside", "dir"))
    with open(os.path.join(top, "outside", "victim"), "wb") as f:
        f.write(VICTIM)
    if make is not None:
        os.makedirs(os.path.dirname(os.path.join(top, at)) or top, exist_ok=True)
        make(top, at)


@pytest.mark.parametrize("label, make, at, outdir, exception", CASES, ids=[c[0] for c in CASES])
def test_extract_refuses_as_unwrap_bundle_does(tmp_path, monkeypatch, label, make, at, outdir, exception):
    tool_top, module_top = str(tmp_path / "tool"), str(tmp_path / "module")
    for top in (tool_top, module_top):
        prepare(top, make, at)
    run = unwrap(SAMPLE, outdir, cwd=tool_top)

    c = bundle.open(SAMPLE)
    monkeypatch.chdir(module_top)
    if exception is None:
        assert run.status == 0, run.err
        c.extract(outdir)
    else:
        with pytest.raises(exception) as caught:
            c.extract(outdir)
        # OSError(errno, line): strerror holds the program's line.
        assert caught.value.strerror == run.line
    monkeypatch.chdir(tmp_path)

    for top in (tool_top, module_top):
        with open(os.path.join(top, "outside", "victim"), "rb") as f:
            assert f.read() == VICTIM
        assert os.listdir(os.path.join(top, "outside", "dir")) == []
    assert snapshot(module_top) == snapshot(tool_top)


# Trees that unwrap-bundle cannot write, in either order and below a
# directory entered again, and the nearest ones it writes: a file written
# over, a directory entered again, one name in two directories.
# label, tree, the reason of the program's line (None: it extracts them)
TREES = [
    ("directory then file", [("dir", "a", [("file", "b", b"in a")]), ("file", "a", b"a file of the same name"),
                             ("file", "z", b"never reached")], "Is a directory"),
    ("file then directory", [("file", "first", b"first"), ("file", "a", b"a file"),
                             ("dir", "a", [("file", "b", b"in a")]), ("file", "z", b"never reached")],
     "Not a directory"),
    ("directory then file, entered again", [("dir", "d", [("dir", "e", [])]), ("dir", "d", [("file", "e", b"e")])],
     "Is a directory"),
    ("file then directory, entered again", [("dir", "d", [("file", "e", b"e")]), ("dir", "d", [("dir", "e", [])])],
     "Not a directory"),
    ("a file read in pieces where a directory is", [("dir", "a", []), ("file", "a", bytes(range(256)) * 1200)],
     "Is a directory"),
    # Past the first few dozen small members, which are made beside the
    # reader where there are cores for it: the fault of putting one in
    # place still comes in its turn, and nothing after it is made.
    ("directory then file, after many small files",
     [("file", f"f{k:03}", b"x" * k) for k in range(120)] + [("dir", "a", [("file", "b", b"in a")]),
                                                              ("file", "a", b"a file"), ("file", "z", b"z")],
     "Is a directory"),
    ("file then directory, after many small files",
     [("dir", "d", [("file", f"f{k:03}", b"y" * k) for k in range(120)])] +
     [("file", "a", b"a file"), ("dir", "a", [("file", "b", b"in a")]), ("file", "z", b"z")],
     "Not a directory"),
    ("a file written over", [("file", "a", b"first, and longer"), ("file", "a", b"second")], None),
    ("a directory entered again", [("dir", "d", [("file", "x", b"one")]), ("file", "f", b"f"),
                                   ("dir", "d", [("file", "x", b"two")])], None),
    ("one name in two directories", [("dir", "a", [("file", "n", b"a file")]), ("dir", "b", [("dir", "n", [])])],
     None),
]


def outcome(call):
    """What a call raises, as (type, errno, line), or None."""
    try:
        call()
    except OSError as e:
        return type(e), e.errno, e.strerror
    except bundle.Error as e:
        return bundle.Error, None, str(e)
    return None


@pytest.mark.parametrize("label, tree, reason", TREES, ids=[t[0] for t in TREES])
def test_a_tree_unwrap_bundle_cannot_write_is_one_fault(tmp_path, label, tree, reason):
    data = container_of(tree)
    (tmp_path / "in.bin").write_bytes(data)
    run = unwrap(tmp_path / "in.bin", tmp_path / "tool")
    expected = None
    if reason is None:
        assert run.line is None, run.err
    else:
        assert run.line.endswith(": " + reason), run.line
        number = {"Is a directory": errno.EISDIR, "Not a directory": errno.ENOTDIR}[reason]
        # The OSError subclass Python itself picks for the number.
        expected = (type(OSError(number, run.line)), number, run.line)

    c = bundle.open(data)
    assert outcome(c.check) == expected, label
    assert outcome(lambda: c.extract(tmp_path / "module")) == expected, label
    assert snapshot(tmp_path / "module") == snapshot(tmp_path / "tool")
    assert outcome(c.tobytes) == expected, label
    if expected is None:
        assert c.tobytes() == data


KILL_AFTER = [0.0, 0.005, 0.02]


@pytest.fixture(scope="module")
def many_members(tmp_path_factory):
    """A container of many members, small and large, and unwrap-bundle's tree of it."""
    top = tmp_path_factory.mktemp("interrupted")
    tree = top / "tree"
    (tree / "d").mkdir(parents=True)
    (tree / "header.imet").write_bytes(os.urandom(1536))
    for k in range(400):
        (tree / "d" / f"small{k:03}").write_bytes(os.urandom(3000 + k))
    for k in range(48):
        (tree / f"large{k:02}").write_bytes(os.urandom(2 << 20))
    wrap(tree, top / "many.bin")
    run = unwrap(top / "many.bin", top / "tool")
    assert run.status == 0, run.err
    return top / "many.bin", snapshot(top / "tool")


@pytest.mark.parametrize("delay", KILL_AFTER)
def test_a_killed_extract_leaves_no_partial_member(tmp_path, many_members, delay):
    container, complete = many_members
    out = tmp_path / "module"
    script = "import bundle, sys; bundle.open(sys.argv[1]).extract(sys.argv[2])"
    proc = subprocess.Popen([sys.executable, "-c", script, container, out])
    try:
        while not (out / "header.imet").exists():
            assert proc.poll() is None, "the extract ended before it could be stopped"
            time.sleep(0.001)
        time.sleep(delay)
    finally:
        proc.send_signal(signal.SIGKILL)
        status = proc.wait()
    assert status == -signal.SIGKILL, "the extract ended before it was killed"
    found = snapshot(out)
    assert len(found) < len(complete), "nothing was left to write when it was killed"
    for path, what in found.items():
        if os.path.basename(path).startswith(".unwrap-bundle."):
            continue  # hidden until complete: where unnamed files cannot be had
        assert what == complete[path], path


def test_extract_in_a_child_of_fork_does_not_wait_for_the_parents_threads(tmp_path):
    # A stored member larger than the reader reads whole goes through a
    # background writer; the parent's is idle when it forks, and its thread
    # is not in the child (multiprocessing's fork start method does this).
    payload = os.urandom(1 << 20)
    b = bundle.Builder(bytes(1536))
    b.add_file("big.bin", payload)
    c = bundle.open(b.tobytes(store=True))
    c.extract(tmp_path / "parent")
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)  # a child that waits for ever is killed, and fails the test
        ok = False
        try:
            c.extract(tmp_path / "child")
            ok = (tmp_path / "child" / "big.bin").read_bytes() == payload
        finally:
            os._exit(0 if ok else 1)  # never back into pytest, whatever was raised
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, f"the child ended with {status:#x}"
    assert (tmp_path / "parent" / "big.bin").read_bytes() == payload
