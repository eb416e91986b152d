"""zorvane: a persistent vector-and-graph memory in one file.

    import zorvane
    with zorvane.open("notes.db") as memory:
        memory.add(["a", "b"], [[1, 0], [0, 1]], texts=["first", "second"],
                   metadatas=[{"topic": "home"}, {"topic": "work"}])
        memory.search([1, 0.1], k=1, where={"topic": "home"})

Records are held by your own ids (str or int) and hold a vector, a text and
JSON metadata; `zorvane_core` is the engine underneath, for those who want
node offsets. `zorvane.tools` holds the maintenance tools behind the
`zorvane` command."""

from .errors import ClosedError, DimensionError, DuplicateIdError, FullError, ZorvaneError
from .memory import Memory, open
from .records import Hit, Record

__all__ = ["open", "Memory", "Record", "Hit", "ZorvaneError", "DimensionError", "DuplicateIdError",
           "ClosedError", "FullError"]
