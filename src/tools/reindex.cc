/*
 * Gathers the nodes that hold a level table, builds a new graph over the live ones in memory, then
 * appends it to the arena and switches the records over. One ToolEngine supplies the engine and
 * holds its write lock until the report is returned. Order matters: the space check precedes the
 * first arena write, and the flush precedes the checkpoint that publishes the tables.
 */
#include "tools/reindex.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "index/link_access.h"
#include "storage/arena.h"
#include "storage/node_access.h"
#include "storage/nodes.h"
#include "tools/graph_nodes.h"
#include "tools/tool_engine.h"

namespace zorvane::tools {

ReindexReport reindex(const std::string& path, int32_t ef_construction, const Progress& caller_progress,
                      unsigned threads) {
  if (ef_construction < 1) throw std::invalid_argument("ef_construction must be at least 1");
  ToolEngine held(path, ToolEngine::Checks::kSurvey);
  Engine& engine = held.engine();
  FileHeader& header = engine.header();
  // A borrowed engine's write lock is held throughout the build, so the caller's callback is not
  // run under it.
  const Progress progress = held.borrowed() ? Progress{} : caller_progress;

  // The node list, oldest first; the survey checked it whole.
  std::vector<uint64_t> newest_first;
  for (uint64_t at = header.node_list_head; at != 0; at = engine.at<NodeRecord>(at)->next_node) {
    // Runs before the loop step reads next_node, so a bad offset is refused before it is followed.
    if (find_node(engine, at) == nullptr) throw_corrupt("node list leads to an invalid record");
    newest_first.push_back(at);
  }
  std::vector<Indexed> live;
  std::vector<uint64_t> leaving;
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    NodeRecord& record = *engine.at<NodeRecord>(*it);
    const LevelTable* table = level_table_of(engine, record);
    // A node without a level table was not indexed, so it is neither added to the graph nor
    // counted as leaving it.
    if (table == nullptr) continue;
    if (is_tombstoned(record)) {
      leaving.push_back(*it);
      continue;
    }
    const VectorBlock& vector = vector_of(engine, record);
    live.push_back(Indexed{*it, vector.values(), vector.dim, table->level});
  }

  GraphBuild graph;
  graph.m = header.hnsw_m;
  uint64_t skipped = 0;
  graph.nodes = order_graph_nodes(live, header.entry_point, graph.dim, skipped);
  if (skipped != 0) {
    for (const Indexed& node : live)
      if (node.dim != graph.dim) leaving.push_back(node.offset);
  }
  build_graph(engine, graph, ef_construction, progress, threads);

  uint64_t arena_before = header.arena_used;
  uint64_t needed = graph_bytes(graph, arena_before);
  uint64_t capacity = std::min<uint64_t>(header.capacity, engine.mapped_length());
  // With a capacity of 10000 and 8192 used, 1808 bytes are free, so a need of 2000 is refused with
  // the arena untouched.
  if (needed > capacity - arena_before)
    throw std::runtime_error(std::string(kDiskFull) + ": reindex needs " + std::to_string(needed) +
                             " bytes of arena and " + std::to_string(capacity - arena_before) +
                             " are free; open the file once with a larger size_bytes");

  std::vector<uint64_t> tables = write_graph(engine, graph);
  flush_range(engine, arena_before, header.arena_used);

  ReindexReport report;
  report.indexed = graph.nodes.size();
  report.left_graph = leaving.size();
  report.bytes_written = header.arena_used - arena_before;
  // Node 0 becomes the entry point and gives the top level; an empty graph takes 0 and -1
  // together, the pair the survey accepts.
  report.entry_point = graph.nodes.empty() ? 0 : graph.nodes[0].offset;
  report.max_level = graph.nodes.empty() ? -1 : graph.nodes[0].level;

  begin_checkpoint(engine);
  // tables[i] is the new level table of graph.nodes[i].
  for (size_t i = 0; i < tables.size(); ++i)
    exchange(engine.at<NodeRecord>(graph.nodes[i].offset)->hnsw_levels, tables[i]);
  exchange(header.max_level, report.max_level);
  exchange(header.entry_point, report.entry_point);
  end_checkpoint(engine);
  // Only the old lists name these nodes, and no table leads to an old list any more.
  for (uint64_t node : leaving) exchange(engine.at<NodeRecord>(node)->hnsw_levels, uint64_t{0});
  // An engine of the tool's own flushes these as it closes; a borrowed one stays open.
  if (held.borrowed()) sync(engine);
  return report;
}

}  // namespace zorvane::tools
