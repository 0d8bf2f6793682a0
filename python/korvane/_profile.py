"""The Profile class: one .ini file, read and changed through the library's six operations, also as
a mapping of sections in the way of configparser."""
from __future__ import annotations

import ctypes
import errno as _errno
import os
import re
import stat
import sys
from typing import (Any, Callable, ItemsView, Iterable, Iterator, List, Mapping, MutableMapping,
                    NoReturn, Optional, Sequence, Tuple, TypeVar, Union, overload)

from . import _library
from ._batch import Batch, Change
from ._errors import DuplicateSectionError, NoOptionError, NoSectionError
from ._library import ENCODING, WINDOWS
from ._section import Section
from ._text import Text, _decode, _encode

#: Entries to give a section: names to values, as str or bytes.
Entries = Union[Mapping[str, Text], Mapping[bytes, Text]]

#: A file name, as open() takes it.
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_Default = TypeVar("_Default")
_Value = TypeVar("_Value")


class _Unset:
    """The type of UNSET: no fallback was given."""

    def __repr__(self) -> str:
        return "korvane.UNSET"


#: No fallback given: a read of an entry that is not there raises NoSectionError or NoOptionError.
UNSET = _Unset()

#: The words getboolean() takes, in any case, as configparser takes them.
BOOLEAN_STATES = {"1": True, "yes": True, "true": True, "on": True,
                  "0": False, "no": False, "false": False, "off": False}

# Blanks around a name are no part of it, and names compare without regard to the case of ASCII
# letters (bytes.lower() folds only those); a longer name finds nothing.
_BLANKS = b" \t\v\f\r"
_LONGEST_NAME = 32766

# The reasons for which the library refuses the text of a change rather than failing to make it.
_REFUSED = {87} if WINDOWS else {_errno.EINVAL, _errno.EILSEQ}  # 87: ERROR_INVALID_PARAMETER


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
    """The form of a name under which the library finds it; None for a name that finds nothing:
    one longer than any it finds, or holding a line feed (which no listed name holds, and which
    would match across the line feeds that separate a list's names; a CR inside a name matches
    no listed name either way)."""
    name = name.strip(_BLANKS)
    if len(name) > _LONGEST_NAME or b"\n" in name:
        return None
    return name.lower()


