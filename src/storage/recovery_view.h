// How a file left without a close reads after the open that repairs it:
// shared by that open and by the tools, which judge such a file as the open
// would leave it.
//
// The node list. A power cut may leave the header page newer than the records it names:
// between durable points the kernel writes pages back in any order. The live
// list is kept when it leads, through valid records only, to the head of the
// last durable point, whose records were all flushed before it was stored;
// otherwise the list starts at that head. A file without a valid durable
// point keeps its live list.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "storage/atomic_field.h"
#include "storage/block_bounds.h"
#include "storage/crc32.h"
#include "storage/records.h"

namespace zorvane {

inline bool durable_point_sound(const FileHeader& header) {
  return header.durable.tag == kDurableTag && header.durable.crc == crc32(&header.durable, kDurableCrcBytes);
}

// `limit` is the end of the arena the walk may read (arena_used, already
// checked against the file).
inline uint64_t recovered_node_list_head(const FileHeader& header, const uint8_t* base, uint64_t limit) {
  uint64_t live_head = load_relaxed(header.node_list_head);
  if (!durable_point_sound(header)) return live_head;
  uint64_t durable_head = header.durable.node_list_head;
  if (header.durable.arena_used > limit || (durable_head != 0 && !node_record_at(base, limit, durable_head)))
    return live_head;
  uint64_t steps_left = (limit - kArenaStart) / sizeof(NodeRecord) + 1;
  for (uint64_t offset = live_head; offset != durable_head; --steps_left) {
    const NodeRecord* record = offset == 0 ? nullptr : node_record_at(base, limit, offset);
    if (record == nullptr || steps_left == 0) return durable_head;
    offset = record->next_node;
  }
  return live_head;
}

// After a power cut the header's arena_used may be older than blocks whose
// pages did reach the disk, and records may point to them; handing their
// space out again would overwrite them. Space beyond the arena is zero until
// handed out (reserved blocks read as zeros), so the arena is moved past the
// last non-zero byte that follows it. The scan skips holes and stops after
// kZeroRunEnd zero bytes in a row: a larger all-zero block is never written.
inline constexpr uint64_t kZeroRunEnd = 64ull << 20;

inline uint64_t end_of_written_space(int fd, const uint8_t* base, uint64_t from, uint64_t capacity) {
  uint64_t last_nonzero_end = from;
  uint64_t position = from;
  while (position < capacity && position - last_nonzero_end < kZeroRunEnd) {
    off_t data = ::lseek(fd, static_cast<off_t>(position), SEEK_DATA);
    if (data < 0) break;  // only holes up to the end of the file
    if (static_cast<uint64_t>(data) > position) {
      position = static_cast<uint64_t>(data);
      continue;
    }
    uint64_t page_end = std::min(capacity, (position / kHeaderSize + 1) * kHeaderSize);
    for (uint64_t at = page_end; at > position; --at) {
      if (base[at - 1] != 0) {
        last_nonzero_end = at;
        break;
      }
    }
    position = page_end;
  }
  return last_nonzero_end;
}

// The end of a block that a record or level table points to at or above
// `from`, or 0 when the block does not lie wholly below `end`. Its length
// comes from its own header, so a block whose tail is still zero (spare list
// capacity, an empty level table) is counted whole.
template <class Block, class SizeOf>
inline uint64_t block_end_above(const uint8_t* base, uint64_t offset, uint64_t from, uint64_t end, SizeOf size_of) {
  if (offset < from || !block_in_arena(offset, sizeof(Block), 8, end)) return 0;
  uint64_t size = size_of(*reinterpret_cast<const Block*>(base + offset));
  return size <= end - offset ? offset + size : 0;
}

// The arena's end after recovery: past the written space that follows the
// stored end and past every block that a listed record leads to there, in
// whole 64-byte units, never beyond `end` (the capacity, or less when the
// file is shorter). `head` is the node list the recovered file keeps; its
// records lie below the stored end.
inline uint64_t recovered_arena_used(const FileHeader& header, int fd, const uint8_t* base, uint64_t end,
                                     uint64_t head) {
  uint64_t used = load_relaxed(header.arena_used);
  uint64_t far = end_of_written_space(fd, base, used, end);
  auto edges = [](const EdgeList& b) { return edge_list_size(b.capacity); };
  auto metadata = [](const MetadataEntry& b) { return metadata_entry_size(b.key_length, b.value_length); };
  auto links = [](const LinkList& b) { return link_list_size(b.capacity); };
  uint64_t steps_left = (used - kArenaStart) / sizeof(NodeRecord) + 1;
  for (uint64_t offset = head; offset != 0 && steps_left-- != 0;) {
    const NodeRecord* record = node_record_at(base, used, offset);
    if (record == nullptr) break;
    far = std::max(far, block_end_above<EdgeList>(base, record->edges, used, end, edges));
    far = std::max(far, block_end_above<MetadataEntry>(base, record->metadata, used, end, metadata));
    uint64_t table_offset = record->hnsw_levels;
    if (table_offset != 0 && block_in_arena(table_offset, sizeof(LevelTable), 8, end)) {
      const auto* table = reinterpret_cast<const LevelTable*>(base + table_offset);
      int32_t level = table->level;
      if (level >= 0 && level_table_size(static_cast<uint64_t>(level)) <= end - table_offset) {
        if (table_offset >= used) far = std::max(far, table_offset + level_table_size(static_cast<uint64_t>(level)));
        for (int32_t l = 0; l <= level; ++l)
          far = std::max(far, block_end_above<LinkList>(base, table->links()[l], used, end, links));
      }
    }
    offset = record->next_node;
  }
  return far > used ? std::min(end, (far + 63) / 64 * 64) : used;
}

}  // namespace zorvane
