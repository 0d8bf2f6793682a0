#!/usr/bin/env bash
# Builds the library and the korvane command, and runs a short session of the command on a copy of
# the bundled sample file.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
cmake --preset linux >/dev/null
cmake --build build/linux --target korvane korvane_command -j "$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/sample.ini "$work/sample.ini"
cd "$work"

# Shows each command as typed, what it printed, and its exit status when it is not 0.
korvane() {
  echo "\$ korvane $*"
  local status=0
  "$root/build/linux/korvane" "$@" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then echo "(exit status $status)"; fi
}

echo "== the korvane command on a copy of examples/sample.ini, through libkorvane.so.6"
korvane get sample.ini General Title
korvane list sample.ini Window
korvane set sample.ini Window Width 1280
korvane get sample.ini Window Width
korvane get sample.ini Window Depth
korvane get --default 24 sample.ini Window Depth
korvane delete sample.ini Window Maximized
korvane list sample.ini Window
korvane create-section sample.ini Export
korvane set sample.ini Export Format png
korvane delete-section sample.ini Plugins
korvane list sample.ini Plugins
korvane list sample.ini
korvane set missing/sample.ini Window Width 1280
echo "== sample.ini afterwards"
cat sample.ini
