"""morphkit: feature selection after generation (FS1, FS2, FS3)."""
import inspect
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.feature_selection import f_classif, f_regression

from vexlo_libs.pelmora.transforms import morphkit as K

pytestmark = [pytest.mark.filterwarnings("ignore:Features .* are constant"),
              pytest.mark.filterwarnings("ignore:invalid value encountered")]

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


class Importances:
    """An evaluation estimator whose importances are chosen by the test."""

    scores = None

    def __init__(self, random_state=None):
        self.random_state = random_state

    def fit(self, X, y):
        self.feature_importances_ = np.asarray(type(self).scores, dtype=float)
        return self


def fs2(must_keep, count, scores, width=None):
    Importances.scores = scores
    X = np.arange(3.0 * (width or len(scores))).reshape(3, -1)
    return K.FS2(must_keep, count, "classification", Importances).fit(X, [0, 1, 0])


# ---------------------------------------------------------------- construction

def test_identities_signatures_and_parameters():
    a, b = K.FS1([], 10, "classification"), K.FS2([1], 2, "regression", Importances)
    assert re.fullmatch("FS1-" + UUID, a.long_name) and a.uid == a.long_name and a.name == "FS1"
    assert re.fullmatch("FS2-" + UUID, b.long_name) and b.uid == b.long_name and b.name == "FS2"
    assert a.uid != K.FS1([], 10, "classification").uid and not hasattr(K.FS3([0]), "uid")
    assert repr(a) == ("vexlo_libs.pelmora.transforms.morphkit.FS1(cols_ids_must_keep = [], "
                       "additional_col_count_to_keep = 10, ptype = 'classification')")
    assert list(b.get_params()) == ["cols_ids_must_keep", "additional_col_count_to_keep", "ptype", "eval_algo"]
    assert list(K.FS3([2]).get_params()) == ["colids_to_remove"]
    assert [m for m in vars(K.FS1) if not m.startswith("_") or m == "__init__"] == [
        "__init__", "transform", "fit", "find_k_top_indices"]
    assert [m for m in vars(K.FS3) if not m.startswith("_") or m == "__init__"] == ["__init__", "fit", "transform"]
    assert str(inspect.signature(K.FS1.transform)) == "(self, X, n_jobs=1)"
    assert str(inspect.signature(K.FS3.transform)) == "(self, X)"
    with pytest.raises(TypeError):
        K.FS1([], 1, "classification").fit(np.ones((2, 2)))


# ---------------------------------------------------------------- the count rule and the picks

@pytest.mark.parametrize("must_keep, count, scores, k, kept", [
    ([], 1, [3, 5, 5, 1], 1, [1]),                          # 1 is a count; ties go to the lower position
    ([], 3, [3, 5, 5, 1], 3, [0, 1, 2]),
    ([4, 0], 1, [9, 1, 7, 2, 0], 1, [0, 2, 4]),
    ([2, 8], 0.5, list(range(10)), 4, [2, 5, 6, 7, 8, 9]),
    ([], 0.05, list(range(10)), 0, []),
    ([], 20, [1, 2, 3], 20, [0, 1, 2]),                     # more than there are: each column once
    ([0], 0, [10, 1, 1, 1], 1, [0, 1]),                     # above the mean 3.25
    ([0], -1, [10, 1, 1, 1], 1, [0, 1]),
    ([], float("nan"), [1, 2, 3, 4], 2, [2, 3]),
    ([1, 1], 1, [5, 0, 4], 1, [0, 1, 1]),                   # a must-keep position listed twice stays twice
    ([], 2, [0, float("-inf"), float("-inf")], 2, [0]),     # minus infinity is never picked
    ([], 0, [1, float("inf"), 2, 3], 2, [1, 3]),            # the mean of the finite scores is 2
    ([], 0, [1, float("nan"), 2, 3], 1, [3]),
])
def test_count_rule_and_picks(must_keep, count, scores, k, kept):
    t = fs2(must_keep, count, scores)
    assert t.k_ == k and t.cols_to_keep_final_ == kept and not hasattr(t, "eval_algo_")


def test_nan_score_is_the_first_maximum_it_meets():
    # max() keeps a NaN that comes first: nothing compares above it
    assert fs2([], 1, [float("nan"), 5.0, 1.0]).cols_to_keep_final_ == [0]


@pytest.mark.parametrize("count, error", [(2.0, TypeError), ("two", TypeError)])
def test_count_errors(count, error):
    with pytest.raises(error):
        fs2([], count, [1, 2, 3])


def test_must_keep_outside_the_scores():
    with pytest.raises(IndexError):
        fs2([7], 1, [1, 2, 3])


def test_find_k_top_indices_leaves_the_scores():
    t = fs2([], 1, [1, 2, 3])
    scores = [4.0, 9.0, 1.0]
    t.k_ = 2
    assert t.find_k_top_indices(scores) is None and t.cols_to_keep_final_ == [0, 1] and scores == [4.0, 9.0, 1.0]


# ---------------------------------------------------------------- FS1

