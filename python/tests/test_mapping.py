"""korvane.Profile as configparser's parsers are used: a mapping of sections, each a mapping of its
entries, typed reads with fallbacks; checked against what the file holds."""
import collections.abc
import configparser
import os

import pytest

import korvane
from conftest import SAMPLE


def test_the_configparser_session_reads_and_changes_the_file(sample):
    profile = korvane.Profile(sample)
    assert isinstance(profile, collections.abc.MutableMapping)
    assert list(profile) == ["General", "Window", "Plugins"] and len(profile) == 3
    assert "window" in profile and "Export" not in profile and 3 not in profile
    window = profile["Window"]
    assert window.name == "Window" and window.profile is profile
    assert window["Width"] == "1024" and profile["general"]["title"] == "Untitled sketch"
    assert list(window) == ["Width", "Height", "Maximized"] and len(window) == 3
    assert "HEIGHT" in window and "Depth" not in window and "Width\0" not in window
    assert profile.items("Window") == [("Width", "1024"), ("Height", "768"), ("Maximized", "0")]
    assert dict(profile["Plugins"]) == {"grid": "on"}
    assert [(name, dict(section)) for name, section in profile.items()][0] == (
        "General", {"Title": "Untitled sketch"})

    window["Width"] = "1280"
    del window["Maximized"]
    del profile["Plugins"]
    profile["Export"] = {"format": "png", "scale": "2"}
    assert sample.read_bytes() == (b'; Settings of an imaginary drawing program.\n[General]\n'
                                   b'Title = "Untitled sketch"\n\n[Window]\nWidth=1280\n'
                                   b'Height=768\n\n[Export]\nformat=png\nscale=2\n')


@pytest.mark.parametrize("access", [
    lambda p: p["Missing"],
    lambda p: p["Window"]["Depth"],
    lambda p: p["Window"][";hidden"],   # read by get(), never listed
    lambda p: p["Window"]["bare"],      # a line without '='
    lambda p: p[""],                    # the lines above the first header are no section
    lambda p: p["Window"].__delitem__("Depth"),
    lambda p: p.__delitem__("Missing"),
    lambda p: p.getint("Window", "Depth"),
    lambda p: p.getboolean("Missing", "Width"),
])
def test_what_the_file_does_not_list_raises_key_error_and_changes_nothing(tmp_path, access):
    path = tmp_path / "a.ini"
    text = b"top=1\n[Window]\nWidth=1024\n;hidden=1\nbare\n"
    path.write_bytes(text)
    profile = korvane.Profile(path)
    with pytest.raises(KeyError):
        access(profile)
    assert path.read_bytes() == text
    assert profile.get("Window", ";hidden") == "1"


def test_a_name_listed_twice_is_one_key_with_the_value_reads_answer(tmp_path):
    path = tmp_path / "a.ini"
    path.write_bytes(b"[S]\na=1\nA=2\nb=\n[s]\nc=3\n[T]\n")
    profile = korvane.Profile(path)
    assert profile.sections() == ["S", "s", "T"]        # as listed
    assert list(profile) == ["S", "T"] and len(profile) == 2
    assert profile.entries("S") == ["a", "A", "b"]
    assert list(profile["s"]) == ["a", "b"] and len(profile["S"]) == 2
    assert profile.items("S") == [("a", "1"), ("b", "")]
    assert profile["S"]["A"] == "1" and profile["S"]["b"] == ""
    assert "c" not in profile["S"] and dict(profile["T"]) == {}


def test_assigning_a_section_sets_its_entries_then_removes_the_others(tmp_path):
    path = tmp_path / "a.ini"
    path.write_bytes(b"[S]\nkeep=old\n; note\ndrop=1\nDrop=2\n[T]\nt=1\n")
    profile = korvane.Profile(path)
    profile["S"] = {"KEEP": "new", "added": "2"}
    assert path.read_bytes() == b"[S]\nkeep=new\n; note\nadded=2\n[T]\nt=1\n"
    profile["Copy"] = profile["S"]      # read whole before the first change
    profile["S"] = profile["S"]
    profile["T"] = {}
    profile["Empty"] = {}
    assert path.read_bytes() == (b"[S]\nkeep=new\n; note\nadded=2\n[T]\n"
                                 b"[Copy]\nkeep=new\nadded=2\n[Empty]\n")


