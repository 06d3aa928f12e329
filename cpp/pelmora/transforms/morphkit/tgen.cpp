// TGen: one function or estimator of n columns applied to every admissible
// ordered n-tuple of distinct columns.  Fit finds the candidates (per-argument
// dtype words and predicates, the feature graph's cap drawn through the
// descriptor) and, for estimators, fits one copy per candidate; transform
// computes, names and describes the new columns.
#include "steps.hpp"

#include "vexlo/arrays.hpp"

#include <vector>

namespace morphkit {

using namespace vexlo;

namespace {

// getattr(fun, name, None) where only an AttributeError means "absent".
py::object attribute_or_none(py::handle fun, const char* name) {
    try {
        return fun.attr(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::none();
    }
}

bool is_callable(py::handle value) { return PyCallable_Check(value.ptr()) != 0; }

// ---------------------------------------------------------------- construction

// The kind test: "B" (an estimator) when `fun` has a callable fit and a
// callable transform, else "A" (a function).
py::object transform_type_of(py::object fun) {
    const bool estimator =
        is_callable(attribute_or_none(fun, "fit")) && is_callable(attribute_or_none(fun, "transform"));
    return py::str(estimator ? "B" : "A");
}

// After the arguments are stored: the name, the argument-count checks, the identity.
void tgen_identity(py::object self) {
    // The name is read before any check, so it is in hand for the uid once every check has passed.
    py::object name = name_as_given(self, function_name);
    py::object arg_count = self.attr("arg_count");
    // arg_count is compared through Python, so any value that compares with ints is accepted. Zero
    // or a negative count raises a ValueError that quotes the value given.
    if (truth(compare(arg_count, py::int_(1), Py_LT)))
        raise(PyExc_ValueError, "Need at least 1 argument. Provided " + str(arg_count));
    // Each argument needs exactly one data-type word list and one predicate list. For example, an
    // arg_count of 2 with three datatypes_list entries raises.
    py::int_ datatypes_count(py::len(self.attr("datatypes_list")));
    py::int_ constraints_count(py::len(self.attr("feat_constraints_list")));
    if (truth(compare(datatypes_count, arg_count, Py_NE)) || truth(compare(constraints_count, arg_count, Py_NE)))
        raise(PyExc_ValueError, "Argument count does not match datatype_list (" + str(datatypes_count) +
                                    ") or fc_list (" + str(constraints_count) + ")");
    // The uid is stored last, so an object that fails any check above gets none.
    store_uid(self, "Tgen", name);
}

// ---------------------------------------------------------------- candidates

// Ascending positions of the columns of `df` admitted for argument `arg`: the
// dtype text among the names of that argument's data-type words, then its
// predicates (through the object's own all_fc_satisifed).
std::vector<py::ssize_t> admitted_positions(py::handle self, py::handle df, py::ssize_t arg, py::handle col_names,
                                            py::handle col_dtypes) {
    // The index is always below arg_count, and the constructor checks have made both per-argument
    // lists that long.
    py::object words = self.attr("datatypes_list")[py::int_(arg)];
    py::object predicates = self.attr("feat_constraints_list")[py::int_(arg)];
    // The predicate check is looked up on the object, so a subclass or instance override of
    // all_fc_satisifed is used.
    py::object check = self.attr("all_fc_satisifed");
    const py::ssize_t width = shape_at(df, 1);
    std::vector<py::ssize_t> admitted;
    for (py::ssize_t j = 0; j < width; ++j) {
        py::int_ position(j);
        // The dtype comes from col_dtypes, not from df. Column j of df must therefore line up with
        // entry j of col_names and col_dtypes.
        py::object declared = information_entry(col_dtypes, position, "col_dtypes");
        // The dtype is matched as text against the names that the argument's words resolve to. A
        // column that fails here never reaches the predicates.
        if (!contains(global("resolve_basic_datatypes")(words), py::str(declared))) continue;
        // The predicates see the column in the form its declared dtype gives, together with its
        // declared name.
        py::object column = column_as_declared(df, j, declared);
        if (truth(check(predicates, column, information_entry(col_names, position, "col_names"))))
            admitted.push_back(j);
    }
    // Positions come out ascending because j counts up from 0. The list is empty when no column is
    // admitted.
    return admitted;
}

py::list position_list(const std::vector<py::ssize_t>& positions) {
    py::list out;
    for (py::ssize_t p : positions) out.append(py::int_(p));
    return out;
}

py::ssize_t argument_count(py::handle self) { return index_size(self.attr("arg_count")); }

py::object get_candidates_space_descriptor(py::object self, py::object df, py::object col_names,
                                           py::object col_dtypes) {
    py::object desc = global("CandidatesSpaceDescriptor")();
    const py::ssize_t count = argument_count(self);
    // There is one dimension per argument, added in argument order. Each dimension lists that
    // argument's admitted positions on its own, with no check against the other arguments.
    for (py::ssize_t arg = 0; arg < count; ++arg)
        desc.attr("add_dimension_spec")(position_list(admitted_positions(self, df, arg, col_names, col_dtypes)));
    return desc;
}

// Each call extends every tuple prefix by one more argument, then recurses through self for the
// next one. For example, with two arguments, admitted [0,1] for the first and [1,2] for the
// second: step 0 gives (0,) and (1,); step 1 gives (0,1), (0,2) and (1,2), and (1,1) is skipped.
py::object get_candidates_sub(py::object self, py::object df, py::object current_arg, py::object colids_tuple_list,
                              py::object col_names, py::object col_dtypes) {
    const py::ssize_t arg = index_size(current_arg);
    // Once every argument has been placed, the tuples built so far are the result.
    if (arg >= argument_count(self)) return colids_tuple_list;
    const std::vector<py::ssize_t> admitted = admitted_positions(self, df, arg, col_names, col_dtypes);
    // One argument with no admitted column leaves no candidate at all.
    if (admitted.empty()) return py::list();
    py::list updated;
    // The first argument starts fresh and ignores the list it was passed.
    if (arg == 0) {
        for (py::ssize_t p : admitted) updated.append(py::make_tuple(p));
    } else {
        for (py::handle item : colids_tuple_list) {
            py::object prefix = py::reinterpret_borrow<py::object>(item);
            for (py::ssize_t p : admitted) {
                py::int_ position(p);
                // A position already used by an earlier argument is skipped, so every tuple holds
                // distinct columns in argument order.
                if (contains(prefix, position)) continue;
                updated.append(prefix + py::make_tuple(position));
            }
        }
    }
    if (updated.empty()) return py::list();
    // The recursion goes through the object, so an override of get_candidates_sub takes part in
    // every step.
    return self.attr("get_candidates_sub")(df, py::int_(arg + 1), updated, col_names, col_dtypes);
}

py::object get_candidates(py::object self, py::object df, py::object col_names, py::object col_dtypes) {
    py::object listed = self.attr("get_candidates_sub")(df, 0, py::list(), col_names, col_dtypes);
    // The descriptor is built (its predicates run) whatever the interpreter's
    // flags; only the comparison is an assertion, skipped under python -O.
    py::object desc = self.attr("get_candidates_space_descriptor")(df, col_names, col_dtypes);
    // The descriptor's size must equal the number of enumerated tuples; check_assert is given the
    // result of that comparison.
    if (assertions_enabled()) check_assert(equal(desc.attr("get_size")(), py::int_(py::len(listed))));
    return listed;
}

py::bool_ all_fc_satisifed(py::object self, py::object fcs, py::object dfc, py::object dfcname) {
    // The predicates are judged against the graph given at construction, which is None unless a
    // tgraph was passed.
    return py::bool_(predicates_accept(self.attr("tgraph"), fcs, dfc, dfcname));
}

// ---------------------------------------------------------------- fit

py::object tgen_fit(py::object self, py::object X, py::object /*y*/, py::object col_names, py::object col_dtypes,
                    py::object col_as_json_objects) {
    ColumnInformation info =
        set_up_column_information(self, col_names, col_dtypes, col_as_json_objects, /*names_required=*/true);
    // The descriptor is built from the names and dtypes that set_up_column_information settled,
    // not from the raw arguments.
    py::object tree_desc = self.attr("get_candidates_space_descriptor")(X, info.names, info.dtypes);
    // candidates_ is reset first, so a previous fit's list cannot outlive a new fit.
    self.attr("candidates_") = py::none();
    py::object drawn = capped_candidates(self, tree_desc);
    if (!drawn.is_none()) {
        // A one-argument space hands out bare positions.
        py::list candidates;
        // Non-tuple entries are wrapped as one-element tuples, so candidates_ holds tuples on both
        // routes.
        for (py::handle c : drawn)
            candidates.append(py::isinstance<py::tuple>(c) ? py::reinterpret_borrow<py::object>(c)
                                                            : py::object(py::make_tuple(c)));
        self.attr("candidates_") = candidates;
    }
    // When nothing was drawn, every admissible tuple is enumerated instead.
    if (self.attr("candidates_").is_none())
        self.attr("candidates_") = self.attr("get_candidates")(X, info.names, info.dtypes);

    // Only kind B fits anything. Kind A leaves tobjects_ as it was.
    if (str(self.attr("transform_type")) == "B") {
        py::list fitted;
        // The list is stored before the loop and filled in place. An estimator whose fit raises
        // therefore leaves the earlier ones on self.
        self.attr("tobjects_") = fitted;
        py::object fun = self.attr("fun");
        py::object fresh = self.attr("get_obj_clone_or_new_class_obj");
        DeclaredColumns columns(X, info.dtypes);
        for (py::handle candidate : self.attr("candidates_")) {
            // Each candidate gets its own fresh object, and entry i of tobjects_ belongs to
            // candidate i. Transform relies on that pairing.
            py::object estimator = fresh(fun);
            py::object block = columns.block(candidate);
            py::object returned = with_numpy_output([&] { return estimator.attr("fit")(block); });
            // A fit that returns None keeps the estimator itself. Otherwise whatever fit returned
            // is kept.
            fitted.append(returned.is_none() ? estimator : returned);
        }
    }
    return self;
}

// ---------------------------------------------------------------- transform

py::str combined_param_name(py::object /*self*/, py::object candidate_cols_ids, py::object col_names) {
    py::object ccn = py::str("");
    // Every column name is followed by the separator, the last one included. For example,
    // candidate (2,0) with names a, b, c gives "c___a___".
    for (py::handle x : candidate_cols_ids) ccn = ccn + py::str(col_names[x]) + py::str("___");
    return ccn;
}

py::dict function_record(py::handle name, py::list parameters) {
    py::dict record;
    record[global("JSON_FUNCTION_NAME_TOKEN")] = name;
    record[global("JSON_TYPE_TOKEN")] = global("JSON_TYPE_FUNCTION_VALUE");
    record[global("JSON_PARAMETER_TOKEN")] = parameters;
    return record;
}

// Kind A: one column per argument, as its declared dtype gives it (a view of X
// where nothing is converted); kind B: the fitted estimator of candidate i on
// the candidate's columns side by side, a new array.
py::object candidate_output(py::handle self, DeclaredColumns& columns, bool estimator, py::ssize_t i,
                            py::handle candidate) {
    if (estimator) {
        // i is the candidate's index in candidates_, which matches the order in which the
        // estimators were fitted.
        py::object fitted = self.attr("tobjects_")[py::int_(i)];
        py::object block = columns.block(candidate);
        return inner_transform("TGen", fitted, block);
    }
    py::list column_params;
    for (py::handle position : candidate) column_params.append(columns.column(position));
    // The function is cloned or instantiated anew for each candidate, then called with one column
    // per argument in candidate order.
    py::object fun = self.attr("get_obj_clone_or_new_class_obj")(self.attr("fun"));
    return fun(*py::tuple(column_params));
}

py::object tgen_transform(py::object self, py::object X, py::object /*n_jobs*/, py::object return_new_cols_only) {
    py::list new_col_names, new_col_dtypes, new_column_as_json_objects;
    py::object candidates = self.attr("candidates_");
    NewColumns blocks(X, truth(return_new_cols_only), py::len(candidates));
    const bool estimator = str(self.attr("transform_type")) == "B";
    py::object name = self.attr("name");
    py::object col_names = self.attr("col_names_");
    py::object descriptions = self.attr("col_as_json_objects_");
    // Seeded with the fitted column names; each proposed name is passed through claim before use.
    UniqueNames names(col_names);
    DeclaredColumns columns(X, self.attr("col_dtypes_"));

    const py::ssize_t count = py::len(candidates);
    for (py::ssize_t i = 0; i < count; ++i) {
        py::object candidate = candidates[py::int_(i)];
        py::object outcol_df = normalise_output(candidate_output(self, columns, estimator, i, candidate));
        const py::ssize_t ncs = output_width(outcol_df);
        // A zero-width output adds no block, name, dtype or record, which keeps the three lists
        // aligned with the joined columns.
        if (ncs == 0) continue;
        // An estimator of ours works on a copy of the candidate's columns, so
        // its output is cleared where it lies; a function's output may be X
        // itself or other data of the caller's, which the join alone clears.
        if (estimator) outcol_df = global("FrameKit").attr("replace_nan_and_inf")(outcol_df);
        blocks.add(outcol_df);
        // A single dtype, the output's, is recorded for each of this candidate's new columns.
        py::object dtype = outcol_df.attr("dtype");
        py::object combined = self.attr("combined_param_name")(candidate, col_names);
        for (py::ssize_t ocolcnt = 0; ocolcnt < ncs; ++ocolcnt) {
            py::list parameters;
            py::object proposed;
            // For example, a function named sum on columns a and b gives "sum(a___b___)" for one
            // output. For two outputs it gives "sum_0(a___b___)" and "sum_1(a___b___)", and each
            // record starts with its output_index.
            if (ncs == 1) {
                proposed = name + py::str("(") + combined + py::str(")");
            } else {
                py::dict output_index;
                output_index["output_index"] = py::int_(ocolcnt);
                parameters.append(output_index);
                proposed = name + py::str("_") + py::str(py::int_(ocolcnt)) + py::str("(") + combined + py::str(")");
            }
            new_col_names.append(names.claim(proposed));
            new_col_dtypes.append(dtype);
            // After the optional output index, the record's parameters are the descriptions of the
            // argument columns, in candidate order.
            for (py::handle position : candidate) parameters.append(descriptions[position]);
            new_column_as_json_objects.append(function_record(name, parameters));
        }
    }
    // These are set only after the loop, so a failure midway leaves the previous transform's lists
    // in place.
    self.attr("new_column_dtypes_") = new_col_dtypes;
    self.attr("new_column_names_") = new_col_names;
    self.attr("new_column_as_json_objects_") = new_column_as_json_objects;
    return blocks.join();
}

py::object get_df_from_tuple_of_series(py::object tofseries) {
    const py::ssize_t col_count = py::len(tofseries);
    py::list col_list;
    for (py::ssize_t i = 0; i < col_count; ++i) {
        py::object series = tofseries[py::int_(i)];
        // Each series is renamed to its position as text ("0", "1", ...) on the caller's own
        // objects. The concatenation then lays them side by side under those names.
        series.attr("name") = py::str(py::int_(i));
        col_list.append(series);
    }
    return global("pd").attr("concat")(col_list, py::arg("axis") = 1);
}

// By key lookup, not items(): any mapping that can be iterated and indexed serves.
py::list namestr_by_keys(py::object /*self*/, py::object obj, py::object namespace_) {
    py::list keys;
    for (py::handle key : namespace_)
        if (py::object(namespace_[key]).is(obj)) keys.append(key);
    return keys;
}

}  // namespace

void build_tgen(py::module_& m) {
    const py::object none = py::none();
    // tgen_identity is given as the post-store hook, run once the arguments are stored (per its
    // comment). transform_type is computed from the fun argument.
    ClassBuilder c(m, "TGen", {global("PelmoraTransformer")});
    c.init_storing({arg("self"), arg("fun"), arg("name"), arg("arg_count"), arg("datatypes_list"),
                    arg("feat_constraints_list"), arg("tgraph", none), arg("apply_all", py::bool_(true)),
                    arg("col_names", none), arg("col_dtypes", none), arg("col_as_json_objects", none)},
                   in_order({"col_names", "col_dtypes", "col_as_json_objects", "tgraph", "apply_all",
                             Stored("transform_type", "fun", &transform_type_of), "fun", "name", "arg_count",
                             "datatypes_list", "feat_constraints_list"}),
                   nullptr, &tgen_identity)
        .method("transform",
                {arg("self"), arg("X"), arg("n_jobs", py::int_(1)), arg("return_new_cols_only", py::bool_(false))},
                &tgen_transform)
        .method("get_candidates_space_descriptor", {arg("self"), arg("df"), arg("col_names"), arg("col_dtypes")},
                &get_candidates_space_descriptor)
        .method("get_candidates", {arg("self"), arg("df"), arg("col_names"), arg("col_dtypes")}, &get_candidates)
        .method("get_candidates_sub",
                {arg("self"), arg("df"), arg("current_arg"), arg("colids_tuple_list"), arg("col_names"),
                 arg("col_dtypes")},
                &get_candidates_sub)
        .method("combined_param_name", {arg("self"), arg("candidate_cols_ids"), arg("col_names")},
                &combined_param_name)
        .method("namestr", {arg("self"), arg("obj"), arg("namespace")}, &namestr_by_keys)
        .staticmethod("get_df_from_tuple_of_series", {arg("tofseries")}, &get_df_from_tuple_of_series)
        .method("fit",
                {arg("self"), arg("X"), arg("y"), arg("col_names", none), arg("col_dtypes", none),
                 arg("col_as_json_objects", none)},
                &tgen_fit)
        .method("all_fc_satisifed", {arg("self"), arg("fcs"), arg("dfc"), arg("dfcname")}, &all_fc_satisifed);
    c.build();
}

}  // namespace morphkit
