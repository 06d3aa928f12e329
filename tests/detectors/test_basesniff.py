import abc
import inspect

import pytest

from vexlo_libs.detectors import basesniff
from vexlo_libs.detectors.basesniff import VexloDetector


def test_class_shape():
    assert VexloDetector.__mro__ == (VexloDetector, abc.ABC, object)
    assert type(VexloDetector) is abc.ABCMeta
    assert VexloDetector.__module__ == "vexlo_libs.detectors.basesniff"
    assert VexloDetector.__doc__ == (
        "A detector determines if the data has some particular feature, such as if it is sparse or dense"
    )
    assert VexloDetector.__abstractmethods__ == frozenset({"detect"})
    assert VexloDetector.detect.__doc__ == "Do detection."
    assert VexloDetector.detect.__annotations__ == {"return": bool}
    assert str(inspect.signature(VexloDetector.detect)) == "(self) -> bool"
    assert basesniff.abc is abc


def test_abstract_detector_cannot_be_created():
    with pytest.raises(TypeError, match="abstract.*detect"):
        VexloDetector()

    class StillAbstract(VexloDetector):
        pass

    with pytest.raises(TypeError, match="detect"):
        StillAbstract()


def test_base_detect_raises_without_message():
    class Forwarding(VexloDetector):
        def detect(self):
            return super().detect()

    with pytest.raises(NotImplementedError) as info:
        Forwarding().detect()
    assert info.value.args == ()


def test_python_subclass_with_own_constructor():
    class Sparse(VexloDetector):
        def __init__(self, data):
            super().__init__()
            self.data = data

        def detect(self):
            self.found = 0 in self.data
            return self.found

    d = Sparse([0, 1])
    assert d.detect() is True and d.found is True
    assert isinstance(d, VexloDetector)
    with pytest.raises(TypeError):
        d.detect(1)
