#!/usr/bin/env python3
"""Changes and reads of INI files on the file systems users keep them on, mounted for real: an exFAT
image through exfat-fuse, a FAT image through fusefat, and a folder through bindfs. Needs root and
/dev/fuse; exits 77 (skipped), saying why, where the machine cannot mount them.

Usage: mounts_test.py LIBRARY

Every mount is made under one folder of mktemp and undone on every way out: at the end, on a
signal, and, should this process be killed outright, by a guard process that outlives it and
unmounts what it was told of. Every call that could meet a hung driver has a time limit."""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
CALL_SECONDS = 60

# Runs the library's calls in a process of their own, one command a line on stdin, one answer a
# line on stdout: a driver that hangs then stops a child, which a time limit can end, never this
# process. "get FILE SECTION ENTRY" answers the value, "set FILE SECTION ENTRY VALUE" the result
# and errno (0 on success), "many FILE SECTION PREFIX COUNT" sets COUNT entries and answers
# "kept" when every call returned 1, else the reasons.
WORKER = r"""
import ctypes, os, sys
lib = ctypes.CDLL(sys.argv[1], use_errno=True)
lib.nCreateEntry.argtypes = [ctypes.c_char_p] * 4
lib.nGetEntryValue.argtypes = [ctypes.c_int32, ctypes.c_char_p] + [ctypes.c_char_p] * 3
def set_entry(path, section, entry, value):
    ctypes.set_errno(0)
    ok = lib.nCreateEntry(path.encode(), section.encode(), entry.encode(), value.encode())
    return ok, ctypes.get_errno()
for line in sys.stdin:
    words = line.rstrip("\n").split("\t")
    if words[0] == "get":
        buffer = ctypes.create_string_buffer(1 << 20)
        lib.nGetEntryValue(len(buffer), buffer, *(w.encode() for w in words[1:]))
        print(buffer.value.decode(), flush=True)
    elif words[0] == "set":
        ok, error = set_entry(*words[1:])
        print("%d %d" % (ok, 0 if ok else error), flush=True)
    elif words[0] == "many":
        path, section, prefix, count = words[1:]
        errors = [set_entry(path, section, "%s%d" % (prefix, i), str(i))
                  for i in range(int(count))]
        print(" ".join(sorted({os.strerror(e) for ok, e in errors if not ok})) or "kept",
              flush=True)
"""


AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class Worker:
    def __init__(self, library, prefix=()):
        self.process = subprocess.Popen([*prefix, sys.executable, "-c", WORKER, library],
                                        text=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def send(self, *words):
        self.process.stdin.write("\t".join(str(w) for w in words) + "\n")
        self.process.stdin.flush()

    def answer(self):
        import select
        ready, _, _ = select.select([self.process.stdout], [], [], CALL_SECONDS)
        if not ready:
            self.process.kill()
            raise AssertionError("the library did not answer within %d s" % CALL_SECONDS)
        return self.process.stdout.readline().rstrip("\n")

    def ask(self, *words):
        self.send(*words)
        return self.answer()

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=CALL_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Mounts:
    """Mounts under one temporary folder, undone in reverse order, by this process or its guard."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="korvane-mounts-")
        os.chmod(self.root, 0o711)  # another user reaches the mounts, but lists nothing
        self.undo = []
        # The guard reads what to undo from a pipe and undoes it once the pipe closes: when this
        # process ends, however it ends.
        read_end, self.guard = os.pipe()
        if os.fork() == 0:
            os.close(self.guard)
            os.setsid()
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            lines = b""
            while True:
                chunk = os.read(read_end, 4096)
                if not chunk:
                    break
                lines += chunk
            for line in reversed(lines.decode().splitlines()):
                undo_one(line)
            shutil.rmtree(self.root, ignore_errors=True)
            os._exit(0)
        os.close(read_end)

    def remember(self, kind, what):
        line = kind + "\t" + what
        self.undo.append(line)
        os.write(self.guard, (line + "\n").encode())

    def close(self):
        while self.undo:
            undo_one(self.undo.pop())
        os.close(self.guard)


def undo_one(line):
    kind, what = line.split("\t", 1)
    if kind == "loop":
        quiet("losetup", "-d", what)
        return
    # A FUSE driver ends its mount itself on SIGTERM; one that hangs is killed, which fails every
    # call still waiting on it, and the mount then goes lazily.
    point, pid = what.split("\t")
    stop(int(pid))
    quiet("umount", "-l", point)


def quiet(*command):
    try:
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    except subprocess.TimeoutExpired:
        pass


def stop(pid, signal_first=signal.SIGTERM):
    for sig in (signal_first, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        for _ in range(50):
            time.sleep(0.1)
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return


def driver_of(point):
    """The process serving the FUSE mount at `point` (a fresh folder under mktemp, which only the
    command line of its own driver names)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if point.encode() in words:
            return int(entry)
    raise RuntimeError("no driver found for " + point)


def fuse_mount(mounts, point, *command):
    run(*command)
    mounts.remember("mount", point + "\t" + str(driver_of(point)))
    return point


def run(*command, check=True):
    result = subprocess.run(command, capture_output=True, text=True, timeout=CALL_SECONDS)
    if check and result.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(command), result.stderr.strip()))
    return result


