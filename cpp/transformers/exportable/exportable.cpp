// vexlo_libs.transformers.exportable: the preprocessing transformers that
// select, clean, convert, impute, encode and scale the columns of 2-D arrays.
#include "exportable.hpp"

using namespace vexlo;
using namespace exportable;

namespace {

// sklearn_version_list and the family derived from it: the minor number of a
// 0.x release, "1" for every 1.x release.
void bind_version_family(py::module_& m) {
    // version_fields splits the scikit-learn version into string fields, e.g. "0.24.2" becomes
    // ["0", "24", "2"].
    py::list parts = version_fields(m.attr("sklearn"));
    m.attr("sklearn_version_list") = parts;
    py::object family = parts[1];
    // For "0.24.2" the family is "24"; for "1.3.0" the first field equals "1", so the family is
    // "1".
    if (equal(parts[0], py::str("1"))) family = parts[0];
    m.attr("global_sklearn_version_family") = family;
}

}  // namespace

PYBIND11_MODULE(exportable, m) {
    global.bind(m);

    // These names are bound into the module's own namespace, and the builders' methods later read
    // them through global at call time, so rebinding one on the module changes what runs.
    from_import(m, "time", {"time"});
    m.attr("np") = import("numpy");
    m.attr("sklearn") = import("sklearn");
    from_import(m, "sklearn.base", {"BaseEstimator", "TransformerMixin"});
    from_import(m, "sklearn.preprocessing", {"StandardScaler"});
    from_import(m, "sklearn.impute", {"SimpleImputer"});
    from_import(m, "sklearn.utils.validation", {"check_array"});
    from_import(m, "vexlo_libs.utils.arraykit",
                {"numpy_replace_values", "numpy_permute_array", "numpy_floatstr2float", "setValueOrDefault",
                 "numpy_boolean2float", "convert_float32", "numpy_whatis", "numpy_select_columns",
                 "compress_str_column", "global_missing_values_reference_list"});
    choose_finite_keyword();

    bind_version_family(m);

    // Every debug switch starts as False.
    for (const char* name : {"debug_transform_return", "debug", "debug_timings", "debug_catnum",
                             "debug_date_transformer"})
        m.attr(name) = false;

    // Each builder reads estimator_bases(global) while building its class, so the scikit-learn
    // imports above must already be bound to the module at this point.
    build_column_selector(m);
    build_numpy_column_selector(m);
    build_apply_along_axis(m);
    build_replace_missing_values(m);
    build_replace_unknown_values(m);
    build_permute_array(m);
    build_opt_standard_scaler(m);
    build_cat_imputer(m);
    build_cat_encoder(m);
    def_is_all_missing(m);
    build_num_imputer(m);
    build_all_pass(m);
    build_compress_strings(m);
    build_floatstr2float(m);
    build_float32_transform(m);
    build_boolean2float(m);
}
