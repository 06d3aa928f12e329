// vexlo_libs.mixins.optimization: the interface through which an estimator
// describes its tunable hyper-parameters to an outside optimiser.
//
// A subclass overrides `get_param_objects`; every other method recomputes from
// it at call time, so the results always follow the override.
#include "vexlo/core.hpp"
#include "vexlo/declared.hpp"

namespace {

using namespace vexlo;

ModuleGlobals global;  // the collection functions are looked up at call time

// The base has no parameter objects and stops with not_implemented. get_param_ranges and
// get_param_dist call it through self.attr, so a subclass override is what they see.
py::object get_param_objects(py::object /*self*/) { not_implemented(); }

py::object get_param_ranges(py::object self) {
    py::dict param_ranges, param_categorical_indices;
    py::object param_objects = self.attr("get_param_objects")();
    // A None answer from get_param_objects short-cuts to a pair of empty dicts, and the collection
    // function is not called at all.
    if (param_objects.is_none()) return py::make_tuple(param_ranges, param_categorical_indices);
    return global("get_param_ranges_from_objects")(param_objects);
}

py::object get_param_dist(py::object self) {
    py::object param_objects = self.attr("get_param_objects")();
    if (param_objects.is_none()) return py::dict();
    py::object param_dist = global("get_param_dist_from_objects")(param_objects);
    // The result of the knobforms function is checked against dict, the return type this method is
    // annotated with below.
    check_declared_value(param_dist, builtin("dict"), "get_param_dist");
    return param_dist;
}

py::object set_params(py::object /*self*/, py::object params) {
    // The argument check runs before not_implemented, so a non-dict params fails on the check
    // rather than with the not-implemented error.
    check_declared_argument(params, builtin("dict"), "set_params", "params");
    not_implemented();
}

// vexlo_tags is not set anywhere in this module; the instance or its class must supply it.
py::object get_tags(py::object self) { return self.attr("vexlo_tags"); }

const char* const kRangesDoc =
    "Returns a dictionary of parameter name to (min, max, default) tuple for numerical\n"
    "parameters, and a dictionary of parameter name to the list of categories for\n"
    "categorical parameters.";

}  // namespace

PYBIND11_MODULE(optimization, m) {
    // Binding comes first so that every later global(...) lookup resolves in this module.
    global.bind(m);
    py::object typing = py::reinterpret_borrow<py::object>(import("typing"));
    m.attr("Iterable") = typing.attr("Iterable");
    m.attr("Tuple") = typing.attr("Tuple");
    py::object knobforms = py::module_::import("vexlo_libs.utils.knobforms");
    m.attr("get_param_dist_from_objects") = knobforms.attr("get_param_dist_from_objects");
    m.attr("get_param_ranges_from_objects") = knobforms.attr("get_param_ranges_from_objects");

    py::object dict_type = py::reinterpret_borrow<py::object>(builtin("dict"));
    py::object str_type = py::reinterpret_borrow<py::object>(builtin("str"));
    py::dict returns_dict;
    returns_dict["return"] = py::str("dict");
    py::dict returns_pair;
    // The annotations mix kinds: some returns are the string "dict", while this one is a real
    // typing.Tuple[dict, dict] object.
    returns_pair["return"] = m.attr("Tuple")[py::make_tuple(dict_type, dict_type)];
    py::dict takes_dict;
    takes_dict["params"] = py::str("dict");
    takes_dict["return"] = py::none();
    py::dict returns_tags;
    returns_tags["return"] = m.attr("Iterable")[str_type];

    ClassBuilder c(m, "OptimizationParametersMixin", {},
                   "Detailed description of the hyperparameters that are available to optimize, and the "
                   "ability to set them");
    // Each method is followed by annotate with the dict for its own name. get_param_dist reuses
    // the ranges docstring.
    c.method("get_param_objects", {arg("self")}, &get_param_objects)
        .annotate("get_param_objects", returns_dict)
        .method("get_param_ranges", {arg("self")}, &get_param_ranges, kRangesDoc)
        .annotate("get_param_ranges", returns_pair)
        .method("get_param_dist", {arg("self")}, &get_param_dist, kRangesDoc)
        .annotate("get_param_dist", returns_dict)
        .method("set_params", {arg("self"), arg("params")}, &set_params,
                "Specify exact hyperparameter values to use ")
        .annotate("set_params", takes_dict)
        .method("get_tags", {arg("self")}, &get_tags, " Get descriptive tags ")
        .annotate("get_tags", returns_tags);
    c.build();
}
