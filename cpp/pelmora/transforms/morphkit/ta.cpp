// TA1 and TA2: a function of one column applied to every admissible column,
// and a function of two columns applied to every admissible ordered pair (one
// pair per unordered pair for the commutative names).
#include "steps.hpp"

#include "vexlo/arrays.hpp"

#include <set>
#include <utility>
#include <vector>

namespace morphkit {

using namespace vexlo;

namespace {

// A column's dtype text; when the entry cannot be read, the two diagnostic
// prints (`what` first, then the column) before the error goes on.
py::str dtype_text_reported(py::handle dtypes, py::ssize_t c, py::handle df, const py::object& what) {
    // Only errors that is_ordinary accepts trigger the two prints; any other error passes through
    // without them, and the bare throw rethrows the same exception in both cases.
    try {
        return dtype_text(dtypes, c);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        vexlo::print(what);
        vexlo::print(column_of(df, py::int_(c)));
        throw;
    }
}

// exec_tr's answer: the output as (rows, k), cleared on a copy of its own.
py::object executed(py::object output) {
    // A one-dimensional result becomes a single column through reshape(-1, 1), so shape (5,) turns
    // into (5, 1) and callers always see two dimensions.
    if (py::len(output.attr("shape")) == 1) output = output.attr("reshape")(-1, 1);
    return cleared_copy(output);
}

// ================================================================ TA1

// After the arguments are stored: TA1's uid carries the resolved name.
void ta1_identity(py::object self) {
    // Unlike TA2, which uses name_as_given's return value directly, the uid here reads self.name
    // back after name_as_given has run.
    name_as_given(self, function_name);
    store_uid(self, "TA1", self.attr("name"));
}

// The dtype test, then the predicate check under the column's own name.  The
// descriptor and the listing both name column c by entry c, so the count check
// compares like with like.
bool ta1_admissible(py::handle self, py::handle df, py::handle names, py::handle dtypes, DtypeNames& types,
                    py::ssize_t c) {
    // The `what` printed on an unreadable entry is the frame's column count, so a failure reports
    // how many columns the frame has before the column itself.
    py::str text = dtype_text_reported(dtypes, c, df, py::int_(column_count(df)));
    // A dtype outside self.datatypes rejects the column at once, so its predicates are never
    // evaluated.
    if (!types.admits(text)) return false;
    return declared_entry_accepted(self.attr("tgraph"), self.attr("feat_constraints"), df, names, dtypes, c);
}

py::list ta1_admissible_positions(py::handle self, py::handle df, py::handle names, py::handle dtypes) {
    // The DtypeNames is built once per call from self.datatypes and shared by reference with every
    // column test in the lambda.
    DtypeNames types(self.attr("datatypes"));
    return positions_where(column_count(df),
                           [&](py::ssize_t c) { return ta1_admissible(self, df, names, dtypes, types, c); });
}

py::object ta1_fit(py::object self, py::object X, py::object /*y*/, py::object col_names, py::object col_dtypes,
                   py::object col_as_json_objects) {
    // This runs before the apply_all branch, so it happens on both paths, though only
    // fit_all_colids uses info.
    ColumnInformation info = set_up_column_information(self, col_names, col_dtypes, col_as_json_objects);
    // With apply_all false, fit works on one column: colids_ becomes the single entry 0, unless
    // fit_refuses holds, in which case fit returns None instead of self.
    if (!truth(self.attr("apply_all"))) {
        if (fit_refuses(self, X)) return py::none();
        self.attr("colids_") = one(py::int_(0));
        return self;
    }
    fit_all_colids(self, X, info);
    return self;
}

py::object ta1_transform(py::object self, py::object X, py::object n_jobs, py::object return_new_cols_only) {
    // X must be a numpy ndarray, and this is checked before the refusal test.
    check_assert(py::isinstance(X, global("np").attr("ndarray")));
    if (transform_refuses(self, X)) return py::none();
    py::object tgraph = self.attr("tgraph");
    // The pool is used only when tgraph exists and its multiprocessing attribute is the True
    // object itself, so a merely truthy value such as 1 leaves it off. TA2 tests this flag with
    // truth() instead.
    const bool use_pool = !tgraph.is_none() && py::object(tgraph.attr("multiprocessing")).ptr() == Py_True;
    return transform_one_columns(self, Work::OneColumn, self.attr("fun"), X, use_pool, n_jobs,
                                 truth(return_new_cols_only));
}

py::object ta1_exec_tr(py::object self, py::object colid, py::object df_) {
    // The dtypes come from the fit, not from df_, and the result is reshaped and cleared on its
    // own copy by executed.
    DeclaredColumns columns(df_, fitted_dtypes(self), DeclaredColumns::Given::ToCandidates);
    // The function runs on the single column colid, wrapped by one() as the only candidate.
    return executed(candidate_output(Work::OneColumn, self.attr("fun"), one(colid), columns, 0));
}

py::bool_ ta1_all_fc(py::object self, py::object dfc, py::object col_name) {
    // Only the predicates are checked here; the dtype list plays no part.
    return py::bool_(predicates_accept(self.attr("tgraph"), self.attr("feat_constraints"), dfc, col_name));
}

// ================================================================ TA2

void ta2_identity(py::object self) { store_uid(self, "TA2", name_as_given(self, function_name)); }

// Admissibility as argument 1 or 2 of column c, whose dtype text is known.
struct TA2Arguments {
    // These are borrowed handles that own no references, so a TA2Arguments must not outlive the
    // call that built it.
    py::handle self, df, names, dtypes;
    // first tests dtypes against datatypes1 for argument 1, and second against datatypes2 for
    // argument 2.
    DtypeNames first, second;

