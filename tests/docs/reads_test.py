#!/usr/bin/env python3
"""Every row of the README's table "How a file reads" holds for the korvane command: the row's file
(as printf writes it, in UTF-16 with its mark where the row says so), read as the row reads it,
gives what the row says, and "not found" exits with 1.

    reads_test.py README KORVANE
"""
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path


def table_rows(readme):
    text = readme.read_text(encoding="utf-8")
    section = text.split("\n## How a file reads\n", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| ")]
    return [[cell.strip() for cell in row.strip("|").split(" | ")] for row in rows[1:]]


def code(cell):
    found = re.search(r"`([^`]*)`", cell)
    if not found:
        raise ValueError(f"no `code` in {cell!r}")
    return found.group(1)


def printf_bytes(text):
    """What printf writes for text with \\n and \\xHH escapes (the rest as UTF-8)."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text.startswith("\\n", i):
            out += b"\n"
            i += 2
        elif text.startswith("\\x", i):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out += text[i].encode("utf-8")
            i += 1
    return bytes(out)


def main():
    readme, korvane = Path(sys.argv[1]), sys.argv[2]
    rows = table_rows(readme)
    if len(rows) < 5:
        print(f"FAILED: the README's table has {len(rows)} rows", file=sys.stderr)
        return 1
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for number, (rule, file_cell, read_cell, gives) in enumerate(rows, 1):
            data = printf_bytes(code(file_cell))
            if "UTF-16" in file_cell:
                data = data.decode("utf-8").encode("utf-16")  # with its byte-order mark
            path = Path(work) / f"row{number}.ini"
            path.write_bytes(data)
            words = shlex.split(code(read_cell))
            run = subprocess.run([korvane, words[0], str(path), *words[1:]], capture_output=True)
            if gives == "not found":
                ok = run.returncode == 1 and b"not found" in run.stderr
            else:
                ok = run.returncode == 0 and run.stdout == code(gives).encode("utf-8") + b"\n"
            if not ok:
                failures += 1
                print(f"FAILED: row {number} ({rule or 'as above'}): {read_cell} gave exit "
                      f"{run.returncode}, {run.stdout!r} {run.stderr!r}; the README says {gives}",
                      file=sys.stderr)
    print(f"{len(rows)} rows of the README's reading table checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
