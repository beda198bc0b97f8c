"""Containers of a 1536-byte header block and a U8 archive of IMD5-wrapped,
optionally LZ77-compressed members: open one, list and read its members,
check it, or extract it into a directory tree as unwrap-bundle does; pack a
directory, or a tree built in memory, as wrap-bundle does.

    import bundle
    with bundle.open("game.bin") as c:
        for entry in c:
            print(entry.path, entry.size)
        data = c.read("data/text/story.txt")
        with c.open("data/text/story.txt") as f:
            first = f.read(100)
"""

import io as _io
import os as _os

from ._bundle import Builder, Container, Entry, EntryIterator, Error, __version__, open, pack


class _MemberRaw(_io.RawIOBase):
    """The member's bytes as the module expands and checks them, a
    readinto at a time; what MemberFile buffers."""

    def __init__(self, reader, name):
        super().__init__()
        self._reader = reader
        self._at = 0
        self.name = name

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.closed:
            raise ValueError("I/O operation on closed file")
        n = self._reader.readinto(buffer)
        self._at += n
        return n

    def tell(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")
        return self._at

    def close(self):
        self._reader = None
        super().close()


class MemberFile(_io.BufferedReader):
    """A member as a binary file, made by Container.open(path): read(n),
    read(), readinto of any writable buffer, readline, iteration by lines,
    peek, tell and `with`, its bytes expanded and checked as they are read,
    in memory bounded by a piece of the payload and the buffer, never by
    the member. The digest is known only at the member's end: the read that
    reaches it raises bundle.Error on a mismatch, and a file closed before
    it has checked nothing."""

    def __init__(self, reader, name):
        super().__init__(_MemberRaw(reader, name), _BUFFER_SIZE)


# A read of a small piece (a line, a byte) is served from here; one larger
# than this goes to the member's reader directly.
_BUFFER_SIZE = 64 << 10


def _open_member(self, path):
    """The member at path as a binary file (MemberFile). KeyError when no
    entry has the path; IsADirectoryError for a directory; bundle.Error for
    a wrapper at fault, at once, and for the rest when the read reaches it."""
    return MemberFile(self._member_reader(path), _os.fsdecode(path))


Container.open = _open_member
MemberFile.__module__ = Container.__module__
del _open_member

__all__ = ["Builder", "Container", "Entry", "Error", "MemberFile", "open", "pack"]
