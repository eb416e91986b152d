#include "tools/survey.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "storage/block_bounds.h"
#include "storage/recovery_view.h"
#include "storage/crc32.h"
#include "storage/file_probe.h"

namespace zorvane::tools {
namespace {

constexpr size_t kProblemsListed = 1000;

std::string hex(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%#llx", static_cast<unsigned long long>(value));
  return buffer;
}

class Walk {
 public:
  Walk(const ReadOnlyFile& file, Survey& out) : base_(file.base()), out_(out) {}

  void problem(std::string what) {
    if (out_.problems.size() < kProblemsListed) {
      out_.problems.push_back(std::move(what));
    } else if (out_.problems.size() == kProblemsListed) {
      out_.problems.push_back("more problems follow; the list stops here");
    }
  }

  void check_header(const FileHeader& h, uint64_t length) {
    if (length < kHeaderSize) problem("file is shorter than the 4096-byte header");
    // Between an index write's start and end, and after any allocation since
    // the last seal, a live or crashed file's checksum is stale by design; the
    // next open reseals it. Only a header that claims a clean close must match.
    if (!out_.crc_ok && (h.flags & kFlagCleanClose) != 0)
      problem("header checksum does not match its first 56 bytes");
    if (h.version != kVersion) problem("header version " + std::to_string(h.version) + " is not " +
                                       std::to_string(kVersion));
    if (h.capacity < kHeaderSize || h.capacity > length)
      problem("capacity " + std::to_string(h.capacity) + " does not fit a file of " + std::to_string(length) +
              " bytes");
    if (h.arena_used < kArenaStart || h.arena_used > h.capacity)
      problem("arena_used " + std::to_string(h.arena_used) + " lies outside [4096, capacity]");
    if (h.checkpoint_arena_used < kArenaStart || h.checkpoint_arena_used > h.arena_used)
      problem("checkpoint_arena_used " + std::to_string(h.checkpoint_arena_used) + " lies outside [4096, arena_used]");
    if (h.max_level < -1) problem("max_level is below -1");
    if (h.checkpoint_max_level < -1) problem("checkpoint_max_level is below -1");
    if (h.hnsw_m < kMinM || h.hnsw_m > kMaxM) problem("hnsw_m " + std::to_string(h.hnsw_m) + " is out of range");
    if (h.ef_construction == 0) problem("ef_construction is 0");
    if (h.metric > 2) problem("metric " + std::to_string(h.metric) + " is not a known metric");
    if ((h.flags & ~(kFlagCleanClose | kFlagInsertInProgress)) != 0) problem("header flags hold unknown bits");
  }

  // The node list, newest first; stops at the first record that is not one.
  // A file that was not closed cleanly is walked from the head its next open
  // keeps, which after a power cut may be the last durable point's.
  void walk_node_list(const FileHeader& h) {
    member_.assign(limit_ / 64 + 1, false);
    uint64_t steps_left = (limit_ - kArenaStart) / sizeof(NodeRecord) + 1;
    uint64_t head = out_.clean ? h.node_list_head : recovered_node_list_head(h, base_, limit_);
    for (uint64_t offset = head; offset != 0;) {
      if (node_record_at(base_, limit_, offset) == nullptr) {
        problem("node list: " + hex(offset) + " is not a node record (outside the arena, misaligned, or its "
                "vector block does not lie below it)");
        return;
      }
      if (member_[offset / 64] || steps_left-- == 0) {
        problem("node list loops back to " + hex(offset));
        return;
      }
      member_[offset / 64] = true;
      nodes_.push_back(offset);
      offset = record(offset).next_node;
    }
  }

  void survey_nodes() {
    incoming_.assign(member_.size(), false);
    for (uint64_t offset : nodes_) survey_node(offset);
  }

