"""arraykit against hostile and oddly laid out data.

Cells whose own methods rewrite the array that holds them (and another thread
doing the same) must never crash the interpreter; the same values in another
byte order, unaligned or strided memory must give the same answers; array-likes
reporting odd shapes get the interpreter's own errors."""
import dataclasses
import inspect
import sys
import threading

import numpy as np
import pandas as pd
import pytest
from helpers import ClassFails, Rewrites, column, obj, outcome, plain_floatstr2float, same
from hypothesis import given, settings, strategies as st

from vexlo_libs.transformers import exportable as E
from vexlo_libs.utils import arraykit as ak
from vexlo_libs.utils.arraykit import FCplus

NAN = float("nan")


def frame(*cells):
    a = column(*cells)
    return a.reshape(-1, 1)


def fcplus_calls():
    """Every FCplus predicate, called on a rewriting column (2-D for the dataset ones)."""
    calls = []
    for name, member in vars(FCplus).items():
        if not isinstance(member, staticmethod):
            continue
        params = list(inspect.signature(member.__func__).parameters)
        if name == "check_statistics":
            calls.append((f"FCplus.{name}", lambda f=getattr(FCplus, name): f(column(40.0, 50.0), 40, 20, 0, 100, 2, [1])))
            continue
        two_d = params[0] == "X" or name.startswith(("find_", "get_dataset", "is_dataset"))
        if name == "is_dataset_for_classification":
            calls.append((f"FCplus.{name}", lambda f=getattr(FCplus, name): f(column("a", "b", "a"), frame("x", "y", "?"))))
            continue
        make = (lambda: frame("a", "?", "1")) if two_d else (lambda: column("a", "?", "1", "a"))
        calls.append((f"FCplus.{name}", lambda f=getattr(FCplus, name), make=make: f(make())))
    return calls


ENTRY_POINTS = [
    ("numpy_compute_missing_indicator", lambda: ak.numpy_compute_missing_indicator(column("x"), ["?", 5])),
    ("numpy_compute_missing_indicator, stop at one", lambda: ak.numpy_compute_missing_indicator(column("x", "?"), ["?", NAN], True)),
    ("numpy_isin with a null", lambda: ak.numpy_isin(column("x"), ["?", None])),
    ("numpy_isin", lambda: ak.numpy_isin(column("x", 2), ["?", 5])),
    ("indicator_mask", lambda: ak.indicator_mask({"?", 5}, column("x"))),
    ("numpy_floatstr2float", lambda: ak.numpy_floatstr2float(column("1.5"), ["?"])),
    ("get_unique_values", lambda: ak.get_unique_values(column("b", "a", None))),
    ("get_unique_values, texts", lambda: ak.get_unique_values(column("b", "a"))),
    ("get_unique_values, excluded", lambda: ak.get_unique_values(column("b", "?", 1), ["?"], True, True, True)),
    ("get_unique_values, slow texts", lambda: ak.get_unique_values(column("b", 1.0), None, False, False, False, False)),
    ("get_constant_column_indices_missingvalues", lambda: ak.get_constant_column_indices_missingvalues(column("x"), ["?"])),
    ("numpy_replace_values", lambda: ak.numpy_replace_values(column("x", "?"), 0, ["?"])),
    ("numpy_replace_values, inverted", lambda: ak.numpy_replace_values(frame("x", "?"), 0, [["?"]], True)),
    ("numpy_whatis", lambda: ak.numpy_whatis(column("x", "?", "1"))),
    ("numpy_whatis, stats", lambda: ak.numpy_whatis(column("1", "2", "?"), return_stats_flag=True)),
    ("numpy_get_categories", lambda: ak.numpy_get_categories(column("x", "y"), [0], ["?"])),
    ("numpy_column_float2str", lambda: ak.numpy_column_float2str(column(1.0), False)),
    ("compress_str_column", lambda: ak.compress_str_column(column("a b", None), [])),
    ("compress_str_column, hash", lambda: ak.compress_str_column(column("a b"), [], "hash")),
    ("numpy_isintstr", lambda: ak.numpy_isintstr(column("1"), ["?"])),
    ("numpy_boolean2float", lambda: ak.numpy_boolean2float(column(True), ["?"])),
    ("numpy_putmask", lambda: ak.numpy_putmask(column("a"), np.array([True, False]), 0)),
    ("NumpyReplaceMissingValues", lambda: E.NumpyReplaceMissingValues(["?"]).fit(frame("a", "?")).transform(frame("a", "?"))),
    ("NumpyReplaceUnknownValues", lambda: E.NumpyReplaceUnknownValues([["a"]], NAN).fit(frame("a", "?")).transform(frame("a", "?"))),
    ("NumpyReplaceUnknownValues, learned", lambda: E.NumpyReplaceUnknownValues([], NAN).fit(frame("a", "?")).transform(frame("a", "b"))),
    ("CompressStrings", lambda: E.CompressStrings(dtypes_list=["char_str"], misslist_list=[[]]).fit(frame("a b")).transform(frame("a b"))),
    ("FloatStr2Float", lambda: E.FloatStr2Float(["float_str"]).fit(frame("1.5")).transform(frame("1.5"))),
    ("is_all_missing", lambda: E.is_all_missing(column("?", NAN), ["?", NAN])),
] + fcplus_calls()


