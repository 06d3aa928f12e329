import inspect

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from vexlo_libs.utils import wholespans
from vexlo_libs.utils.wholespans import uniform_integers


def reference_grid(rmin, rmax, size):
    step = round((2 + rmax - rmin) / size)
    if step == 0:
        step = 1
    irange = list(range(rmin, rmax + 1, step))
    if irange[-1] != rmax:
        irange.append(rmax)
    return irange


def assert_agrees(rmin, rmax, size):
    try:
        expected = reference_grid(rmin, rmax, size)
    except Exception as e:
        with pytest.raises(type(e)):
            uniform_integers(rmin, rmax, size)
    else:
        out = uniform_integers(rmin, rmax, size)
        assert out == expected and [type(v) for v in out] == [type(v) for v in expected]


def test_module_holds_one_function_with_three_required_arguments():
    public = [k for k in vars(wholespans) if not k.startswith("__")]
    assert public == ["uniform_integers"]
    assert str(inspect.signature(uniform_integers)) == "(rmin, rmax, size)"
    assert uniform_integers.__module__ == "vexlo_libs.utils.wholespans"
    assert uniform_integers(rmin=0, rmax=10, size=5) == [0, 2, 4, 6, 8, 10]
    with pytest.raises(TypeError):
        uniform_integers(0, 10)


@pytest.mark.parametrize("rmin, rmax, size, expected", [
    (1, 100, 10, [1, 11, 21, 31, 41, 51, 61, 71, 81, 91, 100]),
    (0, 100, 10, list(range(0, 101, 10))),
    (0, 9, 10, list(range(10))),
    (0, 10, 5, [0, 2, 4, 6, 8, 10]),
    (0, 8, 4, [0, 2, 4, 6, 8]),                                    # 2.5 rounds to 2
    (0, 23, 10, list(range(0, 23, 2)) + [23]),                      # 2.5 rounds to 2
    (0, 33, 10, [0, 4, 8, 12, 16, 20, 24, 28, 32, 33]),             # 3.5 rounds to 4
    (0, 1, 10, [0, 1]),
    (1, 5, 100, [1, 2, 3, 4, 5]),
    (5, 5, 10, [5]),
    (0, 2, 1, [0, 2]),
    (10, 0, 2, [10, 6, 2, 0]),
    (0, 10, 2.5, [0, 5, 10]),
    (0, 10**20, 4, list(range(0, 10**20 + 1, round((2 + 10**20) / 4)))),
    (0, 10, np.float64(4.8), [0, 2, 4, 6, 8, 10]),                 # 12 / 4.8 = 2.5 rounds to 2
])
def test_grid(rmin, rmax, size, expected):
    out = uniform_integers(rmin, rmax, size)
    assert type(out) is list and out == expected
    assert all(type(v) is int for v in out)


def test_numpy_maximum_is_appended_as_given():
    out = uniform_integers(0, np.int64(23), 10)
    assert out[:-1] == list(range(0, 23, 2))
    assert all(type(v) is int for v in out[:-1])
    assert type(out[-1]) is np.int64 and out[-1] == 23
    # reached by the range: every value is a plain int
    assert all(type(v) is int for v in uniform_integers(np.int64(0), np.int64(100), 10))


@pytest.mark.parametrize("args, error", [
    ((0, 10, 0), ZeroDivisionError),
    ((0, 10, None), TypeError),
    ((0, 10, "5"), TypeError),
    ((0.0, 10, 2), TypeError),
    ((0, 10.0, 2), TypeError),
    ((5, 3, 10), IndexError),
    ((0, 10, -2), IndexError),
    ((0, 10, float("inf")), None),      # quotient 0.0: step made 1
    ((0, 10, float("nan")), ValueError),
])
def test_failures_are_the_interpreters(args, error):
    if error is None:
        assert uniform_integers(*args) == list(range(11))
        return
    with pytest.raises(error):
        uniform_integers(*args)
    with pytest.raises(error):
        reference_grid(*args)


class OwnRound(float):
    """A quotient that rounds its own way: the step must come from its __round__."""

    def __rtruediv__(self, other):
        return OwnRound(other / float(self))

    def __round__(self, ndigits=None):
        return 3


def test_step_is_rounded_by_the_quotients_own_round():
    assert uniform_integers(0, 10, OwnRound(4.0)) == reference_grid(0, 10, OwnRound(4.0)) == [0, 3, 6, 9, 10]


@settings(max_examples=100, deadline=None)
@given(st.integers(-1000, 1000), st.integers(-1000, 1000),
       st.one_of(st.integers(-50, 50), st.floats(-50, 50, allow_nan=False), st.sampled_from([0.5, 2.5, 0.25])))
def test_agrees_with_plain_python(rmin, rmax, size):
    assert_agrees(rmin, rmax, size)


mixed = st.one_of(
    st.none(), st.just(float("nan")), st.text(max_size=3), st.text(alphabet="é漢字ß", min_size=30, max_size=40),
    st.binary(max_size=2), st.booleans(), st.integers(-300, 300), st.floats(-300, 300),
    st.sampled_from([np.int64(7), np.int8(-3), np.uint16(12), np.float64(2.5), np.float32(0.5), np.bool_(True),
                     np.str_("a")]),
    st.lists(st.integers(0, 3), max_size=2),
)


@pytest.mark.filterwarnings("ignore:divide by zero:RuntimeWarning")
@settings(max_examples=100, deadline=None)
@given(mixed, mixed, mixed)
def test_mixed_arguments_agree_with_plain_python(rmin, rmax, size):
    assert_agrees(rmin, rmax, size)
