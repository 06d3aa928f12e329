import contextlib
import inspect
import io
import pickle
from collections import OrderedDict

import numpy as np
import pytest
import scipy.stats
from hypothesis import given, settings, strategies as st

from vexlo_libs.utils import knobforms, wholespans
from vexlo_libs.utils.knobforms import (
    BooleanParameter,
    CategoricalParameter,
    FloatParameter,
    IntegerParameter,
    NullParameter,
    Parameter,
    get_param_dist_from_objects,
    get_param_ranges_from_objects,
)


def as_numpy1_read(v):
    """A value as it read inside a list before numpy 2: plain numbers, and narrow
    floats as numpy prints them (float32 0.1 reads 0.1), inside nested lists too."""
    if isinstance(v, (list, tuple)):
        return type(v)(as_numpy1_read(item) for item in v)
    if isinstance(v, np.floating) and not isinstance(v, np.float64):
        return float(str(v))
    return v.item() if isinstance(v, np.generic) else v


FIELDS = ("type", "name", "vmin", "vmax", "default")


def fields(p):
    return tuple(getattr(p, f) for f in FIELDS)


# ---------------------------------------------------------------- module and classes

def test_module_layout():
    public = [k for k in vars(knobforms) if not k.startswith("__")]
    assert public == ["uniform_integers", "uniform", "Parameter", "NullParameter", "BooleanParameter",
                      "IntegerParameter", "FloatParameter", "CategoricalParameter",
                      "get_param_dist_from_objects", "get_param_ranges_from_objects"]
    assert knobforms.uniform_integers is wholespans.uniform_integers
    assert knobforms.uniform is scipy.stats.uniform
    assert Parameter.__bases__ == (object,)
    for cls in (NullParameter, BooleanParameter, IntegerParameter, FloatParameter, CategoricalParameter):
        assert cls.__bases__ == (Parameter,)
    for cls in (Parameter, NullParameter, BooleanParameter, IntegerParameter, FloatParameter,
                CategoricalParameter):
        assert cls.__module__ == "vexlo_libs.utils.knobforms" and cls.__doc__ is None
        assert pickle.loads(pickle.dumps(cls)) is cls
    assert "__init__" not in vars(NullParameter)


def test_method_order_and_signatures():
    assert [k for k in vars(Parameter) if not k.startswith("__") or k in ("__init__", "__repr__")] == [
        "__init__", "get_range", "__repr__", "keep_sorted", "set_default", "get_min_max_default_tuple",
        "get_as_values_list", "add", "surround", "encode", "decode", "get_type", "get_invocation",
        "construct_from_range"]
    assert [k for k in vars(CategoricalParameter) if not k.startswith("__") or k in ("__init__", "__repr__")] == [
        "__init__", "get_as_values_list", "keep_sorted", "add", "extend", "__repr__",
        "get_min_max_default_tuple", "surround", "encode"]
    sig = lambda f: str(inspect.signature(f))
    assert sig(Parameter) == "(name=None)"
    assert sig(NullParameter) == "(name=None)"
    assert sig(BooleanParameter) == "(name=None, vmin=False, vmax=True, default=None)"
    assert sig(IntegerParameter) == "(name=None, vmin=0, vmax=1, default=None)"
    assert sig(FloatParameter) == "(name=None, vmin=0.0, vmax=1.0, default=None)"
    assert sig(CategoricalParameter) == "(name=None, values=None, default=None)"
    assert sig(Parameter.set_default) == "(self, default)"
    assert sig(Parameter.get_as_values_list) == "(self, size=None)"
    assert sig(CategoricalParameter.extend) == "(self, value_or_iterable=None)"
    assert sig(Parameter.construct_from_range) == "(name=None, min_max_default=None, categories=None)"
    assert sig(get_param_dist_from_objects) == "(param_objects=None, size=10)"
    assert sig(get_param_ranges_from_objects) == "(param_objects=None)"
    with pytest.raises(TypeError):
        Parameter().add()


