#!/usr/bin/env python3
"""A small host that loads the Korvane library through ctypes, binds the exports, and performs
each of the six operations on an .ini file, printing what happens (as examples/host.c does).

    python3 examples/host.py FILE.ini

The library is the file named by the environment variable KORVANE_LIBRARY when it is set, and
otherwise the one built in this source tree: build/linux/libkorvane.so.6, or build/win32/korvane.dll
on Windows.
"""
import ctypes
import os
import sys
from pathlib import Path

WINDOWS = sys.platform == "win32"
# Text goes to the library as 8-bit strings: UTF-8 on Linux, the ANSI code page on Windows. A file
# may hold text in another encoding (Latin-1, say), which the library reads byte for byte: what does
# not decode is printed as replacement characters rather than ending the host.
ENCODING = "mbcs" if WINDOWS else "utf-8"


def load_library():
    path = os.environ.get("KORVANE_LIBRARY")
    if not path:
        build = Path(__file__).resolve().parent.parent / "build"
        path = build / ("win32/korvane.dll" if WINDOWS else "linux/libkorvane.so.6")
    # The Windows DLL uses the stdcall convention, which WinDLL calls; elsewhere it is plain C.
    try:
        library = (ctypes.WinDLL if WINDOWS else ctypes.CDLL)(str(path))
    except OSError as error:
        sys.exit(f"host.py: cannot load the library ({error}); build it, or name it in "
                 "KORVANE_LIBRARY")
    text, size, buffer, result = ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32
    signatures = {
        "nCreateEntry": [text, text, text, text],
        "nDeleteEntry": [text, text, text],
        "nCreateSection": [text, text],
        "nDeleteSection": [text, text],
        "nGetEntryValue": [size, buffer, text, text, text],
        "nGetAllEntries": [size, buffer, text, text],
    }
    for name, arguments in signatures.items():
        function = getattr(library, name)
        function.argtypes = arguments
        function.restype = result
    return library


def encode_path(path):
    # On Linux a file name is bytes, which Python hands over as the file system encodes them (even
    # a name that is not UTF-8); on Windows it goes to the store in the ANSI code page.
    return path.encode(ENCODING) if WINDOWS else os.fsencode(path)


def decode(data):
    return data.decode(ENCODING, errors="replace")


def read(function, *arguments):
    """Calls a read with a buffer that doubles while the library reports the text may be cut."""
    size = 256
    while True:
        buffer = ctypes.create_string_buffer(size)
        if function(size, buffer, *arguments):
            return decode(buffer.value)
        size *= 2


def names(listing):
    """The line-feed-terminated names of a list, as the C host prints them."""
    return ",".join(" " + name for name in listing.splitlines())


def main():
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} FILE.ini", file=sys.stderr)
        return 2
    # A terminal that cannot show a character gets a replacement for it too.
    sys.stdout.reconfigure(errors="replace")
    korvane = load_library()
    f = encode_path(sys.argv[1])

    buffer = ctypes.create_string_buffer(256)
    complete = korvane.nGetEntryValue(len(buffer), buffer, f, b"General", b"Title")
    title = decode(buffer.value)
    print(f'nGetEntryValue  [General] Title -> "{title}" (complete: {complete})')
    print("nGetAllEntries  [Window]:" + names(read(korvane.nGetAllEntries, f, b"Window")))

    result = korvane.nCreateEntry(f, b"Window", b"Width", b"1280")
    print(f"nCreateEntry    [Window] Width=1280 -> {result}")
    width = read(korvane.nGetEntryValue, f, b"Window", b"Width")
    print(f'                [Window] Width now "{width}"')

    result = korvane.nDeleteEntry(f, b"Window", b"Maximized")
    print(f"nDeleteEntry    [Window] Maximized -> {result}")
    print("                [Window] now:" + names(read(korvane.nGetAllEntries, f, b"Window")))

    print(f"nCreateSection  [Export] -> {korvane.nCreateSection(f, b'Export')}")
    result = korvane.nCreateEntry(f, b"Export", b"Format", b"png")
    print(f"nCreateEntry    [Export] Format=png -> {result}")

    print(f"nDeleteSection  [Plugins] -> {korvane.nDeleteSection(f, b'Plugins')}")
    print("                [Plugins] now:" + names(read(korvane.nGetAllEntries, f, b"Plugins")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