@pytest.mark.parametrize("at", [0, 1])
@pytest.mark.parametrize("name, call", ENTRY_POINTS, ids=[n for n, _ in ENTRY_POINTS])
def test_a_cell_rewriting_its_array_never_crashes(name, call, at, monkeypatch, capsys):
    # the helper builds its columns with the rewriting cell first; `at` moves it
    if at:
        monkeypatch.setitem(column.__kwdefaults__, "at", at)
    for _ in range(3):  # freed memory is reused: repeat to make a stale read show
        try:
            call()
        except Exception:
            pass  # an error is an answer; only a crash is not


class RewritingMarker:
    """A listed value, hashed as "xy", that rewrites the column whenever it is compared."""

    def __init__(self):
        self.column = None

    def __hash__(self):
        return hash("xy")

    def __eq__(self, other):
        if self.column is not None:
            for i in range(len(self.column)):
                self.column[i] = f"new{i}"
        return False


@pytest.mark.parametrize("call", [
    lambda col, m: ak.numpy_isin(col, [m, "?"]),
    lambda col, m: ak.numpy_isin(col, [m, NAN]),
    lambda col, m: ak.numpy_compute_missing_indicator(col, [m, "?"]),
    lambda col, m: ak.indicator_mask({m}, col),
    lambda col, m: ak.numpy_replace_values(col.reshape(-1, 1), 0, [m]),
    lambda col, m: ak.get_unique_values(col, [m]),
    lambda col, m: ak.numpy_floatstr2float(col, [m]),
    lambda col, m: ak.numpy_whatis(col, [m]),
], ids=["isin", "isin with a null", "missing indicator", "indicator_mask", "replace", "unique", "floatstr2float",
        "whatis"])
def test_a_listed_value_rewriting_the_column_of_exact_kind_cells_never_crashes(call, capsys):
    for _ in range(3):
        marker = RewritingMarker()
        # texts made at run time, freed when replaced; "xy" meets the marker's hash
        col = obj(*["".join(("x", "y")) if i % 2 else f"cell{i}" * 3 for i in range(8)])
        marker.column = col
        try:
            call(col, marker)
        except Exception:
            pass


@dataclasses.dataclass(frozen=True, order=True)
class Code:
    text: str


def test_cells_replaced_by_another_thread_while_python_hashes_them():
    a = np.array([Code(str(i % 7)) for i in range(3000)], dtype=object)
    stop = threading.Event()

    def replace():
        i = 0
        while not stop.is_set():
            a[i % len(a)] = Code(str(i % 5))
            i += 1

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    worker = threading.Thread(target=replace)
    worker.start()
    try:
        for _ in range(20):
            mask = ak.numpy_isin(a, ["?", None, Code("x")])
            assert mask.dtype == bool and len(mask) == len(a)
            ak.numpy_compute_missing_indicator(a, ["?", Code("1")])
            ak.get_unique_values(a, [Code("2")], False, False, True)
    finally:
        stop.set()
        worker.join()
        sys.setswitchinterval(old)


