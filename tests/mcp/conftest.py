import pytest

from zorvane.mcp.graph import KnowledgeGraph


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "memory.db")


@pytest.fixture
def graph(db):
    with KnowledgeGraph(db, "hash") as g:
        yield g
