#!/usr/bin/env python3
"""The korvane command against a table of cases.

    cli_test.py KORVANE VERSION [EMULATOR...]

Each case runs one or more commands in a folder of its own that holds the fixture files, and
checks each command's exit status, its stdout exactly and its stderr against a pattern. With an
EMULATOR (Wine for korvane.exe) the command runs through it and CR LF line ends count as LF.
"""
import concurrent.futures
import errno
import glob
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import tty

KORVANE, VERSION, *EMULATOR = sys.argv[1:]
KORVANE = os.path.abspath(KORVANE)
WINDOWS = bool(EMULATOR)

SAMPLE = """\
; a comment
[General]
Title = "Untitled sketch"
Empty =
Quoted = ""

[Window]
Width=1024
Height=768
"""

# Longer than the command's first buffer (1024 bytes), and texts at its edge: a value that
# fills the buffer exactly, and lists whose text ends one to three bytes before its end.
BIG_VALUE = "".join(chr(ord("a") + i % 26) for i in range(10000))
MANY_NAMES = [f"name{i:04}" for i in range(3000)]
BIG = ("[Big]\nvalue=" + BIG_VALUE + "\n" +
       "".join(f"v{n}={'x' * n}\n" for n in (1022, 1023, 1024)) +
       "".join(f"[Edge{n}]\n{'n' * n}=1\n" for n in (1020, 1021, 1022)) +
       "[Many]\n" + "".join(f"{name}={i}\n" for i, name in enumerate(MANY_NAMES)))

# Control characters, as another user may write them to set a terminal's title or clear it, and a
# byte that is not UTF-8.
ODD = (b"[S]\na=say \"hi\" \\ \x1b]0;x\x07\tcaf\xc3\xa9\n"
       b"[T]\nb=\x9b2J\nc=$'x\n[\x1b[2J]\n")

# Names and values with characters that show nothing of their own but change what a terminal
# shows (U+202E, U+2066-2069, U+200B, a tag, U+2028), DEL, a C1 control and an encoded surrogate.
FORMAT = ("[\u202eevil]\n[plain]\nk=zero\u200bwidth\U000e0041\nd=\x7f\u009b\udcED\udcA0\udc80\n"
          "l\u2028s=x\n[a\u2066b\u2069]\n").encode("utf-8", "surrogateescape")
FORMAT_NAMES = "\u202eevil\nplain\na\u2066b\u2069\n"

FILES = {"sample.ini": SAMPLE, "big.ini": BIG, "-": "[Here]\n", "secret.ini": SAMPLE,
         "dup.ini": "[A]\nk=1\nK=2\nq=\"x\"\n[a]\nz=9\n[B]\n", "empty.ini": "[Empty]\n",
         "odd.ini": ODD}


def reason(code):
    """The library's reason for a failure: strerror on Linux; the platform's own text on Windows."""
    return ".+" if WINDOWS else re.escape(os.strerror(code))


def failed(command, file, code):
    return f"korvane {command}: {re.escape(file)}: {reason(code)}\n"


def failed_because(command, file, why):
    """A failure that the library explains on Linux: the step and the name it acted on, or the
    rule a refused text broke. The Windows store has only its error code's text."""
    return f"korvane {command}: {re.escape(file)}: {'.+' if WINDOWS else re.escape(why)}\n"


def usage(message, command=None):
    if command is None:
        return re.escape(f"korvane: {message}\nTry 'korvane --help' for more information.\n")
    return re.escape(f"korvane {command}: {message}\n") + f"Usage: korvane {command} .*\n" + \
        re.escape(f"Try 'korvane {command} --help' for more information.\n")


def run(args, code=0, out="", err="", contains=None, lacks=None, output=None, stdin=b"",
        unprivileged=False, env=None):
    """One command and what it must give; `contains` / `lacks` are checked in sample.ini after.
    `stdin` is its standard input. Its stdout is a pipe that is read, or with `output` "full" a
    device that is always full, "closed" a pipe that no one reads, or "terminal" a terminal;
    `unprivileged` runs it as a user who owns nothing in the folder (nobody, when run as root);
    `env` adds to its environment."""
    return (args, code, out, err, contains, lacks, output, stdin, unprivileged, env)


def not_found(file, section, entry):
    return re.escape(f"korvane get: {file}: entry '{entry}' in section '{section}': not found\n")


def section_not_found(command, file, section):
    return re.escape(f"korvane {command}: {file}: section '{section}': not found\n")


