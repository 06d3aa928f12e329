import inspect
import math
from collections import Counter

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from helpers import obj, outcome
from vexlo_libs.utils import arraykit as A
from vexlo_libs.utils.arraykit import DatasetS, FCplus

METHODS = [
    "is_column_datetime", "is_num_column_categorical", "is_column_categorical", "find_categorical_columns",
    "is_numerical", "find_numerical_columns", "is_dataset_for_classification", "is_dataset_preprocessed",
    "is_dataset_missing", "get_dataset_missing_columns", "is_dataset_numeric",
    "get_dataset_non_numeric_columns", "check_statistics", "is_column_missing", "is_column_sex",
    "is_column_height", "is_column_weight", "is_column_age", "is_column_timestamp", "is_column_positive",
    "is_column_non_negative", "is_column_not_all_non_negative", "is_column_lt80pc_unique_int",
    "is_column_constant", "is_column_categorical_mult_cats", "is_column_not_categorical", "is_column_string",
    "is_column_string_in_datetime_format", "is_column_epoch", "is_column_longitude", "is_column_latitude",
    "is_column_distance", "getClasses",
]


def frame(*values, dtype=None):
    return pd.DataFrame(np.array(values, dtype=dtype))


# ---------------------------------------------------------------- the class


def test_class_holds_its_static_methods_in_order():
    members = [k for k in vars(FCplus) if not k.startswith("__")]
    assert members == METHODS
    assert FCplus.__module__ == "vexlo_libs.utils.arraykit" and FCplus.__qualname__ == "FCplus"
    assert FCplus.__bases__ == (object,) and FCplus.__doc__ is None
    assert all(isinstance(vars(FCplus)[k], staticmethod) for k in METHODS)
    assert A.FCplus is FCplus


@pytest.mark.parametrize("method, params, annotations", [
    ("is_num_column_categorical", "(dfc, uni_max=100, uni_ratio=0.1)", {}),
    ("is_column_categorical", "(y: numpy.ndarray, missing_values_reference_list=None) -> bool",
     {"y": np.ndarray, "return": bool}),
    ("is_numerical", "(y: numpy.ndarray, missing_values_reference_list=None) -> bool",
     {"y": np.ndarray, "return": bool}),
    ("find_categorical_columns", "(X: numpy.ndarray, missing_values_reference_list=None)", {"X": np.ndarray}),
    ("is_dataset_for_classification",
     "(y: numpy.ndarray, X: numpy.ndarray = None, missing_values_reference_list=None) -> bool",
     {"y": np.ndarray, "X": np.ndarray, "return": bool}),
    ("is_dataset_missing", "(X: numpy.ndarray, missing_values_reference_list=None) -> bool",
     {"X": np.ndarray, "return": bool}),
    ("get_dataset_non_numeric_columns", "(X: numpy.ndarray, missing_values_reference_list=None)",
     {"X": np.ndarray}),
    ("check_statistics", "(dfc, mean_value, std_value, min_value, max_value, num_stds, unit_factors_list)", {}),
    ("is_column_missing", "(column, missing_values_reference_list=None) -> bool", {"return": bool}),
    ("is_column_age", "(dfc, missing_values_reference_list=None)", {}),
    ("is_column_timestamp", "(series)", {}),
    ("is_column_positive", "(dfc) -> bool", {"return": bool}),
    ("is_column_non_negative", "(dfc)", {}),
    ("is_column_longitude", "(column, name=None)", {}),
    ("getClasses", "(y: numpy.ndarray, exclude_missing_class_flag=True, missing_values_reference_list=None)",
     {"y": np.ndarray}),
])
def test_signatures_and_annotations(method, params, annotations):
    f = getattr(FCplus, method)
    assert str(inspect.signature(f)) == params
    assert getattr(f, "__annotations__", {}) == annotations


def test_wrong_arguments_raise_type_error():
    with pytest.raises(TypeError):
        FCplus.is_column_positive(frame(1), 2)
    with pytest.raises(TypeError):
        FCplus.is_column_categorical(np.arange(3), missing=None)
    with pytest.raises(TypeError):
        FCplus.check_statistics(frame(1), 1, 2)


# ---------------------------------------------------------------- wrappers of colchecks


@pytest.mark.parametrize("values, positive, non_negative, not_all_non_negative", [
    ((3, 1, 2), True, True, False),
    ((0, 1), False, True, False),
    ((-2, 4), False, False, True),
    ((0.5, 2.5), True, True, False),
])
def test_sign_wrappers_give_bool_truth_values(values, positive, non_negative, not_all_non_negative):
    dfc = frame(*values)
    assert FCplus.is_column_positive(dfc) is positive
    assert FCplus.is_column_non_negative(dfc=dfc) is non_negative
    assert FCplus.is_column_not_all_non_negative(dfc) is not_all_non_negative


