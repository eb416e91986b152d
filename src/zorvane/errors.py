"""The typed errors of a memory. Each names the figures that explain it, and
each is also an instance of the built-in error a caller would catch anyway."""


class ZorvaneError(Exception):
    """Base of every error the zorvane package raises itself."""


class DimensionError(ZorvaneError, ValueError):
    """A vector whose length is not the memory's."""


class DuplicateIdError(ZorvaneError, KeyError):
    """`add` of an id the memory already holds (use `upsert` to replace)."""

    def __str__(self) -> str:  # KeyError would quote the whole message
        return str(self.args[0]) if self.args else ""


class ClosedError(ZorvaneError, RuntimeError):
    """A call on a memory after `close()`."""


class FullError(ZorvaneError, RuntimeError):
    """A file that has no room left, and the memory may not grow."""
