"""morphkit: the function transforms TA1 and TA2, the estimator transforms TB1
and TB2, the catalogue TransformBase.GetTransformObj and the name lists."""
import builtins
import inspect
import multiprocessing
import multiprocessing.dummy
import multiprocessing.pool
import os
import pickle
import random
import textwrap
import time
import re
import signal
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from concurrent.futures.process import BrokenProcessPool
from hypothesis import given, settings, strategies as st
from sklearn.base import clone
from sklearn.preprocessing import MinMaxScaler, OneHotEncoder, StandardScaler

from vexlo_libs.pelmora.transforms import morphkit as K
from vexlo_libs.utils import colchecks as FC

from helpers import (CHILD_PREAMBLE, HANG, START_METHODS, UUID, RecordingFeatureGraph, alive, cpu_seconds, end_group,
                     ended_in_time, linux_only, lines, outputs_of, patient, pool_leftovers, remove_segments_of,
                     start_python)

class FeatureGraph(RecordingFeatureGraph):
    """The feature graph with its multiprocessing switch."""

    def __init__(self, cap=None, multiprocessing=False):
        super().__init__(cap)
        self.multiprocessing = multiprocessing


@pytest.fixture(autouse=True)
def quiet_estimators():
    # Convergence and small-sample warnings of the wrapped estimators are theirs.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def mixed_frame(rows=60, seed=7):
    """Integer, float, epoch, distance and coordinate columns, as a driver holds them."""
    rng = np.random.default_rng(seed)
    start = 1_600_000_000 + 3600 * np.arange(rows, dtype=np.int64)
    return pd.DataFrame({
        "a": rng.uniform(1, 10, rows),
        "b": rng.normal(0, 3, rows),
        "k": rng.integers(1, 5, rows).astype(np.int64),
        "start_time": start,
        "end_time": start + rng.integers(60, 7200, rows),
        "trip_distance": rng.uniform(0.5, 30, rows),
        "pickup_lat": rng.uniform(40, 41, rows),
        "pickup_long": rng.uniform(-74, -73, rows),
        "drop_lat": rng.uniform(40, 41, rows),
        "drop_long": rng.uniform(-74, -73, rows),
    })


@pytest.fixture
def frame():
    df = mixed_frame()
    return df, df.to_numpy(), list(df.columns), list(df.dtypes)


def numeric3():
    X = np.array([[1.0, 2.0, 3.5], [4.0, 0.5, 6.0], [7.0, 8.0, 9.25], [2.5, 3.0, 1.0]])
    return X, ["a", "b", "c"], [X.dtype] * 3


# ---------------------------------------------------------------- name lists

LISTS = {
    "GetAllTransformNames": 31,
    "GetAllUnaryTransformNames": 13,
    "GetAllBinaryTransformNames": 11,
    "GetCommutativeTransformNames": 4,
}


@pytest.mark.parametrize("method,count", LISTS.items())
def test_name_lists_are_new_lists_of_catalogue_names(method, count):
    first = getattr(K.TransformBase, method)()
    first.append("extra")
    second = getattr(K.TransformBase(), method)()
    assert len(second) == count and len(set(second)) == count
    kinds = dict(CATALOGUE)
    for name in second:
        assert type(K.TransformBase.GetTransformObj(name)).__name__ == kinds[name]
    with pytest.raises(TypeError):
        getattr(K.TransformBase, method)("x")


def test_name_lists_content():
    general = K.TransformBase.GetAllTransformNames()
    assert general[:3] == ["sqrt", "log", "round"] and general[-1] == "isoforestanomaly"
    assert not {"exp", "tanh", "min", "onehot", "dtextr", "pair", "ica", "speed", "distance", "m_distance"} & set(general)
    assert K.TransformBase.GetCommutativeTransformNames() == ["product", "min", "max", "sum"]
    assert K.TransformBase.GetAllUnaryTransformNames()[-2:] == ["freq", "dtextr"]
    assert K.TransformBase.GetAllBinaryTransformNames()[:3] == ["product", "min", "max"]


@pytest.mark.parametrize("names,expected", [
    ([], []),
    (["sqrt", "sqrt", "log"], ["sqrt", "log"]),
    (["exp", "pair", "min"], []),
    (["nope", "also not", "sqrt"], ["sqrt"]),
    (["SQRT"], []),
    ("sqrt", []),
    ([1, None, 2.5, "pca"], ["pca"]),
    (iter(["cube", "cube"]), ["cube"]),
])
def test_validated_transform_names(names, expected):
    assert K.TransformBase.ValidatedTransformNames(names) == expected
    assert K.TransformBase.ValidatedTransformNames(list_names=["log"]) == ["log"]


@pytest.mark.parametrize("names", [[["sqrt"]], [{"a": 1}], 5, None])
def test_validated_transform_names_refuses_unhashable_or_uniterable(names):
    with pytest.raises(TypeError):
        K.TransformBase.ValidatedTransformNames(names)


# ---------------------------------------------------------------- catalogue

CATALOGUE = [
    ("sqrt", "TA1"), ("log", "TA1"), ("exp", "TA1"), ("round", "TA1"), ("square", "TA1"), ("cube", "TA1"),
    ("cbrt", "TA1"), ("tanh", "TA1"), ("sin", "TA1"), ("cos", "TA1"), ("tan", "TA1"), ("abs", "TA1"),
    ("sigmoid", "TA1"), ("freq", "TB1"), ("product", "TA2"), ("sum", "TA2"), ("diff", "TA2"), ("min", "TA2"),
    ("max", "TA2"), ("divide", "TA2"), ("onehot", "TB1"), ("stdscaler", "TB1"), ("minmaxscaler", "TB1"),
    ("dtextr", "TA1"), ("pair", "TGen"), ("pca", "TAM"), ("ica", "TAM"), ("nystroem", "TAM"),
    ("featureagglomeration", "TAM"), ("groupbymean", "TGen"), ("groupbystd", "TGen"), ("groupbymin", "TGen"),
    ("groupbymax", "TGen"), ("groupbymedian", "TGen"), ("nxor", "TGen"), ("binning", "TGen"),
    ("clusterdbscan", "TAM"), ("isoforestanomaly", "TAM"), ("speed", "TGen"), ("distance", "TGen"),
    ("m_distance", "TGen"),
]


@pytest.mark.parametrize("name,kind", CATALOGUE)
def test_every_catalogue_name_builds_fits_and_transforms(name, kind, frame):
    df, X, names, dtypes = frame
    graph = FeatureGraph()
    t = K.TransformBase.GetTransformObj(name, graph, True)
    assert type(t) is getattr(K, kind) and t.name == name
    assert t.tgraph is graph and t.apply_all is True
    assert t.fit(X, None, names, dtypes, None) is t
    out = t.transform(X)
    new = len(t.new_column_names_)
    assert out.shape == (len(df), X.shape[1] + new)
    assert len(t.new_column_dtypes_) == len(t.new_column_as_json_objects_) == new
    assert np.isfinite(out[:, X.shape[1]:].astype(float)).all()
    assert len(set(t.new_column_names_) | set(names)) == new + len(names)
    again = t.transform(X, return_new_cols_only=True)
    assert again.shape == (len(df), new)


# The columns each name makes on the mixed frame, where this module decides them.
MADE = {
    "sqrt": ["sqrt(a)", "sqrt(start_time)", "sqrt(end_time)", "sqrt(trip_distance)", "sqrt(pickup_lat)",
             "sqrt(drop_lat)"],
    "tanh": ["tanh(a)", "tanh(b)", "tanh(trip_distance)", "tanh(pickup_lat)", "tanh(pickup_long)", "tanh(drop_lat)",
             "tanh(drop_long)"],
    "freq": ["freq(k)"],
    "onehot": ["onehot_0(k)", "onehot_1(k)", "onehot_2(k)", "onehot_3(k)"],
    "dtextr": [f"dtextr_{j}(start_time)" for j in range(6)] + [f"dtextr_{j}(end_time)" for j in range(6)],
    # integer columns reach the predicates as integers, so the epoch columns qualify
    "speed": ["speed(trip_distance___start_time___end_time___)", "speed(trip_distance___end_time___start_time___)"],
}


@pytest.mark.parametrize("name", list(MADE))
def test_catalogue_columns_on_the_mixed_frame(name, frame):
    df, X, names, dtypes = frame
    t = K.TransformBase.GetTransformObj(name, FeatureGraph())
    t.fit(X, None, names, dtypes)
    t.transform(X)
    assert t.new_column_names_ == MADE[name]


@pytest.mark.parametrize("missing", [False, True])
@pytest.mark.parametrize("name", [name for name, kind in CATALOGUE if kind != "TAM"])
def test_object_array_of_a_mixed_frame_gives_the_numeric_frames_columns(name, missing, frame):
    # Text beside the numbers makes df.to_numpy() an object array; every
    # column admitted by its declared numeric dtype reaches the function as
    # that dtype (missing cells of a float column as NaN), so the new columns
    # are those of the numbers alone.
    df, X, names, dtypes = frame
    if missing:
        df = df.copy()
        df.loc[::7, "a"] = np.nan
        df.loc[3::5, "trip_distance"] = np.nan
        X = df.to_numpy()
    mixed = df.assign(w="text")
    M, mixed_names, mixed_dtypes = mixed.to_numpy(), list(mixed.columns), list(mixed.dtypes)
    expected, got = K.TransformBase.GetTransformObj(name), K.TransformBase.GetTransformObj(name)
    try:
        want = expected.fit(X, None, names, dtypes).transform(X, return_new_cols_only=True)
    except ValueError as refused:  # an estimator that takes no NaN refuses the numbers alone too
        with pytest.raises(ValueError, match=re.escape(str(refused)[:40])):
            got.fit(M, None, mixed_names, mixed_dtypes).transform(M)
        return
    got.fit(M, None, mixed_names, mixed_dtypes)
    assert np.array_equal(got.transform(M, return_new_cols_only=True), want)
    assert got.new_column_names_ == expected.new_column_names_
    assert got.new_column_dtypes_ == expected.new_column_dtypes_


def test_object_array_columns_reach_the_pool_converted(frame):
    df, X, names, dtypes = frame
    mixed = df.assign(w="text")
    M = mixed.to_numpy()
    t = K.TransformBase.GetTransformObj("sqrt", FeatureGraph(multiprocessing=True))
    t.fit(M, None, list(mixed.columns), list(mixed.dtypes))
    assert np.array_equal(t.transform(M, n_jobs=2, return_new_cols_only=True),
                          K.TransformBase.GetTransformObj("sqrt").fit(X, None, names, dtypes).transform(
                              X, return_new_cols_only=True))