@pytest.mark.parametrize("make, expected", [
    (lambda: Parameter(), (None, None, None, None, None)),
    (lambda: NullParameter("x"), (None, "x", None, None, None)),
    (lambda: BooleanParameter("b"), (bool, "b", False, True, None)),
    (lambda: IntegerParameter("i", 5.5), (int, "i", 5.5, 1, None)),
    (lambda: IntegerParameter(name="i", vmin=3, vmax=1, default="z"), (int, "i", 3, 1, "z")),
    (lambda: FloatParameter("f", default=2), (float, "f", 0.0, 1.0, 2)),
    (lambda: BooleanParameter(vmin="off", vmax="on"), (bool, None, "off", "on", None)),
])
def test_constructors_store_what_they_are_given(make, expected):
    p = make()
    assert fields(p) == expected
    assert list(vars(p)) == list(FIELDS)
    assert p.get_type() is expected[0]
    assert p.get_range() == expected[2:4]
    assert p.get_min_max_default_tuple() == expected[2:]


def test_python_subclass_and_pickle():
    class Ranged(IntegerParameter):
        def __init__(self, name=None):
            super().__init__(name, 2, 8, 4)

    r = Ranged("n")
    assert fields(r) == (int, "n", 2, 8, 4)
    assert r.get_as_values_list(3) == [2, 5, 8]
    assert r.get_invocation() == "Ranged(vmin=2,vmax=8,default=4)"
    c = CategoricalParameter("c", ["b", "a"], "a")
    c.surround("z")
    back = pickle.loads(pickle.dumps(c))
    assert type(back) is CategoricalParameter and vars(back) == vars(c)


# ---------------------------------------------------------------- base behaviour

def test_empty_parameter_is_neutral():
    p = Parameter()
    assert p.get_range() == (None, None)
    assert p.get_min_max_default_tuple() == (None, None, None)
    out = p.get_as_values_list(5)
    assert out == [] and out is not p.get_as_values_list()
    assert p.encode(3) == 3 and p.decode("x") == "x"
    assert p.surround(1) is None and p.keep_sorted() is None
    assert fields(p) == (None,) * 5
    assert repr(p) == str(p) == "(None, None, None)"


def test_add_widens_one_bound_per_call():
    p = IntegerParameter(vmin=None, vmax=None)
    seen = []
    for v in (5, 2, 9, 7, 2, 9):
        p.add(v)
        seen.append(p.get_range())
    assert seen == [(5, 5), (2, 5), (2, 9), (2, 9), (2, 9), (2, 9)]
    p = IntegerParameter(vmin=0, vmax=10)
    p.add(-5.5)
    assert p.get_range() == (-5.5, 10) and p.type is int and p.default is None


@pytest.mark.parametrize("vmin, vmax, value", [(None, 5, 3), (0, 5, "a"), (0, None, 7)])
def test_add_unordered_raises_and_keeps_fields(vmin, vmax, value):
    p = IntegerParameter(vmin=vmin, vmax=vmax, default=1)
    with pytest.raises(TypeError):
        p.add(value)
    assert p.get_min_max_default_tuple() == (vmin, vmax, 1)


def test_set_default_is_not_checked():
    p = IntegerParameter(vmin=0, vmax=5)
    assert p.set_default(7) is None
    assert p.get_min_max_default_tuple() == (0, 5, 7)


# ---------------------------------------------------------------- text forms

@pytest.mark.parametrize("make, expected", [
    (lambda: IntegerParameter(vmin=0, vmax=10, default=5), "(int(0), int(10), int(5))"),
    (lambda: IntegerParameter(vmin=0, vmax=10, default=2.5), "(int(0), int(10), None)"),
    (lambda: IntegerParameter(vmin=0, vmax=10, default=True), "(int(0), int(10), True)"),
    (lambda: FloatParameter(vmin=0.0, vmax=1.0), "(float(0.0), float(1.0), None)"),
    (lambda: FloatParameter(vmin=0.0, vmax=1.0, default=1), "(float(0.0), float(1.0), None)"),
    (lambda: FloatParameter(vmin=0.0, vmax=1.0, default=0.25), "(float(0.0), float(1.0), float(0.25))"),
    (lambda: BooleanParameter(), "(False, True, None)"),
    (lambda: BooleanParameter(default=True), "(False, True, True)"),
    (lambda: Parameter(), "(None, None, None)"),
    (lambda: NullParameter("x"), "(None, None, None)"),
    (lambda: IntegerParameter(vmin=5.5), "(float(5.5), float(1), None)"),
    (lambda: IntegerParameter(vmin=np.int64(0), vmax=np.int64(3), default=np.int64(1)), "(0, 3, 1)"),
    (lambda: IntegerParameter(vmin=[np.int64(1)], vmax=[np.str_("z")]), "([1], ['z'], None)"),
    (lambda: CategoricalParameter(values=["b", "a"], default="a"), "(int(0), int(1), int(1)) # ['b', 'a']"),
    (lambda: CategoricalParameter(values=[3, 1, 2], default=2), "(int(0), int(2), None) # [1, 3, 2]"),
    (lambda: CategoricalParameter(values=["b", "a"]), "(int(0), int(1), None) # ['b', 'a']"),
    (lambda: CategoricalParameter(values=[]), "(None, None, None) # []"),
    (lambda: CategoricalParameter(), "(int(0), int(0), None) # [None]"),
    (lambda: CategoricalParameter(values=[np.int64(5)]), "(int(0), int(0), None) # [5]"),
    (lambda: CategoricalParameter(values=[np.str_("z")]), "(int(0), int(0), None) # ['z']"),
])
def test_repr(make, expected):
    p = make()
    assert repr(p) == expected
    assert str(p) == expected


