"""rowpicker: row samples drawn as the test side of scikit-learn's split, the sample
size checks, the unstratified retry (driven by scikit-learn's own refusals) and the
learning-task variant."""
import inspect

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from helpers import obj
from vexlo_libs.utils import rowpicker as R

nan = np.nan


@pytest.fixture
def data():
    X = np.arange(40).reshape(20, 2)
    y = np.array([0, 1] * 10)
    return X, y


@pytest.fixture
def calls(monkeypatch):
    """Records the stratify and shuffle of every split the module makes."""
    seen = []

    def spy(*arrays, **kwargs):
        seen.append(dict(kwargs))
        return train_test_split(*arrays, **kwargs)

    monkeypatch.setattr(R, "train_test_split", spy)
    return seen


def test_module_surface():
    assert R.__all__ == ["sample", "numpy_sample_rows"]
    assert str(inspect.signature(R.sample)).startswith("(X: ")
    assert [p.default for p in inspect.signature(R.sample).parameters.values()][1:] == [None, None, 33, True, True]
    params = inspect.signature(R.numpy_sample_rows).parameters
    assert list(params) == ["X", "y", "train_sample_rows_test_size", "learning_type", "random_state",
                            "return_sampled_indices"]
    assert params["learning_type"].annotation is str


# ---------------------------------------------------------------- sample

@pytest.mark.parametrize("test_size", [0.25, 5])
@pytest.mark.parametrize("stratify_flag", [True, False])
def test_sample_with_a_target_equals_scikit_learn(data, calls, test_size, stratify_flag):
    X, y = data
    X_s, y_s, positions = R.sample(X, y, test_size, 7, stratify_flag=stratify_flag)
    _, X_e, _, y_e, _, p_e = train_test_split(X, y, np.arange(20), test_size=test_size, random_state=7,
                                              shuffle=True, stratify=y if stratify_flag else None)
    np.testing.assert_array_equal(X_s, X_e)
    np.testing.assert_array_equal(y_s, y_e)
    np.testing.assert_array_equal(positions, p_e)
    np.testing.assert_array_equal(X_s, X[positions])
    assert list(calls[0]) == ["test_size", "random_state", "shuffle", "stratify"]


@pytest.mark.parametrize("shuffle", [True, False])
def test_sample_without_a_target(data, calls, shuffle):
    X, _ = data
    X_s, positions = R.sample(X, test_size=0.2, shuffle=shuffle)
    _, X_e, _, p_e = train_test_split(X, np.arange(20), test_size=0.2, random_state=33, shuffle=shuffle)
    np.testing.assert_array_equal(X_s, X_e)
    np.testing.assert_array_equal(positions, p_e)
    assert calls == [{"test_size": 0.2, "random_state": 33, "shuffle": shuffle}]
    if not shuffle:
        assert positions.tolist() == [16, 17, 18, 19]


@pytest.mark.parametrize("stratify_flag", [True, False])
def test_with_a_target_the_sample_is_always_shuffled(data, stratify_flag):
    X, y = data
    shuffled = R.sample(X, y, 0.2, stratify_flag=stratify_flag)
    unshuffled_asked = R.sample(X, y, 0.2, shuffle=False, stratify_flag=stratify_flag)
    for a, b in zip(shuffled, unshuffled_asked):
        np.testing.assert_array_equal(a, b)


def test_without_a_size_the_inputs_come_back(data, calls):
    X, y = data
    got = R.sample(X, y)
    assert got[0] is X and got[1] is y and got[2].tolist() == list(range(20))
    got = R.sample(X)
    assert len(got) == 2 and got[0] is X and isinstance(got[1], np.ndarray)
    assert calls == []


def test_frames_stay_frames(data):
    X, y = data
    frame, series = pd.DataFrame(X), pd.Series(y, name="t")
    X_s, y_s, positions = R.sample(frame, series, 0.25)
    assert isinstance(X_s, pd.DataFrame) and isinstance(y_s, pd.Series)
    assert list(X_s.index) == positions.tolist()


INT_RANGE = ".It should be between 0 and maximum number of 'X' rows. Its current value is: "


