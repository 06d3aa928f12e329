"""Module exportable: its load, the estimator conventions of its fifteen classes
and the transformer protocol they share (checks, switch, progress messages)."""
import inspect
import json
import pickle
import re
import time

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
import sklearn
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.pipeline import Pipeline, make_pipeline

from helpers import lines, same, start_python
from vexlo_libs.transformers import exportable as E
from vexlo_libs.utils import arraykit

FAMILY = E.global_sklearn_version_family

SOURCE_ORDER = [
    "ColumnSelector", "NumpyColumnSelector", "NumpyApplyAlongAxis", "NumpyReplaceMissingValues",
    "NumpyReplaceUnknownValues", "NumpyPermuteArray", "OptStandardScaler", "CatImputer", "CatEncoder",
    "is_all_missing", "NumImputer", "AllPassPreprocessingTransformer", "CompressStrings", "FloatStr2Float",
    "float32_transform", "boolean2float",
]
CLASSES = [name for name in SOURCE_ORDER if name != "is_all_missing"]
ARRAYKIT_NAMES = [
    "numpy_replace_values", "numpy_permute_array", "numpy_floatstr2float", "setValueOrDefault",
    "numpy_boolean2float", "convert_float32", "numpy_whatis", "numpy_select_columns", "compress_str_column",
    "global_missing_values_reference_list",
]
FLAGS = ["debug_transform_return", "debug", "debug_timings", "debug_catnum", "debug_date_transformer"]

SIGNATURES = {
    "ColumnSelector": "(self, columns_indices_list, activate_flag=True)",
    "NumpyColumnSelector": "(self, columns=None)",
    "NumpyApplyAlongAxis": "(self, func1d, axis=None, index_list=None, *args, **kwargs)",
    "NumpyReplaceMissingValues": "(self, missing_values, filling_values=nan)",
    "NumpyReplaceUnknownValues": "(self, known_values_list=None, filling_values=None, "
                                 "missing_values_reference_list=None, filling_values_list=None)",
    "NumpyPermuteArray": "(self, permutation_indices=None, axis=None)",
    "OptStandardScaler": "(self, use_scaler_flag=True, **kwargs)",
    "CatImputer": f"(self, strategy, missing_values, sklearn_version_family='{FAMILY}', activate_flag=True)",
    "CatEncoder": f"(self, encoding, categories, dtype, handle_unknown, sklearn_version_family='{FAMILY}', "
                  "activate_flag=True)",
    "NumImputer": "(self, strategy, missing_values, activate_flag=True)",
    "AllPassPreprocessingTransformer": "(self)",
    "CompressStrings": "(self, compress_type='string', dtypes_list=None, misslist_list=None, "
                       "missing_values_reference_list=None, activate_flag=True)",
    "FloatStr2Float": "(self, dtypes_list, missing_values_reference_list=None, activate_flag=True)",
    "float32_transform": "(self, activate_flag=True)",
    "boolean2float": "(self, activate_flag=True)",
}

CLASS_DOCS = {
    "ColumnSelector": ["Selects a subset of columns for a given numpy array or subset of elements of a list"],
    "NumpyColumnSelector": ["Selects a subset of columns of a numpy array"],
    "NumpyApplyAlongAxis": ["Transformer that applies a function to 1-D slices along the given axis on a subset "
                            "of rows or columns"],
    "NumpyReplaceMissingValues": [
        "Given a numpy array and a reference list of missing values for it,",
        "replaces missing values with a special value (typically a special missing value such as np.nan)."],
    "NumpyReplaceUnknownValues": [
        "Given a numpy array and a reference list of known values for each column,",
        "replaces values that are not part of a reference list with a special value",
        "(typically np.nan). This is typically used to remove labels for columns in a test dataset",
        "that have not been seen in the corresponding columns of the training dataset."],
    "NumpyPermuteArray": ["Rearranges columns or rows of a numpy array based on a list of indices"],
    "OptStandardScaler": ["This transformer implements an optional StandardScaler.",
                          "It acts as a StandardScaler() if use_scaler_flag is True.",
                          "Otherwise it returns the input numpy array unchanged"],
    "CatImputer": ["This is a wrapper for categorical imputer"],
    "CatEncoder": ["This is a template for classes"],
    "NumImputer": ["This is a wrapper for numerical imputer"],
    "AllPassPreprocessingTransformer": None,
    "CompressStrings": ["Removes spaces and special characters from string columns of a numpy array"],
    "FloatStr2Float": None,
    "float32_transform": ["Transforms a float64 numpy array to float32"],
    "boolean2float": ["This is a template for classes"],
}


