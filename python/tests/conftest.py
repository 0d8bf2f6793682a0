"""Fixtures of the package's tests, which run against the installed package (tools/test-python.sh
installs it into a throwaway environment and runs them from outside the source folder)."""
import os
import shutil
import tempfile
from pathlib import Path

import pytest

SAMPLE = b"""; Settings of an imaginary drawing program.
[General]
Title = "Untitled sketch"

[Window]
Width=1024
Height=768
Maximized=0

[Plugins]
grid=on
"""


@pytest.fixture
def sample(tmp_path):
    """A copy of a small settings file."""
    path = tmp_path / "settings.ini"
    path.write_bytes(SAMPLE)
    return path


@pytest.fixture
def shared_folder():
    """A folder that another user can reach (pytest's own are private to this one)."""
    folder = Path(tempfile.mkdtemp())
    os.chmod(folder, 0o755)
    yield folder
    os.chmod(folder, 0o755)
    shutil.rmtree(folder)


def as_nobody(run):
    """What ``run()`` returns (a str) when called in a child that holds only the rights of the user
    nobody: root may read and write anywhere, so a right is checked in such a child."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            os.write(write_end, run().encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as reader:
        result = reader.read().decode()
    os.waitpid(child, 0)
    return result
