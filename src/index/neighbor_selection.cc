#include "index/neighbor_selection.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <vector>

#include "index/candidate.h"
#include "index/distance.h"
#include "index/prefetch.h"
#include "storage/atomic_field.h"
#include "storage/node_access.h"

namespace zorvane {
namespace {

struct SelectionScratch {
  std::vector<Choice> pool;
  std::vector<Choice> kept;
};

thread_local SelectionScratch selection_scratch;

// True when some kept neighbour is strictly closer to `c` than the owner is.
inline bool shadowed(const Engine& engine, const Choice& c, const std::vector<Choice>& kept, uint32_t dim) {
  for (const Choice& k : kept)
    if (vector_distance(engine, c.values, k.values, dim) < c.link.distance) return true;
  return false;
}

inline bool same_entry(const LinkEntry& a, const Candidate& b) {
  return a.neighbor == b.node && std::bit_cast<uint32_t>(a.distance) == std::bit_cast<uint32_t>(b.distance) &&
         a.reserved == 0;
}

}  // namespace

void select_diverse(const Engine& engine, const std::vector<Choice>& pool, uint32_t m, uint32_t dim,
                    std::vector<Choice>& kept) {
  kept.clear();
  for (const Choice& c : pool) {
    if (kept.size() >= m) break;
    if (!shadowed(engine, c, kept, dim)) kept.push_back(c);
  }
}

void reselect_full_list(Engine& engine, LinkList& list, uint64_t new_node, float distance, uint32_t dim) {
  uint32_t m = load_relaxed(engine.header().hnsw_m);
  SelectionScratch& own = selection_scratch;
  auto& pool = own.pool;
  auto& kept = own.kept;
  pool.clear();

  auto consider = [&](uint64_t neighbor, float d) {
    if (neighbor == 0) return;
    const NodeRecord* record = find_node(engine, neighbor);
    if (record == nullptr) return;
    const VectorBlock& block = vector_of(engine, *record);
    if (block.dim != dim) return;
    pool.push_back(Choice{Candidate(d, neighbor), block.values()});
  };
  uint32_t old_count = list.count;
  const LinkEntry* entries = list.entries();
  // The entries' records and vectors are rarely in cache: ask for all of
  // them before the first is needed.
  for (uint32_t i = 0; i < old_count; ++i) prefetch_offset(engine, entries[i].neighbor);
  for (uint32_t i = 0; i < old_count; ++i) consider(entries[i].neighbor, entries[i].distance);
  for (const Choice& c : pool) prefetch_values(c.values, dim);
  consider(new_node, distance);
  std::sort(pool.begin(), pool.end(), [](const Choice& a, const Choice& b) { return a.link < b.link; });

  select_diverse(engine, pool, m, dim, kept);

  // Rewrite in place. A slot that changes is written while `count` excludes
  // it; every slot at or beyond it still holds a whole entry of the old list.
  LinkEntry* slots = list.entries();
  uint32_t kept_count = static_cast<uint32_t>(kept.size());
  for (uint32_t i = 0; i < kept_count; ++i) {
    if (same_entry(slots[i], kept[i].link)) continue;
    store_release(list.count, i);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the slot is written only after count excludes it
    slots[i] = LinkEntry{kept[i].link.node, kept[i].link.distance, 0};
    std::atomic_signal_fence(std::memory_order_seq_cst);
    store_release(list.count, old_count);
  }
  store_release(list.count, kept_count);
}

}  // namespace zorvane
