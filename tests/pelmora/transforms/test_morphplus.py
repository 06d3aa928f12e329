"""morphplus: group-by statistics, frequency counts, NXOR, cluster and anomaly labels,
the imputer wrapper, the frame-to-array step and the string labeller."""
import math
import pickle
import re
import statistics
import subprocess
import sys
import uuid
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from helpers import NullTestFails
from hypothesis import given, settings, strategies as st
from sklearn.cluster import DBSCAN
from sklearn.ensemble import IsolationForest
from sklearn.impute import SimpleImputer
from sklearn.neighbors import KNeighborsClassifier
from sklearn.preprocessing import StandardScaler

from vexlo_libs.pelmora.transforms import morphplus as M
from vexlo_libs.utils import colchecks

nan = np.nan
OBJ = np.dtype("O")
GROUP_BY = {"GroupByMean": "mean", "GroupByStd": "std", "GroupByMedian": "median",
            "GroupByMin": "min", "GroupByMax": "max"}
CLASSES = ["ImputerWrapper", "StringLabeler", "Frequency", "Pair", "GroupByMean", "GroupByStd",
           "GroupByMedian", "GroupByMin", "GroupByMax", "NXOR", "ClusterDBSCAN",
           "IsolationForestAnomaly", "ToValues"]
UID_TAIL = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def obj(rows):
    a = np.empty((len(rows), len(rows[0])), dtype=object)
    a[:] = rows
    return a


def pandas_stat(frame, stat):
    labels = frame.columns
    return getattr(frame.groupby(labels[0])[labels[1]], stat)()


# ---------------------------------------------------------------- module set-up

def test_module_binds_its_names_then_the_classes_in_order():
    from vexlo_libs.pelmora.transforms import fitshim, morphkit
    names = [k for k in vars(M) if not k.startswith("__")]
    assert names == ["pd", "np", "FC", "uuid", "FrameKit", "PelmoraTransformer", "KNeighborsClassifier",
                     "DBSCAN", "StandardScaler", "IsolationForest", "Imputer"] + CLASSES
    assert M.pd is pd and M.np is np and M.FC is colchecks and M.uuid is uuid
    assert M.FrameKit is morphkit.FrameKit and M.PelmoraTransformer is fitshim.PelmoraTransformer
    assert (M.KNeighborsClassifier, M.DBSCAN, M.StandardScaler, M.IsolationForest) == (
        KNeighborsClassifier, DBSCAN, StandardScaler, IsolationForest)
    assert M.Imputer is SimpleImputer  # the installed scikit-learn has no preprocessing.Imputer
    for name in CLASSES:
        cls = getattr(M, name)
        assert cls.__name__ == name and cls.__module__ == "vexlo_libs.pelmora.transforms.morphplus"
        if name != "ToValues":
            assert cls.__bases__ == (object,)
            assert not any(hasattr(cls, a) for a in ("get_params", "set_params", "fit_transform"))
    assert M.ToValues.__bases__ == (M.PelmoraTransformer,)


def test_load_prefers_the_old_imputer_and_morphkit_alone_leaves_it_unloaded():
    code = ("import sys\n"
            "from vexlo_libs.pelmora.transforms import morphkit\n"
            "assert 'vexlo_libs.pelmora.transforms.morphplus' not in sys.modules\n"
            "import sklearn.preprocessing as p\n"
            "class Imputer: pass\n"
            "p.Imputer = Imputer\n"
            "from vexlo_libs.pelmora.transforms import morphplus as M\n"
            "assert M.Imputer is Imputer\n"
            "assert type(M.ImputerWrapper().sklimputr) is Imputer\n"
            "assert M.FrameKit is morphkit.FrameKit\n")
    subprocess.run([sys.executable, "-c", code], check=True)


# ---------------------------------------------------------------- group-by statistics

EXAMPLE = np.array([[2, 1], [1, 5], [2, 3], [1, 7], [2, 5]])


@pytest.mark.parametrize("name, values, dtype", [
    ("GroupByMean", [6.0, 3.0], "float64"),
    ("GroupByStd", [math.sqrt(2), 2.0], "float64"),
    ("GroupByMedian", [6.0, 3.0], "float64"),
    ("GroupByMin", [5, 1], "int64"),
    ("GroupByMax", [7, 5], "int64"),
])
def test_group_by_learns_one_statistic_per_sorted_key(name, values, dtype):
    est = getattr(M, name)()
    assert est.fit(EXAMPLE, "ignored") is est
    aggs = est.aggs
    assert list(aggs.index) == [1, 2] and aggs.index.name == 0 and aggs.name == 1
    assert aggs.dtype == dtype
    np.testing.assert_allclose(aggs.to_numpy(), values, rtol=1e-15)


def test_group_by_transform_reads_the_first_column_by_row():
    est = M.GroupByMean().fit(EXAMPLE)
    got = est.transform(np.array([[1, 99], [1, 98], [2, 97]]))
    expected = pd.Series([6.0, 6.0, 3.0], index=pd.Index([1, 1, 2], name=0), name=1)
    pd.testing.assert_series_equal(got, expected)
    assert est.get_val(2) == 3.0
    pd.testing.assert_series_equal(est.get_val([2, 1]), pd.Series([3.0, 6.0], index=[2, 1], name=1))


@pytest.mark.parametrize("name", GROUP_BY)
def test_unseen_and_missing_keys_read_as_nan(name):
    # A new category must not crash a fitted pipeline: its rows get NaN.
    est = getattr(M, name)().fit(EXAMPLE)
    got = est.transform(np.array([[1.0], [7.0], [nan], [2.0]]))
    assert got.dtype == np.float64
    assert list(got.index[:2]) == [1.0, 7.0] and math.isnan(got.index[2])
    known = est.aggs
    np.testing.assert_array_equal(got.to_numpy(), [known[1], nan, nan, known[2]])
    assert math.isnan(est.get_val(7)) and math.isnan(est.get_val(nan))


