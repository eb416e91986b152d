// Links many nodes that are on the node list but not yet in the graph into
// the graph of a database file, in one parallel build.
//
// The file is refused unless it was closed cleanly and no engine holds it,
// or an engine of this process holds it: the run then works on that engine
// (tools/tool_engine.h);
// damage met in what the run reads (the node list, the graph's tables and
// lists, the vectors) is refused before anything is written. The rest of the
// file is not surveyed, so a run costs what the graph costs. The existing graph's lists are loaded into memory and the
// new nodes linked in by the rule reindex builds with (diversity selection,
// at most M links a level); their levels are drawn as insert draws them,
// from a generator seeded by the file's state, so one thread gives the same
// bytes every time. Nothing in the file changes until the space is counted:
// a file without room is refused with "Disk Full: Increase file size" and
// the bytes needed. Then every new or changed list is written once into
// fresh arena space, with a new level table for each new node and for each
// old node whose lists changed (its unchanged lists are shared, not copied),
// and flushed. Old blocks are never written. Last, inside a header
// checkpoint, each node's `hnsw_levels` is exchanged, old nodes first (a new
// node without its table yet is a leaf that searches still return, and that
// a later run links), and the entry point moves if a new node is higher. A
// process killed at any moment leaves every node with its old table or its
// new one, both whole. A graph node found above the entry point (left by a
// run killed before the entry moved) is made the entry by the next run.
//
// Links in a rewritten list that named no node of the graph's vector length
// are not carried over: no search could follow them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/graph_build.h"

namespace zorvane::tools {

struct BulkLinkReport {
  uint64_t linked = 0;          // new nodes now in the graph
  uint64_t relinked = 0;        // nodes already in the graph given a new table
  uint64_t bytes_written = 0;
  uint64_t entry_point = 0;
  int32_t max_level = -1;
};

// Refuses (std::invalid_argument, naming the offset) a node that is not on
// the node list, tombstoned, already in the graph, given twice, or of
// another vector length than the graph's; (std::runtime_error) a file that
// another process holds, was not closed cleanly, is damaged or has no room. A refusal
// changes nothing. `progress` phases: "load", "graph", "write", "swap".
BulkLinkReport bulk_link(const std::string& path, const std::vector<uint64_t>& offsets, int32_t ef_construction,
                         const Progress& progress, unsigned threads = 0);

}  // namespace zorvane::tools
