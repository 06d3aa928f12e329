// String compression: whitespace removal, or the MD5 digest as a 128-bit integer.
#include "kit.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace arraykit::kit {

// ---------------------------------------------------------------- MD5 (RFC 1321)

namespace {

struct Md5 {
    std::uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;

    static std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

    void block(const unsigned char* p) {
        static const std::uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        std::uint32_t m[16];
        for (int i = 0; i < 16; ++i)
            m[i] = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 | std::uint32_t(p[4 * i + 2]) << 16 |
                   std::uint32_t(p[4 * i + 3]) << 24;
        std::uint32_t A = a, B = b, C = c, D = d;
        for (int i = 0; i < 64; ++i) {
            std::uint32_t F;
            int g;
            if (i < 16) {
                F = (B & C) | (~B & D);
                g = i;
            } else if (i < 32) {
                F = (D & B) | (~D & C);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                F = B ^ C ^ D;
                g = (3 * i + 5) % 16;
            } else {
                F = C ^ (B | ~D);
                g = (7 * i) % 16;
            }
            const std::uint32_t next = B + rotl(A + F + K[i] + m[g], S[i]);
            A = D;
            D = C;
            C = B;
            B = next;
        }
        a += A;
        b += B;
        c += C;
        d += D;
    }
};

}  // namespace

void md5_digest(const unsigned char* data, size_t size, unsigned char out[16]) {
    Md5 h;
    size_t full = size / 64;
    for (size_t i = 0; i < full; ++i) h.block(data + 64 * i);
    unsigned char tail[128] = {};
    const size_t rest = size - 64 * full;
    std::memcpy(tail, data + 64 * full, rest);
    tail[rest] = 0x80;
    const size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    h.block(tail);
    if (tail_len == 128) h.block(tail + 64);
    const std::uint32_t words[4] = {h.a, h.b, h.c, h.d};
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i) out[4 * w + i] = static_cast<unsigned char>(words[w] >> (8 * i));
}

py::object integer_from_digest(const unsigned char digest[16]) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* v = PyLong_FromUnsignedNativeBytes(digest, 16, Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
#else
    PyObject* v = _PyLong_FromByteArray(digest, 16, /*little_endian=*/0, /*is_signed=*/0);
#endif
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object md5_integer(const char* data, size_t size) {
    unsigned char digest[16];
    md5_digest(reinterpret_cast<const unsigned char*>(data), size, digest);
    return integer_from_digest(digest);
}

py::object without_whitespace(PyObject* text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    std::vector<Py_UCS4> kept;
    kept.reserve(static_cast<size_t>(n));
    Py_UCS4 widest = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISSPACE(ch)) continue;
        kept.push_back(ch);
        widest = std::max(widest, ch);
    }
    PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(kept.size()), widest);
    if (!out) throw py::error_already_set();
    const int out_kind = PyUnicode_KIND(out);
    void* out_data = PyUnicode_DATA(out);
    for (size_t i = 0; i < kept.size(); ++i) PyUnicode_WRITE(out_kind, out_data, static_cast<Py_ssize_t>(i), kept[i]);
    return py::reinterpret_steal<py::object>(out);
}

}  // namespace arraykit::kit

namespace arraykit::fn {

using namespace vexlo;

namespace {

bool string_mode(py::handle compress_type) { return equal(compress_type, py::str("string")); }

py::object compress_text(py::handle s, bool whitespace_mode) {
    if (whitespace_mode) {
        if (PyUnicode_CheckExact(s.ptr())) return kit::without_whitespace(s.ptr());
        return py::str("").attr("join")(s.attr("split")());
    }
    if (PyUnicode_CheckExact(s.ptr())) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
        if (!utf8) throw py::error_already_set();
        return kit::md5_integer(utf8, static_cast<size_t>(size));
    }
    object digest = global("hashlib").attr("md5")(s.attr("encode")("utf-8")).attr("hexdigest")();
    return import("builtins").attr("int")(digest, 16);
}

// Texts listed as missing, when the list holds only values of the exact built-in kinds (so that a
// text is listed exactly when an equal text is in it).
std::optional<py::set> exact_kind_missing_texts(py::handle misslist) {
    if (!PyList_CheckExact(misslist.ptr()) && !PyTuple_CheckExact(misslist.ptr())) return std::nullopt;
    py::set texts;
    for (auto v : misslist) {
        PyObject* p = v.ptr();
        if (PyUnicode_CheckExact(p)) texts.add(v);
        else if (!(PyFloat_CheckExact(p) || PyLong_CheckExact(p) || PyBool_Check(p) || p == Py_None))
            return std::nullopt;
    }
    return texts;
}

// The null test of a cell read along the first axis: pandas' answer taken for
// its truth, so the row of a 2-D array is refused as an ambiguous truth value
// (ValueError) as `if pd.isnull(row)` refuses it.
bool null_cell(py::handle cell) {
    static py::handle ndarray = import_attr("numpy", "ndarray");
    if (!py::isinstance(cell, ndarray)) return kit::cell_is_null(cell.ptr());
    return truth(import_attr("pandas", "isnull")(cell));
}

bool listed(py::handle misslist, const std::optional<py::set>& missing_texts, PyObject* text) {
    if (missing_texts && PyUnicode_CheckExact(text)) return PySet_Contains(missing_texts->ptr(), text) == 1;
    return contains(misslist, text);
}

// Whether every cell has the text form numpy's conversion gives it here (else
// the column takes that conversion).  Cells of one type come in runs, so a
// type already found to qualify is not asked again.
bool has_text_forms(ObjectSlots cells) {
    PyTypeObject* last = nullptr;
    for (py::ssize_t i = 0; i < cells.size; ++i) {
        PyObject* c = cells[i];
        if (Py_TYPE(c) == last) continue;
        py::object hold = py::reinterpret_borrow<py::object>(c);  // its text form may run Python code
        py::object text;
        py::ssize_t width = 0;
        if (!kit::text_form(c, text, width)) return false;
        if (PyUnicode_CheckExact(c) || PyBytes_CheckExact(c) || PyLong_CheckExact(c) || PyFloat_CheckExact(c) ||
            PyBool_Check(c) || c == Py_None || PyComplex_CheckExact(c))
            last = Py_TYPE(c);
    }
    return true;
}

// What one cell becomes, by the text of the cell: in the whitespace mode its
// replacement (None to leave the cell as it is), in the hash mode its value.
// Each distinct text is settled once.
struct OutcomeByText {
    py::handle misslist;
    const std::optional<py::set>& missing_texts;
    bool whitespace_mode;
    bool any_wide = false;
    py::dict memo = {};
    py::object two_to_64 = py::int_(1).attr("__lshift__")(64);
    py::handle nan_value = import_attr("numpy", "nan");

