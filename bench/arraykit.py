"""Hot paths of vexlo_libs.utils.arraykit against their numpy/pandas baselines
and against straightforward Python versions of the same rules.

Run by hand: python bench/arraykit.py [rows]
Each line: case, our time, baseline time, ratio (baseline / ours; above 1 means
we are faster), best of several repeats in the same run.  The last block gives
the peak traced memory of each call against its input column and its output.
"""
import hashlib
import logging
import os
import sys
import tracemalloc
import warnings
from collections import Counter

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spin on small machines

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from pandas.api.types import infer_dtype  # noqa: E402

import _common  # noqa: E402
from vexlo_libs.utils import arraykit as ak  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
MARKERS = ak.global_missing_values_reference_list
rng = np.random.default_rng(7)


def mixed_column(n):
    """Numeric strings, words, numbers, the four default markers and None."""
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
    col = np.round(rng.normal(100, 30, n), 2)
    col[rng.random(n) < 0.05] = np.nan
    return col


def numeric_text_column(n):
    col = np.array([f"{v:.3f}" for v in rng.normal(0, 100, n)], dtype=object)
    holes = rng.random(n) < 0.05
    col[holes] = [MARKERS[i] for i in rng.integers(0, 4, holes.sum())]
    return col


def text_column(n):
    vocab = [f"word{i} part{i % 7}\tend" for i in range(2000)] + ["plain", "?", "Ünïcode text"]
    col = np.array(vocab, dtype=object)[rng.integers(0, len(vocab), n)]
    col[rng.random(n) < 0.02] = None
    return col


def best(f, setup=None, repeats=7):
    return _common.best(f, setup, repeats)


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


def main():
    # The text fallback of get_unique_values logs a warning on every call.
    logging.getLogger().setLevel(logging.ERROR)
    warnings.simplefilter("ignore", UserWarning)
    print(f"rows: {ROWS}")
    mixed = mixed_column(ROWS)
    floats = float_column(ROWS)
    numeric_texts = numeric_text_column(ROWS)
    texts = text_column(ROWS)
    values = list(MARKERS)
    five = np.column_stack([mixed_column(ROWS) for _ in range(5)])

    for label, col in (("object", mixed), ("float64", floats)):
        baseline = best(lambda: pd.isnull(col) | pd.Series(col).isin(values))
        report(f"numpy_isin [{label}]", best(lambda: ak.numpy_isin(col, MARKERS)), baseline, "pandas")
        report(f"numpy_compute_missing_indicator [{label}]",
               best(lambda: ak.numpy_compute_missing_indicator(col, MARKERS)), baseline, "pandas")
        report(f"numpy_whatis [{label}]", best(lambda: ak.numpy_whatis(col, MARKERS)),
               best(lambda: infer_dtype(pd.unique(col), skipna=True)), "pandas")

    report("get_unique_values [float64]", best(lambda: ak.get_unique_values(floats)), best(lambda: np.unique(floats)),
           "np.unique")
    report("get_unique_values [object, falls back to text]", best(lambda: ak.get_unique_values(mixed)),
           best(lambda: np.unique(mixed.astype(str))), "np.unique")
    report("numpy_replace_values [object 1M x 5]", best(lambda: ak.numpy_replace_values(five, np.nan, values)),
           best(lambda: np.where(pd.DataFrame(five).isin(values), np.nan, five)), "np.where")
    report("numpy_floatstr2float [numeric text]", best(lambda: ak.numpy_floatstr2float(numeric_texts, MARKERS)),
           best(lambda: pd.to_numeric(numeric_texts, errors="coerce")), "to_numeric")
    report("compress_str_column string", best(ak.compress_str_column, lambda: (texts.copy(), [], "string")),
           best(lambda: pd.Series(texts).str.replace(r"\s+", "", regex=True)), "str.replace")
    report("compress_str_column hash", best(lambda: ak.compress_str_column(texts, [], "hash")),
           best(lambda: py_md5(texts)), "hashlib")

    print("-- against straightforward Python versions (one run each)")
    report("numpy_isin [object]", best(lambda: ak.numpy_isin(mixed, MARKERS)),
           best(lambda: py_isin(mixed, values), repeats=1), "python")
    report("numpy_compute_missing_indicator [object]", best(lambda: ak.numpy_compute_missing_indicator(mixed, MARKERS)),
           best(lambda: py_missing_indicator(mixed, values), repeats=1), "python")
    report("numpy_whatis [object]", best(lambda: ak.numpy_whatis(mixed, MARKERS)),
           best(lambda: py_whatis(mixed, values), repeats=1), "python")
    report("numpy_whatis [float64]", best(lambda: ak.numpy_whatis(floats, MARKERS)),
           best(lambda: py_whatis(floats, values), repeats=1), "python")
    report("get_unique_values [object]", best(lambda: ak.get_unique_values(mixed)),
           best(lambda: py_unique(mixed), repeats=1), "python")
    small = five[: ROWS // 5]
    report("numpy_replace_values [object 200k x 5]", best(lambda: ak.numpy_replace_values(small, np.nan, values)),
           best(lambda: py_replace(small, np.nan, values), repeats=1), "python")
    report("numpy_floatstr2float [numeric text]", best(lambda: ak.numpy_floatstr2float(numeric_texts, MARKERS)),
           best(lambda: py_floatstr(numeric_texts, values), repeats=1), "python")
    report("compress_str_column string", best(ak.compress_str_column, lambda: (texts.copy(), [], "string")),
           best(lambda: py_compress(texts, []), repeats=1), "python")

    print("-- peak traced memory (MB): peak / (input column + output)")
    for case, f, col in (
        ("numpy_isin [object]", lambda: ak.numpy_isin(mixed, MARKERS), mixed),
        ("numpy_compute_missing_indicator [object]", lambda: ak.numpy_compute_missing_indicator(mixed, MARKERS), mixed),
        ("numpy_whatis [object]", lambda: ak.numpy_whatis(mixed, MARKERS), mixed),
        ("numpy_whatis [float64]", lambda: ak.numpy_whatis(floats, MARKERS), floats),
        ("get_unique_values [object]", lambda: ak.get_unique_values(mixed), mixed),
        ("numpy_floatstr2float", lambda: ak.numpy_floatstr2float(numeric_texts, MARKERS), numeric_texts),
        ("compress_str_column hash", lambda: ak.compress_str_column(texts, [], "hash"), texts),
    ):
        tracemalloc.start()
        out = f()
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        first = out[0] if isinstance(out, tuple) else out
        out_bytes = getattr(first, "nbytes", 0) + (sum(sys.getsizeof(v) for v in first)
                                                   if getattr(first, "dtype", None) == object else 0)
        in_bytes = col.nbytes
        print(f"{case:<58} peak {peak / 1e6:8.1f}   input {in_bytes / 1e6:8.1f}   output {out_bytes / 1e6:8.1f}"
              f"   ratio {peak / (in_bytes + out_bytes):5.2f}", flush=True)


if __name__ == "__main__":
    main()
