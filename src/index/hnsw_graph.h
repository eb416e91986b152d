// The HNSW graph stored in the database file: a LevelTable per indexed node,
// one LinkList per node and level, the level generator, the link rule and the
// one-level beam search that insert and the k-NN searches are built from.
//
// Link lists are published by copy and one release store of the new offset,
// except that a full list gives up its worst entry, or is re-selected, in
// place; graph writers
// hold the engine's write lock and searches its read lock, so a list is never
// read while it changes. Every table, list and neighbour is checked against
// the arena before it is read; a graph that leads outside it is reported as
// a corrupt file.
#pragma once

#include <cstdint>
#include <vector>

#include "index/candidate.h"
#include "storage/engine.h"

namespace zorvane {

int32_t random_level(Engine& engine);

// What a list that already holds M entries does with one more link: give up
// its worst entry if the new one is strictly closer (hand-made links), or
// re-select its entries (the reverse links of an insert).
enum class FullList { kReplaceWorst, kReselect };

// Adds the directed link node -> neighbor at `level`: append by copy while
// the list holds fewer than M entries, otherwise apply `full`. `dim` is the
// length of the vectors being linked (used by re-selection only). The caller
// holds the write lock and has validated `node`.
void append_link(Engine& engine, NodeRecord& record, int32_t level, uint64_t neighbor, float distance,
                 FullList full = FullList::kReplaceWorst, uint32_t dim = 0);

// Gives `record` a fresh LevelTable of level `level`, links all zero, and
// publishes it. Returns the table's offset.
uint64_t attach_level_table(Engine& engine, NodeRecord& record, int32_t level);

// The layer a descent from `entry` starts at: `top`, but never above the
// entry's own level. Above it the entry has no links, so each of those layers
// would leave the descent at the entry; skipping them keeps the work bounded
// by the node's level table even when a damaged header claims a huge
// `max_level`.
int32_t descent_start(const Engine& engine, uint64_t entry, int32_t top);

// Beam search of one layer from `entry`; fills `out` with at most max(ef, 1)
// live nodes in ascending order. With ef <= 0 a tombstoned entry yields
// nothing, after all of the layer reachable from it has been visited. A node whose vector length differs from
// `dim` is neither compared nor returned; an entry of another length gives an
// empty result.
void search_layer(const Engine& engine, const float* query, uint32_t dim, uint64_t entry, int32_t layer,
                  int32_t ef, std::vector<Candidate>& out);

// The Python-facing graph maintenance; both take the write lock.
void init_hnsw(Engine& engine, uint64_t node);
void add_hnsw_link(Engine& engine, uint64_t node, int32_t level, uint64_t neighbor, float distance);

}  // namespace zorvane
