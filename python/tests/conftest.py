"""Fixtures of the package's tests, which run against the installed package (tools/test-python.sh
installs it into a throwaway environment and runs them from outside the source folder)."""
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
