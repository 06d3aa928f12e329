import contextlib
import datetime
import hashlib
import inspect
import io
import logging
import math
import pickle
import sys

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from helpers import obj, outcome, plain_floatstr2float
from vexlo_libs.utils import arraykit as ak
from vexlo_libs.utils import colchecks

G = ak.global_missing_values_reference_list
NAN = float("nan")


def same_cells(a, b):
    """Element-wise equality of two sequences with NaN equal to NaN."""
    a, b = list(a), list(b)
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if isinstance(x, (float, np.floating)) and isinstance(y, (float, np.floating)) and x != x and y != y:
            continue
        if type(x) is not type(y) and not (isinstance(x, (str, np.str_)) and isinstance(y, (str, np.str_))):
            if not (isinstance(x, (int, float, np.number)) and isinstance(y, (int, float, np.number))):
                return False
        if not (x == y):
            return False
    return True


def float_from_bits(bits):
    return float(np.array([bits], dtype=np.uint64).view(np.float64)[0])


# Values whose bits tell equal values apart (the two zeros, NaNs of several
# patterns) beside the extremes: what the distinct-value and NaN-mask roads
# must read exactly as numpy does.
EDGE_FLOATS = [0.0, -0.0, 1.0, -2.5, 1e308, 5e-324, -5e-324, 2.2250738585072014e-308, np.inf, -np.inf, NAN,
               -NAN, float_from_bits(0x7FF8000000000123), float_from_bits(0x7FF0000000000001)]

# ---------------------------------------------------------------- module body

FUNCTIONS_IN_ORDER = [
    "numpy_select_columns", "numpy_flatten_column", "numpy_replace_values", "numpy_permute_array",
    "numpy_floatstr2float", "setValueOrDefault", "numpy_boolean2float", "compress_string", "compress_str_column",
    "convert_float32", "numpy_whatis", "numpy_get_categories", "numpy_remove_second_dim", "isint",
    "numpy_is_column_monotonic_increasing", "numpy_is_column_monotonic_decreasing", "numpy_isintstr",
    "numpy_compute_missing_indicator", "numpy_isin", "indicator_mask", "get_unique_values", "isfloat",
    "numpy_column_float2str", "QDN_raise_exception", "numpy_putmask", "FCplus", "numpy_is_column_datetime",
    "DatasetS", "get_constant_column_indices_missingvalues", "transform_row",
]


def test_module_binds_imports_constants_then_functions_in_source_order():
    names = [k for k in vars(ak) if not k.startswith("__")]
    assert names == ["FC", "numbers", "time", "traceback", "Counter", "np", "pd", "six", "logging", "hashlib",
                     "global_missing_values_reference_list", "logger"] + FUNCTIONS_IN_ORDER
    assert ak.FC is colchecks
    assert ak.logger is logging.getLogger()
    assert type(G) is tuple and len(G) == 4 and G[:3] == ("?", "", "-") and G[3] is np.nan


@pytest.mark.parametrize("name, signature", [
    ("numpy_select_columns", "(X, columns_indices_list)"),
    ("numpy_flatten_column", "(X, remove_second_dim=True)"),
    ("numpy_replace_values", "(X, filling_value, reference_values_list, invert_flag=False)"),
    ("numpy_permute_array", "(X, permutation_indices=None, axis=None)"),
    ("numpy_floatstr2float", "(X, missing_values_reference_list=None)"),
    ("setValueOrDefault", "(variable, def_value)"),
    ("compress_string", "(s, compress_type='string')"),
    ("compress_str_column", "(X, misslist, compress_type='string')"),
    ("convert_float32", "(X, force_flag=False)"),
    ("numpy_whatis", "(X, missing_values_reference_list=None, stop_at_one_missing_value_flag=False, debug=False, "
                     "use_dtype_str1_flag=True, return_stats_flag=False)"),
    ("numpy_get_categories", "(X, cat_indices, missing_values_list, categories_list2=None)"),
    ("numpy_compute_missing_indicator", "(X, missing_values_list, stop_at_one_missing_value_flag=False, debug=False)"),
    ("numpy_isin", "(X, values_reference_list, debug=False)"),
    ("indicator_mask", "(reference_set, l)"),
    ("get_unique_values", "(y, exclusion_list=None, return_index=False, return_inverse=False, return_counts=False, "
                          "fast_str_conversion_flag=True)"),
    ("numpy_column_float2str", "(X, fast_conversion_flag=True)"),
    ("QDN_raise_exception", "(error_message=None, exception_type='Exception', exception_obj=None, "
                            "exception_trace_flag=False, logger_error_flag=True)"),
    ("numpy_putmask", "(X, replace_values_mask, filling_value)"),
    ("get_constant_column_indices_missingvalues", "(X, missing_values_reference_list=None, reverse_flag=False)"),
    ("transform_row", "(transformer, row)"),
])
def test_signatures(name, signature):
    f = getattr(ak, name)
    assert str(inspect.signature(f)) == signature
    assert f.__module__ == "vexlo_libs.utils.arraykit"
    assert pickle.loads(pickle.dumps(f)) is f


# ---------------------------------------------------------------- small helpers

def test_set_value_or_default_tests_identity_with_none():
    assert ak.setValueOrDefault(None, G) is G
    empty = []
    assert ak.setValueOrDefault(empty, G) is empty
    assert ak.setValueOrDefault(0, 5) == 0
    assert ak.setValueOrDefault(variable=False, def_value=1) is False


def test_qdn_raise_exception_defaults_log_and_raise(caplog):
    with caplog.at_level(logging.ERROR), pytest.raises(Exception) as info:
        ak.QDN_raise_exception()
    assert type(info.value) is Exception and info.value.args == ("Exception raised!\n",)
    assert [r.getMessage() for r in caplog.records] == ["Exception raised!\n"]


@pytest.mark.parametrize("name, cls", [("ValueError", ValueError), ("TypeError", TypeError),
                                       ("FileNotFoundError", FileNotFoundError), ("KeyError", Exception),
                                       ("Exception", Exception)])
def test_qdn_raise_exception_picks_the_class_by_name(caplog, name, cls):
    with caplog.at_level(logging.ERROR), pytest.raises(Exception) as info:
        ak.QDN_raise_exception("boom", name, logger_error_flag=False)
    assert type(info.value) is cls and info.value.args == ("boom",)
    assert caplog.records == []


def test_qdn_raise_exception_with_trace(caplog):
    try:
        raise KeyError("inner")
    except KeyError as e:
        caught = e
    with caplog.at_level(logging.ERROR), pytest.raises(ValueError) as info:
        ak.QDN_raise_exception("msg:", "ValueError", caught, True)
    text = info.value.args[0]
    assert text.startswith("msg:Traceback (most recent call last):") and text.endswith("KeyError: 'inner'\n\nExiting ...")
    assert caplog.records[0].getMessage() == text
    # No exception object: no trace and no suffix.
    with pytest.raises(Exception) as info:
        ak.QDN_raise_exception("m", exception_trace_flag=True, logger_error_flag=False)
    assert info.value.args == ("m",)
    with pytest.raises(AttributeError):
        ak.QDN_raise_exception("m", exception_obj=object(), exception_trace_flag=True)
    with pytest.raises(TypeError):
        ak.QDN_raise_exception(5, exception_obj=caught, exception_trace_flag=True, logger_error_flag=False)


class Doubler:
    def __init__(self):
        self.calls = 0

    def transform(self, X):
        self.calls += 1
        return X * 2


def test_transform_row():
    t = Doubler()
    row = []
    assert ak.transform_row(t, row) is row and t.calls == 0
    assert list(ak.transform_row(t, [1, 2])) == [2, 4]
    rows = [[]]
    assert ak.transform_row(t, rows) is rows