def test_text_forms_of_self_holding_and_deeply_nested_lists():
    loop = [np.int64(1)]
    loop.append(loop)
    c = CategoricalParameter(values=[(loop, np.str_("z"))])
    assert repr(IntegerParameter(vmin=loop)) == "([1, [...]], 1, None)"
    assert repr(c) == "(int(0), int(0), None) # [([1, [...]], 'z')]"
    assert c.get_invocation() == "CategoricalParameter(values=[([1, [...]], 'z')],vmin=0,vmax=0,default=None)"
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        repr(IntegerParameter(vmin=deep))
    with pytest.raises(RecursionError):
        IntegerParameter(default=deep).get_invocation()


def test_repr_of_categorical_subclass_uses_the_generic_default_rule():
    class Sub(CategoricalParameter):
        pass

    # the default is not replaced by its position: 'a' is no int, so it shows as None
    assert repr(Sub(values=["b", "a"], default="a")) == "(int(0), int(1), None) # ['b', 'a']"
    assert repr(Sub(values=[3, 1], default=1)) == "(int(0), int(1), int(1)) # [3, 1]"


def test_repr_of_string_default_missing_from_list_raises():
    c = CategoricalParameter(values=[], default="a")
    with pytest.raises(ValueError):
        repr(c)


@pytest.mark.parametrize("make, expected", [
    (lambda: IntegerParameter(vmin=0, vmax=10, default=5), "IntegerParameter(vmin=0,vmax=10,default=5)"),
    (lambda: FloatParameter(vmin=0.0, vmax=1.0), "FloatParameter(vmin=0.0,vmax=1.0,default=None)"),
    (lambda: BooleanParameter(), "BooleanParameter(vmin=False,vmax=True,default=None)"),
    (lambda: CategoricalParameter(values=["b", "a"], default="a"),
     "CategoricalParameter(values=['b', 'a'],vmin=0,vmax=1,default='a')"),
    (lambda: NullParameter(), "NullParameter(vmin=None,vmax=None,default=None)"),
    (lambda: IntegerParameter(vmin="lo", vmax="hi", default="it's"),
     "IntegerParameter(vmin=lo,vmax=hi,default='it's')"),
    (lambda: CategoricalParameter(values=[np.int64(5), np.str_("z")]),
     "CategoricalParameter(values=[5, 'z'],vmin=0,vmax=1,default=None)"),
])
def test_get_invocation(make, expected):
    assert make().get_invocation() == expected


def test_get_invocation_lists_only_present_fields():
    p = IntegerParameter(vmin=1, vmax=2, default=np.str_("q"))
    del p.vmax
    assert p.get_invocation() == "IntegerParameter(vmin=1,default=q)"
    p = Parameter()
    for f in ("vmin", "vmax", "default"):
        delattr(p, f)
    assert p.get_invocation() == "Parameter)"


# ---------------------------------------------------------------- boolean, integer, float, null

@pytest.mark.parametrize("kwargs, values", [
    ({}, [False, True]),
    ({"default": False}, [True, False]),
    ({"default": True}, [False, True]),
    ({"default": 1}, [False, 1]),
    ({"default": 0}, [True, 0]),
    ({"default": "maybe"}, [False, True, "maybe"]),
    ({"vmin": "off", "vmax": "on"}, ["off", "on"]),
])
def test_boolean_candidates(kwargs, values):
    out = BooleanParameter(**kwargs).get_as_values_list(99)
    assert out == values and [type(v) for v in out] == [type(v) for v in values]


