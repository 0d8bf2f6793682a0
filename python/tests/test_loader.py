"""Where the package finds the library: inside itself first, then KORVANE_LIBRARY."""
import importlib.metadata
import os
import shutil
import subprocess
import sys
from pathlib import Path

import korvane

PACKAGE = Path(korvane.__file__).parent
LIBRARY = "korvane.dll" if sys.platform == "win32" else "libkorvane.so.6"


def loaded(sys_path, environment):
    """What a fresh interpreter, with `sys_path` first on its path, loads: its library_path, or the
    error that ended the import."""
    code = ("import sys; sys.path.insert(0, sys.argv[1])\n"
            "try:\n    import korvane; print(korvane.library_path)\n"
            "except ImportError as error: print('ImportError:', error)")
    env = {**os.environ, **environment}
    run = subprocess.run([sys.executable, "-c", code, str(sys_path)], env=env, check=True,
                         capture_output=True, text=True)
    return run.stdout.strip()


def test_the_installed_package_holds_its_library_its_type_hints_and_its_version():
    assert Path(korvane.library_path) == PACKAGE / LIBRARY
    assert (PACKAGE / "py.typed").is_file()
    assert korvane.__version__ == importlib.metadata.version("korvane")


def test_the_library_inside_the_package_comes_before_korvane_library(tmp_path):
    assert loaded(tmp_path, {"KORVANE_LIBRARY": str(tmp_path / "other.so")}) == str(
        PACKAGE / LIBRARY)


def test_a_package_without_a_library_loads_the_one_named_by_korvane_library(tmp_path):
    copy = tmp_path / "copy"
    shutil.copytree(PACKAGE, copy / "korvane", ignore=shutil.ignore_patterns(LIBRARY))
    library = tmp_path / "elsewhere" / LIBRARY
    library.parent.mkdir()
    shutil.copyfile(PACKAGE / LIBRARY, library)
    assert loaded(copy, {"KORVANE_LIBRARY": str(library)}) == str(library)
    missing = tmp_path / "missing.so"
    assert loaded(copy, {"KORVANE_LIBRARY": str(missing)}).startswith(
        f"ImportError: korvane: cannot load the library {missing} (named by KORVANE_LIBRARY)")
