"""morphkit: the generic n-column transform TGen and the whole-matrix transform TAM."""
import inspect
import math
import pickle
import random
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from hypothesis import given, settings, strategies as st
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

from vexlo_libs.pelmora.transforms import morphkit as K
from vexlo_libs.utils import colchecks

from helpers import UUID, RecordingFeatureGraph


class Graph(RecordingFeatureGraph):
    """A feature graph as TGen sees it, recording every call on its cache."""

    HAS, READ, ADD = "has", "get", "add"
    LOG_ANSWERS = True

    @property
    def multiprocessing(self):
        raise AssertionError("the generic transforms never consult multiprocessing")


def frame_info(X, names=None):
    names = names or [f"c{j}" for j in range(X.shape[1])]
    return names, [X[:, j].dtype for j in range(X.shape[1])]


def fitted(t, X, names=None, dtypes=None, **kw):
    n, d = frame_info(X, names)
    return t.fit(X, None, n, dtypes or d, **kw)


def times(a, b):
    return a * b


class Doubler:
    """An estimator of any column count: every column twice over."""

    def __init__(self):
        self.seen = None

    def fit(self, X, y=None):
        self.seen = X.copy()
        return None

    def transform(self, X):
        return np.concatenate([X, X], axis=1)


# ---------------------------------------------------------------- construction

def test_module_order_and_signatures():
    names = [n for n, v in vars(K).items() if inspect.isclass(v) and v.__module__ == K.__name__]
    assert [n for n in names if n in ("MakeDFReady", "FS1", "FS2", "FS3", "Tproxy", "TNoOp", "TGen", "TAM",
                                      "DropTransform")] == ["MakeDFReady", "FS1", "FS2", "FS3", "Tproxy", "TNoOp",
                                                            "TGen", "TAM", "DropTransform"]
    assert K.TGen.__bases__ == (K.PelmoraTransformer,) and K.TAM.__bases__ == (K.PelmoraTransformer,)
    assert [m for m in vars(K.TGen) if not m.startswith("_") or m == "__init__"] == [
        "__init__", "transform", "get_candidates_space_descriptor", "get_candidates", "get_candidates_sub",
        "combined_param_name", "namestr", "get_df_from_tuple_of_series", "fit", "all_fc_satisifed"]
    assert str(inspect.signature(K.TGen.__init__)) == (
        "(self, fun, name, arg_count, datatypes_list, feat_constraints_list, tgraph=None, apply_all=True, "
        "col_names=None, col_dtypes=None, col_as_json_objects=None)")
    assert str(inspect.signature(K.TGen.transform)) == "(self, X, n_jobs=1, return_new_cols_only=False)"
    assert str(inspect.signature(K.TAM.__init__)) == (
        "(self, tans_class, name, tgraph=None, apply_all=True, col_names=None, col_dtypes=None, "
        "col_as_json_objects=None)")
    assert [m for m in vars(K.TAM) if not m.startswith("_") or m == "__init__"] == [
        "__init__", "get_candidates_space_descriptor", "get_candidates", "fit", "transform"]


def test_identity_and_parameters():
    t = K.TGen(times, None, 2, [["numeric"], ["numeric"]], [[], []])
    assert t.name == "times" and re.fullmatch("Tgen-None_" + UUID, t.uid) and t.long_name == t.uid
    named = K.TGen(np.sqrt, "root", 1, [["float"]], [[]])
    assert named.name == "root" and re.fullmatch("Tgen-root_" + UUID, named.uid) and named.uid != t.uid
    assert list(t.get_params()) == ["fun", "name", "arg_count", "datatypes_list", "feat_constraints_list", "tgraph",
                                    "apply_all", "col_names", "col_dtypes", "col_as_json_objects"]
    assert "fun = numpy.sqrt" in repr(named)


@pytest.mark.parametrize("fun, kind", [
    (np.add, "A"), (times, "A"), (Doubler, "B"), (Doubler(), "B"), (StandardScaler(), "B"),
    (type("HalfEstimator", (), {"fit": 1, "transform": lambda self, X: X, "__name__": "h"}), "A"),
])
def test_kind_test(fun, kind):
    assert K.TGen(fun, "t", 1, [["numeric"]], [[]]).transform_type == kind


def test_kind_test_lets_other_lookup_errors_through():
    class Broken:
        __name__ = "broken"

        def __getattr__(self, name):
            raise RuntimeError(name)

    with pytest.raises(RuntimeError, match="fit"):
        K.TGen(Broken(), "b", 1, [["numeric"]], [[]])


