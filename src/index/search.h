// k-nearest-neighbour queries over the graph, with and without metadata
// filters. Both hold the engine's read lock for the whole search.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "storage/engine.h"
#include "storage/metadata.h"

namespace zorvane {

using SearchHit = std::pair<uint64_t, float>;

std::vector<SearchHit> search_knn(Engine& engine, std::span<const float> query, int32_t k, int32_t ef_search);
std::vector<SearchHit> search_knn_filtered(Engine& engine, std::span<const float> query, int32_t k,
                                           int32_t ef_search, const std::vector<StringPair>& filters);

// True when every (key, value) filter equals the node's effective value.
bool matches_filters(const Engine& engine, uint64_t node, const std::vector<StringPair>& filters);

}  // namespace zorvane
