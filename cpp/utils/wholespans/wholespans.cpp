// vexlo_libs.utils.wholespans: the value grid of an integer hyper-parameter.
//
// The arithmetic goes through the interpreter's number protocol so that any
// bound `range` accepts (ints, numpy integers, big ints) behaves as it would in
// plain Python, errors included.
#include "vexlo/core.hpp"

#include <cmath>

namespace {

using namespace vexlo;

py::object steal_or_throw(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// round(q) with one argument: an int, a half going to the even neighbour.
py::object round_to_int(py::handle q) {
    // Only a plain float: a float subclass (numpy's included) rounds by its own __round__.
    if (PyFloat_CheckExact(q.ptr())) {
        const double d = PyFloat_AS_DOUBLE(q.ptr());
        // inf and NaN keep the interpreter's own OverflowError / ValueError.
        if (std::isfinite(d)) return steal_or_throw(PyLong_FromDouble(round_half_even(d)));
    }
    return builtin("round")(q);
}

// The quotient is rounded, so the grid holds about `size` values; the 2 added
// to the span (not 1) is part of the published grids and stays.
py::object uniform_integers(py::object rmin, py::object rmax, py::object size) {
    py::int_ two(2), one(1), zero(0);
    py::object span = steal_or_throw(PyNumber_Add(two.ptr(), rmax.ptr()));
    span = steal_or_throw(PyNumber_Subtract(span.ptr(), rmin.ptr()));
    py::object quotient = steal_or_throw(PyNumber_TrueDivide(span.ptr(), size.ptr()));
    py::object step = round_to_int(quotient);
    if (truth(compare(step, zero, Py_EQ))) step = one;

    py::object stop = steal_or_throw(PyNumber_Add(rmax.ptr(), one.ptr()));
    py::object values = builtin("range")(rmin, stop, step);
    py::list irange(steal_or_throw(PySequence_List(values.ptr())));
    if (PyList_GET_SIZE(irange.ptr()) == 0) raise(PyExc_IndexError, "list index out of range");
    py::handle last = PyList_GET_ITEM(irange.ptr(), PyList_GET_SIZE(irange.ptr()) - 1);
    if (truth(compare(last, rmax, Py_NE))) irange.append(rmax);
    return irange;
}

}  // namespace

PYBIND11_MODULE(wholespans, m) {
    def(m, "uniform_integers", {arg("rmin"), arg("rmax"), arg("size")}, &uniform_integers,
        "Return a list of roughly evenly spaced integers from rmin to rmax, both included,\n"
        "about `size` of them: fewer when the span holds fewer integers or the rounded\n"
        "step comes out a little too large, a few more when it comes out too small.");
}
