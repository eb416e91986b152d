"""The module's public surface: its three types, every method in its fixed
order with parameter names, defaults, positional-only markers, result types
and docstrings; the stub that ships beside the module; and what the shared
object exports."""

import ast
import importlib.metadata
import enum
import pathlib
import shutil
import subprocess
import warnings
import weakref

import numpy as np
import pytest

import zorvane_core as zc
from helpers import MB, run_python

REQUIRED = object()
POSITIONAL_ONLY = object()
ARRAY_F32 = "ndarray[dtype=float32, shape=(*)"

# name -> (parameters as (name, type prefix, default) or POSITIONAL_ONLY with
# the type prefixes, result type prefix, docstring). Positional-only names are
# the binding library's own and are not listed.
KVENGINE = {
    "__init__": ([("path", "str", REQUIRED), ("size_bytes", "int", REQUIRED),
                  ("metric", "zorvane_core.DistanceMetric", zc.DistanceMetric.COSINE)], "None", None),
    "create_node": ([("id", "int", REQUIRED), ("embedding", ARRAY_F32, REQUIRED), ("text", "str", "")], "int",
                    "Create a new node with vector embedding and optional text"),
    "create_node_list": ([("id", "int", REQUIRED), ("embedding", "collections.abc.Sequence[float]", REQUIRED),
                          ("text", "str", "")], "int",
                         "Create a new node with vector embedding (list) and optional text"),
    "add_edge": ((POSITIONAL_ONLY, "int", "int", "float"), "None", "Link two nodes (Directed)"),
    "get_vector": ((POSITIONAL_ONLY, "int"), "numpy.ndarray[dtype=float32, shape=(*)", None),
    "get_text": ((POSITIONAL_ONLY, "int"), "str", "Get the text content of a node"),
    "search_knn": ([("query", ARRAY_F32, REQUIRED), ("k", "int", REQUIRED), ("ef_search", "int", 50)],
                   "list[tuple[int, float]]", "K-NN vector search. Returns list of (node_offset, distance)"),
    "search_knn_filtered": ([("query", ARRAY_F32, REQUIRED), ("k", "int", REQUIRED), ("ef_search", "int", 50),
                             ("filters", "collections.abc.Sequence[tuple[str, str]]", [])],
                            "list[tuple[int, float]]", "Filtered K-NN search. Filters: list of (key, value) pairs."),
    "insert": ([("id", "int", REQUIRED), ("embedding", ARRAY_F32, REQUIRED), ("text", "str", "")], "int",
               "Insert a node with automatic HNSW index wiring"),
    "insert_batch": ([("ids", "ndarray[dtype=uint64, shape=(*)", REQUIRED),
                      ("data", "ndarray[dtype=float32, shape=(*, *)", REQUIRED),
                      ("texts", "collections.abc.Sequence[str]", REQUIRED)], "list[int]",
                     "Batch insert N vectors. ids: (N,) uint64, data: (N,dim) float32, texts: list[str]"),
    "delete_node": ((POSITIONAL_ONLY, "int"), "None", "Tombstone a node (skipped in search and iteration)"),
    "is_deleted": ((POSITIONAL_ONLY, "int"), "bool", "Check if a node has been deleted"),
    "update_node": ([("old_offset", "int", REQUIRED), ("new_id", "int", REQUIRED), ("embedding", ARRAY_F32, REQUIRED),
                     ("text", "str", "")], "int", "Update = tombstone old + insert new. Returns new offset."),
    "set_metadata": ([("node_offset", "int", REQUIRED), ("key", "str", REQUIRED), ("value", "str", REQUIRED)],
                     "None", "Set a metadata key=value on a node"),
    "get_metadata": ([("node_offset", "int", REQUIRED), ("key", "str", REQUIRED)], "str",
                     "Get a metadata value by key"),
    "get_all_metadata": ([("node_offset", "int", REQUIRED)], "list[tuple[str, str]]",
                         "Get all metadata as list of (key, value) pairs"),
    "count": ([], "int", "Number of live (non-deleted) nodes"),
    "total_count": ([], "int", "Total nodes ever created (including deleted)"),
    "get_all_node_offsets": ([], "list[int]", "Get offsets of all live nodes"),
    "get_metric": ([], "int", "Get the distance metric (0=cosine, 1=L2, 2=inner_product)"),
    "init_hnsw": ((POSITIONAL_ONLY, "int"), "None", None),
    "add_hnsw_link": ((POSITIONAL_ONLY, "int", "int", "int", "float"), "None", None),
    "is_valid": ([], "bool", "Check if the database header checksum is valid"),
    "sync": ([], "None", "Force msync of the entire mmap to disk"),
}
CONTEXT_MANAGER = {
    "__init__": ((POSITIONAL_ONLY, "zorvane_core.KVEngine"), "None", None),
    "observe": ((POSITIONAL_ONLY, "int"), "None", "Update the active context based on user focus"),
    "get_context": ([], "list[int]", "Get the current list of predicted node offsets"),
}
TABLES = {"KVEngine": KVENGINE, "ContextManager": CONTEXT_MANAGER}
ROWS = [(cls, name, *row) for cls, table in TABLES.items() for name, row in table.items()]


