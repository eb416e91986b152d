# Type information for zorvane_core, shipped as the stub package
# zorvane_core-stubs. NodeOffset exists for type checkers only: at run time
# offsets are plain ints, and the module defines no such name (import it under
# `typing.TYPE_CHECKING`).
import enum
from collections.abc import Sequence
from typing import Any, NewType, TypeAlias

import numpy as np
from numpy.typing import NDArray

NodeOffset = NewType("NodeOffset", int)

# Arrays the binding converts to float32 (float, integer and bool arrays) or,
# for ids, to uint64.
_Vector: TypeAlias = NDArray[np.floating[Any] | np.integer[Any] | np.bool_]
_Matrix: TypeAlias = NDArray[np.floating[Any] | np.integer[Any] | np.bool_]
_Ids: TypeAlias = NDArray[np.integer[Any]]

class DistanceMetric(enum.Enum):
    COSINE = 0
    L2 = 1
    INNER_PRODUCT = 2

class KVEngine:
    def __init__(self, path: str, size_bytes: int, metric: DistanceMetric | int = DistanceMetric.COSINE) -> None: ...
    def create_node(self, id: int, embedding: _Vector, text: str = "") -> NodeOffset:
        """Create a new node with vector embedding and optional text"""
    def create_node_list(self, id: int, embedding: Sequence[float], text: str = "") -> NodeOffset:
        """Create a new node with vector embedding (list) and optional text"""
    def add_edge(self, arg0: NodeOffset, arg1: NodeOffset, arg2: float, /) -> None:
        """Link two nodes (Directed)"""
    def get_vector(self, arg: NodeOffset, /) -> NDArray[np.float32]: ...
    def get_text(self, arg: NodeOffset, /) -> str:
        """Get the text content of a node"""
    def search_knn(self, query: _Vector, k: int, ef_search: int = 50) -> list[tuple[NodeOffset, float]]:
        """K-NN vector search. Returns list of (node_offset, distance)"""
    def search_knn_filtered(
        self, query: _Vector, k: int, ef_search: int = 50, filters: Sequence[tuple[str, str]] = []
    ) -> list[tuple[NodeOffset, float]]:
        """Filtered K-NN search. Filters: list of (key, value) pairs."""
    def insert(self, id: int, embedding: _Vector, text: str = "") -> NodeOffset:
        """Insert a node with automatic HNSW index wiring"""
    def insert_batch(self, ids: _Ids, data: _Matrix, texts: Sequence[str]) -> list[NodeOffset]:
        """Batch insert N vectors. ids: (N,) uint64, data: (N,dim) float32, texts: list[str]"""
    def delete_node(self, arg: NodeOffset, /) -> None:
        """Tombstone a node (skipped in search and iteration)"""
    def is_deleted(self, arg: NodeOffset, /) -> bool:
        """Check if a node has been deleted"""
    def update_node(self, old_offset: NodeOffset, new_id: int, embedding: _Vector, text: str = "") -> NodeOffset:
        """Update = tombstone old + insert new. Returns new offset."""
    def set_metadata(self, node_offset: NodeOffset, key: str, value: str) -> None:
        """Set a metadata key=value on a node"""
    def get_metadata(self, node_offset: NodeOffset, key: str) -> str:
        """Get a metadata value by key"""
    def get_all_metadata(self, node_offset: NodeOffset) -> list[tuple[str, str]]:
        """Get all metadata as list of (key, value) pairs"""
    def count(self) -> int:
        """Number of live (non-deleted) nodes"""
    def total_count(self) -> int:
        """Total nodes ever created (including deleted)"""
    def get_all_node_offsets(self) -> list[NodeOffset]:
        """Get offsets of all live nodes"""
    def get_metric(self) -> int:
        """Get the distance metric (0=cosine, 1=L2, 2=inner_product)"""
    def init_hnsw(self, arg: NodeOffset, /) -> None: ...
    def add_hnsw_link(self, arg0: NodeOffset, arg1: int, arg2: NodeOffset, arg3: float, /) -> None: ...
    def is_valid(self) -> bool:
        """Check if the database header checksum is valid"""
    def sync(self) -> None:
        """Force msync of the entire mmap to disk"""

class ContextManager:
    def __init__(self, arg: KVEngine, /) -> None: ...
    def observe(self, arg: NodeOffset, /) -> None:
        """Update the active context based on user focus"""
    def get_context(self) -> list[NodeOffset]:
        """Get the current list of predicted node offsets"""
