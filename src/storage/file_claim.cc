#include "storage/file_claim.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace zorvane {
namespace {

std::mutex registry_mutex;
std::set<std::pair<dev_t, ino_t>>& registry() {
  static auto* files = new std::set<std::pair<dev_t, ino_t>>();  // never destroyed: engines may outlive statics
  return *files;
}

}  // namespace

void FileClaim::acquire(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error("open() failed: " + path);
  {
    std::lock_guard guard(registry_mutex);
    if (!registry().insert({st.st_dev, st.st_ino}).second)
      throw std::runtime_error("database is already open in this process: " + path +
                               " (use the open KVEngine, or release it first)");
  }
  held_ = true;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  // A file system without advisory locks (ENOLCK, EINVAL) leaves the check
  // within the process as the only one.
  if (result != 0 && errno == EWOULDBLOCK) {
    release();
    throw std::runtime_error("database is open in another process: " + path);
  }
}

void FileClaim::release() {
  if (!held_) return;
  std::lock_guard guard(registry_mutex);
  registry().erase({device_, inode_});
  held_ = false;
}

}  // namespace zorvane
