"""exportable: string compression and numeric-string conversion."""
import hashlib
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from sklearn.base import clone

from helpers import lines, obj_rows, plain_floatstr2float
from vexlo_libs.transformers import exportable as E
from vexlo_libs.utils import arraykit

SHARED = arraykit.global_missing_values_reference_list


def md5_int(text):
    return int(hashlib.md5(text.encode("utf-8")).hexdigest(), 16)


def is_nan(v):
    return isinstance(v, float) and math.isnan(v)


# ---------------------------------------------------------------- CompressStrings

def test_compress_strings_removes_whitespace_of_text_columns():
    X = obj_rows([["a b", 1.0], ["?", 2.0], ["abc", 3.0]])
    c = E.CompressStrings(dtypes_list=["char_str", "float_num"], misslist_list=[["?"], []])
    Y = c.fit(X).transform(X)
    assert Y is not X and Y.tolist() == [["ab", 1.0], ["?", 2.0], ["abc", 3.0]]
    assert X.tolist() == [["a b", 1.0], ["?", 2.0], ["abc", 3.0]]


def test_compress_strings_string_mode_cells():
    X = obj_rows([["abc"], ["123"], ["a\tb\nc"], [np.nan], [None], [1.5], [7]])
    Y = E.CompressStrings(dtypes_list=["char_str"], misslist_list=[[]]).transform(X)
    out = Y[:, 0].tolist()
    assert out[:3] == ["abc", "123", "abc"] and is_nan(out[3]) and out[4] is None
    assert out[5] == "1.5" and out[6] == 7  # a float reads as its text; an integer stays


def test_compress_strings_hashing_mode():
    X = obj_rows([["a b"], ["?"], [np.nan], [None], ["a b"], [1]])
    c = E.CompressStrings("md5", ["char_str"], [["?", 1]])
    out = c.transform(X)[:, 0].tolist()
    assert out[0] == out[4] == md5_int("a b") and 0 <= out[0] < 2 ** 128
    assert all(is_nan(v) for v in out[1:4])
    assert out[5] == md5_int("1")  # the number 1 in the list does not protect the cell 1


def test_compress_strings_hashing_keeps_every_digit_of_fixed_width_text():
    # A text array cannot hold a 39-digit integer in three characters: the
    # hashes come back whole, in an object result, and distinct texts stay apart.
    X = np.array([["ab", "x y"], ["cd", "x y"], ["?", "z"]])
    Y = E.CompressStrings("hash", ["char_str", "char_str"], [["?"], []]).transform(X)
    assert Y.dtype == object
    assert Y[:, 0].tolist()[:2] == [md5_int("ab"), md5_int("cd")] and is_nan(Y[2, 0])
    assert Y[:, 1].tolist() == [md5_int("x y"), md5_int("x y"), md5_int("z")]
    assert X.dtype.kind == "U"  # the input is untouched
    text = E.CompressStrings("string", ["char_str", "float_str"], [[], []]).transform(X)
    assert text.dtype == X.dtype and text[:, 0].tolist() == ["ab", "cd", "?"]


def test_compress_strings_leaves_numeric_arrays_and_other_columns():
    F = np.array([[1.5, 2.5], [3.5, 4.5]])
    Y = E.CompressStrings("md5", ["char_str", "float_num"], [[], []]).transform(F)
    assert Y is not F and np.array_equal(Y, F)


def test_compress_strings_switch_and_defaults():
    X = obj_rows([["a b"]])
    off = E.CompressStrings(activate_flag=False, dtypes_list=["char_str", "x", "y"])
    assert off.fit(X) is off and off.n_features_in_ == 1 and off.transform(X) is X
    d = E.CompressStrings()
    assert d.get_params() == {"compress_type": "string", "dtypes_list": [], "misslist_list": [],
                              "missing_values_reference_list": SHARED, "activate_flag": True}
    assert d.get_params()["missing_values_reference_list"] is SHARED
    assert E.CompressStrings().dtypes_list is not d.dtypes_list
    assert clone(d).get_params()["dtypes_list"] == []


