// Pieces of vexlo_libs.utils.arraykit kept in their own source files.
#pragma once

#include "vexlo/core.hpp"

namespace arraykit {

// The module's globals, read at call time (bound first thing in the init).
extern vexlo::ModuleGlobals global;

// Creates class FCplus (its 33 static methods, in class-body order) and binds it
// on the module.  Its methods reach the module functions through the module's
// globals at call time.
py::object build_fcplus(py::module_& m);

// Creates class DatasetS and binds it on the module.
py::object build_datasets(py::module_& m);

}  // namespace arraykit
