"""Who may call `zorvane mcp --http`: a bearer token from the environment
checked on every request, required off loopback; a loopback server refuses
requests naming another host or coming from another site's page."""

import json
import os
import socket
import subprocess
import sys
import time

import anyio
import httpx
import pytest
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client

from zorvane.mcp.access import TOKEN_VARIABLE, is_loopback

ZORVANE = os.path.join(os.path.dirname(sys.executable), "zorvane")
TOKEN = "k3y-Only-The-Clients-Know"
INITIALIZE = {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
    "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "probe", "version": "1"}}}


def environment(token):
    env = {k: v for k, v in os.environ.items() if k != TOKEN_VARIABLE}
    return env if token is None else {**env, TOKEN_VARIABLE: token}


def start(tmp_path, token):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([ZORVANE, "mcp", str(tmp_path / f"{token}.db"), "--embedder", "hash",
                               "--http", f"127.0.0.1:{port}"], env=environment(token),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for _ in range(600):  # waits for the server to listen; no assertion on the time it takes
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                return server, port
        assert server.poll() is None, server.stderr.read()
        time.sleep(0.05)
    server.kill()
    raise AssertionError("the server did not listen")


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    """Loopback servers by token: one with TOKEN set, one without any."""
    folder = tmp_path_factory.mktemp("http")
    started = {}
    try:
        for token in (TOKEN, None):
            started[token] = start(folder, token)
        yield {token: port for token, (_, port) in started.items()}
    finally:
        for server, _ in started.values():
            server.terminate()
            _, errors = server.communicate()
            assert TOKEN.encode() not in errors


# (token the server has, Authorization sent, Host sent ("" for the address), Origin, path, status);
# PORT stands for the server's port.
REQUESTS = [
    (TOKEN, None, "", None, "/mcp/", 401),
    (TOKEN, "Bearer wrong", "", None, "/mcp/", 401),
    (TOKEN, f"Bearer {TOKEN}x", "", None, "/mcp/", 401),
    (TOKEN, TOKEN, "", None, "/mcp/", 401),
    (TOKEN, None, "", None, "/elsewhere", 401),
    (TOKEN, f"Bearer {TOKEN}", "", None, "/mcp/", 200),
    (TOKEN, f"Bearer {TOKEN}", "localhost", "http://localhost:PORT", "/mcp/", 200),
    (TOKEN, f"Bearer {TOKEN}", "rebound.example", None, "/mcp/", 421),
    (TOKEN, f"Bearer {TOKEN}", "", "http://rebound.example:PORT", "/mcp/", 403),
    (None, None, "", None, "/mcp/", 200),
    (None, None, "[::1]", "http://127.0.0.1:PORT", "/mcp/", 200),
    (None, None, "rebound.example", None, "/mcp/", 421),
    (None, None, "127.0.0.1.rebound.example", None, "/mcp/", 421),
    (None, None, "", "http://rebound.example:80", "/mcp/", 403),
]


@pytest.mark.parametrize("token, authorization, host, origin, path, status", REQUESTS)
def test_each_request_is_let_in_or_refused(servers, token, authorization, host, origin, path, status):
    port = servers[token]
    headers = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json",
               "Host": f"{host or '127.0.0.1'}:{port}"}
    if authorization is not None:
        headers["Authorization"] = authorization
    if origin is not None:
        headers["Origin"] = origin.replace("PORT", str(port))
    response = httpx.post(f"http://127.0.0.1:{port}{path}", headers=headers, content=json.dumps(INITIALIZE))
    assert response.status_code == status, response.text


def test_a_client_passes_the_token_in_its_headers(servers):
    port = servers[TOKEN]

    async def session_tools():
        async with httpx.AsyncClient(headers={"Authorization": f"Bearer {TOKEN}"}) as client:
            async with streamable_http_client(f"http://127.0.0.1:{port}/mcp", http_client=client) as (read, write, _):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    return [t.name for t in (await session.list_tools()).tools]

    assert "read_graph" in anyio.run(session_tools)


@pytest.mark.parametrize("host, token", [
    ("0.0.0.0", None), ("192.0.2.7", None), ("[::]", None), ("memory.example", None), ("0.0.0.0", ""),
])
def test_serving_off_loopback_without_a_token_is_refused_before_the_file_is_touched(tmp_path, host, token):
    db = tmp_path / "memory.db"
    done = subprocess.run([ZORVANE, "mcp", str(db), "--embedder", "hash", "--http", f"{host}:8"],
                          env=environment(token), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=120)  # a server that starts serving instead never returns
    assert (done.returncode, done.stdout, done.stderr.count("\n")) == (2, "", 1)
    assert TOKEN_VARIABLE in done.stderr and not db.exists()


@pytest.mark.parametrize("host, loopback", [
    ("127.0.0.1", True), ("127.8.9.10", True), ("::1", True), ("[::1]", True), ("localhost", True),
    ("LocalHost", True), ("0.0.0.0", False), ("::", False), ("128.0.0.1", False), ("192.168.1.2", False),
    ("localhost.example", False), ("127.0.0.1.example", False),
])
def test_loopback_addresses_are_told_apart(host, loopback):
    assert is_loopback(host) is loopback
