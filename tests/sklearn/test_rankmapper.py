import inspect
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OrdinalEncoder, StandardScaler
from sklearn.preprocessing._encoders import _BaseEncoder
from sklearn.utils import validation
from sklearn.utils._param_validation import InvalidParameterError

from helpers import obj
from vexlo_libs.sklearn import rankmapper
from vexlo_libs.sklearn.rankmapper import (
    RankMapper,
    _fast_encode,
    _fast_encode_python,
    _original_encode_check_unknown,
    _original_encode_numpy,
)


@pytest.fixture
def letters():
    return np.array([["a", "x"], ["b", "y"], ["a", "z"], ["c", "x"]], dtype=object)


# ---------------------------------------------------------------- pinned library members


def test_library_members_it_relies_on_are_as_pinned():
    # RankMapper replaces _BaseEncoder._transform and calls _check_X and
    # _check_n_features; a scikit-learn release that changes any of them has
    # to be looked at before RankMapper is used with it.
    assert list(inspect.signature(_BaseEncoder._transform).parameters) == [
        "self", "X", "handle_unknown", "ensure_all_finite", "warn_on_unknown", "ignore_category_indices",
    ]
    assert list(inspect.signature(_BaseEncoder._check_X).parameters) == ["self", "X", "ensure_all_finite"]
    assert list(inspect.signature(validation._check_n_features).parameters) == ["estimator", "X", "reset"]
    # fit and transform of the library read these beyond RankMapper's parameters
    assert set(inspect.signature(OrdinalEncoder.__init__).parameters) == {
        "self", "categories", "dtype", "handle_unknown", "unknown_value", "encoded_missing_value",
        "min_frequency", "max_categories",
    }


def test_library_transform_calls_the_override_with_keywords_it_accepts(monkeypatch, letters):
    calls = []
    override = RankMapper._transform

    def spy(self, X, *args, **kwargs):
        calls.append((args, kwargs))
        return override(self, X, *args, **kwargs)

    monkeypatch.setattr(RankMapper, "_transform", spy)
    RankMapper().fit(letters).transform(letters)
    assert calls == [((), {"handle_unknown": "error", "ensure_all_finite": "allow-nan",
                           "ignore_category_indices": {}})]


# ---------------------------------------------------------------- same codes as OrdinalEncoder


SAME_CODES_CASES = {
    "object strings": (np.array([["b", "x"], ["a", "y"], ["c", "x"], ["a", "z"]], dtype=object), {}),
    "object ints": (np.array([[3, 10], [1, 20], [2, 10]], dtype=object), {}),
    "object str and int columns": (np.array([["b", 2], ["a", 1], ["b", 3]], dtype=object), {}),
    "object with None": (np.array([["b"], [None], ["a"], [None]], dtype=object), {}),
    "non-ASCII and long strings": (np.array([["é"], ["ü" * 500], ["日本"], ["é"]], dtype=object), {}),
    "floats": (np.array([[1.5, 0.0], [-2.0, 3.0], [1.5, 3.0]]), {}),
    "ints": (np.array([[5, 1], [3, 1], [4, 2]]), {}),
    "fixed-width str": (np.array([["bb", "x"], ["a", "yy"], ["bb", "x"]]), {}),
    "fixed-width bytes": (np.array([[b"bb"], [b"a"], [b"bb"]]), {}),
    "given object categories, any order": (
        np.array([["b"], ["c"], ["a"]], dtype=object), {"categories": [["c", "a", "b"]]}),
    "given categories, str data": (np.array([["b"], ["c"], ["a"]]), {"categories": [["c", "a", "b"]]}),
    "given categories, bytes data": (np.array([[b"b"], [b"c"], [b"a"]]), {"categories": [[b"c", b"a", b"b"]]}),
    "given sorted categories, str data": (np.array([["b"], ["a"]]), {"categories": [["a", "b", "c"]]}),
    "given numeric categories": (np.array([[2], [1]]), {"categories": [[1, 2, 7]]}),
    "int dtype output": (np.array([["b"], ["a"]], dtype=object), {"dtype": np.int32}),
}


@pytest.mark.parametrize("X, params", SAME_CODES_CASES.values(), ids=SAME_CODES_CASES.keys())
def test_codes_match_ordinal_encoder(X, params):
    ours = RankMapper(**params).fit(X)
    theirs = OrdinalEncoder(**params).fit(X)
    for mine, expected in zip(ours.categories_, theirs.categories_):
        np.testing.assert_array_equal(mine, expected)
    got, expected = ours.transform(X), theirs.transform(X)
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(ours.fit_transform(X), expected)