def test_dtextr_gives_the_six_calendar_fields_of_epoch_columns(frame):
    df, X, names, dtypes = frame
    t = K.TransformBase.GetTransformObj("dtextr")
    t.fit(X, None, names, dtypes)
    new = t.transform(X, return_new_cols_only=True)
    when = pd.to_datetime(df["start_time"])
    assert new[:, 0].tolist() == when.dt.day.tolist()
    assert new[:, 2].tolist() == when.dt.month.tolist() and new[:, 3].tolist() == when.dt.year.tolist()
    rec = t.new_column_as_json_objects_[5]
    assert rec == {"functionName": "dtextr_5", "type": "function",
                   "parameter": [{"featureName": "start_time", "type": "feature"}]}


def test_pair_hashes_two_integer_columns(frame):
    df, X, names, dtypes = frame
    df2 = df.assign(j=(df["k"] * 3) % 5 + 1)
    X2, names2, dtypes2 = df2.to_numpy(), list(df2.columns), list(df2.dtypes)
    t = K.TransformBase.GetTransformObj("pair")
    assert t.transform_type == "A" and t.arg_count == 2
    t.fit(X2, None, names2, dtypes2)
    new = t.transform(X2, return_new_cols_only=True)
    assert new.shape[1] >= 1 and len(set(new[:, 0])) > 1


def test_catalogue_entries_details():
    graph = FeatureGraph()
    sqrt = K.TransformBase.GetTransformObj("sqrt", graph, False)
    assert sqrt.fun is np.sqrt and sqrt.datatypes == ["numeric"]
    assert sqrt.feat_constraints == [FC.is_non_negative, FC.is_not_categorical]
    assert sqrt.tgraph is graph and sqrt.apply_all is False
    assert K.TransformBase.GetTransformObj("cube").fun is K.MathOps.cube
    onehot = K.TransformBase.GetTransformObj("onehot")
    assert onehot.tans_class is OneHotEncoder and onehot.feat_constraints == [FC.is_categorical, FC.is_positive]
    product = K.TransformBase.GetTransformObj("product")
    assert product.fun is np.multiply and product.datatypes1 == product.datatypes2 == ["numeric"]
    assert product.feat_constraints1 == product.feat_constraints2 == [FC.is_not_categorical]
    assert product.feat_constraints1 is not product.feat_constraints2
    a, b = K.TransformBase.GetTransformObj("sqrt"), K.TransformBase.GetTransformObj("sqrt")
    assert a.feat_constraints is not b.feat_constraints and a.uid != b.uid


def test_catalogue_estimator_entries():
    from vexlo_libs.pelmora.transforms import morphplus as P
    one, two = K.TransformBase.GetTransformObj("pca"), K.TransformBase.GetTransformObj("pca")
    assert one.tans_class is not two.tans_class
    assert K.TransformBase.GetTransformObj("clusterdbscan").tans_class is P.ClusterDBSCAN
    binning = K.TransformBase.GetTransformObj("binning")
    assert binning.transform_type == "B" and binning.arg_count == 1
    assert binning.fun.get_params()["n_bins"] == 10 and binning.fun.get_params()["encode"] == "ordinal"
    assert K.TransformBase.GetTransformObj("nystroem").tans_class.n_components == 10
    assert K.TransformBase.GetTransformObj("groupbymin").fun is P.GroupByMin
    assert K.TransformBase.GetTransformObj("groupbymax").fun is P.GroupByMax


@pytest.mark.parametrize("name", ["Sqrt", "SQRT", "sqrt ", "", "nothing", 5, None])
def test_catalogue_unknown_names_give_none(name):
    assert K.TransformBase.GetTransformObj(name) is None


def test_catalogue_signature_and_errors():
    sig = inspect.signature(K.TransformBase.GetTransformObj)
    assert list(sig.parameters) == ["trName", "tgraph", "apply_all"]
    assert K.TransformBase.GetTransformObj(trName="log", apply_all=False).apply_all is False
    with pytest.raises(TypeError):
        K.TransformBase.GetTransformObj()
    with pytest.raises(TypeError):
        K.TransformBase.GetTransformObj("log", None, True, 4)


def test_catalogue_fails_with_the_import_error_when_morphplus_cannot_load(monkeypatch):
    monkeypatch.setitem(sys.modules, "vexlo_libs.pelmora.transforms.morphplus", None)
    for name in ["sqrt", "no such name"]:
        with pytest.raises(ImportError):
            K.TransformBase.GetTransformObj(name)


# ---------------------------------------------------------------- TA1

def test_ta1_identity_and_params():
    t = K.TA1(np.sqrt)
    assert t.name == "sqrt" and t.feat_constraints == [] and t.long_name == t.uid
    assert re.fullmatch("TA1-sqrt_" + UUID, t.uid)
    assert list(t.get_params()) == ["fun", "name", "datatypes", "feat_constraints", "tgraph", "apply_all",
                                    "col_names", "col_dtypes", "col_as_json_objects"]
    assert [m for m in K.TA1.__dict__ if not m.startswith("_") or m == "__init__"] == [
        "__init__", "transform", "get_candidates_space_descriptor", "get_candidates", "namestr", "fit",
        "all_fc_satisifed", "exec_tr"]


def test_ta1_generates_named_described_columns():
    X, names, dtypes = numeric3()
    X = np.column_stack([X, np.array([1, 2, 3, 4])])
    t = K.TA1(np.square, "sq", ["float"], None)
    descriptions = [{"featureName": n, "type": "feature"} for n in names] + [{"featureName": "n", "type": "feature"}]
    assert t.fit(X, None, names + ["n"], dtypes + [np.dtype("int64")], descriptions) is t
    assert t.colids_ == [0, 1, 2]
    out = t.transform(X)
    assert out.shape == (4, 7) and np.array_equal(out[:, 4:], X[:, :3] ** 2)
    assert t.new_column_names_ == ["sq(a)", "sq(b)", "sq(c)"]
    assert t.new_column_dtypes_ == [np.dtype("float64")] * 3
    assert t.new_column_as_json_objects_[1] == {"functionName": "sq", "type": "function",
                                                "parameter": [descriptions[1]]}
    assert t.new_column_as_json_objects_[1]["parameter"][0] is descriptions[1]
    assert t.col_names == names + ["n"] and t.get_params()["col_names"] == names + ["n"]


@pytest.mark.parametrize("answer,kept", [
    (False, False), (np.False_, False), (None, False), (0, False), ([], False),
    (True, True), (np.True_, True), (1, True),
])
def test_ta1_any_false_predicate_answer_rejects(answer, kept):
    def odd(col):
        return answer
    X, names, dtypes = numeric3()
    t = K.TA1(np.abs, "abs", ["numeric"], [odd]).fit(X, None, names, dtypes)
    assert t.colids_ == ([0, 1, 2] if kept else [])


def test_ta1_predicates_get_a_named_series_in_the_declared_dtype(frame):
    seen = []

    def look(col):
        seen.append((type(col).__name__, col.name, str(col.dtype)))
        return True
    df, X, names, dtypes = frame
    K.TA1(np.abs, None, ["int64"], [look]).fit(X, None, names, dtypes)
    assert sorted(set(seen)) == [("Series", "end_time", "int64"), ("Series", "k", "int64"),
                                 ("Series", "start_time", "int64")]


def test_ta1_negative_columns_never_reach_sqrt_and_log():
    X = np.array([[1.0, -1.0, 0.0], [2.0, 3.0, 5.0], [3.5, 4.0, 6.0]] * 30)
    X[:, 0] += np.arange(90)
    X[:, 1] += np.arange(90)
    X[:, 2] += np.arange(90)
    names, dtypes = ["p", "neg", "zero"], [X.dtype] * 3
    for name, kept in [("sqrt", [0, 2]), ("log", [0])]:
        t = K.TransformBase.GetTransformObj(name).fit(X, None, names, dtypes)
        assert t.colids_ == kept


def test_ta1_feature_graph_cache():
    calls = []

    def positive(col):
        calls.append(col.name)
        return bool((col > 0).all())
    X, names, dtypes = numeric3()
    graph = FeatureGraph()
    graph.cache[("positive", "b")] = False
    t = K.TA1(np.log, "log", ["numeric"], [positive], graph).fit(X, None, names, dtypes)
    assert t.colids_ == [0, 2]
    assert sorted(set(calls)) == ["a", "c"] and calls.count("a") == 1
    assert graph.cache == {("positive", "a"): True, ("positive", "b"): False, ("positive", "c"): True}


def test_ta1_dtype_test_runs_no_predicate_and_reports_bad_dtype_entries(capsys):
    calls = []
    X, names, dtypes = numeric3()
    K.TA1(np.abs, "abs", ["int"], [lambda c: calls.append(1) or True]).fit(X, None, names, dtypes)
    assert calls == []
    with pytest.raises(IndexError):
        K.TA1(np.abs, "abs", ["float"]).fit(X, None, names, dtypes[:2])
    out = capsys.readouterr().out
    assert out.startswith("3\n") and "9.25" in out


def test_ta1_cap_draws_that_many_columns():
    X = np.random.default_rng(0).normal(size=(20, 5))
    names, dtypes = list("abcde"), [X.dtype] * 5
    for cap, count in [(2, 2), (5, 5), (9, 5), (True, 5), (2.0, 5), (0, 0)]:
        t = K.TA1(np.abs, "abs", ["float"], None, FeatureGraph(cap)).fit(X, None, names, dtypes)
        assert len(t.colids_) == count and t.colids_ == sorted(t.colids_)
        assert all(type(c) is int for c in t.colids_)
        t.transform(X)
        assert len(t.new_column_names_) == count


def test_ta1_no_admissible_column():
    X, names, dtypes = numeric3()
    t = K.TA1(np.abs, "abs", ["int"]).fit(X, None, names, dtypes)
    assert t.transform(X) is X
    only = t.transform(X, return_new_cols_only=True)
    assert only.shape == (4, 0) and only.dtype == np.float32
    assert t.new_column_names_ == [] == t.new_column_dtypes_ == t.new_column_as_json_objects_


