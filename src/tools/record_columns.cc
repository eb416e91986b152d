/*
 * Reads metadata values, graph membership and vectors of given nodes straight from a mapped file.
 * Each public function first obtains the checked base and limit from mapped, then resolves every
 * offset through node before using the record. read_fields also walks each node's metadata chain
 * and passes matching values to classify. The texts it returns point into the mapping, so the
 * ReadOnlyFile must outlive them, while kinds, numbers and vectors are copies.
 */
#include "tools/record_columns.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "storage/atomic_field.h"
#include "storage/block_bounds.h"
#include "storage/node_access.h"

namespace zorvane::tools {
namespace {

struct Mapped {
  const uint8_t* base;
  // Bounds checks use this value instead of the file length, so bytes past the used arena are not
  // taken for records.
  uint64_t limit;  // end of the arena handed out, never beyond the mapping
};

Mapped mapped(const ReadOnlyFile& file) {
  // Must come before the header is read, since a shorter file has no complete header to look at.
  if (file.length() < kHeaderSize) throw_corrupt("file is shorter than its header");
  const auto& header = *reinterpret_cast<const FileHeader*>(file.base());
  if (header.magic != kMagic) throw_corrupt("no database header");
  // A header may claim more than the file holds: with arena_used 5000 and a length of 4096, the
  // limit is 4096.
  return {file.base(), std::min(load_acquire(header.arena_used), file.length())};
}

const NodeRecord& node(const Mapped& m, uint64_t offset) {
  const NodeRecord* record = node_record_at(m.base, m.limit, offset);
  // The offset came from the caller, so a bad one is an invalid argument and not a corrupt file.
  if (record == nullptr) throw std::invalid_argument("Invalid node offset " + std::to_string(offset));
  return *record;
}

// The kind of one value; `number` is set for kFieldNumber alone.
FieldKind classify(std::string_view text, double& number) {
  if (text == "null") return kFieldNull;
  if (text == "false") return kFieldFalse;
  if (text == "true") return kFieldTrue;
  // The prefix keeps strings apart from other values: "s12" is the string "12", while "12" is a
  // number.
  if (!text.empty() && text[0] == 's') return kFieldString;
  std::string_view digits = text.substr(!text.empty() && text[0] == '-' ? 1 : 0);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Below 10^15 < 2^53 every int is a double exactly; longer ones are the caller's.
    if (digits.size() > 15) return kFieldOther;
    int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    // "-120" leaves the digits "120", and the shorter length shows that a sign was removed.
    // Negating after the conversion keeps "-0" as negative zero.
    number = digits.size() < text.size() ? -static_cast<double>(value) : static_cast<double>(value);
    return kFieldNumber;
  }
  // A float's shortest round-trip text reads back as that very float.
  const char* end = text.data() + text.size();
  // Parsed into a local, so that text such as "1.5x", which parses only in part, leaves the
  // caller's number untouched.
  double parsed = 0;
  auto [stop, error] = std::from_chars(text.data(), end, parsed);
  // The whole text must be consumed. Empty text, "+5" and values out of range also end up as
  // kFieldOther.
  if (error != std::errc() || stop != end) return kFieldOther;
  number = parsed;
  return kFieldNumber;
}

}  // namespace

std::vector<FieldColumn> read_fields(const ReadOnlyFile& file, std::span<const uint64_t> offsets,
                                     const std::vector<std::string>& keys) {
  Mapped m = mapped(file);
  std::vector<FieldColumn> columns(keys.size());
  for (FieldColumn& column : columns) {
    // These defaults stay in place for a key the node lacks, so the loop below writes only what it
    // finds.
    column.kinds.assign(offsets.size(), kFieldAbsent);
    column.numbers.assign(offsets.size(), std::nan(""));
    column.texts.assign(offsets.size(), MappedValue{nullptr, 0});
  }
  std::vector<uint8_t> found(keys.size());
  for (size_t row = 0; row < offsets.size(); ++row) {
    const NodeRecord& record = node(m, offsets[row]);
    std::fill(found.begin(), found.end(), 0);
    // Counts the keys still unfound, so the walk stops once each has its newest value and older
    // entries are not read.
    size_t missing = keys.size();
    // Newest entry first; each older one lies wholly below the one that leads
    // to it, so the ceiling falls at every step and the chain cannot loop.
    uint64_t ceiling = m.limit;
    for (uint64_t offset = load_acquire(record.metadata); offset != 0 && missing > 0;) {
      if (!block_in_arena(offset, sizeof(MetadataEntry), 8, ceiling)) throw_corrupt("metadata entry out of bounds");
      const auto* entry = reinterpret_cast<const MetadataEntry*>(m.base + offset);
      uint32_t key_length = entry->key_length;
      uint32_t value_length = entry->value_length;
      // The lengths come from the file and are checked before the key or value is touched. The
      // check above keeps offset below ceiling, so the subtraction cannot wrap.
      if (metadata_entry_size(key_length, value_length) > ceiling - offset)
        throw_corrupt("metadata entry length out of bounds");
      std::string_view key(entry->key(), key_length);
      for (size_t k = 0; k < keys.size(); ++k) {
        // The first match is the newest, so later ones are skipped. The loop goes on after a match
        // because keys may name the same key twice, and each column needs its value.
        if (found[k] || key != keys[k]) continue;
        found[k] = 1;
        --missing;
        FieldColumn& column = columns[k];
        std::string_view value(entry->key() + key_length, value_length);
        FieldKind kind = classify(value, column.numbers[row]);
        column.kinds[row] = kind;
        // The value "sabc" yields "abc" with length 3. A lone "s" yields an empty text whose
        // pointer is still not null, unlike that of an absent key.
        if (kind == kFieldString) column.texts[row] = {value.data() + 1, value_length - 1};
        if (kind == kFieldOther) column.texts[row] = {value.data(), value_length};
      }
      // After an entry at 800, the next one must end at or below 800, so a link to 800 or higher
      // is reported as corrupt.
      ceiling = offset;
      offset = entry->next;
    }
  }
  return columns;
}

uint32_t vector_dim(const ReadOnlyFile& file, uint64_t offset) {
  Mapped m = mapped(file);
  const NodeRecord& record = node(m, offset);
  return reinterpret_cast<const VectorBlock*>(m.base + record.vector)->dim;
}

std::vector<uint8_t> read_linked(const ReadOnlyFile& file, std::span<const uint64_t> offsets) {
  Mapped m = mapped(file);
  std::vector<uint8_t> linked;
  linked.reserve(offsets.size());
  // A zero offset means that the node has no level table.
  for (uint64_t offset : offsets) linked.push_back(load_acquire(node(m, offset).hnsw_levels) != 0);
  return linked;
}

void read_vectors(const ReadOnlyFile& file, std::span<const uint64_t> offsets, uint32_t dim, float* out) {
  Mapped m = mapped(file);
  for (uint64_t offset : offsets) {
    const NodeRecord& record = node(m, offset);  // checks that the whole vector block lies below it
    const auto* block = reinterpret_cast<const VectorBlock*>(m.base + record.vector);
    // Checked before the copy, because each row of out has room for exactly dim floats. Rows
    // before the failing node have been written by then.
    if (block->dim != dim)
      throw std::invalid_argument("node " + std::to_string(offset) + " has a vector of dimension " +
                                  std::to_string(block->dim) + ", not " + std::to_string(dim));
    std::memcpy(out, block->values(), sizeof(float) * dim);
    out += dim;
  }
}

}  // namespace zorvane::tools