def test_data_frame_columns_keep_their_kinds():
    df = pd.DataFrame({"s": ["b", "a", "b"], "n": [3, 1, 2], "f": [0.5, 0.5, 1.5]})
    ours, theirs = RankMapper().fit(df), OrdinalEncoder().fit(df)
    np.testing.assert_array_equal(ours.transform(df), theirs.transform(df))
    assert list(ours.feature_names_in_) == ["s", "n", "f"]


def test_unknown_codes_follow_the_mask_like_the_library(letters):
    # any handle_unknown but "error": unknown cells get the first category's
    # code and a false mask, as the library's own _transform gives them
    X = np.array([["q", "x"], ["b", "w"], ["a", "z"]], dtype=object)
    ours = RankMapper().fit(letters)
    ours.handle_unknown = "use_encoded_value"
    theirs = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1).fit(letters)
    X_int, X_mask = ours._transform(X)
    expected_int, expected_mask = theirs._transform(X, handle_unknown="use_encoded_value")
    np.testing.assert_array_equal(X_int, expected_int)
    np.testing.assert_array_equal(X_mask, expected_mask)
    assert X_int.dtype == np.int64 and X_mask.dtype == np.bool_


# ---------------------------------------------------------------- fit and the tables


def test_fit_builds_one_table_per_column(letters):
    rm = RankMapper()
    assert rm.fit(letters) is rm
    assert rm.n_features_in_ == 2
    assert rm.ordinalEncodingTables_ == {0: {"a": 0, "b": 1, "c": 2}, 1: {"x": 0, "y": 1, "z": 2}}
    for i, table in rm.ordinalEncodingTables_.items():
        assert [table[c] for c in rm.categories_[i]] == list(range(len(rm.categories_[i])))


def test_refit_starts_new_tables(letters):
    rm = RankMapper().fit(letters)
    old = rm.ordinalEncodingTables_
    rm.fit(np.array([["u"], ["v"]], dtype=object))
    assert rm.ordinalEncodingTables_ is not old
    assert rm.ordinalEncodingTables_ == {0: {"u": 0, "v": 1}}
    assert rm.n_features_in_ == 1


def test_non_object_columns_get_tables_of_numpy_scalars():
    rm = RankMapper().fit(np.array([[2.5], [1.0]]))
    (key0, code0), (key1, code1) = rm.ordinalEncodingTables_[0].items()
    assert (key0, code0, key1, code1) == (1.0, 0, 2.5, 1)
    assert type(key0) is np.float64


def test_a_category_standing_twice_maps_to_its_later_position(monkeypatch):
    def library_fit(self, X, y=None):
        self.categories_ = [np.array(["a", "b", "a"], dtype=object)]
        return self

    monkeypatch.setattr(OrdinalEncoder, "fit", library_fit)
    rm = RankMapper().fit(np.array([["a"]], dtype=object))
    assert rm.ordinalEncodingTables_ == {0: {"a": 2, "b": 1}}


def test_y_is_ignored(letters):
    rm = RankMapper().fit(letters, y=[1, 2, 3, 4])
    np.testing.assert_array_equal(rm.transform(letters), OrdinalEncoder().fit(letters).transform(letters))


# ---------------------------------------------------------------- transform


def test_unknown_value_with_handle_unknown_error_names_values_and_column(letters):
    X = np.array([["a", "x"], ["b", "z"], ["c", "q"]], dtype=object)
    rm = RankMapper().fit(letters)
    with pytest.raises(ValueError) as caught:
        rm.transform(X)
    assert str(caught.value) == "Found unknown categories ['q'] in column 1 during transform"


def test_unknown_numbers_read_as_python_numbers():
    rm = RankMapper().fit(np.array([[1], [2]]))
    with pytest.raises(ValueError, match=r"^Found unknown categories \[5\] in column 0 during transform$"):
        rm.transform(np.array([[5]]))


def test_unknown_cells_take_the_first_category_without_touching_the_data(letters):
    X = np.array([["a", "x"], ["b", "zz"], ["q", "y"]], dtype=object)
    before = X.copy()
    rm = RankMapper().fit(letters)
    rm.handle_unknown = "anything but error"
    X_int, X_mask = rm._transform(X)
    np.testing.assert_array_equal(X_int, [[0, 0], [1, 0], [0, 1]])
    np.testing.assert_array_equal(X_mask, [[True, True], [True, False], [False, True]])
    np.testing.assert_array_equal(X, before)


