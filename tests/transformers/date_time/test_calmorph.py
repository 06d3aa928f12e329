"""calmorph: DateTransformer end to end."""
import csv
import inspect
import pathlib
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.pipeline import Pipeline

from vexlo_libs.transformers.date_time import calkit
from vexlo_libs.transformers.date_time import calmorph as M
from vexlo_libs.transformers.date_time.calmorph import DateTransformer
from vexlo_libs.transformers.exportable import ColumnSelector
from vexlo_libs.utils.arraykit import get_constant_column_indices_missingvalues, global_missing_values_reference_list
from helpers import obj_rows as obj

DATA = pathlib.Path(__file__).resolve().parents[3] / "examples" / "data" / "mixed.csv"


@pytest.fixture(scope="module")
def monkeypatch_module():
    with pytest.MonkeyPatch.context() as m:
        yield m


@pytest.fixture
def X():
    """A date column without time of day, a word column and a number column."""
    return obj([["2020-01-01", "red", 1], ["2020-03-15", "blue", 2], ["2021-07-30", "red", 3]])


HEADERS = ["when", "colour", "n"]
DATE_ONLY = ["FloatTimestamp", "Year", "Month", "Week", "DayOfYear", "DayOfMonth", "DayOfWeek"]


def test_module_bindings_and_class_shape():
    assert M.DateTransformer.__bases__ == (BaseEstimator, TransformerMixin)
    assert M.apply_date_aggregations is calkit.apply_date_aggregations and M.ColumnSelector is ColumnSelector
    assert [k for k in vars(DateTransformer) if inspect.isfunction(vars(DateTransformer)[k])] == [
        "__init__", "fit", "transform", "__sklearn_tags__", "__sklearn_is_fitted__"]
    assert DateTransformer.__doc__ == (
        "Detects date columns on an input array and adds new feature columns for each detected date column")
    assert str(inspect.signature(DateTransformer.__init__)) == (
        "(self, options=None, delete_source_columns=False, column_headers_list=None,"
        " missing_values_reference_list=None, activate_flag=True, float32_processing_flag=True)")
    assert str(inspect.signature(DateTransformer.fit)) == (
        "(self, X: numpy.ndarray, y: numpy.ndarray = None, column_headers_list: list = None,"
        " missing_values_reference_list: list = None) -> 'DateTransformer'")


def test_default_object():
    t = DateTransformer()
    assert t.options == ["all"] and t.column_headers_list == [] and t.delete_source_columns is False
    assert t.missing_values_reference_list is global_missing_values_reference_list
    assert t.activate_flag is True and t.float32_processing_flag is True and t.columns_added_flag is False
    assert t.date_column_indices == [] and t.new_column_headers_list == [] and not hasattr(t, "column_selector")
    assert t.get_params()["options"] == ["all"]
    assert DateTransformer().options is not t.options


def test_fit_without_headers_keeps_every_new_column(X):
    t = DateTransformer().fit(X)
    assert t.date_column_indices == [0] and not hasattr(t, "column_selector")
    assert (t.num_rows, t.num_columns) == (3, 3)
    Y = t.transform(X)
    assert Y.shape == (3, 13) and Y[:, :3].tolist() == X.tolist()
    assert Y[:, 10:].tolist() == [[0, 0, 0]] * 3   # hour, minute and second, constant, kept
    assert t.new_column_headers_list is t.column_headers_list and t.columns_added_flag is False


def test_fit_with_headers_drops_the_constant_new_columns(X):
    t = DateTransformer().fit(X, column_headers_list=HEADERS)
    assert isinstance(t.column_selector, ColumnSelector)
    assert t.column_selector.columns_indices_list == list(range(10))
    Y = t.transform(X)
    assert Y.shape == (3, 10) and Y[:, 4:].tolist() == [[2020, 1, 1, 1, 1, 2], [2020, 3, 11, 75, 15, 6],
                                                        [2021, 7, 30, 211, 30, 4]]
    assert t.new_column_headers_list == HEADERS + [f"NewDateFeature_0_{w}(when)" for w in DATE_ONLY]
    assert all(type(h) is str for h in t.new_column_headers_list)
    assert t.columns_added_flag is True


