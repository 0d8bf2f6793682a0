"""Finds the Korvane library, loads it through ctypes and declares its six operations."""
from __future__ import annotations

import ctypes
import errno
import os
import sys
from pathlib import Path
from typing import Any, Callable, Iterator, List, Optional, Tuple

# Code that calls what only Windows has tests sys.platform itself, which type checkers follow.
WINDOWS = sys.platform == "win32"

#: The library's file name: inside the package, and for the system loader's own search.
FILE_NAME = "korvane.dll" if WINDOWS else "libkorvane.so.6"

#: The 8-bit encoding of names and values at the interface: the ANSI code page on Windows, UTF-8
#: elsewhere.
ENCODING = "mbcs" if WINDOWS else "utf-8"


def _candidates() -> Iterator[Tuple[str, str]]:
    """The places to load the library from, in order, each with how it was found."""
    packaged = Path(__file__).with_name(FILE_NAME)
    if packaged.is_file():
        yield str(packaged), "inside the package"
        return
    named = os.environ.get("KORVANE_LIBRARY")
    if named:
        yield named, "named by KORVANE_LIBRARY"
        return
    # By name alone: a library installed where the system's loader looks.
    yield FILE_NAME, "by the system's loader"


def _load() -> Tuple[ctypes.CDLL, str]:
    # The first place that applies is the one used: a library inside the package is never passed
    # over for another one, and KORVANE_LIBRARY is used only by a package that holds none.
    path, origin = next(_candidates())
    try:
        if sys.platform == "win32":
            # The Windows DLL uses the stdcall convention, which WinDLL calls.
            library = ctypes.WinDLL(path, use_last_error=True)
        else:
            library = ctypes.CDLL(path, use_errno=True)
    except OSError as error:
        raise ImportError(
            f"korvane: cannot load the library {path} ({origin}): {error}. Install the package "
            "with pip from the source folder, which builds it, or name the library in "
            "KORVANE_LIBRARY.",
            path=path) from error
    text, size, result = ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32
    signatures = {
        "nCreateEntry": [text, text, text, text],
        "nDeleteEntry": [text, text, text],
        "nCreateSection": [text, text],
        "nDeleteSection": [text, text],
        "nGetEntryValue": [size, ctypes.c_char_p, text, text, text],
        "nGetAllEntries": [size, ctypes.c_char_p, text, text],
    }
    for name, arguments in signatures.items():
        function = getattr(library, name)
        function.argtypes = arguments
        function.restype = result
    return library, path


library, path = _load()


def _bind_linux_function(name: str, argtypes: List[Any],
                         restype: Any) -> Optional[Callable[..., int]]:
    """The library's function ``name`` beside the six operations, bound; None for a library
    without it (an older library, or the Windows DLL)."""
    try:
        function = getattr(library, name)
    except AttributeError:
        return None
    function.argtypes = argtypes
    function.restype = restype
    return function


# The reason a call failed, in words: a Linux library's function beside the six operations.
# A library without it (an older one, or the Windows DLL) is used all the same.
_failure_text = _bind_linux_function("nGetFailureText", [ctypes.c_int, ctypes.c_char_p],
                                     ctypes.c_int)

#: nChangeEntries (several changes as one), or None for a library without it.
_TEXTS = ctypes.POINTER(ctypes.c_char_p)
change_entries = _bind_linux_function(
    "nChangeEntries", [ctypes.c_char_p, ctypes.c_int, _TEXTS, _TEXTS, _TEXTS], ctypes.c_int)

#: nGetProfileText (a section's entries with their values in one read), where the library has it;
#: without it values are read one at a time.
profile_text = _bind_linux_function(
    "nGetProfileText", [ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p],
    ctypes.c_int32)


def _escaped(text: str) -> str:
    """``text`` for a message: as it is when every character of it prints as itself, else as
    repr() writes it, so that what another user named can neither act on a terminal nor break the
    message's line."""
    return text if text.isprintable() else repr(text)

# Room for any description the library gives; a longer one is cut.
_LONGEST_FAILURE_TEXT = 1 << 16


def call(function: Callable[..., int], *arguments: object) -> Tuple[int, int]:
    """Calls an operation and returns its result with the reason the library gave for it (errno,
    or GetLastError() on Windows), cleared before the call so that no older reason is reported."""
    if sys.platform == "win32":
        ctypes.set_last_error(0)
        result = function(*arguments)
        return result, ctypes.get_last_error()
    ctypes.set_errno(0)
    result = function(*arguments)
    return result, ctypes.get_errno()


def failure_text() -> Optional[str]:
    """The library's description of why the calling thread's last failed call failed (the rule a
    refused text broke, or the step and the name a change failed at); None when the library tells
    none. Call it right after the call that failed, in the same thread."""
    if _failure_text is None:
        return None
    size = 256
    while True:
        buffer = ctypes.create_string_buffer(size)
        if _failure_text(size, buffer) or size >= _LONGEST_FAILURE_TEXT:
            break
        size *= 2
    # For people to read: what it names (a file or a folder, of another user's naming maybe) is
    # escaped, bytes that are not in the encoding among them.
    text = buffer.value.decode(ENCODING, "surrogateescape")
    return _escaped(text) if text else None


# The largest buffer a read can be given: its size is a 32-bit signed integer.
LARGEST_BUFFER = 2**31 - 1


class Unreadable(Exception):
    """A read of a file that is there and cannot be read: its errno and the library's reason."""

    def __init__(self, error: int, reason: Optional[str]) -> None:
        super().__init__(error, reason)
        self.errno = error
        self.reason = reason


def read(function: Callable[..., int], *arguments: Optional[bytes],
         first: int = 256) -> Optional[bytes]:
    """Calls a read with a buffer of ``first`` bytes that doubles while the library reports that
    the text may have been cut, and returns the whole text; None when it does not fit in the
    largest buffer. A missing file reads as empty; a file that cannot be read raises Unreadable
    (MemoryError where the library could not hold it)."""
    size = max(2, min(first, LARGEST_BUFFER))
    while True:
        buffer = ctypes.create_string_buffer(size)
        result, error = call(function, size, buffer, *arguments)
        if result:
            # The library leaves errno as it was (0) for a file it read.
            if error == errno.ENOMEM:
                raise MemoryError(f"korvane: out of memory reading {arguments[0]!r}")
            if error and error != errno.ENOENT and not WINDOWS:
                raise Unreadable(error, failure_text())
            return buffer.value
        if error == errno.ENOMEM:
            # The library could not hold the file; a larger buffer would not help.
            raise MemoryError(f"korvane: out of memory reading {arguments[0]!r}")
        if size == LARGEST_BUFFER:
            return None
        size = min(size * 2, LARGEST_BUFFER)
