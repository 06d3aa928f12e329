"""The catalogue's "product", "sqrt" and "freq" on a 100,000 x 40 array: fit and
transform, sequential and on a pool of 2 workers, against the plain numpy loop
that does the same work (function per admissible column or pair, NaN and
infinities to 0, one concatenation).

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/catalogue.py
"""
import time
import warnings

import numpy as np

from vexlo_libs.pelmora.transforms import morphkit as K

ROWS, COLS = 100_000, 40
REPEATS = 3


class FeatureGraph:
    def __init__(self, multiprocessing=False):
        self.max_feature_generate_one_node = None
        self.multiprocessing = multiprocessing
        self.cache = {}

    def fcache_contains_key(self, fc_name, col_name):
        return (fc_name, col_name) in self.cache

    def does_col_satisfy_fc(self, fc_name, col_name):
        return self.cache[(fc_name, col_name)]

    def add_to_fc_cache(self, fc_name, col_name, result):
        self.cache[(fc_name, col_name)] = result


def best(fn):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
        del out
    return min(times)


def cleared(a):
    return np.nan_to_num(a, copy=False, nan=0.0, posinf=0.0, neginf=0.0)


def numpy_unary(X, cols, f):
    return np.concatenate([X] + [cleared(f(X[:, c]))[:, None] for c in cols], axis=1)


def numpy_binary(X, pairs, f):
    return np.concatenate([X] + [cleared(f(X[:, a], X[:, b]))[:, None] for a, b in pairs], axis=1)


def numpy_freq(X, cols):
    new = []
    for c in cols:
        _, inverse, counts = np.unique(X[:, c], return_inverse=True, return_counts=True)
        new.append(counts[inverse][:, None])
    return np.concatenate([X] + new, axis=1)


def main():
    rng = np.random.default_rng(0)
    floats = np.abs(rng.normal(size=(ROWS, COLS))) + 0.5
    ints = rng.integers(0, 1000, size=(ROWS, COLS)).astype(np.int64)
    names = [f"c{i}" for i in range(COLS)]
    cases = [
        ("sqrt", floats, lambda t: numpy_unary(floats, t.colids_, np.sqrt)),
        ("product", floats, lambda t: numpy_binary(floats, t.colid_pairs_, np.multiply)),
        ("freq", ints, lambda t: numpy_freq(ints, t.colids_)),
    ]
    print(f"{ROWS:,} x {COLS}, best of {REPEATS}")
    for name, X, baseline in cases:
        dtypes = [X.dtype] * COLS
        # every fit with a fresh feature graph, so that the predicates run
        fit_time = best(lambda: K.TransformBase.GetTransformObj(name, FeatureGraph()).fit(X, None, names, dtypes))
        t = K.TransformBase.GetTransformObj(name, FeatureGraph()).fit(X, None, names, dtypes)
        pooled = K.TransformBase.GetTransformObj(name, FeatureGraph(multiprocessing=True))
        pooled.fit(X, None, names, dtypes)
        ours = baseline_time = pool_time = float("inf")
        for _ in range(REPEATS):  # cases alternated
            t0 = time.perf_counter(); out = t.transform(X); ours = min(ours, time.perf_counter() - t0); del out
            t0 = time.perf_counter(); ref = baseline(t); baseline_time = min(baseline_time, time.perf_counter() - t0)
            del ref
        pool_time = best(lambda: pooled.transform(X, n_jobs=2))
        seq = t.transform(X)
        par = pooled.transform(X, n_jobs=2)
        same = np.array_equal(seq, par) and t.new_column_names_ == pooled.new_column_names_
        ref = baseline(t)
        agrees = np.array_equal(seq, ref)
        new = seq.shape[1] - COLS
        del seq, par, ref
        print(f"{name:8s} new cols {new:4d}  fit {fit_time:7.3f}s  transform {ours:7.3f}s  "
              f"numpy loop {baseline_time:7.3f}s  ratio {ours / baseline_time:5.2f}  "
              f"pool(2) {pool_time:7.3f}s  pool == sequential: {same}  == numpy: {agrees}")


if __name__ == "__main__":
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        main()
