// One read-only pass over a database file's node list that gives, for every
// live node, its offset, the effective value of one metadata key and whether
// it carries a second key: what a caller needs to rebuild a map from its own
// keys to nodes without one call per node.
//
// The file is read through its own read-only mapping: nothing is written, no
// lock is taken and no recovery runs, so an engine in this process may have
// the same file open. The mapping shares the page cache with the engine's,
// so the pass sees everything that engine has written; the caller must hold
// its own write lock so that no write runs meanwhile, or the result may mix
// states. Every offset read from the file is bounds-checked before it is
// followed; a list that leaves the arena or loops throws
// std::runtime_error("Corrupt database file: ...").
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/file_view.h"

namespace zorvane::tools {

// A value inside the mapping; `bytes` is nullptr when the key is absent
// (an empty value that is present has a non-null `bytes` and length 0).
struct MappedValue {
  const char* bytes;
  uint32_t length;
};

struct RecordScan {
  std::vector<uint64_t> offsets;  // live nodes, newest first
  std::vector<MappedValue> ids;   // per node: the effective value of the id key
  std::vector<uint8_t> marked;    // per node: 1 when its newest marker entry holds a JSON object
};

// The values in the result point into `file`, which must stay mapped while
// they are read. Needs no interpreter lock.
RecordScan scan_records(const ReadOnlyFile& file, std::string_view id_key, std::string_view marker_key);

}  // namespace zorvane::tools
