#include "vexlo/excinfo.hpp"

namespace vexlo {

Handling::Handling(const py::error_already_set& caught) {
    PyErr_GetExcInfo(&type_, &value_, &trace_);
    py::handle value = caught.value();
    // The traceback travels beside the value while an error is pending; an
    // `except` block sees it on the value itself.
    PyObject* own_trace = PyException_GetTraceback(value.ptr());
    if (own_trace == nullptr && caught.trace()) PyException_SetTraceback(value.ptr(), caught.trace().ptr());
    Py_XDECREF(own_trace);
    PyErr_SetExcInfo(caught.type().inc_ref().ptr(), value.inc_ref().ptr(),
                     caught.trace() ? caught.trace().inc_ref().ptr() : nullptr);
}

Handling::~Handling() { PyErr_SetExcInfo(type_, value_, trace_); }

void log_error(py::handle message, const py::error_already_set& caught) {
    // Looked up at each call, as `logging.error(...)` is, so that a replaced
    // `logging.error` (a test double, a wrapper) is the one that runs.
    py::object error = import("logging").attr("error");
    Handling handling(caught);
    error(message, py::arg("exc_info") = true);
}

}  // namespace vexlo
