"""splitkit: the training/holdout split with its retries and fallbacks (scikit-learn's
own refusals drive them), the fairness-aware path through the outside splitter, and
the target-row indicators, filters and splitters."""
import inspect
import sys

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from sklearn.model_selection import train_test_split

from mivo.lib.bralix import util as fair_util
from helpers import obj
from vexlo_libs.utils import splitkit as S

nan = np.nan
TOO_MANY_CLASSES = (
    "The number of classes is greater than the number of rows reserved as holdout data. To resolve this, "
    "either increase the proportion of the holdout data, or increase the size of the data set."
)
IMBALANCED = "Label distribution is too imbalanced to generate a holdout set"


@pytest.fixture
def data():
    x = np.arange(60).reshape(30, 2)
    y = np.array([0, 1, 2] * 10)
    return x, y


@pytest.fixture
def calls(monkeypatch):
    """Records the test_size and stratify of every split the module makes."""
    seen = []

    def spy(*arrays, **kwargs):
        seen.append((kwargs["test_size"], kwargs.get("stratify", "absent")))
        return train_test_split(*arrays, **kwargs)

    monkeypatch.setattr(S, "train_test_split", spy)
    return seen


def expected_split(x, y, test_size, stratify=None, random_state=33):
    return train_test_split(x, y, range(len(x)), test_size=test_size, random_state=random_state,
                            stratify=stratify, shuffle=True)


def assert_same_parts(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if isinstance(e, list):
            assert g == e
        else:
            np.testing.assert_array_equal(g, e)


# ---------------------------------------------------------------- module surface

def test_module_surface():
    assert S.__all__ == ["make_holdout_split", "numpy_remove_missing_target_rows"]
    params = inspect.signature(S.make_holdout_split).parameters
    assert list(params) == ["x", "y", "learning_type", "test_size", "random_state", "fairness_info",
                            "return_only_holdout"]
    assert all(p.kind is p.KEYWORD_ONLY for p in params.values())
    assert S.make_holdout_split.__kwdefaults__ == {"random_state": 33, "fairness_info": None,
                                                   "return_only_holdout": True}
    assert str(inspect.signature(S.filter_list)) == "(full_list: list, exclude_list: list) -> list"
    assert list(inspect.signature(S.numpy_split_on_target_values).parameters) == [
        "y", "X", "ref_values", "return_indices"]


# ---------------------------------------------------------------- make_holdout_split

@pytest.mark.parametrize("learning_type, stratified", [
    ("classification", True), ("binary", True), ("multiclass", True),
    ("regression", False), (None, False), ("Classification", False),
])
@pytest.mark.parametrize("random_state", [33, 7])
def test_split_equals_scikit_learn(data, learning_type, stratified, random_state):
    x, y = data
    expected = expected_split(x, y, 0.2, stratify=y if stratified else None, random_state=random_state)
    got = S.make_holdout_split(x=x, y=y, learning_type=learning_type, test_size=0.2, random_state=random_state,
                               return_only_holdout=False)
    assert_same_parts(got, expected)
    train, holdout = got[4], got[5]
    assert sorted(train + holdout) == list(range(len(x)))
    np.testing.assert_array_equal(got[1], x[holdout])
    holdout_only = S.make_holdout_split(x=x, y=y, learning_type=learning_type, test_size=0.2,
                                        random_state=random_state)
    assert_same_parts(holdout_only, (expected[1], expected[3], expected[5]))


@pytest.mark.parametrize("flag", [False, 0, None, ""])
def test_falsy_return_only_holdout_gives_six_parts(data, flag):
    x, y = data
    got = S.make_holdout_split(x=x, y=y, learning_type="binary", test_size=0.2, return_only_holdout=flag)
    assert len(got) == 6


def test_frames_stay_frames(data):
    x, y = data
    frame, series = pd.DataFrame(x, columns=["a", "b"]), pd.Series(y)
    x_holdout, y_holdout, positions = S.make_holdout_split(x=frame, y=series, learning_type="multiclass",
                                                           test_size=0.2)
    assert isinstance(x_holdout, pd.DataFrame) and isinstance(y_holdout, pd.Series)
    assert list(x_holdout.index) == positions


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(learning_type=np.str_("classification")), TypeError, "learning_type"),
    (dict(learning_type=5), TypeError, "must be str, not int"),
    (dict(test_size=None), TypeError, "must be real number, not NoneType"),
    (dict(test_size=[0.2]), TypeError, "must be real number, not list"),
    (dict(test_size="0.2"), TypeError, "must be real number, not str"),
    (dict(test_size="abc"), TypeError, "must be real number, not str"),
    (dict(test_size="0.2", learning_type=5), TypeError, "must be real number, not str"),  # test_size first
])
def test_type_rules_on_entry(data, calls, kwargs, error, text):
    x, y = data
    args = dict(x=x, y=y, learning_type="binary", test_size=0.2) | kwargs
    with pytest.raises(error) as info:
        S.make_holdout_split(**args)
    assert text in str(info.value)
    assert calls == []  # refused before any split


