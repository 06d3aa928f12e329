// Column selection, permutation and per-slice function application.
#include "exportable.hpp"

namespace exportable {

using namespace vexlo;

namespace {

// X[:, positions]
py::object columns_of(py::handle X, py::handle positions) { return X[all_rows_at(positions)]; }

// X[positions, :]
py::object rows_of(py::handle X, py::handle positions) {
    // The row counterpart of columns_of, used when axis is 1.
    return X[py::make_tuple(positions, py::slice(py::none(), py::none(), py::none()))];
}

// Used for axis, so an axis left as None becomes 0.
py::object zero_if_none(py::object value) { return value.is_none() ? py::int_(0) : value; }

// ---------------------------------------------------------------- ColumnSelector

// A list (rows of a header, say) shows as "<len>x1".
std::string list_aware_shape_text(py::handle A) {
    // A list of 12 items gives "12x1", whereas shape_text would fail because a list has no shape
    // attribute.
    if (PyList_Check(A.ptr())) return std::to_string(py::len(A)) + "x1";
    return shape_text(A);
}

py::object column_selector_transform(const std::string& class_name, py::object self, py::object X) {
    // Unlike transform_steps there is no dimension assertion, and the feature count is checked
    // only once fit has recorded one and the selector is active, so an unfitted or inactive
    // selector still transforms.
    input_check(X);
    if (has_n_features(self) && switched_on(self, "activate_flag")) check_n_features(self, X);
    Messages msg(class_name, "transform", X, Timing::Timed, list_aware_shape_text);
    py::object Y = X;
    if (switched_on(self, "activate_flag")) {
        py::object selected =
            global("numpy_select_columns")(X, py::arg("columns_indices_list") = self.attr("columns_indices_list"));
        // numpy_select_columns returns a pair: the selected data, and the flag that is stored on
        // the instance.
        Y = selected[py::int_(0)];
        self.attr("columns_selected_flag") = selected[py::int_(1)];
    } else {
        // An inactive selector passes X through and resets the flag, so it does not report a
        // selection made by an earlier call.
        self.attr("columns_selected_flag") = false;
    }
    // A list input is shown as it came in, even when rows were dropped.
    msg.end(PyList_Check(X.ptr()) ? X : Y);
    return_message(self, X, Y);
    return Y;
}

// ---------------------------------------------------------------- NumpyApplyAlongAxis

py::object apply_along_axis_work(py::handle self, py::handle X) {
    py::object index_list = self.attr("index_list");
    // With an empty index_list nothing is applied and X itself is returned.
    if (!truth(index_list)) return py::reinterpret_borrow<py::object>(X);
    py::object axis = self.attr("axis");
    py::object selection;
    // Axis 0 hands func1d the chosen columns, X[:, index_list], and axis 1 the chosen rows,
    // X[index_list, :]; the same axis then goes on to apply_along_axis.
    if (equal(axis, py::int_(0))) {
        selection = columns_of(X, index_list);
    } else if (equal(axis, py::int_(1))) {
        selection = rows_of(X, index_list);
    } else {
        raise(PyExc_ValueError, "NumpyApplyAlongAxis: axis must be 0 (columns) or 1 (rows), got " + vexlo::repr(axis));
    }
    // The call becomes np.apply_along_axis(func1d, axis, selection, *args, **kwargs), so the
    // result covers only the selected slices, not the rest of X.
    py::tuple head = py::make_tuple(self.attr("func1d"), axis, selection);
    py::tuple rest(self.attr("args"));
    py::dict kwargs;
    // PyObject_Call needs a real dict, so the stored kwargs mapping is first copied into a new
    // one; an object PyDict_Update cannot read raises here.
    if (PyDict_Update(kwargs.ptr(), self.attr("kwargs").ptr()) != 0) throw py::error_already_set();
    PyObject* positional = PySequence_Concat(head.ptr(), rest.ptr());
    if (!positional) throw py::error_already_set();
    py::object args = py::reinterpret_steal<py::object>(positional);
    PyObject* result = PyObject_Call(global("np").attr("apply_along_axis").ptr(), args.ptr(), kwargs.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object permute_array_transform(const std::string& class_name, py::object self, py::object X) {
    // The steps match transform_steps up to the end message, which here reports the shape of X
    // rather than Y.
    dimension_assertion(X);
    input_check(X);
    check_n_features(self, X);
    Messages msg(class_name, "transform", X);
    // numpy_permute_array receives the stored indices and axis; an axis given as None was already
    // turned into 0 by the constructor.
    py::object Y = global("numpy_permute_array")(X, self.attr("permutation_indices"), self.attr("axis"));
    msg.end(X, ")\n");
    // Y is flattened to two dimensions after the end message: shape (4, 3, 2) becomes (4, 6), and
    // a 2-D result keeps its shape.
    Y = Y.attr("reshape")(Y.attr("shape")[py::int_(0)], -1);
    return_message(self, X, Y);
    return Y;
}

}  // namespace

void build_column_selector(py::module_& m) {
    const std::string doc =
        class_doc({"Selects a subset of columns for a given numpy array or subset of elements of a list"});
    const std::string init_text =
        init_doc({":param columns_indices_list: list of indices to select numpy columns or list elements",
                  ":param activate_flag: determines whether transformer is active or not"});
    ClassBuilder c(m, "ColumnSelector", estimator_bases(global), doc.c_str());
    // No column has been selected yet.
    c.init_storing({arg("self"), arg("columns_indices_list"), arg("activate_flag", py::bool_(true))},
                   in_order({"activate_flag", "columns_indices_list"}), init_text.c_str(),
                   [](py::object self) { self.attr("columns_selected_flag") = false; });
    // fit asserts two dimensions, records the column count and prints timed messages with
    // list-aware shapes; activate_flag is tested, but nothing is learned either way.
    c.method("fit", fit_signature(), counting_fit({
        .name = c.name(), .assertion = true, .switch_attr = "activate_flag", .shape = list_aware_shape_text}));
    // transform skips transform_steps and follows the order in column_selector_transform.
    c.method("transform", transform_signature(), [name = c.name()](py::object self, py::object X) {
        return column_selector_transform(name, self, X);
    });
    add_transformer_tags(c);
    c.build();
}

void build_numpy_column_selector(py::module_& m) {
    const std::string doc = class_doc({"Selects a subset of columns of a numpy array"});
    ClassBuilder c(m, "NumpyColumnSelector", estimator_bases(global), doc.c_str());
    c.init_storing({arg("self"), arg("columns", py::none(), new_list_if_none)});
    c.method("fit", fit_signature(), counting_fit({.name = c.name(), .messages = false}));
    const TransformSteps transform{.name = c.name()};
    c.method("transform", transform_signature(), [transform](py::object self, py::object X) {
        return transform_steps(transform, self, X, [&] {
            py::object columns = self.attr("columns");
            // An empty columns list returns X whole rather than a slice with no columns.
            return truth(columns) ? columns_of(X, columns) : X;
        });
    });
    add_transformer_tags(c);
    c.build();
}

void build_apply_along_axis(py::module_& m) {
    const std::string doc = class_doc(
        {"Transformer that applies a function to 1-D slices along the given axis on a subset of rows or columns"});
    ClassBuilder c(m, "NumpyApplyAlongAxis", estimator_bases(global), doc.c_str());
    // func1d is required; any extra positional and keyword arguments are stored as args and kwargs
    // for transform.
    c.init_storing({arg("self"), arg("func1d"), arg("axis", py::none(), zero_if_none),
                    arg("index_list", py::none(), new_list_if_none), varargs("args"), varkw("kwargs")});
    c.method("fit", fit_signature(), counting_fit({.name = c.name(), .messages = false}));
    // The end message is untimed, so transform reads no clock.
    const TransformSteps transform{.name = c.name(), .timing = Timing::Untimed};
    c.method("transform", transform_signature(), [transform](py::object self, py::object X) {
        return transform_steps(transform, self, X, [&] { return apply_along_axis_work(self, X); });
    });
    add_transformer_tags(c);
    c.build();
}

void build_permute_array(py::module_& m) {
    const std::string doc = class_doc({"Rearranges columns or rows of a numpy array based on a list of indices"});
    // The false passed below opens this docstring with one newline instead of two.
    const std::string init_text =
        init_doc({":param permutation_indices: list of indexes based on which columns will be rearranged",
                  ":param axis: 0 permute along columns, 1, permute along rows"},
                 false);
    ClassBuilder c(m, "NumpyPermuteArray", estimator_bases(global), doc.c_str());
    c.init_storing({arg("self"), arg("permutation_indices", py::none(), new_list_if_none),
                    arg("axis", py::none(), zero_if_none)},
                   init_text.c_str());
    c.method("fit", fit_signature(), counting_fit({.name = c.name(), .messages = false}));
    c.method("transform", transform_signature(), [name = c.name()](py::object self, py::object X) {
        return permute_array_transform(name, self, X);
    });
    add_transformer_tags(c);
    c.build();
}

}  // namespace exportable
