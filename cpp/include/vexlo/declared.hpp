// Declared argument types that are enforced at the call: a value declared as a
// str, list or dict must be exactly of that type (a subclass is refused) or None.
#pragma once

#include "vexlo/core.hpp"

namespace vexlo {

// TypeError "<function>() argument '<argument>' must be <type>, not <given>"
// unless `value` is None or exactly of type `expected`.
void check_declared_argument(py::handle value, py::handle expected, const char* function,
                             const char* argument);

// The same test for a value the function computed itself:
// TypeError "<function>() value must be <type>, not <given>".
void check_declared_value(py::handle value, py::handle expected, const char* function);

}  // namespace vexlo
