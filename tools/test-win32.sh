#!/bin/sh
# Builds korvane.dll and its Windows tests with mingw-w64 and runs the tests under Wine, in a fresh,
# headless and quiet Wine prefix inside the build folder. Run tools/setup-win32.sh first.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/win32"
cd "$root"

# A fresh prefix each run: no state from an earlier run or from the user's own Wine.
export WINEPREFIX="$build/wine-prefix"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
mkdir -p "$build"

started_server=""
cleanup() {
  # Ends only the Wine server of this prefix.
  if [ -n "$started_server" ]; then wineserver -k >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT INT TERM

# One persistent Wine server for the whole run, so that each test program starts quickly.
mkdir -p "$WINEPREFIX"
wineserver -p
started_server=1
wineboot --init >/dev/null 2>&1

cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$(nproc 2>/dev/null || echo 2)"
ctest --preset win32 -j "$(nproc 2>/dev/null || echo 2)" "$@"
