/*
 * Stores string pairs as entries chained from a node record and reads them back. Both readers go
 * through one bounded walk from the newest entry, which stops as soon as its visitor returns true.
 * The writer fills a new entry completely before making it the head of the chain. Offset 0 reads
 * as a node without metadata but is refused on writing.
 */
#include "storage/metadata.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_set>

#include "storage/arena.h"
#include "storage/node_access.h"
#include "storage/nodes.h"

namespace zorvane {
namespace {

// Walks a node's entries newest first, checking each before it is read.
template <class Visit>
void for_each_entry(const Engine& engine, const NodeRecord& record, Visit&& visit) {
  uint64_t ceiling = engine.arena_limit();
  for (uint64_t offset = record.metadata; offset != 0;) {
    if (!block_in_arena(offset, sizeof(MetadataEntry), 8, ceiling)) throw_corrupt("metadata entry out of bounds");
    const auto* entry = engine.at<MetadataEntry>(offset);
    // The lengths come from the file, so they are checked before a visitor forms a view of key or
    // value. With a ceiling of 1000 and an entry at 800, header, key and value together may take
    // at most 200 bytes.
    if (metadata_entry_size(entry->key_length, entry->value_length) > ceiling - offset)
      throw_corrupt("metadata entry length out of bounds");
    if (visit(*entry)) return;
    ceiling = offset;  // the next older entry lies below this one
    offset = entry->next;
  }
}

std::string_view key_of(const MetadataEntry& entry) { return {entry.key(), entry.key_length}; }
std::string_view value_of(const MetadataEntry& entry) { return {entry.value(), entry.value_length}; }

}  // namespace

const MetadataEntry* find_effective_entry(const Engine& engine, const NodeRecord& record, std::string_view key) {
  const MetadataEntry* found = nullptr;
  for_each_entry(engine, record, [&](const MetadataEntry& entry) {
    if (key_of(entry) != key) return false;
    found = &entry;
    return true;
  });
  return found;
}

void set_metadata(Engine& engine, uint64_t offset, std::string_view key, std::string_view value) {
  // Checked before the lock and the allocation, so the casts to 32 bits below cannot truncate.
  check_length_fits(key.size(), "metadata key");
  check_length_fits(value.size(), "metadata value");
  std::unique_lock guard(engine.lock());
  if (offset == 0) throw std::runtime_error(kInvalidNodeOffset);
  NodeRecord& record = node_at(engine, offset);
  uint64_t entry_offset = allocate(engine, metadata_entry_size(key.size(), value.size()), 8);
  auto* entry = engine.at<MetadataEntry>(entry_offset);
  entry->next = record.metadata;
  entry->key_length = static_cast<uint32_t>(key.size());
  entry->value_length = static_cast<uint32_t>(value.size());
  char* bytes = reinterpret_cast<char*>(entry + 1);
  if (!key.empty()) std::memcpy(bytes, key.data(), key.size());
  if (!value.empty()) std::memcpy(bytes + key.size(), value.data(), value.size());
  record.metadata = entry_offset;
}

std::string get_metadata(Engine& engine, uint64_t offset, std::string_view key) {
  std::shared_lock guard(engine.lock());
  if (offset == 0) return {};
  // A missing key and a key stored with an empty value both come back as an empty string.
  const MetadataEntry* entry = find_effective_entry(engine, node_at(engine, offset), key);
  return entry ? std::string(value_of(*entry)) : std::string();
}

std::vector<StringPair> get_all_metadata(Engine& engine, uint64_t offset) {
  std::shared_lock guard(engine.lock());
  std::vector<StringPair> result;
  if (offset == 0) return result;
  // The views point into the mapped entries, which the shared lock keeps unchanged during the
  // walk. The first entry seen for a key is its newest, so later ones are skipped.
  std::unordered_set<std::string_view> seen;
  for_each_entry(engine, node_at(engine, offset), [&](const MetadataEntry& entry) {
    if (seen.insert(key_of(entry)).second) result.emplace_back(key_of(entry), value_of(entry));
    return false;
  });
  return result;
}

}  // namespace zorvane
