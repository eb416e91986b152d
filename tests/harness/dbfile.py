"""Reads a database file's raw bytes, independently of the module.

The harnesses use this walker to check what a reopened file holds (the node
list, counters, tombstones, edge lists, level tables, link lists) and to find
where each kind of record lies when they corrupt a file on purpose. Every
read is bounds-checked: a damaged file gives a WalkError, never garbage.
"""

import struct

HEADER_SIZE = 4096
MAGIC = 0x5A52564E

HEADER_FORMAT = {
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

# NodeRecord fields: name -> (offset inside the 64-byte record, format)
NODE_FORMAT = {
    "id": (0x00, "<Q"),
    "next_node": (0x08, "<Q"),
    "edges": (0x10, "<Q"),
    "vector": (0x18, "<Q"),
    "hnsw_levels": (0x20, "<Q"),
    "node_flags": (0x28, "<I"),
    "reserved": (0x2C, "<I"),
    "text": (0x30, "<Q"),
    "metadata": (0x38, "<Q"),
}


class WalkError(Exception):
    """The file's records do not form the structure the format promises."""


class RawDatabase:
    """A read-only view of a database file's bytes."""

    def __init__(self, data):
        self.data = bytes(data)
        self.header = {name: struct.unpack_from(fmt, self.data, off)[0]
                       for name, (off, fmt) in HEADER_FORMAT.items()}

    @classmethod
    def open(cls, path):
        with open(path, "rb") as f:
            return cls(f.read())

    def _limit(self):
        return min(self.header["arena_used"], len(self.data))

    def _unpack(self, fmt, offset, size):
        if offset < HEADER_SIZE or offset + size > self._limit():
            raise WalkError(f"block at {offset} of {size} bytes lies outside the arena")
        return struct.unpack_from(fmt, self.data, offset)

    def node(self, offset):
        if offset % 64:
            raise WalkError(f"node offset {offset} is not 64-aligned")
        self._unpack("<Q", offset, 64)
        return {name: struct.unpack_from(fmt, self.data, offset + off)[0]
                for name, (off, fmt) in NODE_FORMAT.items()}

    def node_offsets(self):
        """Every record on the node list, newest first (deleted ones included)."""
        offsets, seen = [], set()
        offset = self.header["node_list_head"]
        while offset:
            if offset in seen:
                raise WalkError(f"node list loops at {offset}")
            seen.add(offset)
            offsets.append(offset)
            offset = self.node(offset)["next_node"]
        return offsets

    def vector(self, node):
        offset = self.node(node)["vector"]
        (dim,) = self._unpack("<I", offset, 8)
        self._unpack("<B", offset, 64 + 4 * dim)
        return list(struct.unpack_from(f"<{dim}f", self.data, offset + 8))

    def text(self, node):
        offset = self.node(node)["text"]
        if offset == 0:
            return b""
        (length,) = self._unpack("<I", offset, 8)
        self._unpack("<B", offset, length + 9)
        return self.data[offset + 8: offset + 8 + length]

    def edges(self, node):
        """The live edge list as [(target, weight)], oldest first."""
        offset = self.node(node)["edges"]
        if offset == 0:
            return []
        count, capacity = self._unpack("<II", offset, 8)
        if count > capacity:
            raise WalkError(f"edge list at {offset} holds {count} > capacity {capacity}")
        self._unpack("<B", offset, 8 + 16 * capacity)
        return [struct.unpack_from("<Qf", self.data, offset + 8 + 16 * i) for i in range(count)]

    def metadata(self, node):
        """Every metadata entry as [(key, value)] bytes, newest first."""
        entries, offset, ceiling = [], self.node(node)["metadata"], self._limit()
        while offset:
            if offset >= ceiling:
                raise WalkError(f"metadata chain does not descend at {offset}")
            nxt, key_length, value_length = self._unpack("<QII", offset, 16)
            self._unpack("<B", offset, 16 + key_length + value_length)
            key = self.data[offset + 16: offset + 16 + key_length]
            value = self.data[offset + 16 + key_length: offset + 16 + key_length + value_length]
            entries.append((key, value))
            ceiling, offset = offset, nxt
        return entries

    def level_table(self, node):
        """(offset, level, [link list offset per level]) or None for a node outside the graph."""
        offset = self.node(node)["hnsw_levels"]
        if offset == 0:
            return None
        (level,) = self._unpack("<i", offset, 8)
        if level < 0:
            raise WalkError(f"level table at {offset} has level {level}")
        self._unpack("<B", offset, 16 + 8 * level)
        return offset, level, list(struct.unpack_from(f"<{level + 1}Q", self.data, offset + 8))

    def link_list(self, offset):
        """[(neighbor, distance)] of the link list at `offset`."""
        count, capacity = self._unpack("<II", offset, 8)
        if count > capacity:
            raise WalkError(f"link list at {offset} holds {count} > capacity {capacity}")
        self._unpack("<B", offset, 8 + 16 * capacity)
        return [struct.unpack_from("<Qf", self.data, offset + 8 + 16 * i) for i in range(count)]

    def regions(self):
        """Where each kind of live record lies: [(kind, offset, size)]."""
        out = [("header", 0, 0x78)]
        for node in self.node_offsets():
            record = self.node(node)
            out.append(("node", node, 64))
            dim = struct.unpack_from("<I", self.data, record["vector"])[0]
            out.append(("vector", record["vector"], 8 + 4 * dim))
            if record["text"]:
                out.append(("text", record["text"], 8 + len(self.text(node))))
            if record["edges"]:
                out.append(("edges", record["edges"], 8 + 16 * len(self.edges(node))))
            offset = record["metadata"]
            while offset:
                _, key_length, value_length = struct.unpack_from("<QII", self.data, offset)
                out.append(("metadata", offset, 16 + key_length + value_length))
                offset = struct.unpack_from("<Q", self.data, offset)[0]
            table = self.level_table(node)
            if table:
                table_offset, level, links = table
                out.append(("level_table", table_offset, 16 + 8 * level))
                for link in links:
                    if link:
                        out.append(("link_list", link, 8 + 16 * len(self.link_list(link))))
        return out
