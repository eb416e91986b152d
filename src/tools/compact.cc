#include "tools/compact.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "storage/arena.h"
#include "storage/metadata.h"
#include "storage/node_access.h"
#include "storage/nodes.h"
#include "storage/shared_engine.h"
#include "tools/file_view.h"
#include "tools/graph_nodes.h"
#include "tools/new_file.h"
#include "tools/tool_engine.h"

namespace zorvane::tools {
namespace {

constexpr uint64_t kMiB = 1ull << 20;

// What the copy of one live source node needs, read from the source mapping.
struct SourceNode {
  uint64_t offset;
  const NodeRecord* record;
  const VectorBlock* vector;
  std::string_view text;
  std::vector<std::pair<std::string_view, std::string_view>> metadata;  // effective values, oldest key first
  int32_t level;  // -1 when the node is not indexed
};

// The arena's bump allocation replayed: the copy allocates in exactly this order.
struct Layout {
  uint64_t at = kArenaStart;
  void take(uint64_t size, uint64_t alignment) { at = (at + alignment - 1) / alignment * alignment + size; }
};

std::vector<SourceNode> read_live_nodes(const uint8_t* base, const FileHeader& h) {
  std::vector<SourceNode> nodes;
  for (uint64_t at = h.node_list_head; at != 0;) {  // checked whole by require_undamaged
    const auto* record = reinterpret_cast<const NodeRecord*>(base + at);
    if (!(record->node_flags & kNodeDeleted)) {
      SourceNode node{at, record, reinterpret_cast<const VectorBlock*>(base + record->vector), {}, {}, -1};
      if (record->text != 0) {
        const auto* text = reinterpret_cast<const TextBlock*>(base + record->text);
        node.text = std::string_view(text->bytes(), text->length);
      }
      std::unordered_set<std::string_view> seen;
      for (uint64_t entry_at = record->metadata; entry_at != 0;) {
        const auto* entry = reinterpret_cast<const MetadataEntry*>(base + entry_at);
        std::string_view key(entry->key(), entry->key_length);
        if (seen.insert(key).second) node.metadata.emplace_back(key, std::string_view(entry->value(), entry->value_length));
        entry_at = entry->next;
      }
      std::reverse(node.metadata.begin(), node.metadata.end());
      if (record->hnsw_levels != 0) node.level = reinterpret_cast<const LevelTable*>(base + record->hnsw_levels)->level;
      nodes.push_back(std::move(node));
    }
    at = record->next_node;
  }
  std::reverse(nodes.begin(), nodes.end());
  return nodes;
}

const EdgeList* edges_of(const uint8_t* base, const NodeRecord& record) {
  return record.edges == 0 ? nullptr : reinterpret_cast<const EdgeList*>(base + record.edges);
}

}  // namespace

uint64_t default_compact_size(uint64_t bytes_needed) { return (2 * bytes_needed + kMiB - 1) / kMiB * kMiB; }

CompactReport compact(const std::string& source, const std::string& destination, uint64_t size_bytes,
                      int32_t ef_construction, const Progress& progress, unsigned threads,
                      const std::string& mapping_path) {
  if (ef_construction < 1) throw std::invalid_argument("ef_construction must be at least 1");
  if (destination.empty() || destination.find('\0') != std::string::npos)
    throw std::invalid_argument("invalid destination path: " + destination);
  if (mapping_path.find('\0') != std::string::npos)
    throw std::invalid_argument("invalid mapping path: " + mapping_path);
  require_absent(destination, "destination");
  if (!mapping_path.empty()) {
    require_absent(mapping_path, "mapping file");
    if (mapping_path == destination)
      throw std::invalid_argument("the mapping file and the destination are both " + destination);
  }

  // No writer may change the source while it is read: the engine of this
  // process that holds it lets none in while its readers' lock is held (the
  // caller keeps out the writes that take no lock); with no such engine, a
  // shared advisory lock keeps every engine from opening the file.
  ReadOnlyFile first_look(source);
  std::shared_ptr<Engine> holder = find_shared_engine(first_look.fd());
  std::shared_lock<RwLock> reading;
  std::optional<SharedFileLock> lock;
  if (holder != nullptr)
    reading = std::shared_lock(holder->lock());
  else
    lock.emplace(first_look.fd(), source);
  ReadOnlyFile file(first_look, source);  // read again, now that no writer can change it
  if (file.header().magic != kMagic) throw std::runtime_error("not a database file: " + source);
  if (holder == nullptr && !closed_cleanly(file.header()))
    throw std::runtime_error(not_closed_message(source, held_by_an_engine(file.fd())));
  require_undamaged(file, source);
  // A progress call needs the interpreter lock, which a thread waiting for
  // the holder's lock may hold: none while that lock is.
  const Progress copy_progress = holder != nullptr ? Progress{} : progress;
  const FileHeader& h = file.header();
  const uint8_t* base = file.base();
  std::vector<SourceNode> nodes = read_live_nodes(base, h);

  // Space: every block of the copy, the graph counted at M links per list.
  Layout layout;
  for (const SourceNode& node : nodes) {
    layout.take(vector_block_size(node.vector->dim), 64);
    if (!node.text.empty()) layout.take(text_block_size(node.text.size()), 8);
    layout.take(sizeof(NodeRecord), 64);
    for (const auto& [key, value] : node.metadata) layout.take(metadata_entry_size(key.size(), value.size()), 8);
  }
  std::unordered_map<uint64_t, size_t> index_of;
  index_of.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) index_of.emplace(nodes[i].offset, i);
  for (const SourceNode& node : nodes) {
    const EdgeList* edges = edges_of(base, *node.record);
    uint64_t kept = 0;
    for (uint32_t i = 0; edges != nullptr && i < edges->count; ++i) kept += index_of.count(edges->entries()[i].target);
    if (kept != 0) layout.take(edge_list_size(kept), 8);
  }
  for (const SourceNode& node : nodes) {
    if (node.level < 0) continue;
    layout.take(level_table_size(static_cast<uint64_t>(node.level)), 8);
    for (int32_t l = 0; l <= node.level; ++l) layout.take(link_list_size(h.hnsw_m), 8);
  }
  uint64_t needed = layout.at;
  if (size_bytes == 0) size_bytes = default_compact_size(needed);
  if (size_bytes < needed)
    throw std::runtime_error(std::string(kDiskFull) + ": compact needs " + std::to_string(needed) +
                             " bytes and size_bytes is " + std::to_string(size_bytes) + " for " + destination);
  if (size_bytes > static_cast<uint64_t>(INT64_MAX))
    throw std::invalid_argument("size_bytes " + std::to_string(size_bytes) + " is beyond any file's length");

