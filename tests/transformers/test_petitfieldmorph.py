import abc
import inspect
import logging
import pickle
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

from vexlo_libs.transformers import petitfieldmorph
from vexlo_libs.transformers.basemorph import VexloTransformer
from vexlo_libs.transformers.fieldmorph import FieldMorph
from vexlo_libs.transformers.petitfieldmorph import PetitFieldMorph
from vexlo_libs.transformers.petitmorph import PetitMorph


def twice(*columns):
    """Plain function of any number of columns: their sum, doubled."""
    return 2 * sum(columns)


class Twice(PetitFieldMorph):
    def __init__(self, *args, **kwargs):
        super().__init__(twice, *args, **kwargs)


class Calls(PetitFieldMorph):
    """Keeps every call of its function; the function answers `answer(*args)`."""

    def __init__(self, answer, *args, **kwargs):
        self.calls = []

        def func(*a):
            self.calls.append(a)
            return answer(*a)

        super().__init__(func, *args, **kwargs)


@pytest.fixture
def X6():
    return np.arange(18).reshape(3, 6) * 10


def test_module_bindings_and_class_shape():
    assert petitfieldmorph.abc is abc and petitfieldmorph.np is np and petitfieldmorph.logging is logging
    assert petitfieldmorph.FieldMorph is FieldMorph and petitfieldmorph.PetitMorph is PetitMorph
    assert PetitFieldMorph.__bases__ == (FieldMorph, PetitMorph)
    assert PetitFieldMorph.__doc__ is None
    assert [k for k in vars(PetitFieldMorph) if inspect.isfunction(vars(PetitFieldMorph)[k])] == [
        "__init__", "is_colref_valid", "perform_transformation", "perform_delete", "slice_into_tuple"]
    assert str(inspect.signature(PetitFieldMorph.__init__)) == "(self, func, *args, **kwargs)"
    assert PetitFieldMorph.__abstractmethods__ == frozenset({"__init__"})


def test_method_order_matches_a_class_statement():
    class Reference(FieldMorph, PetitMorph):
        pass

    assert PetitFieldMorph.__mro__[1:] == Reference.__mro__[1:]
    assert PetitFieldMorph.__mro__[:4] == (PetitFieldMorph, FieldMorph, PetitMorph, VexloTransformer)
    assert type(PetitFieldMorph) is abc.ABCMeta
    assert PetitFieldMorph.is_valid is FieldMorph.is_valid
    assert PetitFieldMorph.transform is FieldMorph.transform and PetitFieldMorph.fit is FieldMorph.fit


def test_abstract_constructor():
    with pytest.raises(TypeError, match="abstract"):
        PetitFieldMorph(twice, [0])

    class NoInit(PetitFieldMorph):
        pass

    with pytest.raises(TypeError, match="__init__"):
        NoInit(twice, [0])
    obj = Twice([0])
    for base in (PetitFieldMorph, FieldMorph, PetitMorph, VexloTransformer):
        assert isinstance(obj, base)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {"cols_to_be_transformed": 1}, ([1], False, False)),
    (([1, 2], True, True), {}, ([1, 2], True, True)),
    (([1],), {"delete_source_columns": 1}, ([1], False, 1)),
])
def test_constructor_forwards_to_fieldmorph(monkeypatch, args, kwargs, expected):
    # PetitMorph's constructor lies after FieldMorph's, which ends the chain.
    monkeypatch.setattr(PetitMorph, "__init__", lambda self: pytest.fail("PetitMorph.__init__ ran"))
    obj = Twice(*args, **kwargs)
    assert obj.func is twice
    assert (obj.cols_to_be_transformed, obj.pass_x_and_col_ref_only, obj.delete_source_columns) == expected


def test_func_by_keyword_and_pickling():
    class ByKeyword(PetitFieldMorph):
        def __init__(self, cols):
            super().__init__(func=twice, cols_to_be_transformed=cols)

    assert ByKeyword(0).func is twice
    obj = Twice([1, (0, 2)], delete_source_columns=True)
    clone = pickle.loads(pickle.dumps(obj))
    X = np.arange(6).reshape(2, 3)
    np.testing.assert_array_equal(clone.transform(X), obj.transform(X))


