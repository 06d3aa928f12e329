"""fitshim: the base of the feature-engineering transforms (parameters, text form,
candidate reduction under a cap, fresh estimators, joining of computed columns)."""
import inspect
import random

import numpy as np
import pandas as pd
import pytest
from sklearn.base import TransformerMixin
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

from vexlo_libs.pelmora.transforms import fitshim
from vexlo_libs.pelmora.transforms.fitshim import PelmoraTransformer


class Stored(PelmoraTransformer):
    """A subclass as the package writes them: every argument kept under its name."""

    def __init__(self, fun, name, tans_class=None, options=None):
        self.fun = fun
        self.name = name
        self.tans_class = tans_class
        self.options = options


class Partial(PelmoraTransformer):
    def __init__(self, kept, lost):
        self.kept = kept


class Text(str):
    pass


class ListSpace:
    """A descriptor over a plain list, counting its calls."""

    def __init__(self, items):
        self.items, self.asked = items, []

    def get_size(self):
        return len(self.items)

    def get_candidate(self, index):
        self.asked.append(index)
        return self.items[index]


# ---------------------------------------------------------------- module and class

def test_module_binds_its_imports_and_one_class():
    assert fitshim.numpy is np and fitshim.random is random
    assert fitshim.TransformerMixin is TransformerMixin
    assert PelmoraTransformer.__bases__ == (TransformerMixin,)
    assert PelmoraTransformer.__module__ == "vexlo_libs.pelmora.transforms.fitshim"
    assert not hasattr(PelmoraTransformer, "fit") and not hasattr(PelmoraTransformer, "transform")
    assert hasattr(PelmoraTransformer, "fit_transform")
    doc = PelmoraTransformer.reduce_count_of_candidates_from_search_space_descriptor.__doc__
    assert ":param tree_desc:" in doc and ":param max_feature_generate_one_node:" in doc
    assert ":return: returns list of candidates or None of this list should be generated explicitly" in doc
    assert PelmoraTransformer.get_params.__doc__ is None
    assert str(inspect.signature(PelmoraTransformer.set_params)) == "(self, **params)"


# ---------------------------------------------------------------- get_params / set_params

def test_get_params_follows_the_constructor_order():
    t = Stored(np.sqrt, "sq", options=[1])
    t.extra_ = "fitted"
    expected = {"fun": np.sqrt, "name": "sq", "tans_class": None, "options": [1]}
    assert t.get_params() == expected
    assert list(t.get_params(deep=False)) == ["fun", "name", "tans_class", "options"]
    assert t.get_params(False) == expected
    assert t.get_params()["options"] is t.options
    assert PelmoraTransformer().get_params() == {}


def test_get_params_of_a_parameter_not_kept():
    with pytest.raises(KeyError, match="lost"):
        Partial(1, 2).get_params()
    with pytest.raises(KeyError, match="lost"):
        repr(Partial(1, 2))


@pytest.mark.parametrize("kwargs", [{}, {"name": "x"}])
def test_set_params_refuses(kwargs):
    t = Stored(None, "before")
    with pytest.raises(NotImplementedError, match="^set_params not implemented yet$"):
        t.set_params(**kwargs)
    assert t.name == "before"
    with pytest.raises(TypeError):
        t.set_params("positional")


# ---------------------------------------------------------------- representation

HERE = __name__


