// Column selection, value replacement, permutation, boolean and numeric-string
// conversion, and category lists.
#include "kit.hpp"
#include "vexlo/threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace arraykit::fn {

using namespace vexlo;

namespace {

py::object slice_all() { return py::slice(py::none(), py::none(), py::none()); }

py::object column_of(py::handle X, py::ssize_t j) { return X[py::make_tuple(slice_all(), j)]; }

bool is_one_dimensional(py::handle X) { return equal(X.attr("ndim"), py::int_(1)); }

}  // namespace

object numpy_select_columns(object X, object columns_indices_list) {
    if (columns_indices_list.is_none() || !PyList_Check(columns_indices_list.ptr()) ||
        py::len(columns_indices_list) == 0)
        return py::make_tuple(X, false);
    object logger = global("logger");
    const bool one_row_list = PyList_Check(X.ptr());
    object dims, column_count;
    if (one_row_list) {
        dims = column_count = py::int_(py::len(X));
    } else {
        dims = X.attr("ndim");
    }
    if (equal(dims, py::int_(1))) {
        logger.attr("warning")("numpy_select_columns(): Input array has only one column. No column selection will occur.");
        return py::make_tuple(X, false);
    }
    if (!one_row_list) column_count = X.attr("shape")[py::int_(1)];
    py::ssize_t position = 0;
    for (auto entry : columns_indices_list) {
        if (truth(compare(entry, py::int_(0), Py_LT)) || truth(compare(entry, column_count, Py_GE))) {
            logger.attr("warning")(py::str("numpy_select_columns(): train_sample_columns_index_list ") +
                                   py::str(py::int_(position)) + py::str("th index is ") + py::str(entry) +
                                   py::str(": this is out of dataset column range [0,") + py::str(column_count) +
                                   py::str("-1]"));
            logger.attr("warning")("No column selection will occur.");
            return py::make_tuple(X, false);
        }
        ++position;
    }
    if (one_row_list) {
        object cells = import_attr("numpy", "array")(X);
        py::list selected;
        for (auto entry : columns_indices_list) selected.append(cells[entry]);
        return py::make_tuple(selected, true);
    }
    return py::make_tuple(X[py::make_tuple(slice_all(), columns_indices_list)], true);
}

void def_numpy_select_columns(py::module_& m) {
    def(m, "numpy_select_columns", {arg("X"), arg("columns_indices_list")}, &numpy_select_columns);
}

object numpy_replace_values(object X, object filling_value, object reference_values_list, object invert_flag) {
    if (reference_values_list.is_none() || !truth(reference_values_list)) return X;
    const bool per_column = PyList_Check(object(reference_values_list[py::int_(0)]).ptr());
    const object rows = X.attr("shape")[py::int_(0)];
    const bool one_d = is_one_dimensional(X);
    const py::ssize_t columns = one_d ? 1 : shape_at(X, 1);
    object result = import_attr("numpy", "empty")(py::make_tuple(rows, columns),
                                                  py::arg("dtype") = import("builtins").attr("object"));
    const bool invert = truth(invert_flag);
    PyObject* fill = filling_value.ptr();
    const bool scalar_fill = fill == Py_None || PyFloat_CheckExact(fill) || PyLong_CheckExact(fill) ||
                             PyBool_Check(fill) || PyUnicode_CheckExact(fill) || PyBytes_CheckExact(fill);
    if (!one_d && scalar_fill && kit::is_ndarray(X) && X.attr("ndim").cast<int>() == 2 &&
        dtype_kind(py::reinterpret_borrow<py::array>(X)) == 'O' && kit::road_intact("numpy_replace_values")) {
        // Cells written straight into the result: the same cells as filling an
        // object copy of each column would give, without the copies.
        auto source = read2d<PyObject*>(py::reinterpret_borrow<py::array>(X));
        auto target = view2d<PyObject*>(py::reinterpret_borrow<py::array>(result));
        std::optional<kit::CellMatch> shared;
        for (py::ssize_t j = 0; j < columns; ++j) {
            object references = per_column ? object(reference_values_list[py::int_(j)]) : reference_values_list;
            auto column = source.column(j);
            auto put = [&](py::ssize_t i, bool replaced) {
                PyObject* v = replaced != invert ? fill : column[i];
                Py_INCREF(v);
                Py_XDECREF(target(i, j));
                target(i, j) = v;
            };
            // A column whose first cell is an array is flattened first: numpy_isin's own road.
            if (source.rows == 0 || py::isinstance(hold(column[0]), import_attr("numpy", "ndarray"))) {
                auto mask = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
                    kit::isin(column_of(X, j), references));
                if (!mask) throw py::error_already_set();
                if (mask.ndim() != 1 || mask.shape(0) != source.rows) raise(PyExc_ValueError, "one mask entry per row expected");
                for (py::ssize_t i = 0; i < source.rows; ++i) put(i, mask.data()[i]);
                continue;
            }
            // Each cell matched and written in one visit.
            if (per_column || !shared) shared.emplace(references);
            const kit::CellMatch& match = *shared;
            const bool inert_references = match.inert();
            for (py::ssize_t i = 0; i < source.rows; ++i) {
                if (i + 16 < source.rows) __builtin_prefetch(column[i + 16]);
                put(i, with_cell(column[i], inert_references, match));
            }
        }
        return result;
    }
    object numpy_isin = global("numpy_isin");
    object numpy_putmask = global("numpy_putmask");
    for (py::ssize_t j = 0; j < columns; ++j) {
        object column = one_d ? X : column_of(X, j);
        object references = per_column ? object(reference_values_list[py::int_(j)]) : reference_values_list;
        object mask = numpy_isin(column, references);
        if (invert) mask = ~mask;
        if (truth(import_attr("numpy", "any")(mask))) {
            object filled = numpy_putmask(column, mask, filling_value);
            if (one_d) result = filled;
            else result[py::make_tuple(slice_all(), j)] = filled;
        } else {
            if (one_d) result = X;
            else result[py::make_tuple(slice_all(), j)] = column;
        }
    }
    return result;
}

