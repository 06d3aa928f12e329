import abc
import inspect
import logging
import sys

import numpy as np
import pytest
from sklearn.base import TransformerMixin

from vexlo_libs.mixins.optimization import OptimizationParametersMixin
from vexlo_libs.transformers import petitmorph
from vexlo_libs.transformers.basemorph import VexloTransformer
from vexlo_libs.transformers.petitmorph import PetitMorph


class Trial(PetitMorph):
    """fit raises what it was given, else remembers X; transform answers None."""

    to_raise = None

    def fit(self, X, y=None):
        if self.to_raise is not None:
            raise self.to_raise
        self.fitted_on = X
        return self

    def transform(self, X):
        return None


def test_class_shape():
    assert petitmorph.np is np and petitmorph.logging is logging
    assert petitmorph.VexloTransformer is VexloTransformer
    mro = PetitMorph.__mro__
    assert mro[:3] == (PetitMorph, VexloTransformer, abc.ABC)
    assert mro.index(TransformerMixin) < mro.index(OptimizationParametersMixin) < mro.index(object)
    assert PetitMorph.__doc__ is None
    assert str(inspect.signature(PetitMorph.__init__)) == "(self)"
    assert PetitMorph.is_valid.__annotations__ == {"X": np.ndarray, "return": bool}
    assert PetitMorph.__abstractmethods__ == frozenset({"fit", "transform"})
    with pytest.raises(TypeError, match="abstract"):
        PetitMorph()


def test_constructor_takes_no_argument_and_cooperates():
    with pytest.raises(TypeError):
        Trial(1)

    calls = []

    class After:
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))

    class Both(Trial, After):
        pass

    obj = Both()
    assert calls == [((), {})]
    assert vars(obj) == {}


def test_successful_trial_is_valid_and_leaves_the_fit(caplog):
    X = np.arange(4).reshape(2, 2)
    t = Trial()
    with caplog.at_level(logging.DEBUG):
        assert t.is_valid(X) is True
        assert t.is_valid(X=X) is True
    assert caplog.records == []
    assert t.fitted_on is X


@pytest.mark.parametrize("X, type_text", [
    (np.zeros((2, 2)), "<class 'numpy.ndarray'>"),
    ([[1, 2]], "<class 'list'>"),
])
def test_failing_trial_is_logged_and_invalid(caplog, X, type_text):
    t = Trial()
    t.to_raise = ValueError("bad")
    with caplog.at_level(logging.ERROR):
        assert t.is_valid(X) is False
    [record] = caplog.records
    assert record.name == "root" and record.levelno == logging.ERROR
    assert record.getMessage() == f"Transfomer Trial, error in fit_transform, type(X): {type_text}, error=bad"
    assert record.args == ()
    assert record.exc_info[1] is t.to_raise and record.exc_info[2] is not None
    assert "raise self.to_raise" in caplog.text


def test_interruption_reaches_the_caller(caplog):
    t = Trial()
    t.to_raise = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        t.is_valid(np.zeros(1))
    assert caplog.records == []


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"Y": 1}), ((1,), {"X": 1})])
def test_is_valid_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        Trial().is_valid(*args, **kwargs)


def test_trial_goes_through_logging_error_looked_up_at_call_time(monkeypatch):
    seen = []

    def error(*args, **kwargs):
        seen.append((args, kwargs, sys.exc_info()[1]))

    monkeypatch.setattr(logging, "error", error)
    t = Trial()
    t.to_raise = ValueError("bad")
    assert t.is_valid([1]) is False
    [(args, kwargs, handled)] = seen
    assert args == ("Transfomer Trial, error in fit_transform, type(X): <class 'list'>, error=bad",)
    assert kwargs == {"exc_info": True} and handled is t.to_raise
