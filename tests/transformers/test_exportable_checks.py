"""scikit-learn's own estimator checks on each exportable transformer.

Every class states a transformer's tags, so check_estimator runs every check to
the end; what fails is listed below with the reason the module's behaviour
differs from scikit-learn's conventions.  A check that newly fails, or a listed
one that starts to pass, shows a change in the estimators or in scikit-learn's
protocol."""
import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils import TransformerTags
from sklearn.utils.estimator_checks import check_estimator

from vexlo_libs.transformers import exportable as E

ESTIMATORS = {
    "ColumnSelector": lambda: E.ColumnSelector([0]),
    "NumpyColumnSelector": lambda: E.NumpyColumnSelector([0]),
    "NumpyApplyAlongAxis": lambda: E.NumpyApplyAlongAxis(np.sum, 0, [0]),
    "NumpyReplaceMissingValues": lambda: E.NumpyReplaceMissingValues([np.nan]),
    "NumpyReplaceUnknownValues": lambda: E.NumpyReplaceUnknownValues(),
    "NumpyPermuteArray": lambda: E.NumpyPermuteArray([0], 0),
    "OptStandardScaler": lambda: E.OptStandardScaler(),
    "CatImputer": lambda: E.CatImputer("most_frequent", np.nan),
    "CatEncoder": lambda: E.CatEncoder("onehot-dense", "auto", np.float64, "ignore"),
    "NumImputer": lambda: E.NumImputer("mean", np.nan),
    "AllPassPreprocessingTransformer": lambda: E.AllPassPreprocessingTransformer(),
    "CompressStrings": lambda: E.CompressStrings(),
    "FloatStr2Float": lambda: E.FloatStr2Float([]),
    "float32_transform": lambda: E.float32_transform(),
    "boolean2float": lambda: E.boolean2float(),
}

# ---------------------------------------------------------------- why checks fail

EVERY_CLASS = {
    "check_mixin_order": "the bases stand as (BaseEstimator, TransformerMixin), the estimator first",
    "check_estimators_nan_inf": "the input check lets NaN and inf through (allow-nan): missing cells are "
                                "what these transformers prepare",
    "check_fit1d": "fit records the column count only and validates nothing, so a 1-D X is not refused "
                   "there with ValueError",
    "check_transformer_data_not_an_array": "the dimension assertion and the messages read X.ndim / X.shape "
                                           "of the object given, which the list-like stand-in lacks",
}
SPARSE_ACCEPTED = "the input check accepts sparse matrices (accept_sparse=True), the tags keep the default"
OBJECT_ACCEPTED = "object arrays are accepted and passed on: object columns are the data of this module"
ANY_DTYPE = "the input check takes any dtype (dtype=None), complex included"
FIT_VALIDATES_NOTHING = "fit records the column count only, so empty data is not refused there"
NOTHING_LEARNED = "transform needs nothing learned in fit and runs unfitted"
ONE_D_ASSERTION = "a 1-D X fails the dimension assertion in transform (AssertionError, not ValueError)"
NONE_AS_LIST = "a None list parameter is stored as a new list (or the shared missing-value list)"
BUILDS_WRAPPED = "the constructor builds the wrapped scikit-learn estimator from its arguments"
FIT_STATE_NAMED = "fit keeps what it learned under a name without a trailing underscore"
OBJECT_RESULT = ("the result is an object array (cells are replaced in an object copy), which the "
                 "numeric comparisons of the check cannot read")
PER_COLUMN_LISTS = "dtypes_list and misslist_list hold one entry per column, fixed at construction"

PASS_THROUGH = {  # the thin transformers: the input check only, no learning
    "check_estimator_sparse_tag": SPARSE_ACCEPTED,
    "check_dtype_object": OBJECT_ACCEPTED,
    "check_complex_data": ANY_DTYPE,
    "check_estimators_empty_data_messages": FIT_VALIDATES_NOTHING,
    "check_transformers_unfitted": NOTHING_LEARNED,
    "check_fit2d_predict1d": ONE_D_ASSERTION,
}
OBJECT_RESULT_CHECKS = dict.fromkeys(
    ["check_pipeline_consistency", "check_estimators_pickle", "check_transformer_general",
     "check_transformer_preserve_dtypes", "check_methods_sample_order_invariance",
     "check_methods_subset_invariance", "check_fit_idempotent"], OBJECT_RESULT)

