"""calkit: the date aggregation, its option words, messages, deletion and headers."""
import datetime as dt
import inspect
import typing
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from vexlo_libs.transformers.date_time import calkit as K
from vexlo_libs.transformers.date_time import clockmorphs as C
from vexlo_libs.transformers.date_time.calkit import apply_date_aggregations as aggregate
from helpers import obj_rows as obj

WORDS = ["Datetime", "DateToFloatTimestamp", "DateToTimestamp", "Timestamp", "FloatTimestamp", "Year", "Month",
         "Week", "DayOfYear", "DayOfMonth", "DayOfWeek", "Hour", "Minute", "Second"]
CLASSES = {"Datetime": "DatetimeExtractTransformer", "DateToFloatTimestamp": "DateToFloatTimestampTransformer",
           "DateToTimestamp": "DateToTimestampTransformer", "Timestamp": "TimestampExtractTransformer",
           "FloatTimestamp": "FloatTimestampExtractTransformer32", "Year": "YearExtractTransformer",
           "Month": "MonthExtractTransformer", "Week": "WeekExtractTransformer",
           "DayOfYear": "DayOfYearExtractTransformer", "DayOfMonth": "DayExtractTransformer",
           "DayOfWeek": "DayOfWeekExtractTransformer", "Hour": "HourExtractTransformer",
           "Minute": "MinuteExtractTransformer", "Second": "SecondExtractTransformer"}
EXTRACTORS = sorted(set(CLASSES.values()) | {"FloatTimestampExtractTransformer"})


@pytest.fixture
def X():
    """Columns a, d1, b, d2: two date columns between two others."""
    return obj([["a0", "2020-01-01 10:30:00", "b0", "2021-03-04 00:00:00"],
                ["a1", "2020-06-15 00:00:05", "b1", "2022-12-31 23:59:59"]])


HEADERS = ["a", "d1", "b", "d2"]


@pytest.fixture
def chain(monkeypatch):
    """Stand-in subclasses for every extractor, so the aggregation takes the extractor chain."""
    for name in EXTRACTORS:
        monkeypatch.setattr(K, name, type(name, (getattr(C, name),), {}))


