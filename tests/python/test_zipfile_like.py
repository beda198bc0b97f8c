"""What zipfile's users reach for: namelist, getinfo and infolist, an Entry's
expanded size, offset and digest, reprs, ordering, hashing and pickling."""

import hashlib
import pickle

import pytest

import bundle
from conftest import SAMPLE, member_files


def test_names_and_infos_follow_the_listing(sample_run):
    listing, tree = sample_run
    c = bundle.open(SAMPLE)
    assert c.namelist() == [p + "/" if is_dir else p for p, is_dir, _, _ in listing.entries]
    assert c.infolist() == list(c)
    for e in c:
        assert c.getinfo(e.path) == e
    files = member_files(tree)
    for e in c.infolist():
        if e.is_dir:
            assert (e.file_size, e.offset, e.digest) == (None, None, None)
            continue
        # The expanded length, and the member's own bytes where it says.
        assert e.file_size == len(files[e.path])
        raw = SAMPLE.read_bytes()[e.offset:e.offset + e.size]
        assert raw[:4] == b"IMD5"
        assert e.digest == raw[16:32]
        assert e.digest == hashlib.md5(raw[32:]).digest()


def test_a_slash_at_the_end_names_a_directory_only():
    c = bundle.open(SAMPLE)
    assert c["data/"] == c["data"]
    assert c.getinfo("data/text/").is_dir
    assert "data/" in c
    assert "readme.txt/" not in c
    with pytest.raises(KeyError):
        c.getinfo("readme.txt/")
    with pytest.raises(KeyError):
        c.getinfo("no-such/")


def test_a_stream_s_size_is_found_by_expanding_it():
    # The stream's second word says a size that nothing trusts: file_size
    # is the bytes it expands to, whatever the word says.
    text = b"the quick brown fox jumps over the lazy dog. " * 200
    b = bundle.Builder(bytes(1536))
    b.add_file("t.txt", text)
    data = bytearray(b.tobytes())
    c = bundle.open(bytes(data))
    e = c["t.txt"]
    assert e.compressed
    at = e.offset + 36
    data[at:at + 4] = (12345).to_bytes(4, "big")
    data[e.offset + 16:e.offset + 32] = hashlib.md5(data[e.offset + 32:e.offset + e.size]).digest()
    assert bundle.open(bytes(data))["t.txt"].file_size == len(text)


def test_a_stream_at_fault_raises_for_its_size():
    text = b"abcabcabc" * 500
    b = bundle.Builder(bytes(1536))
    b.add_file("t.txt", text)
    data = bytearray(b.tobytes())
    e = bundle.open(bytes(data))["t.txt"]
    data[e.offset + e.size - 1] ^= 0xFF
    broken = bundle.open(bytes(data))["t.txt"]
    with pytest.raises(bundle.Error) as caught:
        broken.file_size
    assert str(caught.value) == "MD5 mismatch"


def test_reprs_name_what_they_show(tmp_path):
    c = bundle.open(SAMPLE)
    assert repr(c) == f"<bundle.Container {str(SAMPLE)!r} 7 entries>"
    assert repr(bundle.open(SAMPLE.read_bytes())) == "<bundle.Container in memory 7 entries>"
    assert repr(c["data"]) == "Entry('data', directory)"
    assert repr(c["data/table.bin"]) == "Entry('data/table.bin', 544 bytes, stored)"


def test_entries_sort_by_path_hash_and_pickle():
    c = bundle.open(SAMPLE)
    entries = list(c)
    assert [e.path for e in sorted(entries)] == sorted(e.path for e in entries)
    assert len(set(entries) | set(bundle.open(SAMPLE))) == len(entries)
    for e in entries:
        copy = pickle.loads(pickle.dumps(e))
        assert copy == e and hash(copy) == hash(e)
        assert (copy.path, copy.size, copy.file_size, copy.offset, copy.digest) == (
            e.path, e.size, e.file_size, e.offset, e.digest)
    assert entries[0] != "readme.txt"
