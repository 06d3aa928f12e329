// vexlo_libs.detectors.basesniff: the abstract root of the detectors.
#include "vexlo/core.hpp"
#include "vexlo/estimator.hpp"

namespace {

using namespace vexlo;

// The body raises a bare NotImplementedError; it runs only when a subclass calls detect up the
// chain.
py::object detect(py::object /*self*/) { not_implemented(); }

}  // namespace

PYBIND11_MODULE(basesniff, m) {
    py::handle abc = import("abc");
    m.attr("abc") = abc;

    ClassBuilder detector(m, "VexloDetector", {py::reinterpret_borrow<py::object>(abc.attr("ABC"))},
                          "A detector determines if the data has some particular feature, such as if it is "
                          "sparse or dense");
    // ABC is the base, so build() uses ABCMeta, and any subclass that does not override detect
    // cannot be instantiated.
    detector.abstract_method("detect", {arg("self")}, &detect, "Do detection.")
        .annotate("detect", py::dict(py::arg("return") = builtin("bool")));
    add_estimator_tags(detector, Role::detector, Fitting::learns_nothing);
    // build() also binds VexloDetector on the module.
    detector.build();
}
