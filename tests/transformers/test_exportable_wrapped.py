"""exportable: the transformers around a scikit-learn estimator (imputers, encoder,
optional scaler) and the all-missing test of the numerical imputer."""
import math

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import given, settings, strategies as st
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, StandardScaler

from helpers import lines, obj_rows
from vexlo_libs.transformers import exportable as E

nan = np.nan


# ---------------------------------------------------------------- is_all_missing

@pytest.mark.parametrize("x, bad_vals, expected", [
    ([nan, nan], nan, True),
    ([nan, 1.0], nan, False),
    ([nan, -1, -1.0], [nan, -1], True),
    ([nan, 0], [nan, -1], False),
    ([-1, -1.0], -1, True),
    ([-1, nan], -1, False),  # without a NaN marker a NaN cell never matches
    ([], [nan], True),
    ([], -1, True),
    ([], "", True),
    ([0], "", False),  # the empty text: no marker at all
    ([nan, 5], [nan, 5], True),
    (["nan", "NaN ", 5.0], [nan, 5], True),
    (["5"], [nan, 5], False),  # a text is never one of the numeric markers
    ([True, 1, 1.0], [nan, 1], True),
    ([2 ** 70], [nan, 5], False),
], ids=repr)
@pytest.mark.parametrize("container", ["object", "list"])
def test_is_all_missing(x, bad_vals, expected, container):
    column = x if container == "list" else np.array(x, dtype=object)
    got = E.is_all_missing(column, bad_vals)
    assert isinstance(got, (bool, np.bool_)) and bool(got) is expected


@pytest.mark.parametrize("column, bad_vals, expected", [
    (np.array([nan, nan]), [nan], True),
    (np.array([nan, 2.0]), [nan, 2], True),
    (np.array([nan, 2.5]), [nan, 2], False),
    (np.array([nan, 2.0], dtype=np.float32), [nan, 2.0], True),
    (np.array([3, 3]), [nan, 3], True),
    (np.array([3, 4]), [nan, 3], False),
    (np.array([True]), [nan, 1], True),
    (np.array([2 ** 63 + 1], dtype=np.uint64), [nan, -1], False),
    (np.array(["nan", "1"]), [nan, 1], False),
    (np.arange(12.0).reshape(4, 3)[:, 1], [nan], False),  # a strided column view
    # memory that is not a plain native array: read by value, not as raw bytes
    (np.array([nan, 5.0]).astype(">f8"), [nan, 5], True),
    (np.array([nan, 5.0]).astype(">f8"), [nan], False),
    (np.array([5, 5]).astype(">i8"), [nan, 5], True),
    (np.frombuffer(b"\0" + np.array([nan, 5.0]).tobytes(), dtype=np.float64, offset=1), [nan, 5], True),
])
def test_is_all_missing_on_typed_arrays(column, bad_vals, expected):
    assert bool(E.is_all_missing(column, bad_vals)) is expected


def test_is_all_missing_reads_a_masked_array_by_its_cells():
    masked = np.ma.array([nan, 5.0], mask=[False, True])
    with pytest.warns(UserWarning):  # the masked cell reads as NaN, not as the 5.0 beneath it
        assert bool(E.is_all_missing(masked, [nan, 7])) is True


def test_is_all_missing_survives_a_cell_that_rewrites_its_column():
    class Rewriter:
        def __float__(self):
            column[:] = None  # drops the column's hold on this very cell
            return 5.0

    column = np.empty(2, dtype=object)
    column[0] = Rewriter()
    column[1] = nan
    with pytest.raises(TypeError):  # the second cell, None by then, is no number
        E.is_all_missing(column, [nan, 5])


@pytest.mark.parametrize("x, bad_vals, error", [
    ([nan], [nan, nan], AssertionError),
    ([nan], "?", TypeError),
    ([nan], [nan, "?"], TypeError),
    ([nan], None, TypeError),
    (["1", "abc"], nan, ValueError),  # no early stop: a later text that is no number fails
    ([1.0, None], nan, TypeError),
])
def test_is_all_missing_failures(x, bad_vals, error):
    with pytest.raises(error):
        E.is_all_missing(np.array(x, dtype=object), bad_vals)


