#!/usr/bin/env bash
# Runs every test: the Linux build, the same suite under the sanitizers, and the Windows DLL under
# Wine. Installs what the Windows build needs (mingw-w64, Wine) when it is missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)

run_linux() {
  local preset=$1
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
  ctest --preset "$preset" -j "$jobs"
}

run_linux linux
run_linux linux-asan
TSAN_OPTIONS=halt_on_error=1 run_linux linux-tsan

echo "== win32"
bash tools/setup-win32.sh
bash tools/test-win32.sh
