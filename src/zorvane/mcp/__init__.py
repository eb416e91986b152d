"""A knowledge-graph memory server for agents over the Model Context
Protocol, kept in one zorvane memory file. `graph.KnowledgeGraph` holds the
graph and needs no MCP; `server` serves it; `cli` is `zorvane mcp`."""
