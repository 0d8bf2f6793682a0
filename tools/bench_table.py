#!/usr/bin/env python3
"""Prints the benchmarks' table of ratios and the targets, from korvane_bench's JSON results.

    tools/bench_table.py [--run=RUN.json] RESULTS.json [MORE.json ...]

RUN.json (written by tools/bench.sh) names the commit, the options, the versions and the duration
of the run; the table's heading says them. Exits with 1 when any repetition of any benchmark failed
(a system gave a wrong answer or reported a failure): one wrong answer fails the whole run, whatever
the other repetitions gave.

Every result is named workload/system/entries (korvane_bench). Ratios divide costs: "Korvane / floor"
is how much slower Korvane is than the floor (for a change, timed pair by pair: one change, one bare
replacement, in turn), and "X / Korvane" how much slower X is than Korvane.
"""
import json
import os
import re
import subprocess
import sys

SIZES = (10, 1000, 100000, 1000000)
PEERS = (("winstore", "Windows store (Wine)"), ("inih", "inih"), ("simpleini", "SimpleIni"),
         ("gkeyfile", "GKeyFile"))
WORKLOADS = (
    ("read", "cached read of one value"),
    ("after_change", "read right after a change by the same program"),
    ("after_replaced", "read right after another program's change, once seen"),
    ("list", "listing a section"),
    ("change", "change of one entry, on storage"),
    ("theirs", "change of a file another program wrote last"),
    ("mix", "90 % reads, 10 % changes, per op"),
    ("first_read", "first read of a new file"),
    ("first_old", "first read of a new file, its stamp old"),
    ("replaced", "first read of a file another program replaced"),
    ("parse", "parsing alone (in memory)"),
    ("threads", "reads from N threads at once"),
    ("memory", "heap of a loaded file / file size"),
)
# What a system's label (System::shortcuts) says it leaves out, as the table marks it.
SHORTCUTS = {
    "memory": ("[memory]", "answers from what it loaded and never looks at the file: another "
                           "program's change is not seen"),
    "nosync": ("[no sync]", "rewrites the file in place and syncs nothing: the change is not on "
                            "storage when it returns, and a crash can leave the file half written"),
    "nodirsync": ("[no folder sync]", "syncs the new file but not the folder that names it: the "
                                      "change can be lost on power loss"),
}
SINGLE = ("[1 run]", "a single run, not a median of repetitions")
# Workloads timed per byte of the file.
PER_BYTE = ("first_read", "first_old", "replaced", "parse")
# Reads of many small files in turn, against the same reads of 10 files.
MANY = (("many_first", "first reads of small files in turn"),
        ("many_cached", "cached reads of small files in turn"))
SKIPPED = ("skipped", "not run at this size: too slow to keep the run short")


class Result:
    """One benchmark's figure: the median of its repetitions, or its only run."""

    def __init__(self, data, runs):
        self.data = data
        self.runs = runs

    def get(self, field):
        return self.data.get(field)

    def labels(self):
        return [x for x in (self.data.get("label") or "").split(",") if x]


def parse_key(b):
    m = re.match(r"([a-z_]+)/([a-z]+)/(\d+)", b.get("run_name", b["name"]))
    if not m:
        return None
    return (m.group(1), m.group(2), int(m.group(3)), int(b.get("threads", 1)))


def load(paths):
    """{(workload, system, entries, threads): Result}, every failed run, the contexts and the
    (system, entries) left out as too slow."""
    iterations, medians, failed, contexts, skipped, broken = {}, {}, [], [], set(), set()
    for path in paths:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        context = data.get("context", {})
        contexts.append(context)
        for name in context:
            m = re.match(r"skipped:([a-z]+)/(\d+)$", name)
            if m:
                skipped.add((m.group(1), int(m.group(2))))
        for b in data.get("benchmarks", []):
            key = parse_key(b)
            if key is None:
                continue
            # Every run counts, the repetitions included: a median hides nothing.
            if b.get("error_occurred"):
                failed.append(f"{b['name']}: {b.get('error_message', '')}")
                broken.add(key)
            run_type = b.get("run_type", "iteration")
            if run_type == "iteration":
                iterations.setdefault(key, []).append(b)
            elif b.get("aggregate_name") == "median":
                medians[key] = b
    results = {}
    for key, runs in iterations.items():
        if key in broken:
            continue  # no figure of a benchmark that failed in any repetition
        if key in medians:
            results[key] = Result(medians[key], len(runs))
        elif len(runs) == 1:
            results[key] = Result(runs[0], 1)
        else:
            failed.append(f"{'/'.join(map(str, key[:3]))}: {len(runs)} runs and no median")
    return results, failed, contexts, skipped


