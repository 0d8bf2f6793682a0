#!/usr/bin/env python3
"""Writes the tables of one benchmark run into the pages that show them.

    tools/bench_pages.py TABLE.md RUN.json

TABLE.md is what tools/bench_table.py printed (tools/bench.sh keeps it in build/bench/results/);
RUN.json names the run's commit and date. bench/README.md takes the whole of it, between its two
markers; the headline table of docs/performance.md is made again from its rows of 1,000 entries,
with the commit and date of the run. Neither page is written when the run was of a tree with
uncommitted changes: its figures are of no commit.
"""
import json
import os
import re
import sys
import textwrap

from bench_table import markdown  # the same table layout as the run printed

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BEGIN = "<!-- The tables of the last run, written by tools/bench.sh: not edited by hand. -->"
END = "<!-- End of the tables of the last run. -->"
# The headline's rows, as the whole table names them, and the columns it keeps.
HEADLINE_ROWS = (
    "cached read of one value",
    "read right after a change by the same program",
    "listing a section",
    "change of one entry, on storage",
    "change of a file another program wrote last",
    "90 % reads, 10 % changes, per op",
    "first read of a new file",
    "first read of a file another program replaced",
)
HEADLINE_COLUMNS = ("Korvane", "Floor", "Korvane / floor", "Windows store (Wine) / Korvane",
                    "inih / Korvane")


def between(text, begin, end, new, page):
    """`text` with what lies between `begin` and `end` replaced by `new`."""
    start, stop = text.find(begin), text.find(end)
    if start < 0 or stop < start:
        sys.exit(f"{page}: the markers of the tables are missing")
    return text[:start + len(begin)] + "\n" + new.strip("\n") + "\n" + text[stop:]


def first_table(lines):
    """The cells of the first markdown table in `lines`, heading row first."""
    rows = []
    for line in lines:
        if line.startswith("|"):
            if not re.fullmatch(r"\|[-|]+\|", line.strip()):
                rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
        elif rows:
            break
    return rows


def headline(table_lines, run):
    rows = first_table(table_lines)
    head = rows[0]
    picked = [["Workload (1,000 entries)"] + list(HEADLINE_COLUMNS)]
    for name in HEADLINE_ROWS:
        for row in rows[1:]:
            if row[0] == name and row[1] == "1,000":
                picked.append([name] + [row[head.index(c)] if c in head else "–"
                                        for c in HEADLINE_COLUMNS])
    sparse = [r for r in rows[1:] if r[0].startswith("read of a sparse file")]
    intro = (f"From `tools/bench.sh` on {run['date']}, at commit {run['commit']}; every size, every "
             "workload, the targets and what stands in the way where one is missed are in "
             "[bench/README.md](../bench/README.md).")
    out = [textwrap.fill(intro, 100), "", markdown(picked)]
    if sparse:
        cell = dict(zip(head, sparse[0]))
        floor = cell.get("Floor", "").removeprefix("read ")
        out += ["", textwrap.fill(
            "A read of a sparse file of 4 GiB, one line of NULs with a section at each end: "
            f"{cell.get('Korvane')}, against {floor} for reading its bytes "
            f"({cell.get('Korvane / floor')}).", 100)]
    return "\n".join(out)


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        table = f.read()
    with open(argv[2], encoding="utf-8") as f:
        run = json.load(f)
    if run.get("dirty"):
        print("the tree had uncommitted changes: the pages are left as they are", file=sys.stderr)
        return 0
    pages = {os.path.join(ROOT, "bench", "README.md"): table,
             os.path.join(ROOT, "docs", "performance.md"): headline(table.splitlines(), run)}
    for page, new in pages.items():
        with open(page, encoding="utf-8") as f:
            text = f.read()
        with open(page, "w", encoding="utf-8") as f:
            f.write(between(text, BEGIN, END, new, os.path.relpath(page, ROOT)))
        print(f"wrote the tables into {os.path.relpath(page, ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
