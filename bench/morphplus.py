"""Keyed tables of vexlo_libs.pelmora.transforms.morphplus against pandas, polars and
plain Python doing the same job.

Run by hand: python bench/morphplus.py [rows] [keys]
Each line: case, our time, the baseline's time, ratio (baseline / ours; above 1
means we are faster), best of several repeats with the cases alternated.  The
last block gives the peak resident memory of each case, run alone in a fresh
process, against the size of its input and output.
"""
import os
import subprocess
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

try:
    import polars as pl  # noqa: E402
except ImportError:  # polars is a benchmark-only dependency
    pl = None

from _common import alternated, peak_rss_kb, reset_resident_peak, status_kb  # noqa: E402
from vexlo_libs.pelmora.transforms import morphplus as M  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] != "--memory" else 1_000_000
KEYS = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[1] != "--memory" else 10_000
REPEATS = 5
STATS = ["mean", "std", "median", "min", "max"]


def data(rows=ROWS, keys=KEYS):
    rng = np.random.default_rng(11)
    k = rng.integers(0, keys, rows)
    v = rng.normal(50, 20, rows)
    v[rng.random(rows) < 0.02] = np.nan
    words = np.array([f"city-{i:05d}" for i in range(keys)], dtype=object)
    s = words[k]
    return k, v, s


def plain_group_transform(keys, values, stat):
    groups = {}
    for key, value in zip(keys.tolist(), values.tolist()):
        if value == value:
            groups.setdefault(key, []).append(value)
    table = {key: (sum(vs) / len(vs) if stat == "mean" else min(vs)) for key, vs in groups.items()}
    return [table.get(key) for key in keys.tolist()]


def plain_frequency(keys):
    counts = {}
    for key in keys.tolist():
        counts[key] = counts.get(key, 0) + 1
    return [counts[key] for key in keys.tolist()]


def plain_labels(column):
    labels = {}
    for value in column:
        if value not in labels:
            labels[value] = len(labels)
    return [labels.get(value, -1) for value in column]


def cases(k, v, s):
    frame = pd.DataFrame({0: k, 1: v})
    X = np.column_stack([k.astype(np.float64), v])
    key_frame = pd.DataFrame({0: k})
    out = []
    if pl is not None:
        pframe = pl.DataFrame({"k": k, "v": v}).with_columns(pl.col("v").fill_nan(None))
        pstrings = pl.Series("s", s.tolist())
    for stat in STATS:
        cls = getattr(M, "GroupBy" + stat.capitalize())
        ours = (lambda cls=cls: cls().fit(frame).transform(frame))
        out.append((f"GroupBy{stat.capitalize()} fit+transform", ours,
                    "pandas groupby().transform", lambda stat=stat: frame.groupby(0)[1].transform(stat)))
        if pl is not None:
            expr = getattr(pl.col("v"), stat)
            pol = (lambda expr=expr: pframe.select(expr().over("k")))
            out.append((f"GroupBy{stat.capitalize()} fit+transform", ours, "polars expr.over(k)", pol))
    out.append(("GroupByMean fit+transform, 2-D float array", lambda: M.GroupByMean().fit(X).transform(X),
                "pandas frame of the array + groupby().transform",
                lambda: pd.DataFrame(X).groupby(0)[1].transform("mean")))
    out.append(("GroupByMean fit+transform", lambda: M.GroupByMean().fit(frame).transform(frame),
                "plain Python dict", lambda: plain_group_transform(k, v, "mean")))
    freq = lambda: M.Frequency().fit(key_frame).transform(key_frame)  # noqa: E731
    out.append(("Frequency fit+transform", freq, "pandas value_counts + map",
                lambda: key_frame[0].map(key_frame[0].value_counts())))
    if pl is not None:
        out.append(("Frequency fit+transform", freq, "polars value_counts + join",
                    lambda: pframe.select("k").join(pframe["k"].value_counts(), on="k", how="left")))
        out.append(("Frequency fit+transform", freq, "polars len().over(k)",
                    lambda: pframe.select(pl.len().over("k"))))
    out.append(("Frequency fit+transform", freq, "plain Python dict", lambda: plain_frequency(k)))
    labels = lambda: M.StringLabeler.get_labels(s, M.StringLabeler.get_label_map(s))  # noqa: E731
    out.append(("StringLabeler label column", labels, "pd.factorize", lambda: pd.factorize(s)))
    if pl is not None:
        out.append(("StringLabeler label column", labels, "polars Categorical.to_physical",
                    lambda: pstrings.cast(pl.Categorical).to_physical()))
    out.append(("StringLabeler label column", labels, "plain Python dict", lambda: plain_labels(s)))
    fitted = M.StringLabeler.get_label_map(s)
    out.append(("StringLabeler labels with a learnt map", lambda: M.StringLabeler.get_labels(s, fitted),
                "pd.factorize", lambda: pd.factorize(s)))
    few = np.array(["red", "green", "blue", "grey", "teal"], dtype=object)[k % 5].reshape(-1, 1)
    whole = lambda: M.StringLabeler().fit(few, None, ["colour"], [np.dtype("O")]).transform(few)  # noqa: E731
    out.append(("StringLabeler fit+transform, 5-value column", whole, "pd.factorize",
                lambda: pd.factorize(few[:, 0])))
    return out