def test_remove_second_dim_and_flatten_column():
    a = np.arange(5).reshape(5, 1)
    assert ak.numpy_remove_second_dim(a).shape == (5,)
    for same_obj in (np.zeros((5, 2)), np.zeros(5)):
        assert ak.numpy_remove_second_dim(same_obj) is same_obj
    assert ak.numpy_remove_second_dim(np.zeros((2, 1, 3))).shape == (6,)
    flat = ak.numpy_flatten_column(np.arange(4).reshape(4, 1))
    assert flat.shape == (4,) and list(flat) == [0, 1, 2, 3]
    wide = np.zeros((4, 3))
    assert ak.numpy_flatten_column(wide) is wide
    nested = obj(np.array([1]), np.array([2]))
    flat = ak.numpy_flatten_column(nested)
    assert flat.dtype.kind == "i" and flat.tolist() == [1, 2]
    assert list(ak.numpy_isin(nested, [2])) == [False, True]
    assert ak.numpy_flatten_column(obj(np.array([[1, 2]]), np.array([[3, 4]]))).tolist() == [1, 2, 3, 4]
    with pytest.raises(IndexError):
        ak.numpy_flatten_column(np.array([]))


def test_convert_float32():
    a = np.ones((2, 2))
    assert ak.convert_float32(a).dtype == np.float32
    f32 = np.ones(2, dtype=np.float32)
    ints = np.ones(2, dtype=int)
    assert ak.convert_float32(f32) is f32 and ak.convert_float32(ints) is ints
    assert ak.convert_float32(ints, True).dtype == np.float32


def test_date_tests_answer_false_instead_of_raising():
    assert ak.numpy_is_column_datetime(["2020-01-01", "2020-01-02"]) is True
    assert ak.numpy_is_column_datetime(obj("2020-01-01", "not a date")) is False
    assert ak.numpy_is_column_monotonic_increasing(["2020-01-01", "2020-01-01", "2020-01-03"]) is True
    assert ak.numpy_is_column_monotonic_decreasing(["2020-01-01", "2020-01-03"]) is False
    assert ak.numpy_is_column_monotonic_increasing(["x", "y"]) is False


# ---------------------------------------------------------------- masks

def test_missing_indicator_marks_markers_in_list_order():
    col = obj("a", "?", "b", None, NAN)
    mask, masks, found = ak.numpy_compute_missing_indicator(col, G)
    assert list(mask) == [False, True, False, True, True]
    assert found[0] == "?" and found[1] is np.nan and len(found) == 2 and len(masks) == 2
    mask, masks, found = ak.numpy_compute_missing_indicator(col, G, stop_at_one_missing_value_flag=True)
    assert list(mask) == [False, True, False, False, False] and found == ["?"] and len(masks) == 1
    assert mask is masks[0]


@pytest.mark.parametrize("markers, expected, found", [
    ([np.str_("?"), NAN], [True, False, True, False], ["?", NAN]),
    (["?", 1, "?"], [True, False, False, True], ["?", 1, "?"]),
    ([b"x", True], [False, False, False, True], [True]),
])
def test_missing_indicator_markers_of_other_kinds(markers, expected, found):
    mask, masks, found_markers = ak.numpy_compute_missing_indicator(obj("?", "x", None, 1.0), markers)
    assert list(mask) == expected and same_cells(found_markers, found) and len(masks) == len(found)


@pytest.mark.parametrize("markers", [G, [], ["zz"]])
def test_missing_indicator_without_match_is_all_false(markers):
    mask, masks, found = ak.numpy_compute_missing_indicator(obj("a", "b"), markers)
    assert mask.dtype == bool and list(mask) == [False, False] and found == [] and masks == []
    with pytest.raises(TypeError):
        ak.numpy_compute_missing_indicator(obj("a"), None)


def test_missing_indicator_debug_trace(capsys):
    ak.numpy_compute_missing_indicator(obj("a", "?"), ["?"], debug=True)
    out = capsys.readouterr().out
    assert out.startswith("numpy_compute_missing_indicator(): Column: ['a' '?']\n\n\n")
    assert "\n\n\nnumpy_compute_missing_indicator():Checking for missing_value=?\n" in out
    assert "numpy_compute_missing_indicator():missing_value=? found: True\nelapsed_time: numpy_isin_elapsed_end(s): " in out


@pytest.mark.parametrize("col, refs, expected", [
    (obj("?", NAN, None, "x"), ["?", NAN], [True, True, True, False]),
    (obj("?", NAN, None, "x"), ("?", NAN), [True, True, True, False]),
    (obj(1, "1", "?"), [1, "?", NAN], [False, True, True]),
    (obj(1, "1", "?"), [1, "?"], [True, False, True]),
    (np.array([0.0, 1.0]), [False], [True, False]),
    (obj("a", None), [NAN], [False, True]),
    (obj("a", None), [], [False, False]),
    (np.array([[1], [2]]), [2], [False, True]),
    (np.array(["a", "b"]), ["b"], [False, True]),
    (obj(frozenset([1])), [frozenset([1])], [True]),
    (obj("?", "x", 1, True), [np.str_("?"), 1.0], [True, False, True, True]),
    (obj("?", "x", None), [np.str_("?"), NAN], [True, False, True]),
])
def test_isin(col, refs, expected):
    result = ak.numpy_isin(col, refs)
    assert result.dtype == bool and list(result) == expected


def test_isin_errors_and_trace(capsys):
    with pytest.raises(TypeError):
        ak.numpy_isin(obj("a"), [["x"]])
    with pytest.raises(TypeError):
        ak.numpy_isin(obj([1, 2]), ["x"])
    assert list(ak.numpy_isin(obj([1, 2]), [NAN])) == [False]
    ak.numpy_isin(obj("a", None), ["a", NAN], debug=True)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Starting numpy_isin(): Starting" and out[1] == " X column: ['a' None]"
    assert out[-1].startswith("Ending numpy_isin(): Ending, elapsed time (s)")


def test_indicator_mask():
    assert list(ak.indicator_mask({1, "a"}, obj(1.0, "a", "b"))) == [True, True, False]
    assert ak.indicator_mask(None, []).dtype == bool
    with pytest.raises(TypeError):
        ak.indicator_mask(None, obj("a"))
    with pytest.raises(TypeError):
        ak.indicator_mask(["a"], obj("a"))


def test_unique_values_fall_back_to_text_with_a_warning(caplog):
    col = obj(3.0, "a", 3.0)
    with caplog.at_level(logging.WARNING):
        values = ak.get_unique_values(col)
    assert list(values) == ["3.0", "a"] and values.dtype == np.array([3.0], dtype=object).astype(str).dtype
    assert len(caplog.records) == 1 and caplog.records[0].getMessage().endswith(", Converting to string column")
    values = ak.get_unique_values(col, fast_str_conversion_flag=False)
    assert list(values) == ["3", "a"] and list(col) == ["3", "a", "3"]


def test_unique_values_text_fallback_reads_the_column_after_the_warning():
    """A handler of the warning that changes the column changes the texts."""
    col = obj(3.0, "a", 3.0)

    class Rewrite(logging.Handler):
        def emit(self, record):
            col[0] = "z"

    handler = Rewrite(logging.WARNING)
    logging.getLogger().addHandler(handler)
    try:
        values, counts = ak.get_unique_values(col, return_counts=True)
    finally:
        logging.getLogger().removeHandler(handler)
    assert list(values) == ["3.0", "a", "z"] and list(counts) == [1, 1, 1]


