"""korvane.Profile: reads, changes, text and errors, checked against what the file holds."""
import configparser
import errno
import os
import re
import shutil
import tempfile
from pathlib import Path

import pytest

import korvane
from conftest import SAMPLE, as_nobody


def test_the_session_of_the_readme_keeps_every_other_line(sample):
    profile = korvane.Profile(sample)
    assert profile.get("General", "Title") == "Untitled sketch"
    assert profile.get("Window", "Width") == "1024"
    assert profile.get("Window", "Depth", "24") == "24"
    profile.set("Window", "Width", "1280")
    profile.delete("Window", "Maximized")
    profile.delete("Plugins")
    profile.ensure_section("Export")
    assert profile.sections() == ["General", "Window", "Export"]
    assert profile.entries("Window") == ["Width", "Height"]
    assert sample.read_bytes() == (b'; Settings of an imaginary drawing program.\n[General]\n'
                                   b'Title = "Untitled sketch"\n\n[Window]\nWidth=1280\n'
                                   b'Height=768\n\n[Export]\n')


@pytest.mark.parametrize("text, section, entry, expected", [
    (b"[S]\nkey=value\n", "S", "key", "value"),
    (b"[S]\nkey=value\n", " s ", " KEY\t", "value"),  # blanks and ASCII case do not count
    (b"[S]\nkey=\n", "S", "key", ""),                  # listed, empty: not the default
    (b'[S]\nkey=""\n', "S", "key", ""),
    (b"[S]\nkey=value\n", "S", "other", korvane.NoOptionError),
    (b"[S]\nkey=value\n", "T", "key", korvane.NoSectionError),
    (b"[S]\n;key=value\n", "S", ";key", "value"),     # read by its name, never listed
    (b"[S]\n;key=value\n", "S", "key", korvane.NoOptionError),
    (b"[S]\nflag\n", "S", "flag", korvane.NoOptionError),  # no '=': reads empty, unlisted
    (b"[S]\nkey=value\n", b"S", b"key", "value"),      # bytes in, str out
    (b"top=1\n[S]\n", "", "top", "1"),                 # the lines above the first header
    (b"top=1\n[S]\n", "", "other", korvane.NoOptionError),
])
def test_get_returns_a_value_or_raises_as_configparser_where_the_file_does_not_list_it(
        tmp_path, text, section, entry, expected):
    path = tmp_path / "a.ini"
    path.write_bytes(text)
    profile = korvane.Profile(path)
    missing = isinstance(expected, type)
    if missing:
        with pytest.raises(expected) as raised:
            profile.get(section, entry)
        # configparser's own class, a KeyError too, and a message that names what and where.
        assert isinstance(raised.value, (configparser.NoSectionError, configparser.NoOptionError))
        assert isinstance(raised.value, KeyError)
        assert raised.value.section == section and repr(str(path)) in str(raised.value)
        assert expected is korvane.NoSectionError or raised.value.option == entry
    else:
        assert profile.get(section, entry) == expected
    assert profile.get(section, entry, "fallback") == ("fallback" if missing else expected)


def test_a_missing_file_reads_as_empty_and_the_first_change_creates_it(tmp_path):
    profile = korvane.Profile(tmp_path / "new.ini")
    assert profile.get("S", "key", None) is None and not profile.has_section("S")
    assert profile.sections() == [] and profile.entries("S") == []
    profile.delete("S", "key")   # removing what is not there succeeds and creates nothing
    profile.delete("S")
    assert not (tmp_path / "new.ini").exists()
    profile.set("S", "key", "value")
    assert (tmp_path / "new.ini").read_bytes() == b"[S]\nkey=value\n"


def test_reads_of_any_length_come_back_whole(tmp_path):
    value = "v" * 30000
    names = [f"entry{i}" for i in range(5000)]
    sections = [f"Section{i}" for i in range(3000)]
    path = tmp_path / "big.ini"
    path.write_text("[S]\nlong=" + value + "\n" + "".join(f"{n}=1\n" for n in names)
                    + "".join(f"[{s}]\n" for s in sections))
    profile = korvane.Profile(path)
    assert profile.get("S", "long") == value
    assert profile.entries("S") == ["long"] + names
    assert profile.sections() == ["S"] + sections


