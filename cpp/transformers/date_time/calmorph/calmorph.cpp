// vexlo_libs.transformers.date_time.calmorph: DateTransformer, which finds the
// date columns of an array, expands them into date features and, when column
// headers are known, drops the new columns that come out constant.
//
// The new columns are told from the input's by their headers.  With the
// source columns deleted, the input's remaining columns are fewer than its
// column count, so what is kept and what is recorded follows the aggregated
// header list rather than the input's width.
#include "vexlo/arrays.hpp"
#include "vexlo/core.hpp"
#include "vexlo/declared.hpp"
#include "vexlo/estimator.hpp"
#include "vexlo/guard.hpp"
#include "vexlo/imports.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace vexlo;

ModuleGlobals global;

const char* const kDoc =
    "Detects date columns on an input array and adds new feature columns for each detected date column";

py::object all_if_none(py::object options) {
    if (!options.is_none()) return options;
    py::list all;
    all.append("all");
    return all;
}

void init(py::object self, py::object options, py::object delete_source_columns, py::object column_headers_list,
          py::object missing_values_reference_list, py::object activate_flag, py::object float32_processing_flag) {
    self.attr("float32_processing_flag") = float32_processing_flag;
    self.attr("missing_values_reference_list") = missing_values_reference_list.is_none()
                                                     ? global("global_missing_values_reference_list")
                                                     : missing_values_reference_list;
    self.attr("column_headers_list") = new_list_if_none(column_headers_list);
    self.attr("columns_added_flag") = false;
    self.attr("options") = all_if_none(options);
    self.attr("delete_source_columns") = delete_source_columns;
    self.attr("activate_flag") = activate_flag;
    self.attr("date_column_indices") = py::list();
    self.attr("new_column_headers_list") = py::list();
}

py::tuple aggregate(py::object self, py::object X) {
    py::object result = global("apply_date_aggregations")(
        py::arg("X") = X, py::arg("date_column_indices") = self.attr("date_column_indices"),
        py::arg("options") = self.attr("options"), py::arg("delete_source_columns") = self.attr("delete_source_columns"),
        py::arg("column_headers_list") = self.attr("column_headers_list"),
        py::arg("float32_processing_flag") = self.attr("float32_processing_flag"));
    return py::reinterpret_borrow<py::tuple>(builtin("tuple")(result));
}

bool deleting(py::handle self) { return truth(self.attr("delete_source_columns")); }

// Whether the aggregated header list names the input's columns only, so that
// no column was added or removed.  Without deletion the count tells; with it,
// the entries themselves must match.
bool unchanged(py::handle self, py::handle aggregated) {
    py::object headers = self.attr("column_headers_list");
    if (builtin("len")(aggregated).not_equal(builtin("len")(headers))) return false;
    return !deleting(self) || truth(compare(aggregated, headers, Py_EQ));
}

// How many of the input's columns stand first in the aggregated array: all of
// them, or those the aggregation did not delete.
py::ssize_t remaining_columns(py::handle self) {
    py::object headers = self.attr("column_headers_list");
    const py::ssize_t total = py::len(headers);
    if (!deleting(self)) return total;
    py::object dates = self.attr("date_column_indices");
    py::ssize_t removed = 0;
    for (py::ssize_t p = 0; p < total; ++p)
        if (contains(dates, py::int_(p))) ++removed;
    return total - removed;
}

// ---------------------------------------------------------------- the constant test

// The constant test reads each new column's distinct values once the cells
// matching a marker (arraykit's numpy_isin) are left out.  For new columns of
// plain numbers (all Python ints, or all floats without a NaN left), counting
// those values is a walk that stops at the second one, here over the array's
// memory after the very same marker test; anything else goes to the package's
// own constant test, and so does every call once that test (or what it
// reaches) is rebound (declared beside the class below).
constexpr const char* kConstantTestRoad = "DateTransformer.fit";

