#!/usr/bin/env bash
# The packages as a user meets them. The Debian packages that tools/package-deb.sh builds are
# installed with `apt-get install ./*.deb`; the command, its manual page and completion, a program
# built with pkg-config and one built with CMake against the installed files, and `import korvane`
# of the system's python3 are checked; then the packages are purged, and neither a package nor a
# file of theirs may be left (dpkg's lists and the file tree before and after). Then the wheel that
# `pip wheel --no-build-isolation --no-deps .` builds without network is installed from its file
# into a fresh virtual environment and used there.
# Needs root or sudo for apt-get. Packages installed on failure are purged all the same.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
export PIP_NO_CACHE_DIR=1
unset KORVANE_LIBRARY
ours="libkorvane6 libkorvane-dev korvane python3-korvane"
apt_get() { $sudo apt-get -o DPkg::Lock::Timeout=300 -y -qq --no-install-recommends "$@"; }

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Every package dpkg knows in any state (config-files included), one per line.
known_packages() {
  dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' |
    awk '$1 != "un" { sub(/:.*/, "", $2); print $2 }' | sort -u
}
# The file tree a package may touch, without the folders that change on their own.
file_tree() {
  find /usr /etc /opt /var/lib/dpkg/info -xdev -not -path '/etc/ld.so.cache' 2>/dev/null | sort
}

# What the checks and the wheel's build need.
bash "$root/tools/apt-install-missing.sh" python3-venv python3-setuptools python3-pip pkgconf cmake g++

for package in $ours; do
  if known_packages | grep -qx "$package"; then
    fail "$package is installed already; this test installs and purges it, so remove it first"
  fi
done

