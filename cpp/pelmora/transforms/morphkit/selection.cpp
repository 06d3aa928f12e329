// Feature selection after generation: FS1 keeps the columns with the best
// univariate F-scores, FS2 those with the largest importances of an
// evaluation estimator, FS3 drops fixed positions.
#include "morphkit.hpp"

#include "vexlo/arrays.hpp"

#include <cmath>

namespace morphkit {

using namespace vexlo;

namespace {

// Reads X.shape[1], so X must be a two-dimensional array or frame; the result stays a Python
// object and is used both in arithmetic and in range().
py::object column_count(py::handle X) { return X.attr("shape")[py::int_(1)]; }

// long_name and uid get the same value, built by identity() from the name plus a trailing dash;
// name keeps the bare name.
void store_identity(py::object self, const char* name) {
    py::str long_name = identity(std::string(name) + "-");
    self.attr("long_name") = long_name;
    self.attr("uid") = long_name;
    self.attr("name") = py::str(name);
}

// ---------------------------------------------------------------- the count rule

bool is_finite_number(py::handle score) {
    // PyFloat_AsDouble signals failure as -1.0 with an error set, so a real score of -1.0 still
    // counts because no error is pending.
    const double v = PyFloat_AsDouble(score.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // not a real number: it has no place in the mean
        return false;
    }
    return std::isfinite(v);
}

// Scores strictly above the mean of the finite scores: a NaN or infinite score
// would make the mean NaN or infinite and nothing would be above it.
py::int_ above_mean_count(py::handle scores) {
    // Copies the scores into a list so they can be walked twice; non-finite scores stay in the
    // first list and are still compared in the second loop, where NaN is never greater. Example:
    // scores [1, 3, NaN, 5] give a finite mean of 3 and a count of 1.
    py::list all(py::reinterpret_borrow<py::object>(scores)), finite;
    for (py::handle s : all)
        if (is_finite_number(s)) finite.append(s);
    // No finite scores, including an empty score list, means nothing is picked beyond the
    // must-keep columns.
    if (py::len(finite) == 0) return py::int_(0);
    py::object mean = global("np").attr("mean")(finite);
    long count = 0;
    for (py::handle s : all)
        if (truth(compare(s, mean, Py_GT))) ++count;
    return py::int_(count);
}

// How many columns to pick beyond the must-keep ones: a count of 1 or more as
// given, a fraction of the other columns, or (0 and below, NaN) the columns
// that score above the mean.
py::object picks_beyond_must_keep(py::handle self, py::handle X, py::handle scores) {
    py::object a = self.attr("additional_col_count_to_keep");
    // Returned unchanged, so 2.5 stays 2.5 and later reaches range() in find_k_top_indices as a
    // float.
    if (truth(compare(a, py::int_(1), Py_GE))) return a;
    // Example: 10 columns, 2 must-keep, a = 0.5 gives int(8 * 0.5) = 4; int() truncates, so a
    // fraction times a small count can give 0.
    if (truth(compare(py::int_(0), a, Py_LT)) && truth(compare(a, py::int_(1), Py_LT))) {
        py::object others = column_count(X) - py::int_(py::len(self.attr("cols_ids_must_keep")));
        return builtin("int")(others * a);
    }
    // Reached for a of 0 or below, and for NaN, since every comparison with NaN above is false.
    return above_mean_count(scores);
}

// ---------------------------------------------------------------- top-k

py::object find_k_top_indices(py::object self, py::object fs_scores) {
    // The must-keep and picked positions are overwritten with -inf below, so this copy keeps those
    // writes out of the caller's array.
    py::list scores = builtin("list")(fs_scores);  // the caller keeps its scores
    py::float_ minus_inf(-INFINITY);
    py::list keep;
    // The list is attached before it is filled; later appends and the final in-place sort reach
    // the same object.
    self.attr("cols_to_keep_final_") = keep;
    for (py::handle position : self.attr("cols_ids_must_keep")) {
        keep.append(position);
        // Setting -inf stops a must-keep column from being picked a second time in the top-k
        // rounds.
        scores[position] = minus_inf;
    }
    // Runs k_ rounds, so k_ must be an integer that range() accepts; each round adds at most one
    // column.
    for (py::handle round : builtin("range")(self.attr("k_"))) {
        (void)round;
        // The first maximum in position order, compared as max() compares.
        const py::ssize_t n = py::len(scores);
        // Raises the same error that max() raises on an empty sequence.
        if (n == 0) raise(PyExc_ValueError, "max() arg is an empty sequence");
        py::ssize_t best = 0;
        py::object best_score = scores[0];
        for (py::ssize_t i = 1; i < n; ++i) {
            py::object s = scores[i];
            // Strict greater-than keeps the earliest of tied scores. Example: [0.2, 0.9, 0.9]
            // picks position 1, then position 2.
            if (truth(compare(s, best_score, Py_GT))) {
                best = i;
                best_score = s;
            }
        }
        // Once the best remaining score is -inf, every column has been taken, so fewer than k_
        // columns are added when k_ exceeds the columns left.
        if (equal(best_score, minus_inf)) break;
        keep.append(py::int_(best));
        scores[best] = minus_inf;
    }
    // The kept positions end in ascending column order, whatever order they were picked in.
    keep.attr("sort")();
    // The result lives only in cols_to_keep_final_, so fit must run before transform.
    return py::none();
}

// ---------------------------------------------------------------- transform

py::object selected_columns(py::object self, py::object X, py::object /*n_jobs*/) {
    try {
        // n_jobs is accepted to match the transform signature but is not used.
        return column_of(X, self.attr("cols_to_keep_final_"));
    } catch (py::error_already_set& e) {
        // Errors that is_ordinary rejects are re-raised without the diagnostic prints.
        if (!is_ordinary(e)) throw;
        vexlo::print(py::str("Error in executing FS") + py::str(e.value()));
        vexlo::print(py::str("columns to keep") + py::str(self.attr("cols_to_keep_final_")));
        vexlo::print(py::str("# of columns in df : ") + py::str(column_count(X)));
        throw;
    }
}

// ---------------------------------------------------------------- FS1

py::object univariate_score_function(py::handle ptype) {
    if (equal(ptype, py::str("classification"))) return global("f_classif");
    // Constant columns score NaN, not 0: they then compete with score 0
    // instead of with real scores of 0.
    py::object f_regression = global("f_regression");
    // Looks at the signature of the installed f_regression, so the call also works where that
    // function has no force_finite parameter.
    py::object parameters = global("inspect").attr("signature")(f_regression).attr("parameters");
    if (contains(parameters, py::str("force_finite")))
        return import_attr("functools", "partial")(f_regression, py::arg("force_finite") = false);
    return f_regression;
}

py::object fs1_fit(py::object self, py::object X, py::object y) {
    // k="all" only makes every column get a score; which columns stay is decided by
    // find_k_top_indices.
    py::object selector = global("SelectKBest")(py::arg("score_func") = univariate_score_function(self.attr("ptype")),
                                               py::arg("k") = py::str("all"));
    selector.attr("fit")(X, y);
    py::object scores = selector.attr("scores_");
    // The count is worked out from the raw scores, before NaN becomes 0, so NaN scores stay out of
    // the mean.
    self.attr("k_") = picks_beyond_must_keep(self, X, scores);
    py::object np = global("np");
    // NaN scores are replaced by 0 only for the ranking, so such columns compete as if they scored
    // 0.
    if (truth(np.attr("isnan")(scores).attr("any")())) {
        py::list zeroed;
        for (py::handle s : scores)
            zeroed.append(truth(np.attr("isnan")(s)) ? py::object(py::int_(0)) : py::reinterpret_borrow<py::object>(s));
        scores = zeroed;
    }
    // The call goes through the attribute, so a subclass that overrides find_k_top_indices is used
    // here.
    self.attr("find_k_top_indices")(scores);
    return self;
}

void fs1_init(py::object self, py::object must_keep, py::object count, py::object ptype) {
    self.attr("cols_ids_must_keep") = must_keep;
    self.attr("additional_col_count_to_keep") = count;
    self.attr("ptype") = ptype;
    store_identity(self, "FS1");
}

// ---------------------------------------------------------------- FS2

py::object fs2_fit(py::object self, py::object X, py::object y) {
    py::object eval_algo = self.attr("eval_algo");
    // A class is built with random_state 7; an instance is deep-copied, so the caller's estimator
    // is never fitted.
    py::object estimator = truth(global("inspect").attr("isclass")(eval_algo))
                               ? eval_algo(py::arg("random_state") = 7)
                               : global("copy").attr("deepcopy")(eval_algo);
    self.attr("eval_algo_") = estimator;
    estimator.attr("fit")(X, y);
    // The fitted estimator must expose feature_importances_; these serve both for the count and
    // for the ranking.
    self.attr("k_") = picks_beyond_must_keep(self, X, estimator.attr("feature_importances_"));
    self.attr("find_k_top_indices")(estimator.attr("feature_importances_"));
    // The fitted estimator is removed after selection, so only the chosen positions stay on the
    // transformer.
    py::delattr(self, "eval_algo_");
    return self;
}

void fs2_init(py::object self, py::object must_keep, py::object count, py::object ptype, py::object eval_algo) {
    self.attr("cols_ids_must_keep") = must_keep;
    self.attr("additional_col_count_to_keep") = count;
    self.attr("ptype") = ptype;
    self.attr("eval_algo") = eval_algo;
    store_identity(self, "FS2");
}

// ---------------------------------------------------------------- FS3

py::object fs3_transform(py::object self, py::object X) {
    // Each listed position is removed once with list.remove, which raises ValueError for a
    // position outside the columns or one listed twice. Example: 5 columns and [1, 3] leave [0, 2,
    // 4].
    py::list remaining(builtin("range")(column_count(X)));
    for (py::handle position : self.attr("colids_to_remove")) remaining.attr("remove")(position);
    return column_of(X, remaining);
}

Signature fit_signature() { return {arg("self"), arg("X"), arg("y")}; }

// n_jobs defaults to 1 for FS1 and FS2 transform.
Signature transform_signature() { return {arg("self"), arg("X"), arg("n_jobs", py::int_(1))}; }

}  // namespace

void build_fs1(py::module_& m) {
    ClassBuilder c(m, "FS1", {global("PelmoraTransformer")});
    c.init({arg("self"), arg("cols_ids_must_keep"), arg("additional_col_count_to_keep"), arg("ptype")}, &fs1_init)
        .method("transform", transform_signature(), &selected_columns)
        .method("fit", fit_signature(), &fs1_fit)
        .method("find_k_top_indices", {arg("self"), arg("fs_scores")}, &find_k_top_indices);
    c.build();
}

void build_fs2(py::module_& m) {
    ClassBuilder c(m, "FS2", {global("PelmoraTransformer")});
    c.init({arg("self"), arg("cols_ids_must_keep"), arg("additional_col_count_to_keep"), arg("ptype"),
            arg("eval_algo")},
           &fs2_init)
        .method("transform", transform_signature(), &selected_columns)
        .method("fit", fit_signature(), &fs2_fit)
        .method("find_k_top_indices", {arg("self"), arg("fs_scores")}, &find_k_top_indices);
    c.build();
}

void build_fs3(py::module_& m) {
    ClassBuilder c(m, "FS3", {global("PelmoraTransformer")});
    c.init({arg("self"), arg("colids_to_remove")},
           [](py::object self, py::object colids_to_remove) { self.attr("colids_to_remove") = colids_to_remove; })
        .method("fit", fit_signature(), [](py::object self, py::object, py::object) { return self; })
        .method("transform", {arg("self"), arg("X")}, &fs3_transform);
    // The tags mark FS3 as a transformer whose fit learns nothing.
    add_estimator_tags(c, Role::transformer, Fitting::learns_nothing);
    c.build();
}

}  // namespace morphkit
