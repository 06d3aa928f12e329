"""Hot paths of vexlo_libs.utils.arraykit against the fastest peers a user
would reach for (numpy, pandas, polars) and against straightforward Python
versions of the same rules.

Run by hand: PYTHONPATH=build/<x>/pkg python bench/arraykit.py [rows]
(polars: pip install -r bench/requirements.txt).  One line per case: our time,
the fastest peer's and a single pass over the input, with the ratios (see
harness.py); then the Python versions; then each case's peak memory.
"""
import contextlib
import functools
import hashlib
import logging
import os
import sys
import time
import warnings
from collections import Counter

from harness import Case, main, rows_from_argv  # sets the BLAS threads before numpy loads

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import polars as pl  # noqa: E402
from pandas.api.types import infer_dtype  # noqa: E402

from vexlo_libs.utils import arraykit as ak  # noqa: E402

ROWS = rows_from_argv()
MARKERS = ak.global_missing_values_reference_list


def mixed_column(n):
    """Numeric strings, words, numbers, the four default markers and None."""
    rng = np.random.default_rng(7)
    words = np.array([f"word{i}" for i in range(300)] + ["New York", "a b c", "São Paulo"], dtype=object)
    kinds = rng.choice(7, size=n, p=[0.3, 0.2, 0.15, 0.15, 0.1, 0.05, 0.05])
    col = np.empty(n, dtype=object)
    int_texts = np.array([str(i) for i in range(5000)], dtype=object)
    float_texts = np.array([f"{i / 100:.2f}" for i in range(5000)], dtype=object)
    col[kinds == 0] = int_texts[rng.integers(0, 5000, (kinds == 0).sum())]
    col[kinds == 1] = float_texts[rng.integers(0, 5000, (kinds == 1).sum())]
    col[kinds == 2] = words[rng.integers(0, len(words), (kinds == 2).sum())]
    ints = rng.integers(0, 1000, (kinds == 3).sum())
    col[kinds == 3] = [int(v) for v in ints]
    col[kinds == 4] = [float(v) for v in np.round(rng.normal(50, 20, (kinds == 4).sum()), 1)]
    markers = np.empty((kinds == 5).sum(), dtype=object)
    markers[:] = [MARKERS[i] for i in rng.integers(0, 4, len(markers))]
    col[kinds == 5] = markers
    col[kinds == 6] = None
    return col


def float_column(n):
    rng = np.random.default_rng(8)
    col = np.round(rng.normal(100, 30, n), 2)
    col[rng.random(n) < 0.05] = np.nan
    return col


def distinct_float_column(n):
    """Mostly distinct values: the distinct values come from a sort of all."""
    return np.random.default_rng(12).normal(0, 1, n)


def numeric_text_column(n):
    rng = np.random.default_rng(9)
    col = np.array([f"{v:.3f}" for v in rng.normal(0, 100, n)], dtype=object)
    holes = rng.random(n) < 0.05
    col[holes] = [MARKERS[i] for i in rng.integers(0, 4, holes.sum())]
    return col


def text_column(n):
    rng = np.random.default_rng(10)
    vocab = [f"word{i} part{i % 7}\tend" for i in range(2000)] + ["plain", "?", "Ünïcode text"]
    col = np.array(vocab, dtype=object)[rng.integers(0, len(vocab), n)]
    col[rng.random(n) < 0.02] = None
    return col


def best(f, setup=None, repeats=7):
    times = []
    for _ in range(repeats):
        args = setup() if setup else ()
        t = time.perf_counter()
        f(*args)
        times.append(time.perf_counter() - t)
    return min(times)


def report(case, ours, baseline, name):
    print(f"{case:<58} ours {ours * 1e3:9.1f} ms   {name:<12} {baseline * 1e3:9.1f} ms   ratio {baseline / ours:7.1f}",
          flush=True)


# ---------------------------------------------------------------- straightforward Python versions
# Each is the function's own rule written out plainly in Python, with numpy and
# pandas called where the rule calls them on a whole column, and Python doing
# the work that the rule does cell by cell (or distinct value by distinct value).

def py_isin(col, values):
    nulls = [pd.isnull(v) for v in values]
    if any(nulls):
        listed = {v for v, null in zip(np.asarray(values), nulls) if not null}
        if not listed:
            return pd.isnull(col)
        return pd.isnull(col) | np.array([c in listed for c in col], dtype=bool)
    listed = set(values)
    return np.array([c in listed for c in col], dtype=bool)


