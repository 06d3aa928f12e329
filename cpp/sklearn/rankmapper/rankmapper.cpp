// vexlo_libs.sklearn.rankmapper: an OrdinalEncoder whose object columns are
// encoded through per-column code tables built once at fit time.
//
// The encoder overrides three members of scikit-learn's OrdinalEncoder: the
// constructor, `fit` and the per-column step `_transform`.  Everything else
// (`transform`, `fit_transform`, parameters, validation) is the library's.
#include "vexlo/arrays.hpp"
#include "vexlo/imports.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

namespace {

using namespace vexlo;

// The cells of a column as `for v in values` yields them: read straight from
// the buffer of a 1-D object array, through the iteration protocol otherwise
// (fixed-width text and numbers then come as numpy scalars, as in Python).
class Cells {
public:
    explicit Cells(py::handle values) {
        if (py::isinstance<py::array>(values)) {
            auto a = py::reinterpret_borrow<py::array>(values);
            if (a.ndim() == 1 && dtype_kind(a) == 'O') {
                direct_ = view1d<PyObject*>(a);
                owner_ = a;
                size_ = direct_.size;
                return;
            }
        }
        PyObject* items = PySequence_List(values.ptr());
        if (!items) throw py::error_already_set();
        owner_ = py::reinterpret_steal<py::object>(items);
        size_ = PyList_GET_SIZE(items);
    }
    py::ssize_t size() const { return size_; }
    // Borrowed; the array or the list keeps it alive.
    PyObject* operator[](py::ssize_t i) const {
        return direct_.base ? direct_[i] : PyList_GET_ITEM(owner_.ptr(), i);
    }

private:
    ObjectCells direct_;
    py::object owner_;
    py::ssize_t size_ = 0;
};

bool is_object_dtype(py::handle values) { return equal(values.attr("dtype"), builtin("object")); }

py::handle bool_dtype() { return import_attr("numpy", "bool_"); }

// Texts quote values as Python numbers, never as numpy 2 scalar reprs.
std::string unseen_labels_message(py::handle shown) {
    return "y contains previously unseen labels: " + str(python_value(shown));
}

// {value: position}, walking `uniques` in order: a later equal value wins.
py::dict position_table(py::handle uniques) {
    Cells cells(uniques);
    py::dict table;
    for (py::ssize_t k = 0; k < cells.size(); ++k) {
        py::object key = py::reinterpret_borrow<py::object>(cells[k]);
        if (PyDict_SetItem(table.ptr(), key.ptr(), py::int_(k).ptr()) < 0) throw py::error_already_set();
    }
    return table;
}

// ---------------------------------------------------------------- unknown values

// The distinct values of an object column missing from `uniques`, and the mask
// of the cells that are known; one membership test per cell.
std::pair<py::list, py::array> scan_object_unknowns(py::handle values, py::handle uniques) {
    py::object known = py::reinterpret_steal<py::object>(PySet_New(uniques.ptr()));
    if (!known) throw py::error_already_set();
    Cells cells(values);
    py::array mask = import_attr("numpy", "ones")(cells.size(), py::arg("dtype") = bool_dtype());
    Strided<bool> flags = view1d<bool>(mask);
    py::object unseen = py::reinterpret_steal<py::object>(PySet_New(nullptr));
    if (!unseen) throw py::error_already_set();
    for (py::ssize_t i = 0; i < cells.size(); ++i) {
        PyObject* v = cells[i];
        const py::object kept = hold(v);
        const int found = PySet_Contains(known.ptr(), v);
        if (found < 0) throw py::error_already_set();
        if (found == 0) {
            flags[i] = false;
            if (PySet_Add(unseen.ptr(), v) < 0) throw py::error_already_set();
        }
    }
    return {py::list(unseen), mask};
}

py::object original_encode_check_unknown(py::object values, py::object uniques, py::object return_mask) {
    if (is_object_dtype(values)) {
        auto [diff, valid_mask] = scan_object_unknowns(values, uniques);
        if (!truth(return_mask)) return diff;
        return py::make_tuple(diff, valid_mask);
    }
    static py::handle unique = import_attr("numpy", "unique");
    static py::handle setdiff1d = import_attr("numpy", "setdiff1d");
    py::object unique_values = unique(values);
    py::list diff(setdiff1d(unique_values, uniques, py::arg("assume_unique") = true));
    if (!truth(return_mask)) return diff;
    py::object valid_mask;
    if (diff.empty()) {
        valid_mask = import_attr("numpy", "ones")(py::len(values), py::arg("dtype") = bool_dtype());
    } else {
        // np.in1d of earlier numpy releases: isin, flattened.
        valid_mask = import_attr("numpy", "isin")(values, uniques).attr("ravel")();
    }
    return py::make_tuple(diff, valid_mask);
}

// ---------------------------------------------------------------- encoding

py::object original_encode_numpy(py::object values, py::object uniques, py::object encode,
                                 py::object check_unknown) {
    static py::handle unique = import_attr("numpy", "unique");
    if (uniques.is_none()) {
        if (truth(encode)) return py::tuple(unique(values, py::arg("return_inverse") = true));
        return unique(values);
    }
    if (!truth(encode)) return uniques;
    if (truth(check_unknown)) {
        py::object diff = original_encode_check_unknown(values, uniques, py::bool_(false));
        if (py::len(diff) != 0) raise(PyExc_ValueError, unseen_labels_message(diff));
    }
    py::object encoded = import_attr("numpy", "searchsorted")(uniques, values);
    return py::make_tuple(uniques, encoded);
}

// Looks every cell up in `table`; the codes come back as an int64 array when
// they all are exact ints (what np.array makes of them), else through np.array.
py::object lookup_codes(const Cells& cells, py::handle table) {
    const bool exact_dict = PyDict_CheckExact(table.ptr());
    const py::ssize_t n = cells.size();
    py::list codes(n);
    bool all_int = n > 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* v = cells[i];
        const py::object kept = hold(v);
        py::object code;
        if (exact_dict) {
            PyObject* found = PyDict_GetItemWithError(table.ptr(), v);
            if (!found) {
                if (PyErr_Occurred()) throw py::error_already_set();
                raise(PyExc_ValueError, unseen_labels_message(py::repr(python_value(v))));
            }
            code = py::reinterpret_borrow<py::object>(found);
        } else {
            PyObject* found = PyObject_GetItem(table.ptr(), v);
            if (!found) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                PyErr_Clear();
                raise(PyExc_ValueError, unseen_labels_message(py::repr(python_value(v))));
            }
            code = py::reinterpret_steal<py::object>(found);
        }
        all_int = all_int && PyLong_CheckExact(code.ptr());
        PyList_SET_ITEM(codes.ptr(), i, code.release().ptr());
    }
    static py::handle np_array = import_attr("numpy", "array");
    if (!all_int) return np_array(codes);
    py::array_t<std::int64_t> out(n);
    auto w = out.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i) {
        int overflow = 0;
        const long long c = PyLong_AsLongLongAndOverflow(PyList_GET_ITEM(codes.ptr(), i), &overflow);
        if (overflow) return np_array(codes);
        w(i) = c;
    }
    return out;
}

