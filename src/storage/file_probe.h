// What an existing file without the database magic holds, decided before
// anything is written to it. Only a file that holds nothing that could be
// data may become a new database: an empty file, one of zeros, or what an
// interrupted creation leaves (the new header, in part, without its magic,
// and nothing beyond it). Everything else is refused, so a mistyped path or a
// damaged byte never costs the caller a file.
//
// Written regions are found with SEEK_DATA/SEEK_HOLE, so a large sparse file
// costs only its written blocks; at most kProbeBudget bytes are read, and a
// file with more written bytes than that is treated as holding data.
#pragma once

#include <cstdint>

namespace zorvane {

inline constexpr uint64_t kProbeBudget = 64ull << 20;

enum class FileKind {
  kBlank,          // may be initialised as a new database
  kDamagedHeader,  // looks like a database whose magic was damaged
  kForeign,        // holds something else
};

// Classifies the file behind `fd` (of `length` bytes) whose first four bytes
// are not the magic. Reads only; the file offset of `fd` may move.
FileKind probe_file(int fd, uint64_t length);

}  // namespace zorvane
