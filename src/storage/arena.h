// The arena: a lock-free bump allocator over the mapped file. Space is handed
// out in increasing address order by a compare-and-swap on the header's
// `arena_used` and is never returned or reused. A block never ends beyond
// `capacity`, which open has placed inside the mapping, and never beyond the
// part of the file backed by disk blocks, which grows ahead of it.
#pragma once

#include <cstdint>

#include "storage/engine.h"

namespace zorvane {

inline constexpr const char* kDiskFull = "Disk Full: Increase file size";

// Returns the offset of a new block of `size` bytes aligned to `alignment`
// (8 or 64); throws "Disk Full: Increase file size" when it does not fit in
// the file, or FileError when the file system has no blocks for it, in both
// cases with `arena_used` unchanged.
uint64_t allocate(Engine& engine, uint64_t size, uint64_t alignment);

}  // namespace zorvane
