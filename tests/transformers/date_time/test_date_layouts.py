"""The date reader behind the extractors, the aggregation and the detector:
every layout pandas infers from a first text gives pandas' instants, its
warnings and its errors."""
import datetime as dt
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from vexlo_libs.transformers.date_time import calkit, clockmorphs as C

def text(stamp, layout, padded=True):
    """`stamp` written in `layout`; unpadded month, day and hour fields when asked."""
    if not padded:
        for field, value in (("%m", stamp.month), ("%d", stamp.day), ("%H", stamp.hour)):
            layout = layout.replace(field, str(value))
    return stamp.strftime(layout)


def read(col):
    """pandas' counts of the column, or its error; the warnings it gives."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = pd.to_datetime(col).asi8
        except Exception as error:  # noqa: BLE001 - pandas' error is the expected answer
            result = error
    return result, sorted(str(w.message) for w in caught)


def ours(col):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = C.TimestampExtractTransformer([0]).func(col)
        except Exception as error:  # noqa: BLE001
            result = error
    return result, sorted(str(w.message) for w in caught)


def check_reads_as_pandas(col):
    (expected, expected_warnings), (got, got_warnings) = read(col), ours(col)
    if isinstance(expected, Exception):
        assert type(got) is type(expected) and str(got) == str(expected), (list(col), got)
    else:
        assert isinstance(got, np.ndarray) and got.dtype == np.int64 and np.array_equal(got, expected), (
            list(col), got, expected)
    assert got_warnings == expected_warnings


LAYOUTS = ["%m/%d/%Y", "%m-%d-%Y", "%m.%d.%Y", "%d/%m/%Y", "%m/%d/%Y %H:%M", "%m/%d/%Y %H:%M:%S",
           "%m/%d/%Y %H:%M:%S.%f", "%d-%m-%Y %H:%M:%S", "%b %d %Y", "%d %b %Y", "%B %d, %Y", "%d %B %Y %H:%M",
           "%d-%b-%Y", "%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S.%f"]

instants = st.datetimes(min_value=dt.datetime(1678, 1, 1), max_value=dt.datetime(2261, 12, 31))
holes = st.sampled_from([None, np.nan, ""])
odd_cells = st.sampled_from(["2020-02-30", "02/30/2020", "13/13/2020", "1/2/2020 24:00:00", "01/02/2020 10:11:60",
                             "01/02/2020  10:11", " 01/02/2020", "01/02/2020 ", "Sept 02 2020", "jan 02 2020",
                             "01/02/2020 10:11:12.1234567", "01/02/1500", "NaT", "nan", "12/31/2261 23:59:59",
                             "01/02/20", "１/02/2020", 20200102, dt.datetime(2001, 2, 3)])


@settings(max_examples=150, deadline=None)
@given(layout=st.sampled_from(LAYOUTS), padded=st.booleans(), stamps=st.lists(instants, min_size=1, max_size=8),
       holes=st.lists(holes, max_size=2), odd=st.lists(odd_cells, max_size=1), at=st.integers(0, 8))
def test_property_reads_every_layout_as_pandas_does(layout, padded, stamps, holes, odd, at):
    cells = [text(s, layout, padded) for s in stamps]
    cells[at:at] = holes + odd
    col = np.empty(len(cells), dtype=object)
    col[:] = cells
    check_reads_as_pandas(col)


@pytest.mark.parametrize("cells", [
    ["13/02/2020", "01/02/2020"],                       # day first, from a first day past 12 (pandas warns)
    ["01/02/2020", "13/02/2020"],                       # month first: the second text is no date
    [None, "", np.nan, "02/01/2020 10:11:12.5"],        # holes before the first text
    ["01/02/2020 10:11:12.5", "01/02/2020 10:11:12.123456789"],
    ["JAN 02 2020", "feb 3 2021", "Mar 04 2022"],
    ["January 2, 2020", "May 31, 2021"],
    ["1/2/2020 1:02:03", "12/31/2021 23:59:59"],
    ["01/02/2020", "01/02/2020 10:00"],                 # the first text fixes the layout
    ["12/31/2261", "09/22/1677"],                       # the edges of the range: pandas judges
], ids=repr)
def test_layouts_read_as_pandas_does(cells):
    col = np.empty(len(cells), dtype=object)
    col[:] = cells
    check_reads_as_pandas(col)


def test_the_aggregation_reads_a_long_month_first_column_as_pandas_does():
    stamps = pd.date_range("1999-12-25", periods=300_000, freq="37min")
    X = np.array(stamps.strftime("%m/%d/%Y %H:%M:%S"), dtype=object).reshape(-1, 1)
    X[::97, 0] = None
    got = calkit.apply_date_aggregations(X, [0], ["Year", "DayOfWeek", "Minute"])[0]
    idx = pd.to_datetime(X[:, 0])
    for k, field in enumerate(["year", "dayofweek", "minute"]):
        assert np.array_equal(got[:, 1 + k].astype(float), np.asarray(getattr(idx, field), dtype=float),
                              equal_nan=True)


@pytest.mark.parametrize("unit", ["ns", "s"])
def test_datetime64_columns_give_pandas_fields_and_counts(unit):
    col = pd.date_range("2020-02-27", periods=400_000, freq="7min").to_numpy().astype(f"datetime64[{unit}]")
    col[::1000] = np.datetime64("NaT")
    idx = pd.to_datetime(col).as_unit("ns")  # dates count in nanoseconds whatever the input's unit
    for name, field in [("DayOfWeekExtractTransformer", "dayofweek"), ("MonthExtractTransformer", "month"),
                        ("DayOfYearExtractTransformer", "dayofyear"), ("WeekExtractTransformer", None)]:
        got = getattr(C, name)([0]).func(col)
        want = idx.isocalendar().week.to_numpy("float64", na_value=np.nan) if field is None else getattr(idx, field)
        assert got.dtype == np.float64 and np.array_equal(np.asarray(got), np.asarray(want), equal_nan=True)
    counts = C.TimestampExtractTransformer([0]).func(col)
    assert np.array_equal(counts, idx.asi8)
    # pandas hands out its counts of a nanosecond array without a copy
    assert np.shares_memory(counts, col) is (unit == "ns")
