"""The array-reading modules against hostile and oddly laid out data.

Cells whose own methods rewrite the array that holds them (and another thread
doing the same) must never crash the interpreter; the same values in another
byte order, unaligned or strided memory must give the same answers as the
native copy; array-likes reporting odd shapes get the interpreter's own errors,
never the binding layer's cast texts."""
import threading
import warnings

import numpy as np
import pandas as pd
import pytest
from helpers import Rewrites, column, obj_rows, outcome, same

from vexlo_libs.detectors.date_time.calsniff import DateDatasetDetector
from vexlo_libs.pelmora.transforms import mathbits as mb
from vexlo_libs.pelmora.transforms import morphkit as K
from vexlo_libs.pelmora.transforms import morphplus as mp
from vexlo_libs.transformers import prosemorphs as pm
from vexlo_libs.transformers.date_time import calkit, calmorph, clockmorphs as cm
from vexlo_libs.utils import rowpicker as rp
from vexlo_libs.utils import splitkit as sk

NAN = float("nan")
BINDING_TEXTS = ("Unable to cast", "make_tuple()", "incompatible function arguments")


def frame(*cells, at=0, width=2):
    """`width` object columns, each with a rewriting cell in row `at`."""
    a = np.empty((len(cells) + 1, width), dtype=object)
    rest = list(cells)
    for i in range(a.shape[0]):
        value = None if i == at else rest.pop(0)
        for j in range(width):
            a[i, j] = Rewrites(a[:, j], i) if i == at else value
    return a


def answer(f, *args):
    """outcome(), with any escaping binding text made a failure of its own."""
    result = outcome(f, *args)
    if result[0] == "error":
        try:
            f(*args)
        except Exception as e:  # noqa: BLE001 - the text is what is checked
            assert not any(t in str(e) for t in BINDING_TEXTS), str(e)
    return result


DATES = ("2020-01-01", "2021-02-03", "2019-07-04")

REWRITING_CALLS = [
    ("splitkit.ref_values_indicator", lambda at: sk.ref_values_indicator(column("x", "?", 1.0, at=at), ["?", 1.0])),
    ("splitkit.missing_values_indicator", lambda at: sk.missing_values_indicator(frame("x", "?", at=at), ["?", NAN])),
    ("splitkit.numpy_remove_missing_target_rows",
     lambda at: sk.numpy_remove_missing_target_rows(column("x", "?", at=at), np.zeros((3, 1)), ["?"])),
    ("splitkit.numpy_split_on_target_values",
     lambda at: sk.numpy_split_on_target_values(column("x", "?", 1, at=at), np.zeros((4, 1)), ["?", 1], True)),
    ("rowpicker.numpy_sample_rows",
     lambda at: rp.numpy_sample_rows(np.zeros((4, 2)), column("a", "b", "a", at=at), 0.5, "classification")),
    ("mathbits.hash_pair", lambda at: mb.hash_pair(column("a", 2, at=at), column("b", None, at=at))),
    ("mathbits.cube", lambda at: mb.cube(column(1.0, 2, at=at))),
    ("prosemorphs.replace_nan", lambda at: pm.replace_nan(column("a", NAN, "b", at=at))),
    ("prosemorphs.custom_unique", lambda at: pm.custom_unique(column("a", "b", at=at))),
    ("prosemorphs.detect_string_type", lambda at: pm.SmallDataTextDetector().detect_string_type(
        frame("a b c d", "x y z w", "p q r s", at=at))),
    ("morphplus.GroupByMedian", lambda at: mp.GroupByMedian().fit(frame("a", 1.0, "a", at=at)).transform(
        frame("a", 1.0, "a", at=at))),
    ("morphplus.Frequency", lambda at: mp.Frequency().fit(frame("a", 1.0, at=at)).transform(frame("a", "b", at=at))),
    ("morphplus.StringLabeler", lambda at: mp.StringLabeler(col_names=["a", "b"], col_dtypes=[np.dtype(object)] * 2)
     .fit(obj_rows([["a", DATES[0]], ["b", DATES[1]], ["a", DATES[2]]]), None).transform(frame("a", "b", "c", at=at))),
    ("calkit.apply_date_aggregations",
     lambda at: calkit.apply_date_aggregations(frame(*DATES, at=at), [0, 1], ["all"])),
    ("calmorph.DateTransformer", lambda at: calmorph.DateTransformer().fit(frame(*DATES, at=at)).transform(
        frame(*DATES, at=at))),
    ("clockmorphs.DayOfYearExtractTransformer", lambda at: cm.DayOfYearExtractTransformer([0, 1]).fit_transform(
        frame(*DATES, at=at))),
    ("calsniff.DateDatasetDetector", lambda at: DateDatasetDetector(frame(*DATES, at=at), None).detect()),
    ("morphkit.FrameKit.all_feats_numeric", lambda at: K.FrameKit.all_feats_numeric(pd.DataFrame(frame(1.0, at=at)))),
    ("morphkit.PreprocessDF", lambda at: K.PreprocessDF().transform(frame(1.0, "x", at=at))),
]


