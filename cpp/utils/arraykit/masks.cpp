// Missing-value masks and membership, and the module functions built on them
// and on the distinct-value kernels of distinct.cpp.
//
// Membership keeps the interpreter's set semantics (1 == 1.0 == True, a set
// cell looked up as a frozenset).
#include "kit.hpp"
#include "vexlo/threads.hpp"
#include "vexlo/excinfo.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <tuple>
#include <unordered_map>

namespace arraykit::kit {

namespace {

py::handle np_attr(const char* name) { return import_attr("numpy", name); }

}  // namespace

py::array_t<bool> bool_array(py::ssize_t n) {
    py::array_t<bool> out(n);
    if (n > 0) std::memset(out.mutable_data(), 0, static_cast<size_t>(n));
    return out;
}

bool cell_is_null(PyObject* cell) {
    if (PyUnicode_Check(cell) || PyLong_Check(cell) || PyBytes_Check(cell)) return false;
    if (PyFloat_Check(cell)) return std::isnan(PyFloat_AS_DOUBLE(cell));
    return is_null(cell);
}

namespace {

// The Python scalar numpy's vectorize hands its function for element i.
template <class T>
py::object python_scalar(T v) {
    if constexpr (std::is_same_v<T, bool>) return py::bool_(v);
    else if constexpr (std::is_floating_point_v<T>) return py::float_(static_cast<double>(v));
    else if constexpr (std::is_signed_v<T>) return py::reinterpret_steal<py::object>(PyLong_FromLongLong(v));
    else return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(v));
}

// `cell in set`, a cell that is itself a set looked up as a frozenset (as the
// interpreter's `in` does; its C-level lookup alone refuses the set).  The
// caller holds the cell: its __hash__ and __eq__ run here.
bool set_contains(PyObject* set, PyObject* cell) {
    if (!PySet_CheckExact(set) && !PyFrozenSet_CheckExact(set)) {
        const int r = PySequence_Contains(set, cell);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    int r = PySet_Contains(set, cell);
    if (r < 0 && PySet_Check(cell) && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyObject* frozen = PyFrozenSet_New(cell);
        if (!frozen) throw py::error_already_set();
        r = PySet_Contains(set, frozen);
        Py_DECREF(frozen);
    }
    if (r < 0) throw py::error_already_set();
    return r == 1;
}


// Texts and bytes of the interpreter or of numpy (numpy's asarray turns listed
// texts into its own), which equal no number.
bool text_or_bytes(PyObject* p) {
    static PyTypeObject* np_str = reinterpret_cast<PyTypeObject*>(import_attr("numpy", "str_").ptr());
    static PyTypeObject* np_bytes = reinterpret_cast<PyTypeObject*>(import_attr("numpy", "bytes_").ptr());
    return PyUnicode_CheckExact(p) || PyBytes_CheckExact(p) || Py_TYPE(p) == np_str || Py_TYPE(p) == np_bytes;
}

// Whether any element of the set could equal a number (anything but text, bytes and None).
bool may_hold_numbers(py::handle set) {
    for (auto e : set) {
        PyObject* p = e.ptr();
        if (!(text_or_bytes(p) || p == Py_None)) return true;
    }
    return false;
}

bool may_hold_texts(py::handle set, bool bytes) {
    for (auto e : set) {
        PyObject* p = e.ptr();
        const bool other_kind = bytes ? (PyUnicode_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p))
                                      : (PyBytes_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p));
        if (!(other_kind || p == Py_None || PyBool_Check(p))) return true;
    }
    return false;
}

py::array vectorized_membership(py::handle reference_set, py::handle l) {
    py::object set = py::reinterpret_borrow<py::object>(reference_set);
    py::object test = py::cpp_function([set](py::handle v) { return contains(set, v); });
    py::list otypes;
    otypes.append(import("builtins").attr("bool"));
    return np_attr("vectorize")(test, py::arg("otypes") = otypes)(l);
}

}  // namespace

