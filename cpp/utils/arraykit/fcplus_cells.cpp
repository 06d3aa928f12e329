// Cell loops behind FCplus.
#include "fcplus_cells.hpp"

#include <cmath>
#include <optional>
#include <type_traits>
#include <unordered_map>

namespace arraykit {

using namespace vexlo;

namespace {

// Calls f(i, cell) for the cells of a 1-D array as the interpreter sees them
// (the stored object of an object array, the scalar indexing yields
// otherwise), in order, until f answers false.  Each cell is held while f runs:
// its hashing and comparisons may rewrite the array.
template <class F>
void for_each_object(const py::array& cells, F&& f) {
    if (dtype_kind(cells) == 'O') {
        const ObjectCells view = read1d<PyObject*>(cells);
        for (py::ssize_t i = 0; i < view.size; ++i) {
            const py::object cell = hold(view[i] ? view[i] : Py_None);
            if (!f(i, cell.ptr())) return;
        }
        return;
    }
    const py::list items(cells);
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(items.size()); ++i)
        if (!f(i, items[i].ptr())) return;
}

bool numeric_kind(const py::array& cells) {
    switch (dtype_kind(cells)) {
        case 'b': case 'i': case 'u': case 'f': case 'c': return true;
        default: return false;
    }
}

// Membership in a list of values with the interpreter's `in`, by hash for the
// hashable values and by comparison for the others.
class Membership {
public:
    explicit Membership(py::handle values) : list_(py::reinterpret_borrow<py::object>(values)) {
        for (py::handle value : values) {
            if (PySet_Add(hashable_.ptr(), value.ptr()) == 0) continue;
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            unhashable_.push_back(py::reinterpret_borrow<py::object>(value));
        }
    }

    bool contains(PyObject* cell) const {
        const int found = PySet_Contains(hashable_.ptr(), cell);
        if (found == 1) return true;
        if (found == -1) {
            // An unhashable cell can still equal a listed value.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            return vexlo::contains(list_, cell);
        }
        for (const py::object& value : unhashable_)
            if (equal(value, cell)) return true;
        return false;
    }

private:
    py::object list_;
    py::set hashable_;
    std::vector<py::object> unhashable_;
};

bool is_float_nan(PyObject* cell) {
    static py::handle np_floating = import_attr("numpy", "floating");
    if (PyFloat_Check(cell)) return std::isnan(PyFloat_AS_DOUBLE(cell));
    if (!PyObject_TypeCheck(cell, reinterpret_cast<PyTypeObject*>(np_floating.ptr()))) return false;
    const double value = PyFloat_AsDouble(cell);
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return std::isnan(value);
}

// Distinct native values in order of first occurrence; -0.0 counts as 0.0 and
// every NaN as one value, as equality and the NaN rule of the object path say.
template <class T>
void count_native(Strided<T> view, std::vector<py::ssize_t>& first, std::vector<Py_ssize_t>& counts) {
    using Key = std::conditional_t<std::is_floating_point_v<T>, double, std::remove_cv_t<T>>;
    std::unordered_map<Key, size_t> slot_of;
    constexpr size_t none = static_cast<size_t>(-1);
    size_t nan_slot = none;
    for (py::ssize_t i = 0; i < view.size; ++i) {
        Key key = static_cast<Key>(view[i]);
        size_t* slot = nullptr;
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(key)) slot = &nan_slot;
            if (key == 0) key = 0.0;
        }
        if (!slot) {
            auto [it, inserted] = slot_of.try_emplace(key, none);
            slot = &it->second;
        }
        if (*slot == none) {
            *slot = counts.size();
            first.push_back(i);
            counts.push_back(1);
        } else {
            ++counts[*slot];
        }
    }
}

// A real number (a float or an int) exactly held by a double, or nothing.
std::optional<double> real_number(py::handle value) {
    if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    if (!PyLong_Check(value.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    constexpr long long exact = 1LL << 53;
    if (overflow || v > exact || v < -exact) return std::nullopt;
    return static_cast<double>(v);
}

// The statistics and the unit factor as doubles, when all of them are real
// numbers held exactly: then a numeric cell is judged without the interpreter.
struct NativeBounds {
    double mean, limit, min, max, factor;

    bool passes(double cell) const {
        const double elt = cell / factor;
        return !(std::fabs(elt - mean) > limit || elt > max || elt < min);
    }
};

std::optional<NativeBounds> native_bounds(const Statistics& s, py::handle factor) {
    auto mean = real_number(s.mean_value), sd = real_number(s.std_value), lo = real_number(s.min_value),
         hi = real_number(s.max_value), n = real_number(s.num_stds), k = real_number(factor);
    if (!mean || !sd || !lo || !hi || !n || !k) return std::nullopt;
    return NativeBounds{*mean, *n * *sd, *lo, *hi, *k};
}

// One cell with the interpreter's arithmetic and comparisons.
bool passes_python(PyObject* cell, const Statistics& s, py::handle factor, const py::object& limit) {
    py::object elt = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(cell, factor.ptr()));
    if (!elt) throw py::error_already_set();
    py::object gap = py::reinterpret_steal<py::object>(PyNumber_Absolute((elt - s.mean_value).ptr()));
    if (!gap) throw py::error_already_set();
    if (truth(compare(gap, limit, Py_GT))) return false;
    if (truth(compare(elt, s.max_value, Py_GT))) return false;
    return !truth(compare(elt, s.min_value, Py_LT));
}

}  // namespace

