// Replacement of missing values and of values unknown at training time.
#include "exportable.hpp"

namespace exportable {

using namespace vexlo;

namespace {

// numpy_replace_values(X, filling_value=..., reference_values_list=..., invert_flag=...)
py::object replace_values(py::handle self, py::handle X, const char* reference_attr, bool invert) {
    // The two classes differ only in the reference attribute and invert_flag:
    // NumpyReplaceMissingValues passes missing_values with False, and NumpyReplaceUnknownValues
    // passes known_values_list with True.
    return global("numpy_replace_values")(X, py::arg("filling_value") = self.attr("filling_values"),
                                          py::arg("reference_values_list") = self.attr(reference_attr),
                                          py::arg("invert_flag") = invert);
}

// Learns one list of known values per column, into the very list object held
// in known_values_list, but only while it is an empty plain list: a list the
// caller filled, or one learned before, is never learned over.
void learn_known_values(py::handle self, py::handle X) {
    py::object known = self.attr("known_values_list");
    // Because the type test is exact, a list subclass or any other container is left alone, just
    // as a filled list is.
    if (Py_TYPE(known.ptr()) != &PyList_Type || PyList_GET_SIZE(known.ptr()) != 0) return;
    py::object numpy_get_categories = from_import("vexlo_libs.utils.arraykit", "numpy_get_categories");
    // A 1-D X counts as a single column, so range(1) asks for column 0 only; a 2-D X asks for
    // every column index up to shape[1].
    const bool two_d = equal(X.attr("ndim"), py::int_(2));
    py::object n_columns = two_d ? py::object(X.attr("shape")[py::int_(1)]) : py::object(py::int_(1));
    // The learned lists land in known through categories_list2, and missing_values_reference_list
    // is passed along with the column indices.
    numpy_get_categories(X, builtin("range")(n_columns), self.attr("missing_values_reference_list"),
                         py::arg("categories_list2") = known);
}

}  // namespace

void build_replace_missing_values(py::module_& m) {
    const std::string doc = class_doc(
        {"Given a numpy array and a reference list of missing values for it,",
         "replaces missing values with a special value (typically a special missing value such as np.nan)."});
    const std::string init_text =
        init_doc({":param missing_values: list of values considered as \"missing\" for the array",
                  ":param filling_values: value to replace the missing values"});
    ClassBuilder c(m, "NumpyReplaceMissingValues", estimator_bases(global), doc.c_str());
    // filling_values defaults to np.nan, taken from the module's global np at the moment the class
    // is built.
    c.init_storing({arg("self"), arg("missing_values", new_list_if_none),
                    arg("filling_values", global("np").attr("nan"), nan_if_none)},
                   init_text.c_str());
    // fit records the column count and prints no messages; it has no switch, so it does nothing
    // else.
    c.method("fit", fit_signature(), counting_fit({.name = c.name(), .messages = false}));
    // transform runs the full standard order, with timing and the dimension assertion on, since
    // both are TransformSteps defaults.
    const TransformSteps transform{.name = c.name()};
    c.method("transform", transform_signature(), [transform](py::object self, py::object X) {
        return transform_steps(transform, self, X,
                               [&] { return replace_values(self, X, "missing_values", false); });
    });
    add_transformer_tags(c);
    c.build();
}

void build_replace_unknown_values(py::module_& m) {
    const std::string doc = class_doc(
        {"Given a numpy array and a reference list of known values for each column,",
         "replaces values that are not part of a reference list with a special value",
         "(typically np.nan). This is typically used to remove labels for columns in a test dataset",
         "that have not been seen in the corresponding columns of the training dataset."});
    const std::string init_text =
        init_doc({":param known_values_list: reference list of lists of known values for each column",
                  ":param filling_values: special value assigned to unknown values"});
    ClassBuilder c(m, "NumpyReplaceUnknownValues", estimator_bases(global), doc.c_str());
    // All four parameters default to None and are normalised on the way in; the attributes are
    // then stored in the order in_order lists, not in the order of the parameters.
    c.init_storing({arg("self"), arg("known_values_list", py::none(), new_list_if_none),
                    arg("filling_values", py::none(), nan_if_none),
                    arg("missing_values_reference_list", py::none(), shared_missing_list_if_none),
                    arg("filling_values_list", py::none(), new_list_if_none)},
                   in_order({"missing_values_reference_list", "known_values_list", "filling_values",
                             "filling_values_list"}),
                   init_text.c_str());
    const FitSteps fit{.name = c.name(), .messages = false};
    c.method("fit", fit_signature(), [fit](py::object self, py::object X, py::object) {
        // This runs on every fit, but learn_known_values returns at once when known_values_list is
        // already filled, so a second fit on other data keeps the values learned first.
        return fit_steps(fit, self, X, [&] { learn_known_values(self, X); });
    });
    // Only the untimed end message uses untimed_close, so when debug_timings is off the end line
    // carries an extra newline.
    const TransformSteps transform{.name = c.name(), .untimed_close = ")\n"};
    c.method("transform", transform_signature(), [transform](py::object self, py::object X) {
        return transform_steps(transform, self, X,
                               [&] { return replace_values(self, X, "known_values_list", true); });
    });
    add_transformer_tags(c);
    c.build();
}

}  // namespace exportable