def class_doc(lines):
    return None if lines is None else "\n" + "".join(f"    {line}\n" for line in lines) + "    "


def init_doc(lines, opening="\n\n"):
    return opening + "".join(f"        {line}\n" for line in lines) + "        "


def examples():
    """One constructed instance of each class, with the data that fits it."""
    num = np.array([[1.0, np.nan, 3.0], [4.0, 5.0, np.nan], [7.0, 8.0, 9.0]])
    cat = np.array([["a", "x"], ["b", np.nan], ["a", "y"]], dtype=object)
    return {
        "ColumnSelector": (E.ColumnSelector([0, 2]), num),
        "NumpyColumnSelector": (E.NumpyColumnSelector([1]), num),
        "NumpyApplyAlongAxis": (E.NumpyApplyAlongAxis(np.sum, 0, [0]), num),
        "NumpyReplaceMissingValues": (E.NumpyReplaceMissingValues(["a"]), cat),
        "NumpyReplaceUnknownValues": (E.NumpyReplaceUnknownValues([["a"], ["x", "y"]]), cat),
        "NumpyPermuteArray": (E.NumpyPermuteArray([1, 0, 2]), num),
        "OptStandardScaler": (E.OptStandardScaler(), np.nan_to_num(num)),
        "CatImputer": (E.CatImputer("most_frequent", np.nan), cat),
        "CatEncoder": (E.CatEncoder("onehot-dense", "auto", np.float64, "ignore"), cat[:, :1]),
        "NumImputer": (E.NumImputer("mean", np.nan), num),
        "AllPassPreprocessingTransformer": (E.AllPassPreprocessingTransformer(), num),
        "CompressStrings": (E.CompressStrings(dtypes_list=["char_str", "char_str"], misslist_list=[[], []]),
                            np.array([["a b", "c"], ["d", "e f"]], dtype=object)),
        "FloatStr2Float": (E.FloatStr2Float(["float_str", "char_str"]),
                           np.array([["1.5", "a"], ["?", "b"]], dtype=object)),
        "float32_transform": (E.float32_transform(), num),
        "boolean2float": (E.boolean2float(), np.array([[True, False], [False, True]])),
    }


# ---------------------------------------------------------------- module load

def test_module_namespace_in_load_order():
    expected = ["time", "np", "sklearn", "BaseEstimator", "TransformerMixin", "StandardScaler", "SimpleImputer",
                "check_array", *ARRAYKIT_NAMES, "sklearn_version_list", "global_sklearn_version_family",
                *FLAGS, *SOURCE_ORDER]
    assert [k for k in vars(E) if not k.startswith("__")] == expected


def test_imported_names_are_the_libraries_own_objects():
    from sklearn.impute import SimpleImputer
    from sklearn.preprocessing import StandardScaler
    from sklearn.utils.validation import check_array

    assert E.time is time.time and E.np is np and E.sklearn is sklearn
    assert (E.BaseEstimator, E.TransformerMixin) == (BaseEstimator, TransformerMixin)
    assert (E.StandardScaler, E.SimpleImputer, E.check_array) == (StandardScaler, SimpleImputer, check_array)
    for name in ARRAYKIT_NAMES:
        assert getattr(E, name) is getattr(arraykit, name)
    assert not hasattr(E, "numpy_get_categories")  # imported by NumpyReplaceUnknownValues.fit only


def test_constants_and_flags():
    version = sklearn.__version__.split(".")
    assert E.sklearn_version_list == version
    assert E.global_sklearn_version_family == (version[0] if version[0] == "1" else version[1])
    assert isinstance(E.global_sklearn_version_family, str)
    for name in FLAGS:
        assert getattr(E, name) is False