@pytest.mark.parametrize("method", ["is_column_positive", "is_column_non_negative",
                                    "is_column_not_all_non_negative", "is_column_lt80pc_unique_int"])
def test_text_first_cell_is_refused_without_computing(method, monkeypatch):
    def boom(dfc):
        raise AssertionError("the predicate must not run")
    for name in ["is_positive", "is_non_negative", "is_not_all_non_negative", "is_lt80pc_unique_int"]:
        monkeypatch.setattr(A.FC, name, boom)
    assert getattr(FCplus, method)(frame("a", "b", "c")) is False


def test_only_the_first_cell_is_looked_at():
    # a number first: the predicate runs on the mixed column and fails in numpy
    with pytest.raises(TypeError):
        FCplus.is_column_positive(pd.DataFrame(obj(1, "a")))
    assert FCplus.is_column_lt80pc_unique_int(frame(1, 1, 1, 2)) is True


@pytest.mark.parametrize("method, dfc, error", [
    ("is_column_positive", np.array([[1]]), AttributeError),     # no values
    ("is_column_non_negative", pd.Series([1, 2]), IndexError),   # 1-D values
    ("is_column_lt80pc_unique_int", pd.DataFrame({"x": []}), IndexError),
    ("is_column_positive", pd.DataFrame({"x": [1, 2], "y": [3, 4]}), ValueError),
    ("is_column_non_negative", pd.DataFrame({"x": [1, 2], "y": [3, 4]}), ValueError),
])
def test_refusing_wrappers_failures(method, dfc, error):
    with pytest.raises(error):
        getattr(FCplus, method)(dfc)


def test_predicates_forwarded_to_the_column_checks():
    assert FCplus.is_column_constant(frame("a", "a", "a")) is True
    assert FCplus.is_column_constant(frame(1, 2)) is False
    assert FCplus.is_column_string_in_datetime_format(obj("2020-01-01", "2021-02-03")) is True
    assert FCplus.is_column_string_in_datetime_format(np.array([1.5])) is False
    assert FCplus.is_column_epoch(pd.Series([1, 2], name="pickup_datetime")) is True
    assert FCplus.is_column_distance(pd.Series([1, 2], name="trip_distance")) is True
    lon = pd.Series(np.linspace(-74.1, -73.7, 20), name="pickup_longitude")
    assert FCplus.is_column_longitude(lon) is True
    assert FCplus.is_column_longitude(lon, "height") is False      # the name passed is judged
    assert FCplus.is_column_longitude(lon.rename("x"), name="long") is True
    lat = pd.Series(np.linspace(-80, 80, 20), name="lat")
    assert FCplus.is_column_latitude(lat) is True
    assert FCplus.is_column_latitude(lat, "lon") is False


def test_wrappers_look_up_fc_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(A.FC, "is_constant", lambda dfc: calls.append(dfc) or "seen")
    assert FCplus.is_column_constant("x") == "seen" and calls == ["x"]


# ---------------------------------------------------------------- categorical and numeric


def counts_column(n_cells, n_distinct):
    return np.arange(n_cells) % n_distinct


@pytest.mark.parametrize("n_cells, n_distinct, expected", [
    (10_000, 99, True),
    (10_000, 100, False),
    (400, 50, False),
    (1000, 50, True),
    (5000, 2, True),        # two values whatever the length
    (29, 4, True),          # small column
    (30, 4, False),
    (20, 5, False),
    (10, 1, True),
    (11, 1, True),
    (1000, 1, True),
])
def test_is_num_column_categorical_limits(n_cells, n_distinct, expected):
    assert FCplus.is_num_column_categorical(counts_column(n_cells, n_distinct)) is expected


def test_is_num_column_categorical_limits_are_arguments():
    col = counts_column(1000, 50)
    assert FCplus.is_num_column_categorical(col, uni_max=10) is False
    assert FCplus.is_num_column_categorical(col, 100, 0.01) is False


def test_is_num_column_categorical_errors(capsys):
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        FCplus.is_num_column_categorical(np.array([]))
    with pytest.raises(TypeError, match="not supported between"):
        FCplus.is_num_column_categorical(pd.Series(obj("a", 1.5, None)))
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("exception ") and "not supported between" in lines[0]
    assert "Series" in lines[1] and lines[-1] == "True"
    # a numpy array cannot report its nulls; the sorting error is the one raised
    with pytest.raises(TypeError, match="not supported between"):
        FCplus.is_num_column_categorical(obj("a", 1.5))


def ints_with(marker, n=1000, distinct=3):
    col = obj(*(i % distinct for i in range(n)))
    col[::97] = marker
    return col


