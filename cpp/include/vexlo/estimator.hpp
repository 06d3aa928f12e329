// What scikit-learn-style estimators of every module share: the feature-count
// bookkeeping with scikit-learn's own texts, the input check that lets NaN
// through under whichever keyword the installed release names it by, and the
// "not fitted" error.
#pragma once

#include "vexlo/core.hpp"

#include <string>

namespace vexlo {

// ---------------------------------------------------------------- feature count

// True when `self.n_features_in_` can be read (any failure counts as absent).
bool has_n_features(py::handle self);
// The estimator base's `_check_n_features(X, reset=True)`: records X's column
// count as `n_features_in_` (nothing when X has no columns to count).
void record_n_features(py::handle self, py::handle X);
// `_check_n_features(X, reset=False)` once a column count has been recorded:
// ValueError "X has 3 features, but Name is expecting 2 features as input."
// (or "X does not contain any features, ..."), Name being type(self).__name__.
void check_n_features(py::handle self, py::handle X);

// ---------------------------------------------------------------- input check

// Which keyword of scikit-learn's `check_array` decides about NaN and infinity:
// "ensure_all_finite" on current releases, "force_all_finite" on older ones.
// Read from the signature of the function given; a module reads it once, from
// the `check_array` it binds as a global.
const char* finite_keyword(py::handle check_array);
// `check_array(X, **options, <finite_keyword>="allow-nan")`, its result.
py::object check_input_allowing_nan(py::handle check_array, py::handle X, const char* finite_keyword,
                                    py::dict options = py::dict());
// Estimators that index their input as a numpy array (X[:, c]) refuse a pandas
// DataFrame at once, where its own indexing would fail deep inside with a
// KeyError: TypeError "Name.method() expects X as a 2-D numpy array, not a
// pandas DataFrame: pass df.to_numpy(object)".
void refuse_data_frame(py::handle self, py::handle X, const char* method);

// ---------------------------------------------------------------- fitted state

// scikit-learn's NotFittedError: "This <class_name> instance is not fitted yet.
// Call 'fit' with appropriate arguments before using this estimator."
[[noreturn]] void not_fitted(const std::string& class_name);
// The same, named after type(estimator).__name__, as check_is_fitted names it.
[[noreturn]] void not_fitted(py::handle estimator);

}  // namespace vexlo
