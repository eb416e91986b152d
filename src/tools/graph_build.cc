#include "tools/graph_build.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "index/candidate.h"
#include "index/distance.h"
#include "index/neighbor_selection.h"
#include "index/prefetch.h"
#include "storage/arena.h"
#include "storage/file_error.h"

namespace zorvane::tools {
namespace {

// Working sets of one build, allocated once and reused for every node.
struct Scratch {
  std::vector<Candidate> candidates;  // min-heap by distance
  std::vector<Candidate> results;     // max-heap by distance
  std::vector<Candidate> found;
  std::vector<uint32_t> visited;      // per node: the epoch that last saw it
  uint32_t epoch = 0;
  std::vector<Choice> pool, kept;
};

// The beam search of one level over the graph built so far, with the same
// stop rule as the index's: stop at a candidate farther than the worst of
// `ef` results. Fills `s.found` nearest first (Candidate::node is an index).
void search_level(const Engine& engine, const GraphBuild& g, const float* query, uint32_t entry, int32_t level,
                  int32_t ef, Scratch& s) {
  const auto closer_first = std::greater<Candidate>();
  const size_t beam = static_cast<size_t>(std::max(ef, 1));
  if (++s.epoch == 0) {
    std::fill(s.visited.begin(), s.visited.end(), 0);
    s.epoch = 1;
  }
  s.candidates.clear();
  s.results.clear();
  Candidate start(vector_distance(engine, query, g.nodes[entry].values, g.dim), entry);
  s.candidates.push_back(start);
  s.results.push_back(start);
  s.visited[entry] = s.epoch;
  while (!s.candidates.empty()) {
    std::pop_heap(s.candidates.begin(), s.candidates.end(), closer_first);
    Candidate current = s.candidates.back();
    s.candidates.pop_back();
    if (current.key > s.results.front().key && s.results.size() >= beam) break;
    uint32_t node = static_cast<uint32_t>(current.node);
    if (g.nodes[node].level < level) continue;
    const LinkSlot* links = g.list(node, level);
    uint32_t count = g.count(node, level);
    // Visited tests first, fetching only the vectors that will be compared.
    uint32_t fresh[kMaxM];  // a list holds at most m <= kMaxM links
    uint32_t fresh_count = 0;
    for (uint32_t i = 0; i < count && fresh_count < kMaxM; ++i) {
      uint32_t next = links[i].node;
      if (s.visited[next] == s.epoch) continue;
      s.visited[next] = s.epoch;
      prefetch_values(g.nodes[next].values, g.dim);
      fresh[fresh_count++] = next;
    }
    for (uint32_t i = 0; i < fresh_count; ++i) {
      uint32_t next = fresh[i];
      Candidate c(vector_distance(engine, query, g.nodes[next].values, g.dim), next);
      if (s.results.size() < beam || c.key < s.results.front().key) {
        s.candidates.push_back(c);
        std::push_heap(s.candidates.begin(), s.candidates.end(), closer_first);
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
  s.found.assign(s.results.begin(), s.results.end());
}

void store_list(GraphBuild& g, uint32_t node, int32_t level, const std::vector<Choice>& chosen) {
  LinkSlot* slots = g.list(node, level);
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(chosen.size(), g.m));
  for (uint32_t i = 0; i < n; ++i)
    slots[i] = LinkSlot{static_cast<uint32_t>(chosen[i].link.node), chosen[i].link.distance};
  g.count(node, level) = n;
}

// The link owner -> added at `level`: appended while the list has room,
// otherwise the list and the new link are re-selected by the diversity rule.
void add_reverse(const Engine& engine, GraphBuild& g, uint32_t owner, int32_t level, uint32_t added, float distance,
                 Scratch& s) {
  uint32_t& count = g.count(owner, level);
  LinkSlot* slots = g.list(owner, level);
  if (count < g.m) {
    slots[count++] = LinkSlot{added, distance};
    return;
  }
  s.pool.clear();
  for (uint32_t i = 0; i < count; ++i)
    s.pool.push_back(Choice{Candidate(slots[i].distance, slots[i].node), g.nodes[slots[i].node].values});
  s.pool.push_back(Choice{Candidate(distance, added), g.nodes[added].values});
  std::sort(s.pool.begin(), s.pool.end(), [](const Choice& a, const Choice& b) { return a.link < b.link; });
  select_diverse(engine, s.pool, g.m, g.dim, s.kept);
  store_list(g, owner, level, s.kept);
}

void link_node(const Engine& engine, GraphBuild& g, uint32_t node, int32_t ef, Scratch& s) {
  const float* query = g.nodes[node].values;
  int32_t level = g.nodes[node].level;
  uint32_t entry = 0;
  for (int32_t layer = g.nodes[0].level; layer > level; --layer) {
    search_level(engine, g, query, entry, layer, 1, s);
    entry = static_cast<uint32_t>(s.found.front().node);
  }
  for (int32_t layer = level; layer >= 0; --layer) {
    search_level(engine, g, query, entry, layer, ef, s);
    entry = static_cast<uint32_t>(s.found.front().node);
    s.pool.clear();
    for (const Candidate& c : s.found) s.pool.push_back(Choice{c, g.nodes[c.node].values});
    if (s.pool.size() <= g.m) {
      s.kept = s.pool;  // nothing to choose between
    } else {
      select_diverse(engine, s.pool, g.m, g.dim, s.kept);
    }
    store_list(g, node, layer, s.kept);
    for (uint32_t i = 0; i < g.count(node, layer); ++i) {
      const LinkSlot& link = g.list(node, layer)[i];
      add_reverse(engine, g, link.node, layer, node, link.distance, s);
    }
  }
}

}  // namespace

void build_graph(const Engine& engine, GraphBuild& g, int32_t ef, const Progress& progress) {
  size_t n = g.nodes.size();
  g.first_list.assign(n, 0);
  uint64_t lists = 0;
  for (size_t i = 0; i < n; ++i) {
    g.first_list[i] = lists;
    lists += static_cast<uint64_t>(g.nodes[i].level) + 1;
  }
  g.counts.assign(lists, 0);
  g.slots.assign(lists * g.m, LinkSlot{0, 0.0f});
  Scratch s;
  s.visited.assign(n, 0);
  for (size_t i = 1; i < n; ++i) {
    link_node(engine, g, static_cast<uint32_t>(i), ef, s);
    if (progress && (i % 1024 == 0 || i + 1 == n)) progress("graph", i + 1, n);
  }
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

std::vector<uint64_t> write_graph(Engine& engine, const GraphBuild& g) {
  std::vector<uint64_t> tables(g.nodes.size());
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    int32_t level = g.nodes[i].level;
    uint64_t table_at = allocate(engine, level_table_size(static_cast<uint64_t>(level)), 8);
    auto* table = engine.at<LevelTable>(table_at);
    table->level = level;
    table->reserved = 0;
    for (int32_t l = 0; l <= level; ++l) {
      uint32_t count = g.count(i, l);
      uint64_t list_at = 0;
      if (count != 0) {
        list_at = allocate(engine, link_list_size(count), 8);
        auto* list = engine.at<LinkList>(list_at);
        list->count = count;
        list->capacity = count;
        const LinkSlot* slots = g.list(i, l);
        for (uint32_t k = 0; k < count; ++k)
          list->entries()[k] = LinkEntry{g.nodes[slots[k].node].offset, slots[k].distance, 0};
      }
      table->links()[l] = list_at;
    }
    tables[i] = table_at;
  }
  return tables;
}

void flush_range(Engine& engine, uint64_t from, uint64_t to) {
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  uint64_t start = from / page * page;
  if (to > start && ::msync(engine.base() + start, to - start, MS_SYNC) != 0) throw FileError(errno, engine.path());
}

}  // namespace zorvane::tools
