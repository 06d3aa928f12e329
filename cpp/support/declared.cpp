// Declared argument types (see vexlo/declared.hpp).
#include "vexlo/declared.hpp"

namespace vexlo {

namespace {

// None always passes. Any other value's type must be exactly `expected`, compared by identity, so
// an instance of a subclass fails.
bool declared_ok(py::handle value, py::handle expected) {
    return value.is_none() || py::type::handle_of(value).ptr() == expected.ptr();
}

std::string type_name(py::handle type) { return str(type.attr("__name__")); }

}  // namespace

void check_declared_argument(py::handle value, py::handle expected, const char* function,
                             const char* argument) {
    if (declared_ok(value, expected)) return;
    // The TypeError names the function, the argument, the expected type's __name__ and the actual
    // type's __name__.
    raise(PyExc_TypeError, std::string(function) + "() argument '" + argument + "' must be " +
                               type_name(expected) + ", not " + type_name(py::type::handle_of(value)));
}

// This is the same check as check_declared_argument for a value that belongs to no named argument,
// so the message leaves out an argument name.
void check_declared_value(py::handle value, py::handle expected, const char* function) {
    if (declared_ok(value, expected)) return;
    raise(PyExc_TypeError, std::string(function) + "() value must be " + type_name(expected) + ", not " +
                               type_name(py::type::handle_of(value)));
}

}  // namespace vexlo
