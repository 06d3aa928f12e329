// The steps that the function and estimator transforms TA1, TA2, TB1 and TB2
// share: column information, dtype tests, the columns the predicates read,
// the cap, the outputs computed in the calling process or in a pool of
// worker processes, and the bookkeeping of the new columns.
#pragma once

#include "candidates.hpp"

#include <functional>
#include <utility>
#include <vector>

namespace morphkit {

// ---------------------------------------------------------------- columns

// X.shape[1], through the interpreter's integer rules.
py::ssize_t column_count(py::handle X);

// `value`, the column names or dtypes a transform works with (`which` names
// them: "col_names" or "col_dtypes"); when it is None, neither fit nor the
// constructor was given them (as inside a Pipeline), and a TypeError says so.
py::handle required_information(py::handle value, const char* which);
// Entry c of such column information, the same TypeError when there is none.
py::object information_entry(py::handle value, py::handle c, const char* which);

// The declared dtypes of the last fit, None before any.
py::object fitted_dtypes(py::handle self);

// The columns of X as the predicates read them (column_as_declared under entry
// c of `dtypes`), which is what a function or an estimator is handed: an object
// array of a mixed frame gives numbers where the declared dtype is numeric.
// Each column is cut and converted once.  Without dtypes the columns are X's
// own.
//
// What a candidate's function or estimator is given (Given::ToCandidates) is
// the same whatever the road (the caller alone or a pool's worker), X's
// layout and its row count: a one-dimensional, contiguous and read-only
// array.  A function that writes into it fails the same way everywhere, and
// can reach neither the caller's X nor another candidate's column.  A column
// that lies strided in X is copied: the copy is kept from the second time
// the column is asked for on (a worker copies only the columns its
// candidates read again).  Given::AsTheyLie hands out X's columns as they
// lie (views where nothing is converted).
class DeclaredColumns {
public:
    enum class Given { AsTheyLie, ToCandidates };
    DeclaredColumns(py::object X, py::object dtypes, Given given = Given::AsTheyLie)
        : X_(std::move(X)), dtypes_(std::move(dtypes)), to_candidates_(given == Given::ToCandidates) {}
    // The column at `position`.
    py::object column(py::handle position);
    // The candidate's columns side by side, in argument order (a new array).
    py::object block(py::handle candidate);

private:
    // The column as X holds it, or as its declared dtype converts it (once).
    py::object declared(py::handle position);

