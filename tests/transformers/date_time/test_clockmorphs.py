"""clockmorphs: the sixteen date field extractors, alone, against pandas' own reading."""
import datetime as dt
import inspect
import logging
import pickle
import warnings

import cloudpickle
import joblib
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from vexlo_libs.transformers.date_time import clockmorphs as C
from vexlo_libs.transformers.petitfieldmorph import PetitFieldMorph

NAMES = [
    "DayExtractTransformer", "HourExtractTransformer", "DayOfWeekExtractTransformer",
    "DayOfYearExtractTransformer", "WeekExtractTransformer", "MonthExtractTransformer",
    "YearExtractTransformer", "SecondExtractTransformer", "MinuteExtractTransformer",
    "DateToSecondsTransformer", "DateToFloatTimestampTransformer", "DateToTimestampTransformer",
    "TimestampExtractTransformer", "FloatTimestampExtractTransformer", "DatetimeExtractTransformer",
    "FloatTimestampExtractTransformer32",
]
FIELDS = {"DayExtractTransformer": "day", "HourExtractTransformer": "hour",
          "DayOfWeekExtractTransformer": "dayofweek", "DayOfYearExtractTransformer": "dayofyear",
          "WeekExtractTransformer": "week", "MonthExtractTransformer": "month",
          "YearExtractTransformer": "year", "SecondExtractTransformer": "second",
          "MinuteExtractTransformer": "minute"}


def reference(name, column):
    """What each extractor returns, read straight from pandas."""
    idx = pd.to_datetime(column)
    if name == "WeekExtractTransformer":
        week = idx.isocalendar().week
        if week.isna().any():
            return week.to_numpy(dtype="float64", na_value=np.nan)
        return week.to_numpy(dtype="int32")
    if name in FIELDS:
        return np.asarray(getattr(idx, FIELDS[name]))
    # Zoned dates count from the epoch instant in UTC.
    epoch = dt.datetime(1970, 1, 1) if getattr(idx, "tz", None) is None else pd.Timestamp(0, tz="UTC")
    return np.asarray({
        "DateToSecondsTransformer": lambda: (idx - pd.Timestamp(epoch)).total_seconds(),
        "DateToFloatTimestampTransformer": lambda: idx.values.astype(float),
        "DateToTimestampTransformer": lambda: idx.values.astype(np.int64),
        "TimestampExtractTransformer": lambda: idx.asi8,
        "FloatTimestampExtractTransformer": lambda: idx.asi8.astype(float),
        "DatetimeExtractTransformer": lambda: idx,
        "FloatTimestampExtractTransformer32": lambda: (idx - epoch).total_seconds().astype(np.float32),
    }[name]())


