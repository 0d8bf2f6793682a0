"""The package's build backend: setuptools', with two additions.

- CMake is asked for from the package index only when no cmake is installed, so that a build uses
  the system's CMake wherever there is one.
- setuptools before 70.1 makes wheels (and their metadata) with the separate `wheel` package. Where
  neither has it, as in many an interpreter that has setuptools alone, this backend writes the
  wheel itself from what setuptools builds, so `pip install --no-build-isolation .` needs
  setuptools and nothing else.
"""
import base64
import hashlib
import importlib.util
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile
from pathlib import Path

from setuptools import build_meta as _setuptools
from setuptools.build_meta import *  # noqa: F401,F403 (every hook not redefined here)

ROOT = Path(__file__).resolve().parents[2]


def _cmake():
    return [] if shutil.which("cmake") else ["cmake>=3.20"]


def get_requires_for_build_wheel(config_settings=None):
    return _setuptools.get_requires_for_build_wheel(config_settings) + _cmake()


def get_requires_for_build_editable(config_settings=None):
    return _setuptools.get_requires_for_build_editable(config_settings) + _cmake()


def _has_bdist_wheel():
    try:
        return (importlib.util.find_spec("setuptools.command.bdist_wheel") is not None
                or importlib.util.find_spec("wheel.bdist_wheel") is not None)
    except ImportError:
        return False


def _digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _own_wheel(wheel_directory):
    """Builds the package with setup.py (which compiles the library into it) and writes the wheel:
    the package, and a .dist-info with the metadata setuptools made, the licence, WHEEL and
    RECORD."""
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        subprocess.run([sys.executable, "setup.py", "-q", "egg_info", "--egg-base", str(work),
                        "build_py", "--build-lib", str(work / "lib")], cwd=ROOT, check=True)
        metadata = (work / "korvane.egg-info" / "PKG-INFO").read_bytes()
        fields = dict(line.split(": ", 1) for line in metadata.decode().splitlines()[:3]
                      if ": " in line)
        name, version = fields["Name"], fields["Version"]
        # The library is called through ctypes: the wheel fits any Python 3 of this platform.
        tag = "py3-none-" + sysconfig.get_platform().replace("-", "_").replace(".", "_")
        info = f"{name}-{version}.dist-info"
        files = {f"{info}/METADATA": metadata,
                 f"{info}/WHEEL": (f"Wheel-Version: 1.0\nGenerator: korvane_build\n"
                                   f"Root-Is-Purelib: false\nTag: {tag}\n").encode()}
        # The licence files the metadata names, beside it, as setuptools' own wheels hold them.
        for line in metadata.decode().splitlines():
            if line.startswith("License-File: "):
                licence = line.split(": ", 1)[1]
                files[f"{info}/{licence}"] = (ROOT / licence).read_bytes()
        for path in sorted((work / "lib").rglob("*")):
            if path.is_file() and "__pycache__" not in path.parts:
                files[path.relative_to(work / "lib").as_posix()] = path.read_bytes()
        record = "".join(f"{path},{_digest(data)},{len(data)}\n" for path, data in files.items())
        files[f"{info}/RECORD"] = (record + f"{info}/RECORD,,\n").encode()
        wheel_name = f"{name}-{version}-{tag}.whl"
        with zipfile.ZipFile(Path(wheel_directory) / wheel_name, "w",
                             zipfile.ZIP_DEFLATED) as wheel:
            for path, data in files.items():
                wheel.writestr(path, data)
    return wheel_name


if not _has_bdist_wheel():
    # pip then takes the metadata from the wheel, which setuptools could not make here.
    del prepare_metadata_for_build_wheel  # noqa: F821

    def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
        return _own_wheel(wheel_directory)
