#include "tools/bulk_link.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

#include "index/distance.h"
#include "index/hnsw_graph.h"
#include "index/link_access.h"
#include "storage/arena.h"
#include "storage/node_access.h"
#include "storage/nodes.h"
#include "tools/file_view.h"
#include "tools/offset_index.h"
#include "tools/tool_engine.h"

namespace zorvane::tools {
namespace {

constexpr uint64_t kReportEvery = 65536;

// No draw of random_level reaches above this level; a table that claims more
// is damage, and would otherwise size the in-memory lists by it.
int32_t highest_drawable_level(uint32_t m) {
  return static_cast<int32_t>(-std::log(std::numeric_limits<double>::denorm_min()) / std::log(double(m)));
}

[[noreturn]] void refuse(uint64_t offset, const std::string& why) {
  throw std::invalid_argument("node " + std::to_string(offset) + " " + why);
}

// The same file state gives the same seed, so one thread gives the same bytes.
void seed_levels(Engine& engine, const std::vector<uint64_t>& offsets) {
  const FileHeader& header = engine.header();
  uint64_t used = header.arena_used, nodes = header.total_nodes, first = offsets.empty() ? 0 : offsets.front();
  std::seed_seq seed{uint32_t(used), uint32_t(used >> 32), uint32_t(nodes), uint32_t(offsets.size()),
                     uint32_t(first), uint32_t(first >> 32)};
  engine.rng().seed(seed);
}

// Fills the lists of the graph's first `existing` nodes from their tables.
// Entries naming no node of the build, the owner itself, a node already
// listed or a node below the list's level are left out; beyond M entries
// nothing is kept. So every list of the build names nodes that have a list
// at its level.
void load_lists(const Engine& engine, GraphBuild& graph, const std::vector<const LevelTable*>& tables,
                const OffsetIndex& index, const Progress& progress) {
  size_t existing = tables.size();
  for (size_t i = 0; i < existing; ++i) {
    for (int32_t l = 0; l <= graph.nodes[i].level; ++l) {
      uint64_t at = load_acquire(tables[i]->links()[l]);
      if (at == 0) continue;
      const LinkList* list = checked_link_list(engine, at);
      LinkSlot* slots = graph.list(i, l);
      uint32_t& count = graph.count(i, l);
      for (uint32_t k = 0; k < list->count && count < graph.m; ++k) {
        uint32_t neighbour = index.find(list->entries()[k].neighbor);
        if (neighbour == OffsetIndex::kAbsent || neighbour == i) continue;
        if (graph.nodes[neighbour].level < l) continue;  // it has no list here to link back into
        if (std::any_of(slots, slots + count, [&](const LinkSlot& s) { return s.node == neighbour; })) continue;
        slots[count++] = LinkSlot{neighbour, list->entries()[k].distance};
      }
    }
    if (progress && (i + 1) % kReportEvery == 0) progress("load", i + 1, existing);
  }
  if (progress) progress("load", existing, existing);
}

bool any_list_changed(const GraphBuild& graph, size_t node) {
  for (int32_t l = 0; l <= graph.nodes[node].level; ++l)
    if (graph.list_changed(node, l)) return true;
  return false;
}

// What gets written: every new node (index >= first_new) and every old node
// with a changed list; of an old node only its changed lists.
bool needs_table(const GraphBuild& graph, size_t node, size_t first_new) {
  return node >= first_new || any_list_changed(graph, node);
}
bool needs_list(const GraphBuild& graph, size_t node, int32_t level, size_t first_new) {
  if (graph.count(node, level) == 0) return false;
  return node >= first_new || graph.list_changed(node, level);
}

uint64_t bytes_needed(const GraphBuild& graph, size_t first_new, uint64_t arena_used) {
  uint64_t at = arena_used;
  auto take = [&](uint64_t size) { at = (at + 7) / 8 * 8 + size; };
  for (size_t i = 0; i < graph.nodes.size(); ++i) {
    if (!needs_table(graph, i, first_new)) continue;
    take(level_table_size(static_cast<uint64_t>(graph.nodes[i].level)));
    for (int32_t l = 0; l <= graph.nodes[i].level; ++l)
      if (needs_list(graph, i, l, first_new)) take(link_list_size(graph.count(i, l)));
  }
  return at - arena_used;
}

// New tables, 0 for nodes that keep theirs. An old node's unchanged lists
// are named by its new table as they are: the old table stops naming them.
std::vector<uint64_t> write_tables(Engine& engine, const GraphBuild& graph, size_t first_new,
                                   const std::vector<const LevelTable*>& old_tables, const Progress& progress) {
  size_t n = graph.nodes.size();
  std::vector<uint64_t> tables(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (progress && (i + 1) % kReportEvery == 0) progress("write", i + 1, n);
    if (!needs_table(graph, i, first_new)) continue;
    uint64_t table_at = allocate_level_table(engine, graph, i);
    auto* table = engine.at<LevelTable>(table_at);
    for (int32_t l = 0; l <= graph.nodes[i].level; ++l) {
      if (needs_list(graph, i, l, first_new)) {
        table->links()[l] = write_list(engine, graph, i, l);
      } else {
        table->links()[l] = i < first_new ? load_acquire(old_tables[i]->links()[l]) : 0;
      }
    }
    tables[i] = table_at;
  }
  if (progress) progress("write", n, n);
  return tables;
}

// Gives each node its new table, inside a header checkpoint that ends with
// the entry point moved to report's. Old nodes first: until a new node has
// its table it is a leaf that searches can still return, and a later run
// links it. The highest new node last, just before the entry moves to it.
// A progress call inside the swap cannot stop it half way: what it raises
// is raised once the swap is complete.
void swap_in(Engine& engine, const std::vector<uint64_t>& tables, const GraphBuild& graph, size_t first_new,
             BulkLinkReport& report, const Progress& progress) {
  FileHeader& header = engine.header();
  size_t swaps = 0;
  for (uint64_t table : tables) swaps += table != 0;
  report.relinked = swaps - report.linked;
  if (progress) progress("swap", 0, swaps);
  std::exception_ptr raised;
  {
    begin_checkpoint(engine);
    auto swap_range = [&](size_t from, size_t to) {
      for (size_t i = from; i < to && i < tables.size(); ++i) {
        if (tables[i] == 0) continue;
        NodeRecord& record = *engine.at<NodeRecord>(graph.nodes[i].offset);
        exchange(record.hnsw_levels, tables[i]);
        engine.note_in_place_write(&record.hnsw_levels, sizeof record.hnsw_levels);
      }
    };
    swap_range(0, first_new);
    try {
      if (progress) progress("swap", report.relinked, swaps);
    } catch (...) {
      raised = std::current_exception();
    }
    swap_range(first_new + 1, tables.size());
    swap_range(first_new, first_new + 1);
    if (load_acquire(header.entry_point) != report.entry_point) {
      exchange(header.max_level, report.max_level);
      exchange(header.entry_point, report.entry_point);
    }
    end_checkpoint(engine);
  }
  if (raised) std::rethrow_exception(raised);
  if (progress) progress("swap", swaps, swaps);
}

}  // namespace

BulkLinkReport bulk_link(const std::string& path, const std::vector<uint64_t>& offsets, int32_t ef_construction,
                         const Progress& caller_progress, unsigned threads) {
  if (ef_construction < 1) throw std::invalid_argument("ef_construction must be at least 1");
  // Every offset below is checked before it is followed and every walk is
  // bounded, so the file needs no whole-file survey first: the cost of a run
  // grows with the graph, not with the rest of the file.
  ToolEngine held(path, ToolEngine::Checks::kClean);
  Engine& engine = held.engine();
  FileHeader& header = engine.header();
  const Progress progress = held.borrowed() ? Progress{} : caller_progress;
  const int32_t highest_level = highest_drawable_level(header.hnsw_m);
  const uint64_t most_nodes = engine.arena_limit() / sizeof(NodeRecord);

  // The graph as it is: the entry point first, the other indexed nodes of
  // its vector length oldest first; tombstoned ones only as stepping stones.
  GraphBuild graph;
  graph.m = header.hnsw_m;
  std::vector<const LevelTable*> old_tables;
  const uint64_t expected_nodes = std::min<uint64_t>(load_relaxed(header.total_nodes), most_nodes);
  OffsetIndex index(expected_nodes + offsets.size());
  graph.nodes.reserve(expected_nodes + offsets.size());
  old_tables.reserve(expected_nodes);
  auto add_existing = [&](uint64_t at, const NodeRecord& record, const LevelTable* table) {
    if (table->level > highest_level) throw_corrupt("level table above any level a node can draw");
    index.insert(at, static_cast<uint32_t>(graph.nodes.size()));
    graph.nodes.push_back(GraphNode{at, vector_of(engine, record).values(), table->level, !is_tombstoned(record)});
    old_tables.push_back(table);
  };
  uint64_t entry = load_acquire(header.entry_point);
  if (entry != 0) {
    const NodeRecord* record = find_node(engine, entry);
    const LevelTable* table = record == nullptr ? nullptr : level_table_of(engine, *record);
    if (table == nullptr) throw_corrupt("the entry point is not a node in the graph");
    graph.dim = vector_of(engine, *record).dim;
    add_existing(entry, *record, table);
  }
  std::vector<uint64_t> newest_first;
  newest_first.reserve(expected_nodes);
  for (uint64_t at = header.node_list_head; at != 0; at = engine.at<NodeRecord>(at)->next_node) {
    if (find_node(engine, at) == nullptr) throw_corrupt("node list leads to an invalid record");
    if (newest_first.size() >= most_nodes) throw_corrupt("node list does not end");
    newest_first.push_back(at);
  }
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    const NodeRecord& record = *engine.at<NodeRecord>(*it);
    const LevelTable* table = level_table_of(engine, record);
    if (table == nullptr || *it == entry || vector_of(engine, record).dim != graph.dim) continue;
    add_existing(*it, record, table);
  }
  size_t first_new = graph.nodes.size();
  // A node above the entry (a run killed after its tables were swapped but
  // before the entry moved) becomes the entry, so that a later run heals it.
  if (first_new > 1) {
    size_t top = 0;
    for (size_t i = 1; i < first_new; ++i)
      if (graph.nodes[i].level > graph.nodes[top].level) top = i;
    std::swap(graph.nodes[0], graph.nodes[top]);
    std::swap(old_tables[0], old_tables[top]);
    index.assign(graph.nodes[0].offset, 0);
    index.assign(graph.nodes[top].offset, static_cast<uint32_t>(top));
  }

