// Kernels over the cells of text columns.
//
// Roads: an object column that is a plain ndarray is read cell by cell from its
// memory, each cell held by a strong reference while its text is taken (str()
// may run Python code).  Any other column is turned into text by numpy's own
// astype("str"), and that fixed-width string array is read from memory.  A cell
// whose text numpy forms in its own way (bytes, numpy scalars, sequences, ...)
// is handed to numpy alone, so every road gives numpy's text.
#include "prosemorphs.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace prosemorphs {

using namespace vexlo;

namespace {

py::object empty_text() { return py::reinterpret_steal<py::object>(PyUnicode_New(0, 0)); }

// numpy's text of an object cell that is not a str.
py::object numpy_text(py::handle cell) {
    PyObject* c = cell.ptr();
    if (PyFloat_CheckExact(c) || PyLong_CheckExact(c) || PyBool_Check(c) || c == Py_None)
        return py::str(cell);
    static py::handle empty = import_attr("numpy", "empty");
    py::array one = py::reinterpret_steal<py::array>(empty(1, "object").release());
    auto** slot = static_cast<PyObject**>(one.mutable_data());
    Py_INCREF(c);
    Py_XSETREF(*slot, c);
    return one.attr("astype")("str").attr("item")(0);
}

// A text as characters [0, length) of some kind of storage.
struct Chars {
    int kind;
    const void* data;
    Py_ssize_t length;

    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

Py_ssize_t without_trailing_nuls(const Chars& t, Py_ssize_t end) {
    while (end > 0 && t[end - 1] == 0) --end;
    return end;
}

bool is_nan_text(const Chars& t, Py_ssize_t end) {
    return end == 3 && t[0] == 'n' && t[1] == 'a' && t[2] == 'n';
}

py::object ascii_text(const std::string& bytes) {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(bytes.size()), 127);
    if (!s) throw py::error_already_set();
    std::memcpy(PyUnicode_1BYTE_DATA(s), bytes.data(), bytes.size());
    return py::reinterpret_steal<py::object>(s);
}

// The cleaned text of characters t, or a null object when `whole` (the str
// holding exactly t) already is it.
py::object clean_chars(const Chars& t, Keep keep, PyObject* whole) {
    const Py_ssize_t end = without_trailing_nuls(t, t.length);
    if (is_nan_text(t, end)) return empty_text();
    if (keep == Keep::AnyCharacter) {
        if (whole && end == t.length) return py::object();
        return py::reinterpret_steal<py::object>(
            PyUnicode_FromKindAndData(t.kind, t.data, end));  // the narrowest kind that holds it
    }
    if (whole && end == t.length && PyUnicode_IS_ASCII(whole)) return py::object();
    std::string kept;
    kept.reserve(static_cast<size_t>(end));
    for (Py_ssize_t i = 0; i < end; ++i) {
        const Py_UCS4 ch = t[i];
        if (ch < 128) kept.push_back(static_cast<char>(ch));
    }
    // Dropping characters can leave NULs at the end, which the string array drops too.
    while (!kept.empty() && kept.back() == '\0') kept.pop_back();
    return ascii_text(kept);
}

py::object clean_str(py::handle text, Keep keep) {
    PyObject* s = text.ptr();
    const Chars t{PyUnicode_KIND(s), PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s)};
    py::object cleaned = clean_chars(t, keep, PyUnicode_CheckExact(s) ? s : nullptr);
    return cleaned ? cleaned : py::reinterpret_borrow<py::object>(text);
}

}  // namespace

py::object clean_cell(py::handle cell, Keep keep) {
    if (PyUnicode_Check(cell.ptr())) return clean_str(cell, keep);
    return clean_str(numpy_text(cell), keep);
}