def test_min_and_max_keep_the_value_dtype_until_a_key_is_unknown():
    est = M.GroupByMax().fit(EXAMPLE.astype(np.int32))
    assert est.aggs.dtype == np.int32 and est.aggs.index.dtype == np.int32
    assert est.transform(np.array([[1], [2]])).dtype == np.int32
    got = est.transform(np.array([[1], [3]]))
    assert got.dtype == np.float64 and got.iloc[0] == 7.0 and np.isnan(got.iloc[1])


def test_keys_are_found_by_value_across_dtypes():
    est = M.GroupByMean().fit(EXAMPLE)
    got = est.transform(np.array([[1.0], [2.0], [1.5], [-0.0]]))
    np.testing.assert_array_equal(got.to_numpy(), [6.0, 3.0, nan, nan])
    est = M.GroupByMean().fit(np.array([[0.5, 1.0], [-0.0, 2.0], [0.0, 4.0], [2.0, 8.0]]))
    assert list(est.aggs.index) == [0.0, 0.5, 2.0]
    np.testing.assert_array_equal(est.transform(np.array([[0], [2], [3]])).to_numpy(), [3.0, 8.0, nan])


def test_frame_input_keeps_its_labels():
    frame = pd.DataFrame({"k": [1, 1, 2], "v": [1.0, 3.0, 5.0], "extra": ["x", "y", "z"]},
                         index=[10, 20, 30])
    est = M.GroupByMedian().fit(frame)
    assert est.aggs.index.name == "k" and est.aggs.name == "v"
    got = est.transform(frame[["k"]])
    pd.testing.assert_series_equal(got, pd.Series([2.0, 2.0, 5.0], index=pd.Index([1, 1, 2], name="k"),
                                                  name="v"))


def mixed_frame(rng, n, key_dtype, value_dtype):
    keys = rng.integers(-3, 4, n).astype(np.float64)
    values = rng.normal(size=n) * 10
    if key_dtype.startswith("float") or key_dtype == "object":
        keys[rng.random(n) < 0.1] = nan
        keys[::7] += 0.5
    if value_dtype.startswith("float") or value_dtype == "object":
        values[rng.random(n) < 0.2] = nan
        values[keys == 3] = nan  # a key whose every value is missing
    else:
        values = np.abs(values)
    if key_dtype not in ("object",) and not key_dtype.startswith("float"):
        keys = np.nan_to_num(keys).astype(np.int64)
    return pd.DataFrame({"key": keys.astype(key_dtype), "value": values.astype(value_dtype)})


@pytest.mark.filterwarnings("ignore:Mean of empty slice")  # pandas' median of object groups
@pytest.mark.parametrize("key_dtype", ["int8", "int32", "int64", "uint8", "uint32", "uint64", "float32",
                                       "float64", "object", "bool"])
@pytest.mark.parametrize("value_dtype", ["int64", "int16", "uint64", "float64", "float32", "object", "bool"])
def test_group_by_agrees_with_pandas(key_dtype, value_dtype):
    rng = np.random.default_rng(hash((key_dtype, value_dtype)) % 2 ** 32)
    frame = mixed_frame(rng, 200, key_dtype, value_dtype)
    for name, stat in GROUP_BY.items():
        try:
            expected = pandas_stat(frame, stat)
        except Exception as e:  # pandas refuses: so must we, with its error
            with pytest.raises(type(e)):
                getattr(M, name)().fit(frame)
            continue
        est = getattr(M, name)().fit(frame)
        pd.testing.assert_series_equal(est.aggs, expected, check_exact=False, rtol=1e-12)
        probe = frame[["key"]].iloc[::-3]
        pd.testing.assert_series_equal(est.transform(probe), expected.reindex(probe["key"]),
                                       check_exact=False, rtol=1e-12)


WORDS = np.array(["b", "a", "ä", "日付", "x" * 300, "", "a ", "B"], dtype=object)


def fresh_texts(cells):
    """The same texts, each cell an object of its own."""
    return np.array(["".join([c]) if isinstance(c, str) else c for c in cells], dtype=object)


@pytest.mark.parametrize("n, make", [
    (300, lambda keys: keys),                                   # the same objects over and over
    (300, fresh_texts),                                         # equal texts, distinct objects
    (40_000, fresh_texts),                                      # long enough to stop caching addresses
    (300, lambda keys: np.where(np.arange(len(keys)) % 9 == 0, None, keys)),
    (300, lambda keys: np.where(np.arange(len(keys)) % 7 == 0, nan, keys)),
])
def test_text_keys_agree_with_pandas(n, make):
    rng = np.random.default_rng(n)
    keys = make(WORDS[rng.integers(0, len(WORDS), n)])
    frame = pd.DataFrame({"k": keys, "v": rng.normal(size=n)})
    probe = pd.DataFrame({"k": np.concatenate([keys[::-5], np.array(["new", None, nan, "日付"], dtype=object)])})
    for name, stat in GROUP_BY.items():
        est = getattr(M, name)().fit(frame)
        expected = pandas_stat(frame, stat)
        pd.testing.assert_series_equal(est.aggs, expected)
        pd.testing.assert_series_equal(est.transform(probe), expected.reindex(probe["k"]))
    again = pickle.loads(pickle.dumps(est))  # a table of other objects holding the same texts
    pd.testing.assert_series_equal(again.transform(probe), expected.reindex(probe["k"]))
    est = M.Frequency().fit(frame[["k"]])
    expected = frame.groupby("k")["k"].count()
    pd.testing.assert_series_equal(est.hsh_, expected)
    pd.testing.assert_series_equal(est.transform(probe), expected.reindex(probe["k"]))
    mixed = pd.DataFrame({"k": np.array(["a", 1, "b"], dtype=object)})  # not all texts: pandas reads it
    pd.testing.assert_series_equal(est.transform(mixed), expected.reindex(mixed["k"]))


