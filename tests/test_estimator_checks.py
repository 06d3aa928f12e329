"""scikit-learn's own estimator checks on the date, text and frame transformers.

Their tags and fitted state are stated, so check_estimator runs every check to
the end; what fails is listed below with the reason the class's behaviour differs
from scikit-learn's conventions.  A check that newly fails, or a listed one that
starts to pass, shows a change in the estimators or in scikit-learn's protocol.
A listed check that a scikit-learn release does not run is no failure: the list
serves every release of the supported range."""
import warnings

import pytest
from sklearn.utils.estimator_checks import check_estimator

from vexlo_libs.pelmora.transforms import morphkit as K
from vexlo_libs.pelmora.transforms import morphplus as MP
from vexlo_libs.transformers import prosemorphs as P
from vexlo_libs.transformers.date_time import calmorph

ESTIMATORS = {
    "DateTransformer": lambda: calmorph.DateTransformer(),
    "Word2VecTransformer": lambda: P.Word2VecTransformer(),
    "TextTransformer": lambda: P.TextTransformer({"word2vec": {"output_dim": 3}}),
    "SmallDataTextDetector": lambda: P.SmallDataTextDetector(),
    "PreprocessDF": lambda: K.PreprocessDF(),
    "ToValues": lambda: MP.ToValues(),
}

# ---------------------------------------------------------------- why checks fail

NO_INPUT_CHECK = {  # none of them runs scikit-learn's input check or counts features
    "check_n_features_in": "fit records no column count (no n_features_in_)",
    "check_n_features_in_after_fitting": "fit records no column count (no n_features_in_)",
    "check_complex_data": "no input check: complex data is taken as any other",
    "check_dtype_object": "object arrays are the data (date and text cells), passed on as they are",
    "check_estimators_empty_data_messages": "no input check: empty data is not refused in fit",
    "check_estimators_nan_inf": "missing cells are data to these transformers: NaN and inf pass",
    "check_fit1d": "no input check: a 1-D X is not refused with ValueError in fit",
}
NO_SPARSE = {
    "check_estimator_sparse_tag": "sparse input fails in the column work, with no word on sparsity",
    "check_estimator_sparse_array": "sparse input fails in the column work, with no word on sparsity",
    "check_estimator_sparse_matrix": "sparse input fails in the column work, with no word on sparsity",
}
STATED_BASES = {
    "check_mixin_order": "the bases stand as (BaseEstimator, TransformerMixin), the estimator first",
}
NO_FEATURE_COUNT = "transform does not compare the column count with the one seen in fit"
PRESETS = "the constructor also sets the working attributes that fit and transform fill"
FIT_STATE_NAMED = "fit keeps what it learned under names without a trailing underscore"
READS_SHAPE = "the dimension assertion and the messages read X.shape of the object given, which the " \
              "list-like stand-in lacks"
SHARED_LISTS = "list defaults: the shared empty lists the class is defined with"
TEXT_COLUMNS_FOUND = "fit stores the text columns it detects in text_columns, a constructor parameter"
NO_SET_PARAMS = "set_params of the frame transformers raises NotImplementedError"
FRAME_ONLY = "transform reads X.values: the input is a pandas DataFrame, a numpy array has none"
ID_ATTRIBUTES = "the constructor gives each instance its uid and names"

TEXT = {
    **NO_INPUT_CHECK, **NO_SPARSE, **STATED_BASES,
    "check_no_attributes_set_in_init": PRESETS,
    "check_estimators_overwrite_params": TEXT_COLUMNS_FOUND,
    "check_dont_overwrite_parameters": FIT_STATE_NAMED,
    "check_transformer_data_not_an_array": READS_SHAPE,
    "check_transformer_general": NO_FEATURE_COUNT,
    "check_transformers_unfitted": "transform before fit works on the constructor's settings and raises "
                                   "nothing",
    "check_parameters_default_constructible": SHARED_LISTS,
    "check_fit2d_predict1d": "no input check in transform: a 1-D X is not refused with ValueError",
}
FRAMES = {
    **NO_INPUT_CHECK,
    "check_no_attributes_set_in_init": ID_ATTRIBUTES,
    "check_do_not_raise_errors_in_init_or_set_params": NO_SET_PARAMS,
    "check_parameters_default_constructible": NO_SET_PARAMS,
    "check_set_params": NO_SET_PARAMS,
    "check_estimator_sparse_tag": "a sparse matrix passes: nothing in fit looks at the data",
}

