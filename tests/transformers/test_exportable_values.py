"""exportable: replacement of missing and unknown values, float32 and boolean conversion."""
import math

import numpy as np
import pytest
from sklearn.base import clone

from helpers import lines, obj_rows
from vexlo_libs.transformers import exportable as E
from vexlo_libs.utils import arraykit


def cells(Y):
    """Rows of a result with NaN shown as the string NaN."""
    return [["NaN" if isinstance(v, float) and math.isnan(v) else v for v in row] for row in Y.tolist()]


# ---------------------------------------------------------------- NumpyReplaceMissingValues

@pytest.fixture
def qa():
    return obj_rows([["a", "?"], ["", "b"]])


@pytest.mark.parametrize("missing, filling, expected", [
    (["?", ""], None, [["a", "NaN"], ["NaN", "b"]]),
    (["?", ""], "MISSING", [["a", "MISSING"], ["MISSING", "b"]]),
    ([["?"], ["b"]], -1, [["a", "?"], ["", -1]]),  # "?" counts as missing in column 0 only
])
def test_replace_missing_values(qa, missing, filling, expected):
    r = E.NumpyReplaceMissingValues(missing, filling) if filling is not None else E.NumpyReplaceMissingValues(missing)
    Y = r.fit(qa).transform(qa)
    assert Y.dtype == object and cells(Y) == expected
    assert qa.tolist() == [["a", "?"], ["", "b"]]


def test_replace_missing_values_spreads_a_list_of_fillers():
    X = obj_rows([["?", "x"], ["?", "y"]])
    assert E.NumpyReplaceMissingValues(["?"], [1, 2]).transform(X).tolist() == [[1, "x"], [2, "y"]]


def test_replace_missing_values_nan_marker_and_float_input():
    X = obj_rows([[np.nan, None], ["nan", 0]])
    assert cells(E.NumpyReplaceMissingValues([np.nan], "M").transform(X)) == [["M", "M"], ["nan", 0]]
    F = np.array([[-1.0, 2.0], [3.0, -1.0]])
    Y = E.NumpyReplaceMissingValues([-1]).transform(F)
    assert Y.dtype == object and cells(Y) == [["NaN", 2.0], [3.0, "NaN"]]


def test_replace_missing_values_none_list_returns_the_input():
    X = obj_rows([["?", 1]])
    r = E.NumpyReplaceMissingValues(None)
    assert r.missing_values == [] and r.transform(X) is X
    assert E.NumpyReplaceMissingValues(["?"], None).filling_values is np.nan


# ---------------------------------------------------------------- NumpyReplaceUnknownValues

@pytest.fixture
def train():
    return obj_rows([["a", "x"], ["b", "x"], ["?", "y"], ["a", ""]])


def test_replace_unknown_values_learns_and_replaces(train):
    r = E.NumpyReplaceUnknownValues()
    assert r.fit(train) is r and r.n_features_in_ == 2
    assert r.known_values_list == [["a", "b"], ["x", "y"]]
    test = obj_rows([["a", "y"], ["c", "x"], ["?", "z"], ["", "-"]])
    assert cells(r.transform(test)) == [["a", "y"], ["NaN", "x"], ["NaN", "NaN"], ["NaN", "NaN"]]


def test_replace_unknown_values_compresses_learned_text():
    X = obj_rows([["New York"], ["Paris"], ["a-b"]])
    r = E.NumpyReplaceUnknownValues(filling_values="?").fit(X)
    assert r.known_values_list == [["NewYork", "Paris", "a-b"]]
    assert r.transform(obj_rows([["New York"], ["NewYork"], ["a-b"]])).tolist() == [["?"], ["NewYork"], ["a-b"]]


def test_replace_unknown_values_learns_into_the_callers_list_once():
    known = []
    r = E.NumpyReplaceUnknownValues(known)
    r.fit(obj_rows([["a", "b", "c"], ["d", "e", "f"]]))  # fewer rows than columns
    assert r.known_values_list is known and known == [["a", "d"], ["b", "e"], ["c", "f"]]
    r.fit(obj_rows([["z", "z", "z"]]))
    assert known == [["a", "d"], ["b", "e"], ["c", "f"]]
    r.set_params(known_values_list=[])
    r.fit(obj_rows([["z", "z", "z"]]))
    assert r.known_values_list == [["z"], ["z"], ["z"]]


def test_replace_unknown_values_never_learns_over_given_values():
    r = E.NumpyReplaceUnknownValues(["a", "b"], filling_values=0).fit(obj_rows([["c", "d"]]))
    assert r.known_values_list == ["a", "b"]
    assert r.transform(obj_rows([["a", "c"], ["d", "b"]])).tolist() == [["a", 0], [0, "b"]]
    X = obj_rows([["a"]])
    empty_tuple = E.NumpyReplaceUnknownValues(())
    assert empty_tuple.fit(X).known_values_list == () and empty_tuple.transform(X) is X