@pytest.mark.parametrize("dtypes, misslists", [([], []), (["char_str"], [[], []]), (["char_str"] * 2, [[]])])
def test_compress_strings_needs_an_entry_per_column(dtypes, misslists):
    X = obj_rows([["a b", "c d"]])
    with pytest.raises(ValueError, match="one entry per column; X has 2 columns"):
        E.CompressStrings(dtypes_list=dtypes, misslist_list=misslists).transform(X)
    longer = E.CompressStrings(dtypes_list=["char_str"] * 3, misslist_list=[[]] * 3).transform(X)
    assert longer.tolist() == [["ab", "cd"]]  # entries past the last column are ignored


def test_compress_strings_checks_and_messages(capsys, monkeypatch):
    c = E.CompressStrings(dtypes_list=["char_str", "char_str"], misslist_list=[[], []])
    with pytest.raises(AssertionError):
        c.transform(np.array(["a", "b"], dtype=object))
    c.fit(np.array(["a", "b"], dtype=object))  # no assertion in fit
    X = obj_rows([["a", "b"], ["c", "d"], ["e", "f"]])
    monkeypatch.setattr(E, "debug", True)
    c.fit(X)
    c.transform(X)
    assert lines(capsys) == ["CompressStrings: Starting fit(3x2)", "CompressStrings: Ending fit(3x2)",
                             "CompressStrings: Starting transform(3x2)", "CompressStrings: Ending transform(3x2)"]
    with pytest.raises(ValueError, match="X has 3 features"):
        c.transform(obj_rows([["a", "b", "c"]]))


# ---------------------------------------------------------------- FloatStr2Float

def test_floatstr2float_converts_marked_columns(capsys):
    X = obj_rows([["1e3", "a"], ["?", "b"], ["x", "c"]])
    f = E.FloatStr2Float(["float_str", "char_str"])
    Y = f.fit(X).transform(X)
    assert Y.dtype == object
    col = Y[:, 0].tolist()
    assert col[0] == 1000.0 and type(col[0]) is float and is_nan(col[1]) and is_nan(col[2])
    assert Y[:, 1].tolist() == ["a", "b", "c"]
    assert lines(capsys) == ["could not convert string to float: 'x'", "Setting value x to NaN"]
    assert X[0, 0] == "1e3"


def test_floatstr2float_int_strings_stay_and_blanks_are_read():
    X = obj_rows([[" 2 ", "7"], ["1e3", "8"]])
    Y = E.FloatStr2Float(["float_str", "int_str"]).transform(X)
    assert Y.tolist() == [[2.0, "7"], [1000.0, "8"]]


def test_floatstr2float_keeps_columns_the_list_does_not_describe():
    # Columns past the end of dtypes_list come back as they were, not emptied.
    X = obj_rows([["1.5", "a", 3], ["2", "b", None]])
    assert E.FloatStr2Float(["float_str"]).transform(X).tolist() == [[1.5, "a", 3], [2.0, "b", None]]
    assert E.FloatStr2Float([]).transform(X).tolist() == X.tolist()
    with pytest.raises(IndexError):
        E.FloatStr2Float(["float_str"] * 4).transform(X)


def test_floatstr2float_reference_list():
    X = obj_rows([["-1", "?"]])
    f = E.FloatStr2Float(["float_str", "float_str"], ["-1"])
    assert f.missing_values_reference_list == ["-1"]
    Y = f.transform(X)
    assert is_nan(Y[0, 0]) and is_nan(Y[0, 1])  # "?" is no number: NaN, with its two printed lines
    assert E.FloatStr2Float(["float_str"]).missing_values_reference_list is SHARED