def test_end_to_end_from_python(X6, caplog):
    """A Python subclass with a plain function, driven as the date features drive it."""
    keep = X6.copy()

    obj = Twice([2, 5], delete_source_columns=True)
    with caplog.at_level(logging.DEBUG):
        assert obj.is_valid(X6) is True
    assert caplog.records == []
    assert obj.fit(X6) is obj
    out = obj.fit_transform(X6)
    expected = np.column_stack([X6[:, [0, 1, 3, 4]], 2 * X6[:, 2], 2 * X6[:, 5]])
    np.testing.assert_array_equal(out, expected)

    # tuple references: the columns reach the function as separate arguments
    out = Twice([(0, 1), 3, (4, 5, 2)]).transform(X6)
    np.testing.assert_array_equal(out[:, :6], X6)
    np.testing.assert_array_equal(out[:, 6], 2 * (X6[:, 0] + X6[:, 1]))
    np.testing.assert_array_equal(out[:, 7], 2 * X6[:, 3])
    np.testing.assert_array_equal(out[:, 8], 2 * (X6[:, 4] + X6[:, 5] + X6[:, 2]))

    # whole-array mode: the function gets X and the reference untouched, no range test
    whole = Calls(lambda X, ref: X[:, list(ref)].sum(axis=1), [(0, 5), (1, 99)], pass_x_and_col_ref_only=True)
    assert whole.is_valid(X6) is False  # 99 fails inside the function, logged
    out = Calls(lambda X, ref: X[:, list(ref)].sum(axis=1), [(0, 5)], True, True).fit_transform(X6)
    np.testing.assert_array_equal(out, np.column_stack([X6[:, 1:5], X6[:, 0] + X6[:, 5]]))
    assert whole.calls[0][0] is X6 and whole.calls[0][1] == (0, 5)

    np.testing.assert_array_equal(X6, keep)  # the caller's array is never written


@pytest.mark.parametrize("answer, n_new", [
    (lambda c: c + 1, 1),
    (lambda c: np.column_stack([c, c, c]), 3),
    (lambda c: list(c), 1),
])
def test_result_columns_appended_at_the_right(X6, answer, n_new):
    out = Calls(answer, [4]).transform(X6)
    assert out.shape == (3, 6 + n_new)
    np.testing.assert_array_equal(out[:, :6], X6)


def test_integer_references_select_by_numpy_indexing(X6):
    obj = Calls(lambda c: c, [-1])
    out = obj.transform(X6)
    np.testing.assert_array_equal(out[:, -1], X6[:, 5])
    assert obj.calls[0][0].ndim == 1
    with pytest.raises(IndexError):
        obj.perform_transformation(X6, 6)


def test_empty_tuple_calls_the_function_without_arguments(X6):
    obj = Calls(lambda: np.zeros(3), [()])
    assert obj.transform(X6).shape == (3, 7)
    assert obj.calls == [()]


def test_function_is_read_at_every_transformation(X6):
    obj = Twice([0])
    obj.func = lambda c: -c
    np.testing.assert_array_equal(obj.transform(X6)[:, 6], -X6[:, 0])


def test_object_arrays_stay_object():
    X = np.array([["a", 1], [None, 2.5]], dtype=object)
    out = Calls(lambda c: np.array([str(v) for v in c], dtype=object), [0]).transform(X)
    assert out.dtype == object
    assert out[:, 2].tolist() == ["a", "None"]


@pytest.mark.parametrize("ref, position", [((0, 3), 3), ((-1,), -1), ((1, 7, -2), 7)])
def test_slice_into_tuple_range_errors(ref, position):
    X = np.zeros((2, 3))
    with pytest.raises(AssertionError) as info:
        Twice([]).slice_into_tuple(X, ref)
    assert info.value.args == (f"Column out of range: {position}, X has 3 columns.",)


def test_slice_into_tuple_columns():
    X = np.arange(6).reshape(2, 3)
    cols = Twice([]).slice_into_tuple(X, [2, 0])
    assert type(cols) is tuple and [c.tolist() for c in cols] == [[2, 5], [0, 3]]
    assert Twice([]).slice_into_tuple(X, ()) == ()


