// One engine per database file at a time. Across processes an advisory lock
// (flock, exclusive) on the open file says so, and the kernel drops it when
// the process ends, however it ends. Within a process a registry of open
// files (by device and inode) refuses a second engine on the same file: its
// open would otherwise run crash recovery against the live engine and its
// close would mark the file clean while the first one still writes. Both are
// claimed before open reads or changes anything.
#pragma once

#include <sys/types.h>

#include <string>

namespace zorvane {

class FileClaim {
 public:
  FileClaim() = default;
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;
  ~FileClaim() { release(); }

  // Claims the file open as `fd`; throws a runtime error naming `path` when
  // another engine, in this process or another, has it.
  void acquire(int fd, const std::string& path);
  void release();

 private:
  bool held_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace zorvane
