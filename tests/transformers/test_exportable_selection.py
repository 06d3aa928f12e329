"""exportable: column selection, permutation and per-slice function application."""
import logging

import numpy as np
import pytest
from sklearn.base import clone

from helpers import lines
from vexlo_libs.transformers import exportable as E


@pytest.fixture
def X3():
    return np.array([["a", "b", "c"], ["d", "e", "f"], ["g", "h", "i"]], dtype=object)


@pytest.fixture
def debug(monkeypatch):
    monkeypatch.setattr(E, "debug", True)


# ---------------------------------------------------------------- ColumnSelector

@pytest.mark.parametrize("positions", [[], None, (0, 2), np.array([0, 2])], ids=["empty", "none", "tuple", "array"])
def test_column_selector_selects_nothing_without_a_non_empty_list(X3, positions):
    sel = E.ColumnSelector(positions)
    sel.columns_selected_flag = True
    assert sel.transform(X3) is X3 and sel.columns_selected_flag is False


@pytest.mark.parametrize("positions, expected", [([2, 0], [2, 0]), ([1, 1], [1, 1])])
def test_column_selector_keeps_the_listed_columns_in_order(X3, positions, expected):
    sel = E.ColumnSelector(positions)
    Y = sel.fit_transform(X3)
    assert Y is not X3 and np.array_equal(Y, X3[:, expected])
    assert sel.columns_selected_flag is True
    assert X3[0, 0] == "a"


@pytest.mark.parametrize("positions, message", [
    ([0, 5], "numpy_select_columns(): train_sample_columns_index_list 1th index is 5: "
             "this is out of dataset column range [0,3-1]"),
    ([-1], "numpy_select_columns(): train_sample_columns_index_list 0th index is -1: "
           "this is out of dataset column range [0,3-1]"),
])
def test_column_selector_out_of_range_warns_and_returns_its_input(X3, positions, message, caplog):
    sel = E.ColumnSelector(positions)
    with caplog.at_level(logging.WARNING):
        assert sel.transform(X3) is X3
    assert [r.getMessage() for r in caplog.records] == [message, "No column selection will occur."]
    assert sel.columns_selected_flag is False


def test_column_selector_switched_off(X3):
    sel = E.ColumnSelector([0], activate_flag=False)
    sel.fit(X3)
    assert sel.n_features_in_ == 3
    sel.columns_selected_flag = True
    wide = np.ones((2, 5))
    assert sel.transform(wide) is wide  # no feature-count check while off
    assert sel.columns_selected_flag is False
    sel.set_params(activate_flag=True)
    with pytest.raises(ValueError, match="X has 5 features"):
        sel.transform(wide)
    assert sel.columns_selected_flag is False  # a failed check changes nothing


def test_column_selector_on_a_header_row_after_fit(X3):
    sel = E.ColumnSelector([2, 0])
    sel.fit_transform(X3)
    header = np.array([["c0", "c1", "c2"]])
    assert sel.transform(header).tolist() == [["c2", "c0"]]


def test_column_selector_on_a_list_of_rows(capsys, caplog, monkeypatch):
    rows = [[1, 2], [3, 4], [5, 6]]
    sel = E.ColumnSelector([2, 0])
    monkeypatch.setattr(E, "debug", True)
    Y = sel.transform(rows)
    assert isinstance(Y, list) and [r.tolist() for r in Y] == [[5, 6], [1, 2]]
    # the list form of the shape, for the input, also at the end
    assert lines(capsys) == ["ColumnSelector: Starting transform(3x1)", "ColumnSelector: Ending transform(3x1)"]
    single = [[1, 2]]
    with caplog.at_level(logging.WARNING):
        assert sel.transform(single) is single
    assert caplog.records[-1].getMessage() == \
        "numpy_select_columns(): Input array has only one column. No column selection will occur."
    with pytest.raises(ValueError):
        sel.transform([1, 2, 3])  # a flat list is not 2-D
    with pytest.raises(AttributeError):
        sel.fit(rows)  # the dimension assertion reads ndim


def test_column_selector_one_dimensional_input_fails_the_input_check():
    with pytest.raises(ValueError):
        E.ColumnSelector([0]).transform(np.arange(3))
    with pytest.raises(AssertionError):
        E.ColumnSelector([0]).fit(np.arange(3))


def test_column_selector_messages(X3, debug, capsys, monkeypatch):
    sel = E.ColumnSelector([0, 1])
    sel.fit(X3)
    sel.transform(X3)
    assert lines(capsys) == ["ColumnSelector: Starting fit(3x3)", "ColumnSelector: Ending fit(3x3)",
                             "ColumnSelector: Starting transform(3x3)", "ColumnSelector: Ending transform(3x2)"]


def test_column_selector_state_is_not_a_parameter(X3):
    sel = E.ColumnSelector([0, 1])
    sel.transform(X3)
    assert sel.get_params() == {"activate_flag": True, "columns_indices_list": [0, 1]}
    assert list(vars(E.ColumnSelector([0]))) == ["activate_flag", "columns_indices_list", "columns_selected_flag"]
    assert clone(sel).columns_selected_flag is False
    with pytest.raises(TypeError):
        E.ColumnSelector()


# ---------------------------------------------------------------- NumpyColumnSelector

def test_numpy_column_selector(X3, debug, capsys):
    sel = E.NumpyColumnSelector()
    assert sel.get_params() == {"columns": []} and sel.transform(X3) is X3
    sel = E.NumpyColumnSelector([-1, 0, 0])
    assert sel.fit(X3) is sel
    assert lines(capsys) == ["NumpyColumnSelector: Starting transform(3x3)",
                             "NumpyColumnSelector: Ending transform(3x3)"]  # the first call; fit prints nothing
    assert sel.transform(X3).tolist() == X3[:, [2, 0, 0]].tolist()
    assert E.NumpyColumnSelector((0, 2)).transform(X3).tolist() == X3[:, [0, 2]].tolist()


