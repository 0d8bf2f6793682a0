#!/usr/bin/env python3
"""Prints the benchmarks' table of ratios and the targets, from korvane_bench's JSON results.

    tools/bench_table.py RESULTS.json [MORE.json ...]

Exits with 1 when a benchmark failed (a system gave a wrong answer).

Every result is named workload/system/entries (korvane_bench). Ratios divide costs: "Korvane / floor"
is how much slower Korvane is than the floor (for a change, timed pair by pair: one change, one bare
replacement, in turn), and "X / Korvane" how much slower X is than Korvane.
"""
import json
import os
import re
import subprocess
import sys

SIZES = (10, 1000, 100000)
PEERS = (("winstore", "Windows store (Wine)"), ("inih", "inih"), ("simpleini", "SimpleIni"),
         ("gkeyfile", "GKeyFile"))
WORKLOADS = (
    ("read", "cached read of one value"),
    ("list", "listing a section"),
    ("change", "change of one entry, on storage"),
    ("mix", "90 % reads, 10 % changes, per op"),
    ("first_read", "first read of a new file"),
    ("parse", "parsing alone (in memory)"),
    ("threads", "reads from N threads at once"),
    ("memory", "heap of a loaded file / file size"),
)


def load(paths):
    """{(workload, system, entries, threads): result}, and the contexts. Of repeated runs, the
    median."""
    results, medians, contexts = {}, set(), []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        contexts.append(data.get("context", {}))
        for b in data.get("benchmarks", []):
            median = b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"
            if b.get("run_type", "iteration") != "iteration" and not median:
                continue
            m = re.match(r"([a-z_]+)/([a-z]+)/(\d+)", b.get("run_name", b["name"]))
            if not m:
                continue
            key = (m.group(1), m.group(2), int(m.group(3)), int(b.get("threads", 1)))
            if median or key not in medians:
                results[key] = b
            if median:
                medians.add(key)
    return results, contexts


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
    def __init__(self, results):
        self.r = results
        self.cores = max((k[3] for k in results if k[0] == "threads"), default=1)

    def get(self, workload, system, entries, threads=1):
        key = (workload, system, entries, threads)
        if key in self.r:
            return self.r[key]
        # Results of benchmarks registered without threads are reported as threads 1.
        return None

    def cost(self, workload, system, entries, threads=1):
        """Cost of one unit of work: seconds per op, per byte, or held bytes per file byte."""
        b = self.get(workload, system, entries, threads)
        if workload in ("first_read", "parse"):
            bps = rate(b, "bytes_per_second")
            return 1.0 / bps if bps else None
        if workload == "memory":
            return rate(b, "heap_ratio")
        return op_seconds(b)

    def korvane_cell(self, workload, entries, threads=1):
        c = self.cost(workload, "korvane", entries, threads)
        if c is None:
            return None, "–"
        if workload in ("first_read", "parse"):
            return c, fmt_mb(1.0 / c)
        if workload == "memory":
            b = self.get("memory", "korvane", entries)
            return c, f"{c:.2f}x of {b['file_bytes'] / 1e3:,.1f} kB"
        if workload == "threads":
            return c, f"{1.0 / c / 1e6:.2f} M reads/s"
        return c, fmt_time(c)

    def floor_cell(self, workload, entries, threads=1):
        if workload in ("parse", "memory"):
            return None, ""
        c = self.cost(workload, "floor", entries, threads)
        if c is None:
            return None, "–"
        if workload == "first_read":
            return c, "read " + fmt_mb(1.0 / c)
        if workload == "threads":
            return c, f"stat {1.0 / c / 1e6:.2f} M/s"
        name = {"change": "replace", "mix": "9 stat + 1 replace"}.get(workload, "stat")
        return c, f"{name} {fmt_time(c)}"

    def paired(self, entries):
        """Korvane's change against the bare replacement, timed pair by pair."""
        return rate(self.get("change_paired", "korvane", entries), "ratio")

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
                    if k is None and workload != "memory":
                        continue
                    f, fcell = self.floor_cell(workload, entries, threads)
                    what = label.replace("N threads", f"{threads} thread" + ("s" if threads > 1 else ""))
                    ratio = self.paired(entries) if workload == "change" else None
                    if ratio is None:
                        ratio = div(k, f)
                    row = [what, f"{entries:,}", kcell, fcell, fmt_ratio(ratio) if fcell else ""]
                    for system, _ in PEERS:
                        row.append(fmt_ratio(div(self.cost(workload, system, entries, threads), k)))
                    out.append(row)
        return out

    def targets(self):
        """(target, measured, verdict) lines."""
        lines = []

        def verdict(ok):
            return "met" if ok else "MISSED"

        for entries in SIZES:
            r = div(self.cost("read", "korvane", entries), self.cost("read", "floor", entries))
            if r is not None:
                lines.append((f"cached read within 1.5x of stat ({entries:,} entries)",
                              fmt_ratio(r), verdict(r <= 1.5)))
        for entries in SIZES:
            r = div(self.cost("read", "winstore", entries), self.cost("read", "korvane", entries))
            if r is not None:
                lines.append((f"cached read 50x faster than the Windows store ({entries:,})",
                              fmt_ratio(r), verdict(r >= 50)))
        r = div(self.cost("read", "korvane", 100000), self.cost("read", "korvane", 1000))
        if r is not None:
            lines.append(("cached read, 100,000 entries within 1.5x of 1,000", fmt_ratio(r),
                          verdict(r <= 1.5)))
        for entries in SIZES:
            r = self.paired(entries)
            if r is None:
                r = div(self.cost("change", "korvane", entries), self.cost("change", "floor", entries))
            if r is not None:
                lines.append((f"change within 1.3x of the durable replace ({entries:,})",
                              fmt_ratio(r), verdict(r <= 1.3)))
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
        for entries in SIZES:
            heap = self.cost("memory", "korvane", entries)
            b = self.get("parse", "korvane", entries)
            foot = rate(b, "footprint_ratio")
            shown = [f"heap {fmt_ratio(heap)}" if heap else None,
                     f"footprint() {fmt_ratio(foot)}" if foot else None]
            worst = max([x for x in (heap, foot) if x is not None], default=None)
            if worst is not None:
                lines.append((f"memory at most 2.5x the file ({entries:,})",
                              ", ".join(x for x in shown if x), verdict(worst <= 2.5)))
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
        return lines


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
    fs = "unknown file system"
    try:
        out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,SOURCE,OPTIONS", "-T", where],
                             capture_output=True, text=True, check=True).stdout.split()
        fs = f"{out[0]} on {out[1]}" if len(out) >= 2 else fs
    except (OSError, subprocess.CalledProcessError):
        pass
    return f"{os.cpu_count()} cores, {cpu}, Linux {os.uname().release}, files on {fs}"


def markdown(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    def line(r):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
    out = [line(rows[0]), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [line(r) for r in rows[1:]]
    return "\n".join(out)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    results, contexts = load(argv[1:])
    failed = sorted(b["name"] + ": " + b.get("error_message", "")
                    for b in results.values() if b.get("error_occurred"))
    table = Table(results)
    print(f"Machine: {machine(contexts)}")
    print()
    print(markdown(table.rows()))
    print()
    print(markdown([["Target", "Measured", ""]] + [list(t) for t in table.targets()]))
    # A system that gave a wrong answer has no figure: the run as a whole failed.
    for line in failed:
        print(f"FAILED {line}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
