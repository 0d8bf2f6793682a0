#!/usr/bin/env bash
# The Python package as a user meets it: installed from this source folder with
# `pip install --no-build-isolation .` into a throwaway environment, then its tests (python/tests)
# run with pytest from outside the source folder and with no KORVANE_LIBRARY. Two more installs:
# the same command in an environment with setuptools but not wheel, and pip's isolated build, whose
# build dependencies come from Debian's wheels (no network). The type hints are checked as a host
# meets them (python/tests/typed_use.py) with Debian's mypy. Installs python3 with pytest,
# setuptools, pip, wheel, venv and mypy through apt-get when they are missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
wheels=/usr/share/python-wheels

# The python3 on PATH when it has what the test needs (it may be another installation than
# Debian's), otherwise Debian's, installing its packages when missing.
usable() {
  [ -x "$1" ] && "$1" -c 'import ensurepip, pip, pytest, setuptools, venv, wheel' 2>/dev/null
}
python=""
for candidate in "$(command -v python3 || true)" /usr/bin/python3; do
  if [ -n "$candidate" ] && usable "$candidate"; then python=$candidate; break; fi
done
missing=""
[ -n "$python" ] ||
  missing="python3 python3-pytest python3-setuptools python3-pip python3-wheel python3-venv"
ls "$wheels"/setuptools-*.whl >/dev/null 2>&1 || missing="$missing python3-setuptools-whl"
ls "$wheels"/wheel-*.whl >/dev/null 2>&1 || missing="$missing python3-wheel-whl"
/usr/bin/python3 -c 'import mypy' 2>/dev/null || missing="$missing python3-mypy"
if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  # shellcheck disable=SC2086
  $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
  [ -n "$python" ] || python=/usr/bin/python3
fi
echo "python: $python ($("$python" --version 2>&1))"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PIP_NO_CACHE_DIR=1
unset KORVANE_LIBRARY

# Runs a command quietly, showing its output only when it fails.
quiet() {
  if ! "$@" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    echo "FAILED: $*" >&2
    exit 1
  fi
}

# The environment sees the interpreter's own packages (pytest, setuptools, pip), and the
# package goes into it alone.
quiet "$python" -m venv --system-site-packages --without-pip "$work/venv"
venv_python=$work/venv/bin/python
cd "$work"
quiet "$venv_python" -m pip install --no-build-isolation --no-index "$root"

cp -R "$root/python/tests" "$work/tests"
cd "$work/tests"
status=0
"$venv_python" -m pytest -p no:cacheprovider -q -rfEs || status=$?
if [ "$status" -eq 5 ]; then
  echo "FAILED: pytest found no tests in python/tests" >&2
  exit 1
fi
[ "$status" -eq 0 ] || exit "$status"

# mypy of Debian's python3 reads the package installed in the environment.
quiet /usr/bin/python3 -m mypy --strict --no-incremental --cache-dir "$work/mypy" \
  --python-executable "$venv_python" "$work/tests/typed_use.py"
echo "the type hints hold as a host meets them"

# setuptools before 70.1 needs the wheel package to make a wheel; where it is missing the
# package's build backend makes the wheel itself.
quiet "$python" -m venv "$work/plain"
quiet "$work/plain/bin/python" -m pip install --no-index --find-links "$wheels" setuptools
if "$work/plain/bin/python" -c 'import wheel' 2>/dev/null; then
  echo "FAILED: the environment without wheel has it" >&2
  exit 1
fi
quiet "$work/plain/bin/python" -m pip install --no-build-isolation --no-index "$root"
check_installed() {
  "$1" - "$2" "$work/$3.ini" <<'PYTHON'
import sys
import korvane
assert korvane.library_path.startswith(sys.argv[1]), korvane.library_path
profile = korvane.Profile(sys.argv[2])
profile.set("Built", "by", "pip")
assert profile.get("Built", "by") == "pip"
PYTHON
}
check_installed "$work/plain/bin/python" "$work/plain" plain
echo "the package built with setuptools alone (no wheel) works"

# A plain `pip install .`: pip builds in an environment of its own, with the build dependencies
# that pyproject.toml declares, here from the local wheels.
cd "$work"
quiet "$python" -m venv "$work/isolated"
quiet "$work/isolated/bin/python" -m pip install --no-index --find-links "$wheels" "$root"
check_installed "$work/isolated/bin/python" "$work/isolated" isolated
echo "the package built in pip's isolated build environment works"