py::object fast_encode_python(py::object values, py::object uniques, py::object encode, py::object table) {
    if (uniques.is_none()) {
        py::object distinct = py::reinterpret_steal<py::object>(PySet_New(values.ptr()));
        if (!distinct) throw py::error_already_set();
        uniques = import_attr("numpy", "array")(builtin("sorted")(distinct),
                                                 py::arg("dtype") = values.attr("dtype"));
    }
    if (!truth(encode)) return uniques;
    if (!truth(table)) table = position_table(uniques);
    py::object encoded = lookup_codes(Cells(values), table);
    return py::make_tuple(uniques, encoded);
}

py::object fast_encode(py::object values, py::object uniques, py::object encode, py::object check_unknown,
                       py::object table) {
    if (is_object_dtype(values)) {
        try {
            return fast_encode_python(values, uniques, encode, table);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            raise(PyExc_TypeError, "argument must be a string or number");
        }
    }
    return original_encode_numpy(values, uniques, encode, check_unknown);
}

// ---------------------------------------------------------------- RankMapper

// Private scikit-learn members the encoder leans on; the tests pin them.
void check_n_features(py::handle self, py::handle X, bool reset) {
    static py::handle check = import_attr("sklearn.utils.validation", "_check_n_features");
    check(self, X, py::arg("reset") = reset);
}

