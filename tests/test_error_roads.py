"""An error reaches the caller as itself, whichever road the call took: run
under scikit-learn's pandas or polars output setting, or through the process
pool, it has the type and text it has under the default setting without the
pool.  The errors here are raised by C++ code or by C functions (a numpy
ufunc, `astype`, a missing attribute), which carry no Python traceback."""
import importlib.util
import multiprocessing
import os
import sys
import threading
from concurrent.futures.process import BrokenProcessPool

import numpy as np
import pytest
import sklearn
from sklearn.cluster import DBSCAN
from sklearn.preprocessing import StandardScaler

from vexlo_libs.pelmora.transforms import morphkit as K
from vexlo_libs.pelmora.transforms import morphplus as MP
from vexlo_libs.utils import arraykit as ak

from helpers import RecordingFeatureGraph, pool_leftovers

OUTPUTS = ["pandas"] + (["polars"] if importlib.util.find_spec("polars") else [])


class SerialGraph(RecordingFeatureGraph):
    multiprocessing = False


class PooledGraph(RecordingFeatureGraph):
    multiprocessing = True


def outcome(run):
    """("ok", shape) or ("error", type, text): what a caller sees of a call."""
    try:
        return "ok", np.shape(run())
    except Exception as error:  # noqa: BLE001 - the error is the answer here
        return "error", type(error), str(error)


def numbers(rows=12, columns=3):
    return np.random.default_rng(4).uniform(1, 9, (rows, columns))


def names_and_dtypes(X):
    return [f"c{j}" for j in range(X.shape[1])], [X.dtype] * X.shape[1]


class NoTransform:
    """An estimator class that fits and has no transform."""

    def fit(self, X, y=None):
        return self


def catalogue_on_uncastable_object_cells(name):
    # A cell numpy cannot cast in a column declared numeric: the cast's own
    # error, raised from C, is what the transform meets.
    def run():
        X = np.array([[1.5 + i, i % 3] for i in range(10)], dtype=object)
        X[4, 1] = None
        dtypes = [np.dtype("float64"), np.dtype("int64")]
        t = K.TransformBase.GetTransformObj(name, SerialGraph())
        return t.fit(X, None, ["a", "k"], dtypes).transform(X, return_new_cols_only=True)
    return run


def tam_of(estimator):
    def run():
        X = numbers()
        names, dtypes = names_and_dtypes(X)
        return K.TAM(estimator, "inner").fit(X, None, names, dtypes).transform(X)
    return run


def tb1_of_a_class_without_transform():
    X = numbers()
    names, dtypes = names_and_dtypes(X)
    return K.TB1(NoTransform, "nt", ["numeric"], None).fit(X, None, names, dtypes).transform(X)


INSIDE_A_CONTEXT = {
    "ClusterDBSCAN transform before fit": lambda: MP.ClusterDBSCAN().transform(numbers()),
    "TAM(DBSCAN()) transform": tam_of(DBSCAN()),
    "TAM(object()) fit": tam_of(object()),
    "TB1 of a class without transform": tb1_of_a_class_without_transform,
    "transform_row of an object without transform": lambda: ak.transform_row(object(), [1.0, 2.0]),
    "transform_row of a fitted scaler": lambda: ak.transform_row(StandardScaler().fit(numbers()[:, :2]), [1.0, 2.0]),
    "log on an uncastable object cell": catalogue_on_uncastable_object_cells("log"),
    "sqrt on an uncastable object cell": catalogue_on_uncastable_object_cells("sqrt"),
    "stdscaler on an uncastable object cell": catalogue_on_uncastable_object_cells("stdscaler"),
}


@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("run", INSIDE_A_CONTEXT.values(), ids=INSIDE_A_CONTEXT.keys())
def test_an_output_setting_keeps_the_error_and_the_answer(run, output):
    want = outcome(run)
    with sklearn.config_context(transform_output=output):
        got = outcome(run)
    assert got == want
    assert "Unable to convert" not in str(got)


def test_an_uncastable_object_cell_still_gives_the_log_column():
    # Numbers that numpy cannot cast as a whole are read cell by cell, as before.
    assert outcome(catalogue_on_uncastable_object_cells("log")) == ("ok", (10, 1))


# ---------------------------------------------------------------- the pool

def fitted_on_three_given_one(name, graph):
    X = numbers()
    names, dtypes = names_and_dtypes(X)
    t = K.TransformBase.GetTransformObj(name, graph)
    t.fit(X, None, names, dtypes)
    return lambda n_jobs: t.transform(X[:, :1], n_jobs=n_jobs)