def py_missing_indicator(col, markers):
    masks, found = [], []
    for m in markers:
        mask = py_isin(col, [m])
        if mask.any():
            masks.append(mask)
            found.append(m)
    cumulative = np.zeros(len(col), dtype=bool)
    for mask in masks:
        cumulative |= mask
    return cumulative, masks, found


def py_unique(col):
    try:
        return sorted(set(col))
    except TypeError:
        return sorted(set(str(c) for c in col))


def py_unique_counts(values):
    counts = Counter(values)
    try:
        keys = sorted(counts)
    except TypeError:
        counts = Counter(str(c) for c in values)
        keys = sorted(counts)
    return keys, [counts[k] for k in keys]


def py_word(v):
    if isinstance(v, str):
        try:
            int(v)
            return "int_str"
        except ValueError:
            try:
                float(v)
                return "float_str" if "." in v else "char_str"
            except ValueError:
                return "char_str"
    if isinstance(v, bool):
        return "boolean"
    if isinstance(v, float):
        return "float_int_num" if v.is_integer() else "float_num"
    return "int_num"


def py_whatis(col, markers):
    """The missing rows, the distinct remaining values with their row counts,
    one word per distinct value, the words counted."""
    mask, _, found = py_missing_indicator(col, markers)
    kept = col[~mask]
    distinct, counts = py_unique_counts(kept)
    words, weighted = Counter(), Counter()
    for v, n in zip(distinct, counts):
        w = py_word(v)
        words[w] += 1
        weighted[w] += n
    return found, words, weighted


def py_replace(X, fill, values):
    out = np.empty(X.shape, dtype=object)
    for j in range(X.shape[1]):
        mask = py_isin(X[:, j], values)
        column = X[:, j].astype(object)
        column[mask] = fill
        out[:, j] = column
    return out


def py_floatstr(col, markers):
    out = []
    for c in col:
        if c in markers:
            out.append(np.nan)
            continue
        try:
            out.append(float(c))
        except (TypeError, ValueError):
            out.append(np.nan)
    return np.array(out)


def py_compress(col, misslist):
    texts = col.astype(str)
    out = col.copy()
    for i in range(len(col)):
        t = texts[i]
        if pd.isnull(col[i]) or t in misslist or t.isalnum():
            continue
        out[i] = "".join(t.split())
    return out


def py_md5(col):
    return [np.nan if c is None else int(hashlib.md5(c.encode("utf-8")).hexdigest(), 16) for c in col]


def refused_text_column(n):
    """Numeric texts, 5 % of them words no marker lists (each refused with two printed lines)."""
    rng = np.random.default_rng(11)
    col = np.array([f"{v:.3f}" for v in rng.normal(0, 100, n)], dtype=object)
    refused = rng.random(n) < 0.05
    words = np.array([f"n/a-{i}" for i in range(100)], dtype=object)
    col[refused] = words[rng.integers(0, len(words), refused.sum())]
    holes = rng.random(n) < 0.02
    col[holes] = [MARKERS[i] for i in rng.integers(0, 4, holes.sum())]
    return col


# One builder per input, so that cases sharing an input share it.
mixed = functools.cache(lambda: mixed_column(ROWS))
floats = functools.cache(lambda: float_column(ROWS))
float32s = functools.cache(lambda: float_column(ROWS).astype(np.float32))
distinct_floats = functools.cache(lambda: distinct_float_column(ROWS))
numeric_texts = functools.cache(lambda: numeric_text_column(ROWS))
refused_texts = functools.cache(lambda: refused_text_column(ROWS))
texts = functools.cache(lambda: text_column(ROWS))
five = functools.cache(lambda: np.column_stack([mixed_column(ROWS) for _ in range(5)]))

NAN_ONLY = [np.nan]
copy = np.copy
any_nan = lambda a: np.isnan(a).any()  # noqa: E731
values = list(MARKERS)


def quiet(fn):
    """fn with its printed lines going nowhere (they are written all the same)."""
    sink = open(os.devnull, "w")

    def run(*args):
        with contextlib.redirect_stdout(sink):
            return fn(*args)

    return run