def same_dtype_and_values(a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype.kind == "M" and a.dtype == b.dtype:
        a, b = a.view(np.int64), b.view(np.int64)
    if a.dtype == b.dtype == object:  # zoned dates: Timestamps and NaT
        return a.shape == b.shape and all(x == y or (x is pd.NaT and y is pd.NaT) for x, y in zip(a.flat, b.flat))
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")


def check_agrees_with_pandas(name, col):
    """The extractor returns what pandas gives, or raises pandas' error."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            expected = reference(name, col)
        except Exception as error:  # noqa: BLE001 - pandas' error is the expected answer
            with pytest.raises(type(error)) as got:
                getattr(C, name)([0]).func(col)
            assert str(got.value) == str(error)
            return
        got = np.asarray(getattr(C, name)([0]).func(col))
    assert same_dtype_and_values(got, expected), (list(col), got, expected)


def column(*texts):
    return np.array(texts, dtype=object)


def test_module_bindings_and_class_shapes():
    assert C.np is np and C.pd is pd and C.PetitFieldMorph is PetitFieldMorph and C.datetime is dt.datetime
    classes = [k for k, v in vars(C).items() if inspect.isclass(v) and v.__module__ == C.__name__]
    assert classes == NAMES
    for name in NAMES:
        cls = getattr(C, name)
        assert cls.__bases__ == (PetitFieldMorph,) and cls.__doc__ is None
        assert [k for k in vars(cls) if inspect.isfunction(vars(cls)[k])] == ["__init__"]
        assert str(inspect.signature(cls.__init__)) == "(self, *args, **kwargs)"
        assert not inspect.isabstract(cls)


def test_each_construction_brings_its_own_one_argument_function():
    a, b = C.DayExtractTransformer([0]), C.DayExtractTransformer(cols_to_be_transformed=[0])
    assert a.func is not b.func and "func" in vars(a)
    assert a.func.__qualname__ == "DayExtractTransformer.__init__.<locals>.<lambda>"
    assert a.func.__name__ == "<lambda>" and str(inspect.signature(a.func)) == "(x)"
    assert same_dtype_and_values(a.func(x=column("2020-01-05")), np.array([5], dtype=np.int32))
    t = C.YearExtractTransformer(3, True, True)
    assert (t.cols_to_be_transformed, t.pass_x_and_col_ref_only, t.delete_source_columns) == ([3], True, True)


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (([0], False, False, 1), {}),
    (([0],), {"colour": 1}),
    (([0],), {"func": len}),
])
def test_constructor_errors(args, kwargs):
    with pytest.raises(TypeError):
        C.MonthExtractTransformer(*args, **kwargs)


# day, hour, dayofweek, dayofyear, week, month, year, second, minute, seconds, nanoseconds
@pytest.mark.parametrize("text, fields, seconds, nanos", [
    ("2020-01-01 00:00:00", [1, 0, 2, 1, 1, 1, 2020, 0, 0], 1577836800, 1577836800000000000),
    ("2020-03-15 13:45:30", [15, 13, 6, 75, 11, 3, 2020, 30, 45], 1584279930, 1584279930000000000),
    ("2021-01-01", [1, 0, 4, 1, 53, 1, 2021, 0, 0], 1609459200, 1609459200000000000),
    ("1969-12-31 23:59:59", [31, 23, 2, 365, 1, 12, 1969, 59, 59], -1, -1000000000),
    ("2020-12-31T23:59:59.5", [31, 23, 3, 366, 53, 12, 2020, 59, 59], 1609459199.5, 1609459199500000000),
])
def test_field_and_timestamp_values(text, fields, seconds, nanos):
    X = np.array([["id", text]], dtype=object)
    got = {name: getattr(C, name)([1]).fit_transform(X)[0, 2] for name in NAMES}
    assert [got[name] for name in NAMES[:9]] == fields
    assert got["DateToSecondsTransformer"] == seconds
    assert got["FloatTimestampExtractTransformer32"] == np.float32(seconds)
    assert got["DateToTimestampTransformer"] == got["TimestampExtractTransformer"] == got["DatetimeExtractTransformer"] == nanos
    assert got["DateToFloatTimestampTransformer"] == got["FloatTimestampExtractTransformer"] == float(nanos)


def test_float32_seconds_move_in_steps_of_128():
    values = C.FloatTimestampExtractTransformer32([0]).func(column("2020-01-01 00:00:00", "2020-01-01 00:01:03"))
    assert values.dtype == np.float32 and values.tolist() == [1577836800.0, 1577836800.0]


@pytest.mark.parametrize("texts", [
    ["2020-01-01", "2021-06-30", "1999-02-28"],                       # one ISO layout
    ["2020-01-01 10:00", "2021-06-30 23:59"],
    ["2020-01-01T10:00:00.123456789", "2021-06-30T23:59:59.000000001"],
    ["2020-01-01", None, "2021-06-30"],                               # a missing date: float fields
    ["2020-01-01", np.nan],
    ["", "2020-01-01 10:00", "", "2021-06-30 23:59"],                 # empty texts: missing dates
    ["", ""],
    ["Jan 5 2020", "Feb 6 2021"],                                      # another layout: pandas reads it
    ["2020-01-01 10:00:00+02:00", "2020-06-01 10:00:00+02:00"],       # a time zone: pandas' own fields
    ["2020-01-01T10:00:00Z", None, "1969-12-31T23:59:59Z"],
    ["2020-01-01T10:00:00+02:00", "2020-01-01T10:00:00Z"],            # mixed offsets: objects, no fields
    ["1677-09-22", "2262-04-10"],                                      # the edges of the range
    [],
], ids=repr)
@pytest.mark.parametrize("name", NAMES)
def test_every_extractor_agrees_with_pandas(name, texts):
    check_agrees_with_pandas(name, np.array(texts, dtype=object))


# What a caller holds: the container and element type pandas gives for each form.
RETURNED = dict.fromkeys(NAMES[:9], (pd.Index, "int32", "float64")) | {
    "DateToSecondsTransformer": (pd.Series, "float64", "float64"),
    "DateToFloatTimestampTransformer": (np.ndarray, "float64", "float64"),
    "DateToTimestampTransformer": (np.ndarray, "int64", "int64"),
    "TimestampExtractTransformer": (np.ndarray, "int64", "int64"),
    "FloatTimestampExtractTransformer": (np.ndarray, "float64", "float64"),
    "DatetimeExtractTransformer": (pd.DatetimeIndex, "datetime64[ns]", "datetime64[ns]"),
    "FloatTimestampExtractTransformer32": (pd.Index, "float32", "float32"),
}


@pytest.mark.parametrize("texts, missing", [
    (["2020-01-01", "2021-06-30"], False),            # ISO texts of one layout
    (["2020-01-01", None], True),
    (["Jan 5 2020", "Feb 6 2021"], False),            # another layout, read by pandas
    (["Jan 5 2020", None], True),
], ids=repr)
@pytest.mark.parametrize("name", NAMES)
def test_each_extractor_returns_pandas_container_and_dtype(name, texts, missing):
    kind, dtype, dtype_missing = RETURNED[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = getattr(C, name)([0]).func(column(*texts))
    assert type(got) is kind and str(got.dtype) == (dtype_missing if missing else dtype)


def test_dates_of_another_unit_count_in_nanoseconds():
    col = np.array(["2020-01-01T00:00:01", "1969-12-31T23:59:59"], dtype="datetime64[s]")
    assert C.DatetimeExtractTransformer([0]).func(col).dtype == np.dtype("datetime64[ns]")
    assert C.TimestampExtractTransformer([0]).func(col).tolist() == [1577836801000000000, -1000000000]
    assert C.DateToFloatTimestampTransformer([0]).func(col).tolist() == [1577836801e9, -1e9]
    assert C.DateToSecondsTransformer([0]).func(col).tolist() == [1577836801.0, -1.0]


@pytest.mark.parametrize("texts", [
    ["2020-01-01", "not a date"],
    ["2020-02-30"],
    ["2020-01-01", "2020-01-01 10:00:00", "1/2/2020"],
    ["3000-01-01"],
], ids=repr)
def test_unreadable_dates_raise_pandas_error(texts):
    col = np.array(texts, dtype=object)
    with pytest.raises(Exception) as expected:
        pd.to_datetime(col)
    X = col.reshape(-1, 1)
    with pytest.raises(type(expected.value)) as got:
        C.DayExtractTransformer([0]).transform(X)
    assert str(got.value) == str(expected.value)


def test_missing_date_gives_nan_fields_and_the_smallest_count():
    X = np.array([["2020-05-17"], [None]], dtype=object)
    assert same_dtype_and_values(C.DayExtractTransformer([0]).func(X[:, 0]), np.array([17.0, np.nan]))
    assert same_dtype_and_values(C.WeekExtractTransformer([0]).func(X[:, 0]), np.array([20.0, np.nan]))
    assert C.TimestampExtractTransformer([0]).func(X[:, 0])[1] == np.iinfo(np.int64).min
    assert np.isnan(C.FloatTimestampExtractTransformer32([0]).func(X[:, 0])[1])


@pytest.mark.parametrize("text, seconds", [
    ("2020-01-01T10:00:00Z", 1577872800), ("2020-01-01T10:00:00+02:00", 1577865600),
    ("1970-01-01T00:00:00-01:00", 3600), ("1970-01-01T00:00:00+00:00", 0),
])
def test_zoned_dates_count_from_the_epoch_instant(text, seconds):
    X = np.array([[text]], dtype=object)
    got = {name: getattr(C, name)([0]).fit_transform(X)[0, 1] for name in NAMES}
    assert got["DateToSecondsTransformer"] == seconds and got["FloatTimestampExtractTransformer32"] == np.float32(seconds)
    assert got["TimestampExtractTransformer"] == got["DateToTimestampTransformer"] == seconds * 10**9
    assert got["HourExtractTransformer"] == pd.Timestamp(text).hour


def test_seconds_since_1970_for_one_row_and_many():
    one = C.DateToSecondsTransformer([0]).fit_transform(np.array([["1970-01-02"]], dtype=object))
    many = C.DateToSecondsTransformer([0]).fit_transform(
        np.array([["1970-01-02 00:00:00"], ["1970-01-01 00:00:01"], ["1969-12-31 00:00:00"]], dtype=object))
    assert one[:, 1].tolist() == [86400.0] and many[:, 1].tolist() == [86400.0, 1.0, -86400.0]


def test_empty_column_appends_a_column_of_no_rows():
    out = C.HourExtractTransformer([0]).fit_transform(np.empty((0, 2), dtype=object))
    assert out.shape == (0, 3)


def test_column_references_and_deletion():
    X = np.array([["2020-01-01", "x", "2021-02-03"], ["2020-07-04", "y", "2022-12-25"]], dtype=object)
    out = C.MonthExtractTransformer([0, 2], delete_source_columns=True).fit_transform(X)
    assert out.tolist() == [["x", 1, 2], ["y", 7, 12]]
    assert C.MonthExtractTransformer([(2,)]).fit_transform(X)[:, 3].tolist() == [2, 12]
    with pytest.raises(TypeError):
        C.MonthExtractTransformer([(0, 2)]).transform(X)


def test_validity_is_judged_by_a_logged_trial_run(caplog):
    X = np.array([["2020-01-01", "nonsense"]], dtype=object)
    t = C.DayExtractTransformer([0, 1])
    with caplog.at_level(logging.ERROR):
        assert t.is_colref_valid(X, 0) is True
        assert t.is_valid(X) is False
    assert caplog.records[-1].exc_info is not None


layouts = st.sampled_from(["%Y-%m-%d", "%Y-%m-%d %H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S",
                           "%Y-%m-%d %H:%M:%S.%f", "%d/%m/%Y"])
instants = st.datetimes(min_value=dt.datetime(1678, 1, 1), max_value=dt.datetime(2261, 12, 31))
odd_cells = st.sampled_from([None, np.nan, "", "?", "2020-02-30", "2020-1-1", " 2020-01-01", "2020-01-01 ",
                             "2020-01-01 24:00:00", "１９９９-01-01", b"2020-01-01", 20200101, 1.5,
                             dt.datetime(2001, 2, 3), pd.Timestamp("2010-10-10 10:10"), "é" * 300])


@settings(max_examples=120, deadline=None)
@given(layout=layouts, stamps=st.lists(instants, max_size=8), odd=st.lists(odd_cells, max_size=2),
       name=st.sampled_from(NAMES), at=st.integers(0, 8))
def test_property_extractors_return_or_raise_as_pandas_does(layout, stamps, odd, name, at):
    cells = [s.strftime(layout) for s in stamps]
    cells[at:at] = odd
    col = np.empty(len(cells), dtype=object)
    col[:] = cells
    check_agrees_with_pandas(name, col)


# ---------------------------------------------------------------- shipping to other processes

def test_extractors_go_through_cloudpickle_but_not_plain_pickle():
    X = np.array([["2020-03-15 13:45:30", "x"], ["1969-12-31 23:59:59", "y"]], dtype=object)
    for name in NAMES:
        t = getattr(C, name)([0], delete_source_columns=True)
        back = cloudpickle.loads(cloudpickle.dumps(t))
        assert type(back) is type(t) and back.func is not t.func
        assert back.func.__qualname__ == t.func.__qualname__
        assert back.cols_to_be_transformed == [0] and back.delete_source_columns is True
        assert same_dtype_and_values(back.func(X[:, 0]), t.func(X[:, 0]))
        assert same_dtype_and_values(cloudpickle.loads(cloudpickle.dumps(t.func))(X[:, 0]), t.func(X[:, 0]))
        with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
            pickle.dumps(t)


def test_extractors_run_in_joblib_workers():
    X = np.array([["2020-03-15 13:45:30"], ["2021-01-01 00:00:00"]], dtype=object)
    made = [getattr(C, name)([0]) for name in ("YearExtractTransformer", "FloatTimestampExtractTransformer32")]
    got = joblib.Parallel(n_jobs=2)(joblib.delayed(t.fit_transform)(X) for t in made)
    assert [g[:, 1].tolist() for g in got] == [[2020, 2021], [np.float32(1584279930), np.float32(1609459200)]]
