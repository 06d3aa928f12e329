"""TGen: a two-column numpy function over every admissible pair of columns.

Run by hand: PYTHONPATH=build/<x>/pkg python bench/tgen.py [rows] [columns]
Prints one line per case: case, our time, baseline time, ratio (best of
several repeats, cases alternated, same run), then the peak resident memory
of a fresh process running each case once.

Data: a float64 array (default 100,000 x 40) with a few NaN and infinite
cells, so every output has cells to clear.  The function is numpy's multiply.

Baseline ("loop"): what a user writes for the same work, listing the ordered
pairs of distinct columns, then
    news = [np.nan_to_num(f(X[:, a], X[:, b]), nan=0, posinf=0, neginf=0) for a, b in pairs]
    np.concatenate([X] + [n[:, None] for n in news], axis=1)
Baseline ("prealloc"): the same with the result allocated first, each product
written into its column (`np.multiply(..., out=R[:, k])`) and one
`np.nan_to_num(R[:, n:], copy=False)` at the end.
Ours: TGen.fit (admission of every column, the candidate listing) and
TGen.transform (outputs, names, column descriptions, the join), timed apart
and together; the baseline makes no names or descriptions.
"""

import itertools
import os
import subprocess
import sys

import numpy as np

from _common import alternated

REPEATS = 5


def data(rows, cols):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, cols))
    X[rng.integers(0, rows, 50), rng.integers(0, cols, 50)] = np.nan
    X[rng.integers(0, rows, 50), rng.integers(0, cols, 50)] = np.inf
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


def make_tgen(X):
    from vexlo_libs.pelmora.transforms.morphkit import TGen
    t = TGen(np.multiply, "mul", 2, [["numeric"], ["numeric"]], [[], []])
    names = [f"c{j}" for j in range(X.shape[1])]
    return t, names, [X.dtype] * X.shape[1]


def ours_fit(X):
    t, names, dtypes = make_tgen(X)
    return t.fit(X, None, names, dtypes)


def ours(X):
    return ours_fit(X).transform(X)


def timed_cases(X):
    fitted = ours_fit(X)
    cases = (("loop", lambda: loop(X)), ("prealloc", lambda: prealloc(X)), ("fit + transform", lambda: ours(X)),
             ("transform", lambda: fitted.transform(X)))
    return alternated(dict(cases), repeats=REPEATS)


def peak_rss_mb(case, rows, cols):
    """Peak resident memory of a fresh process, after making the data and after the case."""
    code = (
        "import tgen\nfrom _common import peak_rss_kb\n"
        f"X = tgen.data({rows}, {cols})\n"
        "base = peak_rss_kb()\n"
        f"out = tgen.{case}(X)\n"
        "print(base, peak_rss_kb())\n"
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(__file__)) + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    base, peak = map(int, done.stdout.split())
    return base / 1024, peak / 1024


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    # Memory first: a child starts from the resident size of this process.
    memory = {case: peak_rss_mb(case, rows, cols) for case in ("ours", "loop", "prealloc")}

    X = data(rows, cols)
    np.testing.assert_array_equal(ours(X), loop(X))
    np.testing.assert_array_equal(prealloc(X), loop(X))
    pairs = cols * (cols - 1)
    print(f"TGen(np.multiply) over {pairs} pairs of a {rows} x {cols} float64 array "
          f"(result {rows * (cols + pairs) * 8 / 2**20:.0f} MiB); best of {REPEATS}")
    t = timed_cases(X)
    print(f"{'case':<40}{'ours':>10}{'baseline':>10}{'ratio':>8}")
    for case in ("fit + transform", "transform"):
        for baseline in ("loop", "prealloc"):
            print(f"{case + ' vs ' + baseline + ' (s)':<40}{t[case]:>10.3f}{t[baseline]:>10.3f}"
                  f"{t[case] / t[baseline]:>8.2f}")
    base_ours, peak_ours = memory["ours"]
    for baseline in ("loop", "prealloc"):
        base, peak = memory[baseline]
        print(f"{'peak RSS vs ' + baseline + ' (MiB)':<40}{peak_ours:>10.0f}{peak:>10.0f}{peak_ours / peak:>8.2f}")
        print(f"{'  of which after the data (MiB)':<40}{peak_ours - base_ours:>10.0f}{peak - base:>10.0f}"
              f"{(peak_ours - base_ours) / (peak - base):>8.2f}")


if __name__ == "__main__":
    main()