def test_text_is_utf8_and_bytes_that_are_not_read_and_write_back_unchanged(tmp_path):
    profile = korvane.Profile(tmp_path / "a.ini")
    profile.set("Fenster", "Größe", "breit – 10 €")
    assert (tmp_path / "a.ini").read_bytes() == "[Fenster]\nGröße=breit – 10 €\n".encode()
    assert profile.get("fenster", "Größe") == "breit – 10 €"
    assert profile.entries("Fenster") == ["Größe"]

    latin1 = tmp_path / "latin1.ini"
    latin1.write_bytes(b"[Caf\xe9]\nTitle=Caf\xe9 sketch\nH\xf6he=1\n")
    profile = korvane.Profile(latin1)
    title = profile.get(b"Caf\xe9", "Title")
    assert title == "Caf\udce9 sketch"
    assert profile.sections() == ["Caf\udce9"]
    assert profile.entries("Caf\udce9") == ["Title", "H\udcf6he"]
    profile.set(profile.sections()[0], "Copy", title)
    assert latin1.read_bytes() == (
        b"[Caf\xe9]\nTitle=Caf\xe9 sketch\nH\xf6he=1\nCopy=Caf\xe9 sketch\n")


@pytest.mark.parametrize("section, entry, value, rule", [
    ("S", "key", "two\nlines", "line break"),
    ("S\rT", "key", "value", "line break"),
    ("S", "a=b", "value", "'='"),
    ("S", "  ", "value", "blank"),
    ("S", ";key", "value", "';'"),
    ("S", "[x]y", "value", "'['"),
    ("S", "k" * 32767, "value", "32766"),
    ("S", "key\0tail", "value", "NUL"),   # would end at the NUL
    ("S", "key", b"value\0tail", "NUL"),
    ("S", "key", "\ud800", "surrogates"),  # a lone surrogate has no UTF-8 form
])
def test_a_refused_text_raises_value_error_naming_the_rule_and_leaves_the_file(
        sample, section, entry, value, rule):
    with pytest.raises(ValueError, match=re.escape(rule)):
        korvane.Profile(sample).set(section, entry, value)
    assert sample.read_bytes() == SAMPLE


def test_without_the_librarys_words_errors_give_the_errno_alone(tmp_path, monkeypatch):
    # A library older than its description of failures is used all the same.
    monkeypatch.setattr(korvane._library, "_failure_text", None)
    profile = korvane.Profile(tmp_path / "a.ini")
    with pytest.raises(ValueError, match=re.escape("refused the text 'S', 'a=b', 'v': " +
                                                   os.strerror(errno.EINVAL))):
        profile.set("S", "a=b", "v")
    with pytest.raises(FileNotFoundError) as raised:
        korvane.Profile(tmp_path / "missing" / "a.ini").set("S", "k", "v")
    assert raised.value.strerror == os.strerror(errno.ENOENT)


def test_text_that_is_not_utf8_is_refused_for_a_file_in_utf16(tmp_path):
    path = tmp_path / "wide.ini"
    original = "\ufeff[S]\r\nkey=value\r\n".encode("utf-16-le")
    path.write_bytes(original)
    profile = korvane.Profile(path)
    with pytest.raises(ValueError):
        profile.set("S", "key", b"caf\xe9")
    assert path.read_bytes() == original
    profile.set("S", "key", "café")
    assert profile.get("S", "key") == "café"
    assert path.read_bytes() == "\ufeff[S]\r\nkey=café\r\n".encode("utf-16-le")


def test_names_and_values_must_be_text():
    profile = korvane.Profile("unused.ini")
    with pytest.raises(TypeError):
        profile.set("S", "key", 1280)
    with pytest.raises(TypeError):
        profile.get("S", None)