@pytest.mark.parametrize("seed", range(12))
def test_unique_values_warning_quotes_numpys_own_sort_error(caplog, seed):
    rng = np.random.default_rng(seed)
    size = [3, 16, 17, 40, 500, 5000][seed % 6]
    pool = [lambda: int(rng.integers(0, 9)), lambda: float(rng.random()), lambda: str(rng.integers(0, 9)),
            lambda: None, lambda: b"x"]
    kinds = rng.choice(len(pool), size=int(rng.integers(2, 4)), replace=False)
    col = obj(*[pool[kinds[int(rng.integers(0, len(kinds)))]]() for _ in range(size)])
    col[0] = "text"
    try:
        col.copy().sort()
        return
    except TypeError as e:
        expected = str(e)
    with caplog.at_level(logging.WARNING):
        ak.get_unique_values(col)
    assert caplog.records[0].getMessage() == expected + ", Converting to string column"


def test_unique_values_other_errors_go_through_qdn(caplog):
    with caplog.at_level(logging.WARNING), pytest.raises(Exception) as info:
        ak.get_unique_values(obj(1.0, None, 2.0))
    assert type(info.value) is Exception
    text = info.value.args[0]
    assert text.startswith("Exception raised!\nTraceback") and text.endswith("\nExiting ...")
    assert type(info.value.__context__) is TypeError
    assert [r.levelno for r in caplog.records] == [logging.ERROR]


def test_unique_values_exclusion_and_flags():
    col = np.array([1.0, NAN, 2.0, 1.0])
    values, counts = ak.get_unique_values(col, [NAN], return_counts=True)
    assert list(values) == [1.0, 2.0] and list(counts) == [2, 1]
    for exclusion in (None, []):
        assert len(ak.get_unique_values(col, exclusion)) == 3
    values, index = ak.get_unique_values(obj("?", "b", "a", "b"), ["?"], return_index=True)
    assert list(values) == ["a", "b"] and list(index) == [1, 0]


def test_column_float2str():
    col = obj(3.0, 2.5, None, "x", 7, True)
    assert ak.numpy_column_float2str(col, False) is col
    assert list(col) == ["3", "2.5", "?", "x", "7", "True"]
    assert list(ak.numpy_column_float2str(obj(1.5, None))) == ["1.5", "None"]
    with pytest.raises(ValueError):
        ak.numpy_column_float2str(np.array([NAN]), False)


def test_putmask_copies_to_object():
    a = np.array([1, 2, 3])
    out = ak.numpy_putmask(a, np.array([False, True, False]), NAN)
    assert out.dtype == object and out[0] == 1 and math.isnan(out[1]) and list(a) == [1, 2, 3]


def test_constant_columns(caplog):
    X = np.array([[5, 1, "?"], [5, 2, "?"], ["?", 3, "?"]], dtype=object)
    assert ak.get_constant_column_indices_missingvalues(X, ["?"]) == [0]
    assert ak.get_constant_column_indices_missingvalues(X, ["?"], reverse_flag=True) == [1, 2]
    with caplog.at_level(logging.WARNING):
        assert ak.get_constant_column_indices_missingvalues(X) == [2]
    assert len(caplog.records) == 1
    assert ak.get_constant_column_indices_missingvalues(np.array([1, 1])) == [0]
    assert ak.get_constant_column_indices_missingvalues(np.array([1, 2]), reverse_flag=True) == [0]


# ---------------------------------------------------------------- type inference

@pytest.mark.parametrize("col, kwargs, missing, word", [
    (obj("1", "2", "3"), {}, [], "int_str"),
    (obj("1.5", "2", "x"), {}, ["x"], "float_str"),
    (obj("-", "1", "2"), {}, ["-"], "int_str"),
    (obj("1", "a", "b"), {}, [], "char_str"),
    (obj("1", "2", "_"), {}, ["_"], "int_str"),
    (obj("1", "2", "_", "z"), {}, ["_"], "int_str"),
    (obj("1", "a"), {}, ["a"], "int_str"),
    (obj("1", "2.5"), {}, [], "float_str"),
    (np.array([1.0, 2.0]), {}, [], "float_int_num"),
    (np.array([1.5, 2.0]), {}, [], "float_num"),
    (np.array([1.0, 2.0], dtype=np.float32), {}, [], "float_int_num"),
    (obj(1, 2.0), {}, [], "Unknown"),
    (obj(True, False), {}, [], "boolean"),
    (np.array([True, False]), {}, [], "boolean"),
    (np.array([3, 1]), {}, [], "int_num"),
    (obj("?", "?"), {"missing_values_reference_list": G}, ["?"], "missing"),
    (obj("?", "?"), {}, [], "char_str"),
    (obj("?", "?"), {"missing_values_reference_list": []}, [], "char_str"),
    (obj("1", "a"), {"use_dtype_str1_flag": False}, ["a"], "char_str"),
    (obj("1", "a", "b"), {"use_dtype_str1_flag": False}, ["a", "b"], "char_str"),
    (np.array([["1"], ["2"]], dtype=object), {}, [], "int_str"),
    (obj(3.0, "a", "b"), {}, [], "char_str"),
])
def test_whatis_words(col, kwargs, missing, word):
    result = ak.numpy_whatis(col, **kwargs)
    assert len(result) == 2 and list(result[0]) == missing and result[1] == word


def test_whatis_nan_handling():
    col = np.array([1.0, NAN, 2.0])
    missing, word, stats = ak.numpy_whatis(col, return_stats_flag=True)
    assert (missing, word) == ([], "float_int_num")
    assert stats["dtypes_cnt"]["missing"] == 0 and stats["unique_values_column_flag"] is False
    missing, word, stats = ak.numpy_whatis(col, G, return_stats_flag=True)
    assert len(missing) == 1 and missing[0] is np.nan and stats["dtypes_cnt"]["missing"] == 1


def test_whatis_all_missing_and_unclassified():
    missing, word, stats = ak.numpy_whatis(obj("?", "?"), G, return_stats_flag=True)
    assert stats["constant_column_flag"] is True and stats["unique_values_column_flag"] is True
    dates = obj(datetime.date(2020, 1, 1), datetime.date(2020, 1, 2))
    missing, word = ak.numpy_whatis(dates)
    assert word == "missing" and missing == list(dates)
    assert ak.numpy_whatis(dates, use_dtype_str1_flag=False)[1] == "Unknown"


def test_whatis_statistics_record():
    col = obj("2020-01-01", "2020-02-03", "2020-01-01", "?")
    missing, word, stats = ak.numpy_whatis(col, G, return_stats_flag=True)
    assert list(stats) == ["dtype_str", "missing_values", "unique_values", "unique_values_counts", "missing_mask",
                           "dtypes_cnt", "dtypes_weighted_cnt_dict", "weird_new_missing_values_list",
                           "unique_values_column_flag", "constant_column_flag", "datetime_column_flag",
                           "monotonic_column_flag", "contiguous_column_flag"]
    assert stats["dtype_str"] is word and stats["missing_values"] is missing and word == "char_str"
    assert list(stats["unique_values"]) == ["2020-01-01", "2020-02-03"] and list(stats["unique_values_counts"]) == [2, 1]
    assert list(stats["missing_mask"]) == [False, False, False, True]
    assert list(stats["dtypes_cnt"]) == ["missing", "char_str", "date_str", "int_str", "float_str", "float_num",
                                         "float_int_num", "int_num", "boolean", "Unknown"]
    assert stats["dtypes_cnt"]["char_str"] == 2 and stats["dtypes_weighted_cnt_dict"]["char_str"] == 3
    assert stats["datetime_column_flag"] is True
    assert stats["monotonic_column_flag"] is False and stats["contiguous_column_flag"] is False
    text_array = np.array(["2020-01-01", "2020-02-03"])
    assert ak.numpy_whatis(text_array, return_stats_flag=True)[2]["datetime_column_flag"] is False
    stats = ak.numpy_whatis(obj("1", "2", "_"), return_stats_flag=True)[2]
    assert stats["weird_new_missing_values_list"] == ["_"]


