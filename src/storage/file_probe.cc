#include "storage/file_probe.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "storage/records.h"

namespace zorvane {
namespace {

bool read_fully(int fd, uint8_t* out, uint64_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    length -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool all_zero(const uint8_t* bytes, uint64_t length) {
  return length == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0);
}

// True when every byte of [from, to) reads as zero. Holes are skipped; a
// file system without SEEK_DATA reports the whole range as data, which the
// budget then bounds.
bool only_zeros(int fd, uint64_t from, uint64_t to, uint64_t& budget) {
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t position = from;
  while (position < to) {
    off_t data = ::lseek(fd, static_cast<off_t>(position), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return true;  // nothing but holes up to the end
      data = static_cast<off_t>(position);
    }
    uint64_t begin = static_cast<uint64_t>(data);
    if (begin >= to) return true;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    uint64_t end = hole < 0 ? to : std::min<uint64_t>(static_cast<uint64_t>(hole), to);
    if (end <= begin) end = to;
    for (uint64_t at = begin; at < end;) {
      uint64_t n = std::min<uint64_t>(end - at, buffer.size());
      if (n > budget) return false;  // too much written data to prove empty
      budget -= n;
      if (!read_fully(fd, buffer.data(), n, at) || !all_zero(buffer.data(), n)) return false;
      at += n;
    }
    position = end;
  }
  return true;
}

// The header of an interrupted creation: every field zero or the value a new
// header gives it, the magic not yet written.
bool is_unfinished_new_header(FileHeader header, uint64_t length) {
  auto clear_if = [](auto& field, auto expected) {
    if (field == expected) field = 0;
  };
  clear_if(header.version, kVersion);
  clear_if(header.arena_used, kArenaStart);
  clear_if(header.capacity, length);
  clear_if(header.max_level, -1);
  clear_if(header.hnsw_m, kDefaultM);
  clear_if(header.ef_construction, kDefaultEfConstruction);
  clear_if(header.flags, kFlagCleanClose);
  clear_if(header.checkpoint_arena_used, kArenaStart);
  clear_if(header.checkpoint_max_level, -1);
  if (header.metric <= 2) header.metric = 0;
  return all_zero(reinterpret_cast<const uint8_t*>(&header), sizeof header);
}

bool looks_like_database_header(const FileHeader& header, uint64_t length) {
  return header.version == kVersion && header.capacity >= kHeaderSize && header.capacity <= length &&
         header.hnsw_m >= kMinM && header.hnsw_m <= kMaxM;
}

}  // namespace

FileKind probe_file(int fd, uint64_t length) {
  if (length == 0) return FileKind::kBlank;
  FileHeader header{};  // a file shorter than the header reads as zeros past its end
  uint64_t head = std::min<uint64_t>(length, sizeof header);
  if (!read_fully(fd, reinterpret_cast<uint8_t*>(&header), head, 0)) return FileKind::kForeign;
  uint64_t budget = kProbeBudget;
  if (is_unfinished_new_header(header, length) && only_zeros(fd, head, length, budget)) return FileKind::kBlank;
  return looks_like_database_header(header, length) ? FileKind::kDamagedHeader : FileKind::kForeign;
}

}  // namespace zorvane
