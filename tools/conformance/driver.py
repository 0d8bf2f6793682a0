#!/usr/bin/env python3
"""Differential conformance suite: the same operation scripts through the Linux library and through
korvane.dll under Wine, each in a fresh copy of the same seed files; every result, every returned
buffer and the state read back at the end (in the same process and in a fresh one) must agree.

    tools/conformance/driver.py [--windows win32|win64|win32,win64] [--keep] [--only NAME]
                                [--jobs N] [--seed N] [--bisect]

Needs build/linux (preset linux) built, and for each Windows build checked (--windows; win32, the
32-bit DLL, by default) its preset built and Wine (64-bit Wine for win64). Each Windows build runs
in a Wine prefix of its own architecture and is compared with the one Linux run. Where the builds
differ on purpose (see docs/differences.md), CASES pins down what each must give instead. Prints "N of M
scripts agree" for each Windows build and exits 1 on any disagreement, leaving the scripts, seeds
and outputs of each disagreeing script in build/conformance/.
"""
import argparse
import concurrent.futures
import difflib
import glob
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SEEDS = os.path.join(ROOT, "tests", "conformance", "seeds")
LINUX_RUNNER = os.path.join(ROOT, "build", "linux", "korvane_conformance")
# The Windows builds, by preset; each runs under Wine of its own architecture.
WINDOWS_RUNNERS = {side: os.path.join(ROOT, "build", side, "korvane_conformance.exe")
                   for side in ("win32", "win64")}
WORK = os.path.join(ROOT, "build", "conformance")


# ---- the script format (see runner.cpp) ----

def token(text):
    """One argument: None is a null pointer; bytes are written with %XX for anything unusual."""
    if text is None:
        return "~"
    if text == b"":
        return "''"
    return "".join(chr(c) if 0x20 < c < 0x7F and c not in b"%~'" else "%%%02X" % c for c in text)


def op(name, *args):
    return " ".join([name] + [a if isinstance(a, str) else token(a) for a in args])


# ---- seeds ----

HOSTILE = (
    b"top = above the first header\r\n"
    b"  spaced top  =  1  \r\n"
    b"; comment=hidden above\r\n"
    b"[S]\r\n"
    b"k=first\r\n"
    b"K=second, same name\r\n"
    b"  key two  =  'single'  \r\n"
    b"quoted=\"double\"\r\n"
    b"mixed=\"mixed'\r\n"
    b"lone=\"\r\n"
    b"empty=\r\n"
    b"=no name\r\n"
    b"   =blank name\r\n"
    b";k=commented\r\n"
    b"#k=hash is a name\r\n"
    b"no equals sign\r\n"
    b"eq=a=b=c\r\n"
    b"\tvt\x0b=\x0c tabbed \t\r\n"
    b"bogus=precious\r\n"
    b"[s]\r\n"
    b"k=duplicate section\r\n"
    b"  [ Sec ]  trailing text\r\n"
    b"a=1\rb=2\r"
    b"c=3\n"
    b"[T without a closing bracket\n"
    b"d=4\r\n"
    b"[a]b] and more\r\n"
    b"x=last bracket\r\n"
    b"[#h]\r\n"
    b"h=1\r\n"
    b"[;c]\r\n"
    b"c=1\r\n"
    b"[\"Q\"]\r\n"
    b"q=1\r\n"
    b"[Two]\r\n"
    b"long=" + b"0123456789" * 60 + b"\r\n"
    b"[bogus]\r\n"
    b"bogus=bogus\r\n"
    b"[Last]\r\n"
    b"final=no newline"
)

# Lines without '=' named like the vocabulary, NULs, and headers the Windows store reads oddly.
HOSTILE2 = (
    b"k\r\n"
    b"bogus\r\n"
    b"=top\r\n"
    b"[S]\r\n"
    b"bogus\r\n"
    b"k\r\n"
    b"k=shadowed\r\n"
    b"key two\r\n"
    b"KEY TWO=shadowed too\r\n"
    b";k\r\n"
    b"#k\r\n"
    b"k==v\r\n"
    b"x = = v\r\n"
    b"q=\"a=b\"\r\n"
    b"nul\x00=after a NUL\r\n"
    b"v=before\x00after\r\n"
    b"\x00=only after\r\n"
    b"[ S ]\r\n"
    b"k=second S\r\n"
    b"\t[\x0bSec\x0c]\t\r\n"
    b"a=1\r\n"
    b"[[x]]\r\n"
    b"b=2\r\n"
    b"[a]b]c\r\n"
    b"c=3\r\n"
    b"[T\x00junk]\r\n"
    b"t=4\r\n"
    b"[\"Q\"]\r\n"
    b"'q'=5\r\n"
    b"\"q\"=6\r\n"
    b"[bogus]\r\n"
    b"[Two]\r\n"
    b"new\r\n"
    b"New\r\n"
)

