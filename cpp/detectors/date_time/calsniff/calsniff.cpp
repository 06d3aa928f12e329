// vexlo_libs.detectors.date_time.calsniff: finds the columns of an array that
// hold date strings.
//
// A column counts when the type inference calls it "char_str" and pandas
// converts the whole column.  Both tests read every cell, the inference through
// the column's distinct values.  When both are still the package's own
// (nothing rebound along their roads to pandas' to_datetime), a column whose
// texts all follow the layout pandas infers from the first (datecolumn.hpp),
// none of them a missing marker, with markers for all its missing cells, is
// known to pass both and they are not run; a column the date reader takes
// spares the conversion.
#include "vexlo/core.hpp"
#include "vexlo/guard.hpp"
#include "vexlo/imports.hpp"
#include "vexlo/datecolumn.hpp"

#include <cmath>

namespace {

using namespace vexlo;

ModuleGlobals global;

const char* const kDoc =
    "DateDatasetDetector class for detecting columns with date.\n"
    "\n"
    "    Args:\n"
    "        X (np.ndarray): Input array.\n"
    "        y (np.ndarray): Target array.\n"
    "        column_headers_list (list, optional): List with column names (strings).\n"
    "        missing_values_reference_list (list, optional): List with missing values.\n"
    "    ";

// Both tests, and what they reach in arraykit, colchecks and pandas, are as
// they were when the modules loaded (declared beside `detect` below).
bool own_roads() { return guard::intact(global.module(), "DateDatasetDetector.detect"); }

// Markers that can equal none of the column's date texts: numbers, None, and
// texts that are not themselves dates of the column's layout.
bool markers_miss_every_text(py::handle markers, const datecolumn::Layout& layout) {
    if (!PyList_CheckExact(markers.ptr()) && !PyTuple_CheckExact(markers.ptr())) return false;
    for (py::handle marker : markers) {
        PyObject* m = marker.ptr();
        if (m == Py_None || PyFloat_Check(m) || PyLong_CheckExact(m) || PyBool_Check(m)) continue;
        if (!PyUnicode_CheckExact(m)) return false;
        if (!PyUnicode_IS_COMPACT_ASCII(m)) continue;
        std::int64_t ns;
        if (datecolumn::parse_text(static_cast<const char*>(PyUnicode_DATA(m)), PyUnicode_GET_LENGTH(m), layout, ns))
            return false;
    }
    return true;
}

// A None or NaN marker takes every null cell (None and NaN alike), an empty
// text marker the empty cells.
bool has_null_marker(py::handle markers) {
    for (py::handle marker : markers) {
        PyObject* m = marker.ptr();
        if (m == Py_None || (PyFloat_Check(m) && std::isnan(PyFloat_AS_DOUBLE(m)))) return true;
    }
    return false;
}

bool has_empty_marker(py::handle markers) {
    for (py::handle marker : markers)
        if (PyUnicode_CheckExact(marker.ptr()) && PyUnicode_GET_LENGTH(marker.ptr()) == 0) return true;
    return false;
}

// A column of date texts of one layout, none of them a missing marker, is a
// column of texts that are neither integers nor floats: the type inference
// calls it "char_str", and pandas converts it.  Missing cells leave the word
// as it is when markers take them all (the inference then never sees them).
// Both answers are then known without running either, as long as both roads
// are the package's own.
bool is_single_layout_date_column(py::handle self, py::handle x_col) {
    static py::handle ndarray = import_attr("numpy", "ndarray");
    if (!py::type::handle_of(x_col).is(ndarray)) return false;
    py::array a = py::reinterpret_borrow<py::array>(x_col);
    if (a.ndim() == 2 && a.shape(1) == 1) a = a[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    if (a.ndim() != 1 || a.shape(0) == 0 || vexlo::dtype_kind(a) != 'O') return false;
    if (!own_roads()) return false;
    datecolumn::Counts ns;
    datecolumn::MissingCells missing;
    datecolumn::Layout layout;
    if (!datecolumn::read_texts(a, ns, &missing, &layout)) return false;
    py::object markers = self.attr("missing_values_reference_list");
    return markers_miss_every_text(markers, layout) && (!(missing.none || missing.nan) || has_null_marker(markers)) &&
           (!missing.empty || has_empty_marker(markers));
}

bool is_date_text_column(py::handle series) {
    if (own_roads() && str(series.attr("dtype")) == "object" &&
        datecolumn::is_date_text_column(series.attr("values")))
        return true;
    return truth(global("FCplus").attr("is_column_string_in_datetime_format")(series));
}

void init(py::object self, py::object X, py::object y, py::object column_headers_list,
          py::object missing_values_reference_list) {
    const bool one_dimensional = equal(X.attr("ndim"), py::int_(1));
    py::object num_columns = one_dimensional ? py::object(py::int_(1)) : py::object(X.attr("shape")[py::int_(1)]);
    py::object num_rows = X.attr("shape")[py::int_(0)];
    if (column_headers_list.is_none()) column_headers_list = builtin("list")(builtin("range")(num_columns));
    self.attr("X") = X;
    self.attr("y") = y;
    self.attr("column_headers_list") = column_headers_list;
    self.attr("missing_values_reference_list") =
        global("setValueOrDefault")(missing_values_reference_list, global("global_missing_values_reference_list"));
    self.attr("flag") = false;
    self.attr("date_columns_indices") = py::list();
    self.attr("num_columns") = num_columns;
    self.attr("num_rows") = num_rows;
}

py::object get_date_columns_indices(py::object self) { return self.attr("date_columns_indices"); }

py::object get_date_columns(py::object self) {
    py::object X = self.attr("X");
    py::object indices = self.attr("date_columns_indices");
    if (equal(X.attr("ndim"), py::int_(1))) return truth(indices) ? X : py::object(py::none());
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), indices)];
}

