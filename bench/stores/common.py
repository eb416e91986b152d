"""What every store adapter shares: k, the size of a store on disk, the
flush that makes its files durable, and the script a fresh interpreter runs
to time a reopen.

Stores differ in what their write calls promise about the disk, so the
section also times every write followed by `sync_tree`: an fsync of each
of the store's files and folders, which makes the data durable whatever
the store did itself (on Linux it also writes back pages changed through a
shared mapping).

The open script imports every module before its clock starts, so that only
the store's own open and first query are timed. For a cold open it drops
the kernel's page cache after the imports (this needs root); when that is
refused it exits with REFUSED_EXIT and prints nothing else, and the caller
reports the cold figure as not measured.
"""

from __future__ import annotations

import os
import textwrap

K = 10
REFUSED_EXIT = 3

_DROP_CACHES = """
import os as _os
_os.sync()
try:
    with open("/proc/sys/vm/drop_caches", "w") as _f:
        _f.write("3\\n")
except OSError:
    raise SystemExit(%d)
""" % REFUSED_EXIT


def disk_bytes(path: str) -> int:
    """Bytes of the blocks the file, or every file under the directory,
    holds on disk (as du counts them), not their apparent length."""
    if os.path.isfile(path):
        return os.stat(path).st_blocks * 512
    total = 0
    for folder, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(folder, name)).st_blocks * 512
            except FileNotFoundError:  # a store may remove a temporary file while we walk
                pass
    return total


def sync_tree(path: str) -> None:
    """fsync every file under `path` (or the file itself) and its folders."""
    targets = [path, os.path.dirname(os.path.abspath(path))]
    if os.path.isdir(path):
        for folder, dirs, files in os.walk(path):
            targets += [os.path.join(folder, name) for name in dirs + files]
    for target in targets:
        try:
            fd = os.open(target, os.O_RDONLY)
        except FileNotFoundError:  # removed by the store since the walk
            continue
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def open_script(setup: str, open_and_query: str, cold: bool) -> str:
    """Python code that imports (`setup`), optionally drops the page cache,
    then times `open_and_query` and prints the seconds it took."""
    return (textwrap.dedent(setup).strip() + "\n" + (_DROP_CACHES if cold else "")
            + "import time\n_start = time.perf_counter()\n"
            + textwrap.dedent(open_and_query).strip()
            + "\nprint(time.perf_counter() - _start)\n")
