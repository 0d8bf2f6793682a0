"""The Section class: one section of a Profile as a mapping of its entries, in the way of
configparser's section proxies."""
from __future__ import annotations

from typing import (TYPE_CHECKING, Any, ItemsView, Iterator, MutableMapping, Optional, Tuple,
                    TypeVar, Union, ValuesView, overload)

from ._errors import NoOptionError
from ._text import Text

if TYPE_CHECKING:
    from ._profile import Profile

_Default = TypeVar("_Default")


class Section(MutableMapping[str, str]):
    """A section of a Profile, as a mapping of the entries it lists to their values.

    ``section["Width"]`` is the value of the entry, or NoOptionError (a KeyError) when the section
    does not list it; assignment sets an entry and ``del`` removes one (NoOptionError when not
    listed), each one atomic, durable change of the file; ``in``, ``len()`` and iteration see the
    listed entries, each name
    once, spelled as it is first listed. Like the Profile, a Section holds nothing but names: every
    call reads or changes the file itself, and a section that is removed reads as empty.
    """

    __slots__ = ("_profile", "_name")

    def __init__(self, profile: Profile, name: str) -> None:
        self._profile = profile
        self._name = name

    @property
    def name(self) -> str:
        """The section's name, spelled as the file first lists it."""
        return self._name

    @property
    def profile(self) -> Profile:
        """The Profile of the file."""
        return self._profile

    def __repr__(self) -> str:
        return f"<korvane.Section {self._name!r} of {self._profile!r}>"

    def __getitem__(self, entry: Text) -> str:
        value = self._profile._listed_value(self._name, entry)
        if value is None:
            raise NoOptionError(entry, self._name, self._profile.path)
        return value

    def __setitem__(self, entry: Text, value: Text) -> None:
        self._profile.set(self._name, entry, value)

    def __delitem__(self, entry: Text) -> None:
        if entry not in self:
            raise NoOptionError(entry, self._name, self._profile.path)
        self._profile.delete(self._name, entry)

    def __contains__(self, entry: object) -> bool:
        return self._profile._lists_entry(self._name, entry)

    def __iter__(self) -> Iterator[str]:
        return iter(self._profile._entry_keys(self._name))

    def __len__(self) -> int:
        return len(self._profile._entry_keys(self._name))

    def items(self) -> ItemsView[str, str]:
        """The (name, value) pairs, as Profile.items() gives them for this section."""
        return _EntryItems(self)

    def values(self) -> ValuesView[str]:
        """The values, in the order of items(), from one read of them all."""
        return _EntryValues(self)

    @overload
    def get(self, entry: Text) -> Optional[str]: ...
    @overload
    def get(self, entry: Text, fallback: _Default) -> Union[str, _Default]: ...

    def get(self, entry: Text, fallback: Any = None) -> Any:
        """As Profile.get() in this section."""
        return self._profile.get(self._name, entry, fallback=fallback)

    @overload
    def getint(self, entry: Text) -> Optional[int]: ...
    @overload
    def getint(self, entry: Text, fallback: _Default) -> Union[int, _Default]: ...

    def getint(self, entry: Text, fallback: Any = None) -> Any:
        """As Profile.getint() in this section, with None as the fallback unless told otherwise,
        as configparser's section proxies have it."""
        return self._profile.getint(self._name, entry, fallback=fallback)

    @overload
    def getfloat(self, entry: Text) -> Optional[float]: ...
    @overload
    def getfloat(self, entry: Text, fallback: _Default) -> Union[float, _Default]: ...

    def getfloat(self, entry: Text, fallback: Any = None) -> Any:
        """As Profile.getfloat() in this section; the fallback is None unless told otherwise."""
        return self._profile.getfloat(self._name, entry, fallback=fallback)

    @overload
    def getboolean(self, entry: Text) -> Optional[bool]: ...
    @overload
    def getboolean(self, entry: Text, fallback: _Default) -> Union[bool, _Default]: ...

    def getboolean(self, entry: Text, fallback: Any = None) -> Any:
        """As Profile.getboolean() in this section; the fallback is None unless told otherwise."""
        return self._profile.getboolean(self._name, entry, fallback=fallback)


class _EntryItems(ItemsView[str, str]):
    """The (name, value) pairs of a Section, from one read of its list of entries."""

    _mapping: Section

    def __iter__(self) -> Iterator[Tuple[str, str]]:
        section = self._mapping
        return iter(section.profile._items(section.name))


class _EntryValues(ValuesView[str]):
    """The values of a Section, from one read of its entries with their values."""

    _mapping: Section

    def __iter__(self) -> Iterator[str]:
        section = self._mapping
        return iter([value for _, value in section.profile._items(section.name)])
