// vexlo_libs.utils.arraykit: array utilities, column type inference, profiling.
//
// The cell loops live beside this file, split by theme (masks.cpp, whatis.cpp,
// columns.cpp, compress.cpp); this file holds the module body and its small
// helpers, and creates every function and class in source order.
#include "kit.hpp"
#include "vexlo/dates.hpp"

#include <unordered_map>

namespace arraykit::kit {

namespace {
py::handle g_module;
std::unordered_map<std::string, PyObject*>& own_functions() {
    static auto* own = new std::unordered_map<std::string, PyObject*>();
    return *own;
}
}  // namespace

void set_module(py::module_ m) { g_module = m.release(); }

py::object global(const char* name) { return g_module.attr(name); }

void remember_own(const char* name, py::handle fn) { own_functions()[name] = fn.inc_ref().ptr(); }

bool is_own(const char* name) {
    auto it = own_functions().find(name);
    if (it == own_functions().end()) return false;
    PyObject* current = PyObject_GetAttrString(g_module.ptr(), name);
    if (!current) throw py::error_already_set();
    Py_DECREF(current);
    return current == it->second;
}

double now() { return py::cast<double>(global("time").attr("time")()); }

py::str seconds_since(double start) { return py::str(py::float_(now() - start)); }

py::object head_rows(py::handle X) {
    const py::ssize_t rows = py::cast<py::ssize_t>(X.attr("shape")[py::int_(0)]);
    py::list positions;
    for (py::ssize_t i = 0; i < std::min<py::ssize_t>(rows, 50); ++i) positions.append(i);
    return X[positions];
}

}  // namespace arraykit::kit

namespace {

using namespace vexlo;
using arraykit::kit::global;
using py::object;

object setValueOrDefault(object variable, object def_value) { return variable.is_none() ? def_value : variable; }

object QDN_raise_exception(object error_message, object exception_type, object exception_obj,
                           object exception_trace_flag, object logger_error_flag) {
    if (error_message.is_none()) error_message = py::str("Exception raised!\n");
    if (!exception_obj.is_none() && truth(exception_trace_flag)) {
        object trace_back = exception_obj.attr("__traceback__");
        // Positional: the `etype` keyword is gone from current interpreters.
        object lines = global("traceback").attr("format_exception")(py::type::handle_of(exception_obj),
                                                                     exception_obj, trace_back);
        error_message = error_message + py::str("").attr("join")(lines) + py::str("\nExiting ...");
    }
    if (truth(logger_error_flag)) global("logger").attr("error")(error_message);
    py::handle cls = PyExc_Exception;
    if (equal(exception_type, py::str("FileNotFoundError"))) cls = PyExc_FileNotFoundError;
    else if (equal(exception_type, py::str("ValueError"))) cls = PyExc_ValueError;
    else if (equal(exception_type, py::str("TypeError"))) cls = PyExc_TypeError;
    raise_object(cls(error_message));
}

object transform_row(object transformer, object row) {
    if (py::len(row) == 0) return row;
    py::list one_row;
    one_row.append(row);
    object arr = import_attr("numpy", "array")(one_row);
    for (auto dim : arr.attr("shape"))
        if (equal(dim, py::int_(0))) return row;
    return transformer.attr("transform")(arr)[py::int_(0)];
}

object numpy_remove_second_dim(object X) {
    if (truth(compare(X.attr("ndim"), py::int_(1), Py_GT)) &&
        equal(X.attr("shape")[py::int_(1)], py::int_(1)))
        return X.attr("reshape")(-1);
    return X;
}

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
    if (truth(remove_second_dim)) flat = global("numpy_remove_second_dim")(flat);
    return flat;
}

object numpy_is_column_datetime(object column) {
    try {
        to_datetime_quietly(import_attr("pandas", "to_datetime"), column);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::bool_(false);
    }
    return py::bool_(true);
}

object monotonic(object column, const char* property) {
    try {
        return to_datetime_quietly(import_attr("pandas", "to_datetime"), column).attr(property);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::bool_(false);
    }
}

object numpy_is_column_monotonic_increasing(object column) { return monotonic(column, "is_monotonic_increasing"); }
object numpy_is_column_monotonic_decreasing(object column) { return monotonic(column, "is_monotonic_decreasing"); }

object convert_float32(object X, object force_flag) {
    if (equal(X.attr("dtype"), py::str("float64")) || truth(force_flag)) return X.attr("astype")("float32");
    return X;
}

}  // namespace