def test_range_test_holds_under_optimisation():
    code = (
        "import numpy as np\n"
        "from vexlo_libs.transformers.petitfieldmorph import PetitFieldMorph\n"
        "class T(PetitFieldMorph):\n"
        "    def __init__(self): super().__init__(abs, [])\n"
        "try:\n"
        "    T().slice_into_tuple(np.zeros((1, 2)), (5,))\n"
        "except AssertionError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "Column out of range: 5, X has 2 columns."


def test_invalid_reference_is_logged(caplog):
    X = np.zeros((2, 3))
    with caplog.at_level(logging.ERROR):
        assert Twice([]).is_colref_valid(X, (0, 3)) is False
    [record] = caplog.records
    assert record.name == "root" and record.levelno == logging.ERROR
    assert record.getMessage() == (
        "Error accessing column reference (0, 3), X has type: ndarray, "
        "error='Column out of range: 3, X has 3 columns.'")
    assert record.args == ()
    assert isinstance(record.exc_info[1], AssertionError) and record.exc_info[2] is not None
    assert "slice_into_tuple" in caplog.text


def test_is_valid_tests_references_one_by_one(caplog):
    X = np.arange(6).reshape(2, 3)
    obj = Calls(lambda c: c, [0, 9, 1])
    with caplog.at_level(logging.ERROR):
        assert obj.is_valid(X) is False
    [record] = caplog.records
    assert "column reference 9" in record.getMessage()
    assert "Transfomer" not in caplog.text
    assert len(obj.calls) == 1  # only for 0; 9 fails before the function, 1 is never tried


def test_errors_pass_through_transform(X6):
    with pytest.raises(ZeroDivisionError):
        Calls(lambda c: 1 / 0, [0]).fit_transform(X6)
    with pytest.raises(ValueError):
        Calls(lambda c: c[:2], [0]).transform(X6)  # wrong row count
    with pytest.raises(AssertionError):
        Twice([(0, 6)]).transform(X6)


def test_interruption_is_not_a_verdict(X6, caplog):
    def interrupted(c):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Calls(interrupted, [0]).is_valid(X6)
    assert caplog.records == []


@pytest.mark.parametrize("refs, kept", [
    ([2, 5], [0, 1, 3, 4]),
    ([(0, 1), 3], [2, 4, 5]),      # every position a tuple names is deleted
    ([(4, 2), (2,)], [0, 1, 3, 5]),
    ([-1], [0, 1, 2, 3, 4]),
])
def test_perform_delete(X6, refs, kept):
    out = Twice([]).perform_delete(X6, refs)
    np.testing.assert_array_equal(out, X6[:, kept])


def test_deletion_with_tuple_references_end_to_end(X6):
    out = Twice([(0, 1), 3], delete_source_columns=True).transform(X6)
    np.testing.assert_array_equal(out, np.column_stack([X6[:, [2, 4, 5]], 2 * (X6[:, 0] + X6[:, 1]), 2 * X6[:, 3]]))


# ---------------------------------------------------------------- property

cells = st.one_of(
    st.none(), st.just(float("nan")), st.text(max_size=40), st.binary(max_size=8), st.booleans(),
    st.integers(-10**20, 10**20), st.floats(), st.sampled_from([np.int64(3), np.float32(1.5), np.bool_(True)]),
    st.lists(st.integers(), max_size=2), st.just("ünïcødé " * 30),
)


@st.composite
def arrays_and_refs(draw):
    shape = draw(st.tuples(st.integers(0, 4), st.integers(1, 4)))
    X = draw(hnp.arrays(object, shape, elements=cells, fill=st.nothing()))
    position = st.integers(-2, shape[1] + 1)
    ref = st.one_of(position, st.tuples(position, position))
    return X, draw(st.lists(ref, max_size=3)), draw(st.booleans())


def plain_reading(X, refs, delete):
    cur = X
    for r in refs:
        if isinstance(r, tuple):
            for p in r:
                if not 0 <= p < cur.shape[1]:  # later references see the appended columns
                    raise AssertionError(f"Column out of range: {p}, X has {cur.shape[1]} columns.")
            new = [str(len(r))] * X.shape[0]
        else:
            new = [repr(v) for v in cur[:, r]]
        cur = np.column_stack((cur, np.array(new, dtype=object)))
    if delete:
        flat = [p for r in refs for p in (r if isinstance(r, tuple) else (r,))]
        cur = np.delete(cur, flat, 1)
    return cur


class Describe(PetitFieldMorph):
    def __init__(self, refs, delete):
        def func(*columns):
            if len(columns) == 1 and not self._tuple:
                return np.array([repr(v) for v in columns[0]], dtype=object)
            return np.array([str(len(columns))] * columns[0].shape[0] if columns else [], dtype=object)

        super().__init__(func, refs, delete_source_columns=delete)
        self._tuple = False

    def perform_transformation(self, X, column_ref):
        self._tuple = isinstance(column_ref, tuple)
        return super().perform_transformation(X, column_ref)


@settings(max_examples=80, deadline=None)
@given(arrays_and_refs())
def test_transform_agrees_with_plain_reading(case):
    X, refs, delete = case
    refs = [r for r in refs if isinstance(r, int) or len(r)]  # empty tuples have no row count to match
    try:
        expected = plain_reading(X, refs, delete)
    except (AssertionError, IndexError, ValueError) as e:
        with pytest.raises(type(e)) as info:
            Describe(refs, delete).transform(X)
        if isinstance(e, AssertionError):
            assert info.value.args == e.args
        return
    out = Describe(refs, delete).transform(X)
    assert out.shape == expected.shape
    assert [[repr(v) for v in row] for row in out] == [[repr(v) for v in row] for row in expected]