def test_a_string_subclass_is_refused_with_its_type_named(data):
    x, y = data
    with pytest.raises(TypeError, match=r"argument 'learning_type' must be str, not str_"):
        S.make_holdout_split(x=x, y=y, learning_type=np.str_("classification"), test_size=0.2)


def test_wrong_argument_use(data):
    x, y = data
    with pytest.raises(TypeError):
        S.make_holdout_split(x, y, "binary", 0.2)
    with pytest.raises(TypeError):
        S.make_holdout_split(x=x, y=y, learning_type="binary")
    with pytest.raises(TypeError):
        S.make_holdout_split(x=x, y=y, learning_type="binary", test_size=0.2, stratify=True)


def test_integer_test_size_is_a_share(data, calls):
    x, y = data
    with pytest.raises(ValueError, match="test_size"):
        S.make_holdout_split(x=x, y=y, learning_type="regression", test_size=1)
    assert calls == [(1.0, "absent")] and isinstance(calls[0][0], float)


def test_every_split_gets_a_fresh_range_of_rows(data, monkeypatch):
    x, y = data
    seen = []

    def spy(*arrays, **kwargs):
        seen.append(arrays[2])
        return train_test_split(*arrays, **kwargs)

    monkeypatch.setattr(S, "train_test_split", spy)
    with pytest.raises(ValueError, match=IMBALANCED):
        S.make_holdout_split(x=x, y=np.zeros(30), learning_type="binary", test_size=0.1)
    assert all(r == range(30) for r in seen) and len({id(r) for r in seen}) == len(seen) == 4


# The retry paths, each driven by the message scikit-learn itself raises.

def test_a_single_member_class_falls_back_to_an_unstratified_split(calls):
    x = np.arange(40).reshape(20, 2)
    y = np.array([0, 1] * 9 + [0, 2])  # class 2 has one row
    with pytest.raises(ValueError, match="The least populated class"):
        train_test_split(x, y, test_size=0.25, stratify=y)
    got = S.make_holdout_split(x=x, y=y, learning_type="multiclass", test_size=0.25, return_only_holdout=False)
    assert_same_parts(got, expected_split(x, y, 0.25))
    assert [s for _, s in calls] == [y, None]


def test_more_classes_than_holdout_rows_is_explained_and_chained():
    x = np.arange(20).reshape(10, 2)
    y = np.array([0, 1, 2, 3, 4] * 2)
    with pytest.raises(ValueError) as info:
        S.make_holdout_split(x=x, y=y, learning_type="classification", test_size=0.1)
    assert str(info.value) == TOO_MANY_CLASSES
    cause = info.value.__cause__
    assert isinstance(cause, ValueError)
    assert str(cause) == "The test_size = 1 should be greater or equal to the number of classes = 5"


@pytest.mark.parametrize("y, test_size, message", [
    # the training side is too small: same words, but not about test_size
    (np.array([0, 1, 2, 3, 4] * 2), 0.8, "The train_size = 2 should be greater or equal to the number of classes = 5"),
    (np.array([0.0, 1.0] * 4 + [nan, 1.0]), 0.2, "Input y contains NaN."),
])
def test_other_refusals_reach_the_caller_unchanged(y, test_size, message):
    x = np.arange(2 * len(y)).reshape(len(y), 2)
    with pytest.raises(ValueError) as info:
        S.make_holdout_split(x=x, y=y, learning_type="binary", test_size=test_size)
    assert str(info.value) == message


def test_errors_other_than_value_errors_pass_untouched():
    x = np.arange(20).reshape(10, 2)
    y = obj(*["a", None] * 5)
    with pytest.raises(TypeError, match="'<' not supported"):
        S.make_holdout_split(x=x, y=y, learning_type="binary", test_size=0.2)
    with pytest.raises(TypeError, match="len()"):
        S.make_holdout_split(x=5, y=y, learning_type="binary", test_size=0.2)


