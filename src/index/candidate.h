// A (distance, node) pair of the beam search, ordered by distance and then by
// node offset. The order is taken on an integer key derived once from the
// distance: it equals float order for every number, treats -0.0 and +0.0 as
// equal, and puts NaN after everything, so heaps and sorts always see a strict
// weak order.
#pragma once

#include <bit>
#include <cstdint>

namespace zorvane {

inline uint32_t distance_order_key(float distance) {
  if (distance != distance) return 0xFFFFFFFFu;  // every NaN sorts last
  uint32_t bits = std::bit_cast<uint32_t>(distance + 0.0f);  // -0.0 becomes +0.0
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

struct Candidate {
  uint32_t key;
  float distance;
  uint64_t node;

  Candidate() = default;
  Candidate(float d, uint64_t n) : key(distance_order_key(d)), distance(d), node(n) {}
};

inline bool operator<(const Candidate& a, const Candidate& b) {
  return a.key != b.key ? a.key < b.key : a.node < b.node;
}
inline bool operator>(const Candidate& a, const Candidate& b) { return b < a; }

}  // namespace zorvane
