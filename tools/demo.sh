#!/usr/bin/env bash
# Builds the library and runs the example host on a copy of the bundled sample file.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
cmake --preset linux >/dev/null
cmake --build build/linux --target korvane korvane_example_host -j "$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/sample.ini "$work/sample.ini"
echo "== examples/sample.ini, changed through libkorvane.so.6"
build/linux/korvane_example_host "$work/sample.ini"
echo "== the file afterwards"
cat "$work/sample.ini"
