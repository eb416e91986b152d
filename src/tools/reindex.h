// Rebuilds the graph of a database file in place.
//
// Nothing in the file changes until the whole new graph has been built in
// memory and its space counted: a file without room is refused with
// "Disk Full: Increase file size" and the bytes needed. The new level tables
// and lists are then written into fresh arena space, where no record points,
// and flushed; only then does each live indexed node get its new table by
// one exchange of `hnsw_levels`, inside a header checkpoint that moves the
// entry point. Old tables and lists are never written. So a process killed
// at any moment leaves every node with either its old table or its new one,
// both complete, and recovery puts back the entry point of whichever
// checkpoint was last sealed. Tombstoned nodes, and nodes whose vector length
// differs from the entry point's, lose their table after the swap.
//
// A file that an engine of this process holds is rebuilt through that engine
// (tools/tool_engine.h).
#pragma once

#include <cstdint>
#include <string>

#include "tools/graph_build.h"

namespace zorvane::tools {

struct ReindexReport {
  uint64_t indexed = 0;          // nodes in the new graph
  uint64_t left_graph = 0;       // tombstoned or other-length nodes that lost their table
  uint64_t bytes_written = 0;
  uint64_t entry_point = 0;
  int32_t max_level = -1;
};

// Refuses (std::runtime_error) a file that was not closed cleanly (unless an
// engine of this process holds it), one that `check` finds damaged, and one
// without room.
ReindexReport reindex(const std::string& path, int32_t ef_construction, const Progress& progress,
                      unsigned threads = 0);

}  // namespace zorvane::tools
