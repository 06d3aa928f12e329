// The numpy dtype-name vocabulary and the data-type words, shared by the two
// FrameKit classes (framekit's and morphkit's own).
#pragma once

#include "vexlo/core.hpp"

namespace vexlo {

// New lists of the dtype names: 14 integer, 3 float, and the 17 numeric ones
// (integers first).
py::list numeric_dtype_names();
py::list int_dtype_names();
py::list float_dtype_names();

// FrameKit.get_basic_types(cat) of the module behind `global`: "numeric",
// "float", "int"/"integer" become the list its FrameKit class gives at call
// time (so a vocabulary changed on the class holds); any other word stands
// for itself, in a list of one.
py::object basic_types(const ModuleGlobals& global, py::object cat);

// FrameKit.get_unique_column_name: "-<digit>" appended (the digit from the
// module's `random.randint(0, 9)`) until the name is not in the list.
py::object unique_column_name(const ModuleGlobals& global, py::object proposed_name,
                              py::object existing_name_list);

}  // namespace vexlo