def test_ta1_apply_all_false(capsys):
    X, names, dtypes = numeric3()
    t = K.TA1(np.abs, "abs", ["int"], [lambda c: False], apply_all=False)
    assert t.fit(X[:, [1]], None, ["b"], [np.dtype("float64")]).colids_ == [0]
    assert t.transform(X[:, [1]]).shape == (4, 2) and t.new_column_names_ == ["abs(b)"]
    assert t.fit(X, None, names, dtypes) is None and t.colids_ == [0]
    assert t.transform(X) is None and t.new_column_names_ == ["abs(b)"]
    assert lines(capsys) == ["More columns than 1 provided for apply_all in transform abs",
                             " More than admissible number of columns provided for transform with apply_all=False "
                             "for transform abs"]
    loose = K.TA1(np.abs, "abs", ["float"], apply_all=None)
    assert loose.fit(X, None, names, dtypes) is None
    loose.colids_ = [0]
    assert loose.transform(X).shape == (4, 4)


class Shaped:
    def __init__(self, columns):
        self.shape = (4, columns)


@pytest.mark.parametrize("columns,error,message", [
    (2 ** 70, OverflowError, "Python int too large to convert to C ssize_t"),
    (2.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("2", TypeError, "'str' object cannot be interpreted as an integer"),
])
def test_sizes_are_read_as_the_interpreter_reads_an_index(columns, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        K.TA1(np.abs, "abs", apply_all=False).fit(Shaped(columns), None, ["a"], [np.dtype(float)])


def test_ta1_names_are_unique_and_clearing_never_touches_the_input():
    X = np.array([[1.0, np.nan, 2.0], [np.inf, 4.0, -np.inf], [0.0, 5.0, 7.0]])
    keep = X.copy()
    t = K.TA1(lambda c: c, "f", ["float"], None).fit(X, None, ["a", "f(a)", "a"], [X.dtype] * 3)
    out = t.transform(X, return_new_cols_only=True)
    assert np.array_equal(X, keep, equal_nan=True)
    assert np.array_equal(out, np.nan_to_num(keep, nan=0, posinf=0, neginf=0))
    first, second, third = t.new_column_names_
    assert first == "f(a)-" + first[-1] or re.fullmatch(r"f\(a\)(-\d)+", first)
    assert second == "f(f(a))" and re.fullmatch(r"f\(a\)(-\d)+", third) and third != first


def test_ta1_exec_tr_returns_a_cleared_copy():
    X = np.array([[1.0, np.nan], [np.inf, 2.0]])
    t = K.TA1(lambda c: c, "same", ["float"])
    got = t.exec_tr(1, X)
    assert got.shape == (2, 1) and got[:, 0].tolist() == [0.0, 2.0]
    assert np.isnan(X[0, 1])


def test_ta1_requires_an_array():
    X, names, dtypes = numeric3()
    t = K.TA1(np.abs, "abs", ["float"]).fit(X, None, names, dtypes)
    with pytest.raises(AssertionError):
        t.transform(X.tolist())


def test_ta1_namestr():
    t = K.TA1(np.abs)
    value = [1]
    assert t.namestr(value, {"x": value, "y": [1], "z": value}) == ["x", "z"]


class ItemsAs:
    """A namespace whose items() gives the entries it is made with, as they are."""

    def __init__(self, *entries):
        self.entries = entries

    def items(self):
        return list(self.entries)


def namestr_in_python(obj, namespace):
    return [name for name, value in namespace.items() if value is obj]


@pytest.mark.parametrize("namespace", [ItemsAs(["x", 1], ("y", 2), ["z", 1]), ItemsAs(["x", 1, 2]), ItemsAs(["x"]),
                                       ItemsAs(5)])
def test_namestr_unpacks_items_as_the_interpreter_does(namespace):
    # Items that are no tuples: pairs of another kind, or the interpreter's
    # unpacking error, never an error of the interpreter's internals.
    t = K.TA1(np.abs)
    try:
        expected = namestr_in_python(1, namespace)
    except Exception as error:
        with pytest.raises(type(error), match=re.escape(str(error))):
            t.namestr(1, namespace)
    else:
        assert t.namestr(1, namespace) == expected


# ---------------------------------------------------------------- TA2

@pytest.mark.parametrize("name,fun,pairs", [
    ("diff", np.subtract, [(0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1)]),
    ("product", np.multiply, [(0, 1), (0, 2), (1, 2)]),
    (None, np.multiply, [(0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1)]),
])
def test_ta2_pairs_names_and_values(name, fun, pairs):
    X, names, dtypes = numeric3()
    t = K.TA2(fun, name, ["numeric"], None, ["numeric"], None)
    assert re.fullmatch(f"TA2-{name}_" + UUID, t.uid)
    t.fit(X, None, names, dtypes)
    assert t.colid_pairs_ == pairs
    assert t.datatypes1 == K.FrameKit.NumericDataTypes() == t.get_params()["datatypes1"]
    out = t.transform(X, return_new_cols_only=True)
    label = t.name
    assert t.new_column_names_ == [f"{label}({names[a]}__{names[b]})" for a, b in pairs]
    for j, (a, b) in enumerate(pairs):
        assert np.array_equal(out[:, j], fun(X[:, a], X[:, b]))
    rec = t.new_column_as_json_objects_[0]
    assert rec["functionName"] == label and [p["featureName"] for p in rec["parameter"]] == ["a", "b"]
    t.fit(X, None)
    assert t.colid_pairs_ == pairs


def test_ta2_divide_by_zero_becomes_zero_and_second_only_columns():
    X = np.array([[1.0, 0.0, 1], [0.0, 0.0, 2], [3.0, 2.0, 3]])
    t = K.TA2(np.true_divide, "divide", ["float"], None, ["numeric"], None)
    t.fit(X, None, ["a", "b", "n"], [np.dtype("float64")] * 2 + [np.dtype("int64")])
    assert t.colid_pairs_ == [(0, 1), (0, 2), (1, 0), (1, 2)]
    out = t.transform(X, return_new_cols_only=True)
    assert out[:, 0].tolist() == [0.0, 0.0, 1.5]


def test_ta2_cap_and_no_pairs():
    X = np.random.default_rng(1).normal(size=(30, 5))
    names, dtypes = list("abcde"), [X.dtype] * 5
    for cap, count in [(10, 10), (20, 10), (10.0, 10), (0, 0)]:
        t = K.TA2(np.multiply, "product", ["float"], None, ["float"], None, FeatureGraph(cap))
        t.fit(X, None, names, dtypes)
        assert len(t.colid_pairs_) == count
        assert len(t.transform(X, return_new_cols_only=True)[0]) == count
    one = K.TA2(np.multiply, "product", ["float"], None, ["float"], None).fit(X[:, :1], None, ["a"], [X.dtype])
    assert one.colid_pairs_ == [] and one.transform(X[:, :1]).shape == (30, 1)


def test_ta2_reports_bad_dtype_entries(capsys):
    X, names, dtypes = numeric3()
    with pytest.raises(TypeError):
        K.TA2(np.add, "sum", ["float"], None, ["float"], None).fit(X, None, names, None)
    out = capsys.readouterr().out
    assert out.startswith("['a', 'b', 'c']\n")


# ---------------------------------------------------------------- column information missing

@pytest.mark.parametrize("name,info,which,printed", [
    ("sqrt", {}, "col_dtypes", "3\n"),                        # TA1 prints the column count and the column
    ("sqrt", {"col_dtypes": "dtypes"}, "col_names", ""),
    ("product", {}, "col_dtypes", "None\n"),                   # TA2 prints the names and the column
    ("stdscaler", {}, "col_dtypes", ""),
    ("pair", {}, "col_names", ""),
    ("groupbymean", {"col_names": "names"}, "col_dtypes", ""),
    ("pca", {}, "col_names", ""),                             # TAM fits, and needs the names for new columns
])
def test_missing_column_information_is_named(name, info, which, printed, capsys):
    X, names, dtypes = numeric3()
    given = {"names": names, "dtypes": dtypes}
    t = K.TransformBase.GetTransformObj(name)
    with pytest.raises(TypeError, match=f"^{which} is None: give the column"):
        t.fit(X, None, **{k: given[v] for k, v in info.items()})
        t.transform(X)
    assert capsys.readouterr().out.startswith(printed)


def test_missing_column_information_inside_a_pipeline():
    from sklearn.pipeline import Pipeline
    X, names, dtypes = numeric3()
    with pytest.raises(TypeError, match="col_dtypes is None"):
        Pipeline([("sqrt", K.TransformBase.GetTransformObj("sqrt"))]).fit(X)


# ---------------------------------------------------------------- TB1

class Doubler:
    def fit(self, X):
        return None

    def transform(self, X):
        return (pd.Series(X[:, 0]), pd.Series(2 * X[:, 0]))


class Empty:
    def fit(self, X):
        return self

    def transform(self, X):
        return np.empty((len(X), 0))


def test_tb1_names_after_the_estimator_class():
    t = K.TB1(StandardScaler, None, ["numeric"], None)
    assert t.name == "StandardScaler" and re.fullmatch("TB1-None_" + UUID, t.uid)
    assert K.TB1(StandardScaler(), None, ["numeric"], None).name == "StandardScaler"


@pytest.mark.parametrize("cls,names,width", [
    (StandardScaler, ["s(a)", "s(b)", "s(c)"], 1),
    (Doubler, ["s_0(a)", "s_1(a)", "s_0(b)", "s_1(b)", "s_0(c)", "s_1(c)"], 2),
    (Empty, [], 0),
])
def test_tb1_outputs(cls, names, width):
    X, cols, dtypes = numeric3()
    t = K.TB1(cls, "s", ["float"], None).fit(X, None, cols, dtypes)
    assert t.colids_ == [0, 1, 2] and len(t.tobjects_) == 3
    out = t.transform(X, return_new_cols_only=True)
    assert t.new_column_names_ == names and out.shape == (4, 3 * width)
    if cls is Doubler:
        assert isinstance(t.tobjects_[0], Doubler)
        assert np.array_equal(out[:, 1], 2 * X[:, 0])
        assert t.new_column_as_json_objects_[1]["functionName"] == "s_1"


@pytest.mark.parametrize("kind", [builtins.tuple, type("tuple", (list,), {})])
def test_tb1_output_named_tuple_is_read_as_a_sequence(kind):
    # The output's kind goes by its class's name: a list class called "tuple"
    # is read as the sequence it is, as a real tuple is.
    class Pair(Doubler):
        def transform(self, X):
            return kind([X[:, 0], 2 * X[:, 0]])

    X, cols, dtypes = numeric3()
    out = K.TB1(Pair, "s", ["float"], None).fit(X, None, cols, dtypes).transform(X, return_new_cols_only=True)
    assert out.tolist() == np.column_stack([X[:, 0], 2 * X[:, 0], X[:, 1], 2 * X[:, 1], X[:, 2], 2 * X[:, 2]]).tolist()


def test_tb1_onehot_and_single_category():
    X = np.array([[1], [2], [2], [3]], dtype=np.int64)
    t = K.TB1(OneHotEncoder, "onehot", ["int"], None).fit(X, None, ["k"], [X.dtype])
    out = t.transform(X, return_new_cols_only=True)
    assert t.new_column_names_ == ["onehot_0(k)", "onehot_1(k)", "onehot_2(k)"]
    assert out.tolist() == [[1, 0, 0], [0, 1, 0], [0, 1, 0], [0, 0, 1]]
    same = np.array([[4], [4]], dtype=np.int64)
    t = K.TB1(OneHotEncoder, "onehot", ["int"], None).fit(same, None, ["k"], [same.dtype])
    t.transform(same)
    assert t.new_column_names_ == ["onehot(k)"]


def test_tb1_apply_all_false_and_exec_tr(capsys):
    X, cols, dtypes = numeric3()
    t = K.TB1(MinMaxScaler, "mm", ["int"], [lambda c: False], apply_all=False)
    assert t.fit(X[:, [2]], None, ["c"], [X.dtype]).colids_ == [0]
    assert t.transform(X[:, [2]], return_new_cols_only=True)[:, 0].tolist() == pytest.approx(
        [(v - 1) / 8.25 for v in X[:, 2]])
    assert t.fit(X, None, cols, dtypes) is None and t.transform(X) is None
    assert len(lines(capsys)) == 2
    got = t.exec_tr(0, X[:, [2]])
    assert got.shape == (4, 1)


# ---------------------------------------------------------------- pool

def run(t, X, names, dtypes, **kw):
    t.fit(X, None, names, dtypes)
    out = t.transform(X, **kw)
    return out, t.new_column_names_, t.new_column_dtypes_, t.new_column_as_json_objects_


def without_random_suffix(result):
    out, names, dtypes, recs = result
    return out, [n for n in names], dtypes, recs


@pytest.mark.parametrize("name,switch", [("sqrt", True), ("divide", 1), ("stdscaler", "yes"), ("freq", True)])
def test_pool_gives_the_sequential_result(name, switch, frame):
    df, X, names, dtypes = frame
    seq = run(K.TransformBase.GetTransformObj(name, FeatureGraph()), X, names, dtypes)
    graph = FeatureGraph(multiprocessing=switch)
    par = run(K.TransformBase.GetTransformObj(name, graph), X, names, dtypes, n_jobs=2)
    assert np.array_equal(seq[0], par[0]) and seq[0].dtype == par[0].dtype
    assert seq[1:] == par[1:]


def test_ta1_uses_the_pool_only_for_true(monkeypatch, frame):
    df, X, names, dtypes = frame
    made = []

    class Watch:
        def Pool(self, *a, **kw):
            made.append(a)
            return multiprocessing.Pool(*a, **kw)
    monkeypatch.setattr(K, "multiprocessing", Watch())
    for switch, used in [(1, False), (True, True)]:
        made.clear()
        run(K.TransformBase.GetTransformObj("sqrt", FeatureGraph(multiprocessing=switch)), X, names, dtypes, n_jobs=2)
        assert bool(made) is used
    made.clear()
    run(K.TransformBase.GetTransformObj("sum", FeatureGraph(multiprocessing=1)), X, names, dtypes, n_jobs=2)
    assert made == [(2,)]


class LoggedPool(multiprocessing.pool.Pool):
    """A real pool of the given start method that logs how it is ended."""
    log = []
    method = "spawn"

    def __init__(self, processes, initializer, initargs):
        self.log.append(("start", processes))
        super().__init__(processes, initializer, initargs, context=multiprocessing.get_context(self.method))

    def close(self):
        self.log.append("close")
        super().close()

    def join(self):
        self.log.append("join")
        super().join()

    def terminate(self):
        self.log.append("terminate")
        super().terminate()


@pytest.fixture
def logged_pool(monkeypatch):
    class Context:
        Pool = LoggedPool
    monkeypatch.setattr(K, "multiprocessing", Context())
    monkeypatch.setattr(LoggedPool, "log", [])
    return LoggedPool


@pytest.mark.parametrize("name", ["log", "max", "onehot"])
def test_pool_ships_only_what_pickles_and_is_closed(name, logged_pool, frame):
    # Workers started afresh ("spawn") receive everything pickled: the work
    # at their start, their tasks, and send back their answers.
    df, X, names, dtypes = frame
    seq = run(K.TransformBase.GetTransformObj(name, FeatureGraph()), X, names, dtypes)
    par = run(K.TransformBase.GetTransformObj(name, FeatureGraph(multiprocessing=True)), X, names, dtypes, n_jobs=2)
    assert np.array_equal(seq[0], par[0]) and seq[1:] == par[1:]
    assert logged_pool.log == [("start", 2), "close", "join"]
    assert multiprocessing.active_children() == []


def failing(a, b):
    raise ValueError("no pair today")


def test_pool_errors_come_back_and_the_pool_ends(logged_pool, monkeypatch):
    X, names, dtypes = numeric3()
    t = K.TA2(failing, "bad", ["float"], None, ["float"], None, FeatureGraph(multiprocessing=True))
    t.fit(X, None, names, dtypes)
    monkeypatch.setattr(logged_pool, "method", "fork")  # `failing` lives in this test module
    with pytest.raises(ValueError, match="no pair today") as raised:
        t.transform(X, n_jobs=2)
    # The worker's traceback comes along, as the pool's own workers send it.
    assert "failing" in str(raised.value.__cause__)
    # Closed and joined, never terminated: the pool's terminate waits on its
    # queues' locks, which a worker that was killed may hold for ever.
    assert logged_pool.log == [("start", 2), "close", "join"]
    assert multiprocessing.active_children() == []
    assert not hasattr(t, "new_column_names_")


class InProcessPool:
    """A pool that runs its initializer in the calling process."""

    def __init__(self, processes, initializer, initargs):
        initializer(*initargs)


class InProcessContext:
    Pool = InProcessPool


@pytest.mark.parametrize("context", [InProcessContext(), multiprocessing.dummy], ids=["in process", "threads"])
def test_pool_workers_must_be_processes(context, monkeypatch):
    # Serving the call from the caller's own process would end it: refused,
    # whether the caller's own thread or a pool of threads would serve it.
    monkeypatch.setattr(K, "multiprocessing", context)
    X, names, dtypes = numeric3()
    t = K.TA2(np.add, "add", ["float"], None, ["float"], None, FeatureGraph(multiprocessing=True))
    t.fit(X, None, names, dtypes)
    with pytest.raises(RuntimeError, match="processes of their own"):
        t.transform(X, n_jobs=2)


def own_segments():
    return pool_leftovers()


def kinds_by_column(a):
    """Outputs of every kind the pool brings back, by the column's first cell:
    runs of one-column floats (placed in the result or not), other shared
    outputs (int, float32 2-D) and pickled ones (no bytes)."""
    first = a[0]
    if first < -1:
        return a.astype(np.int64)
    if first < 0:
        return np.empty((len(a), 0))
    if first < 1:
        return np.stack([a, -a], axis=1).astype(np.float32)
    if first < 2:
        return (a / 2).astype(np.float32)
    return a * 2


def double(a):
    return a * 2


def lone_value(a, b):
    return np.float64(a[0])  # a 0-d output, which the caller refuses once workers wrote theirs


def late_lone_value(a, b):
    return lone_value(a, b) if a[0] == 3.0 else a * b  # after a run of one-column outputs


@pytest.fixture
def long_numbers():
    X = np.random.default_rng(5).normal(size=(6000, 12))
    X[0] = [2.5, 3.0, 4.0, 1.5, 2.0, -3.0, 2.2, -0.5, 0.5, 1.2, 2.7, 3.3]
    X[1:, 4] = np.nan  # cleared on the way into the result
    return X, list("abcdefghijkl"), [X.dtype] * 12


@pytest.mark.skipif(not os.path.isdir("/dev/shm"), reason="no shared memory file system")
def test_pool_outputs_come_back_through_shared_memory_as_the_sequential_ones(long_numbers):
    X, names, dtypes = long_numbers
    results = []
    runs = [(None, 1, False), (FeatureGraph(multiprocessing=True), 1, False),
            (FeatureGraph(multiprocessing=True), 3, False), (FeatureGraph(multiprocessing=True), 2, True)]
    for graph, n_jobs, floats_only in runs:
        if floats_only:  # every output placed straight into the result
            alone = run(K.TA1(double, "k", ["float"], None), X, names, dtypes)
            pooled = run(K.TA1(double, "k", ["float"], None, graph), X, names, dtypes, n_jobs=n_jobs)
            assert np.array_equal(pooled[0], alone[0], equal_nan=True) and pooled[1:] == alone[1:]
            assert not np.isnan(pooled[0][:, 12:]).any()
        else:
            results.append(run(K.TA1(kinds_by_column, "k", ["float"], None, graph), X, names, dtypes, n_jobs=n_jobs))
        assert own_segments() == []
    seq = results[0]
    for par in results[1:]:
        assert par[0].dtype == seq[0].dtype and np.array_equal(par[0], seq[0], equal_nan=True)
        assert par[1:] == seq[1:]


def slow_first(a):
    if a[0] == 2.5:
        time.sleep(0.3)  # the answers after it wait, and are read together when it comes
    return kinds_by_column(a)


@pytest.mark.skipif(not os.path.isdir("/dev/shm"), reason="no shared memory file system")
@pytest.mark.parametrize("fun", [double, slow_first])
def test_pool_answers_that_wait_are_read_together_in_order(fun):
    # Forty columns on two workers: tasks of five candidates, each answered
    # with blocks (float64 and float32 runs) that queue up behind a slow one.
    X = np.random.default_rng(7).normal(size=(3000, 40))
    X[0] = np.resize([2.5, 3.0, 4.0, 3.5, 2.1, 1.5, 1.2, 1.7, 2.2, 2.7], 40)
    X[5:50, 3] = np.inf
    names, dtypes = [f"c{i}" for i in range(40)], [X.dtype] * 40
    alone = run(K.TA1(fun, "k", ["float"], None), X, names, dtypes)
    pooled = run(K.TA1(fun, "k", ["float"], None, FeatureGraph(multiprocessing=True)), X, names, dtypes, n_jobs=2)
    assert pooled[0].dtype == alone[0].dtype and np.array_equal(pooled[0], alone[0], equal_nan=True)
    assert pooled[1:] == alone[1:]
    assert own_segments() == []


@pytest.mark.skipif(not os.path.isdir("/dev/shm"), reason="no shared memory file system")
@pytest.mark.parametrize("first", [-3.0, -0.5, 0.5, 1.5, 2.5])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_pool_result_laid_out_ahead_gives_way_to_any_first_output(first, dtype, long_numbers):
    # The result is laid out for outputs of X's dtype while the workers start;
    # a first output of another kind or width (or none at all) is joined as
    # without the pool.
    X, names, dtypes = long_numbers
    at = int(np.flatnonzero(X[0] == first)[0])
    X = np.roll(X, -at, axis=1).astype(dtype)
    dtypes = [X.dtype] * X.shape[1]
    alone = run(K.TA1(kinds_by_column, "k", ["float"], None), X, names, dtypes)
    for n_jobs in (1, 2):
        pooled = run(K.TA1(kinds_by_column, "k", ["float"], None, FeatureGraph(multiprocessing=True)),
                     X, names, dtypes, n_jobs=n_jobs)
        assert pooled[0].dtype == alone[0].dtype and np.array_equal(pooled[0], alone[0], equal_nan=True)
        assert pooled[1:] == alone[1:]
    assert own_segments() == []


@pytest.mark.skipif(not os.path.isdir("/dev/shm"), reason="no shared memory file system")
@pytest.mark.parametrize("fun,error", [(failing, ValueError), (lone_value, IndexError), (late_lone_value, IndexError)])
def test_pool_failures_leave_no_shared_memory_behind(fun, error, long_numbers):
    X, names, dtypes = long_numbers
    t = K.TA2(fun, "bad", ["float"], None, ["float"], None, FeatureGraph(multiprocessing=True))
    t.fit(X, None, names, dtypes)
    with pytest.raises(error):
        t.transform(X, n_jobs=2)
    assert own_segments() == []


def first_fails_rest_slow(a, b):
    if a[0] == 2.5 and b[0] == 3.0:
        raise ValueError("the first pair fails")
    with open(os.path.join(os.environ["VXMK_CALLS"], f"{os.getpid()}-{time.monotonic_ns()}"), "w"):
        pass
    time.sleep(0.02)
    return a * b


@pytest.mark.skipif(not os.path.isdir("/dev/shm"), reason="no shared memory file system")
def test_pool_workers_leave_the_rest_after_a_failure(long_numbers, tmp_path, monkeypatch):
    # 66 pairs in 8 tasks of 9: the first task fails at once; the other worker
    # leaves its task at the next pair and the tasks after it, and every
    # failure is repeated on the next call as it was.
    monkeypatch.setenv("VXMK_CALLS", str(tmp_path))
    X, names, dtypes = long_numbers
    t = K.TA2(first_fails_rest_slow, "bad", ["float"], None, ["float"], None, FeatureGraph(multiprocessing=True))
    t.fit(X, None, names, dtypes)
    for _ in range(3):
        with pytest.raises(ValueError, match="the first pair fails"):
            t.transform(X, n_jobs=2)
        assert own_segments() == []
    assert len(os.listdir(tmp_path)) < 3 * 20


def dies_or_sleeps(a):
    # Column 0 keeps its worker busy; column 4 (another worker's task) ends its worker.
    if a[0] == 2.5:
        time.sleep(HANG)
    if a[0] == 2.0:
        how = os.environ["VXMK_DEATH"]
        if how == "exit":
            os._exit(3)
        os.kill(os.getpid(), signal.SIGKILL)
    return a * 2


@patient
@pytest.mark.skipif(not os.path.isdir("/dev/shm"), reason="no shared memory file system")
@pytest.mark.parametrize("how,told", [("exit", r"\(exit code 3\)"), ("kill", r"\(killed by signal 9, SIGKILL\)")])
def test_pool_worker_that_dies_ends_the_call_at_once(how, told, long_numbers, monkeypatch):
    # Tasks of two columns, two sent ahead to each worker: the first worker
    # sleeps in column 0 while the second dies in column 4.  The call raises
    # before the sleeper would wake (it does not wait for it), the sleeping
    # worker is ended and nothing is left.
    monkeypatch.setenv("VXMK_DEATH", how)
    X, names, dtypes = long_numbers
    t = K.TA1(dies_or_sleeps, "k", ["float"], None, FeatureGraph(multiprocessing=True))
    t.fit(X, None, names, dtypes)
    for _ in range(2):
        began = time.monotonic()
        with pytest.raises(BrokenProcessPool, match="a worker process of the pool ended unexpectedly " + told):
            t.transform(X, n_jobs=2)
        assert time.monotonic() - began < HANG
        assert own_segments() == [] and multiprocessing.active_children() == []


# A pooled call in a fresh interpreter of its own session, as a notebook
# kernel runs one: twelve columns on two workers, tasks of two columns.  The
# worker of columns 0-3 stays in column 0 for SLOW seconds, the other answers
# columns 4-7 at once, so the caller waits for the first while the second's
# answers, and the files of their outputs, lie unread in the caller.  Each
# worker writes its pid into the folder VXMK_PIDS; the caller says what of
# the pool's memory it still holds when it is interrupted.  The scripts run
# from a file, which spawned workers import.

POOLED_CALL = CHILD_PREAMBLE + """
def slow_first(a):
    open(os.path.join(os.environ["VXMK_PIDS"], str(os.getpid())), "w").close()
    if a[0] == 2.5:
        print("slow", flush=True)
        time.sleep(float(os.environ["VXMK_SLOW"]))
    return a * 2

if __name__ == "__main__":
    multiprocessing.set_start_method(sys.argv[1])
    X = np.random.default_rng(5).normal(size=(200000, 12))
    X[0, 0] = 2.5
    names = list("abcdefghijkl")
    t = K.TA1(slow_first, "k", ["float"], None, Graph())
    t.fit(X, None, names, [X.dtype] * 12)
    print("caller", os.getpid(), flush=True)
    try:
        t.transform(X, n_jobs=2)
    except KeyboardInterrupt:
        print("interrupted", own_segments(), multiprocessing.active_children(), flush=True)
"""


@pytest.fixture
def pooled_call(tmp_path, monkeypatch):
    """Starts POOLED_CALL under a start method; waits until the caller waits
    for its slow worker while it holds the other worker's outputs;
    (process, what the caller holds or left of the pool's memory, worker pids)."""
    pids = tmp_path / "pids"
    pids.mkdir()
    monkeypatch.setenv("VXMK_PIDS", str(pids))
    started, callers = [], []

    def start(method, slow, sigint=None):
        monkeypatch.setenv("VXMK_SLOW", str(slow))
        proc = start_python(POOLED_CALL, argv=(method,), new_session=True, sigint=sigint, file=tmp_path / "call.py")
        started.append(proc)
        timer = ended_in_time(proc, HANG)  # a call that never gets there
        try:
            first = proc.stdout.readline()
            assert first.startswith("caller "), proc.stderr.read()
            caller = int(first.split()[1])
            callers.append(caller)
            assert proc.stdout.readline() == "slow\n", proc.stderr.read()
        finally:
            timer.cancel()

        def segments():
            return pool_leftovers(caller)
        deadline = time.monotonic() + HANG
        while not segments() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert segments()
        return proc, segments, lambda: [int(p) for p in os.listdir(pids)]

    yield start
    # Whatever the test found, nothing of the call outlives it.
    for proc in started:
        end_group(proc)
        proc.wait()
    remove_segments_of(callers)


def group_members(group):
    """The live processes of a process group (the caller's workers, and the
    fork server and resource tracker of spawned and fork-served ones)."""
    members = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if fields[0] != "Z" and int(fields[2]) == group:
            members.append(int(entry))
    return members


def nothing_left_of(group, seconds=HANG):
    """Waits up to `seconds` for a gone caller's processes and segments to go; what is left."""
    deadline = time.monotonic() + seconds
    while True:
        left = group_members(group), [n for n in os.listdir("/dev/shm") if n.startswith(f"vxmk{group}-")]
        if left == ([], []) or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


@patient
@linux_only
@pytest.mark.parametrize("method", START_METHODS)
@pytest.mark.parametrize("sigint", [None, signal.SIG_IGN], ids=["inherited as is", "inherited ignored"])
def test_ctrl_c_during_a_pooled_call(pooled_call, method, sigint):
    # Ctrl-C reaches the terminal's whole group: the caller raises
    # KeyboardInterrupt without waiting for its slow worker (which sleeps
    # past the test's patience), with no segment and no worker left.
    proc, segments, workers = pooled_call(method, slow=2 * HANG, sigint=sigint)
    os.killpg(proc.pid, signal.SIGINT)
    out, err = proc.communicate(timeout=HANG)
    assert out == "interrupted [] []\n", err
    assert "Traceback" not in err  # the workers print nothing of it
    assert segments() == [] and not any(alive(pid) for pid in workers())
    assert nothing_left_of(proc.pid) == ([], [])


@patient
@linux_only
@pytest.mark.parametrize("method", START_METHODS)
def test_killed_caller_leaves_no_segment_once_its_workers_end(pooled_call, method):
    # The caller is killed (kill -9 of a notebook kernel) while answers lie
    # unread: each worker notices as its line breaks or before it writes
    # again, removes what it wrote and ends.
    proc, segments, workers = pooled_call(method, slow=2)
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait()
    assert nothing_left_of(proc.pid) == ([], [])
    assert not any(alive(pid) for pid in workers())


# Calls of a fresh interpreter's own session, one after the other; the
# caller prints "go" as each starts.
CALLS = CHILD_PREAMBLE + """
if __name__ == "__main__":
    multiprocessing.set_start_method(sys.argv[1])
    X = np.random.default_rng(5).uniform(1, 2, size=(200000, 20))
    t = K.TA1(np.sqrt, "sqrt", ["float"], None, Graph())
    t.fit(X, None, [f"c{j}" for j in range(20)], [X.dtype] * 20)
    if sys.argv[1] == "forkserver":
        # The start method's own server, which the first call would start,
        # is up before the first trial (see the README).
        multiprocessing.forkserver.ensure_running()
        t.transform(X, n_jobs=1)
    for trial in range(int(sys.argv[2])):
        outcome = "in the call"
        try:
            print("go", flush=True)
            t.transform(X, n_jobs=4)
            outcome = "after the call"
            time.sleep(10)
            outcome = "lost"
        except KeyboardInterrupt:
            pass
        children = multiprocessing.active_children()
        print(outcome, len(own_segments()), len(children), threading.active_count(), children, flush=True)
"""


@patient
@linux_only
@pytest.mark.parametrize("method,starts,later", [("fork", 10, 10), ("spawn", 4, 4), ("forkserver", 4, 4)])
def test_ctrl_c_at_any_moment_of_a_pooled_call(method, starts, later, tmp_path):
    # Each call is sent SIGINT (to the whole group, as a terminal's Ctrl-C) at
    # a moment from its first millisecond: within the first thirty, while the
    # pool starts, or later, up to and past the pool's end (or, under spawn
    # and forkserver, while the new workers boot).  Each interrupt is raised
    # (in the call, or after it when it came after the call's end) with little
    # work of the caller's: it neither spins until its workers are through nor
    # waits for ever for them.  No segment, worker or thread is left, and
    # under fork and spawn no process prints anything.  A fork-served worker
    # takes Ctrl-C as the start method's server hands it until its first code
    # of the call runs (after it has imported the program's main module), so
    # it may print what the interpreter prints for an interrupted import.
    draw = random.Random(7)
    end = 0.4 if method == "fork" else 2.5
    delays = [0.0] + [draw.uniform(0, 0.03) for _ in range(starts - 1)] + [draw.uniform(0.03, end) for _ in range(later)]
    proc = start_python(CALLS, argv=(method, str(len(delays))), new_session=True, file=tmp_path / "calls.py")
    timer = ended_in_time(proc, HANG)
    try:
        for delay in delays:
            assert proc.stdout.readline() == "go\n", proc.stderr.read()
            time.sleep(delay)
            cpu = cpu_seconds(proc.pid)
            os.killpg(proc.pid, signal.SIGINT)
            outcome = proc.stdout.readline()
            # The caller's own CPU time from the interrupt to its report (the
            # rest of the answers it was reading, the pool's end): a fraction
            # of a second, however long it waited for a CPU to run on.
            assert cpu_seconds(proc.pid) - cpu < 2, (delay, outcome)
            # Within its first thirty milliseconds a call is still starting its pool.
            want = ["in the call 0 0 1 []\n"] + (["after the call 0 0 1 []\n"] if delay >= 0.03 else [])
            assert outcome in want, (delay, outcome, proc.stderr.read() if not outcome else "")
        out, err = proc.communicate(timeout=HANG)
    finally:
        timer.cancel()
        end_group(proc)  # whatever the test found, nothing of the call outlives it
        proc.wait()
        remove_segments_of([proc.pid])
    assert proc.returncode == 0, err
    if method != "forkserver":
        assert err == ""
    assert nothing_left_of(proc.pid) == ([], [])


@patient
@linux_only
@pytest.mark.parametrize("method", START_METHODS)
@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_a_caller_killed_at_any_moment_leaves_nothing(method, how, tmp_path):
    # The caller is killed at a random moment of its calls (while its pool
    # starts, its workers boot, or their answers come): its workers end, and
    # nothing of the call is left, neither a segment nor a process.
    killed_at_random(method, lambda pid: os.kill(pid, how), random.Random(f"{method} {how}"), tmp_path)


def killed_at_random(method, kill, draw, tmp_path):
    """Kills (`kill(pid)`) the caller of repeated calls at a random moment;
    asserts that nothing of the calls is left once its workers have seen it
    go (workers that are still booting see it only when they are through:
    under load, that takes half a minute)."""
    delay = draw.uniform(0, 0.4 if method == "fork" else 2.5)
    proc = start_python(CALLS, argv=(method, "1000"), new_session=True, file=tmp_path / "calls.py")
    try:
        assert proc.stdout.readline() == "go\n", proc.stderr.read()
        time.sleep(delay)
        kill(proc.pid)
        proc.wait(timeout=HANG)
        assert nothing_left_of(proc.pid) == ([], []), delay
    finally:
        end_group(proc)
        proc.wait()
        remove_segments_of([proc.pid])


GROUP_SIGNALS = {"SIGHUP": signal.SIGHUP, "SIGTERM": signal.SIGTERM, "SIGKILL": signal.SIGKILL}


@patient
@linux_only
@pytest.mark.parametrize("method", START_METHODS)
@pytest.mark.parametrize("how", GROUP_SIGNALS.values(), ids=GROUP_SIGNALS.keys())
def test_a_whole_group_killed_leaves_nothing(pooled_call, method, how, tmp_path):
    # The caller and its workers end together, as a closed terminal (SIGHUP),
    # a stopped service (SIGTERM) or a stopped container (SIGKILL) ends them:
    # once while the caller holds answers it has not read, once at a random
    # moment of repeated calls.  Nothing of the calls is left: no process of
    # the group, nothing in /dev/shm (the slow worker sleeps past the test's
    # patience: it does not end on its own meanwhile).
    proc, segments, workers = pooled_call(method, slow=2 * HANG)
    os.killpg(proc.pid, how)
    proc.wait(timeout=HANG)
    assert nothing_left_of(proc.pid) == ([], [])
    killed_at_random(method, lambda pid: os.killpg(pid, how), random.Random(f"{method} {how} group"), tmp_path)


# Ctrl-C as the fork server boots, on the program's first forkserver call: a
# thread sends it to the whole group a moment after the server appears.  The
# server may die of it in its imports, which fails the pool's start; the call
# raises KeyboardInterrupt all the same, never the start's error, and Ctrl-C
# does not go off later in the caller's own code.
SERVER_BOOT = CHILD_PREAMBLE + """
def interrupt_as_the_server_boots(delay):
    while not server_up():
        time.sleep(0.0005)
    time.sleep(delay)
    os.killpg(0, signal.SIGINT)

def server_up():
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if parent == os.getpid() and b"forkserver" in cmdline.read():
                    return True
        except (OSError, IndexError, ValueError):
            continue
    return False

if __name__ == "__main__":
    multiprocessing.set_start_method("forkserver")
    X = np.random.default_rng(5).uniform(1, 2, size=(5000, 6))
    t = K.TA1(np.sqrt, "f", ["float"], None, Graph())
    t.fit(X, None, list("abcdef"), [X.dtype] * 6)
    threading.Thread(target=interrupt_as_the_server_boots, args=(float(sys.argv[1]),), daemon=True).start()

    def call():
        try:
            t.transform(X, n_jobs=2)
        except Exception:
            time.sleep(0.2)  # a Ctrl-C held back would go off here, in the caller's own handling
            raise

    def first_error():
        try:
            call()
        except BaseException as e:
            return e

    try:
        error = first_error()
    except KeyboardInterrupt as again:  # one that went off as the first was handled
        error = again
    while error is not None and error.__context__ is not None:
        error = error.__context__  # what the call itself raised first
    print("returned" if error is None else f"the call raised {type(error).__name__}", flush=True)
    print(own_segments(), multiprocessing.active_children(), flush=True)
"""


@patient
@linux_only
@pytest.mark.parametrize("delay", [0.0, 0.005, 0.01, 0.02, 0.035, 0.05])
def test_ctrl_c_as_the_fork_server_boots(delay, tmp_path):
    [(out, err)] = outputs_of(start_python(SERVER_BOOT, argv=(str(delay),), new_session=True, file=tmp_path / "boot.py"))
    lines = out.splitlines()
    assert lines[0] in ("the call raised KeyboardInterrupt", "returned") and lines[1:] == ["[] []"], err[-3000:]


# Descriptors that run out as the workers connect: every free descriptor of
# the caller is taken right after its pool starts.  The call ends with an
# OSError that says what ran out, with little CPU time of the caller's (it
# does not spin waiting for descriptors; a spawned worker imports the package
# before it connects, which takes its own time on a busy machine), and once
# they are back a call works again.
NO_DESCRIPTORS = CHILD_PREAMBLE + """
import multiprocessing.pool, resource

taken = []

class Starving(multiprocessing.pool.Pool):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        try:
            while True:
                taken.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            pass

class Context:
    def __init__(self, method):
        self.context = multiprocessing.get_context(method)
    def Pool(self, *args, **kwargs):
        return Starving(*args, context=self.context, **kwargs)

if __name__ == "__main__":
    method = sys.argv[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    X = np.random.default_rng(5).uniform(1, 2, size=(5000, 6))
    want = np.sqrt(X)
    t = K.TA1(np.sqrt, "f", ["float"], None, Graph())
    t.fit(X, None, list("abcdef"), [X.dtype] * 6)
    real = multiprocessing
    K.multiprocessing = Context(method)
    cpu = time.process_time()
    try:
        t.transform(X, n_jobs=2)
        print("returned")
    except OSError as e:
        print(type(e).__name__, e.errno, e)
    print(time.process_time() - cpu < 5, flush=True)
    for fd in taken:
        os.close(fd)
    K.multiprocessing = real.get_context(method)
    print(np.array_equal(t.transform(X, n_jobs=2, return_new_cols_only=True), want), flush=True)
    print(own_segments(), multiprocessing.active_children(), flush=True)
"""


@patient
@linux_only
@pytest.mark.parametrize("method", START_METHODS)
def test_descriptors_that_run_out_as_workers_connect_end_the_call(method, tmp_path):
    [(out, err)] = outputs_of(start_python(NO_DESCRIPTORS, argv=(method,), new_session=True, file=tmp_path / "fds.py"))
    assert out.splitlines() == [
        "OSError 24 [Errno 24] Too many open files: the caller could not take a worker's line",
        "True", "True", "[] []"], err[-3000:]


# Workers that cannot start, or die as they start, with the work of a large X
# to read: the call ends with a clear error (it does not wait for ever for
# workers that will never serve, nor spin on them), and leaves no process and
# no segment.  Under fork a worker needs nothing it could fail to import.
UNSTARTABLE = {
    # A function of a `-c` program: a spawned or fork-served worker cannot import it.
    "function of a -c program": ("""
        def twice(a):
            return a * 2
        """, "twice", {"fork": None, "spawn": "AttributeError", "forkserver": "AttributeError"}, "twice"),
    # The first worker is killed as soon as it exists.
    "worker killed as it starts": ("""
        import threading, signal as sig
        def kill_the_first_worker():
            while True:
                children = multiprocessing.active_children()
                if children:
                    os.kill(children[0].pid, sig.SIGKILL)
                    return
        threading.Thread(target=kill_the_first_worker, daemon=True).start()
        """, "np.sqrt", dict.fromkeys(START_METHODS, "BrokenProcessPool"), "killed by signal 9"),
    # A forked worker can be killed and replaced before the call first looks at
    # the pool's workers: its exit code is then gone with it.
}


@patient
@linux_only
@pytest.mark.parametrize("method", START_METHODS)
@pytest.mark.parametrize("before,fun,errors,told", UNSTARTABLE.values(), ids=UNSTARTABLE.keys())
def test_workers_that_cannot_start_end_the_call(method, before, fun, errors, told):
    script = CHILD_PREAMBLE + textwrap.dedent(f"""
        multiprocessing.set_start_method("{method}")
        X = np.random.default_rng(5).uniform(1, 2, size=(200000, 20))
        """) + textwrap.dedent(before) + textwrap.dedent(f"""
        t = K.TA1({fun}, "f", ["float"], None, Graph())
        t.fit(X, None, [f"c{{j}}" for j in range(20)], [X.dtype] * 20)
        cpu = time.process_time()
        try:
            t.transform(X, n_jobs=2)
            print("returned")
        except Exception as e:
            print(type(e).__name__, str(e).replace(chr(10), " "))
        print(own_segments(), multiprocessing.active_children(), flush=True)
        print(time.process_time() - cpu < 5, flush=True)
        """)
    [(out, err)] = outputs_of(start_python(script, new_session=True))
    lines = out.splitlines()
    assert len(lines) == 3 and lines.pop() == "True", err
    error = errors[method]
    if error is None or (error == "BrokenProcessPool" and lines[0] == "returned"):
        # Nothing to fail, or the pool replaced the worker before the call saw it end: the call is whole.
        assert lines[0] == "returned", err
    else:
        assert lines[0].startswith(error), err
        assert told in lines[0] or (method == "fork" and "ended unexpectedly; the call's" in lines[0]), err
    assert lines[1] == "[] []"


# The ends of a call under each start method, in a script that spawned
# workers can import: a worker's error, one that does not pickle, and a pool
# whose workers keep ending before they connect, many times over.
ENDS = CHILD_PREAMBLE + """
import multiprocessing.pool
from concurrent.futures.process import BrokenProcessPool

class Locked(Exception):
    def __init__(self, text):
        super().__init__(text)
        self.lock = threading.Lock()

def fails(a):
    raise ValueError("no column today")

def fails_unpicklably(a):
    raise Locked("holds a lock")

def exit_at_once(initializer, *initargs):
    os._exit(3)

class EndingPool(multiprocessing.pool.Pool):
    # Every worker ends before it serves.
    def __init__(self, processes, initializer, initargs):
        super().__init__(processes, exit_at_once, (initializer, *initargs))

class Ending:
    Pool = EndingPool

if __name__ == "__main__":
    multiprocessing.set_start_method(sys.argv[1])
    X = np.random.default_rng(5).uniform(1, 2, size=(5000, 6))
    for fun in (fails, fails_unpicklably):
        t = K.TA1(fun, "f", ["float"], None, Graph())
        t.fit(X, None, list("abcdef"), [X.dtype] * 6)
        try:
            t.transform(X, n_jobs=2)
        except Exception as e:
            print(type(e).__name__, e, "|", fun.__name__ in str(e.__cause__), flush=True)
    K.multiprocessing = Ending()
    t = K.TA1(np.sqrt, "f", ["float"], None, Graph())
    t.fit(X, None, list("abcdef"), [X.dtype] * 6)
    # The pool's thread takes the ended workers out of its list and starts
    # others while the call reads the list: switching threads as often as
    # the interpreter can gives it every chance to do so mid-read.
    sys.setswitchinterval(1e-6)
    for _ in range(int(sys.argv[2])):
        try:
            t.transform(X, n_jobs=2)
            print("returned")
        except BrokenProcessPool as e:
            told = str(e)
    print(told, flush=True)
    print(own_segments(), multiprocessing.active_children(), flush=True)
"""


@patient
@linux_only
@pytest.mark.parametrize("method,rounds", [("fork", 100), ("spawn", 3), ("forkserver", 3)])
def test_the_ends_of_a_call_under_each_start_method(method, rounds, tmp_path):
    # Several callers at once, as a busy machine runs them.
    procs = [start_python(ENDS, argv=(method, str(rounds)), new_session=True, file=tmp_path / f"ends{i}.py")
             for i in range(3)]
    main = "__main__" if method == "fork" else "__mp_main__"  # the script as a spawned worker imports it
    for out, err in outputs_of(*procs):
        assert out.splitlines() == [
            "ValueError no column today | True",
            f"RuntimeError the worker's {main}.Locked could not be sent to the caller "
            "(TypeError: cannot pickle '_thread.lock' object): holds a lock | True",
            "a worker process of the pool ended unexpectedly (exit code 3); the call's outputs are lost",
            "[] []"], err


@patient
@pytest.mark.parametrize("rounds", [100])
def test_a_pool_of_threads_is_refused_every_time(rounds, tmp_path):
    # The pool's threads end at once, and its thread replaces them: whatever
    # the worker list shows at each look, every call ends with the refusal.
    script = CHILD_PREAMBLE + f"""
import multiprocessing.dummy
K.multiprocessing = multiprocessing.dummy
X = np.ones((10, 3))
t = K.TA2(np.add, "add", ["float"], None, ["float"], None, Graph())
t.fit(X, None, list("abc"), [X.dtype] * 3)
for _ in range({rounds}):
    try:
        t.transform(X, n_jobs=2)
    except RuntimeError as e:
        print(e)
"""
    for out, err in outputs_of(*[start_python(script, new_session=True) for _ in range(3)]):
        assert out.splitlines() == ["the pool's workers must be processes of their own"] * rounds, err[-2000:]


# A shared memory file system with no room (a container's small /dev/shm),
# in a mount namespace of the test's own.
def small_shm_available():
    try:
        return subprocess.run(["unshare", "-Urm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /dev/shm"],
                              capture_output=True, timeout=120).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


SMALL_SHM = CHILD_PREAMBLE + """
if not sys.argv[2:] and __name__ != "__main__":
    raise ValueError("this script cannot be imported again")

def call():
    multiprocessing.set_start_method(sys.argv[1])
    if sys.argv[2:] == ["full"]:  # to the last byte
        filler = os.open("/dev/shm/filler", os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(filler, b"x" * 512)
        except OSError:
            os.close(filler)
    X = np.random.default_rng(5).uniform(1, 2, size=(200000, 20))
    X[:10] = -1.0
    names = [f"c{j}" for j in range(20)]
    serial = K.TA1(np.log, "log", ["float"], None)
    serial.fit(X, None, names, [X.dtype] * 20)
    want = serial.transform(X)
    t = K.TA1(np.log, "log", ["float"], None, Graph())
    t.fit(X, None, names, [X.dtype] * 20)
    try:
        got = t.transform(X, n_jobs=2)
        print("same" if np.array_equal(got, want, equal_nan=True) and t.new_column_names_ == serial.new_column_names_
              else "differs")
    except Exception as e:
        print(type(e).__name__, str(e).replace(chr(10), " "))
    print(sorted(set(os.listdir("/dev/shm")) - {"filler"}), multiprocessing.active_children(), flush=True)

if __name__ == "__main__":
    call()
"""


@patient
@linux_only
@pytest.mark.skipif(not small_shm_available(), reason="no user and mount namespaces")
@pytest.mark.parametrize("method", START_METHODS)
@pytest.mark.parametrize("guarded", [True, False], ids=["script with a main guard", "script that cannot be imported"])
def test_a_full_shared_memory_file_system(method, guarded, tmp_path):
    # A small /dev/shm holds nothing of the call: the answer is the serial
    # one; a spawned worker that cannot import the script ends the call (the
    # pool does not start others in its place for ever).
    under = ["unshare", "-Urm", "sh", "-c", 'mount -t tmpfs -o size=64k tmpfs /dev/shm && exec "$@"', "sh"]
    [(out, err)] = outputs_of(start_python(SMALL_SHM, argv=(method,) + (("guarded",) if guarded else ()),
                                           new_session=True, file=tmp_path / "small.py", under=under))
    want = "same" if guarded or method == "fork" else (
        "BrokenProcessPool a worker process of the pool ended unexpectedly (exit code 1); the call's outputs are lost")
    assert out.splitlines() == [want, "[] []"], err


@patient
@linux_only
@pytest.mark.skipif(not small_shm_available(), reason="no user and mount namespaces")
@pytest.mark.parametrize("method", START_METHODS)
def test_a_shared_memory_file_system_full_to_the_last_byte(method, tmp_path):
    # multiprocessing makes the pool's locks in /dev/shm: with no byte left
    # the call fails at once, and says that /dev/shm is full.
    under = ["unshare", "-Urm", "sh", "-c", 'mount -t tmpfs -o size=64k tmpfs /dev/shm && exec "$@"', "sh"]
    [(out, err)] = outputs_of(start_python(SMALL_SHM, argv=(method, "full"), new_session=True,
                                           file=tmp_path / "full.py", under=under))
    assert out.splitlines() == [
        "OSError [Errno 28] No space left on device: /dev/shm is full, and the pool's locks are made there",
        "[] []"], err


def test_fitted_transforms_pickle(frame):
    df, X, names, dtypes = frame
    for name in ["sqrt", "product", "freq", "onehot"]:
        t = K.TransformBase.GetTransformObj(name, FeatureGraph()).fit(X, None, names, dtypes)
        back = pickle.loads(pickle.dumps(t))
        assert np.array_equal(back.transform(X), t.transform(X))
        assert back.new_column_names_[:1] == t.new_column_names_[:1]


# ---------------------------------------------------------------- TB2

class PairSum:
    def fit(self, X):
        assert list(X.shape) == [len(X), 2]
        self.cols_ = list(X.columns)

    def transform(self, a, b):
        return np.asarray(a).reshape(-1) + np.asarray(b).reshape(-1)


class PairTwo:
    def fit(self, X):
        return self

    def transform(self, a, b):
        return pd.DataFrame({"p": a.iloc[:, 0].to_numpy() / b.iloc[:, 0].to_numpy(), "q": 1.0})


def test_tb2_pairs_by_label_and_transform(capsys):
    df = pd.DataFrame({"x": [1.0, 2.0, np.nan], "y": [1.0, 0.0, 3.0], "w": ["u", "v", "w"]})
    t = K.TB2(PairSum, "ps", ["float"], None, ["float"], None)
    assert t.name == "ps" and re.fullmatch("TB2-ps_" + UUID, t.uid)
    assert t.fit(df, None) is t and t.col_id_pairs_ == [("x", "y"), ("y", "x")]
    assert [o.cols_ for o in t.tobjects_] == [["x", "y"], ["y", "x"]]
    out = t.tansform(df)
    assert list(out.columns) == ["x", "y", "w", "ps(x__y)", "ps(y__x)"]
    assert np.isnan(out["x"][2]) and out["ps(x__y)"].tolist() == [2.0, 2.0, 0.0]
    assert np.isnan(df["x"][2])
    assert out.equals(t.transform(df))
    assert t.transform(df, return_new_cols_only=True).columns.tolist() == ["ps(x__y)", "ps(y__x)"]
    assert capsys.readouterr().out == ""
    assert t.exec_tr(0, df).tolist()[:2] == [2.0, 2.0]


class PairOneRow:
    def fit(self, X):
        return self

    def transform(self, a, b):
        return self.out


@pytest.mark.parametrize("out", [np.array([5.0]), np.zeros(4), pd.Series([1.0, 2.0]), np.zeros((1, 2))])
def test_tb2_refuses_results_of_another_row_count(out):
    X = np.array([[1.0, 2.0], [2.0, 0.0], [3.0, 4.0]])
    t = K.TB2(PairOneRow, "one", ["float"], None, ["float"], None).fit(X, None)
    for estimator in t.tobjects_:
        estimator.out = out
    with pytest.raises(ValueError, match=r"Length of values \(\d\) does not match length of index \(3\)"):
        t.tansform(X)


def test_tb2_tansform_before_fit_names_the_fitted_pairs():
    t = K.TB2(PairSum, "ps", ["float"], None, ["float"], None)
    for call in (t.tansform, t.transform):
        with pytest.raises(AttributeError, match="col_id_pairs_"):
            call(np.ones((2, 2)))


def test_tb2_several_outputs_fit_transform_and_names():
    X = np.array([[1.0, 2.0], [2.0, 0.0], [3.0, 4.0]])
    t = K.TB2(PairTwo, None, ["numeric"], None, ["numeric"], None)
    assert t.name == "PairTwo" and t.uid.startswith("TB2-None_")
    out = t.fit_transform(X, y=[0, 1, 0])
    assert list(out.columns) == [0, 1, "PairTwo_p(0__1)", "PairTwo_q(0__1)", "PairTwo_p(1__0)", "PairTwo_q(1__0)"]
    assert out["PairTwo_p(0__1)"].tolist() == [0.5, 0.0, 0.75]


def test_tb2_cap_and_no_pairs():
    X = np.random.default_rng(2).normal(size=(10, 3))
    assert len(K.TB2(PairSum, "p", ["float"], None, ["float"], None, FeatureGraph(0)).fit(X, None).col_id_pairs_) == 0
    t = K.TB2(PairSum, "p", ["float"], None, ["float"], None, FeatureGraph(0.0)).fit(X, None)
    assert len(t.col_id_pairs_) == 6
    lone = K.TB2(PairSum, "p", ["float"], None, ["float"], None).fit(X[:, :1], None)
    out = lone.tansform(X[:, :1])
    assert lone.col_id_pairs_ == [] and out.shape == (10, 1)


def test_ta1_more_names_than_columns_names_columns_alike_in_both_passes():
    X, _, dtypes = numeric3()
    graph = FeatureGraph()
    graph.cache[("p", "a")] = False

    def p(col):
        return True
    t = K.TA1(np.abs, "abs", ["float"], [p], graph).fit(X, None, ["a", "b", "c", "d"], dtypes)
    assert t.colids_ == [1, 2]
    t.transform(X)
    assert t.new_column_names_ == ["abs(b)", "abs(c)"]


@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_long_inputs_in_any_layout_give_the_same_columns(layout):
    base = np.random.default_rng(3).normal(size=(5000, 6))
    base[::7, 2] = np.nan
    X = {"C": base.copy(), "F": np.asfortranarray(base), "strided": np.repeat(base, 2, axis=1)[:, ::2]}[layout]
    keep = X.copy()
    names, dtypes = list("abcdef"), [X.dtype] * 6
    t = K.TA2(np.subtract, "diff", ["float"], None, ["float"], None).fit(X, None, names, dtypes)
    out = t.transform(X)
    expect = [np.nan_to_num(base[:, a] - base[:, b], nan=0.0) for a, b in t.colid_pairs_]
    assert np.array_equal(out[:, 6:], np.column_stack(expect))
    assert np.array_equal(out[:, :6], base, equal_nan=True) and np.array_equal(X, keep, equal_nan=True)


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint8, np.float32])
@pytest.mark.parametrize("layout", ["C", "F"])
def test_long_count_columns_join_the_input_as_numpy_would(dtype, layout):
    # Long enough for the column-ordered copy of the input and the tiled join.
    from vexlo_libs.pelmora.transforms import morphplus as M
    base = np.random.default_rng(4).integers(0, 40, size=(6000, 5)).astype(dtype)
    X = base.copy() if layout == "C" else np.asfortranarray(base)
    word = "float" if dtype == np.float32 else "int"
    t = K.TB1(M.Frequency, "freq", [word], None).fit(X, None, list("abcde"), [X.dtype] * 5)
    out = t.transform(X)
    counts = [pd.Series(base[:, c]).map(pd.Series(base[:, c]).value_counts()).to_numpy() for c in t.colids_]
    expected = np.concatenate([base, np.column_stack(counts)], axis=1)
    assert t.colids_ == [0, 1, 2, 3, 4]
    assert out.dtype == expected.dtype and out.flags.c_contiguous
    assert np.array_equal(out, expected) and np.array_equal(X, base)


