// The set of node offsets a beam search has visited. Open addressing with
// per-slot epoch stamps: clearing is one increment, so a search reuses the
// same thread-local table and allocates only when it must grow past what any
// earlier search on this thread needed.
#pragma once

#include <cstdint>
#include <vector>

namespace zorvane {

class VisitedSet {
 public:
  void clear() {
    if (++epoch_ == 0) {  // stamps wrapped: forget them all once
      std::fill(stamps_.begin(), stamps_.end(), 0);
      epoch_ = 1;
    }
    size_ = 0;
    if (keys_.empty()) resize(1u << 12);
  }

  // True when `key` was not yet in the set (and is now).
  bool insert(uint64_t key) {
    if (2 * (size_ + 1) > keys_.size()) grow();
    size_t mask = keys_.size() - 1;
    for (size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
      if (stamps_[slot] != epoch_) {
        stamps_[slot] = epoch_;
        keys_[slot] = key;
        ++size_;
        return true;
      }
      if (keys_[slot] == key) return false;
    }
  }

 private:
  static size_t hash(uint64_t key) { return static_cast<size_t>(((key >> 6) * 0x9E3779B97F4A7C15ull) >> 20); }

  void resize(size_t capacity) {
    keys_.assign(capacity, 0);
    stamps_.assign(capacity, 0);
  }

  void grow() {
    std::vector<uint64_t> old_keys;
    std::vector<uint32_t> old_stamps;
    old_keys.swap(keys_);
    old_stamps.swap(stamps_);
    uint32_t old_epoch = epoch_;
    resize(old_keys.size() * 2);
    epoch_ = 1;
    size_ = 0;
    for (size_t i = 0; i < old_keys.size(); ++i)
      if (old_stamps[i] == old_epoch) insert(old_keys[i]);
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> stamps_;
  uint32_t epoch_ = 0;
  size_t size_ = 0;
};

}  // namespace zorvane
