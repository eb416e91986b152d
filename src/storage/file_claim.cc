#include "storage/file_claim.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace zorvane {

void detach_claims_in_child();

namespace {

using FileKey = std::pair<dev_t, ino_t>;

std::mutex registry_mutex;
std::map<FileKey, FileClaim*>& registry() {
  static auto* files = new std::map<FileKey, FileClaim*>();  // never destroyed: engines may outlive statics
  return *files;
}

// Opens the file behind `fd` once more, read-only, as a new open file: a
// mapping holds its open file, and the inherited one carries the parent's
// lock. Only async-signal-safe calls: this runs in a child of fork().
int reopen_read_only(int fd) {
  char path[32] = "/proc/self/fd/";
  char digits[12];
  int n = 0;
  for (unsigned value = static_cast<unsigned>(fd); n == 0 || value != 0; value /= 10) digits[n++] = '0' + value % 10;
  char* end = path + 14;
  while (n > 0) *end++ = digits[--n];
  *end = '\0';
  return ::open(path, O_RDONLY | O_CLOEXEC);
}

// Replaces the shared mapping at `file.base` by a private one of the same
// file, so that what the child reads stays where it was and what it writes
// stays in its own memory. The private mapping is made from a new open file,
// so that it does not keep the parent's lock alive. Without one an anonymous
// mapping keeps the address range valid; as a last resort the range becomes
// read-only, so a store faults rather than reaching the parent's file.
void make_mapping_private(const MappedFile& file, int fd) {
  constexpr int kAccess = PROT_READ | PROT_WRITE;
  int own = reopen_read_only(fd);
  if (own >= 0) {
    void* mapped = ::mmap(file.base, file.length, kAccess, MAP_PRIVATE | MAP_FIXED, own, 0);
    ::close(own);
    if (mapped != MAP_FAILED) return;
  }
  if (::mmap(file.base, file.length, kAccess, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) return;
  ::mprotect(file.base, file.length, PROT_READ);
}

// While engines are open, fork() returns in the parent only once the child
// has detached them: the child inherits the descriptors and mappings that
// carry the lock, and until its handler has run, a parent that closes and
// reopens the file would find it still locked. The child closes its end of
// a pipe when done (or dies, which closes it too); the parent waits for it.
int detached_pipe[2] = {-1, -1};

void close_detached_pipe_end(int end) {
  if (detached_pipe[end] >= 0) ::close(detached_pipe[end]);
  detached_pipe[end] = -1;
}

void lock_registry_for_fork() {
  registry_mutex.lock();
  if (!registry().empty() && ::pipe2(detached_pipe, O_CLOEXEC) != 0) detached_pipe[0] = detached_pipe[1] = -1;
}
void unlock_registry_in_parent() {
  int saved = errno;  // a failed fork() reports its errno after this handler
  close_detached_pipe_end(1);
  if (detached_pipe[0] >= 0) {
    char byte;
    ssize_t got;
    do got = ::read(detached_pipe[0], &byte, 1);
    while (got > 0 || (got < 0 && errno == EINTR));
  }
  close_detached_pipe_end(0);
  registry_mutex.unlock();
  errno = saved;
}
void unlock_registry_in_child() {
  detach_claims_in_child();
  close_detached_pipe_end(0);
  close_detached_pipe_end(1);
  registry_mutex.unlock();
}

}  // namespace

// Runs in the child, single-threaded, with the registry mutex held since
// before the fork. Only async-signal-safe calls and frees.
void detach_claims_in_child() {
  for (auto& [key, claim] : registry()) {
    MappedFile& file = *claim->file_;
    if (file.base != nullptr) make_mapping_private(file, claim->fd_);
    ::close(claim->fd_);  // no flock(LOCK_UN): the lock is the parent's too
    file.fd = -1;
    claim->fd_ = -1;
    claim->held_ = false;
    claim->detached_ = true;
  }
  registry().clear();
}

void register_claim_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pthread_atfork(lock_registry_for_fork, unlock_registry_in_parent, unlock_registry_in_child) != 0)
      throw std::runtime_error("pthread_atfork failed");
  });
}

void FileClaim::acquire(int fd, const std::string& path) {
  register_claim_fork_handlers();
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error("open() failed: " + path);
  {
    std::lock_guard guard(registry_mutex);
    if (!registry().try_emplace({st.st_dev, st.st_ino}, this).second)
      throw std::runtime_error("database is already open in this process: " + path +
                               " (use the open KVEngine, or release it first)");
    held_ = true;
    fd_ = fd;
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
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

void FileClaim::close_file() {
  std::lock_guard guard(registry_mutex);
  if (file_->base != nullptr) ::munmap(file_->base, file_->length);
  file_->base = nullptr;
  if (file_->fd >= 0) ::close(file_->fd);
  file_->fd = -1;
  fd_ = -1;
  if (held_) registry().erase({device_, inode_});
  held_ = false;
}

// Under the registry mutex, as close_file: a fork() meanwhile detaches the
// mapping at the address and length it has, before or after the move.
void FileClaim::remap(uint64_t length) {
  std::lock_guard guard(registry_mutex);
  if (file_->base == nullptr || length <= file_->length) return;
  void* moved = ::mremap(file_->base, file_->length, length, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) throw std::runtime_error("mmap failed");
  file_->base = static_cast<uint8_t*>(moved);
  file_->length = length;
}

void FileClaim::release() {
  std::lock_guard guard(registry_mutex);
  if (held_) registry().erase({device_, inode_});
  held_ = false;
  fd_ = -1;
}

}  // namespace zorvane