# ---------------------------------------------------------------- agreement with a plain reading

plain_cells = st.one_of(st.sampled_from(["?", "", "a", "1", "2.5", None, NAN, 1, 1.0, True, 0, -0.0, b"a"]),
                        st.text(max_size=3), st.integers(-3, 3), st.floats(allow_nan=True))


def fresh(values, at):
    """The drawn column with a rewriting cell at `at` (a new one for every reading)."""
    a = np.empty(len(values) + 1, dtype=object)
    rest = list(values)
    for i in range(len(a)):
        a[i] = Rewrites(a, i) if i == at else rest.pop(0)
    return a


def plain_isin(X, refs):
    null_refs = [bool(pd.isnull(r)) for r in refs]
    out = []
    if any(null_refs):
        # beside a null, the others are read through numpy's asarray (its common type)
        others = set(np.asarray(refs)[[not n for n in null_refs]].tolist())
        for i in range(len(X)):
            cell = X[i]
            out.append(bool(pd.isnull(cell)) or (bool(others) and cell in others))
        return out
    s = set(refs)
    for i in range(len(X)):
        out.append(X[i] in s)
    return out


def plain_missing_indicator(X, refs):
    """The missing mask: a cell is missing where it is in any one marker's plain isin."""
    expected = [False] * len(X)
    for m in refs:
        expected = [x or y for x, y in zip(expected, plain_isin(X, [m]))]
    return expected


REWRITING_READINGS = [
    ("numpy_isin", ak.numpy_isin, plain_isin),
    ("numpy_compute_missing_indicator", lambda X, refs: ak.numpy_compute_missing_indicator(X, refs)[0],
     plain_missing_indicator),
    ("numpy_floatstr2float", ak.numpy_floatstr2float, plain_floatstr2float),
]
markers = st.lists(st.sampled_from(["?", "", "-", NAN, None, 1, "1", 0.0, True, "rw", "abc"]), max_size=4)


@pytest.mark.parametrize("ours, plain_reading", [r[1:] for r in REWRITING_READINGS],
                         ids=[r[0] for r in REWRITING_READINGS])
@settings(max_examples=80, deadline=None)
@given(st.lists(st.one_of(plain_cells, st.sampled_from(["1e3", " 2 ", "abc", "nan"])), max_size=8), markers,
       st.integers(0, 8))
def test_a_rewriting_cell_agrees_with_a_plain_reading(ours, plain_reading, values, refs, at):
    at = min(at, len(values))
    kind, got = outcome(ours, fresh(values, at), refs)
    rkind, expected = outcome(plain_reading, fresh(values, at), refs)
    if rkind == "ok":
        assert kind == "ok", got
        np.testing.assert_array_equal(np.asarray(got), np.asarray(expected))


@settings(max_examples=60, deadline=None)
@given(st.lists(plain_cells, max_size=8), st.integers(0, 8), st.booleans())
def test_unique_and_type_inference_with_a_rewriting_cell_return_or_raise(values, at, counts):
    at = min(at, len(values))
    outcome(ak.get_unique_values, fresh(values, at), None, False, False, counts)
    outcome(ak.get_unique_values, fresh(values, at), ["?", NAN], True, True, counts)
    outcome(ak.numpy_whatis, fresh(values, at))
    outcome(FCplus.is_column_categorical, fresh(values, at))
    outcome(FCplus.getClasses, fresh(values, at))
    outcome(FCplus.is_column_string, fresh(values, at))
    outcome(ak.numpy_replace_values, fresh(values, at).reshape(-1, 1), 0, ["?", NAN])
    outcome(ak.numpy_replace_values, fresh(values, at), 0, ["?"], True)
    outcome(ak.compress_str_column, fresh(values, at), ["?"], "string")
    outcome(ak.compress_str_column, fresh(values, at), ["?"], "hash")
    outcome(ak.numpy_column_float2str, fresh(values, at), False)
    outcome(ak.get_constant_column_indices_missingvalues, fresh(values, at).reshape(-1, 1), ["?"])
    outcome(ak.numpy_get_categories, fresh(values, at), [0], ["?", NAN])


