// Which offsets are node records: one bit per 64-byte slot of the file, set
// for every record on the node list. "Invalid node offset" means exactly "not
// a record on the node list", so an offset that merely looks like a record
// (a position inside a link list, say) is refused before anything is read or
// written through it.
//
// The bits live in an anonymous mapping reserved at open and touched only
// when used (2 MiB per GiB of file). They are filled by one walk of the node
// list, on the first call that needs them, never at open; node creation sets
// its own bit with one atomic OR after the record is on the list, whether or
// not the walk has run, so the set is complete once the walk is done.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zorvane {

class Engine;

class NodeMembership {
 public:
  NodeMembership() = default;
  NodeMembership(const NodeMembership&) = delete;
  NodeMembership& operator=(const NodeMembership&) = delete;
  ~NodeMembership();

  // Reserves room for offsets below `length`. Throws "mmap failed".
  void reserve(uint64_t length);
  // Makes room for offsets below a longer `length`, keeping every bit. The
  // bits may move: nothing may read them meanwhile. Throws "mmap failed".
  void extend(uint64_t length);
  // Records that a node record now lives at `offset` (on the node list).
  void add(uint64_t offset);
  // True when `offset` is a record on the node list; walks the list the
  // first time it is asked.
  bool contains(const Engine& engine, uint64_t offset);

 private:
  void fill(const Engine& engine);

  std::atomic<uint64_t>* words_ = nullptr;
  uint64_t word_count_ = 0;
  uint64_t mapped_bytes_ = 0;
  std::once_flag filled_;
};

}  // namespace zorvane
