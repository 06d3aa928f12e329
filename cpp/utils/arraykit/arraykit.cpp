// vexlo_libs.utils.arraykit: array utilities, column type inference, profiling.
#include "arraykit.hpp"

PYBIND11_MODULE(arraykit, m) {
    m.attr("FC") = py::module_::import("vexlo_libs.utils.colchecks");
    arraykit::build_fcplus(m);
    arraykit::build_datasets(m);
}
