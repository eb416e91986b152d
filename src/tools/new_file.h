// Files that the tools create whole or not at all.
//
// A new file is written under a temporary name of its own beside its final
// path (".NAME.PID.N.partial", created exclusively, so no two calls, in one
// process or in several, ever share one), made durable, and only then given
// its final name, never replacing a file that appeared there meanwhile. A
// failure at any step removes the temporary file: a failed run leaves the
// directory as it found it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::tools {

// A temporary file created exclusively beside `target`; removed by the
// destructor unless it was published.
class PartialFile {
 public:
  explicit PartialFile(const std::string& target);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }

  // Flushes the file's data and length to the disk.
  void make_durable() const;

  // Gives the file its target name; throws std::invalid_argument
  // "<what> exists: <target> ..." when something exists there already,
  // std::runtime_error on any other failure. Afterwards the file is no
  // longer removed by the destructor.
  void publish(const char* what);

 private:
  std::string target_;
  std::string path_;
  bool published_ = false;
};

// Throws std::invalid_argument("<what> exists: <path> ...") when `path` names
// anything, a dangling symbolic link included.
void require_absent(const std::string& path, const char* what);

// Writes `pairs` as a .npy array of shape (n, 2) and dtype little-endian u64.
void write_offset_pairs(const std::string& path, const std::vector<std::pair<uint64_t, uint64_t>>& pairs);

// Flushes the directory that holds `path`, so that a new name in it lasts.
void sync_directory_of(const std::string& path);

}  // namespace zorvane::tools