enum class Constancy { Constant, Varying, Unknown };

// Markers no number can match: texts of punctuation alone ("?", "", "-"),
// which equal no number and no number's text, and NaN, which matches NaN cells
// only.  With these the marker test needs no call.
bool only_text_and_nan_markers(py::handle markers, bool& nan_marker) {
    nan_marker = false;
    if (!PyList_CheckExact(markers.ptr()) && !PyTuple_CheckExact(markers.ptr())) return false;
    for (py::handle marker : markers) {
        PyObject* m = marker.ptr();
        if (PyFloat_Check(m) && std::isnan(PyFloat_AS_DOUBLE(m))) {
            nan_marker = true;
            continue;
        }
        if (!PyUnicode_CheckExact(m) || !PyUnicode_IS_COMPACT_ASCII(m)) return false;
        const char* text = static_cast<const char*>(PyUnicode_DATA(m));
        for (py::ssize_t i = 0; i < PyUnicode_GET_LENGTH(m); ++i)
            if (!std::ispunct(static_cast<unsigned char>(text[i])) && text[i] != ' ') return false;
    }
    return true;
}

// One column, `left_out` marking the cells that match a marker (or none);
// `nan_left_out` when a NaN marker takes the NaN cells without a mask.
Constancy constancy(const vexlo::ObjectCells& cells, const vexlo::Strided<const bool>* left_out,
                    bool nan_left_out) {
    enum { None, Ints, Floats } kind = None;
    std::int64_t first_int = 0;
    double first_float = 0;
    bool seen = false;
    for (py::ssize_t i = 0; i < cells.size; ++i) {
        if (left_out && (*left_out)[i]) continue;
        PyObject* c = cells[i];
        if (PyLong_CheckExact(c)) {
            if (kind == Floats) return Constancy::Unknown;
            kind = Ints;
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(c, &overflow);
            if (overflow) return Constancy::Unknown;
            if (!seen) { first_int = v; seen = true; } else if (v != first_int) return Constancy::Varying;
        } else if (PyFloat_CheckExact(c)) {
            if (kind == Ints) return Constancy::Unknown;
            kind = Floats;
            const double v = PyFloat_AS_DOUBLE(c);
            if (std::isnan(v)) {
                if (nan_left_out) continue;
                return Constancy::Unknown;
            }
            if (!seen) { first_float = v; seen = true; } else if (v != first_float) return Constancy::Varying;
        } else {
            return Constancy::Unknown;
        }
    }
    return seen ? Constancy::Constant : Constancy::Varying;  // no value left: not constant
}

// Positions, within `new_positions`, of the new columns that are not constant,
// or a null object when the package's own test must answer.
py::object walk_new_columns(py::object Y, const py::list& new_positions, py::handle markers) {
    static py::handle ndarray = import_attr("numpy", "ndarray");
    if (!py::type::handle_of(Y).is(ndarray) || !guard::intact(global.module(), kConstantTestRoad))
        return py::object();
    py::object isin = py::module_::import("vexlo_libs.utils.arraykit").attr("numpy_isin");
    py::array a = py::reinterpret_borrow<py::array>(Y);
    if (!vexlo::is_plain(a, 2) || vexlo::dtype_kind(a) != 'O' || py::len(new_positions) < 2) return py::object();
    bool nan_marker = false;
    const bool by_walk = only_text_and_nan_markers(markers, nan_marker);
    const bool exclude = !by_walk && !markers.is_none() && truth(markers);
    py::list varying;
    py::ssize_t p = 0;
    for (py::handle position : new_positions) {
        py::array column = vexlo::column_of(Y, position);
        py::array mask;
        if (exclude) {
            mask = py::array::ensure(isin(column, markers));
            if (!mask || vexlo::dtype_kind(mask) != 'b' || mask.ndim() != 1 || mask.shape(0) != column.shape(0))
                return py::object();
        }
        std::optional<vexlo::Strided<const bool>> marked;
        if (exclude) marked = vexlo::read1d<bool>(mask);
        const Constancy c =
            constancy(vexlo::read1d<PyObject*>(column), marked ? &*marked : nullptr, by_walk && nan_marker);
        if (c == Constancy::Unknown) return py::object();
        if (c == Constancy::Varying) varying.append(py::int_(p));
        ++p;
    }
    return varying;
}