# ---------------------------------------------------------------- memory layout

def layouts(values, dtype):
    """The same values as native, byte-swapped, unaligned and strided arrays
    (object cells: native and strided, the only layouts numpy gives them)."""
    if dtype == "O":
        native = obj(*values)
        wide = np.empty(2 * len(native), object)
        wide[::2] = native
        return {"native": native, "strided": wide[::2]}
    native = np.array(values, dtype=np.dtype(dtype).newbyteorder("="))
    swapped = native.astype(native.dtype.newbyteorder("S"))
    raw = np.zeros(native.nbytes + 1, np.uint8)
    unaligned = np.ndarray(native.shape, native.dtype, buffer=raw, offset=1)
    unaligned[...] = native
    wide = np.empty(2 * len(native), native.dtype)
    wide[::2] = native
    strided = wide[::2]
    return {"native": native, "swapped": swapped, "unaligned": unaligned, "strided": strided}


def plain(result):
    """A result with its arrays read as values (a byte-swapped input may come back as it is)."""
    if isinstance(result, np.ndarray):
        return ("array", result.dtype.newbyteorder("=").str, repr(result.tolist()))
    if isinstance(result, (list, tuple)):
        return type(result).__name__, [plain(r) for r in result]
    if isinstance(result, dict):
        return {k: plain(v) for k, v in result.items()}
    return repr(result)


def answers(f, values, dtype):
    out = {}
    for name, arr in layouts(values, dtype).items():
        kind, res = outcome(f, arr)
        out[name] = (kind, plain(res))
    return out


