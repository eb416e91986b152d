"""The MCP server over a KnowledgeGraph, on the SDK's low-level Server.

The nine graph tools keep the reference memory server's names, titles,
descriptions, input and output schemas, annotations, result texts
(JSON indented by two spaces, or its fixed messages) and structured content,
so a client configured for it works unchanged; a failed call is a tool
result with isError and the message. Four more tools (recall, context,
set_relation_weights, import_jsonl, export_jsonl) follow the same style.
Graph calls run on worker threads: the graph's own lock orders writers, and
readers run side by side. The full graph is also a resource,
memory://knowledge-graph, whose subscribers hear of every change.
"""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import Any

import anyio
import jsonschema
import mcp.types as types
from mcp.server.lowlevel import NotificationOptions, Server
from mcp.server.models import InitializationOptions
from mcp.server.session import ServerSession

from .graph import GraphError, KnowledgeGraph

SERVER_NAME = "memory-server"
RESOURCE_URI = "memory://knowledge-graph"
_DRAFT_07 = "http://json-schema.org/draft-07/schema#"


def _string(description: str | None = None) -> dict[str, Any]:
    return {"type": "string", **({"description": description} if description else {})}


def _strings(description: str | None = None) -> dict[str, Any]:
    return {"type": "array", "items": {"type": "string"}, **({"description": description} if description else {})}


def _object(properties: dict[str, Any], closed: bool) -> dict[str, Any]:
    out = {"type": "object", "properties": properties, "required": list(properties)}
    return {**out, "additionalProperties": False} if closed else out


def _array(items: dict[str, Any], description: str | None = None) -> dict[str, Any]:
    return {"type": "array", "items": items, **({"description": description} if description else {})}


def _schema(properties: dict[str, Any], closed: bool) -> dict[str, Any]:
    body = {"type": "object", "properties": properties}
    if properties:
        body["required"] = list(properties)
    if closed:
        body["additionalProperties"] = False
    return {"$schema": _DRAFT_07, **body}


def _entity(closed: bool) -> dict[str, Any]:
    return _object({"name": _string("The name of the entity"), "entityType": _string("The type of the entity"),
                    "observations": _strings("An array of observation contents associated with the entity")}, closed)


def _relation(closed: bool) -> dict[str, Any]:
    return _object({"from": _string("The name of the entity where the relation starts"),
                    "to": _string("The name of the entity where the relation ends"),
                    "relationType": _string("The type of the relation")}, closed)


def _graph_output() -> dict[str, Any]:
    return _schema({"entities": _array(_entity(True)), "relations": _array(_relation(True))}, True)


_DONE_OUTPUT = {"success": {"type": "boolean"}, "message": {"type": "string"}}
_WRITE = types.ToolAnnotations(readOnlyHint=False, destructiveHint=False, idempotentHint=False, openWorldHint=False)
_DELETE = types.ToolAnnotations(readOnlyHint=False, destructiveHint=True, idempotentHint=True, openWorldHint=False)
_READ = types.ToolAnnotations(readOnlyHint=True, destructiveHint=False, idempotentHint=True, openWorldHint=False)
_IDEMPOTENT_WRITE = types.ToolAnnotations(readOnlyHint=False, destructiveHint=False, idempotentHint=True,
                                          openWorldHint=False)


def _tool(name: str, title: str, description: str, inputs: dict[str, Any], outputs: dict[str, Any],
          annotations: types.ToolAnnotations) -> types.Tool:
    return types.Tool(name=name, title=title, description=description, inputSchema=inputs, outputSchema=outputs,
                      annotations=annotations, execution=types.ToolExecution(taskSupport="forbidden"))


def _weighted_relation(closed: bool) -> dict[str, Any]:
    relation = _relation(closed)
    properties = {**relation["properties"], "weight": {
        "type": "number", "description": "How strongly context flows from the entity where the relation starts "
                                         "to the one where it ends (the default is the server's --default-weight)"}}
    return _object(properties, closed)