py::object varying_new_columns(py::object Y, const py::list& new_positions, py::handle markers) {
    if (py::object walked = walk_new_columns(Y, new_positions, markers)) return walked;
    py::object new_columns = vexlo::column_of(Y, new_positions);
    return global("get_constant_column_indices_missingvalues")(
        py::arg("X") = new_columns, py::arg("missing_values_reference_list") = markers, py::arg("reverse_flag") = true);
}

void check_header_count(py::handle self, py::handle num_columns) {
    py::object headers = self.attr("column_headers_list");
    if (!truth(headers)) return;
    py::object count = builtin("len")(headers);
    if (count.equal(num_columns)) return;
    raise(PyExc_ValueError, "column_headers_list holds " + str(count) + " headers but X has " + str(num_columns) +
                                " columns.");
}

py::object fit(py::object self, py::object X, py::object y, py::object column_headers_list,
               py::object missing_values_reference_list) {
    refuse_data_frame(self, X, "fit");
    py::handle list = builtin("list");
    check_declared_argument(column_headers_list, list, "fit", "column_headers_list");
    check_declared_argument(missing_values_reference_list, list, "fit", "missing_values_reference_list");
    if (!column_headers_list.is_none()) self.attr("column_headers_list") = column_headers_list;
    if (!missing_values_reference_list.is_none()) self.attr("missing_values_reference_list") = missing_values_reference_list;
    py::object shape = X.attr("shape");
    self.attr("num_rows") = shape[py::int_(0)];
    self.attr("num_columns") = shape[py::int_(1)];
    if (!truth(self.attr("activate_flag"))) return self;
    check_header_count(self, self.attr("num_columns"));

    py::object markers = self.attr("missing_values_reference_list");
    py::object detector = global("DateDatasetDetector")(X, y, py::arg("missing_values_reference_list") = markers);
    detector.attr("detect")();
    self.attr("date_column_indices") = detector.attr("get_date_columns_indices")();

    py::tuple aggregated = aggregate(self, X);
    py::object Y = aggregated[0], L = aggregated[1];
    if (unchanged(self, L)) return self;

    py::object headers = self.attr("column_headers_list");
    py::list new_positions;
    py::ssize_t position = 0;
    for (py::handle header : L) {
        if (!contains(headers, header)) new_positions.append(py::int_(position));
        ++position;
    }
    py::object varying = varying_new_columns(Y, new_positions, markers);

    py::list kept;
    const py::ssize_t remaining = remaining_columns(self);
    for (py::ssize_t p = 0; p < remaining; ++p) kept.append(py::int_(p));
    for (py::handle p : varying) kept.append(new_positions[p]);
    self.attr("column_selector") = global("ColumnSelector")(py::arg("columns_indices_list") = kept);
    return self;
}

// The kept columns of Y and their headers, through the selector built at fit.
// The selector reads an empty list as "select nothing" and hands back every
// column; here it means that nothing is kept (every input column was a date
// column, deleted, and every new one came out constant).
std::pair<py::object, py::object> select_kept(py::handle self, py::object Y, py::handle L) {
    py::object selector = self.attr("column_selector");
    py::object kept = selector.attr("columns_indices_list");
    if (PyList_CheckExact(kept.ptr()) && py::len(kept) == 0) return {column_of(Y, kept), py::list()};
    Y = selector.attr("fit_transform")(Y);
    // Plain Python headers, as the caller gave them, not numpy's text scalars.
    py::object row = global("transform_row")(selector, L);
    return {Y, has_attr(row, "tolist") ? row.attr("tolist")() : builtin("list")(row)};
}

