// String key/value metadata. Setting a key prepends a new entry to the node's
// list; entries are never changed or removed, so the newest entry with a key
// decides its effective value. Writers hold the engine lock in write mode and
// readers in read mode, so a list is never read while it grows.
//
// Every entry is allocated after the one it links to, so `next` points
// strictly below its entry: walks are bounded, and a chain that breaks this
// is reported as corrupt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/engine.h"

namespace zorvane {

using StringPair = std::pair<std::string, std::string>;

void set_metadata(Engine& engine, uint64_t offset, std::string_view key, std::string_view value);
std::string get_metadata(Engine& engine, uint64_t offset, std::string_view key);
std::vector<StringPair> get_all_metadata(Engine& engine, uint64_t offset);

// The newest entry of `record` whose key equals `key`, or nullptr. The caller
// holds the engine lock.
const MetadataEntry* find_effective_entry(const Engine& engine, const NodeRecord& record,
                                          std::string_view key);

}  // namespace zorvane
