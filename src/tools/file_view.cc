/*
 * Gives tools a read-only look at a database file and at the flock state that tells whether an
 * engine has it. Both constructors obtain a descriptor and hand it to the same mapping step, which
 * checks the file type, copies the header and then maps the bytes. The header is therefore a
 * snapshot, while the mapping is shared and shows later writes. Callers combine the clean-close
 * test with the lock helpers, which borrow a descriptor and never close it.
 */
#include "tools/file_view.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "storage/crc32.h"

namespace zorvane::tools {

ReadOnlyFile::ReadOnlyFile(const std::string& path) {
  // c_str() would end at an embedded NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("no such file: " + path);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // It changes nothing for a regular file, the only kind read below.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) {
    if (errno == ENOENT) throw std::invalid_argument("no such file: " + path);
    throw std::runtime_error(std::string("cannot open ") + path + ": " + std::strerror(errno));
  }
  map(path);
}

ReadOnlyFile::ReadOnlyFile(const ReadOnlyFile& other, const std::string& path) {
  // The duplicate shares one open file description with `other`, so a flock taken through either
  // descriptor covers both, and LOCK_UN through either releases it.
  fd_ = ::fcntl(other.fd_, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("cannot open ") + path + ": " + std::strerror(errno));
  map(path);
}

// Reads the header and maps the file open as fd_; closes fd_ on failure.
void ReadOnlyFile::map(const std::string& path) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw std::invalid_argument("not a regular file: " + path);
  }
  length_ = static_cast<uint64_t>(st.st_size);
  uint64_t header_bytes = length_ < sizeof header_ ? length_ : sizeof header_;
  uint64_t done = 0;
  while (done < header_bytes) {
    ssize_t n = ::pread(fd_, reinterpret_cast<uint8_t*>(&header_) + done, header_bytes - done,
                        static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a file that shrank meanwhile: the rest reads as zeros
    done += static_cast<uint64_t>(n);
  }
  // mmap rejects a zero length, so an empty file keeps base_ null.
  if (length_ > 0) {
    void* view = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, fd_, 0);
    if (view == MAP_FAILED) {
      ::close(fd_);
      throw std::runtime_error("cannot map " + path);
    }
    base_ = static_cast<const uint8_t*>(view);
  }
}

ReadOnlyFile::~ReadOnlyFile() {
  if (base_ != nullptr) ::munmap(const_cast<uint8_t*>(base_), length_);
  if (fd_ >= 0) ::close(fd_);
}

bool closed_cleanly(const FileHeader& header) {
  return header.header_crc == crc32(&header, kCrcCoveredBytes) && (header.flags & kFlagCleanClose) != 0;
}

bool held_by_an_engine(int fd) {
  int result;
  do {
    result = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  // Only an exclusive lock elsewhere blocks a shared request. The unlock would also drop a shared
  // lock already held through this descriptor or a duplicate.
  if (result == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

SharedFileLock::SharedFileLock(int fd, const std::string& path) : fd_(fd) {
  int result;
  do {
    result = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0 && errno == EWOULDBLOCK) throw std::runtime_error(not_closed_message(path, true));
  // With -1 the destructor skips the unlock, and the caller proceeds without a lock.
  if (result != 0) fd_ = -1;  // no advisory locks on this file system
}

SharedFileLock::~SharedFileLock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

std::string not_closed_message(const std::string& path, bool in_use) {
  return std::string("database was not closed cleanly: ") + path +
         (in_use ? " is open in another process; close it there first"
                 : " was left by a crash or is still open; close it, or open it once with KVEngine to recover it") +
         ", then run the command again";
}

}  // namespace zorvane::tools