py::object transform(py::object self, py::object X) {
    refuse_data_frame(self, X, "transform");
    py::object ndim = X.attr("ndim");
    check_assert(equal(ndim, py::int_(2)),
                 ("X should be 2 dimentional but given: " + str(ndim) + " dimentions.").c_str());
    if (!truth(self.attr("activate_flag"))) return X;

    py::tuple aggregated = aggregate(self, X);
    py::object Y = aggregated[0], L = aggregated[1];
    py::object headers = self.attr("column_headers_list");
    if (unchanged(self, L)) {
        self.attr("new_column_headers_list") = headers;
        self.attr("columns_added_flag") = false;
        return Y;
    }
    py::object selected;
    std::tie(Y, selected) = select_kept(self, Y, L);
    const py::ssize_t count = py::len(selected);
    if (!unchanged(self, selected)) {
        self.attr("new_column_headers_list") = selected;
        self.attr("columns_added_flag") = py::bool_(count > remaining_columns(self));
    } else {
        self.attr("new_column_headers_list") = headers;
        self.attr("columns_added_flag") = false;
    }
    return Y;
}

}  // namespace

PYBIND11_MODULE(calmorph, m) {
    global.bind(m);
    py::object np = py::module_::import("numpy");
    m.attr("np") = np;
    py::object BaseEstimator = from_import("sklearn.base", "BaseEstimator");
    py::object TransformerMixin = from_import("sklearn.base", "TransformerMixin");
    m.attr("BaseEstimator") = BaseEstimator;
    m.attr("TransformerMixin") = TransformerMixin;
    m.attr("DateDatasetDetector") = from_import("vexlo_libs.detectors.date_time.calsniff", "DateDatasetDetector");
    m.attr("apply_date_aggregations") =
        from_import("vexlo_libs.transformers.date_time.calkit", "apply_date_aggregations");
    m.attr("ColumnSelector") = from_import("vexlo_libs.transformers.exportable", "ColumnSelector");
    for (const char* name :
         {"global_missing_values_reference_list", "get_constant_column_indices_missingvalues", "transform_row"})
        m.attr(name) = from_import("vexlo_libs.utils.arraykit", name);

    py::object ndarray = np.attr("ndarray");
    py::object list = py::reinterpret_borrow<py::object>(builtin("list"));
    ClassBuilder c(m, "DateTransformer", {BaseEstimator, TransformerMixin}, kDoc);
    c.init({arg("self"), arg("options", py::none()), arg("delete_source_columns", py::bool_(false)),
            arg("column_headers_list", py::none()), arg("missing_values_reference_list", py::none()),
            arg("activate_flag", py::bool_(true)), arg("float32_processing_flag", py::bool_(true))},
           &init)
        .method("fit",
                {arg("self"), arg("X"), arg("y", py::none()), arg("column_headers_list", py::none()),
                 arg("missing_values_reference_list", py::none())},
                &fit)
        .annotate("fit", py::dict(py::arg("X") = ndarray, py::arg("y") = ndarray, py::arg("column_headers_list") = list,
                                  py::arg("missing_values_reference_list") = list,
                                  py::arg("return") = py::str("DateTransformer")))
        .method("transform", {arg("self"), arg("X")}, &transform)
        .annotate("transform", py::dict(py::arg("X") = ndarray, py::arg("return") = ndarray));
    add_transformer_tags(c);
    add_fitted_state(c, {"num_columns"});
    c.build();
    // arraykit's constant test reaches get_unique_values through arraykit's
    // namespace, and the walk calls arraykit's numpy_isin the same way.
    guard::declare(m, kConstantTestRoad)
        .reads({"get_constant_column_indices_missingvalues"})
        .reads("vexlo_libs.utils.arraykit", {"get_unique_values", "numpy_isin"});
    guard::seal(m);
}