def test_a_refused_entry_in_a_section_assignment_changes_nothing(tmp_path):
    path = tmp_path / "a.ini"
    path.write_bytes(b"[S]\na=1\nb=2\n")
    with pytest.raises(ValueError, match="may not contain '='; refused: 'S', 'x=y', '3'"):
        korvane.Profile(path)["S"] = {"a": "new", "x=y": "3"}
    with pytest.raises(TypeError):
        korvane.Profile(path)["S"] = {"a": 1}
    with pytest.raises(ValueError):
        korvane.Profile(path).update({"T": {"t": "1"}, "S": {"a": "new", " ": "1"}})
    assert path.read_bytes() == b"[S]\na=1\nb=2\n"


TYPED = b"""[S]
int=-42
plus= +7
float=2.5e3
yes=YES
on=on
one=1
off=Off
zero=0
empty=
word=wide
"""


@pytest.mark.parametrize("read, entry, expected", [
    ("getint", "int", -42),
    ("getint", "plus", 7),
    ("getfloat", "float", 2500.0),
    ("getfloat", "int", -42.0),
    ("getboolean", "yes", True),
    ("getboolean", "on", True),
    ("getboolean", "one", True),
    ("getboolean", "off", False),
    ("getboolean", "zero", False),
])
def test_typed_reads_convert_as_configparser_does(tmp_path, read, entry, expected):
    path = tmp_path / "a.ini"
    path.write_bytes(TYPED)
    profile = korvane.Profile(path)
    got = getattr(profile, read)("S", entry)
    assert got == expected and type(got) is type(expected)
    assert getattr(profile["S"], read)(entry) == expected


@pytest.mark.parametrize("read, entry", [
    ("getint", "float"), ("getint", "empty"), ("getint", "word"),
    ("getfloat", "word"), ("getboolean", "word"), ("getboolean", "int"),
])
def test_a_typed_read_of_another_kind_of_value_raises_value_error_naming_it(tmp_path, read, entry):
    path = tmp_path / "a.ini"
    path.write_bytes(TYPED)
    value = korvane.Profile(path).get("S", entry)
    with pytest.raises(ValueError) as raised:
        getattr(korvane.Profile(path), read)("S", entry, fallback=0)
    assert repr(value) in str(raised.value) and repr(entry) in str(raised.value)


def test_fallbacks_stand_for_what_get_does_not_find(tmp_path):
    path = tmp_path / "a.ini"
    path.write_bytes(TYPED)
    profile = korvane.Profile(path)
    assert profile.get("S", "missing", fallback="f") == "f"
    assert profile.get("S", "missing", "d") == "d" and profile.get("S", "missing", None) is None
    assert profile.get("S", "empty", fallback="f") == ""   # listed, empty
    assert profile.getint("S", "missing", fallback=None) is None
    assert profile.getboolean("Missing", "yes", fallback=False) is False
    assert profile["S"].getint("missing") is None          # as a section proxy has it
    assert profile["S"].get("missing", "f") == "f"
    with pytest.raises(TypeError):
        profile.get("S", "int", "d", fallback="f")


def test_a_profile_is_true_whatever_its_file_holds(tmp_path):
    profile = korvane.Profile(tmp_path / "missing.ini")
    assert profile and len(profile) == 0 and list(profile) == []


