#!/usr/bin/env python3
"""tools/bench_pages.py writes a run's tables into the two pages that show them, and nothing else:
each page keeps its text outside its markers, takes the new figures and commit between them, and
stays the same when the same run is written again; a run of a tree with uncommitted changes
writes neither page.

    bench_pages_test.py SOURCE_FOLDER
"""
import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

PAGES = ("bench/README.md", "docs/performance.md")


def run(copy, table, dirty):
    (copy / "run.json").write_text(json.dumps({"commit": "c0ffee1", "dirty": dirty,
                                               "date": "1 January 2027, 00:00 UTC"}))
    subprocess.run([sys.executable, str(copy / "tools/bench_pages.py"), str(table),
                    str(copy / "run.json")], check=True, capture_output=True)
    return {page: (copy / page).read_text(encoding="utf-8") for page in PAGES}


def main(argv):
    source = Path(argv[1])
    begin = "<!-- The tables of the last run, written by tools/bench.sh: not edited by hand. -->"
    end = "<!-- End of the tables of the last run. -->"
    with tempfile.TemporaryDirectory() as folder:
        copy = Path(folder)
        for path in PAGES + ("tools/bench_pages.py", "tools/bench_table.py"):
            (copy / path).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(source / path, copy / path)
        before = {page: (copy / page).read_text(encoding="utf-8") for page in PAGES}
        # The table as bench_table.py prints it, with one row of 1,000 entries and one of 10.
        table = copy / "table.md"
        table.write_text("`tools/bench.sh` at commit c0ffee1.\n\n"
                         "| Workload | Entries | Korvane | Floor | Korvane / floor |\n"
                         "|---|---|---|---|---|\n"
                         "| cached read of one value | 10 | 9.99 µs | stat 1 µs | 9.99x |\n"
                         "| cached read of one value | 1,000 | 1.23 µs | stat 1 µs | 1.23x |\n")
        assert run(copy, table, dirty=True) == before, "a dirty tree's run changed a page"
        after = run(copy, table, dirty=False)
        for page in PAGES:
            old, new = before[page], after[page]
            assert old.count(begin) == 1 and old.count(end) == 1, f"{page}: markers"
            assert old.split(begin)[0] == new.split(begin)[0], f"{page}: text before changed"
            assert old.split(end)[1] == new.split(end)[1], f"{page}: text after changed"
            assert "c0ffee1" in new.split(begin)[1].split(end)[0], f"{page}: commit missing"
        headline = after["docs/performance.md"]
        assert "1.23x" in headline and "9.99x" not in headline, "headline rows: not the 1,000 ones"
        assert run(copy, table, dirty=False) == after, "writing the same run again changed a page"
    print("bench pages: written between their markers, from the run's commit")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
