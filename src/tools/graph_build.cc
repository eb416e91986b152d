#include "tools/graph_build.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "index/candidate.h"
#include "index/distance.h"
#include "index/neighbor_selection.h"
#include "index/prefetch.h"
#include "storage/arena.h"

namespace zorvane::tools {
namespace {

// What the workers of one build share. Each node's lists are guarded by its
// own spin lock, held only while a list is read or changed and never while
// another is taken, so no two workers can wait on each other.
//
// Vectors are copied into one dense array when it takes at most a quarter of
// the machine's memory: in the file each lies a record and many dead blocks
// from the next, one page apiece, and the build's time goes to waiting for
// them (a sixth less time with the copy, 30,000 x 128). Larger sets are read
// from the mapping.
struct Shared {
  GraphBuild& g;
  const Engine& engine;
  int32_t ef;
  std::unique_ptr<std::atomic<bool>[]> locks;
  uint32_t entry = 0;           // where every descent starts; linked by the others
  size_t first = 1;             // the nodes [first, end) are the ones to link
  size_t end = 0;
  std::atomic<size_t> next{1};
  std::atomic<size_t> done{0};  // of [first, end)
  std::atomic<bool> stop{false};

  std::vector<float> dense;  // empty: read vectors from the mapping
  const float* values(uint32_t node) const {
    return dense.empty() ? g.nodes[node].values : dense.data() + static_cast<size_t>(node) * g.dim;
  }
  void lock(uint32_t node) {
    while (locks[node].exchange(true, std::memory_order_acquire))
      while (locks[node].load(std::memory_order_relaxed)) __builtin_ia32_pause();
  }
  void unlock(uint32_t node) { locks[node].store(false, std::memory_order_release); }
};

// Working sets of one worker, allocated once and reused for every node.
struct Scratch {
  std::vector<uint64_t> candidates;   // min-heap of beam entries
  std::vector<uint64_t> results;      // max-heap of beam entries
  std::vector<Candidate> found;
  std::vector<uint32_t> visited;      // per node: the epoch that last saw it
  uint32_t epoch = 0;
  std::vector<Choice> pool, kept;
  std::vector<std::vector<Choice>> layers;  // per level: the candidates its search found
  std::vector<uint32_t> neighbours;   // one list's nodes, copied out under its lock; m long
};

// A beam entry packs a Candidate's order key above its node index, so one
// integer comparison orders entries exactly as Candidates are ordered (by
// distance, then node) and the heaps move 8 bytes an entry instead of 16.
uint64_t beam_entry(float distance, uint32_t node) {
  return uint64_t{distance_order_key(distance)} << 32 | node;
}
uint32_t entry_node(uint64_t entry) { return static_cast<uint32_t>(entry); }
uint32_t entry_key(uint64_t entry) { return static_cast<uint32_t>(entry >> 32); }
// The distance back from its order key; -0.0 comes back as +0.0, which
// compares equal.
float entry_distance(uint64_t entry) {
  uint32_t key = entry_key(entry);
  return std::bit_cast<float>((key & 0x80000000u) ? key & 0x7FFFFFFFu : ~key);
}

// The beam search of one level over the graph built so far, with the same
// stop rule as the index's: stop at a candidate farther than the worst of
// `ef` results. Fills `s.found` nearest first (Candidate::node is an index).
void search_level(Shared& sh, const float* query, uint32_t entry, int32_t level, int32_t ef, Scratch& s) {
  const GraphBuild& g = sh.g;
  const auto nearer_first = std::greater<uint64_t>();
  const size_t beam = static_cast<size_t>(std::max(ef, 1));
  if (++s.epoch == 0) {
    std::fill(s.visited.begin(), s.visited.end(), 0);
    s.epoch = 1;
  }
  s.candidates.clear();
  s.results.clear();
  uint64_t start = beam_entry(vector_distance(sh.engine, query, sh.values(entry), g.dim), entry);
  s.candidates.push_back(start);
  s.results.push_back(start);
  s.visited[entry] = s.epoch;
  while (!s.candidates.empty()) {
    std::pop_heap(s.candidates.begin(), s.candidates.end(), nearer_first);
    uint64_t current = s.candidates.back();
    s.candidates.pop_back();
    if (entry_key(current) > entry_key(s.results.front()) && s.results.size() >= beam) break;
    uint32_t node = entry_node(current);
    if (g.nodes[node].level < level) continue;
    sh.lock(node);
    uint32_t count = g.count(node, level);
    const LinkSlot* list = g.list(node, level);
    for (uint32_t i = 0; i < count; ++i) s.neighbours[i] = list[i].node;
    sh.unlock(node);
    // Visited tests first, asking for the first line of each vector that
    // will be compared; the whole of the next vector is asked for while the
    // current one is compared. Asking for all of them at once stalls on the
    // cache's miss buffers.
    // A node below this level (a link loaded from a file that is not
    // consistent) is passed over: it has no list here to link back into.
    uint32_t fresh_count = 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t next = s.neighbours[i];
      if (s.visited[next] == s.epoch) continue;
      s.visited[next] = s.epoch;
      if (g.nodes[next].level < level) continue;
      prefetch(sh.values(next));
      s.neighbours[fresh_count++] = next;
    }
    for (uint32_t i = 0; i < fresh_count; ++i) {
      uint32_t next = s.neighbours[i];
      if (i + 1 < fresh_count) prefetch_values(sh.values(s.neighbours[i + 1]), g.dim);
      uint64_t c = beam_entry(vector_distance(sh.engine, query, sh.values(next), g.dim), next);
      if (s.results.size() < beam || entry_key(c) < entry_key(s.results.front())) {
        s.candidates.push_back(c);
        std::push_heap(s.candidates.begin(), s.candidates.end(), nearer_first);
        s.results.push_back(c);
        std::push_heap(s.results.begin(), s.results.end());
        if (s.results.size() > beam) {
          std::pop_heap(s.results.begin(), s.results.end());
          s.results.pop_back();
        }
      }
    }
  }
  std::sort_heap(s.results.begin(), s.results.end());
  s.found.clear();
  for (uint64_t result : s.results) s.found.push_back(Candidate(entry_distance(result), entry_node(result)));
}

void store_list(GraphBuild& g, uint32_t node, int32_t level, const std::vector<Choice>& chosen) {
  LinkSlot* slots = g.list(node, level);
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(chosen.size(), g.m));
  for (uint32_t i = 0; i < n; ++i)
    slots[i] = LinkSlot{static_cast<uint32_t>(chosen[i].link.node), chosen[i].link.distance};
  g.count(node, level) = n;
  g.changed[g.first_list[node] + static_cast<size_t>(level)] = 1;
}

