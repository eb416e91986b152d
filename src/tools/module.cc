// The native half of zorvane.tools: survey, check, reindex, compact,
// bulk_link and the record scan as plain functions. Long work runs without
// the interpreter lock; a progress callback, when given, is called with it,
// as callback(phase, done, total), and may raise to stop the work (reindex,
// compact and bulk_link then change nothing that a reader could see, except
// that bulk_link raises only after its swap once the swap has begun).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>

#include "python/file_error_translator.h"
#include "python/release_interpreter.h"
#include "storage/shared_engine.h"
#include "tools/bulk_link.h"
#include "tools/compact.h"
#include "tools/grow.h"
#include "tools/record_columns.h"
#include "tools/reindex.h"
#include "tools/scan_records.h"
#include "tools/survey.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace zorvane;
using namespace zorvane::tools;

namespace {

nb::dict survey_dict(const Survey& s, const FileHeader& h) {
  nb::dict d;
  d["database"] = s.database;
  d["file_length"] = s.file_length;
  d["problems"] = s.problems.size();
  if (!s.database) return d;
  d["version"] = h.version;
  d["metric"] = h.metric;
  d["capacity"] = h.capacity;
  d["arena_used"] = h.arena_used;
  d["hnsw_m"] = h.hnsw_m;
  d["ef_construction"] = h.ef_construction;
  d["flags"] = h.flags;
  d["clean"] = s.clean;
  d["crc_ok"] = s.crc_ok;
  d["insert_in_progress"] = (h.flags & kFlagInsertInProgress) != 0;
  d["in_use"] = s.in_use;
  d["checkpoint_arena_used"] = h.checkpoint_arena_used;
  d["checkpoint_entry_point"] = h.checkpoint_entry_point;
  d["checkpoint_max_level"] = h.checkpoint_max_level;
  d["total_nodes"] = h.total_nodes;
  d["listed_nodes"] = s.listed_nodes;
  d["deleted_nodes"] = s.deleted_nodes;
  d["live_nodes"] = s.live_nodes;
  d["indexed_nodes"] = s.indexed_nodes;
  d["not_indexed_nodes"] = s.live_nodes - std::min(s.live_nodes, s.indexed_nodes);
  nb::dict dims;
  for (const auto& [dim, n] : s.dims) dims[nb::str(std::to_string(dim).c_str())] = n;
  d["dims"] = dims;
  d["edges"] = s.edges;
  d["edges_to_deleted"] = s.edges_to_deleted;
  d["edges_to_non_nodes"] = s.edges_to_non_nodes;
  d["metadata_entries"] = s.metadata_entries;
  d["shadowed_metadata_entries"] = s.shadowed_metadata_entries;
  nb::dict live;
  live["records"] = s.live.records;
  live["vectors"] = s.live.vectors;
  live["texts"] = s.live.texts;
  live["edges"] = s.live.edges;
  live["metadata"] = s.live.metadata;
  live["level_tables"] = s.live.level_tables;
  live["link_lists"] = s.live.link_lists;
  d["live_bytes"] = s.live.total();
  d["live_bytes_by_kind"] = live;
  d["dead_bytes"] = s.dead_bytes;
  nb::dict dead;
  dead["deleted_nodes"] = s.deleted_node_bytes;
  dead["shadowed_metadata"] = s.shadowed_metadata_bytes;
  uint64_t named = s.deleted_node_bytes + s.shadowed_metadata_bytes;
  dead["unreferenced"] = s.dead_bytes > named ? s.dead_bytes - named : 0;
  d["dead_bytes_by_kind"] = dead;
  d["entry_point"] = h.entry_point;
  d["max_level"] = h.max_level;
  d["nodes_per_level"] = s.nodes_per_level;
  d["out_degree_histogram"] = s.out_degree_histogram;
  d["orphans"] = s.orphans;
  return d;
}

// Wraps a Python callable as a Progress that takes the interpreter lock.
// The callable is held by the caller's frame, which outlives the work.
Progress progress_of(const nb::object& callback) {
  if (callback.is_none()) return {};
  PyObject* target = callback.ptr();
  return [target](const char* phase, uint64_t done, uint64_t total) {
    nb::gil_scoped_acquire acquire;
    nb::handle callable(target);
    callable(phase, done, total);
  };
}

// A 1-D numpy array that owns `values`; `Element` is how numpy sees each one.
template <class Element, class Stored>
nb::ndarray<nb::numpy, Element, nb::ndim<1>> numpy_owning(std::vector<Stored>&& values) {
  static_assert(sizeof(Element) == sizeof(Stored));
  auto owned = std::make_unique<std::vector<Stored>>(std::move(values));
  size_t shape[1] = {owned->size()};
  auto* data = reinterpret_cast<Element*>(owned->data());
  nb::capsule owner(owned.get(), [](void* p) noexcept { delete static_cast<std::vector<Stored>*>(p); });
  owned.release();  // the capsule owns it now
  return nb::ndarray<nb::numpy, Element, nb::ndim<1>>(data, 1, shape, owner);
}

// A numpy array of node offsets, copied (it may be any stride).
std::vector<uint64_t> offset_vector(const nb::ndarray<const uint64_t, nb::ndim<1>, nb::device::cpu>& offsets) {
  std::vector<uint64_t> nodes(offsets.shape(0));
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i] = offsets(i);
  return nodes;
}

