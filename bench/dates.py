"""Date features (DateTransformer, the aggregation, the extractors, the detector)
against the plain pandas and polars ways of doing the same job.

Run by hand: python bench/dates.py [rows]
Each line: case, our time, baseline time, ratio (baseline / ours; above 1 means
we are faster), best of several repeats taken in turn in the same run.  The
last lines give the peak resident memory of a fresh process for each case.
"""
import datetime as dt
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd

from _common import alternated
from vexlo_libs.detectors.date_time.calsniff import DateDatasetDetector
from vexlo_libs.transformers.date_time import calkit, clockmorphs as C
from vexlo_libs.transformers.date_time.calmorph import DateTransformer
from vexlo_libs.utils.arraykit import FCplus, global_missing_values_reference_list, numpy_whatis

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
warnings.simplefilter("ignore")
EPOCH = dt.datetime(1970, 1, 1)


def report(case, ours, baseline, repeats=5):
    times = alternated({"ours": ours, "baseline": baseline}, repeats=repeats)
    a, b = times["ours"], times["baseline"]
    print(f"{case:<66} {a * 1e3:10.1f} ms {b * 1e3:10.1f} ms {b / a:8.2f}", flush=True)


def iso_column(rows, layout="%Y-%m-%d %H:%M:%S"):
    rng = np.random.default_rng(5)
    seconds = rng.integers(0, 40 * 365 * 86400, rows) + 946684800
    return pd.to_datetime(seconds, unit="s").strftime(layout).to_numpy(dtype=object)


def week_of(idx):
    week = idx.isocalendar().week
    return week.to_numpy("float64", na_value=np.nan) if week.isna().any() else week.to_numpy("int32")


def pandas_fields(idx):
    """The ten columns of options "all", the pandas way."""
    return [(idx - EPOCH).total_seconds().astype(np.float32), idx.year, idx.month,
            week_of(idx), idx.dayofyear, idx.day, idx.dayofweek, idx.hour,
            idx.minute, idx.second]


def pandas_single_parse(X):
    """One to_datetime of the column, the fields, one column_stack with the input."""
    return np.column_stack([X] + pandas_fields(pd.to_datetime(X[:, 0])))


def pandas_numbers_only(X):
    return np.column_stack(pandas_fields(pd.to_datetime(X[:, 0])))


def polars_same_job(X):
    import polars as pl
    d = pl.Series("d", X[:, 0]).str.to_datetime()
    t = d.dt
    fields = [t.epoch("s").cast(pl.Float32), t.year(), t.month(), t.week(), t.ordinal_day(), t.day(),
              t.weekday() - 1, t.hour(), t.minute(), t.second()]
    return np.column_stack([X] + [f.to_numpy() for f in fields])


WORD_FIELDS = [("FloatTimestamp", lambda i: (i - EPOCH).total_seconds().astype(np.float32)),
               ("Year", lambda i: i.year), ("Month", lambda i: i.month),
               ("Week", week_of), ("DayOfYear", lambda i: i.dayofyear),
               ("DayOfMonth", lambda i: i.day), ("DayOfWeek", lambda i: i.dayofweek), ("Hour", lambda i: i.hour),
               ("Minute", lambda i: i.minute), ("Second", lambda i: i.second)]


def parts_chain(X):
    """fit + transform as the extractors chain: the detector's whole-column
    conversion, then one to_datetime and one column_stack per word, twice."""
    numpy_whatis(X[:, 0], global_missing_values_reference_list)
    pd.to_datetime(pd.DataFrame(X[:, 0])[0])
    for _ in range(2):
        Y = X
        for _, field in WORD_FIELDS:
            Y = np.column_stack((Y, field(pd.to_datetime(Y[:, 0]))))
    return Y


class chained:
    """Our own extractors, one fit_transform after another (the aggregation's chain)."""

    def __enter__(self):
        self.saved = {}
        for name in dir(calkit):
            if name.endswith("Transformer") or name.endswith("Transformer32"):
                cls = getattr(calkit, name)
                self.saved[name] = cls
                setattr(calkit, name, type(name, (cls,), {}))

    def __exit__(self, *exc):
        for name, cls in self.saved.items():
            setattr(calkit, name, cls)