@pytest.mark.parametrize("at", [0, 1])
@pytest.mark.parametrize("name, call", REWRITING_CALLS, ids=[n for n, _ in REWRITING_CALLS])
def test_a_cell_rewriting_its_array_never_crashes(name, call, at, capsys):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(3):  # freed memory is reused: repeat to make a stale read show
            answer(call, at)


THREADED_CALLS = [
    ("splitkit.ref_values_indicator", lambda a: sk.ref_values_indicator(a, ["?", 1.0])),
    ("mathbits.hash_pair", lambda a: mb.hash_pair(a, a)),
    ("prosemorphs.replace_nan", pm.replace_nan),
    ("calkit.apply_date_aggregations", lambda a: calkit.apply_date_aggregations(a.reshape(-1, 2), [0], ["all"])),
    ("calsniff.DateDatasetDetector", lambda a: DateDatasetDetector(a.reshape(-1, 2), None).detect()),
]


@pytest.mark.parametrize("name, call", THREADED_CALLS, ids=[n for n, _ in THREADED_CALLS])
def test_another_thread_replacing_cells_never_crashes(name, call, capsys):
    cells = np.array([DATES[0], None, "?", 1.0] * 50, dtype=object)
    stop = threading.Event()

    def churn():
        i = 0
        while not stop.is_set():
            cells[i % len(cells)] = str(i) * (i % 7)
            i += 1

    worker = threading.Thread(target=churn)
    worker.start()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for _ in range(20):
                answer(call, cells)
    finally:
        stop.set()
        worker.join()


def layouts(a):
    """The same values: native, byte-swapped, unaligned, strided."""
    out = {"native": a, "swapped": a.astype(a.dtype.newbyteorder(">"))}
    buffer = np.zeros(a.nbytes + 1, np.uint8)
    unaligned = buffer[1:].view(a.dtype).reshape(a.shape)
    unaligned[...] = a
    out["unaligned"] = unaligned
    wide = np.empty((2 * a.shape[0],) + a.shape[1:], a.dtype)
    wide[::2] = a
    out["strided"] = wide[::2]
    return out


ODD_FLOATS = np.array([1.0, -0.0, NAN, np.inf, 5e-324, 2.0, 1.0, 0.0])
KEYS = np.array([[-0.0, 1.0], [0.0, 2.0], [NAN, 3.0], [1.5, 4.0], [1.5, -np.inf], [5e-324, 1.0]])
UINT_KEYS = np.array([[2**64 - 1, 1], [0, 2], [2**64 - 1, 3]], np.uint64)

