// TAM: one estimator fitted on all columns at once; every column of its
// output becomes a new feature named after the transform and its number.
#include "steps.hpp"

namespace morphkit {

using namespace vexlo;

namespace {

// A class is named after itself; an estimator object after its class.
py::object estimator_name(py::handle tans_class) {
    // inspect.isclass decides the case: a class gives its own __name__, and anything else gives
    // the __name__ of its __class__.
    if (truth(global("inspect").attr("isclass")(tans_class))) return tans_class.attr("__name__");
    return tans_class.attr("__class__").attr("__name__");
}

void tam_identity(py::object self) {
    // The uid takes the result of name_as_given, which is given a function that names the
    // estimator from tans_class.
    store_uid(self, "TAM", name_as_given(self, [](py::handle t) { return estimator_name(t.attr("tans_class")); }));
}

py::tuple all_positions(py::handle df) {
    // The result lists every column position; a frame of 3 columns gives (0, 1, 2), and zero
    // columns give an empty tuple.
    const py::ssize_t width = shape_at(df, 1);
    py::tuple positions(width);
    for (py::ssize_t j = 0; j < width; ++j) positions[j] = py::int_(j);
    return positions;
}

py::object get_candidates_space_descriptor(py::object /*self*/, py::object df, py::object /*col_names*/,
                                           py::object /*col_dtypes*/) {
    // The space has exactly one candidate: all the columns together.
    return global("SingletonCandidateSpaceDescriptor")(all_positions(df));
}

py::list get_candidates(py::object self, py::object df, py::object col_names, py::object col_dtypes) {
    py::list cands;
    cands.append(all_positions(df));
    // Only with assertions on, candidate 0 of the descriptor is checked against the list built
    // here, which keeps the two methods in step.
    if (assertions_enabled()) {
        py::list described;
        described.append(self.attr("get_candidates_space_descriptor")(df, col_names, col_dtypes).attr(
            "get_candidate")(0));
        check_assert(equal(described, cands));
    }
    return cands;
}

py::object tam_fit(py::object self, py::object X, py::object /*y*/, py::object col_names, py::object col_dtypes,
                   py::object col_as_json_objects) {
    ColumnInformation info = set_up_column_information(self, col_names, col_dtypes, col_as_json_objects);

    py::object estimator = self.attr("get_obj_clone_or_new_class_obj")(self.attr("tans_class"));
    // The estimator is stored before fitting, so trans_class_obj_ holds it even if fit returns
    // None.
    self.attr("trans_class_obj_") = estimator;
    py::object cands = self.attr("get_candidates")(X, info.names, info.dtypes);
    // cands is kept on self because transform reads its first entry to select the same columns.
    self.attr("cands") = cands;
    py::object columns = columns_of(X, cands[py::int_(0)]);
    py::object returned = with_numpy_output([&] { return estimator.attr("fit")(columns); });
    // When fit returns None the clone is kept; any other return value replaces it.
    if (!returned.is_none()) self.attr("trans_class_obj_") = returned;
    return self;
}

py::object tam_transform(py::object self, py::object X, py::object /*n_jobs*/, py::object return_new_cols_only) {
    py::object estimator = self.attr("trans_class_obj_");
    // This reads the positions chosen at fit, so fit must have run first.
    py::object positions = self.attr("cands")[py::int_(0)];
    // The estimator works on a copy of X (the fit-time columns), so its output
    // never shares the caller's cells: it is cleared where it lies.
    py::object columns = columns_of(X, positions);
    py::object out = inner_transform("TAM", estimator, columns, InnerOutput::numpy_only);
    out = global("FrameKit").attr("replace_nan_and_inf")(out);
    // count is the output's width and may be 0.
    const py::ssize_t count = shape_at(out, 1);

    py::list names, dtypes, records;
    py::object col_names = self.attr("col_names_");
    // col_names_ is required only when there are new columns to name; with count 0 this check is
    // skipped.
    if (count > 0) required_information(col_names, "col_names");  // the new names are made unique against them
    // UniqueNames starts from the existing names, so claim may return a name other than the one
    // proposed when that name is taken.
    UniqueNames taken(col_names);
    py::object name = self.attr("name");
    py::object describe = global("FrameKit").attr("get_json_for_name");
    for (py::ssize_t i = 0; i < count; ++i) {
        // The proposals are name_0, name_1 and so on; a transform named 'pca' with 2 output
        // columns proposes 'pca_0' and 'pca_1'.
        py::object new_name = taken.claim(name + py::str("_") + py::str(py::int_(i)));
        names.append(new_name);
        // Every new column records the single dtype of out.
        dtypes.append(out.attr("dtype"));
        records.append(describe(new_name));
    }
    // All three lists are assigned even when empty, replacing any left by an earlier transform.
    self.attr("new_column_names_") = names;
    self.attr("new_column_dtypes_") = dtypes;
    self.attr("new_column_as_json_objects_") = records;

    if (truth(return_new_cols_only)) return out;
    // The output is appended to X column-wise, so X and out must have the same number of rows.
    return global("np").attr("concatenate")(py::make_tuple(X, out), py::arg("axis") = 1);
}

}  // namespace

void build_tam(py::module_& m) {
    const py::object none = py::none();
    ClassBuilder c(m, "TAM", {global("PelmoraTransformer")});
    c.init_storing({arg("self"), arg("tans_class"), arg("name"), arg("tgraph", none),
                    arg("apply_all", py::bool_(true)), arg("col_names", none), arg("col_dtypes", none),
                    arg("col_as_json_objects", none)},
                   in_order({"col_names", "col_dtypes", "col_as_json_objects", "apply_all", "tgraph", "tans_class",
                             "name"}),
                   nullptr, &tam_identity)
        .method("get_candidates_space_descriptor", {arg("self"), arg("df"), arg("col_names"), arg("col_dtypes")},
                &get_candidates_space_descriptor)
        .method("get_candidates", {arg("self"), arg("df"), arg("col_names"), arg("col_dtypes")}, &get_candidates)
        .method("fit",
                {arg("self"), arg("X"), arg("y"), arg("col_names", none), arg("col_dtypes", none),
                 arg("col_as_json_objects", none)},
                &tam_fit)
        .method("transform",
                {arg("self"), arg("X"), arg("n_jobs", py::int_(1)), arg("return_new_cols_only", py::bool_(false))},
                &tam_transform);
    c.build();
}

}  // namespace morphkit
