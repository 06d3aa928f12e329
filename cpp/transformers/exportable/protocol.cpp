// The transformer protocol shared by every estimator of module exportable.
#include "protocol.hpp"
#include "vexlo/safety.hpp"

#include <optional>

namespace exportable {

using namespace vexlo;

namespace {

py::handle g_module;
const char* g_finite_keyword = "ensure_all_finite";

// Python string concatenation of the given pieces (no UTF-8 round trip, so
// any text the objects format to is printed as it is).
py::str join(std::initializer_list<py::object> pieces) {
    py::list parts;
    for (const auto& p : pieces) parts.append(p);
    return py::str("").attr("join")(parts);
}

}  // namespace

// ---------------------------------------------------------------- the module

void set_module(py::module_ m) { g_module = m; }

py::object global(const char* name) { return g_module.attr(name); }

std::vector<py::object> estimator_bases() { return {global("BaseEstimator"), global("TransformerMixin")}; }

bool flag(const char* name) { return truth(global(name)); }

void choose_finite_keyword() {
    py::object parameters = import_attr("inspect", "signature")(global("check_array")).attr("parameters");
    g_finite_keyword = contains(parameters, py::str("ensure_all_finite")) ? "ensure_all_finite"
                                                                           : "force_all_finite";
}

Signature fit_signature() { return {arg("self"), arg("X"), arg("y", py::none())}; }
Signature transform_signature() { return {arg("self"), arg("X")}; }

py::tuple all_rows_at(py::handle columns) {
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns);
}

py::object or_new_list(py::object value) { return value.is_none() ? py::list() : value; }

std::string class_doc(std::initializer_list<const char*> lines) {
    std::string doc = "\n";
    for (const char* line : lines) doc += std::string("    ") + line + "\n";
    return doc + "    ";
}

std::string init_doc(std::initializer_list<const char*> lines, bool blank_first) {
    std::string doc = blank_first ? "\n\n" : "\n";
    for (const char* line : lines) doc += std::string("        ") + line + "\n";
    return doc + "        ";
}

// ---------------------------------------------------------------- the pieces

void dimension_assertion(py::handle X) {
    if (!assertions_enabled()) return;
    check_assert(equal(X.attr("ndim"), py::int_(2)));
}

void input_check(py::handle X) {
    py::dict kw;
    kw["ensure_min_features"] = 1;
    kw["ensure_min_samples"] = 1;
    kw["dtype"] = py::none();
    kw[g_finite_keyword] = "allow-nan";
    kw["accept_sparse"] = true;
    global("check_array")(X, **kw);
}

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

// The estimator base's feature-count bookkeeping, kept here because current
// scikit-learn releases no longer offer it as a method; same attribute, same
// messages.
void check_n_features(py::handle self, py::handle X, bool reset) {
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

void record_n_features(py::handle self, py::handle X) { check_n_features(self, X, true); }

void feature_count_check(py::handle self, py::handle X) {
    if (has_n_features(self)) check_n_features(self, X, false);
}

bool switched_on(py::handle self, const char* switch_attr) { return truth(self.attr(switch_attr)); }

std::string shape_text(py::handle A) {
    py::object shape = A.attr("shape");
    py::object rows = shape[py::int_(0)];
    static py::handle ndarray = import_attr("numpy", "ndarray");
    py::object columns;
    if (py::isinstance(A, ndarray)) {
        // What reshape(rows, -1) would report, without building the view (and
        // defined for an array without rows as well).
        py::ssize_t product = 1;
        const py::ssize_t ndim = py::len(shape);
        for (py::ssize_t d = 1; d < ndim; ++d) product *= index_size(shape[py::int_(d)]);
        columns = py::int_(product);
    } else {
        columns = A.attr("reshape")(rows, -1).attr("shape")[py::int_(1)];
    }
    return str(rows) + "x" + str(columns);
}

Messages::Messages(const char* class_name, const char* method, py::handle X, Timing timing, ShapeText shape)
    : end_prefix_(std::string(class_name) + ": Ending " + method + "("), timing_(timing), shape_(shape) {
    if (!flag("debug")) return;
    vexlo::print(py::str(std::string(class_name) + ": Starting " + method + "(" + shape_(X) + ")"));
    if (timing_ == Timing::Timed && flag("debug_timings")) start_ = global("time")();
}

void Messages::end(py::handle A, const char* untimed_close) const {
    if (!flag("debug")) return;
    if (timing_ == Timing::Timed && flag("debug_timings")) {
        py::object now = global("time")();
        // A flag switched on in the middle of the call left no start time.
        py::object begun = start_ ? start_ : now;
        PyObject* elapsed = PyNumber_Subtract(now.ptr(), begun.ptr());
        if (!elapsed) throw py::error_already_set();
        py::object seconds = py::reinterpret_steal<py::object>(elapsed);
        vexlo::print(py::str(end_prefix_ + shape_(A) + "), elapsed_time (s): " + str(seconds)));
        return;
    }
    vexlo::print(py::str(end_prefix_ + shape_(A) + untimed_close));
}

void return_message(py::handle self, py::handle X, py::handle Y) {
    if (!flag("debug_transform_return")) return;
    py::handle format = builtin("format");
    vexlo::print(join({py::type::handle_of(self).attr("__name__"), py::str(".transform("), format(X, ""),
                       py::str(")->"), format(Y, "")}));
}

py::object fit_count_only(const FitSteps& s, py::handle self, py::handle X) {
    return fit_steps(s, self, X, [] {});
}

}  // namespace exportable
