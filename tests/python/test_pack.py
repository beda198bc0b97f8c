"""Packing with the module: bundle.pack of a directory and Builder's tobytes
against wrap-bundle's bytes for the same tree, the refusals in wrap-bundle's
words, and the round trip a user makes: open, change one member, repack."""

import os
import random
import subprocess

import pytest

import bundle
from conftest import PROGRAM_ENV, SAMPLE, WRAP, fixtures, snapshot, unwrap
from test_read import AROUND_256K, SMALL, contents, make_tree


def wrap_bytes(tree, tmp_path, store=False):
    out = tmp_path / "wrapped.bin"
    args = [WRAP] + (["--store"] if store else []) + [os.fspath(tree), os.fspath(out)]
    proc = subprocess.run(args, env=PROGRAM_ENV, capture_output=True, check=False)
    assert proc.returncode == 0, proc.stderr
    return out.read_bytes()


def wrap_fault(tree, tmp_path):
    """wrap-bundle's one line for a tree it refuses, as the module words it."""
    proc = subprocess.run([WRAP, os.fspath(tree), os.fspath(tmp_path / "refused.bin")], env=PROGRAM_ENV,
                          capture_output=True, check=False)
    assert proc.returncode == 1 and proc.stderr.count(b"\n") == 1, proc.stderr
    return os.fsdecode(proc.stderr[:-1])


TREES = [
    # label, seed, directories per level, files per level, depth, file sizes
    ("flat", 11, 0, 10, 1, SMALL),
    ("nested", 12, 3, 3, 3, SMALL),
    ("around 256 KiB", 13, 1, 4, 2, AROUND_256K),
]


@pytest.fixture(params=TREES, ids=[t[0] for t in TREES])
def tree(request, tmp_path):
    top = tmp_path / "tree"
    rng = make_tree(top, request.param)
    # A file that begins with the tag is always compressed, even stored.
    (top / "tagged").write_bytes(b"LZ77" + contents(rng, 3000))
    return top


@pytest.mark.parametrize("store", [False, True], ids=["default", "store"])
def test_pack_gives_wrap_bundles_bytes(tree, tmp_path, store):
    assert bundle.pack(tree, store=store) == wrap_bytes(tree, tmp_path, store)
    assert bundle.pack(os.fsencode(tree), store) == wrap_bytes(tree, tmp_path, store)


def entries_of(top):
    """Every directory and file under top but the header block, by its
    '/'-separated path, as Builder takes them."""
    found = snapshot(top)
    found.pop("header.imet")
    return found


@pytest.mark.parametrize("store", [False, True], ids=["default", "store"])
def test_builder_gives_the_same_bytes_in_any_order(tree, tmp_path, store):
    expected = wrap_bytes(tree, tmp_path, store)
    found = entries_of(tree)
    for seed in range(3):
        order = sorted(found)
        random.Random(seed).shuffle(order)
        b = bundle.Builder((tree / "header.imet").read_bytes())
        for path in order:
            if found[path][0] == "dir":
                b.add_dir(path)
            else:
                b.add_file(path, found[path][1])
        assert b.tobytes(store=store) == expected, seed


def test_a_changed_member_repacks_as_wrap_bundle_packs_the_changed_tree(tmp_path):
    c = bundle.open(SAMPLE)
    b = bundle.Builder(c.header)
    for e in c:
        if e.is_dir:
            b.add_dir(e.path)
        elif e.path == "data/text/story.txt":
            b.add_file(e.path, c.read(e.path).upper())
        else:
            b.add_file(e.path, c.read(e.path))
    changed = b.tobytes()

    # The same change made on disk, and packed by wrap-bundle.
    run = unwrap(SAMPLE, tmp_path / "tree")
    assert run.status == 0, run.err
    story = tmp_path / "tree" / "data" / "text" / "story.txt"
    story.write_bytes(story.read_bytes().upper())
    assert changed == wrap_bytes(tmp_path / "tree", tmp_path)
    assert bundle.open(changed).read("data/text/story.txt") == story.read_bytes()


def make_link(top):
    os.symlink("/etc/passwd", top / "link")


def make_fifo(top):
    os.mkfifo(top / "fifo")


def wrong_header(top):
    (top / "header.imet").write_bytes(b"short")


def no_header(top):
    (top / "header.imet").unlink()


def backslash(top):
    (top / "a\\b").write_bytes(b"x")


def too_deep(top):
    deep = top
    for k in range(16):
        deep = deep / f"d{k}"
    deep.mkdir(parents=True)


REFUSALS = [
    # label, how the tree is spoiled, what the module raises
    ("symbolic link", make_link, OSError),
    ("FIFO", make_fifo, OSError),
    ("header of the wrong size", wrong_header, bundle.Error),
    ("no header", no_header, FileNotFoundError),
    ("backslash", backslash, bundle.Error),
    ("too deep", too_deep, bundle.Error),
]


