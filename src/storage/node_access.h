// Validated access to node records and the blocks they lead to. Offsets that
// a caller passes are refused with "Invalid node offset"; offsets read from
// the file that lead outside the arena mean the file is corrupt and are
// reported as such. Either way nothing is read before it is checked.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "storage/block_bounds.h"
#include "storage/engine.h"

namespace zorvane {

inline constexpr const char* kInvalidNodeOffset = "Invalid node offset";

[[noreturn]] void throw_corrupt(const char* what);

// The record at `offset`, or nullptr when `offset` is 0 or names no record.
inline NodeRecord* find_node(const Engine& engine, uint64_t offset) {
  return const_cast<NodeRecord*>(node_record_at(engine.base(), engine.arena_limit(), offset));
}

// The record at a caller-given `offset` when it is a record on the node
// list, else nullptr.
inline NodeRecord* find_member_node(const Engine& engine, uint64_t offset) {
  if (offset == 0 || !engine.membership().contains(engine, offset)) return nullptr;
  return find_node(engine, offset);
}

// The record at a caller-given, non-zero `offset`; throws "Invalid node offset"
// unless it is a record on the node list.
inline NodeRecord& node_at(const Engine& engine, uint64_t offset) {
  NodeRecord* record = find_member_node(engine, offset);
  if (record == nullptr) throw std::runtime_error(kInvalidNodeOffset);
  return *record;
}

inline const VectorBlock& vector_of(const Engine& engine, const NodeRecord& record) {
  return *engine.at<VectorBlock>(record.vector);  // checked by find_node
}

// The edge list a record points to, nullptr for none or for a list that does
// not lie inside the arena.
inline const EdgeList* find_edge_list(const Engine& engine, uint64_t offset) {
  if (offset == 0) return nullptr;
  uint64_t limit = engine.arena_limit();
  if (!block_in_arena(offset, sizeof(EdgeList), 8, limit)) return nullptr;
  const auto* list = engine.at<EdgeList>(offset);
  uint32_t capacity = list->capacity;
  if (list->count > capacity || edge_list_size(capacity) > limit - offset) return nullptr;
  return list;
}

// A node's text as stored; empty for none. Throws when the block is corrupt.
std::string_view text_of(const Engine& engine, const NodeRecord& record);

}  // namespace zorvane
