"""mathbits: the functions the transform catalogue applies to columns."""
import inspect
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import scipy
from hypothesis import given, settings, strategies as st

from vexlo_libs.pelmora.transforms import mathbits as M

NAMES = ["date_extract", "dummyret2", "hash_pair", "distance", "m_distance", "speed", "cube", "sigmoid"]


def test_module_binds_its_libraries_and_functions_in_order():
    assert M.scipy is scipy and M.pd is pd and M.np is np
    functions = [n for n, v in vars(M).items() if inspect.isfunction(v)]
    assert functions == NAMES
    assert str(inspect.signature(M.speed)) == "(distance, time1, time2)"
    assert M.m_distance.__module__ == "vexlo_libs.pelmora.transforms.mathbits"


# ---------------------------------------------------------------- arithmetic

def test_distances():
    assert M.distance(3.0, 4.0, 3.0, 4.0) == 0.0
    assert M.distance(1, 1, 0, 0) == pytest.approx(2 ** 0.5)
    assert M.m_distance(1, 1, 0, 0) == 2
    lat1, lon1 = np.array([0.0, 1.0, -2.0]), np.array([0.0, 1.0, 2.0])
    lat2, lon2 = np.array([3.0, 1.0, 1.0]), np.array([4.0, 0.0, -2.0])
    np.testing.assert_allclose(M.distance(lat1, lon1, lat2, lon2), [5.0, 1.0, 5.0])
    np.testing.assert_allclose(M.m_distance(lat1, lon1, lat2, lon2), [7.0, 1.0, 7.0])
    s = M.m_distance(pd.Series(lat1), pd.Series(lon1), pd.Series(lat2), pd.Series(lon2))
    assert isinstance(s, pd.Series) and s.tolist() == [7.0, 1.0, 7.0]


def test_speed():
    with np.errstate(divide="ignore", invalid="ignore"):
        got = M.speed(np.array([10.0, 10.0, -1.0, 0.0, 6.0]), np.array([0, 5, 5, 5, 4]),
                      np.array([5, 5, 5, 5, 1]))
    np.testing.assert_array_equal(got, [2.0, np.inf, -np.inf, np.nan, -2.0])
    assert M.speed(3, 1, 3) == 1.5                        # true division also for integers
    with pytest.raises(ZeroDivisionError):
        M.speed(1, 2, 2)


@pytest.mark.parametrize("x, expected, dtype", [
    (np.array([2, -3], dtype=np.int32), [8, -27], np.int32),
    (np.array([0.5, 2.0]), [0.125, 8.0], np.float64),
    (np.array([2.0], dtype=np.float32), [8.0], np.float32),
])
def test_cube_keeps_the_dtype(x, expected, dtype):
    got = M.cube(x)
    assert got.dtype == dtype and got.tolist() == expected


def test_sigmoid_and_dummyret2():
    np.testing.assert_allclose(M.sigmoid(np.array([0.0, 1000.0, -1000.0, 1.0])),
                               [0.5, 1.0, 0.0, 1 / (1 + np.exp(-1))])
    assert isinstance(M.sigmoid(pd.Series([0.0])), pd.Series)
    x = [1]
    pair = M.dummyret2(x)
    assert pair == ([1], [1, 1]) and pair[0] is x
    assert M.dummyret2(3) == (3, 6)


# ---------------------------------------------------------------- date_extract

def test_date_extract_of_timestamps():
    epoch = pd.Series(pd.to_datetime(["2020-01-05 13:40", "2021-01-01 00:00", "2024-12-30 23:59"]),
                      index=[7, 8, 9])
    got = M.date_extract(epoch)
    assert list(got.columns) == ["day", "week", "month", "year", "dayofweek", "hour"]
    assert list(got.index) == [7, 8, 9]
    assert got.to_dict("list") == {"day": [5, 1, 30], "week": [1, 53, 1], "month": [1, 1, 12],
                                   "year": [2020, 2021, 2024], "dayofweek": [6, 4, 0], "hour": [13, 0, 23]}
    assert got["week"].dtype == got["day"].dtype           # an integer column, as the other fields


