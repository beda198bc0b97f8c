"""Reading generated trees: each packed by wrap-bundle and extracted by
unwrap-bundle, then opened with the module, whose iteration must be the
program's listing and whose read() of every member the file it wrote."""

import os
import random

import pytest

import bundle
from conftest import Listing, fields, member_files, snapshot, unwrap, wrap

# Name bytes: letters, punctuation, and bytes that are no UTF-8 alone. No '/',
# '\\' or NUL, which no name may hold, no control byte, which the listing
# shows as '?', and no leading space, which would read as indentation.
NAME_BYTES = b"abcdefghijklmnopqrstuvwxyz0123456789-_.,+=()[]{}#@ " + bytes(range(0x80, 0x100))
READ_WHOLE = 256 << 10
WRAPPER = 32
WORDS = [b"lorem", b"ipsum", b"dolor", b"sit", b"amet", b"consectetur", b"adipiscing", b"elit",
         b"sed", b"do", b"eiusmod", b"tempor", b"incididunt", b"ut", b"labore", b"et"]


def name(rng, taken):
    while True:
        n = bytes(rng.choice(NAME_BYTES) for _ in range(rng.randint(1, 24))).lstrip(b" ")
        if n and n not in (b".", b"..", b"header.imet") and n not in taken:
            taken.add(n)
            return n


def text(rng, n):
    out = bytearray()
    while len(out) < n:
        out += rng.choice(WORDS) + rng.choice([b" ", b" ", b", ", b".\n"])
    return bytes(out[:n])


def contents(rng, size):
    return text(rng, size) if rng.random() < 0.5 else rng.randbytes(size)


def build_tree(top, rng, dirs, files, depth, sizes):
    """files files and dirs directories under top, each directory holding a
    smaller tree of its own, down to depth levels."""
    taken = set()
    for _ in range(files):
        with open(os.path.join(top, name(rng, taken)), "wb") as f:
            f.write(contents(rng, rng.choice(sizes)))
    for _ in range(dirs):
        sub = os.path.join(top, name(rng, taken))
        os.mkdir(sub)
        if depth > 1:
            build_tree(sub, rng, max(dirs - 1, 1), max(files - 1, 0), depth - 1, sizes)


SMALL = [0, 1, 7, 100, 1000, 5000]
# About the largest member read whole, its wrapper included, and past it.
AROUND_256K = [READ_WHOLE - WRAPPER - 1, READ_WHOLE - WRAPPER, READ_WHOLE - WRAPPER + 1, READ_WHOLE + 4096]

TREES = [
    # label, seed, directories per level, files per level, depth, file sizes
    ("flat", 1, 0, 12, 1, SMALL),
    ("nested", 2, 3, 4, 4, SMALL),
    ("deep and empty", 3, 1, 2, 12, [0, 3]),
    ("around 256 KiB", 4, 1, 5, 2, AROUND_256K),
]


def make_tree(top, row):
    """The tree a row of TREES gives, with its header block, under top;
    returns the generator, for more of the same kind."""
    _, seed, dirs, files, depth, sizes = row
    top.mkdir()
    rng = random.Random(seed)
    # The header block wrap-bundle packs first.
    (top / "header.imet").write_bytes(rng.randbytes(1536))
    build_tree(os.fsencode(top), rng, dirs, files, depth, sizes)
    return rng


@pytest.fixture(params=TREES, ids=[t[0] for t in TREES])
def packed(request, tmp_path):
    """A generated tree, its container and unwrap-bundle's run on it."""
    tree = tmp_path / "tree"
    make_tree(tree, request.param)
    container = tmp_path / "packed.bin"
    wrap(tree, container)
    run = unwrap(container, tmp_path / "tool")
    assert run.status == 0, run.err
    return container, Listing(run.out), tmp_path / "tool"


SOURCES = [("path", lambda p: p), ("bytes", lambda p: p.read_bytes())]


@pytest.mark.parametrize("how, source", SOURCES, ids=[s[0] for s in SOURCES])
def test_iteration_is_the_listing(packed, how, source):
    container, listing, _ = packed
    c = bundle.open(source(container))
    assert listing.partial is None
    assert [fields(e) for e in c] == listing.entries
    assert len(c) == len(listing.entries)


@pytest.mark.parametrize("how, source", SOURCES, ids=[s[0] for s in SOURCES])
def test_read_gives_what_unwrap_bundle_wrote(packed, how, source):
    container, listing, tool_tree = packed
    c = bundle.open(source(container))
    written = member_files(tool_tree)
    members = [path for path, is_dir, _, _ in listing.entries if not is_dir]
    assert sorted(members) == sorted(written)
    for path in members:
        assert c.read(path) == written[path], path
    with open(tool_tree / "header.imet", "rb") as f:
        assert c.header == f.read()


@pytest.mark.parametrize("how, source", SOURCES, ids=[s[0] for s in SOURCES])
def test_extract_writes_the_same_tree(packed, tmp_path, how, source):
    container, _, tool_tree = packed
    c = bundle.open(source(container))
    assert c.check() is None
    c.extract(tmp_path / "module")
    assert snapshot(tmp_path / "module") == snapshot(tool_tree)
