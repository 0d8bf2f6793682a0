"""Read and change .ini files through the Korvane library.

    import korvane
    profile = korvane.Profile("settings.ini")
    profile.get("Window", "Width")            # "1024"; NoOptionError when the section lacks it
    profile.get("Window", "Depth", "24")      # a default of your own (also fallback="24")
    profile.set("Window", "Width", "1280")
    profile.delete("Window", "Maximized")     # one entry
    profile.delete("Plugins")                 # the whole section
    profile.ensure_section("Export")
    profile.sections()                        # ["General", "Window", "Export"]
    profile.entries("Window")                 # ["Width", "Height"]

and as configparser's parsers are used, a mapping of sections that are mappings of entries:

    profile["Window"]["Width"]                # the value; KeyError when the file does not list it
    profile["Window"]["Width"] = "1280"
    del profile["Window"]["Height"]
    profile["Export"] = {"format": "png"}     # the section then lists exactly these entries
    "Window" in profile, len(profile), list(profile["Window"])
    profile.items("Window")                   # [("Width", "1280")]
    profile.getint("Window", "Width")         # 1280; also getfloat, getboolean, fallback=...
    profile.has_section("Window"), profile.has_option("Window", "Width"), profile.options("Window")
    profile.add_section("Tools"), profile.remove_option("Window", "Width")
    profile.remove_section("Tools")           # each True when it was there

Many changes as one, atomic and durable, costing about what one change costs:

    with profile.batch() as batch:
        batch.set("Window", "Width", "1280")
        batch.delete("Window", "Maximized")

Reads of a file that is there and cannot be read raise OSError (PermissionError, IsADirectoryError,
...), with the errno and the file name; a missing file reads as empty. Layers: a Profile of several
files, ``korvane.Profile([user_file, "/etc/app.ini"])``, reads each entry from the first that has it
and changes the first.

Every change keeps the lines it does not concern byte for byte and is on storage, atomically, before
it returns; changes from any number of threads and processes are serialized by a lock on the file.

The library is the one inside this package (built into it by pip); a package that holds none loads
the file named by the environment variable KORVANE_LIBRARY, or else the one the system's loader
finds by name (libkorvane.so.6, or korvane.dll on Windows). ``library_path`` tells which was loaded.
"""
from ._batch import Batch
from ._errors import DuplicateSectionError, NoOptionError, NoSectionError
from ._library import path as library_path
from ._profile import UNSET, PathLike, Profile
from ._text import Text
from ._section import Section

try:
    from ._version import __version__
except ImportError:  # a source folder on sys.path rather than an installed package
    __version__ = "0+unknown"

__all__ = ["Batch", "DuplicateSectionError", "NoOptionError", "NoSectionError", "PathLike",
           "Profile", "Section", "Text", "UNSET", "library_path", "__version__"]
