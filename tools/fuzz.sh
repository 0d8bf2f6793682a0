#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan + UBSan), runs each once over large generated inputs,
# then fuzzes each for a bounded time from the committed seed corpus.
#   tools/fuzz.sh [SECONDS_PER_TARGET [SEED]]   (default 60 seconds, seed 1)
# With a fixed seed a run is repeatable up to its time limit; pass SEED=0 for a fresh random one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${1:-60}
seed=${2:-1}

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "== installing clang and its fuzzing runtime"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq clang libclang-rt-dev >/dev/null 2>&1 || apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi

build=build/fuzz
CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# Inputs too large to commit or to mutate: run once each.
large="$build/large"
rm -rf "$large" && mkdir -p "$large"
python3 - "$large" <<'PY'
import sys, os
out = sys.argv[1]
def put(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
put("long-line", b"\0\0\0\0[S]\na=" + b"v" * (10 * 1024 * 1024) + b"\n")
put("many-sections", b"\0\0\0\0" + b"".join(b"[S%d]\nk=%d\n" % (i, i) for i in range(100000)))
put("no-final-newline", b"\0\0\0\0" + b"[S]\r\na=1\rb=2\n\rc=3")
put("utf16le-broken", b"\0\0\0\0\xff\xfe" + "[S]\r\na=1\r\n".encode("utf-16-le") + b"\x00\xd8\x41")
put("utf16be", b"\0\0\0\0\xfe\xff" + "[S]\r\na=1\r\n".encode("utf-16-be"))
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
  run "$target" "$large"/*
done

for target in parse_fuzzer edit_fuzzer; do
  corpus="$build/corpus-$target"
  rm -rf "$corpus" && mkdir -p "$corpus"
  cp fuzz/corpus/"${target%_fuzzer}"/* "$corpus"/
  echo "== $target: ${seconds}s"
  run "$target" -seed="$seed" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -print_final_stats=1 "$corpus"
done
