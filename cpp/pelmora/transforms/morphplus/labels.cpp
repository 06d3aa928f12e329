// Labels of a string column: a map from each distinct value to its rank of
// first appearance, and the column read through such a map.
//
// Values are told apart by the interpreter's own dictionary (its hash and
// equality, so 1, 1.0 and True are one value and a NaN is itself only).  An
// object ndarray that is plain, aligned and native is walked over its cells;
// every other column is iterated as the interpreter iterates it (numpy
// scalars for typed arrays), which is the same rule, only slower.  A cell is
// held by a strong reference while its hash or equality runs, since that code
// may rewrite the column.
#include "morphplus.hpp"
#include "vexlo/arrays.hpp"

namespace morphplus {

using namespace vexlo;

namespace {

// Calls f(cell) for each value of the column, each one held alive.
template <class F>
void each_value(py::handle column, F&& f) {
    if (readable_1d(column)) {
        py::array a = py::reinterpret_borrow<py::array>(column);
        if (dtype_kind(a) == 'O') {
            ObjectCells cells = view1d<PyObject*>(a);
            for (py::ssize_t i = 0; i < cells.size; ++i) {
                py::object cell = py::reinterpret_borrow<py::object>(cells[i]);
                f(i, cell);
            }
            return;
        }
    }
    py::ssize_t i = 0;
    for (py::handle value : column) {
        py::object cell = py::reinterpret_borrow<py::object>(value);
        f(i++, cell);
    }
}

std::int64_t as_label(py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    const long long label = PyLong_AsLongLong(index.ptr());
    if (label == -1 && PyErr_Occurred()) throw py::error_already_set();
    return label;
}

}  // namespace

py::dict label_map(py::handle dfc) {
    py::dict map;
    each_value(dfc, [&](py::ssize_t, py::object& cell) {
        PyObject* known = PyDict_GetItemWithError(map.ptr(), cell.ptr());
        if (known) return;
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object label = py::int_(PyDict_GET_SIZE(map.ptr()));
        if (PyDict_SetItem(map.ptr(), cell.ptr(), label.ptr()) < 0) throw py::error_already_set();
    });
    return map;
}

py::array_t<std::int64_t> labels_of(py::handle column, py::handle label_map) {
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(column));
    py::array_t<std::int64_t> out(n);
    std::int64_t* data = out.mutable_data();
    const bool plain_dict = PyDict_CheckExact(label_map.ptr());
    py::ssize_t written = 0;
    each_value(column, [&](py::ssize_t i, py::object& cell) {
        if (i >= n) raise(PyExc_ValueError, "the column changed its length while it was read");
        std::int64_t label = -1;
        if (plain_dict) {
            PyObject* found = PyDict_GetItemWithError(label_map.ptr(), cell.ptr());
            if (found) {
                py::object value = py::reinterpret_borrow<py::object>(found);  // index() may run code
                label = as_label(value);
            } else if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
        } else if (contains(label_map, cell)) {
            label = as_label(label_map[cell]);
        }
        data[i] = label;
        ++written;
    });
    if (written != n) raise(PyExc_ValueError, "the column changed its length while it was read");
    return out;
}

}  // namespace morphplus
