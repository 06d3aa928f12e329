// FCplus: column and data-set profiling predicates (static methods).
//
// Every module function and every other FCplus method is reached through the
// module's globals at call time, so a caller who rebinds one of them sees the
// others follow.
#include "fcplus_cells.hpp"
#include "vexlo/distinct.hpp"
#include "vexlo/guard.hpp"

#include <string>

namespace arraykit {

using namespace vexlo;

namespace {

// Looked up anew on every call and never cached, so each FCplus method reached through this helper
// is the one bound at that moment.
py::object fcplus(const char* method) { return global("FCplus").attr(method); }

// None becomes the module's shared missing-value list; anything else stays.
py::object resolved_missing_list(py::handle missing_values_reference_list) {
    // The helper setValueOrDefault is also fetched from the module globals, so rebinding it
    // changes how None is resolved here.
    return global("setValueOrDefault")(missing_values_reference_list,
                                       global("global_missing_values_reference_list"));
}

// Only str instances, subclasses included, are compared; None, numbers or any other object give
// false without being converted to text.
bool is_word(py::handle value, const char* word) {
    return PyUnicode_Check(value.ptr()) && str(value) == word;
}

// Texts of numbers count as text: only these words make a column non-numeric.
bool is_text_word(py::handle word) {
    // Numeric type words such as int_num and float_int_num pass this test, so those columns stay
    // numeric.
    return is_word(word, "char_str") || is_word(word, "int_str") || is_word(word, "float_str");
}

// What type inference says of one column.
struct Inference {
    py::object missing_values;  // the list of missing values found
    py::object dtype_str;       // the column's type word
    py::object missing_mask;    // one entry per cell, when asked for
};

// numpy_whatis gives a pair (missing values, type word); no mask is asked for, so missing_mask
// stays None.
Inference infer(py::handle column, py::handle missing_list) {
    py::object pair = global("numpy_whatis")(column, missing_list);
    return {pair[py::int_(0)], pair[py::int_(1)], py::none()};
}

// With return_stats_flag the call gives a third element, a mapping; only its "missing_mask" entry
// is kept.
Inference infer_with_mask(py::handle column, py::handle missing_list) {
    py::object triple = global("numpy_whatis")(column, missing_list, py::arg("return_stats_flag") = true);
    return {triple[py::int_(0)], triple[py::int_(1)], triple[py::int_(2)][py::str("missing_mask")]};
}

// The cells of one column less every cell taken for missing: those the
// missing mask flags (None and NaN under a NaN marker included) and those
// equal to a reported missing value.
py::array non_missing(py::handle column, const Inference& inferred) {
    // Callers in this file pass only inferences from infer_with_mask, so the mask handed on is the
    // one numpy_whatis reported.
    return non_missing_cells(column_cells(column), inferred.missing_mask, inferred.missing_values);
}

// ------------------------------------------------------------ first-cell refusal

py::object first_cell(py::handle dfc) { return dfc.attr("values")[py::make_tuple(0, 0)]; }

// first_cell indexes values at (0, 0), so the values must be two-dimensional with at least one row
// and one column.
bool first_cell_is_text(py::handle dfc) { return PyUnicode_Check(first_cell(dfc).ptr()); }

// ------------------------------------------------------------ categorical and numeric

py::object is_column_datetime(py::object column) { return global("numpy_is_column_datetime")(column); }

// A column is categorical when it has few distinct values both in count and relative to its
// length. For example, 50 distinct of 1000 rows gives a ratio of 0.05, and 50 < 100 with 0.05 <
// 0.1 yields true.
py::object is_num_column_categorical(py::object dfc, py::object uni_max, py::object uni_ratio) {
    // The distinct values are taken before the row check, so the empty-column error below is
    // reached only once unique_or_report has returned.
    const size_t n_distinct = py::len(unique_or_report(dfc));
    const size_t rows = py::len(dfc);
    // An empty column raises the same error a Python float division by zero would, rather than
    // giving an answer.
    if (rows == 0) raise(PyExc_ZeroDivisionError, "float division");
    py::int_ distinct(n_distinct);
    py::float_ ratio(static_cast<double>(n_distinct) / static_cast<double>(rows));
    // The comparisons run through Python, so uni_max and uni_ratio may be any objects that support
    // less-than against an int and a float.
    if (truth(compare(distinct, uni_max, Py_LT)) && truth(compare(ratio, uni_ratio, Py_LT))) return py::bool_(true);
    // Exactly two distinct values make the column categorical whatever its length, since a binary
    // column fails the thresholds above only when it is very short.
    if (n_distinct == 2) return py::bool_(true);
    // A small sample passes too: 4 distinct of 20 rows is true, while 4 distinct of 30 rows falls
    // through to false.
    return py::bool_(n_distinct < 5 && rows < 30);
}

// Whether every cell is an integer or boolean (the interpreter's or
// numpy's): a typed array of them counts the same distinct values, and reading
// them into one runs no code of theirs.
bool only_integer_cells(const py::list& items) {
    // numpy is reached through the module globals like everything else.
    const py::object np = global("np");
    const py::object integer_type = np.attr("integer"), bool_type = np.attr("bool_");
    // If np.integer or np.bool_ is not a type, nothing is treated as a whole number and the column
    // is counted as it came.
    if (!PyType_Check(integer_type.ptr()) || !PyType_Check(bool_type.ptr())) return false;
    auto* np_integer = reinterpret_cast<PyTypeObject*>(integer_type.ptr());
    auto* np_bool = reinterpret_cast<PyTypeObject*>(bool_type.ptr());
    for (const py::handle cell : items) {
        PyObject* c = cell.ptr();
        // Exact int only: an int subclass is rejected, while bool (itself an int subclass) and
        // numpy's integer and bool_ scalars pass.
        if (!PyLong_CheckExact(c) && !PyBool_Check(c) && !PyObject_TypeCheck(c, np_integer) &&
            !PyObject_TypeCheck(c, np_bool))
            return false;
    }
    // An empty list also gives true.
    return true;
}

// Object arrays of one dimension, or of two with a single column, count; any other shape or dtype
// is left alone.
bool is_object_column(py::handle y) {
    if (!py::isinstance<py::array>(y)) return false;
    const auto cells = py::reinterpret_borrow<py::array>(y);
    // A two-dimensional array with more than one column gives false even when its dtype is object.
    return dtype_kind(cells) == 'O' && (cells.ndim() == 1 || (cells.ndim() == 2 && cells.shape(1) == 1));
}

py::object is_column_categorical(py::object y, py::object missing_values_reference_list) {
    // The mask is requested because stripping missing cells below needs it.
    const Inference inferred = infer_with_mask(y, resolved_missing_list(missing_values_reference_list));
    // Text of whole numbers and plain text are categorical outright; float_str is not, and falls
    // to false on the next test.
    if (is_word(inferred.dtype_str, "int_str") || is_word(inferred.dtype_str, "char_str")) return py::bool_(true);
    // Only whole-number type words go on to the distinct-value count; every other word gives
    // false.
    if (!is_word(inferred.dtype_str, "int_num") && !is_word(inferred.dtype_str, "float_int_num"))
        return py::bool_(false);
    py::object column = y;
    // Missing cells are removed only when inference reported some, so a column without them keeps
    // its original object.
    if (truth(inferred.missing_values)) {
        py::array kept = non_missing(y, inferred);
        // Numbers held as objects become a typed array, as numpy reads a list of them.
        column = dtype_kind(kept) == 'O' ? as_array(kept.attr("tolist")()) : kept;
    } else if (is_object_column(y)) {
        // Whole numbers held as objects are counted far faster as a typed
        // array, which holds exactly the same distinct values; anything else
        // (floats that could round together, cells numpy cannot read as one
        // flat array such as a list beside a number) is counted as it came.
        const py::list items = column_cells(y).attr("tolist")();
        // The list is inspected first so that cells numpy would not read as one flat typed array
        // never reach as_array.
        if (only_integer_cells(items)) {
            py::array typed = as_array(items);
            const char kind = dtype_kind(typed);
            // The typed array is kept only for integer, unsigned or boolean dtypes; whole numbers
            // too wide for a fixed-width integer come back as object and the column is left as it
            // came.
            if (kind == 'i' || kind == 'u' || kind == 'b') column = typed;
        }
    }
    // Both thresholds are passed explicitly, and the counter is fetched through FCplus, so a
    // rebound is_num_column_categorical decides the result.
    return fcplus("is_num_column_categorical")(column, py::arg("uni_max") = 100, py::arg("uni_ratio") = 0.1);
}

py::object is_numerical(py::object y, py::object missing_values_reference_list) {
    // The categorical test goes through FCplus, so rebinding is_column_categorical also changes
    // is_numerical.
    py::object categorical =
        fcplus("is_column_categorical")(y, py::arg("missing_values_reference_list") = missing_values_reference_list);
    // The answer is always a Python bool, the negated truth of whatever the categorical test
    // returned.
    return py::bool_(!truth(categorical));
}

py::object is_column_not_categorical(py::object dfc, py::object missing_values_reference_list) {
    // This calls the C++ is_numerical directly, so rebinding FCplus.is_numerical does not affect
    // it, while rebinding is_column_categorical does.
    return is_numerical(dfc, missing_values_reference_list);
}

py::object is_column_categorical_mult_cats(py::object dfc, py::object missing_values_reference_list) {
    py::object categorical = fcplus("is_column_categorical")(
        dfc, py::arg("missing_values_reference_list") = missing_values_reference_list);
    // A non-categorical result is returned unchanged, not converted to a bool.
    if (!truth(categorical)) return categorical;
    // Inference runs a second time here, because the categorical test is reached through the
    // globals and does not hand back its own inference.
    const Inference inferred = infer_with_mask(dfc, resolved_missing_list(missing_values_reference_list));
    // Only non-missing cells are counted, so values "a", "b" and a missing marker give two classes
    // and false.
    return py::bool_(count_values(non_missing(dfc, inferred)).counts.size() > 2);
}

py::object is_column_missing(py::object column, py::object missing_values_reference_list) {
    // True when inference reports at least one missing value, under the resolved list.
    return py::bool_(truth(infer(column, resolved_missing_list(missing_values_reference_list)).missing_values));
}

py::object is_column_string(py::object column, py::object missing_values_reference_list) {
    // Only "char_str" counts, so texts of numbers (int_str, float_str) are not strings here.
    return py::bool_(is_word(infer(column, resolved_missing_list(missing_values_reference_list)).dtype_str, "char_str"));
}

// ------------------------------------------------------------ data sets

bool is_one_column(py::handle X) { return equal(X.attr("ndim"), py::int_(1)); }

// The second dimension of X gives the number of columns.
py::ssize_t column_count(py::handle X) { return shape_at(X, 1); }

// X[:, j], the j-th column as a one-dimensional slice.
py::object column_at(py::handle X, py::ssize_t j) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
}

using ColumnTest = bool (*)(const Inference&);

// The three tests share one signature so that failing_columns can take any of them.
bool has_missing(const Inference& c) { return truth(c.missing_values); }
bool is_text(const Inference& c) { return is_text_word(c.dtype_str); }
bool has_missing_or_text(const Inference& c) { return has_missing(c) || is_text(c); }

// The columns that fail `test`, each inferred with the same missing list; with
// `first_only` the scan ends at the first of them.
py::list failing_columns(py::handle X, py::handle missing_values_reference_list, ColumnTest test, bool first_only) {
    // The list is resolved once and shared by every column of the scan.
    py::object missing_list = resolved_missing_list(missing_values_reference_list);
    py::list failing;
    // One-dimensional X is treated as a single column at position 0 and passed to inference as it
    // is.
    if (is_one_column(X)) {
        if (test(infer(X, missing_list))) failing.append(0);
        return failing;
    }
    const py::ssize_t cols = column_count(X);
    for (py::ssize_t j = 0; j < cols; ++j) {
        // Positions are appended in column order, so the result is sorted ascending.
        if (!test(infer(column_at(X, j), missing_list))) continue;
        failing.append(j);
        // Callers that need only to know whether some column fails stop at the first one.
        if (first_only) break;
    }
    return failing;
}

py::object no_column_fails(py::handle X, py::handle missing_values_reference_list, ColumnTest test) {
    // Only emptiness matters here, so the scan stops at the first failing column.
    return py::bool_(failing_columns(X, missing_values_reference_list, test, true).empty());
}

py::object is_dataset_preprocessed(py::object X, py::object missing_values_reference_list) {
    // Preprocessed means no column has a missing value and no column is text.
    return no_column_fails(X, missing_values_reference_list, &has_missing_or_text);
}

// True when nothing is missing, as get_dataset_missing_columns being empty.
py::object is_dataset_missing(py::object X, py::object missing_values_reference_list) {
    return no_column_fails(X, missing_values_reference_list, &has_missing);
}

py::object get_dataset_missing_columns(py::object X, py::object missing_values_reference_list) {
    // Every column with a missing value is listed, not just the first.
    return failing_columns(X, missing_values_reference_list, &has_missing, false);
}

py::object is_dataset_numeric(py::object X, py::object missing_values_reference_list) {
    // Numeric means no column has a text type word, as listed by is_text_word.
    return no_column_fails(X, missing_values_reference_list, &is_text);
}

py::object get_dataset_non_numeric_columns(py::object X, py::object missing_values_reference_list) {
    return failing_columns(X, missing_values_reference_list, &is_text, false);
}

// Positions of the columns that the FCplus column predicate `method` accepts.
py::list accepted_columns(py::handle X, py::handle missing_values_reference_list, const char* method) {
    // The predicate is fetched once per call, so it stays the same for every column of one scan.
    py::object predicate = fcplus(method);
    py::list accepted;
    auto accepts = [&](py::handle column) {
        return truth(predicate(column, py::arg("missing_values_reference_list") = missing_values_reference_list));
    };
    if (is_one_column(X)) {
        // One-dimensional X is reshaped into a single-column array of shape (n, 1) before the
        // test, unlike failing_columns, which passes it unchanged.
        if (accepts(X.attr("reshape")(-1, 1))) accepted.append(0);
        return accepted;
    }
    const py::ssize_t cols = column_count(X);
    // Each column tested is a one-dimensional slice X[:, j], and accepted positions come out in
    // ascending order.
    for (py::ssize_t j = 0; j < cols; ++j)
        if (accepts(column_at(X, j))) accepted.append(j);
    return accepted;
}

py::object find_categorical_columns(py::object X, py::object missing_values_reference_list) {
    // Goes through FCplus.is_column_categorical, so a rebound predicate decides which columns are
    // listed.
    return accepted_columns(X, missing_values_reference_list, "is_column_categorical");
}

py::object find_numerical_columns(py::object X, py::object missing_values_reference_list) {
    // Numerical columns are those whose categorical test is false, so these positions and the
    // categorical ones do not overlap.
    return accepted_columns(X, missing_values_reference_list, "is_numerical");
}

py::object is_dataset_for_classification(py::object y, py::object, py::object missing_values_reference_list) {
    // The second argument, X, is ignored: only the target y decides.
    return fcplus("is_column_categorical")(y, py::arg("missing_values_reference_list") = missing_values_reference_list);
}

py::object getClasses(py::object y, py::object exclude_missing_class_flag, py::object missing_values_reference_list) {
    const Inference inferred = infer_with_mask(y, resolved_missing_list(missing_values_reference_list));
    // Inference runs on y as given, while counting works on its array form.
    py::array cells = as_array(y);
    // Only one-dimensional targets are counted; any other rank raises a TypeError.
    if (cells.ndim() != 1) raise(PyExc_TypeError, "unhashable type: 'numpy.ndarray'");
    // Missing cells are dropped only when some were found and the flag asks for it; otherwise they
    // count as a class of their own.
    if (truth(inferred.missing_values) && truth(exclude_missing_class_flag))
        cells = non_missing_cells(cells, inferred.missing_mask, inferred.missing_values);
    const ValueCounts classes = count_values(cells);
    py::list classes_list;
    for (size_t i = 0; i < classes.counts.size(); ++i)
        classes_list.append(py::make_tuple(classes.values[i], py::float_(static_cast<double>(classes.counts[i]))));
    return classes_list;
}

// ------------------------------------------------------------ physical quantities

py::object check_statistics(py::object dfc, py::object mean_value, py::object std_value, py::object min_value,
                            py::object max_value, py::object num_stds, py::object unit_factors_list) {
    // The column's values are read into an array once and checked against every unit factor.
    const py::array values = as_array(dfc.attr("values"));
    const Statistics stats{mean_value, std_value, min_value, max_value, num_stds};
    // The first factor under which the values fit the statistics gives true; an empty factor list
    // gives false.
    for (py::handle factor : unit_factors_list)
        if (within_statistics(values, stats, factor)) return py::bool_(true);
    return py::bool_(false);
}

// US adults, in inches; the spread is that of an even mix of men and women.
constexpr double men_mean_height = 69.1, men_std_height = 2.9;
// The mean height works out to (69.1 + 63.7) / 2 = 66.4 inches.
constexpr double women_mean_height = 63.7, women_std_height = 2.7;
constexpr double human_mean_height = (men_mean_height + women_mean_height) / 2;
constexpr double human_std_height =
    (men_std_height * men_std_height + women_std_height * women_std_height) / 4;

py::object is_column_height(py::object dfc) {
    if (first_cell_is_text(dfc)) return py::bool_(false);
    py::list inches_or_cm;
    inches_or_cm.append(1);
    inches_or_cm.append(2.54);
    // Text in the first cell was refused above; both unit factors are tried through
    // FCplus.check_statistics.
    return fcplus("check_statistics")(dfc, human_mean_height, human_std_height, 21.49, 107.08, 3, inches_or_cm);
}

py::object is_column_weight(py::object dfc) {
    if (first_cell_is_text(dfc)) return py::bool_(false);
    py::list pounds_or_kg;
    pounds_or_kg.append(1);
    pounds_or_kg.append(0.453592);
    // The same check as height, with its own bounds and pounds or kilograms as factors.
    return fcplus("check_statistics")(dfc, 177.9, 40.9, 102, 300, 3, pounds_or_kg);
}

py::object is_column_age(py::object dfc, py::object missing_values_reference_list) {
    py::object missing_list = resolved_missing_list(missing_values_reference_list);
    // The type word of the first row alone: ages are whole numbers.
    const Inference first_row = infer(dfc.attr("values")[py::int_(0)], missing_list);
    // A text first cell refuses the column, whatever the inference said.
    if (first_cell_is_text(dfc)) return py::bool_(false);
    // Only the whole-number word int_num for the first row lets the column go on.
    if (!is_word(first_row.dtype_str, "int_num")) return py::bool_(false);
    py::list years;
    years.append(1);
    // A single unit factor of 1, with two standard deviations allowed instead of three.
    return fcplus("check_statistics")(dfc, 40, 20, 0, 100, 2, years);
}

py::object is_column_sex(py::object dfc) {
    // Sex is read only from text, so a numeric first cell refuses the column.
    if (!first_cell_is_text(dfc)) return py::bool_(false);
    // The distinct values come from the column labelled 0, not from the column's position.
    py::object values = import_attr("pandas", "unique")(dfc[py::int_(0)]);
    // Exactly two distinct values are needed; a third, or a lone value, gives false.
    if (py::len(values) != 2) return py::bool_(false);
    const std::string first = str(values[py::int_(0)].attr("lower")());
    const std::string second = str(values[py::int_(1)].attr("lower")());
    // The comparison ignores case and order, so "M" and "f" pass, while "male" beside "f" does
    // not.
    const bool sexes = (first == "male" && second == "female") || (second == "male" && first == "female") ||
                       (first == "m" && second == "f") || (second == "m" && first == "f");
    return py::bool_(sexes);
}

py::object is_column_timestamp(py::object series) {
    // Text in the first value refuses the series before any dtype test.
    if (PyUnicode_Check(series.attr("values")[py::int_(0)].ptr())) return py::bool_(false);
    // Both pandas checks are resolved on the first call and kept for the life of the process.
    static py::handle is_datetime = import_attr("pandas", "core.dtypes.common.is_datetime64_ns_dtype");
    static py::handle is_timedelta = import_attr("pandas", "core.dtypes.common.is_timedelta64_ns_dtype");
    // The two results are combined with Python's | operator, so one true check is enough.
    return is_datetime(series) | is_timedelta(series);
}

// ------------------------------------------------------------ wrappers of the column predicates

py::object fc(const char* predicate) { return global("FC").attr(predicate); }

py::object is_column_positive(py::object dfc) {
    if (first_cell_is_text(dfc)) return py::bool_(false);
    // FC's answer is passed through pandas_bool, so a Python bool is always returned.
    return py::bool_(pandas_bool(fc("is_positive")(dfc)));
}

py::object is_column_non_negative(py::object dfc) {
    if (first_cell_is_text(dfc)) return py::bool_(false);
    return py::bool_(pandas_bool(fc("is_non_negative")(dfc)));
}

py::object is_column_not_all_non_negative(py::object dfc) {
    if (first_cell_is_text(dfc)) return py::bool_(false);
    // Unlike the two above, FC's result is returned as it is, without conversion.
    return fc("is_not_all_non_negative")(dfc);
}

py::object is_column_lt80pc_unique_int(py::object dfc) {
    if (first_cell_is_text(dfc)) return py::bool_(false);
    return fc("is_lt80pc_unique_int")(dfc);
}

// This wrapper and those below have no first-cell refusal; FC's predicate sees every column.
py::object is_column_constant(py::object dfc) { return fc("is_constant")(dfc); }

py::object is_column_string_in_datetime_format(py::object column) {
    return fc("is_string_in_datetime_format")(column);
}

py::object is_column_epoch(py::object column) { return fc("is_epoch")(column); }

py::object is_column_longitude(py::object column, py::object name) { return fc("is_longitude")(column, name); }

py::object is_column_latitude(py::object column, py::object name) { return fc("is_latitude")(column, name); }

py::object is_column_distance(py::object column) { return fc("is_distance")(column); }

}  // namespace