@pytest.fixture
def labelled():
    rng = np.random.default_rng(3)
    y = np.array([0, 1] * 20)
    X = np.c_[y + rng.normal(0, 0.1, 40), rng.normal(size=40), -y * 2 + rng.normal(0, 0.5, 40), np.ones(40)]
    return X, y


@pytest.mark.parametrize("ptype, score_function", [
    ("classification", f_classif), ("Classification", f_regression), ("binary", f_regression),
    (None, f_regression),
])
def test_fs1_chooses_its_test_by_exact_text(labelled, ptype, score_function):
    X, y = labelled
    t = K.FS1([], 2, ptype).fit(X, y)
    scores = np.nan_to_num(score_function(X[:, :3], y)[0])
    assert t.k_ == 2 and t.cols_to_keep_final_ == sorted(np.argsort(-scores, kind="stable")[:2].tolist())


@pytest.mark.parametrize("count, k, kept", [(0, 1, [1]), (2, 2, [1, 2]), (3, 3, [0, 1, 2])])
def test_fs1_nan_scores(monkeypatch, count, k, kept):
    asked = []

    def scores(X, y, *, center=True, force_finite=True):
        asked.append(force_finite)
        return np.array([np.nan, 3.0, 1.0]), np.zeros(3)

    monkeypatch.setattr(K, "f_regression", scores)
    t = K.FS1([], count, "regression").fit(np.ones((4, 3)), [1, 2, 3, 4])
    # NaN stays out of the mean (2), then competes as a score of 0
    assert asked == [False] and t.k_ == k and t.cols_to_keep_final_ == kept


def test_fs1_constant_column_scores_nan(labelled):
    X, y = labelled
    t = K.FS1([], 0, "regression").fit(X, y)
    finite = f_regression(X[:, :3], y)[0]
    assert t.k_ == int((finite > finite.mean()).sum()) >= 1
    assert 3 in K.FS1([], 4, "regression").fit(X, y).cols_to_keep_final_


def test_fs1_transform_and_fit_transform(labelled):
    X, y = labelled
    t = K.FS1([3], 1, "classification")
    out = t.fit_transform(X, y)
    np.testing.assert_array_equal(out, X[:, [0, 3]])
    np.testing.assert_array_equal(t.transform(X, n_jobs=8), out)


# ---------------------------------------------------------------- FS2

def test_fs2_builds_classes_with_random_state_7_and_copies_objects(labelled):
    X, y = labelled
    seen = []

    class Recording(Importances):
        def fit(self, X, y):
            seen.append(self.random_state)
            return super().fit(X, y)

    Importances.scores = [1, 2, 3, 4]
    K.FS2([], 1, "any", Recording).fit(X, y)
    assert seen == [7]
    forest = RandomForestClassifier(n_estimators=5, random_state=0)
    t = K.FS2([], 1, "classification", forest).fit(X, y)
    assert not hasattr(forest, "estimators_") and not hasattr(t, "eval_algo_") and t.eval_algo is forest
    assert t.cols_to_keep_final_ in ([0], [2])


def test_fs2_failing_fit_leaves_its_estimator():
    class Failing(Importances):
        def fit(self, X, y):
            raise RuntimeError("no")

    t = K.FS2([], 1, "c", Failing)
    with pytest.raises(RuntimeError):
        t.fit(np.ones((2, 2)), [0, 1])
    assert isinstance(t.eval_algo_, Failing)


# ---------------------------------------------------------------- transform failures

@pytest.mark.parametrize("X", [np.ones((3, 2)), pd.DataFrame(np.ones((3, 5)))])
def test_transform_failure_prints_three_lines_and_raises_the_same_error(X, capsys):
    t = fs2([], 3, [1, 2, 3, 4, 5])
    with pytest.raises(Exception) as caught:
        t.transform(X)
    lines = capsys.readouterr().out.split("\n")
    assert lines[0] == "Error in executing FS" + str(caught.value)
    assert lines[1:4] == ["columns to keep[2, 3, 4]", f"# of columns in df : {X.shape[1]}", ""]


def test_transform_before_fit(capsys):
    with pytest.raises(AttributeError, match="cols_to_keep_final_"):
        K.FS1([], 1, "classification").transform(np.ones((2, 2)))
    assert capsys.readouterr().out.startswith("Error in executing FS")


# ---------------------------------------------------------------- FS3

@pytest.mark.parametrize("remove, kept", [([2, 0], [1, 3]), ([], [0, 1, 2, 3]), ([3, 2, 1, 0], [])])
def test_fs3_drops_positions(remove, kept):
    X = np.arange(8).reshape(2, 4)
    t = K.FS3(remove)
    assert t.fit(X, None) is t
    np.testing.assert_array_equal(t.transform(X), X[:, kept])


@pytest.mark.parametrize("remove", [[5], [1, 1], [-1]])
def test_fs3_refuses_positions_it_cannot_remove(remove, capsys):
    with pytest.raises(ValueError):
        K.FS3(remove).transform(np.ones((2, 4)))
    assert capsys.readouterr().out == ""