def test_date_extract_of_epoch_numbers_and_missing_values():
    one = M.date_extract(pd.Series([86400 * 10**9 + 3 * 3600 * 10**9]))  # nanoseconds since 1970
    assert one.iloc[0].tolist() == [2, 1, 1, 1970, 4, 3]
    from_array = M.date_extract(np.array([0, 86400 * 10**9]))
    assert from_array["day"].tolist() == [1, 2]
    gap = M.date_extract(pd.Series([0, None]))
    assert gap.iloc[0].tolist() == [1, 1, 1, 1970, 3, 0]
    assert gap.iloc[1].isna().all()
    with pytest.raises((ValueError, TypeError)):
        M.date_extract(pd.Series(["not a date"]))


# ---------------------------------------------------------------- hash_pair

def fixed_hash(text):
    """The pair hash written out in Python: FNV-1a over UTF-8, then an avalanche."""
    mask = (1 << 64) - 1
    h = 0xCBF29CE484222325
    for b in text.encode("utf-8", "surrogatepass"):
        h = ((h ^ b) * 0x100000001B3) & mask
    h ^= h >> 30
    h = (h * 0xBF58476D1CE4E5B9) & mask
    h ^= h >> 27
    h = (h * 0x94D049BB133111EB) & mask
    h ^= h >> 31
    return h - (1 << 64) if h >= 1 << 63 else h


def test_hash_pair_hashes_the_joined_texts():
    got = M.hash_pair(pd.Series([1, 12, np.nan]), pd.Series([23, 3, 4.5]))
    assert got.dtype == np.int64
    assert got.tolist() == [fixed_hash("1.0,23.0"), fixed_hash("12.0,3.0"), fixed_hash("nan,4.5")]
    assert got[0] != got[1]
    ints = M.hash_pair(pd.Series([1, 12]), pd.Series([23, 3]))
    assert ints.tolist() == [fixed_hash("1,23"), fixed_hash("12,3")]
    # a comma inside a value is not escaped
    assert M.hash_pair(pd.Series(["a,b"]), pd.Series(["c"]))[0] == M.hash_pair(pd.Series(["a"]),
                                                                               pd.Series(["b,c"]))[0]


def test_hash_pair_pairs_rows_by_label_and_takes_arrays():
    x = pd.Series(["a", "b"], index=[1, 2])
    y = pd.Series(["u", "v"], index=[2, 3])
    got = M.hash_pair(x, y)
    assert list(got.index) == [1, 2, 3]
    assert got[2] == fixed_hash("b,u") and got[1] == fixed_hash("nan")
    arrays = M.hash_pair(np.array([1, 2]), np.array([3, 4]))
    assert arrays.tolist() == [fixed_hash("1,3"), fixed_hash("2,4")]
    for dtype in (object, float, "int64"):                 # no rows: no hash, whatever the dtype
        empty = M.hash_pair(pd.Series([], dtype=dtype), pd.Series([], dtype=dtype))
        assert empty.tolist() == [] and empty.dtype == np.int64
    assert M.hash_pair(pd.Series(["\ud800"]), pd.Series(["x"])).tolist() == [fixed_hash("\ud800,x")]


def test_hash_pair_is_the_same_in_every_process():
    code = ("import pandas as pd; from vexlo_libs.pelmora.transforms import mathbits as M; "
            "print(M.hash_pair(pd.Series(['x', 'é']), pd.Series([1, 2])).tolist())")
    outs = set()
    for seed in ("1", "2"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        outs.add(subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                                check=True).stdout)
    assert outs == {f"{[fixed_hash('x,1'), fixed_hash('é,2')]}\n"}


CELLS = st.one_of(
    st.none(), st.just(np.nan), st.booleans(), st.integers(), st.floats(allow_nan=True),
    st.text(), st.text(min_size=300), st.text(st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF)), st.binary(), st.lists(st.integers(), max_size=3),
    st.sampled_from([np.int64(4), np.float32(1.5), "é,ü", "日本"]),
)


@settings(max_examples=80, deadline=None)
@given(st.lists(st.tuples(CELLS, CELLS), max_size=12))
def test_hash_pair_agrees_with_the_rule_on_mixed_cells(pairs):
    x = pd.Series([p[0] for p in pairs], dtype=object)
    y = pd.Series([p[1] for p in pairs], dtype=object)
    got = M.hash_pair(x, y)
    assert got.tolist() == [fixed_hash(f"{a},{b}") for a, b in pairs]
