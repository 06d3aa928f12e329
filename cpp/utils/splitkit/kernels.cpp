// The cell loops of splitkit: list filtering and boolean masks read back as
// Python lists.
//
// filter_list keeps the interpreter's reading of `[e for e in full if e not in
// set(exclude)]`.  Its fast road serves exact ints against exact ints (row
// positions, by far the common call): their equality is their value, so a
// bitmap or a hash set of int64 answers without running any Python code.  Any
// other element is asked of a real set, holding a strong reference to it while
// its __hash__/__eq__ run, and walking the list by index with its length read
// again at every step, as the list iterator does, since that code may change
// the list.
//
// Masks come from numpy (isin, the missing-marker search); a one-dimensional
// boolean mask is read here in one pass straight into the list the caller gets
// (positions, 0/1 or bools), without numpy's intermediate where/zeros arrays.
// Anything else takes numpy's own road.
#include "splitkit.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace splitkit {

using namespace vexlo;

namespace {

// The int64 value of an exact int, or false when it does not fit.
bool exact_int_value(PyObject* item, std::int64_t& value) {
    if (!PyLong_CheckExact(item)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0) return false;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    value = v;
    return true;
}

// The excluded values when every one of them is an exact int; a dense bitmap
// when their span is small against their count, a hash set otherwise.
class IntExclusion {
public:
    // False (and empty) when some element is not an exact int fitting int64.
    bool build(PyObject* list) {
        const Py_ssize_t n = PyList_GET_SIZE(list);
        std::vector<std::int64_t> values;
        values.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            std::int64_t v;
            if (!exact_int_value(PyList_GET_ITEM(list, i), v)) return false;
            values.push_back(v);
        }
        if (values.empty()) {
            empty_ = true;
            return true;
        }
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        low_ = *lo;
        high_ = *hi;
        const unsigned long long span = static_cast<unsigned long long>(high_) - static_cast<unsigned long long>(low_);
        if (span < 64ULL * static_cast<unsigned long long>(values.size()) + 4096ULL) {
            bitmap_.assign(static_cast<size_t>(span) + 1, 0);
            for (std::int64_t v : values) bitmap_[static_cast<size_t>(v - low_)] = 1;
        } else {
            hashed_.reserve(values.size());
            hashed_.insert(values.begin(), values.end());
        }
        return true;
    }

    bool contains(std::int64_t v) const {
        if (empty_ || v < low_ || v > high_) return false;
        if (!bitmap_.empty())
            return bitmap_[static_cast<size_t>(static_cast<unsigned long long>(v) - static_cast<unsigned long long>(low_))] != 0;
        return hashed_.count(v) != 0;
    }

private:
    bool empty_ = false;
    std::int64_t low_ = 0, high_ = 0;
    std::vector<unsigned char> bitmap_;
    std::unordered_set<std::int64_t> hashed_;
};

py::object steal(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Iterating None (or anything else that is not a list) fails exactly as the
// comprehension would.
[[noreturn]] void iterate_to_fail(py::handle value) {
    steal(PyObject_GetIter(value.ptr()));
    raise(PyExc_TypeError, "'" + str(py::type::handle_of(value).attr("__name__")) + "' object is not iterable");
}

// Reached only through the module function, whose declaration admits exactly
// a list or None for each argument (the loop reads the list's items raw).
py::object filter_list(py::object full_list, py::object exclude_list) {
    // The exclusion set comes first, before the full list is looked at.
    IntExclusion ints;
    const bool int_exclusion = exclude_list.is_none() ? false : ints.build(exclude_list.ptr());
    py::object exclusion_set;  // the interpreter's set, made when some element needs it
    if (!int_exclusion) exclusion_set = steal(PySet_New(exclude_list.ptr()));
    if (full_list.is_none()) iterate_to_fail(full_list);

    py::list kept;
    PyObject* full = full_list.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(full); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(full, i));
        std::int64_t v;
        bool excluded;
        if (int_exclusion && exact_int_value(item.ptr(), v)) {
            excluded = ints.contains(v);
        } else {
            if (!exclusion_set) exclusion_set = steal(PySet_New(exclude_list.ptr()));
            const int found = PySequence_Contains(exclusion_set.ptr(), item.ptr());
            if (found < 0) throw py::error_already_set();
            excluded = found == 1;
        }
        if (!excluded && PyList_Append(kept.ptr(), item.ptr()) < 0) throw py::error_already_set();
    }
    return kept;
}