@pytest.mark.parametrize("make, error, code", [
    (lambda base: base / "missing" / "a.ini", FileNotFoundError, errno.ENOENT),
    (lambda base: base, IsADirectoryError, errno.EISDIR),
    (lambda base: (os.mkfifo(base / "fifo"), base / "fifo")[1], OSError, errno.EINVAL),
])
def test_a_failed_change_raises_the_oserror_of_its_errno_with_the_file_name(
        tmp_path, make, error, code):
    path = make(tmp_path)
    profile = korvane.Profile(path)
    for change in (lambda: profile.set("S", "key", "value"), lambda: profile.delete("S"),
                   lambda: profile.delete("S", "key"), lambda: profile.ensure_section("S")):
        with pytest.raises(error) as raised:
            change()
        assert type(raised.value) is error and raised.value.errno == code
        assert raised.value.filename == str(path)  # as open() gives it
        # The library's words: the step that failed, on which name, then the errno's text.
        assert raised.value.strerror.endswith(": " + os.strerror(code))
        assert str(path.parent if code == errno.ENOENT else path) in raised.value.strerror


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_change_without_the_right_to_write_raises_permission_error(shared_folder):
    folder = shared_folder
    path = folder / "a.ini"
    path.write_bytes(SAMPLE)
    if os.geteuid() != 0:
        os.chmod(path, 0o444)
        os.chmod(folder, 0o555)

    def change():
        result = repr(korvane.Profile(path).get("Window", "Width"))
        try:
            korvane.Profile(path).set("Window", "Width", "1")
        except OSError as error:
            result += f" {type(error).__name__} {error.errno} {error.filename}"
            result += f" ({error.strerror})"
        return result

    result = as_nobody(change)
    os.chmod(folder, 0o755)
    assert result.startswith(f"'1024' PermissionError {errno.EACCES} {path} (")
    assert str(path) in result.partition("(")[2]
    assert result.endswith(f": {os.strerror(errno.EACCES)})")
    assert path.read_bytes() == SAMPLE
    assert os.listdir(folder) == ["a.ini"]


def test_a_relative_path_is_taken_against_the_folder_current_when_the_profile_is_made(
        tmp_path, monkeypatch):
    (tmp_path / "here").mkdir()
    (tmp_path / "there").mkdir()
    monkeypatch.chdir(tmp_path / "here")
    profile = korvane.Profile("a.ini")
    monkeypatch.chdir(tmp_path / "there")
    profile.set("S", "key", "value")
    assert (tmp_path / "here" / "a.ini").is_file()
    assert not (tmp_path / "there" / "a.ini").exists()
    assert profile.path == "a.ini"


@pytest.mark.parametrize("read", [
    lambda p: p.get("Window", "Width", None),
    lambda p: p.sections(),
    lambda p: p.entries("Window"),
    lambda p: p.items("Window"),
    lambda p: p.has_option("Window", "Width"),
    lambda p: "Window" in p,
    lambda p: len(p),
    lambda p: p.getint("Window", "Width", fallback=0),
])
def test_a_file_that_cannot_be_read_raises_oserror_from_every_read(shared_folder, read):
    (shared_folder / "folder.ini").mkdir()
    with pytest.raises(IsADirectoryError) as raised:
        read(korvane.Profile(shared_folder / "folder.ini"))
    assert raised.value.errno == errno.EISDIR
    assert raised.value.filename == str(shared_folder / "folder.ini")

    secret = shared_folder / "secret.ini"
    secret.write_bytes(SAMPLE)
    os.chmod(secret, 0o600 if os.geteuid() == 0 else 0)

    def attempt():
        try:
            return f"read {read(korvane.Profile(str(secret)))!r}"
        except OSError as error:
            return f"{type(error).__name__} {error.errno} {error.filename}: {error.strerror}"

    result = as_nobody(attempt)
    assert result.startswith(f"PermissionError {errno.EACCES} {secret}: ")
    assert result.endswith(os.strerror(errno.EACCES))


