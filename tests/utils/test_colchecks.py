import pickle
import random

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from helpers import NullTestFails, run_python

from vexlo_libs.utils import colchecks as C
from vexlo_libs.utils.framekit import FrameKit

ORDER = ["is_positive", "is_non_negative", "is_not_all_non_negative", "is_categorical",
         "is_lt80pc_unique_int", "is_constant", "is_categorical_mult_cats", "is_not_categorical",
         "is_string_in_datetime_format", "is_epoch", "is_longitude", "is_latitude", "is_distance"]


def test_module_bindings_and_function_identity():
    assert C.FrameKit is FrameKit and C.np is np and C.pd is pd
    public = [k for k in vars(C) if k.startswith("is_")]
    assert public == ORDER
    for name in ORDER:
        f = getattr(C, name)
        assert f.__name__ == name and f.__module__ == "vexlo_libs.utils.colchecks"
        assert pickle.loads(pickle.dumps(f)) is f  # transforms pickle their predicates
    with pytest.raises(TypeError):
        C.is_categorical(np.arange(3), 1)
    assert C.is_constant(dfc=np.ones(3)) is True


def column(n_rows, n_distinct):
    return np.arange(n_rows) % n_distinct


@pytest.mark.parametrize("values, expected", [
    (column(1000, 19), True),
    (column(1000, 20), False),
    (column(100, 10), False),   # ratio exactly 0.1 is not below
    (column(101, 10), True),
    (np.array([1, 2, 1]), True),  # two values: categorical whatever the length
])
def test_is_categorical(values, expected):
    assert C.is_categorical(values) is expected
    assert C.is_not_categorical(values) is (not expected)


def test_categorical_mult_cats_and_lt80():
    assert C.is_categorical_mult_cats(np.array([1, 2, 1])) is False
    assert C.is_categorical_mult_cats(column(1000, 5)) is True
    assert C.is_categorical_mult_cats(column(1000, 30)) is False
    assert C.is_lt80pc_unique_int(column(10, 8)) is False
    assert C.is_lt80pc_unique_int(column(10, 7)) is True
    assert C.is_lt80pc_unique_int(np.array([0.5, 0.5, 1.5])) is True


def test_is_constant():
    assert C.is_constant(np.full(5, 3)) is True
    assert C.is_constant(np.array([])) is False
    assert C.is_constant(np.array([1, 2])) is False


@pytest.mark.parametrize("f", [C.is_categorical, C.is_lt80pc_unique_int,
                               C.is_categorical_mult_cats, C.is_not_categorical])
def test_empty_column_divides_by_zero(f):
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        f(np.array([]))


def test_positive_results_are_unconverted():
    zero_min = np.array([0, 3])
    pos = C.is_positive(zero_min)
    assert pos is not False and isinstance(pos, np.bool_) and not pos
    assert C.is_non_negative(zero_min) == np.True_
    frame_result = C.is_positive(pd.DataFrame({"x": [1, 2]}))
    assert isinstance(frame_result, pd.Series) and frame_result.tolist() == [True]
    assert C.is_not_all_non_negative(pd.DataFrame({"x": [-1, 5]})) is True
    assert C.is_not_all_non_negative(pd.DataFrame({"x": [0, 5]})) is False
    assert C.is_positive(pd.Series([], dtype=float)) == False  # NaN minimum
    with pytest.raises(ValueError):
        C.is_positive(np.array([]))


def test_not_all_non_negative_reads_one_boolean_through_the_global(monkeypatch):
    # the old Series.bool(): one boolean element, else ValueError
    monkeypatch.setattr(C, "is_non_negative", lambda dfc: pd.Series([3]))
    with pytest.raises(ValueError, match="non-boolean single element Series"):
        C.is_not_all_non_negative(pd.DataFrame({"x": [1]}))
    monkeypatch.setattr(C, "is_non_negative", lambda dfc: pd.Series([True, False]))
    with pytest.raises(ValueError, match="ambiguous"):
        C.is_not_all_non_negative(pd.DataFrame({"x": [1]}))


def test_not_all_non_negative_needs_a_frame():
    with pytest.raises(AttributeError):
        C.is_not_all_non_negative(np.array([1, 2]))


