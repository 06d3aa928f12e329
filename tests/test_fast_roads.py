"""Fast roads step aside once a name their slow road reads is rebound.

Each row rebinds one watched name with a stand-in that counts its calls and
delegates to the original: the call must then go through the stand-in (the
slow road) and give the answer the untouched module gave.  The other tests
rebind with a stand-in that changes the answer, where the slow road's answer
is known.
"""
import datetime as dt
import inspect
import types

import numpy as np
import pandas as pd
import pytest

from vexlo_libs.detectors.date_time import calsniff
from vexlo_libs.detectors.date_time.calsniff import DateDatasetDetector
from vexlo_libs.transformers import basemorph, fieldmorph, petitfieldmorph
from vexlo_libs.transformers.date_time import calmorph, clockmorphs
from vexlo_libs.transformers.date_time.calkit import apply_date_aggregations as aggregate
from vexlo_libs.utils import arraykit as ak, colchecks
from helpers import obj_rows, same

MARKERS = ["?", "", "-", np.nan]


def texts():
    return np.array(["1", "2.5", "?", "a", None, "1", "", "x"], dtype=object)


def answer(call):
    try:
        return "ok", call()
    except Exception as e:  # an error is an answer too; it must not change with the road
        return "error", type(e), str(e)


def same_answer(a, b):
    """Equal answers, the statistics records of the type inference included."""
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same_answer(a[k], b[k]) for k in a)
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same_answer(x, y) for x, y in zip(a, b))
    return same(a, b)


def stand_in(raw, calls, change=None):
    """A function that counts its calls and delegates to `raw` (what the name held)."""
    target = raw.__func__ if isinstance(raw, staticmethod) else raw

    def counted(*args, **kwargs):
        calls.append(1)
        result = target(*args, **kwargs)
        return change(result) if change else result

    return staticmethod(counted) if isinstance(raw, staticmethod) else counted


def rebind(monkeypatch, owner, name, calls):
    raw = inspect.getattr_static(owner, name)
    monkeypatch.setattr(owner, name, stand_in(raw, calls))


def whatis():
    return ak.numpy_whatis(texts(), MARKERS, return_stats_flag=True)


def date_detection():
    d = DateDatasetDetector(obj_rows([["2020-01-01"], ["2021-06-30"], ["2019-02-03"]]), None)
    return d.detect(), d.get_date_columns_indices()


def year_of_dates(delete=False):
    X = obj_rows([["2020-01-01 10:30:00"], ["2021-06-15 00:00:05"]])
    return aggregate(X, [0], ["Year", "Month"], delete)


DATES = np.array(["2020-01-01 10:30:00", "2021-06-15 00:00:05"], dtype=object)


def extraction(extractor):
    """What a new extractor's function gives for DATES: its container, dtype and values."""
    def call():
        result = getattr(clockmorphs, extractor)([0]).func(DATES)
        return type(result).__name__, str(result.dtype), np.asarray(result)

    call.__name__ = extractor
    return call


# What the date transformer's constant test reads, down to arraykit's marker test.
CONSTANT_TEST_READS = [(calmorph, "get_constant_column_indices_missingvalues"), (ak, "get_unique_values"),
                       (ak, "numpy_isin"), (ak, "numpy_flatten_column")]


def date_features():
    """The new columns DateTransformer keeps (the hour's zeros are constant), and its output."""
    X = obj_rows([["2020-01-01", 1], ["2020-03-15", 2], ["2021-07-30", 3]])
    t = calmorph.DateTransformer(options=["Year", "Hour"]).fit(X, column_headers_list=["d", "n"])
    return t.column_selector.columns_indices_list, t.transform(X)