std::vector<py::object> clean_column(const py::array& column, Keep keep) {
    std::vector<py::object> out;
    out.reserve(static_cast<size_t>(column.size()));
    if (dtype_kind(column) == 'O' && is_plain_1d(column)) {
        const ObjectCells cells = read1d<PyObject*>(column);
        for (py::ssize_t i = 0; i < cells.size; ++i) {
            // str() of a cell may run Python code that rewrites the array.
            py::object cell = py::reinterpret_borrow<py::object>(cells[i]);
            out.push_back(clean_cell(cell, keep));
        }
        return out;
    }
    py::array strings = py::reinterpret_steal<py::array>(column.attr("astype")("str").release());
    if (!is_plain_1d(strings) || dtype_kind(strings) != 'U') {
        for (py::handle cell : strings) out.push_back(clean_cell(py::str(cell), keep));
        return out;
    }
    const Strided<const Py_UCS4> first = read1d<Py_UCS4>(strings);
    const Py_ssize_t width = strings.itemsize() / 4;
    for (py::ssize_t i = 0; i < first.size; ++i) {
        const Chars t{PyUnicode_4BYTE_KIND, &first[i], width};
        out.push_back(clean_chars(t, keep, nullptr));
    }
    return out;
}

std::vector<std::vector<py::object>> clean_table(const py::array& data, Keep keep, Py_ssize_t& longest) {
    const py::ssize_t rows = data.shape(0), cols = data.shape(1);
    std::vector<std::vector<py::object>> columns(static_cast<size_t>(cols));
    longest = 0;
    if (dtype_kind(data) == 'O' && is_plain(data, 2)) {
        for (auto& column : columns) column.reserve(static_cast<size_t>(rows));
        const Strided2D<PyObject* const> cells = read2d<PyObject*>(data);
        // Row after row, the order in which a table's cells usually lie in memory.
        for (py::ssize_t r = 0; r < rows; ++r) {
            for (py::ssize_t j = 0; j < cols; ++j) {
                py::object cell = py::reinterpret_borrow<py::object>(cells(r, j));
                py::object text = clean_cell(cell, keep);
                longest = std::max(longest, PyUnicode_GET_LENGTH(text.ptr()));
                columns[static_cast<size_t>(j)].push_back(std::move(text));
            }
        }
        return columns;
    }
    for (py::ssize_t j = 0; j < cols; ++j) {
        py::array column = py::reinterpret_steal<py::array>(column_of(data, py::int_(j)).release());
        columns[static_cast<size_t>(j)] = clean_column(column, keep);
        for (const auto& text : columns[static_cast<size_t>(j)])
            longest = std::max(longest, PyUnicode_GET_LENGTH(text.ptr()));
    }
    return columns;
}

py::array string_array(const std::vector<std::vector<py::object>>& columns, py::ssize_t rows, Py_ssize_t longest) {
    const Py_ssize_t width = std::max<Py_ssize_t>(1, longest);
    static py::handle zeros = import_attr("numpy", "zeros");
    py::array out = py::reinterpret_steal<py::array>(
        zeros(py::make_tuple(rows, static_cast<py::ssize_t>(columns.size())), "<U" + std::to_string(width))
            .release());
    const Strided2D<Py_UCS4> cells = view2d<Py_UCS4>(out);
    // Row after row, as the array lies in memory.
    for (py::ssize_t r = 0; r < rows; ++r) {
        for (size_t j = 0; j < columns.size(); ++j) {
            PyObject* s = columns[j][static_cast<size_t>(r)].ptr();
            const int kind = PyUnicode_KIND(s);
            const void* data = PyUnicode_DATA(s);
            Py_UCS4* target = &cells(r, static_cast<py::ssize_t>(j));
            const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
            if (kind == PyUnicode_1BYTE_KIND) {
                std::copy_n(static_cast<const Py_UCS1*>(data), n, target);
            } else {
                for (Py_ssize_t i = 0; i < n; ++i) target[i] = PyUnicode_READ(kind, data, i);
            }
        }
    }
    return out;
}

