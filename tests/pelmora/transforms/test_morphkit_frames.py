"""morphkit: the module frame, its own FrameKit, data-type words, column
descriptions and DatasetS."""
import inspect
import random
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from vexlo_libs.pelmora.transforms import fitshim, mathbits, morphkit as K
from vexlo_libs.utils import arraykit, colchecks, framekit

INTS = ["intc", "intp", "int_", "uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64",
        "short", "long", "longlong"]
FLOATS = ["float16", "float32", "float64"]


# ---------------------------------------------------------------- module frame

def test_module_constants_and_imports():
    assert (K.JSON_FUNCTION_NAME_TOKEN, K.JSON_PARAMETER_TOKEN, K.JSON_TYPE_TOKEN, K.JSON_TYPE_FEATURE_VALUE,
            K.JSON_TYPE_FUNCTION_VALUE) == ("functionName", "parameter", "type", "feature", "function")
    assert K.FC is colchecks and K.MathOps is mathbits and K.PelmoraTransformer is fitshim.PelmoraTransformer
    assert K.pd is pd and K.np is np and K.random is random
    from abc import ABC, abstractmethod
    from sklearn.decomposition import PCA
    from sklearn.preprocessing import KBinsDiscretizer
    assert K.ABC is ABC and K.abstractmethod is abstractmethod and K.PCA is PCA
    assert K.KBinsDiscretizer is KBinsDiscretizer
    for name in ("uuid", "SelectKBest", "f_classif", "f_regression", "operator", "OneHotEncoder", "StandardScaler",
                 "MinMaxScaler", "FastICA", "Nystroem", "FeatureAgglomeration", "inspect", "multiprocessing", "copy"):
        assert hasattr(K, name), name


def test_definitions_come_in_the_module_order():
    order = [n for n, v in vars(K).items() if inspect.isclass(v) or inspect.isfunction(v)]
    ours = [n for n in order if getattr(K, n).__module__ == K.__name__]
    expected = ["resolve_basic_datatypes", "AbstractCandidatesSpaceDescriptor", "SingletonCandidateSpaceDescriptor",
                "CandidatesSpaceDescriptor", "DatasetS", "MakeDFReady", "Tproxy", "TNoOp",
                "DropTransform", "PreprocessDF"]
    # FrameKit keeps the place of the imported name it rebinds
    assert [n for n in ours if n in expected] == expected and ours[0] == "FrameKit"
    for name in expected + ["FrameKit"]:
        assert getattr(K, name).__qualname__ == name


def test_classes_and_their_bases():
    P = K.PelmoraTransformer
    for name in ("PreprocessDF", "DropTransform", "TNoOp", "Tproxy"):
        assert getattr(K, name).__bases__ == (P,)
    for name in ("DatasetS", "MakeDFReady", "FrameKit"):
        assert getattr(K, name).__bases__ == (object,)
    assert not isinstance(K.MakeDFReady(), P)
    assert not hasattr(K.MakeDFReady, "get_params") and not hasattr(K.MakeDFReady, "fit_transform")