@pytest.mark.parametrize("count, dts, fcs, message", [
    (0, [], [], "Need at least 1 argument. Provided 0"),
    (-2, [[]], [[]], "Need at least 1 argument. Provided -2"),
    (2, [["int"], ["int"]], [[], [], []], r"Argument count does not match datatype_list \(2\) or fc_list \(3\)"),
    (1, [], [[]], r"Argument count does not match datatype_list \(0\) or fc_list \(1\)"),
])
def test_construction_errors(count, dts, fcs, message):
    with pytest.raises(ValueError, match=message):
        K.TGen(times, "t", count, dts, fcs)


def test_estimator_object_without_name_needs_one():
    with pytest.raises(AttributeError):
        K.TGen(Doubler(), None, 1, [["numeric"]], [[]])


# ---------------------------------------------------------------- candidates

def test_candidates_of_overlapping_admissions():
    X = np.zeros((3, 6))
    dtypes = ["int8", "int16", "float64", "float32", "int16", "float64"]
    t = K.TGen(times, "t", 2, [["float64", "int8"], ["float"]], [[], []])
    fitted(t, X, dtypes=dtypes)
    # argument 0 admits 0, 2, 5; argument 1 admits 2, 3, 5
    assert t.candidates_ == [(0, 2), (0, 3), (0, 5), (2, 3), (2, 5), (5, 2), (5, 3)]
    assert t.get_candidates_space_descriptor(X, t.col_names, dtypes).get_size() == 7
    assert t.col_names_ == t.col_names and t.col_dtypes_ is dtypes
    assert [r["featureName"] for r in t.col_as_json_objects_] == t.col_names


@pytest.mark.parametrize("dts, expected", [
    ([["numeric"], ["numeric"]], [(0, 1), (1, 0)]),
    ([["numeric"], ["numeric"], ["numeric"]], []),          # the same column never fills two arguments
    ([["numeric"], ["bool"]], []),                          # an argument with no column
    ([["numeric"]], [(0,), (1,)]),
])
def test_candidates_need_distinct_columns(dts, expected):
    X = np.ones((2, 2))
    t = fitted(K.TGen(times, "t", len(dts), dts, [[]] * len(dts)), X)
    assert t.candidates_ == expected


def test_get_candidates_checks_the_descriptor():
    X = np.arange(6.0).reshape(2, 3)
    flips = iter([True, False] * 10)
    t = K.TGen(np.negative, "neg", 1, [["numeric"]], [[lambda c: next(flips)]])
    with pytest.raises(AssertionError):
        fitted(t, X)


def test_admission_passes_without_a_graph():
    # fit's descriptor, the listing and the size check's descriptor each admit
    # every column; python -O skips only the comparison, not the descriptor
    code = (
        "import numpy as np\n"
        "from vexlo_libs.pelmora.transforms.morphkit import TGen\n"
        "calls = []\n"
        "def seen(col):\n"
        "    calls.append(col.name)\n"
        "    return True\n"
        "t = TGen(np.negative, 'neg', 1, [['numeric']], [[seen]])\n"
        "t.fit(np.ones((2, 2)), None, ['a', 'b'], [np.dtype(float)] * 2)\n"
        "print(len(calls))\n"
    )
    counts = [subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True,
                             check=True).stdout.strip() for flags in ([], ["-O"])]
    assert counts == ["6", "6"]


def test_second_fit_reuses_column_information():
    X = np.arange(6.0).reshape(3, 2)
    t = fitted(K.TGen(times, "t", 2, [["numeric"]] * 2, [[], []]), X, names=["p", "q"])
    t.fit(X[:, ::-1].copy(), None)
    assert t.col_names == ["p", "q"] and t.candidates_ == [(0, 1), (1, 0)]


# ---------------------------------------------------------------- predicates and the feature graph

def test_predicates_receive_named_series_and_the_graph_caches_them():
    seen = []

    def has_name(col):
        seen.append((type(col).__name__, col.name, col.tolist()))
        return col.name != "skip"

    X = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    g = Graph()
    t = K.TGen(np.negative, "neg", 1, [["numeric"]], [[has_name]], tgraph=g)
    fitted(t, X, names=["a", "skip", "c"])
    assert t.candidates_ == [(0,), (2,)]
    # the predicate ran once per column; every later pass read the cache
    assert seen == [("Series", "a", [1.0, 4.0]), ("Series", "skip", [2.0, 5.0]), ("Series", "c", [3.0, 6.0])]
    assert [c for c in g.calls if c[0] == "add"] == [("add", "has_name", "a", True),
                                                     ("add", "has_name", "skip", False),
                                                     ("add", "has_name", "c", True)]
    assert g.calls.count(("get", "has_name", "skip")) == 2


def test_cached_answers_replace_the_predicate():
    def never(col):
        raise AssertionError("cached")

    g = Graph(cache={("never", "a"): np.False_, ("never", "b"): 1})
    t = fitted(K.TGen(np.negative, "neg", 1, [["numeric"]], [[never]], tgraph=g), np.ones((2, 2)), ["a", "b"])
    assert t.candidates_ == [(1,)]