  void survey_graph(const FileHeader& h) {
    if (out_.clean) {
      check_entry(h.checkpoint_entry_point, h.checkpoint_max_level, "checkpoint_entry_point");
      check_entry(h.entry_point, h.max_level, "entry_point");
    } else if (h.checkpoint_entry_point != 0) {
      // The file is judged as the next open leaves it: that open puts back
      // the checkpoint's entry point, whose live value may name a record
      // that never reached the disk, and takes the top level from the
      // entry's own level table. A top level that disagrees is repaired,
      // not damage; an entry that is not an indexed node is damage.
      check_entry(h.checkpoint_entry_point, kLevelFromTable, "checkpoint_entry_point");
    } else {
      check_entry(h.entry_point, h.entry_point == 0 ? h.max_level : kLevelFromTable, "entry_point");
    }
    for (uint64_t offset : nodes_) {
      const NodeRecord& r = record(offset);
      if ((r.node_flags & kNodeDeleted) || r.hnsw_levels == 0 || offset == h.entry_point) continue;
      if (levels_.count(offset) && !incoming_[offset / 64]) ++out_.orphans;
    }
  }

  bool is_node(uint64_t offset) const {
    return offset != 0 && offset % 64 == 0 && offset < limit_ && member_[offset / 64];
  }

  const NodeRecord& record(uint64_t offset) const { return *reinterpret_cast<const NodeRecord*>(base_ + offset); }

  void set_limit(uint64_t limit) { limit_ = limit; }
  uint64_t limit() const { return limit_; }
  const std::vector<uint64_t>& nodes() const { return nodes_; }

 private:
  bool claim(uint64_t offset, const std::string& owner) {
    if (claimed_.insert(offset).second) return true;
    problem(owner + ": block " + hex(offset) + " is also referenced from elsewhere");
    return false;
  }

  // The entry point and the top level change together: the top level is the
  // entry's own level, and -1 exactly when there is no entry. `top`
  // kLevelFromTable checks the entry alone.
  static constexpr int32_t kLevelFromTable = INT32_MIN;
  void check_entry(uint64_t entry, int32_t top, const char* field) {
    if (entry == 0) {
      if (top != -1) problem(std::string(field) + " is 0 but its level is " + std::to_string(top));
      return;
    }
    auto level = levels_.find(entry);
    if (!is_node(entry)) {
      problem(std::string(field) + " " + hex(entry) + " is not a node on the node list");
    } else if (record(entry).hnsw_levels == 0) {
      problem(std::string(field) + " " + hex(entry) + " has no level table");
    } else if (top != kLevelFromTable && level != levels_.end() && level->second != top) {
      problem(std::string(field) + " " + hex(entry) + " has level " + std::to_string(level->second) +
              " but the header's level is " + std::to_string(top));
    }
  }

  void survey_node(uint64_t offset) {
    const NodeRecord& r = record(offset);
    std::string name = "node " + hex(offset);
    bool deleted = (r.node_flags & kNodeDeleted) != 0;
    SpaceByKind bytes;
    bytes.records = sizeof(NodeRecord);
    const auto* vector = reinterpret_cast<const VectorBlock*>(base_ + r.vector);  // placed by node_record_at
    bytes.vectors = vector_block_size(vector->dim);
    ++out_.listed_nodes;
    if (deleted) {
      ++out_.deleted_nodes;
    } else {
      ++out_.live_nodes;
      ++out_.dims[vector->dim];
    }

    if (r.text != 0) {
      const TextBlock* text = nullptr;  // no address is formed before the offset is placed
      if (!block_in_arena(r.text, sizeof(TextBlock), 8, offset)) {
        problem(name + ": text block " + hex(r.text) + " does not lie below its record");
      } else if (text = reinterpret_cast<const TextBlock*>(base_ + r.text);
                 text_block_size(text->length) > offset - r.text) {
        problem(name + ": text length " + std::to_string(text->length) + " runs into its record");
      } else {
        bytes.texts = text_block_size(text->length);
        if (text->bytes()[text->length] != 0) problem(name + ": text is not terminated by a 0 byte");
      }
    }

    if (r.edges != 0) survey_edges(r.edges, name, deleted, bytes);
    survey_metadata(r.metadata, name, deleted, bytes);
    if (r.hnsw_levels != 0) survey_levels(offset, r.hnsw_levels, name, deleted, bytes);

    if (deleted) {
      out_.deleted_node_bytes += bytes.total();
      return;
    }
    out_.live.records += bytes.records;
    out_.live.vectors += bytes.vectors;
    out_.live.texts += bytes.texts;
    out_.live.edges += bytes.edges;
    out_.live.metadata += bytes.metadata;
    out_.live.level_tables += bytes.level_tables;
    out_.live.link_lists += bytes.link_lists;
  }