def ours_fit_transform(X, headers=None):
    t = DateTransformer()
    t.fit(X, column_headers_list=headers)
    return t.transform(X)


def peak_memory(case):
    """Peak resident memory of a fresh process running `case` once, counted
    from the moment its data is ready (the kernel's high-water mark is reset
    then), and the resident memory at that moment."""
    code = (f"import sys; sys.argv = ['x', '{ROWS}']; sys.path.insert(0, 'bench'); import dates as b;"
            f"X = b.iso_column(b.ROWS).reshape(-1, 1); import gc; gc.collect();"
            f"from _common import reset_resident_peak, status_kb; reset_resident_peak();"
            f"r0 = status_kb('VmRSS'); b.{case}(X); print(r0, status_kb('VmHWM'))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]) / 1024, int(out[1]) / 1024


def main():
    print(f"{'case (' + str(ROWS) + ' rows)':<66} {'ours':>13} {'baseline':>13} {'ratio':>8}")
    X = iso_column(ROWS).reshape(-1, 1)
    headers = ["when"]

    report("DateTransformer all, fit+transform vs pandas single parse + stack",
           lambda: ours_fit_transform(X), lambda: pandas_single_parse(X))
    report("DateTransformer all, fit+transform vs pandas, numbers only",
           lambda: ours_fit_transform(X), lambda: pandas_numbers_only(X))
    report("DateTransformer all, fit+transform vs polars str.to_datetime + dt",
           lambda: ours_fit_transform(X), lambda: polars_same_job(X))
    report("DateTransformer all, fit+transform vs extractors chained (pandas)",
           lambda: ours_fit_transform(X), lambda: parts_chain(X), 3)

    def our_chain():
        with chained():
            return ours_fit_transform(X)

    report("DateTransformer all, fit+transform vs our extractors chained",
           lambda: ours_fit_transform(X), our_chain, 3)
    report("DateTransformer all + headers, fit+transform vs pandas single parse",
           lambda: ours_fit_transform(X, headers), lambda: pandas_single_parse(X))
    report("DateTransformer all + headers, fit+transform vs polars",
           lambda: ours_fit_transform(X, headers), lambda: polars_same_job(X))

    D = iso_column(ROWS, "%Y-%m-%d").reshape(-1, 1)
    report("DateTransformer all, dates only, fit+transform vs pandas",
           lambda: ours_fit_transform(D), lambda: pandas_single_parse(D))
    report("apply_date_aggregations all vs pandas single parse + stack",
           lambda: calkit.apply_date_aggregations(X, [0], ["all"]), lambda: pandas_single_parse(X))
    col = X[:, 0]
    report("YearExtractTransformer.func vs pd.to_datetime(col).year",
           lambda: C.YearExtractTransformer([0]).func(col), lambda: pd.to_datetime(col).year)
    report("WeekExtractTransformer.func vs isocalendar().week",
           lambda: C.WeekExtractTransformer([0]).func(col), lambda: pd.to_datetime(col).isocalendar().week)
    report("DateDatasetDetector.detect vs whatis + pandas predicate",
           lambda: DateDatasetDetector(X, None).detect(),
           lambda: (numpy_whatis(col, global_missing_values_reference_list),
                    pd.to_datetime(pd.DataFrame(col)[0])))
    for hole, label in ((np.nan, "NaN"), (None, "None")):
        holed = col.copy()
        holed[::100] = hole
        H = holed.reshape(-1, 1)
        report(f"DateTransformer all, 1% {label} holes vs pandas single parse", lambda: ours_fit_transform(H),
               lambda: pandas_single_parse(H), 3)
    for case in ("ours_fit_transform", "pandas_single_parse", "polars_same_job", "parts_chain"):
        start, peak = peak_memory(case)
        print(f"peak RSS {case:<40} {peak:8.0f} MB ({peak - start:+.0f} MB over the data's {start:.0f} MB)",
              flush=True)


if __name__ == "__main__":
    main()