def image(mounts, name, size_mib, make):
    path = os.path.join(mounts.root, name + ".img")
    with open(path, "wb") as out:
        out.truncate(size_mib << 20)
    run(*make, path)
    return path


def mount_exfat(mounts, size_mib=16):
    # As root the driver wants a block device: the image goes behind a loop device.
    path = image(mounts, "exfat%d" % size_mib, size_mib, ["mkfs.exfat"])
    loop = run("losetup", "-f", "--show", path).stdout.strip()
    mounts.remember("loop", loop)
    point = os.path.join(mounts.root, "exfat%d" % size_mib)
    os.mkdir(point)
    return fuse_mount(mounts, point, "mount.exfat-fuse", loop, point)


def mount_fat(mounts, size_mib=16):
    path = image(mounts, "fat%d" % size_mib, size_mib, ["mkfs.vfat"])
    point = os.path.join(mounts.root, "fat%d" % size_mib)
    os.mkdir(point)
    return fuse_mount(mounts, point, "fusefat", "-o", "rw+", path, point)


def mount_bind(mounts):
    behind = os.path.join(mounts.root, "behind")
    point = os.path.join(mounts.root, "bind")
    os.mkdir(behind)
    os.mkdir(point)
    return fuse_mount(mounts, point, "bindfs", behind, point), behind


def renames_over_files(point):
    """Whether the driver survives renames over existing files, as every replacement makes: some
    versions of fusefat hang on the third or so, whatever program makes it (mv too)."""
    script = ("import os, sys\n"
              "for i in range(6):\n"
              "    open(sys.argv[1] + '/a', 'w').write(str(i))\n"
              "    open(sys.argv[1] + '/b', 'w').write(str(i))\n"
              "    os.rename(sys.argv[1] + '/b', sys.argv[1] + '/a')\n"
              "os.unlink(sys.argv[1] + '/a')\n")
    child = subprocess.Popen([sys.executable, "-c", script, point], stderr=subprocess.DEVNULL)
    try:
        return child.wait(timeout=10) == 0
    except subprocess.TimeoutExpired:
        stop(driver_of(point), signal.SIGKILL)
        child.kill()
        return False


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith(".kv-"))


