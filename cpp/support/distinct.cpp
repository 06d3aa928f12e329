#include "vexlo/distinct.hpp"

namespace vexlo {

py::object unique_or_report(py::handle values) {
    static py::handle unique = import_attr("numpy", "unique");
    try {
        return unique(values);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        vexlo::print(py::str("exception ") + py::str(e.value()));
        vexlo::print(py::type::handle_of(values));
        vexlo::print(values);
        try {
            vexlo::print(values.attr("isnull")().attr("any")());
        } catch (py::error_already_set& inner) {
            // A numpy array has no isnull: the sorting error is the one to report.
            if (!is_ordinary(inner)) throw;
        }
        throw;
    }
}

}  // namespace vexlo
