#!/bin/sh
# Builds korvane.dll and its Windows tests with mingw-w64 and runs the tests under Wine, in a fresh,
# headless and quiet Wine prefix inside the build folder. Run tools/setup-win32.sh first.
#
#   tools/test-win32.sh [--preset win64] [ctest arguments]
#
# The preset is win32 (build/win32, the main 32-bit DLL, under 32-bit Wine) unless win64 is asked
# for (build/win64, the 64-bit DLL, under 64-bit Wine); tools/test-win64.sh asks for it.
set -eu

preset=win32
if [ "${1-}" = "--preset" ] && [ $# -ge 2 ]; then
  preset=$2
  shift 2
fi
case "$preset" in
  win32|win64) ;;
  *) echo "usage: $0 [--preset win32|win64] [ctest arguments]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/$preset"
cd "$root"

# A fresh prefix each run: no state from an earlier run or from the user's own Wine.
export WINEPREFIX="$build/wine-prefix"
export WINEARCH="$preset"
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

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc 2>/dev/null || echo 2)"
# Under a parallel load Wine now and then fails to start a test program at all ("ShellExecuteEx
# failed: Internal error"), before any of the program runs: a fault of the emulator, not of a
# test. A failed test is therefore run once more, and ctest shows both runs.
echo "$preset: a test that fails is run once more (Wine sometimes fails to start a program)"
ctest --preset "$preset" -j "$(nproc 2>/dev/null || echo 2)" --repeat until-pass:2 "$@"