def test_configparsers_names_read_and_change_the_file(sample):
    profile = korvane.Profile(sample)
    assert profile.has_section("window") and not profile.has_section("Export")
    assert profile.has_option("Window", "WIDTH") and not profile.has_option("Window", "Depth")
    assert not profile.has_option("Missing", "Width")
    assert profile.options("Window") == ["Width", "Height", "Maximized"]
    assert profile.items("Plugins") == [("grid", "on")]

    profile.add_section("Export")
    with pytest.raises(configparser.DuplicateSectionError, match="'export' already exists in"):
        profile.add_section("export")
    assert profile.remove_option("Window", "Maximized") is True
    assert profile.remove_option("Window", "Maximized") is False
    assert profile.remove_section("Plugins") is True
    assert profile.remove_section("Plugins") is False
    assert sample.read_bytes() == (b'; Settings of an imaginary drawing program.\n[General]\n'
                                   b'Title = "Untitled sketch"\n\n[Window]\nWidth=1024\n'
                                   b'Height=768\n\n[Export]\n')

    # What names a missing section raises configparser's error, which names it and the file.
    for call in (lambda: profile.options("Plugins"), lambda: profile.items("Plugins"),
                 lambda: profile.remove_option("Plugins", "grid"),
                 lambda: profile.getint("Plugins", "grid")):
        with pytest.raises(configparser.NoSectionError, match=f"'Plugins' in {str(sample)!r}"):
            call()
    with pytest.raises(configparser.NoOptionError,
                       match=f"No option 'Depth' in section: 'Window' of {str(sample)!r}"):
        profile["Window"]["Depth"]


def test_a_name_matches_only_a_listed_name_as_the_library_finds_it(tmp_path):
    # The list separates names by line feeds: a name that holds one must not match across them.
    path = tmp_path / "a.ini"
    path.write_bytes(b"[a]\nx=1\ny=2\n[b]\n")
    profile = korvane.Profile(path)
    for name in ("a\nb", "a\n", "\nb", "a\r\nb", "a\rb", b"a\nb"):
        assert name not in profile
        with pytest.raises(KeyError):
            profile[name]
        with pytest.raises(KeyError):
            del profile[name]
    for entry in ("x\ny", "x\n", "x\ry"):
        assert entry not in profile["a"]
        with pytest.raises(KeyError):
            profile["a"][entry]
        assert profile.get("a", entry, None) is None
    # Blanks around a name, a CR among them, are no part of it, as the library reads it.
    assert " A\r" in profile and profile["a"][" X\t"] == "1"
    assert path.read_bytes() == b"[a]\nx=1\ny=2\n[b]\n"


def _bytes_read():
    with open("/proc/self/io") as io:
        return int(next(line for line in io if line.startswith("rchar:")).split()[1])


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="needs /proc/self/io")
def test_the_entries_of_a_file_too_large_to_keep_are_read_in_a_few_passes(tmp_path):
    # 70 MiB, past what the library keeps (64 MiB): every read scans the file. Items and values
    # of a section of 2,000 entries take a few scans, not one for each entry.
    path = tmp_path / "large.ini"
    entries = b"".join(b"e%d=%d\n" % (i, i) for i in range(2000))
    with open(path, "wb") as f:
        f.write(b"[big]\n" + entries + b"k\nk=hidden\n")
        f.write((b";" + b"x" * 1023 + b"\n") * (70 << 10))
        f.write(b"[last]\nz=\"q\"\n")
    size = path.stat().st_size
    profile = korvane.Profile(path)
    for read, want in ((lambda: profile.items("big"),
                        [(f"e{i}", str(i)) for i in range(2000)] + [("k", "")]),
                       (lambda: list(profile["big"].items()), None),
                       (lambda: list(profile["big"].values()), [str(i) for i in range(2000)] + [""]),
                       (lambda: profile.items("last"), [("z", "q")])):
        before = _bytes_read()
        got = read()
        assert _bytes_read() - before < 6 * size
        if want is not None:
            assert got == want
    # A line without '=' is found first, and its value is empty, as get() reads it.
    assert profile.get("big", "k") == ""