@pytest.mark.parametrize("make,answers,width", [
    (lambda p: K.TA1(np.abs, "abs", ["float"], [p]), [True, False], 1),
    (lambda p: K.TB1(StandardScaler, "s", ["float"], [p]), [True, False], 1),
    (lambda p: K.TA2(np.add, "plus", ["float"], [p], ["float"], None), [True, True, False, True], 2),
])
def test_count_check_catches_a_predicate_that_changes_its_mind(make, answers, width):
    answers = iter(answers * 10)

    def fickle(col):
        return next(answers)
    X = np.arange(3.0 * width).reshape(3, width)
    with pytest.raises(AssertionError):
        make(fickle).fit(X, None, ["a", "b"][:width], [X.dtype] * width)


def counted(seen):
    def second(col):
        seen.append(col.name)
        return True
    return second


@pytest.mark.parametrize("graph", [None, FeatureGraph()])
def test_pair_listings_test_the_second_column_again_for_every_first_column(graph):
    # Per column: the descriptor of fit, the listing once per other first
    # column, the count check's descriptor; TB2 lists only.
    X, names, dtypes = numeric3()
    seen = []
    K.TA2(np.add, "plus", ["float"], None, ["float"], [counted(seen)], graph).fit(X, None, names, dtypes)
    tests = [c for kind, _, c in graph.calls if kind == "contains"] if graph else seen
    assert sorted(tests) == sorted(["a", "b", "c"] * 4)
    seen, graph2 = [], graph and FeatureGraph()
    K.TB2(PairSum, "ps", ["float"], None, ["float"], [counted(seen)], graph2).fit(pd.DataFrame(X, columns=names), None)
    tests = [c for kind, _, c in graph2.calls if kind == "contains"] if graph2 else seen
    assert sorted(tests) == sorted(["a", "b", "c"] * 2)