def test_loading_morphkit_loads_its_neighbours_but_not_morphplus():
    code = ("import sys; import vexlo_libs.pelmora.transforms.morphkit; "
            "print(sorted(m for m in sys.modules if m.startswith('vexlo_libs.')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    loaded = eval(out)
    for name in ("fitshim", "mathbits", "morphkit"):
        assert f"vexlo_libs.pelmora.transforms.{name}" in loaded
    assert "vexlo_libs.utils.colchecks" in loaded and "vexlo_libs.utils.framekit" in loaded
    assert "vexlo_libs.pelmora.transforms.morphplus" not in loaded
    assert "vexlo_libs.utils.arraykit" not in loaded


# ---------------------------------------------------------------- FrameKit

def test_framekit_is_the_module_own_class():
    assert K.FrameKit is not framekit.FrameKit
    assert hasattr(K.FrameKit, "get_json_for_name") and not hasattr(framekit.FrameKit, "get_json_for_name")
    assert [n for n in vars(K.FrameKit) if not n.startswith("__")] == [
        "NumericDataTypes", "IntDataTypes", "FloatDataTypes", "get_basic_types", "replace_nan_and_inf",
        "all_feats_numeric", "get_unique_column_name", "get_json_for_name", "build_json_objects"]
    assert all(isinstance(v, staticmethod) for n, v in vars(K.FrameKit).items() if not n.startswith("__"))
    assert K.FrameKit.NumericDataTypes() == INTS + FLOATS
    assert K.FrameKit.IntDataTypes() == INTS and K.FrameKit.FloatDataTypes() == FLOATS
    assert K.FrameKit.NumericDataTypes() is not K.FrameKit.NumericDataTypes()


@pytest.mark.parametrize("cat, expected", [
    ("numeric", INTS + FLOATS), ("float", FLOATS), ("int", INTS), ("integer", INTS),
    ("int64", ["int64"]), (None, [None]),
])
def test_get_basic_types(cat, expected):
    assert K.FrameKit.get_basic_types(cat) == expected


def test_get_basic_types_reads_the_lists_through_this_module(monkeypatch):
    monkeypatch.setattr(K.FrameKit, "IntDataTypes", staticmethod(lambda: ["mine"]))
    assert K.FrameKit.get_basic_types("int") == ["mine"]
    assert K.resolve_basic_datatypes(["integer", "x"]) == ["mine", "x"]
    assert framekit.FrameKit.get_basic_types("int") == INTS


@pytest.mark.parametrize("words, expected", [
    (["numeric", "int64"], INTS + FLOATS + ["int64"]),
    (["float", "int"], FLOATS + INTS),
    ([], []),
    (("bool",), ["bool"]),
])
def test_resolve_basic_datatypes(words, expected):
    assert K.resolve_basic_datatypes(words) == expected
    assert K.resolve_basic_datatypes(datatypes=words) == expected


def test_resolve_basic_datatypes_refuses_a_non_iterable():
    with pytest.raises(TypeError):
        K.resolve_basic_datatypes(5)


def test_get_unique_column_name():
    assert K.FrameKit.get_unique_column_name("a", ["b"]) == "a"
    random.seed(3)
    name = K.FrameKit.get_unique_column_name("a", ["a", "a-1", "a-2"])
    assert name.startswith("a-") and name not in ("a", "a-1", "a-2")
    with pytest.raises(TypeError):
        K.FrameKit.get_unique_column_name("a", None)


# ---------------------------------------------------------------- NaN and infinities

@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.float16, ">f8"])
def test_replace_nan_and_inf_in_place(dtype):
    col = np.array([1.0, np.nan, np.inf, -np.inf, 2.5], dtype=dtype)
    assert K.FrameKit.replace_nan_and_inf(col) is col
    assert col.tolist() == [1.0, 0.0, 0.0, 0.0, 2.5] and col.dtype == np.dtype(dtype)


def test_replace_nan_and_inf_on_views_and_other_kinds():
    X = np.array([[1.0, np.nan], [np.inf, 2.0], [3.0, -np.inf]])
    K.FrameKit.replace_nan_and_inf(X[:, 0])                 # a strided column view writes through
    assert X[:, 0].tolist() == [1.0, 0.0, 3.0] and np.isnan(X[0, 1])
    K.FrameKit.replace_nan_and_inf(X.T)                     # Fortran-ordered, two dimensions
    assert np.isfinite(X).all()
    ints = np.array([1, 2], dtype=np.int64)
    assert K.FrameKit.replace_nan_and_inf(ints) is ints and ints.tolist() == [1, 2]
    s = pd.Series([np.nan, 1.0])
    assert K.FrameKit.replace_nan_and_inf(s) is s and s.tolist() == [0.0, 1.0]
    frozen = np.array([1.0, np.nan])
    frozen.flags.writeable = False
    with pytest.raises(ValueError):
        K.FrameKit.replace_nan_and_inf(frozen)
    clean = np.array([1.0, 2.0])
    clean.flags.writeable = False
    assert K.FrameKit.replace_nan_and_inf(clean) is clean
    text = np.array(["a", "b"], dtype=object)
    with pytest.raises(TypeError):
        K.FrameKit.replace_nan_and_inf(text)
    assert text.tolist() == ["a", "b"]


@settings(max_examples=60, deadline=None)
@given(st.lists(st.floats(allow_nan=True, allow_infinity=True, width=32), max_size=40),
       st.sampled_from([np.float64, np.float32]), st.integers(1, 3))