@pytest.mark.parametrize("letters", ["ab", "abé", "ab中", "ab😀"])
def test_many_texts_sort_as_python_sorts_them(letters):
    # Thousands of texts sharing a prefix, of one or several widths: the
    # table's labels in Python's order of str.
    rng = np.random.default_rng(len(letters))
    words = {"shared-prefix-" + "".join(rng.choice(list(letters), rng.integers(0, 15))) for _ in range(30_000)}
    keys = np.array(sorted(words), dtype=object)[rng.integers(0, len(words), 300_000)]
    aggs = M.GroupByMin().fit(pd.DataFrame({0: keys, 1: np.arange(len(keys), dtype=float)})).aggs
    assert aggs.index.tolist() == sorted(set(keys.tolist()))


@pytest.mark.parametrize("keys", [
    np.array([10 ** 12, -5, 3, 10 ** 12, -5, 7]),       # too wide to place by offset: hashed
    np.array([2 ** 62, -(2 ** 62), 0, 0, 1, 2 ** 62]),
    np.array([1e300, -np.inf, np.inf, 2.5, 1e300, -2.5]),
    np.array([3.0, nan, -2.0, 3.0, -0.0, 0.0]),          # integral floats: placed by offset
    np.array([nan, nan, nan]),
])
def test_wide_and_extreme_keys(keys):
    values = np.arange(len(keys), dtype=np.float64)
    frame = pd.DataFrame({0: keys, 1: values})
    for name, stat in GROUP_BY.items():
        est = getattr(M, name)().fit(frame)
        pd.testing.assert_series_equal(est.aggs, pandas_stat(frame, stat))
        pd.testing.assert_series_equal(est.transform(frame), pandas_stat(frame, stat).reindex(frame[0]))


@pytest.mark.parametrize("make", [
    lambda a: a.astype(a.dtype.newbyteorder(">")),                  # foreign byte order
    lambda a: np.frombuffer(b"\0" + a.tobytes(), dtype=a.dtype, offset=1).reshape(a.shape),  # unaligned
    lambda a: np.asfortranarray(a),
    lambda a: np.repeat(a, 2, axis=1)[:, ::2],                       # strided columns
])
def test_any_memory_layout_gives_the_same_table(make):
    rng = np.random.default_rng(3)
    X = np.column_stack([rng.integers(0, 5, 50), rng.normal(size=50)])
    for name in GROUP_BY:
        plain = getattr(M, name)().fit(X)
        other = getattr(M, name)().fit(make(X))
        np.testing.assert_allclose(other.aggs.to_numpy(), plain.aggs.to_numpy(), rtol=1e-15)
        np.testing.assert_allclose(other.transform(make(X)).to_numpy(), plain.transform(X).to_numpy(),
                                   rtol=1e-15)


def _long_keys(kind, rng, n):
    if kind == "texts":
        return np.array([f"k-{i:05d}" for i in range(3000)], dtype=object)[rng.integers(0, 3000, n)]
    if kind == "many texts":  # too many distinct texts for a worker to keep by address; copies and None among them
        keys = np.array([f"k-{i:06d}" for i in range(100_000)], dtype=object)[rng.integers(0, 100_000, n)]
        keys[::7] = fresh_texts(keys[::7])
        keys[5::1000] = None
        return keys
    if kind == "many integers":  # about as many groups as a worker has rows: few stretches
        return rng.integers(-50_000, 50_000, n)
    if kind == "integral floats":  # -0.0 and 0.0 are one key, labelled as first met
        keys = rng.integers(-1500, 1500, n).astype(float)
        keys[keys == 0] = -0.0
        keys[-1] = 0.0
        return keys
    return rng.integers(0, 3000, n)


@pytest.mark.parametrize("kind", ["integers", "many integers", "integral floats", "texts", "many texts"])
def test_long_columns_shared_among_workers(kind):
    # Every statistic to the last bit, as pandas sums in row order: the
    # workers split the rows, yet each group's values are met in row order.
    rng = np.random.default_rng(5)
    n = 300_000
    keys = _long_keys(kind, rng, n)
    values = rng.normal(scale=1e6, size=n)
    values[::11] = nan
    values[::13] = -0.0
    values[::17] = 0.0
    frame = pd.DataFrame({0: keys, 1: values})
    probe = pd.DataFrame({0: np.concatenate([keys[::-1], keys[:10]])})
    for name in GROUP_BY:
        est = getattr(M, name)().fit(frame)
        expected = pandas_stat(frame, GROUP_BY[name])
        pd.testing.assert_series_equal(est.aggs, expected, check_exact=True)
        if name in ("GroupByMin", "GroupByMax"):  # of equal zeros, the first met
            np.testing.assert_array_equal(np.signbit(est.aggs.to_numpy()), np.signbit(expected.to_numpy()))
        if kind == "integral floats":
            np.testing.assert_array_equal(np.signbit(est.aggs.index), np.signbit(expected.index))
        pd.testing.assert_series_equal(est.transform(probe), expected.reindex(probe[0]), check_exact=True)
    counts = M.Frequency().fit(frame[[0]]).hsh_
    pd.testing.assert_series_equal(counts, frame.groupby(0)[0].count())
    if kind == "integers":
        unseen = pd.DataFrame({0: rng.integers(-10, 3010, n)})  # some keys never seen
        pd.testing.assert_series_equal(est.transform(unseen), expected.reindex(unseen[0]), check_exact=True)


def test_single_rows_and_missing_values():
    X = np.array([[1, 4.0], [2, nan], [2, nan], [3, nan], [3, 2.0], [nan, 100.0], [3, 6.0]])
    assert M.GroupByStd().fit(X).aggs.isna().tolist() == [True, True, False]
    assert M.GroupByMean().fit(X).aggs.tolist()[:1] == [4.0]
    assert np.isnan(M.GroupByMax().fit(X).aggs[2])
    assert list(M.GroupByMin().fit(X).aggs.index) == [1.0, 2.0, 3.0]  # the NaN key takes no part
    assert M.GroupByMedian().fit(X).aggs[3] == 4.0


