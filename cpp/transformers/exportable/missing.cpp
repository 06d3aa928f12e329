// is_all_missing: does a column hold nothing but missing markers?
//
// Without a NaN marker the answer is numpy's vectorised membership test.  With
// one, every cell is read as a float (NaN counts as missing, a cell that no
// float conversion accepts raises) and the other cells are looked up among the
// remaining markers; this per-cell road runs here over the array's memory.
#include "exportable.hpp"
#include "vexlo/arrays.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

namespace exportable {

using namespace vexlo;

namespace {

// The markers that are not NaN, as the caller gave them, plus a numeric copy
// for the fast membership test when every one of them is a plain real number.
struct Markers {
    py::list std_bad;
    bool numeric = true;  // the numeric copies below stand for every marker
    bool all_int = true;  // numpy would compare integer cells exactly
    std::vector<double> doubles;
    std::vector<long long> ints;
};

py::list non_nan_markers(py::handle bad_vals) {
    static py::handle isnan = import_attr("numpy", "isnan");
    py::list kept;
    for (py::handle marker : bad_vals)
        if (!truth(isnan(marker))) kept.append(marker);
    return kept;
}

void classify(Markers& mk) {
    static py::handle np_integer = import_attr("numpy", "integer");
    static py::handle np_floating = import_attr("numpy", "floating");
    for (py::handle marker : mk.std_bad) {
        PyObject* m = marker.ptr();
        if (PyFloat_Check(m) || py::isinstance(marker, np_floating)) {
            const double v = PyFloat_AsDouble(m);
            if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            mk.doubles.push_back(v);
            mk.all_int = false;
            continue;
        }
        if (PyLong_Check(m) || py::isinstance(marker, np_integer)) {
            py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(m));
            if (!index) throw py::error_already_set();
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
                mk.ints.push_back(v);
                mk.doubles.push_back(static_cast<double>(v));
                continue;
            }
            PyErr_Clear();
        }
        mk.numeric = false;  // complex, Decimal, huge integers...: numpy decides
        return;
    }
}

bool in_doubles(const Markers& mk, double v) {
    for (double d : mk.doubles)
        if (d == v) return true;
    return false;
}

bool in_ints(const Markers& mk, long long v) {
    for (long long d : mk.ints)
        if (d == v) return true;
    return false;
}

// Integer cells meet integer markers exactly, as numpy compares two int64
// arrays; against any float marker numpy compares in float64.
bool integer_member(const Markers& mk, long long v) {
    return mk.all_int ? in_ints(mk, v) : in_doubles(mk, static_cast<double>(v));
}

// np.isin(cell, std_bad) for one object cell that is not NaN.
bool object_member(PyObject* cell, const Markers& mk) {
    if (PyList_GET_SIZE(mk.std_bad.ptr()) == 0) return false;
    if (mk.numeric) {
        if (PyFloat_Check(cell)) return in_doubles(mk, PyFloat_AS_DOUBLE(cell));
        if (PyBool_Check(cell)) return integer_member(mk, cell == Py_True ? 1 : 0);
        if (PyLong_CheckExact(cell)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(cell, &overflow);
            if (overflow == 0) return integer_member(mk, v);
        }
        // numpy never finds a text equal to a number.
        if (PyUnicode_Check(cell) || PyBytes_Check(cell)) return false;
    }
    static py::handle isin = import_attr("numpy", "isin");
    return truth(isin(py::handle(cell), mk.std_bad));
}

// The interpreter's float(cell); a float cell is taken as it is.
double cell_float(PyObject* cell) {
    if (PyFloat_Check(cell)) return PyFloat_AS_DOUBLE(cell);
    if (PyUnicode_Check(cell)) {
        if (auto v = parse_float(cell)) return *v;
    }
    PyObject* f = PyNumber_Float(cell);  // raises float()'s own error
    if (!f) throw py::error_already_set();
    const double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

// Every cell is converted, even once a present value has settled the answer:
// a cell that is no number fails the call wherever it stands.
struct AllMissing {
    const Markers& mk;
    bool all = true;

    void object_cell(PyObject* cell) {
        const double v = cell_float(cell);
        if (all && !std::isnan(v) && !object_member(cell, mk)) all = false;
    }
    template <class T>
    void number(T cell) {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(cell)) return;
            if (!in_doubles(mk, static_cast<double>(cell))) all = false;
        } else if constexpr (std::is_same_v<T, bool> || std::is_signed_v<T> || sizeof(T) < 8) {
            if (!integer_member(mk, static_cast<long long>(cell))) all = false;
        } else {  // uint64 against int64 markers: numpy compares in float64
            if (!in_doubles(mk, static_cast<double>(cell))) all = false;
        }
    }
};

template <class T>
bool only_nan(const Strided<T>& cells) {
    constexpr py::ssize_t kBlock = 4096;
    for (py::ssize_t start = 0; start < cells.size; start += kBlock) {
        const py::ssize_t stop = std::min(cells.size, start + kBlock);
        py::ssize_t nan_cells = 0;
        for (py::ssize_t i = start; i < stop; ++i) nan_cells += std::isnan(cells[i]) ? 1 : 0;
        if (nan_cells != stop - start) return false;
    }
    return true;
}

bool all_missing_with_nan_marker(py::handle x, const Markers& mk) {
    AllMissing test{mk};
    if (is_plain_1d(x)) {
        py::array a = py::reinterpret_borrow<py::array>(x);
        if (dtype_kind(a) == 'O') {
            ObjectCells cells = read1d<PyObject*>(a);
            for (py::ssize_t i = 0; i < cells.size; ++i) {
                // A cell's __float__ may rewrite the array: keep the cell alive.
                py::object cell = py::reinterpret_borrow<py::object>(cells[i]);
                test.object_cell(cell.ptr());
            }
            return test.all;
        }
        if (mk.numeric) {
            bool done = visit_numeric(a, [&](auto cells) {
                py::gil_scoped_release unlocked;
                using T = std::remove_reference_t<decltype(cells[0])>;
                if constexpr (std::is_floating_point_v<T>) {
                    if (mk.doubles.empty()) {  // NaN alone: a branch-free count per block
                        test.all = only_nan(cells);
                        return;
                    }
                }
                for (py::ssize_t i = 0; i < cells.size && test.all; ++i) test.number(cells[i]);
            });
            if (done) return test.all;
        }
    }
    for (py::handle cell : x) test.object_cell(cell.ptr());
    return test.all;
}

py::object is_all_missing(py::object x, py::object bad_vals) {
    Markers mk;
    try {
        mk.std_bad = non_nan_markers(bad_vals);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        // A single marker (a number, None, a text) stands for a list of one.
        py::list one;
        one.append(bad_vals);
        bad_vals = one;
        mk.std_bad = non_nan_markers(bad_vals);
    }
    if (assertions_enabled()) check_assert(py::len(bad_vals) <= py::len(mk.std_bad) + 1);
    const bool test_nan = py::len(mk.std_bad) < py::len(bad_vals);
    if (!test_nan) return import_attr("numpy", "isin")(x, mk.std_bad).attr("all")();
    classify(mk);
    return import_attr("numpy", "bool_")(all_missing_with_nan_marker(x, mk));
}

}  // namespace

void def_is_all_missing(py::module_& m) { def(m, "is_all_missing", {arg("x"), arg("bad_vals")}, &is_all_missing); }

}  // namespace exportable