const char* const kFilterDoc =
    "Return a new list of the elements of full_list that are not in exclude_list.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "full_list : list, the elements to keep in their order (duplicates stay)\n"
    "exclude_list : list, the elements to leave out";

}  // namespace

void def_filter_list(py::module_& m) {
    py::handle list = builtin("list");
    def(m, "filter_list", {arg("full_list").enforce(list), arg("exclude_list").enforce(list), returns(list)},
        &filter_list, kFilterDoc);
}

namespace {

// A boolean mask that this file may read raw: one dimension of bools.  A bool
// is one byte, so byte order and alignment cannot differ; a byte other than 0
// and 1 (a view of other data) reads as true, as numpy reads it.
bool readable_mask(const py::array& mask) { return mask.ndim() == 1 && dtype_kind(mask) == 'b'; }

// The positions are counted first, then gathered branch-free a block at a
// time (a mask is often an even mix, on which a branch per cell mispredicts)
// and made Python ints straight into the list.
py::list positions_of(const py::array& mask, bool wanted) {
    const Strided<unsigned char> cells = view1d<unsigned char>(mask);
    py::ssize_t count = 0;
    for (py::ssize_t i = 0; i < cells.size; ++i) count += (cells[i] != 0) == wanted ? 1 : 0;
    py::list out(count);
    constexpr py::ssize_t kBlock = 4096;
    py::ssize_t found[kBlock];
    py::ssize_t k = 0;
    for (py::ssize_t start = 0; start < cells.size && k < count; start += kBlock) {
        const py::ssize_t end = std::min(cells.size, start + kBlock);
        py::ssize_t m = 0;
        for (py::ssize_t i = start; i < end; ++i) {
            found[m] = i;
            m += (cells[i] != 0) == wanted ? 1 : 0;
        }
        for (py::ssize_t j = 0; j < m && k < count; ++j) {
            PyObject* position = PyLong_FromLong(static_cast<long>(found[j]));  // its fast road for one-digit ints
            if (!position) throw py::error_already_set();
            PyList_SET_ITEM(out.ptr(), k++, position);
        }
    }
    return out;
}

py::list values_of(const py::array& mask, PyObject* when_true, PyObject* when_false) {
    const Strided<unsigned char> cells = view1d<unsigned char>(mask);
    py::list out(cells.size);
    // The two values' references are added once each, not once per cell: a
    // million increments of one count wait on each other.
    // The value is picked by index, not by a branch a random mix would mispredict.
    PyObject* const pick[2] = {when_false, when_true};
    PyObject** items = reinterpret_cast<PyListObject*>(out.ptr())->ob_item;
    py::ssize_t trues = 0;
    for (py::ssize_t i = 0; i < cells.size; ++i) {
        const unsigned mark = cells[i] != 0 ? 1U : 0U;
        trues += mark;
        items[i] = pick[mark];
    }
    Py_SET_REFCNT(when_true, Py_REFCNT(when_true) + trues);
    Py_SET_REFCNT(when_false, Py_REFCNT(when_false) + (cells.size - trues));
    return out;
}

}  // namespace

py::object mask_positions(py::object mask, bool wanted) {
    py::array cells = as_array(mask);
    if (readable_mask(cells)) return positions_of(cells, wanted);
    py::object chosen = wanted ? mask : import_attr("numpy", "invert")(mask);
    return import_attr("numpy", "where")(chosen)[py::int_(0)].attr("tolist")();
}

py::object mask_as_list(py::object mask) {
    py::array cells = as_array(mask);
    if (readable_mask(cells)) return values_of(cells, Py_True, Py_False);
    return mask.attr("tolist")();
}

