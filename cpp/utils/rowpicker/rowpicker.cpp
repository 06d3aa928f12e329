// vexlo_libs.utils.rowpicker: row samples of a data matrix (and its target),
// drawn as the test side of one scikit-learn train_test_split, so that a seed
// gives the rows scikit-learn gives.
//
// A stratified sample that scikit-learn refuses because a class is too small
// or the target holds NaN or infinity is drawn again without stratification;
// any other refusal reaches the caller.
#include "vexlo/core.hpp"
#include "vexlo/declared.hpp"
#include "vexlo/imports.hpp"

#include <string>
#include <vector>

namespace {

using namespace vexlo;
using py::object;

ModuleGlobals global;

bool is_instance(py::handle value, py::handle type) {
    const int r = PyObject_IsInstance(value.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `low < value and value < high`, each comparison by the interpreter.
bool strictly_between(py::handle low, py::handle value, py::handle high) {
    return truth(compare(low, value, Py_LT)) && truth(compare(value, high, Py_LT));
}

std::string text_of_type(py::handle value) { return str(py::type::handle_of(value)); }

void check_sample_size(object test_size, object num_rows) {
    const py::int_ zero(0);
    if (is_instance(test_size, builtin("float")) && !strictly_between(zero, test_size, py::int_(1)))
        raise(PyExc_ValueError, "Parameter 'test_size' is of type: " + text_of_type(test_size) +
                                    ".It should be between 0 and 1. Its current value is: " + str(test_size));
    const bool integral = is_instance(test_size, builtin("int")) ||
                          is_instance(test_size, global("np").attr("integer")) ||
                          is_instance(test_size, global("numbers").attr("Integral"));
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
    for (const char* part : {"member", "infinity", "contains NaN"})
        if (text.find(part) != std::string::npos) return true;
    return false;
}

object split(object X, object y, object indices, object test_size, object random_state, object stratify) {
    return global("train_test_split")(X, y, indices, py::arg("test_size") = test_size,
                                      py::arg("random_state") = random_state, py::arg("shuffle") = true,
                                      py::arg("stratify") = stratify);
}

object sample(object X, object y, object test_size, object random_state, object shuffle, object stratify_flag) {
    object num_rows = X.attr("shape")[py::int_(0)];
    object indices = global("np").attr("arange")(num_rows);
    if (test_size.is_none()) {
        if (y.is_none()) return py::make_tuple(X, indices);
        return py::make_tuple(X, y, indices);
    }
    check_sample_size(test_size, num_rows);

    if (y.is_none()) {
        std::vector<object> parts = unpack(global("train_test_split")(X, indices, py::arg("test_size") = test_size,
                                                                      py::arg("random_state") = random_state,
                                                                      py::arg("shuffle") = shuffle),
                                           4);
        return py::make_tuple(parts[1], parts[3]);
    }
    std::vector<object> parts;
    try {
        parts = unpack(split(X, y, indices, test_size, random_state, truth(stratify_flag) ? y : object(py::none())), 6);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        if (!truth(stratify_flag) || !unstratified_may_succeed(str(e.value()))) throw;
        parts = unpack(split(X, y, indices, test_size, random_state, py::none()), 6);
    }
    return py::make_tuple(parts[1], parts[3], parts[5]);
}

object numpy_sample_rows(object X, object y, object train_sample_rows_test_size, object learning_type,
                         object random_state, object return_sampled_indices) {
    check_declared_argument(learning_type, builtin("str"), "numpy_sample_rows", "learning_type");
    object sampled_indices;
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
        sampled_indices = builtin("list")(builtin("range")(y.attr("shape")[py::int_(0)]));
    }
    if (truth(return_sampled_indices)) return py::make_tuple(X, y, sampled_indices);
    return py::make_tuple(X, y);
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

}  // namespace

PYBIND11_MODULE(rowpicker, m) {
    global.bind(m);

    m.attr("numbers") = import("numbers");
    from_import(m, "typing", {"Optional", "Union"});
    m.attr("np") = import("numpy");
    m.attr("pd") = import("pandas");
    from_import(m, "sklearn.model_selection", {"train_test_split"});

    py::list all;
    all.append("sample");
    all.append("numpy_sample_rows");
    m.attr("__all__") = all;

    const object none = py::none();
    const object yes = py::bool_(true);
    const py::int_ seed(33);
    def(m, "sample",
        {arg("X"), arg("y", none), arg("test_size", none), arg("random_state", seed), arg("shuffle", yes),
         arg("stratify_flag", yes)},
        &sample, kSampleDoc);
    def(m, "numpy_sample_rows",
        {arg("X"), arg("y"), arg("train_sample_rows_test_size"), arg("learning_type"), arg("random_state", seed),
         arg("return_sampled_indices", yes)},
        &numpy_sample_rows, kSampleRowsDoc);

    // Annotations document the calls; only learning_type is checked.
    object Optional = m.attr("Optional"), Union = m.attr("Union");
    auto type = [](const char* name) { return py::reinterpret_borrow<object>(builtin(name)); };
    object frame_or_array = Union[py::make_tuple(m.attr("pd").attr("DataFrame"), m.attr("np").attr("array"))];
    object size = Optional[Union[py::make_tuple(type("int"), type("float"))]];

    py::dict of_sample;
    of_sample["X"] = frame_or_array;
    of_sample["y"] = Optional[frame_or_array];
    of_sample["test_size"] = size;
    of_sample["random_state"] = Optional[type("int")];
    of_sample["shuffle"] = Optional[type("bool")];
    of_sample["stratify_flag"] = Optional[type("bool")];
    m.attr("sample").attr("__annotations__") = of_sample;

    py::dict of_rows;
    of_rows["X"] = frame_or_array;
    of_rows["y"] = Optional[frame_or_array];
    of_rows["train_sample_rows_test_size"] = size;
    of_rows["learning_type"] = type("str");
    of_rows["random_state"] = Optional[type("int")];
    of_rows["return_sampled_indices"] = type("bool");
    m.attr("numpy_sample_rows").attr("__annotations__") = of_rows;
}
