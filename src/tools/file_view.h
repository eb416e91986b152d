// A database file seen without the engine: its header read with pread and
// its bytes through a read-only mapping. Nothing here writes to the file,
// runs recovery or takes the engine's lock, so a file that is open in
// another process, or was left by a crash, can be looked at as it is.
#pragma once

#include <cstdint>
#include <string>

#include "storage/records.h"

namespace zorvane::tools {

class ReadOnlyFile {
 public:
  // Opens and maps `path`; throws std::runtime_error naming the path when it
  // cannot be opened (std::invalid_argument when it does not exist or is not
  // a regular file). Never blocks: a FIFO or device is refused unread.
  explicit ReadOnlyFile(const std::string& path);
  // Maps the same open file as `other` once more, reading its header again:
  // a second look that cannot be at another file than the first, whatever
  // happened to the path meanwhile.
  ReadOnlyFile(const ReadOnlyFile& other, const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  const uint8_t* base() const { return base_; }
  uint64_t length() const { return length_; }
  int fd() const { return fd_; }
  // The first 4096 bytes as a header; bytes beyond the end of a short file read as 0.
  const FileHeader& header() const { return header_; }

 private:
  void map(const std::string& path);

  int fd_ = -1;
  const uint8_t* base_ = nullptr;
  uint64_t length_ = 0;
  FileHeader header_{};
};

// The header's checksum matches and its clean-close flag is set.
bool closed_cleanly(const FileHeader& header);

// True when some process holds the engine's lock on the file behind `fd`.
// Probes with a shared, non-blocking flock that is released at once.
bool held_by_an_engine(int fd);

// Holds a shared flock for its lifetime, so that no engine can open the file
// meanwhile; throws std::runtime_error naming `path` when an engine has it.
class SharedFileLock {
 public:
  SharedFileLock(int fd, const std::string& path);
  ~SharedFileLock();
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;

 private:
  int fd_;
};

// The message reindex and compact give for a file that was not closed cleanly.
std::string not_closed_message(const std::string& path, bool in_use);

}  // namespace zorvane::tools