PYBIND11_MODULE(arraykit, m) {
    namespace fn = arraykit::fn;
    using arraykit::kit::define;
    arraykit::kit::set_module(m);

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
    m.attr("global_missing_values_reference_list") =
        py::make_tuple(py::str("?"), py::str(""), py::str("-"), import_attr("numpy", "nan"));
    m.attr("logger") = m.attr("logging").attr("getLogger")();

    const py::object none = py::none();
    const py::object no = py::bool_(false);
    const py::object yes = py::bool_(true);
    define(m, "numpy_select_columns", {arg("X"), arg("columns_indices_list")}, &fn::numpy_select_columns);
    define(m, "numpy_flatten_column", {arg("X"), arg("remove_second_dim", yes)}, &numpy_flatten_column);
    define(m, "numpy_replace_values",
           {arg("X"), arg("filling_value"), arg("reference_values_list"), arg("invert_flag", no)},
           &fn::numpy_replace_values);
    define(m, "numpy_permute_array", {arg("X"), arg("permutation_indices", none), arg("axis", none)},
           &fn::numpy_permute_array);
    define(m, "numpy_floatstr2float", {arg("X"), arg("missing_values_reference_list", none)},
           &fn::numpy_floatstr2float);
    define(m, "setValueOrDefault", {arg("variable"), arg("def_value")}, &setValueOrDefault);
    define(m, "numpy_boolean2float", {arg("X"), arg("missing_values_reference_list", none)},
           &fn::numpy_boolean2float);
    define(m, "compress_string", {arg("s"), arg("compress_type", py::str("string"))}, &fn::compress_string);
    define(m, "compress_str_column", {arg("X"), arg("misslist"), arg("compress_type", py::str("string"))},
           &fn::compress_str_column);
    define(m, "convert_float32", {arg("X"), arg("force_flag", no)}, &convert_float32);
    define(m, "numpy_whatis",
           {arg("X"), arg("missing_values_reference_list", none), arg("stop_at_one_missing_value_flag", no),
            arg("debug", no), arg("use_dtype_str1_flag", yes), arg("return_stats_flag", no)},
           &fn::numpy_whatis);
    define(m, "numpy_get_categories",
           {arg("X"), arg("cat_indices"), arg("missing_values_list"), arg("categories_list2", none)},
           &fn::numpy_get_categories);
    define(m, "numpy_remove_second_dim", {arg("X")}, &numpy_remove_second_dim);
    define(m, "isint", {arg("value")}, &fn::isint);
    define(m, "numpy_is_column_monotonic_increasing", {arg("column")}, &numpy_is_column_monotonic_increasing);
    define(m, "numpy_is_column_monotonic_decreasing", {arg("column")}, &numpy_is_column_monotonic_decreasing);
    define(m, "numpy_isintstr", {arg("X"), arg("missing_values_reference_list", none)}, &fn::numpy_isintstr);
    define(m, "numpy_compute_missing_indicator",
           {arg("X"), arg("missing_values_list"), arg("stop_at_one_missing_value_flag", no), arg("debug", no)},
           &fn::numpy_compute_missing_indicator);
    define(m, "numpy_isin", {arg("X"), arg("values_reference_list"), arg("debug", no)}, &fn::numpy_isin);
    define(m, "indicator_mask", {arg("reference_set"), arg("l")}, &fn::indicator_mask);
    define(m, "get_unique_values",
           {arg("y"), arg("exclusion_list", none), arg("return_index", no), arg("return_inverse", no),
            arg("return_counts", no), arg("fast_str_conversion_flag", yes)},
           &fn::get_unique_values);
    define(m, "isfloat", {arg("value")}, &fn::isfloat);
    define(m, "numpy_column_float2str", {arg("X"), arg("fast_conversion_flag", yes)}, &fn::numpy_column_float2str);
    define(m, "QDN_raise_exception",
           {arg("error_message", none), arg("exception_type", py::str("Exception")), arg("exception_obj", none),
            arg("exception_trace_flag", no), arg("logger_error_flag", yes)},
           &QDN_raise_exception);
    define(m, "numpy_putmask", {arg("X"), arg("replace_values_mask"), arg("filling_value")}, &fn::numpy_putmask);
    arraykit::build_fcplus(m);
    define(m, "numpy_is_column_datetime", {arg("column")}, &numpy_is_column_datetime);
    arraykit::build_datasets(m);
    define(m, "get_constant_column_indices_missingvalues",
           {arg("X"), arg("missing_values_reference_list", none), arg("reverse_flag", no)},
           &fn::get_constant_column_indices_missingvalues);
    define(m, "transform_row", {arg("transformer"), arg("row")}, &transform_row);
}
