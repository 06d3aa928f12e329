"""Functions and classes of the extension modules present themselves to Python
the way a module body of `def` and `class` statements would give them."""
import abc
import copy
import importlib
import importlib.machinery
import importlib.util
import inspect
import pickle
import pkgutil
import types

import numpy as np
import pytest
from sklearn.base import clone

import vexlo_libs
from vexlo_libs.detectors import basesniff
from vexlo_libs.transformers import basemorph, exportable
from vexlo_libs.utils import colchecks, framekit, knobforms


def extension_modules():
    """Every extension module of the package, found by walking it: a new module is
    checked from its first build.  A package that fails to import fails the walk."""
    def refuse(name):
        raise ImportError(f"cannot walk package {name}")

    found = []
    for info in pkgutil.walk_packages(vexlo_libs.__path__, "vexlo_libs.", onerror=refuse):
        if info.ispkg:
            continue
        where = importlib.util.find_spec(info.name)
        if where.origin and where.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            found.append(info.name)
    return sorted(found)


MODULES = extension_modules()


def test_the_walk_finds_the_landed_modules():
    landed = {"vexlo_libs.utils.framekit", "vexlo_libs.utils.colchecks", "vexlo_libs.utils.knobforms",
              "vexlo_libs.utils.wholespans", "vexlo_libs.utils.arraykit", "vexlo_libs.mixins.optimization",
              "vexlo_libs.detectors.basesniff", "vexlo_libs.detectors.petitsniff",
              "vexlo_libs.transformers.basemorph", "vexlo_libs.transformers.exportable",
              "vexlo_libs.transformers.fieldmorph", "vexlo_libs.transformers.petitfieldmorph",
              "vexlo_libs.transformers.petitmorph", "vexlo_libs.sklearn.metricbox",
              "vexlo_libs.sklearn.rankmapper"}
    assert landed <= set(MODULES)


def own_members(module_name):
    """(owner, name, function, namespace entry) for every function the module defines."""
    module = importlib.import_module(module_name)
    for name, value in vars(module).items():
        if isinstance(value, types.FunctionType) and value.__module__ == module_name:
            yield module, name, value, value
        elif isinstance(value, type) and value.__module__ == module_name:
            for member, entry in vars(value).items():
                function = entry.__func__ if isinstance(entry, (staticmethod, classmethod)) else entry
                if isinstance(entry, property):
                    function = entry.fget
                if isinstance(function, types.FunctionType):
                    yield value, member, function, entry


def reference_wrapper(kind):
    """The namespace entry a class statement makes for `@kind def f(x): "doc"`."""
    class Reference:
        @kind
        def f(x):
            "doc"
    return vars(Reference)["f"]


@pytest.mark.parametrize("module_name", MODULES)
def test_functions_carry_their_names_and_pickle_by_reference(module_name):
    seen = 0
    for owner, name, function, _ in own_members(module_name):
        prefix = "" if isinstance(owner, types.ModuleType) else owner.__qualname__ + "."
        assert function.__module__ == module_name
        assert function.__qualname__ == prefix + name and function.__name__ == name
        inspect.signature(function)  # every one is introspectable
        if isinstance(owner, type):
            assert owner.__qualname__ == owner.__name__
            assert pickle.loads(pickle.dumps(owner)) is owner
            if name == "__init__":
                assert list(inspect.signature(owner).parameters) == \
                    list(inspect.signature(function).parameters)[1:]
        target = getattr(owner, name)
        if isinstance(target, types.FunctionType):  # plain and static functions
            assert pickle.loads(pickle.dumps(target)) is target
            assert copy.deepcopy(target) is target
        seen += 1
    assert seen


@pytest.mark.parametrize("kind", [staticmethod, classmethod])
def test_static_and_class_methods_are_wrapped_as_a_class_statement_wraps_them(kind):
    wrapped = [(f, entry) for m in MODULES for _, _, f, entry in own_members(m) if isinstance(entry, kind)]
    assert wrapped
    keys = set(vars(reference_wrapper(kind)))
    for function, entry in wrapped:
        assert set(vars(entry)) == keys
        for key in keys:
            assert getattr(entry, key) == getattr(function, key), (function.__qualname__, key)