EXPECTED_FAILURES = {
    "DateTransformer": {
        **NO_INPUT_CHECK, **NO_SPARSE, **STATED_BASES,
        "check_no_attributes_set_in_init": PRESETS,
        "check_dont_overwrite_parameters": FIT_STATE_NAMED,
        "check_transformer_data_not_an_array": READS_SHAPE,
        "check_transformer_general": NO_FEATURE_COUNT,
        "check_transformers_unfitted": "transform before fit finds no date column among the constructor's "
                                       "presets and returns the data",
        "check_parameters_default_constructible": "a None options is replaced by the list of every date "
                                                  "feature",
        "check_fit2d_predict1d": "transform asserts two dimensions (AssertionError, not ValueError)",
    },
    "Word2VecTransformer": {
        **TEXT,
        "check_do_not_raise_errors_in_init_or_set_params": "the constructor reads its settings (a length of "
                                                           "text_processing_options)",
        "check_set_params": "the constructor folds text_processing_options into the other settings",
        "check_dict_unchanged": "transform records the headers it made (first_time, additional_columns)",
    },
    "TextTransformer": {
        **TEXT,
        "check_estimator_sparse_tag": None,  # passes: fit detects no text column in sparse data
        "check_transformer_general": "fit and transform write the cleaned text back into the caller's "
                                     "array, which a read-only array refuses; transform does not compare the "
                                     "column count with fit's",
    },
    "SmallDataTextDetector": {
        **NO_INPUT_CHECK, **NO_SPARSE, **STATED_BASES,
        "check_dont_overwrite_parameters": "fit keeps the text columns it found in text_columns",
        "check_fit_score_takes_y": "a detector: fit_transform of the mixin calls a transform it has not",
        "check_pipeline_consistency": "a detector: fit_transform of the mixin calls a transform it has not",
    },
    "PreprocessDF": {
        **FRAMES,
        "check_transformer_data_not_an_array": "transform builds a DataFrame of X, which the list-like "
                                               "stand-in cannot give",
        "check_transformer_preserve_dtypes": "the result is a DataFrame",
        "check_fit2d_predict1d": "a 1-D X becomes a one-column DataFrame",
    },
    "ToValues": {
        **FRAMES,
        **dict.fromkeys(["check_fit_score_takes_y", "check_estimators_dtypes", "check_dtype_object",
                         "check_pipeline_consistency", "check_estimators_pickle", "check_f_contiguous_array_estimator",
                         "check_transformer_data_not_an_array", "check_transformer_general",
                         "check_transformer_preserve_dtypes", "check_transformers_unfitted_stateless",
                         "check_methods_sample_order_invariance", "check_methods_subset_invariance",
                         "check_dict_unchanged", "check_fit_idempotent", "check_fit2d_predict1d"], FRAME_ONLY),
    },
}


def expected_failures(name):
    return {check: reason for check, reason in EXPECTED_FAILURES[name].items() if reason is not None}


@pytest.mark.parametrize("name", list(ESTIMATORS))
def test_check_estimator_fails_only_the_listed_checks(name):
    expected = expected_failures(name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = check_estimator(ESTIMATORS[name](), expected_failed_checks=expected, on_fail=None, on_skip=None)
    unexpected = {r["check_name"]: repr(r["exception"])[:300] for r in results if r["status"] == "failed"}
    assert unexpected == {}
    ran = {r["check_name"] for r in results}
    failed = {r["check_name"] for r in results if r["status"] == "xfail"}
    assert sorted((set(expected) & ran) - failed) == []  # a listed check that now passes
    assert len(results) > 35  # the whole list ran
