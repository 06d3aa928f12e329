"""Hot paths of vexlo_libs.utils.splitkit against their numpy/polars baselines and
against straightforward Python versions of the same rules.

Run by hand: python bench/splitkit.py [rows]
Each line: case, our time, baseline time, ratio (baseline / ours; above 1 means we
are faster), best of several repeats in the same run, cases alternated.  The last
block gives the peak resident memory of a fresh process running one call.
"""
import os
import subprocess
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _common import alternated  # noqa: E402
from vexlo_libs.utils import splitkit as S  # noqa: E402

try:
    import polars as pl  # noqa: E402
except ImportError:  # benchmark-only dependency
    pl = None

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEATS = 7
rng = np.random.default_rng(7)


def report(case, ours, baselines):
    times = alternated({"ours": ours, **baselines}, repeats=REPEATS)
    for name in baselines:
        print(f"{case:<44} ours {times['ours'] * 1e3:9.2f} ms  {name:<16} {times[name] * 1e3:9.2f} ms  "
              f"ratio {times[name] / times['ours']:6.2f}")


def plain_filter(full, exclude):
    s = set(exclude)
    return [e for e in full if e not in s]


def main():
    n = ROWS
    positions = list(range(n))
    excluded = sorted(rng.choice(n, size=n // 10, replace=False).tolist())
    report(f"filter_list positions ({n} rows, 10% out)", lambda: S.filter_list(positions, excluded), {
        "python": lambda: plain_filter(positions, excluded),
        "numpy": lambda: np.setdiff1d(np.asarray(positions), np.asarray(excluded), assume_unique=True).tolist(),
    })
    words = [f"w{i}" for i in range(n)]
    gone = words[::7]
    report(f"filter_list texts ({n} rows)", lambda: S.filter_list(words, gone), {
        "python": lambda: plain_filter(words, gone),
    })

    labels = np.array(["yes", "no", "maybe", "?"], dtype=object)[rng.integers(0, 4, n)]
    refs = ["yes", "maybe"]
    for output in ("list", "int", "bool"):
        numpy_road = {
            "list": lambda: np.where(np.isin(labels, refs))[0].tolist(),
            "int": lambda: np.isin(labels, refs).astype(int).tolist(),
            "bool": lambda: np.isin(labels, refs).tolist(),
        }[output]
        python_road = {
            "list": lambda: [i for i, v in enumerate(labels) if v in refs],
            "int": lambda: [1 if v in refs else 0 for v in labels],
            "bool": lambda: [v in refs for v in labels],
        }[output]
        baselines = {"numpy": numpy_road, "python": python_road}
        if pl is not None and output == "list":
            series = pl.Series(labels.astype(str))
            baselines["polars"] = lambda: series.is_in(refs).arg_true().to_list()
        report(f"ref_values_indicator {output} ({n} texts)",
               lambda: S.ref_values_indicator(labels, refs, output_type=output), baselines)

    fresh = np.array([(v + "_")[:-1] for v in labels], dtype=object)  # one str object per cell
    strings = labels.astype(str)
    for case, y in ((f"{n} str objects", fresh), (f"{n}-cell string array", strings)):
        baselines = {"numpy": lambda y=y: np.where(np.isin(y, refs))[0].tolist()}
        if pl is not None:
            series = pl.Series(y.astype(str))
            baselines["polars"] = lambda series=series: series.is_in(refs).arg_true().to_list()
        report(f"ref_values_indicator list ({case})", lambda y=y: S.ref_values_indicator(y, refs), baselines)

    codes = rng.integers(0, 4, n)
    for y, refs_ in ((codes, [1, 3]), (codes.astype(float), [1.0, 3.0])):
        for output in ("list", "int", "bool"):
            numpy_road = {
                "list": lambda y=y, r=refs_: np.where(np.isin(y, r))[0].tolist(),
                "int": lambda y=y, r=refs_: np.isin(y, r).astype(int).tolist(),
                "bool": lambda y=y, r=refs_: np.isin(y, r).tolist(),
            }[output]
            baselines = {"numpy": numpy_road}
            if pl is not None and output == "list":
                series = pl.Series(y)
                baselines["polars"] = lambda series=series, r=refs_: series.is_in(r).arg_true().to_list()
            report(f"ref_values_indicator {output} ({n} {y.dtype} codes)",
                   lambda y=y, r=refs_, o=output: S.ref_values_indicator(y, r, output_type=o), baselines)

    target = labels.copy()
    report(f"missing_values_indicator list ({n} texts)", lambda: S.missing_values_indicator(target), {
        "python": lambda: [i for i, v in enumerate(target) if v in ("?", "", "-") or v != v],
    })
    X = rng.random((n, 4))
    report(f"numpy_remove_missing_target_rows ({n} rows)", lambda: S.numpy_remove_missing_target_rows(target, X), {
        "numpy": lambda: (lambda m: (X[~m], target[~m], np.flatnonzero(~m).tolist(), X[m], target[m],
                                     np.flatnonzero(m).tolist()))(np.isin(target, ["?", "", "-"])),
    })

    print()
    for case in ("filter_list", "python filter"):
        code = (
            f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
            "from _common import peak_rss_kb\n"
            "from vexlo_libs.utils import splitkit as S\n"
            f"full = list(range({n})); out = full[::10]\n"
            + ("S.filter_list(full, out)\n" if case == "filter_list"
               else "s = set(out); r = [e for e in full if e not in s]\n")
            + "print(peak_rss_kb())\n"
        )
        peak = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        print(f"peak resident memory, {case:<14} {int(peak) / 1024:8.1f} MB")


if __name__ == "__main__":
    main()
