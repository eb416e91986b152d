// Copies the live nodes of a database into a new file, with a graph built
// as by reindex.
//
// The source is read through a read-only mapping under a shared advisory
// lock, so no engine can open it meanwhile and nothing writes to it; or,
// when an engine of this process holds it, under that engine's readers'
// lock, without the checks that it was closed cleanly and that no engine
// holds it (tools/tool_engine.h says what the caller then keeps out). The new
// file is built under a temporary name of this call's own beside the
// destination (tools/new_file.h), closed cleanly and flushed, and only then
// given the destination's name, which it never takes from a file that
// appeared there meanwhile. The mapping file, when asked for, is written and
// flushed the same way, before the destination. A process killed on the way
// leaves no destination, only temporary files; any other failure leaves
// neither.
//
// Each node keeps its id, vector and text; each metadata key is written once
// with its effective value; edges keep their order and weights, and their
// targets are mapped to the new offsets. An edge whose target is not copied
// (a tombstoned node, or an offset that never was a node) is dropped and
// counted: no offset in the new file could stand for it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/graph_build.h"

namespace zorvane::tools {

struct CompactReport {
  std::vector<std::pair<uint64_t, uint64_t>> mapping;  // (old offset, new offset), oldest node first
  uint64_t dropped_edges = 0;
  uint64_t indexed = 0;
  uint64_t size_bytes = 0;   // the new file's length
  uint64_t arena_used = 0;   // bytes of it in use
};

// The destination's length when the caller gives none: room for the copied
// data to grow to twice its size, in whole MiB.
uint64_t default_compact_size(uint64_t bytes_needed);

// `size_bytes` 0 chooses default_compact_size. Refuses, before the
// destination exists, a source damaged, or not closed cleanly and not held
// by an engine of this process, an existing
// destination or mapping file, and a size without room. `mapping_path`, when
// not empty, receives the mapping as a .npy file of (n, 2) u64.
CompactReport compact(const std::string& source, const std::string& destination, uint64_t size_bytes,
                      int32_t ef_construction, const Progress& progress, unsigned threads = 0,
                      const std::string& mapping_path = {});

}  // namespace zorvane::tools