@pytest.mark.parametrize("kwargs, encoded, decoded", [
    ({}, [(True, 1), (0, 0), (False, 0), (1.0, 1), ("yes", None)],
     [(1, True), (0.0, False), (2, None), (True, True)]),
    ({"vmin": "off", "vmax": "on"}, [("on", 1), ("off", 0), (1, None)], [(1, "on"), (0, "off"), ("on", None)]),
])
def test_boolean_codecs(kwargs, encoded, decoded):
    p = BooleanParameter(**kwargs)
    assert [(v, p.encode(v)) for v, _ in encoded] == encoded
    assert [(v, p.decode(v)) for v, _ in decoded] == decoded
    assert p.decode(value=1) == p.vmax


def test_boolean_codecs_raise_only_when_equality_raises():
    p = BooleanParameter()
    with pytest.raises(ValueError):
        p.encode(np.array([True, False]))


def test_integer_candidates():
    assert IntegerParameter(vmin=1, vmax=100, default=50).get_as_values_list(10) == \
        [1, 11, 21, 31, 41, 51, 61, 71, 81, 91, 100]
    assert IntegerParameter().get_as_values_list(size=10) == [0, 1]
    with pytest.raises(TypeError):
        IntegerParameter().get_as_values_list()
    with pytest.raises(TypeError):
        IntegerParameter(vmin=0.5, vmax=3).get_as_values_list(3)
    with pytest.raises(IndexError):
        IntegerParameter(vmin=5, vmax=3).get_as_values_list(10)
    assert IntegerParameter().encode(7) == 7 and IntegerParameter().decode(7) == 7


def test_integer_grid_is_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(knobforms, "uniform_integers", lambda a, b, c: ("grid", a, b, c))
    assert IntegerParameter(vmin=2, vmax=4).get_as_values_list(7) == ("grid", 2, 4, 7)


def test_float_candidates_are_scipy_uniform_draws():
    p = FloatParameter(vmin=2.0, vmax=5.0, default=3.0)
    np.random.seed(1)
    out = p.get_as_values_list(10)
    np.random.seed(1)
    expected = scipy.stats.uniform.rvs(loc=2.0, scale=3.0, size=10)
    assert isinstance(out, np.ndarray) and out.shape == (10,)
    np.testing.assert_array_equal(out, expected)
    assert ((out >= 2.0) & (out <= 5.0)).all()
    assert not np.array_equal(p.get_as_values_list(10), p.get_as_values_list(10))
    assert p.get_as_values_list(1).shape == (1,)
    assert np.isscalar(p.get_as_values_list()) and 2.0 <= p.get_as_values_list() <= 5.0
    with pytest.raises(TypeError):
        FloatParameter(vmin=None).get_as_values_list(3)


def test_null_parameter():
    p = NullParameter("x")
    assert fields(p) == (None, "x", None, None, None)
    assert p.get_as_values_list(10) == [] and p.get_type() is None
    assert repr(p) == "(None, None, None)"


# ---------------------------------------------------------------- categorical

@pytest.mark.parametrize("values, default, lst, vmin, vmax, printed", [
    (["b", "a"], "a", ["b", "a"], 0, 1, 0),
    (["c", "a", "b"], "a", ["b", "c", "a"], 0, 2, 0),
    (["b", "a"], None, ["b", "a"], 0, 1, 0),
    (["b", "a"], "z", ["a", "b", "z"], 0, 2, 0),
    ("abc", None, ["a", "b", "c"], 0, 2, 0),
    (["", "x"], None, ["x"], 0, 0, 0),
    ([1, True, 1.0, 2], None, [1, 2], 0, 1, 0),
    (None, None, [None], 0, 0, 0),
    (5, None, [5], 0, 0, 0),
    ([], "a", [], None, None, 0),
    ({"k": 1, "j": 2}, None, ["k", "j"], 0, 1, 0),
    (("q", "p"), "q", ["p", "q"], 0, 1, 0),
    (["a"], "", ["a", ""], 0, 1, 0),
    # values that do not order against each other keep their order, the default last
    ([3, "a"], 3, ["a", 3], 0, 1, 2),
    (None, "a", [None, "a"], 0, 1, 1),
    (["x", 2, None, "y"], "y", ["x", 2, None, "y"], 0, 3, 3),
])
def test_categorical_construction(capsys, values, default, lst, vmin, vmax, printed):
    c = CategoricalParameter("c", values, default)
    assert (c.list, c.vmin, c.vmax, c.default, c.type, c.outliers) == (lst, vmin, vmax, default, int, [])
    assert [type(v) for v in c.list] == [type(v) for v in lst]
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == printed
    assert all(line.startswith("handled exception '<' not supported between instances of ") for line in lines)