def test_whatis_debug_trace(capsys):
    ak.numpy_whatis(obj("a", "b"), debug=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "numpy_whatis(): Starting. Column: ['a' 'b']"
    assert "numpy_whatis():Start finding dtype on2 rows" in lines
    assert "numpy_whatis():Starting checking datetime property  on2 rows" in lines
    assert "numpy_whatis():Starting checking monotonic property  on 2 rows" in lines
    assert "numpy_whatis():Ending checking contiguous property on 2 rows" in lines
    assert lines[-2] == "numpy_whatis():Ending_"


def test_whatis_reads_collaborators_by_name(monkeypatch):
    monkeypatch.setattr(ak, "isint", lambda v: False)
    assert ak.numpy_whatis(obj("1", "2"))[1] == "char_str"


@pytest.mark.parametrize("name", ["numpy_compute_missing_indicator", "get_unique_values", "numpy_isin"])
@pytest.mark.parametrize("col", [obj("a", "?", 1.5, "a"), np.array([1.0, NAN, 2.0])])
def test_whatis_calls_replaced_collaborators(monkeypatch, name, col):
    calls = []
    original = getattr(ak, name)

    def spy(*args, **kwargs):
        calls.append(name)
        return original(*args, **kwargs)

    expected = ak.numpy_whatis(col, G)
    monkeypatch.setattr(ak, name, spy)
    result = ak.numpy_whatis(col, G)
    assert calls and result[1] == expected[1] and same_cells(result[0], expected[0])


@pytest.mark.parametrize("counts", [["x", "y"], [None, 1], [[1, 2], 1]])
def test_whatis_counts_from_a_replaced_collaborator_fail_as_numpy_reads_them(monkeypatch, counts):
    # Counts that are no integers fail with numpy's own conversion error, not
    # the binding layer's text about an error indicator that was cleared.
    original = ak.get_unique_values

    def odd_counts(*args, **kwargs):
        values, _ = original(*args, **kwargs)
        return values, np.array(counts, dtype=object)

    with pytest.raises(Exception) as numpy_error:
        np.asarray(np.array(counts, dtype=object), dtype=np.longlong)
    monkeypatch.setattr(ak, "get_unique_values", odd_counts)
    with pytest.raises(type(numpy_error.value)) as raised:
        ak.numpy_whatis(obj("1", "a"))
    assert str(raised.value) == str(numpy_error.value)


@pytest.mark.parametrize("value, expected", [("12", True), (" 12 ", True), (2.7, True), ("1_0", True),
                                             ("1.0", False), ("abc", False), ("", False), (float("nan"), False)])
def test_isint(value, expected):
    assert ak.isint(value) is expected


@pytest.mark.parametrize("value, expected", [("1e5", True), ("nan", True), (" 2.5 ", True), ("abc", False),
                                             (None, False), ("", False), (b"1.5", True)])
def test_isfloat(value, expected):
    assert ak.isfloat(value) is expected


def python_answer(convert, text):
    try:
        convert(text)
        return True
    except ValueError:
        return False


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=" \t\x1c+-_.0123456789eEinfatyINFé٣", max_size=8))
def test_isint_isfloat_agree_with_the_interpreter(text):
    assert ak.isint(text) is python_answer(int, text)
    assert ak.isfloat(text) is python_answer(float, text)


def test_isint_isfloat_errors():
    with pytest.raises(TypeError):
        ak.isint(None)
    with pytest.raises(OverflowError):
        ak.isint(float("inf"))
    with pytest.raises(OverflowError):
        ak.isfloat(10 ** 400)


def test_isintstr():
    assert ak.numpy_isintstr(obj("a", "b")) is True
    assert ak.numpy_isintstr(obj("a", "1")) is False
    assert ak.numpy_isintstr(np.array([1.5, 2.5])) is False
    assert ak.numpy_isintstr(obj("a", "1"), ["1"]) is True
    with pytest.raises(OverflowError):
        ak.numpy_isintstr(np.array([np.inf]))


# ---------------------------------------------------------------- selection, replacement, permutation

def test_select_columns(caplog):
    X = np.arange(6).reshape(2, 3)
    for idx in (None, (0,), []):
        out, flag = ak.numpy_select_columns(X, idx)
        assert out is X and flag is False
    out, flag = ak.numpy_select_columns(X, [2, 0, 0])
    assert flag is True and out.tolist() == [[2, 0, 0], [5, 3, 3]]
    assert caplog.records == []
    with caplog.at_level(logging.WARNING):
        for bad in (-1, 3):
            out, flag = ak.numpy_select_columns(X, [bad, "never looked at"])
            assert out is X and flag is False
    messages = [r.getMessage() for r in caplog.records]
    assert messages == [
        "numpy_select_columns(): train_sample_columns_index_list 0th index is -1: this is out of dataset column range [0,3-1]",
        "No column selection will occur.",
        "numpy_select_columns(): train_sample_columns_index_list 0th index is 3: this is out of dataset column range [0,3-1]",
        "No column selection will occur."]


def test_select_columns_one_column_and_lists(caplog):
    with caplog.at_level(logging.WARNING):
        for X in (np.arange(3), ["a"]):
            out, flag = ak.numpy_select_columns(X, [0])
            assert out is X and flag is False
    assert [r.getMessage() for r in caplog.records] == [
        "numpy_select_columns(): Input array has only one column. No column selection will occur."] * 2
    out, flag = ak.numpy_select_columns(["a", "b", "c"], [2, 0])
    assert out == ["c", "a"] and flag is True and isinstance(out[0], np.str_)
    with pytest.raises(TypeError):
        ak.numpy_select_columns(np.zeros((2, 2)), ["a"])


def test_replace_values():
    X = np.array([["?", "a"], ["b", "?"]], dtype=object)
    out = ak.numpy_replace_values(X, NAN, ["?"])
    assert out.dtype == object and out is not X and math.isnan(out[0, 0]) and out[0, 1] == "a" and X[0, 0] == "?"
    out = ak.numpy_replace_values(X, NAN, ["?"], invert_flag=True)
    assert out[0, 0] == "?" and math.isnan(out[0, 1])
    out = ak.numpy_replace_values(np.array([["a", "a"], ["b", "b"]], dtype=object), "Z", [["a"], ["b"]])
    assert out.tolist() == [["Z", "a"], ["b", "Z"]]
    col = obj("x", "y")
    assert ak.numpy_replace_values(col, NAN, ["?"]) is col
    assert ak.numpy_replace_values(X, NAN, []) is X and ak.numpy_replace_values(X, NAN, None) is X
    unchanged = ak.numpy_replace_values(np.array([[1, 2]]), 0, [9])
    assert unchanged.dtype == object and unchanged.tolist() == [[1, 2]]
    with pytest.raises(IndexError):
        ak.numpy_replace_values(X, 0, [["a"]])
    with pytest.raises(ValueError):
        ak.numpy_replace_values(X, 0, np.array(["a", "b"]))


def test_permute_array():
    X = np.arange(9).reshape(3, 3)
    copy = ak.numpy_permute_array(X)
    assert copy is not X and (copy == X).all()
    assert ak.numpy_permute_array(X, [2, 0, 1]).tolist() == X[:, [1, 2, 0]].tolist()
    assert ak.numpy_permute_array(X, [2, 0, 1], 1).tolist() == X[[1, 2, 0], :].tolist()
    other = ak.numpy_permute_array(X, [2, 0, 1], 2)
    assert other is not X and (other == X).all()
    with pytest.raises(IndexError):
        ak.numpy_permute_array(X, [0, 1, 2, 3])


def test_boolean2float():
    for X in (np.array([1, 0]), np.array([1.0]), obj(True, False)):
        assert ak.numpy_boolean2float(X) is X
    B = np.array([True, False, True])
    out = ak.numpy_boolean2float(B)
    assert out.dtype == np.float64 and out.tolist() == [1.0, 0.0, 1.0]
    out = ak.numpy_boolean2float(B, [False])
    assert out[0] == 1.0 and math.isnan(out[1]) and B.tolist() == [True, False, True]


