// On-disk records of a database file. Every struct here is laid over mapped
// bytes, so each one is standard-layout, little-endian, and pinned to its
// offsets by static_asserts. Blocks are linked by u64 offsets from the first
// byte of the file; 0 means "none" because the header occupies [0, 4096).
// Fields that other threads may read while they change are accessed only
// through the helpers in atomic_field.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvane {

inline constexpr uint32_t kMagic = 0x5A52564E;  // "NVRZ" on disk
inline constexpr uint32_t kVersion = 4;
inline constexpr uint64_t kHeaderSize = 4096;
inline constexpr uint64_t kArenaStart = kHeaderSize;
inline constexpr uint32_t kDefaultM = 16;
inline constexpr uint32_t kDefaultEfConstruction = 100;
inline constexpr uint32_t kMinM = 2;
inline constexpr uint32_t kMaxM = 1024;
inline constexpr uint64_t kCrcCoveredBytes = 56;

inline constexpr uint32_t kFlagCleanClose = 1u << 0;
inline constexpr uint32_t kFlagInsertInProgress = 1u << 1;
inline constexpr uint32_t kNodeDeleted = 1u << 0;
inline constexpr uint32_t kDurableTag = 0x504E5244;  // "DRNP" on disk

// The last durable point: the node list and counters as they were when every
// arena byte below `arena_used` had been flushed to the disk, written at each
// insert, batch, sync and close after that flush. It lives in header bytes
// the layout leaves unused, outside the header checksum, and carries its own
// tag and CRC-32 (of the 36 bytes before `crc`), so a file written before it
// existed, or a torn copy, reads as "no durable point".
struct DurablePoint {
  uint64_t node_list_head;
  uint64_t arena_used;
  uint64_t total_nodes;
  uint64_t deleted_nodes;
  uint32_t tag;
  uint32_t crc;
};
static_assert(sizeof(DurablePoint) == 40);
static_assert(offsetof(DurablePoint, tag) == 32);
inline constexpr uint64_t kDurableCrcBytes = offsetof(DurablePoint, tag) + 4;

struct FileHeader {
  uint32_t magic;
  uint32_t version;
  uint64_t arena_used;
  uint64_t capacity;
  uint64_t reserved_18;
  uint64_t entry_point;
  int32_t max_level;
  uint32_t hnsw_m;
  uint32_t ef_construction;
  uint32_t flags;
  uint32_t header_crc;
  uint32_t reserved_3c;
  uint64_t checkpoint_arena_used;
  uint64_t checkpoint_entry_point;
  int32_t checkpoint_max_level;
  uint32_t reserved_54;
  uint32_t metric;
  uint32_t reserved_5c;
  uint64_t total_nodes;
  uint64_t deleted_nodes;
  uint64_t node_list_head;
  DurablePoint durable;
  uint8_t reserved_tail[kHeaderSize - 0xa0];
};
static_assert(sizeof(FileHeader) == 4096);
static_assert(offsetof(FileHeader, magic) == 0x00);
static_assert(offsetof(FileHeader, version) == 0x04);
static_assert(offsetof(FileHeader, arena_used) == 0x08);
static_assert(offsetof(FileHeader, capacity) == 0x10);
static_assert(offsetof(FileHeader, entry_point) == 0x20);
static_assert(offsetof(FileHeader, max_level) == 0x28);
static_assert(offsetof(FileHeader, hnsw_m) == 0x2c);
static_assert(offsetof(FileHeader, ef_construction) == 0x30);
static_assert(offsetof(FileHeader, flags) == 0x34);
static_assert(offsetof(FileHeader, header_crc) == 0x38);
static_assert(offsetof(FileHeader, checkpoint_arena_used) == 0x40);
static_assert(offsetof(FileHeader, checkpoint_entry_point) == 0x48);
static_assert(offsetof(FileHeader, checkpoint_max_level) == 0x50);
static_assert(offsetof(FileHeader, metric) == 0x58);
static_assert(offsetof(FileHeader, total_nodes) == 0x60);
static_assert(offsetof(FileHeader, deleted_nodes) == 0x68);
static_assert(offsetof(FileHeader, node_list_head) == 0x70);
static_assert(offsetof(FileHeader, durable) == 0x78);

