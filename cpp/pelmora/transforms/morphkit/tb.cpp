// TB1 and TB2: one fresh estimator per admissible column of a 2-D array, and
// one per admissible ordered pair of columns of a pandas frame.
#include "steps.hpp"

#include "vexlo/arrays.hpp"

#include <string>

namespace morphkit {

using namespace vexlo;

namespace {

// The name of the estimator a transform is built around: the class's own
// name for a class, the name of its type for an estimator object.
py::object estimator_name(py::handle tans_class) {
    if (truth(global("inspect").attr("isclass")(tans_class))) return tans_class.attr("__name__");
    return py::type::handle_of(tans_class).attr("__name__");
}

// A fresh estimator fitted on `data`; fit's result takes its place unless None.
// Fitted under the output setting it transforms under: a Pipeline's inner
// steps then see the same kind of data both times.
py::object fresh_fitted(py::handle tans_class, py::handle data) {
    py::object estimator = tans_class();
    py::object fitted = with_numpy_output([&] { return estimator.attr("fit")(data); });
    return fitted.is_none() ? estimator : fitted;
}

// ================================================================ TB1

void tb1_identity(py::object self) {
    store_uid(self, "TB1", name_as_given(self, [](py::handle t) { return estimator_name(t.attr("tans_class")); }));
}

// `datatypes` is the list fit resolved; the column is named by entry c.
py::list tb1_admissible_positions(py::handle self, py::handle df, py::handle names, py::handle dtypes) {
    py::object datatypes = self.attr("datatypes");
    py::object tgraph = self.attr("tgraph");
    py::object predicates = self.attr("feat_constraints");
    return positions_where(column_count(df), [&](py::ssize_t c) {
        return contains(datatypes, dtype_text(dtypes, c)) &&
               declared_entry_accepted(tgraph, predicates, df, names, dtypes, c);
    });
}

py::object tb1_fit(py::object self, py::object X, py::object /*y*/, py::object col_names, py::object col_dtypes,
                   py::object col_as_json_objects) {
    ColumnInformation info = set_up_column_information(self, col_names, col_dtypes, col_as_json_objects);
    self.attr("datatypes") = global("resolve_basic_datatypes")(self.attr("datatypes"));
    if (truth(self.attr("apply_all"))) {
        fit_all_colids(self, X, info);
    } else {
        if (fit_refuses(self, X)) return py::none();
        self.attr("colids_") = one(py::int_(0));
    }
    py::list estimators;
    self.attr("tobjects_") = estimators;
    py::object tans_class = self.attr("tans_class");
    DeclaredColumns columns(X, info.dtypes);
    for (py::handle c : self.attr("colids_")) {
        estimators.append(fresh_fitted(tans_class, columns.column(c).attr("reshape")(-1, 1)));
    }
    return self;
}

py::object tb1_transform(py::object self, py::object X, py::object n_jobs, py::object return_new_cols_only) {
    if (transform_refuses(self, X)) return py::none();
    py::object tgraph = self.attr("tgraph");
    const bool use_pool = !tgraph.is_none() && truth(tgraph.attr("multiprocessing"));
    return transform_one_columns(self, Work::Estimator, self.attr("tobjects_"), X, use_pool, n_jobs,
                                 truth(return_new_cols_only));
}

py::object tb1_exec_tr(py::object self, py::object i, py::object df_) {
    py::object c = self.attr("colids_")[i];
    py::object block = DeclaredColumns(df_, fitted_dtypes(self), DeclaredColumns::Given::ToCandidates).column(c).attr("reshape")(-1, 1);
    py::object estimator = self.attr("tobjects_")[i];
    return cleared_output(inner_transform("TB1", estimator, block));
}

py::bool_ tb1_all_fc(py::object self, py::object dfc, py::object dfcname) {
    return py::bool_(predicates_accept(self.attr("tgraph"), self.attr("feat_constraints"), dfc, dfcname));
}

// ================================================================ TB2

void tb2_init(py::object self, py::object tans_class, py::object name, py::object datatypes1,
              py::object feat_constraints1, py::object datatypes2, py::object feat_constraints2, py::object tgraph,
              py::object apply_all) {
    self.attr("apply_all") = apply_all;
    self.attr("tgraph") = tgraph;
    self.attr("tans_class") = tans_class;
    self.attr("name") = name.is_none() ? estimator_name(tans_class) : name;
    self.attr("datatypes1") = datatypes1;
    self.attr("datatypes2") = datatypes2;
    self.attr("feat_constraints1") = new_list_if_none(feat_constraints1);
    self.attr("feat_constraints2") = new_list_if_none(feat_constraints2);
    store_uid(self, "TB2", name);
}

// The column of `df` labelled `label` is admissible as first (1) or second (2)
// column: its dtype text in the data-type list, then the predicates under the
// series' name.
bool tb2_admissible(py::handle self, int argument, py::handle df, py::handle label) {
    py::object column = py::reinterpret_borrow<py::object>(df)[label];
    if (!contains(self.attr(argument == 1 ? "datatypes1" : "datatypes2"), py::str(column.attr("dtype"))))
        return false;
    return predicates_accept(self.attr("tgraph"), self.attr(argument == 1 ? "feat_constraints1" : "feat_constraints2"),
                         column, column.attr("name"));
}

py::list tb2_candidates(py::object self, py::object df) {
    py::list labels(df.attr("columns"));
    const size_t n = labels.size();
    py::list pairs;
    for (size_t a = 0; a < n; ++a) {
        if (!tb2_admissible(self, 1, df, labels[a])) continue;
        // Tested again for every first column; the feature graph's cache answers the repeats.
        for (size_t b = 0; b < n; ++b)
            if (!equal(labels[b], labels[a]) && tb2_admissible(self, 2, df, labels[b]))
                pairs.append(py::make_tuple(labels[a], labels[b]));
    }
    return pairs;
}

py::object tb2_descriptor(py::object self, py::object df, py::object /*col_names*/, py::object /*col_dtypes*/) {
    py::list first, second;
    for (int argument : {1, 2})
        for (py::handle label : df.attr("columns"))
            if (tb2_admissible(self, argument, df, label)) (argument == 1 ? first : second).append(label);
    return new_descriptor(first, &second);
}

py::object tb2_fit(py::object self, py::object X, py::object /*y*/) {
    py::object resolve = global("resolve_basic_datatypes");
    self.attr("datatypes1") = resolve(self.attr("datatypes1"));
    self.attr("datatypes2") = resolve(self.attr("datatypes2"));
    py::object df = global("pd").attr("DataFrame")(X);
    py::object pairs = self.attr("get_candidates")(df);
    self.attr("col_id_pairs_") = pairs;
    py::object tgraph = self.attr("tgraph");
    if (!tgraph.is_none()) {
        py::object cap = tgraph.attr("max_feature_generate_one_node");
        if (!cap.is_none()) {
            pairs = self.attr("reduce_count_of_candidates")(pairs, cap);
            self.attr("col_id_pairs_") = pairs;
        }
    }
    py::list estimators;
    self.attr("tobjects_") = estimators;
    py::object tans_class = self.attr("tans_class");
    for (py::handle pair : pairs) {
        py::list both;
        both.append(pair[py::int_(0)]);
        both.append(pair[py::int_(1)]);
        estimators.append(fresh_fitted(tans_class, df[both]));
    }
    return self;
}

// An estimator's result as a frame, by the name of its type.
py::object result_frame(py::object result) {
    py::object pd = global("pd");
    const std::string kind = str(py::type::handle_of(result).attr("__name__"));
    if (kind == "Series") return pd.attr("DataFrame")(global("np").attr("asarray")(result).attr("reshape")(-1, 1));
    if (kind == "csr_matrix") return pd.attr("DataFrame")(result.attr("toarray")());
    return pd.attr("DataFrame")(result);
}

// A new column's values with NaN and infinities set to 0, on a copy: the
// estimator's own arrays and the input's columns are left as they are.
py::object cleaned_values(py::object values) {
    py::array a = values;
    const char kind = dtype_kind(a);
    if (kind == 'f' || kind == 'c') return cleared_copy(a);
    if (kind != 'O') return values;
    py::object pd = global("pd");
    py::object np = global("np");
    py::list targets;
    targets.append(np.attr("nan"));
    targets.append(np.attr("inf"));
    targets.append(-np.attr("inf"));
    // The replaced cells become 0 without pandas inferring a new dtype for the rest.
    return within(pd.attr("option_context")("future.no_silent_downcasting", true), [&](py::handle) {
        return pd.attr("Series")(a, py::arg("dtype") = "object").attr("replace")(targets, 0).attr("to_numpy")();
    });
}

// Values for a new column of `df_`, added by position as pandas adds a
// column: values of another length than df_'s rows get pandas' own ValueError
// (pandas would spread a lone value over every row of a frame built at once).
void check_new_column_length(py::handle df_, py::handle label, py::handle values) {
    py::object index = df_.attr("index");
    if (py::len(values) == py::len(index)) return;
    py::object probe = global("pd").attr("DataFrame")(py::arg("index") = index);
    probe[label] = values;
    raise(PyExc_ValueError, "Length of values (" + std::to_string(py::len(values)) +
                                ") does not match length of index (" + std::to_string(py::len(index)) + ")");
}

py::object tb2_transform(py::object self, py::object X, py::object /*n_jobs*/, py::object return_new_cols_only) {
    // The fitted pairs first: before any fit, the error names them.
    py::object pairs = self.attr("col_id_pairs_");
    py::object pd = global("pd");
    py::object np = global("np");
    py::object df_ = pd.attr("DataFrame")(X);
    py::object name = self.attr("name");
    py::object tobjects = self.attr("tobjects_");
    UniqueNames unique(py::list(df_.attr("columns")));
    py::dict new_columns;
    py::ssize_t k = 0;
    for (py::handle pair : pairs) {
        py::object a = pair[py::int_(0)], b = pair[py::int_(1)];
        py::object first = df_[one(a)], second = df_[one(b)];
        py::object frame = result_frame(tobjects[py::int_(k++)].attr("transform")(first, second));
        py::list labels(frame.attr("columns"));
        py::object tail = py::str("(") + py::str(a) + py::str("__") + py::str(b) + py::str(")");
        const size_t width = labels.size();
        for (size_t j = 0; j < width; ++j) {
            py::object proposed = width == 1 ? name + tail : name + py::str("_") + py::str(labels[j]) + tail;
            py::object values = np.attr("asarray")(iloc_column(frame, py::int_(j)));
            py::object label = unique.claim(proposed);
            check_new_column_length(df_, label, values);
            new_columns[label] = cleaned_values(values);
        }
    }
    py::object added = pd.attr("DataFrame")(new_columns, py::arg("index") = df_.attr("index"));
    if (truth(added.attr("isnull")().attr("values").attr("any")()))
        vexlo::print(py::str("Null values in newly transformed df through ") + py::str(name) + py::str(" : ") +
                     py::str(py::bool_(true)) + py::str(" "));
    if (truth(return_new_cols_only)) return added;
    if (py::len(new_columns) == 0) return df_.attr("copy")(py::arg("deep") = false);
    return pd.attr("concat")(py::make_tuple(df_, added), py::arg("axis") = 1);
}

py::object tb2_exec_tr(py::object self, py::object i, py::object df_) {
    py::object pair = self.attr("col_id_pairs_")[i];
    return self.attr("tobjects_")[i].attr("transform")(df_[pair[py::int_(0)]], df_[pair[py::int_(1)]]);
}

py::bool_ tb2_all_fc(py::object self, const char* predicates, py::object dfc) {
    return py::bool_(predicates_accept(self.attr("tgraph"), self.attr(predicates), dfc, dfc.attr("name")));
}

}  // namespace

void build_tb1(py::module_& m) {
    ClassBuilder c(m, "TB1", {global("PelmoraTransformer")});
    c.init_storing({arg("self"), arg("tans_class"), arg("name"), arg("datatypes"),
                    arg("feat_constraints", new_list_if_none), arg("tgraph", py::none()),
                    arg("apply_all", py::bool_(true)), arg("col_names", py::none()), arg("col_dtypes", py::none()),
                    arg("col_as_json_objects", py::none())},
                   in_order({"col_names", "col_dtypes", "col_as_json_objects", "tans_class", "tgraph", "apply_all",
                             "name", "datatypes", "feat_constraints"}),
                   nullptr, &tb1_identity)
        .method("transform", transform_signature(), &tb1_transform)
        .method("get_candidates_space_descriptor", candidates_signature(),
                &one_column_descriptor<tb1_admissible_positions>)
        .method("get_candidates", candidates_signature(), &one_column_candidates<tb1_admissible_positions>)
        .method("namestr", {arg("self"), arg("obj"), arg("namespace")}, &namestr)
        .method("fit", fit_signature(), &tb1_fit)
        .method("all_fc_satisifed", {arg("self"), arg("dfc"), arg("dfcname")}, &tb1_all_fc)
        .method("exec_tr", {arg("self"), arg("i"), arg("df_")}, &tb1_exec_tr);
    c.build();
}

void build_tb2(py::module_& m) {
    ClassBuilder c(m, "TB2", {global("PelmoraTransformer")});
    c.init({arg("self"), arg("tans_class"), arg("name"), arg("datatypes1"), arg("feat_constraints1"),
            arg("datatypes2"), arg("feat_constraints2"), arg("tgraph", py::none()), arg("apply_all", py::bool_(true))},
           &tb2_init)
        .method("tansform", transform_signature(), &tb2_transform)
        .method("transform", transform_signature(), &tb2_transform)
        .method("get_candidates_space_descriptor", candidates_signature(), &tb2_descriptor)
        .method("get_candidates", {arg("self"), arg("df")}, &tb2_candidates)
        .method("namestr", {arg("self"), arg("obj"), arg("namespace")}, &namestr)
        .method("fit", {arg("self"), arg("X"), arg("y")}, &tb2_fit)
        .method("all_fc1_satisifed", {arg("self"), arg("dfc")},
                [](py::object self, py::object dfc) { return tb2_all_fc(self, "feat_constraints1", dfc); })
        .method("all_fc2_satisifed", {arg("self"), arg("dfc")},
                [](py::object self, py::object dfc) { return tb2_all_fc(self, "feat_constraints2", dfc); })
        .method("exec_tr", {arg("self"), arg("i"), arg("df_")}, &tb2_exec_tr);
    c.build();
}

}  // namespace morphkit
