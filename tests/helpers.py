"""Shared test helpers: raw header access and running code in a child process."""

import os
import struct
import subprocess
import sys
import textwrap

MB = 1 << 20
ARENA_START = 4096

# name -> (offset, struct format) of the header fields
HEADER_FIELDS = {
    "magic": (0x00, "<I"),
    "version": (0x04, "<I"),
    "arena_used": (0x08, "<Q"),
    "capacity": (0x10, "<Q"),
    "entry_point": (0x20, "<Q"),
    "max_level": (0x28, "<i"),
    "hnsw_m": (0x2C, "<I"),
    "ef_construction": (0x30, "<I"),
    "flags": (0x34, "<I"),
    "header_crc": (0x38, "<I"),
    "checkpoint_arena_used": (0x40, "<Q"),
    "checkpoint_entry_point": (0x48, "<Q"),
    "checkpoint_max_level": (0x50, "<i"),
    "metric": (0x58, "<I"),
    "total_nodes": (0x60, "<Q"),
    "deleted_nodes": (0x68, "<Q"),
    "node_list_head": (0x70, "<Q"),
}


def read_bytes(path, offset=0, length=None):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read() if length is None else f.read(length)


def read_header(path):
    raw = read_bytes(path, 0, 4096)
    return {name: struct.unpack_from(fmt, raw, off)[0] for name, (off, fmt) in HEADER_FIELDS.items()}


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
