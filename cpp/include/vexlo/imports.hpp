// `from module import name` as the interpreter reads it.
#pragma once

#include "vexlo/core.hpp"

namespace vexlo {

// The attribute `name` of the imported `module`; when the module lacks it, the
// interpreter's ImportError "cannot import name ..." (with `name` and `path`),
// not an AttributeError.  Not cached: meant for module bodies, which run once.
py::object from_import(const char* module, const char* name);

}  // namespace vexlo
