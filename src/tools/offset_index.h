// A map from node offsets to positions in a build, open-addressed in one
// flat array: a graph of a million nodes is looked up some sixteen million
// times while its lists load, and a node-based hash map spends most of that
// time chasing pointers.
//
// Offsets are never 0 (0 marks a free slot); the table keeps at most half of
// its slots full, so every probe sequence ends at a free slot.
#pragma once

#include <cstdint>
#include <vector>

namespace zorvane::tools {

class OffsetIndex {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  explicit OffsetIndex(size_t expected = 0) { rehash(expected); }

  // Adds `offset` at `position`; false (and nothing changes) when it is there.
  bool insert(uint64_t offset, uint32_t position) {
    if (2 * (size_ + 1) > keys_.size()) rehash(2 * (size_ + 1));
    size_t slot = probe(offset);
    if (keys_[slot] == offset) return false;
    keys_[slot] = offset;
    positions_[slot] = position;
    ++size_;
    return true;
  }

  // Sets the position of `offset`, adding it when absent.
  void assign(uint64_t offset, uint32_t position) {
    if (!insert(offset, position)) positions_[probe(offset)] = position;
  }

  uint32_t find(uint64_t offset) const {
    size_t slot = probe(offset);
    return keys_[slot] == offset && offset != 0 ? positions_[slot] : kAbsent;
  }

 private:
  size_t probe(uint64_t offset) const {
    size_t mask = keys_.size() - 1;
    // Offsets are 8-aligned and dense: mix the bits so neighbours spread.
    uint64_t h = offset * 0x9E3779B97F4A7C15ull;
    size_t slot = static_cast<size_t>(h >> 20) & mask;
    while (keys_[slot] != 0 && keys_[slot] != offset) slot = (slot + 1) & mask;
    return slot;
  }

  void rehash(size_t wanted) {
    size_t slots = 16;
    while (slots < 2 * wanted) slots *= 2;
    if (slots <= keys_.size()) return;
    std::vector<uint64_t> old_keys(slots, 0);
    std::vector<uint32_t> old_positions(slots, 0);
    old_keys.swap(keys_);
    old_positions.swap(positions_);
    size_ = 0;
    for (size_t i = 0; i < old_keys.size(); ++i)
      if (old_keys[i] != 0) {
        size_t slot = probe(old_keys[i]);
        keys_[slot] = old_keys[i];
        positions_[slot] = old_positions[i];
        ++size_;
      }
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> positions_;
  size_t size_ = 0;
};

}  // namespace zorvane::tools