void def_numpy_replace_values(py::module_& m) {
    def(m, "numpy_replace_values",
        {arg("X"), arg("filling_value"), arg("reference_values_list"), arg("invert_flag", py::bool_(false))},
        &numpy_replace_values);
    guard::declare(m, "numpy_replace_values").reads({"numpy_isin", "numpy_putmask"});
}

object numpy_permute_array(object X, object permutation_indices, object axis) {
    object permutation = permutation_indices.is_none() ? object(py::list()) : permutation_indices;
    if (axis.is_none()) axis = py::int_(0);
    if (!truth(permutation)) return X.attr("copy")();
    object order = import_attr("numpy", "argsort")(permutation);
    if (equal(axis, py::int_(0))) return X[py::make_tuple(slice_all(), order)];
    if (equal(axis, py::int_(1))) return X[py::make_tuple(order, slice_all())];
    return X.attr("copy")();
}

void def_numpy_permute_array(py::module_& m) {
    def(m, "numpy_permute_array", {arg("X"), arg("permutation_indices", py::none()), arg("axis", py::none())},
        &numpy_permute_array);
}

object numpy_boolean2float(object X, object missing_values_reference_list) {
    if (!equal(X.attr("dtype"), py::str("bool"))) return X;
    object Y = X.attr("astype")(import("builtins").attr("float"));
    if (!missing_values_reference_list.is_none()) {
        object mask = global("numpy_isin")(X, missing_values_reference_list);
        import_attr("numpy", "putmask")(Y, mask, import_attr("numpy", "nan"));
    }
    return Y;
}

void def_numpy_boolean2float(py::module_& m) {
    def(m, "numpy_boolean2float", {arg("X"), arg("missing_values_reference_list", py::none())},
        &numpy_boolean2float);
}

// ---------------------------------------------------------------- numeric strings

namespace {

// Reference values that are all of the exact built-in kinds (texts, numbers, None), so
// that a text cell is a member exactly when an equal text is listed.
struct ExactKindReferences {
    bool exact_kinds = false;
    std::vector<py::object> texts;  // held: a cell's __eq__ may empty the caller's list
    bool has_numbers = false;       // a listed number other than NaN