def test_failed_fit_prints_the_labels_and_keeps_the_earlier_table(capsys):
    est = M.GroupByMean().fit(EXAMPLE)
    earlier = est.aggs
    with pytest.raises(IndexError):
        est.fit(np.array([[1], [2]]))
    assert capsys.readouterr().out == str(pd.RangeIndex(1)) + "\n"
    assert est.aggs is earlier
    with pytest.raises(TypeError):  # the text column cannot be averaged: pandas' own error
        est.fit(pd.DataFrame({"a": [1, 1], "b": ["x", "y"]}))
    assert capsys.readouterr().out == str(pd.Index(["a", "b"])) + "\n"
    with pytest.raises(ValueError):  # refused by the frame constructor: nothing printed
        est.fit(np.zeros((2, 2, 2)))
    assert capsys.readouterr().out == ""
    with pytest.raises(AttributeError):
        M.GroupByMin().transform(EXAMPLE)


@pytest.mark.parametrize("name", GROUP_BY)
def test_empty_input(name):
    est = getattr(M, name)().fit(np.empty((0, 2)))
    assert len(est.aggs) == 0
    assert len(est.transform(np.empty((0, 1)))) == 0


plain_numbers = (st.integers(-3, 3) | st.sampled_from([nan, -0.0, 0.5, 1.0, 2.0, 1e15, np.inf]))


def python_stat(values, stat):
    if stat == "mean":
        return statistics.fmean(values) if values else nan
    if stat == "std":
        return statistics.stdev(values) if len(values) > 1 else nan
    if stat == "median":
        return statistics.median(values) if values else nan
    return (min if stat == "min" else max)(values) if values else nan


@settings(max_examples=60, deadline=None)
@given(rows=st.lists(st.tuples(plain_numbers, st.floats(-1e6, 1e6) | st.just(nan)), max_size=30),
       probe=st.lists(plain_numbers, max_size=8))
def test_group_statistics_follow_the_plain_reading(rows, probe):
    keys = np.array([k for k, _ in rows], dtype=np.float64)
    values = np.array([v for _, v in rows], dtype=np.float64)
    X = np.column_stack([keys, values]) if rows else np.empty((0, 2))
    groups = {}
    for k, v in zip(keys, values):
        if not math.isnan(k):
            groups.setdefault(k, []).append(v)
    for name, stat in GROUP_BY.items():
        est = getattr(M, name)().fit(X)
        assert list(est.aggs.index) == sorted(groups)
        for k, got in est.aggs.items():
            expected = python_stat([v for v in groups[k] if not math.isnan(v)], stat)
            assert (math.isnan(got) and math.isnan(expected)) or got == pytest.approx(expected, rel=1e-9)
        read = est.transform(np.array(probe, dtype=np.float64).reshape(-1, 1))
        for k, got in zip(probe, read):
            expected = est.aggs[k] if k in groups else nan
            assert (math.isnan(got) and math.isnan(expected)) or got == expected


@pytest.mark.filterwarnings("ignore:Mean of empty slice")
@settings(max_examples=60, deadline=None)
@given(cells=st.lists(st.none() | st.booleans() | st.integers(-2, 2) | st.floats(allow_nan=True)
                      | st.text(max_size=3) | st.binary(max_size=2) | st.just(np.float32(1.0))
                      | st.just([1]), max_size=12))
def test_group_by_on_object_cells_returns_or_raises_like_pandas(cells):
    X = np.empty((len(cells), 2), dtype=object)
    X[:, 0] = cells
    X[:, 1] = 1.0
    for name, stat in GROUP_BY.items():
        try:
            expected = pandas_stat(pd.DataFrame(X), stat)
        except Exception as e:
            with pytest.raises(type(e)):
                getattr(M, name)().fit(X)
            continue
        est = getattr(M, name)().fit(X)
        pd.testing.assert_series_equal(est.aggs, expected)


# ---------------------------------------------------------------- Frequency and Pair

def test_frequency_counts_the_first_column():
    est = M.Frequency().fit(np.array([[3], [3], [5]]))
    pd.testing.assert_series_equal(est.hsh_, pd.Series([2, 1], index=pd.Index([3, 5], name=0), name=0))
    got = est.transform(np.array([[5], [3], [3], [3]]))
    pd.testing.assert_series_equal(got, pd.Series([1, 2, 2, 2], index=pd.Index([5, 3, 3, 3], name=0), name=0))
    est = M.Frequency().fit(np.array([[1, 10], [1, 20], [2, 30]]))
    assert est.hsh_.to_dict() == {1: 2, 2: 1}
    assert est.transform(np.array([[2, 0], [1, 0]])).tolist() == [1, 2]
    assert est.get_hsh(1) == 2


def test_frequency_of_unseen_or_missing_values_is_nan():
    est = M.Frequency().fit(np.array([[3.0], [3.0], [5.0], [nan]]))
    assert est.hsh_.to_dict() == {3.0: 2, 5.0: 1}
    got = est.transform(np.array([[7.0], [3.0], [nan]]))
    assert got.dtype == np.float64 and got.tolist()[1] == 2.0 and got.isna().tolist() == [True, False, True]
    assert math.isnan(est.get_hsh(7))


@pytest.mark.filterwarnings("ignore:The default of observed=False")  # grouping by a categorical
@pytest.mark.parametrize("column", [
    np.array(["b", "a", "b", None, "c"], dtype=object),
    pd.Series([1, 2, None, 2], dtype="Int64"),
    pd.Series(pd.Categorical(["x", "y", "x"])),
    np.array([1, 2, 2 ** 63, 2], dtype=np.uint64),
    np.array([True, False, True]),
])
def test_frequency_agrees_with_pandas(column):
    frame = pd.DataFrame({"c": column})
    est = M.Frequency().fit(frame)
    expected = frame.groupby("c")["c"].count()
    pd.testing.assert_series_equal(est.hsh_, expected)
    pd.testing.assert_series_equal(est.transform(frame.iloc[::-1]),
                                   expected.reindex(frame["c"].iloc[::-1]))


