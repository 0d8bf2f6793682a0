"""The Batch class: changes of one file gathered and then made as one change."""
from __future__ import annotations

from types import TracebackType
from typing import List, Optional, Protocol, Tuple, Type

from ._text import Text, _encode

#: One change as the library's batch takes it: section, entry (None for the section itself) and
#: value (None to remove; with no entry, b"" makes sure of the section).
Change = Tuple[bytes, Optional[bytes], Optional[bytes]]


class _Changes(Protocol):
    """What a batch makes its changes through: its Profile."""

    def _apply(self, changes: List[Change]) -> None: ...


class Batch:
    """Sets and removals of a Profile's file, made as one change when the ``with`` block ends
    without an exception (or at ``apply()``): a reader sees the file as it was before all of them or
    after all of them, and a failure leaves it as it was. Each change is made to what the ones
    before it left; reads meanwhile see the file as it is, without the changes still to be made.

        with profile.batch() as batch:
            for name, value in settings.items():
                batch.set("Window", name, value)
            batch.delete("Window", "Maximized")

    Texts are checked as they are given (TypeError, ValueError for a NUL); the library's rules when
    the batch is made, which then raises as Profile.set() does, naming the change that broke one.
    An exception in the ``with`` block discards the changes. On Windows, whose DLL has no batch,
    the changes are made one at a time, in order, up to the first that fails.
    """

    __slots__ = ("_profile", "_changes")

    def __init__(self, profile: _Changes) -> None:
        self._profile = profile
        self._changes: List[Change] = []

    def set(self, section: Text, entry: Text, value: Text) -> None:
        """Sets ``entry`` in ``section`` to ``value``, as Profile.set() does."""
        self._changes.append((_encode(section, "section name"), _encode(entry, "entry name"),
                              _encode(value, "value")))

    def delete(self, section: Text, entry: Optional[Text] = None) -> None:
        """Removes ``entry`` from ``section``, or without one the whole section, as
        Profile.delete() does."""
        name = None if entry is None else _encode(entry, "entry name")
        self._changes.append((_encode(section, "section name"), name, None))

    def ensure_section(self, section: Text) -> None:
        """Makes sure ``section`` exists, as Profile.ensure_section() does."""
        self._changes.append((_encode(section, "section name"), None, b""))

    def __len__(self) -> int:
        """The number of changes still to be made."""
        return len(self._changes)

    def apply(self) -> None:
        """Makes the changes gathered so far as one change, and forgets them (also when it
        raises)."""
        changes, self._changes = self._changes, []
        self._profile._apply(changes)

    def __enter__(self) -> Batch:
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        if kind is None:
            self.apply()
        else:
            self._changes = []
