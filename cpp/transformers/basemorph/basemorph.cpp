// vexlo_libs.transformers.basemorph: the abstract root of the transformers.
#include "vexlo/core.hpp"
#include "vexlo/estimator.hpp"
#include "vexlo/guard.hpp"

namespace {

using namespace vexlo;

// Docstring handed to the ClassBuilder below as the documentation of VexloTransformer.
const char* const kDoc =
    "\n"
    "    This makes explicit the methods that are implicit in the sklearn.base.TransformerMixin.  The fit() "
    "method tunes the\n"
    "    transformer to match the data, and the transform method manipulates the data based on what it decided "
    "to do in fit().\n"
    "    ";

// Both bodies are deliberately empty: subclasses supply the work, and a call
// that reaches the base changes nothing.
py::object fit(py::object, py::object, py::object) { return py::none(); }
py::object transform(py::object, py::object) { return py::none(); }

}  // namespace

PYBIND11_MODULE(basemorph, m) {
    py::handle abc = import("abc");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    import("sklearn.base");
    // sklearn.base is imported first, so the sklearn package object bound here already has its
    // base submodule as an attribute.
    m.attr("sklearn") = import("sklearn");
    py::handle np = import("numpy");
    m.attr("np") = np;
    py::object mixin = py::module_::import("vexlo_libs.mixins.optimization").attr("OptimizationParametersMixin");
    m.attr("OptimizationParametersMixin") = mixin;

    py::object ndarray = np.attr("ndarray");
    // Bases are listed in method-resolution order: ABC first, then TransformerMixin (which
    // supplies fit_transform), then the optimization-parameters mixin.
    ClassBuilder transformer(m, "VexloTransformer",
                             {py::reinterpret_borrow<py::object>(abc.attr("ABC")),
                              py::reinterpret_borrow<py::object>(import_attr("sklearn.base", "TransformerMixin")),
                              mixin},
                             kDoc);
    // The return annotation is the string "VexloTransformer" because the class object does not
    // exist until build() runs; y defaults to None so fit(X) alone is accepted.
    transformer.abstract_method("fit", {arg("self"), arg("X"), arg("y", py::none())}, &fit)
        .annotate("fit", py::dict(py::arg("X") = ndarray, py::arg("y") = ndarray,
                                  py::arg("return") = py::str("VexloTransformer")))
        .abstract_method("transform", {arg("self"), arg("X")}, &transform)
        .annotate("transform", py::dict(py::arg("X") = ndarray, py::arg("return") = ndarray));
    // Tags are set on the builder while the class is still being assembled, before build().
    add_transformer_tags(transformer);
    transformer.build();
    // fit_transform comes from the mixin, and calls fit then transform.
    guard::declare(m, "VexloTransformer").members({"fit", "transform", "fit_transform"});
    // Sealing comes last, after the class is built and its members declared.
    guard::seal(m);
}
