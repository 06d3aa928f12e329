"""calsniff: the date column detector."""
import inspect
import logging
import typing
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import example, given, settings, strategies as st

from vexlo_libs.detectors.date_time import calsniff as S
from vexlo_libs.detectors.date_time.calsniff import DateDatasetDetector
from vexlo_libs.detectors.petitsniff import PetitSniff
from vexlo_libs.utils import arraykit
from vexlo_libs.utils.arraykit import FCplus, global_missing_values_reference_list, numpy_whatis
from helpers import obj_rows as obj


@pytest.fixture
def mixed():
    return obj([["2020-01-01", "apple", 1.5], ["2021-12-31", "pear", 2.0], ["2019-07-04", "fig", 3.0]])


def test_module_bindings_and_class_shape():
    assert S.logging is logging and S.List is typing.List and S.np is np and S.pd is pd
    for name in ("setValueOrDefault", "global_missing_values_reference_list", "numpy_whatis", "FCplus"):
        assert getattr(S, name) is getattr(arraykit, name)
    assert S.PetitSniff is PetitSniff and DateDatasetDetector.__bases__ == (PetitSniff,)
    assert [k for k in vars(DateDatasetDetector) if inspect.isfunction(vars(DateDatasetDetector)[k])] == [
        "__init__", "get_date_columns_indices", "get_date_columns", "detect"]
    assert DateDatasetDetector.__doc__.startswith("DateDatasetDetector class for detecting columns with date.")
    assert str(inspect.signature(DateDatasetDetector.__init__)) == (
        "(self, X: numpy.ndarray, y: numpy.ndarray, column_headers_list=None, missing_values_reference_list=None)")


def test_construction_detects_nothing_yet(mixed):
    d = DateDatasetDetector(mixed, "target")
    assert (d.X is mixed, d.y, d.flag, d.date_columns_indices, d.num_columns, d.num_rows) == (
        True, "target", False, [], 3, 3)
    assert d.column_headers_list == [0, 1, 2]
    assert d.missing_values_reference_list is global_missing_values_reference_list
    assert d.get_date_columns().shape == (3, 0)
    assert DateDatasetDetector(mixed, None, missing_values_reference_list=[]).missing_values_reference_list == []


def test_finds_the_date_column_only(mixed, caplog):
    d = DateDatasetDetector(mixed, None)
    with caplog.at_level(logging.DEBUG):
        assert d.detect() is True
    assert d.get_date_columns_indices() == [0] and d.get_date_columns_indices() is d.date_columns_indices
    assert d.get_date_columns().tolist() == [["2020-01-01"], ["2021-12-31"], ["2019-07-04"]]
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG][-2:] == [
        "DateDatasetDetector: Starting detection of columns with date values",
        "DateDatasetDetector: Ending detection of columns with date values"]


@pytest.mark.parametrize("column, expected", [
    (["2020-01-01", "2020-02-01"], [0]),
    (["2020-01-01", "?"], []),                    # a marker pandas does not read: not a date column
    (["2020-01-01", None], [0]),                  # a missing cell pandas reads as NaT
    (["", "2020-01-01", ""], [0]),
    (["Jan 5 2020", "Feb 6 2021"], [0]),          # any layout pandas reads
    (["20200101", "20200102"], []),               # integer strings
    (["2020-01-01", "2020-13-01"], []),
    ([1.5, 2.5], []),
], ids=repr)
def test_which_columns_count(column, expected):
    X = obj([[c, "w"] for c in column])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        d = DateDatasetDetector(X, None)
        assert d.detect() is bool(expected)
    assert d.get_date_columns_indices() == expected


@pytest.mark.parametrize("X", [np.arange(6.0).reshape(3, 2), np.arange(6).reshape(3, 2), np.empty((3, 0), object)],
                         ids=["float", "int", "no column"])
def test_arrays_without_date_columns(X):
    d = DateDatasetDetector(X, None)
    assert d.detect() is False and d.get_date_columns_indices() == []
    assert d.get_date_columns().shape == (3, 0)


def test_one_column_arrays():
    two_d = obj([["2020-01-01"], ["2020-02-02"]])
    d = DateDatasetDetector(two_d, None)
    assert d.detect() is True and d.get_date_columns_indices() == [0]
    assert d.get_date_columns().shape == (2, 1)
    one_d = np.array(["2020-01-01", "2020-02-02"], dtype=object)
    d = DateDatasetDetector(one_d, None)
    assert d.num_columns == 1 and d.column_headers_list == [0]
    assert d.detect() is True and d.get_date_columns() is one_d
    d = DateDatasetDetector(np.array(["a", "b"], dtype=object), None)
    assert d.detect() is False and d.get_date_columns() is None


def test_each_detection_starts_afresh(mixed):
    d = DateDatasetDetector(mixed, None)
    found = d.get_date_columns_indices()
    assert d.detect() and d.detect()
    assert found == [0] and d.get_date_columns_indices() is found
    mixed[:, 0] = "no date"  # X is held by reference: the next detection sees the change
    assert d.detect() is False and d.flag is False and found == []
    d = DateDatasetDetector(obj([["2020-01-01"], ["2020-01-02"]]), None)
    assert d.is_valid() is True and d.detect() is True and d.get_date_columns_indices() == [0]