@pytest.mark.parametrize("params, text", [
    ((np.sqrt, "sq"), "fun = numpy.sqrt, name = 'sq', tans_class = None, options = None"),
    ((np.mean, Text("sub")), f"fun = {np.mean}, name = sub, tans_class = None, options = None"),
    ((None, "it's"), "fun = None, name = 'it's', tans_class = None, options = None"),
    ((None, ["a", "b"], True, 10), "fun = None, name = ['a', 'b'], tans_class = True, options = 10"),
    ((None, "n", PCA(n_components=2)), "fun = None, name = 'n', tans_class=sklearn.decomposition._pca.PCA("
     "copy = True, iterated_power = 'auto', n_components = 2, n_oversamples = 10, "
     "power_iteration_normalizer = 'auto', random_state = None, svd_solver = 'auto', tol = 0.0, "
     "whiten = False), options = None"),
    # an estimator class is shown by its dotted path, not asked for parameters
    ((None, "n", StandardScaler), "fun = None, name = 'n', "
     "tans_class = sklearn.preprocessing._data.StandardScaler, options = None"),
], ids=["ufunc-and-text", "function-and-str-subclass", "quote-not-escaped", "plain-values",
        "nested-estimator", "estimator-class"])
def test_representation(params, text):
    t = Stored(*params)
    assert repr(t) == f"{HERE}.Stored({text})"
    assert str(t) == repr(t)


def test_representation_of_nested_transforms_and_the_base():
    assert repr(PelmoraTransformer()) == "vexlo_libs.pelmora.transforms.fitshim.PelmoraTransformer()"
    inner = Stored(None, "in")
    outer = Stored(None, "out", inner)
    assert repr(outer) == (f"{HERE}.Stored(fun = None, name = 'out', tans_class={HERE}.Stored(fun = None, "
                           "name = 'in', tans_class = None, options = None), options = None)")
    assert PelmoraTransformer._get_repr(outer) == repr(outer)


def test_representation_drops_only_ordinary_lookup_errors():
    class Odd:
        def __getattr__(self, name):
            raise RuntimeError("no")

        def __str__(self):
            return "odd"

    class Interrupting(Odd):
        def __getattr__(self, name):
            raise KeyboardInterrupt

    assert repr(Stored(Odd(), "x")).endswith("(fun = odd, name = 'x', tans_class = None, options = None)")
    with pytest.raises(KeyboardInterrupt):
        repr(Stored(Interrupting(), "x"))


# ---------------------------------------------------------------- candidate reduction

NO_CAPS = [True, False, 5.0, None, "5"]


@pytest.mark.parametrize("cap", NO_CAPS, ids=repr)
def test_values_that_are_not_integer_caps_reduce_nothing(cap):
    t = PelmoraTransformer()
    candidates = [(i, i + 1) for i in range(10)]
    assert t.reduce_count_of_candidates(candidates, cap) is candidates
    space = ListSpace(candidates)
    assert t.reduce_count_of_candidates_from_search_space_descriptor(space, cap) is None
    assert space.asked == []


@pytest.mark.parametrize("cap", [3, np.int64(3), np.int32(3), np.uint8(3)], ids=repr)
def test_any_integer_type_is_a_cap(cap):
    t = PelmoraTransformer()
    candidates = [(i, i + 1) for i in range(10)]
    random.seed(11)
    reduced = t.reduce_count_of_candidates(candidates, cap)
    random.seed(11)
    from_space = t.reduce_count_of_candidates_from_search_space_descriptor(ListSpace(candidates), cap)
    assert len(reduced) == 3 and reduced == from_space
    positions = [candidates.index(c) for c in reduced]
    assert positions == sorted(set(positions))
    assert all(any(c is d for d in candidates) for c in reduced)


def test_reduction_draws_as_random_sample_does():
    t = PelmoraTransformer()
    candidates = list("abcdefghij")
    random.seed(5)
    expected = [candidates[i] for i in sorted(random.sample(range(10), 4))]
    random.seed(5)
    assert t.reduce_count_of_candidates(candidates, 4) == expected
    random.seed(5)
    space = ListSpace(candidates)
    assert t.reduce_count_of_candidates_from_search_space_descriptor(space, 4) == expected
    assert space.asked == sorted(space.asked) and len(space.asked) == 4
    seen = {tuple(t.reduce_count_of_candidates(candidates, 4)) for _ in range(30)}
    assert len(seen) > 1                                  # the shared generator is never seeded


