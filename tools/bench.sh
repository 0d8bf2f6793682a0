#!/usr/bin/env bash
# Builds the benchmarks and runs the whole comparison in one go: Korvane, the floors and the peer
# libraries on Linux, and korvane.dll over the Windows store under Wine; then prints the table of
# ratios (tools/bench_table.py), headed by the commit it measured. Installs what it needs with
# apt-get when it is missing: Google Benchmark, the peers' -dev packages (for the benchmarks only),
# mingw-w64 and Wine.
#
#   tools/bench.sh [--quick] [--no-win32]
#
# --quick     short runs, one repetition (a check of the whole chain and of every answer; figures
#             not to be quoted)
# --no-win32  Linux only
# Results: build/bench/results/*.json and build/bench/results/table.md, which a whole run of a clean
# tree also writes into bench/README.md and docs/performance.md (tools/bench_pages.py). Fails when
# any repetition of any benchmark gave a wrong answer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
started=$(date +%s)

min_time=0.25
repetitions=3
quick=""
win32=1
for arg in "$@"; do
  case "$arg" in
    --quick) min_time=0.02; repetitions=1; quick="--quick" ;;
    --no-win32) win32="" ;;
    *) echo "usage: tools/bench.sh [--quick] [--no-win32]" >&2; exit 2 ;;
  esac
done
jobs=$(nproc 2>/dev/null || echo 2)
jobs=$((jobs > 6 ? 6 : jobs))

packages="libbenchmark-dev libinih-dev libsimpleini-dev libglib2.0-dev pkg-config cmake g++"
# shellcheck disable=SC2086
bash tools/apt-install-missing.sh $packages

# The commit the figures are of; a tree with changes is said to have them.
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
dirty=false
if [ "$commit" != unknown ] && [ -n "$(git status --porcelain 2>/dev/null)" ]; then dirty=true; fi

results="$root/build/bench/results"
echo "== building (build/bench) at $commit$([ "$dirty" = true ] && echo ', with uncommitted changes')"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs" >/dev/null
rm -rf "$results" "$root/build/bench/data"
mkdir -p "$results" "$root/build/bench/data"
program="$root/build/bench/bench/korvane_bench"
data="--data=$root/build/bench/data"

echo "== Linux: Korvane, floors, peers"
# Repetitions in random order, so that a drift of the machine's speed spreads over every system;
# the table takes each median.
"$program" "$data" $quick --benchmark_min_time="$min_time" \
  --benchmark_filter='^(read|after_change|after_replaced|list|change|change_paired|theirs|first_read|first_old|replaced|mix|threads|parse|many_first|many_cached)/' \
  --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
  --benchmark_out="$results/linux.json" --benchmark_out_format=json
# Memory with glibc's thread caches and fast bins off, so that every block a loaded file holds
# shows in the heap figures. One run: these are counts of bytes, not timings; the cache's memory
# after many files is measured once per process, since the cache keeps what it read.
GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0 \
  "$program" "$data" $quick --benchmark_filter='^(memory|cache_memory)/' \
  --benchmark_out="$results/memory.json" --benchmark_out_format=json

# A read of a sparse file of 4 GiB against reading its bytes, with the peak memory it adds: on its
# own, so that no other benchmark's memory counts in that peak.
"$program" "$data" $quick --benchmark_filter='^sparse_read/' \
  --benchmark_out="$results/sparse.json" --benchmark_out_format=json

wine_version=""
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
  # The same disk as the Linux run: Wine's drive Z: is the root folder. Repetitions in turn (the
  # portable harness does not interleave them).
  wine "$build/korvane_bench.exe" "--data=$(winepath -w "$build/data")" $quick \
    --benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions" \
    --benchmark_out="$(winepath -w "$results/win32.json")"
  rm -rf "$build/data"
  wine_version=$(wine --version 2>/dev/null | sed 's/^wine-//')
fi
rm -rf "$root/build/bench/data"

echo "== table"
version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null | sed 's/-[^-]*$//' || true; }
options="${*:+ $*}"
python3 - "$results/run.json" <<PY
import json, sys
versions = {"g++": "$(g++ -dumpfullversion 2>/dev/null)",
            "Google Benchmark": "$(version libbenchmark-dev)", "inih": "$(version libinih-dev)",
            "SimpleIni": "$(version libsimpleini-dev)", "GLib": "$(version libglib2.0-dev)"}
if "$win32":
    versions["Wine"] = "$wine_version"
    versions["mingw-w64 g++"] = "$(version g++-mingw-w64-i686)"
run = {"command": "tools/bench.sh$options", "commit": "$commit", "dirty": $([ "$dirty" = true ] && echo True || echo False),
       "date": "$(date -u +'%-d %B %Y, %H:%M UTC')", "seconds": $(( $(date +%s) - started )),
       "versions": {k: v for k, v in versions.items() if v}}
json.dump(run, open(sys.argv[1], "w"), indent=2)
PY
python3 tools/bench_table.py --run="$results/run.json" "$results"/linux.json "$results"/memory.json \
  "$results"/sparse.json \
  $([ -n "$win32" ] && echo "$results/win32.json") | tee "$results/table.md"
# The pages show the figures of a whole run of a commit: not those of --quick, nor of a tree with
# uncommitted changes (bench_pages.py says so and leaves them).
if [ -z "$quick" ]; then
  python3 tools/bench_pages.py "$results/table.md" "$results/run.json"
fi