CASES = {
    "get prints the value and a line feed": [
        run(["get", "sample.ini", "General", "Title"], out="Untitled sketch\n")],
    "get of a listed empty entry prints an empty line, names compared as the library does": [
        run(["get", "sample.ini", "General", "Empty"], out="\n"),
        run(["get", "sample.ini", "General", "Quoted"], out="\n"),
        run(["get", "sample.ini", " general\t", " EMPTY "], out="\n"),
        run(["get", "--default", "x", "sample.ini", "General", "Empty"], out="\n")],
    "get of an entry the section does not list is not found, unless a default is given": [
        run(["get", "sample.ini", "General", "Nothing"], 1,
            err=not_found("sample.ini", "General", "Nothing")),
        run(["get", "sample.ini", "Nowhere", "Title"], 1,
            err=not_found("sample.ini", "Nowhere", "Title")),
        run(["get", "sample.ini", "Window", "Empty"], 1,
            err=not_found("sample.ini", "Window", "Empty")),
        run(["get", "--default", "24", "sample.ini", "Window", "Depth"], out="24\n"),
        run(["get", "--default=", "sample.ini", "Nowhere", "Depth"], out="\n"),
        run(["get", "--default", "-1", "sample.ini", "Window", "Depth"], out="-1\n"),
        run(["get", "--default", "24", "sample.ini", "Window", "Width"], out="1024\n")],
    "list prints one name per line; without a section, the sections": [
        run(["list", "sample.ini", "Window"], out="Width\nHeight\n"),
        run(["list", "empty.ini", "Empty"]),
        run(["list", "sample.ini"], out="General\nWindow\n")],
    "a missing FILE is a failure of every read, with or without a default": [
        run(["get", "missing.ini", "General", "Title"], 1,
            err=failed("get", "missing.ini", errno.ENOENT)),
        run(["get", "--default", "x", "missing.ini", "General", "Title"], 1,
            err=failed("get", "missing.ini", errno.ENOENT)),
        run(["get", "missing/missing.ini", "General", "Title"], 1,
            err=failed("get", "missing/missing.ini", errno.ENOENT)),
        run(["get", "sample.ini/x", "General", "Title"], 1,
            err=failed("get", "sample.ini/x", errno.ENOTDIR)),
        run(["list", "missing.ini"], 1, err=failed("list", "missing.ini", errno.ENOENT)),
        run(["list", "missing.ini", "Window"], 1, err=failed("list", "missing.ini", errno.ENOENT)),
        run(["dump", "missing.ini"], 1, err=failed("dump", "missing.ini", errno.ENOENT)),
        run(["dump", "--json", "missing.ini"], 1, err=failed("dump", "missing.ini", errno.ENOENT))],
    "list and dump of a section that the file does not list: not found": [
        run(["list", "sample.ini", "Nowhere"], 1, err=section_not_found("list", "sample.ini", "Nowhere")),
        run(["dump", "sample.ini", "Nowhere"], 1, err=section_not_found("dump", "sample.ini", "Nowhere")),
        run(["dump", "--json", "-", "Window"], 1,
            err=section_not_found("dump", "standard input", "Window"), stdin=b"[General]\n")],
    "dump prints each entry with the value that get reads, the first of duplicates": [
        run(["dump", "sample.ini"], out="[General]\nTitle=Untitled sketch\nEmpty=\nQuoted=\n"
                                       "[Window]\nWidth=1024\nHeight=768\n"),
        run(["dump", "sample.ini", " window "], out="Width=1024\nHeight=768\n"),
        run(["dump", "dup.ini"], out="[A]\nk=1\nq=x\n[B]\n"),
        run(["get", "dup.ini", "a", "K"], out="1\n"),
        run(["dump", "-", "Here"], stdin=b"[Here]\nv = 1 \n", out="v=1\n"),
        run(["dump", "--format=ini", "dup.ini"], out="[A]\nk=1\nq=x\n[B]\n"),
        # An entry that starts with '[' holds no ']': it is no section.
        run(["dump", "-"], stdin=b"[S]\n[x=1\n[k=v]\n", out="[S]\n[x=1\n[k=v]\n"),
        run(["dump", "empty.ini", "Empty"])],
    "dump --format=lines prints one line for each entry, and each section without one": [
        run(["dump", "--format=lines", "dup.ini"], out="[A] k = 1\n[A] q = x\n[B]\n"),
        run(["dump", "--format", "lines", "sample.ini", " window "],
            out="[window] Width = 1024\n[window] Height = 768\n"),
        # A terminal of Wine's console gets its own control sequences around the text.
        *([] if WINDOWS else [
            run(["dump", "--format=lines", "odd.ini", "T"], output="terminal",
                out="[T] b = $'\\x9B2J'\n[T] c = $'$\\'x'\n")])],
    "dump --format=sh prints assignments of a section's entries, and refuses what a shell reads": [
        run(["dump", "--format=sh", "sample.ini", "General"],
            out="Title='Untitled sketch'\nEmpty=''\nQuoted=''\n"),
        run(["dump", "--format=sh", "-", "S"], stdin=b"[S]\nq=it's $(x) `y`\n",
            out="q='it'\\''s $(x) `y`'\n"),
        *([] if WINDOWS else [
            run(["dump", "--format=sh", "odd.ini", "T"], output="terminal",
                out="b=$'\\x9B2J'\nc=$'$\\'x'\n")]),
        *[run(["dump", "--format=sh", "-", "S"], 1, stdin=f"[S]\nok=1\n{name}=x\n".encode(),
              err=re.escape(f"korvane dump: standard input: entry '{name}' in section 'S': not a "
                            "name that a shell may be given; dump it in another format\n"))
          for name in ("PATH", "IFS", "LD_PRELOAD", "BASH_ENV", "PS1", "path", "a-b", "1a", "é")],
        run(["dump", "--format=sh", "sample.ini"], 2,
            err=usage("--format=sh needs a SECTION", "dump")),
        run(["dump", "--format=yaml", "sample.ini"], 2,
            err=usage("unknown format 'yaml' (ini, json, sh or lines)", "dump")),
        run(["dump", "--format"], 2, err=usage("option '--format' needs a FORMAT", "dump"))],
    "dump --json prints the same as a JSON object": [
        run(["dump", "--json", "sample.ini"], out='{\n  "General": {\n    "Title": "Untitled sketch",\n'
            '    "Empty": "",\n    "Quoted": ""\n  },\n  "Window": {\n    "Width": "1024",\n'
            '    "Height": "768"\n  }\n}\n'),
        run(["dump", "--json", "dup.ini", "A"], out='{\n  "k": "1",\n  "q": "x"\n}\n'),
        run(["dump", "--json", "dup.ini"], out='{\n  "A": {\n    "k": "1",\n    "q": "x"\n  },\n'
            '  "B": {}\n}\n'),
        run(["dump", "--json", "odd.ini", "S"],
            out='{\n  "a": "say \\"hi\\" \\\\ \\u001b]0;x\\u0007\\tcafé"\n}\n'),
        run(["dump", "--format=json", "dup.ini", "A"], out='{\n  "k": "1",\n  "q": "x"\n}\n'),
        run(["dump", "--json", "empty.ini", "Empty"], out="{}\n"),
        run(["dump", "--json", "odd.ini"], 1,
            err=re.escape("korvane dump: odd.ini: entry 'b' in section 'T': not UTF-8, which JSON "
                          "cannot hold; dump it without --json\n")),
        run(["get", "--json", "sample.ini", "General", "Title"], 2,
            err=usage("unknown option '--json'", "get"))],
    "FILE - reads standard input for get, list and dump": [
        run(["get", "-", "Window", "Width"], out="1024\n", stdin=SAMPLE.encode()),
        run(["get", "-", "Window", "Depth"], 1, err=not_found("standard input", "Window", "Depth"),
            stdin=SAMPLE.encode()),
        run(["list", "-"], out="General\nWindow\n", stdin=SAMPLE.encode()),
        run(["list", "-", "Window"], out="Width\nHeight\n",
            stdin=SAMPLE.replace("\n", "\r\n").encode()),
        run(["list", "-"], stdin=b""),
        run(["list", "./-"], out="Here\n"),
        run(["set", "-", "A", "b", "c"], 2,
            err=usage("FILE '-' (standard input) is for the reads only; "
                      "name a file called '-' as ./-", "set"))],
    "a FILE that exists but cannot be read fails with the reason": [
        run(["get", ".", "General", "Title"], 1,
            err=r"korvane get: \.: " + ("is a folder" if WINDOWS else "Is a directory") + "\n"),
        run(["list", ".", "General"], 1,
            err=r"korvane list: \.: " + ("is a folder" if WINDOWS else "Is a directory") + "\n")],
    "reads grow past the first buffer": [
        run(["get", "big.ini", "Big", "value"], out=BIG_VALUE + "\n"),
        *[run(["get", "big.ini", "Big", f"v{n}"], out="x" * n + "\n") for n in (1022, 1023, 1024)],
        *[run(["list", "big.ini", f"Edge{n}"], out="n" * n + "\n") for n in (1020, 1021, 1022)],
        run(["list", "big.ini", "Many"], out="".join(name + "\n" for name in MANY_NAMES))],
    "set replaces a value and creates what is missing": [
        run(["set", "sample.ini", "Window", "Width", "1280"]),
        run(["get", "sample.ini", "Window", "Width"], out="1280\n"),
        run(["set", "sample.ini", "Export", "Format", "png"]),
        run(["list", "sample.ini", "Export"], out="Format\n"),
        run(["set", "new.ini", "A", "b", "c"]),
        run(["get", "new.ini", "A", "b"], out="c\n")],
    "set writes a value of 10000 bytes": [
        run(["set", "sample.ini", "General", "Title", BIG_VALUE]),
        run(["get", "sample.ini", "General", "Title"], out=BIG_VALUE + "\n")],
    "from FILE on, and after --, an argument that starts with '-' is an operand": [
        run(["set", "sample.ini", "Window", "Offset", "-5"], contains="Offset=-5"),
        run(["get", "sample.ini", "Window", "Offset"], out="-5\n"),
        run(["set", "sample.ini", "Window", "--help", "--"], contains="--help=--"),
        run(["get", "sample.ini", "Window", "--help"], out="--\n"),
        run(["set", "--", "-x.ini", "-A", "-b", "-c"]),
        run(["get", "--", "-x.ini", "-A", "-b"], out="-c\n"),
        run(["list", "sample.ini", "Window"], out="Width\nHeight\nOffset\n--help\n")],
    "set --existing changes only an entry that is there": [
        run(["set", "--existing", "sample.ini", "window", "WIDTH", "1280"],
            contains="Width=1280"),
        run(["set", "--existing", "sample.ini", "Window", "Depth", "24"], 1, lacks="Depth",
            err=re.escape("korvane set: sample.ini: entry 'Depth' in section 'Window': "
                          "not found\n")),
        run(["set", "--existing", "sample.ini", "Export", "Width", "1"], 1, lacks="Export",
            err=section_not_found("set", "sample.ini", "Export")),
        run(["set", "--existing", "new.ini", "A", "b", "c"], 1,
            err=failed("set", "new.ini", errno.ENOENT)),
        run(["get", "new.ini", "A", "b"], 1, err=failed("get", "new.ini", errno.ENOENT)),
        run(["delete", "--existing", "sample.ini", "Window", "Width"], 2, contains="Width",
            err=usage("unknown option '--existing'", "delete"))],
    "merge sets every entry of a fragment, spaced as the file is, and keeps the rest": [
        run(["merge", "sample.ini"], stdin=b"[Window]\nwidth = 1280\nDepth=24\n[Export]\n"
                                           b"[New]\nk=v\n; not this\n",
            # The Windows store writes CR LF and spaces nothing.
            contains="[Window]\r\nWidth=1280\r\nHeight=768\r\nDepth=24\r\n[Export]\r\n[New]\r\n"
                     "k=v\r\n" if WINDOWS else
                     "[Window]\nWidth=1280\nHeight=768\nDepth=24\n\n[Export]\n\n[New]\nk=v\n"),
        run(["get", "sample.ini", "General", "Title"], out="Untitled sketch\n"),
        run(["merge", "--", "-x.ini", "dup.ini"]),
        run(["dump", "--", "-x.ini"], out="[A]\nk=1\nq=x\n[B]\n"),
        run(["merge", "sample.ini", "-"], stdin=b"[General]\nPadded=\"  two  \"\nTitle=''x''\n"),
        run(["get", "sample.ini", "General", "Padded"], out="  two  \n"),
        run(["get", "sample.ini", "General", "Title"], out="'x'\n"),
        run(["merge", "sample.ini", "nothing.ini"], 1, contains="Padded",
            err=failed("merge", "nothing.ini", errno.ENOENT)),
        run(["merge", "-", "dup.ini"], 2,
            err=usage("FILE '-' (standard input) is the FRAGMENT's; name a file called '-' as ./-",
                      "merge"))],
    "delete removes an entry and keeps its section": [
        run(["delete", "sample.ini", "Window", "Height"]),
        run(["list", "sample.ini", "Window"], out="Width\n", contains="[Window]")],
    "create-section adds an empty section and leaves an existing one alone": [
        run(["create-section", "sample.ini", "Export"], contains="[Export]"),
        run(["create-section", "sample.ini", "Window"]),
        run(["list", "sample.ini", "Window"], out="Width\nHeight\n")],
    "delete-section removes a section with its entries": [
        run(["delete-section", "sample.ini", "Window"], lacks="Width"),
        run(["list", "sample.ini", "Window"], 1, err=section_not_found("list", "sample.ini", "Window")),
        run(["get", "sample.ini", "General", "Title"], out="Untitled sketch\n")],
    "a failed change exits with 1, naming the file, the step that failed and the reason": [
        run(["set", "missing/settings.ini", "A", "b", "c"], 1,
            err=failed_because("set", "missing/settings.ini",
                               "opening the folder missing: No such file or directory")),
        run(["create-section", "missing/settings.ini", "A"], 1,
            err=failed_because("create-section", "missing/settings.ini",
                               "opening the folder missing: No such file or directory"))],
    "a refused change exits with 1 and says which rule the text broke": [
        run(["set", "sample.ini", "Window", "Width", "1\n2"], 1, contains="Width=1024\n",
            err=failed_because("set", "sample.ini", "a name or value may not hold a line break")),
        run(["delete", "sample.ini", "Window", "a=b"], 1,
            err=failed_because("delete", "sample.ini", "a name may not contain '='")),
        run(["set", "sample.ini", "Window", " ", "1"], 1,
            err=failed_because("set", "sample.ini", "an entry name may not be empty or blank")),
        run(["delete-section", "sample.ini", "Window\nX"], 1, contains="[Window]",
            err=failed_because("delete-section", "sample.ini",
                               "a name or value may not hold a line break"))],
    "usage errors exit with 2 and change nothing": [
        run([], 2, err=usage("missing command")),
        run(["frob"], 2, err=usage("unknown command 'frob'")),
        run(["--frob"], 2, err=usage("unknown option '--frob'")),
        run(["help", "frob"], 2, err=usage("unknown command 'frob'")),
        run(["get", "sample.ini", "General"], 2, err=usage("missing ENTRY", "get")),
        run(["list", "sample.ini", "General", "Title"], 2,
            err=usage("unexpected argument 'Title'", "list")),
        run(["get", "sample.ini", "Window", "Width", "--"], 2,
            err=usage("unexpected argument '--'", "get")),
        run(["delete-section", "-x", "sample.ini", "Window"], 2,
            err=usage("unknown option '-x'", "delete-section"), contains="[Window]"),
        run(["list", "--default", "x", "sample.ini"], 2,
            err=usage("unknown option '--default'", "list")),
        run(["get", "--default"], 2, err=usage("option '--default' needs a VALUE", "get")),
        run(["--version", "x"], 2, err=usage("unexpected argument 'x'")),
        run(["--help", "get"], 2, err=usage("unexpected argument 'get'")),
        run(["get", "--help", "sample.ini"], 2, err=usage("unexpected argument 'sample.ini'", "get")),
        run(["set", "-h", "--"], 2, err=usage("unexpected argument '--'", "set"))],
    "help and version go to stdout": [
        run(["--version"], out=f"korvane {VERSION}\n"),
        run(["--help"], out=re.compile(r"Usage: korvane COMMAND .*"
                                       r"  get FILE SECTION ENTRY .*"
                                       r"  delete-section FILE SECTION .*Exit status", re.S)),
        run(["help"], out=re.compile(r"Usage: korvane COMMAND .*", re.S)),
        run(["set", "--help"],
            out=re.compile(r"Usage: korvane set \[--existing\] FILE SECTION ENTRY VALUE\n\n\S")),
        run(["help", "list"], out=re.compile(r"Usage: korvane list FILE \[SECTION\]\n\n\S")),
        run(["list", "--help"], out=re.compile(r"Usage: korvane list FILE \[SECTION\]\n\n\S")),
        run(["get", "--default", "x", "-h"],
            out=re.compile(r"Usage: korvane get \[--default VALUE\] FILE SECTION ENTRY\n\n\S"))],
}

