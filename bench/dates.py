"""Date features (DateTransformer, the aggregation, the extractors, the detector)
against the plain pandas and polars ways of doing the same job.

Run by hand: PYTHONPATH=build/<x>/pkg python bench/dates.py [rows]
One line per case: our time, the fastest peer's, with the ratio (see
harness.py), the outputs compared first where the peer gives the same values;
then our extractors chained against the direct road; then each case's peak
memory in a fresh process.
"""
import datetime as dt
import functools
import sys
import warnings

from harness import Case, best_times, main, rows_from_argv  # sets the BLAS threads before numpy loads

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import polars as pl  # noqa: E402

from vexlo_libs.detectors.date_time.calsniff import DateDatasetDetector  # noqa: E402
from vexlo_libs.transformers.date_time import calkit, clockmorphs as C  # noqa: E402
from vexlo_libs.transformers.date_time.calmorph import DateTransformer  # noqa: E402
from vexlo_libs.utils.arraykit import global_missing_values_reference_list, numpy_whatis  # noqa: E402

ROWS = rows_from_argv()
warnings.simplefilter("ignore")
EPOCH = dt.datetime(1970, 1, 1)
ISO = "%Y-%m-%d %H:%M:%S"
US = "%m/%d/%Y %H:%M:%S"


# ---------------------------------------------------------------- inputs


def instants(rows):
    rng = np.random.default_rng(5)
    seconds = rng.integers(0, 40 * 365 * 86400, rows) + 946684800
    return pd.to_datetime(seconds, unit="s")


@functools.cache
def text_column(layout, hole=None):
    """One column (rows, 1) of date texts; every 100th cell a hole when `hole`
    is given ("none" or "nan")."""
    col = instants(ROWS).strftime(layout).to_numpy(dtype=object)
    if hole:
        col[::100] = None if hole == "none" else np.nan
    return col.reshape(-1, 1)


def iso_texts():
    return text_column(ISO)


def iso_none_holes():
    return text_column(ISO, "none")


def iso_nan_holes():
    return text_column(ISO, "nan")


def iso_dates():
    return text_column("%Y-%m-%d")


def us_texts():
    return text_column(US)


def datetimes():
    return instants(ROWS).to_numpy()


def polars_dates():
    return pl.Series("d", instants(ROWS).to_numpy())


# ---------------------------------------------------------------- the peers


def week_of(idx):
    week = idx.isocalendar().week
    return week.to_numpy("float64", na_value=np.nan) if week.isna().any() else week.to_numpy("int32")


def pandas_fields(idx):
    """The ten columns of options "all", the pandas way."""
    return [(idx - EPOCH).total_seconds().astype(np.float32), idx.year, idx.month,
            week_of(idx), idx.dayofyear, idx.day, idx.dayofweek, idx.hour,
            idx.minute, idx.second]


def pandas_single_parse(X, layout=None):
    """One to_datetime of the column, the fields, one column_stack with the input."""
    return np.column_stack([X] + pandas_fields(pd.to_datetime(X[:, 0], format=layout)))


def polars_texts(X):
    """The text column as polars takes it: straight from the object array when
    every cell is a text, through a list when None or NaN holes are among them."""
    col = X[:, 0]
    try:
        return pl.Series("d", col, dtype=pl.String)
    except (pl.exceptions.ComputeError, TypeError):
        # NaN holes become nulls, as polars reads a missing text.
        return pl.Series("d", [c if isinstance(c, str) else None for c in col.tolist()], dtype=pl.String)


def polars_same_job(X, layout=None):
    d = polars_texts(X).str.to_datetime(layout, time_unit="ns")
    t = d.dt
    fields = [t.epoch("s").cast(pl.Float32), t.year(), t.month(), t.week(), t.ordinal_day(), t.day(),
              t.weekday() - 1, t.hour(), t.minute(), t.second()]
    return np.column_stack([X] + [f.to_numpy() for f in fields])


def polars_parse(X, layout):
    return polars_texts(X).str.to_datetime(layout, time_unit="ns")


@functools.cache
def extractor(name):
    """An extractor's function, made once: the cases time the reading alone."""
    return getattr(C, name)([0]).func


def ours_fit_transform(X, headers=None):
    t = DateTransformer()
    t.fit(X, column_headers_list=headers)
    return t.transform(X)


def same_cells(expected):
    """A check that ours gives the peer's values (a calendar field or the whole
    aggregation, compared as floats: object cells against numbers)."""
    def check(data, ours):
        a = np.asarray(ours, dtype=object)
        b = np.asarray(expected(data), dtype=object)
        assert a.shape == b.shape, (a.shape, b.shape)
        numbers = slice(1, None) if a.ndim == 2 else slice(None)
        got = a[:, numbers] if a.ndim == 2 else a
        want = b[:, numbers] if b.ndim == 2 else b
        assert np.allclose(got.astype(float), want.astype(float), equal_nan=True), "outputs differ"
    return check


def transformer_check(data, ours):
    # fit drops the generated columns that came out constant (none here): the
    # source column, then the ten fields "all" gives.
    same_cells(pandas_single_parse)(data, ours)


FIELDS = [("DayOfWeek", "dayofweek", "weekday"), ("Month", "month", "month"), ("DayOfYear", "dayofyear", "ordinal_day")]