// Each detection starts afresh: a second call (or one after is_valid's trial
// run) lists every date column once, in the same list object.
py::object detect(py::object self) {
    py::object logging = global("logging");
    logging.attr("debug")("DateDatasetDetector: Starting detection of columns with date values");
    py::object held = self.attr("date_columns_indices");
    py::list found;
    if (PyList_Check(held.ptr())) {
        found = py::reinterpret_borrow<py::list>(held);
        if (PyList_SetSlice(found.ptr(), 0, PyList_GET_SIZE(found.ptr()), nullptr) != 0)
            throw py::error_already_set();
    } else {
        self.attr("date_columns_indices") = found;
    }
    self.attr("flag") = false;

    py::object X = self.attr("X");
    py::object num_columns = self.attr("num_columns");
    const bool single = equal(num_columns, py::int_(1));
    // The column count is the caller's attribute: any integer the interpreter
    // accepts, its own errors otherwise (a huge count runs into X's end).
    for (py::handle column : builtin("range")(builtin("int")(num_columns))) {
        const py::object j = py::reinterpret_borrow<py::object>(column);
        py::object x_col = single ? X : py::object(X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)]);
        if (is_single_layout_date_column(self, x_col)) {
            self.attr("flag") = true;
            found.append(j);
            continue;
        }
        py::object inferred = global("numpy_whatis")(x_col, self.attr("missing_values_reference_list"));
        py::object dtype_str = inferred[py::int_(1)];
        py::object dfc = global("pd").attr("DataFrame")(x_col);
        py::object series = dfc[py::int_(0)];
        if (!is_date_text_column(series)) continue;
        if (equal(dtype_str, py::str("char_str"))) {
            self.attr("flag") = true;
            found.append(j);
        }
    }
    logging.attr("debug")("DateDatasetDetector: Ending detection of columns with date values");
    return self.attr("flag");
}

}  // namespace

PYBIND11_MODULE(calsniff, m) {
    global.bind(m);
    m.attr("logging") = import("logging");
    py::object List = from_import("typing", "List");
    m.attr("List") = List;
    py::object np = py::module_::import("numpy");
    m.attr("np") = np;
    m.attr("pd") = py::module_::import("pandas");
    for (const char* name : {"setValueOrDefault", "global_missing_values_reference_list", "numpy_whatis", "FCplus"})
        m.attr(name) = from_import("vexlo_libs.utils.arraykit", name);
    py::object PetitSniff = from_import("vexlo_libs.detectors.petitsniff", "PetitSniff");
    m.attr("PetitSniff") = PetitSniff;

    py::object ndarray = np.attr("ndarray");
    ClassBuilder c(m, "DateDatasetDetector", {PetitSniff}, kDoc);
    c.init({arg("self"), arg("X"), arg("y"), arg("column_headers_list", py::none()),
            arg("missing_values_reference_list", py::none())},
           &init)
        .annotate("__init__", py::dict(py::arg("X") = ndarray, py::arg("y") = ndarray))
        .method("get_date_columns_indices", {arg("self")}, &get_date_columns_indices)
        .annotate("get_date_columns_indices", py::dict(py::arg("return") = List[builtin("int")]))
        .method("get_date_columns", {arg("self")}, &get_date_columns)
        .annotate("get_date_columns", py::dict(py::arg("return") = ndarray))
        .method("detect", {arg("self")}, &detect)
        .annotate("detect", py::dict(py::arg("return") = builtin("bool")));
    c.build();
    // The two tests of every column: the type inference, and pandas' conversion
    // through the date predicate.
    guard::declare(m, "DateDatasetDetector.detect")
        .reads({"numpy_whatis", "FCplus.is_column_string_in_datetime_format", "pd.DataFrame"});
    guard::seal(m);
}
