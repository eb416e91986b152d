"""How a user's id becomes the 64-bit id the engine stores with a node.

An int id in [0, 2**63) is stored as itself. A str id is stored as a 64-bit
BLAKE2b hash of its UTF-8 bytes with the top bit set, so str and int ids never
meet. The id itself is kept, as JSON, in the node's metadata, which is what
the memory reads back; the 64-bit value only lets other programs tell the
nodes apart. Two str ids with one hash are refused (the second add raises),
so every record's 64-bit id is unique among the memory's records."""

import hashlib
import json

Id = str | int

TOP_BIT = 1 << 63


def check_id(record_id: object) -> Id:
    if isinstance(record_id, bool) or not isinstance(record_id, (str, int)):
        raise TypeError(f"an id must be a str or an int, not {type(record_id).__name__}")
    if isinstance(record_id, int) and not 0 <= record_id < TOP_BIT:
        raise ValueError(f"an int id must lie in [0, 2**63), not {record_id}")
    return record_id


def node_id(record_id: Id) -> int:
    if isinstance(record_id, int):
        return record_id
    digest = hashlib.blake2b(record_id.encode("utf-8", "surrogatepass"), digest_size=8).digest()
    return TOP_BIT | int.from_bytes(digest, "little") >> 1


def encode(record_id: Id) -> str:
    return json.dumps(record_id, ensure_ascii=False)


def decode(text: str) -> Id | None:
    """The id kept in a node's metadata, or None when it is not one."""
    try:
        value = json.loads(text)
    except ValueError:
        return None
    if isinstance(value, bool) or not isinstance(value, (str, int)):
        return None
    if isinstance(value, int) and not 0 <= value < TOP_BIT:
        return None
    return value
