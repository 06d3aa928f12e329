/*
 * Turns objects with __index__ into Py_ssize_t sizes, such as one axis of a shape.
 */
#include "vexlo/safety.hpp"

namespace vexlo {

py::ssize_t index_size(py::handle value) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(index);
    const Py_ssize_t size = PyLong_AsSsize_t(index);
    // A result of -1 is valid, so only a pending error, such as OverflowError, marks failure.
    if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
    return size;
}

py::ssize_t shape_at(py::handle obj, py::ssize_t axis) {
    return index_size(obj.attr("shape")[py::int_(axis)]);
}

}  // namespace vexlo