def plain_is_all_missing(x, bad_vals):
    """The rule, read plainly in Python."""
    try:
        std_bad = [v for v in bad_vals if not np.isnan(v)]
    except Exception:
        bad_vals = [bad_vals]
        std_bad = [v for v in bad_vals if not np.isnan(v)]
    assert len(bad_vals) <= len(std_bad) + 1
    if len(std_bad) == len(bad_vals):
        return bool(np.isin(x, std_bad).all())
    flags = []
    for cell in x:
        value = cell if isinstance(cell, float) else float(cell)
        flags.append(bool(np.isnan(value)) or bool(np.isin(cell, std_bad)))
    return bool(np.fromiter(flags, float).all())


cells = st.one_of(
    st.none(), st.just(nan), st.booleans(), st.integers(-3, 3), st.integers(-2 ** 80, 2 ** 80),
    st.floats(allow_infinity=True), st.sampled_from(["nan", " 5 ", "-1", "1e3", "abc", "", "é", "x" * 300]),
    st.binary(max_size=3), st.builds(np.float64, st.sampled_from([nan, -1.0, 5.0])),
    st.builds(np.int64, st.integers(-2, 5)), st.builds(np.float32, st.sampled_from([nan, 5.0])),
    st.lists(st.integers(), max_size=2),
)
markers = st.sampled_from([nan, [nan], [nan, -1], [nan, 5], [nan, True], [nan, 5.5], -1, [-1, 0], [5], [],
                           [nan, np.int64(5)], [nan, 2 ** 70], [nan, np.float32(5)]])


def truth_or_error(f, *args):
    try:
        return bool(f(*args))
    except Exception as e:
        return type(e)


@settings(max_examples=100, deadline=None)
@given(values=st.lists(cells, max_size=10), bad_vals=markers)
def test_is_all_missing_agrees_with_the_plain_rule(values, bad_vals):
    x = np.empty(len(values), dtype=object)
    for i, v in enumerate(values):
        x[i] = v
    assert truth_or_error(E.is_all_missing, x, bad_vals) == truth_or_error(plain_is_all_missing, x, bad_vals)


@settings(max_examples=60, deadline=None)
@given(values=st.lists(st.floats(allow_infinity=True) | st.sampled_from([nan, 5.0, -1.0]), max_size=12),
       bad_vals=markers, dtype=st.sampled_from([np.float64, np.float32]))
def test_is_all_missing_on_float_arrays_agrees_with_the_plain_rule(values, bad_vals, dtype):
    x = np.array(values, dtype=dtype)
    assert truth_or_error(E.is_all_missing, x, bad_vals) == truth_or_error(plain_is_all_missing, x, bad_vals)


# ---------------------------------------------------------------- NumImputer

@pytest.fixture
def five():
    return np.array([[1.0, nan, 3.0, nan, 5.0], [3.0, nan, nan, nan, 7.0], [5.0, nan, 6.0, nan, nan]])


def test_num_imputer_puts_all_missing_columns_back_as_zeros(five):
    imp = E.NumImputer("mean", nan)
    Y = imp.fit(five).transform(five)
    assert imp.bad_columns == [1, 3]
    assert Y.tolist() == [[1.0, 0.0, 3.0, 0.0, 5.0], [3.0, 0.0, 4.5, 0.0, 7.0], [5.0, 0.0, 6.0, 0.0, 6.0]]


@pytest.mark.parametrize("columns, bad", [([0, 2, 1], [2]), ([0, 2, 4], []), ([1, 3], [0, 1]), ([1, 3, 1], [0, 1, 2])])
def test_num_imputer_column_layouts(five, columns, bad):
    X = five[:, columns]
    imp = E.NumImputer("median", nan).fit(X)
    Y = imp.transform(X)
    assert imp.bad_columns == bad and Y.shape == X.shape
    assert (Y[:, bad] == 0).all() and not np.isnan(Y).any()