# ---------------------------------------------------------------- conversion, categories, compression

def test_floatstr2float(capsys):
    col = obj("1.5", "?", "abc", "2")
    out = ak.numpy_floatstr2float(col, ["?"])
    assert out.dtype == np.float64 and same_cells(out, [1.5, NAN, NAN, 2.0]) and list(col) == ["1.5", "?", "abc", "2"]
    assert capsys.readouterr().out == "could not convert string to float: 'abc'\nSetting value abc to NaN\n"
    ak.numpy_floatstr2float(col)
    assert capsys.readouterr().out.count("Setting value ") == 2
    assert same_cells(ak.numpy_floatstr2float(obj(NAN, "", None)), [NAN, NAN, NAN])
    out = capsys.readouterr().out.splitlines()
    assert out == ["could not convert string to float: ''", "Setting value  to NaN",
                   "float() argument must be a string or a real number, not 'NoneType'", "Setting value None to NaN"]


@settings(max_examples=100, deadline=None)
@given(st.lists(st.from_regex(r"[+-]?[0-9]{0,17}(\.[0-9]{0,17})?", fullmatch=True), min_size=1, max_size=20))
def test_floatstr2float_decimal_texts_agree_with_the_interpreter(texts):
    expected = []
    for t in texts:
        try:
            expected.append(float(t))
        except ValueError:
            expected.append(NAN)
    out = ak.numpy_floatstr2float(obj(*texts))
    assert np.array_equal(out, np.array(expected), equal_nan=True)
    assert [math.copysign(1, v) for v in out] == [math.copysign(1, v) for v in expected]


def test_floatstr2float_on_a_narrow_text_array_keeps_every_value():
    out = ak.numpy_floatstr2float(np.array(["1", "2", "?"]), ["?"])
    assert out.dtype == np.float64 and same_cells(out, [1.0, 2.0, NAN])
    out = ak.numpy_floatstr2float(np.array(["12345.5", "?"]), ["?"])
    assert same_cells(out, [12345.5, NAN])
    with pytest.raises(OverflowError):
        ak.numpy_floatstr2float(obj(10 ** 400))


class Writes:
    """A stdout that keeps each write apart."""

    def __init__(self):
        self.calls = []

    def write(self, text):
        self.calls.append(text)
        return len(text)

    def flush(self):
        pass


class Loud:
    """A cell whose float() prints, then refuses."""

    def __float__(self):
        print("loud")
        raise ValueError("no float")

    def __str__(self):
        return "Loud"


def test_floatstr2float_writes_each_stretch_of_lines_at_once(monkeypatch):
    stdout = Writes()
    monkeypatch.setattr(sys, "stdout", stdout)
    ak.numpy_floatstr2float(obj("x", "1", "y", "x", "?"), ["?"])
    assert stdout.calls == ["could not convert string to float: 'x'\nSetting value x to NaN\n"
                            "could not convert string to float: 'y'\nSetting value y to NaN\n"
                            "could not convert string to float: 'x'\nSetting value x to NaN\n"]
    # Python code run by a cell (its float() asked by isfloat, then for the
    # refusal's wording) sees the lines of the cells before it already written
    stdout.calls.clear()
    out = ak.numpy_floatstr2float(obj("a", Loud(), "a"), [])
    assert same_cells(out, [NAN, NAN, NAN])
    assert "".join(stdout.calls).splitlines() == [
        "could not convert string to float: 'a'", "Setting value a to NaN", "loud", "loud", "no float",
        "Setting value Loud to NaN", "could not convert string to float: 'a'", "Setting value a to NaN"]
    assert stdout.calls[0] == "could not convert string to float: 'a'\nSetting value a to NaN\n"
    # lines before an error are written, as printing them one by one would have
    stdout.calls.clear()
    with pytest.raises(OverflowError):
        ak.numpy_floatstr2float(obj("b", 10 ** 400))
    assert stdout.calls == ["could not convert string to float: 'b'\nSetting value b to NaN\n"]
    monkeypatch.setattr(sys, "stdout", None)
    assert same_cells(ak.numpy_floatstr2float(obj("b")), [NAN])


floatstr_cells = st.lists(st.one_of(
    st.sampled_from(["1.5", "-0.0", "1e3", "1_000", " 2 ", "inf", "-nan", "١٢", "abc", "abc", "n/a", "?", "", "0x10",
                     "5e-324", "1e400"]),
    st.sampled_from(EDGE_FLOATS), st.sampled_from([None, True, 3, b"4", np.float64(-0.0), np.int64(2), 2 ** 70])),
    min_size=1, max_size=30)


@settings(max_examples=100, deadline=None)
@given(floatstr_cells, st.sampled_from([[], ["?"], ["?", NAN, "abc"], ["n/a", 3]]))
def test_floatstr2float_agrees_with_the_cell_by_cell_road(cells, refs):
    def run(col):
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            result = outcome(ak.numpy_floatstr2float, col, refs)
        return result, printed.getvalue()

    (kind, ours), printed = run(obj(*cells))
    (rkind, theirs), rprinted = run(obj(*cells).view(SubArray))
    assert kind == rkind and printed == rprinted
    if kind == "ok":
        assert ours.dtype == theirs.dtype == np.float64 and ours.tobytes() == np.asarray(theirs).tobytes()


def test_compress_string():
    assert ak.compress_string("a b\tc\nd\x1c") == "abcd"
    assert ak.compress_string("abc") == "abc"
    for kind in ("hash", None, 5):
        assert ak.compress_string("héllo", kind) == int(hashlib.md5("héllo".encode("utf-8")).hexdigest(), 16)
    with pytest.raises(AttributeError):
        ak.compress_string(5)


@pytest.mark.parametrize("size", [0, 1, 55, 56, 63, 64, 65, 119, 120, 1000])
def test_md5_block_boundaries(size):
    s = "x" * size
    assert ak.compress_string(s, "hash") == int(hashlib.md5(s.encode()).hexdigest(), 16)


def test_compress_str_column_string_mode():
    ints = np.array([1, 2])
    assert ak.compress_str_column(ints, []) is ints
    col = obj("a b", "ab", "? x", NAN, 1.5, 5, None)
    out = ak.compress_str_column(col, ["? x"])
    assert out is col and out[0] == "ab" and out[2] == "? x" and math.isnan(out[3]) and out[4] == "1.5"
    assert out[5] == 5 and out[6] is None
    source = ["a b", "c"]
    out = ak.compress_str_column(source, [])
    assert list(out) == ["ab", "c"] and source == ["a b", "c"]


def test_compress_str_column_hash_mode():
    col = obj("a", "a", "?", None, 7)
    out = ak.compress_str_column(col, ["?"], "hash")
    md5 = lambda s: int(hashlib.md5(s.encode()).hexdigest(), 16)
    assert out.dtype == object and out[0] == out[1] == md5("a") and math.isnan(out[2]) and math.isnan(out[3])
    assert out[4] == md5("7") and list(col)[:3] == ["a", "a", "?"]
    all_missing = ak.compress_str_column(obj(None, "?"), ["?"], "hash")
    assert all_missing.dtype == np.float64


def test_get_categories():
    X = np.array([["b", 1, "x y"], ["a", 2, "?"], ["a", 1, "z"]], dtype=object)
    given_list = ["old"]
    out = ak.numpy_get_categories(X, [2, 0], G, given_list)
    assert out is given_list and out == ["old", ["a", "b"], ["xy", "z"]]
    assert ak.numpy_get_categories(X, range(1, 2), G) == [[1, 2]]
    assert ak.numpy_get_categories(X, [], G) == []


# ---------------------------------------------------------------- properties: never crash, agree with the rule

