// Raising a database file's capacity in place: the file gets longer and the
// header's `capacity` higher, and no stored byte moves. The engine's own open
// keeps `capacity` as the file's creation set it; this is the one step that
// raises it, taken by the layer above with the file to itself.
//
// The steps, each durable before the next, so that a kill or a power cut at
// any moment leaves a file that opens with every record, at the old or the
// new capacity: the file is made longer (the new part a hole) and mapped at
// its new length; its length is flushed (fsync); only then is `capacity` set
// in the header, its checksum recomputed and the header page flushed. A file
// longer than its capacity is a sound file (every open maps the whole file
// and allocates below `capacity`), so a step that fails leaves the file as it
// was or only longer, and the engine working at the old capacity. Disk blocks
// behind the new part are taken later, as the arena reaches them
// (storage/disk_reservation.h): a full disk refuses the write that needs
// them, not the growth.
//
// The file must be closed to everyone else: an engine of another process is
// refused (its mapping would not follow), and so is an engine of this
// process shared by another KVEngine object, since the mapping may move to
// another address. The caller (the memory) holds its own writers' lock, so
// nothing of its own reads through the engine meanwhile.
#pragma once

#include <cstdint>
#include <string>

namespace zorvane::tools {

struct GrowReport {
  uint64_t old_capacity = 0;
  uint64_t capacity = 0;     // at least the capacity asked for; never lower than before
  uint64_t file_length = 0;  // the file's length afterwards
};

// Raises the capacity of the database at `path` to `capacity` bytes; a
// capacity at or below the stored one changes nothing. Throws FileError
// (ENOSPC, EFBIG, EIO, ...) naming the file when the file system refuses a
// step, std::invalid_argument for a capacity no file can have, and a
// runtime error for a file held elsewhere or not closed cleanly.
GrowReport grow_capacity(const std::string& path, uint64_t capacity);

}  // namespace zorvane::tools
