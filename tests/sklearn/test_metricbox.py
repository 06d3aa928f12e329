import copy
import inspect
import json
import pickle

import numpy as np
import pytest
import sklearn.metrics
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.linear_model import LinearRegression
from sklearn.metrics import get_scorer, get_scorer_names, mean_squared_error, mean_squared_log_error
from sklearn.metrics._scorer import _SCORERS
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.tree import DecisionTreeRegressor

from helpers import run_python
from vexlo_common.sklearn.blendmetric import BlendMetric
from vexlo_libs.sklearn import metricbox
from vexlo_libs.sklearn.metricbox import MetricBox

SCORER_KEYS = ["neg_root_mean_squared_error", "neg_root_mean_squared_log_error", "normalized_gini_coefficient"]
FUNCTIONS = ["root_mean_squared_error", "root_mean_squared_log_error", "normalized_gini_coefficient"]


@pytest.fixture
def regression():
    rng = np.random.default_rng(3)
    X = rng.random((60, 3))
    y = X @ np.array([1.0, 2.0, 3.0]) + rng.random(60)
    return X, y


# ---------------------------------------------------------------- metrics


@pytest.mark.parametrize("actual, pred, expected", [
    ([1, 0, 0, 1], [0.9, 0.1, 0.8, 0.3], 0.125),
    ([1, 0, 0, 1], [1, 0, 0, 1], 0.25),
    ([1, 0], [0.5, 0.5], 0.25),  # ties keep input order
    ([0, 1], [0.5, 0.5], -0.25),
])
def test_gini(actual, pred, expected):
    got = MetricBox.gini(actual, pred)
    assert type(got) is np.float64
    assert got == pytest.approx(expected)


@pytest.mark.parametrize("actual, pred, expected", [
    ([1, 0, 0, 1], [0.9, 0.1, 0.8, 0.3], 0.5),
    ([3, 1, 0, 2], [30, 10, 0, 20], 1.0),
    ([1, 0, 0, 1], [0.1, 0.9, 0.8, 0.3], -1.0),
])
def test_normalized_gini_coefficient(actual, pred, expected):
    got = MetricBox.normalized_gini_coefficient(np.array(actual), np.array(pred))
    assert type(got) is np.float64
    assert got == pytest.approx(expected)


@pytest.mark.parametrize("actual, pred", [([], []), ([0, 0], [0.2, 0.1])])
def test_zero_totals_give_nan_not_an_error(actual, pred):
    with pytest.warns(RuntimeWarning):
        assert np.isnan(MetricBox.gini(actual, pred))


def test_gini_refuses_sequences_of_different_lengths():
    with pytest.raises(AssertionError) as caught:
        MetricBox.gini([1, 0], [0.5])
    assert str(caught.value) == ""
    with pytest.raises(ValueError, match="could not convert"):
        MetricBox.gini(["a", "b"], [0.5, 0.1])


@pytest.mark.parametrize("flags, error", [((), "AssertionError"), (("-O",), "ValueError")])
def test_gini_length_check_is_an_assertion(flags, error):
    # under -O the check is skipped and numpy's own error surfaces
    out, _ = run_python("""
        from vexlo_libs.sklearn.metricbox import MetricBox
        try:
            MetricBox.gini([1, 0], [0.5])
        except Exception as e:
            print(type(e).__name__)
    """, *flags)
    assert out.strip() == error


def plain_gini(actual, pred):
    order = sorted(range(len(actual)), key=lambda i: (-pred[i], i))
    running, total_of_sums = 0.0, 0.0
    for i in order:
        running += actual[i]
        total_of_sums += running
    n = len(actual)
    return (total_of_sums / running - (n + 1) / 2.0) / n


@settings(max_examples=80, deadline=None)
@given(st.lists(st.tuples(st.integers(1, 9), st.sampled_from([0.0, 0.5, 1.0, -2.0, 3.25])), min_size=1,
                max_size=30))