def test_unorderable_values_survive_every_reordering(capsys):
    c = CategoricalParameter(values=["b", 1, None], default=1)
    assert c.list == ["b", None, 1]
    c.add("a")
    assert c.list == ["b", None, "a", 1] and c.vmax == 3
    c.set_default("b")
    assert c.list == [None, "a", 1, "b"] and c.vmax == 3
    assert [c.encode(v) for v in (None, "a", 1, "b")] == [0, 1, 2, 3]
    assert capsys.readouterr().out.count("handled exception ") >= 3


def test_reordering_keeps_values_whose_comparison_raises(capsys):
    arr = np.array([1, 2])
    c = CategoricalParameter(default="d")
    c.list = [arr, "z"]
    c.vmin, c.vmax = 0, 1
    c.keep_sorted()
    assert len(c.list) == 3 and c.list[0] is arr and c.list[1:] == ["z", "d"] and c.vmax == 2
    assert capsys.readouterr().out.startswith("handled exception ")


def test_categorical_default_and_additions():
    c = CategoricalParameter(values=[], default="a")
    assert (c.list, c.vmin, c.vmax) == ([], None, None)
    c.add("b")
    assert (c.list, c.vmin, c.vmax) == (["b", "a"], 0, 1)

    c = CategoricalParameter(values=["b", "a"], default="a")
    before = c.list
    c.add("c")
    assert (c.list, c.vmax) == (["b", "c", "a"], 2)
    assert before == ["b", "a", "c"]  # the list is replaced, never reordered in place
    c.set_default("d")
    assert (c.list, c.vmax) == (["a", "b", "c", "d"], 3)
    c.set_default(None)
    c.add("0")
    assert c.list == ["a", "b", "c", "d", "0"] and c.vmax == 4
    c.add("")
    c.add(np.str_("a"))
    assert c.vmax == 4


def test_categorical_extend_falls_back_to_the_whole_argument():
    c = CategoricalParameter(values=["b"])
    c.extend(7)
    whole = ["x", np.array([1, 2]), "y"]
    c.extend(whole)  # the array's equality test fails: the list is added whole
    assert c.list[:3] == ["b", 7, "x"] and c.list[3] is whole
    assert len(c.list) == 4 and c.vmax == 3
    with pytest.raises(ValueError):
        c.add(np.array([1, 2]))
    assert len(c.list) == 4


def test_categorical_outliers_and_codecs():
    c = CategoricalParameter(values=["b", "a"], default="a")
    assert (c.encode("b"), c.encode("a")) == (0, 1)
    c.surround("c")
    c.surround("d")
    c.surround("a")
    c.surround("c")
    c.surround("")
    assert c.outliers == ["c", "d", ""]
    assert (c.encode("c"), c.encode("d")) == (2, 3)
    with pytest.raises(ValueError):
        c.encode("e")
    c.add("e")
    assert c.encode("c") == 3  # outlier numbers follow the list's length
    assert c.decode(2) == 2
    assert c.get_min_max_default_tuple() == (0, 2, 2)
    assert CategoricalParameter(values=[]).get_min_max_default_tuple() == (None, None, None)
    assert CategoricalParameter(values=["b", "a"]).get_min_max_default_tuple() == (0, 1, 1)


def test_categorical_values_list_is_a_copy():
    c = CategoricalParameter(values=["b", "a"], default="a")
    out = c.get_as_values_list(3)
    assert out == ["b", "a"] and out is not c.list
    out.append("x")
    assert c.list == ["b", "a"]


