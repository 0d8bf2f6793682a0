#!/usr/bin/env bash
# Runs every test: the Linux build, the Python package, the Debian packages (installed, used and
# purged again) and the wheel, the example host under valgrind, the same suite under the
# sanitizers, the fuzz targets for a bounded time, the 32-bit and the 64-bit Windows DLL under
# Wine, and the conformance suite on both. Installs what the tests need (python3, pkg-config, acl,
# attr, FUSE drivers, mingw-w64, Wine, debhelper and lintian) when it is missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)

# The tests of the korvane command, the examples and the installed package use python3 and
# pkg-config and render the manual page with groff; those of what a change keeps use acl and attr,
# the example host runs under valgrind, and the power-loss tests on a real ext4 disk (as root)
# use mkfs.ext4. Install whichever is missing.
missing=""
command -v valgrind >/dev/null || missing="$missing valgrind"
command -v python3 >/dev/null || missing="$missing python3"
command -v pkg-config >/dev/null || missing="$missing pkgconf"
command -v groff >/dev/null || missing="$missing groff-base"
command -v setfacl >/dev/null || missing="$missing acl"
command -v setfattr >/dev/null || missing="$missing attr"
if [ "$(id -u)" -eq 0 ] && ! PATH="$PATH:/usr/sbin:/sbin" command -v mkfs.ext4 >/dev/null; then
  missing="$missing e2fsprogs"
fi
# The tests on FAT and exFAT images and FUSE mounts (as root, where /dev/fuse is present) use their
# Debian drivers and the tools that make the images.
if [ "$(id -u)" -eq 0 ] && [ -e /dev/fuse ]; then
  sbin="$PATH:/usr/sbin:/sbin"
  PATH="$sbin" command -v mkfs.exfat >/dev/null || missing="$missing exfatprogs"
  PATH="$sbin" command -v mount.exfat-fuse >/dev/null || missing="$missing exfat-fuse"
  PATH="$sbin" command -v mkfs.vfat >/dev/null || missing="$missing dosfstools"
  command -v fusefat >/dev/null || missing="$missing fusefat"
  command -v bindfs >/dev/null || missing="$missing bindfs"
  PATH="$sbin" command -v losetup >/dev/null || missing="$missing mount"
fi
if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  # shellcheck disable=SC2086
  $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

# Why each skipped test was skipped, in its own words (ctest shows only that it was): GoogleTest's
# "Skipped" and its message, and the scripts' "NAME: skipped: reason" lines.
skip_reasons() {
  awk '/^\[ RUN      \]/ { test = $4 }
       /: Skipped$/ { if ((getline reason) > 0) print "skipped: " test ": " reason }
       / skipped: / && !/^\[/ { print "skipped: " $0 }' "build/$1/Testing/Temporary/LastTest.log"
}

run_linux() {
  local preset=$1
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
  ctest --preset "$preset" -j "$jobs"
  skip_reasons "$preset"
}

run_linux linux
echo "== linux-heavy: files of gigabytes, one test at a time"
ctest --preset linux-heavy

echo "== python package"
bash tools/test-python.sh

echo "== Debian packages and the wheel"
bash tools/test-package.sh

echo "== valgrind: the example host on a copy of the sample"
work=$(mktemp -d)
cp examples/sample.ini "$work/sample.ini"
valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
  build/linux/korvane_example_host "$work/sample.ini" >/dev/null
rm -rf "$work"
echo "valgrind: no errors"

run_linux linux-asan
TSAN_OPTIONS=halt_on_error=1 run_linux linux-tsan

echo "== fuzzing (ASan + UBSan)"
bash tools/fuzz.sh 30

# The two Windows builds are built and tested side by side, each in its own Wine prefix, and their
# logs shown one after the other.
echo "== win32 and win64"
bash tools/setup-win32.sh
logs=$(mktemp -d)
sh tools/test-win32.sh >"$logs/win32" 2>&1 & win32=$!
sh tools/test-win64.sh >"$logs/win64" 2>&1 & win64=$!
failed=""
wait "$win32" || failed="$failed win32"
wait "$win64" || failed="$failed win64"
for preset in win32 win64; do
  echo "== $preset"
  cat "$logs/$preset"
done
rm -rf "$logs"
if [ -n "$failed" ]; then
  echo "failed:$failed" >&2
  exit 1
fi
echo "== conformance"; python3 tools/conformance/driver.py --windows win32,win64