// A column's texts as a list of str, "" where a node has none, decoded as
// id_list decodes.
nb::list text_list(const std::vector<MappedValue>& texts) {
  nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list.is_valid()) throw nb::python_error();
  nb::str empty("");
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = texts[i].bytes == nullptr
                         ? Py_NewRef(empty.ptr())
                         : PyUnicode_DecodeUTF8(texts[i].bytes, texts[i].length, "surrogateescape");
    if (item == nullptr) throw nb::python_error();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// The scanned id values as a list of str (None where the key is absent).
// Values are decoded as UTF-8 with surrogateescape: a damaged byte keeps its
// record reachable under a str that encodes back to the very same bytes.
nb::list id_list(const std::vector<MappedValue>& ids) {
  nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list.is_valid()) throw nb::python_error();
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* item = ids[i].bytes == nullptr
                         ? Py_NewRef(Py_None)
                         : PyUnicode_DecodeUTF8(ids[i].bytes, ids[i].length, "surrogateescape");
    if (item == nullptr) throw nb::python_error();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace

NB_MODULE(_native, m) {
  python::register_file_error_translator();

  m.def(
      "survey",
      [](const std::string& path) {
        ReadOnlyFile file(path);
        Survey s;
        {
          python::ReleaseInterpreter release;
          s = survey(file);
        }
        return nb::make_tuple(survey_dict(s, file.header()), s.problems);
      },
      "path"_a, "Reads a database file without opening it: (figures, problems).");

  m.def(
      "reindex",
      [](const std::string& path, int32_t ef_construction, nb::object callback, unsigned threads) {
        Progress progress = progress_of(callback);
        ReindexReport r;
        {
          python::ReleaseInterpreter release;
          r = reindex(path, ef_construction, progress, threads);
        }
        nb::dict d;
        d["indexed"] = r.indexed;
        d["left_graph"] = r.left_graph;
        d["bytes_written"] = r.bytes_written;
        d["entry_point"] = r.entry_point;
        d["max_level"] = r.max_level;
        return d;
      },
      "path"_a, "ef_construction"_a, "progress"_a = nb::none(), "threads"_a = 0u);

  m.def(
      "bulk_link",
      [](const std::string& path, nb::ndarray<const uint64_t, nb::ndim<1>, nb::device::cpu> offsets,
         int32_t ef_construction, unsigned threads, nb::object callback) {
        std::vector<uint64_t> nodes(offsets.shape(0));
        for (size_t i = 0; i < nodes.size(); ++i) nodes[i] = offsets(i);
        Progress progress = progress_of(callback);
        BulkLinkReport r;
        {
          python::ReleaseInterpreter release;
          r = bulk_link(path, nodes, ef_construction, progress, threads);
        }
        nb::dict d;
        d["linked"] = r.linked;
        d["relinked"] = r.relinked;
        d["bytes_written"] = r.bytes_written;
        d["entry_point"] = r.entry_point;
        d["max_level"] = r.max_level;
        return d;
      },
      "path"_a, "offsets"_a, "ef_construction"_a, "threads"_a = 0u, "progress"_a = nb::none(),
      "Links nodes on the node list that are not in the graph into it, in one build.");

  m.def(
      "compact",
      [](const std::string& source, const std::string& destination, uint64_t size_bytes, int32_t ef_construction,
         nb::object callback, unsigned threads, const std::string& mapping_path) {
        Progress progress = progress_of(callback);
        auto* report = new CompactReport();
        try {
          python::ReleaseInterpreter release;
          *report = compact(source, destination, size_bytes, ef_construction, progress, threads, mapping_path);
        } catch (...) {
          delete report;
          throw;
        }
        size_t shape[2] = {report->mapping.size(), 2};
        auto* pairs = reinterpret_cast<uint64_t*>(report->mapping.data());
        nb::capsule owner(report, [](void* p) noexcept { delete static_cast<CompactReport*>(p); });
        nb::dict d;
        d["mapping"] = nb::ndarray<nb::numpy, uint64_t, nb::ndim<2>>(pairs, 2, shape, owner);
        d["dropped_edges"] = report->dropped_edges;
        d["indexed"] = report->indexed;
        d["size_bytes"] = report->size_bytes;
        d["arena_used"] = report->arena_used;
        return d;
      },
      "source"_a, "destination"_a, "size_bytes"_a, "ef_construction"_a, "progress"_a = nb::none(),
      "threads"_a = 0u, "mapping_path"_a = "");

  // Reads through a mapping of its own that shares the page cache with any
  // engine on the same file, so it sees what that engine has written; the
  // caller must hold its own write lock so that no write runs meanwhile.
  m.def(
      "scan_records",
      [](const std::string& path, const std::string& id_key, const std::string& marker_key) {
        ReadOnlyFile file(path);
        RecordScan scan;
        {
          python::ReleaseInterpreter release;
          scan = scan_records(file, id_key, marker_key);
        }
        nb::list ids = id_list(scan.ids);  // reads the mapping: before `file` closes
        return nb::make_tuple(numpy_owning<uint64_t>(std::move(scan.offsets)), ids,
                              numpy_owning<bool>(std::move(scan.marked)));
      },
      "path"_a, "id_key"_a, "marker_key"_a,
      "Lists the live nodes newest first: (offsets, id_key's effective value per node or None, "
      "whether each node's newest marker_key entry holds a JSON object). Reads the file as it is; the caller keeps writers out.");

  // A mapping kept open across reads, so that repeated reads of the same
  // pages do not fault them in again; it shares the page cache with any
  // engine on the file, and the caller keeps writers out while it reads.
  nb::class_<ReadOnlyFile>(m, "FileView",
                           "A read-only mapping of a database file, for read_fields and read_vectors. The file "
                           "must keep its length while the view lives.")
      .def(nb::init<const std::string&>(), "path"_a);

  m.def(
      "read_fields",
      [](const ReadOnlyFile& file, nb::ndarray<const uint64_t, nb::ndim<1>, nb::device::cpu> offsets,
         const std::vector<std::string>& keys) {
        std::vector<uint64_t> nodes = offset_vector(offsets);
        std::vector<FieldColumn> columns;
        {
          python::ReleaseInterpreter release;
          columns = read_fields(file, nodes, keys);
        }
        nb::list out;
        for (FieldColumn& column : columns) {
          nb::list texts = text_list(column.texts);
          out.append(nb::make_tuple(numpy_owning<uint8_t>(std::move(column.kinds)),
                                    numpy_owning<double>(std::move(column.numbers)), texts));
        }
        return out;
      },
      "view"_a, "offsets"_a, "keys"_a,
      "Per key, for the given nodes in order: (kinds uint8, numbers float64, texts list of str), the newest "
      "value of the key typed as a filter value is written: 0 absent, 1 null, 2 false, 3 true, 4 a number "
      "(in numbers), 5 a str (in texts, without its leading 's'), 6 any other text (in texts, whole).");

  m.def(
      "read_linked",
      [](const ReadOnlyFile& file, nb::ndarray<const uint64_t, nb::ndim<1>, nb::device::cpu> offsets) {
        std::vector<uint64_t> nodes = offset_vector(offsets);
        std::vector<uint8_t> linked;
        {
          python::ReleaseInterpreter release;
          linked = read_linked(file, nodes);
        }
        return numpy_owning<bool>(std::move(linked));
      },
      "view"_a, "offsets"_a,
      "Per given node, whether it has a level table (is linked into the index's graph).");

  m.def(
      "read_vectors",
      [](const ReadOnlyFile& file, nb::ndarray<const uint64_t, nb::ndim<1>, nb::device::cpu> offsets) {
        std::vector<uint64_t> nodes = offset_vector(offsets);
        uint32_t dim = nodes.empty() ? 0 : vector_dim(file, nodes[0]);
        auto values = std::make_unique<std::vector<float>>(nodes.size() * dim);
        {
          python::ReleaseInterpreter release;
          read_vectors(file, nodes, dim, values->data());
        }
        size_t shape[2] = {nodes.size(), dim};
        float* data = values->data();
        nb::capsule owner(values.get(), [](void* p) noexcept { delete static_cast<std::vector<float>*>(p); });
        values.release();  // the capsule owns it now
        return nb::ndarray<nb::numpy, float, nb::ndim<2>>(data, 2, shape, owner);
      },
      "view"_a, "offsets"_a,
      "The given nodes' vectors as one float32 array of shape (len(offsets), dim); all must have one "
      "dimension.");

  m.def(
      "grow",
      [](const std::string& path, uint64_t capacity) {
        GrowReport r;
        {
          python::ReleaseInterpreter release;
          r = grow_capacity(path, capacity);
        }
        nb::dict d;
        d["old_capacity"] = r.old_capacity;
        d["capacity"] = r.capacity;
        d["file_length"] = r.file_length;
        return d;
      },
      "path"_a, "capacity"_a,
      "Raises the file's capacity in place to `capacity` bytes (never lowers it): the file is made longer and "
      "its header names the new capacity, each step durable before the next.");

  m.def("default_compact_size", &default_compact_size, "bytes_needed"_a);

  m.def(
      "engine_holders",
      [](const std::string& path) -> long {
        ReadOnlyFile file(path);
        std::shared_ptr<Engine> engine = find_shared_engine(file.fd());
        return engine == nullptr ? 0 : engine.use_count() - 1;  // without the share this call holds
      },
      "path"_a, "How many KVEngine objects of this process share the engine open on the file (0: none).");

  m.def("engine_renamed", &rename_shared_engine, "path"_a,
        "After a rename put a file that a KVEngine of this process holds at `path`, gives its engine that name "
        "(for messages); False when none holds it.");
}
