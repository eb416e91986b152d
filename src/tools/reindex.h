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
#pragma once

#include <cstdint>
#include <memory>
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

// Refuses (std::runtime_error) a file that was not closed cleanly, one that
// `check` finds damaged, and one without room.
ReindexReport reindex(const std::string& path, int32_t ef_construction, const Progress& progress,
                      unsigned threads = 0);

// Throws unless `path` is a database closed cleanly and undamaged.
void require_sound_file(const std::string& path);

// Checks the file as require_sound_file does, then opens it with an engine
// of its own at its own length and metric.
std::unique_ptr<Engine> open_sound_file(const std::string& path);

// Opens a database that was closed cleanly and that no engine holds, without
// the whole-file survey: for callers that follow only checked offsets and
// bound every walk themselves, so that their cost does not grow with the
// part of the file they never read.
std::unique_ptr<Engine> open_clean_file(const std::string& path);

}  // namespace zorvane::tools
