import abc
import inspect
import pickle
import typing
from collections import OrderedDict

import numpy as np
import pytest
from sklearn.base import TransformerMixin

from vexlo_libs.mixins import optimization
from vexlo_libs.mixins.optimization import OptimizationParametersMixin
from vexlo_libs.utils import knobforms
from vexlo_libs.utils.knobforms import (
    BooleanParameter,
    CategoricalParameter,
    FloatParameter,
    IntegerParameter,
    NullParameter,
)

RANGES_DOC = ("Returns a dictionary of parameter name to (min, max, default) tuple for numerical\n"
              "parameters, and a dictionary of parameter name to the list of categories for\n"
              "categorical parameters.")


class Described(OptimizationParametersMixin):
    def __init__(self, objects):
        self.objects = objects

    def get_param_objects(self):
        return self.objects


def test_module_binds_its_imports():
    assert optimization.Iterable is typing.Iterable and optimization.Tuple is typing.Tuple
    assert optimization.get_param_dist_from_objects is knobforms.get_param_dist_from_objects
    assert optimization.get_param_ranges_from_objects is knobforms.get_param_ranges_from_objects


def test_class_shape_and_annotations():
    M = OptimizationParametersMixin
    assert M.__bases__ == (object,) and type(M) is type
    assert M.__module__ == "vexlo_libs.mixins.optimization" and M.__qualname__ == "OptimizationParametersMixin"
    assert M.__doc__ == ("Detailed description of the hyperparameters that are available to optimize, "
                         "and the ability to set them")
    assert [k for k in vars(M) if not k.startswith("__")] == [
        "get_param_objects", "get_param_ranges", "get_param_dist", "set_params", "get_tags"]
    assert "__init__" not in vars(M)
    assert M.get_param_objects.__annotations__ == {"return": "dict"}
    assert M.get_param_ranges.__annotations__ == {"return": typing.Tuple[dict, dict]}
    assert M.get_param_dist.__annotations__ == {"return": "dict"}
    assert M.set_params.__annotations__ == {"params": "dict", "return": None}
    assert M.get_tags.__annotations__ == {"return": typing.Iterable[str]}
    assert typing.get_type_hints(M.set_params) == {"params": dict, "return": type(None)}
    assert typing.get_type_hints(M.get_param_dist) == {"return": dict}
    assert str(inspect.signature(M.set_params)) == "(self, params: 'dict') -> None"
    assert str(inspect.signature(M.get_param_ranges)) == "(self) -> Tuple[dict, dict]"
    assert M.get_param_objects.__doc__ is None
    assert M.get_param_ranges.__doc__ == M.get_param_dist.__doc__ == RANGES_DOC
    assert M.set_params.__doc__ == "Specify exact hyperparameter values to use "
    assert M.get_tags.__doc__ == " Get descriptive tags "
    assert pickle.loads(pickle.dumps(M)) is M


@pytest.mark.parametrize("method", ["get_param_objects", "get_param_ranges", "get_param_dist"])
def test_nothing_overridden_raises_not_implemented(method):
    class Plain(OptimizationParametersMixin):
        pass

    with pytest.raises(NotImplementedError) as info:
        getattr(Plain(), method)()
    assert info.value.args == ()


def test_ranges_and_grid_follow_the_override():
    d = Described({
        "alpha": IntegerParameter("alpha", 0, 10, 5),
        "flag": BooleanParameter("flag"),
        "rate": FloatParameter("rate"),
        "kind": CategoricalParameter("kind", ["b", "a"], "a"),
        "skip": NullParameter("skip"),
    })
    ranges, categorical = d.get_param_ranges()
    assert ranges == {"alpha": (0, 10, 5), "flag": (False, True, None), "rate": (0.0, 1.0, None),
                      "kind": ["b", "a"]}
    assert ranges["kind"] is d.objects["kind"].list
    assert categorical == {"kind": (0, 1, 1)}
    dist = d.get_param_dist()
    assert list(dist) == ["alpha", "flag", "rate", "kind"]
    assert dist["alpha"] == list(range(11)) and dist["flag"] == [False, True] and dist["kind"] == ["b", "a"]
    assert isinstance(dist["rate"], np.ndarray) and dist["rate"].shape == (10,)  # the default size 10

    d.objects = {"beta": IntegerParameter("beta", 1, 3)}
    assert d.get_param_ranges() == ({"beta": (1, 3, None)}, {})
    assert d.get_param_dist() == {"beta": [1, 2, 3]}


