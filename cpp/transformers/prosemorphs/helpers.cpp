// The module's stateless helpers: row batches, the cleaning of missing and
// non-ASCII text, and the memory-saving count of distinct values.
#include "prosemorphs.hpp"

namespace prosemorphs {

using namespace vexlo;

namespace {

// Python's integer arithmetic on the caller's values (any size, its errors).
py::object number(PyObject* result) {
    // Each PyNumber call returns a new reference or null with a Python error set, so the result is
    // stolen to keep the count balanced, and null rethrows that pending error.
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object length_of(py::handle obj) { return builtin("len")(obj); }

constexpr long kNanBatch = 10000;

// Ceiling division on Python ints: 25000 rows in batches of 10000 give remainder 5000 and quotient
// 2, hence 3 batches, while 20000 rows give exactly 2; a zero batch_size raises Python's
// ZeroDivisionError.
py::object compute_num_batches(py::object column, py::object batch_size) {
    py::object n = length_of(column);
    py::object rest = number(PyNumber_Remainder(n.ptr(), batch_size.ptr()));
    py::object whole = number(PyNumber_FloorDivide(n.ptr(), batch_size.ptr()));
    if (equal(rest, py::int_(0))) return whole;
    return number(PyNumber_Add(whole.ptr(), py::int_(1).ptr()));
}

// Every batch ends at (index + 1) * batch_size except the last, which ends at the column's length:
// with 25000 rows and 3 batches, index 0 ends at 10000 and index 2 at 25000.
py::object compute_end_index(py::object column, py::object index, py::object num_batches, py::object batch_size) {
    py::object last = number(PyNumber_Subtract(num_batches.ptr(), py::int_(1).ptr()));
    if (equal(index, last)) return length_of(column);
    py::object next = number(PyNumber_Add(index.ptr(), py::int_(1).ptr()));
    return number(PyNumber_Multiply(next.ptr(), batch_size.ptr()));
}

// From 10000 rows on the column is cleaned in place, batch after batch, so that
// no fixed-width copy of the whole column is ever made.  An object column is
// cleaned here cell by cell; a batch is written back only once all its cells
// are converted, as assigning a converted batch does.
bool clean_object_column_in_place(py::handle column) {
    // False sends replace_nan to its slice-by-slice path for anything that is not a plain,
    // writable 1-D object array.
    if (!is_plain_1d(column)) return false;
    py::array a = py::reinterpret_borrow<py::array>(column);
    if (dtype_kind(a) != 'O' || !a.writeable()) return false;
    const ObjectSlots cells = view1d<PyObject*>(a);  // written back in place
    std::vector<py::object> batch;
    for (py::ssize_t start = 0; start < cells.size; start += kNanBatch) {
        const py::ssize_t end = std::min<py::ssize_t>(cells.size, start + kNanBatch);
        batch.clear();
        for (py::ssize_t i = start; i < end; ++i) {
            py::object cell = py::reinterpret_borrow<py::object>(cells[i]);
            // A plain str, as numpy stores one, whatever str subclass the cell was.
            batch.push_back(clean_cell(cell, Keep::AnyCharacter));
        }
        // Written back only after every cell of the batch is converted, so an exception from
        // clean_cell leaves that batch untouched; the incref gives the slot its own reference,
        // since the batch vector still holds one, and Py_XSETREF releases the old cell.
        for (py::ssize_t i = start; i < end; ++i) {
            PyObject* text = batch[static_cast<size_t>(i - start)].ptr();
            Py_INCREF(text);
            Py_XSETREF(cells[i], text);
        }
    }
    return true;
}

py::object replace_nan(py::object column) {
    py::object n = length_of(column);
    // Below 10000 rows a new str array is made and returned, and the caller's column is left
    // unchanged.
    if (truth(compare(n, py::int_(kNanBatch), Py_LT))) {
        py::object strings = column.attr("astype")("str");
        blank_nan_texts(strings);
        return strings;
    }
    // From 10000 rows on, the caller's column itself is changed and returned.
    if (clean_object_column_in_place(column)) return column;
    py::object batches = compute_num_batches(column, py::int_(kNanBatch));
    const long long count = batches.cast<long long>();
    for (long long b = 0; b < count; ++b) {
        py::object start = py::int_(b * kNanBatch);
        py::object end = compute_end_index(column, py::int_(b), batches, py::int_(kNanBatch));
        py::slice rows(start, end, py::none());
        // Each slice is converted and blanked on its own and then assigned back, so the column's
        // own dtype decides what is stored.
        py::object strings = column[rows].attr("astype")("str");
        blank_nan_texts(strings);
        column[rows] = strings;
    }
    return column;
}

py::object replace_unicode(py::object text) {
    // An exact str keeps only its code points below 128, so "café" becomes "caf"; other objects go
    // through an ASCII encode that drops what it cannot encode.
    if (PyUnicode_CheckExact(text.ptr())) {
        if (PyUnicode_IS_ASCII(text.ptr())) return text;
        PyObject* s = text.ptr();
        const int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        std::string kept;
        for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
            const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            if (ch < 128) kept.push_back(static_cast<char>(ch));
        }
        return py::str(kept);
    }
    return text.attr("encode")("ascii", "ignore").attr("decode")("utf-8");
}

py::object custom_unique(py::object aux) {
    // The caller's array is sorted in place; equal values then sit next to each other, which the
    // run counting below relies on.
    aux.attr("sort")(py::arg("kind") = "stable");
    static py::handle ndarray = import_attr("numpy", "ndarray");
    // run_lengths is tried only on an exact ndarray, and an empty result falls through to the mask
    // path.
    if (Py_TYPE(aux.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr())) {
        if (auto runs = run_lengths(py::reinterpret_borrow<py::array>(aux))) return *runs;
    }
    py::object np = global("np");
    // The mask marks where each run starts: [1,1,2,3,3,3] gives [T,F,T,T,F,F], starts [0,2,3];
    // appending the size 6 and differencing yields counts [2,1,3]. An empty array gives starts []
    // and diff([0]), which is empty.
    py::object mask = np.attr("empty")(aux.attr("shape"), py::arg("dtype") = np.attr("bool_"));
    mask[py::slice(py::none(), py::int_(1), py::none())] = py::bool_(true);
    py::slice tail(py::int_(1), py::none(), py::none());
    py::slice head(py::none(), py::int_(-1), py::none());
    mask[tail] = compare(aux[tail], aux[head], Py_NE);
    py::list size;
    size.append(mask.attr("size"));
    py::object starts = np.attr("nonzero")(mask)[py::int_(0)];
    return np.attr("diff")(np.attr("concatenate")(py::make_tuple(starts, size)));
}

}  // namespace

void def_helpers(py::module_& m) {
    def(m, "custom_unique", {arg("aux")}, &custom_unique,
        "Counts of the distinct values of a 1-D array, in ascending order of the values, as numpy's\n"
        "unique with return_counts gives them, without its memory use on large text columns: the\n"
        "array is sorted in place and no array of distinct values is built.");
    def(m, "replace_nan", {arg("column")}, &replace_nan, "Replaces nan in text columns");
    def(m, "_compute_num_batches", {arg("column"), arg("batch_size")}, &compute_num_batches);
    def(m, "_compute_end_index", {arg("column"), arg("index"), arg("num_batches"), arg("batch_size")},
        &compute_end_index);
    def(m, "replace_unicode", {arg("text")}, &replace_unicode, "Replaces special characters in text columns");
}

}  // namespace prosemorphs