def test_all_new_columns_constant_gives_the_input_back():
    X = obj([["2020-01-01", 1], ["2020-01-01", 2]])
    t = DateTransformer(options=["Year", "Hour"]).fit(X, column_headers_list=["d", "n"])
    Y = t.transform(X)
    assert Y.tolist() == X.tolist()
    assert t.new_column_headers_list is t.column_headers_list and t.columns_added_flag is False


def test_missing_markers_decide_what_is_constant():
    # With 0 as a marker the minute column holds no value at all (kept); the hour
    # column holds one value besides the markers (dropped).
    X = obj([["2020-01-01 05:00:00"], ["2020-01-02 00:00:00"]])
    t = DateTransformer(options=["Hour", "Minute"]).fit(X, column_headers_list=["d"], missing_values_reference_list=[0])
    assert t.transform(X)[:, 1:].tolist() == [[0], [0]]
    assert t.new_column_headers_list == ["d", "NewDateFeature_0_Minute(d)"]


def test_switched_off(X):
    t = DateTransformer(activate_flag=False).fit(X, column_headers_list=HEADERS)
    assert t.column_headers_list == HEADERS and (t.num_rows, t.num_columns) == (3, 3)
    assert t.date_column_indices == [] and not hasattr(t, "column_selector")
    assert t.transform(X) is X
    with pytest.raises(AssertionError):
        t.transform(X[:, 0])


@pytest.mark.parametrize("kwargs, message", [
    ({"missing_values_reference_list": global_missing_values_reference_list},
     "fit() argument 'missing_values_reference_list' must be list, not tuple"),
    ({"column_headers_list": "when"}, "fit() argument 'column_headers_list' must be list, not str"),
])
def test_list_arguments_of_fit_must_be_lists(X, kwargs, message):
    t = DateTransformer()
    with pytest.raises(TypeError) as error:
        t.fit(X, **kwargs)
    assert str(error.value) == message and not hasattr(t, "num_rows")


def test_empty_header_list_at_fit_replaces_the_headers(X):
    t = DateTransformer(column_headers_list=HEADERS).fit(X, column_headers_list=[])
    assert t.column_headers_list == [] and not hasattr(t, "column_selector")


def test_no_date_column_with_headers(X):
    Z = X[:, 1:]
    t = DateTransformer().fit(Z, column_headers_list=HEADERS[1:])
    assert t.date_column_indices == [] and not hasattr(t, "column_selector")
    assert t.transform(Z).tolist() == Z.tolist() and t.new_column_headers_list == HEADERS[1:]


def test_fit_transform_matches_fit_then_transform(X):
    a = DateTransformer()
    Ya = a.fit_transform(X, column_headers_list=HEADERS)
    b = DateTransformer().fit(X, column_headers_list=HEADERS)
    Yb = b.transform(X)
    assert Ya.tolist() == Yb.tolist() and a.new_column_headers_list == b.new_column_headers_list
    assert a.columns_added_flag == b.columns_added_flag


@pytest.mark.parametrize("shape", [(3,), (1, 3, 1)])
def test_transform_asserts_two_dimensions(X, shape):
    with pytest.raises(AssertionError) as error:
        DateTransformer().fit(X).transform(np.zeros(shape, dtype=object))
    assert str(error.value) == f"X should be 2 dimentional but given: {len(shape)} dimentions."


def test_fit_of_a_one_dimensional_input_fails_after_the_replacements():
    t = DateTransformer()
    with pytest.raises(IndexError):
        t.fit(np.array(["2020-01-01"], dtype=object), column_headers_list=["d"])
    assert t.column_headers_list == ["d"]


def test_header_count_must_match_the_columns(X):
    with pytest.raises(ValueError, match="column_headers_list holds 2 headers but X has 3 columns"):
        DateTransformer().fit(X, column_headers_list=HEADERS[:2])