def op_seconds(b):
    """Seconds per operation (an item), or None for a failed run."""
    if b is None or b.get("error_occurred"):
        return None
    rate = b.get("items_per_second")
    return 1.0 / rate if rate else None


def rate(b, field):
    if b is None or b.get("error_occurred"):
        return None
    return b.get(field)


def fmt_time(s):
    if s is None:
        return "–"
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s * 1e9:.3g} ns"


def fmt_ratio(x):
    if x is None:
        return "–"
    if x >= 100:
        return f"{x:,.0f}x"
    return f"{x:.2f}x" if x < 10 else f"{x:.1f}x"


def fmt_mb(bps):
    return "–" if bps is None else f"{bps / 1e6:,.0f} MB/s"


def div(a, b):
    return a / b if a is not None and b else None


class Table:
    def __init__(self, results, skipped):
        self.r = results
        self.skipped = skipped
        # Single runs are marked only where other figures are medians (not in a --quick run).
        self.mark_single = any(r.runs > 1 for r in results.values())
        self.used = []  # the markers in use, for the legend

    def get(self, workload, system, entries, threads=1):
        return self.r.get((workload, system, entries, threads))

    def cost(self, workload, system, entries, threads=1):
        """Cost of one unit of work: seconds per op, per byte, or held bytes per file byte."""
        b = self.get(workload, system, entries, threads)
        if workload in PER_BYTE:
            bps = rate(b, "bytes_per_second")
            return 1.0 / bps if bps else None
        if workload == "memory":
            return rate(b, "heap_ratio")
        if workload == "theirs":
            # Timed pair by pair within one result: the floor's half is a counter of Korvane's.
            field = {"korvane": "change_seconds", "floor": "floor_seconds"}.get(system)
            return rate(self.get(workload, "korvane", entries, threads), field) if field else None
        return op_seconds(b)

    def mark(self, marker):
        if marker not in self.used:
            self.used.append(marker)
        return " " + marker[0]

    def marks(self, *results, labels=True):
        """The markers of a cell computed from `results`."""
        out = ""
        for r in results:
            if r is None:
                continue
            for label in r.labels() if labels else ():
                if label in SHORTCUTS:
                    out += self.mark(SHORTCUTS[label])
        if self.mark_single and any(r is not None and r.runs == 1 for r in results):
            out += self.mark(SINGLE)
        return out

    def korvane_cell(self, workload, entries, threads=1):
        b = self.get(workload, "korvane", entries, threads)
        c = self.cost(workload, "korvane", entries, threads)
        if c is None:
            return None, "–"
        if workload in PER_BYTE:
            text = fmt_mb(1.0 / c)
        elif workload == "memory":
            text = f"{c:.2f}x of {b.get('file_bytes') / 1e3:,.1f} kB"
        elif workload == "threads":
            text = f"{1.0 / c / 1e6:.2f} M reads/s"
        else:
            text = fmt_time(c)
        return c, text + self.marks(b)

    def floor_cell(self, workload, entries, threads=1):
        if workload in ("parse", "memory"):
            return None, ""
        b = self.get(workload, "korvane" if workload == "theirs" else "floor", entries, threads)
        c = self.cost(workload, "floor", entries, threads)
        if c is None:
            return None, "–"
        if workload in ("first_read", "first_old", "replaced"):
            text = "read " + fmt_mb(1.0 / c)
        elif workload == "threads":
            text = f"stat {1.0 / c / 1e6:.2f} M/s"
        else:
            name = {"change": "replace", "mix": "9 stat + 1 replace",
                    "theirs": "read + replace"}.get(workload, "stat")
            text = f"{name} {fmt_time(c)}"
        return c, text + self.marks(b)

    def paired(self, entries, workload="change"):
        """Korvane's change against the bare replacement (after reading the bytes, for a file
        another program wrote last), timed pair by pair."""
        b = self.get("change_paired" if workload == "change" else workload, "korvane", entries)
        return rate(b, "ratio"), b

    def peer_cell(self, workload, system, entries, threads, k, kb):
        if (system, entries) in self.skipped:
            if not any(w == workload and s == system for (w, s, e, t) in self.r):
                return "–"
            self.mark(SKIPPED)
            return SKIPPED[0]
        b = self.get(workload, system, entries, threads)
        ratio = div(self.cost(workload, system, entries, threads), k)
        if ratio is None:
            return "–"
        return fmt_ratio(ratio) + self.marks(b, kb)

    def rows(self):
        head = ["Workload", "Entries", "Korvane", "Floor", "Korvane / floor"]
        head += [f"{label} / Korvane" for _, label in PEERS]
        out = [head]
        for workload, label in WORKLOADS:
            for entries in SIZES:
                counts = [1]
                if workload == "threads":
                    counts = sorted({t for (w, s, e, t) in self.r if w == workload and e == entries})
                for threads in counts:
                    k, kcell = self.korvane_cell(workload, entries, threads)
                    kb = self.get(workload, "korvane", entries, threads)
                    if k is None and workload != "memory":
                        continue
                    if k is None and not any(self.get(workload, s, entries) for s, _ in PEERS):
                        continue
                    f, fcell = self.floor_cell(workload, entries, threads)
                    fb = self.get(workload, "floor", entries, threads)
                    what = label.replace("N threads", f"{threads} thread" + ("s" if threads > 1 else ""))
                    ratio, pb = (self.paired(entries, workload) if workload in ("change", "theirs")
                                 else (None, None))
                    if ratio is not None:
                        rcell = fmt_ratio(ratio) + self.marks(pb)
                    else:
                        rcell = fmt_ratio(div(k, f)) + self.marks(kb, fb, labels=False) if fcell else ""
                    row = [what, f"{entries:,}", kcell, fcell, rcell]
                    for system, _ in PEERS:
                        row.append(self.peer_cell(workload, system, entries, threads, k, kb))
                    out.append(row)
        for workload, label in MANY:
            few = self.cost(workload, "korvane", 10)
            for (w, s, e, t), b in sorted(self.r.items()):
                if w != workload or s != "korvane" or e == 10:
                    continue
                c = self.cost(workload, "korvane", e)
                if c is None:
                    continue
                out.append([f"{label}, {e:,} files kept", "10", fmt_time(c) + self.marks(b),
                            f"10 files {fmt_time(few)}", fmt_ratio(div(c, few))]
                           + [""] * len(PEERS))
        for (w, s, e, t), b in sorted(self.r.items()):
            if w != "cache_memory" or s != "korvane":
                continue
            files = int(b.get("files"))
            size = b.get("file_bytes")
            heap, resident = b.get("heap_growth_bytes"), b.get("resident_growth_bytes")
            if heap is None:
                continue
            row = [f"memory after reading {files} files of {size / 1e6:.1f} MB in one process",
                   f"{e:,}", f"heap +{heap / 2**20:,.0f} MiB, resident +{resident / 2**20:,.0f} MiB"
                   + self.marks(b), f"files {files * size / 2**20:,.0f} MiB", ""]
            out.append(row + [""] * len(PEERS))
        for (w, s, e, t), b in sorted(self.r.items()):
            if w != "sparse_read" or s != "korvane" or b.get("read_seconds") is None:
                continue
            size = b.get("file_bytes")
            row = [f"read of a sparse file of {size / 2**30:.0f} GiB (one line of NULs)", "–",
                   f"{fmt_time(b.get('read_seconds'))}, peak memory "
                   f"+{b.get('peak_growth_bytes') / 2**20:,.1f} MiB" + self.marks(b),
                   f"read {fmt_time(b.get('floor_seconds'))}", fmt_ratio(b.get("ratio"))]
            out.append(row + [""] * len(PEERS))
        return out

    def targets(self):
        """(target, measured, verdict) lines."""
        lines = []

        def verdict(ok):
            return "met" if ok else "MISSED"

        def ratio_target(what, workload, limit, sizes=SIZES, floor="floor"):
            for entries in sizes:
                if workload == "theirs":
                    r, _ = self.paired(entries, workload)
                elif workload == "change":
                    r, _ = self.paired(entries)
                    if r is None:
                        r = div(self.cost("change", "korvane", entries),
                                self.cost("change", "floor", entries))
                else:
                    r = div(self.cost(workload, "korvane", entries),
                            self.cost(workload, floor, entries))
                if r is not None:
                    lines.append((f"{what} ({entries:,} entries)", fmt_ratio(r), verdict(r <= limit)))

        ratio_target("cached read within 1.5x of stat", "read", 1.5)
        for entries in SIZES:
            r = div(self.cost("read", "winstore", entries), self.cost("read", "korvane", entries))
            if r is not None:
                lines.append((f"cached read 50x faster than the Windows store ({entries:,})",
                              fmt_ratio(r), verdict(r >= 50)))
        r = div(self.cost("read", "korvane", 100000), self.cost("read", "korvane", 1000))
        if r is not None:
            lines.append(("cached read, 100,000 entries within 1.5x of 1,000", fmt_ratio(r),
                          verdict(r <= 1.5)))
        ratio_target("change within 1.3x of the durable replace", "change", 1.3)
        for workload, what in (("parse", "parsing"), ("first_read", "first read")):
            for entries in SIZES:
                c = self.cost(workload, "korvane", entries)
                if c is None:
                    continue
                shown = fmt_mb(1.0 / c)
                floor = self.cost(workload, "floor", entries)
                if floor is not None:
                    shown += f" (reading the bytes alone: {fmt_mb(1.0 / floor)})"
                lines.append((f"{what} at 1 GB/s or more ({entries:,})", shown,
                              verdict(1.0 / c >= 1e9)))
        memory = {}
        for entries in SIZES:
            heap = self.cost("memory", "korvane", entries)
            foot = rate(self.get("parse", "korvane", entries), "footprint_ratio")
            shown = [f"heap {fmt_ratio(heap)}" if heap else None,
                     f"footprint() {fmt_ratio(foot)}" if foot else None]
            worst = max([x for x in (heap, foot) if x is not None], default=None)
            if worst is not None:
                memory[entries] = (", ".join(x for x in shown if x), worst)
                lines.append((f"memory at most 2.5x the file ({entries:,})", memory[entries][0],
                              verdict(worst <= 2.5)))
        for entries in SIZES:
            counts = sorted({t for (w, s, e, t) in self.r
                             if w == "threads" and s == "korvane" and e == entries})
            tps = [(t, 1.0 / c) for t in counts
                   if (c := self.cost("threads", "korvane", entries, t)) is not None]
            if len(tps) > 1:
                base = tps[0][1]
                grows = all(b[1] > a[1] for a, b in zip(tps, tps[1:]))
                shown = ", ".join(f"{t}: {tp / base:.1f}x" for t, tp in tps)
                lines.append((f"read throughput grows with threads ({entries:,})", shown,
                              verdict(grows)))
        # Performance without cliffs: every read at the stat floor, a change, the mix and a first
        # read near theirs, and memory near the file's size.
        ratio_target("cached read within 1.3x of stat", "read", 1.3)
        ratio_target("read right after a change within 1.3x of stat", "after_change", 1.3)
        ratio_target("read right after another program's change, once seen, within 1.3x of stat",
                     "after_replaced", 1.3)
        ratio_target("change within 1.15x of the bare durable replacement", "change", 1.15)
        ratio_target("90/10 mix within 1.2x of its floor", "mix", 1.2)
        ratio_target("change of a file another program wrote last within 1.2x of reading it and "
                     "replacing it", "theirs", 1.2, sizes=(1000, 100000, 1000000))
        ratio_target("first read within 2x of reading the bytes", "first_read", 2.0)
        ratio_target("first read of a replaced file within 2x of reading the bytes", "replaced", 2.0)
        # A first read near the bytes' own cost, young stamp and old, and a cached read near stat.
        for workload, what in (("first_read", "first read of a file just written"),
                               ("first_old", "first read of a file whose stamp is old")):
            ratio_target(f"{what} within 2.5x of reading the bytes", workload, 2.5,
                         sizes=(1000,))
            ratio_target(f"{what} within 1.3x of reading the bytes", workload, 1.3,
                         sizes=(100000, 1000000))
        ratio_target("cached read within 1.2x of stat", "read", 1.2)
        # A read costs the same however many files the cache keeps.
        for workload, label in MANY:
            r = div(self.cost(workload, "korvane", 10000), self.cost(workload, "korvane", 10))
            if r is not None:
                lines.append((f"{label}: 10,000 files within 1.2x of 10", fmt_ratio(r),
                              verdict(r <= 1.2)))
        sparse = self.get("sparse_read", "korvane", 0)
        if sparse is not None and sparse.get("ratio") is not None:
            ratio = sparse.get("ratio")
            lines.append(("read of a 4 GiB sparse file within 2x of reading its bytes",
                          fmt_ratio(ratio), verdict(ratio <= 2.0)))
            growth = sparse.get("peak_growth_bytes")
            lines.append(("that read's peak memory within the cache's budget (64 MiB) and 16 MiB",
                          f"+{growth / 2**20:,.1f} MiB", verdict(growth <= 80 * 2**20)))
        for entries in SIZES:
            if entries >= 1000 and entries in memory:
                shown, worst = memory[entries]
                lines.append((f"memory of a loaded file at most 1.5x its size ({entries:,})", shown,
                              verdict(worst <= 1.5)))
        return lines

    def legend(self):
        return [f"`{marker}`: {meaning}." for marker, meaning in self.used]


