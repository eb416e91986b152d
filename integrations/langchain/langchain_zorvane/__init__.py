"""A LangChain vector store on a zorvane memory file."""

from .vectorstores import ZorvaneVectorStore

__all__ = ["ZorvaneVectorStore"]
