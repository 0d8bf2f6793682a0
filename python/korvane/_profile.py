"""The Profile class: one .ini file, read and changed through the library's six operations."""
from __future__ import annotations

import errno as _errno
import os
import stat
from typing import Any, Callable, List, NoReturn, Optional, TypeVar, Union, overload

from . import _library
from ._library import ENCODING, WINDOWS

#: A name or value: str (encoded as UTF-8 on Linux, in the ANSI code page on Windows) or the bytes
#: themselves.
Text = Union[str, bytes]

#: A file name, as open() takes it.
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_Default = TypeVar("_Default")

# Blanks around a name are no part of it, and names compare without regard to the case of ASCII
# letters (bytes.lower() folds only those); a longer name finds nothing.
_BLANKS = b" \t\v\f\r"
_LONGEST_NAME = 32766

# The reasons for which the library refuses the text of a change rather than failing to make it.
_REFUSED = {87} if WINDOWS else {_errno.EINVAL, _errno.EILSEQ}  # 87: ERROR_INVALID_PARAMETER


def _encode(text: Text, what: str) -> bytes:
    if isinstance(text, str):
        # surrogateescape gives back the bytes of a text read from a file that is not in this
        # encoding (see _decode), so what is read can be written back unchanged.
        data = text.encode(ENCODING, "surrogateescape")
    elif isinstance(text, (bytes, bytearray, memoryview)):
        data = bytes(text)
    else:
        raise TypeError(f"the {what} must be str or bytes, not {type(text).__name__}")
    if b"\0" in data:
        # The library takes NUL-terminated text: the name or value would end at the NUL.
        raise ValueError(f"the {what} holds a NUL character: {text!r}")
    return data


def _decode(data: bytes) -> str:
    # Bytes that are not in the encoding (a Latin-1 file read on Linux, say) become lone
    # surrogates, as os.listdir() gives such file names, and _encode turns them back.
    return data.decode(ENCODING, "surrogateescape")


def _file_name(path: PathLike) -> bytes:
    path = os.fspath(path)
    if WINDOWS:
        # The Windows store looks for a relative name in the Windows folder, not the current one.
        data = os.path.abspath(os.fsdecode(path)).encode(ENCODING)
    else:
        # Joined, not normalized: "link/.." is the link target's parent, as the kernel sees it.
        data = os.fsencode(path)
        if not data.startswith(b"/"):
            data = os.path.join(os.getcwdb(), data)
    if b"\0" in data:
        raise ValueError(f"the file name holds a NUL character: {path!r}")
    return data


def _key(name: bytes) -> Optional[bytes]:
    """The form of a name under which the library finds it; None for a name that finds nothing."""
    name = name.strip(_BLANKS)
    return name.lower() if len(name) <= _LONGEST_NAME else None