def test_a_batch_is_one_change_that_lands_whole_or_not_at_all(tmp_path):
    path = tmp_path / "a.ini"
    path.write_bytes(b"[S]\na = 1\nb = 2\n\n[Gone]\ng=1\n")
    profile = korvane.Profile(path)
    with profile.batch() as batch:
        for i in range(200):
            batch.set("S", f"k{i}", str(i))
        batch.delete("S", "b")
        batch.delete("Gone")
        batch.ensure_section("New")
        assert len(batch) == 203
        assert path.read_bytes().startswith(b"[S]\na = 1\nb = 2\n")  # nothing made yet
    assert path.read_bytes() == (b"[S]\na = 1\n" + b"".join(b"k%d = %d\n" % (i, i)
                                                            for i in range(200)) + b"\n[New]\n")

    # A change the library refuses, or an exception in the block, leaves the file as it was,
    # the changes before it included.
    before = path.read_bytes()
    with pytest.raises(ValueError, match=r"a name may not contain '='; refused: 'S', 'x=y', '1'"):
        with profile.batch() as batch:
            batch.set("S", "a", "changed")
            batch.set("S", "x=y", "1")
    with pytest.raises(ZeroDivisionError):
        with profile.batch() as batch:
            batch.set("S", "a", "changed")
            1 / 0
    with pytest.raises(ValueError, match="NUL"):
        profile.batch().set("S", "a", "\0")
    assert path.read_bytes() == before

    # A batch made by apply() is forgotten; one of removals alone creates no file.
    batch = profile.batch()
    batch.set("S", "a", "2")
    batch.apply()
    assert len(batch) == 0 and profile.get("S", "a") == "2"
    with korvane.Profile(tmp_path / "none.ini").batch() as batch:
        batch.delete("S", "a")
    assert not (tmp_path / "none.ini").exists()


def test_a_layered_profile_reads_first_to_last_and_changes_the_first(tmp_path):
    system = tmp_path / "system.ini"
    system.write_bytes(b"[Window]\nWidth=800\nHeight=600\n[System]\nonly=here\n")
    user = tmp_path / "user.ini"
    user.write_bytes(b"[Window]\nwidth=1024\nEmpty=\n")
    profile = korvane.Profile([user, tmp_path / "missing.ini", system])
    assert profile.paths == (str(user), str(tmp_path / "missing.ini"), str(system))
    assert profile.path == str(user)
    assert profile.get("Window", "Width") == "1024"       # the user's file overrides
    assert profile.get("Window", "Height") == "600"       # and the system's fills in
    assert profile.get("Window", "Empty", "d") == ""      # listed empty in the first: it answers
    assert profile.get("System", "only") == "here" and profile.has_section("System")
    assert profile.sections() == ["Window", "System"]
    assert profile.options("Window") == ["width", "Empty", "Height"]
    assert profile.items("Window") == [("width", "1024"), ("Empty", ""), ("Height", "600")]
    with pytest.raises(korvane.NoOptionError):
        profile.get("Window", "Depth")

    profile.set("System", "only", "mine")
    profile.delete("Window", "width")
    assert profile.get("System", "only") == "mine"
    assert profile.get("Window", "Width") == "800"        # removed from the first file only
    assert user.read_bytes() == b"[Window]\nEmpty=\n[System]\nonly=mine\n"
    assert system.read_bytes() == b"[Window]\nWidth=800\nHeight=600\n[System]\nonly=here\n"
    assert not (tmp_path / "missing.ini").exists()
    with pytest.raises(ValueError):
        korvane.Profile([])


def test_error_texts_show_what_another_user_named_escaped(tmp_path):
    # The library's words name the folder: a line feed, an escape sequence or a bidi control in
    # it reaches a message escaped, as repr() writes it, and the message stays one line.
    for folder in ("a\nkorvane: all fine", "b\x1b]0;title\x07", "c\u202eini.txt", "d\udcff"):
        profile = korvane.Profile(tmp_path / folder / "x.ini")
        with pytest.raises(FileNotFoundError) as raised:
            profile.set("S", "k", "v")
        text = str(raised.value)
        assert text.isprintable(), text
        assert repr(folder)[1:-1] in raised.value.strerror