def test_numpy_column_selector_failures(X3):
    with pytest.raises(IndexError):
        E.NumpyColumnSelector([3]).transform(X3)
    with pytest.raises(ValueError, match="ambiguous"):
        E.NumpyColumnSelector(np.array([0, 1])).transform(X3)
    with pytest.raises(AssertionError):
        E.NumpyColumnSelector([0]).transform(np.arange(3))
    E.NumpyColumnSelector([0]).fit(np.arange(3))  # fit has no assertion


# ---------------------------------------------------------------- NumpyPermuteArray

@pytest.fixture
def abc():
    return np.array([["a", "b", "c"], ["A", "B", "C"], ["1", "2", "3"]])


def test_permute_default_is_a_fresh_copy(abc):
    p = E.NumpyPermuteArray()
    assert p.get_params() == {"permutation_indices": [], "axis": 0}
    Y = p.fit(abc).transform(abc)
    assert Y is not abc and np.array_equal(Y, abc)


@pytest.mark.parametrize("indices, axis, expected", [
    ([2, 0, 1], 0, [["b", "c", "a"], ["B", "C", "A"], ["2", "3", "1"]]),
    ([2, 0, 1], 1, [["A", "B", "C"], ["1", "2", "3"], ["a", "b", "c"]]),
    ([2, 0, 1], 2, [["a", "b", "c"], ["A", "B", "C"], ["1", "2", "3"]]),
    ([20, 10], 0, [["b", "a"], ["B", "A"], ["2", "1"]]),
])
def test_permute_moves_column_i_to_the_ith_entry(abc, indices, axis, expected):
    Y = E.NumpyPermuteArray(indices, axis).transform(abc)
    assert Y.tolist() == expected and Y is not abc


def test_permute_messages_show_the_input(abc, debug, capsys, monkeypatch):
    p = E.NumpyPermuteArray([1, 0])
    p.fit(abc)
    monkeypatch.setattr(E, "debug_transform_return", True)
    Y = p.transform(abc)
    assert Y.shape == (3, 2)
    out = lines(capsys)
    assert out[:3] == ["NumpyPermuteArray: Starting transform(3x3)", "NumpyPermuteArray: Ending transform(3x3)", ""]
    assert out[3].startswith("NumpyPermuteArray.transform([['a' 'b' 'c']") and out[-1].endswith("['2' '1']]")
    monkeypatch.setattr(E, "debug_transform_return", False)
    monkeypatch.setattr(E, "debug_timings", True)
    p.transform(abc)
    out = lines(capsys)
    assert len(out) == 2 and out[1].startswith("NumpyPermuteArray: Ending transform(3x3), elapsed_time (s): ")


def test_permute_failures(abc):
    with pytest.raises(IndexError):
        E.NumpyPermuteArray([0, 1, 2, 3]).transform(abc)
    with pytest.raises(AssertionError):
        E.NumpyPermuteArray().transform(np.arange(3))
    with pytest.raises(TypeError):
        E.NumpyPermuteArray([0], 0, 1)
    twin = clone(E.NumpyPermuteArray([1, 0], 1))
    assert twin.get_params() == {"permutation_indices": [1, 0], "axis": 1}


# ---------------------------------------------------------------- NumpyApplyAlongAxis

def test_apply_along_axis_without_positions_returns_its_input():
    calls = []
    a = E.NumpyApplyAlongAxis(calls.append, axis=7)
    X = np.ones((2, 2))
    assert (a.axis, a.index_list, a.args, a.kwargs) == (7, [], (), {})
    assert a.fit(X).transform(X) is X and calls == []


def test_apply_along_axis_sums_the_listed_columns(debug, capsys, monkeypatch):
    monkeypatch.setattr(E, "debug_timings", True)  # this transformer is never timed
    X = np.arange(12.0).reshape(4, 3)
    a = E.NumpyApplyAlongAxis(np.sum, 0, [0, 2])
    a.fit(X)
    Y = a.transform(X)
    assert Y.tolist() == [18.0, 26.0]
    assert lines(capsys) == ["NumpyApplyAlongAxis: Starting transform(4x3)",
                             "NumpyApplyAlongAxis: Ending transform(2x1)"]


def test_apply_along_axis_rows_and_extra_arguments():
    X = np.arange(12).reshape(4, 3)
    assert E.NumpyApplyAlongAxis(lambda r: r[:2], 1, [1]).transform(X).tolist() == [[3, 4]]
    seen = []

    def f(column, offset, scale=1):
        seen.append((column.tolist(), offset, scale))
        return column.sum() * scale + offset

    a = E.NumpyApplyAlongAxis(f, 0, [0], 10, scale=2)
    assert a.args == (10,) and a.kwargs == {"scale": 2}
    assert a.transform(X).tolist() == [46]
    assert seen == [([0, 3, 6, 9], 10, 2)]


def test_apply_along_axis_failures():
    X = np.ones((2, 2))
    with pytest.raises(ValueError, match="axis must be 0 .* or 1"):
        E.NumpyApplyAlongAxis(np.sum, 2, [0]).transform(X)
    with pytest.raises(IndexError):
        E.NumpyApplyAlongAxis(np.sum, 0, [5]).transform(X)
    with pytest.raises(AssertionError):
        E.NumpyApplyAlongAxis(np.sum, 0, [0]).transform(np.ones(2))
    with pytest.raises(TypeError):
        E.NumpyApplyAlongAxis()
    assert E.NumpyApplyAlongAxis(np.sum, np.int64(0), [0]).transform(X).tolist() == [2.0]
