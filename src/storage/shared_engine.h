// One engine per database file per process, shared. Opening a file that an
// engine of this process already has open returns that engine, whatever
// path names the file (a symbolic or hard link, a relative path): the file is
// known by device and inode. So there is one mapping, one lock and one
// recovery per file, and the file is closed when the last holder lets go.
//
// A shared open changes nothing in the file: as for any reopen, size_bytes
// and metric do not change what is stored, and a size_bytes below the stored
// capacity is refused as a reopen refuses it. Opens and the final closes are
// serialised by one mutex, so an open never finds an engine that is half
// closed; that mutex is held across fork() too, and the child starts with an
// empty table (its inherited engines are detached, see file_claim.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/engine.h"

namespace zorvane {

std::shared_ptr<Engine> open_shared_engine(const std::string& path, uint64_t size_bytes, uint32_t metric);

// A share of the engine this process has open on the file behind `fd` (any
// descriptor of it), or null when there is none. The maintenance tools work
// on that engine rather than opening the file a second time.
std::shared_ptr<Engine> find_shared_engine(int fd);

// After a rename put the file that an engine of this process holds at
// `path`, gives that engine the name; false when no engine holds the file
// there.
bool rename_shared_engine(const std::string& path);

// Throws the runtime error that tells a child of fork() to open the file
// itself, when `engine` was inherited that way. Every call checks this
// before it takes the engine's lock, which a parent thread may have held at
// the moment of the fork.
void require_attached(const Engine& engine);

}  // namespace zorvane