def test_frequency_failures():
    with pytest.raises(IndexError):
        M.Frequency().fit(np.empty((3, 0)))
    with pytest.raises(AttributeError):
        M.Frequency().transform(np.array([[1]]))


def test_pair_can_never_be_built():
    with pytest.raises(ValueError, match="^Class def not complete$"):
        M.Pair()
    assert all(callable(getattr(M.Pair, m)) for m in ("fit", "transform", "get_hsh"))


# ---------------------------------------------------------------- NXOR

@pytest.mark.parametrize("rows, means, expected", [
    ([[1, 10], [3, 30]], (2.0, 20.0), [10.0, 10.0]),
    ([[1, 30], [3, 10]], (2.0, 20.0), [-10.0, -10.0]),
    ([[1.0, 10.0], [nan, 30.0], [3.0, 20.0]], (2.0, 20.0), [10.0, nan, 0.0]),  # NaN is skipped
])
def test_nxor_centred_product(rows, means, expected):
    X = np.array(rows)
    est = M.NXOR()
    assert est.fit(X, None) is est
    assert (est.m1, est.m2) == means
    np.testing.assert_array_equal(est.transform(X), expected)
    assert est.transform(np.empty((0, 2))).shape == (0,)


def test_nxor_failures():
    with pytest.raises(AttributeError, match="'m1'"):
        M.NXOR().transform(np.ones((2, 2)))
    with pytest.raises(IndexError):
        M.NXOR().fit(np.ones((2, 1)))
    frame = pd.DataFrame(np.ones((2, 2)))
    try:
        frame[:, 0]
    except Exception as e:  # a frame is refused with pandas' own indexing error
        refusal = type(e)
    with pytest.raises(refusal):
        M.NXOR().fit(frame)


# ---------------------------------------------------------------- cluster and anomaly labels

@pytest.fixture
def blobs():
    rng = np.random.default_rng(0)
    return np.vstack([rng.normal(0, 0.1, (30, 2)), rng.normal(5, 0.1, (30, 2)), [[50.0, -50.0]]])


def test_cluster_dbscan_votes_with_seven_neighbours(blobs):
    est = M.ClusterDBSCAN()
    assert est.fit(blobs) is est
    assert set(vars(est)) == {"scaler", "knn"} and est.knn.n_neighbors == 7
    labels = est.transform(blobs)
    assert labels.shape == (61, 1)
    assert len(set(labels[:30, 0])) == 1 and len(set(labels[30:60, 0])) == 1
    assert labels[0, 0] != labels[30, 0]
    spread = np.arange(40.0).reshape(20, 2) * 10  # nobody has ten neighbours: all noise
    assert (M.ClusterDBSCAN().fit(spread).transform(spread) == -1).all()
    few = M.ClusterDBSCAN().fit(blobs[:5])
    with pytest.raises(ValueError):
        few.transform(blobs[:5])
    with pytest.raises(AttributeError):
        M.ClusterDBSCAN().transform(blobs)


def test_isolation_forest_labels_are_seeded(blobs):
    a = M.IsolationForestAnomaly().fit(blobs).transform(blobs)
    b = M.IsolationForestAnomaly().fit(blobs, "ignored").transform(blobs)
    assert a.shape == (61, 1) and set(np.unique(a)) <= {-1, 1}
    np.testing.assert_array_equal(a, b)
    assert a[-1, 0] == -1
    with pytest.raises(AttributeError):
        M.IsolationForestAnomaly().transform(blobs)


# ---------------------------------------------------------------- ImputerWrapper and ToValues

@pytest.mark.filterwarnings("ignore:Skipping features without any observed values")
def test_imputer_wrapper_fills_and_restores_dtypes():
    a, b = M.ImputerWrapper(), M.ImputerWrapper()
    assert re.fullmatch("TA2-Imputer_" + UID_TAIL, a.uid) and a.uid != b.uid
    assert a.long_name == a.uid and a.name == "Imputer" and type(a.sklimputr) is SimpleImputer
    frame = pd.DataFrame({"n": [1, 2, 3], "x": [1.0, nan, 5.0]}, index=[7, 8, 9])
    assert a.fit(frame, None) is a
    got = a.transform(frame)
    pd.testing.assert_frame_equal(got, pd.DataFrame({"n": [1, 2, 3], "x": [1.0, 3.0, 5.0]}))
    numbered = M.ImputerWrapper().fit(pd.DataFrame({0: [1.0, nan], 1: [2.0, 4.0]}), None)
    with pytest.raises(KeyError):  # the cast names a column the frame lacks
        numbered.transform(pd.DataFrame({0: [1.0, nan], 2: [2.0, 4.0]}))
    with pytest.raises(TypeError):
        a.fit(frame)
    with pytest.raises(ValueError):  # the imputer drops the all-missing column
        c = M.ImputerWrapper().fit(pd.DataFrame({"n": [1.0, 2.0], "e": [nan, nan]}), None)
        c.transform(pd.DataFrame({"n": [1.0, 2.0], "e": [nan, nan]}))


def test_to_values():
    t = M.ToValues()
    assert re.fullmatch("TV-_" + UID_TAIL, t.uid) and t.uid == t.long_name == t.name
    assert t.get_params() == {}
    frame = pd.DataFrame({"a": [1, 2]})
    assert t.fit(frame, None) is t
    np.testing.assert_array_equal(t.fit_transform(frame, [0, 1]), [[1], [2]])
    with pytest.raises(TypeError):
        t.fit_transform(frame)
    with pytest.raises(AttributeError):
        t.transform(np.ones(2))
    with pytest.raises(NotImplementedError):
        t.set_params(a=1)


# ---------------------------------------------------------------- pickling

