// Shared declarations of module vexlo_libs.utils.splitkit.
#pragma once

#include "vexlo/arrays.hpp"
#include "vexlo/core.hpp"

#include <optional>

namespace splitkit {

// The module's globals, read at call time (see splitkit.cpp).
extern vexlo::ModuleGlobals global;

// filter_list(full_list, exclude_list): the elements of full_list, in order,
// that are not in set(exclude_list).
void def_filter_list(py::module_& m);

// A boolean mask read back as Python lists: the positions whose mark equals
// `wanted`; the marks as bools; the marks as 0/1 ints, one per row of `rows`.
py::object mask_positions(py::object mask, bool wanted);
py::object mask_as_list(py::object mask);
py::object mask_as_int_list(py::object mask, py::object rows);

// numpy's isin(y, values, invert=invert) read back as `output` ("list",
// "int" or "bool", as ref_values_indicator gives it) for a plain 1-D target of
// numbers or texts (an object array whose cells are all exact str, or a native
// string array).  Nothing (and no call to numpy's isin) for any other target or
// for reference values that numpy would compare in another way.
std::optional<py::object> reference_membership(py::object y, py::object values, py::object invert, char output);

// A list of exact ints as numpy's index array, which selects the same rows of
// an array as the list does, made once for the target and the features;
// anything else is returned as it is.
py::object as_row_index(py::object positions);

}  // namespace splitkit