class Profile(MutableMapping[str, Section]):
    """An .ini file, read and changed through the Korvane library.

    Every call goes to the file itself: a read sees every change completed before it, by this
    process or any other, and a change is on storage, atomically, before it returns, keeping every
    line it does not concern byte for byte. A Profile holds no state but its file's name, so it may
    be shared between threads.

    It is also a mapping of the file's sections, as configparser's parsers are:
    ``profile["Window"]["Width"]``, ``"Window" in profile``, ``for name in profile``, ``len()``,
    assignment and ``del``. A section or entry is in the mapping when the file lists it; a name
    listed twice (``[S]`` twice, or an entry of the same name twice) is one key, spelled as it is
    first, whose value is the first one's, as reads answer. A Profile is always true, whatever its
    file holds: use ``len()`` to know whether it lists a section.

    Names and values are str (UTF-8 on Linux, the ANSI code page on Windows) or bytes. Names compare
    without regard to the case of ASCII letters, and blanks around names and values are no part of
    them. Text that is not in that encoding (a Latin-1 file on Linux, say) reads back with lone
    surrogates in place of its bytes, as os.listdir() gives such file names, and is written back as
    the same bytes.

    A relative path is taken against the current folder when the Profile is made. The file need not
    exist: it reads as empty, and the first change creates it. A file that is there and cannot be
    read (no right to read it, a folder, a FIFO) raises OSError, as the subclass for its errno with
    the file name, from every read.

    Given a list of paths, a Profile reads them in layers, first to last, and changes the first:
    ``Profile([user_file, "/etc/app.ini"])``. A read answers from the first file that lists the
    entry (or gives it a value), so the user's file overrides the system's; the sections and entries
    listed are those of all the files, each name once, in the order first met. Missing files are
    layers that list nothing. Changes go to the first file alone: an entry removed there still reads
    from a later file that has it.
    """

    __slots__ = ("_path", "_file", "_paths", "_files")

    def __init__(self, path: Union[PathLike, Sequence[PathLike]]) -> None:
        paths = list(path) if isinstance(path, (list, tuple)) else [path]
        if not paths:
            raise ValueError("a Profile needs at least one file")
        self._paths: Tuple[Union[str, bytes], ...] = tuple(os.fspath(p) for p in paths)
        self._files = tuple(_file_name(p) for p in paths)
        self._path = self._paths[0]
        self._file = self._files[0]

    @property
    def path(self) -> Union[str, bytes]:
        """The path this Profile was made with: the first, the one changed, of a layered one."""
        return self._path

    @property
    def paths(self) -> Tuple[Union[str, bytes], ...]:
        """The paths of the files read, first to last; the first is the one changed."""
        return self._paths

    def __repr__(self) -> str:
        if len(self._paths) > 1:
            return f"korvane.Profile({list(self._paths)!r})"
        return f"korvane.Profile({self._path!r})"

    def __bool__(self) -> bool:
        # A Profile stands for its file whatever the file holds, as it did before it was a mapping.
        return True

    # ---- reads ----

    @overload  # type: ignore[override]
    def get(self, section: Text, entry: Text) -> str: ...
    @overload
    def get(self, section: Text, entry: Text, default: _Default) -> Union[str, _Default]: ...
    @overload
    def get(self, section: Text, entry: Text, *, fallback: _Default) -> Union[str, _Default]: ...

    def get(self, section: Text, entry: Text, default: Any = UNSET, *,
            fallback: Any = UNSET) -> Any:
        """The value of ``entry`` in ``section``, or ``default`` (or ``fallback``, configparser's
        name for it) when the section does not list the entry and it reads empty. Without either,
        as configparser does, raises NoSectionError where the file does not list the section and
        NoOptionError where the section does not list the entry (both KeyError too).

        A value that is not empty is always returned, even that of an entry the file holds but
        never lists (a ``;name=value`` line); an entry that is listed with an empty value gives
        ``""``. A value in matching quotes comes back without them.
        """
        if default is not UNSET and fallback is not UNSET:
            raise TypeError("get() takes a default or a fallback, not both")
        value = self._value(section, entry)
        if value is not None:
            return value
        if default is not UNSET:
            return default
        if fallback is not UNSET:
            return fallback
        self._missing(section, entry)

    def _missing(self, section: Text, entry: Text) -> NoReturn:
        """Raises the error of a read that finds no ``entry`` in ``section``."""
        self._require_section(section)
        raise NoOptionError(entry, section, self._path)

    @overload
    def getint(self, section: Text, entry: Text) -> int: ...
    @overload
    def getint(self, section: Text, entry: Text, *, fallback: _Default) -> Union[int, _Default]: ...

    def getint(self, section: Text, entry: Text, *, fallback: Any = UNSET) -> Any:
        """The value of ``entry`` in ``section`` as an int, read as int() reads it.

        Where get() finds no value, returns ``fallback``, or without one raises as get() does.
        Raises ValueError, naming the value, when it is not an integer (an empty value is not).
        """
        return self._converted(section, entry, int, "an integer", fallback)

    @overload
    def getfloat(self, section: Text, entry: Text) -> float: ...
    @overload
    def getfloat(self, section: Text, entry: Text, *,
                 fallback: _Default) -> Union[float, _Default]: ...

    def getfloat(self, section: Text, entry: Text, *, fallback: Any = UNSET) -> Any:
        """The value of ``entry`` in ``section`` as a float, read as float() reads it; otherwise as
        getint()."""
        return self._converted(section, entry, float, "a number", fallback)

    @overload
    def getboolean(self, section: Text, entry: Text) -> bool: ...
    @overload
    def getboolean(self, section: Text, entry: Text, *,
                   fallback: _Default) -> Union[bool, _Default]: ...

    def getboolean(self, section: Text, entry: Text, *, fallback: Any = UNSET) -> Any:
        """The value of ``entry`` in ``section`` as a bool: ``1``, ``yes``, ``true`` and ``on`` are
        True, ``0``, ``no``, ``false`` and ``off`` False, in any case (configparser's words);
        otherwise as getint()."""
        return self._converted(section, entry, _boolean, "a boolean (1/0, yes/no, true/false, "
                               "on/off)", fallback)

    def sections(self) -> List[str]:
        """The names of the file's sections, in the file's order (empty for a missing file)."""
        return [_decode(name) for name in self._list(None)]

    def entries(self, section: Text) -> List[str]:
        """The names of the entries of ``section``, in the file's order (empty for a missing file
        or section). Comment lines and lines without ``=`` are not listed."""
        return [_decode(name) for name in self._list(_encode(section, "section name"))]

    @overload
    def items(self) -> ItemsView[str, Section]: ...
    @overload
    def items(self, section: Text) -> List[Tuple[str, str]]: ...

    def items(self, section: Any = UNSET) -> Any:
        """With a section, its entries as ``(name, value)`` pairs in the file's order: each name
        once, spelled as it is first listed, with the value reads answer for it (the first
        entry's); NoSectionError where the file does not list the section. Without one, the
        mapping's view of ``(name, Section)`` pairs."""
        if section is UNSET:
            return _SectionItems(self)
        self._require_section(section)
        return self._items(section)

    def _items(self, section: Text) -> List[Tuple[str, str]]:
        return self._entry_items(_encode(section, "section name"))

    # ---- configparser's names ----

    def has_section(self, section: Text) -> bool:
        """Whether the file lists ``section``, as ``section in profile`` tells."""
        return section in self

    def has_option(self, section: Text, option: Text) -> bool:
        """Whether ``section`` lists the entry ``option`` (False for a missing section)."""
        return self._lists_entry(section, option)

    def options(self, section: Text) -> List[str]:
        """The names ``section`` lists, each once, in the file's order; NoSectionError where the
        file does not list the section."""
        self._require_section(section)
        return self._entry_keys(section)

    def add_section(self, section: Text) -> None:
        """Adds the empty ``section``; DuplicateSectionError where the file lists it already.
        Raises ValueError and OSError as set() does."""
        if self.has_section(section):
            raise DuplicateSectionError(section, self._path)
        self.ensure_section(section)

    def remove_section(self, section: Text) -> bool:
        """Removes ``section`` with all its entries; whether the file listed it."""
        listed = self.has_section(section)
        if listed:
            self.delete(section)
        return listed

    def remove_option(self, section: Text, option: Text) -> bool:
        """Removes the entry ``option`` from ``section``; whether the section listed it.
        NoSectionError where the file does not list the section."""
        self._require_section(section)
        listed = self._lists_entry(section, option)
        if listed:
            self.delete(section, option)
        return listed

    def _require_section(self, section: Text) -> None:
        # The entries above the first header are those of the section "", which is always there
        # though no file lists it.
        if _key(_encode(section, "section name")) != b"" and not self.has_section(section):
            raise NoSectionError(section, self._path)

    # ---- the mapping of sections ----

    def __getitem__(self, section: Text) -> Section:
        """The section as a mapping of its entries; NoSectionError (a KeyError) when the file does
        not list it."""
        found = self._find(self._listing(None), _encode(section, "section name"))
        if found is None:
            raise NoSectionError(section, self._path)
        return Section(self, _decode(found))

    def __setitem__(self, section: Text, entries: Entries) -> None:
        """Makes the section list exactly ``entries``, in their order where they are new, as one
        change (see batch()): a reader sees the section as it was or as it is to be, and a change
        that fails (raising as set() does) leaves the file as it was."""
        with self.batch() as batch:
            self._assign(batch, section, entries)

    def update(self, *others: Any, **sections: Entries) -> None:
        """Assigns each section of a mapping (or of pairs, or of keywords), as ``profile[name] =
        entries`` does, all of them as one change."""
        given: List[Tuple[Text, Entries]] = []
        for other in others:
            given.extend(other.items() if isinstance(other, Mapping) else other)
        given.extend(sections.items())
        with self.batch() as batch:
            for name, entries in given:
                self._assign(batch, name, entries)

    def _assign(self, batch: Batch, section: Text, entries: Entries) -> None:
        # Read the whole mapping first: it may be a view of this very file.
        given: List[Tuple[Text, Text]] = list(entries.items())
        if not given:
            batch.ensure_section(section)
        for name, value in given:
            batch.set(section, name, value)
        kept = {_key(_encode(name, "entry name")) for name, _ in given}
        for listed in self._list(_encode(section, "section name")):
            if _key(listed) not in kept:
                batch.delete(section, listed)

    def __delitem__(self, section: Text) -> None:
        """Removes the section with all its entries; NoSectionError (a KeyError) when the file does
        not list it."""
        section_name = _encode(section, "section name")
        if self._find(self._listing(None), section_name) is None:
            raise NoSectionError(section, self._path)
        self._change(_library.library.nDeleteSection, section_name)

    def __contains__(self, section: object) -> bool:
        # What is not a name (not text, or holding a NUL) is never listed.
        if not isinstance(section, (str, bytes)) or _has_nul(section):
            return False
        return self._find(self._listing(None), _encode(section, "section name")) is not None

    def __iter__(self) -> Iterator[str]:
        """The names of the listed sections, each once, in the file's order."""
        return iter([_decode(name) for name in _first_of_each(self._list(None))])

    def __len__(self) -> int:
        return len(_first_of_each(self._list(None)))

    # ---- changes ----

    def set(self, section: Text, entry: Text, value: Text) -> None:
        """Sets ``entry`` in ``section`` to ``value``, creating the file, the section and the entry
        as needed.

        Raises ValueError for text the library refuses (a line break in a name or value, an entry
        name that holds ``=``, is blank, starts with ``;`` or would read as a section header, a
        name or value longer than 32766 bytes, a NUL, or text that is not UTF-8 for a file in
        UTF-16 or with a UTF-8 byte-order mark), and OSError, with the errno and the file name, as
        the subclass for that errno (FileNotFoundError, PermissionError, ...), when the change
        could not be made; both say why in the library's words where the library tells them
        (which rule the text broke, which step failed on which name). Either way the file is left
        as it was.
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

    def batch(self) -> Batch:
        """A Batch of sets and removals to make as one change of the file: atomic and durable as
        one set() is, and costing about as much, however many it holds.

            with profile.batch() as batch:
                batch.set("Window", "Width", "1280")
                batch.delete("Window", "Maximized")
        """
        return Batch(self)

    # ---- the library's calls ----

    def _value(self, section: Text, entry: Text) -> Optional[str]:
        """What get() finds: the value, "" for a listed entry that reads empty, else None."""
        section_name = _encode(section, "section name")
        entry_name = _encode(entry, "entry name")
        value = self._read_value(section_name, entry_name)
        if value:
            return value
        return "" if self._find(self._listing(section_name), entry_name) is not None else None

    def _listed_value(self, section: Text, entry: Text) -> Optional[str]:
        """The value of an entry the section lists; None when it does not list it."""
        section_name = _encode(section, "section name")
        entry_name = _encode(entry, "entry name")
        if self._find(self._listing(section_name), entry_name) is None:
            return None
        return self._read_value(section_name, entry_name)

    def _lists_entry(self, section: Text, entry: object) -> bool:
        # What is not a name (not text, or holding a NUL) is never listed.
        if not isinstance(entry, (str, bytes)) or _has_nul(entry):
            return False
        entry_name = _encode(entry, "entry name")
        return self._find(self._listing(_encode(section, "section name")), entry_name) is not None

    def _entry_keys(self, section: Text) -> List[str]:
        """The names the section lists, each once, as first spelled."""
        return [_decode(name) for name in _first_of_each(self._list(_encode(section,
                                                                            "section name")))]

    def _read(self, layer: int, function: Callable[..., int], *arguments: Optional[bytes],
              first: int = 256) -> bytes:
        """One read of the file of ``layer``, which raises OSError where it cannot be read."""
        try:
            text = _library.read(function, self._files[layer], *arguments, first=first)
        except _library.Unreadable as failure:
            raise self._error(failure.errno, failure.reason, self._paths[layer]) from None
        if text is None:
            self._too_long(self._paths[layer])
        return text

    def _entry_items(self, section: bytes) -> List[Tuple[str, str]]:
        """The (name, value) pairs of ``section``: for one file, one read of the library's whole
        text where it has that, so a file too large to keep is read through a fixed number of
        times, not once for each entry; else (and across layers) one read per value."""
        if _library.profile_text is None or len(self._files) > 1:
            return [(_decode(name), self._read_value(section, name))
                    for name in _first_of_each(self._list(section))]
        try:
            # A buffer that holds the text at once: every read scans a file too large to keep.
            first = os.stat(self._file).st_size * 3 // 2 + 256
        except (OSError, ValueError):
            first = 256
        text = self._read(0, _library.profile_text, section, first=first)
        # "name=value" lines: no entry name holds '=', CR or LF, and no value CR or LF.
        return [(_decode(name), _decode(value))
                for name, _, value in (line.partition(b"=") for line in text.split(b"\n")[:-1])]

    def _read_value(self, section: bytes, entry: bytes) -> str:
        """The value of the first file that gives the entry one or lists it."""
        last = len(self._files) - 1
        for layer in range(last + 1):
            value = self._read(layer, _library.library.nGetEntryValue, section, entry)
            if value or layer == last or self._find(
                    self._read(layer, _library.library.nGetAllEntries, section), entry) is not None:
                return _decode(value)
        raise AssertionError("unreachable: the last layer always answers")

    def _converted(self, section: Text, entry: Text, convert: Callable[[str], _Value],
                   kind: str, fallback: Any) -> Any:
        value = self._value(section, entry)
        if value is None:
            if fallback is UNSET:
                self._missing(section, entry)
            return fallback
        try:
            return convert(value)
        except ValueError:
            raise ValueError(f"{self._path!r}: the value of {_shown(entry)} in section "
                             f"{_shown(section)} is not {kind}: {value!r}") from None

    def _find(self, listing: bytes, name: bytes) -> Optional[bytes]:
        """The first name of ``listing`` that ``name`` finds, spelled as listed."""
        key = _key(name)
        if not key:
            return None
        # Listed names are trimmed; bytes.lower() folds ASCII letters alone, as names compare.
        at = (b"\n" + listing.lower()).find(b"\n" + key + b"\n")
        return None if at < 0 else listing[at:at + len(key)]

    def _listing(self, section: Optional[bytes]) -> bytes:
        """The names of the list, each followed by a line feed, which no name can hold: the first
        file's, then those of each later file that no file before it lists."""
        listing = self._read(0, _library.library.nGetAllEntries, section)
        if len(self._files) == 1:
            return listing
        names = listing.split(b"\n")[:-1]
        seen = {_key(name) for name in names}
        for layer in range(1, len(self._files)):
            later = self._read(layer, _library.library.nGetAllEntries, section).split(b"\n")[:-1]
            names.extend(name for name in later if _key(name) not in seen)
            seen.update(_key(name) for name in later)
        return b"".join(name + b"\n" for name in names)

    def _list(self, section: Optional[bytes]) -> List[bytes]:
        return self._listing(section).split(b"\n")[:-1]

    def _change(self, function: Callable[..., int], *arguments: bytes) -> None:
        result, error = _library.call(function, self._file, *arguments)
        if result:
            return
        reason = _library.failure_text()
        if error in _REFUSED and not self._names_special_file():
            # The text, each piece cut short, so that the message says which change it was.
            text = ", ".join(_shown(piece) for piece in arguments)
            if reason:
                raise ValueError(f"{self._path!r}: {reason}; refused: {text}")
            raise ValueError(f"{self._path!r}: the library refused the text {text}: "
                             f"{_strerror(error)}")
        raise self._error(error, reason)

    def _apply(self, changes: List[Change]) -> None:
        """Makes ``changes`` (a Batch's) as one change of the first file."""
        if not changes:
            return
        function = _library.change_entries
        if function is None:
            # A library without batches (the Windows DLL): one change each, in order.
            for section, entry, value in changes:
                if entry is None:
                    self._change(_library.library.nDeleteSection if value is None
                                 else _library.library.nCreateSection, section)
                elif value is None:
                    self._change(_library.library.nDeleteEntry, section, entry)
                else:
                    self._change(_library.library.nCreateEntry, section, entry, value)
            return
        texts = ctypes.c_char_p * len(changes)
        result, error = _library.call(function, self._file, len(changes),
                                      texts(*(change[0] for change in changes)),
                                      texts(*(change[1] for change in changes)),
                                      texts(*(change[2] for change in changes)))
        if result:
            return
        reason = _library.failure_text()
        if error in _REFUSED and not self._names_special_file():
            # The library names a refused change by its place: the message gives its text.
            place = re.match(r"change ([0-9]+): (.*)", reason or "", re.S)
            if place and 1 <= int(place[1]) <= len(changes):
                pieces = [piece for piece in changes[int(place[1]) - 1] if piece is not None]
                raise ValueError(f"{self._path!r}: {place[2]}; refused: "
                                 f"{', '.join(_shown(piece) for piece in pieces)}")
            raise ValueError(f"{self._path!r}: {reason or _strerror(error)}")
        raise self._error(error, reason)

    def _names_special_file(self) -> bool:
        # A path that names a FIFO or a device is refused with the same reason as a text; such a
        # change is an OSError like any other failure to change the file.
        try:
            mode = os.stat(self._file).st_mode
        except (OSError, ValueError):
            return False
        return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)

    def _error(self, error: int, reason: Optional[str] = None,
               path: Optional[Union[str, bytes]] = None) -> OSError:
        path = self._path if path is None else path
        if WINDOWS and error:
            # OSError maps the Windows error code to errno and to the subclass for it.
            return OSError(0, _strerror(error), path, error)
        # OSError(errno, strerror, filename) is the subclass for that errno, as open() raises; the
        # library's words, where it gives them, say which step failed on which name. A failure
        # always comes with its reason; EIO stands in should one ever come without.
        error = error or _errno.EIO
        return OSError(error, reason or os.strerror(error), path)

    def _too_long(self, path: Union[str, bytes]) -> NoReturn:
        # The text does not fit in the largest buffer a read can be given (2 GiB).
        raise OSError(_errno.EOVERFLOW, os.strerror(_errno.EOVERFLOW), path)


class _SectionItems(ItemsView[str, Section]):
    """The (name, Section) pairs of a Profile, from one read of the list of sections."""

    _mapping: Profile

    def __iter__(self) -> Iterator[Tuple[str, Section]]:
        profile = self._mapping
        return iter([(name, Section(profile, name)) for name in profile])


def _has_nul(text: Text) -> bool:
    return "\0" in text if isinstance(text, str) else b"\0" in text


def _first_of_each(names: List[bytes]) -> List[bytes]:
    """``names`` with each name once, as it is first spelled: the one reads answer for."""
    seen = set()
    first = []
    for name in names:
        key = _key(name)
        if key not in seen:
            seen.add(key)
            first.append(name)
    return first


def _boolean(value: str) -> bool:
    try:
        return BOOLEAN_STATES[value.lower()]
    except KeyError:
        raise ValueError(value) from None


def _shown(text: Text) -> str:
    """A name or value for a message, cut short."""
    if isinstance(text, (bytes, bytearray, memoryview)):
        text = _decode(bytes(text))
    return repr(text[:40] + ("..." if len(text) > 40 else ""))


def _strerror(error: int) -> str:
    if sys.platform == "win32":
        import ctypes

        return ctypes.FormatError(error)
    return os.strerror(error)