@pytest.mark.parametrize("column, expected", [
    (obj("a", "b", "a", "c"), True),                                     # char_str
    (obj(*(str(i) for i in range(5000))), True),                          # int_str, any number of values
    (obj("1.5", "2.5", "1.5"), False),                                    # float_str
    (np.array([0.5, 1.5, 0.5] * 20), False),                              # float_num
    (np.array([True, False] * 20), False),                                # boolean
    (obj("?", "?", "-"), False),                                          # missing
    (ints_with("?"), True),                                               # marker dropped before counting
    (ints_with(None), True),                                              # None cells dropped too
    (np.where(np.arange(1000) % 50 == 0, np.nan, np.arange(1000) % 3), True),  # NaN cells dropped
    (np.arange(1000), False),
    (np.arange(1000).reshape(-1, 1) % 4, True),                           # a one-column 2-D array
    (pd.Series(np.arange(1000) % 4), True),
])
def test_is_column_categorical(column, expected):
    assert FCplus.is_column_categorical(column) is expected
    assert FCplus.is_numerical(column) is (not expected)
    assert FCplus.is_column_not_categorical(dfc=column) is (not expected)


def test_missing_cells_leave_the_numeric_test_unless_asked_otherwise(monkeypatch):
    seen = []
    monkeypatch.setattr(FCplus, "is_num_column_categorical",
                        staticmethod(lambda dfc, uni_max, uni_ratio: seen.append(
                            (dfc, uni_max, uni_ratio)) or True))
    FCplus.is_column_categorical(obj(3, None, "?", 4, np.nan, 3))
    col, uni_max, uni_ratio = seen[-1]
    assert col.tolist() == [3, 4, 3] and col.dtype.kind == "i" and (uni_max, uni_ratio) == (100, 0.1)
    # no marker of the given list: the column goes as it came
    clean = np.array([1, 2, 1])
    FCplus.is_column_categorical(clean, missing_values_reference_list=["?"])
    assert seen[-1][0] is clean
    # whole numbers held as objects are counted as a typed array; floats as they came
    FCplus.is_column_categorical(obj(1, 2, True, 2))
    assert seen[-1][0].dtype.kind == "i" and sorted(set(seen[-1][0].tolist())) == [1, 2]
    floats = obj(1.0, 2.0, 2.0)
    FCplus.is_column_categorical(floats)
    assert seen[-1][0] is floats
    # an empty list marks nothing: "?" is then text and the column is text
    assert FCplus.is_column_categorical(obj(*range(200), "?"), []) is True


def test_mult_cats_counts_distinct_non_missing_values():
    assert FCplus.is_column_categorical_mult_cats(obj(*[1, 2] * 50)) is False
    assert FCplus.is_column_categorical_mult_cats(obj(*[1, 2, 3] * 50)) is True
    # a marker is not one of the categories, and does not break the count
    two_and_marker = obj(*([1, 2] * 50 + ["?"]))
    assert FCplus.is_column_categorical_mult_cats(two_and_marker) is False
    assert FCplus.is_column_categorical_mult_cats(obj(*([1, 2, 3] * 50 + ["?", None]))) is True
    assert FCplus.is_column_categorical_mult_cats(obj("a", "b", "c", "a")) is True
    assert FCplus.is_column_categorical_mult_cats(np.arange(1000)) is False


@pytest.mark.parametrize("column, missing, string", [
    (np.arange(10), False, False),
    (obj(1, 2, "?"), True, False),
    (obj("?", "?"), True, False),
    (obj("a", "b"), False, True),
    (obj("1", "2"), False, False),
    (obj("1.5", "2"), False, False),
])
def test_is_column_missing_and_string(column, missing, string):
    assert FCplus.is_column_missing(column) is missing
    assert FCplus.is_column_string(column) is string


def test_missing_list_is_passed_on():
    col = obj(1, 2, "n/a")
    assert FCplus.is_column_missing(col, missing_values_reference_list=["n/a"]) is True
    assert FCplus.is_column_missing(np.arange(3), ["n/a"]) is False


def test_is_column_datetime():
    assert FCplus.is_column_datetime(obj("2020-01-01", "2020-02-01")) is True
    assert FCplus.is_column_datetime(obj("2020-01-01", "not a date")) is False


# ---------------------------------------------------------------- physical quantities


@pytest.mark.parametrize("values, factors, expected", [
    ([60, 66, 75], [1], True),
    ([152, 170, 191], [1], False),
    ([152, 170, 191], [1, 2.54], True),
    ([78.1], [1], True),
    ([78.2], [1], False),
    ([21.49, 66.4], [1], False),       # too far from the mean, though within the limits
    ([], [1], True),
    ([66], [], False),
    ([np.nan, 66], [1], True),         # NaN never fails
])
def test_check_statistics(values, factors, expected):
    dfc = pd.DataFrame(np.array(values, dtype=float).reshape(-1, 1))
    assert FCplus.check_statistics(dfc, 66.4, 3.925, 21.49, 107.08, 3, factors) is expected