py::object mask_as_int_list(py::object mask, py::object rows) {
    py::array cells = as_array(mask);
    if (readable_mask(cells) && equal(rows, py::int_(cells.shape(0)))) {
        py::int_ one(1), zero(0);
        return values_of(cells, one.ptr(), zero.ptr());
    }
    // One mark per row: a two-dimensional mask (a frame's cells) marks the rows
    // where any cell is marked.
    py::object row_marks = cells.ndim() > 1 ? cells.attr("any")(py::arg("axis") = 1) : py::object(cells);
    py::object values = import_attr("numpy", "zeros")(rows, py::arg("dtype") = builtin("int"));
    values[row_marks] = 1;
    return values.attr("tolist")();
}

namespace {

// Up to this many reference texts a cell is compared with each in turn; more
// go through a hash set.
constexpr size_t kFewTexts = 8;
// Width (in characters) up to which a string array's cells are compared whole.
constexpr size_t kNarrow = 16;

// A str's characters as stored: equal strs have the same kind, length and
// bytes, since a str is always stored in the narrowest kind that holds it.
struct StrChars {
    int kind;
    std::string_view bytes;
};

StrChars chars_of(PyObject* s) {
    const auto kind = static_cast<int>(PyUnicode_KIND(s));
    return {kind, {static_cast<const char*>(PyUnicode_DATA(s)), static_cast<size_t>(PyUnicode_GET_LENGTH(s) * kind)}};
}

size_t kind_slot(int kind) { return kind == PyUnicode_1BYTE_KIND ? 0 : kind == PyUnicode_2BYTE_KIND ? 1 : 2; }

// Membership of exact str cells among reference strs.
class StrRefs {
public:
    explicit StrRefs(const std::vector<py::object>& refs) {
        for (const auto& r : refs) few_.push_back(chars_of(r.ptr()));
        if (few_.size() > kFewTexts) {
            for (const auto& c : few_) sets_[kind_slot(c.kind)].insert(c.bytes);
            few_.clear();
            hashed_ = true;
        }
    }

    bool contains(const StrChars& c) const {
        if (hashed_) return sets_[kind_slot(c.kind)].count(c.bytes) != 0;
        for (const auto& r : few_)
            if (r.kind == c.kind && r.bytes == c.bytes) return true;
        return false;
    }

private:
    std::vector<StrChars> few_;
    std::unordered_set<std::string_view> sets_[3];
    bool hashed_ = false;
};

// Membership of the cells of a string array among reference texts.  A cell
// is its text padded with NULs to the array's width, as numpy compares them, so
// each reference is padded the same way and cells are compared byte for byte;
// a reference wider than the array matches no cell.
class Ucs4Refs {
public:
    Ucs4Refs(const std::vector<py::object>& refs, size_t width) : bytes_(width * 4) {
        for (const auto& r : refs) {
            PyObject* s = r.ptr();
            const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
            if (length > width) continue;
            std::u32string text(width, U'\0');
            for (size_t i = 0; i < length; ++i)
                text[i] = static_cast<char32_t>(PyUnicode_READ(PyUnicode_KIND(s), PyUnicode_DATA(s), i));
            texts_.push_back(std::move(text));
        }
        if (texts_.size() > kFewTexts)
            for (const auto& t : texts_) set_.insert(view(t.data()));
    }

    bool contains(const char32_t* cell) const {
        if (!set_.empty()) return set_.count(view(cell)) != 0;
        const size_t width = bytes_ / 4;
        if (width <= kNarrow) {
            // Narrow labels: every character compared, without a branch that a
            // random mix of labels would mispredict.
            bool found = false;
            for (const auto& t : texts_) {
                char32_t differ = 0;
                for (size_t i = 0; i < width; ++i) differ |= t[i] ^ cell[i];
                found |= differ == 0;
            }
            return found;
        }
        // Wider texts mostly differ early: a loop of our own ends there, sooner
        // than a call to memcmp.
        for (const auto& t : texts_) {
            size_t i = 0;
            while (i < width && t[i] == cell[i]) ++i;
            if (i == width) return true;
        }
        return false;
    }

private:
    std::string_view view(const char32_t* text) const { return {reinterpret_cast<const char*>(text), bytes_}; }

