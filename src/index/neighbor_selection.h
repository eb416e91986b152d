// Re-selection of a full neighbour list when a new reverse link arrives.
//
// The list keeps, among its entries and the new link, those that are not
// shadowed: walking candidates from nearest to farthest, a candidate is
// dropped when an already kept one is strictly closer to it than the list's
// owner is. This keeps links that lead in different directions, so a new node
// is not refused merely because the owner's nearest entries are all closer.
//
// The list is rewritten in place, never reallocated. While a slot is being
// overwritten `count` stops short of it, so a process killed at any point
// leaves a list whose entries below `count` are all whole entries that were
// already in the list or the new link.
#pragma once

#include <cstdint>
#include <vector>

#include "index/candidate.h"
#include "storage/engine.h"

namespace zorvane {

// A candidate link with the neighbour's vector, so the rule can compare
// candidates with each other without looking records up again.
struct Choice {
  Candidate link;
  const float* values;
};

// The diversity rule shared by insert's re-selection and the graph rebuild:
// walking `pool` (sorted nearest first), a candidate is kept when no kept one
// is strictly closer to it than the list's owner is, until `m` are kept.
// Fills `kept` in pool order.
void select_diverse(const Engine& engine, const std::vector<Choice>& pool, uint32_t m, uint32_t dim,
                    std::vector<Choice>& kept);

// `list` holds at least M entries. Candidates are its entries and
// (new_node, distance); entries naming 0, no node, or a vector whose length
// is not `dim` are dropped. At most M are kept, in ascending order of
// (distance, offset). The caller holds the write lock.
void reselect_full_list(Engine& engine, LinkList& list, uint64_t new_node, float distance, uint32_t dim);

}  // namespace zorvane