  // The new nodes, each checked before anything is drawn or written.
  seed_levels(engine, offsets);
  for (uint64_t at : offsets) {
    const NodeRecord* record = find_member_node(engine, at);
    if (record == nullptr) refuse(at, "is not a node of this file");
    if (is_tombstoned(*record)) refuse(at, "is tombstoned");
    if (load_acquire(record->hnsw_levels) != 0) refuse(at, "is already in the graph");
    const VectorBlock& vector = vector_of(engine, *record);
    if (vector.dim == 0) refuse(at, "has an empty vector");
    if (graph.dim == 0) graph.dim = vector.dim;
    if (vector.dim != graph.dim)
      refuse(at, "has " + std::to_string(vector.dim) + " values; the graph's vectors have " +
                     std::to_string(graph.dim));
    if (!index.insert(at, static_cast<uint32_t>(graph.nodes.size()))) refuse(at, "is given twice");
    graph.nodes.push_back(GraphNode{at, vector.values(), random_level(engine), true});
  }
  BulkLinkReport report;
  report.entry_point = first_new == 0 ? 0 : graph.nodes[0].offset;
  report.max_level = first_new == 0 ? -1 : graph.nodes[0].level;
  if (offsets.empty()) {
    if (report.entry_point != entry) swap_in(engine, {}, graph, 0, report, progress);
    return report;
  }

