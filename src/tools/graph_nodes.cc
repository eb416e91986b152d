/*
 * Two scans settle the entry and a third copies the rest behind it, so node 0 has the highest
 * level, as build_graph requires.
 */
#include "tools/graph_nodes.h"

namespace zorvane::tools {

std::vector<GraphNode> order_graph_nodes(const std::vector<Indexed>& nodes, uint64_t preferred_entry,
                                         uint32_t& dim, uint64_t& skipped) {
  std::vector<GraphNode> out;
  skipped = 0;
  dim = 0;
  if (nodes.empty()) return out;
  size_t entry = 0;
  // Strict > keeps the earliest of equals: levels 1, 3, 3 pick index 1.
  for (size_t i = 1; i < nodes.size(); ++i)
    if (nodes[i].level > nodes[entry].level) entry = i;
  // A preferred entry below the top level matches nothing here, and the scan's choice stands.
  for (size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].offset == preferred_entry && nodes[i].level == nodes[entry].level) entry = i;
  dim = nodes[entry].dim;
  out.push_back(GraphNode{nodes[entry].offset, nodes[entry].values, nodes[entry].level});
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i == entry) continue;
    // The entry's length decides, even if most nodes have another.
    if (nodes[i].dim != dim) {
      ++skipped;
      continue;
    }
    out.push_back(GraphNode{nodes[i].offset, nodes[i].values, nodes[i].level});
  }
  return out;
}

}  // namespace zorvane::tools
