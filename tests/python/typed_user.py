"""A user's script, typed: mypy --strict holds it against the stub, and
test_typed_user runs it, so that what the stub allows is what runs."""

import array
import io
import os
import pathlib
import shutil
import sys

import bundle


def main(sample: str, workdir: str) -> None:
    with bundle.open(sample) as first:
        assert not first.closed
    assert first.closed
    with open(sample, "rb") as f, bundle.open(f) as from_file:
        assert bundle.open(io.BytesIO(from_file.tobytes())).namelist() == from_file.namelist()
    c: bundle.Container = bundle.open(sample)
    names: list[str] = [e.path for e in c if not e.is_dir]
    sizes: list[int | None] = [c[n].size for n in names]
    assert len(sizes) == len(c) - sum(1 for e in c if e.is_dir)
    assert "readme.txt" in c and 5 not in c
    data: bytes = c.read(names[0])
    with c.open(names[0]) as member:
        head: bytes = member.read(10)
        rest = io.BytesIO()
        shutil.copyfileobj(member, rest)
    assert head + rest.getvalue() == data
    # A member is a BinaryIO: text through io.TextIOWrapper, readinto of
    # any writable buffer, read(None) and tell().
    with c.open("readme.txt") as member, io.TextIOWrapper(member, encoding="utf-8") as text:
        assert text.read() == c.read("readme.txt").decode()
    with c.open(names[0]) as member:
        into = array.array("B", bytes(4))
        got: int = member.readinto(into)
        at: int = member.tell()
        tail: bytes = member.read(None)
    assert into.tobytes()[:got] + tail == data and at == got
    info: bundle.Entry = c.getinfo(names[0])
    assert info.digest is not None and len(info.digest) == 16 and info.offset is not None
    assert info.file_size == len(data) and c.namelist()[0] == c.infolist()[0].path
    assert sorted(c.infolist())[0].path == min(e.path for e in c)
    seen: list[tuple[int, int]] = []
    c.check(progress=lambda done, total: seen.append((done, total)))
    assert seen[-1][0] == seen[-1][1]
    c.save(os.fsencode(os.path.join(workdir, "out.bin")))
    c.save(pathlib.Path(workdir) / "out2.bin")
    c.extract(pathlib.Path(workdir) / "tree")
    c.extract(os.path.join(workdir, "some"), members=[names[0], b"data"], progress=None)
    c.extract_member(pathlib.PurePath(names[0]), workdir + "/one")
    c.replace(names[0], bytearray(data))
    c.add_file("added.bin", array.array("B", [1, 2, 3]))
    c.add_dir(b"empty")
    assert isinstance(c.tobytes(), bytes)
    b = bundle.Builder(memoryview(c.header))
    b.add_file("f", array.array("H", [1, 2]))
    b.add_dir(pathlib.PurePosixPath("d"))
    again: bundle.Container = bundle.open(memoryview(b.tobytes(store=True)))
    assert again.read("f") == array.array("H", [1, 2]).tobytes()
    packed: bytes = bundle.pack(pathlib.Path(workdir) / "tree", progress=None)
    assert bundle.open(packed).header == c.header
    version: str = bundle.__version__
    try:
        bundle.open(b"not a container")
    except bundle.Error as e:
        print(version, str(e))
    except OSError as e:
        print(e.errno, e.strerror, e.filename)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
