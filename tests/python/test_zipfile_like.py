"""What zipfile's users reach for: namelist, getinfo and infolist, an Entry's
expanded size, offset and digest, reprs, ordering, hashing and pickling."""

import hashlib
import os
import pickle
import threading
import time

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
    assert any(e.compressed for e in entries)
    for e in entries:
        copy = pickle.loads(pickle.dumps(e))
        assert copy == e and hash(copy) == hash(e)
        assert (copy.path, copy.size, copy.compressed, copy.offset, copy.digest) == (
            e.path, e.size, e.compressed, e.offset, e.digest)
        # Pickling expands nothing: an LZ77 member's expanded length goes
        # with it once it is known.
        assert copy.file_size is None if e.compressed else copy.file_size == e.file_size
        known = e.file_size
        assert pickle.loads(pickle.dumps(e)).file_size == known
    assert entries[0] != "readme.txt"


def test_entries_hash_compare_and_pickle_without_expanding():
    """Once the container is closed, nothing can be expanded: an entry whose
    expanded length was never asked for still hashes, compares and pickles."""
    c = bundle.open(SAMPLE)
    entries = list(c)
    again = list(bundle.open(SAMPLE))
    c.close()
    assert {hash(e) for e in entries} == {hash(e.path) for e in entries}
    assert entries == again
    assert len(set(entries) | set(again)) == len(entries)
    for e in entries:
        assert pickle.loads(pickle.dumps(e)) == e
    streams = [e for e in entries if e.compressed]
    assert streams
    with pytest.raises(ValueError, match="closed"):
        streams[0].file_size


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_with_closes_the_file():
    before = open_descriptors()
    with bundle.open(SAMPLE) as c:
        assert open_descriptors() == before + 1
        assert not c.closed
        data = c.read("readme.txt")
    assert open_descriptors() == before
    assert c.closed
    assert repr(c) == f"<bundle.Container {str(SAMPLE)!r} 7 entries, closed>"
    # The entries stay listed, as zipfile's namelist does.
    assert c.namelist()[0] == "readme.txt" and len(c) == 7 and c["readme.txt"].size
    assert data
    c.close()


def test_close_lets_go_of_the_buffer():
    data = bytearray(SAMPLE.read_bytes())
    c = bundle.open(data)
    with pytest.raises(BufferError):
        data.extend(b"more")
    c.close()
    data.extend(b"more")


# label, a call that reads the container
READS = [
    ("read", lambda c, d: c.read("readme.txt")),
    ("check", lambda c, d: c.check()),
    ("extract", lambda c, d: c.extract(d / "out")),
    ("tobytes", lambda c, d: c.tobytes()),
    ("save", lambda c, d: c.save(d / "out.bin")),
    ("replace", lambda c, d: c.replace("readme.txt", b"new")),
    ("add_file", lambda c, d: c.add_file("new.txt", b"new")),
    ("file_size of a stream", lambda c, d: c["data/text/story.txt"].file_size),
]


@pytest.mark.parametrize("label, call", READS, ids=[r[0] for r in READS])
def test_a_closed_container_refuses_to_be_read(tmp_path, label, call):
    c = bundle.open(SAMPLE)
    c.close()
    with pytest.raises(ValueError) as caught:
        call(c, tmp_path)
    assert not isinstance(caught.value, bundle.Error)
    assert str(caught.value) == "the container is closed"
    assert sorted(os.listdir(tmp_path)) == []


def test_close_waits_for_the_reads_under_way():
    payload = bytes(range(256)) * 40000
    b = bundle.Builder(bytes(1536))
    b.add_file("big", payload)
    c = bundle.open(b.tobytes(store=True))
    results = []

    def reader():
        for _ in range(20):
            try:
                results.append(c.read("big") == payload)
            except ValueError:
                results.append("closed")

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.01)
    c.close()
    for t in threads:
        t.join()
    # Every read either saw the whole member or was refused: none saw a
    # container taken away under it.
    assert set(results) <= {True, "closed"} and len(results) == 80
