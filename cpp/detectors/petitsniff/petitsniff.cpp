// vexlo_libs.detectors.petitsniff: a detector that judges its own validity by
// trying its detection once.
#include "vexlo/core.hpp"
#include "vexlo/excinfo.hpp"

namespace {

using namespace vexlo;

py::object is_valid(py::object self, py::tuple args, py::dict kwargs) {
    try {
        self.attr("detect")(*args, **kwargs);
    } catch (py::error_already_set& e) {
        // An interruption or an exit request is the caller's, not a verdict on
        // the detector.
        if (!is_ordinary(e)) throw;
        log_error(py::str("The detector is invalid."), e);
        return py::bool_(false);
    }
    return py::bool_(true);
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
