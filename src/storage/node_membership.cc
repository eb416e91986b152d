/*
 * Keeps a bitmap that answers whether an offset is a node record on the list. The first
 * well-aligned, in-range query walks the list once to set the bits, while new nodes set their own
 * through the same atomic OR, so setting a bit twice is harmless.
 */
#include "storage/node_membership.h"

#include <sys/mman.h>

#include <stdexcept>

#include "storage/node_access.h"

namespace zorvane {

NodeMembership::~NodeMembership() {
  if (words_ != nullptr) ::munmap(words_, mapped_bytes_);
}

void NodeMembership::reserve(uint64_t length) {
  // One bit per 64 bytes and 64 bits per word, rounded up: a length of 8192 gives 128 slots, so 2
  // words.
  word_count_ = (length / 64 + 63) / 64;
  mapped_bytes_ = word_count_ * sizeof(uint64_t);
  if (mapped_bytes_ == 0) return;
  void* memory = ::mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
  words_ = static_cast<std::atomic<uint64_t>*>(memory);
}

void NodeMembership::extend(uint64_t length) {
  uint64_t words = (length / 64 + 63) / 64;
  if (words <= word_count_) return;
  if (words_ == nullptr) return reserve(length);
  uint64_t bytes = words * sizeof(uint64_t);
  void* memory = ::mremap(words_, mapped_bytes_, bytes, MREMAP_MAYMOVE);  // new pages read as zero
  if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
  words_ = static_cast<std::atomic<uint64_t>*>(memory);
  // The fields change only once mremap has succeeded, so a failure leaves the old bitmap usable.
  word_count_ = words;
  mapped_bytes_ = bytes;
}

void NodeMembership::add(uint64_t offset) {
  uint64_t slot = offset / 64;
  if (slot / 64 >= word_count_) return;
  words_[slot / 64].fetch_or(uint64_t{1} << (slot % 64), std::memory_order_release);
}

bool NodeMembership::contains(const Engine& engine, uint64_t offset) {
  if (offset % 64 != 0) return false;
  // Offset 8256 is slot 129, which is bit 1 of word 2.
  uint64_t slot = offset / 64;
  if (slot / 64 >= word_count_) return false;
  std::call_once(filled_, [&] { fill(engine); });
  return (words_[slot / 64].load(std::memory_order_acquire) >> (slot % 64)) & 1;
}

// The same bounded walk as the node listing: a list that leaves the arena or
// runs longer than the arena could hold records ends the walk, and the
// records before that point are members.
void NodeMembership::fill(const Engine& engine) {
  uint64_t offset = load_acquire(engine.header().node_list_head);
  uint64_t limit = engine.arena_limit();
  uint64_t steps_left = (limit - kArenaStart) / sizeof(NodeRecord);
  while (offset != 0 && steps_left-- > 0) {
    // find_node checks the record without asking the bitmap. node_at would call contains() and so
    // re-enter the call_once that is running this walk.
    const NodeRecord* record = find_node(engine, offset);
    if (record == nullptr) return;
    add(offset);
    offset = load_acquire(record->next_node);
  }
}

}  // namespace zorvane