    TA2Arguments(py::handle self_, py::handle df_, py::handle names_, py::handle dtypes_)
        : self(self_), df(df_), names(names_), dtypes(dtypes_), first(self_.attr("datatypes1")),
          second(self_.attr("datatypes2")) {}

    // Any argument other than 1 is treated as argument 2.
    bool admissible(int argument, const py::str& text, py::ssize_t c) {
        if (!(argument == 1 ? first : second).admits(text)) return false;
        const char* predicates = argument == 1 ? "feat_constraints1" : "feat_constraints2";
        return declared_entry_accepted(self.attr("tgraph"), self.attr(predicates), df, names, dtypes, c);
    }
    // Only argument-1 tests go through the reporting path, which prints the column-names listing
    // rather than TA1's column count. Argument-2 tests call dtype_text directly, without prints.
    py::str first_text(py::ssize_t c) {
        return dtype_text_reported(dtypes, c, df, py::reinterpret_borrow<py::object>(names));
    }
};

py::object ta2_descriptor(py::object self, py::object df, py::object col_names, py::object col_dtypes) {
    TA2Arguments args(self, df, col_names, col_dtypes);
    const py::ssize_t n = column_count(df);
    // The pass for argument 1 finishes before the pass for argument 2 starts. A column admissible
    // for both arguments appears in both lists, and the a != b exclusion of ta2_candidates is not
    // applied here.
    py::list first = positions_where(n, [&](py::ssize_t c) { return args.admissible(1, args.first_text(c), c); });
    py::list second =
        positions_where(n, [&](py::ssize_t c) { return args.admissible(2, dtype_text(col_dtypes, c), c); });
    return new_descriptor(first, &second);
}

py::list ta2_candidates(py::object self, py::object df, py::object col_names, py::object col_dtypes) {
    TA2Arguments args(self, df, col_names, col_dtypes);
    const py::ssize_t n = column_count(df);
    // These are ordered pairs. With n = 3 and every column admissible, the list holds 6 pairs:
    // (0,1), (0,2), (1,0), (1,2), (2,0) and (2,1).
    std::vector<std::pair<py::ssize_t, py::ssize_t>> pairs;
    for (py::ssize_t a = 0; a < n; ++a) {
        if (!args.admissible(1, args.first_text(a), a)) continue;
        // Every second column is tested again for each first column: the
        // feature graph's cache answers the repeats, and a predicate that
        // changes its mind between tests is caught by the count check.
        for (py::ssize_t b = 0; b < n; ++b)
            if (b != a && args.admissible(2, dtype_text(col_dtypes, b), b)) pairs.emplace_back(a, b);
    }
    // count_check receives the ordered count, taken before any folding for commutative names.
    count_check(self, df, col_names, col_dtypes, pairs.size());
    py::list listed;
    // For a commutative name, each pair is folded to (min, max), and the std::set drops duplicates
    // and sorts. The 6 pairs above become (0,1), (0,2) and (1,2), and a lone (2,0) whose reverse
    // was not admitted still survives as (0,2).
    if (contains(global("TransformBase").attr("GetCommutativeTransformNames")(), self.attr("name"))) {
        std::set<std::pair<py::ssize_t, py::ssize_t>> unordered;
        for (auto [a, b] : pairs) unordered.emplace(std::min(a, b), std::max(a, b));
        for (auto [a, b] : unordered) listed.append(py::make_tuple(a, b));
    } else {
        // Other names keep every ordered pair in scan order, with the first column as the outer
        // loop.
        for (auto [a, b] : pairs) listed.append(py::make_tuple(a, b));
    }
    return listed;
}

py::object ta2_fit(py::object self, py::object X, py::object /*y*/, py::object col_names, py::object col_dtypes,
                   py::object col_as_json_objects) {
    ColumnInformation info = set_up_column_information(self, col_names, col_dtypes, col_as_json_objects);
    py::object resolve = global("resolve_basic_datatypes");
    // Both lists are resolved on self before the descriptor is built, so
    // get_candidates_space_descriptor and get_candidates read the resolved lists through
    // TA2Arguments.
    self.attr("datatypes1") = resolve(self.attr("datatypes1"));
    self.attr("datatypes2") = resolve(self.attr("datatypes2"));
    py::object descriptor = self.attr("get_candidates_space_descriptor")(X, info.names, info.dtypes);
    // Clearing to None first means a throw from capped_candidates or get_candidates leaves no
    // pairs from an earlier fit behind.
    self.attr("colid_pairs_") = py::none();
    py::object drawn = capped_candidates(self, descriptor);
    // A non-None draw from capped_candidates replaces the full enumeration; otherwise every
    // candidate from get_candidates is kept.
    if (!drawn.is_none()) {
        self.attr("colid_pairs_") = drawn;
        return self;
    }
    py::list pairs;
    for (py::handle pair : self.attr("get_candidates")(X, info.names, info.dtypes))
        pairs.append(py::make_tuple(pair[py::int_(0)], pair[py::int_(1)]));
    self.attr("colid_pairs_") = pairs;
    return self;
}

py::object ta2_transform(py::object self, py::object X, py::object n_jobs, py::object return_new_cols_only) {
    py::object tgraph = self.attr("tgraph");
    // Here multiprocessing is tested with truth(), so any truthy value enables the pool, unlike
    // TA1's test against the True object.
    const bool use_pool = !tgraph.is_none() && truth(tgraph.attr("multiprocessing"));
    py::object pairs = self.attr("colid_pairs_");
    py::object names = self.attr("col_names_");
    py::object descriptions = self.attr("col_as_json_objects_");
    const py::ssize_t count = py::len(pairs);
    // The book is sized by the number of fitted pairs, the same count compute_columns is given.
    NewColumnBook book(self.attr("name"), names, X, truth(return_new_cols_only), count);
    compute_columns(Work::TwoColumns, self.attr("fun"), pairs, X, self.attr("col_dtypes_"), count, use_pool, n_jobs,
                    book, [&](py::ssize_t k) {
                        // For pair k the callback returns the label, made of both column names
                        // joined by two underscores ('age' and 'income' give 'age__income'),
                        // together with the two source columns' descriptions as parameters.
                        py::object pair = pairs[py::int_(k)];
                        py::object a = pair[py::int_(0)], b = pair[py::int_(1)];
                        py::list parameters;
                        parameters.append(descriptions[a]);
                        parameters.append(descriptions[b]);
                        py::object label = py::str(information_entry(names, a, "col_names")) + py::str("__") +
                                           py::str(information_entry(names, b, "col_names"));
                        return std::make_pair(label, parameters);
                    });
    book.publish(self);
    return book.join();
}

py::object ta2_exec_tr(py::object self, py::object i, py::object df_) {
    // i indexes the fitted colid_pairs_, so fit must have run first.
    py::object pair = self.attr("colid_pairs_")[i];
    DeclaredColumns columns(df_, fitted_dtypes(self), DeclaredColumns::Given::ToCandidates);
    // The pair is wrapped by one() as the only candidate, the same path TA1's exec_tr takes for a
    // single column.
    return executed(candidate_output(Work::TwoColumns, self.attr("fun"), one(pair), columns, 0));
}

py::bool_ ta2_all_fc(py::object self, const char* predicates, py::object dfc, py::object dfcname) {
    // predicates is the attribute name of the list to check, either feat_constraints1 or
    // feat_constraints2.
    return py::bool_(predicates_accept(self.attr("tgraph"), self.attr(predicates), dfc, dfcname));
}

}  // namespace

void build_ta1(py::module_& m) {
    ClassBuilder c(m, "TA1", {global("PelmoraTransformer")});
    // new_list_if_none turns a None feat_constraints into a new list. The descriptor and the
    // candidate listing both use ta1_admissible_positions, so they apply the same test.
    c.init_storing({arg("self"), arg("fun"), arg("name", py::none()), arg("datatypes", py::none()),
                    arg("feat_constraints", py::none(), new_list_if_none), arg("tgraph", py::none()),
                    arg("apply_all", py::bool_(true)), arg("col_names", py::none()), arg("col_dtypes", py::none()),
                    arg("col_as_json_objects", py::none())},
                   in_order({"fun", "tgraph", "apply_all", "col_names", "col_dtypes", "col_as_json_objects", "name",
                             "datatypes", "feat_constraints"}),
                   nullptr, &ta1_identity)
        .method("transform", transform_signature(), &ta1_transform)
        .method("get_candidates_space_descriptor", candidates_signature(),
                &one_column_descriptor<ta1_admissible_positions>)
        .method("get_candidates", candidates_signature(), &one_column_candidates<ta1_admissible_positions>)
        .method("namestr", {arg("self"), arg("obj"), arg("namespace")}, &namestr)
        .method("fit", fit_signature(), &ta1_fit)
        .method("all_fc_satisifed", {arg("self"), arg("dfc"), arg("col_name")}, &ta1_all_fc)
        .method("exec_tr", {arg("self"), arg("colid"), arg("df_")}, &ta1_exec_tr);
    c.build();
}

void build_ta2(py::module_& m) {
    ClassBuilder c(m, "TA2", {global("PelmoraTransformer")});
    // Here name, datatypes1 and datatypes2 are given no default, unlike TA1's name and datatypes.
    c.init_storing({arg("self"), arg("fun"), arg("name"), arg("datatypes1"), arg("feat_constraints1", new_list_if_none),
                    arg("datatypes2"), arg("feat_constraints2", new_list_if_none), arg("tgraph", py::none()),
                    arg("apply_all", py::bool_(true)), arg("col_names", py::none()), arg("col_dtypes", py::none()),
                    arg("col_as_json_objects", py::none())},
                   in_order({"col_names", "col_dtypes", "col_as_json_objects", "apply_all", "fun", "tgraph", "name",
                             "datatypes1", "datatypes2", "feat_constraints1", "feat_constraints2"}),
                   nullptr, &ta2_identity)
        .method("transform", transform_signature(), &ta2_transform)
        .method("get_candidates_space_descriptor", candidates_signature(), &ta2_descriptor)
        .method("get_candidates", candidates_signature(), &ta2_candidates)
        .method("exec_tr", {arg("self"), arg("i"), arg("df_")}, &ta2_exec_tr)
        .method("namestr", {arg("self"), arg("obj"), arg("namespace")}, &namestr)
        .method("fit", fit_signature(), &ta2_fit)
        .method("all_fc1_satisifed", {arg("self"), arg("dfc"), arg("dfcname")},
                [](py::object self, py::object dfc, py::object name) {
                    // The two checks differ only in which constraint list they pass.
                    return ta2_all_fc(self, "feat_constraints1", dfc, name);
                })
        .method("all_fc2_satisifed", {arg("self"), arg("dfc"), arg("dfcname")},
                [](py::object self, py::object dfc, py::object name) {
                    return ta2_all_fc(self, "feat_constraints2", dfc, name);
                });
    c.build();
}

}  // namespace morphkit