@pytest.mark.parametrize("test_size, message", [
    (0.0, "Parameter 'test_size' is of type: <class 'float'>.It should be between 0 and 1. Its current value is: 0.0"),
    (1.0, "Parameter 'test_size' is of type: <class 'float'>.It should be between 0 and 1. Its current value is: 1.0"),
    (nan, "Parameter 'test_size' is of type: <class 'float'>.It should be between 0 and 1. Its current value is: nan"),
    (np.float64(1.5),
     "Parameter 'test_size' is of type: <class 'numpy.float64'>.It should be between 0 and 1. Its current value is: 1.5"),
    (0, "Parameter 'test_size' is of type: <class 'int'>" + INT_RANGE + "0. Maximum number of rows is: 8"),
    (8, "Parameter 'test_size' is of type: <class 'int'>" + INT_RANGE + "8. Maximum number of rows is: 8"),
    (10, "Parameter 'test_size' is of type: <class 'int'>" + INT_RANGE + "10. Maximum number of rows is: 8"),
    (False, "Parameter 'test_size' is of type: <class 'bool'>" + INT_RANGE + "False. Maximum number of rows is: 8"),
    (np.int64(-1),
     "Parameter 'test_size' is of type: <class 'numpy.int64'>" + INT_RANGE + "-1. Maximum number of rows is: 8"),
], ids=repr)
def test_sample_size_checks(calls, test_size, message):
    X = np.arange(16).reshape(8, 2)
    with pytest.raises(ValueError) as info:
        R.sample(X, np.array([0, 1] * 4), test_size)
    assert str(info.value) == message
    assert calls == []


def test_sizes_inside_the_bounds_and_unchecked_types_reach_the_split():
    X = np.arange(16).reshape(8, 2)
    assert len(R.sample(X, test_size=7)[1]) == 7
    assert len(R.sample(X, test_size=np.int64(1))[1]) == 1
    for size in (np.float32(0.5), np.float32(1.5)):  # not one of our checks: scikit-learn's own
        with pytest.raises(ValueError, match="The 'test_size' parameter of train_test_split"):
            R.sample(X, test_size=size)


def test_x_without_shape():
    with pytest.raises(AttributeError):
        R.sample([[1], [2]])


# The retry paths, each driven by the message scikit-learn itself raises.

@pytest.mark.parametrize("y, words", [
    # scikit-learn 1.6 reads "The least populated class in y has only 1 member"
    (np.array([0, 1] * 9 + [0, 2]), "The least populated class(es)? in y ha(s|ve) only 1 member"),
    (np.array([0.0, 1.0] * 9 + [nan, 1.0]), "Input y contains NaN."),
    (obj(*["a", "b"] * 9 + [nan, "a"]), "Input contains NaN"),
    (np.array([0.0, 1.0] * 9 + [np.inf, 1.0]), "Input y contains infinity"),
], ids=["single member", "float NaN", "object NaN", "infinity"])
def test_a_refused_stratified_sample_is_drawn_unstratified(data, calls, y, words):
    X, _ = data
    with pytest.raises(ValueError, match=words):
        train_test_split(X, y, test_size=0.25, stratify=y)
    X_s, y_s, positions = R.sample(X, y, 0.25)
    _, X_e, _, y_e, _, p_e = train_test_split(X, y, np.arange(20), test_size=0.25, random_state=33, shuffle=True)
    np.testing.assert_array_equal(positions, p_e)
    np.testing.assert_array_equal(X_s, X_e)
    np.testing.assert_array_equal(X_s, X[positions])
    assert [c["stratify"] is None for c in calls] == [False, True]


@pytest.mark.parametrize("y, error, words", [
    (obj(*["a", None] * 10), TypeError, "'<' not supported between instances of 'NoneType' and 'str'"),
    (np.array([0, 1] * 3), ValueError, "Found input variables with inconsistent numbers of samples"),
])
@pytest.mark.parametrize("stratify_flag", [True, False])
def test_other_refusals_reach_the_caller(data, y, error, words, stratify_flag):
    X, _ = data
    if error is TypeError and not stratify_flag:
        return  # unstratified, that target is accepted
    with pytest.raises(error, match=words):
        R.sample(X, y, 0.25, stratify_flag=stratify_flag)


