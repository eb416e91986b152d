// Writes to the index: insert, batch insert and update. Each runs under the
// engine's write lock, bracketed by the header checkpoint, so that after a
// crash the entry point and top level return to the state before the call.
//
// Once the graph has an entry point every vector wired into it must have the
// entry point's length; another length is refused before anything changes,
// because the wiring would otherwise make it the entry point of a graph in
// which no earlier node is reachable.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/engine.h"

namespace zorvane {

uint64_t insert(Engine& engine, uint64_t id, std::span<const float> values, std::string_view text);

// `ids` holds at least `rows` values and `data` rows * dim values, row after
// row; row i takes texts[i] when there is one, else the empty text.
std::vector<uint64_t> insert_batch(Engine& engine, const uint64_t* ids, const float* data, int32_t rows,
                                   int32_t dim, const std::vector<std::string>& texts);

uint64_t update_node(Engine& engine, uint64_t old_offset, uint64_t new_id, std::span<const float> values,
                     std::string_view text);

}  // namespace zorvane