def test_num_imputer_constant_strategy_keeps_every_column(five):
    imp = E.NumImputer("constant", nan).fit(five)
    assert not hasattr(imp, "bad_columns")
    Y = imp.transform(five)
    assert Y.shape == five.shape and Y[:, 1].tolist() == [0.0, 0.0, 0.0]
    # strategy changed without a new fit: no bad_columns to read, the imputer as fitted
    imp.set_params(strategy="mean")
    assert np.array_equal(imp.transform(five), Y)


def test_num_imputer_marker_and_object_input():
    X = obj_rows([["1", -1], ["2.5", -1], [-1, 4]])
    imp = E.NumImputer("mean", -1).fit(X)
    assert imp.bad_columns == [] and imp.transform(X).tolist() == [[1.0, 4.0], [2.5, 4.0], [1.75, 4.0]]
    with pytest.raises(ValueError):
        imp.transform(obj_rows([["x", 1]]))


def test_num_imputer_switch_and_checks(five):
    off = E.NumImputer("mean", nan, activate_flag=False)
    assert off.fit(five) is off and off.n_features_in_ == 5 and not hasattr(off, "bad_columns")
    assert off.transform(five) is five
    with pytest.raises(NotFittedError):
        E.NumImputer("mean", nan).transform(five)
    imp = E.NumImputer("mean", nan).fit(five)
    with pytest.raises(ValueError, match="X has 4 features"):
        imp.transform(five[:, :4])


def test_num_imputer_shape_assertion_catches_a_foreign_bad_columns(five):
    imp = E.NumImputer("mean", nan).fit(five)
    imp.bad_columns = [1]  # as if learned on another array: one column short
    with pytest.raises(AssertionError):
        imp.transform(five)


def test_num_imputer_transform_copies_nothing_of_the_callers_array(five):
    before = five.copy()
    E.NumImputer("mean", nan).fit(five).transform(five)
    assert np.array_equal(before, five, equal_nan=True)


def test_num_imputer_tuned_parameters_reach_the_imputer(five):
    imp = E.NumImputer("mean", nan)
    inner = imp.imputer
    imp.set_params(strategy="median", missing_values=-1.0)
    X = np.array([[1.0, -1.0], [2.0, 5.0], [10.0, 6.0]])
    Y = imp.fit(X).transform(X)
    assert imp.imputer is inner and (inner.strategy, inner.missing_values) == ("median", -1.0)
    assert Y.tolist() == SimpleImputer(strategy="median", missing_values=-1.0).fit_transform(X).tolist()


# ---------------------------------------------------------------- CatImputer

@pytest.fixture
def cats():
    return obj_rows([["a", "x", nan], [nan, "y", nan], ["a", nan, nan], ["b", "x", nan]])


def test_cat_imputer_most_frequent(cats, capsys, monkeypatch):
    imp = E.CatImputer("most_frequent", nan)
    assert imp.imputer.get_params()["strategy"] == "most_frequent"
    monkeypatch.setattr(E, "debug", True)
    Y = imp.fit(cats).transform(cats)
    # the imputer leaves out the column with no observed value, and it stays out
    assert Y.tolist() == [["a", "x"], ["a", "y"], ["a", "x"], ["b", "x"]]
    assert lines(capsys) == ["CatImputer: Starting fit(4x3)", "CatImputer: Ending fit(4x3)",
                             "CatImputer: Starting transform(4x3)", "CatImputer: Ending transform(4x2)"]


def test_cat_imputer_constant_uses_the_default_fill_and_keeps_columns(cats):
    Y = E.CatImputer("constant", nan, sklearn_version_family="019").fit(cats).transform(cats)
    assert Y.shape == (4, 3) and Y[1, 0] == "missing_value" and set(Y[:, 2]) == {"missing_value"}