LAYOUT_CASES = [
    ("check_statistics", lambda a: FCplus.check_statistics(pd.Series(a), 40, 20, 0, 100, 2, [1]), [40.0, 50.0, 500.0], "f8"),
    ("check_statistics, ints", lambda a: FCplus.check_statistics(pd.Series(a), 40, 20, 0, 100, 2, [1]), [40, 50, 60], ">i8"),
    ("getClasses", FCplus.getClasses, [0.0, -0.0, 1.0, NAN], "f8"),
    ("getClasses, ints", FCplus.getClasses, [3, 1, 3, 258], "i8"),
    ("numpy_whatis, f4", ak.numpy_whatis, [1.5, 2.5, 3.5], "f4"),
    ("numpy_whatis, stats", lambda a: ak.numpy_whatis(a, return_stats_flag=True), [1.0, 2.0, NAN, 2.0], "f8"),
    ("numpy_whatis, ints", ak.numpy_whatis, [1, 2, 300, 2], "i8"),
    ("is_column_height", lambda a: FCplus.is_column_height(pd.DataFrame(a)), list(range(152, 192)), "i8"),
    ("is_column_weight", lambda a: FCplus.is_column_weight(pd.DataFrame(a)), list(range(60, 101)), "i8"),
    ("is_column_age", lambda a: FCplus.is_column_age(pd.DataFrame(a)), list(range(18, 81)), "i8"),
    ("is_column_categorical", FCplus.is_column_categorical, [1, 2, 1, 2], "i4"),
    ("is_column_positive", lambda a: FCplus.is_column_positive(pd.DataFrame(a)), [1.0, 2.0, -3.0], "f8"),
    ("is_column_constant", lambda a: FCplus.is_column_constant(pd.DataFrame(a)), [7, 7, 7], "u2"),
    ("is_column_lt80pc_unique_int", lambda a: FCplus.is_column_lt80pc_unique_int(pd.DataFrame(a)), [1, 1, 2, 3, 4], "i8"),
    ("numpy_isin", lambda a: ak.numpy_isin(a, [1.5, NAN]), [1.5, NAN, 2.0], "f8"),
    ("numpy_isin, ints", lambda a: ak.numpy_isin(a, [True, 258]), [1, 258, 2], "i2"),
    ("numpy_compute_missing_indicator", lambda a: ak.numpy_compute_missing_indicator(a, [NAN, 2.0]), [1.5, NAN, 2.0], "f4"),
    ("get_unique_values", lambda a: ak.get_unique_values(a, None, False, False, True), [2.0, NAN, -0.0, 0.0, 2.0], "f8"),
    ("get_unique_values, f4", lambda a: ak.get_unique_values(a, [2.0]), [2.0, 1.0, 3.0], "f4"),
    ("get_constant_column_indices_missingvalues", lambda a: ak.get_constant_column_indices_missingvalues(a, [NAN]), [5.0, NAN, 5.0], "f8"),
    ("numpy_replace_values", lambda a: ak.numpy_replace_values(a, -1, [2.0]), [1.0, 2.0, 3.0], "f8"),
    ("numpy_floatstr2float", lambda a: ak.numpy_floatstr2float(a, [2.0]), [1.0, 2.0, 3.0], "f8"),
    ("is_all_missing", lambda a: E.is_all_missing(a, [NAN, 0.5]), [0.5, NAN, 0.5], "f8"),
    ("is_all_missing, ints", lambda a: E.is_all_missing(a, [NAN, 258]), [258, 258], "i4"),
    ("compress_str_column", lambda a: ak.compress_str_column(a, []), [1.0, 2.0], "f8"),
    ("numpy_isin, objects", lambda a: ak.numpy_isin(a, ["?", NAN, 1]), ["?", 1.0, None, "x", True], "O"),
    ("numpy_compute_missing_indicator, objects", lambda a: ak.numpy_compute_missing_indicator(a, ak.global_missing_values_reference_list),
     ["?", 1.0, None, "x", "-"], "O"),
    ("get_unique_values, objects", lambda a: ak.get_unique_values(a, ["?"], True, True, True), ["b", "?", "a", "b"], "O"),
    ("numpy_whatis, objects", lambda a: ak.numpy_whatis(a, return_stats_flag=True), ["1", "2", "?", "2"], "O"),
    ("numpy_floatstr2float, objects", lambda a: ak.numpy_floatstr2float(a, ["?"]), ["1.5", "?", "x", 2], "O"),
    ("compress_str_column, objects", lambda a: ak.compress_str_column(a.copy(), [], "hash"), ["a b", None, "c"], "O"),
    ("is_column_categorical, objects", FCplus.is_column_categorical, ["a", "b", "a", "b"], "O"),
    ("getClasses, objects", FCplus.getClasses, ["a", "b", "a", None], "O"),
]


@pytest.mark.parametrize("name, f, values, dtype", LAYOUT_CASES, ids=[c[0] for c in LAYOUT_CASES])
def test_memory_layout_never_changes_an_answer(name, f, values, dtype, capsys):
    got = answers(f, values, dtype)
    assert got["native"][0] == "ok", got["native"]
    for layout in got:
        assert got[layout] == got["native"], layout


# ---------------------------------------------------------------- sizes of array-likes

class OddShape:
    """An array-like whose shape holds something other than an integer."""

    def __init__(self, entry, ndim=2):
        self.shape = (entry, entry) if ndim == 2 else (entry,)
        self.ndim = ndim
        self.dtype = np.dtype(object)

    def __len__(self):
        return 2

    def __getitem__(self, key):
        raise TypeError("not subscriptable here")

    def __array__(self, dtype=None, copy=None):
        return np.empty((2, 2), dtype=object)


