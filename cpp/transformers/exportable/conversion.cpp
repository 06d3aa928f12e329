// The pass-through transformer and the transformers that convert values:
// string compression, numeric strings to floats, float64 to float32,
// booleans to floats.
#include "exportable.hpp"

namespace exportable {

using namespace vexlo;

namespace {

// A transformer whose fit learns only the column count and whose transform
// hands X, switched on, to one arraykit conversion.
void build_switched_conversion(py::module_& m, const char* name, const char* doc_line, const char* convert) {
    const std::string doc = class_doc({doc_line});
    // The docstring built from the single doc line is kept in a local std::string, and the class
    // builder receives its character pointer.
    ClassBuilder c(m, name, estimator_bases(global), doc.c_str());
    c.init_storing({arg("self"), arg("activate_flag", py::bool_(true))});
    // fit records only the column count; the name of the on/off attribute is passed so the fit
    // helper can read self.activate_flag.
    c.method("fit", fit_signature(), counting_fit({.name = c.name(), .switch_attr = "activate_flag"}));
    const TransformSteps transform{.name = c.name(), .switch_attr = "activate_flag"};
    // The conversion function is looked up by name in the module's globals on every call, so a
    // rebinding of, say, convert_float32 in the module is used as written; transform_steps alone
    // decides whether the lambda runs.
    c.method("transform", transform_signature(), [transform, convert](py::object self, py::object X) {
        return transform_steps(transform, self, X, [&] { return global(convert)(X); });
    });
    add_transformer_tags(c);
    c.build();
}

// ---------------------------------------------------------------- CompressStrings

py::object compress_strings_work(py::handle self, py::handle X) {
    // The column count comes from axis 1, so X must be 2-D; dtypes_list and misslist_list are
    // indexed by these column positions.
    const py::ssize_t n = shape_at(X, 1);
    py::object dtypes = self.attr("dtypes_list");
    py::object misslists = self.attr("misslist_list");
    py::object compress_type = self.attr("compress_type");
    const py::ssize_t n_types = py::len(dtypes), n_misslists = py::len(misslists);
    // Surplus entries are ignored, but too few raise: X with 3 columns and a dtypes_list of 2
    // entries stops here with a message naming all three counts.
    if (n_types < n || n_misslists < n)
        raise(PyExc_ValueError, "CompressStrings: dtypes_list and misslist_list need one entry per column; X has " +
                                    std::to_string(n) + " columns, dtypes_list " + std::to_string(n_types) +
                                    " entries and misslist_list " + std::to_string(n_misslists));
    // Only columns whose dtypes_list entry equals "char_str" are compressed; every other column
    // passes through as copied.
    std::vector<py::ssize_t> text_columns;
    for (py::ssize_t j = 0; j < n; ++j)
        if (equal(dtypes[py::int_(j)], py::str("char_str"))) text_columns.push_back(j);

    // Hashing turns text cells into 128-bit integers: a fixed-width text
    // result would cut their digits (and make distinct texts collide), so
    // such a result holds Python objects instead.
    const bool hashing = !equal(compress_type, py::str("string"));
    const std::string kind = str(X.attr("dtype").attr("kind"));
    // Widening happens only when all three hold: hashing is on, at least one text column exists,
    // and X has a fixed-width kind (bytes, unicode or void). For example, compress_type "hash" on
    // a "U10" array gives an object array; compress_type "string" on the same array keeps "U10".
    const bool widen = hashing && !text_columns.empty() && (kind == "S" || kind == "U" || kind == "V");
    // Either branch yields a new array, so the writes below never change the caller's X.
    py::object Y = widen ? X.attr("astype")(import_attr("builtins", "object")) : X.attr("copy")();

    py::object compress = global("compress_str_column");
    for (py::ssize_t j : text_columns) {
        py::tuple at = all_rows_at(py::int_(j));
        // Each column is read from X rather than Y and copied, so compress_str_column works on the
        // original cells even after Y has been widened to objects.
        py::object column = py::reinterpret_borrow<py::object>(X)[at].attr("copy")();
        // The column's own missing-value list, taken from the same position in misslist_list, goes
        // with it.
        Y[at] = compress(column, misslists[py::int_(j)], compress_type);
    }
    return Y;
}

// ---------------------------------------------------------------- FloatStr2Float

// None becomes the module's shared marker list, through the module's own
// setValueOrDefault (as bound at call time).
py::object missing_list_by_default(py::object value) {
    return global("setValueOrDefault")(value, global("global_missing_values_reference_list"));
}

py::object floatstr2float_work(py::handle self, py::handle X) {
    // Every column starts as a copy of X's cells, so a column that dtypes_list
    // does not describe keeps its data.
    py::object Y = X.attr("astype")(import_attr("builtins", "object"));
    py::object convert = global("numpy_floatstr2float");
    py::object reference = self.attr("missing_values_reference_list");
    py::ssize_t j = 0;
    // The loop counts columns along dtypes_list itself; X columns beyond its length keep their
    // object copies, and entries beyond X's width fail at the indexing below.
    for (py::handle type_word : self.attr("dtypes_list")) {
        py::tuple at = all_rows_at(py::int_(j));
        py::object column = py::reinterpret_borrow<py::object>(X)[at];  // numpy's IndexError past the last column
        // Only "float_str" columns are converted, and each of them uses the same shared
        // missing-values reference list.
        if (equal(type_word, py::str("float_str"))) Y[at] = convert(column, reference);
        ++j;
    }
    return Y;
}

}  // namespace

void build_all_pass(py::module_& m) {
    ClassBuilder c(m, "AllPassPreprocessingTransformer", estimator_bases(global));
    c.init_storing({arg("self")});
    c.method("fit", fit_signature(), counting_fit({.name = c.name()}));
    const TransformSteps transform{.name = c.name()};
    c.method("transform", transform_signature(), [transform](py::object self, py::object X) {
        // The pass-through returns the very X it was given, not a copy.
        return transform_steps(transform, self, X, [&] { return X; });
    });
    add_transformer_tags(c);
    c.build();
}

void build_compress_strings(py::module_& m) {
    const std::string doc = class_doc({"Removes spaces and special characters from string columns of a numpy array"});
    ClassBuilder c(m, "CompressStrings", estimator_bases(global), doc.c_str());
    // dtypes_list and misslist_list default to a new list per instance, while a None
    // missing_values_reference_list is replaced by the shared module list.
    c.init_storing({arg("self"), arg("compress_type", py::str("string")),
                    arg("dtypes_list", py::none(), new_list_if_none), arg("misslist_list", py::none(), new_list_if_none),
                    arg("missing_values_reference_list", py::none(), shared_missing_list_if_none),
                    arg("activate_flag", py::bool_(true))},
                   in_order({"compress_type", "dtypes_list", "misslist_list", "activate_flag",
                             "missing_values_reference_list"}));
    c.method("fit", fit_signature(), counting_fit({.name = c.name(), .switch_attr = "activate_flag"}));
    const TransformSteps transform{.name = c.name(), .switch_attr = "activate_flag"};
    c.method("transform", transform_signature(), [transform](py::object self, py::object X) {
        return transform_steps(transform, self, X, [&] { return compress_strings_work(self, X); });
    });
    add_transformer_tags(c);
    c.build();
}

void build_floatstr2float(py::module_& m) {
    ClassBuilder c(m, "FloatStr2Float", estimator_bases(global));
    c.init_storing({arg("self"), arg("dtypes_list"),
                    arg("missing_values_reference_list", py::none(), missing_list_by_default),
                    arg("activate_flag", py::bool_(true))});
    // fit runs its assertion step but transform does not, since transform is configured with
    // assertion set to false.
    c.method("fit", fit_signature(),
             counting_fit({.name = c.name(), .assertion = true, .switch_attr = "activate_flag"}));
    const TransformSteps transform{.name = c.name(), .assertion = false, .switch_attr = "activate_flag"};
    c.method("transform", transform_signature(), [transform](py::object self, py::object X) {
        return transform_steps(transform, self, X, [&] { return floatstr2float_work(self, X); });
    });
    add_transformer_tags(c);
    c.build();
}

void build_float32_transform(py::module_& m) {
    // The class name and the conversion name differ: float32_transform dispatches to the module
    // global convert_float32.
    build_switched_conversion(m, "float32_transform", "Transforms a float64 numpy array to float32", "convert_float32");
}

void build_boolean2float(py::module_& m) {
    // boolean2float dispatches to numpy_boolean2float; its doc line is kept exactly as written.
    build_switched_conversion(m, "boolean2float", "This is a template for classes", "numpy_boolean2float");
}

}  // namespace exportable