void rank_mapper_defaults(py::object self) {
    // The library's fit and transform read these whatever handle_unknown says
    // (and for data with missing values); without them they fail with an
    // AttributeError instead of the library's own validation messages.
    self.attr("unknown_value") = py::none();
    self.attr("encoded_missing_value") = import_attr("numpy", "nan");
}

py::object rank_mapper_fit(py::object self, py::object X, py::object /*y*/) {
    check_n_features(self, X, true);
    import_attr("sklearn.preprocessing", "OrdinalEncoder").attr("fit")(self, X);
    py::dict tables;
    self.attr("ordinalEncodingTables_") = tables;
    py::object categories = self.attr("categories_");
    const py::ssize_t n = py::len(categories);
    for (py::ssize_t i = 0; i < n; ++i) tables[py::int_(i)] = position_table(categories[py::int_(i)]);
    return self;
}

// Clears an ordinary pending error and answers false; lets KeyboardInterrupt
// and the like unwind.
bool give_up() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// True when the fitted table suits the fast road: an exact dict of inert
// keys (so that an inert cell is looked up without running Python code), every
// key among the column's categories (so that a cell found in the table is one
// the unknown-value check accepts).
bool table_fits_fast_road(py::handle table, py::handle categories) {
    if (!PyDict_CheckExact(table.ptr()) || PyDict_GET_SIZE(table.ptr()) == 0) return false;
    PyObject* key = nullptr;
    PyObject* code = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(table.ptr(), &pos, &key, &code))
        if (!inert(key)) return false;
    PyObject* known = PySet_New(categories.ptr());
    if (!known) return give_up();
    py::object owner = py::reinterpret_steal<py::object>(known);
    pos = 0;
    while (PyDict_Next(table.ptr(), &pos, &key, &code)) {
        const py::object kept = hold(key);  // the categories may hold values with Python __eq__
        const int found = PySet_Contains(known, key);
        if (found < 0) return give_up();
        if (found == 0) return false;
    }
    return true;
}

// Codes already found for the string cells of one column, keyed by address:
// the array keeps every cell alive for the whole pass, so an address met again
// is the same string, whose code cannot have changed.  Most columns repeat a
// few category objects over and over; a probe here touches one small slot
// where a dictionary lookup reads the string, the index and the entry.
class CodesByAddress {
public:
    // The code remembered for `key`, or false.
    bool find(PyObject* key, std::int64_t& code) const {
        if (disabled_) return false;
        for (size_t i = slot(key);; i = (i + 1) & mask()) {
            if (slots_[i].key == key) {
                code = slots_[i].code;
                return true;
            }
            if (slots_[i].key == nullptr) return false;
        }
    }
    void remember(PyObject* key, std::int64_t code) {
        if (disabled_) return;
        if (2 * (used_ + 1) > slots_.size()) {
            // Mostly distinct objects (strings made one per cell): stop paying
            // for a memo that keeps missing.
            if (slots_.size() >= kMaxSlots) {
                disabled_ = true;
                return;
            }
            grow();
        }
        size_t i = slot(key);
        while (slots_[i].key != nullptr) i = (i + 1) & mask();
        slots_[i] = {key, code};
        ++used_;
    }

private:
    struct Slot {
        PyObject* key = nullptr;
        std::int64_t code = 0;
    };
    static constexpr size_t kMaxSlots = size_t{1} << 16;

