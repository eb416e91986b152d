// Queries descend from the entry point with beam width 1 and search level 0
// with the caller's beam; the filtered search over-fetches max(4k, ef_search)
// at level 0 and filters afterwards, so it never widens the search further.
#include "index/search.h"

#include <algorithm>
#include <shared_mutex>
#include <stdexcept>

#include "index/hnsw_graph.h"
#include "storage/node_access.h"

namespace zorvane {
namespace {

// Runs the descent and the level-0 search; false for an empty graph.
bool search_graph(const Engine& engine, std::span<const float> query, int32_t ef, std::vector<Candidate>& found) {
  const FileHeader& header = engine.header();
  uint64_t entry = load_acquire(header.entry_point);
  int32_t top = load_acquire(header.max_level);
  // Offset 0 stands for no node. An empty graph ends here with `found` untouched, possibly still
  // holding this thread's previous results, so a caller must return without reading it.
  if (entry == 0 || top < 0) return false;
  uint32_t dim = static_cast<uint32_t>(query.size());
  for (int32_t layer = descent_start(engine, entry, top); layer >= 1; --layer) {
    search_layer(engine, query.data(), dim, entry, layer, 1, found);
    // Results come back sorted nearest first, so the front becomes the start one level down. A
    // level can yield nothing, for instance when the only nodes reached are tombstoned; the old
    // entry is then kept.
    if (!found.empty()) entry = found.front().node;
  }
  search_layer(engine, query.data(), dim, entry, 0, ef, found);
  return true;
}

thread_local std::vector<Candidate> found_scratch;

}  // namespace

std::vector<SearchHit> search_knn(Engine& engine, std::span<const float> query, int32_t k, int32_t ef_search) {
  std::shared_lock guard(engine.lock());
  std::vector<SearchHit> result;
  // search_graph narrows the length to 32 bits; 2^32 + 3 values would pass for a dimension of 3.
  if (query.size() > UINT32_MAX) return result;
  auto& found = found_scratch;
  if (!search_graph(engine, query, ef_search, found)) return result;
  // With 50 found and k = 10, n is 10. A negative k makes n negative and throws below, but only
  // for a graph that is not empty.
  int64_t n = std::min<int64_t>(static_cast<int64_t>(found.size()), k);
  if (n < 0) throw std::length_error("vector::reserve");
  result.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) result.emplace_back(found[i].node, found[i].distance);
  return result;
}

std::vector<SearchHit> search_knn_filtered(Engine& engine, std::span<const float> query, int32_t k,
                                           int32_t ef_search, const std::vector<StringPair>& filters) {
  std::shared_lock guard(engine.lock());
  std::vector<SearchHit> result;
  if (query.size() > UINT32_MAX) return result;
  int32_t over_fetch = static_cast<int32_t>(static_cast<uint32_t>(k) * 4u);  // wraps like 32-bit hardware
  auto& found = found_scratch;
  if (!search_graph(engine, query, std::max(over_fetch, ef_search), found)) return result;
  // Candidates are in order of distance, so the first k matches are the nearest of those fetched;
  // fewer than k come back when the filters reject too many.
  for (const Candidate& hit : found) {
    if (!matches_filters(engine, hit.node, filters)) continue;
    result.emplace_back(hit.node, hit.distance);
    if (static_cast<int64_t>(result.size()) >= k) break;
  }
  return result;
}

bool matches_filters(const Engine& engine, uint64_t node, const std::vector<StringPair>& filters) {
  if (filters.empty()) return true;
  if (node == 0) return false;
  const NodeRecord& record = node_at(engine, node);
  for (const auto& [key, value] : filters) {
    // All filters must hold, and a node without the key fails whatever value is asked for.
    const MetadataEntry* entry = find_effective_entry(engine, record, key);
    if (entry == nullptr || std::string_view(entry->value(), entry->value_length) != value) return false;
  }
  return true;
}

}  // namespace zorvane