def test_narrow_text_column_takes_a_wider_first_category():
    rm = RankMapper().fit(np.array([["apple"], ["berry"]]))
    rm.handle_unknown = "use_encoded_value"
    X = np.array([["q"], ["z"]])  # width 1, categories width 5
    X_int, X_mask = rm._transform(X)
    np.testing.assert_array_equal(X_int, [[0], [0]])
    np.testing.assert_array_equal(X_mask, [[False], [False]])
    assert X.dtype == np.dtype("<U1") and X[0, 0] == "q"


def test_encoded_value_for_unknowns_through_the_library_transform(letters):
    rm = RankMapper(handle_unknown="use_encoded_value")
    rm.unknown_value = -1  # not a parameter of RankMapper: set by hand
    rm.fit(letters)
    out = rm.transform(np.array([["a", "q"], ["q", "y"]], dtype=object))
    np.testing.assert_array_equal(out, [[0, -1], [-1, 1]])


def test_handle_unknown_keyword_of_transform_step_is_ignored(letters):
    rm = RankMapper().fit(letters)
    with pytest.raises(ValueError, match="Found unknown categories"):
        rm._transform(np.array([["q", "x"]], dtype=object), handle_unknown="use_encoded_value")


def test_without_tables_the_codes_are_the_same(letters):
    rm = RankMapper().fit(letters)
    expected = rm.transform(letters)
    rm.ordinalEncodingTables_ = None
    np.testing.assert_array_equal(rm.transform(letters), expected)


def test_feature_count_mismatch(letters):
    rm = RankMapper().fit(letters)
    wide = np.array([["a", "x", "x"]], dtype=object)
    with pytest.raises(ValueError, match=r"^X has 3 features, but RankMapper is expecting 2 features as input\.$"):
        rm.transform(wide)
    del rm.n_features_in_
    with pytest.raises(ValueError) as caught:
        rm._transform(wide)
    assert str(caught.value) == (
        "The number of features in X is different to the number of features of the fitted data. "
        "The fitted data had 2 features and the X has 3 features."
    )


def test_unhashable_cell_raises_the_interpreter_error(letters):
    rm = RankMapper().fit(letters)
    X = np.empty((1, 2), dtype=object)
    X[0, 0], X[0, 1] = "a", ["x"]
    with pytest.raises(TypeError, match="^unhashable type: 'list'$"):
        rm.transform(X)


@pytest.mark.parametrize("table, error", [
    ({"a": 0, "c": 2}, "y contains previously unseen labels: 'b'"),  # a category missing from the table
    ({"a": 0, "b": 1, "c": 2, "q": 3}, "Found unknown categories ['q'] in column 0 during transform"),
])
def test_edited_tables_follow_the_general_road(letters, table, error):
    rm = RankMapper().fit(letters)
    rm.ordinalEncodingTables_[0] = table
    X = np.array([["a", "x"], ["b", "x"], ["q", "x"]], dtype=object)
    with pytest.raises(ValueError) as caught:
        rm.transform(X if "q" in error else X[:2])
    assert str(caught.value) == error


class Meddler:
    """Hashes like "a" and, when compared, rewrites the column it sits in."""

    def __init__(self):
        self.X = None

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        for r in range(len(self.X)):
            if self.X[r, 0] is not self:
                self.X[r, 0] = ("b" + " ")[:-1]  # new string objects; the old ones die
        return False

    def __ne__(self, other):  # the library's NaN test compares X != X
        return False


def test_cells_rewritten_during_transform_do_not_crash(letters):
    rm = RankMapper().fit(letters)
    meddler = Meddler()
    X = np.array([[("a" + " ")[:-1], "x"]] * 50 + [[meddler, "y"]] + [[("a" + " ")[:-1], "x"]] * 50, dtype=object)
    meddler.X = X
    try:
        out = rm.transform(X)
    except ValueError as e:
        assert "Found unknown categories" in str(e)
    else:
        assert out.shape == (101, 2)