// Keeps at most m of `s.pool` (any order, no node twice) in the list of
// `owner` at `level`, by the diversity rule when there are more. The caller
// holds the owner's lock.
void choose_and_store(Shared& sh, uint32_t owner, int32_t level, Scratch& s) {
  GraphBuild& g = sh.g;
  std::sort(s.pool.begin(), s.pool.end(), [](const Choice& a, const Choice& b) { return a.link < b.link; });
  if (s.pool.size() <= g.m) {
    s.kept = s.pool;  // nothing to choose between
  } else {
    select_diverse(sh.engine, s.pool, g.m, g.dim, s.kept);
  }
  store_list(g, owner, level, s.kept);
}

// The link owner -> added at `level`: appended while the list has room,
// otherwise the list and the new link are re-selected by the diversity rule.
void add_reverse(Shared& sh, uint32_t owner, int32_t level, uint32_t added, float distance, Scratch& s) {
  GraphBuild& g = sh.g;
  sh.lock(owner);
  uint32_t& count = g.count(owner, level);
  LinkSlot* slots = g.list(owner, level);
  bool present = std::any_of(slots, slots + count, [added](const LinkSlot& link) { return link.node == added; });
  if (present) {
    // Only with several workers: the owner met `added` while linking itself.
  } else if (count < g.m) {
    slots[count++] = LinkSlot{added, distance};
    g.changed[g.first_list[owner] + static_cast<size_t>(level)] = 1;
  } else {
    s.pool.clear();
    for (uint32_t i = 0; i < count; ++i)
      s.pool.push_back(Choice{Candidate(slots[i].distance, slots[i].node), sh.values(slots[i].node)});
    s.pool.push_back(Choice{Candidate(distance, added), sh.values(added)});
    choose_and_store(sh, owner, level, s);
  }
  sh.unlock(owner);
}

