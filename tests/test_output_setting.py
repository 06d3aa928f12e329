"""scikit-learn's global output setting (`set_config(transform_output="pandas")`)
changes nothing the package hands back: every class that runs a scikit-learn
estimator inside passes on what that estimator gives under the default setting.

Each row of the table builds its objects afresh, fits and transforms; it runs
once under the default setting and once under pandas output, and both answers
must agree in type, dtype, shape and values."""
import copy
import functools
import importlib.util
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
import sklearn
from sklearn.decomposition import PCA
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import StandardScaler

from vexlo_libs.pelmora.transforms import morphkit as K
from vexlo_libs.pelmora.transforms import morphplus as MP
from vexlo_libs.transformers import exportable as E
from vexlo_libs.transformers import prosemorphs as P
from vexlo_libs.utils import arraykit as ak

from helpers import RecordingFeatureGraph

nan = np.nan


@pytest.fixture(autouse=True)
def quiet_estimators():
    # Convergence and small-sample warnings of the wrapped estimators are theirs.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


class PooledGraph(RecordingFeatureGraph):
    multiprocessing = True


# ---------------------------------------------------------------- inputs

def numbers():
    """Two float columns with gaps, a small-integer key column."""
    rng = np.random.default_rng(5)
    rows = 60
    a = rng.uniform(1, 10, rows)
    a[::9] = nan
    return np.column_stack([a, rng.normal(0, 3, rows), rng.integers(1, 5, rows)])


def frame():
    """The data as a driver holds it: the numbers without gaps, declared dtypes."""
    df = pd.DataFrame(np.nan_to_num(numbers(), nan=2.0), columns=["a", "b", "k"]).astype({"k": np.int64})
    return df.to_numpy(), list(df.columns), list(df.dtypes)


def strings():
    return np.array([["a", "x"], [nan, "y"], ["b", "x"], ["a", nan], ["c", "y"]], dtype=object)


# ---------------------------------------------------------------- the table

def readme_chain():
    X = np.array([["a", "1.5", "?"], ["b", "-", "7"], ["a", "2", "3"]], dtype=object)
    chain = Pipeline([
        ("select", E.ColumnSelector([1, 2])),
        ("markers", E.NumpyReplaceMissingValues(["?", "-"])),
        ("to_float", E.FloatStr2Float(["float_str", "int_str"])),
        ("impute", E.NumImputer("median", nan)),
        ("float32", E.float32_transform()),
    ])
    return chain.fit_transform(X)


def imputed_to_float32(strategy):
    def run():
        # The third column holds no value: the median road puts it back as zeros.
        X = np.column_stack([numbers()[:, :2], np.full(60, nan)])
        return make_pipeline(E.NumImputer(strategy, nan), E.float32_transform()).fit_transform(X)
    return run


def wrapped(make, data):
    def run():
        X = data()
        return make().fit(X).transform(X)
    return run


def catalogue(name, graph=None, n_jobs=1):
    def run():
        X, names, dtypes = frame()
        t = K.TransformBase.GetTransformObj(name, graph)
        t.fit(X, None, names, dtypes)
        return t.transform(X, n_jobs=n_jobs, return_new_cols_only=True)
    return run


def tb1_exec_tr():
    X, names, dtypes = frame()
    t = K.TransformBase.GetTransformObj("onehot").fit(X, None, names, dtypes)
    return t.exec_tr(0, X)


def tam_around_a_pipeline():
    X, names, dtypes = frame()
    t = K.TAM(make_pipeline(StandardScaler(), PCA()), "scaled_pca").fit(X, None, names, dtypes)
    return t.transform(X, return_new_cols_only=True)


def imputer_wrapper():
    # Column labels of no scikit-learn feature name, rows of an index of their own.
    df = pd.DataFrame({0: [1.0, nan, 3.0], 1: [2.0, 4.0, nan]}, index=[7, 8, 9])
    return MP.ImputerWrapper().fit(df, None).transform(df)


@pytest.fixture(scope="module")
def word2vec():
    rng = np.random.default_rng(3)
    vocabulary = ["red", "green", "blue", "car", "road", "fast", "slow", "tree", "leaf", "sky"]
    X = np.empty((80, 2), dtype=object)
    for i in range(80):
        X[i] = [i, " ".join(rng.choice(vocabulary, 6))]
    return P.Word2VecTransformer(output_dim=3, text_columns=[1]).fit(X), X


def transformed_row():
    scaler = StandardScaler().fit(numbers()[:, 1:])
    return ak.transform_row(scaler, [1.0, 2.0])


