"""Shared test helpers: raw header access and running code in a child process."""

import os
import struct
import zlib
import subprocess
import sys
import textwrap

# The header and record layouts are shared with the harnesses.
from harness.dbfile import HEADER_FORMAT as HEADER_FIELDS
from harness.dbfile import NODE_FORMAT as RECORD_FIELDS

MB = 1 << 20
ARENA_START = 4096



def read_bytes(path, offset=0, length=None):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read() if length is None else f.read(length)


def read_header(path):
    raw = read_bytes(path, 0, 4096)
    return {name: struct.unpack_from(fmt, raw, off)[0] for name, (off, fmt) in HEADER_FIELDS.items()}


DURABLE_POINT = 0x78  # node_list_head, arena_used, total_nodes, deleted_nodes, tag, crc
DURABLE_TAG = 0x504E5244


def read_durable_point(path):
    """The header's durable point as a dict, or None when its tag or CRC is off."""
    raw = read_bytes(path, DURABLE_POINT, 40)
    head, arena_used, total, deleted, tag, crc = struct.unpack("<4Q2I", raw)
    if tag != DURABLE_TAG or crc != zlib.crc32(raw[:36]):
        return None
    return {"node_list_head": head, "arena_used": arena_used, "total_nodes": total, "deleted_nodes": deleted}


def patch_header(path, **fields):
    with open(path, "r+b") as f:
        for name, value in fields.items():
            off, fmt = HEADER_FIELDS[name]
            f.seek(off)
            f.write(struct.pack(fmt, value))


def run_python(code, timeout=120, check=False):
    """Runs `code` in a fresh interpreter; a signal shows as a negative returncode."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, env=env,
    )
    if check:
        assert result.returncode == 0, result.stderr
    return result


# --- the vector index: reference distance kernel and graph blocks -----------

from fractions import Fraction  # noqa: E402

import numpy as np  # noqa: E402

F32 = np.float32
METRIC_COSINE, METRIC_L2, METRIC_INNER_PRODUCT = 0, 1, 2


def round_to_f32(value: Fraction) -> np.float32:
    """`value` rounded once to float32, to nearest with ties to even."""
    if value == 0:
        return F32(0.0)
    magnitude = abs(value)
    exponent = magnitude.numerator.bit_length() - magnitude.denominator.bit_length()
    if magnitude < Fraction(2) ** exponent:
        exponent -= 1
    ulp = Fraction(2) ** (max(exponent, -126) - 23)
    rounded = round(magnitude / ulp) * ulp  # Fraction rounds half to even
    return F32(float(rounded) if value > 0 else -float(rounded))


def fma_f32(x, y, z) -> np.float32:
    """x*y + z with a single rounding, as the hardware's fused multiply-add."""
    return round_to_f32(Fraction(float(x)) * Fraction(float(y)) + Fraction(float(z)))


def reference_distance(metric, a, b) -> np.float32:
    """The distance kernel in its exact accumulation order, step by step in float32.

    `a` is the query side, `b` the stored vector. Two 8-lane accumulators take the
    16-blocks by fused multiply-add, a last 8-block goes into the first one, the
    lanes are reduced pairwise, and the tail is added one term at a time: when four
    or more remain, the first four as separately rounded terms, the rest by FMA.
    """
    a = np.asarray(a, F32)
    b = np.asarray(b, F32)
    dim = len(a)
    squared_difference = metric == METRIC_L2

    def factors(i):
        if squared_difference:
            d = a[i] - b[i]
            return d, d
        return a[i], b[i]

    acc_a = [F32(0.0)] * 8
    acc_b = [F32(0.0)] * 8
    i = 0
    while dim - i >= 16:
        for j in range(8):
            acc_a[j] = fma_f32(*factors(i + j), acc_a[j])
            acc_b[j] = fma_f32(*factors(i + 8 + j), acc_b[j])
        i += 16
    if dim - i >= 8:
        for j in range(8):
            acc_a[j] = fma_f32(*factors(i + j), acc_a[j])
        i += 8
    s = [acc_b[j] + acc_a[j] for j in range(8)]
    t = [s[j + 4] + s[j] for j in range(4)]
    total = (t[0] + t[1]) + (t[2] + t[3])
    if dim - i >= 4:
        terms = [x * y for x, y in (factors(i + j) for j in range(4))]
        for term in terms:
            total = total + term
        i += 4
    while i < dim:
        total = fma_f32(*factors(i), total)
        i += 1
    if metric == METRIC_L2:
        return total
    if metric == METRIC_INNER_PRODUCT:
        return -total
    return F32(1.0) - total


NODE_HNSW_LEVELS = 0x20
NODE_VECTOR = 0x18


def read_u64(raw, offset):
    return struct.unpack_from("<Q", raw, offset)[0]


def level_table(raw, node):
    """(level, [links offset per level]) of a node, or None when it is not in the graph."""
    table = read_u64(raw, node + NODE_HNSW_LEVELS)
    if table == 0:
        return None
    level = struct.unpack_from("<i", raw, table)[0]
    return level, [read_u64(raw, table + 8 + 8 * l) for l in range(level + 1)]


def link_list(raw, offset):
    """(count, capacity, [(neighbor, distance, reserved)]) of the LinkList at `offset`."""
    count, capacity = struct.unpack_from("<II", raw, offset)
    entries = [struct.unpack_from("<QfI", raw, offset + 8 + 16 * i) for i in range(count)]
    return count, capacity, entries