def test_deletion_keeps_and_names_the_remaining_columns(X):
    t = DateTransformer(delete_source_columns=True).fit(X, column_headers_list=HEADERS)
    Y = t.transform(X)
    assert Y[:, :2].tolist() == X[:, 1:].tolist() and Y.shape == (3, 2 + len(DATE_ONLY))
    assert t.new_column_headers_list == HEADERS[1:] + [f"NewDateFeature_0_{w}(when)" for w in DATE_ONLY]
    assert t.columns_added_flag is True


@pytest.mark.parametrize("dates, kept, added", [
    (["2020-01-01", "2021-01-01", "2022-01-01"], ["colour", "n", "NewDateFeature_0_Year(when)"], True),
    (["2020-01-01", "2020-02-01", "2020-03-01"], ["colour", "n"], False),
])
def test_deletion_that_replaces_as_many_columns_as_it_removes(X, dates, kept, added):
    X[:, 0] = dates
    t = DateTransformer(options=["Year"], delete_source_columns=True).fit(X, column_headers_list=HEADERS)
    Y = t.transform(X)
    assert Y.shape == (3, len(kept)) and Y[:, :2].tolist() == X[:, 1:].tolist()
    assert t.new_column_headers_list == kept and t.columns_added_flag is added


@pytest.mark.parametrize("options, dates", [
    (["Year", "Hour"], [["2020-01-01", "2021-05-05"], ["2020-01-01", "2021-05-05"]]),
    (None, [["2020-01-01 10:00", "2021-05-05"]] * 3),
], ids=["two words", "all"])
def test_deletion_that_leaves_no_column_at_all(options, dates):
    # Every input column is a date column and every new column comes out constant.
    X = obj(dates)
    t = DateTransformer(options=options, delete_source_columns=True).fit(X, column_headers_list=["d", "e"])
    Y = t.transform(X)
    assert Y.shape == (len(dates), 0)
    assert t.new_column_headers_list == [] and t.columns_added_flag is False


@pytest.mark.parametrize("headers", [None, ["d", "n"]])
def test_fit_hands_the_aggregation_every_row(X, headers, monkeypatch):
    seen = []

    def spy(**kwargs):
        seen.append(kwargs["X"].shape)
        return calkit.apply_date_aggregations(**kwargs)

    monkeypatch.setattr(M, "apply_date_aggregations", spy)
    DateTransformer().fit(X[:, [0, 2]], column_headers_list=headers)
    assert seen == [(3, 2)]


