// vexlo_libs.sklearn.metricbox: extra metrics (root mean squared error, root
// mean squared log error, normalized Gini coefficient) and their scorers,
// registered into scikit-learn when the module loads.
#include "vexlo/imports.hpp"

namespace {

using namespace vexlo;

ModuleGlobals global;  // the registration reads its globals at call time

// ---------------------------------------------------------------- scorer names

bool is_subset(py::handle small, py::handle large) {
    return truth(small.attr("issubset")(large));
}

// scikit-learn checks a `scoring` argument given as text against a set of
// scorer names that each module builds from the registry when it is imported;
// a name added later is refused by those already imported.  Each such set
// (scorer names only, the long-standing "accuracy" and "r2" among them) gets
// the new name as well, in every scikit-learn module loaded so far.
void admit_scorer_name(py::handle name) {
    static py::handle StrOptions = import_attr("sklearn.utils._param_validation", "StrOptions");
    py::object registry = global("SCORERS");
    py::set landmarks;
    landmarks.add(py::str("accuracy"));
    landmarks.add(py::str("r2"));
    py::str scoring("scoring");
    auto admit_in = [&](py::handle constraints) {
        if (!PyDict_Check(constraints.ptr())) return;
        PyObject* allowed = PyDict_GetItemWithError(constraints.ptr(), scoring.ptr());
        if (!allowed) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        if (!PyList_Check(allowed)) return;
        for (py::handle option : py::reinterpret_borrow<py::list>(allowed)) {
            if (!py::isinstance(option, StrOptions)) continue;
            py::object names = option.attr("options");
            if (!PySet_Check(names.ptr())) continue;
            if (!is_subset(landmarks, names) || !is_subset(names, registry)) continue;
            if (PySet_Add(names.ptr(), name.ptr()) < 0) throw py::error_already_set();
        }
    };
    // A copy: looking at a module may import another one.
    auto modules = py::reinterpret_steal<py::dict>(PyDict_Copy(import_attr("sys", "modules").ptr()));
    if (!modules) throw py::error_already_set();
    for (auto [module_name, module] : modules) {
        const std::string dotted = str(module_name);
        if (dotted != "sklearn" && dotted.rfind("sklearn.", 0) != 0) continue;
        if (!py::hasattr(module, "__dict__")) continue;
        for (auto item : py::dict(module.attr("__dict__"))) {
            py::handle value = item.second;
            // estimator classes, and functions under validate_params
            if (PyType_Check(value.ptr())) {
                if (py::hasattr(value, "_parameter_constraints")) admit_in(value.attr("_parameter_constraints"));
            } else if (PyFunction_Check(value.ptr()) && py::hasattr(value, "_skl_parameter_constraints")) {
                admit_in(value.attr("_skl_parameter_constraints"));
            }
        }
    }
}

void register_scorer(const char* key, py::handle scorer) {
    global("SCORERS")[py::str(key)] = scorer;
    admit_scorer_name(py::str(key));
}

// ---------------------------------------------------------------- metrics

// The square root, by the power operator, of what the module's `error`
// function gives: after its weighting and averaging, element-wise for arrays.
py::object root_of(const char* error, py::handle y_true, py::handle y_pred, py::handle sample_weight,
                   py::handle multioutput) {
    py::object value = global(error)(y_true, y_pred, py::arg("sample_weight") = sample_weight,
                                     py::arg("multioutput") = multioutput);
    PyObject* root = PyNumber_Power(value.ptr(), py::float_(0.5).ptr(), Py_None);
    if (!root) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(root);
}

py::object root_mean_squared_log_error(py::object y_true, py::object y_pred, py::object sample_weight,
                                       py::object multioutput) {
    return root_of("mean_squared_log_error", y_true, y_pred, sample_weight, multioutput);
}

py::object root_mean_squared_error(py::object y_true, py::object y_pred, py::object sample_weight,
                                   py::object multioutput) {
    return root_of("mean_squared_error", y_true, y_pred, sample_weight, multioutput);
}

// Rows in descending order of prediction (ties in input order), then the
// normalised area between the cumulative share of the actual values and the
// diagonal: ((S(1) + ... + S(n)) / S(n) - (n + 1) / 2) / n.
py::object gini(py::object actual, py::object pred) {
    static py::handle np = import("numpy");
    const py::ssize_t n = py::len(actual);
    check_assert(n == static_cast<py::ssize_t>(py::len(pred)));
    py::object joined = np.attr("c_")[py::make_tuple(actual, pred, np.attr("arange")(n))];
    py::object all = np.attr("asarray")(joined, py::arg("dtype") = builtin("float"));
    py::object every_row = py::slice(py::none(), py::none(), py::none());
    auto column = [&](int c) -> py::object { return all[py::make_tuple(every_row, py::int_(c))]; };
    py::object order = np.attr("lexsort")(py::make_tuple(column(2), column(1) * py::int_(-1)));
    all = all[order];
    py::object total_losses = column(0).attr("sum")();
    py::object gini_sum = column(0).attr("cumsum")().attr("sum")() / total_losses;
    gini_sum = gini_sum - py::float_(static_cast<double>(n + 1) / 2.0);
    return gini_sum / py::int_(n);
}

py::object normalized_gini_coefficient(py::object a, py::object p) {
    py::object box = global("MetricBox");
    py::object g = box.attr("gini")(a, p);
    py::object selfg = box.attr("gini")(a, a);
    return g / selfg;
}

// ---------------------------------------------------------------- registration

py::object metric_box_init(py::object /*self*/) {
    struct Entry {
        const char* function;
        const char* scorer_key;
        bool greater_is_better;
    };
    const Entry entries[] = {
        {"root_mean_squared_error", "neg_root_mean_squared_error", false},
        {"root_mean_squared_log_error", "neg_root_mean_squared_log_error", false},
        {"normalized_gini_coefficient", "normalized_gini_coefficient", true},
    };
    for (const Entry& e : entries) {
        py::object fun = global("MetricBox").attr(e.function);
        register_scorer(e.scorer_key, global("make_scorer")(fun, py::arg("greater_is_better") = e.greater_is_better));
        global("me").attr("__dict__")[py::str(e.function)] = fun;
    }
    // The outside scorer is optional: whatever keeps it from being built or
    // stored leaves the three scorers above in place and is not reported.
    try {
        register_scorer("BlendMetric", global("BlendMetric")(py::arg("use_cache") = false));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(metricbox, m) {
    global.bind(m);
    m.attr("np") = import("numpy");
    m.attr("me") = import("sklearn.metrics");
    // scikit-learn's public SCORERS table is gone from current releases: the
    // live registry behind get_scorer and get_scorer_names takes its place.
    m.attr("SCORERS") = import_attr("sklearn.metrics._scorer", "_SCORERS");
    from_import(m, "sklearn.metrics", {"make_scorer", "mean_squared_log_error", "mean_squared_error"});
    try {
        m.attr("BlendMetric") = from_import("vexlo_common.sklearn.blendmetric", "BlendMetric");
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }

    const Signature root_error{arg("y_true"), arg("y_pred"), arg("sample_weight", py::none()),
                               arg("multioutput", py::str("uniform_average"))};
    ClassBuilder box(m, "MetricBox");
    box.init({arg("self")}, &metric_box_init)
        .staticmethod("root_mean_squared_log_error", root_error, &root_mean_squared_log_error)
        .staticmethod("root_mean_squared_error", root_error, &root_mean_squared_error)
        .staticmethod("gini", {arg("actual"), arg("pred")}, &gini)
        .staticmethod("normalized_gini_coefficient", {arg("a"), arg("p")}, &normalized_gini_coefficient);
    py::object MetricBox = box.build();
    m.attr("metricBox") = MetricBox();
}
