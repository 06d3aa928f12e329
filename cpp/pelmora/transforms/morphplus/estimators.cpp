// The estimators around scikit-learn: DBSCAN cluster labels carried to new rows
// by a nearest-neighbour vote, isolation-forest anomaly labels, the imputer
// wrapper that keeps a frame a frame, and the frame-to-array step.
#include "morphplus.hpp"

namespace morphplus {

using namespace vexlo;

namespace {

// Turns a 1-D array of n labels into an n×1 column, so five labels become shape (5, 1).
py::object one_column(py::handle labels) { return labels.attr("reshape")(-1, 1); }

}  // namespace

void build_imputer_wrapper(py::module_& m) {
    ClassBuilder c(m, "ImputerWrapper");
    c.init({arg("self")}, [](py::object self) {
        self.attr("sklimputr") = global("Imputer")();
        self.attr("name") = py::str("Imputer");
        self.attr("uid") = prefixed_uuid("TA2-" + str(self.attr("name")) + "_", global("uuid"));
        self.attr("long_name") = self.attr("uid");
    });
    c.method("fit", {arg("self"), arg("X"), arg("y")}, [](py::object self, py::object X, py::object y) {
        self.attr("sklimputr").attr("fit")(X, y);
        // The fit-time dtypes are kept so that transform can cast the filled columns back by name.
        // transform's X must therefore carry the same column names.
        self.attr("dtypes_") = X.attr("dtypes");
        return self;
    });
    c.method("transform", {arg("self"), arg("X")}, [](py::object self, py::object X) {
        // The imputer's array, not a frame of its own (whose column names
        // would be its own and not X's), whatever scikit-learn's output setting.
        py::object filled = inner_transform("ImputerWrapper", self.attr("sklimputr"), X);
        py::object frame = global("pd").attr("DataFrame")(filled, py::arg("columns") = X.attr("columns"));
        // Casting by the fit-time dtypes can fail where a filled value does not fit a column's
        // original dtype.
        return frame.attr("astype")(self.attr("dtypes_").attr("to_dict")());
    });
    add_transformer_tags(c);
    c.build();
}

void build_cluster_dbscan(py::module_& m) {
    ClassBuilder c(m, "ClusterDBSCAN");
    c.method("fit", {arg("self"), arg("X"), arg("y", py::none())}, [](py::object self, py::object X, py::object) {
        // The scaler is fitted once on the training rows and reused in transform, so new rows are
        // scaled with the training means and deviations.
        py::object scaler = global("StandardScaler")();
        scaler.attr("fit")(X);
        py::object scaled = inner_transform("ClusterDBSCAN", scaler, X);
        // DBSCAN labels only the rows it was fitted on, with -1 for noise. Its labels become the
        // training targets below.
        py::object clusters = global("DBSCAN")(py::arg("min_samples") = 10).attr("fit")(scaled).attr("labels_");
        self.attr("scaler") = scaler;
        // A 7-neighbour vote over the scaled training rows gives each new row a cluster label, the
        // noise label -1 included.
        self.attr("knn") = global("KNeighborsClassifier")(py::arg("n_neighbors") = 7);
        self.attr("knn").attr("fit")(scaled, clusters);
        return self;
    });
    c.method("transform", {arg("self"), arg("X")}, [](py::object self, py::object X) {
        py::object scaled = inner_transform("ClusterDBSCAN", self.attr("scaler"), X);
        return one_column(self.attr("knn").attr("predict")(scaled));
    });
    add_transformer_tags(c);
    add_fitted_state(c, {"scaler", "knn"});
    c.build();
}

void build_isolation_forest_anomaly(py::module_& m) {
    ClassBuilder c(m, "IsolationForestAnomaly");
    c.method("fit", {arg("self"), arg("X"), arg("y", py::none())}, [](py::object self, py::object X, py::object) {
        // random_state 0 makes the forest repeatable. Its predict gives 1 for inliers and -1 for
        // outliers.
        self.attr("isoforest") = global("IsolationForest")(py::arg("random_state") = 0);
        self.attr("isoforest").attr("fit")(X);
        return self;
    });
    c.method("transform", {arg("self"), arg("X")}, [](py::object self, py::object X) {
        return one_column(self.attr("isoforest").attr("predict")(X));
    });
    add_transformer_tags(c);
    add_fitted_state(c, {"isoforest"});
    c.build();
}

void build_to_values(py::module_& m) {
    ClassBuilder c(m, "ToValues", {global("PelmoraTransformer")});
    c.init({arg("self")}, [](py::object self) {
        self.attr("uid") = prefixed_uuid("TV-_", global("uuid"));
        self.attr("long_name") = self.attr("uid");
        self.attr("name") = self.attr("long_name");
    });
    // Learns nothing: transform returns X.values, so X must be an object with a values attribute,
    // such as a pandas frame.
    c.method("fit", {arg("self"), arg("X"), arg("y")}, [](py::object self, py::object, py::object) { return self; });
    c.method("transform", {arg("self"), arg("X")}, [](py::object, py::object X) { return X.attr("values"); });
    add_estimator_tags(c, Role::transformer, Fitting::learns_nothing);
    c.build();
}

}  // namespace morphplus
