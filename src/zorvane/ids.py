"""How a user's id becomes the 64-bit id the engine stores with a node.

An int id in [0, 2**63) is stored as itself. A str id is stored as a 64-bit
BLAKE2b hash of its UTF-8 bytes with the top bit set, so str and int ids never
meet. The id itself is kept, as JSON, in the node's metadata, which is what
the memory reads back; the 64-bit value only lets other programs tell the
nodes apart. Two str ids with one hash are refused (the second add raises),
so every record's 64-bit id is unique among the memory's records."""

import hashlib
import json
import numbers

Id = str | int

TOP_BIT = 1 << 63


def is_scalar_id(value: object) -> bool:
    """A str, or an integer of any integer type (numpy's too), but not a bool."""
    return isinstance(value, str) or (isinstance(value, numbers.Integral) and not isinstance(value, bool)
                                      and type(value).__name__ != "bool_")


def check_id(record_id: object) -> Id:
    """The id as the memory holds it: a str, or a plain int (numpy integers
    become ints); any other type is a TypeError naming it."""
    if not is_scalar_id(record_id):
        raise TypeError(f"an id must be a str or an int, not {type(record_id).__name__}")
    if not isinstance(record_id, str):
        record_id = int(record_id)  # type: ignore[call-overload]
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
    # The common forms without the JSON parser: a plain string, a plain int.
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"' and "\\" not in text and '"' not in text[1:-1]:
        return text[1:-1]
    if text.isascii() and text.isdigit() and (len(text) == 1 or text[0] != "0"):
        value = int(text)
        return value if value < TOP_BIT else None
    try:
        value = json.loads(text)
    except ValueError:
        return None
    if isinstance(value, bool) or not isinstance(value, (str, int)):
        return None
    if isinstance(value, int) and not 0 <= value < TOP_BIT:
        return None
    return value