@pytest.mark.parametrize("make, X", [
    (lambda X: M.GroupByMedian().fit(X), EXAMPLE),
    (lambda X: M.Frequency().fit(X), EXAMPLE),
    (lambda X: M.NXOR().fit(X), EXAMPLE),
    (lambda X: M.IsolationForestAnomaly().fit(X), EXAMPLE),
    (lambda X: M.ImputerWrapper().fit(X, None), pd.DataFrame({"a": [1.0, nan, 3.0]})),
    (lambda X: M.ToValues().fit(X, None), pd.DataFrame({"a": [1.0, 2.0]})),
    (lambda X: M.StringLabeler().fit(X, None, ["s", "n"], [OBJ, np.dtype("float64")]),
     obj([["a", 1.0], ["b", 2.0]] * 5)),
])
def test_fitted_estimators_survive_pickling(make, X):
    est = make(X)
    again = pickle.loads(pickle.dumps(est))
    assert type(again) is type(est) and set(vars(again)) == set(vars(est))
    expected, got = est.transform(X), again.transform(X)
    if isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected)
    elif isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(got, expected)
    else:
        np.testing.assert_array_equal(got, expected)


# ---------------------------------------------------------------- StringLabeler


def test_string_labeler_constructor():
    s = M.StringLabeler(False, 1, ["a"], [OBJ])
    assert (s.drop_string_cols, s.datetime_to_epoch, s.col_names, s.col_dtypes) == (False, 1, ["a"], [OBJ])
    assert s.name == "StringLabeler" and re.fullmatch("TA2-StringLabeler_" + UID_TAIL, s.uid)
    assert s.long_name == s.uid and M.StringLabeler().uid != s.uid
    d = M.StringLabeler()
    assert (d.drop_string_cols, d.datetime_to_epoch, d.col_names, d.col_dtypes) == (True, True, None, None)


def labeller_data():
    cities = ["b", "a", "b", "c"] * 25
    days = ["2021-03-0%d" % (1 + i % 3) for i in range(100)]
    words = ["w%d" % i for i in range(100)]
    return obj([[c, float(i), d, w, i % 2] for i, (c, d, w) in enumerate(zip(cities, days, words))])


def test_string_labeler_fit_and_transform():
    X = labeller_data()
    names = ["city", 3, "day", "word", "flag"]
    dtypes = [OBJ, np.dtype("float64"), "object", OBJ, np.dtype("int8")]
    s = M.StringLabeler(col_names=names, col_dtypes=dtypes)
    assert s.fit(X, None) is s
    assert s.col_names_ is names and s.col_dtypes_ is dtypes and s.col_count_ == 5
    assert (s.string_feats_, s.string_datetime_feats_, s.string_categorical_feats_) == ([0, 2, 3], [2], [0])
    assert s.label_maps_ == {0: {"b": 0, "a": 1, "c": 2}}
    out = s.transform(X)
    assert out.dtype == np.float64 and out.shape == (100, 4)
    assert s.new_column_names_ == ["city__catlist", 3, "day__dt", "flag"]
    assert s.new_column_dtypes_ == [np.dtype("int16"), np.dtype("float64"), np.dtype("int64"), np.dtype("int8")]
    np.testing.assert_array_equal(out[:4, 0], [0, 1, 0, 2])
    np.testing.assert_array_equal(out[:, 1], np.arange(100.0))
    assert out[0, 2] == pd.Timestamp("2021-03-01").value
    np.testing.assert_array_equal(out[:, 3], np.arange(100) % 2)
    unseen = X.copy()
    unseen[0, 0] = "zz"
    assert s.transform(unseen)[0, 0] == -1


def test_string_labeler_column_kinds():
    dates = np.array(["2020-01-01", "2020-01-02"] * 10, dtype=object)
    X = obj(list(zip(dates, dates)))
    s = M.StringLabeler(datetime_to_epoch=1).fit(X, None, col_names=[3, "d"], col_dtypes=["object", OBJ])
    assert s.string_datetime_feats_ == [] and s.string_categorical_feats_ == [0, 1]
    out = s.transform(X)
    assert out.dtype == np.int64 and s.new_column_names_ == ["3__catlist", "d__catlist"]
    s = M.StringLabeler().fit(X, None, col_names=[3, "d"], col_dtypes=["object", "O"])
    assert s.string_feats_ == [0] and s.string_datetime_feats_ == [0]  # "O" as text is not "object"
    np.testing.assert_array_equal(s.transform(X)[:2, 0], [pd.Timestamp("2020-01-01").value,
                                                         pd.Timestamp("2020-01-02").value])


@pytest.mark.parametrize("n_rows, n_distinct, kept", [(1000, 25, False), (30, 5, False), (7, 2, True)])
def test_string_columns_that_are_not_categorical_leave(n_rows, n_distinct, kept):
    X = obj([["v%d" % (i % n_distinct), i] for i in range(n_rows)])
    s = M.StringLabeler().fit(X, None, ["s", "n"], [OBJ, np.dtype("int64")])
    out = s.transform(X)
    assert s.new_column_names_ == (["s__catlist", "n"] if kept else ["n"])
    assert out.shape == (n_rows, 2 if kept else 1)


def test_string_labeler_with_no_column_left_returns_the_rows():
    X = obj([["v%d" % i] for i in range(30)])
    s = M.StringLabeler().fit(X, None, ["s"], [OBJ])
    out = s.transform(X)
    assert out.shape == (30, 0) and s.new_column_names_ == [] and s.new_column_dtypes_ == []


@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_string_labeler_failures():
    X = obj([["a", 1.0]] * 5 + [["b", 2.0]] * 5)
    s = M.StringLabeler().fit(X, None, ["s", "n"], [OBJ, np.dtype("float64")])
    s.transform(X)
    with pytest.raises(ValueError, match=re.escape("Input dimensions not the same as in fit (2) and predict (3)")):
        s.transform(np.hstack([X, X[:, :1]]))
    assert s.new_column_names_ == [] and s.new_column_dtypes_ == [] and s.string_feats_ == [0]
    with pytest.raises(AttributeError):
        M.StringLabeler().transform(X)
    with pytest.raises(TypeError):
        M.StringLabeler().fit(X, None, ["s", "n"])
    with pytest.raises(TypeError):
        M.StringLabeler().fit(X)
    named_none = M.StringLabeler().fit(X, None, col_dtypes=[OBJ, np.dtype("float64")])
    with pytest.raises(TypeError):
        named_none.transform(X)
    bad_dates = obj([["2020-01-01"]] * 4)
    d = M.StringLabeler().fit(bad_dates, None, ["d"], [OBJ])
    bad_dates[0, 0] = "not a date"
    with pytest.raises(ValueError):
        d.transform(bad_dates)


