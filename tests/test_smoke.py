import zorvane_core as zc


def test_module_exposes_exactly_three_types():
    public = sorted(name for name in dir(zc) if not name.startswith("_"))
    assert public == ["ContextManager", "DistanceMetric", "KVEngine"]