@pytest.mark.parametrize("predicate", [C.is_categorical, C.is_lt80pc_unique_int])
@pytest.mark.parametrize("dfc, four_lines", [
    (pd.Series(["a", 1.0], dtype=object), True),
    (pd.DataFrame({"x": pd.Series(["a", 1.0], dtype=object)}), True),
    (np.array(["a", 1.0], dtype=object), False),  # an array has no isnull: three lines only
])
def test_categorical_diagnostic_keeps_the_original_error(capsys, predicate, dfc, four_lines):
    with pytest.raises(TypeError, match="not supported between"):
        predicate(dfc)
    out = capsys.readouterr().out
    assert out.startswith("exception '<' not supported between")
    assert str(type(dfc)) in out
    has_any_line = out.rstrip().splitlines()[-1].strip() in ("False", "True") or "dtype: bool" in out
    assert has_any_line is four_lines
    with pytest.raises(TypeError):
        C.is_constant(dfc)  # no diagnostic here


@pytest.mark.parametrize("missing", [None, np.nan, np.float64("nan"), pd.NaT, pd.NA, np.datetime64("NaT"),
                                     np.float32("nan")])
def test_text_columns_with_missing_cells_are_judged(capsys, missing):
    column = np.array(["M", "F", missing, "F"] * 30, dtype=object)  # numpy cannot sort these
    for dfc in (column, pd.Series(column), column[::2]):
        assert C.is_categorical(dfc) is (len(set(map(str, dfc))) < 20)
    assert C.is_categorical_mult_cats(column) is True   # M, F and the missing cells: 3 values
    assert C.is_lt80pc_unique_int(column) is True
    assert C.is_constant(np.array([missing, "a"], dtype=object)) is False
    assert C.is_constant(np.array(["a", "a"], dtype=object)) is True
    assert C.is_not_categorical(np.array(["a", missing, "b"], dtype=object)) is True
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError):  # texts beside numbers still cannot be sorted
        C.is_categorical(np.array(["a", missing, 1], dtype=object))


def test_texts_stay_alive_while_a_missing_cell_is_tested():
    # pandas asks a Decimal whether it is NaN through its own `!=`; this one rewrites the column
    # with equal texts made anew, freeing the ones read before it (seen at once under dev mode's
    # allocator, which overwrites freed memory).
    out, _ = run_python("""
        import gc
        from decimal import Decimal
        import numpy as np
        from vexlo_libs.utils import colchecks as C

        def fresh(n):
            return np.array(["".join(["t", str(i % 2)]) for i in range(n)], dtype=object)

        class RewritingNaN(Decimal):
            column = None

            def __ne__(self, other):
                column, RewritingNaN.column = RewritingNaN.column, None
                if column is not None:
                    column[:] = fresh(len(column))
                    gc.collect()
                return True

        column = fresh(40)
        column[5] = RewritingNaN("NaN")
        RewritingNaN.column = column
        print(C.is_categorical(column))  # t0, t1 and the missing cell: 3 values in 40 rows
    """, "-X", "dev")
    assert out.split() == ["True"]


@pytest.mark.parametrize("predicate", [C.is_constant, C.is_lt80pc_unique_int, C.is_categorical_mult_cats,
                                       C.is_not_categorical, C.is_categorical])
@pytest.mark.parametrize("as_series", [False, True])
def test_a_failing_null_test_reaches_the_caller_every_time(predicate, as_series):
    column = np.array(["a", "b", None, "a"] * 10, dtype=object)
    column[1] = NullTestFails()
    dfc = pd.Series(column) if as_series else column
    for _ in range(3):  # a failure left pending would break the next call into Python
        with pytest.raises(RuntimeError, match="^own$"):
            predicate(dfc)
    assert C.is_constant(np.array(["a", "a"], dtype=object)) is True


def pandas_converts(cells):
    try:
        pd.to_datetime(cells)
    except Exception:  # noqa: BLE001 - any failure means "no"
        return False
    return True