    size_t bytes_;
    std::vector<std::u32string> texts_;
    std::unordered_set<std::string_view> set_;
};

py::object mask_read_back(const py::array& mask, char output) {
    if (output == 'i') {
        py::int_ one(1), zero(0);
        return values_of(mask, one.ptr(), zero.ptr());
    }
    if (output == 'b') return values_of(mask, Py_True, Py_False);
    return positions_of(mask, true);
}

// Membership among a few numbers or through a hash set: exact for ints, by
// the double's == otherwise (NaN matches nothing; -0.0 matches 0.0).
template <class V>
class NumberRefs {
public:
    explicit NumberRefs(std::vector<V> refs) : few_(std::move(refs)) {
        if (few_.size() > kFewTexts) {
            set_.insert(few_.begin(), few_.end());
            few_.clear();
            hashed_ = true;
        }
    }

    bool contains(V v) const {
        if (hashed_) return set_.count(v) != 0;
        bool found = false;
        for (V r : few_) found |= r == v;  // without a branch a mix of labels would mispredict
        return found;
    }

    // marks[i] = (cells[i] is a reference) != inverted, for every cell.  A few
    // references are met one after the other over a contiguous array, in loops
    // the compiler turns into vector code.
    template <class T>
    void mark(const Strided<T>& cells, bool* marks, bool inverted) const {
        const py::ssize_t n = cells.size;
        if (hashed_ || cells.stride != static_cast<py::ssize_t>(sizeof(T))) {
            for (py::ssize_t i = 0; i < n; ++i) marks[i] = contains(static_cast<V>(cells[i])) != inverted;
            return;
        }
        if (few_.empty()) {
            std::fill(marks, marks + n, inverted);
            return;
        }
        const T* values = reinterpret_cast<const T*>(cells.base);
        if (few_.size() <= 2) return mark_few<2>(values, n, marks, inverted);
        if (few_.size() <= 4) return mark_few<4>(values, n, marks, inverted);
        mark_few<kFewTexts>(values, n, marks, inverted);
    }

private:
    // N references (the last repeated to fill them up), all compared with
    // every cell: a fixed count of comparisons without a branch.
    template <size_t N, class T>
    void mark_few(const T* values, py::ssize_t n, bool* marks, bool inverted) const {
        V refs[N];
        for (size_t j = 0; j < N; ++j) refs[j] = few_[std::min(j, few_.size() - 1)];
        for (py::ssize_t i = 0; i < n; ++i) {
            const V v = static_cast<V>(values[i]);
            bool found = false;
            for (size_t j = 0; j < N; ++j) found |= v == refs[j];
            marks[i] = found != inverted;
        }
    }

public:

private:
    std::vector<V> few_;
    std::unordered_set<V> set_;
    bool hashed_ = false;
};

bool integer_kind(const py::array& a) {
    const char kind = dtype_kind(a);
    return kind == 'i' || kind == 'b' || (kind == 'u' && a.itemsize() < 8);
}

// numpy's isin of a plain numeric target against numeric references: both
// integers (bools count as 0 and 1), compared exactly as its table of integers
// does; else both taken as float64, numpy's common type for such a comparison.
std::optional<py::array> numeric_membership(const py::array& cells_array, const py::array& refs, bool& ready,
                                            py::handle invert) {
    const char ref_kind = dtype_kind(refs);
    const bool ref_float = ref_kind == 'f' && (refs.itemsize() == 4 || refs.itemsize() == 8);
    if (!integer_kind(refs) && !ref_float) return std::nullopt;
    const bool exact = integer_kind(cells_array) && integer_kind(refs);
    const bool inverted = truth(invert);
    const py::ssize_t n = cells_array.shape(0);
    py::array_t<bool> mask(n);
    bool* marks = mask.mutable_data();
    ready = false;
    if (exact) {
        py::array as_int = refs.attr("astype")("int64");
        const auto* r = static_cast<const std::int64_t*>(as_int.data());
        const NumberRefs<std::int64_t> set(std::vector<std::int64_t>(r, r + as_int.size()));
        ready = visit_numeric(cells_array, [&](auto cells) {
            py::gil_scoped_release no_python;  // only the array's numbers are read
            set.mark(cells, marks, inverted);
        });
    } else {
        py::array as_double = refs.attr("astype")("float64");
        const auto* r = static_cast<const double*>(as_double.data());
        const NumberRefs<double> set(std::vector<double>(r, r + as_double.size()));
        ready = visit_numeric(cells_array, [&](auto cells) {
            using T = std::decay_t<decltype(cells[0])>;
            if constexpr (std::is_same_v<T, std::uint64_t>) {
                return;  // numpy's own rules for unsigned 64-bit numbers
            } else {
                py::gil_scoped_release no_python;
                set.mark(cells, marks, inverted);
            }
        });
        if (cells_array.itemsize() == 8 && dtype_kind(cells_array) == 'u') ready = false;
    }
    if (!ready) return std::nullopt;
    return py::array(std::move(mask));
}

}  // namespace