@pytest.mark.parametrize("answer, admitted", [
    (True, True), (np.True_, True), (1, True), ("yes", True),
    (False, False), (np.False_, False), (None, False), (0, False), ([], False),
])
def test_any_false_answer_rejects(answer, admitted):
    later = []
    t = K.TGen(np.negative, "neg", 1, [["numeric"]], [[lambda c: answer, lambda c: later.append(1) or True]])
    fitted(t, np.ones((2, 1)))
    assert (t.candidates_ == [(0,)]) is admitted
    assert bool(later) is admitted  # the first rejection stops the check


def test_first_rejection_is_not_followed_by_later_predicates_in_the_cache():
    g = Graph()
    t = K.TGen(np.sqrt, "sqrt", 1, [["numeric"]], [[colchecks.is_non_negative, colchecks.is_positive]], tgraph=g)
    fitted(t, np.array([[-1.0, 2.0], [3.0, 4.0]]), names=["neg", "pos"])
    assert t.candidates_ == [(1,)]
    added = [c[1:3] for c in g.calls if c[0] == "add"]
    assert added == [("is_non_negative", "neg"), ("is_non_negative", "pos"), ("is_positive", "pos")]


def test_name_reading_predicates_admit_their_columns():
    X = np.array([[1.0, 10.0, 3.0], [2.0, 20.0, 4.0]])
    t = K.TGen(times, "speed", 2, [["numeric"], ["numeric"]], [[colchecks.is_distance], []])
    fitted(t, X, names=["road_distance", "time", "x"])
    assert t.candidates_ == [(0, 1), (0, 2)]
    assert t.all_fc_satisifed([colchecks.is_distance], X[:, 0], "distance") is True
    assert t.all_fc_satisifed([colchecks.is_distance], X[:, 0], "width") is False


@pytest.mark.parametrize("predicate, values, name, admitted", [
    (colchecks.is_latitude, [10.5, -20.25, 45.0], "pickup_latitude", True),
    (colchecks.is_latitude, [10.5, -20.25, 45.0], "pickup_x", False),
    (colchecks.is_longitude, [100.5, -120.25, 45.0], "start_long", True),
    (colchecks.is_epoch, [1, 2, 3], "event_time", True),
    (colchecks.is_epoch, [1, 2, 3], "count", False),
])
def test_predicates_reading_the_column_name(predicate, values, name, admitted):
    X = np.array(values)[:, None]
    t = fitted(K.TGen(np.negative, "neg", 1, [[X.dtype.name]], [[predicate]]), X, names=[name])
    assert (t.candidates_ == [(0,)]) is admitted


# ---------------------------------------------------------------- the cap

def test_cap_draws_through_the_descriptor():
    X = np.ones((2, 4))
    g = Graph(cap=3)
    t = K.TGen(times, "t", 2, [["numeric"]] * 2, [[], []], tgraph=g)
    random.seed(5)
    fitted(t, X)
    desc = t.get_candidates_space_descriptor(X, t.col_names, t.col_dtypes)
    random.seed(5)
    drawn = sorted(random.sample(range(12), 3))
    assert t.candidates_ == [desc.get_candidate(i) for i in drawn]


@pytest.mark.parametrize("cap, count", [(2, 2), (0, 0), (3, 3), (10, 3), (2.0, 3), (True, 3)])
def test_cap_kinds(cap, count):
    t = fitted(K.TGen(np.negative, "neg", 1, [["numeric"]], [[]], tgraph=Graph(cap=cap)), np.ones((2, 3)))
    assert len(t.candidates_) == count and all(isinstance(c, tuple) and len(c) == 1 for c in t.candidates_)


# ---------------------------------------------------------------- estimators

def test_estimator_kind_fits_one_copy_per_candidate():
    X = np.arange(12.0).reshape(4, 3)
    proto = Doubler()
    t = fitted(K.TGen(proto, "dbl", 1, [["numeric"]], [[]]), X)
    assert proto.seen is None and len(t.tobjects_) == 3
    assert len({id(o) for o in t.tobjects_}) == 3
    np.testing.assert_array_equal(t.tobjects_[2].seen, X[:, [2]])
    out = t.transform(X, return_new_cols_only=True)
    np.testing.assert_array_equal(out, X[:, [0, 0, 1, 1, 2, 2]])
    assert t.new_column_names_[:2] == ["dbl_0(c0___)", "dbl_1(c0___)"]
    assert t.new_column_as_json_objects_[1]["parameter"] == [{"output_index": 1}, t.col_as_json_objects_[0]]


