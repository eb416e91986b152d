// Which nodes of a file a rebuilt graph holds, and in what order: the live
// nodes that have a level table, at their own level, with the vector length
// of the entry point. The entry point comes first: the file's own when it is
// live and has the highest level, otherwise the oldest live node of the
// highest level. The rest follow oldest first, the order they were inserted.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/graph_build.h"

namespace zorvane::tools {

struct Indexed {
  uint64_t offset;  // where the node lies in the file being built
  const float* values;
  uint32_t dim;
  int32_t level;
};

// `nodes` oldest first. Returns the graph's nodes, entry first; nodes of
// another vector length than the entry's are left out and counted in `skipped`.
std::vector<GraphNode> order_graph_nodes(const std::vector<Indexed>& nodes, uint64_t preferred_entry,
                                         uint32_t& dim, uint64_t& skipped);

}  // namespace zorvane::tools