@pytest.mark.parametrize("test_size, shares", [
    (0.1, [0.1, 0.2, 0.4, 0.8]),
    (0.3, [0.3, 0.6]),
    (0.5, [0.5]),
    (0.7, [0.7]),
])
def test_a_single_valued_target_doubles_the_share_then_gives_up(data, calls, test_size, shares):
    x, _ = data
    with pytest.raises(ValueError) as info:
        S.make_holdout_split(x=x, y=np.ones(30), learning_type="binary", test_size=test_size)
    assert str(info.value) == IMBALANCED and info.value.__cause__ is None
    assert [share for share, _ in calls] == pytest.approx(shares)


def test_doubling_stops_at_the_first_share_whose_parts_both_see_two_labels(calls):
    x = np.arange(80).reshape(40, 2)
    y = np.array([1] * 36 + [0] * 4)
    got = S.make_holdout_split(x=x, y=y, learning_type="binary", test_size=0.05, return_only_holdout=False)
    shares = [share for share, _ in calls]
    assert shares == [0.05, 0.1, 0.2] and len(set(got[3])) == 2
    assert_same_parts(got, expected_split(x, y, 0.2, stratify=y))


def test_the_label_check_follows_the_fallback_split(calls):
    # One class of one row forces the fallback at every attempt; the fallback's holdout
    # part is single-valued at the small shares, so the share doubles.
    x = np.arange(40).reshape(20, 2)
    y = np.array([0] * 17 + [1, 1, 2])
    got = S.make_holdout_split(x=x, y=y, learning_type="multiclass", test_size=0.05, return_only_holdout=False)
    strat = [s is not None for _, s in calls]
    assert len(calls) > 2 and strat == [True, False] * (len(calls) // 2)
    final_share = calls[-1][0]
    assert_same_parts(got, expected_split(x, y, final_share))
    assert len(set(got[2])) > 1 and len(set(got[3])) > 1


def test_other_learning_types_make_no_label_check(data, calls):
    x, _ = data
    y = np.array([5.0] * 30)
    x_holdout, y_holdout, _ = S.make_holdout_split(x=x, y=y, learning_type="regression", test_size=0.1,
                                                   fairness_info={})
    assert len(calls) == 1 and calls[0][1] == "absent" and set(y_holdout) == {5.0}


# ---------------------------------------------------------------- fairness path

@pytest.fixture
def people():
    rng = np.random.RandomState(0)
    ages = rng.randint(18, 70, size=80)
    frame = pd.DataFrame({"age": ages, "sex": rng.choice(["f", "m"], size=80), "score": rng.rand(80)})
    y = np.where(rng.rand(80) < 0.5, "good", "bad")
    info = {"favorable_labels": ["good"],
            "protected_attributes": [{"feature": "sex", "reference_group": ["m"]},
                                     {"feature": "age", "reference_group": [[20, 40]]}]}
    return frame, y, info


def test_fairness_info_goes_to_the_outside_splitter(people):
    frame, y, info = people
    got = S.make_holdout_split(x=frame, y=y, learning_type="binary", test_size=0.25, fairness_info=info,
                               return_only_holdout=False)
    direct = fair_util.fair_stratified_train_test_split(
        frame, y, range(80), favorable_labels=["good"], protected_attributes=info["protected_attributes"],
        test_size=0.25, random_state=33)
    for g, e in zip(got, direct):
        np.testing.assert_array_equal(np.asarray(g), np.asarray(e))
    # The holdout part keeps each group's share of favourable outcomes.
    holdout = frame.iloc[got[5]]
    favourable = pd.Series(got[3] == "good", index=holdout.index)
    for sex in ("f", "m"):
        share_all = (y[frame["sex"] == sex] == "good").mean()
        assert favourable[holdout["sex"] == sex].mean() == pytest.approx(share_all, abs=0.2)


def test_the_outside_splitter_receives_the_documented_call(people, monkeypatch):
    frame, y, info = people
    seen = []

    def fake(*arrays, **kwargs):
        seen.append((arrays, kwargs))
        return real(*arrays, **kwargs)

    real = fair_util.fair_stratified_train_test_split
    monkeypatch.setattr(fair_util, "fair_stratified_train_test_split", fake)
    S.make_holdout_split(x=frame, y=y, learning_type="classification", test_size=0.25, fairness_info=info,
                         random_state=5)
    (arrays, kwargs), = seen
    assert arrays[0] is frame and arrays[1] is y and arrays[2] == range(80)
    assert list(kwargs) == ["favorable_labels", "protected_attributes", "test_size", "random_state"]
    assert kwargs["favorable_labels"] is info["favorable_labels"] and kwargs["random_state"] == 5
    assert kwargs["protected_attributes"] is info["protected_attributes"]


def test_a_stratum_of_one_row_falls_back_to_the_plain_split(people, calls):
    frame, y, info = people
    frame = frame.copy()
    frame["age"] = 50
    frame.loc[7, "age"] = 30  # the only row in the age reference group: a stratum of one
    x_holdout, y_holdout, positions = S.make_holdout_split(x=frame, y=y, learning_type="binary", test_size=0.25,
                                                           fairness_info=info)
    expected = expected_split(frame, y, 0.25)
    assert positions == expected[5]
    assert calls == [(0.25, None)]  # only the fallback went through scikit-learn here


def test_fairness_errors_reach_the_caller(people, monkeypatch):
    frame, y, info = people
    with pytest.raises(KeyError, match="favorable_labels"):
        S.make_holdout_split(x=frame, y=y, learning_type="binary", test_size=0.25, fairness_info={})
    with pytest.raises(KeyError, match="protected_attributes"):
        S.make_holdout_split(x=frame, y=y, learning_type="binary", test_size=0.25,
                             fairness_info={"favorable_labels": ["good"]})
    monkeypatch.setattr(fair_util, "fair_stratified_train_test_split", lambda *a, **k: (1, 2, 3, 4, 5))
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 6, got 5\)"):
        S.make_holdout_split(x=frame, y=y, learning_type="binary", test_size=0.25, fairness_info=info)


