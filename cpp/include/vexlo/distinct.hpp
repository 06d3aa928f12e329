// Distinct values of a column with the diagnostic the column predicates print
// when numpy cannot sort them.
#pragma once

#include "vexlo/core.hpp"

namespace vexlo {

// numpy.unique(values).  On an error of the `Exception` family it prints four
// lines (the error, the type of `values`, `values` itself and, for a pandas
// object, whether it holds nulls) and raises the original error again.
py::object unique_or_report(py::handle values);

}  // namespace vexlo