// `cell in set` for the cells of the exact built-in kinds decided by comparing values
// with the few listed ones (a text equals only a text, a number only a number,
// 1 == 1.0 == True), which spares the hashing of every cell; the set itself
// answers for other cells, and for every cell when it lists other kinds.
//
// The set and the listed values are held: a cell's __eq__ may empty a caller's
// set while the lookups go on.
class Members {
public:
    explicit Members(py::handle set) : set_(py::reinterpret_borrow<py::object>(set)) {
        for (auto e : set) {
            PyObject* p = e.ptr();
            inert_ = inert_ && vexlo::inert(p);
            if (PyUnicode_Check(p)) texts_.push_back(hold(p));
            else if (PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p)) numbers_.push_back(hold(p));
            else if (p == Py_None) none_ = true;
            else compare_ = false;
        }
        compare_ = compare_ && texts_.size() <= 8 && numbers_.size() <= 8;
    }

    // Every listed value is inert.
    bool inert() const { return inert_; }

    // The caller holds `c`, unless both it and the listed values are inert
    // (the set's own lookup runs the cell's methods and the values').
    bool contains(PyObject* c) const {
        if (compare_) {
            if (PyUnicode_CheckExact(c)) {
                for (const py::object& t : texts_)
                    if (text_equal(t.ptr(), c)) return true;
                return false;
            }
            if (PyLong_CheckExact(c) || PyFloat_CheckExact(c) || PyBool_Check(c)) {
                for (const py::object& v : numbers_) {
                    const int r = PyObject_RichCompareBool(c, v.ptr(), Py_EQ);
                    if (r < 0) throw py::error_already_set();
                    if (r == 1) return true;
                }
                return false;
            }
            if (c == Py_None) return none_;
        }
        return set_contains(set_.ptr(), c);
    }

private:
    py::object set_;
    std::vector<py::object> texts_, numbers_;
    bool none_ = false, compare_ = true, inert_ = true;
};

namespace {

// x != x is NaN alone.  Written without a branch over contiguous values, the
// loop becomes vector compares (numpy's isnan is vectorised the same way);
// the compiler needs SSE4 for the narrowing to bytes (ARRAYKIT_VECTOR_CLONES).

ARRAYKIT_VECTOR_CLONES
void nan_bytes(const double* __restrict p, bool* __restrict o, Index n) {
    for (Index i = 0; i < n; ++i) o[i] = p[i] != p[i];
}

ARRAYKIT_VECTOR_CLONES
void nan_bytes(const float* __restrict p, bool* __restrict o, Index n) {
    for (Index i = 0; i < n; ++i) o[i] = p[i] != p[i];
}

template <class T>
void nan_mask(Strided<const T> v, bool* o) {
    const Index n = v.size;
    py::gil_scoped_release nogil;
    if (v.stride == static_cast<Index>(sizeof(T))) {
        // Long columns in stretches over threads: the loop waits on memory.
        const T* p = n > 0 ? &v[0] : nullptr;
        over_ranges(static_cast<size_t>(n), size_t{1} << 17, [&](size_t from, size_t to) {
            nan_bytes(p + from, o + from, static_cast<Index>(to - from));
        });
        return;
    }
    for (Index i = 0; i < n; ++i) o[i] = v[i] != v[i];
}

}  // namespace

py::array null_mask(py::handle values) {
    if (is_plain_1d(values)) {
        auto a = py::reinterpret_borrow<py::array>(values);
        const char kind = dtype_kind(a);
        const Index n = a.shape(0);
        if (kind == 'f' && (a.itemsize() == 8 || a.itemsize() == 4)) {
            py::array_t<bool> out(n);  // every entry is written
            if (a.itemsize() == 8) nan_mask(read1d<double>(a), out.mutable_data());
            else nan_mask(read1d<float>(a), out.mutable_data());
            return out;
        }
        auto out = bool_array(n);
        bool* o = out.mutable_data();
        if (kind == 'O') {
            auto cells = read1d<PyObject*>(a);
            for (Index i = 0; i < n; ++i) o[i] = with_cell(cells[i], true, cell_is_null);
            return out;
        }
        if (kind == 'i' || kind == 'u' || kind == 'b' || kind == 'U' || kind == 'S') return out;
    }
    return import_attr("pandas", "isnull")(values);
}