ROWS = [
    # arraykit's own roads
    (ak, "numpy_isin", lambda: ak.numpy_compute_missing_indicator(texts(), MARKERS)),
    (ak, "numpy_flatten_column", lambda: ak.numpy_compute_missing_indicator(texts(), MARKERS)),
    (ak, "numpy_remove_second_dim",
     lambda: ak.numpy_compute_missing_indicator(np.array([np.array([1.0]), np.array([np.nan])], dtype=object),
                                                MARKERS)),
    (ak, "numpy_compute_missing_indicator", whatis),
    (ak, "get_unique_values", whatis),
    (ak, "isint", whatis),
    (ak, "isfloat", whatis),
    (ak.FCplus, "is_column_string_in_datetime_format",
     lambda: ak.numpy_whatis(np.array(["2020-01-01", "2020-01-02", "?"], dtype=object), MARKERS)),
    (colchecks, "is_string_in_datetime_format",
     lambda: ak.numpy_whatis(np.array(["2020-01-01", "2020-01-02"], dtype=object), MARKERS)),
    (ak, "numpy_isin", lambda: ak.get_unique_values(texts(), exclusion_list=["?"], return_counts=True)),
    (ak, "numpy_column_float2str",
     lambda: ak.get_unique_values(np.array(["a", 1.5, "b", 2.0, "a"], dtype=object), return_inverse=True)),
    (ak, "QDN_raise_exception", lambda: ak.get_unique_values(np.array([1j, 2, 3j], dtype=object))),
    (ak, "numpy_isin", lambda: ak.numpy_replace_values(obj_rows([["?", 1], ["a", "?"]]), "NA", ["?"])),
    (ak, "numpy_putmask", lambda: ak.numpy_replace_values(obj_rows([["?", 1], ["a", "?"]]), "NA", ["?"])),
    (ak, "isfloat", lambda: ak.numpy_floatstr2float(texts(), ["?"])),
    (ak, "isint", lambda: ak.numpy_isintstr(np.array(["1", "a", "2.5"], dtype=object), ["?"])),
    # the date detector's road: the type inference and the date predicate
    *[(owner, name, date_detection) for owner, name in [
        (calsniff, "numpy_whatis"), (ak, "numpy_isin"), (ak, "numpy_flatten_column"),
        (ak, "numpy_compute_missing_indicator"), (ak, "get_unique_values"), (ak, "isint"), (ak, "isfloat"),
        (ak.FCplus, "is_column_string_in_datetime_format"), (colchecks, "is_string_in_datetime_format"),
        (pd, "to_datetime")]],
    # the date aggregation's road: the extractors and what they reach through super() and self
    *[(owner, name, call) for owner, name, call in [
        (clockmorphs.YearExtractTransformer, "__init__", year_of_dates),
        (clockmorphs.MonthExtractTransformer, "__init__", year_of_dates),
        (petitfieldmorph.PetitFieldMorph, "__init__", year_of_dates),
        (petitfieldmorph.PetitFieldMorph, "perform_transformation", year_of_dates),
        (petitfieldmorph.PetitFieldMorph, "perform_delete", lambda: year_of_dates(delete=True)),
        (fieldmorph.FieldMorph, "__init__", year_of_dates),
        (fieldmorph.FieldMorph, "fit", year_of_dates),
        (fieldmorph.FieldMorph, "transform", year_of_dates),
        (basemorph.VexloTransformer, "fit_transform", year_of_dates),
        (pd, "to_datetime", year_of_dates)]],
    # the extraction functions themselves
    (pd, "to_datetime", extraction("FloatTimestampExtractTransformer32")),
    (pd, "to_datetime", extraction("DayExtractTransformer")),
    (pd, "to_datetime", extraction("WeekExtractTransformer")),
    (pd, "DataFrame", extraction("DateToSecondsTransformer")),
    (pd, "Series", extraction("DateToSecondsTransformer")),
    # the date transformer's constant test
    *[(owner, name, date_features) for owner, name in CONSTANT_TEST_READS],
]


@pytest.mark.parametrize("owner, name, call", ROWS,
                         ids=lambda v: getattr(v, "__name__", None) if not isinstance(v, str) else v)
