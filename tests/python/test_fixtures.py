"""Broken and hostile containers (tests/support/make_fixtures.cpp): for each,
unwrap-bundle's run is the oracle. The module must raise the very line the
program prints, from the call that first meets the fault, and list before
it what the program listed.

What is compared, and why:
- A fault before anything can be listed (the header block, the archive's
  head, its root, its tables) raises from bundle.open; the program then
  listed no entry either.
- A fault the index meets (a node, a member's wrapper or extent) ends
  iteration with that line, after exactly the directories the program
  entered and the members it wrote: the index checks the same nodes and
  wrappers in the same order, and a member whose wrapper is at fault, which
  the program lists before judging it, is no entry. len() raises the line;
  'in' and [] answer for those entries and raise the line for any other path.
- A fault in a member's bytes (its digest, its LZ77 stream) is no concern of
  the index: iteration yields every entry, and the program's entries, the
  member it listed last included, are the first of them.
- check() and extract() raise the line whatever the fault (or return None
  for the sound one), and extract() leaves the same tree as the program."""

import pytest

import bundle
from conftest import Listing, fields, fixtures, snapshot, unwrap

FIXTURES = fixtures()


def names_in(entries):
    return [path for path, _, _, _ in entries]


@pytest.fixture(params=sorted(FIXTURES))
def case(request, tmp_path):
    path = FIXTURES[request.param]
    run = unwrap(path, tmp_path / "tool")
    return path, run, Listing(run.out), tmp_path


def raised(call):
    """The bundle.Error a call raises, as its line, or None."""
    try:
        call()
    except bundle.Error as e:
        return str(e)
    return None


def test_open_and_iteration(case):
    path, run, listing, _ = case
    line = run.line
    try:
        c = bundle.open(path)
    except bundle.Error as e:
        assert str(e) == line
        assert listing.entries == [] and listing.partial is None
        return
    got = []
    fault = raised(lambda: got.extend(fields(e) for e in c))
    if fault is not None:
        assert fault == line
        assert got == listing.entries
        assert raised(lambda: len(c)) == line
        for entry in got:
            assert entry[0] in c
            assert fields(c[entry[0]]) == entry
        beyond = [listing.partial[0]] if listing.partial else []
        for missing in beyond + ["no such entry", got[-1][0] + "/x" if got else "x"]:
            assert raised(lambda: missing in c) == line, missing
            assert raised(lambda: c[missing]) == line, missing
    else:
        assert len(c) == len(got)
        assert got[:len(listing.entries)] == listing.entries
        if listing.partial is not None:
            path_size = got[len(listing.entries)][0], got[len(listing.entries)][2]
            assert path_size == listing.partial
        else:
            assert line is None
        with pytest.raises(KeyError):
            c["no such entry"]
        assert "no such entry" not in c


def test_check(case):
    path, run, _, _ = case
    try:
        c = bundle.open(path)
    except bundle.Error:
        return  # test_open_and_iteration compares it
    assert raised(c.check) == run.line


def test_extract(case):
    path, run, _, tmp_path = case
    try:
        c = bundle.open(path)
    except bundle.Error:
        return
    assert raised(lambda: c.extract(tmp_path / "module")) == run.line
    assert snapshot(tmp_path / "module") == snapshot(tmp_path / "tool")
