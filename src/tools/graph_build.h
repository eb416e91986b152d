// Builds an HNSW graph in memory over vectors that already lie in an open
// database file, then writes it there. Every list, the node's own and the
// reverse ones, is chosen by the diversity rule of the index
// (select_diverse): a node keeps its nearest candidates that no kept one
// shadows, and a full list that gains a reverse link is re-selected, as
// insert does. Lists hold at most M links at every level.
//
// Nodes keep the level they are given. Node 0 is the entry point and must
// have the highest level, so every other node descends from it.
//
// A build can also extend a graph: the lists of the first nodes are loaded
// as they are, and only the nodes after them are linked in. Lists the
// extension changes are marked, so that only they need writing.
//
// Several threads may link nodes at once, each node's lists under a lock of
// their own; the graph then depends on how the threads interleave, but every
// list still holds distinct nodes, at most M, chosen by the same rule, and a
// node is reachable at a level only once its lists there and below are stored.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "storage/engine.h"

namespace zorvane::tools {

struct GraphNode {
  uint64_t offset;       // the node's record in the file
  const float* values;   // its vector, in the file's mapping
  int32_t level;
  bool linkable = true;  // false: a stepping stone searches pass through but never link to
};

struct LinkSlot {
  uint32_t node;  // index into GraphBuild::nodes
  float distance;
};

struct GraphBuild {
  uint32_t m = kDefaultM;
  uint32_t dim = 0;
  std::vector<GraphNode> nodes;
  std::vector<uint64_t> first_list;  // per node: index of its level-0 list; level l follows at +l
  std::vector<uint32_t> counts;      // per list
  std::vector<LinkSlot> slots;       // per list, m slots
  std::vector<uint8_t> changed;      // per list: 1 once the build has written it

  uint32_t& count(size_t node, int32_t level) { return counts[first_list[node] + static_cast<size_t>(level)]; }
  uint32_t count(size_t node, int32_t level) const { return counts[first_list[node] + static_cast<size_t>(level)]; }
  LinkSlot* list(size_t node, int32_t level) { return &slots[(first_list[node] + static_cast<size_t>(level)) * m]; }
  const LinkSlot* list(size_t node, int32_t level) const {
    return &slots[(first_list[node] + static_cast<size_t>(level)) * m];
  }
  bool list_changed(size_t node, int32_t level) const { return changed[first_list[node] + static_cast<size_t>(level)]; }
};

// Called now and then with (phase, items done, items in all); may throw to stop.
using Progress = std::function<void(const char*, uint64_t, uint64_t)>;

// Links every node of `graph` (nodes, m and dim set) with beam `ef` during
// construction, on `threads` threads (0: one per core). Distances follow the
// metric of `engine`'s header. Touches nothing in the file. `progress` is
// called on the calling thread only.
void build_graph(const Engine& engine, GraphBuild& graph, int32_t ef, const Progress& progress,
                 unsigned threads = 0);

// Sizes the per-list arrays for `graph.nodes`, every list empty and unchanged.
void lay_out_lists(GraphBuild& graph);

// Links nodes `first_new` onward into a graph whose earlier nodes' lists are
// already filled (lay_out_lists, then the lists of the nodes before
// `first_new`). Node 0 is the entry point of the existing graph when
// `first_new` > 0. Node `first_new` has the highest level among the new
// nodes; when it is above node 0's level (or the graph is empty) it is
// linked first and becomes the entry point of the rest. Otherwise as
// build_graph; with one thread the result depends only on the input.
void extend_graph(const Engine& engine, GraphBuild& graph, size_t first_new, int32_t ef, const Progress& progress,
                  unsigned threads = 0);

// Gives each node from `first` on (never node 0, the entry, nor a node
// that is not linkable) that no level-0 list names one link from a node
// near it, so that a search can reach it; marks the lists it changes.
void adopt_orphans(const Engine& engine, GraphBuild& graph, size_t first);

// Bytes the arena needs, from `arena_used` on, for every level table and
// non-empty link list of `graph` (one block each, lists sized to their count).
uint64_t graph_bytes(const GraphBuild& graph, uint64_t arena_used);

// Allocates and fills one block holding the list of `node` at `level`
// (which is not empty), sized to its count; returns its offset.
uint64_t write_list(Engine& engine, const GraphBuild& graph, size_t node, int32_t level);

// Allocates the level table of `node` with its level set and every list
// offset 0, for the caller to fill; returns its offset.
uint64_t allocate_level_table(Engine& engine, const GraphBuild& graph, size_t node);

// Allocates and fills each node's level table and lists, and returns the
// tables' offsets, one per node. Publishes nothing: no record points at them.
std::vector<uint64_t> write_graph(Engine& engine, const GraphBuild& graph);

}  // namespace zorvane::tools