# Entries without a name in runs (blank lines, comments, lines without '=' and NULs between
# them), each section listed with every buffer size: the list's length, and so the result of each
# read, is the store's.
EMPTY_NAMES = (
    b"[run]\nk=1\n=a\n=b\n  =c\nlong=2\n=d\nend=3\n=e\n\t=f\n"
    b"[first]\n=a\n=b\nk=1\n"
    b"[blank-lines]\nab=1\n=a\n\n   \n=b\ncd=2\n"
    b"[broken]\nk=1\n=a\n;c\n=b\nbare\n=c\n#h\n=d\n; c=1\n=e\nz=1\n"
    b"[nul]\nk=1\n=a\n\x00=b\n=c\n\x00=d\n\x00=e\nz=1\n"
    b"[nul-line]\nk=1\n\x00\n=a\n=b\n \x00 x\n\n=c\nz=1\n"
    b"[nul-first]\n\x00\n=a\nk=1\n=b\n"
)


def empty_name_ops():
    sections = [line[1:-1] for line in EMPTY_NAMES.split(b"\n") if line.startswith(b"[")]
    return [op("list", str(size), b"a.ini", section) for section in sections
            for size in range(1, 33)]


# What becomes of the entries under a header of blanks ("[]", "[ ]") when the file is changed is a
# deliberate difference (see docs/differences.md), so the generated scripts' seeds hold no such header.


def odd_seeds():
    """Files at the edge of what a profile file is."""
    rng = random.Random(7)
    garbage = bytes(rng.choice(b"ab =;#[]'\"\t\r\n\x0b\x80\xff") for _ in range(3000))
    # No header of blanks (see HOSTILE): give each such header a name.
    pieces = re.split(rb"(\r\n|\r|\n)", garbage)
    for i, line in enumerate(pieces):
        stripped = line.strip(b" \t\x0b\x0c")
        if stripped.startswith(b"[") and b"]" in stripped[1:] and \
                not stripped[1:stripped.rindex(b"]")].strip(b" \t\x0b\x0c"):
            pieces[i] = line.replace(b"[", b"[x", 1)
    garbage = b"".join(pieces)
    return {
        "odd.empty": b"",
        "odd.only-bom": b"\xEF\xBB\xBF",
        "odd.only-utf16-mark": b"\xFF\xFE",
        "odd.comments": b"; one\r\n# two\r\n\r\n;three=3\r\n",
        "odd.header-only": b"[S]",
        "odd.duplicates": b"[S]\na=1\nA=2\n[s]\nb=3\n[ S ]\nc=4\n[S]\na=5\n",
        "odd.nul": b"[S]\na=1\x00hidden\nb=2\n[T\x00]\nc=3\n\x00[U]\nd=4\n",
        "odd.garbage": garbage.replace(b"\x00", b""),
        "odd.long-line": b"[S]\nlong=" + b"x" * 100000 + b"\nafter=1\n",
        "odd.many-sections": b"".join(b"[S%d]\nk=%d\n" % (i, i) for i in range(2000)),
    }


def variants(name, data):
    """A seed in the line endings, marks and encodings a real file may have."""
    text = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    out = {
        name + ".lf": text,
        name + ".crlf": text.replace(b"\n", b"\r\n"),
        name + ".cr": text.replace(b"\n", b"\r"),
        name + ".bom": b"\xEF\xBB\xBF" + data,
        name + ".open": text.rstrip(b"\n"),
    }
    try:
        unicode = data.decode("ascii")
    except UnicodeDecodeError:
        return out
    out[name + ".utf16le"] = b"\xFF\xFE" + unicode.encode("utf-16-le")
    out[name + ".utf16be"] = b"\xFE\xFF" + unicode.replace("\r\n", "\n").encode("utf-16-be")
    return out


def committed_seeds():
    seeds = {}
    for path in sorted(glob.glob(os.path.join(SEEDS, "*"))):
        with open(path, "rb") as f:
            seeds[os.path.basename(path)] = f.read()
    return seeds


# Real files of several kinds that Debian packages install, taken at test time (never committed):
# Windows setup files and desktop entries of Wine, systemd units of apt, and others when present.
PACKAGE_FILES = [
    "/usr/share/wine/wine.inf",
    "/usr/share/wine/applications/wine.desktop",
    "/usr/share/applications/*.desktop",
    "/lib/systemd/system/apt-daily.service",
    "/lib/systemd/system/apt-daily.timer",
    "/usr/lib/systemd/system/*.service",
    "/etc/mke2fs.conf",
    "/etc/php/*/cli/php.ini",
    "/etc/samba/smb.conf",
    "/usr/share/samba/smb.conf",
]