def test_estimator_outputs_are_cleared_where_they_lie():
    class Keeps(Doubler):
        def transform(self, X):
            self.last = np.concatenate([X, X + np.inf], axis=1)
            return self.last

    X = np.array([[1.0, np.nan], [0.0, 2.0]])
    kept = X.copy()
    t = fitted(K.TGen(Keeps, "k", 1, [["numeric"]], [[]]), X)
    out = t.transform(X, return_new_cols_only=True)
    np.testing.assert_array_equal(out, [[1.0, 0.0, 0.0, 0.0], [0.0, 0.0, 2.0, 0.0]])
    np.testing.assert_array_equal(t.tobjects_[1].last, [[0.0, 0.0], [2.0, 0.0]])  # the estimator's own array
    np.testing.assert_array_equal(X, kept)


def test_estimator_fit_result_replaces_the_copy():
    class Returns(Doubler):
        def fit(self, X, y=None):
            other = Doubler()
            other.seen = "other"
            return other

    t = fitted(K.TGen(Returns, "r", 2, [["numeric"]] * 2, [[], []]), np.ones((2, 2)))
    assert [type(o).__name__ for o in t.tobjects_] == ["Doubler", "Doubler"]
    assert all(o.seen == "other" for o in t.tobjects_)


# ---------------------------------------------------------------- transform

def test_function_columns_names_and_records():
    X = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    t = fitted(K.TGen(times, "mul", 2, [["numeric"]] * 2, [[], []]), X, names=["a", "b", "c"])
    t.candidates_ = [(0, 1), (2, 0)]
    out = t.transform(X, n_jobs=8)
    np.testing.assert_array_equal(out, np.c_[X, X[:, 0] * X[:, 1], X[:, 2] * X[:, 0]])
    assert t.new_column_names_ == ["mul(a___b___)", "mul(c___a___)"]
    assert t.new_column_dtypes_ == [np.dtype("float64")] * 2
    rec = t.new_column_as_json_objects_[1]
    assert list(rec) == ["functionName", "type", "parameter"] and rec["functionName"] == "mul"
    assert rec["type"] == "function" and rec["parameter"][0] is t.col_as_json_objects_[2]


@pytest.mark.parametrize("X", [
    np.arange(24.0).reshape(6, 4),                       # row-major, more candidates than columns
    np.asfortranarray(np.arange(24.0).reshape(6, 4)),
    np.arange(48.0).reshape(6, 8)[:, ::2],
])
def test_functions_read_views_of_the_callers_columns(X):
    seen = []

    def record(a, b):
        seen.append(np.shares_memory(a, X) and np.shares_memory(b, X))
        return a - b

    t = fitted(K.TGen(record, "r", 2, [["numeric"]] * 2, [[], []]), X)
    t.transform(X)
    assert seen == [True] * 12


def seq(n):
    return np.arange(n, dtype=float)


@pytest.mark.parametrize("output, expected", [
    (lambda a: pd.Series(a * 2), lambda a: (a * 2)[:, None]),
    (lambda a: pd.DataFrame({"x": a, "y": -a}), lambda a: np.c_[a, -a]),
    (lambda a: sp.csr_matrix(np.c_[a, a + 1]), lambda a: np.c_[a, a + 1]),
    (lambda a: (a, np.c_[a + 1, a + 2]), lambda a: np.c_[a, a + 1, a + 2]),
    (lambda a: (pd.Series(a), pd.Series(-a), pd.Series(a * 9)), lambda a: np.c_[a, -a]),
    (lambda a: a[:, None], lambda a: a[:, None]),
    (lambda a: np.c_[a, a, a], lambda a: np.c_[a, a, a]),
    (lambda a: np.empty((len(a), 0)), lambda a: np.empty((len(a), 0))),
    (lambda a: sp.coo_matrix(a[:, None]), lambda a: a[:, None]),
])
def test_output_kinds(output, expected):
    X = seq(4)[:, None]
    t = fitted(K.TGen(output, "f", 1, [["numeric"]], [[]]), X)
    out = t.transform(X, return_new_cols_only=True)
    want = expected(seq(4))
    np.testing.assert_array_equal(out, want if want.shape[1] else np.empty((4, 0), np.float32))
    assert len(t.new_column_names_) == want.shape[1] == len(t.new_column_as_json_objects_)
    if want.shape[1] == 1:
        assert t.new_column_names_ == ["f(c0___)"] and len(t.new_column_as_json_objects_[0]["parameter"]) == 1
    if want.shape[1] > 1:
        assert t.new_column_names_ == [f"f_{i}(c0___)" for i in range(want.shape[1])]


