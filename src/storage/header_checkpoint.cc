// The header checksum, the checkpoint that brackets index writes, the
// durable point, and the flushes of the mapping: the header page at those
// moments, the arena when `sync` asks, and any written region through
// `flush_range`. A flush the file system cannot complete is reported as
// FileError.
//
// Durable points are the start and end of every insert and batch, `sync`,
// open and close. At each, every arena byte handed out since the previous
// one is flushed before the header page that names it is written, and the
// header's durable copy of the node list head and counters is refreshed. So
// after a power cut the durable copy names only records that reached the
// disk, whatever else the kernel had written back by then.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "storage/crc32.h"
#include "storage/engine.h"
#include "storage/file_error.h"
#include "storage/recovery_view.h"

namespace zorvane {
namespace {

// msync takes page-aligned starts.
const uint64_t kPageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));

}  // namespace

void flush_range(Engine& engine, uint64_t from, uint64_t to) {
  uint64_t start = from / kPageSize * kPageSize;
  if (to > start && ::msync(engine.base() + start, to - start, MS_SYNC) != 0) throw FileError(errno, engine.path());
}

bool durable_point_valid(const FileHeader& header) { return durable_point_sound(header); }

void record_durable_point(Engine& engine, uint64_t flushed_from) {
  FileHeader& header = engine.header();
  std::lock_guard guard(engine.durable_mutex());
  // The head before arena_used: every record the head leads to was
  // allocated before it was published, so it lies below the bound flushed.
  DurablePoint point{};
  point.node_list_head = load_acquire(header.node_list_head);
  point.total_nodes = load_acquire(header.total_nodes);
  point.deleted_nodes = load_acquire(header.deleted_nodes);
  point.arena_used = load_acquire(header.arena_used);
  if (flushed_from == kDurableSinceLast)
    flushed_from = durable_point_valid(header) ? std::min(header.durable.arena_used, point.arena_used) : kArenaStart;
  flushed_from = std::max(flushed_from, kArenaStart);
  if (flushed_from < point.arena_used) flush_range(engine, flushed_from, point.arena_used);
  point.tag = kDurableTag;
  point.crc = crc32(&point, kDurableCrcBytes);
  header.durable = point;
}

void seal_header(Engine& engine) {
  FileHeader& header = engine.header();
  header.header_crc = crc32(&header, kCrcCoveredBytes);
  flush_range(engine, 0, kHeaderSize);
}

void begin_checkpoint(Engine& engine) {
  FileHeader& header = engine.header();
  record_durable_point(engine, kDurableSinceLast);
  header.checkpoint_arena_used = load_acquire(header.arena_used);
  header.checkpoint_entry_point = load_acquire(header.entry_point);
  header.checkpoint_max_level = load_acquire(header.max_level);
  header.flags |= kFlagInsertInProgress;
  flush_range(engine, 0, kHeaderSize);
}

// The blocks written since the checkpoint began, and the older bytes the
// write changed in place, reach the disk before the header that names them
// as the new checkpoint: after a power cut the checkpoint's entry point is
// always a record that was written, and the new node is linked from it.
void end_checkpoint(Engine& engine) {
  FileHeader& header = engine.header();
  // One flush from the lowest byte changed in place: only dirty pages in the
  // range are written.
  auto [low, high] = engine.take_in_place_writes();
  uint64_t from = kDurableSinceLast;
  if (low < high && durable_point_valid(header)) from = std::min(low, header.durable.arena_used);
  record_durable_point(engine, from);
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
  record_durable_point(engine, kArenaStart);
  flush_range(engine, 0, load_relaxed(engine.header().capacity));
}

uint32_t get_metric(const Engine& engine) { return load_relaxed(engine.header().metric); }

}  // namespace zorvane