def tools() -> list[types.Tool]:
    """Every tool the server offers, the reference's nine first."""
    entity_match = _array(_object({"name": _string(), "entityType": _string(), "observations": _strings(),
                                   "score": {"type": "number"}}, True))
    return [
        _tool("create_entities", "Create Entities", "Create multiple new entities in the knowledge graph",
              _schema({"entities": _array(_entity(False))}, False),
              _schema({"entities": _array(_entity(True))}, True), _WRITE),
        _tool("create_relations", "Create Relations", "Create multiple new relations between entities in the "
              "knowledge graph. Relations should be in active voice",
              _schema({"relations": _array(_relation(False))}, False),
              _schema({"relations": _array(_relation(True))}, True), _WRITE),
        _tool("add_observations", "Add Observations", "Add new observations to existing entities in the knowledge graph",
              _schema({"observations": _array(_object({
                  "entityName": _string("The name of the entity to add the observations to"),
                  "contents": _strings("An array of observation contents to add")}, False))}, False),
              _schema({"results": _array(_object({"entityName": _string(), "addedObservations": _strings()}, True))},
                      True), _WRITE),
        _tool("delete_entities", "Delete Entities", "Delete multiple entities and their associated relations from the "
              "knowledge graph", _schema({"entityNames": _strings("An array of entity names to delete")}, False),
              _schema(_DONE_OUTPUT, True), _DELETE),
        _tool("delete_observations", "Delete Observations", "Delete specific observations from entities in the "
              "knowledge graph", _schema({"deletions": _array(_object({
                  "entityName": _string("The name of the entity containing the observations"),
                  "observations": _strings("An array of observations to delete")}, False))}, False),
              _schema(_DONE_OUTPUT, True), _DELETE),
        _tool("delete_relations", "Delete Relations", "Delete multiple relations from the knowledge graph",
              _schema({"relations": _array(_relation(False), "An array of relations to delete")}, False),
              _schema(_DONE_OUTPUT, True), _DELETE),
        _tool("read_graph", "Read Graph", "Read the entire knowledge graph", _schema({}, False), _graph_output(), _READ),
        _tool("search_nodes", "Search Nodes", "Search for nodes in the knowledge graph based on a query",
              _schema({"query": _string("The search query to match against entity names, types, and observation "
                                        "content")}, False), _graph_output(), _READ),
        _tool("open_nodes", "Open Nodes", "Open specific nodes in the knowledge graph by their names",
              _schema({"names": _strings("An array of entity names to retrieve")}, False), _graph_output(), _READ),
        _tool("recall", "Recall", "Search the knowledge graph by meaning: the entities whose observations are "
              "closest to the query, closest first, each with its matching observations",
              _schema({"query": _string("What to recall, in plain words"),
                       "k": {"type": "integer", "minimum": 1, "maximum": 1000, "default": 10,
                             "description": "How many entities to return at most"},
                       "entityType": _string("Only entities of this type")}, False) | {"required": ["query"]},
              _schema({"entities": entity_match}, True), _READ),
        _tool("context", "Context", "The entities that matter given the named ones: activation spreads from them "
              "along the weighted relations, two hops deep; most activated first",
              _schema({"names": _strings("The entities in focus"),
                       "k": {"type": "integer", "minimum": 1, "maximum": 1000, "default": 5,
                             "description": "How many entities to return at most"}}, False) | {"required": ["names"]},
              _graph_output(), _READ),
        _tool("set_relation_weights", "Set Relation Weights", "Set how strongly context flows along existing relations",
              _schema({"relations": _array(_weighted_relation(False))}, False),
              _schema({"relations": _array(_weighted_relation(True))}, True), _IDEMPOTENT_WRITE),
        _tool("import_jsonl", "Import JSONL", "Add the entities and relations of a memory.jsonl file of the reference "
              "memory server (a path on the server's machine); names and relations already held are kept",
              _schema({"path": _string("The path of the memory.jsonl file")}, False),
              _schema({"entities": {"type": "integer"}, "relations": {"type": "integer"},
                       "skipped_entities": {"type": "integer"}, "skipped_relations": {"type": "integer"}}, True),
              _WRITE),
        _tool("export_jsonl", "Export JSONL", "Write the whole knowledge graph as a memory.jsonl file of the reference "
              "memory server (a path on the server's machine), whole or not at all; a file already there is left as it "
              "is and the call fails. Relations whose weight is not the default carry it in a weight field",
              _schema({"path": _string("The path of the file to write")}, False),
              _schema({"entities": {"type": "integer"}, "relations": {"type": "integer"}}, True), _IDEMPOTENT_WRITE),
    ]


