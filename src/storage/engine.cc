// Opening and closing a database file.
//
// Open never changes an existing file before its header has been checked:
// the header is read with pread and, where it names nodes, through a
// read-only mapping, and a header that cannot be trusted, or a size_bytes
// that would cut off stored data, is refused with the file left as it was.
// A file without the magic becomes a new database only when it holds
// nothing that could be data (see file_probe.h); other files, and paths that
// are no regular file (a FIFO, a device), are refused. An open that fails
// after it created or resized the file undoes that: the file it created is
// removed, the file it resized gets its old length back.
#include "storage/engine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "storage/block_bounds.h"
#include "storage/crc32.h"
#include "storage/disk_reservation.h"
#include "storage/file_probe.h"
#include "storage/recovery_view.h"

namespace zorvane {
namespace {

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void corrupt_header(const std::string& problem) {
  throw std::runtime_error("Corrupt database header: " + problem);
}

bool read_fully(int fd, void* buffer, size_t length, off_t offset) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t n = ::pread(fd, out, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Checks the header of an existing database before anything is written, and
// returns it.
FileHeader check_existing_header(int fd, uint64_t file_length, uint64_t size_bytes) {
  FileHeader header{};  // a file shorter than the header reads as zeros past its end
  if (!read_fully(fd, &header, file_length < sizeof header ? file_length : sizeof header, 0))
    corrupt_header("the header cannot be read");

  if (header.capacity < kHeaderSize || header.capacity > file_length)
    corrupt_header("capacity " + std::to_string(header.capacity) + " does not fit a file of " +
                   std::to_string(file_length) + " bytes");
  if (size_bytes < header.capacity)
    throw std::invalid_argument("size_bytes " + std::to_string(size_bytes) +
                                " is smaller than the database's capacity of " +
                                std::to_string(header.capacity) + " bytes; stored data would be cut off");
  auto in_arena = [&](uint64_t v) { return v >= kArenaStart && v <= header.capacity; };
  if (!in_arena(header.arena_used)) corrupt_header("arena_used out of range");
  if (!in_arena(header.checkpoint_arena_used)) corrupt_header("checkpoint_arena_used out of range");
  if (header.max_level < -1) corrupt_header("max_level below -1");
  if (header.checkpoint_max_level < -1) corrupt_header("checkpoint_max_level below -1");
  if (header.hnsw_m < kMinM || header.hnsw_m > kMaxM) corrupt_header("hnsw_m out of range");
  if (header.ef_construction == 0) corrupt_header("ef_construction is 0");

  if (header.entry_point == 0 && header.checkpoint_entry_point == 0) return header;
  void* view = ::mmap(nullptr, file_length, PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) throw std::runtime_error("mmap failed");
  const auto* base = static_cast<const uint8_t*>(view);
  bool entry_ok = header.entry_point == 0 || node_record_at(base, header.arena_used, header.entry_point);
  bool checkpoint_ok = header.checkpoint_entry_point == 0 ||
                       node_record_at(base, header.arena_used, header.checkpoint_entry_point);
  ::munmap(view, file_length);
  // After an unclean end, recovery puts the checkpoint's entry point in
  // place (or, with none, drops an entry point that names no node), so the
  // live entry point may name a record whose page never reached the disk.
  bool clean = header.header_crc == crc32(&header, kCrcCoveredBytes) && (header.flags & kFlagCleanClose);
  if (!entry_ok && clean) corrupt_header("entry_point is not a node");
  if (!checkpoint_ok) corrupt_header("checkpoint_entry_point is not a node");
  return header;
}

// The entry point's own level table says how high the graph reaches; a
// process that ended between storing the checkpoint's entry point and its
// level leaves the two apart, and a search would then start below the top.
void align_top_level(FileHeader& header, const uint8_t* base) {
  uint64_t limit = header.arena_used;
  const NodeRecord* entry = node_record_at(base, limit, load_relaxed(header.entry_point));
  if (entry == nullptr) return;
  uint64_t table = entry->hnsw_levels;
  if (!block_in_arena(table, sizeof(LevelTable), 8, limit)) return;
  int32_t level = reinterpret_cast<const LevelTable*>(base + table)->level;
  if (level < 0 || level_table_size(static_cast<uint64_t>(level)) > limit - table) return;
  if (level != load_relaxed(header.max_level)) exchange(header.max_level, level);
}

// The counters are not part of the checkpoint, and a process that ends
// between a node's push onto the list and the increment of total_nodes (or
// between a tombstone and the increment of deleted_nodes) leaves them behind
// the list. Recounts both from the list; a list that leads outside the arena
// is left as it is, for the calls that walk it to report.
void recount_nodes(FileHeader& header, const uint8_t* base) {
  uint64_t limit = header.arena_used;  // checked against capacity and the file by open
  uint64_t steps_left = (limit - kArenaStart) / sizeof(NodeRecord);
  uint64_t total = 0, deleted = 0;
  for (uint64_t offset = header.node_list_head; offset != 0; ++total) {
    const NodeRecord* record = node_record_at(base, limit, offset);
    if (record == nullptr || steps_left-- == 0) return;
    deleted += (record->node_flags & kNodeDeleted) != 0;
    offset = record->next_node;
  }
  store_release(header.total_nodes, total);
  store_release(header.deleted_nodes, deleted);
}

bool has_magic(int fd, uint64_t file_length) {
  uint32_t magic = 0;
  return file_length >= sizeof magic && read_fully(fd, &magic, sizeof magic, 0) && magic == kMagic;
}

// Opens `path` read-write, creating it when it does not exist; `created`
// says whether this call made the file. O_NONBLOCK keeps a FIFO or a device
// from holding the open up; the caller refuses anything but a regular file
// before it reads or writes.
int open_or_create(const std::string& path, bool& created) {
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  created = false;
  int fd = ::open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) throw std::runtime_error("open() failed: " + path);
  return fd;
}

// What an open has done to the file system, so that an open that fails can
// undo it: a file it created is removed, a file whose length it changed gets
// the old length back. Nothing else is changed before the open succeeds but
// blocks behind bytes that already read as zeros.
struct FileChanges {
  bool created = false;
  bool length_changed = false;
  uint64_t old_length = 0;
};

void undo_file_changes(int fd, const std::string& path, const FileChanges& changes) {
  if (changes.created) {
    // Removes the path only while it still names the file this open made.
    struct stat by_fd {}, by_path {};
    if (::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
        by_fd.st_ino == by_path.st_ino)
      ::unlink(path.c_str());
  } else if (changes.length_changed) {
    int restored = ::ftruncate(fd, static_cast<off_t>(changes.old_length));
    (void)restored;  // the open's own error is the one to report
  }
}

}  // namespace

Engine::Engine(const std::string& path, uint64_t size_bytes, uint32_t metric) {
  set_path(path);
  if (size_bytes == 0) throw std::runtime_error("mmap failed");
  if (size_bytes < kHeaderSize)
    throw std::invalid_argument("size_bytes " + std::to_string(size_bytes) +
                                " is too small: the file must hold at least the 4096-byte header");

  // A NUL inside the path would make open() see only the part before it and
  // initialise some other file as a database; no file has such a name.
  if (path.find('\0') != std::string::npos) throw std::runtime_error("open() failed: " + path);
  FileChanges changes;
  FdGuard fd{open_or_create(path, changes.created)};
  try {
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) throw std::runtime_error("open() failed: " + path);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("Not a database file: " + path);
    int flags = ::fcntl(fd.fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
      throw std::runtime_error("open() failed: " + path);
    claim_.acquire(fd.fd, path);

    uint64_t file_length = static_cast<uint64_t>(st.st_size);
    changes.old_length = file_length;
    // Bytes below data_end may hold something; the reservation writes no
    // byte there (see disk_reservation.h). A new database's header page is
    // written by the engine after the reservation.
    uint64_t capacity = size_bytes, arena_used = kArenaStart, data_end = 0;
    if (has_magic(fd.fd, file_length)) {
      FileHeader header = check_existing_header(fd.fd, file_length, size_bytes);
      capacity = header.capacity;
      arena_used = header.arena_used;
      data_end = std::max(header.arena_used, header.checkpoint_arena_used);
    } else {
      switch (probe_file(fd.fd, file_length)) {
        case FileKind::kBlank:
          break;
        case FileKind::kDamagedHeader:
          throw std::runtime_error("Corrupt database header: the magic number is damaged in " + path);
        case FileKind::kForeign:
          throw std::runtime_error("Not a database file: " + path);
      }
      data_end = std::min(file_length, size_bytes);  // zeros, or a new header in part
    }

    // A file that already has the length is left alone: on some file systems
    // setting the same length still journals a metadata update, which costs
    // milliseconds on every open.
    if (size_bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
      throw std::runtime_error("ftruncate failed");
    if (file_length != size_bytes) {
      changes.length_changed = true;
      if (::ftruncate(fd.fd, static_cast<off_t>(size_bytes)) != 0) throw std::runtime_error("ftruncate failed");
    }
    // The header page and the arena in use get their disk blocks before
    // anything is written through the mapping.
    if (size_bytes > std::numeric_limits<size_t>::max()) throw std::runtime_error("mmap failed");
    set_reserved_end(reserve_blocks(fd.fd, path.c_str(), 0, data_end, arena_used, capacity));

    void* mapping = ::mmap(nullptr, size_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
    if (mapping == MAP_FAILED) throw std::runtime_error("mmap failed");
    file_ = MappedFile{static_cast<uint8_t*>(mapping), size_bytes, fd.fd};
    fd.fd = -1;
    header_ = reinterpret_cast<FileHeader*>(file_.base);

    std::random_device device;
    rng_.seed(device());
    membership_.reserve(size_bytes);
    if (header_->magic == kMagic) {
      recover();
      // Recovery may move the arena past space written after the header last
      // reached the disk: that space holds data, so it is reserved as such.
      uint64_t used = load_relaxed(header_->arena_used);
      if (used > reserved_end())
        set_reserved_end(reserve_blocks(file_.fd, path.c_str(), reserved_end(), used, used, capacity));
    } else
      initialise_header(size_bytes, metric);
    header_->flags &= ~kFlagCleanClose;
    // Pages a process that ended without a close left dirty reach the disk
    // before this open names them as durable.
    record_durable_point(*this, kArenaStart);
    seal_header(*this);
  } catch (...) {
    if (file_.base != nullptr) {
      undo_file_changes(file_.fd, path, changes);
      release_after_failed_open();
    } else {
      undo_file_changes(fd.fd, path, changes);
    }
    throw;
  }
}

void Engine::initialise_header(uint64_t size_bytes, uint32_t metric) {
  std::memset(header_, 0, kHeaderSize);
  header_->version = kVersion;
  store_release(header_->arena_used, kArenaStart);
  store_release(header_->capacity, size_bytes);
  store_release(header_->entry_point, uint64_t{0});
  store_release(header_->max_level, -1);
  header_->checkpoint_arena_used = kArenaStart;
  header_->checkpoint_entry_point = 0;
  header_->checkpoint_max_level = -1;
  header_->flags = kFlagCleanClose;
  header_->metric = metric;
  header_->hnsw_m = kDefaultM;
  header_->ef_construction = kDefaultEfConstruction;
  store_release(header_->total_nodes, uint64_t{0});
  store_release(header_->deleted_nodes, uint64_t{0});
  store_release(header_->node_list_head, uint64_t{0});
  // The magic goes last: a process that ends half way through leaves a file
  // without it, which the next open initialises again, rather than a header
  // with the magic and a capacity of 0, which no open would accept.
  store_release(header_->magic, kMagic);
  seal_header(*this);
}

// After an unclean end the graph's entry point and top level go back to the
// last checkpoint and the counters are recounted from the node list.
// arena_used stays where it is: records written after the checkpoint may
// still be reachable, so their space is never handed out again.
void Engine::recover() {
  bool clean = header_->header_crc == crc32(header_, kCrcCoveredBytes) && (header_->flags & kFlagCleanClose);
  if (clean) return;
  if (header_->checkpoint_entry_point != 0) {
    exchange(header_->entry_point, header_->checkpoint_entry_point);
    exchange(header_->max_level, header_->checkpoint_max_level);
  } else if (!node_record_at(file_.base, header_->arena_used, header_->entry_point)) {
    exchange(header_->entry_point, uint64_t{0});  // the graph was empty at the checkpoint
    exchange(header_->max_level, -1);
  }
  align_top_level(*header_, file_.base);
  header_->flags &= ~kFlagInsertInProgress;
  uint64_t head = recovered_node_list_head(*header_, file_.base, load_relaxed(header_->arena_used));
  store_release(header_->node_list_head, head);
  store_release(header_->arena_used,
                recovered_arena_used(*header_, file_.fd, file_.base, load_relaxed(header_->capacity), head));
  recount_nodes(*header_, file_.base);
  seal_header(*this);
}

// Unmaps and closes without sealing: the header is not known to be sound.
void Engine::release_after_failed_open() {
  header_ = nullptr;
  claim_.close_file();
}

// The destructor cannot raise: a flush that fails here is not reported. The
// clean-close flag then may not reach the disk, and the next open repairs
// the file as after a crash. A detached engine (a child of fork()) leaves
// the file to the parent that still has it open: no flush, no seal.
void Engine::close() {
  if (file_.base != nullptr && !detached()) {
    // Data before the header that declares it: the arena is flushed first,
    // so a power cut cannot leave a clean header naming records whose pages
    // never reached the disk.
    ::msync(file_.base, file_.length, MS_SYNC);
    try {
      record_durable_point(*this, kDurableSinceLast);
    } catch (...) {
      // a flush that fails leaves the previous durable point in place
    }
    header_->flags = (header_->flags & ~kFlagInsertInProgress) | kFlagCleanClose;
    header_->checkpoint_arena_used = load_acquire(header_->arena_used);
    header_->checkpoint_entry_point = load_acquire(header_->entry_point);
    header_->checkpoint_max_level = load_acquire(header_->max_level);
    header_->header_crc = crc32(header_, kCrcCoveredBytes);
    ::msync(file_.base, kHeaderSize, MS_SYNC);
  }
  header_ = nullptr;
  claim_.close_file();
}

Engine::~Engine() { close(); }

void Engine::extend_mapping(uint64_t length) {
  if (length <= file_.length) return;
  if (length > std::numeric_limits<size_t>::max()) throw std::runtime_error("mmap failed");
  membership_.extend(length);  // first: bits for offsets the mapping does not reach yet are harmless
  claim_.remap(length);
  header_ = reinterpret_cast<FileHeader*>(file_.base);
}

void Engine::set_path(const std::string& path) {
  std::lock_guard guard(rename_mutex_);
  names_.push_back(std::make_unique<const std::string>(path));
  path_.store(names_.back().get(), std::memory_order_release);
}

}  // namespace zorvane