py::array member_mask(py::handle reference_set, py::handle l) {
    if (!is_plain_1d(l)) return vectorized_membership(reference_set, l);
    auto a = py::reinterpret_borrow<py::array>(l);
    const Index n = a.shape(0);
    auto out = bool_array(n);
    if (n == 0) return out;
    if (reference_set.is_none()) {
        // The interpreter's own error for `x in None`.
        py::object first = py::reinterpret_steal<py::object>(PySequence_GetItem(l.ptr(), 0));
        if (!first) throw py::error_already_set();
        contains(reference_set, first);
    }
    bool* o = out.mutable_data();
    PyObject* set = reference_set.ptr();
    const char kind = dtype_kind(a);
    if (kind == 'O') {
        auto cells = read1d<PyObject*>(a);
        if (!PySet_CheckExact(set) && !PyFrozenSet_CheckExact(set)) {
            for (Index i = 0; i < n; ++i) o[i] = set_contains(set, hold(cells[i]).ptr());
            return out;
        }
        const Members members(reference_set);
        const bool inert_members = members.inert();
        for (Index i = 0; i < n; ++i) {
            if (i + 16 < n) __builtin_prefetch(cells[i + 16]);
            o[i] = with_cell(cells[i], inert_members, [&](PyObject* c) { return members.contains(c); });
        }
        return out;
    }
    if (kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && a.itemsize() >= 4)) {
        if (PyAnySet_CheckExact(set) && !may_hold_numbers(reference_set)) return out;
        bool handled = visit_numeric(a, [&](auto v) {
            for (Index i = 0; i < n; ++i) o[i] = set_contains(set, python_scalar(v[i]).ptr());
        });
        if (handled) return out;
    }
    if (kind == 'U' || kind == 'S') {
        if (PyAnySet_CheckExact(set) && !may_hold_texts(reference_set, kind == 'S')) return out;
        for (Index i = 0; i < n; ++i) {
            py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(l.ptr(), i));
            if (!item) throw py::error_already_set();
            o[i] = set_contains(set, item.attr("item")().ptr());
        }
        return out;
    }
    return vectorized_membership(reference_set, l);
}

CellMatch::CellMatch(py::handle values_reference_list) {
    std::vector<bool> is_null_reference;
    for (auto v : values_reference_list) {
        is_null_reference.push_back(cell_is_null(v.ptr()));
        nulls_ = nulls_ || is_null_reference.back();
    }
    if (!nulls_) {
        PyObject* references = PySet_New(values_reference_list.ptr());
        if (!references) throw py::error_already_set();
        set_ = py::reinterpret_steal<py::object>(references);
    } else {
        // Beside a null, the others are taken through numpy's asarray.
        py::object as_array = np_attr("asarray")(values_reference_list);
        py::list non_null;
        for (size_t i = 0; i < is_null_reference.size(); ++i)
            if (!is_null_reference[i]) non_null.append(as_array[py::int_(i)]);
        if (non_null.empty()) return;
        set_ = py::set(non_null);
    }
    members_ = std::make_shared<Members>(set_);
}

bool CellMatch::inert() const { return !members_ || members_->inert(); }

bool CellMatch::operator()(PyObject* cell) const {
    return (nulls_ && cell_is_null(cell)) || (members_ && members_->contains(cell));
}