def test_gini_agrees_with_plain_python(rows):
    actual = [a for a, _ in rows]
    pred = [p for _, p in rows]
    assert MetricBox.gini(actual, pred) == pytest.approx(plain_gini(actual, pred))


def test_root_errors_root_what_the_library_returns():
    y_true, y_pred = [3.0, 1.0, 2.0], [2.5, 1.0, 4.0]
    assert MetricBox.root_mean_squared_error(y_true, y_pred) == pytest.approx(
        mean_squared_error(y_true, y_pred) ** 0.5)
    assert MetricBox.root_mean_squared_log_error(y_true, y_pred) == pytest.approx(
        mean_squared_log_error(y_true, y_pred) ** 0.5)
    weights = [1.0, 0.0, 3.0]
    assert MetricBox.root_mean_squared_error(y_true, y_pred, sample_weight=weights) == pytest.approx(
        mean_squared_error(y_true, y_pred, sample_weight=weights) ** 0.5)
    assert MetricBox.root_mean_squared_log_error(y_true, y_pred, weights) == pytest.approx(
        mean_squared_log_error(y_true, y_pred, sample_weight=weights) ** 0.5)


@pytest.mark.parametrize("fn, error", [
    (MetricBox.root_mean_squared_error, mean_squared_error),
    (MetricBox.root_mean_squared_log_error, mean_squared_log_error),
])
def test_root_errors_with_several_outputs(fn, error):
    y_true = np.array([[1.0, 10.0], [2.0, 20.0], [3.0, 5.0]])
    y_pred = np.array([[1.5, 12.0], [2.0, 18.0], [2.0, 9.0]])
    per_output = error(y_true, y_pred, multioutput="raw_values")
    np.testing.assert_allclose(fn(y_true, y_pred, multioutput="raw_values"), per_output ** 0.5)
    # the root of the averaged error, not the average of the roots
    assert fn(y_true, y_pred) == pytest.approx(per_output.mean() ** 0.5)
    assert fn(y_true, y_pred) != pytest.approx((per_output ** 0.5).mean())


def test_root_errors_add_no_checks():
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        MetricBox.root_mean_squared_error([1.0, 2.0], [1.0])


# ---------------------------------------------------------------- the class and the module


def test_class_shape():
    def shape(fn):
        return [(p.name, p.default) for p in inspect.signature(fn).parameters.values()]

    empty = inspect.Parameter.empty
    root_error = [("y_true", empty), ("y_pred", empty), ("sample_weight", None), ("multioutput", "uniform_average")]
    assert shape(MetricBox.root_mean_squared_error) == root_error
    assert shape(MetricBox.root_mean_squared_log_error) == root_error
    assert shape(MetricBox.gini) == [("actual", empty), ("pred", empty)]
    assert shape(MetricBox.normalized_gini_coefficient) == [("a", empty), ("p", empty)]
    assert shape(MetricBox.__init__) == [("self", empty)]
    members = [n for n in vars(MetricBox) if not n.startswith("__") or n == "__init__"]
    assert members == ["__init__", "root_mean_squared_log_error", "root_mean_squared_error", "gini",
                       "normalized_gini_coefficient"]
    assert all(isinstance(vars(MetricBox)[n], staticmethod) for n in members[1:])
    assert MetricBox.__doc__ is None and MetricBox.__bases__ == (object,)


def test_module_namespace():
    assert metricbox.np is np
    assert metricbox.me is sklearn.metrics
    assert metricbox.SCORERS is _SCORERS  # the live registry, SCORERS of old releases
    assert metricbox.make_scorer is sklearn.metrics.make_scorer
    assert metricbox.mean_squared_error is mean_squared_error
    assert metricbox.mean_squared_log_error is mean_squared_log_error
    assert metricbox.BlendMetric is BlendMetric
    assert isinstance(metricbox.metricBox, MetricBox)
    assert vars(metricbox.metricBox) == {}


# ---------------------------------------------------------------- registration


