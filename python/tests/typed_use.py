"""The package's type hints as a host meets them, checked by tools/test-python.sh with mypy --strict
against the installed package (never run): each annotation must hold, and each line marked with an
ignore must be an error (--strict reports an ignore that is not needed)."""
from typing import Dict, List, Optional, Tuple, Union

import korvane

profile = korvane.Profile("settings.ini")
value: str = profile.get("S", "k")
given: str = profile.get("S", "k", "default")
fallback: str = profile.get("S", "k", fallback="default")
number: int = profile.getint("S", "k")
maybe: Optional[float] = profile.getfloat("S", "k", fallback=None)
flag: bool = profile.getboolean(b"S", b"k")
pairs: List[Tuple[str, str]] = profile.items("S")
sections: Dict[str, korvane.Section] = dict(profile.items())
section: korvane.Section = profile["S"]
entry: str = profile["S"]["k"]
proxy_number: Optional[int] = section.getint("k")
proxy_flag: bool = section.getboolean("k", False)
profile["S"] = {"k": "v"}
profile["S"] = {b"k": b"v"}
profile["T"] = profile["S"]
section["k"] = "v"
del profile["S"]["k"], profile["S"]
names: List[str] = list(profile) + list(section) + profile.sections() + profile.entries("S")
count: int = len(profile) + len(section)
known: bool = profile.has_section("S") and profile.has_option("S", "k")
options: List[str] = profile.options("S")
profile.add_section("T")
removed: bool = profile.remove_option("S", "k") or profile.remove_section("T")
with profile.batch() as batch:
    batch.set("S", "k", "v")
    batch.delete(b"S", b"k")
    batch.ensure_section("U")
layered = korvane.Profile(["user.ini", b"/etc/app.ini"])
first: Union[str, bytes] = layered.path
try:
    profile.get("S", "k")
except korvane.NoOptionError as error:
    missing_section: str = error.section
except korvane.NoSectionError:
    pass

wrong: str = profile.getint("S", "k")  # type: ignore[assignment]
unsure: int = profile.get("S", "k")  # type: ignore[assignment]
profile["S"]["k"] = 1  # type: ignore[assignment]
profile.set("S", "k", 1)  # type: ignore[arg-type]
