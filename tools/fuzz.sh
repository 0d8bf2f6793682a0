#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan + UBSan), runs the parser's and the editor's once over
# large generated inputs, then fuzzes each target for a bounded time from the committed seed corpus.
#   tools/fuzz.sh [SECONDS_PER_TARGET [SEED]]   (default 60 seconds, seed 1)
# With a fixed seed a run is repeatable up to its time limit; pass SEED=0 for a fresh random one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${1:-60}
seed=${2:-1}

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "== installing clang and its fuzzing runtime"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq clang libclang-rt-dev >/dev/null 2>&1 ||
    $sudo apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi

build=build/fuzz
CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# Inputs too large to commit or to mutate: run once each, in each target's own format. The parse
# target takes the file's bytes as they are (a UTF-16 file opens with its mark); the edit target
# takes a four-byte change first, here each kind of change to section "S", entry "a".
large="$build/large"
rm -rf "$large" && mkdir -p "$large/parse_fuzzer" "$large/edit_fuzzer"
python3 - "$large" <<'PY'
import sys, os
out = sys.argv[1]
files = {
    "long-line": b"[S]\na=" + b"v" * (10 * 1024 * 1024) + b"\n",
    "many-sections": b"".join(b"[S%d]\nk=%d\n" % (i, i) for i in range(50000)) + b"[S]\na=1\n"
                     + b"".join(b"[S%d]\nk=%d\n" % (i, i) for i in range(50000, 100000)),
    "no-final-newline": b"[S]\r\na=1\rb=2\n\rc=3",
    "utf16le-broken": b"\xff\xfe" + "[S]\r\na=1\r\n".encode("utf-16-le") + b"\x00\xd8\x41",
    "utf16be": b"\xfe\xff" + "[S]\r\na=1\r\n".encode("utf-16-be"),
}
# Change kind, then indexes into the edit target's tables of names, entries and values.
changes = {"set": b"\0\1\0\2", "remove-entry": b"\1\1\0\0", "remove-section": b"\2\1\0\0"}
for name, data in files.items():
    with open(os.path.join(out, "parse_fuzzer", name), "wb") as f:
        f.write(data)
    for change, header in changes.items():
        with open(os.path.join(out, "edit_fuzzer", name + "." + change), "wb") as f:
            f.write(header + data)
PY
# Runs a fuzz target with the given arguments; on a fault, shows the report and fails.
run() {
  local target=$1
  shift
  local log="$build/$target.log"
  if ! "$build/$target" -artifact_prefix="$build/$target-" -rss_limit_mb=4096 "$@" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$target found a fault (inputs saved as $build/$target-*)"
    exit 1
  fi
  grep -E "^stat::(number_of_executed_units|new_units_added)|^Executed " "$log" || true
}

for target in parse_fuzzer edit_fuzzer; do
  echo "== $target: large inputs"
  run "$target" "$large/$target"/*
done

for target in parse_fuzzer edit_fuzzer record_fuzzer lease_fuzzer; do
  corpus="$build/corpus-$target"
  rm -rf "$corpus" && mkdir -p "$corpus"
  cp fuzz/corpus/"${target%_fuzzer}"/* "$corpus"/
  echo "== $target: ${seconds}s"
  run "$target" -seed="$seed" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -print_final_stats=1 "$corpus"
done
