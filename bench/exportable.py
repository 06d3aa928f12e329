"""The preprocessing transformers of vexlo_libs.transformers.exportable against
the plain numpy/pandas/scikit-learn way of doing the same job.

Run by hand: python bench/exportable.py [rows]
Each line: case, our time, baseline time, ratio (baseline / ours; above 1 means
we are faster), best of several repeats in the same run.  For the wrappers of a
scikit-learn estimator the baseline is the bare estimator on the same data, and
the goal is an overhead of at most 10 % (ratio at least 0.91).
"""
import hashlib
import sys
import warnings

import numpy as np
import pandas as pd
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from _common import alternated
from vexlo_libs.transformers import exportable as E

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
COLS = 5
rng = np.random.default_rng(11)
warnings.simplefilter("ignore")


def report(case, ours, baseline, repeats=5):
    """Best of `repeats` runs of each, taken in turn so that a busy moment of
    the machine falls on both alike."""
    times = alternated({"ours": ours, "baseline": baseline}, repeats=repeats)
    a, b = times["ours"], times["baseline"]
    print(f"{case:<58} {a * 1e3:10.2f} ms {b * 1e3:10.2f} ms {b / a:8.2f}", flush=True)


def object_frame(rows, cols):
    """Categories, markers and the odd free text, as object columns."""
    vocabulary = np.array([f"cat{i}" for i in range(40)] + ["?", "", "-", np.nan, "New York", "a b"], dtype=object)
    return vocabulary[rng.integers(0, len(vocabulary), (rows, cols))]


def text_frame(rows, cols):
    words = np.array([f"w{i} x{i % 7}" if i % 3 else f"word{i}" for i in range(2000)] + ["?", np.nan], dtype=object)
    return words[rng.integers(0, len(words), (rows, cols))]


def float_frame(rows, cols, holes=0.05):
    X = rng.normal(50, 10, (rows, cols))
    X[rng.random((rows, cols)) < holes] = np.nan
    return X


def main():
    print(f"{'case (' + str(ROWS) + ' rows)':<58} {'ours':>13} {'baseline':>13} {'ratio':>8}")

    # ---- replacement of missing and unknown values
    X = object_frame(ROWS, COLS)
    markers = ["?", "", "-", np.nan]
    report("NumpyReplaceMissingValues vs np.where(DataFrame.isin)",
           lambda: E.NumpyReplaceMissingValues(markers).transform(X),
           lambda: np.where(pd.DataFrame(X).isin(markers), np.nan, X), 3)
    known = [[f"cat{i}" for i in range(0, 40, 2)] for _ in range(COLS)]
    per_column = dict(enumerate(known))
    report("NumpyReplaceUnknownValues vs np.where(DataFrame.isin)",
           lambda: E.NumpyReplaceUnknownValues(known).transform(X),
           lambda: np.where(pd.DataFrame(X).isin(per_column), X, np.nan), 3)

    # ---- string compression, both modes
    T = text_frame(ROWS, COLS)
    types, misslists = ["char_str"] * COLS, [["?"]] * COLS

    def regex_baseline():
        out = T.copy()
        for j in range(COLS):
            out[:, j] = pd.Series(T[:, j]).str.replace(r"\s+", "", regex=True).to_numpy()
        return out

    def md5_baseline():
        out = np.empty(T.shape, dtype=object)
        for j in range(COLS):
            out[:, j] = [np.nan if (v != v or v == "?") else int(hashlib.md5(str(v).encode()).hexdigest(), 16)
                         for v in T[:, j]]
        return out

    report("CompressStrings string vs Series.str.replace(\\s+)",
           lambda: E.CompressStrings("string", types, misslists).transform(T), regex_baseline, 3)
    report("CompressStrings hashing vs hashlib.md5 comprehension",
           lambda: E.CompressStrings("md5", types, misslists).transform(T), md5_baseline, 3)

    # ---- the all-missing test with a NaN marker
    all_nan = np.full(ROWS, np.nan, dtype=object)
    report("is_all_missing(NaN marker), all-NaN object column vs isnull",
           lambda: E.is_all_missing(all_nan, [np.nan]), lambda: pd.isnull(all_nan).all())
    mixed = np.where(rng.random(ROWS) < 0.5, np.nan, -1.0).astype(object)
    report("is_all_missing([NaN, -1]), NaN/-1 object column vs isnull",
           lambda: E.is_all_missing(mixed, [np.nan, -1]), lambda: (pd.isnull(mixed) | (mixed == -1)).all())
    floats = np.full(ROWS, np.nan)
    report("is_all_missing(NaN marker), float64 column vs isnull",
           lambda: E.is_all_missing(floats, [np.nan]), lambda: pd.isnull(floats).all())

    # ---- wrappers of scikit-learn estimators: overhead over the bare estimator
    F = float_frame(ROWS, COLS)
    report("NumImputer(mean) fit+transform vs SimpleImputer",
           lambda: E.NumImputer("mean", np.nan).fit(F).transform(F),
           lambda: SimpleImputer(strategy="mean").fit(F).transform(F), 3)
    D = np.nan_to_num(F)
    report("OptStandardScaler fit+transform vs StandardScaler",
           lambda: E.OptStandardScaler().fit(D).transform(D),
           lambda: StandardScaler().fit(D).transform(D))
    C = object_frame(ROWS // 5, COLS)
    report("CatImputer(most_frequent) fit+transform vs SimpleImputer",
           lambda: E.CatImputer("most_frequent", np.nan).fit(C).transform(C),
           lambda: SimpleImputer(strategy="most_frequent", missing_values=np.nan).fit(C).transform(C), 3)
    filled = SimpleImputer(strategy="most_frequent").fit_transform(C)
    report("CatEncoder(onehot) fit+transform vs OneHotEncoder",
           lambda: E.CatEncoder("onehot", "auto", np.float64, "ignore").fit(filled).transform(filled),
           lambda: OneHotEncoder(handle_unknown="ignore").fit(filled).transform(filled), 3)


if __name__ == "__main__":
    main()