@pytest.mark.parametrize("key, function, sign", [
    ("neg_root_mean_squared_error", "root_mean_squared_error", -1),
    ("neg_root_mean_squared_log_error", "root_mean_squared_log_error", -1),
    ("normalized_gini_coefficient", "normalized_gini_coefficient", 1),
])
def test_scorers_and_functions_are_registered(key, function, sign):
    scorer = _SCORERS[key]
    assert scorer._score_func is getattr(MetricBox, function)
    assert scorer._sign == sign
    assert getattr(sklearn.metrics, function) is getattr(MetricBox, function)
    assert key in get_scorer_names()


def test_gini_itself_is_registered_nowhere():
    assert "gini" not in _SCORERS
    assert "gini" not in vars(sklearn.metrics)


def test_registered_scorers_score_fitted_estimators(regression):
    X, y = regression
    model = LinearRegression().fit(X, y)
    scorer = get_scorer("normalized_gini_coefficient")
    assert scorer is not _SCORERS["normalized_gini_coefficient"]
    assert scorer(model, X, y) == pytest.approx(MetricBox.normalized_gini_coefficient(y, model.predict(X)))
    rmse = get_scorer("neg_root_mean_squared_error")(model, X, y)
    assert rmse == pytest.approx(-MetricBox.root_mean_squared_error(y, model.predict(X)))
    again = pickle.loads(pickle.dumps(scorer))
    assert again(model, X, y) == pytest.approx(scorer(model, X, y))


@pytest.mark.parametrize("name", SCORER_KEYS + ["BlendMetric"])
def test_names_work_wherever_scikit_learn_takes_a_scoring_name(name, regression):
    X, y = np.abs(regression[0]), np.abs(regression[1])
    scores = cross_val_score(LinearRegression(), X, y, scoring=name, cv=3)
    assert scores.shape == (3,) and np.all(np.isfinite(scores))
    search = GridSearchCV(DecisionTreeRegressor(random_state=0), {"max_depth": [1, 3]}, scoring=name, cv=3)
    assert search.fit(X, y).best_params_["max_depth"] == 3


@pytest.mark.parametrize("first", ["sklearn.model_selection", "vexlo_libs.sklearn.metricbox"])
def test_names_work_whichever_module_loads_first(first):
    out, err = run_python(f"""
        import {first}
        import numpy as np
        import vexlo_libs.sklearn.metricbox
        from sklearn.linear_model import LinearRegression
        from sklearn.model_selection import cross_val_score
        X = np.arange(40.0).reshape(20, 2)
        print(cross_val_score(LinearRegression(), X, X.sum(1), scoring="normalized_gini_coefficient", cv=2))
    """)
    assert out.startswith("[1. 1.]"), (out, err)


def test_library_names_it_replaces():
    out, _ = run_python("""
        import sklearn.metrics
        from sklearn.metrics._scorer import _SCORERS
        before = {k: _SCORERS[k] for k in ("neg_root_mean_squared_error", "neg_root_mean_squared_log_error")}
        functions = {k: getattr(sklearn.metrics, k) for k in ("root_mean_squared_error",
                                                              "root_mean_squared_log_error")}
        assert not hasattr(sklearn.metrics, "normalized_gini_coefficient")
        from vexlo_libs.sklearn.metricbox import MetricBox
        print(sorted(k for k, v in before.items() if _SCORERS[k] is not v))
        print(sorted(k for k, v in functions.items() if getattr(sklearn.metrics, k) is getattr(MetricBox, k)))
    """)
    assert out.splitlines() == [
        "['neg_root_mean_squared_error', 'neg_root_mean_squared_log_error']",
        "['root_mean_squared_error', 'root_mean_squared_log_error']",
    ]


def test_each_construction_registers_again():
    before = {key: _SCORERS[key] for key in SCORER_KEYS + ["BlendMetric"]}
    box = MetricBox()
    assert isinstance(box, MetricBox) and vars(box) == {}
    for key, old in before.items():
        assert _SCORERS[key] is not old
        assert type(_SCORERS[key]) is type(old)
    for function in FUNCTIONS:
        assert getattr(sklearn.metrics, function) is getattr(MetricBox, function)