def test_replace_unknown_values_defaults_and_params():
    r = E.NumpyReplaceUnknownValues(filling_values_list=[1, 2])
    X = obj_rows([["a"]])
    assert r.transform(X) is X  # nothing learned yet
    params = E.NumpyReplaceUnknownValues().get_params()
    assert params["missing_values_reference_list"] is arraykit.global_missing_values_reference_list
    assert params["known_values_list"] == [] and params["filling_values_list"] == []
    assert params["filling_values"] is np.nan
    assert r.get_params()["filling_values_list"] == [1, 2]
    assert E.NumpyReplaceUnknownValues().known_values_list is not E.NumpyReplaceUnknownValues().known_values_list


def test_replace_per_column_lists_must_cover_every_column():
    with pytest.raises(IndexError):
        E.NumpyReplaceMissingValues([["?"]]).transform(obj_rows([["?", "?"]]))


@pytest.mark.parametrize("cls, args, untimed_close", [
    (E.NumpyReplaceMissingValues, (["?"],), []),
    (E.NumpyReplaceUnknownValues, ([["a"], ["b"]],), [""]),
])
def test_replacement_messages(cls, args, untimed_close, capsys, monkeypatch):
    name = cls.__name__
    X = obj_rows([["a", "b"], ["?", "b"], ["a", "c"]])
    monkeypatch.setattr(E, "debug", True)
    r = cls(*args)
    r.fit(X)
    assert capsys.readouterr().out == ""  # fit prints nothing
    r.transform(X)
    assert lines(capsys) == [f"{name}: Starting transform(3x2)", f"{name}: Ending transform(3x2)", *untimed_close]
    monkeypatch.setattr(E, "debug_timings", True)
    r.transform(X)
    out = lines(capsys)
    assert len(out) == 2 and out[1].startswith(f"{name}: Ending transform(3x2), elapsed_time (s): ")


@pytest.mark.parametrize("cls", [E.NumpyReplaceMissingValues, E.NumpyReplaceUnknownValues])
def test_replacement_checks(cls):
    r = cls(["?"])
    with pytest.raises(AssertionError):
        r.transform(obj_rows([["?"]])[:, 0])
    r.fit(obj_rows([["?", "a", "b"]]))
    with pytest.raises(ValueError, match="X has 4 features"):
        r.transform(obj_rows([["?", "a", "b", "c"]]))


# ---------------------------------------------------------------- float32 and boolean conversion

def test_float32_transform():
    t = E.float32_transform()
    X = np.array([[1.0, np.nan], [3.0, 4.0], [5.0, 6.0]])
    Y = t.fit(X).transform(X)
    assert Y.dtype == np.float32 and Y.shape == (3, 2) and X.dtype == np.float64
    assert np.isnan(Y[0, 1]) and Y[2, 1] == 6.0
    for same in (X.astype(np.float32), np.arange(4).reshape(2, 2), np.array([[1.5, 2.5]], dtype=object)):
        assert t.transform(same) is same
    for flag in (True, False):
        with pytest.raises(ValueError):
            E.float32_transform(flag).transform(np.array([[np.inf, 1.0]]))


def test_boolean2float():
    t = E.boolean2float()
    Y = t.transform(np.array([[True, False], [False, True]]))
    assert Y.dtype == np.float64 and Y.tolist() == [[1.0, 0.0], [0.0, 1.0]]
    for same in (np.array([[True, False]], dtype=object), np.array([[0.5]])):
        assert t.transform(same) is same


@pytest.mark.parametrize("cls, X", [(E.float32_transform, np.ones((3, 2))),
                                    (E.boolean2float, np.ones((3, 2), dtype=bool))])
def test_conversion_switch_checks_and_messages(cls, X, capsys, monkeypatch):
    name = cls.__name__
    off = cls(activate_flag=False)
    assert off.fit(X) is off and off.n_features_in_ == 2
    assert off.transform(X) is X
    with pytest.raises(AssertionError):
        off.transform(np.ones(3))  # the checks run with the switch off
    on = cls()
    on.set_params(activate_flag=False)
    assert on.transform(X) is X
    on.set_params(activate_flag=True)
    assert on.fit(X).transform(X) is not X
    with pytest.raises(ValueError, match="X has 4 features"):
        on.transform(np.ones((3, 4), dtype=X.dtype))
    monkeypatch.setattr(E, "debug", True)
    on.fit(X)
    on.transform(X)
    assert lines(capsys) == [f"{name}: Starting fit(3x2)", f"{name}: Ending fit(3x2)",
                             f"{name}: Starting transform(3x2)", f"{name}: Ending transform(3x2)"]
    assert np.array_equal(on.fit_transform(X), on.transform(X))
    assert clone(on).get_params() == {"activate_flag": True}


def test_conversion_switch_truth_errors_propagate():
    with pytest.raises(ValueError, match="ambiguous"):
        E.float32_transform(np.array([True, False])).fit(np.ones((2, 2)))