if not WINDOWS:
    CASES["output that cannot be written is a failure"] = [
        run(["get", "sample.ini", "General", "Title"], 1,
            err=r"korvane: cannot write the output: .+\n", output="full")]
    # The library reads a file it may not open as empty: the command says why instead, for the
    # user's own file as much as for one of another user.
    CASES["a FILE that exists but cannot be read fails with the reason"] += [
        run(["get", "secret.ini", "General", "Title"], 1,
            err=failed("get", "secret.ini", errno.EACCES), unprivileged=True),
        run(["list", "secret.ini"], 1, err=failed("list", "secret.ini", errno.EACCES),
            unprivileged=True),
        run(["set", "secret.ini", "General", "Title", "x"], 1, unprivileged=True,
            err=failed_because("set", "secret.ini", "opening secret.ini for writing: Permission denied")),

        run(["get", "--default", "x", "secret.ini", "General", "Title"], 1,
            err=failed("get", "secret.ini", errno.EACCES), unprivileged=True),
        run(["get", "sample.ini", "General", "Title"], out="Untitled sketch\n", unprivileged=True),
        run(["get", "--default", "x", "sample.ini", "General", "Nothing"], out="x\n",
            unprivileged=True),
        run(["list", "/dev/null"], 1,
            err=re.escape("korvane list: /dev/null: not a regular file (use - to read standard "
                          "input)\n"))]
    # Names and values that another user wrote cannot act on a terminal: control characters, a
    # byte that is not UTF-8 and a leading $' are shown escaped as the shell would write them,
    # and everything goes as it is to a pipe.
    CASES["a terminal is shown control characters escaped, a pipe gets the bytes"] = [
        run(["get", "odd.ini", "S", "a"], output="terminal",
            out="$'say \"hi\" \\\\ \\e]0;x\\a\\tcafé'\n"),
        run(["get", "odd.ini", "S", "a"], out="say \"hi\" \\ \x1b]0;x\x07\tcafé\n"),
        run(["get", "odd.ini", "T", "b"], output="terminal", out="$'\\x9B2J'\n"),
        run(["get", "odd.ini", "T", "c"], output="terminal", out="$'$\\'x'\n"),
        run(["get", "sample.ini", "General", "Title"], output="terminal", out="Untitled sketch\n"),
        run(["list", "odd.ini"], output="terminal", out="S\nT\n$'\\e[2J'\n"),
        run(["list", "odd.ini"], out="S\nT\n\x1b[2J\n"),
        run(["dump", "odd.ini", "T"], output="terminal", out="b=$'\\x9B2J'\nc=$'$\\'x'\n"),
        run(["dump", "-"], output="terminal", stdin=b"[\x1b[2J]\n\x1bc=\x07\n",
            out="[$'\\e[2J']\n$'\\ec'=$'\\a'\n"),
        run(["dump", "--json", "odd.ini", "S"], output="terminal",
            out='{\n  "a": "say \\"hi\\" \\\\ \\u001b]0;x\\u0007\\tcafé"\n}\n')]
    # Bidirectional controls and characters that show nothing would make a terminal show other
    # text than the file holds: escaped as \u202E, \U000E0041; DEL, C1 controls (encoded or not)
    # and UTF-8-encoded surrogates as bytes; JSON escapes the same, and U+2028/9.
    CASES["a terminal is shown format characters escaped, a pipe gets them as they are"] = [
        run(["list", "-"], output="terminal", stdin=FORMAT,
            out="$'\\u202Eevil'\nplain\n$'a\\u2066b\\u2069'\n"),
        run(["list", "-"], stdin=FORMAT, out=FORMAT_NAMES),
        run(["get", "-", "plain", "k"], output="terminal", stdin=FORMAT,
            out="$'zero\\u200Bwidth\\U000E0041'\n"),
        run(["dump", "-", "plain"], output="terminal", stdin=FORMAT,
            out="k=$'zero\\u200Bwidth\\U000E0041'\nd=$'\\x7F\\xC2\\x9B\\xED\\xA0\\x80'\n"
                "$'l\\u2028s'=x\n"),
        run(["dump", "--json", "-", "plain"], stdin=FORMAT.replace(b"\xed\xa0\x80", b""),
            out='{\n  "k": "zero\\u200bwidth\\udb40\\udc41",\n  "d": "\\u007f\\u009b",\n'
                '  "l\\u2028s": "x"\n}\n'),
        run(["dump", "--json", "-", "plain"], 1, stdin=FORMAT,
            err=re.escape("korvane dump: standard input: entry 'd' in section 'plain': not UTF-8, "
                          "which JSON cannot hold; dump it without --json\n"))]
    # Messages go to stderr, a terminal or not: every name and path in them, the library's own
    # words included, shown escaped, so that a message is one line and acts on no terminal.
    CASES["messages show names and paths escaped, each on one line"] = [
        run(["get", "sample.ini", "\u202eGeneral", "a\x1b]0;x\x07"], 1,
            err=re.escape("korvane get: sample.ini: entry $'a\\e]0;x\\a' in section "
                          "$'\\u202EGeneral': not found\n")),
        run(["list", "sample.ini", "x\nkorvane list: all sections fine"], 1,
            err=re.escape("korvane list: sample.ini: section $'x\\nkorvane list: all sections "
                          "fine': not found\n")),
        run(["get", "x\nkorvane get: fine\x1b[2J", "S", "k"], 1,
            err=re.escape("korvane get: $'x\\nkorvane get: fine\\e[2J': No such file or "
                          "directory\n")),
        run(["set", "no\ndir\x9b/x.ini", "S", "k", "v"], 1,
            err=re.escape("korvane set: $'no\\ndir\\xC2\\x9B/x.ini': $'opening the folder no\\ndir"
                          "\\xC2\\x9B: No such file or directory'\n")),
        run(["frob\x1b[2J"], 2, err=usage("unknown command $'frob\\e[2J'"))]
    if os.geteuid() == 0:  # a folder that the unprivileged user may not write
        CASES["a failed change exits with 1, naming the file, the step that failed and the reason"] += [
            run(["set", "new.ini", "A", "b", "c"], 1, unprivileged=True,
                err=failed_because("set", "new.ini",
                                   "creating the new file in .: Permission denied"))]
    # Standard input is bounded, and its copy is gone before the output starts (a reader that
    # stops early ends the process); the temporary folder is checked empty after each step.
    LIMIT = 64 << 20
    CASES["standard input is read up to 64 MiB, and its copy never left behind"] = [
        run(["list", "-", "Many"], -signal.SIGPIPE, stdin=BIG.encode(), output="closed"),
        run(["get", "-", "Big", "v"], out="x\n",
            stdin=b"[Big]\nv=x\n" + b" " * (LIMIT - 10)),
        run(["get", "-", "Big", "v"], 1,
            err=re.escape("korvane get: standard input: larger than 64 MiB; save it to a file "
                          "and name that\n"), stdin=b"[Big]\nv=x\n" + b" " * (LIMIT - 9))]
    # The copy is in no folder at all: a TMPDIR that cannot be used is never used, so no signal
    # can leave the text behind and no other user who can write TMPDIR can read or replace it.
    CASES["standard input is copied to no folder"] = [
        run(["get", "-", "Window", "Width"], out="1024\n", stdin=SAMPLE.encode(),
            env={"TMPDIR": "/nonexistent/korvane"}),
        run(["list", "-"], out="General\nWindow\n", stdin=SAMPLE.encode(),
            env={"TMPDIR": "sample.ini"})]


