// Reads what a column view of records needs from caller-given nodes, in the
// caller's order: the newest value of some metadata keys, typed by the form
// a filter key's value is written in, and the nodes' vectors as one matrix.
//
// The file is read through its own read-only mapping, as scan_records reads
// it: nothing is written and no lock is taken, and the caller keeps writers
// out meanwhile. A caller-given offset that is not a node record throws
// std::invalid_argument("Invalid node offset ..."); an entry or block that
// leaves the arena throws std::runtime_error("Corrupt database file: ...").
// Nothing is read before it is bounds-checked.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/file_view.h"
#include "tools/scan_records.h"

namespace zorvane::tools {

// How a filter value reads: "null", "true", "false", a number (an int of up
// to 15 digits, or a float's shortest round-trip text, which both read back
// exactly), "s" followed by a string, or anything else (a longer int, which
// a double may not hold exactly, or a text of no such form), left to the
// caller to read.
enum FieldKind : uint8_t {
  kFieldAbsent = 0,
  kFieldNull = 1,
  kFieldFalse = 2,
  kFieldTrue = 3,
  kFieldNumber = 4,
  kFieldString = 5,
  kFieldOther = 6,
};

struct FieldColumn {
  std::vector<uint8_t> kinds;   // per node
  std::vector<double> numbers;  // per node: the value for kFieldNumber, NaN otherwise
  // per node: the string after "s" for kFieldString, the whole value for
  // kFieldOther, {nullptr, 0} otherwise; points into the mapping.
  std::vector<MappedValue> texts;
};

// One column per key. Needs no interpreter lock.
std::vector<FieldColumn> read_fields(const ReadOnlyFile& file, std::span<const uint64_t> offsets,
                                     const std::vector<std::string>& keys);

// The nodes' vectors, row after row, into `out`; all must have `dim` values
// (std::invalid_argument otherwise). Needs no interpreter lock.
void read_vectors(const ReadOnlyFile& file, std::span<const uint64_t> offsets, uint32_t dim, float* out);

// Per node: 1 when it has a level table, so that the index's searches
// reach it; 0 for a node not (or not yet) linked into the graph.
// Needs no interpreter lock.
std::vector<uint8_t> read_linked(const ReadOnlyFile& file, std::span<const uint64_t> offsets);

// The vector length of the node at `offset` (the caller's, checked as above).
uint32_t vector_dim(const ReadOnlyFile& file, uint64_t offset);

}  // namespace zorvane::tools