@pytest.mark.parametrize("missing", [None, nan, np.float64("nan")])
def test_string_labeler_gives_missing_cells_one_label(missing):
    # A "sex" column with holes: numpy cannot sort it, yet it is a few-valued column.
    sex = obj([["M"], [missing], ["F"], ["M"], [float("nan")], [None]] * 20)
    X = np.hstack([sex, np.arange(120.0).reshape(-1, 1).astype(object)])
    s = M.StringLabeler().fit(X, None, ["sex", "n"], [OBJ, np.dtype("float64")])
    assert s.string_categorical_feats_ == [0]
    first_missing = s.label_maps_[0]
    assert list(first_missing.values()) == [0, 1, 2] and list(first_missing)[0] == "M"
    assert list(first_missing)[1] is missing and list(first_missing)[2] == "F"
    new = obj([["F"], [None], [float("nan")], ["X"], ["M"]])
    got = s.transform(np.hstack([new, np.zeros((5, 1), dtype=object)]))
    assert got[:, 0].tolist() == [2, 1, 1, -1, 0]
    assert s.new_column_names_ == ["sex__catlist", "n"]


def as_none(cells):
    """The same column with every missing cell written as None, the hole every release labelled."""
    return np.array([None if pd.isnull(c) is True else c for c in cells], dtype=object)


@pytest.mark.parametrize("holes", [
    [None], [nan], [pd.NaT], [pd.NA],                                 # each kind alone
    [pd.NA, nan], [pd.NaT, None], [None, pd.NaT, nan, pd.NA],         # mixed: the first is the key
    [np.datetime64("NaT"), np.float32("nan"), Decimal("NaN")],        # pd.isnull's other nulls
])
@pytest.mark.parametrize("hole_on_top", [False, True])
def test_string_labeler_fit_reads_missing_cells_as_pd_isnull_does(capsys, holes, hole_on_top):
    block = ["M", "F", "M", "X"]
    cells = []
    for b in range(15):
        hole = holes[b % len(holes)]
        cells += [hole] + block if hole_on_top else block[:1] + [hole] + block[1:]
    X = np.array(cells, dtype=object).reshape(-1, 1)
    s = M.StringLabeler().fit(X, None, ["sex"], [OBJ])
    assert capsys.readouterr().out == ""  # numpy's sorting never tried, so no diagnostic
    reference = M.StringLabeler().fit(as_none(cells).reshape(-1, 1), None, ["sex"], [OBJ])
    assert s.string_categorical_feats_ == reference.string_categorical_feats_ == [0]
    got, before = s.label_maps_[0], reference.label_maps_[0]
    # One missing key, the column's first missing cell, with the label None has in the same place.
    first_hole = 0 if hole_on_top else 1
    keys = list(got)
    assert len(got) == len(before) and [k for k in keys if pd.isnull(k) is True] == [keys[first_hole]]
    assert keys[first_hole] is cells[first_hole] and got[keys[first_hole]] == before[None]
    assert {k: v for k, v in got.items() if isinstance(k, str)} == {k: v for k, v in before.items() if k is not None}
    # transform reads every kind of missing cell as the label fit gave them.
    np.testing.assert_array_equal(s.transform(X), reference.transform(as_none(cells).reshape(-1, 1)))
    probe = obj([["F"], [None], [nan], [pd.NaT], [pd.NA], [np.datetime64("NaT")], ["Y"], ["M"]])
    assert s.transform(probe)[:, 0].tolist() == [got["F"]] + [before[None]] * 5 + [-1, got["M"]]


def test_epochs_are_counted_in_utc_nanoseconds():
    s = M.StringLabeler()
    got = s.get_epochs_from_datetime(np.array(["2020-01-01T02:00:00+02:00", "2020-01-02T02:00:00+02:00"],
                                              dtype=object))
    assert got.dtype == np.int64 and got.tolist() == [pd.Timestamp("2020-01-01").value,
                                                      pd.Timestamp("2020-01-02").value]
    seconds = np.array(["2020-01-01", "1970-01-01"], dtype="datetime64[s]")
    assert s.get_epochs_from_datetime(seconds).tolist() == [pd.Timestamp("2020-01-01").value, 0]


@pytest.mark.parametrize("cells, expected", [
    (["b", "a", "b", "c"], {"b": 0, "a": 1, "c": 2}),
    ([1, 1.0, True, 2], {1: 0, 2: 1}),
    ([None, "x", None], {None: 0, "x": 1}),
    ([], {}),
])
def test_label_map_first_seen_order(cells, expected):
    column = np.array(cells + [None], dtype=object)[:-1]
    got = M.StringLabeler.get_label_map(column)
    assert got == expected and list(got) == list(expected)
    assert M.StringLabeler.get_labels(column, got).tolist() == [got[c] for c in cells]


def test_labels_of_typed_and_unhashable_columns():
    column = np.array(["x", "y", "x"])
    labels = M.StringLabeler.get_label_map(column)
    assert labels == {"x": 0, "y": 1}
    got = M.StringLabeler.get_labels(np.array(["y", "q"]), labels)
    assert got.dtype == np.int64 and got.tolist() == [1, -1]
    assert M.StringLabeler.get_labels(np.array(["x"], dtype=object), pd.Series({"x": 4})).tolist() == [4]
    with pytest.raises(TypeError):
        M.StringLabeler.get_label_map(np.array([[1], "a"], dtype=object))
    unhashable = np.empty(1, dtype=object)
    unhashable[0] = [1]
    with pytest.raises(TypeError):
        M.StringLabeler.get_labels(unhashable, {"a": 0})