CASES = {
    "README chain": readme_chain,
    "NumImputer median -> float32": imputed_to_float32("median"),
    "NumImputer constant -> float32": imputed_to_float32("constant"),
    "CatImputer": wrapped(lambda: E.CatImputer("most_frequent", nan), strings),
    "CatEncoder onehot (sparse)": wrapped(lambda: E.CatEncoder("onehot", "auto", np.float64, "ignore"),
                                          lambda: strings().astype(str)),
    "CatEncoder onehot-dense": wrapped(lambda: E.CatEncoder("onehot-dense", "auto", np.float64, "ignore"),
                                       lambda: strings().astype(str)),
    "CatEncoder ordinal": wrapped(lambda: E.CatEncoder("ordinal", "auto", np.float64, "ignore"),
                                  lambda: strings().astype(str)),
    "OptStandardScaler": wrapped(E.OptStandardScaler, numbers),
    "TAM pca": catalogue("pca"),
    "TAM ica": catalogue("ica"),
    "TAM nystroem": catalogue("nystroem"),
    "TAM featureagglomeration": catalogue("featureagglomeration"),
    "TAM clusterdbscan": catalogue("clusterdbscan"),
    "TAM isoforestanomaly": catalogue("isoforestanomaly"),
    "TAM around a Pipeline": tam_around_a_pipeline,
    "TB1 onehot": catalogue("onehot"),
    "TB1 stdscaler": catalogue("stdscaler"),
    "TB1 minmaxscaler": catalogue("minmaxscaler"),
    "TB1 onehot, process pool": catalogue("onehot", PooledGraph(), n_jobs=2),
    "TB1 stdscaler, process pool": catalogue("stdscaler", PooledGraph(), n_jobs=2),
    "TB1 exec_tr": tb1_exec_tr,
    "TGen binning": catalogue("binning"),
    "ImputerWrapper": imputer_wrapper,
    "arraykit transform_row": transformed_row,
}


def answer(run):
    np.random.seed(0)  # the estimators built without a random_state draw from here
    return run()


def assert_same_answer(got, want):
    assert type(got) is type(want)
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want)
        return
    assert got.dtype == want.dtype and got.shape == want.shape
    if sp.issparse(want):
        got, want = got.toarray(), want.toarray()
    assert np.array_equal(got, want, equal_nan=want.dtype.kind in "fc")


@pytest.mark.parametrize("run", CASES.values(), ids=CASES.keys())
def test_pandas_output_setting_gives_the_default_answer(run):
    want = answer(run)
    assert np.shape(want)[-1] > 0  # a row that makes no new column would show nothing
    with sklearn.config_context(transform_output="pandas"):
        got = answer(run)
        assert sklearn.get_config()["transform_output"] == "pandas"
    assert_same_answer(got, want)


def test_word2vec_reduction_under_pandas_output(word2vec):
    # The reduction is learnt by the first transform; each copy learns its own.
    fitted, X = word2vec
    np.random.seed(0)
    want = copy.deepcopy(fitted).transform(X)
    np.random.seed(0)
    with sklearn.config_context(transform_output="pandas"):
        got = copy.deepcopy(fitted).transform(X)
    assert want.shape[1] == X.shape[1] + 3
    assert_same_answer(got, want)


def test_inner_error_passes_through_and_the_setting_is_kept():
    imputer = E.NumImputer("median", nan).fit(numbers())
    scaler = E.OptStandardScaler().fit(numbers())
    with sklearn.config_context(transform_output="pandas"):
        for fitted in (imputer, scaler):
            with pytest.raises(ValueError, match="features"):
                fitted.transform(numbers()[:, :2])
            assert sklearn.get_config()["transform_output"] == "pandas"
        # A scikit-learn estimator outside the package still follows the setting.
        assert isinstance(StandardScaler().fit_transform(numbers()), pd.DataFrame)


def test_inner_estimators_keep_no_output_of_their_own():
    # The setting is not written onto the estimators: a clone, a pickle or a
    # direct use of one sees the estimator as scikit-learn built it.
    X = numbers()
    fitted = [E.NumImputer("median", nan).fit(X), E.OptStandardScaler().fit(X)]
    with sklearn.config_context(transform_output="pandas"):
        for t in fitted:
            assert isinstance(t.transform(X), np.ndarray)
        inner = [fitted[0].imputer, fitted[1].scaler]
        for estimator in inner:
            assert "_sklearn_output_config" not in vars(estimator)
            assert isinstance(estimator.transform(X), pd.DataFrame)


# ---------------------------------------------------------------- an output of the estimator's own

