"""RankMapper against scikit-learn's OrdinalEncoder on the same object data.

Run by hand: PYTHONPATH=build/<x>/pkg python bench/rankmapper.py [rows]
Prints one line per case: case, our time, baseline time, ratio (best of
several repeats, same run).
"""

import sys

import numpy as np
from sklearn.preprocessing import OrdinalEncoder

from _common import best
from vexlo_libs.sklearn.rankmapper import RankMapper

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
COLUMNS = 10
CATEGORIES = 1_000


def report(case, ours, baseline):
    print(f"{case:<44} {ours:9.4f} s {baseline:9.4f} s  x{baseline / ours:6.2f}")


def main():
    rng = np.random.default_rng(0)
    X = np.empty((ROWS, COLUMNS), dtype=object)
    for j in range(COLUMNS):
        labels = np.array([f"col{j}_category_{k}" for k in range(CATEGORIES)], dtype=object)
        X[:, j] = labels[rng.integers(0, CATEGORIES, ROWS)]
    # The same strings as fresh objects, as data read anew would hold them.
    X_fresh = np.array([[(v + " ")[:-1] for v in row] for row in X[: min(ROWS, 200_000)]], dtype=object)

    ours, base = RankMapper(), OrdinalEncoder()
    report(f"fit {ROWS}x{COLUMNS} object", best(lambda: ours.fit(X)), best(lambda: base.fit(X)))

    got, expected = ours.transform(X), base.transform(X)
    assert got.dtype == expected.dtype and np.array_equal(got, expected), "codes differ"
    report(f"transform {ROWS}x{COLUMNS} object", best(lambda: ours.transform(X)),
           best(lambda: base.transform(X)))

    got, expected = ours.transform(X_fresh), base.transform(X_fresh)
    assert np.array_equal(got, expected), "codes differ"
    report(f"transform {len(X_fresh)}x{COLUMNS} object, fresh strings",
           best(lambda: ours.transform(X_fresh)), best(lambda: base.transform(X_fresh)))

    X_num = rng.integers(0, CATEGORIES, (ROWS, COLUMNS)).astype(np.float64)
    ours.fit(X_num)
    base.fit(X_num)
    assert np.array_equal(ours.transform(X_num), base.transform(X_num)), "codes differ"
    report(f"transform {ROWS}x{COLUMNS} float", best(lambda: ours.transform(X_num), repeats=3),
           best(lambda: base.transform(X_num), repeats=3))


if __name__ == "__main__":
    main()