def links_at(raw, node, level):
    """The (neighbor, distance) pairs of a node's list at `level`; [] when it has none."""
    _, links = level_table(raw, node)
    if links[level] == 0:
        return []
    return [(nb, dist) for nb, dist, _ in link_list(raw, links[level])[2]]


# --- nodes, edges and metadata: raw blocks read from the file ----------------



def arena_bytes(path):
    """The header and every block handed out so far."""
    return read_bytes(path, 0, read_header(path)["arena_used"])


def node_record(raw, offset):
    """The NodeRecord at `offset` as a dict of its fields."""
    return {name: struct.unpack_from(fmt, raw, offset + off)[0] for name, (off, fmt) in RECORD_FIELDS.items()}


def vector_block(raw, offset):
    """(dim, values) of the VectorBlock at `offset`; values as float32 exactly as stored."""
    (dim,) = struct.unpack_from("<I", raw, offset)
    return dim, list(struct.unpack_from(f"<{dim}f", raw, offset + 8))


def text_block(raw, offset):
    """(length, reserved word, text bytes, terminator byte) of the TextBlock at `offset`."""
    length, reserved = struct.unpack_from("<II", raw, offset)
    return length, reserved, raw[offset + 8 : offset + 8 + length], raw[offset + 8 + length]


def edge_list(raw, offset):
    """(count, capacity, [(target, weight, reserved)]) of the EdgeList at `offset`."""
    count, capacity = struct.unpack_from("<II", raw, offset)
    entries = [struct.unpack_from("<QfI", raw, offset + 8 + 16 * i) for i in range(count)]
    return count, capacity, entries


def metadata_entries(raw, node):
    """[(offset, key bytes, value bytes)] of a node's metadata list, newest first."""
    entries = []
    offset = node_record(raw, node)["metadata"]
    while offset:
        next_offset, key_length, value_length = struct.unpack_from("<QII", raw, offset)
        key = raw[offset + 16 : offset + 16 + key_length]
        value = raw[offset + 16 + key_length : offset + 16 + key_length + value_length]
        entries.append((offset, key, value))
        offset = next_offset
    return entries


def patch_bytes(path, offset, fmt, value):
    """Overwrites one field of the file in place (the engine sees it through its shared mapping)."""
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, value))


def run_python_json(code, timeout=120):
    """Runs `code` in a child interpreter and returns the JSON it prints last.

    A crash (a signal, or any non-zero exit) fails the calling test with the
    child's stderr instead of taking pytest down with it.
    """
    import json

    result = run_python(code, timeout=timeout)
    assert result.returncode == 0, f"child exited with {result.returncode}:\n{result.stderr}"
    return json.loads(result.stdout.strip().splitlines()[-1])


def scratch_dir():
    """A memory-backed folder with room to spare, else None (the default temporary
    folder). Header flushes there cost microseconds instead of disk writes, so the
    harnesses that insert a lot stay fast, and kills land in the engine's code
    rather than in msync (a kill leaves the page cache intact either way)."""
    shm = "/dev/shm"
    if os.path.isdir(shm) and os.access(shm, os.W_OK):
        stat = os.statvfs(shm)
        if stat.f_bavail * stat.f_frsize >= 512 << 20:
            return shm
    return None


# --- putting a file in place durably -----------------------------------------


class PublishCalls:
    """Records, in order, every os.fsync (of a file or a folder, known by its
    inode) and every os.replace, os.rename and os.link that succeeded (the
    inode moved and the path it now has), so a test can tell in which order
    a file was synced, put in place and its folder synced."""

    def __init__(self, monkeypatch):
        self.calls = []
        real_fsync = os.fsync

        def fsync(fd):
            st = os.fstat(fd if isinstance(fd, int) else fd.fileno())
            self.calls.append(("fsync", (st.st_dev, st.st_ino)))
            return real_fsync(fd)

        monkeypatch.setattr(os, "fsync", fsync)
        for name in ("replace", "rename", "link"):
            monkeypatch.setattr(os, name, self._placing(getattr(os, name)))

    def _placing(self, real):
        def call(src, dst, *args, **kwargs):
            st = os.stat(src, follow_symlinks=False)
            result = real(src, dst, *args, **kwargs)
            self.calls.append(("place", (st.st_dev, st.st_ino), os.path.abspath(dst)))
            return result
        return call

    def assert_in_place_durably(self, target, file_synced_here=True):
        """The last call that put a file at `target` came after an fsync of
        that file (when this process syncs it with os.fsync) and before an
        fsync of the folder holding it."""
        target = os.path.abspath(target)
        placed = [i for i, call in enumerate(self.calls) if call[0] == "place" and call[2] == target]
        assert placed, f"nothing was put at {target}: {self.calls}"
        at = placed[-1]
        moved = self.calls[at][1]
        st = os.stat(os.path.dirname(target))
        if file_synced_here:
            assert ("fsync", moved) in self.calls[:at], f"put in place before its bytes were synced: {self.calls}"
        assert ("fsync", (st.st_dev, st.st_ino)) in self.calls[at + 1:], \
            f"its folder was not synced after it was put in place: {self.calls}"
