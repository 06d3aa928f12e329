// Implementation of the dtype vocabulary (see vexlo/dtypewords.hpp).
#include "vexlo/dtypewords.hpp"

namespace vexlo {

namespace {

// These are NumPy scalar type names for integers; numeric_dtype_names lists them before the float
// names.
const char* const kIntNames[] = {"intc",  "intp",  "int_", "uint8", "uint16", "uint32", "uint64",
                                 "int8",  "int16", "int32", "int64", "short", "long",   "longlong"};
const char* const kFloatNames[] = {"float16", "float32", "float64"};

template <size_t N>
void append_names(py::list& out, const char* const (&names)[N]) {
    for (const char* name : names) out.append(py::str(name));
}

// Looks up FrameKit through the module globals, calls its zero-argument method named `method`, and
// returns the result.
py::object listed_types(const ModuleGlobals& global, const char* method) {
    return global("FrameKit").attr(method)();
}

}  // namespace

py::list numeric_dtype_names() {
    py::list out;
    append_names(out, kIntNames);
    append_names(out, kFloatNames);
    return out;
}

py::list int_dtype_names() {
    py::list out;
    append_names(out, kIntNames);
    return out;
}

py::list float_dtype_names() {
    py::list out;
    append_names(out, kFloatNames);
    return out;
}

// "numeric", "float", "int" and "integer" each get FrameKit's matching type list. Any other value
// is returned alone in a one-element list.
py::object basic_types(const ModuleGlobals& global, py::object cat) {
    if (equal(cat, py::str("numeric"))) return listed_types(global, "NumericDataTypes");
    if (equal(cat, py::str("float"))) return listed_types(global, "FloatDataTypes");
    if (equal(cat, py::str("int")) || equal(cat, py::str("integer"))) return listed_types(global, "IntDataTypes");
    py::list single;
    single.append(cat);
    return single;
}

py::object unique_column_name(const ModuleGlobals& global, py::object proposed_name,
                              py::object existing_name_list) {
    // Each clash appends "-" and a random digit from 0 to 9 (randint includes both ends), so "a"
    // may become "a-3" and then "a-3-7". The name grows until it is not in the list.
    while (contains(existing_name_list, proposed_name)) {
        py::object digit = global("random").attr("randint")(0, 9);
        proposed_name = proposed_name + py::str("-") + py::str(digit);
    }
    return proposed_name;
}

}  // namespace vexlo