def test_count_check_builds_its_descriptor_also_under_python_O():
    code = """
import numpy as np
from vexlo_libs.pelmora.transforms import morphkit as K
seen = []
def p(col):
    seen.append(col.name)
    return len(seen) % 2 == 1
X = np.arange(6.0).reshape(3, 2)
t = K.TA1(np.abs, "abs", ["float"], [p]).fit(X, None, ["a", "b"], [X.dtype] * 2)
print(t.colids_, len(seen))
"""
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "[0] 6\n"


CELLS = st.one_of(st.floats(allow_nan=True, allow_infinity=True, width=64), st.integers(-5, 5).map(float))


@settings(max_examples=60, deadline=None)
@given(cells=st.lists(st.lists(CELLS, min_size=3, max_size=3), min_size=1, max_size=6),
       names=st.lists(st.sampled_from(["a", "b", "diff(a__b)", "diff(b__a)"]), min_size=3, max_size=3),
       name=st.sampled_from(["diff", "product"]))
def test_ta2_agrees_with_a_plain_reading(cells, names, name):
    X = np.array(cells, dtype=float)
    keep = X.copy()
    fun = {"diff": np.subtract, "product": np.multiply}[name]
    t = K.TA2(fun, name, ["float"], None, ["float"], None).fit(X, None, names, [X.dtype] * 3)
    with np.errstate(all="ignore"):
        out = t.transform(X, return_new_cols_only=True)
    pairs = [(a, b) for a in range(3) for b in range(3) if a != b and (name == "diff" or a < b)]
    assert t.colid_pairs_ == pairs
    for j, (a, b) in enumerate(pairs):
        with np.errstate(all="ignore"):
            want = [float(fun(x, y)) for x, y in zip(X[:, a], X[:, b])]
        assert out[:, j].tolist() == [v if np.isfinite(v) else 0.0 for v in want]
    taken = list(names)
    for new, (a, b) in zip(t.new_column_names_, pairs):
        assert re.fullmatch(re.escape(f"{name}({names[a]}__{names[b]})") + r"(-\d)*", new) and new not in taken
        taken.append(new)
    assert np.array_equal(X, keep, equal_nan=True)


def test_fitted_transforms_clone_unfitted():
    X, names, dtypes = numeric3()
    t = K.TransformBase.GetTransformObj("sqrt").fit(X, None, names, dtypes)
    c = clone(t)
    assert c.get_params()["col_names"] == names and not hasattr(c, "colids_")
    assert c.fit(X, None).colids_ == t.colids_


def test_every_entry_receives_the_graph_and_apply_all_as_given():
    graph = FeatureGraph()
    for name, kind in CATALOGUE:
        t = K.TransformBase.GetTransformObj(name, apply_all=False, tgraph=graph)
        assert type(t).__name__ == kind and t.tgraph is graph and t.apply_all is False
        assert t.col_names is None
