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
import re
import shutil
import signal
import subprocess
import sys
import tempfile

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

FILES = {"sample.ini": SAMPLE, "big.ini": BIG, "-": "[Here]\n", "secret.ini": SAMPLE}


def reason(code):
    """The library's reason for a failure: strerror on Linux; the platform's own text on Windows."""
    return ".+" if WINDOWS else re.escape(os.strerror(code))


def failed(command, file, code):
    return f"korvane {command}: {re.escape(file)}: {reason(code)}\n"


def usage(message, command=None):
    if command is None:
        return re.escape(f"korvane: {message}\nTry 'korvane --help' for more information.\n")
    return re.escape(f"korvane {command}: {message}\n") + f"Usage: korvane {command} .*\n" + \
        re.escape(f"Try 'korvane {command} --help' for more information.\n")


def run(args, code=0, out="", err="", contains=None, lacks=None, output=None, stdin=b"",
        unprivileged=False):
    """One command and what it must give; `contains` / `lacks` are checked in sample.ini after.
    `stdin` is its standard input. Its stdout is a pipe that is read, or with `output` "full" a
    device that is always full, or "closed" a pipe that no one reads; `unprivileged` runs it as a
    user who owns nothing in the folder (nobody, when run as root)."""
    return (args, code, out, err, contains, lacks, output, stdin, unprivileged)


def not_found(file, section, entry):
    return re.escape(f"korvane get: {file}: entry '{entry}' in section '{section}': not found\n")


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
        run(["get", "missing.ini", "General", "Title"], 1,
            err=not_found("missing.ini", "General", "Title")),
        run(["get", "missing/missing.ini", "General", "Title"], 1,
            err=not_found("missing/missing.ini", "General", "Title")),
        run(["get", "--default", "24", "sample.ini", "Window", "Depth"], out="24\n"),
        run(["get", "--default=", "missing.ini", "Window", "Depth"], out="\n"),
        run(["get", "--default", "-1", "sample.ini", "Window", "Depth"], out="-1\n"),
        run(["get", "--default", "24", "sample.ini", "Window", "Width"], out="1024\n")],
    "list prints one name per line; without a section, the sections": [
        run(["list", "sample.ini", "Window"], out="Width\nHeight\n"),
        run(["list", "sample.ini", "Nowhere"]),
        run(["list", "sample.ini"], out="General\nWindow\n"),
        run(["list", "missing.ini"])],
    "FILE - reads standard input for get and list": [
        run(["get", "-", "Window", "Width"], out="1024\n", stdin=SAMPLE.encode()),
        run(["get", "-", "Window", "Depth"], 1, err=not_found("standard input", "Window", "Depth"),
            stdin=SAMPLE.encode()),
        run(["list", "-"], out="General\nWindow\n", stdin=SAMPLE.encode()),
        run(["list", "-", "Window"], out="Width\nHeight\n",
            stdin=SAMPLE.replace("\n", "\r\n").encode()),
        run(["list", "-"], stdin=b""),
        run(["list", "./-"], out="Here\n"),
        run(["set", "-", "A", "b", "c"], 2,
            err=usage("FILE '-' (standard input) is for get and list only; "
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
    "delete removes an entry and keeps its section": [
        run(["delete", "sample.ini", "Window", "Height"]),
        run(["list", "sample.ini", "Window"], out="Width\n", contains="[Window]")],
    "create-section adds an empty section and leaves an existing one alone": [
        run(["create-section", "sample.ini", "Export"], contains="[Export]"),
        run(["create-section", "sample.ini", "Window"]),
        run(["list", "sample.ini", "Window"], out="Width\nHeight\n")],
    "delete-section removes a section with its entries": [
        run(["delete-section", "sample.ini", "Window"], lacks="Width"),
        run(["list", "sample.ini", "Window"]),
        run(["get", "sample.ini", "General", "Title"], out="Untitled sketch\n")],
    "a failed change exits with 1, naming the file and the reason": [
        run(["set", "missing/settings.ini", "A", "b", "c"], 1,
            err=failed("set", "missing/settings.ini", errno.ENOENT)),
        run(["create-section", "missing/settings.ini", "A"], 1,
            err=failed("create-section", "missing/settings.ini", errno.ENOENT)),
        run(["set", "sample.ini", "Window", "Width", "1\n2"], 1,
            err=failed("set", "sample.ini", errno.EINVAL), contains="Width=1024\n"),
        run(["delete", "sample.ini", "Window", "a=b"], 1,
            err=failed("delete", "sample.ini", errno.EINVAL)),
        run(["delete-section", "sample.ini", "Window\nX"], 1,
            err=failed("delete-section", "sample.ini", errno.EINVAL), contains="[Window]")],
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
        run(["set", "--help"], out=re.compile(r"Usage: korvane set FILE SECTION ENTRY VALUE\n\n\S")),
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
        run(["get", "--default", "x", "secret.ini", "General", "Title"], 1,
            err=failed("get", "secret.ini", errno.EACCES), unprivileged=True),
        run(["get", "sample.ini", "General", "Title"], out="Untitled sketch\n", unprivileged=True),
        run(["get", "--default", "x", "missing.ini", "General", "Title"], out="x\n",
            unprivileged=True),
        run(["list", "/dev/null"], 1,
            err=re.escape("korvane list: /dev/null: not a regular file (use - to read standard "
                          "input)\n"))]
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
            with open(os.path.join(folder, file), "w", newline="\n") as f:
                f.write(text)
        # secret.ini can be read by no one but root; an unprivileged user may enter the folder.
        os.chmod(os.path.join(folder, "secret.ini"), 0o600 if os.geteuid() == 0 else 0)
        os.chmod(folder, 0o755)
        # The copy of standard input goes here, so that what is left behind can be seen. (Wine
        # keeps its own files in TMPDIR; korvane.exe uses the Windows temporary folder, checked
        # once all cases ran.)
        temporary = os.path.join(folder, "tmp")
        os.mkdir(temporary)
        env = dict(os.environ) if WINDOWS else dict(os.environ, TMPDIR=temporary)
        for args, code, out, err, contains, lacks, output, stdin, unprivileged in steps:
            command, user, step_env = KORVANE, {}, env
            if unprivileged and os.geteuid() == 0:
                command, extra = unprivileged_command
                user = {"user": 65534, "group": 65534, "extra_groups": []}
                step_env = dict(env, **extra)
            stdout = subprocess.PIPE
            if output == "full":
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


def never_opens_what_is_not_a_file():
    """Problems found when get and list are pointed at a FIFO, by its name and through a link:
    each must fail as not a regular file without opening the FIFO (opening one releases a
    writer waiting on it), which an inotify watch for opens would report."""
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
                for args in (["get", name, "S", "k"], ["list", name]):
                    result = subprocess.run([KORVANE, *args], cwd=folder, timeout=60,
                                            capture_output=True, text=True)
                    if result.returncode != 1 or "not a regular file" not in result.stderr:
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