LOAD_SCRIPT = """
import json, sys, sklearn
sklearn.__version__ = sys.argv[1]
try:
    from vexlo_libs.transformers import exportable as E
except Exception as e:
    print(json.dumps({"error": type(e).__name__, "wrapped": e.__cause__ is not None}))
else:
    print(json.dumps({"list": E.sklearn_version_list, "family": E.global_sklearn_version_family,
                      "imputer": E.CatImputer.__init__.__defaults__[0],
                      "encoder": E.CatEncoder.__init__.__defaults__[0],
                      "onehot": type(E.CatEncoder("onehot", "auto", float, "error").encoder).__name__}))
"""


def test_version_family_of_each_release_generation():
    cases = {
        "0.24.2": (["0", "24", "2"], "24"),
        "0.20.dev0": (["0", "20", "dev0"], "20"),
        "1.0.2": (["1", "0", "2"], "1"),
        "1.3.0": (["1", "3", "0"], "1"),
        "2.0.1": (["2", "0", "1"], "0"),
    }
    running = {v: start_python(LOAD_SCRIPT, argv=[v]) for v in [*cases, "3"]}
    results = {}
    for version, proc in running.items():
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
        results[version] = json.loads(out)
    for version, (parts, family) in cases.items():
        got = results[version]
        assert got["list"] == parts and got["family"] == family
        # the family is the constructors' default, and never selects the old encoder
        assert got["imputer"] == got["encoder"] == family and got["onehot"] == "OneHotEncoder"
    # a version without "." has no second piece: the module body's own error, unwrapped
    assert results["3"] == {"error": "IndexError", "wrapped": False}


def test_load_time_defaults_do_not_follow_the_module_constant(monkeypatch):
    monkeypatch.setattr(E, "global_sklearn_version_family", "019")
    assert E.CatImputer.__init__.__defaults__ == (FAMILY, True)
    assert E.CatEncoder.__init__.__defaults__ == (FAMILY, True)
    assert E.CatEncoder("ordinal", "auto", float, "error").sklearn_version_family == FAMILY
    assert E.NumpyReplaceMissingValues.__init__.__defaults__[0] is np.nan
    assert E.NumpyReplaceMissingValues(["?"]).get_params()["filling_values"] is np.nan


# ---------------------------------------------------------------- the classes

@pytest.mark.parametrize("name", CLASSES)
def test_class_shape(name):
    cls = getattr(E, name)
    assert cls.__bases__ == (BaseEstimator, TransformerMixin)
    assert cls.__module__ == "vexlo_libs.transformers.exportable" and cls.__qualname__ == name
    assert cls.__doc__ == class_doc(CLASS_DOCS[name])
    # (the transformer mixin marks every subclass, as it does a class statement's)
    own = [k for k in vars(cls) if not k.startswith("_") or k == "__init__"]
    assert own == ["__init__", "fit", "transform"]
    assert str(inspect.signature(cls.__init__)) == SIGNATURES[name]
    assert str(inspect.signature(cls.fit)) == "(self, X, y=None)"
    assert str(inspect.signature(cls.transform)) == "(self, X)"
    for method in ("__init__", "fit", "transform"):
        f = vars(cls)[method]
        assert f.__qualname__ == f"{name}.{method}" and f.__module__ == cls.__module__


def test_function_is_all_missing_shape():
    f = E.is_all_missing
    assert str(inspect.signature(f)) == "(x, bad_vals)" and f.__doc__ is None
    assert f.__module__ == "vexlo_libs.transformers.exportable"
    assert pickle.loads(pickle.dumps(f)) is f