def test_cat_imputer_switch_and_checks(cats):
    off = E.CatImputer("most_frequent", nan, activate_flag=False)
    assert off.transform(cats) is cats  # unfitted and switched off
    off.fit(cats)
    assert off.n_features_in_ == 3 and not hasattr(off.imputer, "statistics_")
    with pytest.raises(AssertionError):
        off.fit(cats[:, 0])
    with pytest.raises(ValueError):
        off.transform(cats[:, 0])  # transform has no assertion: the input check refuses it
    with pytest.raises(NotFittedError):
        E.CatImputer("most_frequent", nan).transform(cats)


def test_cat_imputer_tuned_parameters_reach_the_imputer(cats):
    imp = E.CatImputer("most_frequent", nan)
    imp.set_params(strategy="constant")
    assert imp.fit(cats).transform(cats)[1, 0] == "missing_value"


# ---------------------------------------------------------------- CatEncoder

@pytest.fixture
def labels():
    return obj_rows([["a", "p"], ["b", "q"], ["a", "r"], ["b", "p"]])


@pytest.mark.parametrize("encoding, cls, sparse", [
    ("ordinal", OrdinalEncoder, False), ("onehot", OneHotEncoder, True), ("onehot-dense", OneHotEncoder, False),
    ("anything", OrdinalEncoder, False), (3, OrdinalEncoder, False),
])
def test_cat_encoder_choice(labels, encoding, cls, sparse):
    enc = E.CatEncoder(encoding, "auto", np.float64, "ignore")
    assert type(enc.encoder) is cls
    Y = enc.fit(labels).transform(labels)
    assert sp.issparse(Y) is sparse
    assert enc.categories_found is enc.encoder.categories_ and len(enc.categories_found) == 2
    if cls is OrdinalEncoder:
        assert Y.tolist() == [[0.0, 0.0], [1.0, 1.0], [0.0, 2.0], [1.0, 0.0]]
        with pytest.raises(ValueError):
            enc.transform(obj_rows([["c", "p"]]))  # handle_unknown does not reach the ordinal encoder
    else:
        assert enc.encoder.get_params()["handle_unknown"] == "ignore"
        assert (Y.toarray() if sparse else Y).shape == (4, 5)


@pytest.mark.parametrize("family", ["019", "020dev"])
def test_cat_encoder_old_generations_ask_for_the_old_encoder(family):
    with pytest.raises(ImportError, match="cannot import name 'CategoricalEncoder' from 'sklearn.preprocessing'"):
        E.CatEncoder("onehot", "auto", np.float64, "ignore", family)
    assert type(E.CatEncoder("onehot", "auto", float, "ignore", 19).encoder) is OneHotEncoder


def test_cat_encoder_messages_show_the_encoded_width(labels, capsys, monkeypatch):
    enc = E.CatEncoder("onehot-dense", "auto", np.float64, "error")
    monkeypatch.setattr(E, "debug", True)
    enc.fit(labels)
    enc.transform(labels)
    assert lines(capsys) == ["CatEncoder: Starting fit(4x2)", "CatEncoder: Ending fit(4x2)",
                             "CatEncoder: Starting transform(4x2)", "CatEncoder: Ending transform(4x5)"]


def test_cat_encoder_switch_and_checks(labels):
    off = E.CatEncoder("onehot", "auto", np.float64, "error", activate_flag=False)
    assert off.transform(labels) is labels
    off.fit(labels)
    assert off.n_features_in_ == 2 and not hasattr(off, "categories_found")
    with pytest.raises(NotFittedError):
        E.CatEncoder("ordinal", "auto", np.float64, "error").transform(labels)
    with pytest.raises(AssertionError):
        off.fit(labels[:, 0])
    with pytest.raises(ValueError):
        off.transform(labels[:, 0])


