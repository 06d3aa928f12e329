"""The catalogue's "sqrt", "product" and "freq" on a 100,000 x 40 array: fit and
transform against the plain numpy loop that does the same work (function per
admissible column or pair, NaN and infinities to 0, one concatenation); then
the process pool, 1 worker (the caller alone, no pool) against pools of 1 and
2 workers, side by side: the best and the median of runs taken in turn (on a
loaded machine one lucky run can decide the best); and the pooled sqrt under
each start method (fork, spawn, forkserver).

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/catalogue.py [rows]

Timing and peak memory: see harness.py.
"""
import functools
import multiprocessing
import statistics
import time
import warnings

import numpy as np
import polars as pl

from harness import Case, main, rows_from_argv
from vexlo_libs.pelmora.transforms import morphkit as K

ROWS = rows_from_argv(100_000)
COLS = 40
NAMES = [f"c{i}" for i in range(COLS)]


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


@functools.cache
def floats():
    rng = np.random.default_rng(0)
    return np.abs(rng.normal(size=(ROWS, COLS))) + 0.5


@functools.cache
def ints():
    rng = np.random.default_rng(0)
    return rng.integers(0, 1000, size=(ROWS, COLS)).astype(np.int64)


DATA = {"sqrt": floats, "product": floats, "freq": ints}


@functools.cache
def polars_ints():
    return pl.DataFrame(ints(), schema=NAMES)


@functools.cache
def fitted(name, pool=False):
    X = DATA[name]()
    return K.TransformBase.GetTransformObj(name, FeatureGraph(multiprocessing=pool)).fit(X, None, NAMES, [X.dtype] * COLS)


# ---------------------------------------------------------------- the numpy loop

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


def numpy_loop(name):
    t = fitted(name)
    if name == "sqrt":
        return lambda X: numpy_unary(X, t.colids_, np.sqrt)
    if name == "product":
        return lambda X: numpy_binary(X, t.colid_pairs_, np.multiply)
    return lambda X: numpy_freq(X, t.colids_)


def numpy_whole_matrix(name):
    """The same job as one vectorised expression over all candidate columns."""
    t = fitted(name)
    if name == "sqrt":
        cols = np.asarray(t.colids_)
        return lambda X: np.concatenate([X, cleared(np.sqrt(X[:, cols]))], axis=1)
    first, second = (np.asarray(side) for side in zip(*t.colid_pairs_))
    return lambda X: np.concatenate([X, cleared(X[:, first] * X[:, second])], axis=1)


def polars_freq(name):
    """Each candidate column's value counts read back per row, columns already in polars."""
    cols = [NAMES[c] for c in fitted(name).colids_]

    def run(frame):
        counts = frame.select([pl.len().over(c).alias(f"n{c}") for c in cols]).to_numpy()
        return np.concatenate([frame.to_numpy(), counts], axis=1)

    return run


def same_as_numpy(name):
    def check(X, got):
        assert np.array_equal(got, numpy_loop(name)(X)), f"{name}: not the numpy loop's result"

    return check


def cases():
    out = []
    for name in DATA:
        X = DATA[name]
        out.append(Case(f"{name} fit, {ROWS} x {COLS}", X,
                        lambda X, name=name: K.TransformBase.GetTransformObj(name, FeatureGraph()).fit(
                            X, None, NAMES, [X.dtype] * COLS), repeats=3))
        peers = {"numpy loop": numpy_loop(name)}
        if name == "freq":
            peers["polars len().over, columns in polars"] = lambda X, run=polars_freq(name): run(polars_ints())
        else:
            peers["numpy whole matrix"] = numpy_whole_matrix(name)
        out.append(Case(f"{name} transform, {ROWS} x {COLS}", X, lambda X, name=name: fitted(name).transform(X),
                        peers, check=same_as_numpy(name), repeats=3))
    return out


# ---------------------------------------------------------------- the pool

def alternated_times(runs, X, repeats):
    """Seconds of each of `runs` (name -> function of X), `repeats` times each."""
    times = {key: [] for key in runs}
    for _ in range(repeats):  # in turn, so that a busy moment falls on all alike
        for key, fn in runs.items():
            start = time.perf_counter()
            fn(X)
            times[key].append(time.perf_counter() - start)
    return times


def pool_table(repeats=9):
    print(f"-- the process pool: 1 worker (the caller alone) and pools of 1 and 2 workers, {repeats} runs each, "
          "alternated: best and median")
    print(f"{'case':<24}{'':>8}{'1 worker':>12}{'pool of 1':>12}{'pool of 2':>12}{'pool of 1 / pool of 2':>24}")
    for name in ("sqrt", "product"):
        X = DATA[name]()
        sequential = fitted(name)
        pooled = fitted(name, pool=True)
        expected = sequential.transform(X)
        for n_jobs in (1, 2):
            got = pooled.transform(X, n_jobs=n_jobs)
            assert np.array_equal(got, expected) and pooled.new_column_names_ == sequential.new_column_names_, (
                f"{name}: the pool of {n_jobs} differs from the caller alone")
        del expected, got
        runs = {"1 worker": sequential.transform, "pool of 1": lambda X: pooled.transform(X, n_jobs=1),
                "pool of 2": lambda X: pooled.transform(X, n_jobs=2)}
        times = alternated_times(runs, X, repeats)
        for label, pick in (("best", min), ("median", statistics.median)):
            t = {key: pick(v) for key, v in times.items()}
            print(f"{name + ' transform':<24}{label:>8}{t['1 worker'] * 1e3:>10.1f}ms{t['pool of 1'] * 1e3:>10.1f}ms"
                  f"{t['pool of 2'] * 1e3:>10.1f}ms{t['pool of 1'] / t['pool of 2']:>24.2f}", flush=True)


def start_method_table(repeats=5):
    """The pooled sqrt (2 workers) under each start method: a spawned or
    fork-served worker is a new interpreter, which imports the package and
    takes the call's work before it computes."""
    print(f"-- the pooled sqrt (2 workers) under each start method, {repeats} runs each, alternated: best and median")
    print(f"{'start method':<24}{'':>8}{'1 worker':>12}{'pool of 2':>12}{'pool / 1 worker':>18}")
    X = DATA["sqrt"]()
    sequential, pooled = fitted("sqrt"), fitted("sqrt", pool=True)
    for method in ("fork", "spawn", "forkserver"):
        multiprocessing.set_start_method(method, force=True)
        assert np.array_equal(pooled.transform(X, n_jobs=2), sequential.transform(X)), method
        times = alternated_times({"1 worker": sequential.transform,
                                  "pool of 2": lambda X: pooled.transform(X, n_jobs=2)}, X, repeats)
        for label, pick in (("best", min), ("median", statistics.median)):
            t = {key: pick(v) for key, v in times.items()}
            print(f"{method:<24}{label:>8}{t['1 worker'] * 1e3:>10.1f}ms{t['pool of 2'] * 1e3:>10.1f}ms"
                  f"{t['pool of 2'] / t['1 worker']:>18.2f}", flush=True)


def pool_tables():
    pool_table()
    start_method_table()


if __name__ == "__main__":
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        main(cases(), ROWS, extra=pool_tables)