def test_a_rebound_name_is_heard_and_the_answer_kept(owner, name, call, monkeypatch):
    untouched = answer(call)
    calls = []
    rebind(monkeypatch, owner, name, calls)
    rebound = answer(call)
    assert calls, f"{name} was rebound but not called"
    assert same_answer(rebound, untouched)


def test_detector_hears_a_rebound_isin(monkeypatch):
    monkeypatch.setattr(ak, "numpy_isin", lambda X, refs, debug=False: np.ones(len(X), dtype=bool))
    assert date_detection() == (False, [])


def test_aggregation_hears_a_rebound_base_constructor(monkeypatch):
    original = petitfieldmorph.PetitFieldMorph.__init__

    def doubling(self, func, *args, **kwargs):
        original(self, lambda x: func(x) * 2, *args, **kwargs)

    monkeypatch.setattr(petitfieldmorph.PetitFieldMorph, "__init__", doubling)
    Y, _ = aggregate(obj_rows([["2020-01-01"], ["2021-01-01"]]), [0], ["Year"])
    assert Y[:, 1].tolist() == [4040, 4042]


class DayLateEpoch(dt.datetime):
    """A datetime whose reading of the epoch is a day late."""

    @classmethod
    def utcfromtimestamp(cls, t):
        return dt.datetime(1970, 1, 2)


def module_with(module, **names):
    """`module`, but for these names."""
    class Standing(types.ModuleType):
        def __getattr__(self, name):
            return getattr(module, name)

    proxy = Standing(module.__name__)
    vars(proxy).update(names)
    return proxy


def a_year_later(x):
    return pd.to_datetime(x) + pd.Timedelta(days=366)


@pytest.mark.parametrize("name, value, extractor, plain_reading", [
    ("datetime", DayLateEpoch, "FloatTimestampExtractTransformer32",
     ("Index", "float32", np.array([1577788160.0, 1623628800.0], dtype=np.float32))),
    ("np", module_with(np, float32=np.float64), "FloatTimestampExtractTransformer32",
     ("Index", "float64", np.array([1577874600.0, 1623715205.0]))),
    ("np", module_with(np, int64=np.float64), "DateToTimestampTransformer",
     ("ndarray", "float64", np.array([1577874600e9, 1623715205e9]))),
    ("pd", module_with(pd, to_datetime=a_year_later), "YearExtractTransformer",
     ("Index", "int32", np.array([2021, 2022]))),
], ids=["datetime", "np.float32", "np.int64", "pd.to_datetime"])
def test_extraction_reads_its_module_names_as_they_are_now(name, value, extractor, plain_reading, monkeypatch):
    monkeypatch.setattr(clockmorphs, name, value)
    assert same_answer(extraction(extractor)(), plain_reading)


def test_aggregation_hears_a_rebound_epoch(monkeypatch):
    monkeypatch.setattr(clockmorphs, "datetime", DayLateEpoch)
    Y, _ = aggregate(obj_rows([[d] for d in DATES]), [0], ["FloatTimestamp"])
    assert Y[:, 1].tolist() == [1577788160.0, 1623628800.0]


def zeros_as_markers(original):
    """`original`, reading the integer zeros of the array it is given as the marker "?"."""
    def standing_in(X, *args, **kwargs):
        if isinstance(X, np.ndarray) and X.dtype == object:
            X = X.copy()
            X[np.frompyfunc(lambda v: type(v) is int and v == 0, 1, 1)(X).astype(bool)] = "?"
        return original(X, *args, **kwargs)

    return standing_in


@pytest.mark.parametrize("owner, name", CONSTANT_TEST_READS)
def test_constant_test_hears_what_its_marker_test_reads(owner, name, monkeypatch):
    assert date_features()[0] == [0, 1, 2]
    monkeypatch.setattr(owner, name, zeros_as_markers(getattr(owner, name)))
    assert date_features()[0] == [0, 1, 2, 3]  # the hour column holds markers alone: not constant