def test_constructor_docstrings():
    assert E.ColumnSelector.__init__.__doc__ == init_doc([
        ":param columns_indices_list: list of indices to select numpy columns or list elements",
        ":param activate_flag: determines whether transformer is active or not"])
    assert E.NumpyPermuteArray.__init__.__doc__ == init_doc([
        ":param permutation_indices: list of indexes based on which columns will be rearranged",
        ":param axis: 0 permute along columns, 1, permute along rows"], opening="\n")
    assert E.NumpyReplaceMissingValues.__init__.__doc__ == init_doc([
        ':param missing_values: list of values considered as "missing" for the array',
        ":param filling_values: value to replace the missing values"])
    assert E.NumpyReplaceUnknownValues.__init__.__doc__ == init_doc([
        ":param known_values_list: reference list of lists of known values for each column",
        ":param filling_values: special value assigned to unknown values"])
    doc = E.OptStandardScaler.__init__.__doc__.split("\n")
    assert doc[:4] == ["", "", "        :param use_scaler_flag: Act as StandardScaler() if true, do nothing if false. "
                       "Deault is True", "        StandardScaler parameters. See:"]
    assert "StandardScaler" in doc[4] and doc[4].startswith("        https://")
    assert doc[5:] == ["        :param num_scaler_copy:", "        :param num_scaler_with_mean:",
                       "        :param num_scaler_with_std:", "        "]
    for name in ["NumpyColumnSelector", "NumpyApplyAlongAxis", "CatImputer", "CatEncoder", "NumImputer",
                 "AllPassPreprocessingTransformer", "CompressStrings", "FloatStr2Float", "float32_transform",
                 "boolean2float"]:
        assert getattr(E, name).__init__.__doc__ is None


@pytest.mark.parametrize("name", [n for n in CLASSES if n != "NumpyApplyAlongAxis"])
def test_params_clone_repr_and_pickle(name):
    est, X = examples()[name]
    params = est.get_params()
    twin = clone(est)
    assert type(twin) is type(est) and twin is not est
    assert twin.get_params().keys() == params.keys()
    assert all(same(twin.get_params()[k], v) for k, v in params.items())
    assert repr(est).startswith(name + "(")
    est.set_params(**params)
    Y = est.fit(X).transform(X)
    back = pickle.loads(pickle.dumps(est))
    assert vars(back).keys() == vars(est).keys() and back.n_features_in_ == est.n_features_in_
    assert same(back.transform(X), Y)
    assert same(clone(est).fit(X).transform(X), Y)


def test_parameter_names_are_the_constructor_arguments():
    got = {name: sorted(est.get_params()) for name, (est, _) in examples().items() if name != "NumpyApplyAlongAxis"}
    for name, keys in got.items():
        expected = [p for p in inspect.signature(getattr(E, name).__init__).parameters if p not in
                    ("self", "kwargs")]
        assert keys == sorted(expected), name
    assert got["OptStandardScaler"] == ["use_scaler_flag"]
    assert got["AllPassPreprocessingTransformer"] == []


def test_variable_positional_constructor_is_refused_by_the_estimator_base():
    est = E.NumpyApplyAlongAxis(np.sum, 0, [0], 10, scale=2)
    for attempt in (est.get_params, lambda: est.set_params(axis=1), lambda: clone(est), lambda: repr(est)):
        with pytest.raises(RuntimeError, match="varargs"):
            attempt()


def test_chained_in_a_pipeline():
    X = np.array([[1.0, np.nan, 10.0], [2.0, 4.0, np.nan], [3.0, 6.0, 30.0], [4.0, 8.0, 40.0]])
    pipe = make_pipeline(E.AllPassPreprocessingTransformer(), E.NumImputer("mean", np.nan),
                         E.NumpyPermuteArray([2, 0, 1]), E.OptStandardScaler(), E.float32_transform())
    Y = pipe.fit_transform(X)
    assert Y.dtype == np.float32 and Y.shape == (4, 3)
    np.testing.assert_allclose(Y.mean(axis=0), 0, atol=1e-6)
    assert np.array_equal(pipe.transform(X), Y)
    cat = np.array([["a", "x"], [np.nan, "y"], ["a", np.nan], ["b", "x"]], dtype=object)
    pipe = Pipeline([("impute", E.CatImputer("most_frequent", np.nan)),
                     ("encode", E.CatEncoder("onehot-dense", "auto", np.float64, "ignore"))])
    out = pipe.fit_transform(cat)
    assert out.shape == (4, 4) and set(np.unique(out)) == {0.0, 1.0}
    assert clone(pipe).set_params(encode__encoding="ordinal").fit_transform(cat).shape == (4, 2)