SIZE_CALLS = [
    ("FCplus.is_dataset_numeric", lambda X: FCplus.is_dataset_numeric(X)),
    ("FCplus.find_categorical_columns", lambda X: FCplus.find_categorical_columns(X)),
    ("FCplus.get_dataset_missing_columns", lambda X: FCplus.get_dataset_missing_columns(X)),
    ("numpy_replace_values", lambda X: ak.numpy_replace_values(X, 0, ["?"])),
    ("numpy_column_float2str", lambda X: ak.numpy_column_float2str(X, False)),
    ("get_constant_column_indices_missingvalues", lambda X: ak.get_constant_column_indices_missingvalues(X)),
    ("numpy_whatis", lambda X: ak.numpy_whatis(X)),
    ("numpy_compute_missing_indicator", lambda X: ak.numpy_compute_missing_indicator(X, [])),
    ("numpy_floatstr2float", lambda X: ak.numpy_floatstr2float(X)),
    ("numpy_get_categories", lambda X: ak.numpy_get_categories(X, [0], [])),
    ("compress_str_column", lambda X: ak.compress_str_column(X, [])),
    ("numpy_isin, debug", lambda X: ak.numpy_isin(X, ["?"], True)),
    ("NumImputer", lambda X: E.NumImputer("mean", NAN).fit(np.ones((2, 2))).transform(X)),
    ("CompressStrings", lambda X: E.CompressStrings(dtypes_list=["char_str"] * 2, misslist_list=[[], []]).transform(X)),
]


@pytest.mark.parametrize("entry, message", [
    (None, "'NoneType' object cannot be interpreted as an integer"),
    (2.0, "'float' object cannot be interpreted as an integer"),
    ("2", "'str' object cannot be interpreted as an integer"),
])
@pytest.mark.parametrize("name, call", SIZE_CALLS, ids=[n for n, _ in SIZE_CALLS])
def test_sizes_are_read_by_the_interpreters_integer_rules(name, call, entry, message, capsys):
    try:
        call(OddShape(entry))
    except Exception as e:  # whatever the entry point raises, never a binding's cast text
        assert "Unable to cast" not in str(e) and "C++" not in str(e)
        if isinstance(e, TypeError) and "interpreted as an integer" in str(e):
            assert str(e) == message


# ---------------------------------------------------------------- set cells, 2-D columns, type caches

@pytest.mark.parametrize("refs, expected", [
    ([frozenset({1, 2})], [True, True, False, False]),
    ([frozenset({1, 2}), NAN], [True, True, False, False]),
    ([frozenset({3}), "x"], [False, False, True, True]),
    (["x"], [False, False, False, True]),
])
def test_a_set_cell_is_looked_up_as_a_frozenset(refs, expected):
    col = obj({1, 2}, frozenset({1, 2}), {3}, "x")
    assert ak.numpy_isin(col, refs).tolist() == expected
    assert ak.numpy_isin(col, tuple(refs)).tolist() == expected
    assert ak.indicator_mask(set(r for r in refs if r == r), col).tolist() == expected
    mask, masks, found = ak.numpy_compute_missing_indicator(col, [refs[0]])
    assert mask.tolist() == ak.numpy_isin(col, [refs[0]]).tolist() and found == [refs[0]]


def test_set_cells_in_every_road_of_the_mask():
    col = obj({1}, "a", None)
    assert ak.numpy_isin(col, [frozenset({1}), None]).tolist() == [True, False, True]   # nulls listed
    assert ak.numpy_replace_values(col, 0, [frozenset({1})]).tolist() == [0, "a", None]
    assert ak.numpy_replace_values(col.reshape(-1, 1), 0, [frozenset({1})]).ravel().tolist() == [0, "a", None]
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        ak.numpy_isin(obj([1], "a"), [frozenset({1})])


@pytest.mark.parametrize("mode", ["string", "hash"])
@pytest.mark.parametrize("X", [np.array([["a b", "c"], ["d", "e f"]], dtype=object),
                               np.array([["a b", "c"], ["d", "e f"]])])
def test_compress_str_column_refuses_a_two_dimensional_array_at_the_null_test(X, mode):
    with pytest.raises(ValueError, match="truth value of an array with more than one element is ambiguous"):
        ak.compress_str_column(X.copy(), [], mode)