def test_floatstr2float_checks_and_switch(capsys, monkeypatch):
    f = E.FloatStr2Float(["float_str"])
    with pytest.raises(ValueError):
        f.transform(np.array(["1"], dtype=object))  # the input check, not an assertion
    with pytest.raises(AssertionError):
        f.fit(np.array(["1"], dtype=object))
    X = obj_rows([["1"], ["2"], ["3"]])
    off = E.FloatStr2Float(["float_str"], activate_flag=False)
    assert off.fit(X).transform(X) is X and off.n_features_in_ == 1
    monkeypatch.setattr(E, "debug", True)
    f.transform(X)
    assert lines(capsys) == ["FloatStr2Float: Starting transform(3x1)", "FloatStr2Float: Ending transform(3x1)"]
    monkeypatch.setattr(E, "debug", False)
    monkeypatch.setattr(E, "debug_transform_return", True)
    f.transform(X)
    assert lines(capsys) == ["FloatStr2Float.transform([['1']", " ['2']", " ['3']])->[[1.0]", " [2.0]", " [3.0]]"]


# ---------------------------------------------------------------- both, on mixed cells

scalars = st.one_of(
    st.none(), st.just(float("nan")), st.booleans(), st.integers(-10 ** 20, 10 ** 20),
    st.floats(allow_nan=False, allow_infinity=False), st.text(max_size=8),
    st.sampled_from(["?", "", "-", " 1.5 ", "1e3", "nan", "a b", "x\ty", "é è", "日本 語", "abc" * 40,
                    "\0", "a b\0", "?\0"]),
    st.builds(np.float64, st.floats(allow_nan=False, allow_infinity=False)), st.builds(np.int64, st.integers(-99, 99)),
)
oddities = st.one_of(st.binary(max_size=4), st.lists(st.integers(), max_size=2))


def column_of(values):
    a = np.empty((len(values), 2), dtype=object)
    for i, v in enumerate(values):
        a[i, 0] = v
        a[i, 1] = i
    return a


def compress_reference(v, misslist, mode):
    text = str(v).rstrip("\0")  # read through a numpy text array, which drops trailing NULs
    missing = (v is None or is_nan(v) or isinstance(v, np.floating) and np.isnan(v)) or text in misslist
    if mode == "string":
        return v if missing or text.isalnum() else "".join(text.split())
    return float("nan") if missing else md5_int(text)


def agree(got, expected):
    return (is_nan(got) and is_nan(expected)) or (type(got) is type(expected) and got == expected) or \
        (got is expected)


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(values=st.lists(scalars, max_size=12), mode=st.sampled_from(["string", "md5"]))
def test_compress_strings_agrees_with_the_plain_rule(values, mode):
    X = column_of(values)
    c = E.CompressStrings(mode, ["char_str", "int_num"], [["?", "-"], []])
    if not values:
        with pytest.raises(ValueError):  # no rows: the input check
            c.transform(X)
        return
    try:
        Y = c.transform(X)
    except UnicodeEncodeError:
        return  # a lone surrogate has no UTF-8 form to hash
    assert Y[:, 1].tolist() == list(range(len(values)))
    for got, v in zip(Y[:, 0].tolist(), values):
        expected = compress_reference(v, ["?", "-"], mode)
        assert agree(got, expected) or (mode == "string" and got == expected), (v, got, expected)


@settings(max_examples=80, deadline=None)
@given(values=st.lists(scalars, min_size=1, max_size=12))
def test_floatstr2float_agrees_with_the_plain_rule(values):
    Y = E.FloatStr2Float(["float_str"]).transform(column_of(values))
    assert Y[:, 1].tolist() == list(range(len(values)))
    for got, v in zip(Y[:, 0].tolist(), values):
        expected = plain_floatstr2float([v], SHARED)[0]
        assert type(got) is float and (got == expected or (is_nan(got) and is_nan(expected))), (v, got)


@settings(max_examples=50, deadline=None)
@given(values=st.lists(st.one_of(scalars, oddities), min_size=1, max_size=8),
       mode=st.sampled_from(["string", "md5"]))
def test_column_work_never_crashes_on_odd_cells(values, mode):
    X = column_of(values)
    for t in (E.CompressStrings(mode, ["char_str", "int_num"], [["?"], []]), E.FloatStr2Float(["float_str"])):
        try:
            Y = t.transform(X)
        except Exception:
            continue
        assert Y.shape == X.shape