def test_tuple_of_series_names_the_callers_series():
    s1, s2 = pd.Series([1.0, 2.0], name="p"), pd.Series([3.0, 4.0], name="q")
    t = fitted(K.TGen(lambda a: (s1, s2), "f", 1, [["numeric"]], [[]]), np.ones((2, 1)))
    t.transform(np.ones((2, 1)))
    assert (s1.name, s2.name) == ("0", "1")


def test_non_finite_cells_are_cleared_without_touching_the_callers_data():
    X = np.array([[np.nan, 1.0], [np.inf, -np.inf], [2.0, 3.0]])
    kept = X.copy()
    stored = np.array([np.nan, 5.0, np.inf])

    t = fitted(K.TGen(lambda a: a, "same", 1, [["numeric"]], [[]]), X)
    out = t.transform(X)
    np.testing.assert_array_equal(out[:, 2:], [[0.0, 1.0], [0.0, 0.0], [2.0, 3.0]])
    np.testing.assert_array_equal(out[:, :2], kept)   # X is joined as it is
    np.testing.assert_array_equal(X, kept)            # and never written

    t2 = fitted(K.TGen(lambda a: stored, "stored", 1, [["numeric"]], [[]]), X[:, :1])
    np.testing.assert_array_equal(t2.transform(X[:, :1], return_new_cols_only=True), [[0.0], [5.0], [0.0]])
    assert np.isnan(stored[0]) and np.isinf(stored[2])


@pytest.mark.parametrize("X, output, dtype", [
    (np.arange(4).reshape(2, 2), lambda a: a * 0.5, np.float64),
    (np.ones((2, 2), np.float32), lambda a: a, np.float32),
    (np.ones((2, 2), np.float32), lambda a: a.astype(np.float64), np.float64),
    (np.ones((2, 2), np.int32), lambda a: a > 0, np.int32),
    (np.arange(4).reshape(2, 2), lambda a: a * 2, np.int64),  # integers stream into an integer result
    (np.arange(4).reshape(2, 2), lambda a: a.astype(np.int32), np.int64),
    (np.array([[1, 2], [3, 4]]), lambda a: a * 2 if a[0] == 1 else a * 0.5, np.float64),  # then a float
    (np.ones((2, 2), bool), lambda a: ~a, bool),
    (np.ones((2, 2)), lambda a: np.full(2, np.nan, np.float16), np.float64),
    (np.ones((2, 2)), lambda a: np.full(2, complex(np.nan, 1)), np.complex128),
    (np.ones((2, 2)), lambda a: (a * np.inf).astype(">f8"), np.float64),
    (np.ones((2, 2)), lambda a: np.ones((2, 4))[:, ::2] * np.nan, np.float64),
])
def test_join_dtypes_follow_numpy(X, output, dtype):
    t = fitted(K.TGen(output, "f", 1, [["numeric", "bool"]], [[]]), X)
    out = t.transform(X)
    cleared = [np.asarray(output(X[:, j])) for j in range(2)]
    cleared = [np.where(np.isnan(c) | np.isinf(c), 0, c).astype(c.dtype) for c in cleared]
    cleared = [c[:, None] if c.ndim == 1 else c for c in cleared]
    want = np.concatenate([X] + cleared, axis=1)
    assert out.dtype == want.dtype == dtype
    np.testing.assert_array_equal(out, want)


OUTPUT_KINDS = {
    "f64": lambda a, b: a * b,
    "f32": lambda a, b: (a * b).astype(np.float32),
    "wide": lambda a, b: np.c_[a, a - b],
    "none": lambda a, b: np.empty((len(a), 0)),
    "int": lambda a, b: (a > b).astype(np.int64),
}


@pytest.mark.parametrize("only_new", [False, True])
@pytest.mark.parametrize("kinds", [
    ["f64"], ["f32"], ["wide"], ["f64", "wide"], ["f64", "f32"], ["f64", "none"], ["f64", "int"],
    ["none", "f64"], ["int", "f64"], ["f64", "f64", "f64", "f64", "f64", "f64", "f64", "wide"],
])
def test_join_roads(kinds, only_new):
    # 90 candidates; the first argument's column picks the kind of output
    X = np.arange(40.0).reshape(4, 10) + 1
    X[0] = np.arange(10)
    X[1, 3], X[2, 5], X[3, 7] = np.nan, np.inf, -np.inf
    kept = X.copy()

    def f(a, b):
        return OUTPUT_KINDS[kinds[int(a[0]) % len(kinds)]](a, b)

    t = fitted(K.TGen(f, "f", 2, [["numeric"]] * 2, [[], []]), X)
    got = t.transform(X, return_new_cols_only=only_new)
    outs = [np.asarray(f(X[:, a], X[:, b])) for a, b in t.candidates_]
    outs = [np.where(np.isnan(o) | np.isinf(o), 0, o).astype(o.dtype) for o in outs]
    outs = [o[:, None] if o.ndim == 1 else o for o in outs]
    want = np.concatenate(outs if only_new else [X] + outs, axis=1)
    assert got.dtype == want.dtype and got.flags.c_contiguous
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(X, kept)
    assert len(t.new_column_names_) == want.shape[1] - (0 if only_new else 10)