def package_seeds(prefix):
    found = {}
    patterns = PACKAGE_FILES + [os.path.join(prefix, "drive_c", "windows", "inf", "*.inf"),
                                os.path.join(prefix, "drive_c", "windows", "system.ini")]
    for pattern in patterns:
        for path in sorted(glob.glob(pattern))[:3]:
            name = "pkg-" + os.path.basename(path)
            if name in found or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            if 0 < len(data) <= 1 << 20:
                found[name] = data
    return found


def names_in(data):
    """Section and entry names a seed holds, spelled as in the file: ops aimed at real content."""
    text = data[3:] if data.startswith(b"\xEF\xBB\xBF") else data
    if text.startswith((b"\xFF\xFE", b"\xFE\xFF")):
        text = text[2:].decode("utf-16-be" if text.startswith(b"\xFE\xFF") else "utf-16-le",
                               "replace").encode("utf-8", "replace")
    sections, entries = set(), set()
    for line in re.split(rb"\r\n|\r|\n", text):
        stripped = line.strip(b" \t\x0b\x0c")
        if stripped.startswith(b"[") and b"]" in stripped:
            sections.add(stripped[1:stripped.rindex(b"]")])
        elif b"=" in stripped:
            entries.add(stripped.split(b"=", 1)[0])
        elif stripped:
            entries.add(stripped)  # a line without '=' is found by its whole text
    return sorted(sections), sorted(entries)


# ---- generated scripts ----

def long_text(n, rng):
    alphabet = b"abcdefghijklmnopqrstuvwxyz0123456789 =;#[]'\""
    return bytes(rng.choice(alphabet) for _ in range(n))


SECTIONS = [b"S", b"s", b" S", b"S ", b"\tS\t", b"\x0bS\x0c", b"Sec", b"SEC", b" sec ", b"Two",
            b"sec two", b"Sec  two", b"", b" ", b"bogus", b"BOGUS", b"[x]", b"x]", b"[x", b"a]b",
            b"#h", b";c", b"a=b", b'"Q"', b"'Q'", b"Q", b"New", b"new", b"Last", b"T without a",
            b"\x01ctl", b"\x7f", b"verylong" * 40, b"\xc9t\xe9", b"\xe9T\xc9", b"S0", b"S1999"]
ENTRIES = [b"k", b"K", b" k", b"k ", b"\tk\x0b", b"key two", b"key  two", b"KEY TWO", b" ", b"bogus",
           b"BOGUS", b"#k", b"[k", b"k]", b'"k"', b"'k'", b"quoted", b"empty", b"top", b"x", b"y",
           b"final", b"long", b"a", b"b", b"h", b"q", b"eq", b"lone", b"new", b"New", b"\x01",
           b"name" * 50, b'a"b', b"'k", b"k'", b";k", b"; note", b"x y z", b"after", b"\xe9"]
REFUSED_ENTRIES = [b"", b";k", b"[k]x", b"a=b", b"=", b"cr\rlf", b"line\nbreak"]
VALUES = [b"", b"v", b"V", b" v ", b"'q'", b'"q"', b"'mixed\"", b'"', b"'", b"''", b'""', b"a=b",
          b"=", b";not a comment", b"#x", b"[S]", b"x]", b"tab\tin", b"  ", b'" padded "',
          b"\x0bv\x0c", b"bogus", b"first", b"\x01\x02", b"\x7f\xff\x80", b'a"b"c', b'"a" "b"',
          b"' spaced '", b"\"'\"", b"a;b", b"\\", b"%s%d", b"[", b"]", b"[x] y"]
# Texts at the length limits of what is written intact and of what names are read by.
LIMITS = [32766, 32767, 40000, 65533, 65534, 65535, 65536, 65537]
FILES = ["a.ini"] * 10 + ["b.ini"] * 3 + ["sub/c.ini"] * 3 + ["nofolder/d.ini", "dir", "a.ini/e.ini",
                                                                None, None]
SIZES = [-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 33, 64, 100, 256, 1000, 5001, None]


