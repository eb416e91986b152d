// Cache prefetches for the graph's hot loops. A prefetch never faults, but
// an address is only formed from an offset once the offset is known to lie
// inside the mapping; validation proper happens before anything is read.
// At most 512 bytes of a vector are asked for: enough to cover the wait,
// few enough not to fill the line-fill buffers.
#pragma once

#include <cstdint>

#include "storage/engine.h"

namespace zorvane {

inline constexpr uint64_t kPrefetchBytes = 512;

inline void prefetch(const void* address) { __builtin_prefetch(address, 0, 3); }

inline void prefetch_offset(const Engine& engine, uint64_t offset) {
  if (offset != 0 && offset < engine.mapped_length()) prefetch(engine.base() + offset);
}

// The first lines of `bytes` bytes starting at `start`.
inline void prefetch_bytes(const void* start, uint64_t bytes) {
  const auto* at = static_cast<const uint8_t*>(start);
  for (uint64_t line = 0; line < bytes && line < kPrefetchBytes; line += 64) prefetch(at + line);
}

inline void prefetch_values(const float* values, uint32_t dim) { prefetch_bytes(values, 4ull * dim); }

}  // namespace zorvane
