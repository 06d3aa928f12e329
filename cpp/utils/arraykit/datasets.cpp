// DatasetS: the frame holder, as the support layer builds it for every module
// that defines one.
#include "arraykit.hpp"

#include "vexlo/datasets.hpp"

namespace arraykit {

py::object build_datasets(py::module_& m) { return vexlo::build_dataset_holder(m, global); }

}  // namespace arraykit
