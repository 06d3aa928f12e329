// Implementation of the shared estimator pieces (see vexlo/estimator.hpp).
#include "vexlo/estimator.hpp"
#include "vexlo/arrays.hpp"

#include <optional>

namespace vexlo {

// ---------------------------------------------------------------- bases

std::vector<py::object> estimator_bases(const ModuleGlobals& global) {
    return {global("BaseEstimator"), global("TransformerMixin")};
}

// ---------------------------------------------------------------- feature count

bool has_n_features(py::handle self) { return has_attr(self, "n_features_in_"); }

namespace {

// scikit-learn's column count of X: the second dimension of anything with a
// shape, else the length of the first sample; nullopt where it has none.
std::optional<py::object> column_count(py::handle X) {
    py::object data = py::reinterpret_borrow<py::object>(X);
    if (!py::hasattr(data, "__len__") && !py::hasattr(data, "shape")) {
        if (!py::hasattr(data, "__array__")) return std::nullopt;
        data = import_attr("numpy", "asarray")(data);
    }
    if (py::hasattr(data, "shape")) {
        py::object shape = data.attr("shape");
        if (!py::hasattr(shape, "__len__") || py::len(shape) <= 1) return std::nullopt;
        return shape[py::int_(1)];
    }
    py::object first = data[py::int_(0)];
    if (PyUnicode_Check(first.ptr()) || PyBytes_Check(first.ptr()) || PyDict_Check(first.ptr()))
        return std::nullopt;
    try {
        return py::int_(py::len(first));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return std::nullopt;
    }
}

std::string class_name(py::handle self) { return str(py::type::handle_of(self).attr("__name__")); }

// The module `name` where the process has imported it, else a null object: a
// check on a kind of object that loads nothing (without the module loaded,
// nothing can be of its kinds).
py::object loaded_module(const char* name) {
    py::object module = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str(name).ptr()));
    if (!module && PyErr_Occurred()) throw py::error_already_set();
    return module;
}

// The estimator base's feature-count bookkeeping, kept here because current
// scikit-learn releases no longer offer it as a method; same attribute, same
// messages.
void n_features(py::handle self, py::handle X, bool reset) {
    std::optional<py::object> n = column_count(X);
    if (!n) {
        if (!reset && has_n_features(self))
            raise(PyExc_ValueError, "X does not contain any features, but " + class_name(self) +
                                        " is expecting " + str(self.attr("n_features_in_")) + " features");
        return;
    }
    if (reset) {
        py::setattr(self, "n_features_in_", *n);
        return;
    }
    if (!has_n_features(self)) return;
    py::object expected = self.attr("n_features_in_");
    if (!equal(*n, expected))
        raise(PyExc_ValueError, "X has " + str(*n) + " features, but " + class_name(self) + " is expecting " +
                                    str(expected) + " features as input.");
}

}  // namespace

void record_n_features(py::handle self, py::handle X) { n_features(self, X, true); }

void check_n_features(py::handle self, py::handle X) {
    if (has_n_features(self)) n_features(self, X, false);
}

// ---------------------------------------------------------------- input check

const char* finite_keyword(py::handle check_array) {
    py::object parameters = import_attr("inspect", "signature")(check_array).attr("parameters");
    return contains(parameters, py::str("ensure_all_finite")) ? "ensure_all_finite" : "force_all_finite";
}

py::object check_input_allowing_nan(py::handle check_array, py::handle X, const char* finite_keyword,
                                    py::dict options) {
    py::dict kw;  // the caller's options stay as given
    for (auto [key, value] : options) kw[key] = value;
    kw[finite_keyword] = "allow-nan";
    return check_array(X, **kw);
}

void refuse_data_frame(py::handle self, py::handle X, const char* method) {
    if (is_ndarray(X)) return;
    py::object pandas = loaded_module("pandas");
    if (!pandas || !py::isinstance(X, pandas.attr("DataFrame"))) return;
    raise(PyExc_TypeError, class_name(self) + "." + method +
                               "() expects X as a 2-D numpy array, not a pandas DataFrame: pass df.to_numpy(object)");
}

// ---------------------------------------------------------------- fitted state

void not_fitted(const std::string& class_name) {
    raise_object(import_attr("sklearn.exceptions", "NotFittedError")(
        py::str("This " + class_name +
                " instance is not fitted yet. Call 'fit' with appropriate arguments before using this estimator.")));
}

void not_fitted(py::handle estimator) { not_fitted(class_name(estimator)); }

// ---------------------------------------------------------------- what scikit-learn reads