@pytest.mark.filterwarnings("ignore:Could not infer format")
@pytest.mark.parametrize("cells, expected", [
    (["2020-01-02 00:00", "1999-12-31 10:00"] * 500, True),
    (["2020-01-02", "1999-12-31 10:00"] * 500, False),                 # the first text sets the layout
    (["1/2/2020", "3/4/2021"] * 500, True),
    (["red", "green", "blue"] * 400, False),
    (["2020-01-02"] * 3 + ["no date"] + ["2020-01-02"] * 1000, False),  # refused by its first rows
    (["2020-01-02"] * 1000 + ["no date"], False),                       # refused by the whole column
    ([None] * 100 + ["2020-01-02"] * 1000, True),                       # first rows all missing
    ([None] * 100 + ["maybe"] * 1000, False),
])
def test_long_date_columns(cells, expected):
    column = np.array(cells, dtype=object)
    assert pandas_converts(column) is expected
    assert C.is_string_in_datetime_format(column) is expected
    assert C.is_string_in_datetime_format(pd.Series(cells, dtype=object, index=np.arange(len(cells)) + 7)) \
        is expected


def test_a_replaced_date_conversion_gets_the_whole_column(monkeypatch):
    calls = []

    def accepts_anything(column):
        calls.append(len(column))
        return column
    monkeypatch.setattr(pd, "to_datetime", accepts_anything)
    assert C.is_string_in_datetime_format(np.array(["red"] * 1000, dtype=object)) is True
    assert calls == [1000]


@pytest.mark.parametrize("name, dtype, expected", [
    ("pickup_datetime", "int64", True),
    ("Created_At", "int64", False),
    ("start__dt", "int64", True),
    ("START__DT", "int64", False),
    ("timestamp", "int32", False),
    ("EPOCH_seconds", "int64", True),
    ("ÉPOCH", "int64", False),        # lower-cased it reads "époch"
    ("x\udcffdate", "int64", True),   # a lone surrogate in the name is still a name
    ("\udcff", "int64", False),
])
def test_is_epoch(name, dtype, expected):
    assert C.is_epoch(pd.Series([1, 2], name=name, dtype=dtype)) is expected


@pytest.mark.parametrize("name, expected", [
    ("trip_distance", True), ("Distance", False), ("log(distance)", False), ("distance(km)", True),
])
def test_is_distance(name, expected):
    assert C.is_distance(pd.Series([1, 2], name=name)) is expected
    assert C.is_distance(pd.Series(["a", "b"], name=name)) is False


LON = np.linspace(-74.1, -73.7, 50)


@pytest.mark.parametrize("name, values, expected", [
    ("pickup_longitude", LON, True),
    ("Longitude", LON, False),
    ("belongings", LON, True),
    ("longitude", np.array([180.0, -180.0]), True),
    ("longitude", np.array([180.5, 0.0] * 400), False),
    ("longitude", np.array([1, 2]), False),  # integers: not a float column
])
def test_is_longitude(name, values, expected):
    assert C.is_longitude(pd.Series(values, name=name)) is expected


def test_coordinates_with_names_and_filtered_index():
    s = pd.Series(LON, name="x")
    assert C.is_longitude(s, "lon(gitude)") is False
    assert C.is_longitude(s, name="longitude_x(rad)") is True
    filtered = pd.Series(LON, name="pickup_longitude")[10:]
    assert 0 not in filtered.index
    assert C.is_longitude(filtered) is True  # first cell read by position
    assert C.is_latitude(pd.Series(np.linspace(-90, 90, 20), name="lat")) is True
    assert C.is_latitude(pd.Series([95.0] + [1.0] * 9, name="lat")) is False
    assert C.is_latitude(pd.Series([np.nan] + [1.0] * 9, name="lat")) is False
    with pytest.raises(AttributeError):
        C.is_latitude(np.array([1.0, 2.0]), "lat")  # arrays cannot be sampled
    with pytest.raises(IndexError):
        C.is_latitude(np.array([], dtype=float), "lat")
    with pytest.raises(TypeError, match="'str' and 'int'"):  # the bounds are ints
        C.is_latitude(pd.Series([1.0] + ["x"] * 5, name="lat", dtype=object))