@pytest.mark.parametrize("objects", [None, {}, {"n": NullParameter()}])
def test_no_descriptions_give_new_empty_results(objects):
    d = Described(objects)
    first, second = d.get_param_ranges(), d.get_param_ranges()
    assert first == second == ({}, {})
    assert first[0] is not second[0] and first[0] is not first[1]
    assert d.get_param_dist() == {} and d.get_param_dist() is not d.get_param_dist()


def test_collection_functions_are_looked_up_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(optimization, "get_param_ranges_from_objects", lambda objs: calls.append(objs) or "r")
    monkeypatch.setattr(optimization, "get_param_dist_from_objects", lambda objs: calls.append(objs) or {})
    objs = {"a": IntegerParameter()}
    d = Described(objs)
    assert d.get_param_ranges() == "r" and d.get_param_dist() == {}
    assert calls == [objs, objs] and calls[0] is objs


@pytest.mark.parametrize("grid, accepted", [
    ({"a": [1]}, True), (None, True), (OrderedDict(a=[1]), False), ([("a", [1])], False), ("{}", False),
])
def test_grid_must_be_exactly_a_dict(monkeypatch, grid, accepted):
    monkeypatch.setattr(optimization, "get_param_dist_from_objects", lambda objs: grid)
    d = Described({"a": IntegerParameter()})
    if accepted:
        assert d.get_param_dist() is grid
        return
    with pytest.raises(TypeError) as info:
        d.get_param_dist()
    message = str(info.value)
    assert "dict" in message and type(grid).__name__ in message


@pytest.mark.parametrize("params, error, received", [
    ({}, NotImplementedError, None),
    ({"alpha": 3}, NotImplementedError, None),
    (None, NotImplementedError, None),
    ([], TypeError, "list"),
    (OrderedDict(), TypeError, "OrderedDict"),
    ("alpha=3", TypeError, "str"),
])
def test_set_params_never_sets(params, error, received):
    d = Described({"alpha": IntegerParameter("alpha")})
    before = dict(vars(d))
    with pytest.raises(error) as info:
        d.set_params(params)
    if received is None:
        assert info.value.args == ()
    else:
        message = str(info.value)
        assert "params" in message and "dict" in message and received in message
    assert vars(d) == before
    with pytest.raises(TypeError):
        d.set_params()
    with pytest.raises(NotImplementedError):
        d.set_params(params={})


def test_get_tags():
    class Tagged(Described):
        vexlo_tags = ("cls",)

    t = Tagged(None)
    assert t.get_tags() is Tagged.vexlo_tags
    t.vexlo_tags = ["instance"]
    assert t.get_tags() == ["instance"]
    with pytest.raises(AttributeError):
        Described(None).get_tags()


def test_usable_as_third_base_of_an_abstract_transformer():
    Base = abc.ABCMeta("Base", (abc.ABC, TransformerMixin, OptimizationParametersMixin), {
        "fit": abc.abstractmethod(lambda self, X, y=None: None),
        "transform": abc.abstractmethod(lambda self, X: None),
    })
    names = [c.__name__ for c in Base.__mro__]
    assert names[:3] == ["Base", "ABC", "TransformerMixin"]
    assert names[-2:] == ["OptimizationParametersMixin", "object"]
    with pytest.raises(TypeError):
        Base()

    class Concrete(Base):
        def fit(self, X, y=None):
            return self

        def transform(self, X):
            return X

    c = Concrete()
    assert isinstance(c, OptimizationParametersMixin)
    assert c.fit_transform([[1]]) == [[1]]
    with pytest.raises(NotImplementedError):
        c.get_param_dist()
    with pytest.raises(NotImplementedError):
        c.set_params({})
    with pytest.raises(AttributeError):
        c.get_tags()