    py::object X_, dtypes_;
    bool to_candidates_;
    py::dict converted_;  // declared columns, by position
    py::dict given_;      // columns as handed out, by position
    py::set asked_;       // positions of strided columns copied once
};

// ---------------------------------------------------------------- fit

struct ColumnInformation {
    py::object names, dtypes, descriptions;
};

// The first step of every fit: arguments left None come from the
// constructor's attributes (descriptions made from the names when there are
// none), then col_names, col_dtypes and the three fitted copies are stored.
// With `names_required`, missing names are not excused: the descriptions are
// made from them all the same (and None fails as it is iterated).
ColumnInformation set_up_column_information(py::handle self, py::object col_names, py::object col_dtypes,
                                            py::object col_as_json_objects, bool names_required = false);

// The text of entry c of a dtype list (str of a numpy dtype is its name).
py::str dtype_text(py::handle col_dtypes, py::ssize_t c);

// Dtype names that data-type words stand for, resolved at the first test (so
// data without a column never needs them).
class DtypeNames {
public:
    explicit DtypeNames(py::object words) : words_(std::move(words)) {}
    bool admits(const py::str& dtype);

private:
    py::object words_;
    py::object names_;
};

// The predicate check of column c of `df` under `name` (see predicates_accept):
// answers the feature graph holds are read without touching the column, and
// the column, in its declared dtype where its cells convert exactly, is cut
// once, when the first predicate has to run.
bool declared_column_accepted(py::handle tgraph, py::handle predicates, py::handle df, py::ssize_t c,
                              py::handle declared, py::handle name);

// declared_column_accepted for column c named by entry c of `names`, entry c
// of `dtypes` its declared dtype.
bool declared_entry_accepted(py::handle tgraph, py::handle predicates, py::handle df, py::handle names,
                             py::handle dtypes, py::ssize_t c);

// The positions c in [0, n), in order, for which `admits(c)`.
template <class Admits>
py::list positions_where(py::ssize_t n, Admits&& admits) {
    py::list positions;
    for (py::ssize_t c = 0; c < n; ++c)
        if (admits(c)) positions.append(py::int_(c));
    return positions;
}

// A new candidates-space descriptor of one dimension, or two with `second`.
py::object new_descriptor(const py::list& first, const py::list* second = nullptr);

// The count check of a listing of `listed` candidates: the descriptor is built
// and asked its size whatever the interpreter's flags; only the comparison is
// an assertion.
void count_check(py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes, size_t listed);

// get_candidates_space_descriptor and get_candidates of a one-column
// transform whose admissible column positions `Positions` lists: one
// dimension of them, and the listing after its count check.
using PositionsLister = py::list (*)(py::handle self, py::handle df, py::handle names, py::handle dtypes);

template <PositionsLister Positions>
py::object one_column_descriptor(py::object self, py::object df, py::object col_names, py::object col_dtypes) {
    return new_descriptor(Positions(self, df, col_names, col_dtypes));
}

template <PositionsLister Positions>
py::list one_column_candidates(py::object self, py::object df, py::object col_names, py::object col_dtypes) {
    py::list positions = Positions(self, df, col_names, col_dtypes);
    count_check(self, df, col_names, col_dtypes, py::len(positions));
    return positions;
}

// The cap step: the candidates the base class draws from `descriptor` under the
// feature graph's max_feature_generate_one_node, or None (no feature graph, no
// cap, or no reduction).
py::object capped_candidates(py::handle self, py::handle descriptor);
// The column position of a drawn one-column candidate (a one-element tuple, or
// the bare position).
py::object drawn_position(py::handle candidate);

// colids_ of a one-column transform applied to all columns: the cap's draw
// from the descriptor when there is one, else every candidate.
void fit_all_colids(py::handle self, py::handle X, const ColumnInformation& info);

// The constructors store their arguments in their own orders (init_storing);
// then `name`, when given as None, becomes `derive(self)` (the function's or the
// estimator's name).  Returns the name as given, which most uids are made of.
template <class F>
py::object name_as_given(py::handle self, F&& derive) {
    py::object given = self.attr("name");
    if (given.is_none()) self.attr("name") = derive(self);
    return given;
}
// The name of a transform's function, for name_as_given.
py::object function_name(py::handle self);

// uid and long_name: a fresh identity under "<prefix>-<name>_".
void store_uid(py::handle self, const char* prefix, py::handle name);

// ---------------------------------------------------------------- apply_all

// fit's refusal: apply_all false and X not of one column.  Prints the line.
bool fit_refuses(py::handle self, py::handle X);
// transform's refusal: apply_all the value False and X not of one column.
bool transform_refuses(py::handle self, py::handle X);

// ---------------------------------------------------------------- outputs

// What is computed per candidate, the same in the calling process and in a
// worker: a function of one column, a function of two columns, or a fitted
// estimator's transform of one column (as a (rows, 1) array; TB1's estimators).
enum class Work { OneColumn = 1, TwoColumns = 2, Estimator = 3 };

// The candidate's output in normal form (an ndarray, 1-D or 2-D).
// `doer` is the function, or the list of fitted estimators; `positions` the
// list of column positions (int or 2-tuple per candidate).
py::object candidate_output(Work work, py::handle doer, py::handle positions, DeclaredColumns& columns,
                            py::ssize_t k);

// The array the candidates' columns are cut from in the caller alone: X
// itself where its columns are contiguous, else a column-major copy of it,
// made once rather than a column at a time (the same values; X is never
// written either way).
py::object column_source(py::handle X);

// ---------------------------------------------------------------- new columns

// The names, dtypes and descriptions of the new columns of one transform call,
// and the columns themselves, joined once at the end.  A candidate's output of
// one column is named "<name>(<label>)", of k >= 2 columns
// "<name>_<j>(<label>)" for j from 0 (the function name numbered likewise);
// every name is made unique against `existing` and the names made before.
class NewColumnBook {
public:
    // `expected` outputs are announced, so that the result can be laid out at
    // the first one (see NewColumns).
    NewColumnBook(py::object name, py::object existing, py::object X, bool only_new, py::ssize_t expected)
        : name_(std::move(name)), unique_(std::move(existing)), columns_(std::move(X), only_new, expected) {}