def test_keys_put_into_the_table_during_transform_do_not_crash():
    # A cell's __eq__ puts a key into the table whose own __eq__ drops the
    # array's texts while they are being looked up; run apart, as a failure
    # here kills the interpreter.
    code = textwrap.dedent("""
        import numpy as np
        from vexlo_libs.sklearn.rankmapper import RankMapper

        rm = RankMapper().fit(np.array([["a"], ["b"]], dtype=object))
        state = {}

        class Twin:
            def __hash__(self):
                return hash("yy")

            def __eq__(self, other):
                state["junk"].append([(i, i) for i in range(2000)])  # takes the blocks of freed texts
                if isinstance(other, str) and state["edits"] < 3:
                    state["edits"] += 1
                    for r in range(len(state["X"])):
                        state["X"][r, 0] = "a"
                    state["table"][Twin()] = 0
                return False

            def __ne__(self, other):
                return False

        class Opener:
            def __hash__(self):
                return hash("a")

            def __eq__(self, other):
                if not state["opened"]:
                    state["opened"] = True
                    state["table"][Twin()] = 0
                return True

            def __ne__(self, other):
                return False

        for trial in range(5):
            X = np.empty((50, 1), dtype=object)
            X[0, 0] = Opener()
            for r in range(1, 50):
                X[r, 0] = ("y" + " ")[:-1] + "y"  # a new text, held by the array alone
            table = {"a": 0, "b": 1}
            rm.ordinalEncodingTables_ = {0: table}
            state.update(X=X, table=table, edits=0, opened=False, junk=[])
            try:
                rm.transform(X)
            except ValueError:
                pass
        print("done")
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr


def test_unfitted(letters):
    with pytest.raises(NotFittedError):
        RankMapper().transform(letters)
    with pytest.raises(AttributeError, match="categories_"):
        RankMapper()._transform(letters)


# ---------------------------------------------------------------- mended constructor


def test_other_handle_unknown_values_get_the_library_messages(letters):
    # the constructor always gives unknown_value a default, so the library's
    # own validation speaks instead of an AttributeError
    with pytest.raises(TypeError, match="unknown_value should be an integer or np.nan"):
        RankMapper(handle_unknown="use_encoded_value").fit(letters)
    # any other value is the encoder's own road, not refused by the library's
    # option list; the other parameters keep the library's validation
    assert RankMapper(handle_unknown="ignore").fit(letters).handle_unknown == "ignore"
    with pytest.raises(InvalidParameterError, match="'categories' parameter of RankMapper"):
        RankMapper(categories="bogus").fit(letters)


@pytest.mark.parametrize("handle_unknown", ["ignore", "infrequent_if_exist", "anything", None])
def test_any_handle_unknown_but_error_codes_unknown_cells_as_the_first_category(letters, handle_unknown):
    rm = RankMapper(handle_unknown=handle_unknown).fit(letters)
    X = np.array([["a", "q"], ["q", "y"], ["c", "z"]], dtype=object)
    before = X.copy()
    np.testing.assert_array_equal(rm.transform(X), [[0, 0], [0, 1], [2, 2]])
    assert rm.transform(X).dtype == np.float64
    X_int, X_mask = rm._transform(X)
    np.testing.assert_array_equal(X_mask, [[True, False], [False, True], [True, True]])
    np.testing.assert_array_equal(X, before)
    assert rm.get_params()["handle_unknown"] == handle_unknown
    assert clone(rm).handle_unknown == handle_unknown
    out = Pipeline([("codes", RankMapper(handle_unknown=handle_unknown))]).fit(letters).transform(X)
    np.testing.assert_array_equal(out, [[0, 0], [0, 1], [2, 2]])


def test_numeric_columns_take_the_same_road_for_unknown_values():
    rm = RankMapper(handle_unknown="ignore").fit(np.array([[1.0, 10], [2.0, 20]]))
    np.testing.assert_array_equal(rm.transform(np.array([[2.0, 30], [5.0, 10]])), [[1, 0], [0, 0]])
    assert list(RankMapper._parameter_constraints) == list(OrdinalEncoder._parameter_constraints)


def test_missing_values_fit_and_are_refused_by_transform_validation():
    X = np.array([["a", 1.0], ["b", np.nan]], dtype=object)
    rm = RankMapper().fit(X)
    assert np.isnan(rm.categories_[1][-1])
    with pytest.raises(ValueError, match="Input contains NaN"):
        rm.transform(X)
    np.testing.assert_array_equal(rm.transform(X[:1]), [[0, 0]])


def test_constructor_state():
    rm = RankMapper("auto", np.int64, "error")
    assert vars(rm) == {"categories": "auto", "dtype": np.int64, "handle_unknown": "error",
                        "unknown_value": None, "encoded_missing_value": pytest.approx(np.nan, nan_ok=True)}


# ---------------------------------------------------------------- estimator protocol


def test_signature_and_no_docstrings():
    sig = inspect.signature(RankMapper.__init__)
    assert list(sig.parameters) == ["self", "categories", "dtype", "handle_unknown"]
    assert RankMapper.__init__.__defaults__[1] is np.float64
    assert RankMapper.__init__.__defaults__ == ("auto", np.float64, "error")
    assert RankMapper.__bases__ == (OrdinalEncoder,)
    assert RankMapper.__doc__ is None
    own = [n for n in vars(RankMapper) if callable(vars(RankMapper)[n])]
    assert own == ["__init__", "fit", "_transform"]
    for fn in (RankMapper.fit, RankMapper._transform, _fast_encode, _fast_encode_python,
               _original_encode_check_unknown, _original_encode_numpy):
        assert fn.__doc__ is None
    assert list(inspect.signature(RankMapper._transform).parameters)[:4] == [
        "self", "X", "handle_unknown", "force_all_finite"]


def test_params_clone_pickle_repr_pipeline(letters):
    rm = RankMapper(dtype=np.int32)
    assert rm.get_params() == {"categories": "auto", "dtype": np.int32, "handle_unknown": "error"}
    assert repr(rm) == "RankMapper(dtype=<class 'numpy.int32'>)"
    assert rm.set_params(categories=[["a", "b", "c"], ["x", "y", "z"]]) is rm
    assert clone(rm).get_params() == rm.get_params()
    rm.fit(letters)
    copy = pickle.loads(pickle.dumps(rm))
    assert copy.ordinalEncodingTables_ == rm.ordinalEncodingTables_
    np.testing.assert_array_equal(copy.transform(letters), rm.transform(letters))
    pipe = Pipeline([("codes", RankMapper()), ("scale", StandardScaler())]).fit(letters)
    assert pipe.transform(letters).shape == (4, 2)


def test_module_namespace():
    assert rankmapper.OrdinalEncoder is OrdinalEncoder
    assert rankmapper.np is np


def test_module_does_not_load_without_the_library_encoder():
    code = textwrap.dedent("""
        import sklearn.preprocessing
        del sklearn.preprocessing.OrdinalEncoder
        try:
            import vexlo_libs.sklearn.rankmapper
        except ImportError as e:
            print(e.name, str(e).startswith("cannot import name 'OrdinalEncoder' from 'sklearn.preprocessing'"))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.stdout.split() == ["sklearn.preprocessing", "True"], done.stderr


# ---------------------------------------------------------------- module functions


def test_function_signatures():
    def shape(fn):
        return [(p.name, p.default) for p in inspect.signature(fn).parameters.values()]

    empty = inspect.Parameter.empty
    assert shape(_original_encode_check_unknown) == [("values", empty), ("uniques", empty), ("return_mask", False)]
    assert shape(_original_encode_numpy) == [("values", empty), ("uniques", None), ("encode", False),
                                             ("check_unknown", True)]
    assert shape(_fast_encode_python) == [("values", empty), ("uniques", None), ("encode", False), ("table", None)]
    assert shape(_fast_encode) == [("values", empty), ("uniques", None), ("encode", False), ("check_unknown", True),
                                   ("table", None)]


@pytest.mark.parametrize("check_unknown", [True, False])
@pytest.mark.parametrize("unseen", ["z", np.str_("z")])
def test_fast_encode_unseen_object_value(check_unknown, unseen):
    uniques = obj("a", "b")
    with pytest.raises(ValueError, match=r"^y contains previously unseen labels: 'z'$"):
        _fast_encode(obj("a", unseen, "y"), uniques, encode=True, check_unknown=check_unknown)


def test_original_encode_numpy_unseen_values():
    uniques = np.array([1, 3, 5])
    codes = _original_encode_numpy(np.array([3, 4, 9]), uniques, encode=True, check_unknown=False)[1]
    np.testing.assert_array_equal(codes, [1, 2, 3])  # insertion points
    with pytest.raises(ValueError, match=r"^y contains previously unseen labels: \[4, 9\]$"):
        _original_encode_numpy(np.array([3, 4, 9]), uniques, encode=True)


def test_original_encode_numpy_without_uniques():
    values = np.array([3, 1, 3])
    np.testing.assert_array_equal(_original_encode_numpy(values), [1, 3])
    uniques, inverse = _original_encode_numpy(values, encode=True)
    np.testing.assert_array_equal(uniques, [1, 3])
    np.testing.assert_array_equal(inverse, [1, 0, 1])
    assert _original_encode_numpy(values, uniques) is uniques


def test_fast_encode_python_tables_and_uniques():
    values = obj("b", "a", "b")
    uniques, codes = _fast_encode_python(values, encode=True)
    assert uniques.dtype == object and list(uniques) == ["a", "b"]
    np.testing.assert_array_equal(codes, [1, 0, 1])
    assert codes.dtype == np.int64
    # an empty table is rebuilt from uniques (a later equal value wins)
    _, codes = _fast_encode_python(values, obj("b", "a", "b"), True, table={})
    np.testing.assert_array_equal(codes, [2, 1, 2])
    # a given table is used as it is
    _, codes = _fast_encode_python(values, uniques, True, table={"a": 7, "b": 9})
    np.testing.assert_array_equal(codes, [9, 7, 9])
    assert _fast_encode_python(values, uniques) is uniques
    assert _fast_encode_python(obj(), encode=True)[1].shape == (0,)


@pytest.mark.parametrize("values, uniques", [
    (obj("a", 1), None),  # texts and numbers cannot be sorted together
    (obj("a", ["a"]), obj("a")),  # a cell that cannot be hashed
])
def test_fast_encode_type_errors_are_reworded(values, uniques):
    with pytest.raises(TypeError, match="^argument must be a string or number$"):
        _fast_encode(values, uniques, encode=True)


def test_fast_encode_numeric_path_ignores_table():
    codes = _fast_encode(np.array([2.0, 1.0]), np.array([1.0, 2.0]), True, table={1.0: 5})[1]
    np.testing.assert_array_equal(codes, [1, 0])


@pytest.mark.parametrize("values, uniques, diff, mask", [
    (obj("a", "b"), obj("a", "b", "c"), [], [True, True]),
    (obj("a", "q", "q", None), obj("a", None), ["q"], [True, False, False, True]),
    (np.array([1, 7, 3, 7]), np.array([1, 3]), [7], [True, False, True, False]),
    (np.array(["a", "q"]), np.array(["a"]), ["q"], [True, False]),
    (np.array([], dtype=float), np.array([1.0]), [], []),
])
def test_check_unknown(values, uniques, diff, mask):
    got_diff, got_mask = _original_encode_check_unknown(values, uniques, return_mask=True)
    assert got_diff == diff
    assert got_mask.dtype == np.bool_
    np.testing.assert_array_equal(got_mask, np.array(mask, dtype=bool))
    assert _original_encode_check_unknown(values, uniques) == diff


@pytest.mark.parametrize("call", [
    lambda: _fast_encode([1, 2]),
    lambda: _original_encode_check_unknown(np.zeros((2, 2), dtype=object), obj(1)),
    lambda: _fast_encode_python(np.zeros((2, 2), dtype=object), encode=True),
    lambda: _original_encode_check_unknown(obj(1), 5),
])
def test_bad_arguments_raise(call):
    with pytest.raises((TypeError, AttributeError, ValueError)):
        call()


# ---------------------------------------------------------------- properties


def plain_check_unknown(values, uniques, return_mask=False):
    uniques_set = set(uniques)
    diff = list(set(values) - uniques_set)
    if not return_mask:
        return diff
    if not diff:
        return diff, np.ones(len(values), dtype=bool)
    return diff, np.array([v in uniques_set for v in values])


def plain_fast_encode_python(values, uniques=None, encode=False, table=None):
    if uniques is None:
        uniques = np.array(sorted(set(values)), dtype=values.dtype)
    if not encode:
        return uniques
    if not table:
        table = {u: k for k, u in enumerate(uniques)}
    try:
        return uniques, np.array([table[v] for v in values])
    except KeyError as e:
        raise ValueError("y contains previously unseen labels: %s" % str(e))


hashable_cells = st.one_of(
    st.none(),
    st.just(float("nan")),
    st.builds(float, st.just("nan")),  # a NaN object of its own
    st.text(max_size=3),
    st.text(alphabet="éü日本ß", min_size=50, max_size=300),
    st.binary(max_size=3),
    st.booleans(),
    st.integers(-3, 3),
    st.floats(-2, 2, allow_nan=False),
    st.integers(-3, 3).map(np.int64),
    st.floats(-2, 2, allow_nan=False).map(np.float64),
    st.sampled_from(["a", "b", "c"]).map(np.str_),
)
cells = st.one_of(hashable_cells, st.lists(st.integers(0, 2), max_size=2))


def outcome_with_message(fn, *args, **kwargs):
    try:
        return "ok", fn(*args, **kwargs)
    except Exception as e:  # the exception type is what both readings must share
        return type(e), str(e)


@settings(max_examples=80, deadline=None)
@given(st.lists(cells, max_size=8), st.lists(hashable_cells, max_size=5), st.booleans())
def test_check_unknown_agrees_with_plain_python(values, uniques, return_mask):
    values, uniques = obj(*values), obj(*uniques)
    got = outcome_with_message(_original_encode_check_unknown, values, uniques, return_mask)
    expected = outcome_with_message(plain_check_unknown, values, uniques, return_mask)
    assert got[0] == expected[0]
    if got[0] != "ok":
        return
    got_diff, expected_diff = (got[1][0], expected[1][0]) if return_mask else (got[1], expected[1])
    assert sorted(map(id, got_diff)) == sorted(map(id, expected_diff))
    if return_mask:
        np.testing.assert_array_equal(got[1][1], expected[1][1])


@settings(max_examples=80, deadline=None)
@given(st.lists(cells, max_size=8), st.one_of(st.none(), st.lists(hashable_cells, max_size=5)), st.booleans())
def test_fast_encode_python_agrees_with_plain_python(values, uniques, use_table):
    values = obj(*values)
    uniques = None if uniques is None else obj(*uniques)
    table = None
    if use_table and uniques is not None:
        table = outcome_with_message(lambda: {u: k for k, u in enumerate(uniques)})[1]
        if not isinstance(table, dict):
            table = None
    got = outcome_with_message(_fast_encode_python, values, uniques, True, table)
    expected = outcome_with_message(plain_fast_encode_python, values, uniques, True, table)
    assert got[0] == expected[0]
    if got[0] == "ok":
        assert [id(u) for u in got[1][0]] == [id(u) for u in expected[1][0]]
        np.testing.assert_array_equal(got[1][1], expected[1][1])
        assert got[1][1].dtype == expected[1][1].dtype
    elif got[0] is ValueError:
        assert got[1].startswith("y contains previously unseen labels: ")


frame_cells = st.sampled_from(["a", "b", "é", "日本", "x" * 300, "", 1, 2, True, None, 1.5, float("nan"), b"a",
                               np.int64(1), np.float64(1.5), np.str_("a"), np.bool_(True), [1]])


def holds_nan(X):
    return any(isinstance(v, float) and v != v for v in X.ravel())


@settings(max_examples=60, deadline=None)
@given(st.integers(0, 6), st.integers(1, 3), st.data())
def test_transform_agrees_with_ordinal_encoder(rows, cols, data):
    def frame():
        out = np.empty((rows, cols), dtype=object)
        for r in range(rows):
            for c in range(cols):
                out[r, c] = data.draw(frame_cells)
        return out

    X_fit, X_new = frame(), frame()
    fitted = outcome_with_message(RankMapper().fit, X_fit)
    library_fitted = outcome_with_message(OrdinalEncoder().fit, X_fit)
    assert fitted[0] == library_fitted[0]
    if fitted[0] != "ok":
        return
    ours, theirs = fitted[1], library_fitted[1]
    for X in (X_fit, X_new):
        got, expected = outcome_with_message(ours.transform, X), outcome_with_message(theirs.transform, X)
        if holds_nan(X):
            # the transform step validates X with the library's defaults
            assert got == (ValueError, "Input contains NaN")
            continue
        assert got[0] == expected[0]
        if got[0] == "ok":
            np.testing.assert_array_equal(got[1], expected[1])
        ours.handle_unknown = "use_encoded_value"
        got = outcome_with_message(ours._transform, X)
        expected = outcome_with_message(theirs._transform, X, handle_unknown="use_encoded_value")
        ours.handle_unknown = "error"
        assert got[0] == expected[0]
        if got[0] == "ok":
            np.testing.assert_array_equal(got[1][0], expected[1][0])
            np.testing.assert_array_equal(got[1][1], expected[1][1])


# ---------------------------------------------------------------- numeric columns


class Sub(np.ndarray):
    """An ndarray subclass: numpy's functions may answer it their own way, so
    its columns take the road that calls them."""


def nan_with_payload(bits):
    return float(np.array([bits], dtype=np.uint64).view(np.float64)[0])


FLOAT_CELLS = [0.0, -0.0, 1.5, -2.0, 1e300, 5e-324, -5e-324, 2.2250738585072014e-308, float("inf"),
               float("-inf"), float("nan"), nan_with_payload(0x7FF8000000000123), nan_with_payload(0xFFF0000000000001)]
NUMERIC_POOLS = {
    "float64": FLOAT_CELLS,
    "float32": FLOAT_CELLS,
    "int64": [-(2 ** 63), -1, 0, 1, 7, 2 ** 53 + 1, 2 ** 63 - 1],
    "int32": [-(2 ** 31), -1, 0, 1, 7],
    "uint64": [0, 1, 7, 2 ** 63, 2 ** 64 - 1],
    "uint8": [0, 1, 7, 255],
    "bool": [False, True],
}


def numeric_array(values, dtype):
    with np.errstate(over="ignore", invalid="ignore"):
        return np.array(values, dtype=object).astype(dtype)


def transform_step(columns, categories, handle_unknown, tables):
    """RankMapper's transform step on columns as the library's validation hands them over."""
    rm = RankMapper()
    rm.handle_unknown = handle_unknown
    rm.categories_ = categories
    rm.ordinalEncodingTables_ = tables
    rm._check_X = lambda X, ensure_all_finite=True: (columns, len(columns[0]), len(columns))
    with np.errstate(all="ignore"):  # unknown cells replaced by a NaN category in an int column
        return outcome_with_message(rm._transform, None)


@settings(max_examples=150, deadline=None)
@given(st.data())
def test_numeric_columns_agree_with_the_general_road(data):
    rows = data.draw(st.integers(0, 12))
    columns, categories = [], []
    for _ in range(data.draw(st.integers(1, 3))):
        kind = data.draw(st.sampled_from(list(NUMERIC_POOLS)))
        # mostly categories of the column's own type, as fit leaves them
        cats_kind = data.draw(st.sampled_from([kind, kind, kind, *NUMERIC_POOLS]))
        cats = numeric_array(data.draw(st.lists(st.sampled_from(NUMERIC_POOLS[cats_kind]), min_size=1, max_size=6)),
                             cats_kind)
        if data.draw(st.booleans()):
            cats = np.unique(cats)  # else as a user may set them: any order, repeats
        pool = NUMERIC_POOLS[kind] + (list(cats) if kind == cats_kind else [])
        columns.append(numeric_array(data.draw(st.lists(st.sampled_from(pool), min_size=rows, max_size=rows)), kind))
        categories.append(cats)
    handle_unknown = data.draw(st.sampled_from(["error", "use_encoded_value"]))
    tables = data.draw(st.sampled_from([None, "fitted"]))
    if tables == "fitted":
        tables = {i: {} for i in range(len(columns))}
    got = transform_step(columns, categories, handle_unknown, tables)
    expected = transform_step([c.view(Sub) for c in columns], categories, handle_unknown, tables)
    assert got[0] == expected[0]
    if got[0] == "ok":
        np.testing.assert_array_equal(got[1][0], expected[1][0])
        np.testing.assert_array_equal(got[1][1], expected[1][1])
        assert got[1][0].dtype == np.int64
    else:
        assert got[1] == expected[1]


NUMERIC_CASES = {
    "float64": (np.array([[0.5], [2.0], [-1.0], [0.5]]), None),
    "float32 data, float64 categories": (np.array([[0.5], [2.0]], dtype=np.float32), np.array([-1.0, 0.5, 2.0])),
    "ints": (np.array([[3], [-(2 ** 62)], [3]]), None),
    "int32 data, int64 categories": (np.array([[3], [1]], dtype=np.int32), np.array([1, 3, 9])),
    "uint64 beyond int64": (np.array([[2 ** 64 - 1], [0]], dtype=np.uint64), None),
    "bools": (np.array([[True], [False], [True]]), None),
    "-0.0 meets 0.0": (np.array([[-0.0], [0.0], [1.0]]), np.array([0.0, 1.0])),
    "subnormals and infinities categories": (np.array([[5e-324], [1.0]]), np.array([-np.inf, 5e-324, 1.0, np.nan])),
    "strided column of a wide frame": (np.arange(40.0).reshape(8, 5)[:, ::2] % 3, None),
}


@pytest.mark.parametrize("X, cats", NUMERIC_CASES.values(), ids=NUMERIC_CASES.keys())
def test_numeric_codes_match_ordinal_encoder(X, cats):
    params = {} if cats is None else {"categories": [cats] * X.shape[1]}
    ours, theirs = RankMapper(**params).fit(X), OrdinalEncoder(**params).fit(X)
    np.testing.assert_array_equal(ours.transform(X), theirs.transform(X))


@pytest.mark.parametrize("handle_unknown", ["error", "use_encoded_value"])
def test_numeric_unknowns_and_edited_categories(handle_unknown):
    fitted = np.array([[1.0, 10], [2.0, 20], [3.0, 30]])
    X = np.array([[2.0, 20], [7.0, 10], [np.nextafter(3.0, 4.0), 30]])
    rm = RankMapper().fit(fitted)
    rm.handle_unknown = handle_unknown
    if handle_unknown == "error":
        with pytest.raises(ValueError, match=r"^Found unknown categories \[3.0000000000000004, 7.0\] in column 0"):
            rm._transform(X)
    else:
        X_int, X_mask = rm._transform(X)
        np.testing.assert_array_equal(X_int, [[1, 1], [0, 0], [0, 2]])
        np.testing.assert_array_equal(X_mask, [[True, True], [False, True], [False, True]])
    # categories edited out of order: codes are the binary search's, as before
    rm.categories_[1] = np.array([30.0, 10.0, 20.0])
    rm.handle_unknown = "use_encoded_value"
    np.testing.assert_array_equal(rm._transform(X)[0][:, 1], np.searchsorted(rm.categories_[1], X[:, 1]))