def machine(contexts):
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    where = next((c.get("data_dir") for c in contexts if c.get("data_dir")
                  and not re.match(r"^[A-Za-z]:", c["data_dir"])), ".")
    # The data folder is removed after the run: the file system of the nearest folder still there.
    while not os.path.exists(where) and os.path.dirname(where.rstrip("/")) != where:
        where = os.path.dirname(where.rstrip("/")) or "."
    fs = "unknown file system"
    try:
        # The file system's type only: the device it sits on names this machine, not the run.
        out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", where],
                             capture_output=True, text=True, check=True).stdout.split()
        fs = out[0] if out else fs
    except (OSError, subprocess.CalledProcessError):
        pass
    memory = ""
    try:
        with open("/proc/meminfo", encoding="utf-8") as f:
            kb = int(f.readline().split()[1])
        memory = f", {kb / 2**20:.0f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    return f"{os.cpu_count()} cores, {cpu}{memory}, Linux {os.uname().release}, files on {fs}"


def heading(run, results, contexts):
    """What the run was: the command, the commit, the machine, the versions, how figures are made."""
    out = []
    if run:
        tree = (" plus uncommitted changes (these figures are of no commit)" if run.get("dirty")
                else "")
        seconds = run.get("seconds", 0)
        took = f"{seconds} s" if seconds < 120 else f"{seconds / 60:.0f} min"
        out.append(f"`{run.get('command', 'tools/bench.sh')}` on {run.get('date', '?')}, at commit "
                   f"{run.get('commit', '?')}{tree}; the run took {took}.")
        versions = run.get("versions") or {}
        if versions:
            out.append("Versions: " + ", ".join(f"{k} {v}" for k, v in versions.items()) + ".")
    out.append(f"Machine: {machine(contexts)}.")
    counts = sorted({r.runs for r in results.values()})
    if counts == [1]:
        out.append("Every figure is a single run.")
    else:
        out.append(f"Each figure is the median of {max(counts)} runs (in random order on Linux, in "
                   "turn under Wine), except the cells marked "
                   f"`{SINGLE[0]}`.")
    return out


def markdown(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    def line(r):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
    out = [line(rows[0]), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [line(r) for r in rows[1:]]
    return "\n".join(out)


def main(argv):
    run = None
    paths = []
    for arg in argv[1:]:
        if arg.startswith("--run="):
            with open(arg[6:], encoding="utf-8") as f:
                run = json.load(f)
        else:
            paths.append(arg)
    if not paths:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    results, failed, contexts, skipped = load(paths)
    # A system that gave a wrong answer in any repetition fails the run as a whole; that is told
    # first, even when no figure is left to make a table of.
    for line in failed:
        print(f"FAILED {line}", file=sys.stderr)
    if not results:
        print("no benchmark gave a result", file=sys.stderr)
        return 1
    table = Table(results, skipped)
    rows = table.rows()
    targets = table.targets()
    for line in heading(run, results, contexts):
        print(line)
    print()
    print(markdown(rows))
    print()
    for line in table.legend():
        print(line)
    print()
    print(markdown([["Target", "Measured", ""]] + [list(t) for t in targets]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
