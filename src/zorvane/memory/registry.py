"""One memory per file per process.

Every `zorvane.open` of one file in one process returns a handle on the
same Core, found by the file's device and inode whatever path names it, so
all handles share one id map, one lock and one engine. The registry holds
its cores weakly: a core lives while a handle (or a call in progress) holds
it. A child of fork() starts with an empty registry, since the engines it
inherited are detached from the file.

Invariants:
- at every moment the file under a memory's path is found as that memory:
  a rewrite names its core by the new file before it renames it into place
  (`name`), and lets go of the old file's name only after (`rekey`);
- a core that is closing stays found, marked so, until its file is closed;
  an open that finds it waits for that (`Core.gone`), then opens the file
  anew, so no open ever returns a handle on a closed memory;
- whoever holds this registry's lock never waits for a core's lock (a
  rewrite holds its core's lock when it names the new file).
"""

from __future__ import annotations

import os
import threading
import weakref
from typing import Any

_lock = threading.Lock()
_cores: weakref.WeakValueDictionary[tuple[int, int], Any] = weakref.WeakValueDictionary()


def file_key(path: str) -> tuple[int, int] | None:
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return st.st_dev, st.st_ino


def lock() -> threading.Lock:
    return _lock


def find(key: tuple[int, int] | None) -> Any:
    """The core open on the file, closing or not; None when there is none."""
    core = _cores.get(key) if key is not None else None
    return None if core is None or core._closed else core


def add(core: Any) -> None:
    _cores[core.key] = core


def name(core: Any, key: tuple[int, int]) -> None:
    """Makes `key` (a file about to take the core's path) find `core` too."""
    with _lock:
        _cores[key] = core


def unname(core: Any, key: tuple[int, int]) -> None:
    with _lock:
        if _cores.get(key) is core and key != core.key:
            del _cores[key]


def forget(core: Any) -> None:
    with _lock:
        for key, held in list(_cores.items()):
            if held is core:
                del _cores[key]


def rekey(core: Any, key: tuple[int, int]) -> None:
    """After a rewrite put a new file, `key`, under the core's path."""
    with _lock:
        for old, held in list(_cores.items()):
            if held is core and old != key:
                del _cores[old]
        core.key = key
        _cores[key] = core


def _forget_all_in_child() -> None:
    global _lock
    _lock = threading.Lock()
    _cores.clear()


os.register_at_fork(after_in_child=_forget_all_in_child)
