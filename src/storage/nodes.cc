/*
 * Creates nodes, links edges between them, marks them deleted and lists them, all inside the
 * engine's arena. New blocks are filled in first and then published by one atomic change of the
 * list head or the record's edge offset. Deletion only sets a flag and raises a counter, so the
 * record stays on the list and each reader has to test the flag. Offsets given by callers pass
 * through node_at, while offsets read from the file are checked against arena bounds.
 */
#include "storage/nodes.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "storage/arena.h"
#include "storage/node_access.h"

namespace zorvane {

void throw_corrupt(const char* what) {
  throw std::runtime_error(std::string("Corrupt database file: ") + what);
}

void check_length_fits(uint64_t length, const char* what) {
  // 4294967295 is the largest length accepted.
  if (length > std::numeric_limits<uint32_t>::max())
    throw std::invalid_argument(std::string(what) + " is too long: its length must fit in 32 bits");
}

uint64_t create_node(Engine& engine, uint64_t id, std::span<const float> values, std::string_view text) {
  check_length_fits(values.size(), "vector");
  check_length_fits(text.size(), "text");

  // The record is allocated last, after the blocks it points to; text_of relies on this when it
  // uses the record's own offset as the upper bound for the text.
  uint64_t vector = allocate(engine, vector_block_size(values.size()), 64);
  auto* block = engine.at<VectorBlock>(vector);
  block->dim = static_cast<uint32_t>(values.size());
  if (!values.empty()) std::memcpy(block->values(), values.data(), values.size_bytes());

  uint64_t text_offset = 0;
  if (!text.empty()) {
    text_offset = allocate(engine, text_block_size(text.size()), 8);
    auto* text_block = engine.at<TextBlock>(text_offset);
    text_block->length = static_cast<uint32_t>(text.size());
    text_block->reserved = 0;
    std::memcpy(text_block->bytes(), text.data(), text.size());
    // The terminating zero is not counted in the stored length.
    text_block->bytes()[text.size()] = 0;
  }

  uint64_t offset = allocate(engine, sizeof(NodeRecord), 64);
  auto* record = engine.at<NodeRecord>(offset);
  record->id = id;
  record->vector = vector;
  record->reserved = 0;
  record->text = text_offset;
  record->metadata = 0;
  store_release(record->edges, uint64_t{0});
  store_release(record->hnsw_levels, uint64_t{0});
  store_release(record->node_flags, uint32_t{0});

  FileHeader& header = engine.header();
  uint64_t head = load_acquire(header.node_list_head);
  do {
    // Another thread may push a node first, so next_node is set again before each attempt. The
    // record must be complete by now, because a successful exchange makes it reachable to list
    // walks.
    store_release(record->next_node, head);
  } while (!compare_exchange(header.node_list_head, head, offset));
  engine.membership().add(offset);
  fetch_add(header.total_nodes, uint64_t{1});
  return offset;
}

// The span points straight into the mapped block, so writing through it changes the stored vector.
std::span<float> node_vector(const Engine& engine, uint64_t offset) {
  if (offset == 0) throw std::runtime_error("Node has no vector");
  auto& block = const_cast<VectorBlock&>(vector_of(engine, node_at(engine, offset)));
  return {block.values(), block.dim};
}

// The text block lies below its record (it is allocated first).
std::string_view text_of(const Engine& engine, const NodeRecord& record) {
  uint64_t text = record.text;
  if (text == 0) return {};
  // The offset is computed from the address, so `record` must refer to the record in the mapping
  // and not to a copy. For a record at 4096 with text at 4000, the text block may take at most 96
  // bytes.
  uint64_t record_offset = reinterpret_cast<const uint8_t*>(&record) - engine.base();
  if (!block_in_arena(text, sizeof(TextBlock), 8, record_offset)) throw_corrupt("text block out of bounds");
  const auto* block = engine.at<TextBlock>(text);
  if (text_block_size(block->length) > record_offset - text) throw_corrupt("text length out of bounds");
  return {block->bytes(), block->length};
}

std::string_view node_text(const Engine& engine, uint64_t offset) {
  if (offset == 0) return {};
  return text_of(engine, node_at(engine, offset));
}

void add_edge(Engine& engine, uint64_t source, uint64_t target, float weight) {
  NodeRecord& record = node_at(engine, source);
  uint64_t old_offset = load_acquire(record.edges);
  const EdgeList* old = nullptr;
  if (old_offset != 0) {
    old = find_edge_list(engine, old_offset);
    if (old == nullptr) throw_corrupt("edge list out of bounds");
  }
  uint32_t old_count = old ? old->count : 0;
  if (old_count == std::numeric_limits<uint32_t>::max()) throw_corrupt("edge list is full");
  // Room for 4 entries at first, then twice the old count: 1 gives 2, 4 gives 8. From 2147483648
  // entries on, the doubled value no longer fits in 32 bits and the next line throws.
  uint64_t capacity = old_count == 0 ? 4 : 2 * uint64_t{old_count};
  check_length_fits(capacity, "edge list");

  uint64_t list_offset = allocate(engine, edge_list_size(capacity), 8);
  auto* list = engine.at<EdgeList>(list_offset);
  // The entries are copied to a new list on every call and the old list is left as it was, so a
  // reader that already loaded its offset still sees a consistent count and entries.
  if (old_count != 0) std::memcpy(list->entries(), old->entries(), sizeof(EdgeEntry) * old_count);
  list->capacity = static_cast<uint32_t>(capacity);
  list->count = old_count + 1;
  list->entries()[old_count] = EdgeEntry{target, weight, 1};
  exchange(record.edges, list_offset);
}

// Returns true only when this call set the flag, so deleting a node twice counts once. Test and
// set are separate steps, so callers must exclude each other, as delete_node does with the
// exclusive lock.
bool tombstone(Engine& engine, NodeRecord& record) {
  if (is_tombstoned(record)) return false;
  fetch_or(record.node_flags, kNodeDeleted);
  fetch_add(engine.header().deleted_nodes, uint64_t{1});
  return true;
}

// Call only after tombstone() returned true for this record: the counter drops whether or not the
// flag was set.
void undo_tombstone(Engine& engine, NodeRecord& record) {
  fetch_and(record.node_flags, ~kNodeDeleted);
  fetch_sub(engine.header().deleted_nodes, uint64_t{1});
}

void delete_node(Engine& engine, uint64_t offset) {
  std::unique_lock guard(engine.lock());
  if (offset == 0) throw std::runtime_error(kInvalidNodeOffset);
  tombstone(engine, node_at(engine, offset));
}

bool is_deleted(const Engine& engine, uint64_t offset) {
  // Offset 0 counts as deleted here, whereas delete_node throws for it.
  if (offset == 0) return true;
  return is_tombstoned(node_at(engine, offset));
}

uint64_t count(const Engine& engine) {
  const FileHeader& header = engine.header();
  // total_nodes still includes deleted nodes, hence the subtraction.
  return load_acquire(header.total_nodes) - load_acquire(header.deleted_nodes);
}

uint64_t total_count(const Engine& engine) { return load_acquire(engine.header().total_nodes); }

// Records pushed concurrently may link upwards, so the walk is bounded by the
// number of records the arena could hold rather than by address order. The
// head is read before the bound: every record reachable from it was allocated
// before it was published, so a node created while the walk starts cannot
// push the list past the bound and be mistaken for a cycle.
std::vector<uint64_t> get_all_node_offsets(Engine& engine) {
  std::shared_lock guard(engine.lock());
  std::vector<uint64_t> result;
  uint64_t head = load_acquire(engine.header().node_list_head);
  uint64_t limit = engine.arena_limit();
  uint64_t steps_left = (limit - kArenaStart) / sizeof(NodeRecord);
  for (uint64_t offset = head; offset != 0;) {
    const NodeRecord* record = find_node(engine, offset);
    if (record == nullptr) throw_corrupt("node list leads to an invalid record");
    // If the arena has room for 100 records, the 101st step throws. Deleted records use up steps
    // too, since they stay linked.
    if (steps_left-- == 0) throw_corrupt("node list has a cycle");
    if (!is_tombstoned(*record)) result.push_back(offset);
    offset = load_acquire(record->next_node);
  }
  return result;
}

}  // namespace zorvane
