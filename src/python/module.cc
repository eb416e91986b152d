// The module entry: registers DistanceMetric, KVEngine and ContextManager
// with every method in a fixed order, with its signature, defaults and
// docstring. The methods that can take long release the interpreter lock
// around the engine work only; arguments are converted before the release
// and results built after it, so no Python object is touched without it.
// A KVEngine holds a share of its file's one engine in this process
// (engine_handle.h); every method first refuses an engine inherited through
// fork(), before the interpreter lock is released.
#include <memory>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "context/context_manager.h"
#include "index/hnsw_graph.h"
#include "index/insert.h"
#include "index/search.h"
#include "python/convert.h"
#include "python/engine_handle.h"
#include "python/file_error_translator.h"
#include "python/release_interpreter.h"
#include "storage/engine.h"
#include "storage/metadata.h"
#include "storage/nodes.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace zorvane;
using namespace zorvane::python;

using VectorView = nb::ndarray<nb::numpy, float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

NB_MODULE(zorvane_core, m) {
  // Without this registration a FileError thrown by a method, such as allocate finding no disk
  // blocks, would not reach Python as an OSError carrying errno and path.
  register_file_error_translator();

  // The enum has to be registered before KVEngine: the default `metric` of its constructor is
  // turned into a Python object while the method is being defined, which fails for a type nanobind
  // does not know yet.
  nb::enum_<DistanceMetric>(m, "DistanceMetric")
      .value("COSINE", COSINE)
      .value("L2", L2)
      .value("INNER_PRODUCT", INNER_PRODUCT);

  // Python's KVEngine is the handle, not the engine, so two objects opened on one file share one
  // engine. A method that keeps the interpreter lock can work on the plain reference from use();
  // one that releases it needs the share from hold().
  nb::class_<EngineHandle>(m, "KVEngine")
      .def(
          "__init__",
          [](EngineHandle* self, const std::string& path, uint64_t size_bytes, DistanceMetric metric) {
            // nanobind passes `self` as raw storage of the right size, so the handle is
            // constructed in place. An assignment here would act on an object that does not exist
            // yet.
            new (self) EngineHandle(path, size_bytes, static_cast<uint32_t>(metric));
          },
          "path"_a, "size_bytes"_a, "metric"_a = DistanceMetric::COSINE)
      .def(
          "create_node",
          [](EngineHandle& h, uint64_t id, const Float32Vector& embedding, const std::string& text) {
            // The interpreter lock stays held for the whole call, so the Python object, and the
            // engine behind it, cannot go away while the reference is in use.
            return create_node(h.use(), id, copy_values(embedding), text);
          },
          "id"_a, "embedding"_a, "text"_a = "", "Create a new node with vector embedding and optional text")
      .def(
          "create_node_list",
          [](EngineHandle& h, uint64_t id, const std::vector<float>& embedding, const std::string& text) {
            // nanobind has already built a vector from the Python sequence, element by element, so
            // no further copy is needed as it is for an array.
            return create_node(h.use(), id, embedding, text);
          },
          "id"_a, "embedding"_a, "text"_a = "", "Create a new node with vector embedding (list) and optional text")
      .def(
          "add_edge",
          [](EngineHandle& h, uint64_t source, uint64_t target, float weight) {
            // The binding names no arguments, so Python callers can pass the three only by
            // position, and the weight has no default.
            add_edge(h.use(), source, target, weight);
          },
          "Link two nodes (Directed)")
      .def(
          "get_vector",
          [](EngineHandle& h, uint64_t node) {
            // Nothing is copied: the array shares the memory of this span, and writes from Python
            // go straight into it.
            std::span<float> values = node_vector(h.use(), node);
            size_t shape[1] = {values.size()};
            // The empty owner is required: reference_internal makes the KVEngine the array's
            // owner, which keeps the memory valid while the array lives, and nanobind refuses that
            // policy for an array that already has one. The local `shape` may go out of scope
            // because the constructor copies it.
            return VectorView(values.data(), 1, shape, nb::handle());
          },
          nb::rv_policy::reference_internal)
      .def(
          "get_text", [](EngineHandle& h, uint64_t node) { return std::string(node_text(h.use(), node)); },
          "Get the text content of a node")
      .def(
          "search_knn",
          [](EngineHandle& h, const Float32Vector& query, int32_t k, int32_t ef_search) {
            // The order of these locals matters. The share is taken while the interpreter lock is
            // held, and since locals are destroyed in reverse, the lock is back before the share
            // is dropped. The hits are a plain C++ vector until then; nanobind makes the Python
            // list after the lambda has returned.
            std::shared_ptr<Engine> held = h.hold();
            Engine& e = *held;
            ReleaseInterpreter release;
            // The span reads the array's memory in place, which the argument keeps alive for the
            // call. A query whose length differs from the entry vector's dimension gives an empty
            // list, not an error.
            return search_knn(e, values_of(query), k, ef_search);
          },
          "query"_a, "k"_a, "ef_search"_a = 50, "K-NN vector search. Returns list of (node_offset, distance)")
      .def(
          "search_knn_filtered",
          [](EngineHandle& h, const Float32Vector& query, int32_t k, int32_t ef_search,
             const std::vector<StringPair>& filters) {
            std::shared_ptr<Engine> held = h.hold();
            Engine& e = *held;
            ReleaseInterpreter release;
            std::vector<StringPair> own_filters = filters;
            // With the default ef_search of 50, the fourfold over-fetch takes over from k = 13 on:
            // 4 * 12 = 48 stays below 50, 4 * 13 = 52 does not.
            return search_knn_filtered(e, values_of(query), k, ef_search, own_filters);
          },
          "query"_a, "k"_a, "ef_search"_a = 50, "filters"_a = std::vector<StringPair>(),
          "Filtered K-NN search. Filters: list of (key, value) pairs.")
      .def(
          "insert",
          [](EngineHandle& h, uint64_t id, const Float32Vector& embedding, const std::string& text) {
            std::shared_ptr<Engine> held = h.hold();
            Engine& e = *held;
            ReleaseInterpreter release;
            // The copy is made after the release because it reads only the array's buffer, not a
            // Python object, so other Python threads can run meanwhile.
            return insert(e, id, copy_values(embedding), text);
          },
          "id"_a, "embedding"_a, "text"_a = "", "Insert a node with automatic HNSW index wiring")
      .def(
          "insert_batch",
          [](EngineHandle& h, const Uint64Vector& ids, const Float32Matrix& data,
             const std::vector<std::string>& texts) {
            std::shared_ptr<Engine> held = h.hold();
            Engine& e = *held;
            // insert_batch gets the ids as a bare pointer with no count of its own, so this check
            // is what guarantees one for every row: 3 ids for 4 rows throw, while 5 ids for 4 rows
            // leave the last unused. The lengths of `texts` are not looked at here; they travel
            // with the vector.
            BatchShape shape = batch_shape(ids, data);
            ReleaseInterpreter release;
            return insert_batch(e, ids.data(), data.data(), shape.rows, shape.dim, texts);
          },
          "ids"_a, "data"_a, "texts"_a,
          "Batch insert N vectors. ids: (N,) uint64, data: (N,dim) float32, texts: list[str]")
      .def(
          "delete_node", [](EngineHandle& h, uint64_t node) { delete_node(h.use(), node); },
          "Tombstone a node (skipped in search and iteration)")
      .def(
          "is_deleted", [](EngineHandle& h, uint64_t node) { return is_deleted(h.use(), node); },
          "Check if a node has been deleted")
      .def(
          "update_node",
          [](EngineHandle& h, uint64_t old_offset, uint64_t new_id, const Float32Vector& embedding,
             const std::string& text) {
            std::shared_ptr<Engine> held = h.hold();
            Engine& e = *held;
            ReleaseInterpreter release;
            // Tombstoning and insertion both run inside this one release. Callers must go on with
            // the returned offset, since the old one now names a deleted node.
            return update_node(e, old_offset, new_id, copy_values(embedding), text);
          },
          "old_offset"_a, "new_id"_a, "embedding"_a, "text"_a = "",
          "Update = tombstone old + insert new. Returns new offset.")
      .def(
          "set_metadata",
          [](EngineHandle& h, uint64_t node_offset, const std::string& key, const std::string& value) {
            set_metadata(h.use(), node_offset, key, value);
          },
          "node_offset"_a, "key"_a, "value"_a, "Set a metadata key=value on a node")
      .def(
          "get_metadata",
          [](EngineHandle& h, uint64_t node_offset, const std::string& key) {
            return get_metadata(h.use(), node_offset, key);
          },
          "node_offset"_a, "key"_a, "Get a metadata value by key")
      .def(
          "get_all_metadata",
          [](EngineHandle& h, uint64_t node_offset) { return get_all_metadata(h.use(), node_offset); },
          "node_offset"_a, "Get all metadata as list of (key, value) pairs")
      .def(
          "count", [](EngineHandle& h) { return count(h.use()); }, "Number of live (non-deleted) nodes")
      .def(
          "total_count", [](EngineHandle& h) { return total_count(h.use()); },
          "Total nodes ever created (including deleted)")
      .def(
          "get_all_node_offsets",
          [](EngineHandle& h) {
            std::shared_ptr<Engine> held = h.hold();
            Engine& e = *held;
            ReleaseInterpreter release;
            // The offsets are gathered into a C++ vector without the interpreter lock; only the
            // conversion to a Python list, after the return, holds it.
            return get_all_node_offsets(e);
          },
          "Get offsets of all live nodes")
      .def(
          "get_metric", [](EngineHandle& h) { return get_metric(h.use()); },
          "Get the distance metric (0=cosine, 1=L2, 2=inner_product)")
      .def("init_hnsw", [](EngineHandle& h, uint64_t node) { init_hnsw(h.use(), node); })
      .def("add_hnsw_link", [](EngineHandle& h, uint64_t node, int32_t level, uint64_t neighbor,
                               float distance) { add_hnsw_link(h.use(), node, level, neighbor, distance); })
      .def(
          "is_valid", [](EngineHandle& h) { return is_valid(h.use()); },
          "Check if the database header checksum is valid")
      .def(
          "sync", [](EngineHandle& h) { sync(h.use()); }, "Force msync of the entire mmap to disk");

  // The manager refers to the engine without owning it; the keep-alive holds
  // the KVEngine, and with it the engine, for as long as the manager lives.
  nb::class_<ContextManager>(m, "ContextManager")
      .def(
          "__init__", [](ContextManager* self, EngineHandle& h) { new (self) ContextManager(h.engine()); },
          nb::keep_alive<1, 2>())
      .def(
          "observe",
          [](ContextManager& manager, uint64_t node) {
            // No share is taken here: the caller's reference keeps the manager alive during the
            // call, and the keep-alive on its constructor keeps the KVEngine alive with it.
            // get_context is bound directly and so runs with the interpreter lock held.
            ReleaseInterpreter release;
            manager.observe(node);
          },
          "Update the active context based on user focus")
      .def("get_context", &ContextManager::get_context, "Get the current list of predicted node offsets");
}