  void survey_edges(uint64_t at, const std::string& name, bool deleted, SpaceByKind& bytes) {
    if (!block_in_arena(at, sizeof(EdgeList), 8, limit_)) {
      problem(name + ": edge list " + hex(at) + " lies outside the arena");
      return;
    }
    const auto* list = reinterpret_cast<const EdgeList*>(base_ + at);
    if (list->count > list->capacity || edge_list_size(list->capacity) > limit_ - at) {
      problem(name + ": edge list " + hex(at) + " holds " + std::to_string(list->count) + " of capacity " +
              std::to_string(list->capacity) + ", which does not fit");
      return;
    }
    if (!claim(at, name + " edges")) return;
    bytes.edges = edge_list_size(list->capacity);
    if (deleted) return;
    for (uint32_t i = 0; i < list->count; ++i) {
      uint64_t target = list->entries()[i].target;
      ++out_.edges;
      if (!is_node(target)) {
        ++out_.edges_to_non_nodes;
      } else if (record(target).node_flags & kNodeDeleted) {
        ++out_.edges_to_deleted;
      }
    }
  }

  // Entries are allocated after the ones they link to, so each `next` lies
  // strictly below its entry: the walk ends within the arena's length.
  void survey_metadata(uint64_t at, const std::string& name, bool deleted, SpaceByKind& bytes) {
    std::unordered_set<std::string_view> keys;
    uint64_t ceiling = limit_;
    while (at != 0) {
      if (!block_in_arena(at, sizeof(MetadataEntry), 8, ceiling)) {
        problem(name + ": metadata entry " + hex(at) + " lies outside the arena or above the entry before it");
        return;
      }
      const auto* entry = reinterpret_cast<const MetadataEntry*>(base_ + at);
      uint64_t size = metadata_entry_size(entry->key_length, entry->value_length);
      if (size > ceiling - at) {
        problem(name + ": metadata entry " + hex(at) + " is longer than the space it lies in");
        return;
      }
      if (!claim(at, name + " metadata")) return;
      ++out_.metadata_entries;
      if (deleted || keys.insert(std::string_view(entry->key(), entry->key_length)).second) {
        bytes.metadata += size;
      } else {
        ++out_.shadowed_metadata_entries;
        out_.shadowed_metadata_bytes += size;
      }
      ceiling = at;
      at = entry->next;
    }
  }