LAYOUT_CALLS = [
    ("splitkit.ref_values_indicator", lambda y: sk.ref_values_indicator(y, [1.0, -0.0, NAN]), ODD_FLOATS),
    ("splitkit.missing_values_indicator, texts", lambda y: sk.missing_values_indicator(y, ["?", "é"], output_type="array"),
     np.array(["a", "?", "é", "\U0001F600", ""])),
    ("splitkit.numpy_remove_missing_target_rows",
     lambda y: sk.numpy_remove_missing_target_rows(y, np.arange(16.0).reshape(8, 2), [NAN, 2.0]), ODD_FLOATS),
    ("rowpicker.numpy_sample_rows", lambda X: rp.numpy_sample_rows(X, np.array([0, 1] * 4), 0.5, "classification"),
     ODD_FLOATS.reshape(-1, 1)),
    ("mathbits.distance", lambda a: mb.distance(a, a, a[::-1].copy(), a), ODD_FLOATS),
    ("prosemorphs.custom_unique, texts", pm.custom_unique, np.array(["a", "a", "b", "é", "é", "é"])),
    # 12000 rows: from 10000 on, replace_nan cleans the caller's column in place, batch after
    # batch, the last one short; the width of the texts plays no part.
    ("prosemorphs.replace_nan, texts", lambda a: pm.replace_nan(a.copy()), np.array(["nan", "é" * 100, "a"] * 4000)),
    ("prosemorphs.detect_sentence_type, texts", lambda X: pm.SmallDataTextDetector().detect_sentence_type(X, 3),
     np.array([["the quick brown fox %d jumps" % i, "c%d" % (i % 3)] for i in range(30)])),
    ("morphkit.FrameKit.replace_nan_and_inf", lambda a: K.FrameKit.replace_nan_and_inf(a.copy()), ODD_FLOATS),
    ("morphplus.GroupByMean", lambda X: mp.GroupByMean().fit(X).transform(X), KEYS),
    ("morphplus.GroupByStd, float32", lambda X: mp.GroupByStd().fit(X).transform(X), KEYS.astype(np.float32)),
    ("morphplus.GroupByMedian, uint64", lambda X: mp.GroupByMedian().fit(X).transform(X), UINT_KEYS),
    ("morphplus.GroupByMax, uint64", lambda X: mp.GroupByMax().fit(X).transform(X), UINT_KEYS),
    ("morphplus.Frequency, uint64", lambda X: mp.Frequency().fit(X).transform(X), UINT_KEYS),
    ("morphplus.Frequency, float32", lambda X: mp.Frequency().fit(X).transform(X), KEYS.astype(np.float32)),
]


def plain(result):
    """A result with pandas objects read as their arrays (same() compares arrays, lists, tuples)."""
    if isinstance(result, (pd.Series, pd.DataFrame, pd.Index)):
        return result.to_numpy()
    if isinstance(result, (tuple, list)):
        return type(result)(plain(r) for r in result)
    return result


@pytest.mark.parametrize("name, call, values", LAYOUT_CALLS, ids=[n for n, _, _ in LAYOUT_CALLS])
def test_the_memory_layout_never_changes_the_answer(name, call, values):
    native = answer(call, values)
    assert native[0] == "ok", native
    for layout, copy in layouts(values).items():
        got = answer(call, copy)
        assert got[0] == "ok", (layout, got)
        assert same(plain(got[1]), plain(native[1])), layout


def test_a_table_fitted_on_native_numbers_reads_swapped_ones():
    est = mp.GroupByMedian().fit(UINT_KEYS)
    swapped = pd.Series(UINT_KEYS[:, 0].astype(">u8"))
    assert est.get_val(swapped).tolist() == est.transform(UINT_KEYS).tolist() == [2.0, 2.0, 2.0]


class ReportsShape:
    """An array-like whose shape says whatever it was given."""

    def __init__(self, values, shape):
        self._values, self.shape = values, shape

    def __array__(self, dtype=None, copy=None):
        return self._values

    def __len__(self):
        return len(self._values)

    def __getitem__(self, key):
        return self._values[key]


