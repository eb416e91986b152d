"""Capacities given as a number of bytes or as text such as "2 GiB"."""

import re

_UNITS = {
    "": 1, "b": 1,
    "k": 1 << 10, "kb": 1000, "kib": 1 << 10,
    "m": 1 << 20, "mb": 1000**2, "mib": 1 << 20,
    "g": 1 << 30, "gb": 1000**3, "gib": 1 << 30,
    "t": 1 << 40, "tb": 1000**4, "tib": 1 << 40,
}
_PATTERN = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*([a-zA-Z]*)\s*$")

MIN_CAPACITY = 1 << 20
MAX_CAPACITY = 2**63 - 1


def parse_capacity(value: int | str) -> int:
    """Bytes from an int or from text like "64 MiB", "2GB", "1.5 GiB"."""
    if isinstance(value, bool):
        raise TypeError("capacity must be a number of bytes or a size such as '2 GiB', not a bool")
    if isinstance(value, int):
        size = value
    elif isinstance(value, str):
        match = _PATTERN.match(value)
        unit = match.group(2).lower() if match else None
        if match is None or unit not in _UNITS:
            raise ValueError(f"capacity {value!r} is not a size such as '512 MiB' or '2 GiB'")
        size = int(float(match.group(1)) * _UNITS[unit])
    else:
        raise TypeError(f"capacity must be a number of bytes or a size such as '2 GiB', not {type(value).__name__}")
    if not MIN_CAPACITY <= size <= MAX_CAPACITY:
        raise ValueError(f"capacity {value!r} is {size} bytes; it must lie between {MIN_CAPACITY} (1 MiB) and {MAX_CAPACITY}")
    return size