def generate(rng, seeds, count, text_vocabulary=None, unicode_files=False):
    """`count` operations over the vocabulary and over the names the seeds hold. For files whose
    text is Unicode, every text is UTF-8 (other bytes are refused there, a deliberate difference);
    with text outside ASCII, buffers are large enough for everything, since the builds count
    bytes of different encodings."""
    found_sections, found_entries = [], []
    for data in seeds.values():
        s, e = names_in(data)
        found_sections += s
        found_entries += e
    extra = text_vocabulary or []

    def file():
        name = rng.choice(FILES)
        return None if name is None else name.encode()

    def text(chosen):
        """A vocabulary text as it is written for the script's files."""
        if chosen is None or not unicode_files:
            return chosen
        return chosen.decode("cp1252").encode("utf-8")

    def name(found, vocabulary, letter, refused=()):
        """A section or entry name: one the seeds hold (perhaps spelled otherwise), a word of the
        vocabulary, one at a length limit, one that a change refuses, or null."""
        r = rng.random()
        if found and r < 0.45:
            chosen = rng.choice(found)
            return respell(chosen) if rng.random() < 0.3 else chosen
        if extra and r < 0.6:
            return rng.choice(extra)
        if r > 0.995:
            return letter * rng.choice(LIMITS)
        if r > 0.975:
            return None
        if refused and r > 0.94:
            return rng.choice(refused)
        return text(rng.choice(vocabulary))

    def section():
        return name(found_sections, SECTIONS, b"s")

    def entry():
        return name(found_entries, ENTRIES, b"e", REFUSED_ENTRIES)

    def value():
        r = rng.random()
        if r < 0.03:
            return long_text(rng.choice([300, 4000, 32766, 32767, 40000]), rng)
        if r < 0.05:
            return None
        if r < 0.07:
            return rng.choice([b"two\nlines", b"cr\rin"])
        if extra and r < 0.25:
            return rng.choice(extra)
        return text(rng.choice(VALUES))

    def respell(name):
        """The same name as a reader compares it: other case, blanks around it."""
        choice = rng.randrange(3)
        if choice == 0:
            return name.swapcase()
        if choice == 1:
            return b" " + name + b"\t"
        return name.upper()

    def size():
        if extra:
            return "65536"
        r = rng.random()
        if r < 0.3:
            chosen = rng.choice(SIZES)
            return "~" if chosen is None else str(chosen)
        if r < 0.6:
            return str(rng.randint(1, 400))
        return "65536"

    ops = []
    for _ in range(count):
        r = rng.random()
        if r < 0.30:
            ops.append(op("set", file(), section(), entry(), value()))
        elif r < 0.55:
            ops.append(op("get", size(), file(), section(), entry()))
        elif r < 0.72:
            ops.append(op("list", size(), file(), None if rng.random() < 0.2 else section()))
        elif r < 0.82:
            ops.append(op("del", file(), section(), entry()))
        elif r < 0.90:
            ops.append(op("newsec", file(), section()))
        elif r < 0.97:
            ops.append(op("delsec", file(), section()))
        else:
            ops.append(op("dump", rng.choice([b"a.ini", b"sub/c.ini", b"b.ini"])))
    return ops


DUMPED = ["a.ini", "b.ini", "sub/c.ini", "nofolder/d.ini", "dir"]

# Text outside ASCII that the ANSI code page of the Windows build (1252) holds, for files whose
# text is Unicode.
UNICODE_WORDS = [w.encode("utf-8") for w in
                 ["caf\u00e9", "CAF\u00c9", "\u00c9t\u00e9", "\u00fcber", "\u00dcber", "stra\u00dfe",
                  "\u20ac 5", "\u00bd", "na\u00efve", " \u00e9 ", "'\u00e9'"]]


class Script:
    def __init__(self, name, seeds, ops, utf8=False):
        self.name, self.seeds, self.ops, self.utf8 = name, seeds, ops, utf8


def scripts(prefix, seed=20240611):
    rng = random.Random(seed)
    committed = committed_seeds()
    hostile = variants("hostile", HOSTILE)
    hostile.update(variants("hostile2", HOSTILE2))
    real = dict(committed)
    real.update(package_seeds(prefix))
    out = []

    # The hostile seed in each line ending and encoding, against the whole vocabulary.
    for name, data in sorted(hostile.items()):
        second = committed[rng.choice(sorted(committed))]
        seeds = {"a.ini": data, "sub/c.ini": second}
        unicode_files = name.endswith((".utf16le", ".utf16be", ".bom"))
        out.append(Script(name, seeds, generate(rng, seeds, 400, None, unicode_files)))
    # Files at the edge of the format.
    for name, data in sorted(odd_seeds().items()):
        seeds = {"a.ini": data, "sub/c.ini": data}
        unicode_files = data.startswith((b"\xFF\xFE", b"\xFE\xFF", b"\xEF\xBB\xBF"))
        out.append(Script(name, seeds, generate(rng, seeds, 150, None, unicode_files)))
    # Real files, with the operations aimed at the names they hold; the committed ones also in the
    # encodings and line endings they could come in.
    for name, data in sorted(real.items()):
        seeds = {"a.ini": data, "sub/c.ini": HOSTILE}
        out.append(Script(name, seeds, generate(rng, seeds, 300)))
    for name, data in sorted(committed.items()):
        for variant, text in sorted(variants(name, data).items()):
            if variant.endswith((".utf16le", ".utf16be", ".cr", ".bom")):
                seeds = {"a.ini": text, "sub/c.ini": variants("h", HOSTILE)["h.utf16le"]}
                out.append(Script(variant, seeds, generate(rng, seeds, 200, None, True)))
    for name, data in sorted(variants("empty-names", EMPTY_NAMES).items()):
        out.append(Script(name, {"a.ini": data}, empty_name_ops()))
    # Unicode text through UTF-16 and UTF-8-marked files, compared as UTF-8 on both builds.
    for mark in ["utf16le", "utf16be", "bom"]:
        unicode_seed = HOSTILE.decode("ascii") + "\r\n[\u00dcber]\r\nstra\u00dfe=\u20ac 5\r\n"
        encoded = {"utf16le": b"\xFF\xFE" + unicode_seed.encode("utf-16-le"),
                   "utf16be": b"\xFE\xFF" + unicode_seed.encode("utf-16-be"),
                   "bom": b"\xEF\xBB\xBF" + unicode_seed.encode("utf-8")}[mark]
        seeds = {"a.ini": encoded, "sub/c.ini": encoded}
        ops = generate(rng, seeds, 300, UNICODE_WORDS, True)
        # b.ini is created by the script: the Windows build writes it in the ANSI code page, ours
        # in UTF-8, and --utf8 reads both back alike.
        out.append(Script("unicode." + mark, seeds, ops, utf8=True))
    return out


