// Cell kernels shared by the arraykit source files (masks, distinct values,
// type inference, conversions, compression).
#pragma once

#include "arraykit.hpp"
#include "vexlo/arrays.hpp"
#include "vexlo/guard.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A loop over contiguous values built for the wider instruction sets too, the
// machine's best picked at load: the compiler makes vector loops of them.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define ARRAYKIT_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "sse4.2", "default")))
#else
#define ARRAYKIT_VECTOR_CLONES
#endif

namespace arraykit::kit {

using namespace vexlo;
using Index = py::ssize_t;

// ---------------------------------------------------------------- module

// The module's fast roads stand in for their slow roads only while those are
// untouched: each function with a fast road declares beside its definition
// what its slow road reads, and asks here before taking the fast one.
inline bool road_intact(const char* road) { return guard::intact(global.module(), road); }

// ---------------------------------------------------------------- arrays

// is_ndarray and is_plain_1d come from the support layer (vexlo/arrays.hpp).
// A new 1-D bool array of n entries (all false).
py::array_t<bool> bool_array(py::ssize_t n);
// `X[list(range(limit))]` with limit = min(X.shape[0], 50): the rows a trace shows.
py::object head_rows(py::handle X);
// The module's time.time(), and the seconds since `start` as the interpreter's float text.
double now();
py::str seconds_since(double start);

// ---------------------------------------------------------------- masks

// pd.isnull of one cell, with the common cell types answered without pandas.
bool cell_is_null(PyObject* cell);
// pandas' isnull of a whole array (element-wise; any shape).
py::array null_mask(py::handle values);
// `v in reference_set` for every element of `l` (numpy's vectorize with a bool
// output); `reference_set` is a set or None.
py::array member_mask(py::handle reference_set, py::handle l);
// numpy_isin; `trace` prints the flat column's head and the non-null reference set.
py::array isin(py::handle X, py::handle values_reference_list, bool trace = false);
// The test numpy_isin makes of a cell of an object column, prepared once for
// a list of reference values (raising what numpy_isin raises for the list).
class Members;
class CellMatch {
public:
    explicit CellMatch(py::handle values_reference_list);
    // The caller holds `cell`, unless both it and the references are inert.
    bool operator()(PyObject* cell) const;
    // Every reference is inert: testing an inert cell runs no Python code.
    bool inert() const;
    bool nulls() const { return nulls_; }            // a null is listed: null cells match
    const py::object& set() const { return set_; }   // the other references (null object when none)

private:
    bool nulls_ = false;
    py::object set_;
    std::shared_ptr<const Members> members_;
};

// ---------------------------------------------------------------- distinct values

// Cells grouped by value: the group of each cell (when asked for), and per
// group its first cell and its number of cells, groups in order of first
// occurrence.
struct Groups {
    std::vector<std::int32_t> group_of;
    std::vector<Index> first;
    std::vector<Index> count;
};

// The cells of a 1-D object column grouped by exact type and value: texts
// (exact str) by their code points, ints by value, floats by their bits,
// booleans, None.  All cells of a group answer every test alike, so a test
// made once per group holds for each of its cells.
struct CellGroups : Groups {
    enum Kind : std::uint8_t { Text, Int, BigInt, Float, Bool, None };
    std::vector<py::object> rep;  // per group: its first cell
    std::vector<Kind> kind;
    std::uint64_t fingerprint = 0;  // of the cell pointers, to tell a column changed since
    bool null(Index group) const;   // None or a NaN float
};
// Nothing when a cell is of another kind.
std::optional<CellGroups> group_cells(ObjectCells cells);
std::uint64_t cells_fingerprint(ObjectCells cells);
// The groups of `subset` in numpy's sorted order, when numpy's unique is
// certain to keep exactly them: all texts, or all numbers no two of which are
// equal (1, 1.0 and True, or both float zeros, leave numpy's choice open).
std::optional<std::vector<Index>> sorted_if_certain(const CellGroups& g, std::vector<Index> subset);
// Replays numpy's sort of the cells whose groups are listed, in order: true,
// with numpy's error set, when a comparison fails.
bool sort_fails(const CellGroups& g, std::vector<std::int32_t> groups_of_cells);

// What numpy's unique(values, return_index, return_inverse, return_counts)
// returns, computed by hashing where the result is certain to be the same.
py::object unique(py::handle values, bool return_index, bool return_inverse, bool return_counts);
// unique(values) with or without counts for a plain 1-D float64 or float32
// array; `own` when the array is the caller's own, which may then be sorted in
// place (otherwise a copy is, where a sort is needed).
py::object unique_of_floats(const py::array& values, bool return_counts, bool own);
// unique(values[~missing], return_counts=True) for a plain 1-D float64 array;
// the kept values are copied only where numpy's sort of them is needed.
py::object unique_of_kept_floats(const py::array& values, const bool* missing);
// The same for a plain 1-D object column already grouped.
py::object unique_grouped(const py::array& values, const CellGroups& g, bool return_index, bool return_inverse,
                          bool return_counts);
// unique of values.astype(str) for a 1-D object array, without building the
// whole text array; nullopt when a cell is of a kind whose text form is only
// numpy's to decide (the caller then converts for real).
std::optional<py::object> unique_of_texts(const py::array& values, bool return_index, bool return_inverse,
                                          bool return_counts);
// The same over the cells of the groups in `subset` (ascending), the column
// grouped as `g`; cell positions (return_index, return_inverse) only when
// `subset` holds every group.
py::object unique_of_texts(py::handle values, const CellGroups& g, const std::vector<Index>& subset,
                           bool return_index, bool return_inverse, bool return_counts);

// ---------------------------------------------------------------- texts

// The text numpy's astype(str) gives an object cell, and the width that cell
// asks of the text dtype; false for cells whose text only numpy can decide.
bool text_form(PyObject* cell, py::object& text, py::ssize_t& width);

// Two texts (str objects) of the same code points.
inline bool text_equal(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// `isint(value)` / `isfloat(value)` of the module, for any value.
bool isint_value(PyObject* value);
bool isfloat_value(PyObject* value);
// `text.isalnum()` for a str.
bool is_alnum(PyObject* text);
// `"".join(text.split())` for a str (new reference).
py::object without_whitespace(PyObject* text);
// MD5 digest of `data` as the 128-bit integer its hexadecimal digits spell.
py::object md5_integer(const char* data, size_t size);
void md5_digest(const unsigned char* data, size_t size, unsigned char out[16]);
py::object integer_from_digest(const unsigned char digest[16]);

}  // namespace arraykit::kit

// ---------------------------------------------------------------- module functions
// Each defines one module function, its signature beside its body; the init
// calls them in source order.
namespace arraykit::fn {

using py::object;
using kit::Index;

// columns.cpp
void def_numpy_select_columns(py::module_& m);
void def_numpy_replace_values(py::module_& m);
void def_numpy_permute_array(py::module_& m);
void def_numpy_floatstr2float(py::module_& m);
void def_numpy_boolean2float(py::module_& m);
void def_numpy_get_categories(py::module_& m);

// compress.cpp
void def_compress_string(py::module_& m);
void def_compress_str_column(py::module_& m);

// whatis.cpp
void def_numpy_whatis(py::module_& m);
void def_isint(py::module_& m);
void def_numpy_isintstr(py::module_& m);
void def_isfloat(py::module_& m);

// masks.cpp
void def_numpy_compute_missing_indicator(py::module_& m);
void def_numpy_isin(py::module_& m);
void def_indicator_mask(py::module_& m);
void def_get_unique_values(py::module_& m);
void def_numpy_column_float2str(py::module_& m);
void def_numpy_putmask(py::module_& m);
void def_get_constant_column_indices_missingvalues(py::module_& m);

}  // namespace arraykit::fn