def divide_under_raise(graph):
    X = numbers()
    X[3, 1] = 0.0
    names, dtypes = names_and_dtypes(X)
    t = K.TransformBase.GetTransformObj("divide", graph)
    t.fit(X, None, names, dtypes)

    def run(n_jobs):
        with np.errstate(divide="raise"):
            return t.transform(X, n_jobs=n_jobs)
    return run


class TwoArgumentError(Exception):
    def __init__(self, a, b):
        super().__init__(f"{a} and {b}")


def raises_two_argument_error(a):
    raise TwoArgumentError("left", "right")


def raises_keyboard_interrupt(a):
    raise KeyboardInterrupt


def ta1_of(fun, graph, cls=K.TA1):
    """The transform of `cls` (TA1, or TB1 with an estimator class) fitted with `fun` on numbers()."""
    X = numbers()
    names, dtypes = names_and_dtypes(X)
    t = cls(fun, "f", ["float"], None, graph)
    t.fit(X, None, names, dtypes)
    return lambda n_jobs: t.transform(X, n_jobs=n_jobs)


def lone_value(a, b):
    return np.float64(a[0])  # a 0-d output, which the caller refuses


def refused_before_a_failing_pair(graph):
    # Fitted on four columns and given two: the first pair's output is
    # refused by the caller, the next pair fails in the worker on a column
    # that is not there.  The refusal comes first, as without the pool.
    X = numbers(columns=4)
    names, dtypes = names_and_dtypes(X)
    t = K.TA2(lone_value, "v", ["float"], None, ["float"], None, graph)
    t.fit(X, None, names, dtypes)
    return lambda n_jobs: t.transform(X[:, :2], n_jobs=n_jobs)


POOLED = {
    "a refused output before a failing pair": refused_before_a_failing_pair,
    "sqrt fitted on 3 columns, given 1": lambda g: fitted_on_three_given_one("sqrt", g),
    "product fitted on 3 columns, given 1": lambda g: fitted_on_three_given_one("product", g),
    "stdscaler fitted on 3 columns, given 1": lambda g: fitted_on_three_given_one("stdscaler", g),
    "divide under np.errstate(divide='raise')": divide_under_raise,
}


def own_segments():
    return pool_leftovers()


@pytest.mark.skipif(not os.path.isdir("/dev/shm"), reason="no shared memory file system")
@pytest.mark.parametrize("make", POOLED.values(), ids=POOLED.keys())
def test_the_pool_raises_the_error_of_the_serial_call(make):
    want = outcome(lambda: make(SerialGraph())(1))
    assert want[0] == "error"
    got = outcome(lambda: make(PooledGraph())(2))
    assert got == want
    assert own_segments() == [] and multiprocessing.active_children() == []


def test_a_keyboard_interrupt_raised_by_the_work_in_a_worker_is_raised_in_the_caller():
    with pytest.raises(KeyboardInterrupt):
        ta1_of(raises_keyboard_interrupt, PooledGraph())(2)
    assert multiprocessing.active_children() == []


def test_an_error_whose_class_cannot_be_rebuilt_is_named_with_the_workers_traceback():
    with pytest.raises(TwoArgumentError, match="left and right"):
        ta1_of(raises_two_argument_error, SerialGraph())(1)
    with pytest.raises(RuntimeError) as raised:
        ta1_of(raises_two_argument_error, PooledGraph())(2)
    text = str(raised.value)
    assert "TwoArgumentError" in text and "left and right" in text
    assert "raises_two_argument_error" in str(raised.value.__cause__)
    assert not isinstance(raised.value, BrokenProcessPool)
    assert multiprocessing.active_children() == []


class LockedError(Exception):
    """An error that holds a lock: it does not pickle."""

    def __init__(self, text):
        super().__init__(text)
        self.lock = threading.Lock()


class UnreducibleError(Exception):
    def __reduce__(self):
        raise TypeError("no reduction for this error")


def raises_locked_error(a):
    raise LockedError("holds a lock")


def raises_a_group_with_a_locked_member(a):
    raise ExceptionGroup("grouped", [LockedError("member")])  # noqa: F821 - Python 3.11 and later


def raises_unreducible_error(a):
    raise UnreducibleError("unreducible")


class ExitingError(Exception):
    """An error whose reduction raises SystemExit: pickling it must not end the worker."""

    def __reduce__(self):
        raise SystemExit(7)


def raises_exiting_error(a):
    raise ExitingError("exits as it pickles")


class LockedInTransform:
    """An estimator class whose transform raises an error that does not pickle."""

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        raise LockedError("holds a lock")


