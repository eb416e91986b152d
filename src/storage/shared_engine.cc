#include "storage/shared_engine.h"

#include <pthread.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace zorvane {
namespace {

using FileKey = std::pair<dev_t, ino_t>;

struct SharedEntry {
  const Engine* engine;  // tells this open apart from a later one of the same file
  std::weak_ptr<Engine> shared;
};

std::mutex table_mutex;
std::map<FileKey, SharedEntry>& table() {
  static auto* engines = new std::map<FileKey, SharedEntry>();  // never destroyed: engines may outlive statics
  return *engines;
}

void lock_table_for_fork() { table_mutex.lock(); }
void unlock_table_in_parent() { table_mutex.unlock(); }
void clear_table_in_child() {
  table().clear();
  table_mutex.unlock();
}

void register_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The claims' handlers first: fork() runs prepare handlers in reverse
    // order, so it takes this table's mutex before the claims' one, as an
    // open does.
    register_claim_fork_handlers();
    if (::pthread_atfork(lock_table_for_fork, unlock_table_in_parent, clear_table_in_child) != 0)
      throw std::runtime_error("pthread_atfork failed");
  });
}

// The checks an open of an existing file makes of size_bytes, against the
// engine that has it open, with the same errors.
void check_size_for_reopen(const Engine& engine, uint64_t size_bytes) {
  if (size_bytes == 0) throw std::runtime_error("mmap failed");
  if (size_bytes < kHeaderSize)
    throw std::invalid_argument("size_bytes " + std::to_string(size_bytes) +
                                " is too small: the file must hold at least the 4096-byte header");
  uint64_t capacity = load_acquire(engine.header().capacity);
  if (size_bytes < capacity)
    throw std::invalid_argument("size_bytes " + std::to_string(size_bytes) +
                                " is smaller than the database's capacity of " + std::to_string(capacity) +
                                " bytes; stored data would be cut off");
}

// Closes the engine under the table's mutex, so that an open of the same
// file waits until the file is closed and its claim given up.
struct CloseShared {
  FileKey key{};
  void operator()(Engine* engine) const {
    std::lock_guard guard(table_mutex);
    auto entry = table().find(key);
    if (entry != table().end() && entry->second.engine == engine) table().erase(entry);
    delete engine;
  }
};

}  // namespace

std::shared_ptr<Engine> open_shared_engine(const std::string& path, uint64_t size_bytes, uint32_t metric) {
  register_fork_handlers();
  // Dropped after the guard, also when the open fails: the last share of an
  // engine closes it, which takes the mutex.
  std::shared_ptr<Engine> shared;
  std::unique_ptr<Engine, CloseShared> opened;
  std::lock_guard guard(table_mutex);
  struct stat st {};
  if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0) {
    auto entry = table().find({st.st_dev, st.st_ino});
    if (entry != table().end()) shared = entry->second.shared.lock();
    if (shared != nullptr) {
      check_size_for_reopen(*shared, size_bytes);
      return shared;
    }
  }
  opened.reset(new Engine(path, size_bytes, metric));
  if (::fstat(opened->fd(), &st) != 0) throw std::runtime_error("open() failed: " + path);
  opened.get_deleter().key = {st.st_dev, st.st_ino};
  const Engine* engine = opened.get();
  shared = std::move(opened);
  table().insert_or_assign({st.st_dev, st.st_ino}, SharedEntry{engine, shared});
  return shared;
}

std::shared_ptr<Engine> find_shared_engine(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  std::lock_guard guard(table_mutex);
  auto entry = table().find({st.st_dev, st.st_ino});
  return entry == table().end() ? nullptr : entry->second.shared.lock();
}

bool rename_shared_engine(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return false;
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard guard(table_mutex);
    auto entry = table().find({st.st_dev, st.st_ino});
    if (entry != table().end()) engine = entry->second.shared.lock();
  }
  if (engine == nullptr) return false;
  engine->set_path(path);
  return true;
}

void require_attached(const Engine& engine) {
  if (engine.detached())
    throw std::runtime_error("database was opened before fork(); open it again in this process: " + engine.path());
}

}  // namespace zorvane