def test_replace_nan_and_inf_agrees_with_numpy_masks(values, dtype, step):
    base = np.array(values, dtype=dtype)
    col = base[::step]
    expected = col.copy()
    expected[np.isnan(expected)] = 0
    expected[np.isinf(expected)] = 0
    got = K.FrameKit.replace_nan_and_inf(col)
    assert got is col and np.array_equal(col, expected)


# ---------------------------------------------------------------- numeric columns

@pytest.mark.parametrize("array, expected", [
    (np.ones((2, 3)), True), (np.ones((2, 3), dtype=np.int32), True), (np.ones((2, 2), dtype=np.uint8), True),
    (np.ones((2, 2), dtype=bool), False), (np.ones((2, 2), dtype=object), False),
    (np.array([["a"]]), False), (np.ones((2, 2), dtype=np.complex128), False),
    (np.empty((5, 0), dtype=object), True),
])
def test_all_feats_numeric(array, expected):
    assert K.FrameKit.all_feats_numeric(array) is expected


def test_all_feats_numeric_failures(capsys):
    with pytest.raises(IndexError):
        K.FrameKit.all_feats_numeric(np.ones(3))
    assert capsys.readouterr().out == ""
    with pytest.raises(Exception):
        K.FrameKit.all_feats_numeric(pd.DataFrame({"a": [1]}))


# ---------------------------------------------------------------- column descriptions

def test_feature_records():
    record = K.FrameKit.get_json_for_name("age")
    assert record == {"featureName": "age", "type": "feature"} and list(record) == ["featureName", "type"]
    assert K.FrameKit.get_json_for_name(7) == {"featureName": "7", "type": "feature"}
    assert K.FrameKit.get_json_for_name(7) is not K.FrameKit.get_json_for_name(7)


def test_feature_records_read_the_tokens_at_call_time(monkeypatch):
    monkeypatch.setattr(K, "JSON_TYPE_TOKEN", "kind")
    monkeypatch.setattr(K, "JSON_TYPE_FEATURE_VALUE", "input")
    assert K.FrameKit.get_json_for_name("a") == {"featureName": "a", "kind": "input"}


def test_build_json_objects():
    r = {"functionName": "f", "type": "function", "parameter": []}
    got = K.FrameKit.build_json_objects(["a", "b"], {"a": r})
    assert got[0] is r and got[1] == {"featureName": "b", "type": "feature"}
    assert K.FrameKit.build_json_objects([], {}) == []
    asked = []

    class Mapping(dict):
        def get(self, key, default):
            asked.append((key, default))
            return super().get(key, default)

    K.FrameKit.build_json_objects(["a"], Mapping(a=r))
    assert asked == [("a", {"featureName": "a", "type": "feature"})]  # the record is built for every name
    with pytest.raises(AttributeError):
        K.FrameKit.build_json_objects(["a"], None)


# ---------------------------------------------------------------- DatasetS

def test_dataset_holder_is_its_own_class_that_behaves_as_arraykit_s():
    assert K.DatasetS is not arraykit.DatasetS
    df = pd.DataFrame({"a": [1.0, np.e]})
    holder = K.DatasetS(df)
    assert holder.df is df
    holder.AddNewColumns(np.log)
    assert list(holder.df.columns) == ["a", "loga"] and list(df.columns) == ["a"]
    assert holder.df["loga"].tolist() == pytest.approx([0.0, 1.0])
    with pytest.raises(AttributeError):
        K.DatasetS(np.ones(3)).AddNewColumns(np.log)


def test_dataset_holder_with_a_withcolumn_frame():
    class SparkLike:
        def __init__(self, cols):
            self.cols, self.columns = cols, list(cols)

        def __getitem__(self, label):
            return self.cols[label]

        def withColumn(self, name, values):
            return SparkLike({**self.cols, name: values})

    holder = K.DatasetS(dataframe=SparkLike({"a": 1, "b": 2}))
    holder.AddNewColumns(lambda col: col * 10)
    assert holder.df.cols == {"a": 1, "b": 2, "loga": 10, "logb": 20}


@pytest.mark.parametrize("y, expected", [
    (np.arange(1000) % 3, "classification"),
    (np.arange(1000) * 0.5, "regression"),
])
def test_get_target_type(y, expected):
    assert K.DatasetS.GetTargetType(y) == expected == arraykit.DatasetS.GetTargetType(y)
    assert K.DatasetS(None).GetTargetType(y=y) == expected