def matches(expected, text, exact):
    if isinstance(expected, re.Pattern):
        return expected.match(text) is not None
    return text == expected if exact else re.fullmatch(expected, text, re.S) is not None


def shorten(value, limit=200):
    if isinstance(value, re.Pattern):
        value = value.pattern
    if not isinstance(value, str) or len(value) <= limit:
        return repr(value)
    return f"{value[:limit // 2]!r}...{value[-limit // 4:]!r} ({len(value)} characters)"


def unprivileged_copy(folder):
    """KORVANE and the libkorvane it loads, copied into `folder` for a user other than root: the
    build folder may lie where only root may enter (a clone under /root). Returns the command and
    the environment it needs."""
    loaded = subprocess.run(["ldd", KORVANE], capture_output=True, text=True, check=True).stdout
    library = re.search(r"^\s*libkorvane\S* => (\S+)", loaded, re.M).group(1)
    for path in (KORVANE, library):
        shutil.copy(path, folder)
    os.chmod(folder, 0o755)
    return os.path.join(folder, os.path.basename(KORVANE)), {"LD_LIBRARY_PATH": folder}


def run_case(name, steps, unprivileged_command):
    """Runs the steps of one case in a fresh folder; returns the list of problems found."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="korvane-cli-") as folder:
        for file, text in FILES.items():
            with open(os.path.join(folder, file), "wb") as f:
                f.write(text if isinstance(text, bytes) else text.encode())
        # secret.ini can be read by no one but root; an unprivileged user may enter the folder.
        os.chmod(os.path.join(folder, "secret.ini"), 0o600 if os.geteuid() == 0 else 0)
        os.chmod(folder, 0o755)
        # The copy of standard input goes here, so that what is left behind can be seen. (Wine
        # keeps its own files in TMPDIR; korvane.exe uses the Windows temporary folder, checked
        # once all cases ran.)
        temporary = os.path.join(folder, "tmp")
        os.mkdir(temporary)
        env = dict(os.environ) if WINDOWS else dict(os.environ, TMPDIR=temporary)
        for args, code, out, err, contains, lacks, output, stdin, unprivileged, extra_env in steps:
            command, user, step_env = KORVANE, {}, dict(env, **(extra_env or {}))
            if unprivileged and os.geteuid() == 0:
                command, extra = unprivileged_command
                user = {"user": 65534, "group": 65534, "extra_groups": []}
                step_env = dict(step_env, **extra)
            stdout, terminal = subprocess.PIPE, None
            if output == "terminal":
                terminal, stdout = pty.openpty()
                tty.setraw(stdout)  # the bytes as written, no CR added
            elif output == "full":
                stdout = os.open("/dev/full", os.O_WRONLY)
            elif output == "closed":
                reader, stdout = os.pipe()
                os.close(reader)
            try:
                result = subprocess.run([*EMULATOR, command, *args], cwd=folder, timeout=60,
                                        input=stdin, env=step_env, **user, stdout=stdout,
                                        stderr=subprocess.PIPE)
            finally:
                if output is not None:
                    os.close(stdout)
            if terminal is not None:
                result.stdout = read_terminal(terminal)
            got_out = (result.stdout or b"").decode("utf-8", "replace")
            got_err = (result.stderr or b"").decode("utf-8", "replace")
            if WINDOWS:
                got_out, got_err = got_out.replace("\r\n", "\n"), got_err.replace("\r\n", "\n")
            with open(os.path.join(folder, "sample.ini"), newline="") as f:
                sample = f.read()
            checks = [("exit status", result.returncode == code, code, result.returncode),
                      ("stdout", matches(out, got_out, True), out, got_out),
                      ("stderr", matches(err, got_err, False), err, got_err),
                      ("sample.ini holding", contains is None or contains in sample, contains,
                       sample),
                      ("sample.ini lacking", lacks is None or lacks not in sample, lacks, sample),
                      ("temporary folder", not os.listdir(temporary), [], os.listdir(temporary))]
            for what, ok, want, got in checks:
                if not ok:
                    command = " ".join(shorten(a, 40) for a in args)
                    problems.append(f"{name}: korvane {command}: {what}\n"
                                    f"  expected: {shorten(want)}\n  got:      {shorten(got)}")
    return problems


def read_terminal(terminal):
    """What was written to the terminal whose other side is `terminal`, which it closes."""
    text = b""
    try:
        while select.select([terminal], [], [], 0)[0]:
            chunk = os.read(terminal, 65536)
            if not chunk:
                break
            text += chunk
    except OSError:  # EIO: no writer is left
        pass
    os.close(terminal)
    return text


def never_opens_what_is_not_a_file():
    """Problems found when the commands are pointed at a FIFO, by its name and through a link:
    each must fail without opening the FIFO (opening one releases a writer waiting on it), which
    an inotify watch for opens would report. The reads fail at the command's own check, as not a
    regular file; the changes reach the library's, which refuses the FIFO (EINVAL)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    problems = []
    with tempfile.TemporaryDirectory(prefix="korvane-cli-fifo-") as folder:
        fifo = os.path.join(folder, "pipe")
        os.mkfifo(fifo)
        os.symlink("pipe", os.path.join(folder, "link.ini"))
        watches = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if watches < 0 or libc.inotify_add_watch(watches, fifo.encode(), 0x20) < 0:  # IN_OPEN
            # What the machine cannot give (its inotify limits reached, no descriptor free) is no
            # fault of the command: the check says so and is skipped.
            reason = os.strerror(ctypes.get_errno())
            if watches >= 0:
                os.close(watches)
            print(f"skipped: the FIFO check, for want of an inotify watch: {reason}")
            return []
        try:
            for name in ("pipe", "link.ini"):
                for args, why in ((["get", name, "S", "k"], "not a regular file"),
                                  (["list", name], "not a regular file"),
                                  (["set", name, "S", "k", "v"], os.strerror(errno.EINVAL)),
                                  (["delete-section", name, "S"], os.strerror(errno.EINVAL))):
                    result = subprocess.run([KORVANE, *args], cwd=folder, timeout=60,
                                            capture_output=True, text=True)
                    if result.returncode != 1 or why not in result.stderr:
                        problems.append(f"korvane {' '.join(args)}: exit {result.returncode}, "
                                        f"{result.stderr!r}")
                    try:
                        os.read(watches, 4096)
                        problems.append(f"korvane {' '.join(args)}: opened the FIFO")
                    except BlockingIOError:
                        pass
        finally:
            os.close(watches)
    return problems