def test_check_statistics_bounds_are_inclusive_and_cells_keep_python_arithmetic():
    dfc = pd.DataFrame(obj(40, 0, 80))
    assert FCplus.check_statistics(dfc, 40, 20, 0, 80, 2, [1]) is True
    assert FCplus.check_statistics(pd.Series([81]), 40, 20, 0, 100, 2, [1]) is False
    # the walk stops at the first failing cell: the text after it is never divided
    assert FCplus.check_statistics(pd.DataFrame(obj(500, "x")), 40, 20, 0, 100, 2, [1]) is False
    with pytest.raises(TypeError):
        FCplus.check_statistics(pd.DataFrame(obj(40, "x")), 40, 20, 0, 100, 2, [1])
    with pytest.raises(ZeroDivisionError):
        FCplus.check_statistics(pd.DataFrame(obj(40)), 40, 20, 0, 100, 2, [0])
    # statistics that are neither ints nor floats take the interpreter's way
    from fractions import Fraction
    assert FCplus.check_statistics(frame(40, 50), Fraction(40), 20, 0, 100, 2, [1]) is True
    # two columns: every cell is judged
    assert FCplus.check_statistics(pd.DataFrame([[40, 50], [60, 200]]), 40, 20, 0, 100, 2, [1]) is False


def test_height_weight_age():
    assert FCplus.is_column_height(frame(*range(60, 76))) is True
    assert FCplus.is_column_height(frame(*range(152, 192))) is True
    assert FCplus.is_column_height(frame(5, 500)) is False
    assert FCplus.is_column_weight(frame(*range(60, 101))) is True
    assert FCplus.is_column_weight(frame(150, 200)) is True
    assert FCplus.is_column_weight(frame(10, 20)) is False
    assert FCplus.is_column_age(frame(*range(18, 81))) is True
    assert FCplus.is_column_age(frame(*np.arange(18.0, 81.0))) is False     # floats are not ages
    assert FCplus.is_column_age(frame(18, 81)) is False
    for method in ["is_column_height", "is_column_weight", "is_column_age"]:
        assert getattr(FCplus, method)(frame("60", "70")) is False


def test_height_statistics_are_used_as_stated(monkeypatch):
    seen = []
    monkeypatch.setattr(FCplus, "check_statistics", staticmethod(lambda *a: seen.append(a) or True))
    FCplus.is_column_height(frame(1))
    FCplus.is_column_weight(frame(1))
    FCplus.is_column_age(frame(1))
    assert [a[1:] for a in seen] == [
        ((69.1 + 63.7) / 2, (2.9 ** 2 + 2.7 ** 2) / 4, 21.49, 107.08, 3, [1, 2.54]),
        (177.9, 40.9, 102, 300, 3, [1, 0.453592]),
        (40, 20, 0, 100, 2, [1]),
    ]
    # the limits are whole numbers, the other statistics floats
    assert [[type(v) for v in a[1:6]] for a in seen] == [[float] * 4 + [int], [float] * 2 + [int] * 3, [int] * 5]


@pytest.mark.parametrize("values, expected", [
    (("Male", "Female", "Male"), True),
    (("F", "M"), True),
    (("male", "FEMALE"), True),
    (("male", "f"), False),
    (("m", "f", "u"), False),
    (("m", "m"), False),
])
def test_is_column_sex(values, expected):
    assert FCplus.is_column_sex(frame(*values, dtype=object)) is expected


def test_is_column_sex_failures():
    assert FCplus.is_column_sex(frame(1, 2)) is False
    with pytest.raises(AttributeError):
        FCplus.is_column_sex(pd.DataFrame(obj("m", np.nan)))
    with pytest.raises(KeyError):
        FCplus.is_column_sex(pd.DataFrame({"sex": ["m", "f"]}))


def test_is_column_timestamp():
    assert FCplus.is_column_timestamp(pd.Series(pd.to_datetime(["2020-01-01", "2020-01-02"]))) is True
    assert FCplus.is_column_timestamp(pd.Series(pd.to_timedelta([1, 2], unit="s"))) is True
    assert FCplus.is_column_timestamp(pd.Series(["2020-01-01"])) is False
    assert FCplus.is_column_timestamp(pd.Series([1, 2])) is False
    with pytest.raises(IndexError):
        FCplus.is_column_timestamp(pd.Series([], dtype=float))


# ---------------------------------------------------------------- data sets