// Every level's candidates are searched for first, top down, and the lists
// are stored bottom up, each followed by its reverse links. A node becomes
// reachable at a level only through those reverse links, so by then its
// lists at that level and every level below are stored: another worker that
// descends to it never starts a level-0 search from a list still empty,
// which linked whole runs of nodes only to each other, out of every
// search's reach.
void link_node(Shared& sh, uint32_t node, Scratch& s) {
  GraphBuild& g = sh.g;
  const float* query = sh.values(node);
  int32_t level = g.nodes[node].level;
  uint32_t entry = sh.entry;
  int32_t top = g.nodes[entry].level;
  for (int32_t layer = top; layer > level; --layer) {
    search_level(sh, query, entry, layer, 1, s);
    entry = static_cast<uint32_t>(s.found.front().node);
  }
  // Above the entry's level there is nobody to link to yet.
  int32_t highest = std::min(level, top);
  if (s.layers.size() < static_cast<size_t>(highest) + 1) s.layers.resize(static_cast<size_t>(highest) + 1);
  for (int32_t layer = highest; layer >= 0; --layer) {
    search_level(sh, query, entry, layer, sh.ef, s);
    entry = static_cast<uint32_t>(s.found.front().node);
    std::vector<Choice>& pool = s.layers[static_cast<size_t>(layer)];
    pool.clear();
    for (const Candidate& c : s.found) {
      auto found = static_cast<uint32_t>(c.node);
      if (found != node && g.nodes[found].linkable) pool.push_back(Choice{c, sh.values(found)});
    }
  }
  for (int32_t layer = 0; layer <= highest; ++layer) {
    // No other worker can have linked to the node yet: its list here is empty.
    s.pool = s.layers[static_cast<size_t>(layer)];
    sh.lock(node);
    choose_and_store(sh, node, layer, s);
    sh.unlock(node);
    // The kept links, copied: reverse links below may change the node's list.
    s.found.clear();
    for (const Choice& c : s.kept) s.found.push_back(c.link);
    for (const Candidate& link : s.found)
      add_reverse(sh, static_cast<uint32_t>(link.node), layer, node, link.distance, s);
  }
}

// Links nodes taken from the shared counter until none are left or the
// build stops. The reporting worker also calls `progress`, now and then.
void work(Shared& sh, const Progress* progress) {
  Scratch s;
  s.visited.assign(sh.g.nodes.size(), 0);
  s.neighbours.resize(sh.g.m);
  const size_t n = sh.end - sh.first;
  size_t reported = 0;
  while (!sh.stop.load(std::memory_order_relaxed)) {
    size_t node = sh.next.fetch_add(1, std::memory_order_relaxed);
    if (node >= sh.end) break;
    link_node(sh, static_cast<uint32_t>(node), s);
    size_t done = sh.done.fetch_add(1, std::memory_order_relaxed) + 1;
    if (progress != nullptr && *progress && (done - reported >= 1024 || done == n)) {
      reported = done;
      (*progress)("graph", done, n);
    }
  }
}