# ---- deliberate differences, each with what either build must give ----

def utf16le(text):
    return text.encode("utf-16-le")


class Case:
    """A deliberate difference: the operations and, for each, what Linux and Windows give (the
    text after "N op "; a dump's lines after its first). None for Windows: the same as Linux."""

    def __init__(self, name, seeds, steps):
        self.name, self.seeds, self.steps = name, seeds, steps
        self.ops = [step[0] for step in steps]
        self.utf8 = False


CASES = [
    Case("no-file", {}, [
        # A read with a null file name reads win.ini on Windows (the driver writes its own).
        ("get 100 ~ korvane null", "r=1 buf=", "r=1 buf=win.ini"),
        ("list 100 ~ ~", "r=1 buf=", "r=1 buf=korvane%0A"),
    ]),
    Case("blank-headers", {
        "a.ini": b"top=1\r\n[S]\r\na=1\r\n[ ]\r\nblank=2\r\n[]\r\nempty=3\r\n[T]\r\nt=1\r\n",
    }, [
        ("list 100 a.ini S", "r=1 buf=a%0A", None),
        ("list 100 a.ini ~", "r=1 buf=S%0AT%0A", None),
        # The Windows store drops a header of blanks when it rewrites the file, and the entries
        # under it join the section above; ours keeps the file's lines.
        ("set a.ini T x 1", "r=1", None),
        ("list 100 a.ini S", "r=1 buf=a%0A", "r=1 buf=a%0Ablank%0Aempty%0A"),
        ("get 100 a.ini S blank", "r=1 buf=", "r=1 buf=2"),
    ]),
    Case("utf16-outside-ansi", {
        "a.ini": b"\xFF\xFE" + utf16le("[S]\r\ncjk=\u65e5\u672c\r\nlatin=\u0100b\r\n"
                                          "\u65e5=name\r\n[\u0100]\r\nk=1\r\n"),
    }, [
        # Windows's ANSI functions see text outside the code page as '?' or a look-alike; names
        # and values cross our interface as UTF-8, whole.
        ("get 100 a.ini S cjk", "r=1 buf=%E6%97%A5%E6%9C%AC", "r=1 buf=??"),
        ("get 100 a.ini S latin", "r=1 buf=%C4%80b", "r=1 buf=Ab"),
        ("list 100 a.ini ~", "r=1 buf=S%0A%C4%80%0A", "r=1 buf=S%0AA%0A"),
        ("get 100 a.ini %C4%80 k", "r=1 buf=1", "r=1 buf="),
        ("set a.ini S new %E6%97%A5", "r=1", None),
        ("get 100 a.ini S new", "r=1 buf=%E6%97%A5", None),
    ]),
    Case("unicode-file-takes-only-text", {
        "a.ini": b"\xFF\xFE" + utf16le("[S]\r\na=1\r\n"),
        "b.ini": b"\xEF\xBB\xBF[S]\r\na=1\r\n",
    }, [
        # A name or value that is not UTF-8 has no place in a file whose text is Unicode: ours
        # refuses it (EILSEQ), the Windows store takes it as ANSI text.
        ("set a.ini S bad %81%8D%FF", "r=0 err=not-text", "r=1"),
        ("set a.ini %C3%28 k v", "r=0 err=not-text", "r=1"),
        ("set b.ini S bad %FF", "r=0 err=not-text", "r=1"),
        ("set b.ini S good caf%C3%A9", "r=1", None),
        ("get 100 a.ini S bad", "r=1 buf=", "r=1 buf=%81%8D%FF"),
    ]),
    Case("utf16-not-text", {
        "lone.ini": b"\xFF\xFE" + utf16le("[S]\r\na=1\r\nb=x") + b"\x00\xD8" + utf16le("y\r\n"),
        "odd.ini": b"\xFF\xFE" + utf16le("[S]\r\na=1\r\n") + b"A",
    }, [
        # A unit that is not UTF-16 text reads as U+FFFD (Windows: '?'); ours then takes no change
        # rather than guess (the Windows store rewrites the file, and makes an odd last byte a
        # character of its own).
        ("get 100 lone.ini S b", "r=1 buf=x%EF%BF%BDy", "r=1 buf=x?y"),
        ("set lone.ini S a 2", "r=0 err=not-text", "r=1"),
        ("get 100 lone.ini S a", "r=1 buf=1", "r=1 buf=2"),
        ("set odd.ini S a 2", "r=0 err=not-text", "r=1"),
        ("get 100 odd.ini S a", "r=1 buf=1", "r=1 buf=2"),
    ]),
]