@pytest.fixture
def data_set():
    # numbers, words, numbers with a "?" cell
    return np.array([[1, "a", 1.5], [2, "b", "?"], [3, "a", 2.5]], dtype=object)


def test_data_set_predicates(data_set):
    assert FCplus.is_dataset_missing(data_set) is False       # something is missing
    assert FCplus.get_dataset_missing_columns(data_set) == [2]
    assert FCplus.is_dataset_preprocessed(data_set) is False
    assert FCplus.is_dataset_numeric(data_set) is False       # the words
    assert FCplus.get_dataset_non_numeric_columns(data_set) == [1]
    numbers = data_set[:, [0, 2]]
    assert FCplus.is_dataset_numeric(numbers) is True         # missing cells do not matter
    clean = np.array([[1.0, 2.0], [3.0, 4.0]])
    assert FCplus.is_dataset_missing(clean) is True
    assert FCplus.is_dataset_preprocessed(clean) is True


def test_numeric_strings_all_missing_and_boolean_columns():
    X = np.empty((4, 3), dtype=object)
    X[:, 0] = ["1", "2", "3", "1"]
    X[:, 1] = "?"
    X[:, 2] = [True, False, True, True]
    assert FCplus.get_dataset_non_numeric_columns(X) == [0]
    assert FCplus.is_dataset_numeric(X[:, 1:]) is True
    assert FCplus.is_dataset_preprocessed(X[:, 1:]) is False
    assert FCplus.is_dataset_preprocessed(X[:, 2:]) is True


def test_data_sets_without_columns_and_one_dimensional():
    empty = np.empty((3, 0), dtype=object)
    for method in ["is_dataset_preprocessed", "is_dataset_missing", "is_dataset_numeric"]:
        assert getattr(FCplus, method)(empty) is True
    for method in ["get_dataset_missing_columns", "get_dataset_non_numeric_columns",
                   "find_categorical_columns", "find_numerical_columns"]:
        assert getattr(FCplus, method)(empty) == []
    one = obj("a", "?", "b")
    assert FCplus.get_dataset_missing_columns(one) == [0]
    assert FCplus.get_dataset_non_numeric_columns(one) == [0]
    assert FCplus.get_dataset_missing_columns(np.arange(5.0)) == []
    assert FCplus.find_categorical_columns(one) == [0]
    assert FCplus.find_numerical_columns(one) == []
    assert FCplus.find_numerical_columns(np.arange(100.5)) == [0]


def test_data_set_predicates_stop_at_the_first_failing_column(monkeypatch):
    real = A.numpy_whatis
    seen = []
    monkeypatch.setattr(A, "numpy_whatis", lambda *a, **k: seen.append((len(a), k)) or real(*a, **k))
    X = np.array([[1, "a", 2], [2, "b", 3]], dtype=object)
    assert FCplus.is_dataset_numeric(X) is False and len(seen) == 2
    assert all(s == (2, {}) for s in seen)   # the array and the list, nothing else
    seen.clear()
    assert FCplus.get_dataset_non_numeric_columns(X) == [1] and len(seen) == 3


def test_the_missing_list_reaches_every_column(monkeypatch):
    real = A.numpy_whatis
    lists = []
    monkeypatch.setattr(A, "numpy_whatis", lambda X, l, *a, **k: lists.append(l) or real(X, l, *a, **k))
    marker = ["n/a"]
    X = np.array([[1, "n/a"], [2, 3]], dtype=object)
    assert FCplus.get_dataset_missing_columns(X, marker) == [1]
    assert all(l is marker for l in lists)
    lists.clear()
    FCplus.is_dataset_missing(X)
    assert lists[0] is A.global_missing_values_reference_list


def test_finders(data_set):
    X = np.empty((200, 3), dtype=object)
    X[:, 0] = np.arange(200) % 3          # few whole numbers: categorical
    X[:, 1] = np.arange(200) * 0.5 + 0.25  # fractions: numerical
    X[:, 2] = ["x", "y"] * 100
    X[7, 0] = None                         # a missing cell does not break the count
    assert FCplus.find_categorical_columns(X) == [0, 2]
    assert FCplus.find_numerical_columns(X) == [1]
    with pytest.raises(AttributeError):
        FCplus.find_categorical_columns([[1, 2]])


def test_is_dataset_for_classification():
    y = np.arange(1000) % 3
    for X in [None, "anything", np.zeros((2, 2))]:
        assert FCplus.is_dataset_for_classification(y, X) is True
    assert FCplus.is_dataset_for_classification(np.arange(1000) * 0.5) is False
    assert FCplus.is_dataset_for_classification(obj(*([0, 1] * 50), None)) is True


# ---------------------------------------------------------------- class lists


