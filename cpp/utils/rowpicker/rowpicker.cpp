// vexlo_libs.utils.rowpicker: row samples of a data matrix (and its target),
// drawn as the test side of one scikit-learn train_test_split, so that a seed
// gives the rows scikit-learn gives.
//
// A stratified sample that scikit-learn refuses because a class is too small
// or the target holds NaN or infinity is drawn again without stratification;
// any other refusal reaches the caller.
#include "vexlo/core.hpp"
#include "vexlo/imports.hpp"

#include <string>
#include <vector>

namespace {

using namespace vexlo;
using py::object;

// Draws a row sample of a data matrix, and of its target when one is given, as the test side of
// one train_test_split. A column of row positions is passed along, so the positions of the sampled
// rows come back too. sample validates the size and returns the test-side pieces.
// numpy_sample_rows calls sample through the module's own binding and stratifies only for
// "classification". The module init fills the module attributes that global() reads (numbers,
// typing, numpy, pandas, train_test_split) before def_sample and def_numpy_sample_rows build their
// annotations from them, so that order must hold.
ModuleGlobals global;

// Annotation types, made of the module's own bindings; they document the
// calls, and only learning_type is checked (declared with `enforce`).
object frame_or_array() {
    return global("Union")[py::make_tuple(global("pd").attr("DataFrame"), global("np").attr("array"))];
}
object optional(py::handle type) { return global("Optional")[type]; }
object sample_size() { return optional(global("Union")[py::make_tuple(builtin("int"), builtin("float"))]); }

// `low < value and value < high`, each comparison by the interpreter.
bool strictly_between(py::handle low, py::handle value, py::handle high) {
    // The second comparison runs only when the first holds, as Python's chained `and` would.
    return truth(compare(low, value, Py_LT)) && truth(compare(value, high, Py_LT));
}

std::string text_of_type(py::handle value) { return str(py::type::handle_of(value)); }

// A float must lie strictly inside (0, 1), so 1.0 and 0.0 are refused. An integer must lie
// strictly between 0 and the row count, so with 100 rows 99 passes and 100 raises. Any other type
// passes untouched and is left for train_test_split to judge.
void check_sample_size(object test_size, object num_rows) {
    const py::int_ zero(0);
    if (py::isinstance(test_size, builtin("float")) && !strictly_between(zero, test_size, py::int_(1)))
        raise(PyExc_ValueError, "Parameter 'test_size' is of type: " + text_of_type(test_size) +
                                    ".It should be between 0 and 1. Its current value is: " + str(test_size));
    // Python ints, numpy integer scalars and any numbers.Integral all count as integral, so a
    // numpy int64 test_size gets the same bound check as a plain int.
    const bool integral = py::isinstance(test_size, builtin("int")) ||
                          py::isinstance(test_size, global("np").attr("integer")) ||
                          py::isinstance(test_size, global("numbers").attr("Integral"));
    if (integral && !strictly_between(zero, test_size, num_rows))
        raise(PyExc_ValueError,
              "Parameter 'test_size' is of type: " + text_of_type(test_size) +
                  ".It should be between 0 and maximum number of 'X' rows. Its current value is: " + str(test_size) +
                  ". Maximum number of rows is: " + str(num_rows));
}

// The errors of a stratified split that an unstratified one does not meet: a
// class with a single row, and a target holding infinity or NaN (current
// scikit-learn releases name NaN apart from infinity).
bool unstratified_may_succeed(const std::string& text) {
    // The match is on substrings of the exception text, so it depends on scikit-learn's wording;
    // "member" covers its message about a class with too few members.
    for (const char* part : {"member", "infinity", "contains NaN"})
        if (text.find(part) != std::string::npos) return true;
    return false;
}

// shuffle is fixed to true because scikit-learn refuses stratification without shuffling; this is
// why the shuffle argument has no effect once y is given.
object split(object X, object y, object indices, object test_size, object random_state, object stratify) {
    return global("train_test_split")(X, y, indices, py::arg("test_size") = test_size,
                                      py::arg("random_state") = random_state, py::arg("shuffle") = true,
                                      py::arg("stratify") = stratify);
}

object sample(object X, object y, object test_size, object random_state, object shuffle, object stratify_flag) {
    object num_rows = X.attr("shape")[py::int_(0)];
    // Passing np.arange(num_rows) as an extra array makes train_test_split split the positions
    // exactly as it splits the rows.
    object indices = global("np").attr("arange")(num_rows);
    // Without a size, nothing is sampled: every row is returned together with all positions
    // 0..n-1.
    if (test_size.is_none()) {
        if (y.is_none()) return py::make_tuple(X, indices);
        return py::make_tuple(X, y, indices);
    }
    check_sample_size(test_size, num_rows);

