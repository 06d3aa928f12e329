// `from module import name` as the interpreter reads it.
#pragma once

#include "vexlo/core.hpp"

namespace vexlo {

// The attribute `name` of the imported `module`; when the module lacks it, the
// interpreter's ImportError "cannot import name ..." (with `name` and `path`),
// not an AttributeError.  Not cached: meant for module bodies, which run once.
py::object from_import(const char* module, const char* name);
// `from module import a, b, ...` in a module body: each name bound as a global
// of `into`, in the order given.
void from_import(py::module_& into, const char* module, std::initializer_list<const char*> names);

// `module.__version__.split(".")`: the fields of an installed package's
// version text, as str objects.
py::list version_fields(py::handle module);

}  // namespace vexlo