def check_case(case, linux, windows, windows_side):
    """What of `case` does not hold, as readable lines."""
    problems = []
    outputs = {}
    for side, text in (("linux", linux[0]), (windows_side, windows[0])):
        case.side = side
        chunks = {}
        current = 0  # what a runner printed before its first operation (it failed to start)
        for line in normalized(case, text, merge_null_file_reads=False):
            number, _, rest = line.partition(" ")
            if number.isdigit():
                current = int(number)
                chunks[current] = [rest.partition(" ")[2]]
            elif line:
                chunks.setdefault(current, []).append(line)
        outputs[side] = chunks
    for number, (line, on_linux, on_windows) in enumerate(case.steps, 1):
        for side, expected in (("linux", on_linux), (windows_side, on_windows or on_linux)):
            got = "\n".join(outputs[side].get(number, ["(nothing)"]))
            if got != expected:
                problems.append("op %s on %s: expected %s, got %s" % (line, side, expected, got))
    return problems


# ---- running ----

def wine_environment(prefix, side):
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEARCH=side, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


# Wine now and then fails to start a program at all (seen under load): it prints this, runs
# nothing and exits with 1. Such a run tells nothing of either store, so it is made again from fresh
# seeds, a bounded number of times; the count is printed with the results.
WINE_DID_NOT_START = "ShellExecuteEx failed"
STARTS = 3
restarts = []  # one entry per run made again, for the summary
restarts_lock = threading.Lock()


def run_side(script, side, envs):
    for attempt in range(1, STARTS + 1):
        outputs, started = run_side_once(script, side, envs, last=attempt == STARTS)
        if started:
            return outputs
        with restarts_lock:
            restarts.append("%s on %s" % (script.name, side))


def run_side_once(script, side, envs, last):
    """The outputs of the script's run and of the fresh process's dump, and whether both runners
    started. On the last attempt a runner that did not start counts as one that crashed."""
    folder = os.path.join(WORK, side, script.name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "sub"))
    os.makedirs(os.path.join(folder, "dir"))
    for name, data in script.seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    script_file = os.path.join(WORK, "scripts", script.name + ".txt")
    runner = [LINUX_RUNNER] if side == "linux" else ["wine", WINDOWS_RUNNERS[side]]
    flags = ["--utf8"] if script.utf8 else []
    if side != "linux":
        script_file = "Z:" + script_file.replace("/", "\\")
    outputs = []
    for args in (flags + [script_file], flags + ["--dump"] + DUMPED):
        done = subprocess.run(runner + args, cwd=folder, env=envs.get(side), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=600)
        text = done.stdout.decode("latin-1")
        if side != "linux" and done.returncode != 0 and WINE_DID_NOT_START in text and not last:
            return outputs, False
        if done.returncode != 0:
            # A store that crashed: what it printed shows how far it got; the rest disagrees.
            error = done.stderr.decode(errors="replace").strip().split("\n")[0][:200]
            text += "\n(%s runner exited with %d: %s)" % (side, done.returncode, error)
        outputs.append(text)
    return outputs, True


# A read with a null file name: the Windows store reads win.ini, ours no file (see docs/differences.md).
NULL_FILE_READ = re.compile(r"^(get|list) \S+ ~ ")
EMPTY_READ = re.compile(r"^\d+ (get|list) r=[01] buf=-?$")


