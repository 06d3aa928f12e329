// DatasetS, the frame holder that arraykit and morphkit each define as a class
// of their own with the same behaviour.
#pragma once

#include "vexlo/core.hpp"

namespace vexlo {

// Builds class `DatasetS` on module `m` (and binds it there): `__init__(self,
// dataframe)`, `AddNewColumns(self, fun)` and the static `GetTargetType(y)`.
// The bodies read the module's globals `pd` and `FC` (colchecks) when they run.
py::object build_dataset_holder(py::module_& m, const ModuleGlobals& globals);

}  // namespace vexlo
