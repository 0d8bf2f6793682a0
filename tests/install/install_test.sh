#!/usr/bin/env bash
# The installed Korvane as a user meets it.
#   install_test.sh install BUILD_DIR PREFIX   installs BUILD_DIR, then moves the tree to PREFIX,
#                                              so that nothing may depend on where it was installed
#   install_test.sh layout|find-package|pkg-config PREFIX LIBDIR VERSION [C_COMPILER]
set -euo pipefail
mode=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Runs a command quietly, showing its output only when it fails.
quiet() {
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    fail "$*"
  fi
  rm -f "$log"
}

if [ "$mode" = install ]; then
  rm -rf "$3" "$3.staged"
  quiet cmake --install "$2" --prefix "$3.staged"
  mv "$3.staged" "$3"
  exit 0
fi

prefix=$2 libdir=$2/$3 version=$4 cc=${5:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $mode in
  layout)
    for file in include/korvane.h "$3/cmake/korvane/korvane-config.cmake" \
        "$3/cmake/korvane/korvane-config-version.cmake" "$3/pkgconfig/korvane.pc"; do
      [ -f "$prefix/$file" ] || fail "$file is not installed"
    done
    [ -f "$libdir/libkorvane.so.$version" ] && [ ! -L "$libdir/libkorvane.so.$version" ] ||
      fail "libkorvane.so.$version is not installed as a file"
    [ "$(readlink "$libdir/libkorvane.so.6")" = "libkorvane.so.$version" ] ||
      fail "libkorvane.so.6 does not link to libkorvane.so.$version"
    [ "$(readlink "$libdir/libkorvane.so")" = libkorvane.so.6 ] ||
      fail "libkorvane.so does not link to libkorvane.so.6"
    # The command finds the library beside it, with no LD_LIBRARY_PATH.
    loaded=$(ldd "$prefix/bin/korvane" | awk '$1 == "libkorvane.so.6" { print $3 }')
    [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/libkorvane.so.6")" ] ||
      fail "bin/korvane does not load $libdir/libkorvane.so.6: $(ldd "$prefix/bin/korvane")"
    [ "$("$prefix/bin/korvane" --version)" = "korvane $version.0" ] || fail "korvane --version"
    "$prefix/bin/korvane" set "$work/a.ini" Installed command yes
    [ "$("$prefix/bin/korvane" get "$work/a.ini" Installed command)" = yes ] || fail "korvane get"
    # The manual page where man finds it, and the completion where bash-completion loads it from,
    # both working from there.
    [ -f "$prefix/share/man/man1/korvane.1" ] || fail "share/man/man1/korvane.1 is not installed"
    if command -v man >/dev/null; then
      MANPATH=$prefix/share/man man -w korvane >/dev/null || fail "man does not find korvane"
    fi
    bash "$here/../cli/manual_test.sh" "$prefix/share/man/man1/korvane.1" "$prefix/bin/korvane" \
      >/dev/null || [ $? -eq 77 ] || fail "the installed manual page"
    completion=$prefix/share/bash-completion/completions/korvane
    [ -f "$completion" ] || fail "share/bash-completion/completions/korvane is not installed"
    bash "$here/../cli/completion_test.sh" "$completion" "$prefix/bin/korvane" >/dev/null ||
      fail "the installed bash completion"
    ;;
  find-package)
    quiet cmake -S "$here/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_C_COMPILER="$cc"
    quiet cmake --build "$work/build"
    [ "$("$work/build/consumer" "$work/a.ini")" = yes ] || fail "the consumer did not run"
    ;;
  pkg-config)
    if ! command -v pkg-config >/dev/null; then
      echo "pkg-config is not installed (Debian package pkgconf): skipped"
      exit 77
    fi
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    [ "$(pkg-config --modversion korvane)" = "$version" ] || fail "pkg-config --modversion"
    # shellcheck disable=SC2046
    quiet "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/consumer/consumer.c" \
      -o "$work/consumer" $(pkg-config --cflags --libs korvane)
    [ "$(LD_LIBRARY_PATH=$libdir "$work/consumer" "$work/a.ini")" = yes ] ||
      fail "the consumer did not run"
    # The command docs/installing.md gives for a prefix the loader does not search, as written
    # there, builds a program that starts with no LD_LIBRARY_PATH and loads the library of this
    # prefix.
    readme=$here/../../docs/installing.md
    command=$(grep -E '^cc app\.c .*pkg-config --variable=libdir korvane' "$readme") ||
      fail "docs/installing.md shows no pkg-config command with a run-time search path"
    cp "$here/consumer/consumer.c" "$work/app.c"
    (cd "$work" && quiet sh -c "$cc ${command#cc }")
    unset LD_LIBRARY_PATH
    [ "$("$work/app" "$work/b.ini")" = yes ] ||
      fail "the pkg-config program of docs/installing.md did not run"
    loaded=$(ldd "$work/app" | awk '$1 == "libkorvane.so.6" { print $3 }')
    [ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/libkorvane.so.6")" ] ||
      fail "the pkg-config program of docs/installing.md does not load $libdir/libkorvane.so.6"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