// Builds the FCplus class in module m, binding each static method to its C++ function, its
// parameter list and, for some, type annotations.
py::object build_fcplus(py::module_& m) {
    const py::handle ndarray = import_attr("numpy", "ndarray");
    const py::handle boolean = builtin("bool");
    // Turns name and type pairs into the dict that annotate attaches to a method.
    const auto annotations = [](std::initializer_list<std::pair<const char*, py::handle>> items) {
        py::dict d;
        for (auto& [name, type] : items) d[name] = type;
        return d;
    };
    // A missing list of None is resolved at call time to the module's shared list.
    const Param missing_list = arg("missing_values_reference_list", py::none());
    // The data-set methods all take X and this optional missing list.
    const Signature data_set{arg("X"), missing_list};

    ClassBuilder c(m, "FCplus");
    c.staticmethod("is_column_datetime", {arg("column")}, &is_column_datetime)
        .staticmethod("is_num_column_categorical", {arg("dfc"), arg("uni_max", py::int_(100)), arg("uni_ratio", py::float_(0.1))},
                      &is_num_column_categorical)
        .staticmethod("is_column_categorical", {arg("y"), missing_list}, &is_column_categorical)
        .annotate("is_column_categorical", annotations({{"y", ndarray}, {"return", boolean}}))
        .staticmethod("find_categorical_columns", data_set, &find_categorical_columns)
        .annotate("find_categorical_columns", annotations({{"X", ndarray}}))
        .staticmethod("is_numerical", {arg("y"), missing_list}, &is_numerical)
        .annotate("is_numerical", annotations({{"y", ndarray}, {"return", boolean}}))
        .staticmethod("find_numerical_columns", data_set, &find_numerical_columns)
        .annotate("find_numerical_columns", annotations({{"X", ndarray}}))
        .staticmethod("is_dataset_for_classification", {arg("y"), arg("X", py::none()), missing_list},
                      &is_dataset_for_classification)
        .annotate("is_dataset_for_classification", annotations({{"y", ndarray}, {"X", ndarray}, {"return", boolean}}))
        .staticmethod("is_dataset_preprocessed", data_set, &is_dataset_preprocessed)
        .annotate("is_dataset_preprocessed", annotations({{"X", ndarray}, {"return", boolean}}))
        .staticmethod("is_dataset_missing", data_set, &is_dataset_missing)
        .annotate("is_dataset_missing", annotations({{"X", ndarray}, {"return", boolean}}))
        .staticmethod("get_dataset_missing_columns", data_set, &get_dataset_missing_columns)
        .annotate("get_dataset_missing_columns", annotations({{"X", ndarray}}))
        .staticmethod("is_dataset_numeric", data_set, &is_dataset_numeric)
        .annotate("is_dataset_numeric", annotations({{"X", ndarray}, {"return", boolean}}))
        .staticmethod("get_dataset_non_numeric_columns", data_set, &get_dataset_non_numeric_columns)
        .annotate("get_dataset_non_numeric_columns", annotations({{"X", ndarray}}))
        .staticmethod("check_statistics",
                      {arg("dfc"), arg("mean_value"), arg("std_value"), arg("min_value"), arg("max_value"),
                       arg("num_stds"), arg("unit_factors_list")},
                      &check_statistics)
        .staticmethod("is_column_missing", {arg("column"), missing_list}, &is_column_missing)
        .annotate("is_column_missing", annotations({{"return", boolean}}))
        .staticmethod("is_column_sex", {arg("dfc")}, &is_column_sex)
        .staticmethod("is_column_height", {arg("dfc")}, &is_column_height)
        .staticmethod("is_column_weight", {arg("dfc")}, &is_column_weight)
        .staticmethod("is_column_age", {arg("dfc"), missing_list}, &is_column_age)
        .staticmethod("is_column_timestamp", {arg("series")}, &is_column_timestamp)
        .staticmethod("is_column_positive", {arg("dfc")}, &is_column_positive)
        .annotate("is_column_positive", annotations({{"return", boolean}}))
        .staticmethod("is_column_non_negative", {arg("dfc")}, &is_column_non_negative)
        .staticmethod("is_column_not_all_non_negative", {arg("dfc")}, &is_column_not_all_non_negative)
        .staticmethod("is_column_lt80pc_unique_int", {arg("dfc")}, &is_column_lt80pc_unique_int)
        .staticmethod("is_column_constant", {arg("dfc")}, &is_column_constant)
        .staticmethod("is_column_categorical_mult_cats", {arg("dfc"), missing_list}, &is_column_categorical_mult_cats)
        .staticmethod("is_column_not_categorical", {arg("dfc"), missing_list}, &is_column_not_categorical)
        .staticmethod("is_column_string", {arg("column"), missing_list}, &is_column_string)
        .staticmethod("is_column_string_in_datetime_format", {arg("column")}, &is_column_string_in_datetime_format)
        .staticmethod("is_column_epoch", {arg("column")}, &is_column_epoch)
        .staticmethod("is_column_longitude", {arg("column"), arg("name", py::none())}, &is_column_longitude)
        .staticmethod("is_column_latitude", {arg("column"), arg("name", py::none())}, &is_column_latitude)
        .staticmethod("is_column_distance", {arg("column")}, &is_column_distance)
        .staticmethod("getClasses",
                      {arg("y"), arg("exclude_missing_class_flag", py::bool_(true)), missing_list}, &getClasses)
        .annotate("getClasses", annotations({{"y", ndarray}}));
    // The datetime-format wrapper is declared with guard as reading
    // FC.is_string_in_datetime_format.
    guard::declare(m, "FCplus.is_column_string_in_datetime_format").reads({"FC.is_string_in_datetime_format"});
    // The finished class object is returned to the caller.
    return c.build();
}

}  // namespace arraykit
