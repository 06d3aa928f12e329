// pandas' date conversion as the date tests use it.
#pragma once

#include "vexlo/core.hpp"

namespace vexlo {

// `to_datetime(column)` with no other argument.  pandas 2 warns ("Could not
// infer format") on every column whose date format it has to guess; the date
// tests only ask whether the conversion succeeds, so that one warning is kept
// to themselves.  Errors propagate unchanged.
py::object to_datetime_quietly(py::handle to_datetime, py::handle column);

}  // namespace vexlo