# An inner estimator its owner gave an output of its own with `set_output`
# returns a frame whatever the global setting; every class reads it alike, as
# its values, and gives the answer of the estimator's default output.  Each
# row builds (fitted) the object that holds such an estimator, and the use
# that reads the estimator's transform.
FRAME_KINDS = ["pandas"] + (["polars"] if importlib.util.find_spec("polars") else [])


def own_output(estimator, kind):
    return estimator.set_output(transform=kind)


def own_scaler(kind):
    return own_output(StandardScaler(), kind)


def own_row(kind):
    scaler = own_output(StandardScaler().fit(numbers()[:, 1:]), kind)
    return scaler, lambda s: ak.transform_row(s, [1.0, 2.0])


def own_catalogue(cls, *args, graph=None, n_jobs=1, exec_tr=False):
    def build(kind):
        X, names, dtypes = frame()
        # TB1 makes its estimators by calling what it is given; TGen and TAM clone theirs.
        inner = functools.partial(own_scaler, kind) if cls is K.TB1 else own_scaler(kind)
        t = cls(inner, "own", *args, tgraph=graph).fit(X, None, names, dtypes)
        if exec_tr:
            return t, lambda t: t.exec_tr(0, X)
        return t, lambda t: t.transform(X, n_jobs=n_jobs, return_new_cols_only=True)
    return build


def own_wrapped(make, inner, data):
    def build(kind):
        X = data()
        t = make().fit(X)
        own_output(getattr(t, inner), kind)
        return t, lambda t: t.transform(X)
    return build


def own_imputer_wrapper(kind):
    df = pd.DataFrame({0: [1.0, nan, 3.0], 1: [2.0, 4.0, nan]}, index=[7, 8, 9])
    w = MP.ImputerWrapper()
    own_output(w.sklimputr, kind)
    return w.fit(df, None), lambda w: w.transform(df)


def own_cluster_dbscan(kind):
    X = np.nan_to_num(numbers())
    c = MP.ClusterDBSCAN().fit(X)
    own_output(c.scaler, kind)
    return c, lambda c: c.transform(X)


def own_word2vec(kind, word2vec):
    fitted, X = word2vec
    t = copy.deepcopy(fitted)
    for reduction in t.truncated_svd:
        own_output(reduction, kind)
    return t, lambda t: t.transform(X)


OWN_OUTPUT = {
    "arraykit transform_row": own_row,
    "TB1": own_catalogue(K.TB1, ["numeric"], []),
    "TB1 exec_tr": own_catalogue(K.TB1, ["numeric"], [], exec_tr=True),
    "TB1, process pool": own_catalogue(K.TB1, ["numeric"], [], graph=PooledGraph(), n_jobs=2),
    "TGen": own_catalogue(K.TGen, 1, [["numeric"]], [[]]),
    "TAM": own_catalogue(K.TAM),
    "NumImputer": own_wrapped(lambda: E.NumImputer("median", nan), "imputer", numbers),
    "CatImputer": own_wrapped(lambda: E.CatImputer("most_frequent", nan), "imputer", strings),
    "CatEncoder onehot-dense": own_wrapped(lambda: E.CatEncoder("onehot-dense", "auto", np.float64, "ignore"),
                                           "encoder", lambda: strings().astype(str)),
    "CatEncoder ordinal": own_wrapped(lambda: E.CatEncoder("ordinal", "auto", np.float64, "ignore"),
                                      "encoder", lambda: strings().astype(str)),
    "OptStandardScaler": own_wrapped(E.OptStandardScaler, "scaler", numbers),
    "ImputerWrapper": own_imputer_wrapper,
    "ClusterDBSCAN": own_cluster_dbscan,
    "Word2VecTransformer": own_word2vec,
}


@pytest.mark.parametrize("kind", FRAME_KINDS)
@pytest.mark.parametrize("setting", ["default", "pandas"])
@pytest.mark.parametrize("case", OWN_OUTPUT)
def test_an_inner_estimators_own_frame_output_is_read_as_its_values(case, setting, kind, request):
    build = OWN_OUTPUT[case]
    if build is own_word2vec:
        build = functools.partial(own_word2vec, word2vec=request.getfixturevalue("word2vec"))
    holder, use = build("default")
    want = answer(lambda: use(holder))
    with sklearn.config_context(transform_output=setting):
        holder, use = build(kind)
        # The holder and its pickled copy alike: the estimator keeps the output
        # its owner gave it, and the rule holds wherever the copy goes.
        for held in (holder, pickle.loads(pickle.dumps(holder))):
            assert_same_answer(answer(lambda: use(held)), want)
            assert sklearn.get_config()["transform_output"] == setting