def shell_assignments_only_assign():
    """Problems found when every shell at hand evals what dump --format=sh prints for values that
    try to run a command, end the quote or act on a terminal: each variable must hold the value
    that get prints, and nothing may have run."""
    values = [b"$(touch ran)", b"`touch ran`", b"'; touch ran; '", b"'\\''", b"\\", b"\"$HOME\"",
              b"a'b'c", b"\x1b]0;x\x07\x9b", b"caf\xc3\xa9 \xff", b"!!", b"${x:=1}", b" ~ *"]
    problems = []
    with tempfile.TemporaryDirectory(prefix="korvane-cli-sh-") as folder:
        with open(os.path.join(folder, "hostile.ini"), "wb") as f:
            f.write(b"[S]\n" + b"".join(b"v%d=%s\n" % (i, v) for i, v in enumerate(values)))
        dumped = subprocess.run([KORVANE, "dump", "--format=sh", "hostile.ini", "S"], cwd=folder,
                                capture_output=True, timeout=60)
        if dumped.returncode != 0:
            return [f"dump --format=sh: exit {dumped.returncode}, {dumped.stderr!r}"]
        shown = "".join(f'printf "%s\\0" "$v{i}"; ' for i in range(len(values)))
        for shell in ("sh", "bash", "dash", "zsh"):
            if shutil.which(shell) is None:
                continue
            got = subprocess.run([shell, "-c", f'eval "$(cat)"; {shown}'], cwd=folder,
                                 input=dumped.stdout, capture_output=True, timeout=60)
            read = [subprocess.run([KORVANE, "get", "hostile.ini", "S", f"v{i}"], cwd=folder,
                                   capture_output=True, timeout=60).stdout[:-1]
                    for i in range(len(values))]
            if got.stdout.split(b"\0")[:-1] != read or got.returncode != 0:
                problems.append(f"{shell}: eval gave {got.stdout!r} ({got.stderr!r}), "
                                f"get {read!r}")
            if os.path.exists(os.path.join(folder, "ran")):
                problems.append(f"{shell}: eval of dump --format=sh ran a command")
    return problems