# Plain-Python reading of the categorical rules, unorderable values kept in
# their current order.
class CategoricalModel:
    def __init__(self, values, default):
        self.vmin = self.vmax = None
        self.list, self.default, self.printed = [], default, 0
        self.extend(values)

    def keep_sorted(self):
        if self.default is None or not self.list:
            return
        try:
            alist = [el for el in sorted(self.list) if el != self.default]
        except Exception:
            self.printed += 1
            alist = []
            for el in self.list:
                try:
                    differs = bool(el != self.default)
                except Exception:
                    differs = True
                if differs:
                    alist.append(el)
        alist.append(self.default)
        self.list = alist
        self.vmax = len(alist) - 1

    def add(self, value):
        if value == "" or value in self.list:
            return
        self.list.append(value)
        if self.vmin is None:
            self.vmin = self.vmax = 0
        else:
            self.vmax += 1
        self.keep_sorted()

    def extend(self, values):
        try:
            for v in values:
                self.add(v)
        except Exception:
            self.add(values)
        self.keep_sorted()


cells = st.one_of(
    st.none(), st.booleans(), st.integers(-5, 5), st.floats(allow_nan=True, width=32),
    st.text(max_size=3), st.text(alphabet="é漢字ß", min_size=40, max_size=60), st.binary(max_size=2),
    st.sampled_from([np.int64(2), np.float64(0.5), np.str_("a"), np.bool_(True), float("nan")]),
    st.lists(st.integers(0, 3), max_size=2),
)


@settings(max_examples=80, deadline=None)
@given(st.one_of(st.lists(cells, max_size=6), cells), cells)
def test_categorical_agrees_with_plain_python(values, default):
    try:
        model = CategoricalModel(values, default)
    except Exception as e:
        with pytest.raises(type(e)), contextlib.redirect_stdout(io.StringIO()):
            CategoricalParameter(values=values, default=default)
        return
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        c = CategoricalParameter(values=values, default=default)
    assert list(map(repr, c.list)) == list(map(repr, model.list))
    assert (c.vmin, c.vmax) == (model.vmin, model.vmax)
    assert out.getvalue().count("handled exception ") == model.printed
    for v in c.list:
        try:
            expected = model.list.index(v)
        except Exception as e:
            with pytest.raises(type(e)):
                c.encode(v)
        else:
            assert c.encode(v) == expected
    assert isinstance(c.get_invocation(), str)
    try:
        text = repr(c)
    except ValueError:
        assert type(default) is str and default not in c.list
    else:
        assert text.endswith(" # " + str([as_numpy1_read(v) for v in c.list]))


# ---------------------------------------------------------------- collections

@pytest.fixture
def described():
    return {
        "alpha": IntegerParameter("alpha", vmin=0, vmax=10, default=5),
        "flag": BooleanParameter("flag"),
        "rate": FloatParameter("rate", 0.0, 1.0),
        "kind": CategoricalParameter("kind", ["b", "a"], "a"),
        "nothing": NullParameter("nothing"),
        "plain": Parameter("plain"),
    }


def test_param_dist(described):
    dist = get_param_dist_from_objects(described)
    assert list(dist) == ["alpha", "flag", "rate", "kind", "plain"]
    assert dist["alpha"] == list(range(11))
    assert dist["flag"] == [False, True]
    assert isinstance(dist["rate"], np.ndarray) and dist["rate"].shape == (10,)
    assert ((dist["rate"] >= 0) & (dist["rate"] <= 1)).all()
    assert dist["kind"] == ["b", "a"] and dist["kind"] is not described["kind"].list
    assert dist["plain"] == []
    assert get_param_dist_from_objects(described, size=3)["alpha"] == [0, 4, 8, 10]
    assert get_param_dist_from_objects(param_objects={"a": IntegerParameter(vmax=4)}, size=2) == {"a": [0, 3, 4]}


def test_param_ranges(described):
    ranges, categorical = get_param_ranges_from_objects(described)
    assert ranges == {"alpha": (0, 10, 5), "flag": (False, True, None), "rate": (0.0, 1.0, None),
                      "kind": ["b", "a"], "plain": (None, None, None)}
    assert ranges["kind"] is described["kind"].list
    assert categorical == {"kind": (0, 1, 1)}


def test_exact_classes_decide():
    class Sub(CategoricalParameter):
        pass

    class QuietNull(NullParameter):
        pass

    objs = {"s": Sub("s", ["b", "a"]), "q": QuietNull("q")}
    ranges, categorical = get_param_ranges_from_objects(objs)
    assert ranges == {"s": (0, 1, 1), "q": (None, None, None)} and categorical == {}
    assert get_param_dist_from_objects(objs) == {"s": ["b", "a"], "q": []}