    size_t mask() const { return slots_.size() - 1; }
    size_t slot(PyObject* key) const {
        // Fibonacci hashing of the address (its low bits are alignment).
        return static_cast<size_t>((reinterpret_cast<std::uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        --shift_;
        used_ = 0;
        for (const Slot& s : old)
            if (s.key) remember(s.key, s.code);
    }

    std::vector<Slot> slots_ = std::vector<Slot>(size_t{1} << 10);
    int shift_ = 64 - 10;
    size_t used_ = 0;
    bool disabled_ = false;
};

// An object column on the fast road: its cells, its table, where its codes go.
struct KnownColumn {
    ObjectCells cells;
    py::object table;
    Strided<std::int64_t> out;
    CodesByAddress memo = {};
    bool ok = true;
};

// The code of `v` in `table`; false (nothing pending) when the cell is not
// there or its code is no exact int.  `hold_cell` once Python code may run
// during the lookup: a value's own __eq__, or a key that such code put into
// the table, can drop the array's reference to `v` while it is compared.
bool code_of(PyObject* table, PyObject* v, bool hold_cell, std::int64_t& code) {
    const py::object kept = hold_cell ? hold(v) : py::object();
    PyObject* found = PyDict_GetItemWithError(table, v);
    if (!found) return PyErr_Occurred() ? give_up() : false;
    if (!PyLong_CheckExact(found)) return false;
    int overflow = 0;
    const long long c = PyLong_AsLongLongAndOverflow(found, &overflow);
    if (overflow) return false;
    code = c;
    return true;
}

// The fast road: one table lookup per cell, row by row over all the columns
// at once (the cells of a row sit together in a C-ordered array).  A column
// leaves the road at its first cell that the general road might answer
// otherwise (not in the table, a code that is no exact int, an error); the
// general road then encodes it from the start, raising what it should.
void encode_known_rows(std::vector<KnownColumn>& columns, py::ssize_t rows) {
    // The memos trust that no cell changes during the pass: true until a cell
    // whose comparison may run Python code (which could rewrite the arrays, or
    // put keys that run Python code into the tables).
    bool memos_valid = true;
    for (py::ssize_t r = 0; r < rows; ++r) {
        for (KnownColumn& c : columns) {
            if (!c.ok) continue;
            PyObject* v = c.cells[r];
            std::int64_t code = 0;
            if (!memos_valid || !c.memo.find(v, code)) {
                if (!inert(v)) memos_valid = false;
                if (!code_of(c.table.ptr(), v, !memos_valid, code)) {
                    c.ok = false;
                    continue;
                }
                if (memos_valid && PyUnicode_CheckExact(v)) c.memo.remember(v, code);
            }
            c.out[r] = code;
        }
    }
}

// ---------------------------------------------------------------- numeric columns

// A numeric column on the general road costs a sort of its distinct values, a
// set difference and a binary search per cell.  Its categories are few (they
// fit in cache), so a table keyed on each category's bits answers a cell in
// one probe; a missed probe is the unknown-value check.  The table is trusted
// only where it gives the general road's answer for every hit: categories
// sorted and distinct (searchsorted then lands on the equal one), compared in
// the type numpy promotes the pair to (float64 for two floats, int64 for two
// integer kinds short of uint64), -0.0 keyed as 0.0 (they are equal), NaN kept
// out (a NaN cell misses, and the general road decides).
enum class KeyKind { Float, Integer, Unsigned };

std::optional<KeyKind> key_kind(char kind, py::ssize_t itemsize) {
    if (kind == 'f' && (itemsize == 8 || itemsize == 4)) return KeyKind::Float;
    if (kind == 'b' || kind == 'i' || (kind == 'u' && itemsize < 8)) return KeyKind::Integer;
    if (kind == 'u' && itemsize == 8) return KeyKind::Unsigned;
    return std::nullopt;
}

// The promoted value's bits; false for NaN, which no table holds.
template <class T>
bool value_key(KeyKind kind, T v, std::uint64_t& key) {
    if (kind == KeyKind::Float) {
        double d = static_cast<double>(v);
        if (d != d) return false;
        if (d == 0.0) d = 0.0;
        std::memcpy(&key, &d, sizeof key);
    } else if (kind == KeyKind::Integer) {
        key = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
        key = static_cast<std::uint64_t>(v);
    }
    return true;
}

// The promoted value, for checking that the categories ascend.
template <class T>
long double ordered_value(T v) {
    return static_cast<long double>(v);
}

// Open addressing over a power-of-two array of slots, at most a quarter full:
// cells come in no order, so a probe that runs on past its first slot costs a
// mispredicted branch.
class CodesByValue {
public:
    explicit CodesByValue(size_t entries) {
        size_t size = 16;
        while (size < 4 * entries) size *= 2;
        slots_.assign(size, Slot{});
        mask_ = size - 1;
        for (shift_ = 64; size > 1; size /= 2) --shift_;
    }
    // Keeps the first code of a key (searchsorted's leftmost equal category).
    void insert(std::uint64_t key, std::int64_t code) {
        size_t i = slot(key);
        while (slots_[i].code >= 0) {
            if (slots_[i].key == key) return;
            i = (i + 1) & mask_;
        }
        slots_[i] = {key, code};
    }
    // The code of `key`, or -1.
    std::int64_t find(std::uint64_t key) const {
        for (size_t i = slot(key);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.code < 0 || s.key == key) return s.code;
        }
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::int64_t code = -1;
    };
    size_t slot(std::uint64_t key) const {
        // The bits of floats that differ between nearby values sit in the
        // middle; fold them down before the Fibonacci multiply.
        key ^= key >> 29;
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    int shift_ = 60;
};

// A numeric column on the fast road: its cells, its table, where its codes go.
struct NumericColumn;
using NumericEncoder = bool (*)(const NumericColumn&, py::ssize_t begin, py::ssize_t end);

struct NumericColumn {
    Strided<const char> cells;  // read as the type `encode` was made for
    Strided<std::int64_t> out;
    CodesByValue table;
    NumericEncoder encode = nullptr;
    bool ok = true;
};

template <class T, KeyKind kind>
bool encode_numeric_block(const NumericColumn& c, py::ssize_t begin, py::ssize_t end) {
    const Strided<T> cells{c.cells.base, c.cells.size, c.cells.stride};
    for (py::ssize_t r = begin; r < end; ++r) {
        std::uint64_t key = 0;
        if (!value_key(kind, cells[r], key)) return false;
        const std::int64_t code = c.table.find(key);
        if (code < 0) return false;
        c.out[r] = code;
    }
    return true;
}

template <class T>
NumericEncoder encoder_for(KeyKind kind) {
    if (kind == KeyKind::Float) return &encode_numeric_block<T, KeyKind::Float>;
    if (kind == KeyKind::Integer) return &encode_numeric_block<T, KeyKind::Integer>;
    return &encode_numeric_block<T, KeyKind::Unsigned>;
}

// The table of `categories` when they suit the numeric road for cells of
// `kind` (see above); nothing otherwise.
std::optional<CodesByValue> numeric_table(const py::array& categories, KeyKind kind) {
    std::optional<CodesByValue> table;
    visit_numeric(categories, [&](auto view) {
        CodesByValue built(static_cast<size_t>(view.size));
        long double previous = 0;
        bool seen_nan = false;
        for (py::ssize_t k = 0; k < view.size; ++k) {
            std::uint64_t key = 0;
            if (!value_key(kind, view[k], key)) {
                seen_nan = true;  // np.sort puts NaN last; the general road handles such cells
                continue;
            }
            const long double v = ordered_value(view[k]);
            if (seen_nan || (k > 0 && !(previous < v))) return;
            previous = v;
            built.insert(key, k);
        }
        table = std::move(built);
    });
    return table;
}

// The column taken on the numeric road, when it and its categories suit it.
std::optional<NumericColumn> numeric_column(py::handle Xi, py::handle cats, Strided<std::int64_t> out) {
    // A subclass may answer numpy's functions its own way: it takes the general
    // road, which calls them.
    if (!is_plain_1d(Xi) || !is_plain_1d(cats)) return std::nullopt;
    auto values = py::reinterpret_borrow<py::array>(Xi);
    auto categories = py::reinterpret_borrow<py::array>(cats);
    if (values.shape(0) != out.size) return std::nullopt;
    const auto kind = key_kind(dtype_kind(values), values.itemsize());
    const auto cats_kind = key_kind(dtype_kind(categories), categories.itemsize());
    if (!kind || kind != cats_kind) return std::nullopt;
    std::optional<CodesByValue> table = numeric_table(categories, *kind);
    if (!table) return std::nullopt;
    NumericEncoder encode = nullptr;
    visit_numeric(values, [&](auto view) { encode = encoder_for<std::remove_reference_t<decltype(view[0])>>(*kind); });
    if (!encode) return std::nullopt;
    return NumericColumn{read1d<char>(values), out, std::move(*table), encode};
}

// One probe per cell, in blocks of rows so that the lines of a C-ordered
// input read for one column are still in cache for the next.  A column leaves
// the road at its first miss; the general road then encodes it from the start.
void encode_numeric_rows(std::vector<NumericColumn>& columns, py::ssize_t rows) {
    if (columns.empty()) return;
    constexpr py::ssize_t kBlock = 2048;
    py::gil_scoped_release unlocked;
    for (py::ssize_t begin = 0; begin < rows; begin += kBlock) {
        const py::ssize_t end = std::min(rows, begin + kBlock);
        for (NumericColumn& c : columns)
            if (c.ok) c.ok = c.encode(c, begin, end);
    }
}

// The general road reads the fitted tables of every column, numeric ones
// included, and fails when they are not there; so does a column here, unless
// they are the exact dict fit leaves (or None).
bool tables_let_numeric_road(py::handle self, py::handle col) {
    PyObject* tables = PyObject_GetAttrString(self.ptr(), "ordinalEncodingTables_");
    if (!tables) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object owner = py::reinterpret_steal<py::object>(tables);
    if (tables == Py_None) return true;
    return PyDict_CheckExact(tables) && PyDict_GetItem(tables, col.ptr()) != nullptr;
}

// The table fitted for column `col` when the tables are the exact dict
// fit leaves; a null object otherwise (the general road then reads them).
py::object fitted_table(py::handle self, py::handle col) {
    PyObject* tables = PyObject_GetAttrString(self.ptr(), "ordinalEncodingTables_");
    if (!tables) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    py::object owner = py::reinterpret_steal<py::object>(tables);
    if (!PyDict_CheckExact(tables)) return py::object();
    return py::reinterpret_borrow<py::object>(PyDict_GetItem(tables, col.ptr()));
}

// Sorted search is right for a fixed-width text column only when its
// categories are text of that kind in ascending order, as learned ones are.
// Categories given to the constructor may be in any order (and come as objects
// for str data): such a column is looked up in its table, as an object column.
bool needs_table_lookup(py::handle Xi, py::handle cats) {
    if (!py::isinstance<py::array>(Xi) || !py::isinstance<py::array>(cats)) return false;
    const char kind = dtype_kind(py::reinterpret_borrow<py::array>(Xi));
    if (kind != 'U' && kind != 'S') return false;
    auto categories = py::reinterpret_borrow<py::array>(cats);
    const char cats_kind = dtype_kind(categories);
    if (cats_kind == 'O') return true;
    if (cats_kind != 'U' && cats_kind != 'S') return false;
    if (categories.ndim() != 1 || categories.shape(0) < 2) return false;
    py::object head = cats[py::slice(py::none(), py::int_(-1), py::none())];
    py::object tail = cats[py::slice(py::int_(1), py::none(), py::none())];
    return !truth(import_attr("numpy", "all")(compare(head, tail, Py_LE)));
}

// Unpacks `X_list, n_samples, n_features = result`, with the interpreter's errors.
std::vector<py::object> unpack_three(py::handle result) {
    std::vector<py::object> items;
    for (py::handle item : result) {
        if (items.size() == 3) raise(PyExc_ValueError, "too many values to unpack (expected 3)");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() != 3)
        raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(items.size()) + ")");
    return items;
}

// The general road for one column: the unknown-value check, the replacement
// of unknown cells by the first category (on a copy), then the encoder.
void encode_column(py::handle self, py::ssize_t i, py::object Xi, py::object cats, py::handle X_int,
                   py::handle X_mask) {
    py::int_ col(i);
    py::object whole_column = py::make_tuple(py::slice(py::none(), py::none(), py::none()), col);
    auto unknown = py::tuple(original_encode_check_unknown(Xi, cats, py::bool_(true)));
    py::object diff = unknown[0], valid_mask = unknown[1];
    if (!truth(import_attr("numpy", "all")(valid_mask))) {
        if (equal(self.attr("handle_unknown"), py::str("error"))) {
            raise(PyExc_ValueError, "Found unknown categories " + str(python_value(diff)) + " in column " +
                                        std::to_string(i) + " during transform");
        }
        X_mask[whole_column] = valid_mask;
        py::object cats_dtype = cats.attr("dtype");
        const std::string kind = str(cats_dtype.attr("kind"));
        if ((kind == "U" || kind == "S") && truth(compare(cats_dtype.attr("itemsize"), Xi.attr("itemsize"), Py_GT)))
            Xi = Xi.attr("astype")(cats_dtype);
        else
            Xi = Xi.attr("copy")();
        Xi[valid_mask.attr("__invert__")()] = cats[py::int_(0)];
    }
    py::object tables = self.attr("ordinalEncodingTables_");
    py::object table = tables.is_none() ? py::none() : py::object(tables[col]);
    py::object encoded = fast_encode(Xi, cats, py::bool_(true), py::bool_(false), table);
    X_int[whole_column] = py::tuple(encoded)[1];
}

py::object rank_mapper_transform(py::object self, py::object X, py::object /*handle_unknown*/,
                                 py::object /*force_all_finite*/, py::object /*ensure_all_finite*/,
                                 py::object /*warn_on_unknown*/, py::object /*ignore_category_indices*/) {
    if (py::hasattr(self, "n_features_in_")) check_n_features(self, X, false);
    auto checked = unpack_three(self.attr("_check_X")(X));
    py::object X_list = checked[0];
    py::object n_samples = checked[1], n_features = checked[2];
    py::object shape = py::make_tuple(n_samples, n_features);
    py::array X_int = import_attr("numpy", "zeros")(shape, py::arg("dtype") = builtin("int"));
    py::array X_mask = import_attr("numpy", "ones")(shape, py::arg("dtype") = bool_dtype());
    if (X_int.itemsize() != sizeof(std::int64_t)) raise(PyExc_TypeError, "numpy's default integer is not 64-bit");

    py::object categories = self.attr("categories_");
    const py::ssize_t fitted = py::len(categories);
    if (!equal(n_features, py::int_(fitted))) {
        raise(PyExc_ValueError,
              "The number of features in X is different to the number of features of the fitted data. "
              "The fitted data had " + std::to_string(fitted) + " features and the X has " + str(n_features) +
                  " features.");
    }

    // Every column that can take the fast road takes it first, all together;
    // then the columns, in order, that the fast road could not settle.
    Strided2D<std::int64_t> codes = view2d<std::int64_t>(X_int);
    const py::ssize_t n_cols = codes.cols;
    std::vector<py::object> columns(n_cols), column_categories(n_cols);
    std::vector<KnownColumn> known;
    std::vector<py::ssize_t> known_index(n_cols, -1);
    std::vector<NumericColumn> numeric_columns;
    std::vector<py::ssize_t> numeric_index(n_cols, -1);
    for (py::ssize_t i = 0; i < n_cols; ++i) {
        py::int_ col(i);
        columns[i] = X_list[col];
        column_categories[i] = categories[col];
        if (needs_table_lookup(columns[i], column_categories[i]))
            columns[i] = columns[i].attr("astype")(builtin("object"));
        if (tables_let_numeric_road(self, col)) {
            if (auto numeric = numeric_column(columns[i], column_categories[i], codes.column(i))) {
                numeric_index[i] = static_cast<py::ssize_t>(numeric_columns.size());
                numeric_columns.push_back(std::move(*numeric));
                continue;
            }
        }
        py::object table = fitted_table(self, col);
        if (!table || !py::isinstance<py::array>(columns[i])) continue;
        auto column = py::reinterpret_borrow<py::array>(columns[i]);
        if (column.ndim() != 1 || dtype_kind(column) != 'O' || column.shape(0) != codes.rows) continue;
        if (!table_fits_fast_road(table, column_categories[i])) continue;
        known_index[i] = static_cast<py::ssize_t>(known.size());
        known.push_back(KnownColumn{view1d<PyObject*>(column), table, codes.column(i)});
    }
    encode_known_rows(known, codes.rows);
    encode_numeric_rows(numeric_columns, codes.rows);
    for (py::ssize_t i = 0; i < n_cols; ++i) {
        if (known_index[i] >= 0 && known[known_index[i]].ok) continue;
        if (numeric_index[i] >= 0 && numeric_columns[numeric_index[i]].ok) continue;
        encode_column(self, i, columns[i], column_categories[i], X_int, X_mask);
    }
    return py::make_tuple(X_int, X_mask);
}

}  // namespace