EXPECTED_FAILURES = {
    "ColumnSelector": {
        **PASS_THROUGH,
        "check_fit2d_predict1d": None,  # passes: no dimension assertion, the input check refuses 1-D data
        "check_no_attributes_set_in_init": "the constructor also sets columns_selected_flag",
        "check_dict_unchanged": "transform records columns_selected_flag",
    },
    "NumpyColumnSelector": {**PASS_THROUGH, "check_parameters_default_constructible": NONE_AS_LIST},
    "NumpyReplaceMissingValues": {**PASS_THROUGH, **OBJECT_RESULT_CHECKS},
    "NumpyReplaceUnknownValues": {
        **PASS_THROUGH, **OBJECT_RESULT_CHECKS,
        "check_parameters_default_constructible": NONE_AS_LIST,
        "check_estimators_overwrite_params": "fit fills an empty known_values_list in place with the "
                                             "categories it finds",
        "check_estimator_sparse_tag": "sparse input passes the input check and then fails in the column "
                                      "work",
        "check_estimator_sparse_array": "sparse input fails in the column work, with no word on sparsity",
        "check_estimator_sparse_matrix": "sparse input fails in the column work, with no word on sparsity",
    },
    "NumpyPermuteArray": {**PASS_THROUGH, "check_parameters_default_constructible": NONE_AS_LIST},
    "OptStandardScaler": {
        "check_no_attributes_set_in_init": BUILDS_WRAPPED,
        "check_do_not_raise_errors_in_init_or_set_params": "the scaler's options come as **kwargs, "
                                                           "which get_params does not list",
    },
    "CatImputer": {
        "check_no_attributes_set_in_init": BUILDS_WRAPPED,
        "check_do_not_raise_errors_in_init_or_set_params": BUILDS_WRAPPED,
        "check_dtype_object": "the wrapped imputer reports a dict cell in its own words",
        "check_estimator_sparse_tag": SPARSE_ACCEPTED,
    },
    "CatEncoder": {
        "check_no_attributes_set_in_init": BUILDS_WRAPPED,
        "check_do_not_raise_errors_in_init_or_set_params": BUILDS_WRAPPED,
        "check_dont_overwrite_parameters": FIT_STATE_NAMED,
    },
    "NumImputer": {
        "check_no_attributes_set_in_init": BUILDS_WRAPPED,
        "check_do_not_raise_errors_in_init_or_set_params": BUILDS_WRAPPED,
        "check_dont_overwrite_parameters": FIT_STATE_NAMED,
        "check_estimator_sparse_tag": SPARSE_ACCEPTED,
        "check_estimator_sparse_array": "sparse input fails in the column test, with no word on sparsity",
        "check_estimator_sparse_matrix": "sparse input fails in the column test, with no word on sparsity",
    },
    "AllPassPreprocessingTransformer": dict(PASS_THROUGH),
    "CompressStrings": {
        **PASS_THROUGH, **OBJECT_RESULT_CHECKS,
        **dict.fromkeys(["check_pipeline_consistency", "check_estimators_pickle", "check_transformer_general",
                         "check_transformer_preserve_dtypes", "check_methods_sample_order_invariance",
                         "check_methods_subset_invariance", "check_fit_idempotent", "check_fit_score_takes_y",
                         "check_estimators_dtypes", "check_dtype_object", "check_f_contiguous_array_estimator",
                         "check_dict_unchanged"], PER_COLUMN_LISTS),
        "check_transformers_unfitted": None,  # the per-column lists already refuse the data
        "check_parameters_default_constructible": NONE_AS_LIST,
    },
    "FloatStr2Float": {
        **PASS_THROUGH, **OBJECT_RESULT_CHECKS,
        "check_fit2d_predict1d": None,  # passes: no dimension assertion, the input check refuses 1-D data
        "check_parameters_default_constructible": NONE_AS_LIST,
    },
    "float32_transform": {
        **PASS_THROUGH,
        "check_transformer_preserve_dtypes": "float32 is the very point of the transformer",
    },
    "boolean2float": dict(PASS_THROUGH),
}
# NumpyApplyAlongAxis takes *args and **kwargs in its constructor, which
# scikit-learn's get_params refuses; every check that reads its parameters fails.
VARARGS = "NumpyApplyAlongAxis"
VARARGS_REASON = "the constructor takes *args and **kwargs, which get_params refuses"


# Checks of newer scikit-learn releases than the lowest one supported; an
# older release runs without them.
NEWER_CHECKS = {"check_estimator_sparse_tag"}


def expected_failures(name):
    table = {**EVERY_CLASS, **EXPECTED_FAILURES.get(name, {})}
    return {check: reason for check, reason in table.items() if reason is not None}


def run_checks(estimator, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return check_estimator(estimator, expected_failed_checks=expected, on_fail=None, on_skip=None)


@pytest.mark.parametrize("name", [n for n in ESTIMATORS if n != VARARGS])
def test_check_estimator_fails_only_the_listed_checks(name):
    expected = expected_failures(name)
    results = run_checks(ESTIMATORS[name](), expected)
    unexpected = {r["check_name"]: repr(r["exception"])[:300] for r in results if r["status"] == "failed"}
    assert unexpected == {}
    failed = {r["check_name"] for r in results if r["status"] == "xfail"}
    ran = {r["check_name"] for r in results}
    assert set(expected) - ran <= NEWER_CHECKS
    assert sorted((set(expected) & ran) - failed) == []  # a listed check that now passes
    assert len(results) > 40  # the whole list ran


def test_check_estimator_on_the_varargs_constructor():
    results = run_checks(ESTIMATORS[VARARGS](), EVERY_CLASS)
    outcome = {r["check_name"]: r for r in results}
    assert outcome["check_estimator_tags_renamed"]["status"] == "passed"
    assert outcome["check_valid_tag_types"]["status"] == "passed"
    others = [r for r in results if r["check_name"] not in EVERY_CLASS and r["status"] not in ("passed", "skipped")]
    assert len(others) > 30
    for r in others:
        assert "(no varargs)" in str(r["exception"]), r["check_name"]


@pytest.mark.parametrize("name", list(ESTIMATORS))
def test_tags_are_a_transformers_with_the_stated_bases(name):
    cls = getattr(E, name)
    assert cls.__bases__ == (BaseEstimator, TransformerMixin)
    est = ESTIMATORS[name]()
    tags = est.__sklearn_tags__()
    assert tags.transformer_tags == TransformerTags()
    # everything else is the estimator base's
    plain = BaseEstimator().__sklearn_tags__()
    plain.transformer_tags = TransformerTags()
    assert tags == plain
    assert cls.__sklearn_tags__.__qualname__ == f"{name}.__sklearn_tags__"


def test_tags_reach_subclasses_and_their_own_tags():
    class NanFriendly(E.AllPassPreprocessingTransformer):
        def __sklearn_tags__(self):
            tags = super().__sklearn_tags__()
            tags.input_tags.allow_nan = True
            return tags

    tags = NanFriendly().__sklearn_tags__()
    assert tags.transformer_tags is not None and tags.input_tags.allow_nan