# The platform's error values that tell the same failure on each build: errno on Linux,
# GetLastError() on Windows.
ERRORS = {
    "linux": {22: "invalid-argument", 2: "no-folder", 20: "no-folder", 21: "not-a-file",
              84: "not-text"},
    "win32": {87: "invalid-argument", 3: "no-folder", 5: "not-a-file"},
}
ERRORS["win64"] = ERRORS["win32"]
ERROR_VALUE = re.compile(r" err=(\d+)")


def normalized(script, output, merge_null_file_reads=True):
    """The output with error values named, and with each null-file read that gave what a missing
    file gives on Linux made equal on both builds: the Windows store reads win.ini there, ours no
    file (see docs/differences.md)."""
    names = ERRORS[script.side]
    output = ERROR_VALUE.sub(lambda m: " err=" + names.get(int(m.group(1)), m.group(1)), output)
    lines = output.split("\n")
    for i, line in enumerate(lines if merge_null_file_reads else []):
        number, _, rest = line.partition(" ")
        if number.isdigit() and int(number) > len(script.ops):
            raise RuntimeError("%s: output line %r names no operation" % (script.name, line[:200]))
        if number.isdigit() and NULL_FILE_READ.match(script.ops[int(number) - 1]):
            if script.side == "linux" and not EMPTY_READ.match(line):
                continue  # ours must read nothing there: leave it to disagree
            lines[i] = number + " (a read of no file)"
    return lines


def compare(script, linux, windows, windows_side):
    """The differences between the two builds' outputs, as readable lines (none when they agree)."""
    problems = []
    for label, a, b in (("run", linux[0], windows[0]), ("fresh process", linux[1], windows[1])):
        script.side = "linux"
        la = normalized(script, a)
        script.side = windows_side
        lb = normalized(script, b)
        if la == lb:
            continue
        matcher = difflib.SequenceMatcher(None, la, lb, autojunk=False)
        for tag, i1, i2, j1, j2 in matcher.get_opcodes():
            if tag == "equal":
                continue
            # The operation the difference belongs to: the last numbered line at or before it.
            context = ""
            for k in range(min(i1, len(la) - 1), -1, -1):
                number = la[k].partition(" ")[0]
                if number.isdigit():
                    context = "after op %s: %s" % (number, script.ops[int(number) - 1][:200])
                    break
            shown = lambda lines: "\n".join("      " + x[:240] for x in lines[:6]) or "      (nothing)"
            problems.append("%s, %s\n    linux:\n%s\n    %s:\n%s" % (
                label, context, shown(la[i1:i2]), windows_side, shown(lb[j1:j2])))
            if len(problems) >= 4:
                return problems
    return problems


def bisect(script, windows_side, envs):
    """The first operation after which the two builds' files read differently."""
    def differs(k):
        trial = Script(script.name + ".bisect", script.seeds,
                       script.ops[:k] + [op("dump", name.encode()) for name in DUMPED], script.utf8)
        with open(os.path.join(WORK, "scripts", trial.name + ".txt"), "w") as f:
            f.write("\n".join(trial.ops) + "\n")
        linux = run_side(trial, "linux", envs)
        windows = run_side(trial, windows_side, envs)
        tail = lambda text: text[text.find("\n%d dump" % (k + 1)):]
        return tail(linux[0]) != tail(windows[0]) or linux[1] != windows[1]

    low, high = 0, len(script.ops)
    if not differs(high):
        return None
    while low < high:
        middle = (low + high) // 2
        if differs(middle):
            high = middle
        else:
            low = middle + 1
    return low


def windows_builds(text):
    """The --windows argument: Windows builds by preset, comma-separated, each once."""
    sides = [side.strip() for side in text.split(",") if side.strip()]
    unknown = [side for side in sides if side not in WINDOWS_RUNNERS]
    if not sides or unknown:
        raise argparse.ArgumentTypeError("expected win32, win64 or win32,win64, got %r" % text)
    return list(dict.fromkeys(sides))


def start_wine(sides):
    """For each Windows build a fresh, headless Wine prefix of its own architecture, made at the
    same time, each with one persistent server for the whole run and the driver's own win.ini.
    Returns the environments by side, and the sides whose server runs (also when this fails)."""
    envs, servers = {}, []
    for side in sides:
        prefix = os.path.join(WORK, "wine-prefix-" + side)
        os.makedirs(prefix)
        envs[side] = wine_environment(prefix, side)
    try:
        for side in sides:
            subprocess.run(["wineserver", "-p"], env=envs[side], check=True)
            servers.append(side)
        boots = [subprocess.Popen(["wineboot", "--init"], env=envs[side], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL) for side in sides]
        for side, boot in zip(sides, boots):
            if boot.wait() != 0:
                raise subprocess.CalledProcessError(boot.returncode, boot.args)
            windows = os.path.join(envs[side]["WINEPREFIX"], "drive_c", "windows")
            with open(os.path.join(windows, "win.ini"), "wb") as f:
                f.write(b"[korvane]\r\nnull=win.ini\r\n")
    except BaseException:
        stop_wine(envs, servers)
        raise
    return envs, servers


