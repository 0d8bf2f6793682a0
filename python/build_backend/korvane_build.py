"""The package's build backend: setuptools', asking for CMake from the package index only when no
cmake is installed, so that a build uses the system's CMake wherever there is one."""
import shutil

from setuptools import build_meta as _setuptools
from setuptools.build_meta import *  # noqa: F401,F403 (every hook not redefined here)


def _cmake():
    return [] if shutil.which("cmake") else ["cmake>=3.20"]


def get_requires_for_build_wheel(config_settings=None):
    return _setuptools.get_requires_for_build_wheel(config_settings) + _cmake()


def get_requires_for_build_editable(config_settings=None):
    return _setuptools.get_requires_for_build_editable(config_settings) + _cmake()
