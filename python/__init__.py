"""Containers of a 1536-byte header block and a U8 archive of IMD5-wrapped,
optionally LZ77-compressed members: open one, list and read its members,
check it, or extract it into a directory tree as unwrap-bundle does; pack a
directory, or a tree built in memory, as wrap-bundle does.

    import bundle
    c = bundle.open("game.bin")
    for entry in c:
        print(entry.path, entry.size)
    data = c.read("data/text/story.txt")
"""

from ._bundle import Builder, Container, Entry, EntryIterator, Error, __version__, open, pack

__all__ = ["Builder", "Container", "Entry", "Error", "open", "pack"]
