// vexlo_libs.utils.arraykit: array utilities, column type inference, profiling.
//
// The cell loops live beside this file, split by theme (masks.cpp, whatis.cpp,
// columns.cpp, compress.cpp, fcplus.cpp, datasets.cpp).  Each function's
// signature sits next to its body, in a def_<name> (a class in its build_<name>);
// this file holds the module body and its small helpers, and its init calls
// those in source order.
#include "kit.hpp"
#include "vexlo/dates.hpp"
#include "vexlo/estimator.hpp"
#include "vexlo/threads.hpp"

namespace arraykit {

// Module-level globals, bound on the module first thing in the init below. Functions here look
// names up through it at call time, such as "logger", "traceback" or another module function, so
// they see whatever the module attribute holds when the call runs.
vexlo::ModuleGlobals global;

namespace kit {


double now() {
    const py::object seconds = global("time").attr("time")();
    const double value = PyFloat_AsDouble(seconds.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// Elapsed seconds as text. For example, a start of 10.0 read at 12.5 gives "2.5".
py::str seconds_since(double start) { return py::str(py::float_(now() - start)); }

// Indexes X with a list of the first min(rows, 50) positions. With 3 rows that list is [0, 1, 2];
// with 0 rows it is an empty list.
py::object head_rows(py::handle X) {
    const py::ssize_t rows = shape_at(X, 0);
    py::list positions;
    for (py::ssize_t i = 0; i < std::min<py::ssize_t>(rows, 50); ++i) positions.append(i);
    return X[positions];
}

}  // namespace kit
}  // namespace arraykit

namespace {

using namespace vexlo;
using arraykit::global;
using py::object;

// Only None is replaced. Falsy values such as 0, "" or an empty list are returned as given.
object setValueOrDefault(object variable, object def_value) { return variable.is_none() ? def_value : variable; }

void def_setValueOrDefault(py::module_& m) {
    def(m, "setValueOrDefault", {arg("variable"), arg("def_value")}, &setValueOrDefault);
}

// Never returns; every path ends in raise_object. The traceback text is added only when an
// exception object is given and the trace flag is truthy. The message is logged before the raise
// when the logger flag is truthy.
object QDN_raise_exception(object error_message, object exception_type, object exception_obj,
                           object exception_trace_flag, object logger_error_flag) {
    if (error_message.is_none()) error_message = py::str("Exception raised!\n");
    if (!exception_obj.is_none() && truth(exception_trace_flag)) {
        object trace_back = exception_obj.attr("__traceback__");
        // Positional: the `etype` keyword is gone from current interpreters.
        object lines = global("traceback").attr("format_exception")(py::type::handle_of(exception_obj),
                                                                     exception_obj, trace_back);
        // Joins the formatted lines onto the message, then appends "\nExiting ...".
        error_message = error_message + py::str("").attr("join")(lines) + py::str("\nExiting ...");
    }
    if (truth(logger_error_flag)) global("logger").attr("error")(error_message);
    // Any other type name, for example "KeyError", raises a plain Exception carrying the message.
    py::handle cls = PyExc_Exception;
    if (equal(exception_type, py::str("FileNotFoundError"))) cls = PyExc_FileNotFoundError;
    else if (equal(exception_type, py::str("ValueError"))) cls = PyExc_ValueError;
    else if (equal(exception_type, py::str("TypeError"))) cls = PyExc_TypeError;
    raise_object(cls(error_message));
}

void def_QDN_raise_exception(py::module_& m) {
    def(m, "QDN_raise_exception",
        {arg("error_message", py::none()), arg("exception_type", py::str("Exception")),
         arg("exception_obj", py::none()), arg("exception_trace_flag", py::bool_(false)),
         arg("logger_error_flag", py::bool_(true))},
        &QDN_raise_exception);
}

// Wraps the row as a one-row array. For example, [1, 2] becomes shape (1, 2), and row 0 of the
// transformed result is returned.
object transform_row(object transformer, object row) {
    if (py::len(row) == 0) return row;
    py::list one_row;
    one_row.append(row);
    object arr = import_attr("numpy", "array")(one_row);
    // Any zero-length axis returns the row unchanged. For example, [[]] gives shape (1, 1, 0).
    for (auto dim : arr.attr("shape"))
        if (equal(dim, py::int_(0))) return row;
    // Row 0 of an array, not column 0 of a frame, under any output setting of scikit-learn.
    return inner_transform("transform_row", transformer, arr)[py::int_(0)];
}

void def_transform_row(py::module_& m) {
    def(m, "transform_row", {arg("transformer"), arg("row")}, &transform_row);
}

// Drops only a second axis of length 1. Shape (5, 1) becomes (5,); shapes (5, 2) and (5,) are
// returned as they are.
object numpy_remove_second_dim(object X) {
    if (truth(compare(X.attr("ndim"), py::int_(1), Py_GT)) &&
        equal(X.attr("shape")[py::int_(1)], py::int_(1)))
        return X.attr("reshape")(-1);
    return X;
}

void def_numpy_remove_second_dim(py::module_& m) {
    def(m, "numpy_remove_second_dim", {arg("X")}, &numpy_remove_second_dim);
}

// Acts only when X[0] is an ndarray whose first axis has length 1; otherwise X comes back
// untouched. For example, X of shape (3, 1, 4) flattens to 12 values.
object numpy_flatten_column(object X, object remove_second_dim) {
    static py::handle ndarray = import_attr("numpy", "ndarray");
    object first = X[py::int_(0)];
    if (!py::isinstance(first, ndarray) || !equal(first.attr("shape")[py::int_(0)], py::int_(1))) return X;
    object flat;
    if (arraykit::kit::is_ndarray(X) && py::cast<int>(X.attr("ndim")) > 1) {
        // Joining the rows of an array along its first axis is its C-order
        // copy; a 1-D array of arrays has no rows of its own to join.
        flat = X.attr("flatten")();
    } else {
        flat = import_attr("numpy", "concatenate")(X).attr("ravel")();
    }
    // Called through the module global, so a replaced numpy_remove_second_dim attribute takes
    // effect here.
    if (truth(remove_second_dim)) flat = global("numpy_remove_second_dim")(flat);
    return flat;
}

void def_numpy_flatten_column(py::module_& m) {
    def(m, "numpy_flatten_column", {arg("X"), arg("remove_second_dim", py::bool_(true))}, &numpy_flatten_column);
    guard::declare(m, "numpy_flatten_column").reads({"numpy_remove_second_dim"});
}

// Returns True when pandas.to_datetime accepts the column. An error that is_ordinary accepts gives
// False; any other error propagates.
object numpy_is_column_datetime(object column) {
    try {
        to_datetime_quietly(import_attr("pandas", "to_datetime"), column);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::bool_(false);
    }
    return py::bool_(true);
}

void def_numpy_is_column_datetime(py::module_& m) {
    def(m, "numpy_is_column_datetime", {arg("column")}, &numpy_is_column_datetime);
}

// Returns the named pandas property of the converted column. A conversion that fails with an
// ordinary error gives False instead of a property value.
object monotonic(object column, const char* property) {
    try {
        return to_datetime_quietly(import_attr("pandas", "to_datetime"), column).attr(property);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::bool_(false);
    }
}

object numpy_is_column_monotonic_increasing(object column) { return monotonic(column, "is_monotonic_increasing"); }

void def_numpy_is_column_monotonic_increasing(py::module_& m) {
    def(m, "numpy_is_column_monotonic_increasing", {arg("column")}, &numpy_is_column_monotonic_increasing);
}
object numpy_is_column_monotonic_decreasing(object column) { return monotonic(column, "is_monotonic_decreasing"); }

void def_numpy_is_column_monotonic_decreasing(py::module_& m) {
    def(m, "numpy_is_column_monotonic_decreasing", {arg("column")}, &numpy_is_column_monotonic_decreasing);
}

// Converts float64 to float32 always, and any other dtype only when forced. For example, int64
// stays int64 unless force_flag is truthy.
object convert_float32(object X, object force_flag) {
    if (equal(X.attr("dtype"), py::str("float64")) || truth(force_flag)) return X.attr("astype")("float32");
    return X;
}

void def_convert_float32(py::module_& m) {
    def(m, "convert_float32", {arg("X"), arg("force_flag", py::bool_(false))}, &convert_float32);
}

}  // namespace

// Globals are bound before anything else, so functions defined afterwards can read module
// attributes at call time. Attributes are set before the functions and classes are defined. The
// def and build calls run in a fixed order, and seal runs last, after every name is defined.
PYBIND11_MODULE(arraykit, m) {
    using namespace arraykit::fn;
    arraykit::global.bind(m);

    m.attr("FC") = py::module_::import("vexlo_libs.utils.colchecks");
    m.attr("numbers") = import("numbers");
    m.attr("time") = import("time");
    m.attr("traceback") = import("traceback");
    m.attr("Counter") = import_attr("collections", "Counter");
    m.attr("np") = import("numpy");
    m.attr("pd") = import("pandas");
    m.attr("six") = import("six");
    m.attr("logging") = import("logging");
    m.attr("hashlib") = import("hashlib");
    // The module's shared reference list of missing markers: "?", "", "-" and numpy.nan.
    m.attr("global_missing_values_reference_list") =
        py::make_tuple(py::str("?"), py::str(""), py::str("-"), import_attr("numpy", "nan"));
    // Calling getLogger with no name gives the root logger, which QDN_raise_exception and
    // numpy_select_columns write to.
    m.attr("logger") = m.attr("logging").attr("getLogger")();

    def_numpy_select_columns(m);
    def_numpy_flatten_column(m);
    def_numpy_replace_values(m);
    def_numpy_permute_array(m);
    def_numpy_floatstr2float(m);
    def_setValueOrDefault(m);
    def_numpy_boolean2float(m);
    def_compress_string(m);
    def_compress_str_column(m);
    def_convert_float32(m);
    def_numpy_whatis(m);
    def_numpy_get_categories(m);
    def_numpy_remove_second_dim(m);
    def_isint(m);
    def_numpy_is_column_monotonic_increasing(m);
    def_numpy_is_column_monotonic_decreasing(m);
    def_numpy_isintstr(m);
    def_numpy_compute_missing_indicator(m);
    def_numpy_isin(m);
    def_indicator_mask(m);
    def_get_unique_values(m);
    def_isfloat(m);
    def_numpy_column_float2str(m);
    def_QDN_raise_exception(m);
    def_numpy_putmask(m);
    arraykit::build_fcplus(m);
    def_numpy_is_column_datetime(m);
    arraykit::build_datasets(m);
    def_get_constant_column_indices_missingvalues(m);
    def_transform_row(m);
    guard::seal(m);
}