py::array isin(py::handle X, py::handle values_reference_list, bool trace) {
    py::object flat = global("numpy_flatten_column")(X);
    const CellMatch match(values_reference_list);
    if (!match.nulls()) return member_mask(match.set(), flat);
    if (!match.set()) return null_mask(flat);
    if (is_plain_1d(flat) && PyAnySet_CheckExact(match.set().ptr()) && !may_hold_numbers(match.set())) {
        // A number column matches no listed value that is no number: its nulls alone.
        const auto a = py::reinterpret_borrow<py::array>(flat);
        const char kind = dtype_kind(a);
        if (kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && a.itemsize() >= 4)) return null_mask(flat);
    }
    if (!trace && is_plain_1d(flat) && dtype_kind(py::reinterpret_borrow<py::array>(flat)) == 'O') {
        // Null or listed, in one pass over the cells.
        auto cells = read1d<PyObject*>(py::reinterpret_borrow<py::array>(flat));
        auto out = bool_array(cells.size);
        bool* o = out.mutable_data();
        const bool inert_references = match.inert();
        for (Index i = 0; i < cells.size; ++i) {
            if (i + 16 < cells.size) __builtin_prefetch(cells[i + 16]);
            o[i] = with_cell(cells[i], inert_references, match);
        }
        return out;
    }
    if (trace) {
        vexlo::print(head_rows(flat));
        vexlo::print(match.set());
    }
    return null_mask(flat) | member_mask(match.set(), flat);
}

}  // namespace arraykit::kit

// ---------------------------------------------------------------- module functions

