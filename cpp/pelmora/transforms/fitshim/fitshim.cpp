// vexlo_libs.pelmora.transforms.fitshim: PelmoraTransformer, the base of the
// feature-engineering transforms (parameters read back from the constructor,
// the text representation, random reduction of candidates under a cap, fresh
// estimators, joining of computed columns).
#include "vexlo/core.hpp"
#include "vexlo/estimator.hpp"
#include "vexlo/imports.hpp"

namespace {

using namespace vexlo;

ModuleGlobals global;

// ---------------------------------------------------------------- parameters

// The constructor's parameter names, the object parameter left out.
py::list constructor_parameter_names(py::handle cls) {
    // The signature is taken from the plain function reached through the class, so its first
    // parameter is self, and the loop drops it. For example, __init__(self, a, b) gives ['a',
    // 'b'].
    py::object parameters = global("inspect").attr("signature")(cls.attr("__init__")).attr("parameters");
    py::list names;
    bool first = true;
    for (py::handle name : parameters) {
        if (first) { first = false; continue; }
        names.append(name);
    }
    return names;
}

py::dict get_params(py::object self, py::object /*deep*/) {
    // Each constructor parameter is read from the instance __dict__ under the same name, so a
    // subclass that stores it under another name makes this raise KeyError. The deep argument is
    // ignored.
    py::dict own = self.attr("__dict__");
    py::dict params;
    for (py::handle name : constructor_parameter_names(self.attr("__class__"))) params[name] = own[name];
    return params;
}

// ---------------------------------------------------------------- representation

// The text between the first two single quotes of str(value): the dotted path
// of a class ("<class 'a.b.C'>"), the name of a ufunc ("<ufunc 'sqrt'>").
py::object quoted_part(py::handle value) {
    // For example, "<class 'a.b.C'>".split("'") gives ['<class ', 'a.b.C', '>'], and index 1 is
    // 'a.b.C'. A text with no quote raises IndexError.
    return py::str(value).attr("split")("'")[py::int_(1)];
}

// getattr(value, "get_params") where any ordinary failure counts as absent.
bool offers_get_params(py::handle value) {
    try {
        // Any ordinary exception during the lookup, such as one raised by a property, means
        // "absent". Other exceptions still propagate.
        py::object lookup = value.attr("get_params");
        return true;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

py::str get_repr(py::object /*cls*/, py::object instance) {
    static py::handle str_type = builtin("str");
    py::handle ufunc_type = global("numpy").attr("ufunc");
    py::str text = py::str("");
    py::dict params = instance.attr("get_params")();
    for (auto [name, value] : params) {
        if (py::len(text) != 0) text = text + py::str(", ");
        py::str key(name);
        // Only an exact str is quoted, because the test uses `is` on the type, so a str subclass
        // is shown unquoted.
        py::str quote(py::type::handle_of(value).is(str_type) ? "'" : "");
        if (py::type::handle_of(value).is(ufunc_type)) {
            // A ufunc is shown as, for example, "func = numpy.sqrt". A nested estimator instance
            // is shown recursively and joined with "=" without spaces.
            text = text + key + py::str(" = numpy.") + quoted_part(value);
        } else if (offers_get_params(value)) {
            // An estimator class (the catalogue passes classes) has no
            // parameters of its own to show: it is shown by its dotted path.
            if (truth(global("inspect").attr("isclass")(value)))
                text = text + key + py::str(" = ") + quoted_part(value);
            else
                text = text + key + py::str("=") + global("PelmoraTransformer").attr("_get_repr")(value);
        } else {
            // Any other value is shown through str(), for example "k = 3" or "name = 'x'".
            text = text + key + py::str(" = ") + quote + py::str(value) + quote;
        }
    }
    // Gives, for example, "pkg.mod.Cls(a = 1, b = 'x')", with the class's dotted path taken from
    // str(instance.__class__).
    return py::str(quoted_part(instance.attr("__class__")) + py::str("(") + text + py::str(")"));
}

// ---------------------------------------------------------------- candidate reduction

// The cap as a Python int when it is one of the integer types (numpy's
// included, bool excluded); nothing otherwise.
std::optional<py::object> integer_cap(py::handle cap) {
    static py::handle Integral = import_attr("numbers", "Integral");
    static py::handle bool_type = builtin("bool");
    // bool is excluded explicitly because it counts as Integral. Numpy integer types pass through
    // the Integral registration, while 5.0 or None give nothing.
    if (py::isinstance(cap, bool_type) || !py::isinstance(cap, Integral)) return std::nullopt;
    // PyNumber_Index turns, for example, a numpy int64 into a plain Python int.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(cap.ptr()));
    if (!index) throw py::error_already_set();
    return index;
}

// Cap distinct indexes of range(count), drawn on the shared `random`
// generator, in ascending order.
py::list drawn_indexes(py::handle count, py::handle cap) {
    // The module-level `random` state is used, so random.seed makes the draw repeatable. A
    // negative cap makes sample raise ValueError.
    py::list drawn = global("random").attr("sample")(builtin("range")(count), cap);
    // Sorting keeps the chosen candidates in their original order. For example, 10 candidates with
    // cap 3 might draw [7, 1, 4], which becomes [1, 4, 7].
    drawn.attr("sort")();
    return drawn;
}

py::object reduce_count_of_candidates(py::object /*self*/, py::object candidates, py::object cap_value) {
    std::optional<py::object> cap = integer_cap(cap_value);
    // A cap that is not an integer means no reduction, and the very same candidates object is
    // returned.
    if (!cap) return candidates;
    py::int_ count(py::len(candidates));
    if (truth(compare(count, *cap, Py_LE))) return candidates;
    py::list reduced;
    for (py::handle i : drawn_indexes(count, *cap)) reduced.append(candidates[i]);
    return reduced;
}

py::object reduce_from_descriptor(py::object /*self*/, py::object tree_desc, py::object cap_value) {
    std::optional<py::object> cap = integer_cap(cap_value);
    // None tells the caller to enumerate every combination itself.
    if (!cap) return py::none();
    if (truth(compare(tree_desc.attr("get_size")(), *cap, Py_LE))) return py::none();
    py::object get_candidate = tree_desc.attr("get_candidate");
    py::list reduced;
    for (py::handle i : drawn_indexes(tree_desc.attr("get_size")(), *cap)) reduced.append(get_candidate(i));
    return reduced;
}

const char* const kReduceFromDescriptorDoc =
    "\n"
    "        :param tree_desc:\n"
    "        :param max_feature_generate_one_node:\n"
    "        :return: returns list of candidates or None of this list should be generated explicitly by "
    "iterating through all combinations\n"
    "        ";

// ---------------------------------------------------------------- fresh estimators, joining

py::object get_obj_clone_or_new_class_obj(py::object /*self*/, py::object class_or_obj) {
    // A class is instantiated with no arguments. An object is deep-copied, so the result shares no
    // state with the one passed in.
    if (truth(global("inspect").attr("isclass")(class_or_obj))) return class_or_obj();
    return global("copy").attr("deepcopy")(class_or_obj);
}

py::object no_new_columns(py::handle X) {
    py::object numpy = global("numpy");
    // The result is a zero-column float32 array with X's row count, so it can be joined with X
    // without changing the rows.
    py::tuple shape = py::make_tuple(X.attr("shape")[py::int_(0)], 0);
    return numpy.attr("empty")(shape, py::arg("dtype") = numpy.attr("float32"));
}

py::object joined(py::handle blocks) {
    // Blocks are joined side by side as columns, which requires all of them to have the same
    // number of rows.
    return global("numpy").attr("concatenate")(py::tuple(py::reinterpret_borrow<py::object>(blocks)),
                                               py::arg("axis") = 1);
}

py::object safe_concat_columns(py::object /*cls*/, py::object new_cols, py::object X) {
    return truth(new_cols) ? joined(new_cols) : no_new_columns(X);
}

py::object safe_computed_columns(py::object /*cls*/, py::object new_cols, py::object X, py::object return_only_new) {
    const bool only_new = truth(return_only_new);
    // When new_cols is empty and only_new is false, X itself is returned, not a copy.
    if (!truth(new_cols)) return only_new ? no_new_columns(X) : X;
    py::object N = joined(new_cols);
    // X's columns come first, then the new ones.
    return only_new ? N : joined(py::make_tuple(X, N));
}

}  // namespace

PYBIND11_MODULE(fitshim, m) {
    global.bind(m);
    m.attr("inspect") = import("inspect");
    // from_import raises ImportError if sklearn.base lacks TransformerMixin.
    m.attr("TransformerMixin") = from_import("sklearn.base", "TransformerMixin");
    m.attr("random") = import("random");
    m.attr("copy") = import("copy");
    m.attr("numpy") = import("numpy");

    ClassBuilder c(m, "PelmoraTransformer", {global("TransformerMixin")});
    const ClassRef& cls = c.self_class();
    // The closure captures the class reference so that super() starts after PelmoraTransformer.
    // The base __init__ is called with no arguments.
    c.init({arg("self")}, [cls](py::object self) { super(cls, self).attr("__init__")(); })
        .method("get_params", {arg("self"), arg("deep", py::bool_(true))}, &get_params)
        .method("set_params", {arg("self"), varkw("params")},
                [](py::object, py::dict) { raise(PyExc_NotImplementedError, "set_params not implemented yet"); })
        .method("__repr__", {arg("self")},
                [](py::object self) { return global("PelmoraTransformer").attr("_get_repr")(self); })
        .classmethod("_get_repr", {arg("cls"), arg("instance")}, &get_repr)
        .method("reduce_count_of_candidates", {arg("self"), arg("candidates"), arg("max_feature_generate_one_node")},
                &reduce_count_of_candidates)
        .method("reduce_count_of_candidates_from_search_space_descriptor",
                {arg("self"), arg("tree_desc"), arg("max_feature_generate_one_node")}, &reduce_from_descriptor,
                kReduceFromDescriptorDoc)
        .method("get_obj_clone_or_new_class_obj", {arg("self"), arg("class_or_obj")}, &get_obj_clone_or_new_class_obj)
        .classmethod("safe_concat_columns", {arg("cls"), arg("new_cols"), arg("X")}, &safe_concat_columns)
        .classmethod("safe_computed_columns", {arg("cls"), arg("new_cols"), arg("X"), arg("return_only_new")},
                     &safe_computed_columns);
    add_transformer_tags(c);
    c.build();
}