@pytest.mark.parametrize("size, cap, listed, described", [
    (10, 10, "same", None),            # a cap equal to the count reduces nothing
    (10, 11, "same", None),
    (10, 0, [], []),                   # a cap of 0 over a non-empty space: an empty list
    (0, 0, "same", None),              # over an empty space nothing is reduced
])
def test_reduction_bounds(size, cap, listed, described):
    t = PelmoraTransformer()
    candidates = list(range(size))
    got = t.reduce_count_of_candidates(candidates, cap)
    assert got is candidates if listed == "same" else got == listed
    assert t.reduce_count_of_candidates_from_search_space_descriptor(ListSpace(candidates), cap) == described


def test_reduction_failures():
    t = PelmoraTransformer()
    with pytest.raises(ValueError):
        t.reduce_count_of_candidates(list(range(5)), -1)
    with pytest.raises(ValueError):
        t.reduce_count_of_candidates_from_search_space_descriptor(ListSpace(list(range(5))), -1)
    with pytest.raises(TypeError):
        t.reduce_count_of_candidates(iter(range(5)), 2)
    assert t.reduce_count_of_candidates(iter(range(5)), None) is not None

    class Broken(ListSpace):
        def get_candidate(self, index):
            raise LookupError("gone")

    with pytest.raises(LookupError, match="gone"):
        t.reduce_count_of_candidates_from_search_space_descriptor(Broken(list(range(5))), 2)
    assert t.reduce_count_of_candidates(candidates=[1, 2], max_feature_generate_one_node=1) in ([1], [2])


# ---------------------------------------------------------------- fresh estimators

def test_fresh_estimator_from_an_object_or_a_class():
    t = PelmoraTransformer()
    pca = PCA(n_components=3)
    copy = t.get_obj_clone_or_new_class_obj(pca)
    assert copy is not pca and copy.get_params() == pca.get_params()
    fresh = t.get_obj_clone_or_new_class_obj(class_or_obj=StandardScaler)
    assert type(fresh) is StandardScaler
    with pytest.raises(TypeError):
        t.get_obj_clone_or_new_class_obj(Stored)


# ---------------------------------------------------------------- joining

X3 = np.arange(6.0).reshape(2, 3)
A = np.full((2, 1), 7.0)
B = np.full((2, 2), 8.0)


@pytest.mark.parametrize("new_cols, only_new, expected", [
    ([A, B], True, np.hstack([A, B])),
    ([A, B], False, np.hstack([X3, A, B])),
    ((A,), 1, A),
])
def test_safe_computed_columns(new_cols, only_new, expected):
    got = PelmoraTransformer.safe_computed_columns(new_cols, X3, only_new)
    np.testing.assert_array_equal(got, expected)
    assert got is not X3


@pytest.mark.parametrize("new_cols", [[], None])
def test_nothing_computed(new_cols):
    t = PelmoraTransformer()
    assert t.safe_computed_columns(new_cols, X3, False) is X3
    frame = pd.DataFrame(X3)
    assert t.safe_computed_columns(new_cols, frame, return_only_new=False) is frame
    for empty in (t.safe_computed_columns(new_cols, frame, True), t.safe_concat_columns(new_cols, X3)):
        assert empty.shape == (2, 0) and empty.dtype == np.float32


def test_safe_concat_columns_and_joining_frames():
    np.testing.assert_array_equal(PelmoraTransformer.safe_concat_columns([A, B], X3), np.hstack([A, B]))
    joined = PelmoraTransformer.safe_computed_columns([A.astype(np.int32)], pd.DataFrame(X3), False)
    assert isinstance(joined, np.ndarray) and joined.dtype == np.float64 and joined.shape == (2, 4)
    with pytest.raises(ValueError):
        PelmoraTransformer.safe_computed_columns([np.ones((3, 1))], X3, False)
    with pytest.raises(ValueError):
        PelmoraTransformer.safe_concat_columns([np.ones(2)], X3)
