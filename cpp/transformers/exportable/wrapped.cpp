// The transformers that own a scikit-learn estimator: the optional standard
// scaler, the categorical imputer and encoder, the numerical imputer.
//
// Each builds its inner estimator in the constructor and keeps it for life.
// Parameters changed afterwards (set_params, as a grid search does on a clone)
// are handed to the inner estimator by the next fit, so that tuning them is
// never silently ignored.  What the inner estimator returns is a numpy array
// whatever scikit-learn's output setting, as the next step of a chain expects.
#include "exportable.hpp"

namespace exportable {

using namespace vexlo;

namespace {

// ---------------------------------------------------------------- imputers

// The keyword arguments of the inner SimpleImputer.  Under the "constant"
// strategy current releases drop the columns with no observed value unless
// keep_empty_features is set; setting it keeps every column, filled with the
// fill value, as the imputer always did before.
py::dict imputer_options(py::handle strategy, py::handle missing_values) {
    py::dict kw;
    kw["strategy"] = strategy;
    kw["missing_values"] = missing_values;
    kw["keep_empty_features"] = equal(strategy, py::str("constant"));
    return kw;
}

void build_imputer(py::handle self) {
    self.attr("imputer") = global("SimpleImputer")(
        **imputer_options(self.attr("strategy"), self.attr("missing_values")));
}

void fit_imputer(py::handle self, py::handle X, py::handle y) {
    py::object imputer = self.attr("imputer");
    imputer.attr("set_params")(**imputer_options(self.attr("strategy"), self.attr("missing_values")));
    imputer.attr("fit")(X, y);
}

bool is_constant_strategy(py::handle self) { return equal(self.attr("strategy"), py::str("constant")); }

// ---------------------------------------------------------------- NumImputer

void learn_bad_columns(py::handle self, py::handle X) {
    py::object test = global("is_all_missing");
    py::object markers = self.attr("missing_values");
    const py::ssize_t n = shape_at(X, 1);
    py::list bad;
    for (py::ssize_t c = 0; c < n; ++c) {
        py::object column = X[all_rows_at(py::int_(c))];
        if (truth(test(column, markers))) bad.append(c);
    }
    self.attr("bad_columns") = bad;
}

// Puts a column of zeros back where the imputer left out a column that held
// no observed value at fit.  Any failure leaves the imputer's output as it is.
py::object reinsert_bad_columns(py::handle self, py::object Y) {
    try {
        py::list positions;
        py::ssize_t k = 0;
        for (py::handle column : self.attr("bad_columns")) {
            PyObject* at = PyNumber_Subtract(column.ptr(), py::int_(k++).ptr());
            if (!at) throw py::error_already_set();
            positions.append(py::reinterpret_steal<py::object>(at));
        }
        // Nothing to put back: the imputer's output itself, not a copy of it.
        if (positions.empty()) return Y;
        return global("np").attr("insert")(Y, positions, 0, py::arg("axis") = 1);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return Y;
    }
}

py::object num_imputer_work(py::handle self, py::handle X) {
    py::object imputer = self.attr("imputer");
    // The imputer copies what it is given unless told otherwise, so a float64
    // X needs no copy of its own on the way in.
    py::object Y = X.attr("astype")(import_attr("builtins", "float"),
                                    py::arg("copy") = !truth(py::getattr(imputer, "copy", py::bool_(false))));
    Y = inner_transform("NumImputer", imputer, Y);
    if (!is_constant_strategy(self)) Y = reinsert_bad_columns(self, Y);
    return Y;
}

// ---------------------------------------------------------------- CatEncoder

struct EncoderChoice {
    py::object cls;
    py::dict options;
};

EncoderChoice choose_encoder(py::handle self) {
    py::object encoding = self.attr("encoding");
    py::object family = self.attr("sklearn_version_family");
    EncoderChoice choice;
    choice.options["categories"] = self.attr("categories");
    if (equal(family, py::str("020dev")) || equal(family, py::str("019"))) {
        choice.cls = from_import("sklearn.preprocessing", "CategoricalEncoder");
        choice.options["encoding"] = encoding;
        choice.options["dtype"] = self.attr("dtype");
        choice.options["handle_unknown"] = self.attr("handle_unknown");
        return choice;
    }
    py::object one_hot = from_import("sklearn.preprocessing", "OneHotEncoder");
    py::object ordinal = from_import("sklearn.preprocessing", "OrdinalEncoder");
    const bool sparse = equal(encoding, py::str("onehot"));
    if (sparse || equal(encoding, py::str("onehot-dense"))) {
        choice.cls = one_hot;
        choice.options["sparse_output"] = sparse;
        choice.options["dtype"] = self.attr("dtype");
        choice.options["handle_unknown"] = self.attr("handle_unknown");
    } else {
        choice.cls = ordinal;
        choice.options["dtype"] = self.attr("dtype");
    }
    return choice;
}

void fit_encoder(py::handle self, py::handle X, py::handle y) {
    EncoderChoice choice = choose_encoder(self);
    py::object encoder = self.attr("encoder");
    if (py::type::handle_of(encoder).is(choice.cls)) {
        encoder.attr("set_params")(**choice.options);
    } else {
        encoder = choice.cls(**choice.options);
        self.attr("encoder") = encoder;
    }
    encoder.attr("fit")(X, y);
    self.attr("categories_found") = encoder.attr("categories_");
}

// ---------------------------------------------------------------- OptStandardScaler

const char* const kScalerOptions[][2] = {
    {"num_scaler_copy", "copy"}, {"num_scaler_with_mean", "with_mean"}, {"num_scaler_with_std", "with_std"}};

void build_scaler(py::handle self) {
    py::dict kw;
    for (auto [field, option] : kScalerOptions) kw[option] = self.attr(field);
    self.attr("scaler") = global("StandardScaler")(**kw);
}

void fit_scaler(py::handle self, py::handle X, py::handle y) {
    // Switched on after a construction that had it off: the scaler the
    // constructor would have built, with every option at its default.
    if (!py::hasattr(self, "scaler")) {
        for (auto [field, option] : kScalerOptions)
            if (!py::hasattr(self, field)) py::setattr(self, field, py::bool_(true));
        build_scaler(self);
    }
    self.attr("scaler").attr("fit")(X, y);
}

py::object scale(const std::string& class_name, py::handle self, py::handle X) {
    if (!py::hasattr(self, "scaler")) not_fitted(class_name);
    return inner_transform(class_name, self.attr("scaler"), X);
}

// fit and transform of a switched transformer around the estimator it keeps
// as `inner`: fit (dimension asserted) through `fit_inner`, transform through
// inner.transform.
void around_inner_estimator(ClassBuilder& c, const char* inner, void (*fit_inner)(py::handle, py::handle, py::handle)) {
    const FitSteps fit{.name = c.name(), .assertion = true, .switch_attr = "activate_flag"};
    c.method("fit", fit_signature(), [fit, fit_inner](py::object self, py::object X, py::object y) {
        return fit_steps(fit, self, X, [&] { fit_inner(self, X, y); });
    });
    const TransformSteps transform{.name = c.name(), .assertion = false, .switch_attr = "activate_flag"};
    c.method("transform", transform_signature(), [transform, inner](py::object self, py::object X) {
        return transform_steps(transform, self, X,
                               [&] { return inner_transform(transform.name, self.attr(inner), X); });
    });
}

}  // namespace

void build_opt_standard_scaler(py::module_& m) {
    const std::string doc = class_doc({"This transformer implements an optional StandardScaler.",
                                       "It acts as a StandardScaler() if use_scaler_flag is True.",
                                       "Otherwise it returns the input numpy array unchanged"});
    const std::string init_text = init_doc(
        {":param use_scaler_flag: Act as StandardScaler() if true, do nothing if false. Deault is True",
         "StandardScaler parameters. See:",
         "https://scikit-learn.org/stable/modules/generated/sklearn.preprocessing.StandardScaler.html",
         ":param num_scaler_copy:", ":param num_scaler_with_mean:", ":param num_scaler_with_std:"});
    ClassBuilder c(m, "OptStandardScaler", estimator_bases(global), doc.c_str());
    c.init({arg("self"), arg("use_scaler_flag", py::bool_(true)), varkw("kwargs")},
           [](py::object self, py::object use_scaler_flag, py::dict kwargs) {
               self.attr("use_scaler_flag") = use_scaler_flag;
               if (!truth(self.attr("use_scaler_flag"))) return;
               for (const auto& names : kScalerOptions) {
                   const char* field = names[0];
                   py::str key(field);
                   self.attr(field) = kwargs.contains(key) ? py::object(kwargs[key]) : py::object(py::bool_(true));
               }
               build_scaler(self);
           },
           init_text.c_str());
    const FitSteps fit{.name = c.name(), .assertion = true, .switch_attr = "use_scaler_flag", .messages = false};
    c.method("fit", fit_signature(), [fit](py::object self, py::object X, py::object y) {
        return fit_steps(fit, self, X, [&] { fit_scaler(self, X, y); });
    });
    const TransformSteps transform{.name = c.name(), .assertion = false, .switch_attr = "use_scaler_flag"};
    c.method("transform", transform_signature(), [transform](py::object self, py::object X) {
        return transform_steps(transform, self, X, [&] { return scale(transform.name, self, X); });
    });
    add_transformer_tags(c);
    c.build();
}

void build_cat_imputer(py::module_& m) {
    const std::string doc = class_doc({"This is a wrapper for categorical imputer"});
    ClassBuilder c(m, "CatImputer", estimator_bases(global), doc.c_str());
    c.init_storing({arg("self"), arg("strategy"), arg("missing_values"),
                    arg("sklearn_version_family", global("global_sklearn_version_family")),
                    arg("activate_flag", py::bool_(true))},
                   in_order({"sklearn_version_family", "strategy", "missing_values", "activate_flag"}), nullptr,
                   [](py::object self) { build_imputer(self); });
    around_inner_estimator(c, "imputer", &fit_imputer);
    add_transformer_tags(c);
    c.build();
}

void build_cat_encoder(py::module_& m) {
    const std::string doc = class_doc({"This is a template for classes"});
    ClassBuilder c(m, "CatEncoder", estimator_bases(global), doc.c_str());
    c.init_storing({arg("self"), arg("encoding"), arg("categories"), arg("dtype"), arg("handle_unknown"),
                    arg("sklearn_version_family", global("global_sklearn_version_family")),
                    arg("activate_flag", py::bool_(true))},
                   nullptr, [](py::object self) {
                       EncoderChoice choice = choose_encoder(self);
                       self.attr("encoder") = choice.cls(**choice.options);
                   });
    around_inner_estimator(c, "encoder", &fit_encoder);
    add_transformer_tags(c);
    c.build();
}

void build_num_imputer(py::module_& m) {
    const std::string doc = class_doc({"This is a wrapper for numerical imputer"});
    ClassBuilder c(m, "NumImputer", estimator_bases(global), doc.c_str());
    c.init_storing({arg("self"), arg("strategy"), arg("missing_values"), arg("activate_flag", py::bool_(true))},
                   nullptr, [](py::object self) { build_imputer(self); });
    const FitSteps fit{.name = c.name(), .switch_attr = "activate_flag"};
    c.method("fit", fit_signature(), [fit](py::object self, py::object X, py::object y) {
        return fit_steps(fit, self, X, [&] {
            if (!is_constant_strategy(self)) learn_bad_columns(self, X);
            fit_imputer(self, X, y);
        });
    });
    const TransformSteps transform{.name = c.name(), .assertion = false, .switch_attr = "activate_flag"};
    c.method("transform", transform_signature(), [transform](py::object self, py::object X) {
        py::object Y = transform_steps(transform, self, X, [&] { return num_imputer_work(self, X); });
        if (assertions_enabled()) check_assert(equal(X.attr("shape"), Y.attr("shape")));
        return Y;
    });
    add_transformer_tags(c);
    c.build();
}

}  // namespace exportable
