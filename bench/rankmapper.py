"""RankMapper against scikit-learn's OrdinalEncoder and pandas' indexers on the same data.

Run by hand: PYTHONPATH=build/<x>/pkg python bench/rankmapper.py [rows]
One line per case: our time, the fastest peer's and a single pass over the
input, with the ratios (see harness.py); then each case's peak memory.
"""
import functools

import numpy as np
import pandas as pd
from sklearn.preprocessing import OrdinalEncoder

from harness import Case, main, rows_from_argv
from vexlo_libs.sklearn.rankmapper import RankMapper

ROWS = rows_from_argv()
COLUMNS = 10
CATEGORIES = 1_000
FRESH_ROWS = min(ROWS, 200_000)


@functools.cache
def object_data():
    rng = np.random.default_rng(0)
    X = np.empty((ROWS, COLUMNS), dtype=object)
    for j in range(COLUMNS):
        labels = np.array([f"col{j}_category_{k}" for k in range(CATEGORIES)], dtype=object)
        X[:, j] = labels[rng.integers(0, CATEGORIES, ROWS)]
    return X


@functools.cache
def fresh_object_data():
    # The same strings as new objects, as data read anew would hold them.
    X = object_data()[:FRESH_ROWS]
    return np.array([[(v + " ")[:-1] for v in row] for row in X], dtype=object)


@functools.cache
def float_data():
    rng = np.random.default_rng(0)
    return rng.integers(0, CATEGORIES, (ROWS, COLUMNS)).astype(np.float64)


@functools.cache
def fitted(kind):
    X = float_data() if kind == "float" else object_data()
    return RankMapper().fit(X), OrdinalEncoder().fit(X)


def pandas_indexer(encoder):
    """pd.Index(categories).get_indexer per column, as a user would map codes."""
    indexes = [pd.Index(c) for c in encoder.categories_]

    def run(X):
        out = np.empty(X.shape, dtype=np.float64)
        for j, index in enumerate(indexes):
            out[:, j] = index.get_indexer(X[:, j])
        return out

    return run


def same_codes(kind):
    def check(X, got):
        expected = fitted(kind)[1].transform(X)
        assert got.dtype == expected.dtype and np.array_equal(got, expected), "codes differ"
        assert np.array_equal(pandas_indexer(fitted(kind)[1])(X), expected), "peer codes differ"

    return check


def fitted_input(kind, fresh=False):
    """The input of a transform case, with the encoders fitted on it beforehand."""
    def build():
        fitted(kind)
        if not fresh:
            return float_data() if kind == "float" else object_data()
        X = fresh_object_data()
        object_data.cache_clear()  # fitted on it; not part of this case's input
        return X

    return functools.cache(build)


def transform_case(name, kind, data, single_pass, repeats=3):
    return Case(name, data, lambda X: fitted(kind)[0].transform(X),
                {"OrdinalEncoder": lambda X: fitted(kind)[1].transform(X),
                 "pd.Index.get_indexer": lambda X: pandas_indexer(fitted(kind)[1])(X)},
                single_pass, check=same_codes(kind), repeats=repeats)


def cases():
    copy, any_nan = (lambda X: X.copy()), (lambda X: np.isnan(X).any())
    objects = fitted_input("object")
    return [
        Case(f"fit {ROWS}x{COLUMNS} object", objects, lambda X: RankMapper().fit(X),
             {"OrdinalEncoder.fit": lambda X: OrdinalEncoder().fit(X)}, copy, repeats=3),
        transform_case(f"transform {ROWS}x{COLUMNS} object", "object", objects, copy),
        transform_case(f"transform {FRESH_ROWS}x{COLUMNS} object, fresh strings", "object",
                       fitted_input("object", fresh=True), copy, repeats=5),
        transform_case(f"transform {ROWS}x{COLUMNS} float", "float", fitted_input("float"), any_nan),
    ]


if __name__ == "__main__":
    main(cases(), ROWS)
