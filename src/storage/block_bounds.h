// Checks that guard every offset before it is followed. An offset may come
// from a caller or from the file itself, and either may be wrong; nothing is
// read through an offset until these checks have placed the whole block
// inside [4096, limit), where limit is the end of the arena handed out so far
// (and never beyond the mapping). All arithmetic is overflow-free.
#pragma once

#include <cstdint>

#include "storage/records.h"

namespace zorvane {

inline bool block_in_arena(uint64_t offset, uint64_t size, uint64_t alignment, uint64_t limit) {
  return offset >= kArenaStart && offset % alignment == 0 && offset <= limit && size <= limit - offset;
}

// A node record: 64-aligned, inside the arena, and its vector block lies
// wholly below it (node creation allocates the vector before the record).
inline const NodeRecord* node_record_at(const uint8_t* base, uint64_t limit, uint64_t offset) {
  if (!block_in_arena(offset, sizeof(NodeRecord), 64, limit)) return nullptr;
  const auto* record = reinterpret_cast<const NodeRecord*>(base + offset);
  uint64_t vector = record->vector;
  if (vector < kArenaStart || vector % 64 != 0 || vector >= offset) return nullptr;
  const auto* block = reinterpret_cast<const VectorBlock*>(base + vector);
  if (vector_block_size(block->dim) > offset - vector) return nullptr;
  return record;
}

}  // namespace zorvane