def scalars():
    return st.one_of(
        st.none(), st.just(NAN), st.booleans(), st.integers(-3, 3), st.integers(-2 ** 70, 2 ** 70),
        st.floats(allow_nan=True, allow_infinity=True), st.sampled_from(["?", "", "-", "1", "2.5", "a", " 3 ", "é", "x y"]),
        st.text(max_size=5), st.text(min_size=300, max_size=400), st.binary(max_size=3),
        st.builds(np.float64, st.floats(-5, 5)), st.builds(np.int64, st.integers(-5, 5)),
        st.builds(np.str_, st.sampled_from(["1", "b"])), st.lists(st.integers(), max_size=2),
    )


columns = st.lists(scalars(), max_size=12).map(lambda v: obj(*v))
markers = st.lists(st.one_of(st.sampled_from(["?", "", "-", NAN, None, 1, "1", 0.0, True]), st.text(max_size=2)),
                   max_size=4)


def reference_isin(X, refs):
    l_X = ak.numpy_flatten_column(X)
    null_refs = pd.isnull(list(refs)) if len(refs) else np.zeros(0, bool)
    member = lambda s: np.vectorize(lambda v: v in s, otypes=[bool])(l_X)
    if np.any(null_refs):
        non_null = list(np.asarray(refs)[~null_refs])
        if not non_null:
            return pd.isnull(l_X)
        return pd.isnull(l_X) | member(set(non_null))
    return member(set(refs))


@settings(max_examples=80, deadline=None)
@given(columns, markers)
def test_isin_property(col, refs):
    kind, ours = outcome(ak.numpy_isin, col, refs)
    rkind, theirs = outcome(reference_isin, col, refs)
    if kind == rkind == "ok":
        assert list(ours) == list(theirs)
    elif rkind == "ok":
        pytest.fail(f"raised {ours}")
    kind, triple = outcome(ak.numpy_compute_missing_indicator, col, refs)
    if kind == "ok":
        expected = np.zeros(len(col), bool)
        for m in refs:
            expected |= reference_isin(col, [m])
        assert list(triple[0]) == list(expected)


def reference_unique(values, ri=False, rinv=False, rc=False):
    try:
        return np.unique(values, ri, rinv, rc)
    except Exception as e:
        if "not supported between instances of" in str(e) and "'str'" in str(e):
            return np.unique(values.astype(str), ri, rinv, rc)
        raise


def assert_same_unique(ours, theirs):
    if not isinstance(theirs, tuple):
        ours, theirs = (ours,), (theirs,)
    assert len(ours) == len(theirs)
    assert ours[0].dtype == theirs[0].dtype and same_cells(ours[0], theirs[0])
    for a, b in zip(ours[1:], theirs[1:]):
        assert a.tolist() == b.tolist()


@settings(max_examples=100, deadline=None)
@given(columns, st.booleans(), st.booleans(), st.booleans())
def test_unique_property(col, ri, rinv, rc):
    kind, ours = outcome(ak.get_unique_values, col.copy(), None, ri, rinv, rc)
    rkind, theirs = outcome(reference_unique, col.copy(), ri, rinv, rc)
    if rkind == "ok":
        assert kind == "ok", ours
        assert_same_unique(ours, theirs)
    else:
        assert kind == "error"


@settings(max_examples=60, deadline=None)
@given(st.lists(st.one_of(st.floats(-1e6, 1e6), st.just(NAN), st.just(-NAN), st.just(-0.0), st.integers(-3, 3)),
                max_size=30), st.sampled_from([np.float64, np.float32, np.int64, bool]), st.booleans(), st.booleans(),
       st.booleans())
def test_unique_numeric_property(values, dtype, ri, rinv, rc):
    col = np.array(values)
    if dtype is not np.float64 and dtype is not np.float32:
        col = np.nan_to_num(col)
    col = col.astype(dtype)
    ours, theirs = ak.get_unique_values(col, None, ri, rinv, rc), np.unique(col, ri, rinv, rc)
    assert_same_unique(ours, theirs)
    first = ours[0] if isinstance(ours, tuple) else ours
    expected = theirs[0] if isinstance(theirs, tuple) else theirs
    assert first.tobytes() == expected.tobytes()  # the very zeros and NaNs numpy keeps


edge_float_lists = st.lists(st.one_of(st.sampled_from(EDGE_FLOATS), st.floats(-3, 3).map(lambda v: round(v, 1))),
                            max_size=60)


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")  # a signalling NaN compared
@settings(max_examples=150, deadline=None)
@given(edge_float_lists, st.sampled_from([np.float64, np.float32]), st.booleans())
def test_unique_floats_agree_with_numpys_sort(values, dtype, counts):
    with np.errstate(over="ignore", invalid="ignore"):
        col = np.array(values, dtype=np.float64).astype(dtype)
    expected = np.unique(col, return_counts=counts)
    got = ak.get_unique_values(col, None, False, False, counts)
    got_values, expected_values = (got[0], expected[0]) if counts else (got, expected)
    assert got_values.dtype == expected_values.dtype
    assert got_values.tobytes() == expected_values.tobytes()  # the very zero and NaN numpy keeps
    if counts:
        assert got[1].tolist() == expected[1].tolist()
    # the kept values of a float column (widened), counted, as numpy_whatis reads them
    if len(col):
        stats = ak.numpy_whatis(col, [-0.0], return_stats_flag=True)[2]
        X = col.astype(np.float64)
        XX, n = np.unique(X[~ak.numpy_compute_missing_indicator(X, [-0.0])[0]], return_counts=True)
        assert stats["unique_values"].tobytes() == XX.tobytes()
        assert stats["unique_values_counts"].tolist() == n.tolist()
    # the same floats as object cells
    cells = obj(*col.tolist())
    assert_same_unique(ak.get_unique_values(cells, None, False, False, counts),
                       np.unique(cells, return_counts=counts))


def long_floats():
    """Columns long enough to be counted on several threads, one value range each."""
    rng = np.random.default_rng(11)
    rounded = np.round(rng.normal(0, 30, 700_000), 2)
    rounded[rng.random(len(rounded)) < 0.05] = NAN
    rounded[::9999] = np.inf
    rounded[5::9999] = -np.inf
    skewed = np.where(rng.random(700_000) < 0.9, 1.5, rng.integers(-50, 50, 700_000).astype(float))
    distinct = rng.normal(0, 1e3, 400_000)  # sorted over threads, bucket by bucket
    distinct[rng.random(len(distinct)) < 0.03] = NAN
    distinct[::7777] = np.inf
    distinct[3::7777] = -np.inf
    distinct[11::50_000] = -0.0
    half = np.where(rng.random(400_000) < 0.5, 2.5, rng.normal(size=400_000))  # one bucket holds half the rows
    return {"long, in value ranges": rounded, "long, one value mostly": skewed,
            "long, negative zero": np.where(rounded == 0, -0.0, rounded),
            "long float32": rounded.astype(np.float32), "long, all NaN": np.full(600_000, NAN),
            "long, mostly distinct": distinct, "long, mostly distinct float32": distinct.astype(np.float32),
            "long, mostly distinct, both zeros": np.where(np.arange(len(distinct)) == 5, 0.0, distinct),
            "long, mostly distinct, negative NaN": np.where(np.arange(len(distinct)) == 5, -NAN, distinct),
            "long, half one value": half, "long, mostly distinct, strided": np.repeat(distinct, 2)[::2]}


