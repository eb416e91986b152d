// A failure of the file system under an operation that needed it (no space
// for the arena's next chunk, a flush that did not reach the disk). It
// carries the errno and the file's path, and reaches Python as OSError, the
// way a failed write does there.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace zorvane {

class FileError : public std::runtime_error {
 public:
  FileError(int error, std::string path)
      : std::runtime_error(std::string(std::strerror(error)) + ": " + path), error_(error), path_(std::move(path)) {}
  int error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  int error_;
  std::string path_;
};

}  // namespace zorvane