def lines(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


def cells_equal(a, b):
    if a.shape != b.shape or a.dtype != b.dtype:
        return False
    for x, y in zip(a.ravel(), b.ravel()):
        if type(x) is not type(y) or not (x == y or (x != x and y != y)):
            return False
    return True


def test_module_bindings_and_signature():
    assert K.__all__ == ["apply_date_aggregations"]
    assert K.Tuple is typing.Tuple and K.List is typing.List and K.np is np
    for name in EXTRACTORS:
        assert getattr(K, name) is getattr(C, name)
    assert not hasattr(K, "DateToSecondsTransformer")
    assert str(inspect.signature(aggregate)) == (
        "(X: numpy.ndarray, date_column_indices: List[int], options: List[str], delete_source_columns: bool = False,"
        " column_headers_list: List[str] = None, one_timestamp_type_flag: bool = True,"
        " float32_processing_flag: bool = True) -> Tuple[numpy.ndarray, list]")
    assert aggregate.__doc__.startswith("Transform date columns from X based on date_column_indices.")


@pytest.mark.parametrize("indices", [[], None])
def test_no_date_column_returns_x_itself_and_a_header_copy(X, indices, capsys):
    Y, L = aggregate(X, indices, ["nonsense"], True, HEADERS)
    assert Y is X and L == HEADERS and L is not HEADERS
    Y, L = aggregate(X, indices, ["all"])
    assert Y is X and L == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("options, one_timestamp, words", [
    (["all"], True, WORDS[4:]),
    (["all"], False, WORDS),
    (["all", "Datetime"], True, WORDS[4:]),
    (["Second", "Year"], True, ["Year", "Second"]),
    (["Hour", "Hour", "Timestamp"], True, ["Timestamp", "Hour"]),
    (["year", "Year "], True, []),
])
def test_words_are_applied_once_each_in_table_order(X, options, one_timestamp, words):
    Y, L = aggregate(X, [3, 1], options, column_headers_list=HEADERS, one_timestamp_type_flag=one_timestamp)
    assert L == HEADERS + [f"NewDateFeature_{p}_{w}({h})" for w in words for p, h in enumerate(["d2", "d1"])]
    assert Y.shape == (2, 4 + 2 * len(words))
    if not words:
        assert Y is X


def test_all_gives_ten_columns_per_date_column_in_order(X):
    Y, L = aggregate(X, [1], ["all"])
    assert L == []
    assert Y[:, :4].tolist() == X.tolist()
    assert Y[0, 4:].tolist() == [np.float32(1577874600.0), 2020, 1, 1, 1, 1, 2, 10, 30, 0]
    assert Y[1, 4:].tolist() == [np.float32(1592179205.0), 2020, 6, 25, 167, 15, 0, 0, 0, 5]
    assert [type(v) for v in Y[0, 4:]] == [float] + [int] * 9


def test_float32_flag_picks_the_float_timestamp_form(X):
    Y32, _ = aggregate(X, [1], ["FloatTimestamp"])
    Y64, _ = aggregate(X, [1], ["FloatTimestamp"], float32_processing_flag=False)
    assert Y32[0, 4] == float(np.float32(1577874600.0))
    assert Y64[0, 4] == 1577874600.0e9


def test_deletion_happens_once_with_the_last_extractor(X, monkeypatch):
    built = []
    for name in ("YearExtractTransformer", "MonthExtractTransformer"):
        base = getattr(C, name)

        def __init__(self, *args, _base=base, **kwargs):
            built.append((_base.__name__, kwargs["delete_source_columns"]))
            _base.__init__(self, *args, **kwargs)

        monkeypatch.setattr(K, name, type(name, (base,), {"__init__": __init__}))
    Y, L = aggregate(X, [1, 3], ["Month", "Year"], True, HEADERS)
    assert built == [("YearExtractTransformer", False), ("MonthExtractTransformer", True)]
    assert Y.tolist() == [["a0", "b0", 2020, 2021, 1, 3], ["a1", "b1", 2020, 2022, 6, 12]]
    assert L == ["a", "b", "NewDateFeature_0_Year(d1)", "NewDateFeature_1_Year(d2)",
                 "NewDateFeature_0_Month(d1)", "NewDateFeature_1_Month(d2)"]


def test_a_repeated_word_runs_once_and_deletes(X):
    Y, L = aggregate(X, [1, 3], ["Year", "Year"], True, HEADERS)
    assert Y.tolist() == [["a0", "b0", 2020, 2021], ["a1", "b1", 2020, 2022]]
    assert L == ["a", "b", "NewDateFeature_0_Year(d1)", "NewDateFeature_1_Year(d2)"]


VALID_LIST = str(WORDS)


@pytest.mark.parametrize("options, delete, printed, applied", [
    (["Year", "bogus"], True, ["", "bogus: Invalid aggregation"], True),
    (["bogus"], True, ["", "bogus: Invalid aggregation", "", "Valid date aggregations: ", "", VALID_LIST, "",
                       "No valid date aggregations were found in options. No transforms are applied"], False),
    ([], True, ["", "Valid date aggregations: ", "", VALID_LIST, "",
                "No valid date aggregations were found in options. No transforms are applied"], False),
    (["bogus"], False, [], False),
])
def test_validation_messages(X, capsys, options, delete, printed, applied):
    Y, L = aggregate(X, [1], options, delete, HEADERS)
    assert lines(capsys) == printed
    if applied:
        assert Y.shape == (2, 4) and L == ["a", "b", "d2", "NewDateFeature_0_Year(d1)"]
    else:
        assert Y is X and L == HEADERS


def test_caller_arguments_are_left_alone(X):
    headers, before = list(HEADERS), X.copy()
    aggregate(X, [1], ["all"], True, headers)
    assert headers == HEADERS and cells_equal(X, before)


@pytest.mark.parametrize("call, error", [
    (lambda X: aggregate(X, [1], None), TypeError),
    (lambda X: aggregate(X, [1], ["Year"], False, ["a"]), IndexError),      # after the extractors ran
    (lambda X: aggregate(X, [0], ["Year"]), ValueError),                    # "a0" is no date
    (lambda X: aggregate(X), TypeError),
    (lambda X: aggregate(X, [1], ["Year"], False, None, True, True, 1), TypeError),
    (lambda X: aggregate(X, [1], ["Year"], colour=1), TypeError),
])
@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_errors(X, call, error):
    with pytest.raises(error):
        call(X)


@pytest.mark.parametrize("options, delete, one_timestamp, float32", [
    (["all"], False, True, True),
    (["all"], True, False, False),
    (["all"], False, False, True),
    (["Datetime", "Week", "Hour"], True, True, True),
    (["FloatTimestamp", "DateToFloatTimestamp"], False, True, False),
])
@pytest.mark.parametrize("dates", [
    ["2020-01-01 10:30:00", "1969-12-31 23:59:59"],
    ["2020-01-01", None],                                       # a missing date
    ["", "2020-01-01 10:30:00"],                                # an empty text: a missing date
    ["5 Jan 2020", "6 Feb 2021"],                               # read by pandas
    ["2020-01-01T10:00:00+01:00", "2020-01-02T10:00:00+01:00"],  # a time zone
], ids=repr)
def test_direct_road_gives_the_chains_array(options, delete, one_timestamp, float32, dates, chain_results):
    X = obj([[d, "x", d] for d in dates])
    args = ([2, 0], options, delete, ["d", "x", "e"], one_timestamp, float32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            direct = aggregate(X, *args)
        except Exception as error:  # noqa: BLE001 - the chain must fail alike
            with pytest.raises(type(error)):
                chain_results(X, *args)
            return
        chained = chain_results(X, *args)
    assert cells_equal(direct[0], chained[0]) and direct[1] == chained[1]


@pytest.fixture
def chain_results(monkeypatch):
    def run(X, *args):
        with monkeypatch.context() as m:
            for name in EXTRACTORS:
                m.setattr(K, name, type(name, (getattr(C, name),), {}))
            return aggregate(X, *args)
    return run


def test_positions_the_direct_road_does_not_take_go_through_the_chain(X):
    for indices in ([-3], [np.int64(1)], [(1,)]):
        Y, _ = aggregate(X, indices, ["Year"])
        assert Y[:, 4].tolist() == [2020, 2020]


def test_a_patched_extractor_is_heard(X, monkeypatch):
    monkeypatch.setattr(C.YearExtractTransformer, "transform", lambda self, X: "patched")
    assert aggregate(X, [1], ["Year"])[0] == "patched"


def test_missing_dates_make_float_fields_and_none_datetimes():
    X = obj([["2020-01-01"], [np.nan]])
    Y, _ = aggregate(X, [0], ["Datetime", "Year", "Timestamp"])
    assert Y[0, 1:].tolist() == [1577836800000000000, 1577836800000000000, 2020.0]
    assert Y[1, 1] is None and Y[1, 2] == np.iinfo(np.int64).min and np.isnan(Y[1, 3])
    assert type(Y[0, 3]) is float


def plain_aggregation(X, refs, words, float32):
    """The chain as plain pandas and numpy code."""
    epoch = dt.datetime(1970, 1, 1)
    Y = X
    for word in words:
        for j in refs:
            idx = pd.to_datetime(X[:, j])
            if word == "Week":
                w = idx.isocalendar().week
                new = w.to_numpy("float64", na_value=np.nan) if w.isna().any() else w.to_numpy("int32")
            elif word == "FloatTimestamp":
                new = (idx - epoch).total_seconds().astype(np.float32) if float32 else idx.asi8.astype(float)
            else:
                new = {"Datetime": lambda: idx, "DateToFloatTimestamp": lambda: idx.values.astype(float),
                       "DateToTimestamp": lambda: idx.values.astype(np.int64), "Timestamp": lambda: idx.asi8,
                       "Year": lambda: idx.year, "Month": lambda: idx.month, "DayOfYear": lambda: idx.dayofyear,
                       "DayOfMonth": lambda: idx.day, "DayOfWeek": lambda: idx.dayofweek, "Hour": lambda: idx.hour,
                       "Minute": lambda: idx.minute, "Second": lambda: idx.second}[word]()
            Y = np.column_stack((Y, new))
    return Y


layouts = st.sampled_from(["%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S.%f", "%b %d %Y"])
instants = st.datetimes(min_value=dt.datetime(1678, 1, 1), max_value=dt.datetime(2261, 12, 31))
odd_cells = st.sampled_from([None, np.nan, "", "?", "2020-02-29", "2021-02-29", "2020-01-01 ", 7, 2.5, b"x",
                             dt.datetime(2001, 2, 3, 4, 5, 6), "ü" * 50, "2262-04-12"])


@settings(max_examples=80, deadline=None)
@given(layout=layouts, stamps=st.lists(instants, min_size=0, max_size=6), odd=st.lists(odd_cells, max_size=2),
       words=st.lists(st.sampled_from(WORDS), min_size=1, max_size=4, unique=True), float32=st.booleans())
def test_property_direct_road_returns_or_raises_as_the_plain_chain(layout, stamps, odd, words, float32):
    texts = [s.strftime(layout) for s in stamps] + odd
    X = np.empty((len(texts), 2), dtype=object)
    X[:, 0] = texts
    X[:, 1] = "other"
    ordered = [w for w in WORDS if w in words]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            expected = plain_aggregation(X, [0], ordered, float32)
        except Exception as error:  # noqa: BLE001 - the aggregation must fail alike
            with pytest.raises(type(error)):
                aggregate(X, [0], words, one_timestamp_type_flag=False, float32_processing_flag=float32)
            return
        got, _ = aggregate(X, [0], words, one_timestamp_type_flag=False, float32_processing_flag=float32)
    assert cells_equal(got, expected), (texts, words)