std::optional<py::object> reference_membership(py::object y, py::object values, py::object invert, char output) {
    if (!is_plain_1d(y)) return std::nullopt;
    py::array cells_array = py::reinterpret_borrow<py::array>(y);
    const char kind = dtype_kind(cells_array);
    if (kind == 'i' || kind == 'u' || kind == 'f' || kind == 'b') {
        py::array refs = as_array(values).attr("ravel")();
        bool ready = false;
        if (auto mask = numeric_membership(cells_array, refs, ready, invert)) return mask_read_back(*mask, output);
        return std::nullopt;
    }
    if (kind != 'O' && kind != 'U') return std::nullopt;

    // The reference values as numpy's isin takes them: one array, flattened; a
    // mix of texts and numbers becomes texts there, and NaN the text "nan".
    py::array refs = as_array(values).attr("ravel")();
    const char ref_kind = dtype_kind(refs);
    std::vector<py::object> texts;
    if (ref_kind == 'U') {
        for (py::handle t : refs.attr("tolist")()) {
            if (!PyUnicode_CheckExact(t.ptr())) return std::nullopt;
            texts.push_back(py::reinterpret_borrow<py::object>(t));
        }
    } else if (kind != 'O' || (ref_kind != 'f' && ref_kind != 'i' && ref_kind != 'u' && ref_kind != 'b')) {
        return std::nullopt;
    }  // else: numbers, which no str cell equals
    const bool inverted = truth(invert);

    const py::ssize_t n = cells_array.shape(0);
    py::array_t<bool> mask(n);
    bool* marks = mask.mutable_data();
    if (kind == 'O') {
        // No Python code runs in this pass (type tests and reads of str data
        // only), so the array's cells cannot change under it.
        // A target usually repeats a few label objects: the answer for a cell
        // object is remembered (no object can change or go in this pass).
        const StrRefs set(texts);
        const ObjectCells cells = view1d<PyObject*>(cells_array);
        constexpr size_t kSlots = 64;
        PyObject* seen[kSlots] = {};
        bool seen_mark[kSlots] = {};
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject* cell = cells[i];
            const size_t slot = (reinterpret_cast<std::uintptr_t>(cell) >> 4) % kSlots;
            if (seen[slot] == cell) {
                marks[i] = seen_mark[slot];
                continue;
            }
            if (!PyUnicode_CheckExact(cell)) return std::nullopt;  // its own __eq__ decides: numpy's road
            marks[i] = set.contains(chars_of(cell)) != inverted;
            seen[slot] = cell;
            seen_mark[slot] = marks[i];
        }
    } else {
        const Ucs4Refs set(texts, static_cast<size_t>(cells_array.itemsize() / 4));
        const Strided<char32_t> first = view1d<char32_t>(cells_array);
        py::gil_scoped_release no_python;  // only the array's characters are read
        for (py::ssize_t i = 0; i < n; ++i) marks[i] = set.contains(&first[i]) != inverted;
    }
    return mask_read_back(mask, output);
}

py::object as_row_index(py::object positions) {
    if (!PyList_CheckExact(positions.ptr())) return positions;
    PyObject* list = positions.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(list);
    py::array_t<py::ssize_t> index(n);
    py::ssize_t* out = index.mutable_data();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyLong_CheckExact(item)) return positions;
        const Py_ssize_t v = PyLong_AsSsize_t(item);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return positions;  // numpy gives the error for an index out of its range
        }
        out[i] = v;
    }
    return index;
}

}  // namespace splitkit
