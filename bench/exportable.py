"""The preprocessing transformers of vexlo_libs.transformers.exportable against
the plain numpy/pandas/scikit-learn way of doing the same job.

Run by hand: PYTHONPATH=build/<x>/pkg python bench/exportable.py [rows]
One line per case: our time, the fastest peer's and a single pass over the
input, with the ratios (see harness.py); then each case's peak memory.  For the
wrappers of a scikit-learn estimator the peer is the bare estimator on the same
data, and the goal is an overhead of at most 10 % (ratio at least 0.91).
"""
import functools
import hashlib
import warnings

from harness import Case, main, rows_from_argv  # sets the BLAS threads before numpy loads

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.impute import SimpleImputer  # noqa: E402
from sklearn.preprocessing import OneHotEncoder, StandardScaler  # noqa: E402

from vexlo_libs.transformers import exportable as E  # noqa: E402

ROWS = rows_from_argv()
COLS = 5
warnings.simplefilter("ignore")


def categories(rows, cols):
    """Categories, markers and the odd free text, as object columns."""
    rng = np.random.default_rng(11)
    vocabulary = np.array([f"cat{i}" for i in range(40)] + ["?", "", "-", np.nan, "New York", "a b"], dtype=object)
    return vocabulary[rng.integers(0, len(vocabulary), (rows, cols))]


@functools.cache
def object_frame():
    return categories(ROWS, COLS)


@functools.cache
def text_frame():
    rng = np.random.default_rng(12)
    words = np.array([f"w{i} x{i % 7}" if i % 3 else f"word{i}" for i in range(2000)] + ["?", np.nan], dtype=object)
    return words[rng.integers(0, len(words), (ROWS, COLS))]


@functools.cache
def float_frame(holes=0.05):
    rng = np.random.default_rng(13)
    X = rng.normal(50, 10, (ROWS, COLS))
    X[rng.random((ROWS, COLS)) < holes] = np.nan
    return X


@functools.cache
def dense_frame():
    return np.nan_to_num(float_frame())


@functools.cache
def small_object_frame():
    return categories(ROWS // 5, COLS)


@functools.cache
def filled_frame():
    filled = SimpleImputer(strategy="most_frequent").fit_transform(small_object_frame())
    small_object_frame.cache_clear()  # not part of this input
    return filled


@functools.cache
def all_nan_column():
    return np.full(ROWS, np.nan, dtype=object)


@functools.cache
def nan_or_minus_one():
    rng = np.random.default_rng(14)
    return np.where(rng.random(ROWS) < 0.5, np.nan, -1.0).astype(object)


@functools.cache
def nan_floats():
    return np.full(ROWS, np.nan)


MARKERS = ["?", "", "-", np.nan]
KNOWN = [[f"cat{i}" for i in range(0, 40, 2)] for _ in range(COLS)]
TYPES, MISSLISTS = ["char_str"] * COLS, [["?"]] * COLS
copy = np.copy
any_nan = lambda a: np.isnan(a).any()  # noqa: E731


def regex_baseline(T):
    out = T.copy()
    for j in range(COLS):
        out[:, j] = pd.Series(T[:, j]).str.replace(r"\s+", "", regex=True).to_numpy()
    return out


def md5_baseline(T):
    out = np.empty(T.shape, dtype=object)
    for j in range(COLS):
        out[:, j] = [np.nan if (v != v or v == "?") else int(hashlib.md5(str(v).encode()).hexdigest(), 16)
                     for v in T[:, j]]
    return out


def per_distinct(T, work):
    """pandas factorize per column, the work once per distinct value, taken back to the rows."""
    out = np.empty(T.shape, dtype=object)
    for j in range(COLS):
        codes, uniques = pd.factorize(T[:, j])
        done = np.array([work(v) for v in uniques] + [np.nan], dtype=object)
        out[:, j] = done[codes]
    return out


def md5_or_nan(v):
    return np.nan if v == "?" else int(hashlib.md5(str(v).encode()).hexdigest(), 16)


def cases():
    return [
        Case("NumpyReplaceMissingValues", object_frame, lambda X: E.NumpyReplaceMissingValues(MARKERS).transform(X),
             {"np.where(DataFrame.isin)": lambda X: np.where(pd.DataFrame(X).isin(MARKERS), np.nan, X)}, copy,
             repeats=3),
        Case("NumpyReplaceUnknownValues", object_frame, lambda X: E.NumpyReplaceUnknownValues(KNOWN).transform(X),
             {"np.where(DataFrame.isin)": lambda X: np.where(pd.DataFrame(X).isin(dict(enumerate(KNOWN))), X,
                                                             np.nan)}, copy, repeats=3),
        Case("CompressStrings string", text_frame, lambda T: E.CompressStrings("string", TYPES, MISSLISTS).transform(T),
             {"Series.str.replace(\\s+)": regex_baseline,
              "pd.factorize + per distinct": lambda T: per_distinct(T, lambda v: "".join(v.split()))}, copy,
             repeats=3),
        Case("CompressStrings hashing", text_frame, lambda T: E.CompressStrings("md5", TYPES, MISSLISTS).transform(T),
             {"hashlib.md5 comprehension": md5_baseline,
              "pd.factorize + per distinct": lambda T: per_distinct(T, md5_or_nan)}, copy, repeats=3),
        Case("is_all_missing(NaN marker), all-NaN object column", all_nan_column,
             lambda c: E.is_all_missing(c, [np.nan]), {"pd.isnull().all()": lambda c: pd.isnull(c).all()}, copy),
        Case("is_all_missing([NaN, -1]), NaN/-1 object column", nan_or_minus_one,
             lambda c: E.is_all_missing(c, [np.nan, -1]),
             {"(isnull | == -1).all()": lambda c: (pd.isnull(c) | (c == -1)).all()}, copy),
        Case("is_all_missing(NaN marker), float64 column", nan_floats, lambda a: E.is_all_missing(a, [np.nan]),
             {"pd.isnull().all()": lambda a: pd.isnull(a).all(), "np.isnan().all()": lambda a: np.isnan(a).all()},
             any_nan),
        Case("NumImputer(mean) fit+transform", float_frame, lambda F: E.NumImputer("mean", np.nan).fit(F).transform(F),
             {"SimpleImputer": lambda F: SimpleImputer(strategy="mean").fit(F).transform(F)}, any_nan, repeats=3),
        Case("OptStandardScaler fit+transform", dense_frame, lambda D: E.OptStandardScaler().fit(D).transform(D),
             {"StandardScaler": lambda D: StandardScaler().fit(D).transform(D)}, any_nan),
        Case("CatImputer(most_frequent) fit+transform", small_object_frame,
             lambda C: E.CatImputer("most_frequent", np.nan).fit(C).transform(C),
             {"SimpleImputer": lambda C: SimpleImputer(strategy="most_frequent", missing_values=np.nan).fit(C)
              .transform(C)}, copy, repeats=3),
        Case("CatEncoder(onehot) fit+transform", filled_frame,
             lambda X: E.CatEncoder("onehot", "auto", np.float64, "ignore").fit(X).transform(X),
             {"OneHotEncoder": lambda X: OneHotEncoder(handle_unknown="ignore").fit(X).transform(X)}, copy,
             repeats=3),
    ]


if __name__ == "__main__":
    main(cases(), ROWS)