def _json_text(value: Any) -> str:
    """JSON.stringify(value, null, 2) as the reference writes it."""
    return json.dumps(value, indent=2, ensure_ascii=False)


def _result(text: str, structured: dict[str, Any]) -> types.CallToolResult:
    return types.CallToolResult(content=[types.TextContent(type="text", text=text)], structuredContent=structured,
                                isError=False)


def _done(message: str) -> types.CallToolResult:
    return _result(message, {"success": True, "message": message})


def _with_text(structured: dict[str, Any], shown: Any = None) -> types.CallToolResult:
    return _result(_json_text(structured if shown is None else shown), structured)


def _handlers(graph: KnowledgeGraph) -> dict[str, tuple[Callable[[dict[str, Any]], types.CallToolResult], bool]]:
    """Tool name -> (the call, whether it changes the graph)."""
    def create_entities(a):
        created = graph.create_entities(a["entities"])
        return _with_text({"entities": created}, created)

    def create_relations(a):
        created = graph.create_relations(a["relations"])
        return _with_text({"relations": created}, created)

    def add_observations(a):
        results = graph.add_observations(a["observations"])
        return _with_text({"results": results}, results)

    def delete_entities(a):
        graph.delete_entities(a["entityNames"])
        return _done("Entities deleted successfully")

    def delete_observations(a):
        graph.delete_observations(a["deletions"])
        return _done("Observations deleted successfully")

    def delete_relations(a):
        graph.delete_relations(a["relations"])
        return _done("Relations deleted successfully")

    def context(a):
        found = graph.context(a["names"], a.get("k", 5))
        names = {e["name"] for e in found}
        relations = [r for r in graph.open_nodes(list(names | set(a["names"])))["relations"]
                     if r["from"] in names or r["to"] in names]
        return _with_text({"entities": found, "relations": relations})

    def set_relation_weights(a):
        return _with_text({"relations": graph.set_relation_weights(a["relations"])})

    return {
        "create_entities": (create_entities, True),
        "create_relations": (create_relations, True),
        "add_observations": (add_observations, True),
        "delete_entities": (delete_entities, True),
        "delete_observations": (delete_observations, True),
        "delete_relations": (delete_relations, True),
        "read_graph": (lambda a: _with_text(graph.read_graph()), False),
        "search_nodes": (lambda a: _with_text(graph.search_nodes(a["query"])), False),
        "open_nodes": (lambda a: _with_text(graph.open_nodes(a["names"])), False),
        "recall": (lambda a: _with_text({"entities": graph.recall(a["query"], a.get("k", 10), a.get("entityType"))}),
                   False),
        "context": (context, False),
        "set_relation_weights": (set_relation_weights, True),
        "import_jsonl": (lambda a: _with_text(graph.import_jsonl(a["path"])), True),
        "export_jsonl": (lambda a: _with_text(graph.export_jsonl(a["path"])), False),
    }


def _error(message: str) -> types.CallToolResult:
    return types.CallToolResult(content=[types.TextContent(type="text", text=message)], isError=True)


