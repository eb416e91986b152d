#include "tools/grow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "storage/engine.h"
#include "storage/file_error.h"
#include "tools/tool_engine.h"

namespace zorvane::tools {
namespace {

int retry_eintr(int (*call)(int), int fd) {
  int result;
  do result = call(fd);
  while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

GrowReport grow_capacity(const std::string& path, uint64_t capacity) {
  if (capacity > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    throw std::invalid_argument("capacity " + std::to_string(capacity) + " is beyond the largest file length");
  ToolEngine tool(path, ToolEngine::Checks::kClean);
  Engine& engine = tool.engine();
  if (tool.borrowed() && tool.shares() > 2)
    throw std::runtime_error(engine.path() + " is also open through another KVEngine of this process; raising its " +
                             "capacity maps the file anew under it, so it is refused: let that KVEngine go first");
  GrowReport report;
  report.old_capacity = report.capacity = load_acquire(engine.header().capacity);
  report.file_length = engine.mapped_length();
  if (capacity <= report.old_capacity) return report;

  int fd = engine.fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileError(errno, engine.path());
  uint64_t old_length = static_cast<uint64_t>(st.st_size);
  // A growth that ended before its header step may have left the file
  // longer still: it keeps that length.
  uint64_t length = std::max({old_length, engine.mapped_length(), capacity});

  // 1. The file's new length, a hole, and the mapping over it.
  if (old_length < length) {
    int result;
    do result = ::ftruncate(fd, static_cast<off_t>(length));
    while (result != 0 && errno == EINTR);
    if (result != 0) throw FileError(errno, engine.path());
  }
  try {
    engine.extend_mapping(length);
  } catch (...) {
    // Nothing names the new part yet: the file goes back to its length.
    if (old_length < length && ::ftruncate(fd, static_cast<off_t>(old_length)) != 0) {
      // left longer, which is sound
    }
    throw;
  }
  report.file_length = length;
  // 2. The length on the disk before any header names it.
  if (retry_eintr(::fsync, fd) != 0) throw FileError(errno, engine.path());
  // 3. The capacity, its checksum and the header page (seal_header flushes it).
  store_release(engine.header().capacity, capacity);
  seal_header(engine);
  report.capacity = capacity;
  return report;
}

}  // namespace zorvane::tools