def test_the_splitter_is_imported_only_when_needed(people, data, monkeypatch):
    frame, y, info = people
    monkeypatch.setitem(sys.modules, "mivo.lib.bralix.util", None)
    with pytest.raises(ImportError):
        S.make_holdout_split(x=frame, y=y, learning_type="binary", test_size=0.25, fairness_info=info)
    x, y3 = data
    assert len(S.make_holdout_split(x=x, y=y3, learning_type="binary", test_size=0.2)) == 3


def test_the_outside_splitter_on_arrays_and_its_own_refusals():
    x = np.column_stack([np.arange(40) % 2, np.arange(40)])
    y = np.array(["good", "bad"] * 20)
    info = {"favorable_labels": ["good"], "protected_attributes": [{"feature": 1, "reference_group": [[0, 19]]}]}
    _, y_holdout, positions = S.make_holdout_split(x=x, y=y, learning_type="binary", test_size=0.2, fairness_info=info)
    assert y_holdout.tolist() == y[positions].tolist()
    assert sum(p < 20 for p in positions) == 4  # half the holdout rows from the reference group
    info["protected_attributes"] = [{"feature": "age", "reference_group": [1]}]
    with pytest.raises(ValueError, match="Protected attribute 'age' is not a column of X"):
        S.make_holdout_split(x=x, y=y, learning_type="binary", test_size=0.2, fairness_info=info)


def test_the_splitters_more_classes_refusal_is_explained_too(people, monkeypatch):
    frame, y, info = people

    def refuse(*arrays, **kwargs):
        raise ValueError("The test_size = 1 should be greater or equal to the number of classes = 4")

    monkeypatch.setattr(fair_util, "fair_stratified_train_test_split", refuse)
    with pytest.raises(ValueError, match="^The number of classes is greater"):
        S.make_holdout_split(x=frame, y=y, learning_type="binary", test_size=0.25, fairness_info=info)


# ---------------------------------------------------------------- filter_list

@pytest.mark.parametrize("full, exclude, expected", [
    ([3, 1, 3, 2], [3], [1, 2]),
    ([1, 1, 2], [], [1, 1, 2]),
    ([], [1], []),
    ([0, 5, 10 ** 12, -3], [10 ** 12, -3], [0, 5]),          # wide span: hashed ints
    ([2 ** 70, 1, 2], [2 ** 70], [1, 2]),                    # beyond int64
    ([1.0, True, 1, "1", 2], [1], ["1", 2]),                 # 1 == 1.0 == True
    ([1, 2, 3], [2.0, "x"], [1, 3]),
    (["a", None, nan, "b"], [None, "a"], [nan, "b"]),
    ([(1, 2), frozenset({1})], [(1, 2)], [frozenset({1})]),
], ids=repr)
def test_filter_list(full, exclude, expected):
    got = S.filter_list(full, exclude)
    assert got == expected or (len(got) == len(expected) and all(
        g is e or g == e for g, e in zip(got, expected)))
    assert got is not full


def test_filter_list_keeps_the_very_elements():
    big = 10 ** 30
    items = [big, object()]
    got = S.filter_list(items, [])
    assert got[0] is big and got[1] is items[1]