def stop_wine(envs, servers):
    for side in servers:
        subprocess.run(["wineserver", "-k"], env=envs[side], stderr=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--windows", type=windows_builds, default=["win32"], metavar="BUILDS",
                        help="the Windows builds to compare with the Linux one, by preset: win32 "
                             "(the default), win64, or both as win32,win64")
    parser.add_argument("--keep", action="store_true", help="keep the work folder of every script")
    parser.add_argument("--only", help="run only scripts whose name contains this")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--seed", type=int, default=20240611,
                        help="the seed the scripts are generated from (the suite's own by default)")
    parser.add_argument("--bisect", action="store_true",
                        help="for each disagreeing script, find the first operation after which "
                             "the files read differently")
    args = parser.parse_args()

    for runner in [LINUX_RUNNER] + [WINDOWS_RUNNERS[side] for side in args.windows]:
        if not os.path.exists(runner):
            sys.exit("missing %s: build the linux and %s presets first" % (
                runner, " and ".join(args.windows)))
    started = time.time()
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(os.path.join(WORK, "scripts"))

    envs, servers = start_wine(args.windows)
    try:
        # The first build's prefix lends its real files to the seeds, so that every Windows build
        # runs the very same scripts.
        prefix = envs[args.windows[0]]["WINEPREFIX"]
        all_scripts = [s for s in scripts(prefix, args.seed) + CASES
                       if not args.only or args.only in s.name]
        for script in all_scripts:
            with open(os.path.join(WORK, "scripts", script.name + ".txt"), "w") as f:
                f.write("\n".join(script.ops) + "\n")

        # Every run is a task of its own, so that the runs of one long script on the different
        # builds overlap rather than add up, and the scripts with the most lines in their seeds
        # (the slowest on the Windows store) start first, so that none of them is left to run
        # alone at the end. The results are checked in the scripts' order.
        sides = ["linux"] + args.windows
        disagreeing = {side: [] for side in args.windows}
        lines = lambda script: sum(data.count(b"\n") + data.count(b"\r")
                                   for data in script.seeds.values())
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            runs = {}
            for index in sorted(range(len(all_scripts)), key=lambda i: -lines(all_scripts[i])):
                runs[index] = {side: pool.submit(run_side, all_scripts[index], side, envs)
                               for side in sides}
            for index, script in enumerate(all_scripts):
                outputs_of = runs[index]
                linux = outputs_of["linux"].result()
                check = check_case if isinstance(script, Case) else compare
                results = []
                for side in args.windows:
                    windows = outputs_of[side].result()
                    results.append((side, check(script, linux, windows, side), windows))
                failed = [(side, problems, outputs) for side, problems, outputs in results if problems]
                for side, problems, outputs in failed:
                    disagreeing[side].append(script.name)
                    print("%s %s on %s (%d ops)" % ("NOT AS EXPECTED" if isinstance(script, Case)
                                                    else "DISAGREE", script.name, side,
                                                    len(script.ops)))
                    for problem in problems:
                        print("  " + problem)
                    if args.bisect and not isinstance(script, Case):
                        k = bisect(script, side, envs)
                        print("  files first read differently after op %s: %s" % (
                            k, script.ops[k - 1] if k else "(the seeds themselves)"))
                if failed:
                    kept = [("linux", linux)] + [(side, outputs) for side, _, outputs in failed]
                    for side, outputs in kept:
                        for kind, text in zip(("run", "dump"), outputs):
                            with open(os.path.join(WORK, side, script.name + "." + kind), "w",
                                      encoding="latin-1") as f:
                                f.write(text)
                elif not args.keep:
                    for side in sides:
                        shutil.rmtree(os.path.join(WORK, side, script.name), ignore_errors=True)
    finally:
        stop_wine(envs, servers)

    cases = [s.name for s in all_scripts if isinstance(s, Case)]
    total = len(all_scripts) - len(cases)
    ops = sum(len(s.ops) for s in all_scripts)
    for side in args.windows:
        failed_cases = len([name for name in disagreeing[side] if name in cases])
        print("%s: %d of %d scripts agree; %d of %d deliberate differences as expected "
              "(%d operations)" % (side, total - (len(disagreeing[side]) - failed_cases), total,
                                   len(cases) - failed_cases, len(cases), ops))
    if restarts:
        print("Wine did not start a runner %d time(s); each such run was made again: %s" % (
            len(restarts), ", ".join(restarts)))
    print("conformance: %.0f s" % (time.time() - started))
    return 1 if any(disagreeing.values()) or not all_scripts else 0


if __name__ == "__main__":
    sys.exit(main())