    if (y.is_none()) {
        // With two arrays, train_test_split yields four pieces in train/test pairs (X_train,
        // X_test, idx_train, idx_test); indices 1 and 3 are the test sides.
        std::vector<object> parts = unpack(global("train_test_split")(X, indices, py::arg("test_size") = test_size,
                                                                      py::arg("random_state") = random_state,
                                                                      py::arg("shuffle") = shuffle),
                                           4);
        return py::make_tuple(parts[1], parts[3]);
    }
    std::vector<object> parts;
    try {
        // With y there are six pieces: X, y and positions, each as a train/test pair, so indices
        // 1, 3 and 5 are the test sides. y is the stratify target only when stratify_flag is
        // truthy.
        parts = unpack(split(X, y, indices, test_size, random_state, truth(stratify_flag) ? y : object(py::none())), 6);
    } catch (py::error_already_set& e) {
        // Exceptions that is_ordinary rejects are rethrown unchanged, without any retry.
        if (!is_ordinary(e)) throw;
        if (!truth(stratify_flag) || !unstratified_may_succeed(str(e.value()))) throw;
        // The retry keeps the same random_state and test_size, so its rows are the ones an
        // unstratified scikit-learn call with that seed would give.
        parts = unpack(split(X, y, indices, test_size, random_state, py::none()), 6);
    }
    return py::make_tuple(parts[1], parts[3], parts[5]);
}

const char* const kSampleDoc =
    "Sample the data matrix X based on the labels y, with stratification and\n"
    "shuffling options.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : pandas DataFrame or numpy array, the data matrix\n"
    "y : pandas DataFrame, numpy array or None, the labels; None means no\n"
    "    stratification\n"
    "test_size : int, float or None; an integer between 0 and the number of rows\n"
    "    of X, or a float between 0 and 1; None means no sampling\n"
    "random_state : int or None, default 33, the seed\n"
    "shuffle : bool, default True; cannot be False while stratify_flag is True (with\n"
    "    y given every split is shuffled)\n"
    "stratify_flag : bool, default True; acts only when y is given\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(X_sample, sampled_indices) when y is None, else\n"
    "(X_sample, y_sample, sampled_indices).";

void def_sample(py::module_& m) {
    def(m, "sample",
        {arg("X").annotated(frame_or_array()), arg("y", py::none()).annotated(optional(frame_or_array())),
         arg("test_size", py::none()).annotated(sample_size()),
         arg("random_state", py::int_(33)).annotated(optional(builtin("int"))),
         arg("shuffle", py::bool_(true)).annotated(optional(builtin("bool"))),
         arg("stratify_flag", py::bool_(true)).annotated(optional(builtin("bool")))},
        &sample, kSampleDoc);
}

object numpy_sample_rows(object X, object y, object train_sample_rows_test_size, object learning_type,
                         object random_state, object return_sampled_indices) {
    object sampled_indices;
    // Sampling runs only for a size above zero, so None, 0, 0.0 and negatives all keep every row.
    if (!train_sample_rows_test_size.is_none() && truth(compare(train_sample_rows_test_size, py::int_(0), Py_GT))) {
        std::vector<object> parts = unpack(
            global("sample")(py::arg("X") = X, py::arg("y") = y, py::arg("test_size") = train_sample_rows_test_size,
                             py::arg("random_state") = random_state,
                             py::arg("stratify_flag") = equal(learning_type, py::str("classification"))),
            3);
        X = parts[0];
        y = parts[1];
        sampled_indices = parts[2];
    } else {
        // Without sampling, the positions are a plain list 0..len-1 taken from y's row count,
        // where sample would return a numpy array.
        sampled_indices = builtin("list")(builtin("range")(y.attr("shape")[py::int_(0)]));
    }
    if (truth(return_sampled_indices)) return py::make_tuple(X, y, sampled_indices);
    return py::make_tuple(X, y);
}

const char* const kSampleRowsDoc =
    "Sample the rows of X and y for a learning task.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : pandas DataFrame or numpy array, the data matrix\n"
    "y : pandas DataFrame or numpy array, the target\n"
    "train_sample_rows_test_size : int, float or None, the sample size; None, zero\n"
    "    or a negative value means no sampling\n"
    "learning_type : str or None, \"classification\" (stratified) or \"regression\"\n"
    "random_state : int or None, default 33, the seed\n"
    "return_sampled_indices : bool, default True\n"
    "\n"
    "Returns\n"
    "-------\n"
    "The sampled X and y and, when return_sampled_indices is true, the sampled\n"
    "row positions.";

void def_numpy_sample_rows(py::module_& m) {
    def(m, "numpy_sample_rows",
        {arg("X").annotated(frame_or_array()), arg("y").annotated(optional(frame_or_array())),
         arg("train_sample_rows_test_size").annotated(sample_size()), arg("learning_type").enforce(builtin("str")),
         arg("random_state", py::int_(33)).annotated(optional(builtin("int"))),
         arg("return_sampled_indices", py::bool_(true)).annotated(builtin("bool"))},
        &numpy_sample_rows, kSampleRowsDoc);
}

}  // namespace

PYBIND11_MODULE(rowpicker, m) {
    // The globals are bound to this module before anything reads them through global().
    global.bind(m);

    m.attr("numbers") = import("numbers");
    from_import(m, "typing", {"Optional", "Union"});
    m.attr("np") = import("numpy");
    m.attr("pd") = import("pandas");
    from_import(m, "sklearn.model_selection", {"train_test_split"});

    // __all__ names only the two sampling functions, so a star import leaves out the imported
    // helpers set on the module.
    py::list all;
    all.append("sample");
    all.append("numpy_sample_rows");
    m.attr("__all__") = all;

    def_sample(m);
    def_numpy_sample_rows(m);
}