def test_is_string_in_datetime_format(monkeypatch):
    assert C.is_string_in_datetime_format(np.array(["2020-01-01", "2021-03-04"], dtype=object)) is True
    assert C.is_string_in_datetime_format(np.array(["hello there", "free text"], dtype=object)) is False
    assert C.is_string_in_datetime_format(np.array([1.5, 2.5])) is False
    with pytest.raises(AttributeError):
        C.is_string_in_datetime_format(["2020-01-01"])

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt
    monkeypatch.setattr(pd, "to_datetime", interrupted)
    with pytest.raises(KeyboardInterrupt):  # an interruption is not a "no"
        C.is_string_in_datetime_format(np.array(["2020-01-01"], dtype=object))


CELLS = st.one_of(
    st.none(), st.just(float("nan")), st.booleans(), st.integers(-3, 3), st.floats(-5, 5),
    st.sampled_from(["a", "b", "ä", "日付", "x" * 300, b"a", np.int64(2), np.float32(1.5),
                     pd.NaT, pd.NA, np.float32("nan")]),
    st.lists(st.integers(0, 2), max_size=2),
)


def is_missing(cell):
    return not isinstance(cell, list) and pd.isnull(cell) is True


def plain_distinct(values):
    """The distinct count by the plain rule, or the exception numpy raises.  A text
    column with missing cells, which numpy cannot sort, counts them as one value."""
    texts = [c for c in values if type(c) is str]
    missing = [c for c in values if is_missing(c)]
    if texts and len(texts) + len(missing) == len(values):
        return len(set(texts)) + bool(missing), None
    try:
        return len(np.unique(values)), None
    except Exception as error:  # noqa: BLE001 - compared with what the predicate raises
        return None, type(error)


@settings(max_examples=80, deadline=None)
@given(st.lists(CELLS, max_size=40))
def test_value_predicates_agree_with_the_plain_rule(cells):
    values = np.empty(len(cells), dtype=object)
    values[:] = cells
    n, error = plain_distinct(values)
    if error is None and len(values):
        r = n / len(values)
        categorical = (n < 20 and r < 0.1) or n == 2
        expected = {C.is_categorical: categorical, C.is_not_categorical: not categorical,
                    C.is_lt80pc_unique_int: r < 0.8, C.is_constant: n == 1,
                    C.is_categorical_mult_cats: categorical and n > 2}
        for f, answer in expected.items():
            assert f(values) is answer
        return
    for f in (C.is_categorical, C.is_lt80pc_unique_int, C.is_not_categorical):
        with pytest.raises(error or ZeroDivisionError):
            f(values)
    if error is None:
        assert C.is_constant(values) is False
    else:
        with pytest.raises(error):
            C.is_constant(values)


NAMES = st.text(alphabet=st.characters(blacklist_categories=()), max_size=30) | st.sampled_from(
    ["trip_distance", "sqrt(distance)", "pickup_datetime", "a__dt", "lat(x)", "belongings"])


@settings(max_examples=100, deadline=None)
@given(NAMES)
def test_name_rules_agree_with_the_plain_reading(name):
    ints = pd.Series([1, 2], name=name, dtype="int64")
    lowered = name.lower()
    epoch = name.endswith("__dt") or any(w in lowered for w in ("date", "time", "epoch"))
    assert C.is_epoch(ints) is epoch
    assert C.is_distance(ints) is ("distance" in name.split("(")[0])
    floats = pd.Series([10.0, -20.0], name=name)
    head = name.split("(")[0]
    assert C.is_longitude(floats) is ("long" in head)
    assert C.is_latitude(floats) is ("lat" in head)


def test_date_string_predicate_keeps_the_format_guess_warning_to_itself():
    import warnings
    column = np.array(["1/2/2020", "2020-03-04 10:00", "5 Jan 2021"], dtype=object)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        before = list(warnings.filters)
        C.is_string_in_datetime_format(column)
        assert list(warnings.filters) == before  # the caller's filters are as they were
        warnings.warn("Could not infer format: a caller's own warning", UserWarning)
    assert [str(w.message) for w in seen] == ["Could not infer format: a caller's own warning"]
