"""Builds the Python package: the library is compiled with CMake from this source folder and put
inside the package, so an installed package needs nothing else (see pyproject.toml)."""
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

ROOT = Path(__file__).resolve().parent
WINDOWS = sys.platform == "win32"
LIBRARY = "korvane.dll" if WINDOWS else "libkorvane.so.6"


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(korvane VERSION ([0-9.]+)", text).group(1)


def build_library(build_dir):
    """Configures and builds the library alone (no tests, no command) and returns its file."""
    cmake = shutil.which("cmake")
    if cmake is None:
        sys.exit("korvane: building the package needs CMake 3.20 or later on PATH")
    configure = [cmake, "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                 "-DKORVANE_BUILD_TESTS=OFF", "-DKORVANE_BUILD_BENCH=OFF"]
    # CMAKE_ARGS adds configure options (a toolchain or generator, say), as other CMake-built
    # packages take them.
    configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
    subprocess.run(configure, check=True)
    build = [cmake, "--build", str(build_dir), "--target", "korvane", "--config", "Release"]
    if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
        build += ["--parallel", str(os.cpu_count() or 1)]
    subprocess.run(build, check=True)
    found = sorted(build_dir.rglob(LIBRARY))
    if not found:
        sys.exit(f"korvane: the build made no {LIBRARY} in {build_dir}")
    return found[0]


class BuildPyWithLibrary(build_py):
    """build_py that also builds the library and puts it, and the version, inside the package."""

    def run(self):
        super().run()
        build_dir = Path(self.get_finalized_command("build").build_temp) / "korvane-library"
        built = build_library(build_dir.resolve())
        # An editable install imports the package from the source folder itself.
        editable = getattr(self, "editable_mode", False)
        package = ROOT / "python" / "korvane" if editable else Path(self.build_lib) / "korvane"
        package.mkdir(parents=True, exist_ok=True)
        # The file itself, under the SONAME the loader asks for (libkorvane.so.6 is a link in the
        # build folder).
        shutil.copyfile(built.resolve(), package / LIBRARY)
        (package / "_version.py").write_text(f'__version__ = "{project_version()}"\n',
                                            encoding="utf-8")


class BinaryDistribution(Distribution):
    """The package holds a compiled library, so its wheel is for one platform."""

    def has_ext_modules(self):
        return True


setup(version=project_version(), cmdclass={"build_py": BuildPyWithLibrary},
      distclass=BinaryDistribution)
