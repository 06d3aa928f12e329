// What scikit-learn-style estimators of every module share: the usual bases,
// the feature-count bookkeeping with scikit-learn's own texts, the input check
// that lets NaN through under whichever keyword the installed release names it
// by, the "not fitted" error, the tags and fitted state scikit-learn reads, and
// numpy output from the scikit-learn estimators a class drives.
#pragma once

#include "vexlo/core.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace vexlo {

// ---------------------------------------------------------------- bases

// (BaseEstimator, TransformerMixin) as the module bound them, read when called
// so that a rebinding of either global is heard.
std::vector<py::object> estimator_bases(const ModuleGlobals& global);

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

// ---------------------------------------------------------------- what scikit-learn reads

// scikit-learn finds a transformer by its tags, and a fitted estimator by its
// tags (`requires_fit`), then `__sklearn_is_fitted__` or, without one, an
// instance attribute ending in "_".  Bases without BaseEstimator give no tags
// (the mixins' versions call further up, to nothing), BaseEstimator before
// TransformerMixin hides the mixin's, and fit may keep what it learned under
// plain names; a class then states both itself with the helpers below, called
// before build().

// What an estimator is to scikit-learn.
enum class Role {
    transformer,  // a Pipeline step that transforms: transformer tags
    detector,     // answers questions on data: no transformer tags
};
// Whether fit learns anything that the other methods need.
enum class Fitting {
    learns,         // needs fit first (scikit-learn's default)
    learns_nothing  // fitted from construction, as scikit-learn's stateless
                    // transformers are (no fit at all, for some detectors)
};

// `__sklearn_tags__` on the class being built: the tags of the bases where one
// of them answers (BaseEstimator, or a class given tags here, up the MRO), else
// scikit-learn's defaults built here; then those of the role and the fitting.
// Subclasses inherit it and may extend it with super().__sklearn_tags__().
void add_estimator_tags(ClassBuilder& c, Role role = Role::transformer, Fitting fitting = Fitting::learns);
// The same for a transformer whose fit learns.
void add_transformer_tags(ClassBuilder& c);

// `__sklearn_is_fitted__` on the class being built, for a fit that keeps what
// it learned under names without a trailing "_", or under names the
// constructor presets to None: fitted once every one of `learned` is set on
// the instance to something other than None.
void add_fitted_state(ClassBuilder& c, std::initializer_list<const char*> learned);
// The same with the class's own test of its instance, where what fit leaves
// can look like what the constructor left (an empty list where no column
// needed a model).
void add_fitted_state(ClassBuilder& c, bool (*fitted)(py::handle self));

// ---------------------------------------------------------------- output of inner estimators

// scikit-learn's transformers follow a global output setting (`set_config(
// transform_output="pandas")`, or a `config_context`) and then return frames.
// A class that hands on or reads what a scikit-learn estimator it drives
// returns works with numpy arrays whatever that setting, so it makes the call
// (transform, fit_transform, and the fit of an estimator that may transform
// inside, a Pipeline) through `with_numpy_output`: `work` runs under
// `config_context(transform_output="default")` when the setting is anything
// else, and as it is otherwise (a look at the setting is all it costs).  The
// estimator itself is left as it is: clones and pickles keep its parameters,
// and an estimator its owner gave an output of its own with `set_output`
// keeps that output (what it then returns, `inner_output` reads).
// Exceptions from `work` pass through unchanged, the setting restored.
py::object with_numpy_output(const std::function<py::object()>& work);

// What a class reads from an inner estimator's transform.
enum class InnerOutput {
    readable,    // numpy's array, or another kind the class reads itself (sparse, series, tuple, ...)
    numpy_only,  // numpy's array and nothing else
};
// An inner estimator's transform output as the class reads it.  A frame
// (pandas or polars) is an output of the estimator's own, which its owner
// gave it with `set_output` and with_numpy_output leaves as it is: every
// class reads it as its values, the array the default output gives (a
// pandas frame's `values`, a polars frame's `to_numpy()`).  With
// `numpy_only`, any other kind than numpy's array is refused: TypeError
// "TAM needs a numpy array from the transform of PCA, not csr_matrix"
// (`owner`, then the estimator's type and the output's type by name).  A
// type check, whatever the output's size.
py::object inner_output(const std::string& owner, py::handle estimator, py::object output,
                        InnerOutput accept = InnerOutput::readable);
// `estimator.transform(X)` through with_numpy_output, its result through
// inner_output: the whole road of an inner estimator's transform.
py::object inner_transform(const std::string& owner, py::handle estimator, py::handle X,
                           InnerOutput accept = InnerOutput::readable);

}  // namespace vexlo
