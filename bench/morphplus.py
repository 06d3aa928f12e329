"""Keyed tables and string labels of vexlo_libs.pelmora.transforms.morphplus against
polars, pandas and plain Python doing the same job on the same data.

Run by hand: PYTHONPATH=build/<x>/pkg python bench/morphplus.py [rows]
One line per case: our time, the fastest peer's and a single pass over the
input, with the ratios (see harness.py); then each case's peak memory.  Every
case first compares its output with its peers'.  The polars peers get their
columns already in polars (texts as polars strings), as a polars user has them.
"""
import functools

from harness import Case, main, rows_from_argv  # sets the BLAS threads before numpy loads

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import polars as pl  # noqa: E402

from vexlo_libs.pelmora.transforms import morphplus as M  # noqa: E402

ROWS = rows_from_argv()
STATS = ["mean", "std", "median", "min", "max"]


@functools.cache
def keyed(kind, distinct):
    """A frame of keys (integers or texts) and float values with 2 % NaN, the
    same columns in polars (NaN as null, which both libraries skip) and the
    frame of the keys alone."""
    rng = np.random.default_rng(11)
    k = rng.integers(0, distinct, ROWS)
    v = rng.normal(50, 20, ROWS)
    v[rng.random(ROWS) < 0.02] = np.nan
    if kind == "text":
        words = np.array([f"city-{i:06d}" for i in range(distinct)], dtype=object)
        k = words[k]
    frame = pd.DataFrame({0: k, 1: v})
    polars = pl.DataFrame({"k": k.tolist() if kind == "text" else k, "v": v}).with_columns(
        pl.col("v").fill_nan(None))
    return frame, polars, frame[[0]]


@functools.cache
def texts(distinct):
    rng = np.random.default_rng(12)
    if distinct == 5:
        words = np.array(["red", "green", "blue", "grey", "teal"], dtype=object)
    else:
        words = np.array([f"w-{i:07d}" for i in range(distinct)], dtype=object)
    column = words[rng.integers(0, distinct, ROWS)]
    return column, pl.Series("s", column.tolist())


def values_of(result):
    """A result column as float64 values (null and NaN alike)."""
    if isinstance(result, pl.DataFrame):
        result = result.to_series()
    if isinstance(result, pl.Series):
        return result.cast(pl.Float64).fill_null(np.nan).to_numpy()
    return np.asarray(result, dtype=np.float64)


def same_values(peers):
    def check(data, got):
        ours = values_of(got)
        for name, peer in peers.items():
            np.testing.assert_allclose(ours, values_of(peer(data)), rtol=1e-9, equal_nan=True,
                                       err_msg=f"{name} differs")
    return check


def group_by_cases(kind, distinct):
    cases = []
    for stat in STATS:
        cls = getattr(M, "GroupBy" + stat.capitalize())
        expr = getattr(pl.col("v"), stat)
        peers = {
            "polars expr.over(k)": lambda d, expr=expr: d[1].select(expr().over("k")),
            "pandas groupby.transform": lambda d, stat=stat: d[0].groupby(0)[1].transform(stat),
        }
        cases.append(Case(
            f"GroupBy{stat.capitalize()} fit+transform, {kind} keys ({distinct:,})",
            data=functools.partial(keyed, kind, distinct),
            ours=lambda d, cls=cls: cls().fit(d[0]).transform(d[0]),
            peers=peers, check=same_values(peers)))
    return cases


def plain_frequency(keys):
    counts = {}
    for key in keys:
        counts[key] = counts.get(key, 0) + 1
    return [counts[key] for key in keys]


def frequency_case(kind, distinct):
    peers = {
        "polars len().over(k)": lambda d: d[1].select(pl.len().over("k")),
        "pandas map(value_counts)": lambda d: d[0][0].map(d[0][0].value_counts()),
    }
    if kind == "text":
        peers["plain Python dict"] = lambda d: plain_frequency(d[0][0].tolist())
    return Case(f"Frequency fit+transform, {kind} keys ({distinct:,})",
                data=functools.partial(keyed, kind, distinct),
                ours=lambda d: M.Frequency().fit(d[2]).transform(d[2]),
                peers=peers, check=same_values(peers), repeats=3 if kind == "text" else 5)


def plain_labels(column):
    labels = {}
    for value in column:
        if value not in labels:
            labels[value] = len(labels)
    return [labels[value] for value in column]


def labeler_cases():
    def fit_transform(d):
        X = d[0].reshape(-1, 1)
        return M.StringLabeler().fit(X, None, ["colour"], [np.dtype("O")]).transform(X)[:, 0]

    def map_and_labels(d):
        return M.StringLabeler.get_labels(d[0], M.StringLabeler.get_label_map(d[0]))

    peers = {
        "pd.factorize": lambda d: pd.factorize(d[0])[0],
        # Categories in order of first appearance, as the labels are.
        "polars Categorical": lambda d: d[1].cast(pl.Categorical).to_physical(),
        "plain Python dict": lambda d: plain_labels(d[0].tolist()),
    }
    return [
        Case("StringLabeler fit+transform, 5 texts", data=functools.partial(texts, 5), ours=fit_transform,
             peers=peers, check=same_values({"pd.factorize": peers["pd.factorize"]}), repeats=3),
        Case("StringLabeler label map + labels, 100,000 texts", data=functools.partial(texts, 100_000),
             ours=map_and_labels, peers=peers, check=same_values({"pd.factorize": peers["pd.factorize"]}),
             repeats=3),
    ]


CASES = [
    *group_by_cases("text", 10_000),
    frequency_case("text", 10_000),
    *labeler_cases(),
    *group_by_cases("integer", 100_000),
    frequency_case("integer", 100_000),
    *group_by_cases("integer", 10_000),
]

if __name__ == "__main__":
    main(CASES, ROWS)