    // New reference.  `cell` is held by the caller.
    PyObject* of_cell(PyObject* cell) {
        if (kit::cell_is_null(cell)) {
            py::object kept = whitespace_mode ? py::none() : py::reinterpret_borrow<py::object>(nan_value);
            return kept.release().ptr();
        }
        py::object text;
        py::ssize_t width = 0;
        if (!kit::text_form(cell, text, width)) text = py::str(cell);  // changed by Python code meanwhile
        PyObject* hit = PyDict_GetItemWithError(memo.ptr(), text.ptr());
        if (hit) return py::reinterpret_borrow<py::object>(hit).release().ptr();
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object value = of_text(text.ptr());
        if (PyDict_SetItem(memo.ptr(), text.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return value.release().ptr();
    }

private:
    py::object of_text(PyObject* t) {
        if (whitespace_mode) {
            if (listed(misslist, missing_texts, t) || kit::is_alnum(t)) return py::none();
            return compress_text(t, true);
        }
        if (listed(misslist, missing_texts, t)) return py::reinterpret_borrow<py::object>(nan_value);
        py::object digest = compress_text(t, false);
        any_wide = any_wide || truth(compare(digest, two_to_64, Py_GE));
        return digest;
    }
};

// The outcome of each cell object met, by its address.  The memo holds every
// cell it keys (so an address cannot come back as another object) and its
// outcome; cells are immutable values (texts, numbers, None), whose outcome
// cannot change.  A column of mostly distinct objects stops adding to it.
class OutcomeByAddress {
public:
    ~OutcomeByAddress() {
        for (const Slot& s : slots_) {
            Py_XDECREF(s.cell);
            Py_XDECREF(s.outcome);
        }
    }
    // Borrowed outcome, or null.
    PyObject* find(PyObject* cell) const {
        for (size_t i = slot(cell);; i = (i + 1) & mask()) {
            if (slots_[i].cell == cell) return slots_[i].outcome;
            if (slots_[i].cell == nullptr) return nullptr;
        }
    }
    // Takes the reference to `outcome`; returns it borrowed.
    PyObject* remember(PyObject* cell, PyObject* outcome) {
        // At most a quarter full: a probe that runs past its first slot costs
        // a mispredicted branch, and the cells come in no order.
        if (4 * (used_ + 1) > slots_.size()) {
            if (slots_.size() >= kMaxSlots) {
                spill_.push_back(py::reinterpret_steal<py::object>(outcome));
                return outcome;
            }
            grow();
        }
        place(cell, outcome);
        Py_INCREF(cell);
        ++used_;
        return outcome;
    }

private:
    struct Slot {
        PyObject* cell = nullptr;
        PyObject* outcome = nullptr;
    };
    static constexpr size_t kMaxSlots = size_t{1} << 17;

    size_t mask() const { return mask_; }
    size_t slot(PyObject* cell) const {
        // Fibonacci hashing of the address (its low bits are alignment).
        return static_cast<size_t>((reinterpret_cast<std::uintptr_t>(cell) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void place(PyObject* cell, PyObject* outcome) {
        size_t i = slot(cell);
        while (slots_[i].cell != nullptr) i = (i + 1) & mask();
        slots_[i] = {cell, outcome};
    }
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        --shift_;
        for (const Slot& s : old)
            if (s.cell) place(s.cell, s.outcome);
    }

    std::vector<Slot> slots_ = std::vector<Slot>(size_t{1} << 10);
    size_t mask_ = (size_t{1} << 10) - 1;
    int shift_ = 64 - 10;
    size_t used_ = 0;
    std::vector<py::object> spill_;  // outcomes past the memo's size, alive until the pass ends
};

// The outcome of cell `i`, as a borrowed reference alive for the whole pass,
// with the cell it belongs to.  Python code run while a cell is settled may
// replace it in the array: the new cell is settled in turn, a few times over.
std::pair<PyObject*, PyObject*> settled(ObjectSlots cells, py::ssize_t i, OutcomeByAddress& by_address,
                                        OutcomeByText& by_text) {
    PyObject* c = nullptr;
    PyObject* outcome = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        c = cells[i];
        if (PyObject* known = by_address.find(c)) return {c, known};
        py::object hold = py::reinterpret_borrow<py::object>(c);
        outcome = by_address.remember(c, by_text.of_cell(c));
        if (cells[i] == c) break;
    }
    return {c, outcome};
}

void compress_in_place(ObjectSlots cells, OutcomeByText& by_text) {
    OutcomeByAddress by_address;
    for (py::ssize_t i = 0; i < cells.size; ++i) {
        auto [c, replacement] = settled(cells, i, by_address, by_text);
        if (replacement == Py_None || cells[i] != c) continue;
        Py_INCREF(replacement);
        cells[i] = replacement;
        Py_DECREF(c);
    }
}

void digests_into(ObjectSlots cells, OutcomeByText& by_text, ObjectSlots out) {
    OutcomeByAddress by_address;
    for (py::ssize_t i = 0; i < cells.size; ++i) {
        PyObject* value = settled(cells, i, by_address, by_text).second;
        Py_INCREF(value);
        out[i] = value;
    }
}

}  // namespace

object compress_string(object s, object compress_type) { return compress_text(s, string_mode(compress_type)); }

void def_compress_string(py::module_& m) {
    def(m, "compress_string", {arg("s"), arg("compress_type", py::str("string"))}, &compress_string);
}

object compress_str_column(object X, object misslist, object compress_type) {
    if (PyList_Check(X.ptr())) X = import_attr("numpy", "array")(X);
    const std::string kinds = "OSUV";
    const std::string kind = str(X.attr("dtype").attr("kind"));
    if (kind.size() != 1 || kinds.find(kind) == std::string::npos) return X;
    const bool whitespace_mode = string_mode(compress_type);
    const py::ssize_t rows = shape_at(X, 0);
    const std::optional<py::set> missing_texts = exact_kind_missing_texts(misslist);

    // Object columns: each distinct cell object is settled once, and found
    // again by its address; its text form is made only then, and each
    // distinct text compressed once (columns repeat their values, as objects
    // or at least as texts).
    if (kind == "O" && kit::is_plain_1d(X)) {
        // Writable: the whitespace mode compresses a writeable column in place.
        auto cells = view1d<PyObject*>(py::reinterpret_borrow<py::array>(X));
        const bool writeable = py::reinterpret_borrow<py::array>(X).writeable();
        if (has_text_forms(cells) && (writeable || !whitespace_mode)) {
            OutcomeByText by_text{misslist, missing_texts, whitespace_mode};
            if (whitespace_mode) {
                compress_in_place(cells, by_text);
                return X;
            }
            py::array out(py::dtype("O"), std::vector<py::ssize_t>{rows});
            digests_into(cells, by_text, view1d<PyObject*>(out));
            // Beyond 64 bits numpy keeps the integers as objects; otherwise let
            // numpy pick the array type of the values as they are.
            if (by_text.any_wide) return out;
            return import_attr("numpy", "array")(out.attr("tolist")());
        }
    }

    // Any other column: numpy's text conversion of the whole column.
    object texts = X.attr("astype")(import("builtins").attr("str"));
    if (whitespace_mode) {
        for (py::ssize_t i = 0; i < rows; ++i) {
            object cell = X[py::int_(i)];
            object text = texts[py::int_(i)];
            if (null_cell(cell) || contains(misslist, text) || truth(text.attr("isalnum")())) continue;
            X[py::int_(i)] = compress_text(text, true);
        }
        return X;
    }
    py::list out;
    for (py::ssize_t i = 0; i < rows; ++i) {
        object cell = X[py::int_(i)];
        object text = texts[py::int_(i)];
        if (null_cell(cell) || contains(misslist, text)) out.append(import_attr("numpy", "nan"));
        else out.append(compress_text(text, false));
    }
    return import_attr("numpy", "array")(out);
}

void def_compress_str_column(py::module_& m) {
    def(m, "compress_str_column", {arg("X"), arg("misslist"), arg("compress_type", py::str("string"))},
        &compress_str_column);
}

}  // namespace arraykit::fn