class TightNumpy:
    """numpy, with no room for arrays wider than 100 columns."""

    def __getattr__(self, name):
        return getattr(np, name)

    @staticmethod
    def empty(shape, *args, **kwargs):
        if len(shape) == 2 and shape[1] > 100:
            raise MemoryError("no room")
        return np.empty(shape, *args, **kwargs)


@pytest.mark.parametrize("tight", [False, True])
def test_fewer_columns_than_announced(monkeypatch, tight):
    # 90 candidates announced at five columns each; only the nine with column 0 first make any
    X = np.arange(40.0).reshape(4, 10)
    X[0] = np.arange(10)
    t = fitted(K.TGen(lambda a, b: np.c_[a, a, a, b, b] if a[0] == 0 else np.empty((4, 0)), "f", 2,
                      [["numeric"]] * 2, [[], []]), X)
    if tight:
        monkeypatch.setattr(K, "np", TightNumpy())
    out = t.transform(X)
    want = np.concatenate([X] + [np.c_[X[:, 0], X[:, 0], X[:, 0], X[:, b], X[:, b]] for b in range(1, 10)], axis=1)
    assert out.flags.c_contiguous and len(t.new_column_names_) == 45
    np.testing.assert_array_equal(out, want)


@pytest.mark.parametrize("output, error", [
    (lambda a: np.array(["x", "y"]), TypeError),
    (lambda a: np.array([1.0, None], dtype=object), TypeError),
    (lambda a: [1.0, 2.0], AttributeError),               # no kind of its own, no toarray
    (lambda a: (pd.Series(a),), IndexError),
])
def test_output_errors(output, error):
    X = np.ones((2, 2))
    t = fitted(K.TGen(output, "f", 1, [["numeric"]], [[]]), X)
    t.new_column_names_ = "before"
    with pytest.raises(error):
        t.transform(X)
    assert t.new_column_names_ == "before"


def test_rows_that_differ_fail_in_the_join():
    X = np.ones((2, 2))
    t = fitted(K.TGen(lambda a: np.ones(3), "f", 1, [["numeric"]], [[]]), X)
    with pytest.raises(ValueError, match="dimension 0"):
        t.transform(X)
    assert t.new_column_names_ == ["f(c0___)", "f(c1___)"]  # published before the join, as its lists are


def test_errors_come_at_the_candidate_that_made_them():
    calls = []
    X = np.ones((2, 3))
    t = fitted(K.TGen(lambda a: calls.append(1) or np.array(["x", "y"]), "f", 1, [["numeric"]], [[]]), X)
    with pytest.raises(TypeError):
        t.transform(X)
    assert calls == [1]


def test_unique_names():
    X = np.ones((2, 3))
    t = fitted(K.TGen(np.negative, "neg", 1, [["numeric"]], [[]]), X, names=["a", "a", "neg(a___)"])
    random.seed(3)
    t.transform(X)
    first = t.new_column_names_
    assert len(set(first)) == 3 and all(re.fullmatch(r"neg\(a___\)(-\d)+", n) for n in first[:2])
    assert re.fullmatch(r"neg\(neg\(a___\)___\)", first[2])
    random.seed(3)
    t.transform(X)
    assert t.new_column_names_ == first  # the same draws: names made only against col_names_ and this call


def test_unique_names_take_unhashable_names():
    X = np.ones((2, 1))
    t = fitted(K.TGen(np.negative, "neg", 1, [["numeric"]], [[]]), X, names=[["odd"]])
    names = [["odd"], "neg(['odd']___)"]
    t.col_names_ = names
    t.transform(X)
    assert re.fullmatch(r"neg\(\['odd'\]___\)-\d", t.new_column_names_[0])
    assert names == [["odd"], "neg(['odd']___)"]


def test_no_candidates():
    X = np.ones((3, 2))
    t = fitted(K.TGen(times, "t", 2, [["bool"]] * 2, [[], []]), X)
    assert t.transform(X) is X and t.new_column_names_ == [] and t.new_column_as_json_objects_ == []
    empty = t.transform(X, return_new_cols_only=True)
    assert empty.shape == (3, 0) and empty.dtype == np.float32


def test_transform_failures_before_fit_and_without_names():
    with pytest.raises(AttributeError):
        K.TGen(times, "t", 1, [["numeric"]], [[]]).transform(np.ones((2, 2)))
    t = K.TGen(np.negative, "t", 1, [["numeric"]], [[]])
    t.fit(np.ones((2, 1)), None, ["a"], [np.dtype(float)], [{"featureName": "a", "type": "feature"}])
    t.col_names_ = None
    with pytest.raises(TypeError):
        t.transform(np.ones((2, 1)))


