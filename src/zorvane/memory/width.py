"""The default search width: the beam a search uses when the caller names no ef.

Invariants:
- an int of at least 64 and at least k, for any k >= 0 and any number of
  records;
- never narrower for a larger k or for more records.

The rule comes from measured recall (bench/default_ef.py, figures in
bench/results/default_ef.md): on the clustered, SIFT and word-vector sets
of bench/, a memory built by one add or after optimize() reaches recall@k
0.95 at about 0.4 * sqrt(records) + k, and every set below about 25,000
records at 64, the floor.
"""

from __future__ import annotations

import math

DEFAULT_EF = 64  # the narrowest default beam


def default_ef(k: int, records: int) -> int:
    """The beam for a search of `k` hits over `records` records: at least
    64, else k + ceil(0.4 * sqrt(records)), computed in integers."""
    # The smallest e with e * e >= 0.16 * records, i.e. 25 * e * e >= 4 * records.
    need = -(-4 * max(records, 0) // 25)
    extra = math.isqrt(need)
    if extra * extra < need:
        extra += 1
    return max(DEFAULT_EF, k + extra)
