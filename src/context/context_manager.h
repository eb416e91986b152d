// Context prediction by spreading activation. From the observed node,
// activation flows along weighted directed edges, two hops deep, decaying by
// 0.8 per hop; the five most activated nodes become the context.
//
// The manager reads edge lists straight from the mapping without an engine
// lock: an edge list, once published, is never changed, so each expansion
// loads a node's `edges` once and reads a complete list. Offsets that name no
// node, and lists that leave the arena, are treated as "no edges". The new
// context is built privately and swapped in under the manager's own mutex.
// An engine inherited through fork() is refused before anything is read.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "storage/engine.h"

namespace zorvane {

class ContextManager {
 public:
  explicit ContextManager(Engine& engine) : engine_(&engine) {}
  ContextManager(const ContextManager& other);
  ContextManager& operator=(const ContextManager& other);
  ContextManager(ContextManager&& other) noexcept;
  ContextManager& operator=(ContextManager&& other) noexcept;
  ~ContextManager() = default;

  void observe(uint64_t node);
  std::vector<uint64_t> get_context() const;

 private:
  Engine* engine_;  // not owned; the Python binding keeps its KVEngine alive
  std::vector<uint64_t> context_;
  float decay_ = 0.8f;
  float threshold_ = 0.1f;
  int32_t max_depth_ = 2;
  mutable std::mutex mutex_;
};

}  // namespace zorvane
