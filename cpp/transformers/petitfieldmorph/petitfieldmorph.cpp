// vexlo_libs.transformers.petitfieldmorph: a column transformer around one
// function, appending the function's result for each column reference and
// judging a reference by a trial run.
#include "vexlo/core.hpp"
#include "vexlo/guard.hpp"
#include "vexlo/excinfo.hpp"

namespace {

using namespace vexlo;

// X[:, column_ref]: every row of the referenced column(s).
py::object column_at(py::handle X, py::handle column_ref) {
    // An int reference gives a one-dimensional column; a list or tuple reference acts as a fancy
    // index and gives a two-dimensional block with one column per element.
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), column_ref)];
}

// func is stored before the base constructor runs; the remaining positional and keyword arguments
// go to the next class after cls in the instance's MRO, which is FieldMorph for a direct instance.
void init(py::handle cls, py::object self, py::object func, py::tuple args, py::dict kwargs) {
    self.attr("func") = func;
    super(cls, self).attr("__init__")(*args, **kwargs);
}

// A reference is judged by running the full transformation once and discarding the result, so
// validation costs as much as transforming that reference; the second callable builds the message
// from the raised error's value.
py::object is_colref_valid(py::object self, py::object X, py::object column_ref) {
    return py::bool_(trial([&] { self.attr("perform_transformation")(X, column_ref); },
                           [&](const py::error_already_set& e) {
                               return py::str("Error accessing column reference {0}, X has type: {1}, error='{2}'")
                                   .attr("format")(column_ref, py::type::handle_of(X).attr("__name__"), e.value());
                           }));
}

// The function's output is appended as the rightmost column or columns, leaving the existing
// columns where they were: with X of shape (5, 3), reference 1 and a function returning five
// values, the result has shape (5, 4). A result whose row count differs from X's makes
// column_stack raise.
py::object perform_transformation(py::object self, py::object X, py::object column_ref) {
    static py::handle column_stack = import_attr("numpy", "column_stack");
    py::object func = self.attr("func");
    py::object result;
    if (truth(self.attr("pass_x_and_col_ref_only"))) {
        result = func(X, column_ref);
    } else if (PyTuple_Check(column_ref.ptr())) {
        // pass_x_and_col_ref_only is tested first, so it wins over a tuple reference; otherwise a
        // tuple (0, 2) calls func(X[:, 0], X[:, 2]) through slice_into_tuple, which a subclass may
        // override.
        result = func(*self.attr("slice_into_tuple")(X, column_ref));
    } else {
        result = func(column_at(X, column_ref));
    }
    return column_stack(py::make_tuple(X, result));
}

// numpy's delete refuses a reference list holding tuples (a ragged index), so
// the positions that tuple references name are spelled out one by one.
py::object deletion_positions(py::object column_ref) {
    // An int, or a list or tuple holding no tuples, goes to numpy unchanged; a list such as [1,
    // (2, 3)] becomes [1, 2, 3].
    if (!PyList_Check(column_ref.ptr()) && !PyTuple_Check(column_ref.ptr())) return column_ref;
    bool nested = false;
    for (py::handle ref : column_ref) nested = nested || PyTuple_Check(ref.ptr());
    if (!nested) return column_ref;
    py::list positions;
    for (py::handle ref : column_ref) {
        if (PyTuple_Check(ref.ptr())) {
            for (py::handle position : ref) positions.append(position);
        } else {
            positions.append(ref);
        }
    }
    return positions;
}

py::object perform_delete(py::object, py::object X, py::object column_ref) {
    static py::handle np_delete = import_attr("numpy", "delete");
    return np_delete(X, deletion_positions(column_ref), 1);
}

// Each position must satisfy 0 <= position < X.shape[1], so negative positions that numpy would
// accept are refused: with 4 columns, either 4 or -1 raises AssertionError.
py::object slice_into_tuple(py::object, py::object X, py::object column_ref_tuple) {
    py::list columns;
    for (py::handle position : column_ref_tuple) {
        py::object n_columns = X.attr("shape")[py::int_(1)];
        // Raised explicitly: the range test holds under `python -O` as well.
        if (!truth(compare(position, py::int_(0), Py_GE)) || !truth(compare(position, n_columns, Py_LT))) {
            py::object message = py::str("Column out of range: {}, X has {} columns.").attr("format")(position, n_columns);
            PyErr_SetObject(PyExc_AssertionError, message.ptr());
            throw py::error_already_set();
        }
        columns.append(column_at(X, position));
    }
    return py::tuple(columns);
}

}  // namespace

PYBIND11_MODULE(petitfieldmorph, m) {
    py::handle abc = import("abc");
    m.attr("abc") = abc;
    m.attr("np") = import("numpy");
    m.attr("logging") = import("logging");
    py::object FieldMorph = py::module_::import("vexlo_libs.transformers.fieldmorph").attr("FieldMorph");
    m.attr("FieldMorph") = FieldMorph;
    py::object PetitMorph = py::module_::import("vexlo_libs.transformers.petitmorph").attr("PetitMorph");
    m.attr("PetitMorph") = PetitMorph;

    // Base order sets the MRO: FieldMorph comes before PetitMorph, so is_valid resolves to
    // FieldMorph's per-reference check rather than PetitMorph's trial fit_transform.
    ClassBuilder petit(m, "PetitFieldMorph", {FieldMorph, PetitMorph});
    petit.abstract_method("__init__", {arg("self"), arg("func"), varargs("args"), varkw("kwargs")},
                          [cls = petit.self_class()](py::object self, py::object func, py::tuple args,
                                                     py::dict kwargs) { init(cls, self, func, args, kwargs); })
        .method("is_colref_valid", {arg("self"), arg("X"), arg("column_ref")}, &is_colref_valid)
        .method("perform_transformation", {arg("self"), arg("X"), arg("column_ref")}, &perform_transformation)
        .method("perform_delete", {arg("self"), arg("X"), arg("column_ref")}, &perform_delete)
        .method("slice_into_tuple", {arg("self"), arg("X"), arg("column_ref_tuple")}, &slice_into_tuple);
    petit.build();
    guard::declare(m, "PetitFieldMorph")
        .members({"__init__", "is_colref_valid", "perform_transformation", "perform_delete", "slice_into_tuple"});
    guard::seal(m);
}
