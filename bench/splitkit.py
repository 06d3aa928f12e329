"""Hot paths of vexlo_libs.utils.splitkit against their numpy/polars baselines and
against straightforward Python versions of the same rules.

Run by hand: PYTHONPATH=build/<x>/pkg python bench/splitkit.py [rows]
One line per case: our time, the fastest peer's and a single pass over the
input, with the ratios (see harness.py); then each case's peak memory.
"""
import functools

from harness import Case, main, rows_from_argv  # sets the BLAS threads before numpy loads

import numpy as np  # noqa: E402

from vexlo_libs.utils import splitkit as S  # noqa: E402

try:
    import polars as pl  # noqa: E402
except ImportError:  # benchmark-only dependency
    pl = None

ROWS = rows_from_argv()
REPEATS = 7
REFS = ["yes", "maybe"]
MARKERS = ("?", "", "-")


def rng(seed):
    return np.random.default_rng(seed)


@functools.cache
def positions():
    """Row positions and a sorted tenth of them to leave out."""
    return list(range(ROWS)), sorted(rng(7).choice(ROWS, size=ROWS // 10, replace=False).tolist())


@functools.cache
def words():
    full = [f"w{i}" for i in range(ROWS)]
    return full, full[::7]


def make_labels():
    """Four labels (one of them a missing marker) as an object column sharing four str objects."""
    return np.array(["yes", "no", "maybe", "?"], dtype=object)[rng(8).integers(0, 4, ROWS)]


labels = functools.cache(make_labels)


@functools.cache
def fresh_labels():
    """The same labels, one str object per cell."""
    return np.array([(v + "_")[:-1] for v in make_labels()], dtype=object)


@functools.cache
def string_labels():
    return make_labels().astype(str)


@functools.cache
def int_codes():
    return rng(9).integers(0, 4, ROWS)


@functools.cache
def float_codes():
    return int_codes().astype(float)


@functools.cache
def target_and_features():
    return make_labels(), rng(10).random((ROWS, 4))


def plain_filter(full, exclude):
    s = set(exclude)
    return [e for e in full if e not in s]


def polars_positions(y, refs):
    return pl.Series(y).is_in(refs).arg_true().to_list()


def reference_cases(name, data, refs, outputs=("list", "int", "bool"), python=False):
    """ref_values_indicator on one column, each output form against numpy (and
    polars and plain Python where they take the same data)."""
    cases = []
    for output in outputs:
        peers = {
            "list": {"numpy": lambda y: np.where(np.isin(y, refs))[0].tolist()},
            "int": {"numpy": lambda y: np.isin(y, refs).astype(int).tolist()},
            "bool": {"numpy": lambda y: np.isin(y, refs).tolist()},
        }[output]
        if python:
            peers["python"] = {
                "list": lambda y: [i for i, v in enumerate(y) if v in refs],
                "int": lambda y: [1 if v in refs else 0 for v in y],
                "bool": lambda y: [v in refs for v in y],
            }[output]
        if pl is not None and output == "list":
            # polars takes its own column type: made at the first repeat, whose
            # time the best of the others leaves out.
            series = {}
            peers["polars"] = lambda y: polars_positions(series.setdefault(id(y), pl.Series(
                y.astype(str) if y.dtype == object else y)), refs)
        cases.append(Case(f"ref_values_indicator {output} ({name})", data,
                          lambda y, o=output: S.ref_values_indicator(y, refs, output_type=o),
                          peers=peers, single_pass=lambda y: y.copy(), repeats=REPEATS))
    return cases


def cases():
    return [
        Case(f"filter_list positions ({ROWS} rows, 10% out)", positions, lambda d: S.filter_list(*d),
             peers={"python": lambda d: plain_filter(*d),
                    "numpy": lambda d: np.setdiff1d(np.asarray(d[0]), np.asarray(d[1]), assume_unique=True).tolist()},
             single_pass=lambda d: list(d[0]), repeats=REPEATS),
        Case(f"filter_list texts ({ROWS} rows)", words, lambda d: S.filter_list(*d),
             peers={"python": lambda d: plain_filter(*d)}, single_pass=lambda d: list(d[0]), repeats=REPEATS),
        *reference_cases(f"{ROWS} texts", labels, REFS, python=True),
        *reference_cases(f"{ROWS} str objects", fresh_labels, REFS, outputs=("list",)),
        *reference_cases(f"{ROWS}-cell str array", string_labels, REFS, outputs=("list",)),
        *reference_cases(f"{ROWS} int64 codes", int_codes, [1, 3]),
        *reference_cases(f"{ROWS} float64 codes", float_codes, [1.0, 3.0]),
        Case(f"missing_values_indicator list ({ROWS} texts)", labels, lambda y: S.missing_values_indicator(y),
             peers={"python": lambda y: [i for i, v in enumerate(y) if v in MARKERS or v != v],
                    "numpy": lambda y: np.flatnonzero(np.isin(y, MARKERS) | (y != y)).tolist()},
             single_pass=lambda y: y.copy(), repeats=REPEATS),
        Case(f"numpy_remove_missing_target_rows ({ROWS} rows)", target_and_features,
             lambda d: S.numpy_remove_missing_target_rows(*d),
             peers={"numpy": lambda d: (lambda m: (d[1][~m], d[0][~m], np.flatnonzero(~m).tolist(), d[1][m],
                                                   d[0][m], np.flatnonzero(m).tolist()))(np.isin(d[0], MARKERS))},
             single_pass=lambda d: (d[0].copy(), d[1].copy()), repeats=REPEATS),
    ]


if __name__ == "__main__":
    main(cases(), ROWS)
