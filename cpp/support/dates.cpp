/*
 * Calls the given datetime converter on a column inside a warnings.catch_warnings block that
 * ignores UserWarnings whose message starts with "Could not infer format".
 */
#include "vexlo/dates.hpp"

namespace vexlo {

py::object to_datetime_quietly(py::handle to_datetime, py::handle column) {
    return within(import_attr("warnings", "catch_warnings")(), [&](py::handle) {
        import_attr("warnings", "filterwarnings")("ignore", py::arg("message") = "Could not infer format",
                                                  py::arg("category") = builtin("UserWarning"));
        return to_datetime(column);
    });
}

}  // namespace vexlo