DATE_ROWS = obj_rows([["2020-01-01", "x"], ["2021-12-31", "y"]])
SHAPE_CALLS = [
    ("rowpicker.sample", lambda s: rp.sample(ReportsShape(np.zeros((4, 2)), s), np.array([0, 1, 0, 1]), 0.5)),
    ("splitkit.ref_values_indicator", lambda s: sk.ref_values_indicator(ReportsShape(np.zeros(2), s[:1]), [0.0])),
    ("mathbits.cube", lambda s: mb.cube(ReportsShape(np.zeros(2), s[:1]))),
    ("prosemorphs.detect_sentence_type",
     lambda s: pm.SmallDataTextDetector().detect_sentence_type(ReportsShape(DATE_ROWS, s), 3)),
    ("morphplus.GroupByMean", lambda s: mp.GroupByMean().fit(ReportsShape(np.zeros((2, 2)), s))),
    ("calkit.apply_date_aggregations", lambda s: calkit.apply_date_aggregations(ReportsShape(DATE_ROWS, s), [0], ["all"])),
    ("calmorph.DateTransformer", lambda s: calmorph.DateTransformer().fit(ReportsShape(DATE_ROWS, s))),
    ("calsniff.DateDatasetDetector", lambda s: DateDatasetDetector(ReportsShape(DATE_ROWS, s), None).detect()),
    ("morphkit.FrameKit.all_feats_numeric", lambda s: K.FrameKit.all_feats_numeric(ReportsShape(np.zeros((2, 2)), s))),
]


@pytest.mark.parametrize("shape", [(None, 2), (2.0, 2), ("2", 2), (2, None), (2, "2"), (2**70, 2)],
                         ids=["None", "float", "text", "None columns", "text columns", "huge"])
@pytest.mark.parametrize("name, call", SHAPE_CALLS, ids=[n for n, _ in SHAPE_CALLS])
def test_an_odd_shape_gets_the_interpreter_errors(name, call, shape, capsys):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        answer(call, shape)


@pytest.mark.parametrize("num_columns, error", [(2**70, IndexError), (5, IndexError), (None, TypeError)])
def test_a_detector_column_count_beyond_the_machine_sizes(num_columns, error):
    # the count is the caller's attribute: counted as the interpreter counts, its rows run out first
    detector = DateDatasetDetector(DATE_ROWS, None)
    detector.num_columns = num_columns
    with pytest.raises(error) as caught:
        detector.detect()
    assert not any(t in str(caught.value) for t in BINDING_TEXTS)


@pytest.mark.parametrize("num_columns", [2, 2.0, "2"])
def test_a_detector_column_count_the_interpreter_accepts(num_columns):
    detector = DateDatasetDetector(DATE_ROWS, None)
    detector.num_columns = num_columns
    assert detector.detect() is True and detector.get_date_columns_indices() == [0]


class ShiftingHash:
    """An id whose hash changes on every call: a dict never finds it again."""

    calls = 0

    def __hash__(self):
        ShiftingHash.calls += 1
        return ShiftingHash.calls % 2

    def __eq__(self, other):
        return self is other

    def __lt__(self, other):
        return False


def test_a_candidate_id_whose_hash_shifts_is_missing_as_a_dict_says():
    d = K.CandidatesSpaceDescriptor()
    d.add_dimension_spec([ShiftingHash()])
    with pytest.raises(KeyError):
        d.get_size()


@pytest.mark.parametrize("count, error", [(2**70, OverflowError), (None, TypeError), ("2", TypeError), (2.0, TypeError)])
def test_a_string_labeler_column_count_through_the_interpreter_rules(count, error):
    X = ReportsShape(obj_rows([["a", 1.0]] * 3), (3, count))
    labeler = mp.StringLabeler(col_names=["a", "b"], col_dtypes=[np.dtype(object)] * 2)
    with pytest.raises(error) as caught:
        labeler.fit(X, None)
    assert not any(t in str(caught.value) for t in BINDING_TEXTS)


def test_a_tree_description_is_written_into_the_mapping_handed_in():
    from collections import UserDict

    d = K.CandidatesSpaceDescriptor()
    d.add_dimension_spec([0, 1, 2])
    expected = d._build_tree_desc(0, [], {}, None)
    into = UserDict()
    assert d._build_tree_desc(0, [], into, None) is into and dict(into) == expected
    with pytest.raises(TypeError):
        d._build_tree_desc(0, [], [], None)  # no mapping: the interpreter's error, nothing silently dropped