def test_text_width_of_a_numpy_number_type_is_never_taken_from_a_freed_type(caplog):
    import gc
    for i in range(3):  # the interpreter gives the new type the freed one's address
        narrow = type(f"Narrow{i}", (np.int8,), {})
        assert ak.get_unique_values(obj("a", 1, narrow(5))).tolist() == ["1", "5", "a"]
        del narrow
        gc.collect()
        wide = type(f"Wide{i}", (np.float64,), {})
        texts = ak.get_unique_values(obj("a", 1, wide(1.2345678901)))
        assert texts.tolist() == ["1", "1.2345678901", "a"]
        del wide
        gc.collect()


# ---------------------------------------------------------------- cells that hide or fake their class

class ClaimsFloat:
    """A cell whose `__class__` claims numpy's float64; numpy itself goes by its real type."""

    __class__ = np.float64

    def __repr__(self):
        return "ClaimsFloat"


@pytest.mark.parametrize("call, cell", [
    (ak.get_unique_values, ClaimsFloat()),
    (ak.get_unique_values, ClassFails()),
    (lambda col: ak.get_unique_values(col, return_counts=True), ClaimsFloat()),
    (lambda col: ak.compress_str_column(col, [], "hash"), ClaimsFloat()),
], ids=["get_unique_values", "get_unique_values, hidden", "get_unique_values, counts", "compress_str_column"])
def test_a_cell_takes_the_text_of_its_real_type(call, cell, capsys):
    assert same(call(obj("a b", cell, "a")), call(obj("a b", repr(cell), "a")))


def test_replace_values_raises_the_error_of_a_first_cell_hiding_its_class():
    first = ClassFails(failures=1)
    X = np.array([[None, "b"], ["c", "d"]], dtype=object)
    X[0, 0] = first
    with pytest.raises(RuntimeError, match="^own$"):  # numpy_isin's own test of the first cell
        ak.numpy_replace_values(X, "z", ["c"])
    assert ak.numpy_replace_values(X, "z", ["c"]).tolist() == [[first, "b"], ["z", "d"]]


class RewritesLater:
    """A cell whose comparison rewrites every cell after it."""

    def __init__(self, arr, pos):
        self.arr, self.pos = arr, pos

    def __eq__(self, other):
        self.arr[self.pos + 1:] = "7.25"
        return False

    __hash__ = object.__hash__


class RewritingStream:
    """sys.stdout whose write rewrites the cells from `pos` on."""

    def __init__(self, arr, pos):
        self.arr, self.pos, self.written = arr, pos, []

    def write(self, text):
        self.written.append(text)
        self.arr[self.pos:] = "2.5"
        return len(text)

    def flush(self):
        pass


def long_text_column():
    col = np.array([f"{i % 1000}.5" for i in range(70_000)], dtype=object)  # long enough to be read over threads
    col[5] = "x"  # refused: two lines
    return col


def test_long_column_cells_rewritten_by_a_cell_are_read_as_rewritten():
    col = long_text_column()
    col[30_000] = RewritesLater(col, 30_000)
    expected = plain_floatstr2float(col.copy(), ["?"])
    col = long_text_column()
    col[30_000] = RewritesLater(col, 30_000)
    got = ak.numpy_floatstr2float(col, ["?"])
    assert got[30_001:].tolist() == [7.25] * (70_000 - 30_001)
    np.testing.assert_array_equal(got[:30_000], expected[:30_000])


def test_long_column_cells_rewritten_while_refusals_are_written_are_read_as_rewritten(monkeypatch):
    col = long_text_column()
    col[40_000] = None  # read the general way: the pending lines are written first
    stream = RewritingStream(col, 40_001)
    monkeypatch.setattr(sys, "stdout", stream)
    got = ak.numpy_floatstr2float(col, ["?"])
    monkeypatch.undo()
    assert "Setting value x to NaN" in "".join(stream.written)
    assert got[40_001:].tolist() == [2.5] * (70_000 - 40_001)
    assert got[6:40_000].tolist() == [float(f"{i % 1000}.5") for i in range(6, 40_000)]