def test_nested_descriptions_across_generations():
    X = np.arange(1.0, 7.0).reshape(3, 2)
    first = fitted(K.TGen(times, "mul", 2, [["numeric"]] * 2, [[], []]), X, names=["a", "b"])
    out = first.transform(X)
    second = K.TGen(np.negative, "neg", 1, [["numeric"]], [[]])
    second.fit(out, None, ["a", "b"] + first.new_column_names_, [out.dtype] * 4,
               first.col_as_json_objects_ + first.new_column_as_json_objects_)
    second.transform(out)
    rec = second.new_column_as_json_objects_[2]
    assert rec["parameter"][0] is first.new_column_as_json_objects_[0]
    assert rec["parameter"][0]["parameter"][0] is first.col_as_json_objects_[0]


def test_helpers():
    t = K.TGen(times, "t", 1, [["numeric"]], [[]])
    assert t.combined_param_name((2, 0), ["a", "b", "c"]) == "c___a___"
    assert t.combined_param_name((), ["a"]) == "" and t.combined_param_name([1], [0, 7]) == "7___"
    obj = [1]
    assert t.namestr(obj, {"x": obj, "z": [1], "y": obj}) == ["x", "y"]
    frame = K.TGen.get_df_from_tuple_of_series((pd.Series([1, 2], index=[0, 1]), pd.Series([3], index=[1])))
    assert list(frame.columns) == ["0", "1"] and frame["1"].isna().tolist() == [True, False]


def test_fitted_transform_pickles_and_clones():
    from sklearn.base import clone
    X = np.arange(6.0).reshape(3, 2)
    t = fitted(K.TGen(StandardScaler(), "sc", 1, [["numeric"]], [[]]), X)
    back = pickle.loads(pickle.dumps(t))
    np.testing.assert_array_equal(back.transform(X), t.transform(X))
    c = clone(t)
    assert c.fun is not t.fun and not hasattr(c, "candidates_")


CELLS = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True), st.sampled_from([np.nan, np.inf, -np.inf, -0.0]),
    st.integers(-5, 5), st.booleans(), st.none(), st.text(max_size=3), st.just(np.float32(np.nan)),
)


def plain_cleared(cells):
    """The rule cell by cell: NaN and infinities become 0; a cell with no float reading has no NaN test."""
    out = []
    for c in cells:
        if isinstance(c, (str, type(None))):
            raise TypeError(c)
        f = float(c)
        out.append(0.0 if math.isnan(f) or math.isinf(f) else f)
    return out


@settings(max_examples=80, deadline=None)
@given(cells=st.lists(CELLS, min_size=3, max_size=3), as_object=st.booleans(),
       view=st.booleans(), only_new=st.booleans())
def test_join_agrees_with_a_plain_reading(cells, as_object, view, only_new):
    try:
        block = np.array(cells, dtype=object if as_object else None)
    except (ValueError, TypeError, OverflowError):
        return
    if view:  # a strided view inside a larger array that must stay as it was
        holder = np.empty((3, 2), dtype=block.dtype)
        holder[:, 0] = block
        block = holder[:, 0]
    kept = block.copy()
    X = np.arange(6.0).reshape(3, 2)
    t = fitted(K.TGen(lambda a, b: block, "o", 2, [["numeric"]] * 2, [[], []]), X)
    numeric = block.dtype.kind in "biufc"
    try:
        want = plain_cleared(cells) if numeric else plain_cleared([None])
    except TypeError:
        with pytest.raises(TypeError):
            t.transform(X, return_new_cols_only=only_new)
        return
    got = t.transform(X, return_new_cols_only=only_new)
    assert got.shape == (3, 2 if only_new else 4)
    assert got.dtype == np.result_type(block.dtype, X.dtype) if not only_new else got.dtype == block.dtype
    for j in range(-2, 0):
        assert [float(v) for v in got[:, j].real] == want
    np.testing.assert_array_equal(block, kept)


# ---------------------------------------------------------------- TAM

class Fixed:
    """An estimator whose output is chosen by the test (kept, never copied)."""

    out = None

    def fit(self, X):
        self.fitted_on = X.shape
        return self

    def transform(self, X):
        return type(self).out


def test_tam_identity_and_names():
    t = K.TAM(PCA(), None)
    assert t.name == "PCA" and re.fullmatch("TAM-None_" + UUID, t.uid) and t.long_name == t.uid
    assert K.TAM(Fixed, None).name == "Fixed"        # a class is named after itself
    assert K.TAM(PCA(), "pca", apply_all=False).uid.startswith("TAM-pca_")
    assert list(t.get_params()) == ["tans_class", "name", "tgraph", "apply_all", "col_names", "col_dtypes",
                                    "col_as_json_objects"]