@pytest.mark.parametrize("y, exclude, expected", [
    (obj("a", "b", "a", "?"), True, [("a", 2.0), ("b", 1.0)]),
    (obj("a", "b", "a", "?"), False, [("a", 2.0), ("b", 1.0), ("?", 1.0)]),
    (np.array([2, 1, 2]), True, [(2, 2.0), (1, 1.0)]),
    (obj(1, None, 2, 1), True, [(1, 2.0), (2, 1.0)]),          # None is no class
    (obj(1, None, 2, 1), False, [(1, 2.0), (None, 1.0), (2, 1.0)]),
    (np.array([1.0, np.nan, 2.0, np.nan]), True, [(1.0, 1.0), (2.0, 1.0)]),
    (np.array(["x", "y", "x"]), True, [("x", 2.0), ("y", 1.0)]),
    (np.array([True, False, True]), True, [(True, 2.0), (False, 1.0)]),
    (obj(1, 1.0, True, 2), True, [(1, 3.0), (2, 1.0)]),         # equal values are one class
])
def test_get_classes(y, exclude, expected):
    classes = FCplus.getClasses(y, exclude)
    assert classes == expected
    assert all(type(count) is float for _, count in classes)


def test_get_classes_values_are_what_indexing_yields():
    [(value, _)] = FCplus.getClasses(np.array([5, 5], dtype=np.int32))
    assert type(value) is np.int32
    ints = obj(7, 7)
    assert FCplus.getClasses(ints)[0][0] is ints[0]


def test_get_classes_nan_cells_form_one_class():
    y = np.array([1.0, np.nan, np.nan, 1.0])
    classes = FCplus.getClasses(y, missing_values_reference_list=[])
    assert len(classes) == 2 and classes[0] == (1.0, 2.0)
    assert math.isnan(classes[1][0]) and classes[1][1] == 2.0
    # stray texts of a numeric-text target are missing values, not classes
    assert FCplus.getClasses(obj("1", "2", "1", "x")) == [("1", 2.0), ("2", 1.0)]


def test_get_classes_refuses_a_two_dimensional_target():
    with pytest.raises(TypeError):
        FCplus.getClasses(np.array([[1], [2]]))


# ---------------------------------------------------------------- DatasetS


class SparkLike:
    """A frame that adds columns by returning a new frame."""

    def __init__(self, cols, calls):
        self.cols, self.calls, self.columns = cols, calls, list(cols)

    def __getitem__(self, label):
        return self.cols[label]

    def withColumn(self, name, values):
        self.calls.append((name, values))
        return SparkLike({**self.cols, name: values}, self.calls)


def test_dataset_holder_adds_one_column_per_column_of_a_pandas_frame():
    df = pd.DataFrame({"a": [1.0, np.e], "b": [np.e ** 2, 1.0]})
    holder = DatasetS(df)
    assert holder.df is df
    assert holder.AddNewColumns(np.log) is None
    assert list(holder.df.columns) == ["a", "b", "loga", "logb"]
    assert holder.df["logb"].tolist() == pytest.approx([2.0, 0.0])
    assert list(df.columns) == ["a", "b"]                 # the caller's frame is left alone


def test_dataset_holder_with_a_withcolumn_frame():
    calls = []
    holder = DatasetS(dataframe=SparkLike({"a": 1, "b": 2}, calls))
    holder.AddNewColumns(lambda col: col * 10)
    assert calls == [("loga", 10), ("logb", 20)]
    assert holder.df.columns == ["a", "b", "loga", "logb"]


def test_dataset_holder_failures():
    df = pd.DataFrame(np.ones((2, 2)))                    # labels 0 and 1 are not texts
    holder = DatasetS(df)
    with pytest.raises(TypeError):
        holder.AddNewColumns(np.log)
    assert holder.df is df
    empty = pd.DataFrame()
    holder = DatasetS(empty)
    holder.AddNewColumns(lambda col: 1 / 0)
    assert holder.df is empty
    holder = DatasetS(pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}))
    done = []

    def fails_second(col):
        if done:
            raise KeyError("boom")
        done.append(1)
        return col

    with pytest.raises(KeyError):
        holder.AddNewColumns(fails_second)
    assert list(holder.df.columns) == ["a", "b", "loga"]  # the completed step stays
    with pytest.raises(AttributeError):
        DatasetS(np.ones(3)).AddNewColumns(np.log)
    with pytest.raises(TypeError):
        DatasetS()


@pytest.mark.parametrize("y, expected", [
    (np.arange(1000) % 3, "classification"),
    (np.arange(1000) * 0.5, "regression"),
    (np.array([1, 2] * 7), "classification"),
    (np.arange(10) % 5, "regression"),
])
def test_get_target_type(y, expected):
    assert DatasetS.GetTargetType(y) == expected
    assert DatasetS(None).GetTargetType(y=y) == expected