LONG_FLOATS = long_floats()


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")  # a signalling NaN compared
@pytest.mark.parametrize("col", [
    np.arange(10_000.0)[::-1],  # mostly distinct: numpy's sort of all
    np.tile([0.0, -0.0, 1.5], 3000),  # both zeros
    np.tile([1.0, NAN, float_from_bits(0x7FF8000000000123)], 3000),  # NaNs of two patterns
    np.tile([2.0, -NAN, 1.0], 3000),
    np.tile([2.0, NAN, 1.0], 3000),
    np.repeat([3.0, 1.0, 2.0], 3000).astype(np.float32),
    np.tile([0.0, -0.0, 1.5], 3000).astype(np.float32),
    np.tile(np.array([0x3F800000, 0x7FC00000, 0x7FC00123, 0xFFC00000], dtype=np.uint32).view(np.float32), 3000),
    np.tile(np.array([0x40000000, 0xFFC00000, 0x3F800000], dtype=np.uint32).view(np.float32), 3000),
    np.linspace(-1, 1, 30_000)[::3],  # strided
    *LONG_FLOATS.values(),
], ids=["distinct", "zeros", "two NaNs", "negative NaN", "quiet NaN", "float32", "float32 zeros",
        "float32 NaNs of three patterns", "float32 negative NaN", "strided", *LONG_FLOATS])
def test_unique_floats_bits_as_numpy_keeps_them(col):
    got, n = ak.get_unique_values(col, None, False, False, True)
    expected, expected_n = np.unique(col, return_counts=True)
    assert got.tobytes() == expected.tobytes() and n.tolist() == expected_n.tolist()
    assert ak.get_unique_values(col).tobytes() == expected.tobytes()


@pytest.mark.parametrize("name", ["long, in value ranges", "long, one value mostly", "long, all NaN",
                                  "long, negative zero", "long, mostly distinct"])
@pytest.mark.parametrize("markers", [[NAN, 1.5], ["?", np.inf], []], ids=repr)
def test_whatis_counts_long_float_columns_as_numpy(name, markers):
    col = LONG_FLOATS[name]
    stats = ak.numpy_whatis(col, markers, return_stats_flag=True)[2]
    kept = col[~ak.numpy_compute_missing_indicator(col, markers)[0]] if markers else col[~np.isnan(col)]
    XX, n = np.unique(kept, return_counts=True)
    assert stats["unique_values"].tobytes() == XX.tobytes()
    assert stats["unique_values_counts"].tolist() == n.tolist()


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")  # a signalling NaN compared
@settings(max_examples=100, deadline=None)
@given(edge_float_lists.filter(len), st.sampled_from([np.float64, np.float32]), st.integers(1, 3))
def test_nan_marker_mask_agrees_with_every_reading(values, dtype, step):
    with np.errstate(over="ignore", invalid="ignore"):
        col = np.array(values * 3, dtype=np.float64).astype(dtype)[::step]  # lengths past a vector's width
    expected = np.isnan(col)
    for X in (col, col.copy(), obj(*col.tolist())):
        assert ak.numpy_isin(X, [NAN]).tolist() == expected.tolist()
        mask, masks, found = ak.numpy_compute_missing_indicator(X, [NAN])
        assert mask.tolist() == expected.tolist() and found == ([NAN] if expected.any() else [])


# Cells of the kinds grouped by value (texts, ints of any size, floats with
# both zeros and NaN, booleans, None), often repeated.
exact_kind_cells = st.lists(st.one_of(st.sampled_from(["?", "", "-", "1", "2.5", "a", "b b", "é", "2020-01-01", "-1"]),
                                 st.integers(-2, 2), st.integers(2 ** 63, 2 ** 64), st.sampled_from([0.0, -0.0, 1.0, 2.5]),
                                 st.just(NAN), st.booleans(), st.none(), st.text(max_size=3)),
                       max_size=25).map(lambda v: obj(*v))


@settings(max_examples=100, deadline=None)
@given(exact_kind_cells, st.sampled_from([G, ["?"], ["?", "?", NAN], [None, "-", 1], ["é", 0.0]]), st.booleans(),
       st.booleans())
def test_whatis_grouped_cells_property(col, refs, use1, stop):
    """Repeated cells of the exact built-in kinds, with the markers tested once per distinct cell."""
    kind, ours = outcome(ak.numpy_whatis, col, refs, stop, use_dtype_str1_flag=use1, return_stats_flag=True)
    try:
        mask, _, exist = ak.numpy_compute_missing_indicator(col, refs, stop)
        kept = col[~mask]
        XX, counts = reference_unique(kept, False, False, True)
    except Exception:
        assert kind == "error"
        return
    assert kind == "ok", ours
    missing, word, stats = ours
    assert list(stats["missing_mask"]) == list(mask) and stats["missing_mask"].dtype == bool
    assert stats["unique_values"].dtype == XX.dtype and same_cells(stats["unique_values"], XX)
    assert stats["unique_values_counts"].tolist() == counts.tolist()
    if not stop:
        expected_missing, expected_word = reference_whatis(col, refs, use1)
        assert word == expected_word and same_cells(missing, expected_missing)


@settings(max_examples=100, deadline=None)
@given(st.lists(st.sampled_from([0.0, -0.0, 1.0, 2.0, 2.5, -3.0, NAN, -NAN, np.inf]), max_size=25),
       st.sampled_from([G, ["?", 1, True], [2.0, None], [-0.0, "x"], [2 ** 60, NAN]]), st.booleans(),
       st.sampled_from([np.float64, np.float32]))
def test_whatis_float_column_property(values, refs, stop, dtype):
    col = np.array(values, dtype=dtype)
    kind, ours = outcome(ak.numpy_whatis, col, refs, stop, return_stats_flag=True)
    try:
        X = col.astype(float)
        mask, _, exist = ak.numpy_compute_missing_indicator(X, refs, stop)
        XX, counts = np.unique(X[~mask], return_counts=True)
    except Exception:
        assert kind == "error"
        return
    assert kind == "ok", ours
    missing, word, stats = ours
    assert same_cells(missing[:len(exist)], exist)
    assert list(stats["missing_mask"]) == list(mask)
    assert stats["unique_values"].tobytes() == XX.tobytes() and stats["unique_values_counts"].tolist() == counts.tolist()
    if not stop:
        expected_missing, expected_word = reference_whatis(col, refs)
        assert word == expected_word and same_cells(missing, expected_missing)


@settings(max_examples=100, deadline=None)
@given(exact_kind_cells, st.booleans(), st.booleans(), st.booleans(), st.booleans())
def test_unique_grouped_cells_property(col, ri, rinv, rc, fast):
    kind, ours = outcome(ak.get_unique_values, col.copy(), None, ri, rinv, rc, fast)

    def reference(values):
        try:
            return np.unique(values, ri, rinv, rc)
        except TypeError as e:
            if "not supported between instances of" in str(e) and "'str'" in str(e):
                return np.unique(ak.numpy_column_float2str(values, fast), ri, rinv, rc)
            raise

    rkind, theirs = outcome(reference, col.copy())
    assert kind == rkind
    if kind == "ok":
        assert_same_unique(ours, theirs)


