"""The exceptions of a read that finds no section or entry, and of adding a section that is there:
configparser's own classes, so that code written for configparser catches them, and KeyError too
where a mapping's lookup raises them. Each message names the section, the entry and the file."""
from __future__ import annotations

import configparser
from typing import Union


def _name(text: Union[str, bytes]) -> str:
    return repr(text)


class NoSectionError(configparser.NoSectionError, KeyError):
    """The file does not list the section (configparser.NoSectionError, and a KeyError)."""

    def __init__(self, section: Union[str, bytes], filename: Union[str, bytes]) -> None:
        super().__init__(section)  # type: ignore[arg-type]
        self.filename = filename
        self.message = f"No section: {_name(section)} in {_name(filename)}"
        self.args = (section, filename)


class NoOptionError(configparser.NoOptionError, KeyError):
    """The section does not list the entry (configparser.NoOptionError, and a KeyError)."""

    def __init__(self, option: Union[str, bytes], section: Union[str, bytes],
                 filename: Union[str, bytes]) -> None:
        super().__init__(option, section)  # type: ignore[arg-type]
        self.filename = filename
        self.message = (f"No option {_name(option)} in section: {_name(section)} of "
                        f"{_name(filename)}")
        self.args = (option, section, filename)


class DuplicateSectionError(configparser.DuplicateSectionError):
    """add_section() of a section that the file lists already."""

    def __init__(self, section: Union[str, bytes], filename: Union[str, bytes]) -> None:
        super().__init__(section)  # type: ignore[arg-type]
        self.filename = filename
        self.message = f"Section {_name(section)} already exists in {_name(filename)}"
        self.args = (section, filename)