def test_get_target_type_of_empty_target():
    with pytest.raises(ZeroDivisionError):
        DatasetS.GetTargetType(np.array([]))


# ---------------------------------------------------------------- properties

CELLS = st.one_of(
    st.none(), st.just(float("nan")), st.just(np.nan), st.sampled_from(["?", "", "-", "a", "1", "2.5", "é"]),
    st.text(max_size=5), st.text(min_size=200, max_size=300), st.binary(max_size=3), st.booleans(),
    st.integers(-5, 5), st.integers(-2 ** 70, 2 ** 70), st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([np.int64(3), np.float64(2.0), np.float32(1.5), np.bool_(True), np.str_("z")]),
    st.lists(st.integers(0, 2), max_size=2),
)


@st.composite
def object_arrays(draw, max_rows=6, max_cols=3):
    rows = draw(st.integers(0, max_rows))
    cols = draw(st.integers(0, max_cols))
    X = np.empty((rows, cols), dtype=object)
    for i in range(rows):
        for j in range(cols):
            X[i, j] = draw(CELLS)
    return X[:, 0] if draw(st.booleans()) and cols else X


def plain_column_scan(X, missing_list, test, stop_early):
    columns = [X] if X.ndim == 1 else [X[:, j] for j in range(X.shape[1])]
    failing = []
    for j, col in enumerate(columns):
        missing, word = A.numpy_whatis(col, missing_list)
        if test(missing, word):
            failing.append(j)
            if stop_early:
                break
    return failing


def plain_finder(X, missing_list, predicate):
    columns = [X.reshape(-1, 1)] if X.ndim == 1 else [X[:, j] for j in range(X.shape[1])]
    return [j for j, col in enumerate(columns) if predicate(col, missing_values_reference_list=missing_list)]


TEXT_WORDS = {"char_str", "int_str", "float_str"}
DATA_SET_RULES = [  # method, failing column, reads every column
    ("get_dataset_missing_columns", lambda m, w: bool(m), True),
    ("get_dataset_non_numeric_columns", lambda m, w: w in TEXT_WORDS, True),
    ("is_dataset_missing", lambda m, w: bool(m), False),
    ("is_dataset_numeric", lambda m, w: w in TEXT_WORDS, False),
    ("is_dataset_preprocessed", lambda m, w: bool(m) or w in TEXT_WORDS, False),
]


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(X=object_arrays(), missing_list=st.sampled_from([None, [], ["?"], [np.nan, "-"]]))
def test_data_set_predicates_agree_with_a_plain_column_scan(X, missing_list):
    resolved = A.global_missing_values_reference_list if missing_list is None else missing_list
    for method, test, every_column in DATA_SET_RULES:
        if every_column:
            expected = outcome(plain_column_scan, X, resolved, test, False)
        else:
            expected = outcome(lambda: not plain_column_scan(X, resolved, test, True))
        assert outcome(getattr(FCplus, method), X, missing_list) == expected
    for method in ["is_column_categorical", "is_numerical"]:
        finder = "find_categorical_columns" if method == "is_column_categorical" else "find_numerical_columns"
        expected = outcome(plain_finder, X, missing_list, getattr(FCplus, method))
        assert outcome(getattr(FCplus, finder), X, missing_list) == expected


def plain_classes(y, exclude, missing_list):
    missing, _, stats = A.numpy_whatis(y, missing_list, return_stats_flag=True)
    keep = [True] * len(y)
    if missing and exclude:
        keep = [not flagged and not any(cell is m or cell == m for m in missing)
                for cell, flagged in zip(y, stats["missing_mask"])]
    counts = Counter()
    firsts = {}
    nan_key = None
    for cell, kept in zip(y, keep):
        if not kept:
            continue
        if isinstance(cell, float) and math.isnan(cell):
            nan_key = cell if nan_key is None else nan_key
            cell = nan_key
        firsts.setdefault(cell, cell)
        counts[cell] += 1
    return [(firsts[k], float(c)) for k, c in counts.items()]


def same_classes(a, b):
    def norm(v):
        return "NaN" if isinstance(v, float) and math.isnan(v) else v
    return [(norm(v), c) for v, c in a] == [(norm(v), c) for v, c in b]


HASHABLE_CELLS = st.one_of(
    st.none(), st.just(np.nan), st.sampled_from(["?", "", "-", "a", "1", "2.5", "é"]), st.text(max_size=4),
    st.booleans(), st.integers(-3, 3), st.floats(allow_nan=True, allow_infinity=False),
    st.sampled_from([np.int64(3), np.float64(2.0), np.bool_(True)]),
)


@settings(max_examples=80, deadline=None)
@given(cells=st.lists(HASHABLE_CELLS, min_size=0, max_size=8), exclude=st.booleans(),
       missing_list=st.sampled_from([None, [], ["?", np.nan]]))
