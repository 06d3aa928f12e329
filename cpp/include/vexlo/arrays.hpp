// Typed, copy-free views over numpy arrays of any dtype and stride.
#pragma once

#include "vexlo/core.hpp"
#include "vexlo/safety.hpp"

#include <complex>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace vexlo {

// `numpy.asarray(obj)` (no copy when obj already is an array).
py::array as_array(py::handle obj);

// The dtype's kind letter ('O', 'U', 'S', 'f', 'i', 'u', 'b', 'c', 'M', 'm', 'V').
char dtype_kind(const py::array& a);

// Exactly a numpy ndarray: not a subclass (a masked array, say, yields other
// cells than its buffer holds), not a pandas object.
bool is_ndarray(py::handle obj);
// A plain array: an ndarray of `ndim` dimensions whose memory can be read as
// C values, aligned and in the machine's byte order ("plain" means this and
// nothing else).  Anything else takes a kernel's general road.
bool is_plain(py::handle obj, int ndim);
// is_plain(obj, 1), the form most kernels need.
bool is_plain_1d(py::handle obj);

// Indexing by columns, as `X[:, c]` and `frame.iloc[:, c]` write it: `c` may be
// a position, a list of positions, a mask or a slice.
// `slice(None)`, every row.
py::object all_rows();
// The key `(slice(None), c)`.
py::tuple column_key(py::handle c);
// `X[:, c]`.
py::object column_of(py::handle X, py::handle c);
// `frame.iloc[:, c]`.
py::object iloc_column(py::handle frame, py::handle c);

// One-dimensional strided view: element i lives at base + i * stride.  A view
// over a caller's array is read-only, Strided<const T> (Strided<PyObject* const>
// for object cells), so a kernel cannot write into it by accident; a writable
// Strided<T> is for arrays the kernel made itself, and reads as a read-only one
// wherever one is asked for.
template <class T>
struct Strided {
    char* base = nullptr;
    py::ssize_t size = 0;
    py::ssize_t stride = 0;

    Strided() = default;
    Strided(char* base_, py::ssize_t size_, py::ssize_t stride_) : base(base_), size(size_), stride(stride_) {}
    template <class U>
        requires(std::is_same_v<const U, T> && !std::is_same_v<U, T>)
    Strided(const Strided<U>& writable) : base(writable.base), size(writable.size), stride(writable.stride) {}

    T& operator[](py::ssize_t i) const { return *reinterpret_cast<T*>(base + i * stride); }
};

// Two-dimensional strided view (row, column); read-only as Strided2D<const T>.
template <class T>
struct Strided2D {
    char* base = nullptr;
    py::ssize_t rows = 0, cols = 0;
    py::ssize_t row_stride = 0, col_stride = 0;

    T& operator()(py::ssize_t r, py::ssize_t c) const {
        return *reinterpret_cast<T*>(base + r * row_stride + c * col_stride);
    }
    Strided<T> column(py::ssize_t c) const { return {base + c * col_stride, rows, row_stride}; }
    Strided<T> row(py::ssize_t r) const { return {base + r * row_stride, cols, col_stride}; }
};

// View of a 1-D array (raises TypeError for another rank).  view1d<const T>
// (or read1d<T>) for an input array, view1d<T> for an array of one's own.
template <class T>
Strided<T> view1d(const py::array& a) {
    if (a.ndim() != 1) raise(PyExc_TypeError, "expected a one-dimensional array");
    return {static_cast<char*>(const_cast<void*>(a.data())), a.shape(0), a.strides(0)};
}

// View of a 2-D array (raises TypeError for another rank).
template <class T>
Strided2D<T> view2d(const py::array& a) {
    if (a.ndim() != 2) raise(PyExc_TypeError, "expected a two-dimensional array");
    return {static_cast<char*>(const_cast<void*>(a.data())), a.shape(0), a.shape(1), a.strides(0),
            a.strides(1)};
}

// Read-only views over a caller's array.
template <class T>
Strided<const T> read1d(const py::array& a) {
    return view1d<const T>(a);
}
template <class T>
Strided2D<const T> read2d(const py::array& a) {
    return view2d<const T>(a);
}

// Object cells of an input array: PyObject* (borrowed references owned by the
// array), which the view cannot replace.
using ObjectCells = Strided<PyObject* const>;
// Object cells of an array the kernel fills (it owns the references it stores).
using ObjectSlots = Strided<PyObject*>;

static_assert(!std::is_assignable_v<decltype(std::declval<ObjectCells>()[0]), PyObject*>,
              "a read-only view refuses writes");
static_assert(!std::is_assignable_v<decltype(std::declval<Strided<const double>>()[0]), double>,
              "a read-only view refuses writes");

// Calls f(Strided<const T>) with T the C type of a numeric/bool 1-D array's
// dtype (a read-only view).  Returns false (and does not call f) for other
// dtypes, and for any array but a plain 1-D ndarray (another byte order,
// unaligned memory, a subclass): those take a general road.
template <class F>
bool visit_numeric(const py::array& a, F&& f) {
    if (!is_plain_1d(a)) return false;
    const char kind = dtype_kind(a);
    const auto size = a.itemsize();
    switch (kind) {
        case 'b': f(read1d<bool>(a)); return true;
        case 'f':
            if (size == 8) { f(read1d<double>(a)); return true; }
            if (size == 4) { f(read1d<float>(a)); return true; }
            return false;
        case 'i':
            if (size == 8) { f(read1d<std::int64_t>(a)); return true; }
            if (size == 4) { f(read1d<std::int32_t>(a)); return true; }
            if (size == 2) { f(read1d<std::int16_t>(a)); return true; }
            if (size == 1) { f(read1d<std::int8_t>(a)); return true; }
            return false;
        case 'u':
            if (size == 8) { f(read1d<std::uint64_t>(a)); return true; }
            if (size == 4) { f(read1d<std::uint32_t>(a)); return true; }
            if (size == 2) { f(read1d<std::uint16_t>(a)); return true; }
            if (size == 1) { f(read1d<std::uint8_t>(a)); return true; }
            return false;
        default: return false;
    }
}

}  // namespace vexlo
