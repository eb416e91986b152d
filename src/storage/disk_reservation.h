// Disk blocks behind the arena. Space is backed by real blocks before the
// arena hands out any byte of it, so a store through the mapping never meets
// a full file system (which would kill the process with SIGBUS); running out
// of blocks is reported by the call that needed the space instead.
//
// Blocks are reserved in chunks ahead of `arena_used` (1 MiB, growing with
// the arena to a sixteenth of it, at most 64 MiB), never past `capacity`;
// the file stays sparse beyond the reserved end. The file's length and
// contents are never changed. A file system without fallocate gets zeros
// written instead, and only where that cannot change a byte: into the holes
// of the part that may hold data (a hole reads as zeros), and beyond that
// part, where nothing has been handed out. A file system that cannot tell
// holes from data reports everything as data, so nothing there is written.
#pragma once

#include <cstdint>

namespace zorvane {

class Engine;

// Size of the next reservation for an arena that has reached `arena_used`.
uint64_t reservation_chunk(uint64_t arena_used);

// Backs [from, end) of the file behind `fd` with blocks, `end` rounded up to
// a chunk and capped at `capacity`, and returns the reserved end. Bytes below
// `data_end` may hold data: where zeros must be written, only their holes
// get them. Throws FileError (ENOSPC, EDQUOT, EFBIG, EIO, ...) with `path`
// when the blocks cannot be had; what was reserved before stays reserved.
uint64_t reserve_blocks(int fd, const char* path, uint64_t from, uint64_t data_end, uint64_t end,
                        uint64_t capacity);

// The arena's slow path: makes sure [0, end) is reserved, taking the
// engine's reservation mutex. Nothing at or beyond the reserved end has been
// handed out, so that is where the data ends. Throws FileError on failure.
void reserve_through(Engine& engine, uint64_t end);

}  // namespace zorvane
