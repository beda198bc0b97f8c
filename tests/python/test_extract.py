"""extract() refuses what unwrap-bundle refuses, with the same line, and
never writes through a link: each case is set up twice, identically, once
for the program and once for the module, and both directories must end the
same, outside files and all."""

import os

import pytest

import bundle
from conftest import SAMPLE, snapshot, unwrap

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
