// Reading a caller's arrays and sizes without trusting them.
//
// A caller's data can be hostile or shared: an object cell's own methods may
// rewrite the array that holds it, another thread may do the same, and an
// array-like may report a shape of anything at all.  (Which arrays a kernel
// may read as raw memory: is_plain_1d in arrays.hpp.)
#pragma once

#include "vexlo/core.hpp"

namespace vexlo {

// A strong reference to an object cell, to be taken before any Python code can
// run with the cell (its __hash__, __eq__, __lt__, __float__, __index__,
// __str__, or another thread): that code may replace the cell in its array and
// free it.  A borrowed PyObject* is only safe across pure C++ work.
inline py::object hold(PyObject* cell) { return py::reinterpret_borrow<py::object>(cell); }

// A value of the interpreter's own exact kinds (exactly str, bytes, int,
// float, bool or None): hashing it, comparing it with another such value and
// testing it for null run no Python code.
inline bool inert(PyObject* value) {
    return PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
           PyBool_Check(value) || value == Py_None || PyBytes_CheckExact(value);
}

// f(cell) in a hot loop: the cell is held while f runs, unless it and every
// value f meets (`others_inert`) are inert, when no Python code can run.
template <class F>
decltype(auto) with_cell(PyObject* cell, bool others_inert, F&& f) {
    if (others_inert && inert(cell)) return f(cell);
    const py::object held = hold(cell);
    return f(held.ptr());
}

// `operator.index(value)` as a size: the interpreter's TypeError for None, a
// float or a text, OverflowError beyond the machine's sizes.
py::ssize_t index_size(py::handle value);
// `operator.index(obj.shape[axis])`: a dimension of an array-like read by the
// interpreter's rules (its own errors for a missing shape or axis).
py::ssize_t shape_at(py::handle obj, py::ssize_t axis);

}  // namespace vexlo