@pytest.mark.parametrize("full, exclude, error, text", [
    ((1, 2), [1], TypeError, "argument 'full_list' must be list, not tuple"),
    ([1, 2], {1}, TypeError, "argument 'exclude_list' must be list, not set"),
    (None, [1], TypeError, "'NoneType' object is not iterable"),
    ([1], None, TypeError, "'NoneType' object is not iterable"),
    (None, [[1]], TypeError, "unhashable type: 'list'"),        # the set is made first
    ([[1], 2], [3], TypeError, "unhashable type: 'list'"),
])
def test_filter_list_errors(full, exclude, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        S.filter_list(full, exclude)


def test_filter_list_refuses_a_list_subclass():
    class L(list):
        pass

    with pytest.raises(TypeError, match="must be list, not L"):
        S.filter_list(L([1]), [])


def test_filter_list_survives_elements_that_change_the_list():
    def run(filter_list):
        full = []

        class Shrinker:
            def __hash__(self):
                return 1

            def __eq__(self, other):
                full.clear()
                return False

        class Key:
            def __hash__(self):
                return 1

            def __eq__(self, other):
                return NotImplemented

        full.extend([Shrinker(), Shrinker(), 1, 2])
        return [type(e).__name__ for e in filter_list(full, [Key()])]

    assert run(S.filter_list) == run(plain_filter_list) == ["Shrinker"]


elements = st.one_of(
    st.integers(-5, 5), st.integers(-2 ** 70, 2 ** 70), st.floats(allow_nan=False), st.just(nan),
    st.booleans(), st.none(), st.sampled_from(["", "a", "é", "x" * 300]), st.binary(max_size=2),
    st.builds(np.int64, st.integers(-3, 3)), st.builds(np.float64, st.sampled_from([1.0, 2.5])),
    st.tuples(st.integers(0, 2)), st.lists(st.integers(0, 2), max_size=1),
)


def outcome(f, *args):
    try:
        return f(*args)
    except Exception as e:
        return type(e)


def plain_filter_list(full, exclude):
    s = set(exclude)
    return [e for e in full if e not in s]


@settings(max_examples=150, deadline=None)
@given(full=st.lists(elements, max_size=12), exclude=st.lists(elements, max_size=6))
def test_filter_list_agrees_with_the_plain_rule(full, exclude):
    got, expected = outcome(S.filter_list, full, exclude), outcome(plain_filter_list, full, exclude)
    if isinstance(expected, list):
        assert isinstance(got, list) and len(got) == len(expected)
        assert all(g is e for g, e in zip(got, expected))
    else:
        assert got is expected


@settings(max_examples=60, deadline=None)
@given(full=st.lists(st.integers(-50, 2 ** 40), max_size=40), exclude=st.lists(st.integers(-50, 2 ** 40), max_size=20))
def test_filter_list_int_roads_agree_with_the_plain_rule(full, exclude):
    assert S.filter_list(full, exclude) == plain_filter_list(full, exclude)


# ---------------------------------------------------------------- ref_values_indicator

WORDS = np.array(["one", "two", "three", "four"])


@pytest.mark.parametrize("ref_values", [["two", "one"], {"two", "one"}, ("one", "two")], ids=repr)
@pytest.mark.parametrize("flag, output_type, expected", [
    (False, "list", [0, 1]),
    (False, "int", [1, 1, 0, 0]),
    (False, "bool", [True, True, False, False]),
    (True, "bool", [False, False, True, True]),
    (True, "list", [2, 3]),
    (True, "int", [0, 0, 1, 1]),
    (False, None, [0, 1]),
    (False, "other", [0, 1]),
])
def test_ref_values_indicator(ref_values, flag, output_type, expected):
    got = S.ref_values_indicator(WORDS, ref_values, flag, output_type)
    assert got == expected and type(got) is list
    assert [type(v) for v in got] == [type(v) for v in expected]


@pytest.mark.parametrize("ref_values", [None, [], set(), ()], ids=repr)
@pytest.mark.parametrize("output_type", ["list", "int", "bool"])
def test_no_reference_values_give_an_empty_list(ref_values, output_type):
    assert S.ref_values_indicator(WORDS, ref_values, output_type=output_type) == []


@pytest.mark.parametrize("y", [["one"], ("one",), "one", None], ids=repr)
@pytest.mark.parametrize("ref_values", [None, ["one"]])
def test_ref_values_indicator_refuses_other_targets(y, ref_values):
    with pytest.raises(ValueError) as info:
        S.ref_values_indicator(y, ref_values)
    assert str(info.value) == "y is not of type: pd.DataFrame or np.array. y type: " + str(type(y))


def test_ref_values_indicator_checks_output_type():
    with pytest.raises(TypeError, match="argument 'output_type' must be str, not str_"):
        S.ref_values_indicator(WORDS, ["one"], output_type=np.str_("list"))
    with pytest.raises(TypeError, match="must be str, not int"):
        S.ref_values_indicator(WORDS, None, output_type=1)


def test_ref_values_indicator_on_pandas():
    assert S.ref_values_indicator(pd.Series([3, 1, 2, 3]), [3], output_type="list") == [0, 3]
    frame = pd.DataFrame({"a": [1, 2, 3], "b": [1, 5, 3]})
    assert S.ref_values_indicator(frame, [1, 3], output_type="bool") == [[True, True], [False, False], [True, True]]
    assert S.ref_values_indicator(frame, [1, 3], output_type="list") == [0, 0, 2, 2]
    # one mark per row: the rows where any cell matches
    assert S.ref_values_indicator(frame, [5], output_type="int") == [0, 1, 0]


def test_ref_values_indicator_on_strided_and_numeric_targets():
    y = np.arange(20)[::3]  # 0, 3, ..., 18
    assert S.ref_values_indicator(y, [3, 18, 4], output_type="list") == [1, 6]
    assert S.ref_values_indicator(y, [3.0], output_type="int") == [0, 1, 0, 0, 0, 0, 0]
    assert S.ref_values_indicator(np.array([], dtype=float), [1.0], output_type="list") == []


targets = st.one_of(
    st.none(), st.just(nan), st.booleans(), st.integers(-3, 3), st.floats(allow_nan=False, width=32),
    st.sampled_from(["", "a", "?", "-", "é", "x" * 300]), st.binary(max_size=2),
    st.builds(np.int64, st.integers(-2, 2)), st.builds(np.float64, st.sampled_from([nan, 1.0])),
)


@settings(max_examples=120, deadline=None)
@given(values=st.lists(targets, max_size=12), refs=st.lists(targets, min_size=1, max_size=3),
       flag=st.booleans(), output_type=st.sampled_from(["list", "int", "bool"]))
def test_ref_values_indicator_agrees_with_numpy(values, refs, flag, output_type):
    y = obj(*values)

    def plain(y, refs):
        mask = np.isin(y, list(refs), invert=flag)
        if output_type == "int":
            return [1 if m else 0 for m in mask]
        if output_type == "bool":
            return [bool(m) for m in mask]
        return [i for i, m in enumerate(mask) if m]

    assert outcome(S.ref_values_indicator, y, refs, flag, output_type) == outcome(plain, y, refs)


texts = st.one_of(st.text(alphabet=st.sampled_from(["a", "b", "\u00e9", "\u65e5", "\U0001F600", " ", "n"]), max_size=4),
                  st.just("nan"))


@settings(max_examples=150, deadline=None)
@given(values=st.lists(texts, max_size=14),
       refs=st.lists(st.one_of(texts, st.just(nan), st.integers(-2, 2), st.booleans()), min_size=1, max_size=12),
       as_string_array=st.booleans(), flag=st.booleans(), output_type=st.sampled_from(["list", "int", "bool"]))
def test_ref_values_indicator_on_texts_agrees_with_numpy(values, refs, as_string_array, flag, output_type):
    # Text targets (str cells, or a string array) against few or many reference
    # values; numpy turns a mix of texts and numbers into texts, NaN into "nan".
    y = np.array(values, dtype=str) if as_string_array else obj(*[v + "" for v in values])
    mask = np.isin(y, refs, invert=flag)
    expected = {"int": [int(m) for m in mask], "bool": [bool(m) for m in mask],
                "list": [i for i, m in enumerate(mask) if m]}[output_type]
    assert S.ref_values_indicator(y, refs, flag, output_type) == expected


numbers = st.one_of(st.integers(-3, 300), st.sampled_from([nan, 0.5, -0.0, 2.0 ** 53 + 2, float("inf")]))


@settings(max_examples=150, deadline=None)
@given(values=st.lists(numbers, max_size=14), dtype=st.sampled_from(["int8", "int64", "uint16", "float32", "float64", "bool"]),
       refs=st.lists(st.one_of(numbers, st.booleans()), min_size=1, max_size=12), step=st.sampled_from([1, -2]),
       flag=st.booleans(), output_type=st.sampled_from(["list", "int", "bool"]))
def test_ref_values_indicator_on_numbers_agrees_with_numpy(values, dtype, refs, step, flag, output_type):
    # Numeric targets of several widths (strided too) against integer, float and
    # bool reference values, few or many, NaN and -0.0 included.
    with np.errstate(all="ignore"):
        raw = np.array(values, dtype=float)
        if dtype != "float32" and dtype != "float64":
            raw = np.nan_to_num(raw, nan=1, posinf=2)
        y = raw.astype(dtype)[::step]
    mask = np.isin(y, refs, invert=flag)
    expected = {"int": [int(m) for m in mask], "bool": [bool(m) for m in mask],
                "list": [i for i, m in enumerate(mask) if m]}[output_type]
    assert S.ref_values_indicator(y, refs, flag, output_type) == expected


class AlwaysEqual(str):
    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    __hash__ = str.__hash__


@pytest.mark.parametrize("flag, expected", [(False, [0, 1, 2]), (True, [])])
def test_a_text_cell_with_its_own_equality_is_asked(flag, expected):
    y = obj("one", AlwaysEqual("zzz"), "two")
    assert S.ref_values_indicator(y, ["one", "two"], flag) == expected
    assert expected == np.flatnonzero(np.isin(y, ["one", "two"], invert=flag)).tolist()


# ---------------------------------------------------------------- missing_values_indicator

MISSING = obj("a", "?", nan, "b")


@pytest.mark.parametrize("flag, output_type, expected", [
    (False, "list", [1, 2]),
    (False, "int", np.array([0, 1, 1, 0], dtype=np.int64)),
    (False, "bool", np.array([False, True, True, False])),
    (True, "list", [0, 3]),
    (True, "int", np.array([1, 0, 0, 1], dtype=np.int64)),
    (True, "bool", np.array([True, False, False, True])),
    (False, None, [1, 2]),
])
def test_missing_values_indicator(flag, output_type, expected):
    got = S.missing_values_indicator(MISSING, None, flag, output_type)
    if isinstance(expected, list):
        assert got == expected and type(got) is list
    else:
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("y, markers, expected", [
    (obj("", "-", "x", None), None, [0, 1, 3]),
    (np.array([1.0, nan, 3.0]), None, [1]),
    (np.array(["a", "b"]), None, []),
    (obj("NA", "a", "?"), ["NA"], [0]),
    (obj(-1, 2, -1.0), [-1], [0, 2]),
    (pd.DataFrame({"t": ["a", "?", "b"]}), None, [1]),
    (pd.Series(["a", "?", "b"]), None, [1]),
], ids=repr)
def test_missing_markers(y, markers, expected):
    assert S.missing_values_indicator(y, markers) == expected


def test_missing_values_indicator_without_missing_cells():
    y = np.array(["a", "b", "c"], dtype=object)
    assert S.missing_values_indicator(y) == []
    assert S.missing_values_indicator(y, output_type="int").tolist() == [0, 0, 0]
    assert S.missing_values_indicator(y, output_type="bool").tolist() == [False] * 3


def test_missing_values_indicator_uses_the_module_globals(monkeypatch):
    seen = []

    def fake(X, markers, stop):
        seen.append((markers, stop))
        return np.array([True, False]), [], []

    monkeypatch.setattr(S, "numpy_compute_missing_indicator", fake)
    assert S.missing_values_indicator(np.array([1, 2])) == [0]
    assert seen == [(S.global_missing_values_reference_list, False)]
    monkeypatch.setattr(S, "numpy_compute_missing_indicator", lambda *a: (np.array([True]), []))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        S.missing_values_indicator(np.array([1]))


@settings(max_examples=120, deadline=None)
@given(values=st.lists(targets, max_size=12), flag=st.booleans(),
       output_type=st.sampled_from(["list", "int", "bool"]))
def test_missing_values_indicator_agrees_with_the_marker_mask(values, flag, output_type):
    from vexlo_libs.utils.arraykit import numpy_compute_missing_indicator as compute

    y = obj(*values)

    def plain(y):
        mask = compute(y, S.global_missing_values_reference_list, False)[0]
        mask = ~mask if flag else mask
        if output_type == "list":
            return [i for i, m in enumerate(mask) if m]
        return (mask.astype(np.int64) if output_type == "int" else mask).tolist()

    got = outcome(S.missing_values_indicator, y, None, flag, output_type)
    if isinstance(got, np.ndarray):
        got = got.tolist()
    assert got == outcome(plain, y)


# ---------------------------------------------------------------- numpy_split_on_target_values

@pytest.fixture
def labelled():
    y = np.array(["a", "b", "a", "c", "b"])
    X = np.arange(10).reshape(5, 2)
    return y, X


@pytest.mark.parametrize("ref_values", [None, [], set()], ids=repr)
def test_split_without_reference_values_returns_the_input_itself(labelled, ref_values):
    y, X = labelled
    assert S.numpy_split_on_target_values(y, X, ref_values, True) is X
    assert S.numpy_split_on_target_values(y, None, ref_values, True) is y


def test_split_on_reference_values(labelled):
    y, X = labelled
    y_ref, y_non = S.numpy_split_on_target_values(y, ref_values=["b"])
    assert y_ref.tolist() == ["b", "b"] and y_non.tolist() == ["a", "a", "c"]
    X_ref, y_ref, X_non, y_non, ref, non = S.numpy_split_on_target_values(y, X, {"b", "c"}, True)
    assert (ref, non) == ([1, 3, 4], [0, 2])
    assert X_ref.tolist() == X[[1, 3, 4]].tolist() and X_non.tolist() == X[[0, 2]].tolist()
    assert y_ref.tolist() == ["b", "c", "b"] and y_non.tolist() == ["a", "a"]
    assert len(S.numpy_split_on_target_values(y, X, ["b"])) == 4


def test_split_when_no_row_holds_a_reference_value(labelled):
    y, X = labelled
    got = S.numpy_split_on_target_values(y, None, ["z"], True)
    assert got[0] is None and got[1] is y and got[2:] == ([], [0, 1, 2, 3, 4])
    X_ref, y_ref, X_non, y_non = S.numpy_split_on_target_values(y, X, ["z"])
    assert X_ref is None and y_ref is None and X_non is X and y_non is y


def test_split_with_a_features_frame(labelled):
    y, X = labelled
    frame = pd.DataFrame(X, columns=["p", "q"], index=[10, 11, 12, 13, 14])
    X_ref, _, X_non, _ = S.numpy_split_on_target_values(y, frame, ["c"])
    assert isinstance(X_ref, np.ndarray) and X_ref.tolist() == [[6, 7]]
    assert X_non.tolist() == X[[0, 1, 2, 4]].tolist()
    assert S.numpy_split_on_target_values(y, frame, ["z"])[2] is frame


def test_split_of_a_series_target_takes_rows_by_position():
    y = pd.Series(["a", "b", "a"], index=[2, 0, 1])
    y_ref, y_non = S.numpy_split_on_target_values(y, ref_values=["b"])
    assert y_ref.tolist() == ["b"] and y_non.tolist() == ["a", "a"]


def test_split_errors(labelled):
    y, X = labelled
    with pytest.raises(ValueError, match="truth value"):
        S.numpy_split_on_target_values(y, X, np.array(["a", "b"]))
    with pytest.raises(ValueError, match="y is not of type"):
        S.numpy_split_on_target_values(list(y), X, ["a"])


# ---------------------------------------------------------------- numpy_remove_missing_target_rows

def test_remove_missing_target_rows(labelled):
    _, X = labelled
    y = obj("a", "?", "b", nan, "")
    y_kept, kept, y_missing, missing = S.numpy_remove_missing_target_rows(y)
    assert (kept, missing) == ([0, 2], [1, 3, 4])
    assert y_kept.tolist() == ["a", "b"] and y_missing[0] == "?" and y_missing[2] == ""
    X_kept, y_kept, kept, X_missing, y_missing, missing = S.numpy_remove_missing_target_rows(y, X, ["?"])
    assert (kept, missing) == ([0, 2, 3, 4], [1])
    assert X_kept.tolist() == X[[0, 2, 3, 4]].tolist() and X_missing.tolist() == [[2, 3]]


def test_remove_missing_target_rows_when_none_is_missing(labelled):
    y, X = labelled
    got = S.numpy_remove_missing_target_rows(y)
    assert got[0] is y and got[1:] == ([0, 1, 2, 3, 4], None, [])
    got = S.numpy_remove_missing_target_rows(y, X)
    assert got[0] is X and got[1] is y and got[2:] == ([0, 1, 2, 3, 4], None, None, [])


def test_remove_missing_target_rows_with_a_features_frame():
    y = np.array([1.0, nan, 3.0])
    frame = pd.DataFrame({"p": [1, 2, 3], "q": [4, 5, 6]}, index=[7, 8, 9])
    X_kept, _, kept, X_missing, _, missing = S.numpy_remove_missing_target_rows(y, frame)
    assert X_kept.tolist() == [[1, 4], [3, 6]] and X_missing.tolist() == [[2, 5]]


def test_the_splitters_call_the_module_functions(labelled, monkeypatch):
    y, X = labelled
    seen = []
    real = S.filter_list

    def spy(*args, **kwargs):
        seen.append((args, sorted(kwargs)))
        return real(*args, **kwargs)

    monkeypatch.setattr(S, "filter_list", spy)
    S.numpy_split_on_target_values(y, X, ["a"])
    S.numpy_remove_missing_target_rows(obj("?", "a"))
    assert seen == [((), ["exclude_list", "full_list"]), (([0, 1], [0]), [])]
