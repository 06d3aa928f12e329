"""TGen: a two-column numpy function over every admissible pair of columns.

Run by hand: PYTHONPATH=build/<x>/pkg python bench/tgen.py [rows]
One line per case: our time, the fastest peer's, with the ratio; then each
case's peak memory (see harness.py).

Data: a float64 array (default 100,000 x 40) with a few NaN and infinite
cells, so every output has cells to clear.  The function is numpy's multiply.

Peer "loop": what a user writes for the same work, listing the ordered pairs
of distinct columns, then
    news = [np.nan_to_num(f(X[:, a], X[:, b]), nan=0, posinf=0, neginf=0) for a, b in pairs]
    np.concatenate([X] + [n[:, None] for n in news], axis=1)
Peer "prealloc": the same with the result allocated first, each product
written into its column (`np.multiply(..., out=R[:, k])`) and one
`np.nan_to_num(R[:, n:], copy=False)` at the end.
Ours: TGen.fit (admission of every column, the candidate listing) and
TGen.transform (outputs, names, column descriptions, the join), timed
together and transform alone; the peers make no names or descriptions.
"""

import functools
import itertools

import numpy as np

from harness import Case, main, rows_from_argv
from vexlo_libs.pelmora.transforms.morphkit import TGen  # imported before the peaks are measured

ROWS = rows_from_argv(100_000)
COLS = 40


@functools.cache
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, COLS))
    X[rng.integers(0, ROWS, 50), rng.integers(0, COLS, 50)] = np.nan
    X[rng.integers(0, ROWS, 50), rng.integers(0, COLS, 50)] = np.inf
    return X


def loop(X):
    pairs = itertools.permutations(range(X.shape[1]), 2)
    news = [np.nan_to_num(np.multiply(X[:, a], X[:, b]), nan=0, posinf=0, neginf=0) for a, b in pairs]
    return np.concatenate([X] + [n[:, None] for n in news], axis=1)


def prealloc(X):
    n = X.shape[1]
    pairs = list(itertools.permutations(range(n), 2))
    R = np.empty((X.shape[0], n + len(pairs)))
    R[:, :n] = X
    for k, (a, b) in enumerate(pairs):
        np.multiply(X[:, a], X[:, b], out=R[:, n + k])
    np.nan_to_num(R[:, n:], copy=False, nan=0, posinf=0, neginf=0)
    return R


def ours_fit(X):
    t = TGen(np.multiply, "mul", 2, [["numeric"], ["numeric"]], [[], []])
    return t.fit(X, None, [f"c{j}" for j in range(X.shape[1])], [X.dtype] * X.shape[1])


@functools.cache
def fitted():
    return ours_fit(data())


def same_as_loop(X, got):
    np.testing.assert_array_equal(got, loop(X))
    np.testing.assert_array_equal(prealloc(X), loop(X))


PEERS = {"loop": loop, "prealloc": prealloc}


def cases():
    pairs = COLS * (COLS - 1)
    shape = f"{pairs} pairs of {ROWS} x {COLS}"
    return [
        Case(f"fit + transform, {shape}", data, lambda X: ours_fit(X).transform(X), PEERS, check=same_as_loop),
        Case(f"transform, {shape}", data, lambda X: fitted().transform(X), PEERS, check=same_as_loop),
    ]


if __name__ == "__main__":
    main(cases(), ROWS)
