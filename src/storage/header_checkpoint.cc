// The header checksum, the checkpoint that brackets index writes, and the
// flushes of the mapping: the header page at those moments, the arena when
// `sync` asks, and any written region through `flush_range`. A flush
// the file system cannot complete is reported as FileError.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "storage/crc32.h"
#include "storage/engine.h"
#include "storage/file_error.h"

namespace zorvane {
namespace {

// msync takes page-aligned starts.
const uint64_t kPageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));

}  // namespace

void flush_range(Engine& engine, uint64_t from, uint64_t to) {
  uint64_t start = from / kPageSize * kPageSize;
  if (to > start && ::msync(engine.base() + start, to - start, MS_SYNC) != 0) throw FileError(errno, engine.path());
}

void seal_header(Engine& engine) {
  FileHeader& header = engine.header();
  header.header_crc = crc32(&header, kCrcCoveredBytes);
  flush_range(engine, 0, kHeaderSize);
}

void begin_checkpoint(Engine& engine) {
  FileHeader& header = engine.header();
  header.checkpoint_arena_used = load_acquire(header.arena_used);
  header.checkpoint_entry_point = load_acquire(header.entry_point);
  header.checkpoint_max_level = load_acquire(header.max_level);
  header.flags |= kFlagInsertInProgress;
  flush_range(engine, 0, kHeaderSize);
}

// The blocks written since the checkpoint began reach the disk before the
// header that names them as the new checkpoint: after a power cut the
// checkpoint's entry point is always a record that was written.
void end_checkpoint(Engine& engine) {
  FileHeader& header = engine.header();
  flush_range(engine, header.checkpoint_arena_used, load_acquire(header.arena_used));
  header.flags &= ~kFlagInsertInProgress;
  header.checkpoint_arena_used = load_acquire(header.arena_used);
  header.checkpoint_entry_point = load_acquire(header.entry_point);
  header.checkpoint_max_level = load_acquire(header.max_level);
  seal_header(engine);
}

void start_writeback(Engine& engine, uint64_t from, uint64_t to) {
  if (to <= from) return;
  // Advisory: a failure here shows up at the flush that waits.
  ::sync_file_range(engine.fd(), static_cast<off64_t>(from), static_cast<off64_t>(to - from), SYNC_FILE_RANGE_WRITE);
}

bool is_valid(const Engine& engine) {
  const FileHeader& header = engine.header();
  return load_relaxed(header.magic) == kMagic && header.header_crc == crc32(&header, kCrcCoveredBytes);
}

void sync(Engine& engine) {
  flush_range(engine, 0, load_relaxed(engine.header().capacity));
}

uint32_t get_metric(const Engine& engine) { return load_relaxed(engine.header().metric); }

}  // namespace zorvane
