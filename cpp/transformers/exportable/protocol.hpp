// The transformer protocol shared by every estimator of module exportable:
// the dimension assertion, the input check, feature-count recording and check,
// the switch, and the optional start / end / return messages with timing.
//
// Every piece reads the module's globals at the moment it runs, so a caller who
// assigns `exportable.debug = True` (or rebinds `check_array`) is heard at once.
#pragma once

#include "vexlo/core.hpp"
#include "vexlo/estimator.hpp"
#include "vexlo/imports.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace exportable {

using vexlo::Signature;

// ---------------------------------------------------------------- the module

// The module's globals, bound first thing in its init.
extern vexlo::ModuleGlobals global;
// Decides, once the module has bound `check_array`, which keyword of it lets
// NaN through (`ensure_all_finite`, or `force_all_finite` on older releases).
void choose_finite_keyword();

// fit(self, X, y=None) and transform(self, X).
Signature fit_signature();
Signature transform_signature();

// The index (:, columns) of X[:, columns], for reading and for assigning.
py::tuple all_rows_at(py::handle columns);

// Constructor normalisers of this module: None becomes the module's shared
// global_missing_values_reference_list (as bound at call time).
py::object shared_missing_list_if_none(py::object value);

// Docstrings laid out as they are in the class body: a class docstring
// (4-space indent) and a constructor docstring (8-space indent, opened by an
// empty line unless `blank_first` is false).
std::string class_doc(std::initializer_list<const char*> lines);
std::string init_doc(std::initializer_list<const char*> lines, bool blank_first = true);

// ---------------------------------------------------------------- the pieces

// `assert X.ndim == 2`; under `python -O` not even `ndim` is read.
void dimension_assertion(py::handle X);
// check_array(X, ensure_min_features=1, ensure_min_samples=1, dtype=None,
// <finite>="allow-nan", accept_sparse=True); the result is dropped, so X stays
// the caller's object and no copy outlives the check.
void input_check(py::handle X);
using vexlo::has_n_features;
using vexlo::record_n_features;
// The switch attribute, tested for truth.
bool switched_on(py::handle self, const char* switch_attr);

// "<rows>x<product of the other dimensions>".
std::string shape_text(py::handle A);
using ShapeText = std::string (*)(py::handle);

enum class Timing { Timed, Untimed };

// The start message (printed when built) and the end message of one call.
class Messages {
public:
    Messages(const std::string& class_name, const char* method, py::handle X, Timing timing = Timing::Timed,
             ShapeText shape = shape_text);
    // The end message with the shape text of A; `untimed_close` ends the
    // untimed form (")" or ")\n").
    void end(py::handle A, const char* untimed_close = ")") const;

private:
    std::string end_prefix_;
    Timing timing_;
    ShapeText shape_;
    py::object start_;  // the clock reading, when one was taken
};

// "<class>.transform(<X>)-><Y>" when `debug_transform_return` is set.
void return_message(py::handle self, py::handle X, py::handle Y);

// ---------------------------------------------------------------- standard order

// Written with designated initialisers, e.g.
//     const FitSteps fit{.name = c.name(), .messages = false};
struct FitSteps {
    std::string name;                    // the defining class, in the messages
    bool assertion = false;              // the dimension assertion first
    const char* switch_attr = nullptr;   // tested between the messages
    bool messages = true;                // several fits print nothing at all
    ShapeText shape = shape_text;
};

// assertion?, recording, start message, switch + learn(), end message; self.
template <class Learn>
py::object fit_steps(const FitSteps& s, py::handle self, py::handle X, Learn&& learn) {
    if (s.assertion) dimension_assertion(X);
    record_n_features(self, X);
    if (!s.messages) {
        if (!s.switch_attr || switched_on(self, s.switch_attr)) learn();
        return py::reinterpret_borrow<py::object>(self);
    }
    Messages msg(s.name, "fit", X, Timing::Timed, s.shape);
    if (!s.switch_attr || switched_on(self, s.switch_attr)) learn();
    msg.end(X);
    return py::reinterpret_borrow<py::object>(self);
}

// A fit that learns only the column count (the switch is still tested).
py::object fit_count_only(const FitSteps& s, py::handle self, py::handle X);
// That fit as a method body: c.method("fit", fit_signature(), counting_fit({.name = c.name()})).
inline auto counting_fit(FitSteps s) {
    return [s](py::object self, py::object X, py::object) { return fit_count_only(s, self, X); };
}

struct TransformSteps {
    std::string name;
    bool assertion = true;
    const char* switch_attr = nullptr;   // off: Y is X itself
    Timing timing = Timing::Timed;
    const char* untimed_close = ")";
};

// assertion?, input check, feature-count check, start message, switch +
// work() giving Y, end message (shape of Y), return message; Y.
template <class Work>
py::object transform_steps(const TransformSteps& s, py::handle self, py::handle X, Work&& work) {
    if (s.assertion) dimension_assertion(X);
    input_check(X);
    vexlo::check_n_features(self, X);
    Messages msg(s.name, "transform", X, s.timing);
    py::object Y = (!s.switch_attr || switched_on(self, s.switch_attr))
                       ? py::object(work())
                       : py::reinterpret_borrow<py::object>(X);
    msg.end(Y, s.untimed_close);
    return_message(self, X, Y);
    return Y;
}

}  // namespace exportable