def test_tam_pca():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20, 3))
    proto = PCA(n_components=3)
    t = K.TAM(proto, "pca").fit(X, None, ["a", "b", "pca_0"], [X.dtype] * 3)
    assert not hasattr(proto, "components_") and t.cands == [(0, 1, 2)]
    assert [r["featureName"] for r in t.col_as_json_objects_] == ["a", "b", "pca_0"]
    random.seed(1)
    out = t.transform(X, n_jobs=8)
    np.testing.assert_allclose(out, np.c_[X, PCA(n_components=3).fit(X).transform(X)])
    assert re.fullmatch(r"pca_0(-\d)+", t.new_column_names_[0]) and t.new_column_names_[1:] == ["pca_1", "pca_2"]
    assert t.new_column_as_json_objects_[1] == {"featureName": "pca_1", "type": "feature"}
    assert t.new_column_dtypes_ == [np.dtype(float)] * 3


class Remembers:
    """An estimator that keeps the array its transform hands out."""

    def fit(self, X):
        self.fitted_on = X.shape
        return self

    def transform(self, X):
        self.last = np.array([[np.nan, 1.0], [np.inf, -np.inf]])
        return self.last


def test_tam_clears_non_finite_outputs_in_the_estimators_array():
    X = np.ones((2, 1))
    kept = X.copy()
    t = K.TAM(Remembers, "f").fit(X, None, ["x"], [X.dtype])
    assert isinstance(t.trans_class_obj_, Remembers) and t.trans_class_obj_.fitted_on == (2, 1)
    new = t.transform(X, return_new_cols_only="yes")
    assert new is t.trans_class_obj_.last       # the estimator's own array, cleared where it lies
    np.testing.assert_array_equal(new, [[0.0, 1.0], [0.0, 0.0]])
    joined = t.transform(X)
    np.testing.assert_array_equal(joined, [[1.0, 0.0, 1.0], [1.0, 0.0, 0.0]])
    np.testing.assert_array_equal(t.trans_class_obj_.last, [[0.0, 1.0], [0.0, 0.0]])
    np.testing.assert_array_equal(X, kept)


def test_tam_zero_columns_and_wider_transform_data():
    Fixed.out = np.empty((2, 0))
    t = K.TAM(Fixed, "f").fit(np.ones((2, 2)), None)
    assert t.col_as_json_objects_ is None
    assert t.transform(np.ones((2, 2)), return_new_cols_only=True) is Fixed.out
    assert t.transform(np.ones((2, 2))).shape == (2, 2) and t.new_column_names_ == []
    Fixed.out = np.zeros((2, 1))
    wide = np.arange(6.0).reshape(2, 3)
    np.testing.assert_array_equal(t.fit(np.ones((2, 2)), None, ["a", "b"]).transform(wide), np.c_[wide, [0, 0]])


@pytest.mark.parametrize("out, error", [
    (np.zeros(2), IndexError),
    (pd.Series([1.0, 2.0]), TypeError),
    (np.array([["x"], ["y"]]), TypeError),
])
def test_tam_output_errors(out, error):
    Fixed.out = out
    t = K.TAM(Fixed, "f").fit(np.ones((2, 2)), None, ["a", "b"])
    with pytest.raises(error):
        t.transform(np.ones((2, 2)))
    assert not hasattr(t, "new_column_names_")


def test_tam_reads_a_frame_output_as_its_values():
    # As every class that reads an estimator's output does (an estimator
    # given pandas output with `set_output` returns such frames).
    Fixed.out = pd.DataFrame({"a": [1.0, 2.0]})
    t = K.TAM(Fixed, "f").fit(np.ones((2, 2)), None, ["a", "b"])
    np.testing.assert_array_equal(t.transform(np.ones((2, 2)), return_new_cols_only=True), [[1.0], [2.0]])
    assert t.new_column_names_ == ["f_0"]


def test_tam_without_names_fails_only_with_columns():
    Fixed.out = np.zeros((2, 1))
    t = K.TAM(Fixed, "f").fit(np.ones((2, 2)), None)
    with pytest.raises(TypeError):
        t.transform(np.ones((2, 2)))


def test_tam_candidates():
    t = K.TAM(PCA(), "pca")
    X = np.ones((2, 3))
    desc = t.get_candidates_space_descriptor(X, None, None)
    assert type(desc) is K.SingletonCandidateSpaceDescriptor and desc.get_candidate(0) == (0, 1, 2)
    assert t.get_candidates(X, None, None) == [(0, 1, 2)]