class Profile:
    """An .ini file, read and changed through the Korvane library.

    Every call goes to the file itself: a read sees every change completed before it, by this
    process or any other, and a change is on storage, atomically, before it returns, keeping every
    line it does not concern byte for byte. A Profile holds no state but its file's name, so it may
    be shared between threads.

    Names and values are str (UTF-8 on Linux, the ANSI code page on Windows) or bytes. Names compare
    without regard to the case of ASCII letters, and blanks around names and values are no part of
    them. Text that is not in that encoding (a Latin-1 file on Linux, say) reads back with lone
    surrogates in place of its bytes, as os.listdir() gives such file names, and is written back as
    the same bytes.

    A relative path is taken against the current folder when the Profile is made. The file need not
    exist: it reads as empty, and the first change creates it.
    """

    __slots__ = ("_path", "_file")

    def __init__(self, path: PathLike) -> None:
        self._path: Union[str, bytes] = os.fspath(path)
        self._file = _file_name(path)

    @property
    def path(self) -> Union[str, bytes]:
        """The path this Profile was made with."""
        return self._path

    def __repr__(self) -> str:
        return f"korvane.Profile({self._path!r})"

    @overload
    def get(self, section: Text, entry: Text) -> Optional[str]: ...
    @overload
    def get(self, section: Text, entry: Text, default: _Default) -> Union[str, _Default]: ...

    def get(self, section: Text, entry: Text, default: Any = None) -> Any:
        """The value of ``entry`` in ``section``, or ``default`` when the section does not list the
        entry and it reads empty.

        A value that is not empty is always returned, even that of an entry the file holds but
        never lists (a ``;name=value`` line); an entry that is listed with an empty value gives
        ``""``. A value in matching quotes comes back without them.
        """
        section_name = _encode(section, "section name")
        entry_name = _encode(entry, "entry name")
        value = _library.read(_library.library.nGetEntryValue, self._file, section_name,
                              entry_name)
        if value is None:
            self._too_long()
        if value:
            return _decode(value)
        key = _key(entry_name)
        if key is not None and key in map(_key, self._list(section_name)):
            return ""
        return default

    def set(self, section: Text, entry: Text, value: Text) -> None:
        """Sets ``entry`` in ``section`` to ``value``, creating the file, the section and the entry
        as needed.

        Raises ValueError for text the library refuses (a line break in a name or value, an entry
        name that holds ``=``, is blank, starts with ``;`` or would read as a section header, a
        name or value longer than 32766 bytes, a NUL, or text that is not UTF-8 for a file in
        UTF-16 or with a UTF-8 byte-order mark), and OSError, with the errno and the file name, as
        the subclass for that errno (FileNotFoundError, PermissionError, ...), when the change
        could not be made. Either way the file is left as it was.
        """
        self._change(_library.library.nCreateEntry, _encode(section, "section name"),
                     _encode(entry, "entry name"), _encode(value, "value"))

    def delete(self, section: Text, entry: Optional[Text] = None) -> None:
        """Removes ``entry`` from ``section`` (the section stays, even when empty), or with no
        ``entry`` the whole section with all its entries. Removing what is not there succeeds.

        Raises ValueError and OSError as set() does.
        """
        section_name = _encode(section, "section name")
        if entry is None:
            self._change(_library.library.nDeleteSection, section_name)
        else:
            self._change(_library.library.nDeleteEntry, section_name,
                         _encode(entry, "entry name"))

    def ensure_section(self, section: Text) -> None:
        """Makes sure ``section`` exists, adding it empty when it is missing; an existing section
        is left exactly as it is.

        Raises ValueError and OSError as set() does.
        """
        self._change(_library.library.nCreateSection, _encode(section, "section name"))

    def sections(self) -> List[str]:
        """The names of the file's sections, in the file's order (empty for a missing file)."""
        return [_decode(name) for name in self._list(None)]

    def entries(self, section: Text) -> List[str]:
        """The names of the entries of ``section``, in the file's order (empty for a missing file
        or section). Comment lines and lines without ``=`` are not listed."""
        return [_decode(name) for name in self._list(_encode(section, "section name"))]

    def _list(self, section: Optional[bytes]) -> List[bytes]:
        listing = _library.read(_library.library.nGetAllEntries, self._file, section)
        if listing is None:
            self._too_long()
        # Each name is followed by a line feed, which no name can hold.
        return listing.split(b"\n")[:-1]

    def _change(self, function: Callable[..., int], *arguments: bytes) -> None:
        result, error = _library.call(function, self._file, *arguments)
        if result:
            return
        if error in _REFUSED and not self._names_special_file():
            # The text, each piece cut short, so that the message says which change it was.
            text = ", ".join(repr(_decode(piece[:40]) + ("..." if len(piece) > 40 else ""))
                             for piece in arguments)
            raise ValueError(f"{self._path!r}: the library refused the text {text}: "
                             f"{_strerror(error)}")
        raise self._error(error)

    def _names_special_file(self) -> bool:
        # A path that names a FIFO or a device is refused with the same reason as a text; such a
        # change is an OSError like any other failure to change the file.
        try:
            mode = os.stat(self._file).st_mode
        except (OSError, ValueError):
            return False
        return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)

    def _error(self, error: int) -> OSError:
        if WINDOWS and error:
            # OSError maps the Windows error code to errno and to the subclass for it.
            return OSError(0, _strerror(error), self._path, error)
        # OSError(errno, strerror, filename) is the subclass for that errno, as open() raises. A
        # failure always comes with its reason; EIO stands in should one ever come without.
        error = error or _errno.EIO
        return OSError(error, os.strerror(error), self._path)

    def _too_long(self) -> NoReturn:
        # The text does not fit in the largest buffer a read can be given (2 GiB).
        raise OSError(_errno.EOVERFLOW, os.strerror(_errno.EOVERFLOW), self._path)


def _strerror(error: int) -> str:
    if WINDOWS:
        import ctypes

        return ctypes.FormatError(error)
    return os.strerror(error)