UNSENDABLE = {
    "TA1, an error holding a lock": (lambda g: ta1_of(raises_locked_error, g), LockedError, "holds a lock",
                                     "TypeError: cannot pickle '_thread.lock' object", "raises_locked_error"),
    "TA1, an error whose reduction raises": (lambda g: ta1_of(raises_unreducible_error, g), UnreducibleError,
                                             "unreducible", "TypeError: no reduction for this error",
                                             "raises_unreducible_error"),
    "TA1, an error whose reduction raises SystemExit": (lambda g: ta1_of(raises_exiting_error, g), ExitingError,
                                                        "exits as it pickles", "SystemExit: 7", "raises_exiting_error"),
    "TB1, an error holding a lock": (lambda g: ta1_of(LockedInTransform, g, K.TB1), LockedError, "holds a lock",
                                     "TypeError: cannot pickle '_thread.lock' object", "transform"),
}
if sys.version_info >= (3, 11):
    UNSENDABLE["TA1, a group with such a member"] = (
        lambda g: ta1_of(raises_a_group_with_a_locked_member, g), ExceptionGroup, "grouped (1 sub-exception)",  # noqa: F821
        "TypeError: cannot pickle '_thread.lock' object", "raises_a_group_with_a_locked_member")


@pytest.mark.parametrize("make,error,text,why,frame", UNSENDABLE.values(), ids=UNSENDABLE.keys())
def test_an_error_that_does_not_pickle_is_named_with_the_workers_traceback(make, error, text, why, frame):
    with pytest.raises(error) as direct:
        make(SerialGraph())(1)
    assert str(direct.value) == text
    with pytest.raises(RuntimeError) as raised:
        make(PooledGraph())(2)
    name = error.__name__ if error.__module__ == "builtins" else f"{error.__module__}.{error.__qualname__}"
    assert str(raised.value) == f"the worker's {name} could not be sent to the caller ({why}): {text}"
    assert frame in str(raised.value.__cause__)
    assert own_segments() == [] and multiprocessing.active_children() == []


def returns_locks(a):
    return np.array([threading.Lock() for _ in a], dtype=object)


def test_an_output_that_does_not_pickle_is_named():
    # Alone the caller refuses such an output as it joins it; a worker cannot
    # even send it, and says which output and why.
    with pytest.raises(TypeError):
        ta1_of(returns_locks, SerialGraph())(1)
    with pytest.raises(RuntimeError) as raised:
        ta1_of(returns_locks, PooledGraph())(2)
    assert str(raised.value) == ("the worker's output, a numpy.ndarray, could not be sent to the caller "
                                 "(TypeError: cannot pickle '_thread.lock' object)")
    assert own_segments() == [] and multiprocessing.active_children() == []


class Interrupting:
    """A cell whose reduction raises KeyboardInterrupt, as a Ctrl-C inside it would."""

    def __reduce__(self):
        raise KeyboardInterrupt("in a cell's reduction")


def returns_interrupting_cells(a):
    return np.array([Interrupting() for _ in a], dtype=object)


def locks_then_fails(a):
    # Candidate 0 gives cells that do not pickle, candidate 1 fails.
    if a[0] == 0:
        return np.array([threading.Lock() for _ in a], dtype=object)
    if a[0] == 1:
        raise ValueError("candidate 1 fails")
    return a * 2


def first_row_counts(rows=5, columns=12):
    X = np.ones((rows, columns))
    X[0] = np.arange(columns)
    return X


@pytest.mark.parametrize("fun,why", [
    (returns_interrupting_cells, "KeyboardInterrupt: in a cell's reduction"),
    (locks_then_fails, "TypeError: cannot pickle '_thread.lock' object"),
], ids=["cells whose reduction raises KeyboardInterrupt", "cells that do not pickle before a failing candidate"])
def test_outputs_that_cannot_be_sent_are_named_before_any_later_error(fun, why, capfd):
    # One task holds every candidate (n_jobs=1): the worker goes on, and the
    # call names the output that could not be sent, never a later
    # candidate's error; the worker prints nothing.
    X = first_row_counts()
    names, dtypes = names_and_dtypes(X)
    t = K.TA1(fun, "f", ["float"], None, PooledGraph()).fit(X, None, names, dtypes)
    with pytest.raises(RuntimeError) as raised:
        t.transform(X, n_jobs=1)
    assert str(raised.value) == f"the worker's output, a numpy.ndarray, could not be sent to the caller ({why})"
    assert capfd.readouterr().err == ""
    assert own_segments() == [] and multiprocessing.active_children() == []
