#!/usr/bin/env bash
# Builds the benchmarks and runs the whole comparison in one go: Korvane, the floors and the peer
# libraries on Linux, and korvane.dll over the Windows store under Wine; then prints the table of
# ratios (tools/bench_table.py). Installs what it needs with apt-get when it is missing: Google
# Benchmark, the peers' -dev packages (for the benchmarks only), mingw-w64 and Wine.
#
#   tools/bench.sh [--quick] [--no-win32]
#
# --quick     short runs (a smoke test of the whole chain, figures not to be quoted)
# --no-win32  Linux only
# Results: build/bench/results/*.json and build/bench/results/table.md.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

min_time=0.25
repetitions=3
win32=1
for arg in "$@"; do
  case "$arg" in
    --quick) min_time=0.02; repetitions=1 ;;
    --no-win32) win32="" ;;
    *) echo "usage: tools/bench.sh [--quick] [--no-win32]" >&2; exit 2 ;;
  esac
done
jobs=$(nproc 2>/dev/null || echo 2)

packages="libbenchmark-dev libinih-dev libsimpleini-dev libglib2.0-dev pkg-config cmake g++"
missing=""
for package in $packages; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $package"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -qq >/dev/null
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

results="$root/build/bench/results"
echo "== building (build/bench)"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs" >/dev/null
rm -rf "$results" "$root/build/bench/data"
mkdir -p "$results" "$root/build/bench/data"
program="$root/build/bench/bench/korvane_bench"
data="--data=$root/build/bench/data"

echo "== Linux: Korvane, floors, peers"
# Repetitions in random order, so that a drift of the machine's speed spreads over every system;
# the table takes each median.
"$program" "$data" --benchmark_min_time="$min_time" \
  --benchmark_filter='^(read|list|change|change_paired|first_read|mix|threads|parse)/' \
  --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
  --benchmark_out="$results/linux.json" --benchmark_out_format=json
# Memory with glibc's thread caches and fast bins off, so that every block a loaded file holds
# shows in the heap figures.
GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0 \
  "$program" "$data" --benchmark_filter='^memory/' \
  --benchmark_out="$results/memory.json" --benchmark_out_format=json

if [ -n "$win32" ]; then
  echo "== Windows: korvane.dll over the Windows store, under Wine (build/bench-win32)"
  bash tools/setup-win32.sh
  build="$root/build/bench-win32"
  cmake --preset bench-win32 >/dev/null
  cmake --build --preset bench-win32 -j "$jobs" >/dev/null
  # A fresh, headless prefix and one Wine server for the run.
  export WINEPREFIX="$build/wine-prefix" WINEARCH=win32 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  unset DISPLAY WAYLAND_DISPLAY
  rm -rf "$WINEPREFIX" "$build/data"
  mkdir -p "$WINEPREFIX" "$build/data"
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  wineserver -p
  wineboot --init >/dev/null 2>&1
  # The same disk as the Linux run: Wine's drive Z: is the root folder.
  wine "$build/korvane_bench.exe" "--data=$(winepath -w "$build/data")" \
    --benchmark_min_time="$min_time" --benchmark_out="$(winepath -w "$results/win32.json")"
fi

echo "== table"
python3 tools/bench_table.py "$results"/*.json | tee "$results/table.md"
