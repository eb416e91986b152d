// Checked access to a node's level table and link lists. Inline because the
// beam search calls it once per expanded node; every block is placed inside
// the arena, with its length, before it is read, and a table or list that
// does not fit is reported as a corrupt file.
#pragma once

#include <cstdint>

#include "storage/block_bounds.h"
#include "storage/node_access.h"

namespace zorvane {

inline const LevelTable* level_table_of(const Engine& engine, const NodeRecord& record) {
  uint64_t offset = load_acquire(record.hnsw_levels);
  if (offset == 0) return nullptr;
  uint64_t limit = engine.arena_limit();
  if (!block_in_arena(offset, sizeof(LevelTable), 8, limit)) throw_corrupt("level table out of bounds");
  const auto* table = engine.at<LevelTable>(offset);
  if (table->level < 0 || level_table_size(static_cast<uint64_t>(table->level)) > limit - offset)
    throw_corrupt("level table length out of bounds");
  return table;
}

inline const LinkList* checked_link_list(const Engine& engine, uint64_t offset) {
  uint64_t limit = engine.arena_limit();
  if (!block_in_arena(offset, sizeof(LinkList), 8, limit)) throw_corrupt("link list out of bounds");
  const auto* list = engine.at<LinkList>(offset);
  if (list->count > list->capacity || link_list_size(list->capacity) > limit - offset)
    throw_corrupt("link list length out of bounds");
  return list;
}

// The node's link list at `layer`, or nullptr when it has none there.
inline const LinkList* link_list_at(const Engine& engine, const NodeRecord& record, int32_t layer) {
  const LevelTable* table = level_table_of(engine, record);
  if (table == nullptr || layer < 0 || table->level < layer) return nullptr;
  uint64_t offset = load_acquire(table->links()[layer]);
  return offset == 0 ? nullptr : checked_link_list(engine, offset);
}

}  // namespace zorvane