def bytes_read():
    """What this process and the children it waited for have read, in bytes."""
    with open("/proc/self/io") as io:
        return int(next(line for line in io if line.startswith("rchar:")).split()[1])


def dumps_a_large_file_in_a_few_reads():
    """Problems found when dump reads a file past what the library keeps (64 MiB), which every
    read of it scans: the whole file, and one section, must take a few scans, not one for each
    value."""
    if not os.path.exists("/proc/self/io"):
        print("skipped: the check of a large dump, for want of /proc/self/io")
        return []
    problems = []
    sections = 3000
    with tempfile.TemporaryDirectory(prefix="korvane-cli-large-") as folder:
        path = os.path.join(folder, "large.ini")
        with open(path, "wb") as f:
            f.write(b"".join(b"[s%d]\na=%d\nB = 'x'\na=dup\n" % (i, i) for i in range(sections)))
            f.write((b";" + b"x" * 1023 + b"\n") * (70 << 10))
            f.write(b"[last]\nz=1\n")
        size = os.path.getsize(path)
        whole = "".join(f"[s{i}]\na={i}\nB=x\n" for i in range(sections)) + "[last]\nz=1\n"
        for args, want in ((["dump", path], whole), (["dump", path, "last"], "z=1\n"),
                           (["dump", "--json", path, "s7"], '{\n  "a": "7",\n  "B": "x"\n}\n')):
            before = bytes_read()
            try:
                result = subprocess.run([KORVANE, *args], capture_output=True, text=True,
                                        timeout=120)
            except subprocess.TimeoutExpired:
                problems.append(f"korvane {args[0]} of a large file did not end in 2 minutes")
                continue
            read = bytes_read() - before
            if result.returncode != 0 or result.stdout != want:
                problems.append(f"korvane {' '.join(args[:-1])}: exit {result.returncode}, "
                                f"{shorten(result.stdout)}, {result.stderr!r}")
            if read > 8 * size:
                problems.append(f"korvane {args[0]} read {read} bytes of a file of {size}")
    return problems


