#!/usr/bin/env python3
"""The bash completion in a real interactive bash, through readline, on files with hostile names.

    completion_shell_test.py COMPLETION KORVANE

Each case types the start of a command line into `bash -i` on a terminal, presses Tab and Enter,
and checks what the command then got: the words typed and the completed name, exactly, with nothing
run on the way. `korvane` on that shell's PATH records its arguments instead of acting, except for
`list`, which the completion asks and the real command answers. Every case runs with history
expansion and extglob each on and off.
"""
import concurrent.futures
import os
import pty
import re
import select
import signal
import sys
import tempfile
import time

COMPLETION, KORVANE = (os.path.abspath(a) for a in sys.argv[1:3])

# Names that a shell would act on, each of them written in the file: a command, when one runs,
# leaves a file called pwned* behind. The long ones are 32,000 bytes.
HOSTILE = [
    "General!#;touch pwned1;#",
    "x!#;touch pwned2;#",
    "!!",
    "a!-1b",
    "$(touch pwned3)",
    "`touch pwned4`",
    "a;touch pwned5",
    "a'b\"c\\d",
    "*",
    "[a-z]*",
    "@(x|y)",
    "!(z)",
    "{a,b}",
    "~root",
    "-rf",
    "a=~",
    "${HOME}",
    "tab\there",
    "esc\x1b]0;title\x07",
    "é!x",
    ("!#$(touch pwned6)`;*'\"\\ " * 1400)[:32000],
    "é" * 16000,
]
# Shown escaped by the shell's %q: left out of the replies, so Tab adds nothing.
UNOFFERED = {"tab\there", "esc\x1b]0;title\x07"}
# An entry's name holds no '=', and a line that starts with '[' or ';' is no entry.
ENTRIES = [name for name in HOSTILE if "=" not in name and not name.startswith(("[", ";"))]

MARK = "@@ready@@ "
# A line left open shows this prompt instead, which is not counted.
MORE = "@@more@@ "

WRAPPER = """#!/bin/sh
case "$1" in
list)
  case "$3" in
  *endless.ini) exec yes name ;;
  *many.ini) seq -f 'n%.0f' 20000; echo last-one; exit ;;
  *stalled.ini)
    # A read that the kernel holds (a FUSE or NFS mount that stalls): signals do not end it.
    trap '' INT TERM
    touch stalled
    sleep 20 </dev/null >/dev/null 2>&1
    exit ;;
  *slow.ini)
    sleep 30 </dev/null >/dev/null 2>&1 &
    trap 'kill $!; touch interrupted; exit 130' INT
    trap 'kill $!; touch stopped; exit 143' TERM
    touch started
    wait
    exit ;;
  esac
  exec {korvane} "$@" ;;
esac
printf '%s\\0' "$@" > args
"""


def cases():
    """(typed, the words the command must get) for each hostile name in each quote."""
    for i, name in enumerate(HOSTILE):
        added = [] if name in UNOFFERED else [name]
        for quote in ("", '"', "'"):
            if name in UNOFFERED and quote:
                continue  # nothing completes, and the quote left open waits for more
            yield f"korvane get s{i}.ini {quote}", ["get", f"s{i}.ini", *added]
            if name in ENTRIES:
                yield f"korvane get e{i}.ini Plain {quote}", ["get", f"e{i}.ini", "Plain", *added]
    # A start typed, unquoted, in each quote and escaped, stays as typed (in its own case) and the
    # rest of the name follows.
    rest = HOSTILE[0][3:]
    for typed, start in (("gen", "gen"), ('"gEn', "gEn"), ("'Gen", "Gen"), ("G\\en", "Gen")):
        yield f"korvane get s0.ini {typed}", ["get", "s0.ini", start + rest]


