// What a Python KVEngine object holds: a share of this process's one engine
// for its file (storage/shared_engine.h). Every method reaches the engine
// through use(), which refuses an engine inherited through fork() before
// anything of the engine's is touched.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "storage/engine.h"
#include "storage/shared_engine.h"

namespace zorvane::python {

class EngineHandle {
 public:
  EngineHandle(const std::string& path, uint64_t size_bytes, uint32_t metric)
      : shared_(open_shared_engine(path, size_bytes, metric)) {}
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;

  Engine& use() const {
    require_attached(*shared_);
    return *shared_;
  }
  // A share of the engine for a call that runs without the interpreter lock:
  // the engine outlives the call even if the Python object goes meanwhile
  // (a daemon thread inside a search while the interpreter finalises).
  std::shared_ptr<Engine> hold() const {
    require_attached(*shared_);
    return shared_;
  }
  // For holders that check on each use themselves (ContextManager).
  Engine& engine() const { return *shared_; }

 private:
  std::shared_ptr<Engine> shared_;
};

}  // namespace zorvane::python
