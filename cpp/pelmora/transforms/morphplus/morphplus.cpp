// vexlo_libs.pelmora.transforms.morphplus: the extra transforms.
//
// The module body binds its imports, picks the imputer class, then makes its
// thirteen classes in order.  Loading it loads morphkit (for FrameKit); morphkit
// loads it back only when its catalogue builds a transform, so there is no
// cycle at load time.
#include "morphplus.hpp"
#include "vexlo/imports.hpp"

namespace morphplus {

vexlo::ModuleGlobals global;

namespace {

// The imputer of the installed scikit-learn generation: the old
// preprocessing.Imputer where it still exists, else impute.SimpleImputer.
py::object imputer_class() {
    try {
        return vexlo::from_import("sklearn.preprocessing", "Imputer");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return vexlo::from_import("sklearn.impute", "SimpleImputer");
}

}  // namespace

}  // namespace morphplus

PYBIND11_MODULE(morphplus, m) {
    using namespace morphplus;
    using vexlo::from_import;
    global.bind(m);

    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("FC") = py::module_::import("vexlo_libs.utils.colchecks");
    m.attr("uuid") = py::module_::import("uuid");
    m.attr("FrameKit") = from_import("vexlo_libs.pelmora.transforms.morphkit", "FrameKit");
    m.attr("PelmoraTransformer") = from_import("vexlo_libs.pelmora.transforms.fitshim", "PelmoraTransformer");
    m.attr("KNeighborsClassifier") = from_import("sklearn.neighbors", "KNeighborsClassifier");
    m.attr("DBSCAN") = from_import("sklearn.cluster", "DBSCAN");
    m.attr("StandardScaler") = from_import("sklearn.preprocessing", "StandardScaler");
    m.attr("IsolationForest") = from_import("sklearn.ensemble", "IsolationForest");
    m.attr("Imputer") = imputer_class();

    build_imputer_wrapper(m);
    build_string_labeler(m);
    build_frequency(m);
    build_pair(m);
    build_group_by(m, "GroupByMean", Statistic::Mean);
    build_group_by(m, "GroupByStd", Statistic::Std);
    build_group_by(m, "GroupByMedian", Statistic::Median);
    build_group_by(m, "GroupByMin", Statistic::Min);
    build_group_by(m, "GroupByMax", Statistic::Max);
    build_nxor(m);
    build_cluster_dbscan(m);
    build_isolation_forest_anomaly(m);
    build_to_values(m);
}
