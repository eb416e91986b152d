// The one-level beam search. Working sets (two heaps and the visited set)
// are thread-local and reused, so a search allocates only when one of them
// must grow beyond what earlier searches on the thread needed.
//
// Stop rule and admission follow the distance alone (never the tie-breaking
// offset): the search stops at a candidate strictly farther than the worst
// result once `ef` results are held; a neighbour joins when it is strictly
// closer than the worst result or results are short. Tombstoned nodes are
// queued as stepping stones but never become results.
#include <algorithm>
#include <functional>

#include "index/distance.h"
#include "index/hnsw_graph.h"
#include "index/visited_set.h"
#include "storage/node_access.h"
#include "storage/nodes.h"

namespace zorvane {
namespace {

struct SearchScratch {
  std::vector<Candidate> candidates;  // min-heap
  std::vector<Candidate> results;     // max-heap
  VisitedSet visited;
};

thread_local SearchScratch scratch;

inline void prefetch(const void* address) { __builtin_prefetch(address, 0, 3); }

}  // namespace

void search_layer(const Engine& engine, const float* query, uint32_t dim, uint64_t entry, int32_t layer,
                  int32_t ef, std::vector<Candidate>& out) {
  out.clear();
  if (entry == 0) return;
  const NodeRecord* entry_record = find_node(engine, entry);
  if (entry_record == nullptr) throw_corrupt("search entry is not a node");
  const VectorBlock& entry_vector = vector_of(engine, *entry_record);
  if (entry_vector.dim != dim) return;

  auto& candidates = scratch.candidates;
  auto& results = scratch.results;
  auto& visited = scratch.visited;
  candidates.clear();
  results.clear();
  visited.clear();
  const auto closer_first = std::greater<Candidate>();
  const int64_t beam = ef;

  Candidate start(vector_distance(engine, query, entry_vector.values(), dim), entry);
  candidates.push_back(start);
  if (!is_tombstoned(*entry_record)) results.push_back(start);
  visited.insert(entry);

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), closer_first);
    Candidate current = candidates.back();
    candidates.pop_back();
    if (!results.empty() && current.key > results.front().key && static_cast<int64_t>(results.size()) >= beam)
      break;

    const NodeRecord* record = engine.at<NodeRecord>(current.node);  // validated when it was queued
    const LinkList* links = link_list_at(engine, *record, layer);
    if (links == nullptr) continue;
    const LinkEntry* entries = links->entries();
    uint32_t link_count = links->count;
    for (uint32_t i = 0; i < link_count; ++i) {
      // The next neighbour is not validated yet: only an offset inside the
      // mapping may even form an address.
      if (i + 1 < link_count) {
        uint64_t upcoming = entries[i + 1].neighbor;
        if (upcoming != 0 && upcoming < engine.mapped_length()) prefetch(engine.base() + upcoming);
      }
      uint64_t neighbor = entries[i].neighbor;
      if (!visited.insert(neighbor) || neighbor == 0) continue;
      const NodeRecord* neighbor_record = find_node(engine, neighbor);
      if (neighbor_record == nullptr) throw_corrupt("link to an invalid node");
      const VectorBlock& block = vector_of(engine, *neighbor_record);
      if (block.dim != dim) continue;
      Candidate next(vector_distance(engine, query, block.values(), dim), neighbor);
      bool tombstoned = is_tombstoned(*neighbor_record);
      if (results.empty() || results.front().key > next.key || static_cast<int64_t>(results.size()) < beam) {
        candidates.push_back(next);
        std::push_heap(candidates.begin(), candidates.end(), closer_first);
        if (!tombstoned) {
          results.push_back(next);
          std::push_heap(results.begin(), results.end());
          if (static_cast<int64_t>(results.size()) > beam) {
            std::pop_heap(results.begin(), results.end());
            results.pop_back();
          }
        }
      } else if (tombstoned) {
        candidates.push_back(next);
        std::push_heap(candidates.begin(), candidates.end(), closer_first);
      }
    }
  }
  std::sort_heap(results.begin(), results.end());
  out.assign(results.begin(), results.end());
}

}  // namespace zorvane