    // A text cell against the few listed texts: lengths first, no hashing.
    bool lists_text(PyObject* cell) const {
        for (const py::object& t : texts)
            if (kit::text_equal(t.ptr(), cell)) return true;
        return false;
    }
};

ExactKindReferences exact_kind_references(py::handle references) {
    ExactKindReferences r;
    if (!PyList_CheckExact(references.ptr()) && !PyTuple_CheckExact(references.ptr())) return r;
    for (auto v : references) {
        PyObject* p = v.ptr();
        if (PyUnicode_CheckExact(p)) r.texts.push_back(hold(p));
        else if (PyFloat_CheckExact(p)) r.has_numbers = r.has_numbers || !std::isnan(PyFloat_AS_DOUBLE(p));
        else if (PyLong_CheckExact(p) || PyBool_Check(p)) r.has_numbers = true;
        else if (p != Py_None) return r;
    }
    r.exact_kinds = true;
    return r;
}

// float(text) for the common "[sign]digits[.digits]" texts of at most 15
// digits, ASCII without blanks: the digits as an integer divided by a power of
// ten, both exact, so the one rounding of the division is the interpreter's.
inline std::optional<double> short_decimal(PyObject* text) {
    if (!PyUnicode_IS_COMPACT_ASCII(text)) return std::nullopt;
    const char* p = static_cast<const char*>(PyUnicode_DATA(text));
    const char* end = p + PyUnicode_GET_LENGTH(text);
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    std::uint64_t digits = 0;
    int count = 0, decimals = 0;
    bool point = false;
    for (; p < end; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (++count > 15) return std::nullopt;
            digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
            decimals += point;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (count == 0) return std::nullopt;
    static constexpr double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const double v = static_cast<double>(digits) / powers[decimals];
    return negative ? -v : v;
}

// The two lines printed for each refused cell (float()'s own error, then
// "Setting value <cell> to NaN"), gathered in order and written to the
// current sys.stdout in one call: when a stretch of pure C++ work ends (before
// any Python code can run and see the stream), past a size, and at the end.
// A refused text of exact type str has its lines made once.
class RefusalLines {
public:
    // True (and its lines given again) when the text `cell` (an exact str)
    // was refused before: float() need not be asked twice.
    bool refused_before(PyObject* cell) {
        if (PyDict_GET_SIZE(by_text_.ptr()) == 0) return false;
        PyObject* lines = PyDict_GetItemWithError(by_text_.ptr(), cell);
        if (!lines) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        add(lines);
        return true;
    }
    // Float()'s first refusal of the text `cell` (an exact str).
    void refused_text(PyObject* cell) {
        py::object made = lines_for(cell);
        if (PyDict_SetItem(by_text_.ptr(), cell, made.ptr()) < 0) throw py::error_already_set();
        add(made.ptr());
    }
    // Float()'s refusal of any cell (Python code may run: call flush() first).
    void refused(PyObject* cell) { add(lines_for(cell).ptr()); }

    // Writes so far: each one may have run Python code.
    size_t writes() const { return writes_; }
    // Lines held up to `bytes` before they are written (at least the usual amount).
    void hold_up_to(size_t bytes) { flush_at_ = std::max(kFlushAt, bytes); }

    void flush() {
        if (pending_.empty()) return;
        ++writes_;
        py::list parts = std::move(pending_);
        pending_ = py::list();
        size_ = 0;
        PyObject* out = PySys_GetObject("stdout");  // borrowed
        if (!out || out == Py_None) return;  // where print() writes nothing
        py::object stream = py::reinterpret_borrow<py::object>(out);
        stream.attr("write")(py::str("").attr("join")(parts));
    }

private:
    static py::object lines_for(PyObject* cell) {
        py::object hold = py::reinterpret_borrow<py::object>(cell);
        py::str error("");
        PyObject* f = PyNumber_Float(cell);  // again, for the interpreter's own wording
        if (f) {
            Py_DECREF(f);
        } else {
            py::error_already_set e;
            if (!is_ordinary(e)) throw e;
            error = py::str(e.value()) + py::str("\n");
        }
        return error + py::str("Setting value ") + py::str(hold) + py::str(" to NaN\n");
    }
    void add(PyObject* lines) {
        if (PyList_Append(pending_.ptr(), lines) < 0) throw py::error_already_set();
        size_ += static_cast<size_t>(PyUnicode_GET_LENGTH(lines));
        if (size_ >= flush_at_) flush();
    }

    static constexpr size_t kFlushAt = size_t{1} << 16;
    py::dict by_text_;
    py::list pending_;
    size_t size_ = 0, writes_ = 0, flush_at_ = kFlushAt;
};

// Converts one cell; nothing (its lines given to `lines`) when float() refuses it.
std::optional<double> cell_to_float(PyObject* cell, bool own_isfloat, const py::object& isfloat_fn,
                                    RefusalLines& lines) {
    bool ok;
    std::optional<double> fast;
    if (own_isfloat) {
        if (PyFloat_CheckExact(cell)) return PyFloat_AS_DOUBLE(cell);
        if (PyUnicode_CheckExact(cell))
            if (auto v = short_decimal(cell)) return v;
        if (PyUnicode_Check(cell)) {
            fast = parse_float(cell);
            ok = fast.has_value();
        } else {
            ok = kit::isfloat_value(cell);
        }
    } else {
        ok = truth(isfloat_fn(py::handle(cell)));
    }
    if (ok) {
        if (fast) return *fast;
        PyObject* f = PyNumber_Float(cell);
        if (!f) throw py::error_already_set();
        const double v = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        return v;
    }
    lines.refused(cell);
    return std::nullopt;
}

// An exact str cell, with references of the exact built-in kinds and the module's own isfloat: no
// Python code runs.
double text_to_float(PyObject* c, const ExactKindReferences& references, RefusalLines& lines) {
    if (references.lists_text(c)) return std::numeric_limits<double>::quiet_NaN();
    if (auto v = short_decimal(c)) return *v;
    if (lines.refused_before(c)) return std::numeric_limits<double>::quiet_NaN();
    if (auto v = parse_float(c)) return *v;
    lines.refused_text(c);
    return std::numeric_limits<double>::quiet_NaN();
}

// The cells of a plain column, one by one.
void cells_to_floats(ObjectCells cells, double* o, py::handle references, bool own_isfloat,
                     const py::object& isfloat_fn, RefusalLines& lines) {
    const ExactKindReferences kinds = exact_kind_references(references);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const py::ssize_t n = cells.size;
    // The short decimal texts of a long column read first over threads (the
    // GIL held: nothing rewrites the cells meanwhile, and reading them runs
    // no Python code).  Their values stand until Python code first runs
    // below; past that point every cell is read again at its turn.
    std::unique_ptr<bool[]> decimal;
    constexpr py::ssize_t kOverThreads = py::ssize_t{1} << 16;
    if (kinds.exact_kinds && own_isfloat && n >= kOverThreads) {
        decimal.reset(new bool[static_cast<size_t>(n)]);
        over_ranges(static_cast<size_t>(n), size_t{1} << 15, [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i) {
                const auto row = static_cast<py::ssize_t>(i);
                if (i + 16 < to) {
                    // A short text's header and characters span two lines at most.
                    __builtin_prefetch(cells[row + 16]);
                    __builtin_prefetch(reinterpret_cast<const char*>(cells[row + 16]) + 64);
                }
                PyObject* c = cells[row];
                std::optional<double> v;
                if (PyUnicode_CheckExact(c) && !kinds.lists_text(c)) v = short_decimal(c);
                decimal[i] = v.has_value();
                if (v) o[i] = *v;
            }
        });
    }
    // While the values read over threads stand, refusal lines are held
    // longer: a write may run Python code, which ends them.
    if (decimal) lines.hold_up_to(size_t{16} << 20);
    const size_t writes_before = lines.writes();
    for (py::ssize_t i = 0; i < n; ++i) {
        if (decimal) {
            if (lines.writes() == writes_before) {
                if (decimal[static_cast<size_t>(i)]) continue;
            } else {
                decimal.reset();
                lines.hold_up_to(0);
            }
        }
        if (i + 24 < n) {
            // A short text's header and characters span two lines at most.
            __builtin_prefetch(cells[i + 24]);
            __builtin_prefetch(reinterpret_cast<const char*>(cells[i + 24]) + 64);
        }
        PyObject* c = cells[i];
        if (kinds.exact_kinds && own_isfloat && PyUnicode_CheckExact(c)) {
            o[i] = text_to_float(c, kinds, lines);
            continue;
        }
        if (kinds.exact_kinds && own_isfloat && !kinds.has_numbers && PyFloat_CheckExact(c)) {
            // Listed only as the very NaN it is, or not at all: its own value.
            o[i] = PyFloat_AS_DOUBLE(c);
            continue;
        }
        lines.hold_up_to(0);
        lines.flush();
        decimal.reset();
        py::object hold = py::reinterpret_borrow<py::object>(c);  // Python code may run from here
        if (kinds.exact_kinds && PyUnicode_CheckExact(c) && kinds.lists_text(c)) {
            o[i] = nan;
            continue;
        }
        o[i] = contains(references, c) ? nan : cell_to_float(c, own_isfloat, isfloat_fn, lines).value_or(nan);
    }
}

}  // namespace

