// The header checksum and the checkpoint that brackets index writes. Only the
// header page is flushed here; `sync` flushes the arena on request. A flush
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

// Flushes [from, to) of the mapping; `from` is page-aligned.
void flush(Engine& engine, uint64_t from, uint64_t to) {
  if (to > from && ::msync(engine.base() + from, to - from, MS_SYNC) != 0) throw FileError(errno, engine.path());
}

}  // namespace

void seal_header(Engine& engine) {
  FileHeader& header = engine.header();
  header.header_crc = crc32(&header, kCrcCoveredBytes);
  flush(engine, 0, kHeaderSize);
}

void begin_checkpoint(Engine& engine) {
  FileHeader& header = engine.header();
  header.checkpoint_arena_used = load_acquire(header.arena_used);
  header.checkpoint_entry_point = load_acquire(header.entry_point);
  header.checkpoint_max_level = load_acquire(header.max_level);
  header.flags |= kFlagInsertInProgress;
  flush(engine, 0, kHeaderSize);
}

// The blocks written since the checkpoint began reach the disk before the
// header that names them as the new checkpoint: after a power cut the
// checkpoint's entry point is always a record that was written.
void end_checkpoint(Engine& engine) {
  FileHeader& header = engine.header();
  flush(engine, header.checkpoint_arena_used / kPageSize * kPageSize, load_acquire(header.arena_used));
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
  flush(engine, 0, load_relaxed(engine.header().capacity));
}

uint32_t get_metric(const Engine& engine) { return load_relaxed(engine.header().metric); }

}  // namespace zorvane