def field_case(word, pandas_name, polars_name):
    polars_field = (lambda s: s.dt.weekday() - 1) if polars_name == "weekday" else \
        (lambda s: getattr(s.dt, polars_name)())
    return Case(f"{word}ExtractTransformer.func, datetime64",
                datetimes,
                lambda d: extractor(f"{word}ExtractTransformer")(d),
                {"pandas DatetimeIndex": lambda d: getattr(pd.DatetimeIndex(d), pandas_name),
                 "polars .dt (Series built)": lambda d: polars_field(pl.Series(d)).to_numpy(),
                 },
                check=same_cells(lambda d: getattr(pd.DatetimeIndex(d), pandas_name)))


CASES = [
    Case("DateTransformer all, ISO texts", iso_texts, ours_fit_transform,
         {"pandas parse+fields+stack": pandas_single_parse, "polars parse+fields+stack": polars_same_job},
         check=transformer_check, repeats=3),
    Case(f"DateTransformer all, {US} texts", us_texts, ours_fit_transform,
         {"pandas parse(format)+fields+stack": lambda X: pandas_single_parse(X, US),
          "polars parse(format)+fields+stack": lambda X: polars_same_job(X, US)},
         check=same_cells(lambda X: pandas_single_parse(X, US)), repeats=3),
    Case("DateTransformer all, ISO texts, 1% None holes", iso_none_holes, ours_fit_transform,
         {"pandas parse+fields+stack": pandas_single_parse, "polars parse+fields+stack": polars_same_job},
         check=transformer_check, repeats=3),
    Case("DateTransformer all, ISO texts, 1% NaN holes", iso_nan_holes, ours_fit_transform,
         {"pandas parse+fields+stack": pandas_single_parse, "polars parse+fields+stack": polars_same_job},
         check=transformer_check, repeats=3),
    Case("DateTransformer all, ISO dates", iso_dates, ours_fit_transform,
         {"pandas parse+fields+stack": pandas_single_parse, "polars parse+fields+stack": polars_same_job},
         repeats=3),
    Case("apply_date_aggregations all, ISO texts", iso_texts,
         lambda X: calkit.apply_date_aggregations(X, [0], ["all"])[0],
         {"pandas parse+fields+stack": pandas_single_parse, "polars parse+fields+stack": polars_same_job},
         check=same_cells(pandas_single_parse), repeats=3),
    Case(f"YearExtractTransformer.func, {US} texts", us_texts,
         lambda X: extractor("YearExtractTransformer")(X[:, 0]),
         {"pandas to_datetime(format).year": lambda X: pd.to_datetime(X[:, 0], format=US).year,
          "polars str.to_datetime(format)": lambda X: polars_parse(X, US).dt.year().to_numpy()},
         check=same_cells(lambda X: pd.to_datetime(X[:, 0], format=US).year)),
    Case("YearExtractTransformer.func, ISO texts", iso_texts,
         lambda X: extractor("YearExtractTransformer")(X[:, 0]),
         {"pandas to_datetime().year": lambda X: pd.to_datetime(X[:, 0]).year,
          "polars str.to_datetime": lambda X: polars_parse(X, None).dt.year().to_numpy()},
         check=same_cells(lambda X: pd.to_datetime(X[:, 0]).year)),
    Case("WeekExtractTransformer.func, ISO texts", iso_texts,
         lambda X: extractor("WeekExtractTransformer")(X[:, 0]),
         {"pandas isocalendar().week": lambda X: pd.to_datetime(X[:, 0]).isocalendar().week,
          "polars str.to_datetime + week": lambda X: polars_parse(X, None).dt.week().to_numpy()}),
    *[field_case(*f) for f in FIELDS],
    Case("TimestampExtractTransformer.func, datetime64", datetimes,
         lambda d: extractor("TimestampExtractTransformer")(d),
         {"pandas DatetimeIndex.asi8": lambda d: pd.to_datetime(d).asi8}),
    Case("DateDatasetDetector.detect, ISO texts", iso_texts, lambda X: DateDatasetDetector(X, None).detect(),
         {"whatis + pandas predicate": lambda X: (numpy_whatis(X[:, 0], global_missing_values_reference_list),
                                                  pd.to_datetime(pd.DataFrame(X[:, 0])[0])),
          "pandas to_datetime": lambda X: pd.to_datetime(X[:, 0]),
          "polars str.to_datetime": lambda X: polars_parse(X, None)}),
    Case(f"DateDatasetDetector.detect, {US} texts", us_texts, lambda X: DateDatasetDetector(X, None).detect(),
         {"pandas to_datetime": lambda X: pd.to_datetime(X[:, 0], format=US),
          "polars str.to_datetime(format)": lambda X: polars_parse(X, US)}),
    Case("DateDatasetDetector.detect, ISO texts, 1% None holes", iso_none_holes,
         lambda X: DateDatasetDetector(X, None).detect(),
         {"pandas to_datetime": lambda X: pd.to_datetime(X[:, 0]),
          "polars str.to_datetime": lambda X: polars_parse(X, None)}),
]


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


def chain_against_direct():
    def our_chain(X):
        with chained():
            return ours_fit_transform(X)

    case = Case("DateTransformer all, ISO texts: direct road vs our chained extractors", iso_texts,
                ours_fit_transform, {"our extractors chained": our_chain}, repeats=3)
    best = best_times(case, case.data())
    ours = best.pop("ours")
    chain = best["our extractors chained"]
    print(f"{case.name:<52} ours {ours * 1e3:8.1f} ms | chained {chain * 1e3:8.1f} ms  x{chain / ours:5.2f}",
          flush=True)


if __name__ == "__main__":
    main(CASES, ROWS, extra=chain_against_direct if "--peak" not in sys.argv else None)
