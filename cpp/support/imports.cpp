/*
 * Fetches names from Python modules as `from module import name` does, raising the same
 * ImportError text when a name is missing; also copies such names onto a module and splits a
 * module's version string into fields.
 */
#include "vexlo/imports.hpp"

namespace vexlo {

py::object from_import(const char* module, const char* name) {
    py::object mod = py::module_::import(module);
    PyObject* found = PyObject_GetAttrString(mod.ptr(), name);
    if (found) return py::reinterpret_steal<py::object>(found);
    // Only a missing attribute becomes ImportError; any other failure propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object path = py::getattr(mod, "__file__", py::none());
    const std::string where = path.is_none() ? "unknown location" : str(path);
    py::str msg("cannot import name '" + std::string(name) + "' from '" + module + "' (" + where + ")");
    py::str module_name(module);
    PyErr_SetImportError(msg.ptr(), module_name.ptr(), path.ptr());
    throw py::error_already_set();
}

void from_import(py::module_& into, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) into.attr(name) = from_import(module, name);
}

py::list version_fields(py::handle module) {
    // The fields stay strings, so "1.6.1" gives ['1', '6', '1'].
    return py::str(module.attr("__version__")).attr("split")(".");
}

}  // namespace vexlo
