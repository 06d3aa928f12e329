// vexlo_libs.utils.colchecks: column predicates (feature constraints).
//
// The value-based predicates look at a column's distinct values or minimum; the
// name- and format-based ones at its dtype, its name and, for coordinates, a
// random sample of its values.
#include "vexlo/core.hpp"
#include "vexlo/arrays.hpp"
#include "vexlo/dates.hpp"
#include "vexlo/distinct.hpp"
#include "vexlo/guard.hpp"

namespace {

using namespace vexlo;

ModuleGlobals global;  // for calls through its own global names

// numpy's minimum, with the per-column minima (a series) for a frame, whatever
// the pandas release does with np.min of a frame.
py::object column_minimum(py::handle dfc) {
    static py::handle DataFrame = import_attr("pandas", "DataFrame");
    if (py::isinstance(dfc, DataFrame)) return dfc.attr("min")(py::arg("axis") = 0);
    return import_attr("numpy", "min")(dfc);
}

py::object is_positive(py::object dfc) { return compare(column_minimum(dfc), py::int_(0), Py_GT); }

py::object is_non_negative(py::object dfc) { return compare(column_minimum(dfc), py::int_(0), Py_GE); }

bool single_truth(py::handle result) {
    static py::handle Series = import_attr("pandas", "Series");
    static py::handle DataFrame = import_attr("pandas", "DataFrame");
    if (py::isinstance(result, Series) || py::isinstance(result, DataFrame)) return pandas_bool(result);
    return truth(result.attr("bool")());
}

py::object is_not_all_non_negative(py::object dfc) {
    return py::bool_(!single_truth(global("is_non_negative")(dfc)));
}

std::string dtype_text(py::handle column) { return str(column.attr("dtype")); }

double distinct_ratio(size_t n_distinct, py::handle dfc) {
    const size_t rows = py::len(dfc);
    if (rows == 0) raise(PyExc_ZeroDivisionError, "float division");
    return static_cast<double>(n_distinct) / static_cast<double>(rows);
}

// The cells of a text column as an ndarray: the array itself, or a pandas
// series' object values (no copy).
py::object text_cells(py::handle dfc) {
    static py::handle Series = import_attr("pandas", "Series");
    if (Py_TYPE(dfc.ptr()) == reinterpret_cast<PyTypeObject*>(Series.ptr()) && dtype_text(dfc) == "object")
        return dfc.attr("to_numpy")();
    return py::reinterpret_borrow<py::object>(dfc);
}

// The number of distinct values numpy's `unique` finds.  Texts are counted by
// hash, which gives numpy's count without sorting.  A text column with missing
// cells (pandas' nulls), which numpy cannot sort, has its missing cells counted
// as one value, the one label StringLabeler gives them;
// every other column goes to numpy (with the diagnostic when `report` is set).
size_t distinct_count(py::handle dfc, bool report) {
    if (auto counted = count_texts(text_cells(dfc)); counted && counted->texts) return counted->distinct;
    if (report) return py::len(unique_or_report(dfc));
    return py::len(import_attr("numpy", "unique")(dfc));
}

py::object is_categorical(py::object dfc) {
    const size_t n = distinct_count(dfc, true);
    const double r = distinct_ratio(n, dfc);
    if (n < 20 && r < 0.1) return py::bool_(true);
    return py::bool_(n == 2);
}

py::object is_lt80pc_unique_int(py::object dfc) {
    const size_t n = distinct_count(dfc, true);
    return py::bool_(distinct_ratio(n, dfc) < 0.8);
}

py::object is_constant(py::object dfc) { return py::bool_(distinct_count(dfc, false) == 1); }

py::object is_categorical_mult_cats(py::object dfc) {
    py::object first = global("is_categorical")(dfc);
    if (!truth(first)) return first;
    return py::bool_(distinct_count(dfc, false) > 2);
}

py::object is_not_categorical(py::object dfc) { return py::bool_(!truth(global("is_categorical")(dfc))); }

bool converts(py::handle to_datetime, py::handle column) {
    try {
        to_datetime_quietly(to_datetime, column);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
    return true;
}

// Rows of a long column tried on their own first.  pandas takes the layout
// from the first non-missing text and then reads every cell alike, so a cell
// that fails among the first rows fails the whole column: a column of words
// is refused without a conversion (and a hashing) of all its rows.  Only
// pandas' own function is known to read that way; a replacement gets the
// whole column at once.
constexpr py::ssize_t kFirstRows = 64;

py::handle pandas_to_datetime() { return import_attr("pandas", "to_datetime"); }

py::object is_string_in_datetime_format(py::object column) {
    if (dtype_text(column) != "object") return py::bool_(false);
    py::object to_datetime = global("pd").attr("to_datetime");
    const Py_ssize_t rows = PyObject_Length(column.ptr());
    if (rows < 0) PyErr_Clear();  // no length: pandas judges the column as it is
    if (rows > 4 * kFirstRows && to_datetime.is(pandas_to_datetime())) {
        py::object head = py::hasattr(column, "iloc") ? column.attr("iloc") : column;
        if (!converts(to_datetime, head[py::slice(0, kFirstRows, 1)])) return py::bool_(false);
    }
    return py::bool_(converts(to_datetime, column));
}

py::object is_epoch(py::object column) {
    if (dtype_text(column) != "int64") return py::bool_(false);
    // Text methods of the name itself: any name a str can hold (lone
    // surrogates included) is judged, none is refused.
    py::str name(column.attr("name"));
    if (truth(name.attr("endswith")("__dt"))) return py::bool_(true);
    py::object lower = name.attr("lower")();
    for (const char* word : {"date", "time", "epoch"})
        if (contains(lower, py::str(word))) return py::bool_(true);
    return py::bool_(false);
}

bool listed_in(py::handle value, const char* list_method) {
    return contains(global("FrameKit").attr(list_method)(), value);
}

// The head of a generated name is the word before its first "(".
py::object name_head(py::handle name) { return name.attr("split")("(")[py::int_(0)]; }

// Shared steps of the coordinate predicates: float column, name head holding
// one of the words, 1000 sampled values inside [-limit, limit].
py::object is_coordinate(py::object column, py::object name, const char* long_word, const char* short_word,
                         long limit, const char* range_fun_name) {
    if (name.is_none()) name = py::str(column.attr("name"));
    // First cell by position, so that a filtered series (no label 0) works.
    py::object first = py::hasattr(column, "iloc") ? column.attr("iloc")[py::int_(0)] : column[py::int_(0)];
    if (!PyFloat_Check(first.ptr()) && !listed_in(py::str(column.attr("dtype")), "FloatDataTypes"))
        return py::bool_(false);
    if (!contains(name_head(name), py::str(long_word)) && !contains(name_head(name), py::str(short_word)))
        return py::bool_(false);
    py::object range_fun = py::cpp_function(
        [limit](py::object x) -> py::object {
            // Bounds are ints: a cell that cannot be compared with a number
            // fails with the text of a comparison against an int.
            py::object below = compare(x, py::int_(limit), Py_LE);
            if (!truth(below)) return below;
            return compare(x, py::int_(-limit), Py_GE);
        },
        py::name(range_fun_name));
    py::object drawn = column.attr("sample")(1000, py::arg("replace") = true);
    return py::bool_(truth(drawn.attr("apply")(range_fun).attr("all")()));
}

py::object is_longitude(py::object column, py::object name) {
    return is_coordinate(column, name, "longitude", "long", 180, "lon_range_fun");
}

py::object is_latitude(py::object column, py::object name) {
    return is_coordinate(column, name, "latitude", "lat", 90, "lat_range_fun");
}

py::object is_distance(py::object column) {
    if (!listed_in(py::str(column.attr("dtype")), "NumericDataTypes")) return py::bool_(false);
    return py::bool_(contains(name_head(py::str(column.attr("name"))), py::str("distance")));
}

}  // namespace

PYBIND11_MODULE(colchecks, m) {
    global.bind(m);
    m.attr("FrameKit") = py::module_::import("vexlo_libs.utils.framekit").attr("FrameKit");
    m.attr("np") = import("numpy");
    m.attr("pd") = import("pandas");
    pandas_to_datetime();  // pandas' own, before anyone can replace it

    const Signature one_frame{arg("dfc")};
    const Signature one_column{arg("column")};
    const Signature coordinate{arg("column"), arg("name", py::none())};
    def(m, "is_positive", one_frame, &is_positive);
    def(m, "is_non_negative", one_frame, &is_non_negative);
    def(m, "is_not_all_non_negative", one_frame, &is_not_all_non_negative);
    def(m, "is_categorical", one_frame, &is_categorical);
    def(m, "is_lt80pc_unique_int", one_frame, &is_lt80pc_unique_int);
    def(m, "is_constant", one_frame, &is_constant);
    def(m, "is_categorical_mult_cats", one_frame, &is_categorical_mult_cats);
    def(m, "is_not_categorical", one_frame, &is_not_categorical);
    def(m, "is_string_in_datetime_format", one_column, &is_string_in_datetime_format);
    guard::declare(m, "is_string_in_datetime_format").reads({"pd.to_datetime"});
    def(m, "is_epoch", one_column, &is_epoch);
    def(m, "is_longitude", coordinate, &is_longitude);
    def(m, "is_latitude", coordinate, &is_latitude);
    def(m, "is_distance", one_column, &is_distance);
    guard::seal(m);
}
