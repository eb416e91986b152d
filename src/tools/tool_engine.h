// The engine a tool that writes to a database file works on, held under its
// write lock for the whole run.
//
// When an engine of this process has the file open (a KVEngine, or the one
// inside a zorvane.Memory), the tool borrows it: its mapping, its arena and
// its lock. The file is never opened a second time, and the holder keeps its
// claim on the file throughout, so no other process can open it meanwhile.
// The checks that the file was closed cleanly and that no engine holds it
// are skipped then, and only then: the engine that holds it is the one
// written through. The write lock keeps out every call of the engine that
// takes it; the caller keeps out the two that take none (create_node and
// add_edge, which a tool's allocations would interleave with). A borrowing
// tool makes no progress calls: a callback needs the interpreter lock, which
// a thread waiting for the engine's lock may hold. The tool flushes what it
// wrote before it returns; the engine stays open.
//
// Otherwise the tool opens the file with an engine of its own, which refuses
// a file that another process holds or that was not closed cleanly, with the
// message of not_closed_message.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "storage/engine.h"
#include "tools/file_view.h"

namespace zorvane::tools {

// Throws unless `file` (a database, read as it is now) is free of damage:
// the whole-file survey finds no problem.
void require_undamaged(const ReadOnlyFile& file, const std::string& path);

class ToolEngine {
 public:
  // kSurvey: the file must also pass require_undamaged. kClean: only the
  // offsets the tool follows are checked, by the tool, so that its cost does
  // not grow with the part of the file it never reads.
  enum class Checks { kClean, kSurvey };

  ToolEngine(const std::string& path, Checks checks);
  ToolEngine(const ToolEngine&) = delete;
  ToolEngine& operator=(const ToolEngine&) = delete;

  Engine& engine() const { return *engine_; }
  bool borrowed() const { return borrowed_; }
  // Shares of the engine this process holds: this tool's, and one per
  // KVEngine object (and per call in flight) that holds it.
  long shares() const { return engine_.use_count(); }

 private:
  std::shared_ptr<Engine> engine_;  // declared before the lock: the lock is released first
  std::unique_lock<RwLock> write_lock_;
  bool borrowed_ = false;
};

}  // namespace zorvane::tools