class Checks:
    def __init__(self, library):
        self.library = library
        self.failures = []

    def expect(self, what, got, wanted):
        if got != wanted:
            self.failures.append("%s: got %r, wanted %r" % (what, got, wanted))

    def with_worker(self, body):
        worker = Worker(self.library)
        try:
            body(worker)
        finally:
            worker.close()

    def basic(self, where, folder):
        path = os.path.join(folder, "basic.ini")
        write(path, b"; kept\n[one]\na=1\nb=2\n\n[two]\nc=3\n")

        def body(w):
            self.expect(where + ": set", w.ask("set", path, "one", "a", "changed"), "1 0")
            self.expect(where + ": add", w.ask("set", path, "three", "d", "4"), "1 0")
            self.expect(where + ": get", w.ask("get", path, "two", "c"), "3")
        self.with_worker(body)
        self.expect(where + ": the file", read(path),
                    b"; kept\n[one]\na=changed\nb=2\n\n[two]\nc=3\n\n[three]\nd=4\n")
        self.expect(where + ": left beside it", leftovers(folder), [])

    def new_file(self, where, folder):
        path = os.path.join(folder, "new.ini")

        def body(w):
            self.expect(where + ": create", w.ask("set", path, "s", "k", "v"), "1 0")
            self.expect(where + ": read back", w.ask("get", path, "s", "k"), "v")
        self.with_worker(body)
        self.expect(where + ": the new file", read(path), b"[s]\nk=v\n")
        self.expect(where + ": left beside it", leftovers(folder), [])

    def lost_updates(self, where, folder, first=None):
        """Processes that change one file at once, from a file that is there and from none: every
        change returns 1 and every one is kept, with what the file held before."""
        for start in (b"; first\n[s]\n", None):
            path = os.path.join(folder, "shared%s.ini" % ("" if start else "-new"))
            if start:
                write(path, start)
            workers = [Worker(self.library) for _ in range(4)]
            try:
                for n, w in enumerate(workers):
                    w.send("many", path, "s", "w%d-" % n, 25)
                kept = [w.answer() for w in workers]
            finally:
                for w in workers:
                    w.close()
            self.expect(where + ": changes that returned 1", kept, ["kept"] * 4)
            text = read(path) or b""
            missing = [(n, i) for n in range(4) for i in range(25)
                       if b"w%d-%d=%d\n" % (n, i, i) not in text]
            self.expect(where + ": updates lost", missing[:5], [])
            if start:
                self.expect(where + ": the first comment", text.startswith(b"; first\n"), True)
            self.expect(where + ": left beside it", leftovers(folder), [])

    def stale_reads(self, where, folder, behind=None):
        """Another program rewrites the file in place, keeping its size and its modification time:
        a reader that read it before sees the new value at once. Where the mount shows another
        folder, the other program writes there."""
        path = os.path.join(folder, "read.ini")
        write(path, b"[s]\nk=1\n")
        other = os.path.join(behind or folder, "read.ini")

        def body(w):
            self.expect(where + ": first read", w.ask("get", path, "s", "k"), "1")
            before = os.stat(other)
            with open(other, "r+b") as f:
                f.write(b"[s]\nk=2\n")
            os.utime(other, ns=(before.st_atime_ns, before.st_mtime_ns))
            self.expect(where + ": read after another program's change",
                        w.ask("get", path, "s", "k"), "2")
            write(other, b"[s]\nk=grown\n")
            self.expect(where + ": read after it grew", w.ask("get", path, "s", "k"), "grown")
        self.with_worker(body)

    def every_one(self, where, folder):
        """The checks that any mount takes."""
        self.basic(where, folder)
        self.new_file(where, folder)
        self.lost_updates(where, folder)
        self.stale_reads(where, folder)
        self.other_user(where, folder)

    def other_user(self, where, folder):
        """Where every file shows the mount's owner and a mode that lets anyone write, another
        user changes a file as its owner would: the file system keeps no owner to lose."""
        path = os.path.join(folder, "anyone.ini")
        write(path, b"; shared\n[s]\nk=1\n")
        if os.stat(path).st_mode & 0o002 == 0:
            return
        # A copy of the library that the other user can load wherever the build lies.
        library = os.path.join(os.path.dirname(folder), "libkorvane-copy.so")
        if not os.path.exists(library):
            shutil.copy(self.library, library)
            os.chmod(library, 0o755)
        probe = subprocess.run([*AS_NOBODY, sys.executable, "-c", "pass"], capture_output=True,
                               timeout=CALL_SECONDS)
        if probe.returncode != 0:
            print("%s: another user's change skipped: %s cannot run as nobody" %
                  (where, sys.executable))
            return
        worker = Worker(library, AS_NOBODY)
        try:
            self.expect(where + ": another user's change",
                        worker.ask("set", path, "s", "k", "2"), "1 0")
        finally:
            worker.close()
        self.expect(where + ": the file after it", read(path), b"; shared\n[s]\nk=2\n")
        self.expect(where + ": left beside it", leftovers(folder), [])

    def full_card(self, where, folder):
        """A change that does not fit fails with ENOSPC, leaves the file and the folder as they
        were, and succeeds once there is room."""
        path = os.path.join(folder, "settings.ini")
        old = b"; device settings\n[s]\nk=1\n"
        write(path, old)
        filler = os.path.join(folder, "filler")
        with open(filler, "wb", buffering=0) as f:
            for chunk in (65536, 4096, 512):
                try:
                    while True:
                        f.write(b"\0" * chunk)
                except OSError:
                    pass
        big = "x" * 30000  # past what is left, within what a value may hold

        def body(w):
            result = w.ask("set", path, "s", "k", big).split()
            self.expect(where + ": change on a full card", result, ["0", str(28)])  # ENOSPC
            self.expect(where + ": the file after it", read(path), old)
            new = os.path.join(folder, "other.ini")
            result = w.ask("set", new, "s", "k", big).split()
            self.expect(where + ": new file on a full card", result, ["0", str(28)])
            self.expect(where + ": no new file", os.path.exists(new), False)
            self.expect(where + ": left beside it", leftovers(folder), [])
            os.unlink(filler)
            self.expect(where + ": change with room", w.ask("set", path, "s", "k", "2"), "1 0")
        self.with_worker(body)
        self.expect(where + ": the file with room", read(path), b"; device settings\n[s]\nk=2\n")