@pytest.mark.parametrize("label, spoil, kind", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_pack_refuses_what_wrap_bundle_refuses_in_its_words(tmp_path, label, spoil, kind):
    top = tmp_path / "tree"
    top.mkdir()
    (top / "header.imet").write_bytes(bytes(1536))
    (top / "file").write_bytes(b"contents")
    spoil(top)
    line = wrap_fault(top, tmp_path)
    with pytest.raises(kind) as raised:
        bundle.pack(top)
    # An OSError with a number carries the line as its strerror; one with
    # none, as its one argument.
    e = raised.value
    message = e.strerror if isinstance(e, OSError) and e.strerror is not None else str(e)
    assert message == line, label


def test_builder_refusals():
    with pytest.raises(ValueError, match="1535 bytes"):
        bundle.Builder(bytes(1535))
    b = bundle.Builder(bytearray(1536))
    b.add_file("a/x", b"1")
    with pytest.raises(ValueError, match="already in the tree"):
        b.add_file("a/x", b"2")
    with pytest.raises(ValueError, match="already in the tree"):
        b.add_dir("a/x")
    with pytest.raises(bundle.Error, match=r"^Unsafe name a/\.\.$"):
        b.add_dir("a/..")
    with pytest.raises(bundle.Error, match=r"^Unsafe name a\\b$"):
        b.add_file("a\\b", b"")
    b.add_dir("a")  # again: the same directory
    # What was refused left the tree as it was.
    c = bundle.open(b.tobytes())
    assert [(e.path, e.is_dir) for e in c] == [("a", True), ("a/x", False)]
    assert c.read("a/x") == b"1"


def test_builder_refuses_the_header_blocks_name_at_the_top(tmp_path):
    """What tobytes() would make of it, unwrap-bundle refuses: refused as it
    is added, with the program's line, and nothing of it kept. Below the top,
    or as part of a longer name, it is an ordinary name."""
    line = unwrap(fixtures()["header-imet-at-top"], tmp_path / "refused").line
    adds = [
        ("a file", lambda b: b.add_file("header.imet", b"x")),
        ("a directory", lambda b: b.add_dir("header.imet")),
        ("a file below it", lambda b: b.add_file("header.imet/x", b"x")),
    ]
    for label, add in adds:
        b = bundle.Builder(bytes(1536))
        with pytest.raises(bundle.Error) as raised:
            add(b)
        assert str(raised.value) == line, label
        assert len(bundle.open(b.tobytes())) == 0, label
    b = bundle.Builder(bytes(1536))
    b.add_file("d/header.imet", b"below the top")
    b.add_dir("header.imet.d")
    (tmp_path / "ok.bin").write_bytes(b.tobytes())
    run = unwrap(tmp_path / "ok.bin", tmp_path / "ok")
    assert run.line is None
    assert bundle.open(tmp_path / "ok.bin").check() is None
    assert (tmp_path / "ok" / "d" / "header.imet").read_bytes() == b"below the top"


# A buffer with strides is taken in its own order, whatever the step; read as
# if contiguous, the bytes came out wrong, and a negative step read before them.
STRIDED = [
    ("every other byte", lambda b: memoryview(b)[::2]),
    ("backwards", lambda b: memoryview(b)[::-1]),
    ("backwards in steps", lambda b: memoryview(b)[::-3]),
]


@pytest.mark.parametrize("label, view", STRIDED, ids=[s[0] for s in STRIDED])
def test_builder_takes_strided_buffers_in_order(label, view):
    header = view(bytes(range(256)) * 18)[:1536]
    data = view(bytes(range(251)) * 40)
    b = bundle.Builder(header)
    b.add_file("f", data)
    c = bundle.open(b.tobytes())
    assert c.header == bytes(header)
    assert c.read("f") == bytes(data)


REFUSED_PATHS = [
    ("a file below a dot-dot", lambda b: b.add_file("new/deeper/..", b"x")),
    ("a directory below an empty name", lambda b: b.add_dir("new/deeper//x")),
    ("a file too deep", lambda b: b.add_file("/".join(["d"] * 16) + "/f/..", b"")),
]


@pytest.mark.parametrize("label, add", REFUSED_PATHS, ids=[r[0] for r in REFUSED_PATHS])
def test_a_refused_path_adds_no_directory(label, add):
    b = bundle.Builder(bytes(1536))
    b.add_file("kept", b"1")
    with pytest.raises(bundle.Error):
        add(b)
    assert [e.path for e in bundle.open(b.tobytes())] == ["kept"]