def reference_whatis(X, refs=None, use1=True):
    """The inference rule, read plainly."""
    X = ak.numpy_flatten_column(X)
    refs = [] if refs is None else refs
    if X.dtype in ("float32", "float16"):
        X = X.astype(float)
    if refs:
        mask, _, exist = ak.numpy_compute_missing_indicator(X, refs)
        kept = X[~mask]
        XX, counts = reference_unique(kept, False, False, True)
    else:
        exist, kept = [], X
        XX, counts = reference_unique(X[~reference_isin(X, [NAN])], False, False, True)
    running = "missing" if len(kept) == 0 else "Unknown"
    found = "missing"
    nonmissing = int_s = float_s = string = False
    stray, weird = [], []
    words = ["missing", "char_str", "date_str", "int_str", "float_str", "float_num", "float_int_num", "int_num",
             "boolean", "Unknown"]
    cnt = dict.fromkeys(words, 0)
    cnt["missing"] = len(X) - len(kept)
    for i, elt in enumerate(XX):
        if isinstance(elt, str):
            if nonmissing and (elt == "" or (len(elt) == 1 and not elt.isalnum())):
                weird.append(elt)
                break
            running = found = "char_str"
            if ak.isint(elt) and "." not in elt:
                running = found = "int_str"
                if not int_s and not float_s and string:
                    stray = XX[:i].tolist()
                int_s = nonmissing = True
            if ak.isfloat(elt) and "." in elt:
                running = found = "float_str"
                if not int_s and not float_s and string:
                    stray = XX[:i].tolist()
                float_s = nonmissing = True
            if running == "char_str":
                string = True
                if (float_s or int_s) and elt not in stray:
                    stray.append(elt)
        else:
            if isinstance(elt, float):
                if elt.is_integer():
                    found = "float_int_num"
                    running = "float_num" if running == "float_num" else "float_int_num"
                else:
                    running = found = "float_num"
                nonmissing = True
            if type(elt) is int or isinstance(elt, (np.integer,)) or isinstance(elt, __import__("numbers").Integral):
                running = found = "int_num"
                nonmissing = True
            if "bool" in str(type(elt)) or isinstance(elt, np.bool_):
                running = found = "boolean"
                nonmissing = True
        cnt[found] += 1
        if found == "missing":
            exist.append(elt)
    if float_s and int_s:
        running = "float_str"
    present = [w for w in words[1:] if cnt[w] > 0]
    word1, with_stray = "Unknown", False
    if not present:
        word1 = "missing" if cnt["missing"] > 0 else "Unknown"
    elif len(present) == 1:
        word1 = present[0]
    else:
        if "char_str" in present:
            word1 = "char_str"
            if cnt["char_str"] == 1 or weird:
                if "float_str" in present:
                    word1, with_stray = "float_str", True
                elif "int_str" in present:
                    word1, with_stray = "int_str", True
        elif "float_str" in present:
            word1 = "float_str"
        if "float_num" in present:
            word1 = "float_num"
    if not use1:
        word1, with_stray = running, True
    return list(exist) + (list(stray) if with_stray else []) + weird, word1


@settings(max_examples=100, deadline=None)
@given(columns, st.sampled_from([None, G, ["?"], []]), st.booleans())
def test_whatis_property(col, refs, use1):
    kind, ours = outcome(ak.numpy_whatis, col, refs, use_dtype_str1_flag=use1)
    rkind, theirs = outcome(reference_whatis, col, refs, use1)
    if rkind == "ok":
        assert kind == "ok", ours
        assert ours[1] == theirs[1] and same_cells(ours[0], theirs[0])
    else:
        assert kind == "error"


@settings(max_examples=60, deadline=None)
@given(st.lists(st.sampled_from(["1", "2.5", "a", "1", "?", "x", "10", "2.5"]), min_size=1, max_size=20))
def test_whatis_text_array_property(values):
    for col in (np.array(values), obj(*values)):
        assert ak.numpy_whatis(col, G) == tuple(reference_whatis(col, G))


@settings(max_examples=80, deadline=None)
@given(columns, markers)
def test_floatstr2float_property(col, refs):
    kind, ours = outcome(ak.numpy_floatstr2float, col, refs)
    rkind, theirs = outcome(plain_floatstr2float, col, refs)
    assert kind == rkind
    if kind == "ok":
        assert ours.dtype == np.float64 and same_cells(ours, theirs)


@settings(max_examples=80, deadline=None)
@given(columns, st.lists(st.sampled_from(["?", "", "a", "nan", "None", NAN]), max_size=3), st.booleans())
def test_compress_str_column_property(col, misslist, string_mode):
    def reference(X, misslist, string_mode):
        texts = X.astype(str)
        if string_mode:
            X = X.copy()
            for i in range(X.shape[0]):
                if not (pd.isnull(X[i]) is True or texts[i] in misslist or texts[i].isalnum()):
                    X[i] = "".join(texts[i].split())
            return X
        return np.array([np.nan if (pd.isnull(X[i]) is True or texts[i] in misslist)
                         else int(hashlib.md5(texts[i].encode("utf-8")).hexdigest(), 16) for i in range(X.shape[0])])

    mode = "string" if string_mode else "hash"
    kind, ours = outcome(ak.compress_str_column, col.copy(), misslist, mode)
    rkind, theirs = outcome(reference, col, misslist, string_mode)
    assert kind == rkind
    if kind == "ok":
        assert ours.dtype == theirs.dtype and same_cells(ours, theirs)


class SubArray(np.ndarray):
    """Not a plain ndarray: its cells are read through indexing, cell by cell."""


# The same few objects over and over (as columns hold them), beside equal
# values as distinct objects, floats of every kind and cells of other exact kinds.
shared_cells = [" a b ", "a b", "ab", "?", "", "x\ty", "é ü", 1.5, -0.0, 0.0, np.inf, -np.inf, 5e-324, NAN,
                float_from_bits(0x7FF8000000000123), -NAN, 3, True, None, b"b y", np.float64(-0.0), np.int64(7), (1, 2)]
repeated_cells = st.lists(st.one_of(st.sampled_from(shared_cells),
                                    st.sampled_from(["a b", "1.5", "nan"]).map(lambda t: (t + " ")[:-1]),
                                    st.sampled_from(EDGE_FLOATS).map(lambda v: float(v))), max_size=40)


@settings(max_examples=100, deadline=None)
@given(repeated_cells, st.sampled_from([[], ["?"], ["?", "", NAN], ["a b", 1]]), st.booleans())
def test_compress_str_column_cells_met_again_agree_with_the_cell_by_cell_road(cells, misslist, string_mode):
    mode = "string" if string_mode else "hash"
    col = obj(*cells)
    kind, ours = outcome(ak.compress_str_column, col.copy(), misslist, mode)
    rkind, theirs = outcome(ak.compress_str_column, col.copy().view(SubArray), misslist, mode)
    assert kind == rkind
    if kind == "ok":
        assert ours.dtype == theirs.dtype and same_cells(ours, theirs)
        assert [type(a) for a in ours.tolist()] == [type(b) for b in theirs.tolist()]


def test_compress_str_column_replaces_each_shared_cell_alike():
    text = "a b" + ""
    col = obj(*([text, None, 1.5] * 3000))
    before = sys.getrefcount(text)
    out = ak.compress_str_column(col, ["?"], "string")
    assert out is col and out.tolist() == ["ab", None, "1.5"] * 3000
    assert sys.getrefcount(text) == before - 3000  # the column's references given back, none kept
    digests = ak.compress_str_column(obj(*(["a b", None] * 3)), [], "hash")
    assert digests.tolist()[:2] == [int(hashlib.md5(b"a b").hexdigest(), 16), pytest.approx(np.nan, nan_ok=True)]
    assert digests[0] is digests[2]


@settings(max_examples=80, deadline=None)
@given(st.lists(st.lists(scalars(), min_size=3, max_size=3).map(lambda v: obj(*v)), min_size=1, max_size=3), markers,
       st.booleans())
def test_replace_values_property(cols, refs, invert):
    X = np.empty((3, len(cols)), dtype=object)
    for j, c in enumerate(cols):
        X[:, j] = c
    kind, ours = outcome(ak.numpy_replace_values, X, "FILL", refs, invert)
    if kind != "ok" or not refs:
        return
    for j in range(X.shape[1]):
        mask = reference_isin(X[:, j], refs)
        if invert:
            mask = ~mask
        for i in range(3):
            assert (ours[i, j] == "FILL") if mask[i] else (ours[i, j] is X[i, j])


@settings(max_examples=60, deadline=None)
@given(columns)
def test_column_float2str_property(col):
    expected = []
    for elt in col:
        if isinstance(elt, str):
            expected.append(elt)
        elif pd.isnull(elt) is True:
            expected.append("?")
        elif isinstance(elt, float) and elt.is_integer():
            expected.append(str(int(elt)))
        else:
            expected.append(str(elt))
    kind, ours = outcome(ak.numpy_column_float2str, col, False)
    if kind == "ok":
        assert list(ours) == expected
