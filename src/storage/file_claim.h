// One engine per database file at a time. Across processes an advisory lock
// (flock, exclusive) on the open file says so, and the kernel drops it when
// the last reference to that open file (a descriptor or a mapping) goes. Within a process a registry of
// open files (by device and inode) refuses a second engine on the same file:
// its open would otherwise run crash recovery against the live engine and
// its close would mark the file clean while the first one still writes.
// Both are claimed before open reads or changes anything. (Python shares the
// one open engine instead of asking twice; see shared_engine.h.)
//
// fork() copies every open engine into the child, with the descriptor and
// the mapping, and so the lock. The child side of the fork handlers detaches
// each of them before the child runs any code of its own: the shared mapping
// is replaced, at the same address, by a private copy-on-write mapping of a
// new read-only open of the file (so views the child still holds stay
// readable, no store of the child reaches the file, and the mapping does not
// keep the parent's open file alive), the inherited descriptor is closed
// without unlocking (an unlock would drop the parent's lock, which the
// descriptor shares), and the claim is given up, so the child may open the
// file itself once the parent lets it go. fork() returns in the parent only
// once the child has done so, so the parent may let the file go and open it
// again at once. A detached engine never touches the file again. The
// registry mutex is held across fork(), so the child never finds a claim half
// made or half closed.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <string>

#include "storage/mapped_file.h"

namespace zorvane {

class FileClaim {
 public:
  // `file` is the engine's mapping, which close_file() and the fork handlers
  // manage under the registry mutex.
  explicit FileClaim(MappedFile& file) : file_(&file) {}
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;
  ~FileClaim() { release(); }

  // Claims the file open as `fd`; throws a runtime error naming `path` when
  // another engine, in this process or another, has it.
  void acquire(int fd, const std::string& path);
  // Unmaps the file, closes its descriptor (unless fork() already took it
  // away) and gives up the claim, as one step against fork().
  void close_file();
  void release();
  // Maps the file at `length` bytes, more than the mapping holds now; the
  // mapping may move to another address. Throws "mmap failed" and leaves the
  // mapping as it was when the kernel refuses.
  void remap(uint64_t length);

  // True in a child of fork() for an engine the parent had open.
  bool detached() const { return detached_; }

 private:
  friend void detach_claims_in_child();

  MappedFile* file_;
  int fd_ = -1;
  bool held_ = false;
  bool detached_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Registers, once per process, the fork handlers that hold the registry
// mutex across fork() and detach the child's engines. Registered before the
// handlers of any lock taken ahead of the registry mutex, so that fork takes
// the locks in the order everything else does.
void register_claim_fork_handlers();

}  // namespace zorvane
