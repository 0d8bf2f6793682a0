#!/bin/sh
# Installs what the Windows builds and their tests need: the mingw-w64 cross toolchains for 32-bit
# (i686, preset win32) and 64-bit (x86_64, preset win64) Windows, Wine with its 32-bit and 64-bit
# parts, and the GoogleTest sources. Does nothing when all of it is present already.
set -eu

packages="g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
wine wine32 wine64 googletest cmake"

missing=""
for package in $packages; do
  case "$package" in
    wine32) query="wine32:i386" ;;
    *) query="$package" ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$query" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# wine32 is an i386 package; the package lists are read afresh once the architecture is known.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq >/dev/null

install_list=""
for package in $missing; do
  case "$package" in
    wine32) install_list="$install_list wine32:i386" ;;
    *) install_list="$install_list $package" ;;
  esac
done
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $install_list >/dev/null