def as_polars_texts(c):
    """The column as a polars String series (the texts, every other cell null):
    polars takes no text column holding a float NaN marker as it is."""
    return pl.Series([v if isinstance(v, str) else None for v in c], dtype=pl.String)


@functools.cache
def polars_texts(builder):
    return as_polars_texts(builder())


def polars_cast(builder):
    """polars' cast alone, on the column converted beforehand (untimed)."""
    return lambda c: polars_texts(builder).cast(pl.Float64, strict=False).to_numpy()


def polars_unique(a):
    return pl.Series(a).unique().sort().to_numpy()


def factorized(per_distinct, missing):
    """pandas factorize, the work done once per distinct value, then taken back to the rows."""
    def run(col):
        codes, uniques = pd.factorize(col)
        done = np.array([missing if v in ("?",) else per_distinct(v) for v in uniques] + [missing], dtype=object)
        return done[codes]

    return run


def md5_int(v):
    return int(hashlib.md5(v.encode("utf-8")).hexdigest(), 16)


def same_as(reference):
    def check(data, got):
        expected = reference(data)
        assert np.array_equal(np.asarray(got, dtype=float), np.asarray(expected, dtype=float), equal_nan=True), \
            "results differ"

    return check


def cases():
    return [
        Case("numpy_isin [object]", mixed, lambda c: ak.numpy_isin(c, MARKERS),
             {"pandas isnull|isin": lambda c: pd.isnull(c) | pd.Series(c).isin(values)}, copy),
        Case("numpy_compute_missing_indicator [object]", mixed,
             lambda c: ak.numpy_compute_missing_indicator(c, MARKERS),
             {"pandas isnull|isin": lambda c: pd.isnull(c) | pd.Series(c).isin(values)}, copy),
        Case("numpy_whatis [object]", mixed, lambda c: ak.numpy_whatis(c, MARKERS),
             {"infer_dtype(pd.unique)": lambda c: infer_dtype(pd.unique(c), skipna=True)}, copy),
        Case("get_unique_values [object, falls back to text]", mixed, ak.get_unique_values,
             {"np.unique(astype(str))": lambda c: np.unique(c.astype(str))}, copy),
        Case("numpy_isin [float64, markers [NaN]]", floats, lambda a: ak.numpy_isin(a, NAN_ONLY),
             {"np.isnan": np.isnan, "polars is_nan": lambda a: pl.Series(a).is_nan().to_numpy()}, any_nan,
             repeats=15, check=lambda a, got: np.array_equal(got, np.isnan(a)) or sys.exit("mask differs")),
        Case("numpy_compute_missing_indicator [float64, [NaN]]", floats,
             lambda a: ak.numpy_compute_missing_indicator(a, NAN_ONLY),
             {"np.isnan": np.isnan, "polars is_nan": lambda a: pl.Series(a).is_nan().to_numpy()}, any_nan,
             repeats=15),
        Case("numpy_isin [float64, default markers]", floats, lambda a: ak.numpy_isin(a, MARKERS),
             {"np.isnan": np.isnan, "pandas isnull|isin": lambda a: pd.isnull(a) | pd.Series(a).isin(values)},
             any_nan, repeats=15),
        Case("numpy_whatis [float64]", floats, lambda a: ak.numpy_whatis(a, MARKERS),
             {"infer_dtype(pd.unique)": lambda a: infer_dtype(pd.unique(a), skipna=True),
              "np.sort(pd.unique)": lambda a: np.sort(pd.unique(a)), "polars unique().sort()": polars_unique},
             any_nan, repeats=9),
        Case("get_unique_values [float64]", floats, ak.get_unique_values,
             {"np.unique": np.unique, "np.sort(pd.unique)": lambda a: np.sort(pd.unique(a)),
              "polars unique().sort()": polars_unique},
             any_nan, repeats=9, check=lambda a, got: np.array_equal(got, np.unique(a), equal_nan=True)
             or sys.exit("distinct values differ")),
        Case("get_unique_values [float64, mostly distinct]", distinct_floats, ak.get_unique_values,
             {"np.unique": np.unique, "polars unique().sort()": polars_unique},
             any_nan, repeats=7, check=lambda a, got: np.array_equal(got, np.unique(a)) or sys.exit("distinct values differ")),
        Case("get_unique_values [float32]", float32s, ak.get_unique_values,
             {"np.unique": np.unique, "polars unique().sort()": polars_unique},
             any_nan, repeats=9, check=lambda a, got: np.array_equal(got, np.unique(a), equal_nan=True)
             or sys.exit("distinct values differ")),
        Case("numpy_replace_values [object 1M x 5]", five, lambda X: ak.numpy_replace_values(X, np.nan, values),
             {"np.where(DataFrame.isin)": lambda X: np.where(pd.DataFrame(X).isin(values), np.nan, X)}, copy,
             repeats=3),
        Case("numpy_floatstr2float [numeric text]", numeric_texts, lambda c: ak.numpy_floatstr2float(c, MARKERS),
             {"pd.to_numeric(coerce)": lambda c: pd.to_numeric(c, errors="coerce"),
              "polars convert + cast": lambda c: as_polars_texts(c).cast(pl.Float64, strict=False).to_numpy(),
              "polars cast, converted": polars_cast(numeric_texts)}, copy,
             check=same_as(lambda c: pd.to_numeric(np.where(pd.Series(c).isin(values), np.nan, c), errors="coerce"))),
        Case("numpy_floatstr2float [5 % refused texts]", refused_texts,
             quiet(lambda c: ak.numpy_floatstr2float(c, MARKERS)),
             {"pd.to_numeric(coerce)": lambda c: pd.to_numeric(c, errors="coerce"),
              "polars convert + cast": lambda c: as_polars_texts(c).cast(pl.Float64, strict=False).to_numpy(),
              "polars cast, converted": polars_cast(refused_texts)}, copy,
             check=same_as(lambda c: pd.to_numeric(np.where(pd.Series(c).isin(values), np.nan, c), errors="coerce"))),
        Case("compress_str_column string", texts, lambda c: ak.compress_str_column(c, [], "string"),
             {"Series.str.replace(\\s+)": lambda c: pd.Series(c).str.replace(r"\s+", "", regex=True),
              "pd.factorize + per distinct": factorized(lambda v: "".join(v.split()), None),
              "polars str.replace_all": lambda c: pl.Series(c).str.replace_all(r"\s", "").to_numpy(),
              "polars replace_all, converted": lambda c: polars_texts(texts).str.replace_all(r"\s", "").to_numpy()},
             copy, fresh=np.copy),
        Case("compress_str_column hash", texts, lambda c: ak.compress_str_column(c, [], "hash"),
             {"hashlib comprehension": py_md5, "pd.factorize + per distinct": factorized(md5_int, np.nan)}, copy),
    ]