py::array object_array(const std::vector<std::vector<py::object>>& columns, py::ssize_t rows) {
    static py::handle empty = import_attr("numpy", "empty");
    py::array out = py::reinterpret_steal<py::array>(
        empty(py::make_tuple(rows, static_cast<py::ssize_t>(columns.size())), "object").release());
    const Strided2D<PyObject*> cells = view2d<PyObject*>(out);
    for (py::ssize_t r = 0; r < rows; ++r) {
        for (size_t j = 0; j < columns.size(); ++j) {
            PyObject* text = columns[j][static_cast<size_t>(r)].ptr();
            Py_INCREF(text);
            Py_XSETREF(cells(r, static_cast<py::ssize_t>(j)), text);
        }
    }
    return out;
}

void blank_nan_texts(py::object strings) {
    if (!is_plain_1d(strings) || dtype_kind(py::reinterpret_borrow<py::array>(strings)) != 'U') {
        strings[compare(strings, py::str("nan"), Py_EQ)] = py::str("");
        return;
    }
    py::array a = py::reinterpret_borrow<py::array>(strings);
    const Strided<Py_UCS4> first = view1d<Py_UCS4>(a);
    const Py_ssize_t width = a.itemsize() / 4;
    for (py::ssize_t i = 0; i < first.size; ++i) {
        Py_UCS4* element = &first[i];
        const Chars t{PyUnicode_4BYTE_KIND, element, width};
        if (is_nan_text(t, without_trailing_nuls(t, width)))
            std::fill(element, element + width, static_cast<Py_UCS4>(0));
    }
}

std::optional<py::array> run_lengths(const py::array& sorted) {
    if (sorted.ndim() != 1) return std::nullopt;
    const char kind = dtype_kind(sorted);
    std::vector<std::int64_t> runs;
    const py::ssize_t n = sorted.shape(0);
    auto count = [&](auto differs) {
        std::int64_t run = 0;
        for (py::ssize_t i = 0; i < n; ++i) {
            if (i > 0 && differs(i)) {
                runs.push_back(run);
                run = 0;
            }
            ++run;
        }
        if (n > 0) runs.push_back(run);
    };
    if (kind == 'U' || kind == 'S') {
        // Equal fixed-width strings of one array have equal bytes, padding included.
        const auto* base = static_cast<const char*>(sorted.data());
        const py::ssize_t stride = sorted.strides(0);
        const auto size = static_cast<size_t>(sorted.itemsize());
        count([&](py::ssize_t i) { return std::memcmp(base + i * stride, base + (i - 1) * stride, size) != 0; });
    } else if (!is_plain_1d(sorted) ||
               !visit_numeric(sorted, [&](auto cells) {
                   // NaN differs from NaN, as numpy's != says.
                   count([&](py::ssize_t i) { return cells[i] != cells[i - 1]; });
               })) {
        return std::nullopt;
    }
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(runs.size()));
    std::copy(runs.begin(), runs.end(), out.mutable_data());
    return py::array(std::move(out));
}

WordTally tally_words(const py::array& given) {
    if (given.ndim() != 1 || dtype_kind(given) != 'U') raise(PyExc_TypeError, "expected a one-dimensional string array");
    // Texts in another byte order (or unaligned) count alike: read from a plain copy.
    const py::array strings = is_plain(given, 1) ? given
                                                 : py::array(import_attr("numpy", "ascontiguousarray")(
                                                       given, py::arg("dtype") = given.dtype().attr("newbyteorder")("=")));
    WordTally tally;
    const Strided<const Py_UCS4> first = read1d<Py_UCS4>(strings);
    const Py_ssize_t width = strings.itemsize() / 4;
    for (py::ssize_t i = 0; i < first.size; ++i) {
        const Chars t{PyUnicode_4BYTE_KIND, &first[i], width};
        Py_ssize_t end = without_trailing_nuls(t, width);
        if (is_nan_text(t, end)) continue;
        Py_ssize_t begin = 0;
        while (begin < end && Py_UNICODE_ISSPACE(t[begin])) ++begin;
        while (end > begin && Py_UNICODE_ISSPACE(t[end - 1])) --end;
        long long words = 1;
        for (Py_ssize_t k = begin; k < end; ++k) words += t[k] == ' ' ? 1 : 0;
        tally.words += words;
        ++tally.cells;
    }
    return tally;
}

}  // namespace prosemorphs