namespace {

// The classes given tags by add_estimator_tags: their `__sklearn_tags__`
// answers without calling further up.  One list for every module of the
// package (each links its own copy of this layer, and their classes derive
// from one another's), held in pybind11's data shared among modules; classes
// live as long as the interpreter.
std::vector<ClassRef>& answering_classes() {
    static std::vector<ClassRef>& classes =
        py::get_or_create_shared_data<std::vector<ClassRef>>("vexlo.answering_classes");
    return classes;
}

// True when a class after `cls` in the MRO of self's class answers for its
// tags: BaseEstimator, or one given tags here.  Only then does
// super().__sklearn_tags__() end in an answer; scikit-learn's mixins call
// further up and fail on reaching object.
bool a_base_answers(py::handle cls, py::handle self) {
    py::handle base_estimator = import_attr("sklearn.base", "BaseEstimator");
    bool after = false;
    for (py::handle klass : py::type::handle_of(self).attr("__mro__")) {
        if (after) {
            if (klass.is(base_estimator)) return true;
            for (const ClassRef& answering : answering_classes())
                if (klass.is(answering.get())) return true;
        }
        if (klass.is(cls)) after = true;
    }
    return false;
}

// What BaseEstimator would answer for a class of no particular type (the tags
// classes exist from scikit-learn 1.6 on).
py::object default_tags() {
    py::object target = import_attr("sklearn.utils", "TargetTags")(py::arg("required") = false);
    return import_attr("sklearn.utils", "Tags")(py::arg("estimator_type") = py::none(),
                                                py::arg("target_tags") = target);
}

}  // namespace

void add_estimator_tags(ClassBuilder& c, Role role, Fitting fitting) {
    const ClassRef cls = c.self_class();
    answering_classes().push_back(cls);
    c.method("__sklearn_tags__", {arg("self")}, [cls, role, fitting](py::object self) {
        py::object tags = a_base_answers(cls, self) ? super(cls, self).attr("__sklearn_tags__")() : default_tags();
        if (role == Role::transformer) tags.attr("transformer_tags") = import_attr("sklearn.utils", "TransformerTags")();
        tags.attr("requires_fit") = fitting == Fitting::learns;
        return tags;
    });
}

void add_transformer_tags(ClassBuilder& c) { add_estimator_tags(c); }

void add_fitted_state(ClassBuilder& c, std::initializer_list<const char*> learned) {
    std::vector<std::string> names(learned.begin(), learned.end());
    c.method("__sklearn_is_fitted__", {arg("self")}, [names](py::object self) {
        py::dict state = self.attr("__dict__");
        for (const std::string& name : names) {
            py::str key(name);
            if (!state.contains(key)) return false;
            if (py::object(state[key]).is_none()) return false;
        }
        return true;
    });
}

void add_fitted_state(ClassBuilder& c, bool (*fitted)(py::handle self)) {
    c.method("__sklearn_is_fitted__", {arg("self")}, [fitted](py::object self) { return fitted(self); });
}

// ---------------------------------------------------------------- output of inner estimators

namespace {

// `config_context(transform_output="default")`, or None where scikit-learn's
// output setting already is "default".  Without scikit-learn loaded nothing
// can have changed the setting.
py::object default_output_context() {
    if (!loaded_module("sklearn")) return py::none();
    py::str by_default("default");
    if (equal(import_attr("sklearn", "get_config")()["transform_output"], by_default)) return py::none();
    return import_attr("sklearn", "config_context")(py::arg("transform_output") = by_default);
}

}  // namespace

py::object with_numpy_output(const std::function<py::object()>& work) {
    py::object context = default_output_context();
    if (context.is_none()) return work();
    return within(context, [&](py::handle) { return work(); });
}

namespace {

// The values of a frame scikit-learn's `set_output` gives (pandas' or
// polars', of those very classes: a subclass is a kind of its own, as the
// classes that read outputs by their type's name see it), or a null object
// for any other output.
py::object frame_values(py::handle output) {
    py::object pandas = loaded_module("pandas");
    py::handle type = py::type::handle_of(output);
    if (pandas && type.is(pandas.attr("DataFrame"))) return output.attr("values");
    py::object polars = loaded_module("polars");
    if (polars && type.is(polars.attr("DataFrame"))) return output.attr("to_numpy")();
    return py::object();
}

}  // namespace

py::object inner_output(const std::string& owner, py::handle estimator, py::object output, InnerOutput accept) {
    if (py::isinstance<py::array>(output)) return output;
    if (py::object values = frame_values(output)) return values;
    if (accept == InnerOutput::readable) return output;
    raise(PyExc_TypeError, owner + " needs a numpy array from the transform of " +
                               class_name(estimator) + ", not " + class_name(output));
}

py::object inner_transform(const std::string& owner, py::handle estimator, py::handle X, InnerOutput accept) {
    py::object output = with_numpy_output([&] { return estimator.attr("transform")(X); });
    return inner_output(owner, estimator, std::move(output), accept);
}

}  // namespace vexlo
