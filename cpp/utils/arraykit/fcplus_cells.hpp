// Cell loops behind FCplus: the non-missing cells of a column, distinct values
// with their row counts, and the range walk of the human-statistics tests.
#pragma once

#include "arraykit.hpp"
#include "vexlo/arrays.hpp"

#include <vector>

namespace arraykit {

// `y` as a 1-D array; a 2-D array of one column gives its cells.  Any other
// shape is refused with ValueError.
py::array column_cells(py::handle y);

// The cells that type inference did not take for missing: those neither
// flagged by `missing_mask` (one entry per cell) nor members of
// `missing_values` (identity or equality, as `in` tests a list).
py::array non_missing_cells(const py::array& cells, py::handle missing_mask, py::handle missing_values);

// Distinct values of a 1-D array in order of first occurrence, with their row
// counts.  Values are those indexing the array yields; equal values (1, 1.0,
// True) are one value, and so are all NaN cells.
struct ValueCounts {
    py::list values;
    std::vector<Py_ssize_t> counts;
};
ValueCounts count_values(const py::array& cells);

// What a value may be to pass the range test (in the statistics' own unit).
struct Statistics {
    py::object mean_value, std_value, min_value, max_value, num_stds;
};

// True when every cell of `values` (1-D, or 2-D walked row by row), divided by
// `factor`, lies within `num_stds` standard deviations of the mean and within
// [min, max].  The walk stops at the first cell that does not.
bool within_statistics(const py::array& values, const Statistics& stats, py::handle factor);

}  // namespace arraykit
