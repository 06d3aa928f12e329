// vexlo_libs.pelmora.transforms.morphkit: candidate spaces, column
// descriptions and frame helpers, frame preparation, the generic and
// whole-matrix transforms, feature selection and the transform catalogue.
#include "morphkit.hpp"

#include "vexlo/imports.hpp"

namespace morphkit {

using namespace vexlo;

// Defined here and bound to the module first in the init, so every later lookup such as
// global("np") reads the module's attributes.
ModuleGlobals global;

// Reads uuid from the module globals at call time, so it works only once bind_imports has run.
py::str identity(const std::string& prefix) { return prefixed_uuid(prefix, global("uuid")); }

namespace {

void bind_imports(py::module_& m) {
    m.attr("pd") = import("pandas");
    m.attr("np") = import("numpy");
    m.attr("uuid") = import("uuid");
    from_import(m, "sklearn.feature_selection", {"SelectKBest", "f_classif", "f_regression"});
    m.attr("operator") = import("operator");
    from_import(m, "sklearn.preprocessing", {"OneHotEncoder", "StandardScaler", "MinMaxScaler"});
    from_import(m, "sklearn.decomposition", {"PCA", "FastICA"});
    from_import(m, "sklearn.kernel_approximation", {"Nystroem"});
    from_import(m, "sklearn.cluster", {"FeatureAgglomeration"});
    for (const char* name : {"inspect", "random", "multiprocessing", "copy"}) m.attr(name) = import(name);
    from_import(m, "vexlo_libs.pelmora.transforms.fitshim", {"PelmoraTransformer"});
    m.attr("FC") = import("vexlo_libs.utils.colchecks");
    from_import(m, "sklearn.preprocessing", {"KBinsDiscretizer"});
    m.attr("MathOps") = import("vexlo_libs.pelmora.transforms.mathbits");
    // Rebound below by this module's own FrameKit, before any body can run.
    from_import(m, "vexlo_libs.utils.framekit", {"FrameKit"});
    from_import(m, "abc", {"ABC", "abstractmethod"});
}

void bind_json_tokens(py::module_& m) {
    // These keys and values build the column description records: get_json_for_name gives
    // {"featureName": name, "type": "feature"}.
    m.attr("JSON_FUNCTION_NAME_TOKEN") = py::str("functionName");
    m.attr("JSON_PARAMETER_TOKEN") = py::str("parameter");
    m.attr("JSON_TYPE_TOKEN") = py::str("type");
    m.attr("JSON_TYPE_FEATURE_VALUE") = py::str("feature");
    m.attr("JSON_TYPE_FUNCTION_VALUE") = py::str("function");
}

}  // namespace

}  // namespace morphkit

PYBIND11_MODULE(morphkit, m) {
    using namespace morphkit;
    // Order matters: globals before imports, imports before any builder that resolves
    // PelmoraTransformer as a base class, and build_framekit after bind_imports so its class is
    // the FrameKit every body finds.
    global.bind(m);
    bind_imports(m);
    bind_json_tokens(m);

    def_resolve_basic_datatypes(m);
    build_abstract_descriptor(m);
    build_singleton_descriptor(m);
    build_candidates_descriptor(m);
    build_datasets(m);
    build_make_df_ready(m);
    build_fs1(m);
    build_fs2(m);
    build_fs3(m);
    build_tproxy(m);
    build_framekit(m);
    build_tnoop(m);
    build_ta1(m);
    build_ta2(m);
    build_tgen(m);
    build_tb1(m);
    build_tb2(m);
    build_tam(m);
    build_drop_transform(m);
    build_transform_base(m);
    build_preprocess_df(m);
    def_pool_workers(m);
}