def test_get_classes_agrees_with_counting_in_python(cells, exclude, missing_list):
    y = obj(*cells)
    resolved = A.global_missing_values_reference_list if missing_list is None else missing_list
    got = outcome(FCplus.getClasses, y, exclude, missing_list)
    expected = outcome(plain_classes, y, exclude, resolved)
    assert got[0] == expected[0]
    if got[0] == "ok":
        assert same_classes(got[1], expected[1])
    else:
        assert got[1] is expected[1]


@settings(max_examples=60, deadline=None)
@given(X=object_arrays(max_cols=1))
def test_column_predicates_never_crash(X):
    column = X if X.ndim == 1 else X.reshape(-1)
    for method in ["is_column_categorical", "is_numerical", "is_column_categorical_mult_cats",
                   "is_column_missing", "is_column_string"]:
        result = outcome(getattr(FCplus, method), column)
        assert result[0] == "error" or result[1] in (True, False)
    dfc = pd.DataFrame(column)
    for method in ["is_column_height", "is_column_weight", "is_column_age", "is_column_sex"]:
        result = outcome(getattr(FCplus, method), dfc)
        assert result[0] == "error" or result[1] in (True, False)


def plain_num_categorical(dfc):
    uni = np.unique(dfc)
    r = len(uni) / len(dfc)
    return (len(uni) < 100 and r < 0.1) or len(uni) == 2 or (len(uni) < 5 and len(dfc) < 30)


def plain_categorical(y, missing_list):
    missing, word, stats = A.numpy_whatis(y, missing_list, return_stats_flag=True)
    if word in ("int_str", "char_str"):
        return True
    if word not in ("int_num", "float_int_num"):
        return False
    if not missing:
        return plain_num_categorical(y)
    kept = [cell for cell, flagged in zip(y, stats["missing_mask"])
            if not flagged and not any(cell is m or cell == m for m in missing)]
    return plain_num_categorical(np.asarray(kept))


WHOLE_NUMBER_CELLS = st.one_of(
    st.integers(0, 3), st.integers(-2 ** 70, 2 ** 70), st.sampled_from([1.0, 2.0, np.int64(2), np.float64(3.0)]),
    st.booleans(), st.none(), st.just(np.nan), st.sampled_from(["?", "", "-", "7", "n/a"]),
)


# numpy warns when its sort compares integers beyond 64 bits with floats
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(cells=st.lists(st.one_of(WHOLE_NUMBER_CELLS, CELLS), max_size=40),
       missing_list=st.sampled_from([None, [], ["?"], [np.nan, "-"]]))
# a list beside a whole number: numpy cannot read the cells as one flat array,
# yet the column is counted as it came
@example(cells=[np.float64(2.0), [2]], missing_list=[])
@example(cells=[1, [2]], missing_list=[])
def test_categorical_test_agrees_with_a_plain_reading(cells, missing_list):
    column = obj(*cells)
    resolved = A.global_missing_values_reference_list if missing_list is None else missing_list
    got = outcome(FCplus.is_column_categorical, column, missing_list)
    assert got == outcome(plain_categorical, column, resolved)
    if got[0] == "ok":
        assert FCplus.is_numerical(column, missing_list) is (not got[1])


def plain_statistics(values, mean, sd, lo, hi, n, factors):
    cells = values.reshape(-1)  # row by row, then column by column
    for k in factors:
        if all(not (abs(cell / k - mean) > n * sd or cell / k > hi or cell / k < lo) for cell in cells):
            return True
    return False


STAT_CELLS = st.one_of(
    st.integers(-300, 300), st.floats(-400, 400), st.just(float("nan")), st.integers(2 ** 60, 2 ** 70),
    st.booleans(), st.sampled_from([np.int64(70), np.float64(66.0), np.float32(66.5)]),
)


@settings(max_examples=100, deadline=None)
@given(cells=st.lists(STAT_CELLS, max_size=8), dtype=st.sampled_from([object, float, np.int64]),
       width=st.sampled_from([1, 2]), factors=st.lists(st.sampled_from([1, 2.54, 0.5, 3]), max_size=3))
def test_check_statistics_agrees_with_a_plain_walk(cells, dtype, width, factors):
    try:
        values = np.array(cells[:len(cells) // width * width], dtype=dtype).reshape(-1, width)
    except (OverflowError, ValueError):
        return
    dfc = pd.DataFrame(values)
    assert outcome(FCplus.check_statistics, dfc, 66.4, 3.925, 21.49, 107.08, 3, factors) == \
        outcome(plain_statistics, dfc.values, 66.4, 3.925, 21.49, 107.08, 3, factors)