def test_is_valid_with_arguments_logs_and_answers_false(mixed, caplog):
    with caplog.at_level(logging.ERROR):
        assert DateDatasetDetector(mixed, None).is_valid(1) is False
    assert caplog.records[-1].getMessage() == "The detector is invalid."


def test_errors():
    with pytest.raises(AttributeError):
        DateDatasetDetector([["2020-01-01"]], None)
    with pytest.raises(TypeError):
        DateDatasetDetector(np.zeros((2, 2)))


def test_the_datetime_predicate_is_asked_when_rebound(mixed, monkeypatch):
    seen = []

    def predicate(column):
        seen.append(column.tolist())
        return False

    monkeypatch.setattr(FCplus, "is_column_string_in_datetime_format", staticmethod(predicate))
    d = DateDatasetDetector(mixed, None)
    assert d.detect() is False
    assert all(mixed[:, j].tolist() in seen for j in range(3))
    monkeypatch.undo()
    monkeypatch.setattr(pd, "to_datetime", lambda column: 1 / 0)
    assert DateDatasetDetector(mixed, None).detect() is False


cells = st.one_of(
    st.dates(min_value=__import__("datetime").date(1700, 1, 1)).map(str),
    st.datetimes(min_value=__import__("datetime").datetime(1700, 1, 1)).map(lambda d: d.strftime("%Y-%m-%d %H:%M:%S")),
    st.sampled_from([None, np.nan, "?", "", "-", "2020-02-30", "12", "1.5", "word", b"2020-01-01", 3, 2.5, True,
                     "２０２０-01-01"]),
)


def plain_detection(X, markers=global_missing_values_reference_list):
    """The detector's two tests, run as written."""
    expected = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for j in range(X.shape[1]):
            column = X if X.shape[1] == 1 else X[:, j]
            # The type inference runs first, on every column, and its errors end the detection.
            word = numpy_whatis(column, markers)[1]
            series = pd.DataFrame(column)[0]
            try:
                pd.to_datetime(series)
                converts = True
            except Exception:  # noqa: BLE001 - a failed conversion means no date column
                converts = False
            if converts and word == "char_str":
                expected.append(j)
    return expected


def check_detection_agrees(X, markers=None):
    """detect lists what the two tests accept, or raises what they raise."""
    d = DateDatasetDetector(X, None, missing_values_reference_list=markers)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            expected = plain_detection(X, global_missing_values_reference_list if markers is None else markers)
        except Exception as error:  # noqa: BLE001 - the type inference refuses some columns
            with pytest.raises(type(error)):
                d.detect()
            return
        assert d.detect() is bool(expected)
    assert d.get_date_columns_indices() == expected


@settings(max_examples=60, deadline=None)
@given(columns=st.lists(st.lists(cells, min_size=3, max_size=3), min_size=1, max_size=3),
       homogeneous=st.lists(st.booleans(), min_size=3, max_size=3))
@example(columns=[[b"2020-01-01", 3, "2000-01-01"]], homogeneous=[False] * 3)  # the inference refuses it
def test_property_detection_agrees_with_its_two_tests(columns, homogeneous):
    X = np.empty((3, len(columns)), dtype=object)
    for j, col in enumerate(columns):
        X[:, j] = [col[0]] * 3 if homogeneous[j] else col
    check_detection_agrees(X)


@pytest.mark.parametrize("column", [
    ["2020-01-01", np.nan, "2021-01-01"],
    [np.nan, "2020-01-01 10:00:00"],
    ["2020-01-01", None],
    [None, "2020-01-01"],
    [np.nan, np.nan],
    ["2020-01-01", np.float32("nan")],
    ["", "2020-01-01"],
    ["", ""],
    ["01/02/2020 10:11:12", None, "12/31/2021 00:00:00"],
    ["13/02/2020", np.nan, "01/02/2020"],
    ["Jan 02 2020", "", "Feb 03 2021"],
], ids=repr)
@pytest.mark.parametrize("markers", [None, [], ["?"], [np.nan], [None], [""], (np.nan, "2020-01-01"),
                                     ("?", "Jan 02 2020")], ids=repr)
def test_date_columns_with_holes_agree_with_the_two_tests(column, markers):
    check_detection_agrees(obj([[c, "w"] for c in column]), markers)


@pytest.mark.parametrize("markers, expected", [
    (["2020-01-01"], []),                       # every cell a marker: the inference says "missing"
    (["2020-01-01", "?"], [0]),                 # one cell left
    ([np.float64("nan"), 0, None, "x"], [0]),
    ([], [0]),
])
def test_markers_that_match_date_texts(markers, expected):
    X = obj([["2020-01-01"], ["2020-01-01"], ["2020-01-02" if expected and len(markers) == 2 else "2020-01-01"]])
    plain = numpy_whatis(X, markers)[1] == "char_str"
    d = DateDatasetDetector(X, None, missing_values_reference_list=markers)
    assert d.detect() is bool(expected) is plain and d.get_date_columns_indices() == expected


@pytest.mark.parametrize("target, name, replacement", [
    (S, "numpy_whatis", lambda column, markers: ([], "int_str")),
    (arraykit, "isint", lambda value: True),
])
def test_the_type_inference_is_asked_when_rebound(mixed, monkeypatch, target, name, replacement):
    monkeypatch.setattr(target, name, replacement)
    assert DateDatasetDetector(mixed, None).detect() is False
