"""The default search width: the beam a search uses when the caller names no ef.

Invariants:
- an int of at least k and at least 1, for any k >= 0 and any number of records;
- never narrower for a larger k or for more records (more records need a
  wider beam for the same share of the true nearest).
"""

from __future__ import annotations

DEFAULT_EF = 64


def default_ef(k: int, records: int) -> int:
    """The beam for a search of `k` hits over `records` records."""
    return max(DEFAULT_EF, k, 1)
