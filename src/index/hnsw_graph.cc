/*
 * Grows the layered graph inside the arena: a node gets a level table with one slot per layer, and
 * each slot holds the offset of that layer's link list, or 0. New tables and lists are filled
 * completely before their offset is stored where a reader can follow it. init_hnsw and
 * add_hnsw_link take the write lock themselves, while append_link and attach_level_table rely on
 * the caller holding it.
 */
#include "index/hnsw_graph.h"

#include "index/link_access.h"
#include "index/neighbor_selection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "storage/arena.h"
#include "storage/node_access.h"

namespace zorvane {

int32_t random_level(Engine& engine) {
  // Scaling by 1/ln(M) makes each further level M times rarer. With M = 16 the factor is about
  // 0.361, so u = 0.01 gives 4.605 * 0.361 = 1.66, which truncates to level 1.
  double ml = 1.0 / std::log(static_cast<double>(load_relaxed(engine.header().hnsw_m)));
  uint32_t x1 = engine.rng()();
  uint32_t x2 = engine.rng()();
  double u = (static_cast<double>(x1) + static_cast<double>(x2) * 4294967296.0) * 0x1p-64;
  // Rounding to double can lift the largest draws to exactly 1.0; the clamp keeps u below it.
  if (!(u < 1.0)) u = 0.9999999999999999;
  if (u == 0.0) u = std::numeric_limits<double>::denorm_min();  // both draws 0: keep -ln(u) finite
  return static_cast<int32_t>(-std::log(u) * ml);
}

int32_t descent_start(const Engine& engine, uint64_t entry, int32_t top) {
  const NodeRecord* record = find_node(engine, entry);
  if (record == nullptr) return 0;  // the level-0 search reports the damage
  const LevelTable* table = level_table_of(engine, *record);
  int32_t level = table == nullptr ? 0 : table->level;
  return std::min(top, level);
}

void append_link(Engine& engine, NodeRecord& record, int32_t level, uint64_t neighbor, float distance,
                 FullList full, uint32_t dim) {
  auto* table = const_cast<LevelTable*>(level_table_of(engine, record));
  // A layer the node does not reach has no slot, so the link is dropped silently.
  if (table == nullptr || level < 0 || level > table->level) return;
  uint32_t m = load_relaxed(engine.header().hnsw_m);
  uint64_t& slot = table->links()[level];
  uint64_t old_offset = load_acquire(slot);
  auto* old = old_offset ? const_cast<LinkList*>(checked_link_list(engine, old_offset)) : nullptr;
  uint32_t old_count = old ? old->count : 0;

  if (old_count >= m && full == FullList::kReselect) {
    // Re-selection may rewrite any slot as well as the count, so the whole list is noted.
    engine.note_in_place_write(old, link_list_size(old->capacity));
    reselect_full_list(engine, *old, neighbor, distance, dim);
    return;
  }
  if (old_count >= m) {
    LinkEntry* entries = old->entries();
    uint32_t worst = 0;
    // The strict comparison picks the first of equally distant entries. With 0.2, 0.9, 0.5 stored,
    // a new 0.7 replaces the 0.9, but a new 0.9 is refused.
    for (uint32_t i = 1; i < old_count; ++i)
      if (entries[i].distance > entries[worst].distance) worst = i;
    if (entries[worst].distance > distance) {
      entries[worst] = LinkEntry{neighbor, distance, 0};
      engine.note_in_place_write(&entries[worst], sizeof(LinkEntry));
    }
    return;
  }

  // Here old_count < M, so M always leaves room for the new entry. Even when the old list has
  // spare capacity a new block is written, leaving the published one untouched.
  uint32_t capacity = (old_count >= 1 && old->capacity >= old_count + 1) ? old->capacity : m;
  uint64_t offset = allocate(engine, link_list_size(capacity), 8);
  auto* list = engine.at<LinkList>(offset);
  if (old_count != 0) std::memcpy(list->entries(), old->entries(), sizeof(LinkEntry) * old_count);
  list->entries()[old_count] = LinkEntry{neighbor, distance, 0};
  // The count takes the low half: capacity 16 with 4 entries is 0x0000001000000004.
  uint64_t count_and_capacity = (uint64_t{capacity} << 32) | (old_count + 1);
  std::memcpy(list, &count_and_capacity, sizeof count_and_capacity);
  store_release(slot, offset);
  engine.note_in_place_write(&slot, sizeof slot);
}

// Lists of an earlier table are not carried over; insert_locked calls this on a node it has just
// created.
uint64_t attach_level_table(Engine& engine, NodeRecord& record, int32_t level) {
  uint64_t offset = allocate(engine, level_table_size(static_cast<uint64_t>(level)), 8);
  auto* table = engine.at<LevelTable>(offset);
  table->level = level;
  std::memset(table->links(), 0, 8 * (static_cast<uint64_t>(level) + 1));
  exchange(record.hnsw_levels, offset);
  return offset;
}

// A node already in the graph keeps its place: the new table is never lower
// than the old one and takes over the old table's link lists, so neither the
// node's neighbours nor the nodes reachable only through it (all of them,
// for the entry point) drop out of the index. A new node gets an empty table.
void init_hnsw(Engine& engine, uint64_t node) {
  std::unique_lock guard(engine.lock());
  if (node == 0) throw std::runtime_error(kInvalidNodeOffset);
  NodeRecord& record = node_at(engine, node);
  int32_t level = random_level(engine);
  const LevelTable* old = level_table_of(engine, record);
  if (old != nullptr) level = std::max(level, old->level);
  uint64_t offset = allocate(engine, level_table_size(static_cast<uint64_t>(level)), 8);
  auto* table = engine.at<LevelTable>(offset);
  table->level = level;
  std::memset(table->links(), 0, 8 * (static_cast<uint64_t>(level) + 1));
  // Only offsets are copied, so the lists themselves stay where they are; layers above the old
  // level remain 0.
  if (old != nullptr)
    for (int32_t l = 0; l <= old->level; ++l) table->links()[l] = load_acquire(old->links()[l]);
  exchange(record.hnsw_levels, offset);
  engine.note_in_place_write(&record.hnsw_levels, sizeof record.hnsw_levels);
  FileHeader& header = engine.header();
  // A node that merely equals the top level does not displace the entry point.
  if (level > load_acquire(header.max_level)) {
    exchange(header.max_level, level);
    exchange(header.entry_point, node);
  }
}

void add_hnsw_link(Engine& engine, uint64_t node, int32_t level, uint64_t neighbor, float distance) {
  std::unique_lock guard(engine.lock());
  if (node == 0) throw std::runtime_error(kInvalidNodeOffset);
  NodeRecord& record = node_at(engine, node);
  // Called for its check alone; a neighbor of 0 skips it and is still stored.
  if (neighbor != 0) node_at(engine, neighbor);
  append_link(engine, record, level, neighbor, distance);
}

}  // namespace zorvane
