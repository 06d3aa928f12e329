import inspect
import typing

import numpy as np
import pytest

from vexlo_libs.transformers import fieldmorph
from vexlo_libs.transformers.basemorph import VexloTransformer
from vexlo_libs.transformers.fieldmorph import FieldMorph

PER_REFERENCE = ("perform_transformation", "is_colref_valid", "perform_delete")


class Journal(FieldMorph):
    """Per-reference operations that record their calls on a list of names."""

    def __init__(self, *args, invalid=(), verdict=True, **kwargs):
        super().__init__(*args, **kwargs)
        self.invalid = invalid
        self.verdict = verdict
        self.calls = []

    def perform_transformation(self, X, column_ref):
        self.calls.append(("transform", column_ref))
        return X + [f"t{column_ref}"]

    def is_colref_valid(self, X, column_ref):
        self.calls.append(("valid", column_ref))
        return False if column_ref in self.invalid else self.verdict

    def perform_delete(self, X, column_ref):
        self.calls.append(("delete", column_ref))
        return X + ["deleted"]


def test_module_bindings_and_class_shape():
    assert fieldmorph.np is np and fieldmorph.Union is typing.Union
    assert fieldmorph.VexloTransformer is VexloTransformer
    assert FieldMorph.__bases__ == (VexloTransformer,)
    assert FieldMorph.__abstractmethods__ == frozenset(PER_REFERENCE)
    assert list(k for k in vars(FieldMorph) if callable(vars(FieldMorph)[k])) == [
        "__init__", *PER_REFERENCE, "is_valid", "fit", "transform", "__sklearn_tags__"]
    assert str(inspect.signature(FieldMorph.__init__)) == (
        "(self, cols_to_be_transformed: Union[list, int], pass_x_and_col_ref_only: bool = False, "
        "delete_source_columns: bool = False)")
    assert FieldMorph.fit.__annotations__ == {"X": np.ndarray, "y": np.ndarray, "return": "FieldMorph"}
    assert FieldMorph.is_colref_valid.__annotations__ == {
        "X": np.ndarray, "column_ref": typing.Union[tuple, int], "return": bool}
    assert FieldMorph.perform_delete.__annotations__["return"] is np.ndarray
    doc = inspect.cleandoc(FieldMorph.__doc__)
    assert doc.startswith("FieldMorph represents a transformer that acts on columns or tuples of columns.\n\nArgs:\n"
                          "    :cols_to_be_transformed: list\n        A list of column indices to be transformed,\n")
    assert doc.endswith("    :delete_source_columns: boolean\n"
                        "        If True, delete the source columns of the transformation.\n\nKwargs:")


def test_abstract_operations():
    with pytest.raises(TypeError, match="abstract"):
        FieldMorph([0])

    class Partial(FieldMorph):
        def perform_transformation(self, X, column_ref):
            return X

    with pytest.raises(TypeError, match="is_colref_valid"):
        Partial([0])

    class Forwarding(Journal):
        pass

    obj = Forwarding([0])
    for name in PER_REFERENCE:
        with pytest.raises(NotImplementedError) as info:
            getattr(FieldMorph, name)(obj, [], 0)
        assert info.value.args == ()


same = object()


@pytest.mark.parametrize("given, stored", [
    (3, [3]),
    (True, [True]),
    (np.int64(2), same),  # not the interpreter's integer type: stored as passed
    ([0, 2], same),
    ((0, 2), same),
    ([(0, 2)], same),
    (None, same),
])
def test_constructor_storage(given, stored):
    obj = Journal(given)
    if stored is same:
        assert obj.cols_to_be_transformed is given
    else:
        assert obj.cols_to_be_transformed == stored and type(obj.cols_to_be_transformed) is list
    assert obj.pass_x_and_col_ref_only is False and obj.delete_source_columns is False
    obj = Journal(cols_to_be_transformed=given, pass_x_and_col_ref_only=1, delete_source_columns="yes")
    assert (obj.pass_x_and_col_ref_only, obj.delete_source_columns) == (1, "yes")


def test_constructor_ends_the_chain():
    class Loud:
        def __init__(self, *args, **kwargs):
            raise AssertionError("must not run")

    class Mixed(Journal, Loud):
        pass

    assert Mixed([1], True, False).cols_to_be_transformed == [1]
    with pytest.raises(TypeError):
        Journal()
    with pytest.raises(TypeError):
        Journal([0], other=1)


@pytest.mark.parametrize("refs, delete, expected_calls, expected_out", [
    ([2, 0], True, [("transform", 2), ("transform", 0), ("delete", [2, 0])], ["x", "t2", "t0", "deleted"]),
    ([2, 0], False, [("transform", 2), ("transform", 0)], ["x", "t2", "t0"]),
    ((0, 2), 1, [("transform", 0), ("transform", 2), ("delete", (0, 2))], ["x", "t0", "t2", "deleted"]),
    ([(0, 2)], 0, [("transform", (0, 2))], ["x", "t(0, 2)"]),
    ([], True, [("delete", [])], ["x", "deleted"]),
    (iter([1]), False, [("transform", 1)], ["x", "t1"]),
])
def test_transform_order_and_single_deletion(refs, delete, expected_calls, expected_out):
    obj = Journal(refs, delete_source_columns=delete)
    assert obj.fit_transform(["x"]) == expected_out
    assert obj.calls == expected_calls


def test_transform_without_references_returns_the_input_itself():
    X = ["x"]
    assert Journal([]).transform(X) is X


def test_transform_reads_attributes_afresh():
    obj = Journal([0])
    obj.cols_to_be_transformed = [5]
    obj.delete_source_columns = True
    assert obj.transform([]) == ["t5", "deleted"]
    assert obj.calls[-1] == ("delete", [5])


def test_errors_reach_the_caller_unchanged():
    class Failing(Journal):
        def perform_transformation(self, X, column_ref):
            raise KeyError(column_ref)

    with pytest.raises(KeyError):
        Failing([1]).transform([])
    for method in ("transform", "is_valid"):
        with pytest.raises(TypeError):
            getattr(Journal(None), method)([])


@pytest.mark.parametrize("refs, invalid, verdict, expected, tested", [
    ([0, 5, 1], (5,), True, False, [0, 5]),
    ([0, 1], (), 1, True, [0, 1]),
    ([0, 1], (), 0, False, [0]),
    ([0, 1], (), [], False, [0]),
    ([], (), True, True, []),
])
def test_is_valid_stops_at_first_invalid(refs, invalid, verdict, expected, tested):
    obj = Journal(refs, invalid=invalid, verdict=verdict)
    X = ["x"]
    assert obj.is_valid(X) is expected
    assert obj.calls == [("valid", r) for r in tested]


def test_fit_learns_nothing():
    obj = Journal([1, 2], True, True)
    before = dict(vars(obj))
    assert obj.fit(np.ones(2)) is obj
    assert obj.fit(X=np.ones(2), y=np.zeros(2)) is obj
    assert vars(obj) == before