def test_cat_encoder_tuned_parameters_reach_the_encoder(labels):
    enc = E.CatEncoder("onehot-dense", "auto", np.float64, "error")
    inner = enc.encoder
    enc.set_params(handle_unknown="ignore", dtype=np.float32)
    enc.fit(labels)
    assert enc.encoder is inner and enc.transform(obj_rows([["c", "p"]])).tolist() == [[0, 0, 1, 0, 0]]
    enc.set_params(encoding="ordinal")
    enc.fit(labels)
    assert type(enc.encoder) is OrdinalEncoder and enc.transform(labels).shape == (4, 2)


def test_grid_search_tunes_the_encoding(labels):
    y = np.array([0.0, 1.0, 0.5, 1.5])
    pipe = Pipeline([("enc", E.CatEncoder("ordinal", "auto", np.float64, "ignore")), ("lr", LinearRegression())])
    search = GridSearchCV(pipe, {"enc__encoding": ["onehot-dense"]}, cv=2).fit(labels, y)
    assert type(search.best_estimator_.named_steps["enc"].encoder) is OneHotEncoder


# ---------------------------------------------------------------- OptStandardScaler

@pytest.fixture
def numbers():
    return np.array([[1.0, 10.0], [2.0, 20.0], [3.0, 60.0]])


def scaler_options(s):
    return {k: s.scaler.get_params()[k] for k in ("copy", "with_mean", "with_std")}


def test_opt_standard_scaler_default(numbers):
    s = E.OptStandardScaler()
    assert scaler_options(s) == {"copy": True, "with_mean": True, "with_std": True}
    assert (s.num_scaler_copy, s.num_scaler_with_mean, s.num_scaler_with_std) == (True, True, True)
    Y = s.fit(numbers).transform(numbers)
    assert np.allclose(Y, StandardScaler().fit_transform(numbers))


def test_opt_standard_scaler_options_come_from_their_own_keywords(numbers):
    s = E.OptStandardScaler(num_scaler_with_mean=False, with_mean=False, copy=False)
    assert scaler_options(s) == {"copy": True, "with_mean": False, "with_std": True}
    assert s.num_scaler_with_mean is False and not hasattr(s, "with_mean") and not hasattr(s, "kwargs")
    assert s.get_params() == {"use_scaler_flag": True}
    assert scaler_options(clone(s)) == {"copy": True, "with_mean": True, "with_std": True}
    with pytest.raises(ValueError, match="Invalid parameter"):
        s.set_params(num_scaler_with_mean=False)
    with pytest.raises(TypeError):
        E.OptStandardScaler(True, False)


@pytest.mark.parametrize("off", [False, 0, None, []])
def test_opt_standard_scaler_switched_off(numbers, off):
    s = E.OptStandardScaler(off, num_scaler_copy=False)
    assert list(vars(s)) == ["use_scaler_flag"]
    assert s.transform(numbers) is numbers  # unfitted
    assert s.fit(numbers) is s and s.n_features_in_ == 2
    assert s.transform(numbers) is numbers


def test_opt_standard_scaler_switched_on_after_construction(numbers):
    s = E.OptStandardScaler(False)
    s.set_params(use_scaler_flag=True)
    with pytest.raises(NotFittedError):
        s.transform(numbers)
    assert np.allclose(s.fit(numbers).transform(numbers), StandardScaler().fit_transform(numbers))


def test_opt_standard_scaler_checks_and_messages(numbers, capsys, monkeypatch):
    s = E.OptStandardScaler()
    with pytest.raises(NotFittedError):
        s.transform(numbers)
    with pytest.raises(AssertionError):
        s.fit(numbers[:, 0])
    with pytest.raises(ValueError):
        s.transform(numbers[:, 0])
    monkeypatch.setattr(E, "debug", True)
    s.fit(numbers)
    assert capsys.readouterr().out == ""
    s.transform(numbers)
    assert lines(capsys) == ["OptStandardScaler: Starting transform(3x2)", "OptStandardScaler: Ending transform(3x2)"]
    monkeypatch.setattr(E, "debug_timings", True)
    s.transform(numbers)
    assert lines(capsys)[1].startswith("OptStandardScaler: Ending transform(3x2), elapsed_time (s): ")
