"""Links between records, and the context they predict.

Invariants:
- a record's outgoing links are the newest LINKS_KEY entry of its node, by
  target id; a change writes a new entry, which shadows the older, so a link
  change never moves a record to a new node;
- `links` and `context` read the same entries and follow only links whose
  both ends are held, so they agree at every moment;
- context spreads activation as the engine's context manager does (decay
  0.8, expansion threshold 0.1, two hops, float32 arithmetic in the same
  order), but over the records' links, with no limit on how many records it
  returns: min(k, reachable) distinct records, most activated first, ties in
  record order (oldest first).
"""

from __future__ import annotations

from collections import deque
from collections.abc import Iterable
from typing import Any

import numpy as np

from .. import ids as idcodec
from .. import records
from ..records import Record
from .write import DISK_FULL, one_or_many

DECAY = np.float32(0.8)
THRESHOLD = np.float32(0.1)
DEPTH = 2


class Links:
    _by_id: dict[idcodec.Id, int]
    _by_offset: dict[int, idcodec.Id]
    _engine: Any

    def _missing(self, record_id: idcodec.Id) -> KeyError:
        return KeyError(f"the memory holds no record with id {record_id!r}")

    def _link_many(self, links: Iterable[tuple[Any, Any, Any]], *, grow: bool) -> None:
        with self._lock.write():
            self._check_open()
            checked = [(idcodec.check_id(a), idcodec.check_id(b), float(w)) for a, b, w in links]
            for a, b, weight in checked:
                for end in (a, b):
                    if end not in self._by_id:
                        raise self._missing(end)
                if not np.isfinite(weight):
                    raise ValueError(f"the weight of the link from {a!r} to {b!r} must be finite, not {weight}")
            new: dict[idcodec.Id, list[tuple[idcodec.Id, float]]] = {}
            for a, b, weight in checked:
                old = new[a] if a in new else self._read_links(self._by_id[a])
                new[a] = [(t, w) for t, w in old if t != b] + [(b, weight)]
            if new:
                self._set_links(new, grow=grow)
            incoming = self._incoming()
            for a, b, _ in checked:
                incoming.setdefault(b, set()).add(a)

    def _unlink_many(self, pairs: Iterable[tuple[Any, Any]], *, grow: bool) -> int:
        with self._lock.write():
            self._check_open()
            checked = [(idcodec.check_id(a), idcodec.check_id(b)) for a, b in pairs]
            for a, _ in checked:
                if a not in self._by_id:
                    raise self._missing(a)
            new: dict[idcodec.Id, list[tuple[idcodec.Id, float]]] = {}
            removed = 0
            for a, b in checked:
                old = new[a] if a in new else self._read_links(self._by_id[a])
                if any(t == b for t, _ in old):
                    new[a] = [(t, w) for t, w in old if t != b]
                    removed += 1
            if new:
                self._set_links(new, grow=grow)
            incoming = self._incoming()
            for a, b in checked:
                incoming.get(b, set()).discard(a)
            return removed

    def _set_links(self, new_links: dict[idcodec.Id, list[tuple[idcodec.Id, float]]], *, grow: bool) -> None:
        """Gives each record in `new_links` those outgoing links, growing the
        file first when they may not fit. Writing a list again is harmless,
        so a write cut short by a full file is simply done again."""
        encoded = {self._by_id[a]: records.encode_links(links) for a, links in new_links.items()}
        needed = sum(len(text.encode()) + 128 for text in encoded.values()) + 4096
        used, capacity = self._space()
        if capacity - used < needed:
            self._make_room(needed, capacity - used, grow=grow)
            encoded = {self._by_id[a]: text for a, text in zip(new_links, encoded.values())}
        for attempt in range(2):
            try:
                for offset, text in encoded.items():
                    self._engine.set_metadata(offset, records.LINKS_KEY, text)
                break
            except RuntimeError as error:
                if str(error) != DISK_FULL or attempt == 1:
                    raise
                used, capacity = self._space()
                self._make_room(needed * 2, capacity - used, grow=grow)
                encoded = {self._by_id[a]: text for a, text in zip(new_links, encoded.values())}
        self._commit_point()

    def _links(self, a: Any) -> list[tuple[idcodec.Id, float]]:
        with self._lock.read():
            self._check_open()
            offset = self._by_id.get(idcodec.check_id(a))
            if offset is None:
                raise self._missing(a)
            return [(t, w) for t, w in self._read_links(offset) if t in self._by_id]

    def _context(self, focus: Any, k: int) -> list[Record]:
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 0:
            raise ValueError(f"k must be a whole number of records, 0 or more, not {k!r}")
        with self._lock.read():
            self._check_open()
            _, focus_ids = one_or_many(focus)
            for record_id in focus_ids:
                if record_id not in self._by_id:
                    raise self._missing(record_id)
            best: dict[idcodec.Id, np.float32] = {}
            read: dict[idcodec.Id, list[tuple[idcodec.Id, np.float32]]] = {}
            for record_id in dict.fromkeys(focus_ids):
                for target, activation in self._spread(record_id, read).items():
                    if target not in best or activation > best[target]:
                        best[target] = activation
            for record_id in focus_ids:
                best.pop(record_id, None)
            order = sorted(best, key=lambda i: (-float(best[i]), self._by_id[i]))[:int(k)]
            return [self._record(i, self._by_id[i]) for i in order]

    def _spread(self, start: idcodec.Id, read: dict[idcodec.Id, list[tuple[idcodec.Id, np.float32]]]
                ) -> dict[idcodec.Id, np.float32]:
        """The best activation each record reaches from `start`."""
        best = {start: np.float32(1.0)}
        frontier = deque([(start, np.float32(1.0), 0)])
        while frontier:
            node, activation, depth = frontier.popleft()
            if depth >= DEPTH or THRESHOLD > activation:
                continue
            edges = read.get(node)
            if edges is None:
                edges = read[node] = [(t, np.float32(w)) for t, w in self._read_links(self._by_id[node])
                                      if t in self._by_id]
            for target, weight in edges:
                reached = np.float32(np.float32(activation * weight) * DECAY)
                if target in best and not reached > best[target]:
                    continue
                best[target] = reached
                frontier.append((target, reached, depth + 1))
        del best[start]
        return best
