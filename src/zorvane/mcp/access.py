"""Who may call the server over HTTP.

Invariants:
- a server bound to anything but a loopback address (127.0.0.0/8, ::1,
  localhost) only starts with a bearer token; the token comes from the
  environment, never from the command line, and is never written anywhere;
- when a token is set, every HTTP request, whatever its path, carries it as
  "Authorization: Bearer TOKEN" or is answered 401 before it reaches the
  server; the comparison takes the same time wherever the strings differ;
- a loopback server answers only requests whose Host names a loopback
  address and whose Origin, if any, is a loopback page, so that a web page
  whose name was rebound to 127.0.0.1 cannot call it from a browser.
"""

from __future__ import annotations

import hmac
import ipaddress
import os
from collections.abc import Awaitable, Callable
from typing import Any

TOKEN_VARIABLE = "ZORVANE_MCP_TOKEN"
_LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")

Scope = dict[str, Any]
ASGIApp = Callable[[Scope, Callable[[], Awaitable[Any]], Callable[[Any], Awaitable[None]]], Awaitable[None]]


def is_loopback(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def token_from_environment() -> str | None:
    """The token clients must present; None when the variable is unset or empty."""
    return os.environ.get(TOKEN_VARIABLE) or None


def missing_token_message(host: str) -> str:
    return (f"serving HTTP on {host}, which is not a loopback address, needs a bearer token: "
            f"set the environment variable {TOKEN_VARIABLE} to a long random secret and give it to the clients")


def loopback_hosts(host: str) -> tuple[list[str], list[str]]:
    """(Host headers, Origin headers) a server bound to the loopback `host` accepts."""
    bound = f"[{host}]" if ":" in host else host
    names = list(dict.fromkeys([bound, *_LOOPBACK_NAMES]))
    return ([form for name in names for form in (name, f"{name}:*")],
            [form for name in names for form in (f"http://{name}", f"http://{name}:*")])


class BearerTokenGate:
    """ASGI middleware: lets through only HTTP requests that carry the token."""

    def __init__(self, app: ASGIApp, token: str) -> None:
        self._app = app
        self._expected = f"Bearer {token}".encode()

    async def __call__(self, scope: Scope, receive: Any, send: Any) -> None:
        if scope["type"] in ("http", "websocket"):
            given = b""
            for key, value in scope.get("headers", ()):
                if key.lower() == b"authorization":
                    given = value
                    break
            if not hmac.compare_digest(given, self._expected):
                await _unauthorized(scope, send)
                return
        await self._app(scope, receive, send)


async def _unauthorized(scope: Scope, send: Any) -> None:
    body = b"Unauthorized: send the header Authorization: Bearer TOKEN\n"
    if scope["type"] == "websocket":
        await send({"type": "websocket.close", "code": 1008})
        return
    await send({"type": "http.response.start", "status": 401,
                "headers": [(b"content-type", b"text/plain; charset=utf-8"),
                            (b"content-length", str(len(body)).encode()),
                            (b"www-authenticate", b'Bearer realm="zorvane mcp"')]})
    await send({"type": "http.response.body", "body": body})
