"""Starting the reference knowledge-graph server and ours side by side over stdio.

The reference comes from the peer archive next to the repository and needs `node`;
a test that asks for it is skipped when either is missing. Ours runs from this
interpreter with the hash embedder, so no model is downloaded. A call's outcome
is reduced to what a client sees: the text contents, structuredContent, isError."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from contextlib import AsyncExitStack
from pathlib import Path

import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

REPO = Path(__file__).resolve().parents[2]
REFERENCE_ARCHIVE = REPO.parent / "shared" / "peers" / "mcp-server-memory-2026.7.4.tgz"
REFERENCE_SCRIPT = Path("node_modules/@modelcontextprotocol/server-memory/dist/index.js")


def unpack_reference(folder: Path) -> Path:
    """The reference server's script, unpacked into folder; skips the test when it cannot run here."""
    if shutil.which("node") is None:
        pytest.skip("node is not installed")
    if not REFERENCE_ARCHIVE.exists():
        pytest.skip(f"{REFERENCE_ARCHIVE} is missing")
    subprocess.run(["tar", "xzf", str(REFERENCE_ARCHIVE), "-C", str(folder)], check=True)
    return folder / REFERENCE_SCRIPT


def reference_server(script: Path, memory_file: Path) -> StdioServerParameters:
    return StdioServerParameters(command="node", args=[str(script)],
                                 env={**os.environ, "MEMORY_FILE_PATH": str(memory_file)})


def our_server(db_path: Path, *extra: str) -> StdioServerParameters:
    return StdioServerParameters(
        command=sys.executable,
        args=["-m", "zorvane.tools", "mcp", str(db_path), "--embedder", "hash", *extra],
        env=dict(os.environ))


async def connect(stack: AsyncExitStack, params: StdioServerParameters, errlog) -> ClientSession:
    read, write = await stack.enter_async_context(stdio_client(params, errlog=errlog))
    session = await stack.enter_async_context(ClientSession(read, write))
    await session.initialize()
    return session


def outcome(result) -> dict:
    """What a client sees of a tool call."""
    return {"texts": [c.text for c in result.content if c.type == "text"],
            "structuredContent": result.structuredContent,
            "isError": bool(result.isError)}


def stringify(value) -> str:
    """JSON.stringify(value, null, 2) as the reference writes its result texts."""
    return json.dumps(value, indent=2, ensure_ascii=False)
