"""Names and values as the library takes them: str, encoded as the platform's files are, or the
bytes themselves; never with a NUL, at which the library's text would end."""
from __future__ import annotations

from typing import Union

from ._library import ENCODING

#: A name or value: str (encoded as UTF-8 on Linux, in the ANSI code page on Windows) or the bytes
#: themselves.
Text = Union[str, bytes]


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