class Shell:
    """An interactive bash on a terminal of its own, in `folder`."""

    def __init__(self, folder, options):
        rc = os.path.join(folder, "rc")
        with open(rc, "w") as f:
            f.write(f"PS1='{MARK}'\nPS2='{MORE}'\nunset HISTFILE\n{options}\n"
                    f"bind 'set bell-style none'\nsource '{COMPLETION}'\n"
                    f"PATH='{folder}/bin':$PATH\n")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "TERM": "dumb",
               "LC_ALL": "C.UTF-8"}
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(folder)
            os.execvpe("bash", ["bash", "--noprofile", "--rcfile", rc, "-i"], env)
        # Prompts are counted as the output comes, which is not kept: a long name echoed many
        # times would make counting it all again each time cost more than the test.
        self.count, self.tail = 0, ""
        self.wait_for_prompt(1)

    def read(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                try:
                    text = self.tail + os.read(self.fd, 1 << 20).decode("utf-8", "replace")
                except OSError:
                    return
                self.count += text.count(MARK)
                self.tail = text[-(len(MARK) - 1):]

    def wait_for_prompt(self, count, seconds=30):
        """Whether the prompt was shown `count` times in all within `seconds`."""
        end = time.monotonic() + seconds
        while self.count < count and time.monotonic() < end:
            self.read(0.05)
        return self.count >= count

    def send(self, keys):
        os.write(self.fd, keys.encode())

    def prompts(self):
        return self.count

    def close(self):
        self.send("exit\r")
        self.read(0.2)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def write_files(folder):
    for i, name in enumerate(HOSTILE):
        with open(os.path.join(folder, f"s{i}.ini"), "w") as f:
            f.write(f"[{name}]\nk=1\n")
        with open(os.path.join(folder, f"e{i}.ini"), "w") as f:
            f.write(f"[Plain]\n{name}=1\n")
    for name in ("endless.ini", "slow.ini", "many.ini", "stalled.ini"):
        open(os.path.join(folder, name), "w").close()
    os.mkdir(os.path.join(folder, "bin"))
    wrapper = os.path.join(folder, "bin", "korvane")
    with open(wrapper, "w") as f:
        f.write(WRAPPER.replace("{korvane}", KORVANE))
    os.chmod(wrapper, 0o755)


def run_session(options):
    """The problems found in one shell with these options."""
    label = options.replace("\n", ", ")
    problems = []
    with tempfile.TemporaryDirectory(prefix="korvane-completion-") as folder:
        write_files(folder)
        shell = Shell(folder, options)
        args = os.path.join(folder, "args")
        try:
            for typed, want in cases():
                if len(problems) >= 5:
                    problems.append(f"{label}: stopped after 5 problems")
                    break
                if os.path.exists(args):
                    os.remove(args)
                prompts = shell.prompts()
                shell.send(typed + "\t\r")
                if not shell.wait_for_prompt(prompts + 1, 20):
                    problems.append(f"{label}: {typed[:60]!r}: no prompt after Enter "
                                    f"(a quote left open?)")
                    shell.send("\x03")
                    shell.wait_for_prompt(prompts + 1)
                    continue
                got = None
                if os.path.exists(args):
                    with open(args, "rb") as f:
                        got = f.read().decode("utf-8", "surrogateescape").split("\0")[:-1]
                if got != want:
                    problems.append(f"{label}: {typed[:60]!r} Tab Enter: the command got "
                                    f"{shorten(got)}, not {shorten(want)}")
            problems += [f"{label}: {problem}" for problem in bounded(shell, folder)]
            left = [f for f in os.listdir(folder) if f.startswith("pwned")]
            if left:
                problems.append(f"{label}: a name's command ran: {left}")
        finally:
            shell.close()
    return problems


def bounded(shell, folder):
    """Reading names gives up: endless names stop at a bound and offer none, a slow korvane is
    stopped after a second, and Ctrl-C stops it sooner; a korvane that no signal stops holds the
    prompt no longer than the bound, and keys typed meanwhile stay. 20,001 names are all read."""
    problems = []
    args = os.path.join(folder, "args")
    for typed, want in (("korvane get endless.ini na", ["get", "endless.ini", "na"]),
                        ("korvane get many.ini la", ["get", "many.ini", "last-one"])):
        if os.path.exists(args):
            os.remove(args)
        prompts = shell.prompts()
        shell.send(typed + "\t\r")
        if not shell.wait_for_prompt(prompts + 1, 30):
            problems.append(f"{typed!r}: completing did not end")
            continue
        got = None
        if os.path.exists(args):
            with open(args, "rb") as f:
                got = f.read().decode().split("\0")[:-1]
        if got != want:
            problems.append(f"{typed!r} Tab Enter: the command got {shorten(got)}, not {want}")

    def appears(name, seconds=10):
        path = os.path.join(folder, name)
        end = time.monotonic() + seconds
        while not os.path.exists(path) and time.monotonic() < end:
            shell.read(0.05)
        return os.path.exists(path)

    for marker, keys in (("stopped", ""), ("interrupted", "\x03")):
        if os.path.exists(os.path.join(folder, "started")):
            os.remove(os.path.join(folder, "started"))
        prompts = shell.prompts()
        shell.send("korvane list slow.ini \t")
        # Ctrl-C once the completion is waiting on korvane, not before it started.
        if not appears("started"):
            problems.append("the completion never asked the slow korvane")
        shell.send(keys)
        if not appears(marker):
            problems.append(f"a slow korvane was not {marker}")
        shell.send("\x15\r")
        if not shell.wait_for_prompt(prompts + 1, 10):
            problems.append(f"completing from a slow korvane ({marker}) hung the shell")

    typed = os.path.join(folder, "typed")
    prompts = shell.prompts()
    shell.send("korvane list stalled.ini \t")
    if not appears("stalled"):
        problems.append("the completion never asked the stalled korvane")
    # Typed while the completion waits: a new line, run once the prompt is back.
    shell.send("\x15: >typed\r")
    if not shell.wait_for_prompt(prompts + 1, 8) or not appears("typed", 1):
        problems.append("completing from a korvane that signals do not stop held the prompt "
                        "past the bound, or lost the keys typed meanwhile")
    return problems


def shorten(words):
    if words is None:
        return "nothing (it did not run)"
    return repr([w if len(w) <= 60 else f"{w[:30]!r}...({len(w)} characters)" for w in words])


def main():
    sessions = [f"set {h}H\nshopt {e} extglob" for h in "-+" for e in ("-s", "-u")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(sessions)) as pool:
        found = list(pool.map(run_session, sessions))
    for problem in (p for problems in found for p in problems):
        print(problem)
    failed = sum(1 for problems in found if problems)
    print(f"{len(sessions) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
