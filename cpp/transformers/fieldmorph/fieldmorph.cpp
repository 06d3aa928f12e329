// vexlo_libs.transformers.fieldmorph: the abstract base of the transformers
// that work column reference by column reference.
#include "vexlo/core.hpp"
#include "vexlo/estimator.hpp"
#include "vexlo/guard.hpp"

namespace {

using namespace vexlo;

// The class docstring handed to ClassBuilder; it describes the three constructor arguments that
// init_storing keeps under the same names, which the methods below read back from self.
const char* const kDoc =
    "FieldMorph represents a transformer that acts on columns or tuples of columns.\n"
    "\n"
    "            Args:\n"
    "                :cols_to_be_transformed: list\n"
    "                    A list of column indices to be transformed,\n"
    "                    or tuples of indices to be transformed.\n"
    "                :pass_x_and_col_ref_only: bool\n"
    "                    If True, perform_transformation will pass the x and the col_ref, not the entire column\n"
    "                :delete_source_columns: boolean\n"
    "                    If True, delete the source columns of the transformation.\n"
    "\n"
    "            Kwargs:\n"
    "        ";

// A single column reference becomes a list of one.
py::object list_if_int(py::object cols_to_be_transformed) {
    // PyLong_Check also accepts bool and other int subclasses, so True becomes [True]; a list, a
    // tuple or None comes back unchanged.
    if (!PyLong_Check(cols_to_be_transformed.ptr())) return cols_to_be_transformed;
    py::list single;
    single.append(cols_to_be_transformed);
    return single;
}

// Shared body of the three abstract methods registered below; a subclass that does not override
// one of them ends up in not_implemented here.
py::object abstract_body(py::object, py::object, py::object) { not_implemented(); }

// Every reference must pass the subclass's is_colref_valid; the loop stops at the first failure,
// and an empty reference list counts as valid.
py::object is_valid(py::object self, py::object X) {
    py::object refs = self.attr("cols_to_be_transformed");
    for (py::handle ref : refs)
        if (!truth(self.attr("is_colref_valid")(X, ref))) return py::bool_(false);
    return py::bool_(true);
}

// Learns nothing: X and y are ignored and the instance itself is returned, so fit(X).transform(X)
// chains.
py::object fit(py::object self, py::object, py::object) { return self; }

// References are applied in list order, each call receiving the array the previous one returned.
// Deletion runs once, after every transformation and with the whole reference list; deleting
// earlier would shift the positions that later references name.
py::object transform(py::object self, py::object X) {
    py::object refs = self.attr("cols_to_be_transformed");
    for (py::handle ref : refs) X = self.attr("perform_transformation")(X, ref);
    if (truth(self.attr("delete_source_columns")))
        X = self.attr("perform_delete")(X, self.attr("cols_to_be_transformed"));
    return X;
}

}  // namespace

PYBIND11_MODULE(fieldmorph, m) {
    m.attr("abc") = import("abc");
    // import_attr hands back a handle; borrowing it gives the module attribute and the subscripts
    // below a reference of their own.
    py::object Union = py::reinterpret_borrow<py::object>(import_attr("typing", "Union"));
    m.attr("Union") = Union;
    py::handle np = import("numpy");
    m.attr("np") = np;
    py::object VexloTransformer =
        py::module_::import("vexlo_libs.transformers.basemorph").attr("VexloTransformer");
    m.attr("VexloTransformer") = VexloTransformer;

    py::object ndarray = np.attr("ndarray");
    py::object list_or_int = Union[py::make_tuple(builtin("list"), builtin("int"))];
    py::object tuple_or_int = Union[py::make_tuple(builtin("tuple"), builtin("int"))];
    py::object boolean = py::reinterpret_borrow<py::object>(builtin("bool"));
    // Annotation dict for the methods that take X and a column reference: only whether result is
    // null matters, a non-null string giving a bool return and null an ndarray return.
    auto per_reference = [&](const char* result) {
        return py::dict(py::arg("X") = ndarray, py::arg("column_ref") = tuple_or_int,
                        py::arg("return") = result ? py::object(boolean) : ndarray);
    };

    ClassBuilder field(m, "FieldMorph", {VexloTransformer}, kDoc);
    // The storing constructor ends the constructor chain on purpose: a subclass
    // with several bases relies on no further base constructor running.
    field
        .init_storing({arg("self"), arg("cols_to_be_transformed", list_if_int),
                       arg("pass_x_and_col_ref_only", py::bool_(false)),
                       arg("delete_source_columns", py::bool_(false))})
        .annotate("__init__", py::dict(py::arg("cols_to_be_transformed") = list_or_int,
                                       py::arg("pass_x_and_col_ref_only") = boolean,
                                       py::arg("delete_source_columns") = boolean))
        .abstract_method("perform_transformation", {arg("self"), arg("X"), arg("column_ref")}, &abstract_body)
        .annotate("perform_transformation", per_reference(nullptr))
        .abstract_method("is_colref_valid", {arg("self"), arg("X"), arg("column_ref")}, &abstract_body)
        .annotate("is_colref_valid", per_reference("bool"))
        .abstract_method("perform_delete", {arg("self"), arg("X"), arg("column_ref")}, &abstract_body)
        .annotate("perform_delete", per_reference(nullptr))
        .method("is_valid", {arg("self"), arg("X")}, &is_valid)
        .annotate("is_valid", py::dict(py::arg("X") = ndarray, py::arg("return") = boolean))
        .method("fit", {arg("self"), arg("X"), arg("y", py::none())}, &fit)
        .annotate("fit", py::dict(py::arg("X") = ndarray, py::arg("y") = ndarray,
                                  py::arg("return") = py::str("FieldMorph")))
        .method("transform", {arg("self"), arg("X")}, &transform)
        .annotate("transform", py::dict(py::arg("X") = ndarray, py::arg("return") = ndarray));
    // Matches fit above, which returns self without learning anything.
    add_estimator_tags(field, Role::transformer, Fitting::learns_nothing);
    field.build();
    guard::declare(m, "FieldMorph")
        .members({"__init__", "is_valid", "is_colref_valid", "fit", "transform", "perform_transformation",
                  "perform_delete"});
    guard::seal(m);
}