@pytest.mark.parametrize("headers", [None, ["d"]])
def test_an_aggregation_error_surfaces_at_fit(headers):
    # Offsets that differ from row to row pass the detector, but pandas reads
    # them as plain objects that have no date fields.
    X = obj([["2020-01-01T10:00:00+02:00"], ["2020-01-01T10:00:00Z"], ["2020-02-01T10:00:00+01:00"]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(TypeError):
            DateTransformer().fit(X, column_headers_list=headers)


@pytest.mark.parametrize("offset", ["Z", "+02:00", "-05:30"])
def test_dates_with_a_time_zone_take_every_option(offset):
    texts = ["2020-01-01T10:00:00", "2020-06-15T23:30:00", "2021-12-31T00:00:01"]
    X = obj([[t + offset, i] for i, t in enumerate(texts)])
    t = DateTransformer().fit(X, column_headers_list=["when", "n"])
    Y = t.transform(X)
    dates = pd.to_datetime(X[:, 0])
    assert t.columns_added_flag is True and Y.shape == (3, 2 + 10)
    seconds = (dates - pd.Timestamp(0, tz="UTC")).total_seconds().to_numpy().astype(np.float32)
    assert Y[:, 2].tolist() == seconds.tolist()
    assert Y[:, 3].tolist() == list(dates.year) and Y[:, 9].tolist() == list(dates.hour)


def test_a_data_frame_is_refused_with_a_pointer_to_numpy(X):
    frame = pd.DataFrame(X, columns=HEADERS)
    fitted = DateTransformer().fit(X)
    for call in (DateTransformer().fit, DateTransformer().fit_transform, fitted.transform):
        with pytest.raises(TypeError, match=r"2-D numpy array.*df\.to_numpy\(object\)"):
            call(frame)


def test_fit_without_headers_still_reports_invalid_words(X, capsys):
    DateTransformer(options=["bogus"], delete_source_columns=True).fit(X)
    assert "bogus: Invalid aggregation" in capsys.readouterr().out


def test_estimator_conventions(X):
    t = DateTransformer(options=["Year", "Month"], column_headers_list=HEADERS).fit(X)
    c = clone(t)
    assert c.get_params() == t.get_params() and c.date_column_indices == []
    back = pickle.loads(pickle.dumps(t))
    assert back.transform(X).tolist() == t.transform(X).tolist()
    pipe = Pipeline([("dates", DateTransformer(options=["Year"]))])
    assert pipe.fit_transform(X)[:, 3].tolist() == [2020, 2020, 2021]


def read_bundled():
    with open(DATA, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    return rows[0], obj(rows[1:])


def test_end_to_end_on_the_bundled_data():
    headers, X = read_bundled()
    d = headers.index("joined")
    t = DateTransformer().fit(X, column_headers_list=headers)
    Y = t.transform(X)
    assert t.date_column_indices == [d] and t.columns_added_flag is True
    # Dates without a time of day: hour, minute and second come out constant and are dropped.
    assert t.new_column_headers_list == headers + [f"NewDateFeature_0_{w}(joined)" for w in DATE_ONLY]
    assert Y.shape == (X.shape[0], len(headers) + len(DATE_ONLY)) and Y[:, :len(headers)].tolist() == X.tolist()
    # Every row carries the fields pandas reads from its date; an empty cell is a missing date.
    dates = pd.to_datetime(X[:, d])
    present = np.asarray(dates.notna())
    assert 0 < (~present).sum() < 10 and (X[~present, d] == "").all()
    seconds = (dates - pd.Timestamp("1970-01-01")).total_seconds().to_numpy().astype(np.float32)
    week = dates.isocalendar().week.to_numpy("float64", na_value=np.nan)
    expected = np.column_stack([seconds, dates.year, dates.month, week, dates.dayofyear, dates.day, dates.dayofweek])
    new = Y[:, len(headers):].astype(float)
    assert np.array_equal(new, expected, equal_nan=True) and np.isnan(new[~present]).all()


marker_pool = st.sampled_from([0, 1, 0.0, 1.0, True, False, "?", "", "-", " ", "1", "nan", None, float("nan"), 2020,
                               1.5, 12, 30.0, -1, 2 ** 70, np.float64(2.0)])
date_pool = st.sampled_from(["2020-01-01 00:00:00", "2020-01-01 12:30:00", "2020-01-02 00:00:00",
                             "2021-06-30 23:59:59", "1970-01-01 00:00:00"])


@settings(max_examples=80, deadline=None)
@given(dates=st.lists(date_pool, min_size=1, max_size=5), markers=st.none() | st.lists(marker_pool, max_size=4),
       missing=st.booleans())
def test_property_constant_columns_as_the_arraykit_test_finds_them(dates, markers, missing, monkeypatch_module):
    X = obj([[d, "w"] for d in dates] + ([[None, "w"]] if missing else []))
    t = DateTransformer(options=["all"]).fit(X, column_headers_list=["d", "w"], missing_values_reference_list=markers)
    with monkeypatch_module.context() as m:
        m.setattr(M, "get_constant_column_indices_missingvalues",
                  lambda **kw: get_constant_column_indices_missingvalues(**kw))
        plain = DateTransformer(options=["all"]).fit(X, column_headers_list=["d", "w"],
                                                     missing_values_reference_list=markers)
    assert hasattr(t, "column_selector") is hasattr(plain, "column_selector")
    if hasattr(t, "column_selector"):
        assert t.column_selector.columns_indices_list == plain.column_selector.columns_indices_list