def against_python():
    print("-- against straightforward Python versions (one run each)")
    col, flt, txt = mixed(), floats(), texts()
    report("numpy_isin [object]", best(lambda: ak.numpy_isin(col, MARKERS)),
           best(lambda: py_isin(col, values), repeats=1), "python")
    report("numpy_compute_missing_indicator [object]", best(lambda: ak.numpy_compute_missing_indicator(col, MARKERS)),
           best(lambda: py_missing_indicator(col, values), repeats=1), "python")
    report("numpy_whatis [object]", best(lambda: ak.numpy_whatis(col, MARKERS)),
           best(lambda: py_whatis(col, values), repeats=1), "python")
    report("numpy_whatis [float64]", best(lambda: ak.numpy_whatis(flt, MARKERS)),
           best(lambda: py_whatis(flt, values), repeats=1), "python")
    report("get_unique_values [object]", best(lambda: ak.get_unique_values(col)),
           best(lambda: py_unique(col), repeats=1), "python")
    small = five()[: ROWS // 5]
    report("numpy_replace_values [object 200k x 5]", best(lambda: ak.numpy_replace_values(small, np.nan, values)),
           best(lambda: py_replace(small, np.nan, values), repeats=1), "python")
    nt = numeric_texts()
    report("numpy_floatstr2float [numeric text]", best(lambda: ak.numpy_floatstr2float(nt, MARKERS)),
           best(lambda: py_floatstr(nt, values), repeats=1), "python")
    report("compress_str_column string", best(ak.compress_str_column, lambda: (txt.copy(), [], "string")),
           best(lambda: py_compress(txt, []), repeats=1), "python")


if __name__ == "__main__":
    # The text fallback of get_unique_values logs a warning on every call.
    logging.getLogger().setLevel(logging.ERROR)
    warnings.simplefilter("ignore", UserWarning)
    main(cases(), ROWS, against_python)
