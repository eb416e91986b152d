"""A LangChain vector store kept in one zorvane_core database file."""

from .vectorstores import ZorvaneVectorStore

__all__ = ["ZorvaneVectorStore"]