def test_without_stratification_even_a_member_refusal_is_raised_unchanged(data, monkeypatch):
    X, y = data
    error = ValueError("The least populated classes in y have only 1 member")

    def refuse(*arrays, **kwargs):
        raise error

    monkeypatch.setattr(R, "train_test_split", refuse)
    with pytest.raises(ValueError) as info:
        R.sample(X, y, 0.25, stratify_flag=0)
    assert info.value is error


def test_interruptions_are_never_caught(data, monkeypatch):
    X, y = data

    def interrupt(*arrays, **kwargs):
        raise KeyboardInterrupt("member")

    monkeypatch.setattr(R, "train_test_split", interrupt)
    with pytest.raises(KeyboardInterrupt):
        R.sample(X, y, 0.25)


def test_a_refused_retry_reaches_the_caller(data, monkeypatch):
    X, y = data
    seen = []

    def refuse(*arrays, **kwargs):
        seen.append(kwargs["stratify"])
        raise ValueError("Input y contains infinity" if len(seen) == 1 else "second")

    monkeypatch.setattr(R, "train_test_split", refuse)
    with pytest.raises(ValueError, match="second"):
        R.sample(X, y, 0.25)
    assert seen[1] is None


# ---------------------------------------------------------------- numpy_sample_rows

@pytest.mark.parametrize("learning_type, stratified", [
    ("classification", True), ("binary", False), ("Classification", False), (None, False), ("regression", False),
])
def test_numpy_sample_rows_stratifies_only_classification(data, calls, learning_type, stratified):
    X, y = data
    X_s, y_s, positions = R.numpy_sample_rows(X, y, 0.25, learning_type, 5)
    assert (calls[0]["stratify"] is y) is stratified and calls[0]["random_state"] == 5
    np.testing.assert_array_equal(X_s, X[positions])


@pytest.mark.parametrize("size", [0, None, -1, -0.5])
def test_numpy_sample_rows_without_a_size(data, calls, size):
    X, y = data
    X_s, y_s, positions = R.numpy_sample_rows(X, y, size, "classification")
    assert X_s is X and y_s is y and positions == list(range(20)) and type(positions) is list
    assert calls == []


@pytest.mark.parametrize("flag, length", [(True, 3), (1, 3), (0, 2), (None, 2)])
def test_numpy_sample_rows_indices_on_request(data, flag, length):
    X, y = data
    assert len(R.numpy_sample_rows(X, y, 0.25, "binary", return_sampled_indices=flag)) == length
    assert len(R.numpy_sample_rows(X, y, None, "binary", return_sampled_indices=flag)) == length


def test_numpy_sample_rows_goes_through_the_module_sample(data, monkeypatch):
    X, y = data
    seen = []

    def fake(**kwargs):
        seen.append(kwargs)
        return "X", "y", "p"

    monkeypatch.setattr(R, "sample", fake)
    assert R.numpy_sample_rows(X, y, 3, "classification") == ("X", "y", "p")
    assert list(seen[0]) == ["X", "y", "test_size", "random_state", "stratify_flag"]
    assert seen[0]["stratify_flag"] is True and seen[0]["random_state"] == 33


@pytest.mark.parametrize("args, error, text", [
    ((5,), TypeError, "argument 'learning_type' must be str, not int"),
    ((np.str_("classification"),), TypeError, "must be str, not str_"),
])
def test_numpy_sample_rows_checks_learning_type_first(data, calls, args, error, text):
    X, y = data
    with pytest.raises(error, match=text):
        R.numpy_sample_rows(X, y, 0.25, *args)
    assert calls == []


def test_numpy_sample_rows_errors(data):
    X, y = data
    with pytest.raises(TypeError, match="'>' not supported"):
        R.numpy_sample_rows(X, y, "0.2", "binary")
    with pytest.raises(ValueError, match="not enough values to unpack"):
        R.numpy_sample_rows(X, None, 0.25, "binary")
    with pytest.raises(AttributeError):
        R.numpy_sample_rows(X, None, None, "binary")
    with pytest.raises(TypeError):
        R.numpy_sample_rows(X, y, 0.25)
