// vexlo_libs.transformers.petitmorph: a transformer that judges its own
// validity by one trial fit_transform on the data.
#include "vexlo/core.hpp"
#include "vexlo/guard.hpp"
#include "vexlo/excinfo.hpp"

namespace {

using namespace vexlo;

// The transformer counts as valid when fit_transform(X) raises nothing; its output is discarded,
// and on failure the formatter receives the class name, the type of X and the error converted
// through str by the !s conversion.
py::object is_valid(py::object self, py::object X) {
    return py::bool_(trial([&] { self.attr("fit_transform")(X); },
                           [&](const py::error_already_set& e) {
                               // The misspelt word is part of the message callers match on.
                               return py::str("Transfomer {0}, error in fit_transform, type(X): {1}, error={2!s}")
                                   .attr("format")(self.attr("__class__").attr("__name__"),
                                                   py::type::handle_of(X), e.value());
                           }));
}

}  // namespace

PYBIND11_MODULE(petitmorph, m) {
    py::handle np = import("numpy");
    m.attr("np") = np;
    m.attr("logging") = import("logging");
    py::object VexloTransformer =
        py::module_::import("vexlo_libs.transformers.basemorph").attr("VexloTransformer");
    m.attr("VexloTransformer") = VexloTransformer;

    ClassBuilder petit(m, "PetitMorph", {VexloTransformer});
    // PetitMorph takes no arguments of its own and calls the next __init__ after cls in the
    // instance's MRO with none.
    petit.init({arg("self")}, [cls = petit.self_class()](py::object self) { super(cls, self).attr("__init__")(); })
        .method("is_valid", {arg("self"), arg("X")}, &is_valid)
        .annotate("is_valid", py::dict(py::arg("X") = np.attr("ndarray"), py::arg("return") = builtin("bool")));
    petit.build();
    guard::declare(m, "PetitMorph").members({"__init__", "is_valid", "fit_transform"});
    guard::seal(m);
}
