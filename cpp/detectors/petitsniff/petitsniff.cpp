// vexlo_libs.detectors.petitsniff: a detector that judges its own validity by
// trying its detection once.
#include "vexlo/core.hpp"
#include "vexlo/excinfo.hpp"

namespace {

using namespace vexlo;

// Only the Exception family is a verdict on the detector: an interruption or an
// exit request stays the caller's.
py::object is_valid(py::object self, py::tuple args, py::dict kwargs) {
    return py::bool_(trial([&] { self.attr("detect")(*args, **kwargs); },
                           [](const py::error_already_set&) { return py::str("The detector is invalid."); }));
}

}  // namespace

PYBIND11_MODULE(petitsniff, m) {
    m.attr("logging") = import("logging");
    py::object VexloDetector = py::module_::import("vexlo_libs.detectors.basesniff").attr("VexloDetector");
    m.attr("VexloDetector") = VexloDetector;

    ClassBuilder sniff(m, "PetitSniff", {VexloDetector});
    sniff.method("is_valid", {arg("self"), varargs("args"), varkw("kwargs")}, &is_valid)
        .annotate("is_valid", py::dict(py::arg("return") = builtin("bool")));
    sniff.build();
}