def test_null_entry_removes_an_earlier_grid_entry():
    class Pairs:
        def items(self):
            return [("x", IntegerParameter(vmax=2)), ("y", BooleanParameter()), ("x", NullParameter())]

    assert get_param_dist_from_objects(Pairs()) == {"y": [False, True]}
    assert get_param_ranges_from_objects(Pairs()) == ({"x": (0, 2, None), "y": (False, True, None)}, {})
    assert get_param_dist_from_objects({n: NullParameter(n) for n in "ab"}) == {}
    assert get_param_ranges_from_objects({n: NullParameter(n) for n in "ab"}) == ({}, {})
    assert get_param_dist_from_objects({}) == {} and get_param_ranges_from_objects({}) == ({}, {})
    assert get_param_dist_from_objects(OrderedDict(a=BooleanParameter())) == {"a": [False, True]}


@pytest.mark.parametrize("call", [get_param_dist_from_objects, get_param_ranges_from_objects])
def test_collection_errors(call):
    with pytest.raises(AttributeError):
        call()
    with pytest.raises(AttributeError):
        call([("a", IntegerParameter())])

    class Bad:
        def items(self):
            return [("a", IntegerParameter(), "extra")]

    with pytest.raises(ValueError):
        call(Bad())
    with pytest.raises(AttributeError):
        call({"a": object()})


def test_dictionary_changing_size_during_the_walk():
    class Growing(IntegerParameter):
        def get_as_values_list(self, size=None):
            objs["more"] = NullParameter()
            return []

    objs = {"a": Growing()}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        get_param_dist_from_objects(objs)


def test_integer_grid_without_size_raises():
    with pytest.raises(TypeError):
        get_param_dist_from_objects({"a": IntegerParameter()}, size=None)


# ---------------------------------------------------------------- factory

@pytest.mark.parametrize("args, cls, expected", [
    (("p", (0, 10, 5)), IntegerParameter, (int, "p", 0, 10, 5)),
    (("p", (0.0, 1.0, 0.5)), FloatParameter, (float, "p", 0.0, 1.0, 0.5)),
    (("p", (False, True, False)), BooleanParameter, (bool, "p", False, True, False)),
    (("p", (True, 5, 1)), BooleanParameter, (bool, "p", True, 5, 1)),
    (("p", (0, "z", None)), IntegerParameter, (int, "p", 0, "z", None)),
    (("p", (0, 1, "b"), ["a", "b"]), CategoricalParameter, (int, "p", 0, 1, "b")),
    (("p", ("x", "y", "a"), "ba"), CategoricalParameter, (int, "p", 0, 1, "a")),
    (("p", [0, 10, 5]), NullParameter, (None, "p", None, None, None)),
    (("p",), NullParameter, (None, "p", None, None, None)),
    (("p", None, ["a", "b"]), NullParameter, (None, "p", None, None, None)),
    ((), NullParameter, (None, None, None, None, None)),
])
def test_construct_from_range(args, cls, expected):
    for owner in (Parameter, CategoricalParameter, FloatParameter(), NullParameter()):
        p = owner.construct_from_range(*args)
        assert type(p) is cls and fields(p) == expected
    if cls is CategoricalParameter:
        assert p.list in (["a", "b"], ["b", "a"]) and p.list[-1] == expected[-1]


def test_construct_from_range_named_tuple_is_not_a_triple():
    from collections import namedtuple
    Triple = namedtuple("Triple", "lo hi default")
    p = Parameter.construct_from_range(name="p", min_max_default=Triple(0, 10, 5), categories=["a"])
    assert type(p) is NullParameter and p.name == "p"


@pytest.mark.parametrize("triple, error, message", [
    (("a", "z", "m"), TypeError, "No parameter_type for type <class 'str'>"),
    ((None, 1, 0), TypeError, "No parameter_type for type <class 'NoneType'>"),
    ((np.int64(0), 1, 0), TypeError, "No parameter_type for type <class 'numpy.int64'>"),
    ((0, 10), ValueError, "not enough values to unpack (expected 3, got 2)"),
    ((0, 10, 5, 1), ValueError, "too many values to unpack (expected 3)"),
])
def test_construct_from_range_errors(triple, error, message):
    with pytest.raises(error) as info:
        Parameter.construct_from_range("p", triple)
    assert str(info.value) == message
