"""One member, or a subset, extracted: the same files as the whole
extract writes for them, with the same safety, and nothing else."""

import errno
import os
import time

import pytest

import bundle
from conftest import SAMPLE, snapshot

# label, the paths chosen, what stands under outdir afterwards
CHOICES = [
    ("one member at the top", ["readme.txt"], ["readme.txt"]),
    ("one member deep down", ["data/text/story.txt"], ["data", "data/text", "data/text/story.txt"]),
    ("a directory and what is below it", ["data/text"], ["data", "data/text", "data/text/story.txt"]),
    ("an empty directory", ["data/empty"], ["data", "data/empty"]),
    ("a directory by its slash", ["data/"],
     ["data", "data/empty", "data/table.bin", "data/text", "data/text/story.txt"]),
    ("two, out of order, one inside the other", ["logo.bin", "data/text/story.txt", "data/text"],
     ["data", "data/text", "data/text/story.txt", "logo.bin"]),
    ("none", [], []),
]


@pytest.mark.parametrize("label, members, expected", CHOICES, ids=[c[0] for c in CHOICES])
def test_a_subset_is_what_the_whole_extract_writes_for_it(sample_run, tmp_path, label, members, expected):
    _, whole = sample_run
    full = snapshot(whole)
    c = bundle.open(SAMPLE)
    c.extract(tmp_path / "some", members=members)
    got = snapshot(tmp_path / "some")
    assert sorted(got) == sorted(expected)
    for path in expected:
        assert got[path] == full[path], path


def test_extract_member_is_a_subset_of_one(sample_run, tmp_path):
    _, whole = sample_run
    c = bundle.open(SAMPLE)
    c.extract_member("data/table.bin", tmp_path / "one")
    assert snapshot(tmp_path / "one") == {"data": ("dir",), "data/table.bin": snapshot(whole)["data/table.bin"]}


def test_a_path_not_there_writes_nothing(tmp_path):
    c = bundle.open(SAMPLE)
    with pytest.raises(KeyError):
        c.extract(tmp_path / "out", members=["readme.txt", "no-such.txt"])
    assert not (tmp_path / "out").exists()
    with pytest.raises(TypeError):
        c.extract(tmp_path / "out", members="readme.txt")


def test_a_link_on_the_way_is_refused(tmp_path):
    victim = tmp_path / "victim"
    victim.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    os.symlink(victim, out / "data")
    c = bundle.open(SAMPLE)
    with pytest.raises(OSError) as caught:
        c.extract_member("data/table.bin", out)
    assert caught.value.errno == errno.ELOOP
    assert os.listdir(victim) == []


def _two_members_one_broken():
    b = bundle.Builder(bytes(1536))
    b.add_file("good.txt", b"good " * 100)
    b.add_file("bad.txt", b"bad! " * 100)
    data = bytearray(b.tobytes(store=True))
    e = bundle.open(bytes(data))["bad.txt"]
    data[e.offset + e.size - 1] ^= 1
    return bytes(data)


def test_only_the_chosen_members_are_read(tmp_path):
    c = bundle.open(_two_members_one_broken())
    c.extract(tmp_path / "good", members=["good.txt"])
    assert snapshot(tmp_path / "good") == {"good.txt": ("file", b"good " * 100)}
    with pytest.raises(bundle.Error) as caught:
        c.extract(tmp_path / "bad", members=["bad.txt", "good.txt"])
    assert str(caught.value) == "MD5 mismatch"
    # In archive order, bad.txt first as names sort: the fault stops the
    # work there, and bad.txt is never named.
    assert [e.path for e in c] == ["bad.txt", "good.txt"]
    assert snapshot(tmp_path / "bad") == {}


def test_progress_counts_the_chosen_members(tmp_path):
    c = bundle.open(SAMPLE)
    seen = []
    c.extract(tmp_path / "out", members=["data/text"], progress=lambda d, t: seen.append((d, t)))
    size = c["data/text/story.txt"].size
    assert seen == [(size, size)]


def test_many_directories_chosen_cost_in_proportion(tmp_path):
    # Directories of a file each, every one named: the entries below each
    # were found by building every path after it again, so that ten times
    # the directories took some fifty times as long (3.2 s for 10,000). The
    # cost is compared with a tenth of the tree's, each the best of three
    # runs, so that what is judged is how it grows, not this machine's speed.
    def name(k):
        digits = "0123456789abcdefghijklmnopqrstuvwxyz"
        return digits[k // 1296] + digits[k // 36 % 36] + digits[k % 36]

    def best_of_three(count):
        b = bundle.Builder(bytes(1536))
        for k in range(count):
            b.add_file(name(k) + "/f", b"%d" % k)
        c = bundle.open(b.tobytes(store=True))
        dirs = [e.path for e in c if e.is_dir]
        assert len(dirs) == count
        took = []
        for run in range(3):
            out = tmp_path / f"out{count}-{run}"
            start = time.perf_counter()
            c.extract(out, members=dirs)
            took.append(time.perf_counter() - start)
            assert sorted(os.listdir(out)) == sorted(dirs)
            assert (out / name(count - 1) / "f").read_bytes() == b"%d" % (count - 1)
        return min(took)

    tenth, whole = best_of_three(1000), best_of_three(10000)
    if not os.environ.get("BUNDLE_SANITIZED"):
        assert whole < 25 * tenth, f"{whole:.2f} s for 10,000 directories chosen, {tenth:.3f} s for 1,000"
