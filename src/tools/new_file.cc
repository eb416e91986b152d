/*
 * Builds new files under temporary names and moves them to their final names once they are
 * complete. A PartialFile first creates an empty file beside its target. That file is filled
 * through path(), then make_durable flushes it and publish renames it. The flush has to come
 * before the rename, or a crash could leave the final name on incomplete data. sync_directory_of
 * then makes the new name itself last.
 */
#include "tools/new_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zorvane::tools {
namespace {

// Shared by all threads of the process; fetch_add hands each attempt a number of its own.
std::atomic<uint64_t> partial_serial{0};

// Reads errno, so call it before anything else can change that value.
std::string failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

void write_all(int fd, const void* data, size_t length, const std::string& path) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length != 0) {
    // write may take fewer bytes than asked: if 60 of 100 are taken, the next round sends the
    // remaining 40.
    ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(failure("cannot write", path));
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

void fsync_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(failure("cannot reopen", path));
  int result = ::fsync(fd);
  ::close(fd);
  if (result != 0) throw std::runtime_error(failure("cannot flush", path));
}

// Renames without replacing; where the file system has no such rename, a
// hard link does the same, and the temporary name is then removed.
int rename_without_replacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only errors that mean the flag is unsupported lead on to the link. EEXIST returns at once,
  // with errno intact for publish.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

PartialFile::PartialFile(const std::string& target) : target_(target) {
  size_t slash = target.rfind('/');
  // Rename and link both need the two names on one file system, hence the same folder. "a/b.db"
  // splits into "a/" and "b.db".
  std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  for (;;) {
    path_ = folder + "." + name + "." + std::to_string(::getpid()) + "." +
            std::to_string(partial_serial.fetch_add(1)) + ".partial";
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    if (errno != EEXIST) {  // EEXIST: a leftover of a process that had this id; take the next number
      std::string message = failure("cannot create a file beside", target);
      path_.clear();
      throw std::runtime_error(message);
    }
  }
}

PartialFile::~PartialFile() {
  if (!published_ && !path_.empty()) ::unlink(path_.c_str());
}

void PartialFile::make_durable() const { fsync_path(path_); }

void PartialFile::publish(const char* what) {
  if (rename_without_replacing(path_, target_) != 0) {
    if (errno == EEXIST)
      throw std::invalid_argument(std::string(what) + " exists: " + target_ +
                                  " (it appeared while compact was writing; it was left as it is)");
    throw std::runtime_error(failure("cannot create", target_));
  }
  // Set only after success, so a failed publish still leaves the temporary file to the destructor.
  published_ = true;
}

void require_absent(const std::string& path, const char* what) {
  struct stat st {};
  // An early check only: a file may still appear later, and publish settles that atomically.
  if (::lstat(path.c_str(), &st) == 0)
    throw std::invalid_argument(std::string(what) + " exists: " + path + " (compact writes a new file)");
}

void write_offset_pairs(const std::string& path, const std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  std::string header = "{'descr': '<u8', 'fortran_order': False, 'shape': (" + std::to_string(pairs.size()) +
                       ", 2), }";
  size_t unpadded = 10 + header.size() + 1;  // magic, version and length, the dict, '\n'
  // Pads the preamble and header to a multiple of 64. With 3 pairs the dict has 59 bytes, so
  // unpadded is 70, 58 spaces follow and the total is 128. The outer remainder avoids adding 64
  // spaces when the size already fits.
  header.append((64 - unpadded % 64) % 64, ' ');
  header.push_back('\n');
  // The explicit length keeps the final zero byte, where a plain C string would end.
  std::string preamble("\x93NUMPY\x01\x00", 8);
  preamble.push_back(static_cast<char>(header.size() & 0xff));
  preamble.push_back(static_cast<char>(header.size() >> 8));
  // Without O_CREAT the file must already exist; earlier content is dropped.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(failure("cannot open", path));
  try {
    write_all(fd, preamble.data(), preamble.size(), path);
    write_all(fd, header.data(), header.size(), path);
    std::vector<uint64_t> flat;  // little-endian on every platform the engine builds for
    flat.reserve(2 * pairs.size());
    for (const auto& [old_offset, new_offset] : pairs) {
      flat.push_back(old_offset);
      flat.push_back(new_offset);
    }
    write_all(fd, flat.data(), flat.size() * sizeof(uint64_t), path);
    if (::fsync(fd) != 0) throw std::runtime_error(failure("cannot flush", path));
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Outside the try block, so a failed close does not reach the handler and close the descriptor
  // twice.
  if (::close(fd) != 0) throw std::runtime_error(failure("cannot write", path));
}

void sync_directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace zorvane::tools
