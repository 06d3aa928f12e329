import inspect
import pickle
import random

import numpy as np
import pandas as pd
import pytest

from vexlo_libs.utils import framekit
from vexlo_libs.utils.framekit import FrameKit

INT_NAMES = ["intc", "intp", "int_", "uint8", "uint16", "uint32", "uint64",
             "int8", "int16", "int32", "int64", "short", "long", "longlong"]
FLOAT_NAMES = ["float16", "float32", "float64"]


def test_class_is_a_plain_namespace_of_static_methods():
    assert FrameKit.__module__ == "vexlo_libs.utils.framekit"
    assert FrameKit.__qualname__ == "FrameKit"
    assert FrameKit.__doc__ is None
    assert FrameKit.__bases__ == (object,)
    methods = [k for k in vars(FrameKit) if not k.startswith("__")]
    assert methods == ["NumericDataTypes", "IntDataTypes", "FloatDataTypes", "get_basic_types",
                       "replace_nan_and_inf", "all_feats_numeric", "get_unique_column_name"]
    assert all(isinstance(vars(FrameKit)[k], staticmethod) for k in methods)
    assert str(inspect.signature(FrameKit.get_unique_column_name)) == "(proposed_name, existing_name_list)"
    assert framekit.np is np and framekit.random is random
    assert pickle.loads(pickle.dumps(FrameKit)) is FrameKit


def test_name_lists_are_fresh_and_ordered():
    assert FrameKit.IntDataTypes() == INT_NAMES
    assert FrameKit.FloatDataTypes() == FLOAT_NAMES
    numeric = FrameKit.NumericDataTypes()
    assert numeric == INT_NAMES + FLOAT_NAMES and len(numeric) == 17
    assert "int_" in numeric and "int" not in numeric
    first = FrameKit.FloatDataTypes()
    first.append("x")
    assert FrameKit.FloatDataTypes() == FLOAT_NAMES
    with pytest.raises(TypeError):
        FrameKit.IntDataTypes(1)


@pytest.mark.parametrize("word, expected", [
    ("numeric", INT_NAMES + FLOAT_NAMES),
    ("float", FLOAT_NAMES),
    ("int", INT_NAMES),
    ("integer", INT_NAMES),
    ("int64", ["int64"]),
    ("Numeric", ["Numeric"]),
    (" float", [" float"]),
])
def test_get_basic_types(word, expected):
    assert FrameKit.get_basic_types(word) == expected
    assert FrameKit.get_basic_types(cat=word) == expected


def test_replace_nan_and_inf():
    out = FrameKit.replace_nan_and_inf(pd.Series([1.5, np.nan, np.inf, -np.inf]))
    assert out.tolist() == [1.5, 0.0, 0.0, 0.0] and out.dtype == np.float64
    assert FrameKit.replace_nan_and_inf(pd.Series([2.0, -np.inf])).tolist() == [2.0, 0.0]
    clean = pd.Series([1.0, 2.0])
    ints = pd.Series([1, 2])
    assert FrameKit.replace_nan_and_inf(clean) is clean
    assert FrameKit.replace_nan_and_inf(ints) is ints
    src = pd.Series([np.nan, 1.0])
    FrameKit.replace_nan_and_inf(src)
    assert np.isnan(src[0])  # input untouched
    with pytest.raises(TypeError):
        FrameKit.replace_nan_and_inf(pd.Series(["a", 1], dtype=object))


@pytest.mark.parametrize("frame, expected", [
    (pd.DataFrame({"a": np.int8([1]), "b": np.uint64([1]), "c": np.float16([1])}), True),
    (pd.DataFrame({"a": [1], "b": [True]}), False),
    (pd.DataFrame({"a": [1], "b": ["x"]}), False),
    (pd.DataFrame({"a": pd.Categorical(["x"])}), False),
    (pd.DataFrame({"a": pd.to_datetime(["2020-01-01"])}), False),
    (pd.DataFrame(), True),
])
def test_all_feats_numeric(frame, expected):
    assert FrameKit.all_feats_numeric(frame) is expected


def test_all_feats_numeric_reports_then_reraises(capsys):
    class Broken(pd.DataFrame):
        def __getitem__(self, key):
            raise KeyError("boom")
    with pytest.raises(KeyError):
        FrameKit.all_feats_numeric(Broken({"a": [1]}))
    # the columns are printed, then reading the column again fails in turn
    assert capsys.readouterr().out == "Index(['a'], dtype='object')\n"
    with pytest.raises(AttributeError):
        FrameKit.all_feats_numeric(np.zeros(3))
    assert capsys.readouterr().out == ""


def test_get_unique_column_name(monkeypatch):
    calls = []
    monkeypatch.setattr(random, "randint", lambda a, b: calls.append((a, b)) or 7)
    assert FrameKit.get_unique_column_name("free", ["a", "b"]) == "free"
    assert calls == []
    assert FrameKit.get_unique_column_name("a", ["a"]) == "a-7"
    assert calls == [(0, 9)]
    monkeypatch.undo()
    taken = ["col"] + [f"col-{d}" for d in range(10)]
    name = FrameKit.get_unique_column_name("col", taken)
    assert len(name) == len("col") + 4 and name not in taken
    assert FrameKit.get_unique_column_name("x", pd.Index(["y"])) == "x"
    with pytest.raises(TypeError):
        FrameKit.get_unique_column_name(5, [5])


def test_list_methods_are_reached_through_the_class_at_call_time(monkeypatch):
    # a vocabulary widened on the class is seen by the methods that expand groups
    monkeypatch.setattr(FrameKit, "NumericDataTypes", staticmethod(lambda: ["bool"]))
    monkeypatch.setattr(FrameKit, "FloatDataTypes", staticmethod(lambda: ["f"]))
    monkeypatch.setattr(FrameKit, "IntDataTypes", staticmethod(lambda: ["i"]))
    assert [FrameKit.get_basic_types(w) for w in ("numeric", "float", "int")] == [["bool"], ["f"], ["i"]]
    assert FrameKit.all_feats_numeric(pd.DataFrame({"a": [True]})) is True
