// Nodes, their vectors and texts, weighted directed edges, tombstones, the
// counters and the node list.
//
// Node creation and add_edge take no engine lock: a block is filled before
// its offset is published, the node list grows by compare-and-swap, counters
// and the tombstone change by atomic read-modify-write, and an edge list is
// replaced by a filled copy through an atomic exchange, never changed in place.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "storage/engine.h"

namespace zorvane {

// Refuses lengths that do not fit a 32-bit length field, before anything is
// allocated (they would otherwise be stored truncated over the real bytes).
void check_length_fits(uint64_t length, const char* what);

uint64_t create_node(Engine& engine, uint64_t id, std::span<const float> values, std::string_view text);

// The stored values of a node: "Node has no vector" for offset 0.
std::span<float> node_vector(const Engine& engine, uint64_t offset);
std::string_view node_text(const Engine& engine, uint64_t offset);

void add_edge(Engine& engine, uint64_t source, uint64_t target, float weight);

// Sets the tombstone once; the caller holds the write lock. True if newly set.
bool tombstone(Engine& engine, NodeRecord& record);
// Takes back a tombstone that `tombstone` set within the same write-locked
// operation, which then failed: the node is live again and counted as such.
void undo_tombstone(Engine& engine, NodeRecord& record);
void delete_node(Engine& engine, uint64_t offset);
bool is_deleted(const Engine& engine, uint64_t offset);
inline bool is_tombstoned(const NodeRecord& record) {
  return (load_acquire(record.node_flags) & kNodeDeleted) != 0;
}

uint64_t count(const Engine& engine);
uint64_t total_count(const Engine& engine);
std::vector<uint64_t> get_all_node_offsets(Engine& engine);

}  // namespace zorvane