    void add(const py::object& output, const py::object& label, const py::list& parameters);
    // A one-dimensional output of `dtype` that was read straight into its
    // staging column (see NewColumns::staging_column).
    void add_staged(const py::object& dtype, const py::object& label, const py::list& parameters);
    // A one-dimensional output of `dtype` placed straight into the result
    // (see NewColumns::place): its names only.
    void add_placed(const py::object& dtype, const py::object& label, const py::list& parameters) {
        describe(true, 1, dtype, label, parameters);
    }
    NewColumns& columns() { return columns_; }
    // Sets new_column_names_, new_column_dtypes_, new_column_as_json_objects_.
    void publish(py::handle self) const;
    // X and the new columns, or the new columns alone, as one new array.
    py::object join() { return columns_.join(); }

private:
    void record(const py::object& function_name, const py::object& proposed, const py::object& dtype,
                const py::list& parameters);
    void describe(bool one_name, py::ssize_t width, const py::object& dtype, const py::object& label,
                  const py::list& parameters);

    py::object name_;
    UniqueNames unique_;
    py::list names_, dtypes_, descriptions_;
    NewColumns columns_;
};

// The label and the parameters of candidate k's new columns.
using Describe = std::function<std::pair<py::object, py::list>(py::ssize_t)>;

// The outputs of all `count` candidates go into `book` in candidate order,
// each described by `describe`: computed in the calling process, or, with
// `use_pool`, on a multiprocessing Pool of `n_jobs` workers (pool.cpp).
// `dtypes` are the declared column dtypes (DeclaredColumns).
void compute_columns(Work work, py::handle doer, py::handle positions, py::handle X, py::handle dtypes,
                     py::ssize_t count, bool use_pool, py::handle n_jobs, NewColumnBook& book,
                     const Describe& describe);

// The pool's side of compute_columns, on X itself: each worker makes the
// columns it reads (DeclaredColumns).
void pooled_columns(Work work, py::handle doer, py::handle positions, py::handle X, py::handle dtypes,
                    py::ssize_t count, py::handle n_jobs, NewColumnBook& book, const Describe& describe);

// transform of a one-column transform: the outputs of `doer` (see
// candidate_output) for the fitted colids_, each new column named after its
// column and described by it; X and the new columns, or the new columns alone.
py::object transform_one_columns(py::handle self, Work work, py::handle doer, py::object X, bool use_pool,
                                 py::handle n_jobs, bool only_new);

// A cleared copy of a candidate's raw output for exec_tr: its kind kept (an
// array, a series, a frame, a sparse matrix, a tuple of these), NaN and
// infinities set to 0, nothing of the caller's written.
py::object cleared_output(py::object output);

// [k for k, v in namespace.items() if v is obj]
py::list namestr(py::object self, py::object obj, py::object ns);

// ---------------------------------------------------------------- signatures

inline vexlo::Signature fit_signature() {
    using vexlo::arg;
    return {arg("self"), arg("X"), arg("y"), arg("col_names", py::none()), arg("col_dtypes", py::none()),
            arg("col_as_json_objects", py::none())};
}

inline vexlo::Signature transform_signature() {
    using vexlo::arg;
    return {arg("self"), arg("X"), arg("n_jobs", py::int_(1)), arg("return_new_cols_only", py::bool_(false))};
}

inline vexlo::Signature candidates_signature() {
    using vexlo::arg;
    return {arg("self"), arg("df"), arg("col_names"), arg("col_dtypes")};
}

// A new list holding `item`.
inline py::list one(py::handle item) {
    py::list l;
    l.append(item);
    return l;
}

}  // namespace morphkit
