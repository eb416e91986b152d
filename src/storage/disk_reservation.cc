#include "storage/disk_reservation.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "storage/engine.h"
#include "storage/file_error.h"

namespace zorvane {
namespace {

constexpr uint64_t kMinChunk = 1ull << 20;
constexpr uint64_t kMaxChunk = 64ull << 20;

// Writes zeros over [from, end), which must hold no data.
int write_zeros(int fd, uint64_t from, uint64_t end) {
  static const char zeros[1 << 16] = {};
  while (from < end) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(end - from, sizeof zeros));
    ssize_t written = ::pwrite(fd, zeros, n, static_cast<off_t>(from));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written < 0 ? errno : EIO;
    from += static_cast<uint64_t>(written);
  }
  return 0;
}

// Writes zeros into the holes of [from, end) and nowhere else. A hole reads
// as zeros, so no byte changes; only blocks are added. Where the holes
// cannot be found the whole range counts as data and is left alone.
int fill_holes(int fd, uint64_t from, uint64_t end) {
  while (from < end) {
    off_t hole = ::lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
    if (hole < 0) return 0;
    uint64_t hole_start = static_cast<uint64_t>(hole);
    if (hole_start >= end) return 0;
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0 && errno != ENXIO) return 0;  // ENXIO: holes up to the end of the file
    uint64_t hole_end = data < 0 ? end : std::min<uint64_t>(static_cast<uint64_t>(data), end);
    if (hole_end <= hole_start) return 0;  // the file system contradicts itself: write nothing
    if (int error = write_zeros(fd, hole_start, hole_end); error != 0) return error;
    from = hole_end;
  }
  return 0;
}

int allocate_range(int fd, uint64_t from, uint64_t data_end, uint64_t end) {
  for (;;) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(end - from)) == 0)
      return 0;
    if (errno == EINTR) continue;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    uint64_t free_from = std::clamp(data_end, from, end);
    if (int error = fill_holes(fd, from, free_from); error != 0) return error;
    return write_zeros(fd, free_from, end);
  }
}

}  // namespace

uint64_t reservation_chunk(uint64_t arena_used) {
  return std::clamp<uint64_t>(arena_used / 16, kMinChunk, kMaxChunk) / kMinChunk * kMinChunk;
}

uint64_t reserve_blocks(int fd, const char* path, uint64_t from, uint64_t data_end, uint64_t end,
                        uint64_t capacity) {
  uint64_t chunk = reservation_chunk(end);
  uint64_t target = std::min(capacity, (end + chunk - 1) / chunk * chunk);
  if (target < end) target = end;
  if (target <= from) return from;
  if (int error = allocate_range(fd, from, data_end, target); error != 0) throw FileError(error, path);
  return target;
}

void reserve_through(Engine& engine, uint64_t end) {
  std::lock_guard guard(engine.reservation_mutex());
  uint64_t reserved = engine.reserved_end();
  if (end <= reserved) return;
  uint64_t capacity = std::min<uint64_t>(load_relaxed(engine.header().capacity), engine.mapped_length());
  engine.set_reserved_end(reserve_blocks(engine.fd(), engine.path().c_str(), reserved, reserved, end, capacity));
}

}  // namespace zorvane