class Rewriter:
    """A cell whose hash rewrites the column it sits in."""

    def __init__(self, column):
        self.column = column

    def __hash__(self):
        self.column[:] = "gone"
        return 1

    def __eq__(self, other):
        return self is other


def test_cells_rewritten_while_hashed_stay_alive():
    column = np.empty(3, dtype=object)
    column[:] = ["a", None, "b"]
    column[1] = Rewriter(column)
    got = M.StringLabeler.get_label_map(column)
    assert list(got)[0] == "a" and len(got) == 3
    column[:] = ["a", None, "b"]
    column[1] = Rewriter(column)
    assert M.StringLabeler.get_labels(column, {"a": 0, "gone": 9}).tolist() == [0, -1, 9]


@pytest.mark.parametrize("label", [
    lambda cells: M.StringLabeler().fit(cells.reshape(-1, 1), None, ["s"], [OBJ]),
    M.StringLabeler.get_label_map,
], ids=["fit", "get_label_map"])
def test_a_failing_null_test_reaches_the_caller_every_time(label):
    cells = np.array(["a", "b", None, "a"] * 10, dtype=object)
    cells[1] = NullTestFails()
    for _ in range(3):  # a failure left pending would break the next call into Python
        with pytest.raises(RuntimeError, match="^own$"):
            label(cells)


def is_missing(cell):
    return cell is None or (isinstance(cell, float) and cell != cell)


def plain_label_map(cells):
    """Labels by first appearance; missing cells are one value, the first one's label."""
    expected, missing = {}, None
    for c in cells:
        if is_missing(c) and missing is not None:
            continue
        if c not in expected:
            expected[c] = len(expected)
        if is_missing(c):
            missing = expected[c]
    return expected, missing


LONG = 1 << 19  # long enough to be shared among threads


@pytest.mark.parametrize("make", [
    lambda rng: WORDS[rng.integers(0, len(WORDS), LONG)],
    lambda rng: np.where(rng.random(LONG) < 0.1, None, WORDS[rng.integers(0, len(WORDS), LONG)]),
    lambda rng: np.where(np.arange(LONG) == LONG - 1000, 7, WORDS[rng.integers(0, len(WORDS), LONG)]),
    lambda rng: np.where(np.arange(LONG) >= LONG // 2, nan, WORDS[rng.integers(0, len(WORDS), LONG)]),
    lambda rng: np.array([f"t{i}" for i in rng.integers(0, LONG // 4, LONG)], dtype=object),  # objects apart
    lambda rng: np.array([f"t{i}" if i % 5 else None for i in rng.integers(0, LONG // 4, LONG - 9)]
                         + [nan, "t1", 2.5, "t2", None, "t3", "t4", 3, "t5"], dtype=object),
])
def test_long_text_columns_labelled_and_grouped_as_one(make):
    column = make(np.random.default_rng(9)).astype(object)
    expected, missing = plain_label_map(column.tolist())
    got = M.StringLabeler.get_label_map(column)
    assert list(got.items()) == list(expected.items())
    plain = [expected.get(c, missing if is_missing(c) else -1) for c in column[::97].tolist()]
    assert M.StringLabeler.get_labels(column[::97], got).tolist() == plain
    if all(type(c) is str or is_missing(c) for c in column.tolist()):  # a text column: the predicates count it
        n = len(expected)
        assert colchecks.is_categorical(column) is ((n < 20 and n / LONG < 0.1) or n == 2)
        assert colchecks.is_lt80pc_unique_int(column) is (n / LONG < 0.8)
    frame = pd.DataFrame({"k": column, "v": np.arange(LONG, dtype=np.float64)})
    est = M.GroupByMean().fit(frame)
    pd.testing.assert_series_equal(est.aggs, pandas_stat(frame, "mean"))


mixed_cells = (st.none() | st.booleans() | st.integers(-3, 3) | st.floats(allow_nan=True)
               | st.text(max_size=3) | st.binary(max_size=2) | st.just(np.int64(1)) | st.just("é" * 300)
               | st.lists(st.integers(), max_size=2))


@settings(max_examples=100, deadline=None)
@given(cells=st.lists(mixed_cells, max_size=12), probe=st.lists(mixed_cells, max_size=6))
def test_labels_follow_the_plain_reading(cells, probe):
    column = np.empty(len(cells), dtype=object)
    column[:] = cells if cells else []
    try:
        expected, missing = plain_label_map(cells)
    except TypeError:
        with pytest.raises(TypeError):
            M.StringLabeler.get_label_map(column)
        return
    got = M.StringLabeler.get_label_map(column)
    assert list(got.items()) == list(expected.items())
    reading = np.empty(len(probe), dtype=object)
    reading[:] = probe if probe else []
    try:
        plain = [expected.get(c, missing if is_missing(c) and missing is not None else -1) for c in probe]
    except TypeError:
        with pytest.raises(TypeError):
            M.StringLabeler.get_labels(reading, got)
        return
    assert M.StringLabeler.get_labels(reading, got).tolist() == plain


class HashRewritesNaN(float):
    """A missing-looking cell whose hash rewrites the column it stands in."""

    column = None

    def __hash__(self):
        if HashRewritesNaN.column is not None:
            HashRewritesNaN.column[:] = 0
        return 0

    def __eq__(self, other):
        return self is other


@pytest.mark.parametrize("texts", [9, 1000])
def test_text_labels_hold_a_nan_subclass_whose_hash_rewrites_the_column(texts):
    # A float subclass is no plain missing cell: its own hash and equality run
    # while the column is read, so it must take the road that holds cells.
    column = np.array([HashRewritesNaN("nan")] + [f"t{i % 7}" for i in range(texts)], dtype=object)
    HashRewritesNaN.column = column
    try:
        label_map = M.StringLabeler.get_label_map(column)
        labels = M.StringLabeler.get_labels(column, label_map)
    finally:
        HashRewritesNaN.column = None
    assert len(labels) == texts + 1 and all(isinstance(label, (int, np.integer)) for label in labels)