namespace arraykit::fn {

using namespace vexlo;

namespace {

// All markers over an object column in one pass, each marker keeping its own
// mask as numpy_isin of the one-marker list gives it.  Nothing when the column
// or a marker needs the general road.
std::optional<object> missing_indicator_in_one_pass(const object& X, const std::vector<object>& markers) {
    if (!kit::road_intact("numpy_compute_missing_indicator") || !kit::is_plain_1d(X)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(X);
    if (dtype_kind(a) != 'O' || a.shape(0) == 0) return std::nullopt;
    auto cells = read1d<PyObject*>(a);
    if (py::isinstance(hold(cells[0]), import_attr("numpy", "ndarray"))) return std::nullopt;
    const size_t k = markers.size();
    std::vector<bool> null_marker(k);
    std::vector<object> singletons(k);
    std::vector<std::optional<kit::Members>> members(k);
    bool any_null = false;
    for (size_t m = 0; m < k; ++m) {
        null_marker[m] = kit::cell_is_null(markers[m].ptr());
        any_null = any_null || null_marker[m];
        if (null_marker[m]) continue;
        if (PyObject_Hash(markers[m].ptr()) == -1) {
            PyErr_Clear();
            return std::nullopt;
        }
        PyObject* s = PySet_New(nullptr);
        if (!s || PySet_Add(s, markers[m].ptr()) < 0) throw py::error_already_set();
        singletons[m] = py::reinterpret_steal<object>(s);
        members[m].emplace(singletons[m]);
    }
    const Index n = cells.size;
    std::vector<py::array_t<bool>> masks;
    std::vector<bool*> mark(k);
    std::vector<Index> hits(k, 0);
    for (size_t m = 0; m < k; ++m) {
        masks.push_back(kit::bool_array(n));
        mark[m] = masks.back().mutable_data();
    }
    auto all = kit::bool_array(n);
    bool* any_mark = all.mutable_data();
    // With markers of the exact built-in kinds, a text cell is null for none of them and equal only
    // to those that are texts.
    std::vector<std::pair<size_t, PyObject*>> text_markers;
    bool exact_kind_markers = true;
    for (size_t m = 0; m < k; ++m) {
        PyObject* p = markers[m].ptr();
        if (PyUnicode_CheckExact(p)) text_markers.emplace_back(m, p);
        else if (!(null_marker[m] || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p)))
            exact_kind_markers = false;
    }
    auto mark_cell = [&](Index i, PyObject* c) {
        if (exact_kind_markers && PyUnicode_CheckExact(c)) {
            for (const auto& [m, text] : text_markers) {
                if (kit::text_equal(text, c)) {
                    mark[m][i] = true;
                    ++hits[m];
                    any_mark[i] = true;
                }
            }
            return;
        }
        const bool null = any_null && kit::cell_is_null(c);
        for (size_t m = 0; m < k; ++m) {
            if (null_marker[m] ? null : members[m]->contains(c)) {
                mark[m][i] = true;
                ++hits[m];
                any_mark[i] = true;
            }
        }
    };
    for (Index i = 0; i < n; ++i) {
        if (i + 16 < n) __builtin_prefetch(cells[i + 16]);
        // Null tests and lookups may run the cell's methods unless it and the markers are inert.
        with_cell(cells[i], exact_kind_markers, [&](PyObject* c) { mark_cell(i, c); });
    }
    py::list found_masks, found;
    for (size_t m = 0; m < k; ++m) {
        if (hits[m] == 0) continue;
        found_masks.append(masks[m]);
        found.append(markers[m]);
    }
    // One marker found: its own mask is the missing mask.
    object cumulative = found_masks.size() == 1 ? object(found_masks[0]) : object(all);
    return py::make_tuple(cumulative, found_masks, found);
}

}  // namespace

object numpy_compute_missing_indicator(object X, object missing_values_list, object stop_at_one_missing_value_flag,
                                       object debug) {
    if (!truth(debug) && !truth(stop_at_one_missing_value_flag)) {
        std::vector<object> markers;
        for (auto marker : missing_values_list) markers.push_back(py::reinterpret_borrow<object>(marker));
        if (auto result = missing_indicator_in_one_pass(X, markers)) return *result;
        missing_values_list = py::list(py::cast(markers));
    }
    py::list masks, found;
    if (truth(debug))
        vexlo::print(py::str("numpy_compute_missing_indicator(): Column: ") + py::str(kit::head_rows(X)) +
                     py::str("\n\n"));
    object numpy_isin = global("numpy_isin");
    for (auto marker : missing_values_list) {
        double start = 0;
        if (truth(debug)) {
            start = kit::now();
            vexlo::print(py::str("\n\nnumpy_compute_missing_indicator():Checking for missing_value=") + py::str(marker));
        }
        py::list one;
        one.append(marker);
        object mask = numpy_isin(X, one);
        const bool present = truth(import_attr("numpy", "any")(mask));
        if (present) {
            found.append(marker);
            masks.append(mask);
            if (truth(stop_at_one_missing_value_flag)) break;
        }
        if (truth(debug))
            vexlo::print(py::str("numpy_compute_missing_indicator():missing_value=") + py::str(marker) +
                         py::str(" found: ") + py::str(py::bool_(present)) +
                         py::str("\nelapsed_time: numpy_isin_elapsed_end(s): ") + kit::seconds_since(start));
    }
    object cumulative;
    if (!masks.empty()) {
        cumulative = masks[0];
        for (size_t i = 1; i < masks.size(); ++i) cumulative = cumulative | masks[i];
    } else {
        cumulative = import_attr("numpy", "zeros")(X.attr("shape")[py::int_(0)],
                                                   py::arg("dtype") = import("builtins").attr("bool"));
        found = py::list();
    }
    return py::make_tuple(cumulative, masks, found);
}

void def_numpy_compute_missing_indicator(py::module_& m) {
    def(m, "numpy_compute_missing_indicator",
        {arg("X"), arg("missing_values_list"), arg("stop_at_one_missing_value_flag", py::bool_(false)),
         arg("debug", py::bool_(false))},
        &numpy_compute_missing_indicator);
    guard::declare(m, "numpy_compute_missing_indicator").reads({"numpy_isin"});
}

object numpy_isin(object X, object values_reference_list, object debug) {
    if (!truth(debug)) return kit::isin(X, values_reference_list);
    vexlo::print(py::str("Starting numpy_isin(): Starting\n X column: ") + py::str(kit::head_rows(X)) + py::str("\n"));
    const double start = kit::now();
    object result = kit::isin(X, values_reference_list, true);
    vexlo::print(py::str("Ending numpy_isin(): Ending, elapsed time (s)") + kit::seconds_since(start));
    return result;
}

void def_numpy_isin(py::module_& m) {
    def(m, "numpy_isin", {arg("X"), arg("values_reference_list"), arg("debug", py::bool_(false))}, &numpy_isin);
    guard::declare(m, "numpy_isin").reads({"numpy_flatten_column"});
}

object indicator_mask(object reference_set, object l) {
    if (!reference_set.is_none() && !PyAnySet_Check(reference_set.ptr()))
        raise(PyExc_TypeError, "indicator_mask(): reference_set must be a set, not " +
                                   str(py::type::handle_of(reference_set).attr("__name__")));
    if (PyFrozenSet_Check(reference_set.ptr()))
        raise(PyExc_TypeError, "indicator_mask(): reference_set must be a set, not frozenset");
    return kit::member_mask(reference_set, l);
}

void def_indicator_mask(py::module_& m) {
    def(m, "indicator_mask", {arg("reference_set"), arg("l")}, &indicator_mask);
}

object get_unique_values(object y, object exclusion_list, object return_index, object return_inverse,
                         object return_counts, object fast_str_conversion_flag) {
    object values = y;
    if (!exclusion_list.is_none() && truth(exclusion_list)) {
        object excluded = global("numpy_isin")(y, exclusion_list);
        values = y[~excluded];
    }
    const bool ri = truth(return_index), rinv = truth(return_inverse), rc = truth(return_counts);
    auto object_column = [&] {
        return kit::is_plain_1d(values) && dtype_kind(py::reinterpret_borrow<py::array>(values)) == 'O';
    };
    // An object column is grouped once, for numpy's unique and for its text fallback.
    std::optional<kit::CellGroups> groups;
    if (object_column() && py::len(values) > 0) groups = kit::group_cells(read1d<PyObject*>(py::reinterpret_borrow<py::array>(values)));
    try {
        if (groups) return kit::unique_grouped(py::reinterpret_borrow<py::array>(values), *groups, ri, rinv, rc);
        return kit::unique(values, ri, rinv, rc);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        const std::string text = str(e.value());
        if (text.find("not supported between instances of") == std::string::npos ||
            text.find("'str'") == std::string::npos) {
            py::object error = e.value();
            // Raised while `error` is being handled, so it becomes the new error's context.
            Handling handling(e);
            global("QDN_raise_exception")(py::arg("exception_obj") = error, py::arg("exception_trace_flag") = true);
            throw;  // not reached: it always raises
        }
        global("logger").attr("warning")(py::str(text + ", Converting to string column"));
    }
    if (truth(fast_str_conversion_flag) && kit::road_intact("get_unique_values") && object_column()) {
        auto cells = read1d<PyObject*>(py::reinterpret_borrow<py::array>(values));
        // The warning's handlers may have changed the column meanwhile.
        if (groups && static_cast<size_t>(cells.size) == groups->group_of.size() &&
            kit::cells_fingerprint(cells) == groups->fingerprint) {
            std::vector<Index> all(groups->first.size());
            std::iota(all.begin(), all.end(), 0);
            return kit::unique_of_texts(values, *groups, all, ri, rinv, rc);
        }
        if (auto texts = kit::unique_of_texts(py::reinterpret_borrow<py::array>(values), ri, rinv, rc)) return *texts;
    }
    values = global("numpy_column_float2str")(values, py::arg("fast_conversion_flag") = fast_str_conversion_flag);
    return kit::unique(values, ri, rinv, rc);
}

void def_get_unique_values(py::module_& m) {
    def(m, "get_unique_values",
        {arg("y"), arg("exclusion_list", py::none()), arg("return_index", py::bool_(false)),
         arg("return_inverse", py::bool_(false)), arg("return_counts", py::bool_(false)),
         arg("fast_str_conversion_flag", py::bool_(true))},
        &get_unique_values);
    guard::declare(m, "get_unique_values").reads({"numpy_isin", "QDN_raise_exception", "numpy_column_float2str"});
}

namespace {

// The text numpy_column_float2str writes for a cell that is not already text.
py::object float2str_text(PyObject* cell) {
    if (kit::cell_is_null(cell)) return py::str("?");
    if (PyFloat_Check(cell)) {
        bool integral;
        if (PyFloat_CheckExact(cell) || py::isinstance(cell, import_attr("numpy", "float64"))) {
            const double v = PyFloat_AS_DOUBLE(cell);
            integral = std::isfinite(v) && std::floor(v) == v;
        } else {
            integral = truth(py::handle(cell).attr("is_integer")());
        }
        if (integral) {
            PyObject* as_int = PyNumber_Long(cell);
            if (!as_int) throw py::error_already_set();
            return py::str(py::reinterpret_steal<py::object>(as_int));
        }
    }
    return py::str(cell);
}

}  // namespace

object numpy_column_float2str(object X, object fast_conversion_flag) {
    if (truth(fast_conversion_flag)) return X.attr("astype")(import("builtins").attr("str"));
    const Index n = shape_at(X, 0);
    const bool direct = kit::is_plain_1d(X) && dtype_kind(py::reinterpret_borrow<py::array>(X)) == 'O' &&
                        py::reinterpret_borrow<py::array>(X).writeable();
    if (direct) {
        // Writable: the texts replace the cells in place, as the function promises.
        auto cells = view1d<PyObject*>(py::reinterpret_borrow<py::array>(X));
        for (Index i = 0; i < n; ++i) {
            const py::object cell = hold(cells[i]);
            if (PyUnicode_Check(cell.ptr())) continue;
            PyObject* text = float2str_text(cell.ptr()).release().ptr();
            // The cell's own methods may have put another object in its place
            // meanwhile: the text replaces whatever the slot holds now.
            PyObject* replaced = cells[i];
            cells[i] = text;
            Py_DECREF(replaced);
        }
        return X;
    }
    for (Index i = 0; i < n; ++i) {
        object elt = X[py::int_(i)];
        if (PyUnicode_Check(elt.ptr())) continue;
        X[py::int_(i)] = float2str_text(elt.ptr());
    }
    return X;
}

void def_numpy_column_float2str(py::module_& m) {
    def(m, "numpy_column_float2str", {arg("X"), arg("fast_conversion_flag", py::bool_(true))},
        &numpy_column_float2str);
}

object numpy_putmask(object X, object replace_values_mask, object filling_value) {
    object Y = X.attr("astype")(import("builtins").attr("object"));
    import_attr("numpy", "putmask")(Y, replace_values_mask, filling_value);
    return Y;
}

void def_numpy_putmask(py::module_& m) {
    def(m, "numpy_putmask", {arg("X"), arg("replace_values_mask"), arg("filling_value")}, &numpy_putmask);
}

object get_constant_column_indices_missingvalues(object X, object missing_values_reference_list,
                                                 object reverse_flag) {
    const Index num_cols = equal(X.attr("ndim"), py::int_(1)) ? 1 : shape_at(X, 1);
    object get_unique_values = global("get_unique_values");
    std::vector<bool> constant(num_cols, false);
    py::list positions;
    for (Index j = 0; j < num_cols; ++j) {
        object column = num_cols == 1 ? X : X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
        object distinct = get_unique_values(column, py::arg("exclusion_list") = missing_values_reference_list);
        if (py::len(distinct) == 1) {
            constant[j] = true;
            positions.append(j);
        }
    }
    if (!truth(reverse_flag)) return positions;
    py::list others;
    for (Index j = 0; j < num_cols; ++j)
        if (!constant[j]) others.append(j);
    return others;
}

void def_get_constant_column_indices_missingvalues(py::module_& m) {
    def(m, "get_constant_column_indices_missingvalues",
        {arg("X"), arg("missing_values_reference_list", py::none()), arg("reverse_flag", py::bool_(false))},
        &get_constant_column_indices_missingvalues);
}

}  // namespace arraykit::fn
