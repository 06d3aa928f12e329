// FCplus: column and data-set profiling predicates (static methods).
#include "arraykit.hpp"

namespace arraykit {

using namespace vexlo;

py::object build_fcplus(py::module_& m) {
    ClassBuilder c(m, "FCplus");
    return c.build();
}

}  // namespace arraykit