object numpy_floatstr2float(object X, object missing_values_reference_list) {
    object references = missing_values_reference_list.is_none() ? object(py::list()) : missing_values_reference_list;
    const bool own_isfloat = kit::road_intact("numpy_floatstr2float");
    const object isfloat_fn = own_isfloat ? object() : global("isfloat");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const object object_type = import("builtins").attr("object");
    RefusalLines lines;
    try {
        // The result is built as float64 from the start: a copy of a narrow text
        // column cannot hold NaN (it would be cut to "n") nor the parsed numbers.
        if (kit::is_plain_1d(X)) {
            py::array a = py::reinterpret_borrow<py::array>(X);
            const char kind = dtype_kind(a);
            const ExactKindReferences kinds = exact_kind_references(references);
            if ((kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') && kinds.exact_kinds && !kinds.has_numbers)
                return X.attr("astype")("float64");
            if (kind == 'O' || kind == 'U' || kind == 'S' || kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
                py::array cells_array = kind == 'O' ? a : py::array(X.attr("astype")(object_type));
                auto cells = read1d<PyObject*>(cells_array);
                py::array_t<double> out(cells.size);
                cells_to_floats(cells, out.mutable_data(), references, own_isfloat, isfloat_fn, lines);
                lines.flush();
                return out;
            }
        }
        // Any other array: the same rule cell by cell along the first axis, on an
        // object copy that keeps every value whole.
        object Y = X.attr("astype")(object_type);
        const py::ssize_t n = shape_at(X, 0);
        for (py::ssize_t i = 0; i < n; ++i) {
            lines.flush();
            object cell = X[py::int_(i)];
            if (contains(references, cell)) {
                Y[py::int_(i)] = py::float_(nan);
                continue;
            }
            if (!cell_to_float(cell.ptr(), own_isfloat, isfloat_fn, lines)) Y[py::int_(i)] = py::float_(nan);
        }
        lines.flush();
        return Y.attr("astype")("float64");
    } catch (py::error_already_set&) {
        lines.flush();  // the lines of the cells before the error, as they would have been printed
        throw;
    }
}

void def_numpy_floatstr2float(py::module_& m) {
    def(m, "numpy_floatstr2float", {arg("X"), arg("missing_values_reference_list", py::none())},
        &numpy_floatstr2float);
    guard::declare(m, "numpy_floatstr2float").reads({"isfloat"});
}

// ---------------------------------------------------------------- categories

object numpy_get_categories(object X, object cat_indices, object missing_values_list, object categories_list2) {
    object categories = categories_list2.is_none() ? object(py::list()) : categories_list2;
    const py::ssize_t columns = is_one_dimensional(X) ? 1 : shape_at(X, 1);
    object numpy_whatis = global("numpy_whatis");
    for (py::ssize_t j = 0; j < columns; ++j) {
        if (!contains(cat_indices, py::int_(j))) continue;
        object column = columns == 1 ? X : column_of(X, j);
        object result = numpy_whatis(column, missing_values_list, py::arg("return_stats_flag") = true);
        object misslist = result[py::int_(0)];
        object labels = result[py::int_(2)][py::str("unique_values")];
        if (equal(result[py::int_(1)], py::str("char_str"))) {
            object compress_string = global("compress_string");
            const py::ssize_t k = py::len(labels);
            for (py::ssize_t i = 0; i < k; ++i) {
                object label = labels[py::int_(i)];
                if (kit::cell_is_null(label.ptr()) || contains(misslist, label) || truth(label.attr("isalnum")()))
                    continue;
                labels[py::int_(i)] = compress_string(label);
            }
        }
        categories.attr("append")(labels.attr("tolist")());
    }
    return categories;
}

void def_numpy_get_categories(py::module_& m) {
    def(m, "numpy_get_categories",
        {arg("X"), arg("cat_indices"), arg("missing_values_list"), arg("categories_list2", py::none())},
        &numpy_get_categories);
}

}  // namespace arraykit::fn
