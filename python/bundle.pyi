# Types of the bundle package, for editors and type checkers.
import io
import os
from types import TracebackType
from typing import Callable, Iterable, Iterator, Optional, Protocol, Union

from _typeshed import ReadableBuffer

# A path the system takes: str, bytes or os.PathLike; '/'-separated inside a
# container.
_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# Any bytes-like object: bytes, bytearray, memoryview, array.array, ...
_Buffer = ReadableBuffer
# Called as progress(done, total) every MiB or so of the work's bytes; what it
# raises stops the work and propagates.
_Progress = Optional[Callable[[int, int], object]]

__version__: str

class Error(ValueError):
    """The container breaks the format or ends too soon; str() is unwrap-bundle's line."""

class Entry:
    """One entry of a container, directory or member."""
    @property
    def path(self) -> str: ...
    @property
    def is_dir(self) -> bool: ...
    @property
    def size(self) -> int | None:
        """A member's length, its IMD5 wrapper included; None for a directory."""
    @property
    def compressed(self) -> bool: ...
    @property
    def file_size(self) -> int | None:
        """The expanded length; an LZ77 member's found by expanding it once. None for a directory."""
    @property
    def offset(self) -> int | None:
        """Where the member starts in the container; None for a directory."""
    @property
    def digest(self) -> bytes | None:
        """The 16-byte MD5 digest the wrapper stores; None for a directory."""
    def __lt__(self, other: Entry) -> bool: ...
    def __hash__(self) -> int: ...

class MemberFile(io.BufferedReader):
    """A member as a buffered binary file, checked as it is read; its digest at its end."""
    def __init__(self, reader: object, name: str) -> None: ...

class EntryIterator(Iterator[Entry]):
    def __iter__(self) -> EntryIterator: ...
    def __next__(self) -> Entry: ...

class Container:
    """An opened container; made by bundle.open()."""
    @property
    def header(self) -> bytes: ...
    def close(self) -> None:
        """Lets go of the file or buffer; reading afterwards raises ValueError."""
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> Container: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> bool: ...
    def __iter__(self) -> EntryIterator: ...
    def __len__(self) -> int: ...
    def __contains__(self, path: object) -> bool:
        """False for anything that is not a path, as a dict of paths answers."""
    def __getitem__(self, path: _Path) -> Entry: ...
    def getinfo(self, path: _Path) -> Entry: ...
    def infolist(self) -> list[Entry]: ...
    def namelist(self) -> list[str]:
        """Paths in archive order, a directory's with a slash at its end."""
    def read(self, path: _Path) -> bytes: ...
    def open(self, path: _Path) -> MemberFile:
        """The member as a binary file, expanded and checked as it is read."""
    def check(self, *, progress: _Progress = None) -> None: ...
    def extract(
        self, outdir: _Path, members: Optional[Iterable[_Path]] = None, *, progress: _Progress = None
    ) -> None:
        """The whole tree as unwrap-bundle writes it, or the members named (directories with
        what is below them), each read alone."""
    def extract_member(self, path: _Path, outdir: _Path, *, progress: _Progress = None) -> None: ...
    # Repacking like the original: the edits go into what tobytes() and save()
    # write; reading the container still gives the original.
    def replace(self, path: _Path, data: _Buffer) -> None: ...
    def add_file(self, path: _Path, data: _Buffer) -> None: ...
    def add_dir(self, path: _Path) -> None: ...
    def remove(self, path: _Path) -> None: ...
    def tobytes(self, *, progress: _Progress = None) -> bytes:
        """The original's bytes, but what the edits changed: what wrap-bundle --like writes."""
    def save(self, file: _Path, *, progress: _Progress = None) -> None: ...

# Anything with read(n), as a binary file has: read through once.
class _Reader(Protocol):
    def read(self, __n: int) -> bytes: ...

# A plain bytes object is the container's bytes, never a path.
def open(source: Union[str, "os.PathLike[str]", "os.PathLike[bytes]", _Buffer, _Reader]) -> Container: ...

def pack(directory: _Path, store: bool = False, *, progress: _Progress = None) -> bytes:
    """The canonical container of a directory shaped as unwrap-bundle leaves it: wrap-bundle's bytes."""

class Builder:
    """A container built in memory, entries added in any order; tobytes() is canonical."""
    def __init__(self, header: _Buffer) -> None: ...
    def add_dir(self, path: _Path) -> None: ...
    def add_file(self, path: _Path, data: _Buffer) -> None: ...
    def tobytes(self, store: bool = False, *, progress: _Progress = None) -> bytes: ...
