// The engine object: one open database file, mapped shared and read and
// written in place. It owns the descriptor and the mapping for its whole life
// (acquired in the constructor, released in the destructor, also when the
// constructor fails half way). Every count, list and pointer lives in the
// file; the engine adds only the path, the level generator and the lock.
//
// Invariants while open: the mapping covers the whole file; the header's
// `capacity` is at least 4096 and never beyond the mapped length, so every
// block the arena hands out lies inside the mapping; the header page and
// every byte below `arena_used` are backed by disk blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "storage/atomic_field.h"
#include "storage/file_claim.h"
#include "storage/mapped_file.h"
#include "storage/node_membership.h"
#include "storage/records.h"
#include "storage/rw_lock.h"

namespace zorvane {

enum DistanceMetric : uint32_t { COSINE = 0, L2 = 1, INNER_PRODUCT = 2 };

class Engine {
 public:
  Engine(const std::string& path, uint64_t size_bytes, uint32_t metric);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  Engine(Engine&&) = delete;
  Engine& operator=(Engine&&) = delete;

  FileHeader& header() const { return *header_; }
  uint8_t* base() const { return file_.base; }
  uint64_t mapped_length() const { return file_.length; }
  // The name the file goes by: the path it was opened by, or the one a
  // rename gave it since (set_path). For messages.
  const std::string& path() const { return *path_.load(std::memory_order_acquire); }
  // Gives the engine the name its file has after a rename. Earlier names
  // stay allocated while the engine lives, so a name path() returned stays
  // valid, and readers take no lock (a child of fork() reads it too).
  void set_path(const std::string& path);
  int fd() const { return file_.fd; }
  std::mt19937& rng() { return rng_; }
  RwLock& lock() { return lock_; }
  // True in a child of fork() for an engine its parent opened: the file is
  // the parent's, and this copy must not touch it (file_claim.h).
  bool detached() const { return claim_.detached(); }

  // Maps the file, already made at least `length` bytes long, at that length;
  // a shorter length changes nothing. For a capacity raised in place
  // (tools/grow.h). The mapping and the node bits may move to other
  // addresses: the caller holds the write lock and knows that nothing else
  // holds the engine, so no call runs and no pointer into the old mapping
  // is kept. Throws "mmap failed" with the mapping as it was.
  void extend_mapping(uint64_t length);

  // Offset to address; offset 0 has none. Callers check offsets first.
  template <class T>
  T* at(uint64_t offset) const {
    return offset == 0 ? nullptr : reinterpret_cast<T*>(file_.base + offset);
  }

  // End of the file's prefix that is backed by disk blocks; the arena hands
  // out nothing beyond it (disk_reservation.h).
  uint64_t reserved_end() const { return reserved_end_.load(std::memory_order_acquire); }
  void set_reserved_end(uint64_t end) { reserved_end_.store(end, std::memory_order_release); }
  std::mutex& reservation_mutex() { return reservation_mutex_; }
  // Serialises durable points: sync takes no engine lock and may meet an insert.
  std::mutex& durable_mutex() { return durable_mutex_; }
  NodeMembership& membership() const { return membership_; }

  // Bytes below the last durable point changed in place by index writes (a
  // neighbour's table slot, a full list rewritten, an update's tombstone).
  // The checkpoint that ends the write flushes them with the new blocks, so
  // an insert that returned is reachable after a power cut. Callers hold the
  // write lock.
  void note_in_place_write(const void* address, uint64_t size) {
    uint64_t from = static_cast<uint64_t>(static_cast<const uint8_t*>(address) - file_.base);
    if (from < in_place_low_) in_place_low_ = from;
    if (from + size > in_place_high_) in_place_high_ = from + size;
  }
  std::pair<uint64_t, uint64_t> take_in_place_writes() {
    std::pair<uint64_t, uint64_t> range{in_place_low_, in_place_high_};
    in_place_low_ = UINT64_MAX;
    in_place_high_ = 0;
    return range;
  }

  // End of the space handed out so far, never beyond the mapping: every
  // published block lies below it.
  uint64_t arena_limit() const {
    uint64_t used = load_acquire(header_->arena_used);
    return used < file_.length ? used : file_.length;
  }

 private:
  void initialise_header(uint64_t size_bytes, uint32_t metric);
  void recover();
  void close();
  void release_after_failed_open();

  FileClaim claim_{file_};  // released after the file is closed: declared first, destroyed last
  MappedFile file_;
  FileHeader* header_ = nullptr;
  std::mutex rename_mutex_;
  std::vector<std::unique_ptr<const std::string>> names_;  // every name the file went by, the newest last
  std::atomic<const std::string*> path_{nullptr};
  std::mt19937 rng_;
  RwLock lock_;
  std::mutex reservation_mutex_;
  std::mutex durable_mutex_;
  uint64_t in_place_low_ = UINT64_MAX;
  uint64_t in_place_high_ = 0;
  std::atomic<uint64_t> reserved_end_{0};
  mutable NodeMembership membership_;
};

// Header maintenance (header_checkpoint.cc).
void seal_header(Engine& engine);
// Flushes the arena from `flushed_from` (kDurableSinceLast: from the previous
// durable point) to arena_used and then stores the header's durable copy;
// the caller flushes the header page after it.
inline constexpr uint64_t kDurableSinceLast = ~uint64_t{0};
void record_durable_point(Engine& engine, uint64_t flushed_from);
bool durable_point_valid(const FileHeader& header);
void begin_checkpoint(Engine& engine);  // caller holds the write lock
void end_checkpoint(Engine& engine);    // caller holds the write lock
// Starts writing [from, to) of the file to the disk without waiting, so that
// the flush at the end of a long batch finds most of it already written.
void start_writeback(Engine& engine, uint64_t from, uint64_t to);
// Writes [from, to) of the mapping to the disk and waits; throws FileError.
void flush_range(Engine& engine, uint64_t from, uint64_t to);
bool is_valid(const Engine& engine);
void sync(Engine& engine);
uint32_t get_metric(const Engine& engine);

}  // namespace zorvane