  // The highest new node (the first of them) goes first; the index follows it.
  auto top = std::max_element(graph.nodes.begin() + static_cast<ptrdiff_t>(first_new), graph.nodes.end(),
                              [](const GraphNode& a, const GraphNode& b) { return a.level < b.level; });
  std::rotate(graph.nodes.begin() + static_cast<ptrdiff_t>(first_new), top, top + 1);
  for (size_t i = first_new; i < graph.nodes.size(); ++i) index.assign(graph.nodes[i].offset, static_cast<uint32_t>(i));

  lay_out_lists(graph);
  load_lists(engine, graph, old_tables, index, progress);
  extend_graph(engine, graph, first_new, ef_construction, progress, threads);
  adopt_orphans(engine, graph, 1);  // an older node a re-selection left without a way in, too

  uint64_t arena_before = header.arena_used;
  uint64_t needed = bytes_needed(graph, first_new, arena_before);
  uint64_t capacity = std::min<uint64_t>(header.capacity, engine.mapped_length());
  if (needed > capacity - arena_before)
    throw std::runtime_error(std::string(kDiskFull) + ": bulk_link needs " + std::to_string(needed) +
                             " bytes of arena and " + std::to_string(capacity - arena_before) +
                             " are free; open the file once with a larger size_bytes");

  std::vector<uint64_t> tables = write_tables(engine, graph, first_new, old_tables, progress);
  flush_range(engine, arena_before, header.arena_used);

  const GraphNode& highest = graph.nodes[first_new];
  if (first_new == 0 || highest.level > graph.nodes[0].level) {
    report.entry_point = highest.offset;
    report.max_level = highest.level;
  }
  report.linked = graph.nodes.size() - first_new;
  report.bytes_written = header.arena_used - arena_before;
  swap_in(engine, tables, graph, first_new, report, progress);
  return report;
}

}  // namespace zorvane::tools