def split_top_level(text):
    """Splits a parameter list at the commas that are not inside brackets."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return [p for p in parts if p]


def rendered(method):
    """(parameters after self as (name, type, default index or None), result)
    parsed from the binding library's rendered signature."""
    (signature, _, _), = method.__nb_signature__
    head, result = signature.rsplit(") -> ", 1)
    params = []
    for part in split_top_level(head.split("(", 1)[1])[1:]:
        if part == "/":
            params.append("/")
            continue
        name, rest = part.split(": ", 1)
        kind, _, default = rest.partition(" = \\")
        params.append((name, kind, int(default) if default else None))
    return params, result


def test_module_holds_exactly_three_public_types_and_no_docstring():
    public = {name: value for name, value in vars(zc).items() if not name.startswith("_")}
    assert sorted(public) == ["ContextManager", "DistanceMetric", "KVEngine"]
    assert all(isinstance(value, type) and value.__module__ == "zorvane_core" for value in public.values())
    assert zc.__doc__ is None


def test_distance_metric_is_a_plain_enum():
    metric = zc.DistanceMetric
    assert issubclass(metric, enum.Enum)
    assert not issubclass(metric, (int, enum.Flag))
    assert [(m.name, m.value) for m in metric] == [("COSINE", 0), ("L2", 1), ("INNER_PRODUCT", 2)]
    assert all(type(m.value) is int for m in metric)
    assert metric(1) is metric.L2
    assert metric.L2 != 1
    assert metric.__doc__ is None


@pytest.mark.parametrize("cls, table", TABLES.items(), ids=list(TABLES))
def test_methods_are_registered_in_table_order_with_one_signature_each(cls, table):
    methods = [name for name, value in vars(getattr(zc, cls)).items() if hasattr(value, "__nb_signature__")]
    assert methods == list(table)
    assert all(len(getattr(getattr(zc, cls), name).__nb_signature__) == 1 for name in methods)


@pytest.mark.parametrize("cls, name, params, result, doc", ROWS, ids=[f"{r[0]}.{r[1]}" for r in ROWS])
def test_method_signature_defaults_and_docstring(cls, name, params, result, doc):
    method = getattr(getattr(zc, cls), name)
    (_, nb_doc, defaults), = method.__nb_signature__
    shown, shown_result = rendered(method)

    assert shown_result.startswith(result)
    assert nb_doc == doc
    if doc is None:
        assert "\n\n" not in method.__doc__
    else:
        assert method.__doc__.endswith("\n\n" + doc)

    if params and params[0] is POSITIONAL_ONLY:
        assert shown[-1] == "/"
        assert all(kind.startswith(k) for (_, kind, _), k in zip(shown[:-1], params[1:], strict=True))
        assert defaults is None
        return
    assert "/" not in shown
    assert [n for n, _, _ in shown] == [n for n, _, _ in params]
    for (_, kind, index), (pname, prefix, default) in zip(shown, params, strict=True):
        assert kind.startswith(prefix), pname
        if default is REQUIRED:
            assert index is None, pname
        else:
            assert defaults[index] == default and type(defaults[index]) is type(default), pname


@pytest.fixture
def node(engine):
    return engine.create_node(1, np.ones(2, np.float32), "one")


@pytest.mark.parametrize("call", [
    lambda e, m, n: e.add_edge(n, n, arg2=0.5),
    lambda e, m, n: e.get_vector(arg=n),
    lambda e, m, n: e.get_text(arg=n),
    lambda e, m, n: e.delete_node(arg=n),
    lambda e, m, n: e.is_deleted(arg=n),
    lambda e, m, n: e.init_hnsw(arg=n),
    lambda e, m, n: e.add_hnsw_link(n, 0, n, arg3=0.0),
    lambda e, m, n: m.observe(arg=n),
    lambda e, m, n: zc.ContextManager(arg=e),
], ids=["add_edge", "get_vector", "get_text", "delete_node", "is_deleted", "init_hnsw", "add_hnsw_link",
        "observe", "ContextManager"])
def test_positional_only_parameters_refuse_keywords(engine, node, call):
    manager = zc.ContextManager(engine)
    with pytest.raises(TypeError):
        call(engine, manager, node)


def test_named_parameters_accept_keywords(db_path):
    engine = zc.KVEngine(path=db_path, size_bytes=16 * MB, metric=zc.DistanceMetric.L2)
    node = engine.insert(id=7, embedding=np.zeros(2, np.float32))
    engine.set_metadata(node_offset=node, key="k", value="v")
    query = np.zeros(2, np.float32)
    assert engine.search_knn_filtered(query=query, k=1, ef_search=10, filters=[("k", "v")]) == [(node, 0.0)]
    assert engine.get_text(node) == ""