def build(graph: KnowledgeGraph) -> Server:
    """A low-level Server serving `graph`; run it over stdio or HTTP."""
    from importlib.metadata import PackageNotFoundError, version

    try:
        own_version = version("zorvane_core")
    except PackageNotFoundError:
        own_version = "0"
    server: Server = Server(SERVER_NAME, version=own_version)
    listed = tools()
    by_name = {t.name: t for t in listed}
    # One validator a tool, its schema checked once: jsonschema.validate
    # would check the schema again on every call.
    validators = {t.name: jsonschema.Draft7Validator(t.inputSchema) for t in listed}
    handlers = _handlers(graph)
    subscribers: set[ServerSession] = set()

    @server.list_tools()
    async def list_tools() -> list[types.Tool]:
        return listed

    @server.call_tool(validate_input=False)
    async def call_tool(name: str, arguments: dict[str, Any]) -> types.CallToolResult:
        if name not in by_name:
            return _error(f"MCP error -32602: Tool {name} not found")
        error = jsonschema.exceptions.best_match(validators[name].iter_errors(arguments))
        if error is not None:
            return _error(f"MCP error -32602: Input validation error: Invalid arguments for tool {name}: "
                          f"{error.message}")
        call, writes = handlers[name]
        try:
            result = await anyio.to_thread.run_sync(call, arguments)
        except (GraphError, ValueError, OSError) as error:
            return _error(str(error))
        if writes:
            await _notify(subscribers)
        return result

    @server.list_resources()
    async def list_resources() -> list[types.Resource]:
        return [types.Resource(name="knowledge-graph", title="Knowledge Graph", uri=RESOURCE_URI,  # type: ignore[arg-type]
                               description="The full knowledge graph with all entities and relations",
                               mimeType="application/json")]

    @server.read_resource()
    async def read_resource(uri: Any) -> list[Any]:
        from mcp.server.lowlevel.helper_types import ReadResourceContents

        if str(uri) != RESOURCE_URI:
            raise ValueError(f"Resource {uri} not found")
        graph_now = await anyio.to_thread.run_sync(graph.read_graph)
        return [ReadResourceContents(content=_json_text(graph_now), mime_type="application/json")]

    @server.subscribe_resource()
    async def subscribe(uri: Any) -> None:
        if str(uri) == RESOURCE_URI:
            subscribers.add(server.request_context.session)

    @server.unsubscribe_resource()
    async def unsubscribe(uri: Any) -> None:
        subscribers.discard(server.request_context.session)

    return server


async def _notify(subscribers: set[ServerSession]) -> None:
    for session in list(subscribers):
        try:
            await session.send_resource_updated(RESOURCE_URI)  # type: ignore[arg-type]
        except Exception:  # a session that has gone away
            subscribers.discard(session)


def initialization_options(server: Server) -> InitializationOptions:
    options = server.create_initialization_options(NotificationOptions(resources_changed=True, tools_changed=True))
    if options.capabilities.resources is not None:
        options.capabilities.resources.subscribe = True
    return options


async def serve_stdio(graph: KnowledgeGraph) -> None:
    from mcp.server.stdio import stdio_server

    server = build(graph)
    async with stdio_server() as (read, write):
        await server.run(read, write, initialization_options(server))


def serve_http(graph: KnowledgeGraph, host: str, port: int, token: str | None) -> None:
    """Streamable HTTP at http://HOST:PORT/mcp; every client shares the graph.
    With a token, every request must carry it; a loopback server also refuses
    requests whose Host or Origin is not a loopback one."""
    import uvicorn

    uvicorn.run(http_app(graph, host, token), host=host, port=port, log_level="warning")


def http_app(graph: KnowledgeGraph, host: str, token: str | None) -> Any:
    """The ASGI application `serve_http` runs, guarded as `access` describes."""
    import contextlib

    from mcp.server.streamable_http_manager import StreamableHTTPSessionManager
    from mcp.server.transport_security import TransportSecuritySettings
    from starlette.applications import Starlette
    from starlette.routing import Mount

    from . import access

    if access.is_loopback(host):
        hosts, origins = access.loopback_hosts(host)
        security = TransportSecuritySettings(enable_dns_rebinding_protection=True, allowed_hosts=hosts,
                                             allowed_origins=origins)
    else:  # clients may name the host anyhow; the token is what guards it
        security = TransportSecuritySettings(enable_dns_rebinding_protection=False)
    server = build(graph)
    manager = StreamableHTTPSessionManager(app=server, security_settings=security)

    async def handle(scope, receive, send):
        await manager.handle_request(scope, receive, send)

    @contextlib.asynccontextmanager
    async def lifespan(app):
        async with manager.run():
            yield

    app: Any = Starlette(routes=[Mount("/mcp", app=handle)], lifespan=lifespan)
    return access.BearerTokenGate(app, token) if token is not None else app