def timings():
    k, v, s = data()
    print(f"{ROWS} rows, {KEYS} keys; best of {REPEATS}")
    print(f"{'case':48s} {'ours (ms)':>10s} {'baseline':>48s} {'(ms)':>9s} {'ratio':>7s}")
    for name, ours, base_name, base in cases(k, v, s):
        repeats = 2 if base_name.startswith("plain") else REPEATS
        times = alternated({"ours": ours, "baseline": base}, repeats=repeats)
        t_ours, t_base = times["ours"], times["baseline"]
        print(f"{name:48s} {t_ours * 1e3:10.1f} {base_name:>48s} {t_base * 1e3:9.1f} {t_base / t_ours:7.2f}")


MEMORY_CASES = {
    "GroupByMean (frame)": ("frame", lambda f, k, v, s: M.GroupByMean().fit(f).transform(f)),
    "GroupByMedian (frame)": ("frame", lambda f, k, v, s: M.GroupByMedian().fit(f).transform(f)),
    "pandas groupby mean": ("frame", lambda f, k, v, s: f.groupby(0)[1].transform("mean")),
    "pandas groupby median": ("frame", lambda f, k, v, s: f.groupby(0)[1].transform("median")),
    "Frequency": ("keys", lambda f, k, v, s: M.Frequency().fit(f[[0]]).transform(f[[0]])),
    "pandas value_counts + map": ("keys", lambda f, k, v, s: f[0].map(f[0].value_counts())),
    "StringLabeler labels": ("strings", lambda f, k, v, s: M.StringLabeler.get_labels(
        s, M.StringLabeler.get_label_map(s))),

    "pd.factorize": ("strings", lambda f, k, v, s: pd.factorize(s)),
}


def resident_peak_kb():
    """VmHWM: the peak resident set of this process, which `reset_resident_peak` restarts."""
    try:
        return status_kb("VmHWM")
    except (OSError, KeyError):
        return peak_rss_kb()


def memory_child(name):
    k, v, s = data()
    frame = pd.DataFrame({0: k, 1: v})
    kind, fn = MEMORY_CASES[name]
    fn(frame.iloc[:1000], k[:1000], v[:1000], s[:1000])  # imports and first-call set-up out of the way
    reset_resident_peak()
    before = resident_peak_kb()
    result = fn(frame, k, v, s)
    peak = resident_peak_kb()
    if kind == "frame":
        size_in = frame.memory_usage(deep=False).sum()
    elif kind == "keys":
        size_in = k.nbytes
    else:
        size_in = s.nbytes  # the cells' pointers; the strings themselves are shared
    out = result[0] if isinstance(result, tuple) else result
    size_out = out.memory_usage(index=True, deep=False) if hasattr(out, "memory_usage") else out.nbytes
    growth = (peak - before) / 1024
    bound = (2 * size_in + size_out) / 2**20
    print(f"{name:28s} peak growth {growth:7.1f} MB   input {size_in / 2**20:6.1f} MB"
          f"   output {size_out / 2**20:6.1f} MB   bound 2x input + output {bound:6.1f} MB")


def memory():
    print("\npeak resident memory of one call, fresh process each (growth over the data already made)")
    for name in MEMORY_CASES:
        subprocess.run([sys.executable, __file__, "--memory", name], check=True)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--memory":
        memory_child(sys.argv[2])
    else:
        timings()
        memory()