PYBIND11_MODULE(rankmapper, m) {
    py::object OrdinalEncoder = from_import("sklearn.preprocessing", "OrdinalEncoder");
    m.attr("OrdinalEncoder") = OrdinalEncoder;
    m.attr("np") = import("numpy");

    def(m, "_original_encode_check_unknown", {arg("values"), arg("uniques"), arg("return_mask", py::bool_(false))},
        &original_encode_check_unknown);
    def(m, "_original_encode_numpy",
        {arg("values"), arg("uniques", py::none()), arg("encode", py::bool_(false)),
         arg("check_unknown", py::bool_(true))},
        &original_encode_numpy);
    def(m, "_fast_encode_python",
        {arg("values"), arg("uniques", py::none()), arg("encode", py::bool_(false)), arg("table", py::none())},
        &fast_encode_python);
    def(m, "_fast_encode",
        {arg("values"), arg("uniques", py::none()), arg("encode", py::bool_(false)),
         arg("check_unknown", py::bool_(true)), arg("table", py::none())},
        &fast_encode);

    ClassBuilder rm(m, "RankMapper", {OrdinalEncoder});
    // The encoder answers every handle_unknown but "error" by coding an unknown
    // cell as its column's first category, so the library's narrower option
    // list must not refuse those values before fit has begun.
    py::dict constraints(OrdinalEncoder.attr("_parameter_constraints"));
    constraints["handle_unknown"] = py::str("no_validation");
    rm.attr("_parameter_constraints", constraints);
    rm.init_storing({arg("self"), arg("categories", py::str("auto")),
                     arg("dtype", py::reinterpret_borrow<py::object>(import_attr("numpy", "float64"))),
                     arg("handle_unknown", py::str("error"))},
                    nullptr, &rank_mapper_defaults)
        .method("fit", {arg("self"), arg("X"), arg("y", py::none())}, &rank_mapper_fit)
        // The keyword-only three are what the pinned scikit-learn's transform
        // passes to its own _transform; like the two before them they are unused.
        .method("_transform",
                {arg("self"), arg("X"), arg("handle_unknown", py::str("error")), arg("force_all_finite", py::bool_(true)),
                 kwonly("ensure_all_finite", py::bool_(true)), kwonly("warn_on_unknown", py::bool_(false)),
                 kwonly("ignore_category_indices", py::none())},
                &rank_mapper_transform);
    rm.build();
}