  // Both new files exist, under names of this call's own, before any work
  // is done: a path that cannot be created fails here, and every failure
  // from here on removes them.
  std::unique_ptr<PartialFile> mapping_file;
  if (!mapping_path.empty()) mapping_file = std::make_unique<PartialFile>(mapping_path);
  PartialFile partial(destination);

  CompactReport report;
  report.size_bytes = size_bytes;
  std::unique_ptr<Engine> engine;
  try {
    engine = std::make_unique<Engine>(partial.path(), size_bytes, h.metric);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error("cannot create " + destination + " of " + std::to_string(size_bytes) +
                             " bytes: " + error.what());
  }
  // On any failure from here on the engine closes before its file is
  // removed: locals unwind in reverse order.
  Engine& out = *engine;
  {
    std::unique_lock guard(out.lock());
    out.header().hnsw_m = h.hnsw_m;
    out.header().ef_construction = h.ef_construction;
    seal_header(out);
  }
  std::vector<uint64_t> new_offset(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const SourceNode& node = nodes[i];
    new_offset[i] = create_node(out, node.record->id, std::span<const float>(node.vector->values(), node.vector->dim),
                                node.text);
    for (const auto& [key, value] : node.metadata) set_metadata(out, new_offset[i], key, value);
    report.mapping.emplace_back(node.offset, new_offset[i]);
    if (copy_progress && (i % 4096 == 0 || i + 1 == nodes.size())) copy_progress("copy", i + 1, nodes.size());
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    const EdgeList* edges = edges_of(base, *nodes[i].record);
    if (edges == nullptr) continue;
    uint32_t kept = 0;
    for (uint32_t e = 0; e < edges->count; ++e) kept += index_of.count(edges->entries()[e].target) != 0;
    report.dropped_edges += edges->count - kept;
    if (kept == 0) continue;
    uint64_t list_at = allocate(out, edge_list_size(kept), 8);
    auto* list = out.at<EdgeList>(list_at);
    list->count = kept;
    list->capacity = kept;
    uint32_t k = 0;
    for (uint32_t e = 0; e < edges->count; ++e) {
      const EdgeEntry& entry = edges->entries()[e];
      auto found = index_of.find(entry.target);
      if (found != index_of.end()) list->entries()[k++] = EdgeEntry{new_offset[found->second], entry.weight, 1};
    }
    store_release(out.at<NodeRecord>(new_offset[i])->edges, list_at);
  }
  if (reading.owns_lock()) reading.unlock();  // the source is not read again

  std::vector<Indexed> indexed;
  uint64_t preferred_entry = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].level < 0) continue;
    const VectorBlock& vector = vector_of(out, *out.at<NodeRecord>(new_offset[i]));
    indexed.push_back(Indexed{new_offset[i], vector.values(), vector.dim, nodes[i].level});
    if (nodes[i].offset == h.entry_point) preferred_entry = new_offset[i];
  }
  GraphBuild graph;
  graph.m = h.hnsw_m;
  uint64_t skipped = 0;
  graph.nodes = order_graph_nodes(indexed, preferred_entry, graph.dim, skipped);
  build_graph(out, graph, ef_construction, progress, threads);
  std::vector<uint64_t> tables = write_graph(out, graph);
  for (size_t i = 0; i < tables.size(); ++i) store_release(out.at<NodeRecord>(graph.nodes[i].offset)->hnsw_levels, tables[i]);
  {
    std::unique_lock guard(out.lock());
    begin_checkpoint(out);
    exchange(out.header().max_level, graph.nodes.empty() ? -1 : graph.nodes[0].level);
    exchange(out.header().entry_point, graph.nodes.empty() ? uint64_t{0} : graph.nodes[0].offset);
    end_checkpoint(out);
  }
  report.indexed = graph.nodes.size();
  report.arena_used = out.header().arena_used;
  engine.reset();  // closes cleanly: data flushed before the header that declares it
  partial.make_durable();
  // The mapping is on the disk, under its own name, before the destination
  // is: a destination never exists without the mapping that was asked for.
  if (mapping_file) {
    write_offset_pairs(mapping_file->path(), report.mapping);
    mapping_file->publish("mapping file");
    sync_directory_of(mapping_path);
  }
  try {
    partial.publish("destination");
  } catch (...) {
    if (mapping_file) ::unlink(mapping_path.c_str());  // published a moment ago, by this call
    throw;
  }
  sync_directory_of(destination);
  return report;
}

}  // namespace zorvane::tools
