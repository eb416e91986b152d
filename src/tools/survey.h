// One read-only pass over a database file that both `stat` and `check` use:
// the header, the node list and every block each node leads to. Every
// offset is placed inside the mapping before it is followed, every walk is
// bounded by the number of blocks the arena could hold, and damage becomes a
// line in `problems`, never a crash or an endless loop.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/file_view.h"

namespace zorvane::tools {

struct SpaceByKind {
  uint64_t records = 0, vectors = 0, texts = 0, edges = 0, metadata = 0, level_tables = 0, link_lists = 0;
  uint64_t total() const { return records + vectors + texts + edges + metadata + level_tables + link_lists; }
};

struct Survey {
  bool database = false;     // the magic is there
  bool crc_ok = false;
  bool clean = false;        // checksum matches and the clean-close flag is set
  bool in_use = false;       // an engine holds the file's lock
  uint64_t file_length = 0;

  uint64_t listed_nodes = 0, deleted_nodes = 0, live_nodes = 0, indexed_nodes = 0;
  std::map<uint32_t, uint64_t> dims;          // vector length -> live nodes
  uint64_t edges = 0, edges_to_deleted = 0, edges_to_non_nodes = 0;
  uint64_t metadata_entries = 0, shadowed_metadata_entries = 0;

  SpaceByKind live;                // blocks of live nodes that are still in use
  uint64_t deleted_node_bytes = 0; // every block of tombstoned nodes
  uint64_t shadowed_metadata_bytes = 0;
  uint64_t dead_bytes = 0;         // arena in use minus live blocks

  std::vector<uint64_t> nodes_per_level;        // live indexed nodes present at each level
  std::vector<uint64_t> out_degree_histogram;   // level-0 out-degree of live indexed nodes
  uint64_t orphans = 0;  // live indexed nodes, the entry point aside, with no incoming level-0 link

  std::vector<std::string> problems;
};

Survey survey(const ReadOnlyFile& file);

}  // namespace zorvane::tools