// The threads a build uses when asked for `requested`: 0 means one per core.
unsigned build_threads(unsigned requested) {
  if (requested != 0) return requested;
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace

void lay_out_lists(GraphBuild& g) {
  size_t n = g.nodes.size();
  g.first_list.assign(n, 0);
  uint64_t lists = 0;
  for (size_t i = 0; i < n; ++i) {
    g.first_list[i] = lists;
    lists += static_cast<uint64_t>(g.nodes[i].level) + 1;
  }
  g.counts.assign(lists, 0);
  g.slots.assign(lists * g.m, LinkSlot{0, 0.0f});
  g.changed.assign(lists, 0);
}

namespace {

// Copies the vectors into one dense array when they fit (see Shared).
void make_dense(Shared& sh) {
  const GraphBuild& g = sh.g;
  size_t n = g.nodes.size();
  uint64_t dense_bytes = uint64_t{n} * g.dim * sizeof(float);
  long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
  if (g.dim != 0 && pages > 0 && page_size > 0 && dense_bytes <= uint64_t(pages) * uint64_t(page_size) / 4) {
    sh.dense.resize(n * g.dim);
    for (size_t i = 0; i < n; ++i) std::copy_n(g.nodes[i].values, g.dim, sh.dense.data() + i * g.dim);
  }
}

// Links the nodes [first, end) from `entry`. Helpers link nodes beside the
// calling thread, which alone reports progress (the callback may need the
// interpreter). The first failure stops every worker and is rethrown once
// all have joined. A helper the system will not start leaves its share to
// the others.
void link_range(Shared& sh, uint32_t entry, size_t first, size_t end, const Progress& progress, unsigned threads) {
  if (first >= end) return;
  sh.entry = entry;
  sh.first = first;
  sh.end = end;
  sh.next.store(first);
  sh.done.store(0);
  size_t helpers = std::min<size_t>(build_threads(threads), end - first) - 1;
  std::vector<std::exception_ptr> failures(helpers + 1);
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      pool.emplace_back([&sh, &failures, t] {
        try {
          work(sh, nullptr);
        } catch (...) {
          failures[t + 1] = std::current_exception();
          sh.stop = true;
        }
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  try {
    work(sh, &progress);
  } catch (...) {
    failures[0] = std::current_exception();
    sh.stop = true;
  }
  for (std::thread& worker : pool) worker.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void build_graph(const Engine& engine, GraphBuild& g, int32_t ef, const Progress& progress, unsigned threads) {
  lay_out_lists(g);
  size_t n = g.nodes.size();
  if (n <= 1) return;
  Shared sh{g, engine, ef, std::make_unique<std::atomic<bool>[]>(n)};
  make_dense(sh);
  link_range(sh, 0, 1, n, progress, threads);
  adopt_orphans(engine, g, 1);
  if (progress) progress("graph", n - 1, n - 1);  // the last node may have been a helper's
}

void extend_graph(const Engine& engine, GraphBuild& g, size_t first_new, int32_t ef, const Progress& progress,
                  unsigned threads) {
  size_t n = g.nodes.size();
  if (first_new >= n) return;
  Shared sh{g, engine, ef, std::make_unique<std::atomic<bool>[]>(n)};
  make_dense(sh);
  auto top = static_cast<uint32_t>(first_new);
  if (first_new > 0 && g.nodes[top].level <= g.nodes[0].level) {
    link_range(sh, 0, first_new, n, progress, threads);
  } else {
    // A new highest node joins the old graph first; the rest descend from it.
    if (first_new > 0) link_range(sh, 0, first_new, first_new + 1, Progress{}, 1);
    link_range(sh, top, first_new + 1, n, progress, threads);
  }
  if (progress) progress("graph", n - first_new, n - first_new);
}

uint64_t graph_bytes(const GraphBuild& g, uint64_t arena_used) {
  uint64_t at = arena_used;
  auto take = [&](uint64_t size) { at = (at + 7) / 8 * 8 + size; };
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    take(level_table_size(static_cast<uint64_t>(g.nodes[i].level)));
    for (int32_t l = 0; l <= g.nodes[i].level; ++l)
      if (g.count(i, l) != 0) take(link_list_size(g.count(i, l)));
  }
  return at - arena_used;
}

uint64_t write_list(Engine& engine, const GraphBuild& g, size_t node, int32_t level) {
  uint32_t count = g.count(node, level);
  uint64_t list_at = allocate(engine, link_list_size(count), 8);
  auto* list = engine.at<LinkList>(list_at);
  list->count = count;
  list->capacity = count;
  const LinkSlot* slots = g.list(node, level);
  for (uint32_t k = 0; k < count; ++k)
    list->entries()[k] = LinkEntry{g.nodes[slots[k].node].offset, slots[k].distance, 0};
  return list_at;
}

uint64_t allocate_level_table(Engine& engine, const GraphBuild& g, size_t node) {
  int32_t level = g.nodes[node].level;
  uint64_t table_at = allocate(engine, level_table_size(static_cast<uint64_t>(level)), 8);
  auto* table = engine.at<LevelTable>(table_at);
  table->level = level;
  table->reserved = 0;
  std::fill_n(table->links(), level + 1, uint64_t{0});
  return table_at;
}

std::vector<uint64_t> write_graph(Engine& engine, const GraphBuild& g) {
  std::vector<uint64_t> tables(g.nodes.size());
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    uint64_t table_at = allocate_level_table(engine, g, i);
    auto* table = engine.at<LevelTable>(table_at);
    for (int32_t l = 0; l <= g.nodes[i].level; ++l)
      if (g.count(i, l) != 0) table->links()[l] = write_list(engine, g, i, l);
    tables[i] = table_at;
  }
  return tables;
}

// A node that no walk from the entry reaches at level 0 (every reverse
// link it was given lost out to a diversity re-selection, or only nodes as
// cut off as itself lead to it) could never be found. Each such node is
// given one link from a node near it that the walk reaches: one of its own
// neighbours, nearest first, else one of theirs (a neighbour's list can be
// full of entries that are each some node's only way in, as among more
// identical vectors than M). The link goes into a free slot, or in place of
// the owner's farthest entry that leads to a node with another way in,
// preferring entries farther than the orphan itself. What the new link
// makes reachable is marked before the next orphan is looked at.
void adopt_orphans(const Engine& engine, GraphBuild& graph, size_t first) {
  size_t n = graph.nodes.size();
  if (n <= 1) return;
  std::vector<uint32_t> incoming(n, 0);
  for (size_t i = 0; i < n; ++i)
    for (uint32_t k = 0; k < graph.count(i, 0); ++k) ++incoming[graph.list(i, 0)[k].node];
  std::vector<uint8_t> reached(n, 0);
  std::vector<uint32_t> stack;
  auto walk_from = [&](uint32_t start) {
    if (reached[start]) return;
    reached[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      uint32_t node = stack.back();
      stack.pop_back();
      for (uint32_t k = 0; k < graph.count(node, 0); ++k) {
        uint32_t next = graph.list(node, 0)[k].node;
        if (!reached[next]) {
          reached[next] = 1;
          stack.push_back(next);
        }
      }
    }
  };
  walk_from(0);
  // Whether one of the nearest nodes of its own list leads back to it: a
  // search that comes near a node then reaches it from there, not only
  // through a detour that a narrow beam never takes.
  auto backlinked = [&](size_t node) {
    const LinkSlot* own = graph.list(node, 0);
    uint32_t count = graph.count(node, 0);
    if (count == 0) return true;
    LinkSlot nearest[3];
    uint32_t kept = 0;
    for (uint32_t k = 0; k < count; ++k) {
      LinkSlot slot = own[k];
      uint32_t at = kept < 3 ? kept++ : 3;
      if (at == 3 && !(slot.distance < nearest[2].distance)) continue;
      if (at == 3) at = 2;
      while (at > 0 && slot.distance < nearest[at - 1].distance) {
        nearest[at] = nearest[at - 1];
        --at;
      }
      nearest[at] = slot;
    }
    for (uint32_t k = 0; k < kept; ++k) {
      const LinkSlot* back = graph.list(nearest[k].node, 0);
      for (uint32_t j = 0; j < graph.count(nearest[k].node, 0); ++j)
        if (back[j].node == node) return true;
    }
    return false;
  };
  // The link owner -> orphan, at `distance`, when the owner is reached (if
  // that is asked), does not name the orphan yet and has room for it.
  bool need_reached = true;
  auto link_from = [&](uint32_t owner, size_t orphan, float distance, bool only_farther) {
    if (owner == orphan || (need_reached && !reached[owner])) return false;
    LinkSlot* slots = graph.list(owner, 0);
    uint32_t& count = graph.count(owner, 0);
    if (std::any_of(slots, slots + count, [&](const LinkSlot& s) { return s.node == orphan; })) return false;
    LinkSlot* target = nullptr;
    if (count < graph.m) {
      target = &slots[count++];
    } else {
      for (uint32_t j = 0; j < count; ++j)
        if ((!only_farther || slots[j].distance > distance) && incoming[slots[j].node] >= 2 &&
            (target == nullptr || slots[j].distance > target->distance))
          target = &slots[j];
      if (target == nullptr) return false;
      --incoming[target->node];
    }
    *target = LinkSlot{static_cast<uint32_t>(orphan), distance};
    graph.changed[graph.first_list[owner]] = 1;
    ++incoming[orphan];
    return true;
  };
  std::vector<LinkSlot> owners;  // the orphan's neighbours' neighbours, nearest first
  // A second pass finds owners the first pass's links made reachable.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t orphan = std::max<size_t>(first, 1); orphan < n; ++orphan) {
      if (!graph.nodes[orphan].linkable) continue;
      const LinkSlot* own = graph.list(orphan, 0);
      uint32_t own_count = graph.count(orphan, 0);
      if (reached[orphan] && pass == 0 && backlinked(orphan)) continue;
      if (reached[orphan] && pass == 1) continue;
      bool adopted = false;
      // A way in from the reached graph, else (a group of twins none of
      // which the walk reaches yet) at least a way in from a neighbour.
      for (bool reached_only : {true, false}) {
        if (adopted || (!reached_only && incoming[orphan] != 0)) break;
        need_reached = reached_only;
        for (bool only_farther : {true, false})
          for (uint32_t k = 0; k < own_count && !adopted; ++k)
            adopted = link_from(own[k].node, orphan, own[k].distance, only_farther);
        if (adopted) break;
        owners.clear();
        for (uint32_t k = 0; k < own_count; ++k)
          for (uint32_t j = 0; j < graph.count(own[k].node, 0); ++j) {
            uint32_t owner = graph.list(own[k].node, 0)[j].node;
            if (owner != orphan && (!reached_only || reached[owner]) &&
                std::none_of(owners.begin(), owners.end(), [&](const LinkSlot& s) { return s.node == owner; }))
              owners.push_back(LinkSlot{owner, vector_distance(engine, graph.nodes[owner].values,
                                                               graph.nodes[orphan].values, graph.dim)});
          }
        std::sort(owners.begin(), owners.end(), [](const LinkSlot& a, const LinkSlot& b) {
          return a.distance < b.distance || (a.distance == b.distance && a.node < b.node);
        });
        for (bool only_farther : {true, false})
          for (size_t k = 0; k < owners.size() && !adopted; ++k)
            adopted = link_from(owners[k].node, orphan, owners[k].distance, only_farther);
      }
      if (adopted && reached[orphan] == 0 && need_reached) walk_from(static_cast<uint32_t>(orphan));
    }
  }
}

}  // namespace zorvane::tools
