#include "vexlo/safety.hpp"

namespace vexlo {

bool plain_memory(const py::array& a) {
    return (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) && truth(a.dtype().attr("isnative"));
}

bool plain_ndarray(py::handle obj) {
    static py::handle ndarray = import_attr("numpy", "ndarray");
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray.ptr())) return false;
    return plain_memory(py::reinterpret_borrow<py::array>(obj));
}

py::ssize_t index_size(py::handle value) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(index);
    const Py_ssize_t size = PyLong_AsSsize_t(index);
    if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
    return size;
}

py::ssize_t shape_at(py::handle obj, py::ssize_t axis) {
    return index_size(obj.attr("shape")[py::int_(axis)]);
}

}  // namespace vexlo
