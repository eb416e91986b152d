#include "tools/scan_records.h"

#include <algorithm>

#include "storage/atomic_field.h"
#include "storage/block_bounds.h"
#include "storage/node_access.h"

namespace zorvane::tools {
namespace {

// One bit per 64-byte slot of the arena: a record met twice means the node
// list loops, whatever the length of the loop.
class SlotSet {
 public:
  explicit SlotSet(uint64_t limit) : words_(limit / 64 / 64 + 1, 0) {}
  // True when `offset` (a checked, 64-aligned record below the limit) was new.
  bool insert(uint64_t offset) {
    uint64_t slot = offset / 64;
    uint64_t& word = words_[slot / 64];
    uint64_t bit = uint64_t{1} << (slot % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  std::vector<uint64_t> words_;
};

// Walks one node's metadata entries newest first. The newest entry with
// `id_key` gives the id, as the engine's own lookup would; the newest entry
// with `marker_key` marks the node when its value is a JSON object (starts
// with '{'), the form a record's metadata always has. Each older entry
// must lie wholly below the one that leads to it (entries are allocated in
// order and only ever prepended), so the ceiling falls at every step and a
// chain can neither loop nor leave the arena.
void scan_metadata(const uint8_t* base, uint64_t limit, const NodeRecord& record, std::string_view id_key,
                   std::string_view marker_key, MappedValue& id, uint8_t& marked) {
  id = {nullptr, 0};
  marked = 0;
  bool marker_seen = false;
  uint64_t ceiling = limit;
  for (uint64_t offset = load_acquire(record.metadata); offset != 0;) {
    if (!block_in_arena(offset, sizeof(MetadataEntry), 8, ceiling)) throw_corrupt("metadata entry out of bounds");
    const auto* entry = reinterpret_cast<const MetadataEntry*>(base + offset);
    uint32_t key_length = entry->key_length;
    uint32_t value_length = entry->value_length;
    if (metadata_entry_size(key_length, value_length) > ceiling - offset)
      throw_corrupt("metadata entry length out of bounds");
    std::string_view key(entry->key(), key_length);
    if (id.bytes == nullptr && key == id_key) id = {entry->key() + key_length, value_length};
    if (!marker_seen && key == marker_key) {
      marker_seen = true;
      marked = value_length > 0 && entry->key()[key_length] == '{';
    }
    if (id.bytes != nullptr && marker_seen) return;
    ceiling = offset;
    offset = entry->next;
  }
}

}  // namespace

RecordScan scan_records(const ReadOnlyFile& file, std::string_view id_key, std::string_view marker_key) {
  if (file.length() < kHeaderSize) throw_corrupt("file is shorter than its header");
  const uint8_t* base = file.base();
  const auto& header = *reinterpret_cast<const FileHeader*>(base);
  if (header.magic != kMagic) throw_corrupt("no database header");
  // The head is read before the arena's end: a record published at the head
  // was allocated before it was published, so it lies below the end read now.
  uint64_t head = load_acquire(header.node_list_head);
  uint64_t limit = std::min(load_acquire(header.arena_used), file.length());
  uint64_t most_records = limit > kArenaStart ? (limit - kArenaStart) / sizeof(NodeRecord) : 0;

  RecordScan scan;
  uint64_t expected = std::min(load_relaxed(header.total_nodes), most_records);
  scan.offsets.reserve(expected);
  scan.ids.reserve(expected);
  scan.marked.reserve(expected);
  SlotSet seen(limit);
  for (uint64_t offset = head; offset != 0;) {
    const NodeRecord* record = node_record_at(base, limit, offset);
    if (record == nullptr) throw_corrupt("node list leads to an invalid record");
    if (!seen.insert(offset)) throw_corrupt("node list has a cycle");
    if (!(load_acquire(record->node_flags) & kNodeDeleted)) {
      MappedValue id;
      uint8_t marked;
      scan_metadata(base, limit, *record, id_key, marker_key, id, marked);
      scan.offsets.push_back(offset);
      scan.ids.push_back(id);
      scan.marked.push_back(marked);
    }
    offset = load_acquire(record->next_node);
  }
  return scan;
}

}  // namespace zorvane::tools