def test_shared_filters_default_stays_empty(engine):
    node = engine.insert(1, np.zeros(2, np.float32))
    engine.search_knn_filtered(np.zeros(2, np.float32), 1)
    (_, _, defaults), = zc.KVEngine.search_knn_filtered.__nb_signature__
    assert defaults == (50, [])
    assert engine.search_knn_filtered(np.zeros(2, np.float32), 1) == [(node, 0.0)]


@pytest.mark.parametrize("make", [
    lambda e: e,
    lambda e: zc.ContextManager(e),
], ids=["KVEngine", "ContextManager"])
def test_instances_have_no_dict_and_no_weak_references(engine, make):
    obj = make(engine)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert not hasattr(obj, "__enter__")


def test_classes_may_be_subclassed_and_a_subclassed_engine_serves_a_manager(db_path):
    class Engine(zc.KVEngine):
        pass

    class Manager(zc.ContextManager):
        pass

    engine = Engine(db_path, 16 * MB)
    a, b = (engine.create_node(i, np.zeros(2, np.float32)) for i in range(2))
    engine.add_edge(a, b, 1.0)
    manager = Manager(engine)
    manager.observe(a)
    assert manager.get_context() == [b]


@pytest.mark.parametrize("call", [
    lambda e, m: zc.ContextManager(),
    lambda e, m: zc.ContextManager(None),
    lambda e, m: zc.ContextManager(object()),
    lambda e, m: zc.ContextManager(e, e),
    lambda e, m: zc.ContextManager(zc.KVEngine.__new__(zc.KVEngine)),
    lambda e, m: m.__init__(e),
    lambda e, m: e.__init__("/nonexistent/other.db", MB),
    lambda e, m: zc.KVEngine.count(zc.KVEngine.__new__(zc.KVEngine)),
    lambda e, m: zc.ContextManager.get_context(zc.ContextManager.__new__(zc.ContextManager)),
], ids=["no-engine", "None", "not-an-engine", "surplus", "uninitialised-engine", "manager-init-twice",
        "engine-init-twice", "uninitialised-engine-method", "uninitialised-manager-method"])
def test_calls_that_do_not_fit_are_type_errors(engine, call):
    manager = zc.ContextManager(engine)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(TypeError):
            call(engine, manager)
    assert engine.is_valid() and manager.get_context() == []


def test_stub_package_beside_the_module_lists_every_method():
    module = pathlib.Path(zc.__file__)
    stub = module.with_name("zorvane_core-stubs") / "__init__.pyi"
    shipped = {str(f) for f in importlib.metadata.files("zorvane_core")}
    # the wheel carries the stub package, and no top-level stub type checkers would ignore
    assert "zorvane_core-stubs/__init__.pyi" in shipped and stub.is_file()
    assert not shipped & {"zorvane_core.pyi", "py.typed"}
    classes = {c.name: c for c in ast.parse(stub.read_text()).body if isinstance(c, ast.ClassDef)}

    assert [m.target.id if isinstance(m, ast.AnnAssign) else m.targets[0].id
            for m in classes["DistanceMetric"].body] == ["COSINE", "L2", "INNER_PRODUCT"]
    for cls, table in TABLES.items():
        functions = [f for f in classes[cls].body if isinstance(f, ast.FunctionDef)]
        assert [f.name for f in functions] == list(table), cls
        for f in functions:
            params, _, doc = table[f.name]
            if params and params[0] is POSITIONAL_ONLY:
                assert len(f.args.posonlyargs) == len(params) and not f.args.args, f.name  # self included
            else:
                assert [a.arg for a in f.args.args] == ["self"] + [p[0] for p in params], f.name
                assert len(f.args.defaults) == sum(p[2] is not REQUIRED for p in params), f.name
            assert (ast.get_docstring(f) or None) == doc, f.name


def test_import_is_refused_in_a_sub_interpreter():
    result = run_python("""
        try:
            import _interpreters
        except ImportError:
            print("unavailable")
            raise SystemExit
        interp = _interpreters.create()
        failure = _interpreters.run_string(interp, "import zorvane_core")
        _interpreters.destroy(interp)
        print(failure.type.__name__ if failure else "imported")
    """)
    assert result.returncode == 0, result.stderr
    if result.stdout.strip() == "unavailable":
        pytest.skip("this interpreter has no _interpreters module")
    assert result.stdout.strip() == "ImportError"


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_the_module_entry_is_the_only_exported_function():
    listing = subprocess.run(["nm", "-D", "--defined-only", zc.__file__], capture_output=True, text=True,
                             check=True).stdout
    functions = {fields[2] for fields in map(str.split, listing.splitlines())
                 if len(fields) == 3 and fields[1] in "TtWwi"}
    assert functions == {"PyInit_zorvane_core"}
