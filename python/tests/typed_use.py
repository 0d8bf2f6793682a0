"""The package's type hints as a host meets them, checked by tools/test-python.sh with mypy --strict
against the installed package (never run): each annotation must hold, and each line marked with an
ignore must be an error (--strict reports an ignore that is not needed)."""
from typing import Dict, List, Optional, Tuple

import korvane

profile = korvane.Profile("settings.ini")
value: Optional[str] = profile.get("S", "k")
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

wrong: str = profile.getint("S", "k")  # type: ignore[assignment]
unsure: str = profile.get("S", "k")  # type: ignore[assignment]
profile["S"]["k"] = 1  # type: ignore[assignment]
profile.set("S", "k", 1)  # type: ignore[arg-type]
