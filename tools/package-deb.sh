#!/usr/bin/env bash
# Builds the Debian packages from this source folder with debhelper (debian/): libkorvane6 (the
# library, by its SONAME, with a symbols file), libkorvane-dev (header, CMake package,
# pkg-config), korvane (the command, its manual page and bash completion) and python3-korvane
# (the module, over libkorvane6), then checks them with lintian. Installs what the build needs
# with apt-get when it is missing (sudo unless run as root).
#   tools/package-deb.sh [OUTPUT_FOLDER]      default: build/deb
# The packages, their .buildinfo and .changes and lintian's report (lintian.txt) go to
# OUTPUT_FOLDER; the build itself runs on a copy of the tree in a temporary folder. Exits with 1
# when the build fails or lintian reports an error or a warning.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/build/deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)

bash "$root/tools/apt-install-missing.sh" debhelper dh-python dpkg-dev cmake g++ python3 lintian

# The package's version is the project's.
version=$(sed -n 's/^project(korvane VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
packaged=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
if [ "$packaged" != "$version" ]; then
  echo "package-deb: debian/changelog is at $packaged, the project at $version:" \
    "add an entry for $version at its top" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source=$work/korvane-$version
mkdir "$source"
# The build works on the files of the tree as git knows them (with uncommitted changes, without
# build output), or on every file but build/ outside git.
tree_files() {
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z --cached --others --exclude-standard
  else
    (cd "$root" && find . -path ./build -prune -o -path ./.git -prune -o ! -type d -print0)
  fi
}
tree_files | (cd "$root" && tar --null --ignore-failed-read -T - -cf -) | tar -C "$source" -xf -

echo "package-deb: building korvane $version"
# The tests run on the source tree (tools/test.sh); the build takes every core unless told.
options=${DEB_BUILD_OPTIONS:-}
case " $options " in *" parallel="*) ;; *) options="$options parallel=$(nproc)" ;; esac
export DEB_BUILD_OPTIONS="nocheck $options"
if ! (cd "$source" && dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log" >&2
  echo "package-deb: dpkg-buildpackage failed" >&2
  exit 1
fi
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes
cp "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$out"/
cp "$work"/*.ddeb "$out"/ 2>/dev/null || true
cp "$work/build.log" "$out/build.log"

# lintian's findings on the packages, each explained where it stays (debian/*.lintian-overrides).
changes=$(ls "$out"/*.changes)
status=0
lintian --fail-on error,warning --display-info "$changes" >"$work/lintian.raw" 2>&1 || status=$?
grep -v '^running with root privileges is not recommended' "$work/lintian.raw" >"$out/lintian.txt" ||
  true
if [ -s "$out/lintian.txt" ]; then cat "$out/lintian.txt"; else echo "lintian: no findings"; fi
if [ "$status" -ne 0 ]; then
  echo "package-deb: lintian reports errors or warnings (above)" >&2
  exit 1
fi
ls -1 "$out"/*.deb
