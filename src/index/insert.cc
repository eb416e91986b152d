#include "index/insert.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "index/hnsw_graph.h"
#include "storage/node_access.h"
#include "storage/nodes.h"

namespace zorvane {
namespace {

void check_graph_dimension(const Engine& engine, uint64_t dim) {
  uint64_t entry = load_acquire(engine.header().entry_point);
  if (entry == 0) return;
  const NodeRecord* record = find_node(engine, entry);
  if (record == nullptr) throw_corrupt("entry point is not a node");
  uint32_t graph_dim = vector_of(engine, *record).dim;
  if (dim != graph_dim)
    throw std::invalid_argument("vector has " + std::to_string(dim) + " values but the index holds vectors of " +
                                std::to_string(graph_dim));
}

void set_entry(FileHeader& header, uint64_t node, int32_t level) {
  exchange(header.max_level, level);
  exchange(header.entry_point, node);
}

// Creates the node and wires it into the graph; the caller holds the write
// lock inside a checkpoint.
// `created` receives the node's offset as soon as it is on the node list, so
// that a caller can take back a node whose wiring failed.
uint64_t insert_locked(Engine& engine, uint64_t id, std::span<const float> values, std::string_view text,
                       std::vector<Candidate>& found, uint64_t* created = nullptr) {
  FileHeader& header = engine.header();
  uint64_t node = create_node(engine, id, values, text);
  if (created != nullptr) *created = node;
  NodeRecord& record = *engine.at<NodeRecord>(node);
  int32_t level = random_level(engine);
  attach_level_table(engine, record, level);

  const VectorBlock& stored = vector_of(engine, record);
  const float* query = stored.values();
  uint32_t dim = stored.dim;
  uint64_t entry = load_acquire(header.entry_point);
  int32_t top = load_acquire(header.max_level);
  if (entry == 0 || top < 0) {
    set_entry(header, node, level);
    return node;
  }
  for (int32_t layer = descent_start(engine, entry, top); layer > level; --layer) {
    search_layer(engine, query, dim, entry, layer, 1, found);
    if (!found.empty()) entry = found.front().node;
  }
  uint32_t m = load_relaxed(header.hnsw_m);
  int32_t ef = static_cast<int32_t>(std::min<uint32_t>(load_relaxed(header.ef_construction), INT32_MAX));
  for (int32_t layer = std::min(level, top); layer >= 0; --layer) {
    search_layer(engine, query, dim, entry, layer, ef, found);
    if (layer == 0 && found.empty()) {
      set_entry(header, node, level);  // nothing live was reachable: start over from this node
      return node;
    }
    size_t chosen = std::min<size_t>(found.size(), m);
    for (size_t i = 0; i < chosen; ++i) {
      const Candidate& neighbor = found[i];
      append_link(engine, record, layer, neighbor.node, neighbor.distance);
      append_link(engine, *engine.at<NodeRecord>(neighbor.node), layer, node, neighbor.distance, FullList::kReselect,
                  dim);
    }
    if (!found.empty()) entry = found.front().node;
  }
  if (level > top) set_entry(header, node, level);
  return node;
}

thread_local std::vector<Candidate> insert_scratch;

constexpr uint64_t kWritebackStep = 32ull << 20;

}  // namespace

uint64_t insert(Engine& engine, uint64_t id, std::span<const float> values, std::string_view text) {
  check_length_fits(values.size(), "vector");
  check_length_fits(text.size(), "text");
  std::unique_lock guard(engine.lock());
  check_graph_dimension(engine, values.size());
  begin_checkpoint(engine);
  uint64_t node = insert_locked(engine, id, values, text, insert_scratch);
  end_checkpoint(engine);
  return node;
}

std::vector<uint64_t> insert_batch(Engine& engine, const uint64_t* ids, const float* data, int32_t rows,
                                   int32_t dim, const std::vector<std::string>& texts) {
  for (size_t i = 0; i < texts.size() && i < static_cast<size_t>(std::max(rows, 0)); ++i)
    check_length_fits(texts[i].size(), "text");
  std::unique_lock guard(engine.lock());
  if (rows > 0) check_graph_dimension(engine, static_cast<uint64_t>(dim));
  begin_checkpoint(engine);
  std::vector<uint64_t> result;
  result.reserve(rows > 0 ? static_cast<size_t>(rows) : 0);
  uint64_t written_back = load_acquire(engine.header().arena_used);
  for (int32_t i = 0; i < rows; ++i) {
    std::span<const float> row(data + static_cast<size_t>(i) * static_cast<size_t>(dim), static_cast<size_t>(dim));
    std::string_view text = static_cast<size_t>(i) < texts.size() ? std::string_view(texts[i]) : std::string_view();
    result.push_back(insert_locked(engine, ids[i], row, text, insert_scratch));
    // The batch's blocks must be on the disk before its checkpoint ends;
    // writing them out as the batch goes overlaps that with the work.
    uint64_t used = load_relaxed(engine.header().arena_used);
    if (used - written_back >= kWritebackStep) {
      start_writeback(engine, written_back, used);
      written_back = used;
    }
  }
  end_checkpoint(engine);
  return result;
}

// The tombstone and the insert run under one hold of the write lock, so a
// failed insert can be taken back before anyone else writes: the old node
// is live again, a half-wired new node is tombstoned, and the live count is
// as before. A successful update writes exactly what a tombstone followed
// by an insert writes.
uint64_t update_node(Engine& engine, uint64_t old_offset, uint64_t new_id, std::span<const float> values,
                     std::string_view text) {
  check_length_fits(values.size(), "vector");
  check_length_fits(text.size(), "text");
  std::unique_lock guard(engine.lock());
  if (old_offset == 0) throw std::runtime_error(kInvalidNodeOffset);
  NodeRecord& old_record = node_at(engine, old_offset);
  check_graph_dimension(engine, values.size());
  bool tombstoned_here = tombstone(engine, old_record);
  engine.note_in_place_write(&old_record.node_flags, sizeof old_record.node_flags);
  uint64_t created = 0;
  try {
    begin_checkpoint(engine);
    uint64_t node = insert_locked(engine, new_id, values, text, insert_scratch, &created);
    end_checkpoint(engine);
    return node;
  } catch (...) {
    if (created != 0) tombstone(engine, *engine.at<NodeRecord>(created));
    if (tombstoned_here) undo_tombstone(engine, old_record);
    throw;
  }
}

}  // namespace zorvane
