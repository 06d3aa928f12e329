#include "vexlo/dates.hpp"

namespace vexlo {

py::object to_datetime_quietly(py::handle to_datetime, py::handle column) {
    py::object guard = import_attr("warnings", "catch_warnings")();
    guard.attr("__enter__")();
    struct Leave {
        py::object& guard;
        ~Leave() {
            // Keep the error being raised (if any) across the exit call.
            PyObject *type, *value, *trace;
            PyErr_Fetch(&type, &value, &trace);
            PyObject* r = PyObject_CallMethod(guard.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
            Py_XDECREF(r);
            if (!r) PyErr_Clear();
            PyErr_Restore(type, value, trace);
        }
    } leave{guard};
    import_attr("warnings", "filterwarnings")("ignore", py::arg("message") = "Could not infer format",
                                              py::arg("category") = builtin("UserWarning"));
    return to_datetime(column);
}

}  // namespace vexlo