# ---------------------------------------------------------------- the protocol

class Lined(E.AllPassPreprocessingTransformer):
    pass


def test_silent_with_every_flag_off(capsys):
    for name, (est, X) in examples().items():
        est.fit(X).transform(X)
    assert capsys.readouterr().out == ""


def test_start_and_end_messages(capsys):
    X = np.arange(6.0).reshape(3, 2)
    t = E.AllPassPreprocessingTransformer()
    E.debug = True
    assert t.fit(X) is t
    assert t.transform(X) is X
    assert lines(capsys) == ["AllPassPreprocessingTransformer: Starting fit(3x2)",
                             "AllPassPreprocessingTransformer: Ending fit(3x2)",
                             "AllPassPreprocessingTransformer: Starting transform(3x2)",
                             "AllPassPreprocessingTransformer: Ending transform(3x2)"]
    E.debug_timings = 1  # any true value
    t.fit(X)
    start, end = lines(capsys)
    assert start == "AllPassPreprocessingTransformer: Starting fit(3x2)"
    m = re.fullmatch(r"AllPassPreprocessingTransformer: Ending fit\(3x2\), elapsed_time \(s\): (\S+)", end)
    assert m and float(m.group(1)) >= 0 and repr(float(m.group(1))) == m.group(1)
    E.debug = False
    t.fit(np.zeros((2, 3, 4)))
    assert capsys.readouterr().out == ""


def test_shape_text_counts_every_dimension_after_the_first(capsys):
    E.debug = True
    E.AllPassPreprocessingTransformer().fit(np.zeros((2, 3, 4)))
    assert lines(capsys) == ["AllPassPreprocessingTransformer: Starting fit(2x12)",
                             "AllPassPreprocessingTransformer: Ending fit(2x12)"]
    E.AllPassPreprocessingTransformer().fit(np.zeros((0, 3)))  # no rows: still a text
    assert lines(capsys)[0] == "AllPassPreprocessingTransformer: Starting fit(0x3)"
    E.AllPassPreprocessingTransformer().transform(sp.csr_matrix(np.eye(3)))
    assert lines(capsys)[1] == "AllPassPreprocessingTransformer: Ending transform(3x3)"


def test_clock_is_read_only_under_debug(monkeypatch, capsys):
    def no_clock():
        raise AssertionError("clock read")

    monkeypatch.setattr(E, "time", no_clock)
    E.debug_timings = True
    X = np.ones((2, 2))
    t = E.float32_transform()
    t.fit(X).transform(X)
    assert capsys.readouterr().out == ""
    readings = iter([10.0, 10.5])
    monkeypatch.setattr(E, "time", lambda: next(readings))  # the module's `time` is the one read
    E.debug = True
    t.fit(X)
    assert lines(capsys)[1] == "float32_transform: Ending fit(2x2), elapsed_time (s): 0.5"


def test_return_message_names_the_runtime_class(capsys):
    X = np.array([[1, 2]])
    E.debug_transform_return = True
    t = Lined()
    t.fit(X)
    assert capsys.readouterr().out == ""
    assert t.transform(X) is X
    assert lines(capsys) == ["Lined.transform([[1 2]])->[[1 2]]"]
    E.debug = True
    t.transform(X)
    assert lines(capsys) == ["AllPassPreprocessingTransformer: Starting transform(1x2)",
                             "AllPassPreprocessingTransformer: Ending transform(1x2)",
                             "Lined.transform([[1 2]])->[[1 2]]"]


def test_flag_switched_on_in_the_middle_of_a_call(monkeypatch, capsys):
    def select_and_switch(X, columns_indices_list):
        E.debug_timings = True
        return X, False

    monkeypatch.setattr(E, "numpy_select_columns", select_and_switch)
    E.debug = True
    E.ColumnSelector([0]).transform(np.ones((2, 2)))
    assert lines(capsys)[1] == "ColumnSelector: Ending transform(2x2), elapsed_time (s): 0.0"


