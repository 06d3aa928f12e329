// The transformer protocol shared by every estimator of module exportable.
#include "protocol.hpp"
#include "vexlo/safety.hpp"

namespace exportable {

using namespace vexlo;

namespace {

// The keyword that input_check hands to check_array to let NaN through; it stays ensure_all_finite
// until choose_finite_keyword replaces it.
const char* g_finite_keyword = "ensure_all_finite";

// Python string concatenation of the given pieces (no UTF-8 round trip, so
// any text the objects format to is printed as it is).
py::str join(std::initializer_list<py::object> pieces) {
    py::list parts;
    for (const auto& p : pieces) parts.append(p);
    // Every piece must already be a Python str, because str.join raises on anything else, so
    // return_message wraps its literals in py::str and formats X and Y before passing them.
    return py::str("").attr("join")(parts);
}

}  // namespace

// ---------------------------------------------------------------- the module

ModuleGlobals global;

// The keyword is chosen from check_array as it is bound when this runs; rebinding check_array
// later does not change it unless this is called again.
void choose_finite_keyword() { g_finite_keyword = finite_keyword(global("check_array")); }

Signature fit_signature() { return {arg("self"), arg("X"), arg("y", py::none())}; }
Signature transform_signature() { return {arg("self"), arg("X")}; }

// A slice with three None bounds is Python's bare colon, so the tuple takes every row.
py::tuple all_rows_at(py::handle columns) {
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns);
}

// Every instance built with None holds the same list object, the one the global names when the
// constructor runs.
py::object shared_missing_list_if_none(py::object value) {
    return value.is_none() ? global("global_missing_values_reference_list") : value;
}

// For lines {"a", "b"} this gives "\n    a\n    b\n    ", so each line is indented four spaces and
// the text ends on a bare four-space indent.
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
    py::dict options;
    options["ensure_min_features"] = 1;
    options["ensure_min_samples"] = 1;
    options["dtype"] = py::none();
    options["accept_sparse"] = true;
    check_input_allowing_nan(global("check_array"), X, g_finite_keyword, options);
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
        // For shape (5, 3, 2) the product is 6, which gives "5x6"; a 1-D array of shape (7,) has
        // no further dimensions and gives "7x1".
        const py::ssize_t ndim = py::len(shape);
        for (py::ssize_t d = 1; d < ndim; ++d) product *= index_size(shape[py::int_(d)]);
        columns = py::int_(product);
    } else {
        // An object that is not an ndarray must support reshape(rows, -1) itself, and its column
        // count is read from the reshaped result.
        columns = A.attr("reshape")(rows, -1).attr("shape")[py::int_(1)];
    }
    return str(rows) + "x" + str(columns);
}

Messages::Messages(const std::string& class_name, const char* method, py::handle X, Timing timing,
                   ShapeText shape)
    : end_prefix_(class_name + ": Ending " + method + "("), timing_(timing), shape_(shape) {
    // With debug off nothing is printed and no clock is read; end checks the flags again on its
    // own.
    if (!global.flag("debug")) return;
    vexlo::print(py::str(class_name + ": Starting " + method + "(" + shape_(X) + ")"));
    if (timing_ == Timing::Timed && global.flag("debug_timings")) start_ = global("time")();
}

void Messages::end(py::handle A, const char* untimed_close) const {
    if (!global.flag("debug")) return;
    if (timing_ == Timing::Timed && global.flag("debug_timings")) {
        py::object now = global("time")();
        // A flag switched on in the middle of the call left no start time.
        py::object begun = start_ ? start_ : now;
        // The subtraction uses Python's own operator, so it works for whatever type the module's
        // time returns.
        PyObject* elapsed = PyNumber_Subtract(now.ptr(), begun.ptr());
        if (!elapsed) throw py::error_already_set();
        py::object seconds = py::reinterpret_steal<py::object>(elapsed);
        vexlo::print(py::str(end_prefix_ + shape_(A) + "), elapsed_time (s): " + str(seconds)));
        return;
    }
    vexlo::print(py::str(end_prefix_ + shape_(A) + untimed_close));
}

void return_message(py::handle self, py::handle X, py::handle Y) {
    if (!global.flag("debug_transform_return")) return;
    py::handle format = builtin("format");
    vexlo::print(join({py::type::handle_of(self).attr("__name__"), py::str(".transform("), format(X, ""),
                       py::str(")->"), format(Y, "")}));
}

py::object fit_count_only(const FitSteps& s, py::handle self, py::handle X) {
    return fit_steps(s, self, X, [] {});
}

}  // namespace exportable
