import abc
import inspect

import numpy as np
import pytest
import sklearn
from sklearn.base import BaseEstimator, TransformerMixin

from vexlo_libs.mixins.optimization import OptimizationParametersMixin
from vexlo_libs.transformers import basemorph
from vexlo_libs.transformers.basemorph import VexloTransformer

DOC = (
    "\n    This makes explicit the methods that are implicit in the sklearn.base.TransformerMixin.  The fit() method "
    "tunes the\n    transformer to match the data, and the transform method manipulates the data based on what it "
    "decided to do in fit().\n    "
)


class Doubler(VexloTransformer):
    """Records what fit received; transform doubles."""

    def fit(self, X, y="own default"):
        self.seen = (X, y)
        return self

    def transform(self, X):
        return X * 2


def test_module_bindings():
    assert basemorph.ABC is abc.ABC and basemorph.abstractmethod is abc.abstractmethod
    assert basemorph.sklearn is sklearn and basemorph.np is np
    assert basemorph.OptimizationParametersMixin is OptimizationParametersMixin


def test_class_shape():
    assert VexloTransformer.__bases__ == (abc.ABC, TransformerMixin, OptimizationParametersMixin)
    mro = VexloTransformer.__mro__
    assert mro[0] is VexloTransformer and mro[-1] is object
    positions = [mro.index(c) for c in (abc.ABC, TransformerMixin, OptimizationParametersMixin)]
    assert positions == sorted(positions)
    assert type(VexloTransformer) is abc.ABCMeta
    assert VexloTransformer.__module__ == "vexlo_libs.transformers.basemorph"
    assert VexloTransformer.__doc__ == DOC
    assert "__init__" not in vars(VexloTransformer)
    assert VexloTransformer.__abstractmethods__ == frozenset({"fit", "transform"})
    assert VexloTransformer.fit.__doc__ is None and VexloTransformer.transform.__doc__ is None
    assert VexloTransformer.fit.__annotations__ == {"X": np.ndarray, "y": np.ndarray, "return": "VexloTransformer"}
    assert VexloTransformer.transform.__annotations__ == {"X": np.ndarray, "return": np.ndarray}
    assert list(inspect.signature(VexloTransformer.fit).parameters) == ["self", "X", "y"]
    assert inspect.signature(VexloTransformer.fit).parameters["y"].default is None


def test_abstract_operations_are_enforced():
    with pytest.raises(TypeError, match="abstract") as info:
        VexloTransformer()
    assert "fit" in str(info.value) and "transform" in str(info.value)

    class FitOnly(VexloTransformer):
        def fit(self, X, y=None):
            return self

    with pytest.raises(TypeError, match="transform"):
        FitOnly()
    assert isinstance(Doubler(), VexloTransformer)


def test_fit_transform_dispatch():
    X = np.arange(6).reshape(3, 2)
    t = Doubler()
    np.testing.assert_array_equal(t.fit_transform(X), X * 2)
    assert t.seen[0] is X and t.seen[1] == "own default"
    y = np.array([0, 1, 0])
    t.fit_transform(X, y)
    assert t.seen[1] is y


def test_base_bodies_do_nothing():
    t = Doubler()
    before = dict(vars(t))
    assert VexloTransformer.fit(t, np.ones(2)) is None
    assert VexloTransformer.fit(t, X=np.ones(2), y=np.ones(2)) is None
    assert VexloTransformer.transform(t, X=np.ones(2)) is None
    assert vars(t) == before
    with pytest.raises(TypeError):
        VexloTransformer.fit(t, 1, 2, 3)

    class ReturnsBase(Doubler):
        def fit(self, X, y=None):
            return VexloTransformer.fit(self, X, y)

    with pytest.raises(AttributeError):
        ReturnsBase().fit_transform(np.ones((2, 2)))


def test_hyper_parameter_operations():
    t = Doubler()
    assert not hasattr(t, "get_params")
    assert isinstance(t, TransformerMixin) and isinstance(t, OptimizationParametersMixin)
    assert not isinstance(t, BaseEstimator)
    for params in ({}, None):
        with pytest.raises(NotImplementedError):
            t.set_params(params)
    with pytest.raises(TypeError, match="params"):
        t.set_params([1])
    for name in ("get_param_objects", "get_param_ranges", "get_param_dist"):
        with pytest.raises(NotImplementedError):
            getattr(t, name)()
    with pytest.raises(AttributeError):
        t.get_tags()
    t.vexlo_tags = ["dates"]
    assert t.get_tags() == ["dates"]


def test_python_subclass_calls_super_init():
    class Scaled(Doubler):
        def __init__(self, factor=3):
            super().__init__()
            self.factor = factor

        def transform(self, X):
            return X * self.factor

    s = Scaled(4)
    assert s.factor == 4
    assert s.fit_transform(np.array([1, 2])).tolist() == [4, 8]
