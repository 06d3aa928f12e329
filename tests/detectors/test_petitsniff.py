import inspect
import logging
import sys

import pytest

from vexlo_libs.detectors import petitsniff
from vexlo_libs.detectors.basesniff import VexloDetector
from vexlo_libs.detectors.petitsniff import PetitSniff


class Recording(PetitSniff):
    """detect() records its arguments, answers False, or raises what it was given."""

    def __init__(self, to_raise=None):
        self.to_raise = to_raise
        self.calls = []

    def detect(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.to_raise is not None:
            raise self.to_raise
        return False


def test_class_shape():
    import abc

    assert PetitSniff.__mro__ == (PetitSniff, VexloDetector, abc.ABC, object)
    assert PetitSniff.__doc__ is None
    assert str(inspect.signature(PetitSniff.is_valid)) == "(self, *args, **kwargs) -> bool"
    assert petitsniff.VexloDetector is VexloDetector
    assert petitsniff.logging is logging
    with pytest.raises(TypeError, match="detect"):
        PetitSniff()


def test_detection_answering_false_is_valid(caplog):
    d = Recording()
    with caplog.at_level(logging.DEBUG):
        assert d.is_valid() is True
    assert caplog.records == []
    assert d.calls == [((), {})]


def test_arguments_reach_detect_unchanged():
    d = Recording()
    kwargs = {"b": 2}
    assert d.is_valid(1, **kwargs) is True
    assert d.calls == [((1,), {"b": 2})]


@pytest.mark.parametrize("error", [ValueError("bad"), RuntimeError(), NotImplementedError()])
def test_failing_detection_is_logged_and_invalid(caplog, error):
    d = Recording(error)
    with caplog.at_level(logging.ERROR):
        assert d.is_valid("x", key=1) is False
    [record] = caplog.records
    assert record.name == "root" and record.levelno == logging.ERROR
    assert record.getMessage() == "The detector is invalid."
    assert record.exc_info[1] is error
    assert record.exc_info[2] is not None
    assert "detect" in caplog.text  # the traceback is in the formatted record


def test_detect_rejecting_the_arguments_is_invalid(caplog):
    class NoArgs(PetitSniff):
        def detect(self):
            return True

    with caplog.at_level(logging.ERROR):
        assert NoArgs().is_valid(1, a=2) is False
    [record] = caplog.records
    assert isinstance(record.exc_info[1], TypeError)


# An interruption or an exit request belongs to the caller; it is not a
# verdict on the detector.
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interruptions_pass_through(caplog, error):
    with pytest.raises(error):
        Recording(error()).is_valid()
    assert caplog.records == []


def test_outer_handled_exception_is_restored_after_logging():
    try:
        raise KeyError("outer")
    except KeyError:
        assert Recording(ValueError("inner")).is_valid() is False
        assert sys.exc_info()[0] is KeyError
    assert sys.exc_info() == (None, None, None)


def test_trial_goes_through_logging_error_looked_up_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(logging, "error", lambda *a, **k: seen.append((a, k, sys.exc_info()[1])))
    error = ValueError("bad")
    assert Recording(error).is_valid() is False
    assert seen == [(("The detector is invalid.",), {"exc_info": True}, error)]