work=$(mktemp -d)
chmod 755 "$work"  # apt reads the local packages as its own unprivileged user
added=""
cleanup() {
  if [ -n "$added" ]; then
    # shellcheck disable=SC2086
    apt_get purge $added >/dev/null 2>&1 || echo "could not purge:" $added >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

bash "$root/tools/package-deb.sh" "$work/deb" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log" >&2; fail "tools/package-deb.sh"; }
grep -v '^/' "$work/package.log" || true
debs=""
for package in $ours; do
  deb=$(ls "$work/deb/${package}"_*.deb)
  debs="$debs $deb"
done

known_packages >"$work/packages.before"
file_tree >"$work/files.before"
# shellcheck disable=SC2086
if ! apt_get install $debs >"$work/apt.log" 2>&1; then
  cat "$work/apt.log" >&2
  added=$(known_packages | comm -13 "$work/packages.before" -)
  fail "apt-get install ./*.deb"
fi
added=$(known_packages | comm -13 "$work/packages.before" -)
for package in $ours; do
  grep -qx "$package" <<<"$added" || fail "apt-get did not install $package"
done
# shellcheck disable=SC2086
dpkg -L $ours | grep -vx "/\." | sort -u >"$work/owned"
echo "installed: $ours ($(wc -l <"$work/owned") paths)"

# Each package says it is under the Expat (MIT) licence.
for package in $ours; do
  grep -qx "License: Expat" "/usr/share/doc/$package/copyright" ||
    fail "$package: /usr/share/doc/$package/copyright does not name the Expat licence"
done

# The command, from PATH, on the library the system's loader finds.
version=$(sed -n 's/^project(korvane VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ "$(command -v korvane)" = /usr/bin/korvane ] || fail "korvane is not /usr/bin/korvane"
[ "$(korvane --version)" = "korvane $version.0" ] || fail "korvane --version: $(korvane --version)"
ldd /usr/bin/korvane | grep -qE "libkorvane.so.6 => (/usr)?/lib/" ||
  fail "korvane does not load the installed library: $(ldd /usr/bin/korvane)"
korvane set "$work/app.ini" Window Width 1280
[ "$(korvane get "$work/app.ini" Window Width)" = 1280 ] || fail "korvane get after set"

# The manual page, where dpkg installs manual pages at all (some images drop them).
page=/usr/share/man/man1/korvane.1.gz
if grep -qs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  grep -qx "$page" "$work/owned" || fail "the korvane package holds no $page"
  echo "manual page: in the package (dpkg here is set to leave manual pages out)"
else
  [ -f "$page" ] || fail "$page is not installed"
  if command -v man >/dev/null; then
    [ "$(man -w korvane)" = "$page" ] || fail "man -w korvane: $(man -w korvane)"
    MANWIDTH=100 man korvane 2>/dev/null | grep -q "^REFUSALS" || fail "man korvane"
  fi
fi
completion=/usr/share/bash-completion/completions/korvane
bash -c "source $completion && complete -p korvane" >/dev/null || fail "the bash completion"

# A program built against the installed header and library, through pkg-config and CMake,
# each run without a search path of its own.
consumer=$root/tests/install/consumer
[ "$(pkg-config --modversion korvane)" = "$version" ] || fail "pkg-config --modversion korvane"
# shellcheck disable=SC2046
cc -Wall -Werror "$consumer/consumer.c" $(pkg-config --cflags --libs korvane) -o "$work/pc-app"
[ "$("$work/pc-app" "$work/pc.ini")" = yes ] || fail "the pkg-config program"
if ! { cmake -S "$consumer" -B "$work/cmake-app" && cmake --build "$work/cmake-app"; } \
  >"$work/cmake.log" 2>&1; then
  cat "$work/cmake.log" >&2
  fail "the CMake program"
fi
[ "$("$work/cmake-app/consumer" "$work/cmake.ini")" = yes ] || fail "the CMake program's run"
grep -q "/usr/lib/.*/cmake/korvane" "$work/cmake-app/CMakeCache.txt" ||
  fail "CMake did not take the installed package"
echo "pkg-config and CMake programs built against the installed files run"

# The module of python3-korvane, over the library of libkorvane6.
(cd "$work" && /usr/bin/python3 - "$work/py.ini" "$version") <<'PYTHON' || fail "import korvane"
import sys
from importlib import metadata
import korvane
assert korvane.__file__.startswith("/usr/lib/python3/dist-packages/"), korvane.__file__
assert korvane.library_path == "libkorvane.so.6", korvane.library_path
assert korvane.__version__ == sys.argv[2] == metadata.version("korvane"), korvane.__version__
profile = korvane.Profile(sys.argv[1])
profile.set("Built", "by", "apt")
assert profile.get("Built", "by") == "apt"
PYTHON
echo "import korvane: the system's python3 takes the installed module and library"

# shellcheck disable=SC2086
apt_get purge $added >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get purge"; }
left=$(known_packages | comm -13 "$work/packages.before" -)
added=$left
[ -z "$left" ] || fail "packages left after the purge: $left"
file_tree >"$work/files.after"
comm -13 "$work/files.before" "$work/files.after" >"$work/files.new"
[ ! -s "$work/files.new" ] || fail "files left after the purge: $(head -20 "$work/files.new")"
while read -r path; do
  if [ -e "$path" ] && ! grep -qxF "$path" "$work/files.before"; then
    fail "$path is left after the purge"
  fi
done <"$work/owned"
if /sbin/ldconfig -p | grep -q libkorvane; then fail "the loader's cache still lists libkorvane"; fi
echo "purged: no package and no file left"

# The wheel, built without network, installed from its file into a fresh environment.
(cd "$root" && python3 -m pip wheel --no-build-isolation --no-deps --no-index -w "$work/wheel" .) \
  >"$work/wheel.log" 2>&1 || { cat "$work/wheel.log" >&2; fail "pip wheel"; }
wheel=$(ls "$work/wheel/korvane-$version"-*.whl)
case $wheel in
  *-linux_*.whl) ;;
  *) fail "the wheel is not for this platform: $wheel" ;;
esac
python3 -m venv "$work/fresh"
"$work/fresh/bin/python" -m pip install --no-index "$wheel" >"$work/wheel.log" 2>&1 ||
  { cat "$work/wheel.log" >&2; fail "pip install of the wheel"; }
(cd "$work" && "$work/fresh/bin/python" - "$work/fresh" "$work/wheel.ini") <<'PYTHON' ||
import sys
from importlib import metadata
import korvane
assert korvane.library_path.startswith(sys.argv[1]), korvane.library_path
# The licence, in the metadata and as a file of the distribution.
assert metadata.metadata("korvane")["License"] == "MIT", metadata.metadata("korvane")["License"]
assert "License :: OSI Approved :: MIT License" in metadata.metadata("korvane").get_all("Classifier")
licence = [f for f in metadata.files("korvane") if f.name == "LICENSE"]
assert licence and "MIT License" in licence[0].read_text(), licence
profile = korvane.Profile(sys.argv[2])
profile.set("Built", "by", "wheel")
assert profile.get("Built", "by") == "wheel"
PYTHON
  fail "the wheel's package in a fresh environment"
echo "the wheel $(basename "$wheel") installs from its file into a fresh environment and works"