struct NodeRecord {
  uint64_t id;
  uint64_t next_node;
  uint64_t edges;
  uint64_t vector;
  uint64_t hnsw_levels;
  uint32_t node_flags;
  uint32_t reserved;
  uint64_t text;
  uint64_t metadata;
};
static_assert(sizeof(NodeRecord) == 64);
static_assert(offsetof(NodeRecord, next_node) == 0x08);
static_assert(offsetof(NodeRecord, edges) == 0x10);
static_assert(offsetof(NodeRecord, vector) == 0x18);
static_assert(offsetof(NodeRecord, hnsw_levels) == 0x20);
static_assert(offsetof(NodeRecord, node_flags) == 0x28);
static_assert(offsetof(NodeRecord, text) == 0x30);
static_assert(offsetof(NodeRecord, metadata) == 0x38);

// The values follow at +8; the block is allocated with 64 + 4*dim bytes.
struct VectorBlock {
  uint32_t dim;
  uint32_t reserved;
  float* values() { return reinterpret_cast<float*>(this + 1); }
  const float* values() const { return reinterpret_cast<const float*>(this + 1); }
};
static_assert(sizeof(VectorBlock) == 8);
inline constexpr uint64_t vector_block_size(uint64_t dim) { return 64 + 4 * dim; }

// The UTF-8 bytes follow at +8, then one terminating 0.
struct TextBlock {
  uint32_t length;
  uint32_t reserved;
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};
static_assert(sizeof(TextBlock) == 8);
inline constexpr uint64_t text_block_size(uint64_t length) { return length + 9; }

struct EdgeEntry {
  uint64_t target;
  float weight;
  uint32_t reserved;  // written as 1
};
static_assert(sizeof(EdgeEntry) == 16);
static_assert(offsetof(EdgeEntry, weight) == 8);

struct EdgeList {
  uint32_t count;
  uint32_t capacity;
  EdgeEntry* entries() { return reinterpret_cast<EdgeEntry*>(this + 1); }
  const EdgeEntry* entries() const { return reinterpret_cast<const EdgeEntry*>(this + 1); }
};
static_assert(sizeof(EdgeList) == 8);
inline constexpr uint64_t edge_list_size(uint64_t capacity) { return 8 + 16 * capacity; }

// Key bytes follow at +16, the value bytes directly after them.
struct MetadataEntry {
  uint64_t next;
  uint32_t key_length;
  uint32_t value_length;
  const char* key() const { return reinterpret_cast<const char*>(this + 1); }
  const char* value() const { return key() + key_length; }
};
static_assert(sizeof(MetadataEntry) == 16);
static_assert(offsetof(MetadataEntry, key_length) == 8);
static_assert(offsetof(MetadataEntry, value_length) == 12);
inline constexpr uint64_t metadata_entry_size(uint64_t key_length, uint64_t value_length) {
  return 16 + key_length + value_length;
}

// One per indexed node: links[l] is the node's LinkList at level l, l = 0..level.
struct LevelTable {
  int32_t level;
  uint32_t reserved;
  uint64_t* links() { return reinterpret_cast<uint64_t*>(this + 1); }
  const uint64_t* links() const { return reinterpret_cast<const uint64_t*>(this + 1); }
};
static_assert(sizeof(LevelTable) == 8);
inline constexpr uint64_t level_table_size(uint64_t level) { return 16 + 8 * level; }

struct LinkEntry {
  uint64_t neighbor;
  float distance;
  uint32_t reserved;  // written as 0
};
static_assert(sizeof(LinkEntry) == 16);
static_assert(offsetof(LinkEntry, distance) == 8);

struct LinkList {
  uint32_t count;
  uint32_t capacity;
  LinkEntry* entries() { return reinterpret_cast<LinkEntry*>(this + 1); }
  const LinkEntry* entries() const { return reinterpret_cast<const LinkEntry*>(this + 1); }
};
static_assert(sizeof(LinkList) == 8);
inline constexpr uint64_t link_list_size(uint64_t capacity) { return 8 + 16 * capacity; }

}  // namespace zorvane