def test_registration_reads_module_names_at_call_time(monkeypatch):
    made = []

    def make_scorer(fun, greater_is_better=True):
        made.append((fun, greater_is_better))
        return ("scorer", fun.__name__)

    table = {}
    monkeypatch.setattr(metricbox, "make_scorer", make_scorer)
    monkeypatch.setattr(metricbox, "SCORERS", table)
    MetricBox()
    assert made == [(MetricBox.root_mean_squared_error, False), (MetricBox.root_mean_squared_log_error, False),
                    (MetricBox.normalized_gini_coefficient, True)]
    assert list(table) == SCORER_KEYS + ["BlendMetric"]
    assert table["normalized_gini_coefficient"] == ("scorer", "normalized_gini_coefficient")


# ---------------------------------------------------------------- the outside scorer


def test_blend_metric_is_registered_as_a_scorer(regression):
    X, y = regression
    registered = _SCORERS["BlendMetric"]
    assert type(registered) is BlendMetric and registered.use_cache is False
    copied = copy.deepcopy(registered)
    assert copied is not registered and copied.use_cache is False
    good = LinearRegression().fit(X, y)
    poor = DecisionTreeRegressor(max_depth=1).fit(X, y)
    good_score = get_scorer("BlendMetric")(good, X, y)
    assert type(good_score) is float
    assert good_score > copied(poor, X, y)  # greater is better
    assert good_score < 0


@pytest.mark.parametrize("failure", [ImportError, RuntimeError])
def test_failing_blend_metric_is_skipped_silently(monkeypatch, failure, capsys):
    def broken(**kwargs):
        raise failure("no")

    kept = _SCORERS["BlendMetric"]
    monkeypatch.setattr(metricbox, "BlendMetric", broken)
    before = {key: _SCORERS[key] for key in SCORER_KEYS}
    MetricBox()
    assert all(_SCORERS[key] is not old for key, old in before.items())
    assert _SCORERS["BlendMetric"] is kept
    assert capsys.readouterr() == ("", "")


def test_interrupts_are_not_swallowed(monkeypatch):
    def interrupted(**kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(metricbox, "BlendMetric", interrupted)
    with pytest.raises(KeyboardInterrupt):
        MetricBox()


@pytest.mark.parametrize("name", ["make_scorer", "mean_squared_log_error", "mean_squared_error"])
def test_module_does_not_load_without_a_library_name(name):
    out, _ = run_python(f"""
        import sklearn.metrics
        del sklearn.metrics.{name}
        try:
            import vexlo_libs.sklearn.metricbox
        except ImportError as e:
            print(type(e).__name__, e.name, str(e).startswith("cannot import name '{name}' from 'sklearn.metrics'"))
    """)
    assert out.split() == ["ImportError", "sklearn.metrics", "True"]


def test_module_loads_without_the_outside_package():
    out, err = run_python("""
        import json, logging, sys
        records = []
        handler = logging.Handler()
        handler.emit = records.append
        logging.getLogger().addHandler(handler)
        logging.getLogger().setLevel(logging.DEBUG)
        sys.modules["vexlo_common.sklearn.blendmetric"] = None  # the import fails
        from vexlo_libs.sklearn import metricbox
        from sklearn.metrics import get_scorer_names
        print(json.dumps({
            "blend": "BlendMetric" in metricbox.SCORERS,
            "bound": hasattr(metricbox, "BlendMetric"),
            "names": [k for k in ("neg_root_mean_squared_error", "neg_root_mean_squared_log_error",
                                  "normalized_gini_coefficient", "BlendMetric") if k in get_scorer_names()],
            "records": len(records),
        }))
    """)
    assert json.loads(out) == {"blend": False, "bound": False, "records": 0, "names": SCORER_KEYS}
    assert err == ""
