#include "vexlo/datecolumn.hpp"

namespace vexlo::datecolumn {

// The fast road: true, with the counts in `out` (kNaT for a missing cell), when
// every cell is missing or an ISO text of the first text's layout, and one text
// at least is there.  No Python code runs while the cells are read.
bool read_iso_column(const py::array& column, std::vector<std::int64_t>& out, MissingCells* missing) {
    if (column.ndim() != 1 || vexlo::dtype_kind(column) != 'O') return false;
    const ObjectCells cells = read1d<PyObject*>(column);
    out.resize(static_cast<size_t>(cells.size));
    Layout layout;
    MissingCells seen;
    bool texts = false;
    for (py::ssize_t i = 0; i < cells.size; ++i) {
        PyObject* cell = cells[i];
        if (!cell) return false;
        if (is_missing_cell(cell, seen)) {
            out[static_cast<size_t>(i)] = kNaT;
            continue;
        }
        py::ssize_t n;
        const char* s = ascii_text(cell, n);
        if (!s) return false;
        if (!texts && !layout_of(s, n, layout)) return false;
        texts = true;
        if (!parse_text(s, n, layout, out[static_cast<size_t>(i)])) return false;
    }
    if (missing) *missing = seen;
    return texts || cells.size == 0;
}

// True when `column` is an object array whose cells take the fast road; a
// column pandas would read the same way without this answer reaching it.
bool is_iso_column(py::handle column) {
    if (!py::isinstance<py::array>(column)) return false;
    std::vector<std::int64_t> scratch;
    return read_iso_column(py::reinterpret_borrow<py::array>(column), scratch);
}

// pandas' own `to_datetime`, as it was when the first date module loaded: the
// fast road stands in for it and for nothing else.
py::handle pandas_to_datetime() {
    static py::handle original = vexlo::import_attr("pandas", "to_datetime");
    return original;
}

// pandas 2 keeps the unit of a datetime64 array it is given (seconds for
// datetime64[s]); dates are counted in nanoseconds whatever the input's unit.
py::object in_nanoseconds(py::object parsed) {
    static py::handle DatetimeIndex = vexlo::import_attr("pandas", "DatetimeIndex");
    if (!py::isinstance(parsed, DatetimeIndex) || vexlo::str(parsed.attr("unit")) == "ns") return parsed;
    return parsed.attr("as_unit")("ns");
}

bool is_plain_index(py::handle parsed) {
    static py::handle DatetimeIndex = vexlo::import_attr("pandas", "DatetimeIndex");
    if (Py_TYPE(parsed.ptr()) != reinterpret_cast<PyTypeObject*>(DatetimeIndex.ptr())) return false;
    return vexlo::str(parsed.attr("dtype")) == "datetime64[ns]";
}

// Reads `column` with `to_datetime` (the caller's current binding of pandas'
// function): the fast road when that is pandas' own function and the texts
// allow it, else one call of it.  Its errors propagate unchanged.
DateColumn read_column(py::handle to_datetime, py::handle column) {
    static py::handle ndarray = vexlo::import_attr("numpy", "ndarray");
    DateColumn out;
    MissingCells missing;
    if (to_datetime.is(pandas_to_datetime()) && py::type::handle_of(column).is(ndarray) &&
        read_iso_column(py::reinterpret_borrow<py::array>(column), out.ns, &missing)) {
        out.plain = true;
        out.has_missing = missing.any();
        return out;
    }
    out.ns.clear();
    out.parsed = in_nanoseconds(to_datetime(column));
    if (!is_plain_index(out.parsed)) return out;
    py::array counts = py::array::ensure(out.parsed.attr("asi8"));
    if (!counts || vexlo::dtype_kind(counts) != 'i' || counts.itemsize() != 8 || counts.ndim() != 1) {
        return out;
    }
    const auto view = read1d<std::int64_t>(counts);
    out.ns.resize(static_cast<size_t>(view.size));
    for (py::ssize_t i = 0; i < view.size; ++i) {
        out.ns[static_cast<size_t>(i)] = view[i];
        out.has_missing = out.has_missing || view[i] == kNaT;
    }
    out.plain = true;
    return out;
}

}  // namespace vexlo::datecolumn