py::array column_cells(py::handle y) {
    py::array cells = as_array(y);
    if (cells.ndim() == 2 && cells.shape(1) == 1) return cells.attr("reshape")(-1);
    if (cells.ndim() != 1) raise(PyExc_ValueError, "expected one column, got an array of shape " + str(cells.attr("shape")));
    return cells;
}

py::array non_missing_cells(const py::array& cells, py::handle missing_mask, py::handle missing_values) {
    const py::ssize_t n = cells.shape(0);
    py::array mask = as_array(missing_mask);
    if (dtype_kind(mask) != 'b' || mask.ndim() != 1 || mask.shape(0) != n)
        raise(PyExc_ValueError, "the missing mask does not match the column");
    const Strided<const bool> flagged = read1d<bool>(mask);
    py::array_t<bool> keep(n);
    bool* kept = keep.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) kept[i] = !flagged[i];
    // Numbers are always classified, so every missing value of a numeric
    // column is a reference marker, which the mask already flags.
    if (!numeric_kind(cells) && truth(missing_values)) {
        const Membership missing(missing_values);
        for_each_object(cells, [&](py::ssize_t i, PyObject* cell) {
            if (kept[i] && missing.contains(cell)) kept[i] = false;
            return true;
        });
    }
    return cells[keep];
}

ValueCounts count_values(const py::array& cells) {
    // The rows of a 2-D array are arrays, which cannot be told apart by hash.
    if (cells.ndim() != 1) raise(PyExc_TypeError, "unhashable type: 'numpy.ndarray'");
    ValueCounts out;
    std::vector<py::ssize_t> first;
    const bool native = visit_numeric(cells, [&](auto view) {
        py::gil_scoped_release unlocked;
        count_native(view, first, out.counts);
    });
    if (native) {
        for (py::ssize_t i : first) out.values.append(cells[py::int_(i)]);
        return out;
    }
    py::dict slot_of;
    py::object nan_key;
    for_each_object(cells, [&](py::ssize_t, PyObject* cell) {
        PyObject* key = cell;
        if (is_float_nan(cell)) {
            if (!nan_key) nan_key = py::reinterpret_borrow<py::object>(cell);
            key = nan_key.ptr();
        }
        PyObject* slot = PyDict_GetItemWithError(slot_of.ptr(), key);
        if (slot) {
            ++out.counts[PyLong_AsSsize_t(slot)];
            return true;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        slot_of[py::handle(key)] = py::int_(out.counts.size());
        out.values.append(py::handle(key));
        out.counts.push_back(1);
        return true;
    });
    return out;
}

bool within_statistics(const py::array& values, const Statistics& stats, py::handle factor) {
    if (values.ndim() != 1 && values.ndim() != 2)
        raise(PyExc_ValueError, "expected a one- or two-dimensional array");
    // Row by row, and within a row column by column: numpy's C order.
    const py::array cells = values.ndim() == 1 ? values : py::array(values.attr("reshape")(-1));
    const std::optional<NativeBounds> bounds = native_bounds(stats, factor);
    if (bounds) {
        bool all_pass = true;
        const bool native = visit_numeric(cells, [&](auto view) {
            py::gil_scoped_release unlocked;
            for (py::ssize_t i = 0; i < view.size && all_pass; ++i)
                all_pass = bounds->passes(static_cast<double>(view[i]));
        });
        if (native) return all_pass;
    }
    // Real numbers (floats and ints) in an object column keep the fast path; a zero factor
    // leaves them to the interpreter, which refuses to divide by it.
    const bool fast_cells = bounds && bounds->factor != 0;
    std::optional<py::object> limit;
    bool all_pass = true;
    // The walk ends at the first failing cell: later cells are never read.
    for_each_object(cells, [&](py::ssize_t, PyObject* cell) {
        if (fast_cells) {
            if (auto number = real_number(cell)) return all_pass = bounds->passes(*number);
        }
        if (!limit) limit = stats.num_stds * stats.std_value;
        return all_pass = passes_python(cell, stats, factor, *limit);
    });
    return all_pass;
}

}  // namespace arraykit
