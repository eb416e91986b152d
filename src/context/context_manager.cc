#include "context/context_manager.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

#include "storage/node_access.h"
#include "storage/shared_engine.h"

namespace zorvane {
namespace {

constexpr size_t kContextSize = 5;

struct FrontierEntry {
  uint64_t node;
  float activation;
  int32_t depth;
};

struct Activated {
  uint64_t node;
  float activation;
};

// Ascending by activation with NaN first, so that after the reversal NaN
// activations come last; a strict weak order for every input.
bool lower_activation(const Activated& a, const Activated& b) {
  bool a_nan = a.activation != a.activation, b_nan = b.activation != b.activation;
  if (a_nan || b_nan) return a_nan && !b_nan;
  return a.activation < b.activation;
}

// How many entries fit between the list at `list_offset` (already placed
// inside the arena by find_edge_list) and the end of the arena. A published
// list never changes, but an edge target that names no node can lead to
// bytes that another thread is writing right now; bounding the count, read
// once, by this room keeps every entry read inside the mapping even then.
uint64_t entries_within_arena(const Engine& engine, uint64_t list_offset) {
  uint64_t limit = engine.arena_limit();
  if (limit < list_offset + sizeof(EdgeList)) return 0;
  return (limit - list_offset - sizeof(EdgeList)) / sizeof(EdgeEntry);
}

}  // namespace

ContextManager::ContextManager(const ContextManager& other)
    : engine_(other.engine_),
      context_(other.get_context()),
      decay_(other.decay_),
      threshold_(other.threshold_),
      max_depth_(other.max_depth_) {}

ContextManager& ContextManager::operator=(const ContextManager& other) {
  if (this != &other) {
    std::vector<uint64_t> copy = other.get_context();
    std::lock_guard guard(mutex_);
    engine_ = other.engine_;
    context_ = std::move(copy);
    decay_ = other.decay_;
    threshold_ = other.threshold_;
    max_depth_ = other.max_depth_;
  }
  return *this;
}

ContextManager::ContextManager(ContextManager&& other) noexcept
    : engine_(other.engine_),
      context_(std::move(other.context_)),
      decay_(other.decay_),
      threshold_(other.threshold_),
      max_depth_(other.max_depth_) {}

ContextManager& ContextManager::operator=(ContextManager&& other) noexcept {
  if (this != &other) {
    std::lock_guard guard(mutex_);
    engine_ = other.engine_;
    context_ = std::move(other.context_);
    decay_ = other.decay_;
    threshold_ = other.threshold_;
    max_depth_ = other.max_depth_;
  }
  return *this;
}

void ContextManager::observe(uint64_t observed) {
  require_attached(*engine_);
  {
    std::lock_guard guard(mutex_);
    context_.clear();
  }
  std::deque<FrontierEntry> frontier;
  std::unordered_map<uint64_t, float> best;
  std::vector<Activated> candidates;

  frontier.push_back({observed, 1.0f, 0});
  best[observed] = 1.0f;
  while (!frontier.empty()) {
    FrontierEntry current = frontier.front();
    frontier.pop_front();
    if (current.depth >= max_depth_) continue;
    if (threshold_ > current.activation) continue;
    const NodeRecord* record = find_member_node(*engine_, current.node);
    if (record == nullptr) continue;
    uint64_t list_offset = load_acquire(record->edges);
    const EdgeList* list = find_edge_list(*engine_, list_offset);
    if (list == nullptr) continue;
    const EdgeEntry* entries = list->entries();
    uint64_t room = entries_within_arena(*engine_, list_offset);
    auto n = static_cast<uint32_t>(std::min<uint64_t>(load_relaxed(list->count), room));
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t target = entries[i].target;
      float activation = (current.activation * entries[i].weight) * decay_;
      auto [slot, inserted] = best.try_emplace(target, activation);
      if (!inserted) {
        if (!(activation > slot->second)) continue;
        slot->second = activation;
      }
      frontier.push_back({target, activation, current.depth + 1});
      candidates.push_back({target, activation});
    }
  }

  std::sort(candidates.begin(), candidates.end(), lower_activation);
  std::reverse(candidates.begin(), candidates.end());
  std::vector<uint64_t> predicted;
  size_t keep = std::min(kContextSize, candidates.size());
  predicted.reserve(keep);
  for (size_t i = 0; i < keep; ++i) predicted.push_back(candidates[i].node);

  std::lock_guard guard(mutex_);
  context_ = std::move(predicted);
}

std::vector<uint64_t> ContextManager::get_context() const {
  std::lock_guard guard(mutex_);
  return context_;
}

}  // namespace zorvane