def reads_back_standard_input_only_through_the_kernels_proc():
    """Problems found when /proc is a plain folder (a chroot's, say) that holds a planted file
    wherever the copy of standard input would be found: the command must refuse to read it back
    rather than read the planted text. Run as root in a mount namespace of its own."""
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or unshare is None:
        print("skipped: the check of a false /proc, which needs root and unshare")
        return []
    with tempfile.TemporaryDirectory(prefix="korvane-cli-proc-") as folder:
        fds = os.path.join(folder, "self", "fd")
        os.makedirs(fds)
        for fd in range(64):
            with open(os.path.join(fds, str(fd)), "w") as f:
                f.write("[S]\nk=planted\n")
        script = f'mount --bind "$1" /proc || exit 77; exec "$2" get - S k'
        # A sanitizer's runtime reads its options from /proc/self/environ, and its leak check
        # needs the real /proc: the false one tells it to leave that check off, and its warnings
        # are no part of the command's message.
        with open(os.path.join(folder, "self", "environ"), "wb") as f:
            f.write(b"ASAN_OPTIONS=detect_leaks=0\0")
        result = subprocess.run([unshare, "--mount", "sh", "-c", script, "sh", folder, KORVANE],
                                input=b"[S]\nk=real\n", capture_output=True, timeout=60)
        result.stderr = b"".join(line for line in result.stderr.splitlines(keepends=True)
                                 if not re.match(rb"==\d+==WARNING: ", line))
        if result.returncode == 77:
            print("skipped: the check of a false /proc, for want of a mount namespace")
            return []
        # Refused for what /proc is, before anything is opened there; a check of the file opened
        # alone could be raced by a file swapped in before the library opens it.
        want = re.compile(rb"korvane get: standard input: cannot read the copy in memory through "
                          rb"/proc/self/fd/\d+: /proc is not the kernel's process file system\n")
        if result.returncode != 1 or result.stdout or not want.fullmatch(result.stderr):
            return [f"korvane get - with a false /proc: exit {result.returncode}, "
                    f"{result.stdout!r}, {result.stderr!r}"]
    return []


def main():
    with tempfile.TemporaryDirectory(prefix="korvane-cli-command-") as copy:
        unprivileged_command = None
        if not WINDOWS and os.geteuid() == 0:
            unprivileged_command = unprivileged_copy(copy)
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            results = list(pool.map(lambda case: run_case(*case, unprivileged_command),
                                    CASES.items()))
    failures = [problem for problems in results for problem in problems]
    if not WINDOWS:
        failures += never_opens_what_is_not_a_file()
        failures += shell_assignments_only_assign()
        failures += dumps_a_large_file_in_a_few_reads()
        failures += reads_back_standard_input_only_through_the_kernels_proc()
    if WINDOWS:
        prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
        left = glob.glob(os.path.join(prefix, "drive_c", "users", "*", "**", "kvn*.tmp"),
                         recursive=True)
        if left:
            failures.append(f"copies of standard input left behind: {left}")
    for problem in failures:
        print(problem)
    failed_cases = sum(1 for problems in results if problems)
    print(f"{len(CASES) - failed_cases} passed, {failed_cases} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