  void survey_levels(uint64_t node, uint64_t at, const std::string& name, bool deleted, SpaceByKind& bytes) {
    if (!block_in_arena(at, sizeof(LevelTable), 8, limit_)) {
      problem(name + ": level table " + hex(at) + " lies outside the arena");
      return;
    }
    const auto* table = reinterpret_cast<const LevelTable*>(base_ + at);
    if (table->level < 0 || level_table_size(static_cast<uint64_t>(table->level)) > limit_ - at) {
      problem(name + ": level table " + hex(at) + " has level " + std::to_string(table->level) +
              ", which does not fit");
      return;
    }
    if (!claim(at, name + " level table")) return;
    levels_.emplace(node, table->level);
    bytes.level_tables = level_table_size(static_cast<uint64_t>(table->level));
    if (!deleted) {
      ++out_.indexed_nodes;
      if (out_.nodes_per_level.size() < static_cast<size_t>(table->level) + 1)
        out_.nodes_per_level.resize(static_cast<size_t>(table->level) + 1, 0);
      for (int32_t l = 0; l <= table->level; ++l) ++out_.nodes_per_level[static_cast<size_t>(l)];
    }
    uint32_t degree0 = 0;
    for (int32_t l = 0; l <= table->level; ++l) {
      uint64_t list_at = table->links()[l];
      if (list_at == 0) continue;
      std::string owner = name + " level " + std::to_string(l);
      if (!block_in_arena(list_at, sizeof(LinkList), 8, limit_)) {
        problem(owner + ": link list " + hex(list_at) + " lies outside the arena");
        continue;
      }
      const auto* list = reinterpret_cast<const LinkList*>(base_ + list_at);
      if (list->count > list->capacity || link_list_size(list->capacity) > limit_ - list_at) {
        problem(owner + ": link list " + hex(list_at) + " holds " + std::to_string(list->count) +
                " of capacity " + std::to_string(list->capacity) + ", which does not fit");
        continue;
      }
      if (!claim(list_at, owner)) continue;
      bytes.link_lists += link_list_size(list->capacity);
      if (l == 0) degree0 = list->count;
      for (uint32_t i = 0; i < list->count; ++i) {
        uint64_t neighbor = list->entries()[i].neighbor;
        if (neighbor == 0) continue;  // searches skip empty slots
        if (!is_node(neighbor)) {
          problem(owner + ": link to " + hex(neighbor) + ", which is not a node");
        } else if (l == 0) {
          incoming_[neighbor / 64] = true;
        }
      }
    }
    if (!deleted) {
      if (out_.out_degree_histogram.size() <= degree0) out_.out_degree_histogram.resize(degree0 + 1, 0);
      ++out_.out_degree_histogram[degree0];
    }
  }

  const uint8_t* base_;
  Survey& out_;
  uint64_t limit_ = kArenaStart;
  std::vector<bool> member_, incoming_;
  std::vector<uint64_t> nodes_;
  std::unordered_set<uint64_t> claimed_;
  std::unordered_map<uint64_t, int32_t> levels_;  // nodes whose level table is sound -> level
};

}  // namespace

Survey survey(const ReadOnlyFile& file) {
  Survey out;
  out.file_length = file.length();
  const FileHeader& h = file.header();
  Walk walk(file, out);
  if (h.magic != kMagic) {
    // A database whose first bytes were damaged is still surveyed, so that
    // what it holds can be seen and copied out; anything else is not read.
    if (probe_file(file.fd(), file.length()) != FileKind::kDamagedHeader) {
      walk.problem("not a database file: the magic number is missing");
      return out;
    }
    walk.problem("the magic number is damaged; the rest of the header looks like a database");
  }
  out.database = true;
  out.crc_ok = h.header_crc == crc32(&h, kCrcCoveredBytes);
  out.clean = closed_cleanly(h);
  out.in_use = held_by_an_engine(file.fd());
  walk.check_header(h, file.length());
  if (file.length() < kHeaderSize) return out;

  // Blocks lie below arena_used; a damaged value is held to the file's end.
  uint64_t limit = h.arena_used < kArenaStart ? kArenaStart : h.arena_used;
  if (limit > file.length()) limit = file.length();
  // A file left without a close is read with the arena end its next open
  // gives it: past space written after the header last reached the disk.
  uint64_t end = std::min<uint64_t>(h.capacity, file.length());
  if (!out.clean && limit == h.arena_used && limit <= end)
    limit = recovered_arena_used(h, file.fd(), file.base(), end, recovered_node_list_head(h, file.base(), limit));
  walk.set_limit(limit);
  walk.walk_node_list(h);
  walk.survey_nodes();
  walk.survey_graph(h);

  // Crash recovery recounts both counters, so they only have to agree in a clean file.
  if (out.clean && h.total_nodes != out.listed_nodes)
    walk.problem("total_nodes is " + std::to_string(h.total_nodes) + " but the node list holds " +
                 std::to_string(out.listed_nodes));
  if (out.clean && h.deleted_nodes != out.deleted_nodes)
    walk.problem("deleted_nodes is " + std::to_string(h.deleted_nodes) + " but the node list holds " +
                 std::to_string(out.deleted_nodes) + " tombstones");
  uint64_t used = limit - kArenaStart, live = out.live.total();
  out.dead_bytes = used > live ? used - live : 0;
  return out;
}

}  // namespace zorvane::tools
