"""A reader-writer lock: readers share it and never wait for each other,
a writer holds it alone. Writers are not starved: once one waits, new
readers wait behind it."""

import threading
from threading import get_ident
from contextlib import contextmanager
from collections.abc import Iterator


class RWLock:
    def __init__(self) -> None:
        self._cond = threading.Condition(threading.Lock())
        self._readers = 0
        self._writer: int | None = None
        self._depth = 0
        self._waiting_writers = 0

    def read(self) -> "_Reading":
        return _Reading(self)

    def _enter_read(self, me: int) -> None:
        with self._cond:
            if self._writer != me:  # a writer may read what it holds
                while self._writer is not None or self._waiting_writers:
                    self._cond.wait()
                self._readers += 1

    def _exit_read(self, me: int) -> None:
        if self._writer != me:
            with self._cond:
                self._readers -= 1
                if self._readers == 0:
                    self._cond.notify_all()

    @contextmanager
    def write(self) -> Iterator[None]:
        me = threading.get_ident()
        with self._cond:
            if self._writer == me:
                self._depth += 1
            else:
                self._waiting_writers += 1
                while self._writer is not None or self._readers:
                    self._cond.wait()
                self._waiting_writers -= 1
                self._writer, self._depth = me, 1
        try:
            yield
        finally:
            with self._cond:
                self._depth -= 1
                if self._depth == 0:
                    self._writer = None
                    self._cond.notify_all()


class _Reading:
    """One shared hold of a lock, as a context manager: a plain object
    rather than a generator, since every search takes one."""

    __slots__ = ("_lock", "_me")

    def __init__(self, lock: RWLock) -> None:
        self._lock = lock
        self._me = get_ident()

    def __enter__(self) -> None:
        self._lock._enter_read(self._me)

    def __exit__(self, *exc: object) -> None:
        self._lock._exit_read(self._me)