@pytest.mark.parametrize("cls, text, defaults", [
    (exportable.ColumnSelector, "(self, columns_indices_list, activate_flag=True)", (True,)),
    (exportable.NumpyApplyAlongAxis, "(self, func1d, axis=None, index_list=None, *args, **kwargs)",
     (None, None)),
    (knobforms.Parameter, "(self, name=None)", (None,)),
])
def test_init_signature_and_defaults(cls, text, defaults):
    init = cls.__init__
    assert str(inspect.signature(init)) == text
    assert init.__defaults__ == defaults and init.__kwdefaults__ is None
    assert init.__doc__ is None or isinstance(init.__doc__, str)


def test_docstrings_as_a_class_statement_gives_them():
    assert framekit.FrameKit.__doc__ is None  # no docstring: None, not inherited
    assert framekit.FrameKit.get_basic_types.__doc__ is None
    assert basesniff.VexloDetector.detect.__doc__ == "Do detection."
    assert exportable.ColumnSelector.__doc__.strip()


def test_keyword_calls_and_argument_count_errors_are_the_interpreter_s():
    assert colchecks.is_constant(dfc=np.ones(2)) is True
    assert framekit.FrameKit.get_basic_types(cat="float") == ["float16", "float32", "float64"]
    with pytest.raises(TypeError, match=r"^is_positive\(\) takes 1 positional argument but 2 were given$"):
        colchecks.is_positive(np.ones(2), 1)
    with pytest.raises(TypeError, match=r"^FrameKit\.NumericDataTypes\(\) takes 0 positional arguments but 1 was given$"):
        framekit.FrameKit.NumericDataTypes(1)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'nam'"):
        colchecks.is_latitude(np.ones(2), nam="lat")


@pytest.mark.parametrize("cls, missing", [
    (basesniff.VexloDetector, {"detect"}),
    (basemorph.VexloTransformer, {"fit", "transform"}),
])
def test_abstract_bases_refuse_instances_until_every_method_is_given(cls, missing):
    assert isinstance(cls, abc.ABCMeta) and cls.__abstractmethods__ == missing
    with pytest.raises(TypeError, match="abstract"):
        cls()
    first, *rest = sorted(missing)
    partial = type("Partial", (cls,), {first: lambda self, *a: self})
    if rest:
        with pytest.raises(TypeError, match="abstract"):
            partial()
    complete = type("Complete", (cls,), {name: lambda self, *a: self for name in missing})
    assert isinstance(complete(), cls)


class WiderSelector(exportable.ColumnSelector):
    def __init__(self, columns_indices_list, activate_flag=True, note="x"):
        super().__init__(columns_indices_list, activate_flag)
        self.note = note


def test_python_subclasses_extend_built_classes():
    sel = WiderSelector([1], note="y")
    assert sel.get_params() == {"activate_flag": True, "columns_indices_list": [1], "note": "y"}
    twin = clone(sel)
    assert twin is not sel and twin.get_params() == sel.get_params()
    back = pickle.loads(pickle.dumps(sel))
    assert type(back) is WiderSelector and back.get_params() == sel.get_params()
    out = sel.fit(np.arange(6).reshape(2, 3)).transform(np.arange(6).reshape(2, 3))
    assert out.tolist() == [[1], [4]]

    class Kit(framekit.FrameKit):
        pass
    assert Kit.get_basic_types("float") == ["float16", "float32", "float64"]


def _abstract_detect():
    basesniff.VexloDetector.detect(None)


def _abstract_field_transformation():
    from vexlo_libs.transformers.fieldmorph import FieldMorph
    FieldMorph.perform_transformation(None, None, 0)


def _one_dimensional_transform():
    exportable.AllPassPreprocessingTransformer().transform(np.arange(3))


def _unfitted_transform():
    exportable.OptStandardScaler().transform(np.ones((2, 2)))


@pytest.mark.parametrize("call, error, args", [
    (_abstract_detect, NotImplementedError, ()),
    (_abstract_field_transformation, NotImplementedError, ()),
    (_one_dimensional_transform, AssertionError, ()),
    (_unfitted_transform, Exception, ("This StandardScaler instance is not fitted yet. Call 'fit' with appropriate "
                                      "arguments before using this estimator.",)),
])
def test_raised_errors_carry_the_arguments_a_raise_statement_gives(call, error, args):
    """`raise Cls` gives a bare instance, `raise Cls(text)` that instance: never
    an instance whose argument is the class itself."""
    with pytest.raises(error) as info:
        call()
    assert info.value.args == args
    assert all(not isinstance(a, type) for a in info.value.args)
