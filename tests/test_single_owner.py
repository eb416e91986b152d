"""One engine per file: a second KVEngine on a file that is open, in this
process or another, is refused before it reads or changes anything, so it can
neither run recovery against the live engine nor mark the file clean."""

import os
import re
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zorvane_core as zc
from helpers import MB, read_bytes


@pytest.mark.parametrize("second_path", ["same", "hard link", "symbolic link"])
def test_a_second_engine_in_the_same_process_is_refused(db_path, second_path):
    engine = zc.KVEngine(db_path, MB, zc.DistanceMetric.L2)
    node = engine.insert(1, np.ones(4, np.float32))
    other = {"same": db_path, "hard link": db_path + ".hard", "symbolic link": db_path + ".sym"}[second_path]
    if second_path == "hard link":
        os.link(db_path, other)
    elif second_path == "symbolic link":
        os.symlink(db_path, other)
    before = read_bytes(db_path)
    with pytest.raises(RuntimeError, match="^database is already open in this process: " + re.escape(other)):
        zc.KVEngine(other, MB)
    assert read_bytes(db_path) == before
    assert engine.insert(2, np.ones(4, np.float32)) and engine.count() == 2 and engine.get_vector(node)[0] == 1
    del engine
    assert zc.KVEngine(other, MB).count() == 2  # released with the engine


HOLDER = """
    import sys, numpy as np, zorvane_core as zc
    engine = zc.KVEngine(sys.argv[1], 1 << 20, zc.DistanceMetric.L2)
    engine.insert(1, np.ones(4, np.float32))
    print("open", flush=True)
    sys.stdin.read()
"""


def test_a_file_open_in_another_process_is_refused_until_that_process_ends(db_path):
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER), db_path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "open"
        before = read_bytes(db_path)
        with pytest.raises(RuntimeError, match="^database is open in another process: " + re.escape(db_path)):
            zc.KVEngine(db_path, MB)
        assert read_bytes(db_path) == before
    finally:
        holder.send_signal(signal.SIGKILL)  # the kernel drops the lock of a killed process
        holder.wait()
    engine = zc.KVEngine(db_path, MB)
    assert engine.is_valid() and engine.count() == 1
