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
#include "index/link_access.h"
#include "index/prefetch.h"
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

// The thread's scratch, reached once per search: in a shared object every
// use of a thread-local inside the loop would look its address up again.
__attribute__((noinline)) SearchScratch& thread_scratch() { return scratch; }

inline void prefetch_vector(const NodeRecord& record, const Engine& engine, uint32_t dim) {
  // record validated: the block lies below it
  prefetch_bytes(engine.base() + record.vector, sizeof(VectorBlock) + 4ull * dim);
}

// A node created without text has its vector block right below its record;
// fetching there before the record is read hides most of the wait for the
// vector. A guess only: nothing is read through it, and a wrong guess costs
// a wasted fetch.
inline void prefetch_vector_before(const Engine& engine, uint64_t record, uint64_t vector_bytes) {
  if (record < kArenaStart + vector_bytes || record >= engine.mapped_length()) return;
  prefetch_bytes(engine.base() + record - vector_bytes, vector_bytes);
}

// Puts `c` in place of the largest entry of a max-heap with one sift-down;
// the same set as a push followed by removing the largest, when `c` is smaller.
inline void replace_top(std::vector<Candidate>& heap, Candidate c) {
  size_t n = heap.size(), i = 0;
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap[child] < heap[child + 1]) ++child;
    if (!(c < heap[child])) break;
    heap[i] = heap[child];
    i = child;
  }
  heap[i] = c;
}

}  // namespace

void search_layer(const Engine& engine, const float* query, uint32_t dim, uint64_t entry, int32_t layer,
                  int32_t ef, std::vector<Candidate>& out) {
  out.clear();
  if (entry == 0) return;
  const NodeRecord* entry_record = find_node(engine, entry);
  if (entry_record == nullptr) throw_corrupt("search entry is not a node");
  const VectorBlock& entry_vector = vector_of(engine, *entry_record);
  if (entry_vector.dim != dim) return;

  SearchScratch& own = thread_scratch();
  auto& candidates = own.candidates;
  auto& results = own.results;
  auto& visited = own.visited;
  candidates.clear();
  results.clear();
  visited.clear();
  const auto closer_first = std::greater<Candidate>();
  const int64_t beam = ef;
  auto queue = [&](const Candidate& c) {
    candidates.push_back(c);
    std::push_heap(candidates.begin(), candidates.end(), closer_first);
  };

  Candidate start(vector_distance(engine, query, entry_vector.values(), dim), entry);
  candidates.push_back(start);
  if (!is_tombstoned(*entry_record)) results.push_back(start);
  visited.insert(entry);

  uint64_t fresh[64];  // not yet visited neighbours of the node being expanded
  const uint64_t vector_bytes = (vector_block_size(dim) + 63) / 64 * 64;
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), closer_first);
    Candidate current = candidates.back();
    candidates.pop_back();
    if (!results.empty() && current.key > results.front().key && static_cast<int64_t>(results.size()) >= beam)
      break;
    if (!candidates.empty())  // the next node to expand: its level table is needed soon
      prefetch_offset(engine, load_relaxed(engine.at<NodeRecord>(candidates.front().node)->hnsw_levels));

    const NodeRecord* record = engine.at<NodeRecord>(current.node);  // validated when it was queued
    const LinkList* links = link_list_at(engine, *record, layer);
    if (links == nullptr) continue;
    const LinkEntry* entries = links->entries();
    uint32_t link_count = links->count;
    // First the visited test for a run of links, fetching the new records;
    // then the distances in link order, with the next vector on its way.
    for (uint32_t begin = 0; begin < link_count; begin += 64) {
      uint32_t end = std::min<uint32_t>(link_count, begin + 64);
      uint32_t fresh_count = 0;
      for (uint32_t i = begin; i < end; ++i) {
        uint64_t neighbor = entries[i].neighbor;
        if (!visited.insert(neighbor) || neighbor == 0) continue;
        prefetch_offset(engine, neighbor);
        prefetch_vector_before(engine, neighbor, vector_bytes);
        fresh[fresh_count++] = neighbor;
      }
      const NodeRecord* next_record = fresh_count ? find_node(engine, fresh[0]) : nullptr;
      for (uint32_t j = 0; j < fresh_count; ++j) {
        uint64_t neighbor = fresh[j];
        const NodeRecord* neighbor_record = next_record;
        if (neighbor_record == nullptr) throw_corrupt("link to an invalid node");
        if (j + 1 < fresh_count) {
          next_record = find_node(engine, fresh[j + 1]);
          if (next_record != nullptr) prefetch_vector(*next_record, engine, dim);
        }
        const VectorBlock& block = vector_of(engine, *neighbor_record);
        if (block.dim != dim) continue;
        Candidate next(vector_distance(engine, query, block.values(), dim), neighbor);
        bool tombstoned = is_tombstoned(*neighbor_record);
        if (results.empty() || results.front().key > next.key || static_cast<int64_t>(results.size()) < beam) {
          queue(next);
          if (tombstoned) continue;
          if (static_cast<int64_t>(results.size()) >= beam) {
            // Admitted while full: strictly closer than the worst, which it
            // replaces. With a beam of 0 or less an empty result stays empty.
            if (!results.empty()) replace_top(results, next);
          } else {
            results.push_back(next);
            std::push_heap(results.begin(), results.end());
          }
        } else if (tombstoned) {
          queue(next);
        }
      }
    }
  }
  std::sort_heap(results.begin(), results.end());
  out.assign(results.begin(), results.end());
}

}  // namespace zorvane