@pytest.mark.parametrize("X", [
    np.array([[1.5, np.nan]]), np.array([[1, 2], [3, 4]]), np.array([[True], [False]]),
    np.array([["a", "b"]]), np.array([["a", None, 1]], dtype=object), sp.csr_matrix(np.eye(2)),
], ids=["float-nan", "int", "bool", "str", "object", "sparse"])
def test_pass_through_returns_the_callers_object(X):
    t = E.AllPassPreprocessingTransformer()
    assert t.transform(X) is X
    assert t.fit_transform(X) is X


@pytest.mark.parametrize("X", [np.zeros((0, 2)), np.zeros((2, 0)), np.array([[1.0, np.inf]])],
                         ids=["no-rows", "no-columns", "infinity"])
def test_input_check_refuses_before_any_message(X, capsys):
    E.debug = True
    E.debug_transform_return = True
    with pytest.raises(ValueError):
        E.AllPassPreprocessingTransformer().transform(X)
    assert capsys.readouterr().out == ""


def test_dimension_assertion_has_no_message():
    with pytest.raises(AssertionError) as info:
        E.AllPassPreprocessingTransformer().transform(np.arange(3))
    assert info.value.args == ()
    with pytest.raises(AttributeError):
        E.float32_transform().transform([[1.0, 2.0]])


def test_feature_count_recorded_and_checked():
    t = E.AllPassPreprocessingTransformer()
    t.transform(np.ones((2, 5)))  # never fitted: any column count
    assert not hasattr(t, "n_features_in_")
    t.fit(np.ones((2, 2)))
    assert t.n_features_in_ == 2
    with pytest.raises(ValueError, match=r"^X has 3 features, but AllPassPreprocessingTransformer is expecting 2 "
                                         r"features as input\.$"):
        t.transform(np.ones((2, 3)))
    t.fit(np.ones((4, 3)))
    assert t.transform(np.ones((1, 3))).shape == (1, 3)
    t.fit([[1, 2, 3, 4]])  # a list of rows counts its first row
    assert t.n_features_in_ == 4


def test_fit_transform_prints_both_methods(capsys):
    E.debug = True
    X = np.ones((2, 2))
    assert E.AllPassPreprocessingTransformer().fit_transform(X) is X
    assert [line.split("(")[0] for line in lines(capsys)] == [
        "AllPassPreprocessingTransformer: Starting fit", "AllPassPreprocessingTransformer: Ending fit",
        "AllPassPreprocessingTransformer: Starting transform", "AllPassPreprocessingTransformer: Ending transform"]


def test_objects_without_reshape_fail_at_the_messages_only_under_debug():
    frame = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    t = E.AllPassPreprocessingTransformer()
    assert t.fit(frame).transform(frame) is frame
    E.debug = True
    with pytest.raises(AttributeError, match="reshape"):
        t.transform(frame)


OPTIMISED_SCRIPT = """
import numpy as np
from sklearn.exceptions import NotFittedError
from vexlo_libs.transformers import exportable as E

class NoNdim(np.ndarray):
    @property
    def ndim(self):
        raise RuntimeError("ndim read")

X = np.ones((2, 2)).view(NoNdim)
E.FloatStr2Float(["float_str"]).fit(X)          # the assertion is skipped: ndim never read
E.ColumnSelector([0]).fit([[1, 2], [3, 4]])       # a list passes where the assertion stood
try:
    E.AllPassPreprocessingTransformer().transform(np.arange(3))
except ValueError:
    pass                                          # the input check refuses it instead
else:
    raise SystemExit("1-D array accepted")
if not E.is_all_missing(np.array([np.nan]), [np.nan, np.nan]):  # the marker assertion is skipped
    raise SystemExit("wrong answer")
print("ok")
"""


def test_assertions_are_skipped_under_optimisation():
    proc = start_python(OPTIMISED_SCRIPT, "-O")
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0 and out.strip() == "ok", err