def missing_tools():
    needed = ["mkfs.exfat", "mount.exfat-fuse", "mkfs.vfat", "fusefat", "bindfs", "losetup",
              "setpriv"]
    path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    return [tool for tool in needed if shutil.which(tool, path=path) is None]


def main():
    if len(sys.argv) != 2:
        print(__doc__.splitlines()[5], file=sys.stderr)
        return 2
    library = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("mounts: skipped: mounting images and FUSE file systems needs root")
        return SKIP
    if not os.path.exists("/dev/fuse"):
        print("mounts: skipped: /dev/fuse is missing")
        return SKIP
    missing = missing_tools()
    if missing:
        print("mounts: skipped: not installed: " + " ".join(missing))
        return SKIP
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"

    mounts = Mounts()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))
    checks = Checks(library)
    ran = []
    try:
        try:
            exfat = mount_exfat(mounts)
        except (RuntimeError, subprocess.TimeoutExpired) as error:
            print("exfat: skipped: cannot mount an image: %s" % error)
            exfat = None
        if exfat:
            ran.append("exfat")
            checks.every_one("exfat", exfat)
            checks.full_card("exfat", mount_exfat(mounts, size_mib=4))

        fat = mount_fat(mounts)
        if renames_over_files(fat):
            ran.append("fat")
            checks.every_one("fat", fat)
            checks.full_card("fat", mount_fat(mounts, size_mib=2))
        else:
            print("fat: skipped: this fusefat hangs on a rename over an existing file (mv too)")

        bind, behind = mount_bind(mounts)
        ran.append("bindfs")
        checks.every_one("bindfs", bind)
        checks.stale_reads("bindfs, changed behind the mount", bind, behind)
    finally:
        mounts.close()

    for failure in checks.failures:
        print("FAIL " + failure)
    if checks.failures:
        return 1
    print("mounts: passed on " + ", ".join(ran))
    return 0


if __name__ == "__main__":
    sys.exit(main())
