#include "storage/arena.h"

#include <stdexcept>

#include "storage/disk_reservation.h"

namespace zorvane {

uint64_t allocate(Engine& engine, uint64_t size, uint64_t alignment) {
  FileHeader& header = engine.header();
  uint64_t bound = load_relaxed(header.capacity);
  if (bound > engine.mapped_length()) bound = engine.mapped_length();
  uint64_t current = load_acquire(header.arena_used);
  for (;;) {
    if (current > bound) throw std::runtime_error(kDiskFull);
    uint64_t start = (current + alignment - 1) / alignment * alignment;
    if (start > bound || size > bound - start) throw std::runtime_error(kDiskFull);
    if (start + size > engine.reserved_end()) {
      // Only the call that crosses the reserved end takes the reservation
      // lock; on failure it throws before anything is allocated.
      reserve_through(engine, start + size);
      current = load_acquire(header.arena_used);
      continue;
    }
    if (compare_exchange(header.arena_used, current, start + size)) return start;
  }
}

}  // namespace zorvane
