// DatasetS: a frame holder.
#include "arraykit.hpp"

namespace arraykit {

using namespace vexlo;

py::object build_datasets(py::module_& m) {
    ClassBuilder c(m, "DatasetS");
    return c.build();
}

}  // namespace arraykit
