// Distinct values of a column: numpy's, with the diagnostic the column
// predicates print when numpy cannot sort them, and a count of texts by hash.
#pragma once

#include "vexlo/core.hpp"
#include "vexlo/arrays.hpp"
#include "vexlo/threads.hpp"

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexlo {

// numpy.unique(values).  On an error of the `Exception` family it prints four
// lines (the error, the type of `values`, `values` itself and, for a pandas
// object, whether it holds nulls) and raises the original error again.
py::object unique_or_report(py::handle values);

// Texts (exact str objects) told apart as the interpreter's str equality does.
// A text's hash is taken from its code points (text_hash), not the
// interpreter's own, which may not be computed yet and cannot be from a thread
// that does not hold the GIL.  The index borrows the objects: the caller keeps
// them alive and lets no Python code run while it is in use (no str method
// runs any), so threads may read them while the caller holds the GIL.
// Its two top bits are clear: walk_texts marks the other cells with them.
constexpr std::uint64_t kMissingHash = std::uint64_t{1} << 63, kOtherHash = std::uint64_t{1} << 62;
std::uint64_t text_hash(PyObject* text);

class TextIndex {
public:
    // `by_address`: also find the index's own objects by address
    // (find_object), for an index that many lookups will read.
    explicit TextIndex(bool by_address = false);
    // The number of `text` (0, 1, ... in order of arrival), a new one when no
    // equal text came before (then `added` is set).
    std::int32_t insert(PyObject* text, std::uint64_t hash, bool& added);
    // The number of the text equal to `text`, or -1.  Safe from several threads
    // at once while nothing is inserted.
    std::int32_t find(PyObject* text, std::uint64_t hash) const;
    // Brings the slot of a hash to be met soon into the cache.
    void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }
    void prefetch_object(PyObject* object) const {
        if (!by_address_.empty()) __builtin_prefetch(&by_address_[address_slot(object)]);
    }
    // The number of `object` when it is the very object that brought its text
    // in, or -1: found by its address alone, without reading it (always -1
    // without `by_address`).
    std::int32_t find_object(PyObject* object) const {
        if (by_address_.empty()) return -1;
        for (std::size_t s = address_slot(object);; s = (s + 1) & mask_) {
            const AddressSlot& slot = by_address_[s];
            if (slot.text == object) return slot.number;
            if (!slot.text) return -1;
        }
    }
    std::size_t size() const { return texts_.size(); }
    // Room for `texts` texts in all without growing.
    void reserve(std::size_t texts);
    // The first object of each number.
    const std::vector<PyObject*>& texts() const { return texts_; }
    // The numbers in the order of their texts (code point by code point, as
    // the interpreter sorts str).
    std::vector<std::int32_t> sorted() const;

private:
    struct Slot {
        std::uint64_t hash;
        PyObject* text;
        std::int32_t number;
    };
    std::size_t address_slot(PyObject* object) const {
        auto x = reinterpret_cast<std::uintptr_t>(object) >> 4;
        x *= 0x9e3779b97f4a7c15ULL;
        return (x ^ (x >> 29)) & mask_;
    }
    void place_address(PyObject* text, std::int32_t number);
    void grow();
    void rehash(std::size_t size);
    struct AddressSlot {
        PyObject* text;
        std::int32_t number;
    };
    std::vector<Slot> slots_;
    std::vector<AddressSlot> by_address_;
    std::vector<PyObject*> texts_;
    std::size_t mask_ = 0;
};

// The float types whose hash and equality are C code: float itself and numpy's
// float64 (a static type, so no class written in Python can pass for it).  A
// float subclass written in Python may carry its own __hash__ and __eq__.
inline bool is_c_float(PyObject* cell) {
    if (PyFloat_CheckExact(cell)) return true;
    PyTypeObject* t = Py_TYPE(cell);
    return PyFloat_Check(cell) && !(t->tp_flags & Py_TPFLAGS_HEAPTYPE) && std::strcmp(t->tp_name, "numpy.float64") == 0;
}

// A cell read as a missing value on the text roads: None or a float NaN of a
// C float type (the cells pandas itself writes for a missing text).  Neither
// reading it nor hashing or comparing it later runs Python code.
inline bool is_missing_cell(PyObject* cell) {
    return cell == Py_None || (is_c_float(cell) && PyFloat_AS_DOUBLE(cell) != PyFloat_AS_DOUBLE(cell));
}

// Walks rows [begin, end) of a text column, calling visit(i, cell, hash) for
// each text (with its text_hash) and each missing cell (with kMissingHash),
// and stops at the first cell of any other kind, whose row it returns (`end`
// when there is none).  A column's cells lie all over memory: each cell is
// fetched some rows ahead, and its slot in `index` a few rows ahead, so that
// the waits for memory overlap.  `visit` must run no Python code.
template <class F>
py::ssize_t walk_texts(const Strided<PyObject* const>& cells, py::ssize_t begin, py::ssize_t end,
                       const TextIndex& index, F&& visit) {
    constexpr py::ssize_t kAhead = 16;
    std::uint64_t ahead[kAhead];
    // The last texts met, by address: a few-valued column repeats the very
    // same objects, whose hashes are then not taken again.
    struct Recent {
        PyObject* cell = nullptr;
        std::uint64_t hash = 0;
    };
    Recent recent[256];
    auto classify = [&](py::ssize_t j) -> std::uint64_t {
        PyObject* cell = cells[j];
        Recent& r = recent[(reinterpret_cast<std::uintptr_t>(cell) >> 4) & 255];
        if (r.cell == cell && cell) return r.hash;
        if (cell && PyUnicode_CheckExact(cell)) {
            const std::uint64_t h = text_hash(cell);
            index.prefetch(h);
            r = {cell, h};
            return h;
        }
        return cell && is_missing_cell(cell) ? kMissingHash : kOtherHash;
    };
    for (py::ssize_t j = begin; j < end && j < begin + kAhead; ++j) ahead[(j - begin) % kAhead] = classify(j);
    for (py::ssize_t i = begin; i < end; ++i) {
        if (i + 2 * kAhead < end) __builtin_prefetch(cells[i + 2 * kAhead]);
        const std::uint64_t h = ahead[(i - begin) % kAhead];
        if (i + kAhead < end) ahead[(i - begin) % kAhead] = classify(i + kAhead);
        if (h == kOtherHash) return i;
        visit(i, cells[i], h);
    }
    return end;
}

// The number in `index` of every row of a text column (-1 for a text it
// lacks, kMissingNumber for a missing cell), found over threads while the
// caller holds the GIL, so that nothing rewrites the cells: found(i, number)
// for rows up to the first cell of another kind, whose row is returned
// (cells.size when there is none).  `found` runs on any of the threads, once
// per row, and must touch no Python object.
constexpr std::int32_t kMissingNumber = -2;
template <class F>
py::ssize_t find_text_rows(const Strided<PyObject* const>& cells, const TextIndex& index, F&& found) {
    const auto rows = static_cast<std::size_t>(cells.size);
    const unsigned chunks = thread_count(rows);
    std::vector<py::ssize_t> stop(chunks, cells.size);
    run_chunks(chunks, chunks, [&](unsigned c) {
        const auto begin = static_cast<py::ssize_t>(chunk_begin(rows, chunks, c));
        const auto end = static_cast<py::ssize_t>(chunk_end(rows, chunks, c));
        constexpr py::ssize_t kAhead = 16;
        for (py::ssize_t i = begin; i < end; ++i) {
            if (i + kAhead < end) index.prefetch_object(cells[i + kAhead]);
            PyObject* cell = cells[i];
            // Most cells are the very objects the index holds: found without being read.
            std::int32_t number = index.find_object(cell);
            if (number < 0) {
                if (cell && PyUnicode_CheckExact(cell)) {
                    number = index.find(cell, text_hash(cell));
                } else if (cell && is_missing_cell(cell)) {
                    number = kMissingNumber;
                } else {
                    stop[c] = i;
                    return;
                }
            }
            found(i, number);
        }
    });
    return *std::min_element(stop.begin(), stop.end());
}

// Sorts a[0, n) by key(element), an unsigned integer, 11 bits at a time from
// the lowest (a digit all keys share is passed over), through `spare`, room
// for n elements; equal keys keep their order.  Returns whichever of the two
// holds the sorted elements.
template <class T, class Key>
T* radix_sort(T* a, T* spare, std::size_t n, Key&& key) {
    using K = std::decay_t<decltype(key(*a))>;
    constexpr unsigned kDigit = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
    std::vector<std::size_t> start(kBuckets + 1);
    for (unsigned shift = 0; shift < 8 * sizeof(K); shift += kDigit) {
        std::fill(start.begin(), start.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++start[((key(a[i]) >> shift) & (kBuckets - 1)) + 1];
        if (std::find(start.begin() + 1, start.end(), n) != start.end()) continue;
        for (std::size_t d = 1; d <= kBuckets; ++d) start[d] += start[d - 1];
        for (std::size_t i = 0; i < n; ++i) spare[start[(key(a[i]) >> shift) & (kBuckets - 1)]++] = a[i];
        std::swap(a, spare);
    }
    return a;
}

// find_text_rows writing the numbers to numbers[i].
py::ssize_t find_texts(const Strided<PyObject* const>& cells, const TextIndex& index, std::int32_t* numbers);

// The texts of a text column numbered in order of first appearance, as a walk
// inserting every row into an index numbers them, but over threads: each
// thread numbers the distinct objects of its stretch of rows by address, and
// only those objects are then read, hashed and put in the index in row
// order.  A stretch with too many distinct objects for that to pay (texts
// made one by one) sends the whole column on the walk instead.
struct TextNumbers {
    py::ssize_t rows = 0;                // rows read: those before the first cell of another kind
    std::vector<py::ssize_t> first_row;  // of each number
    std::vector<std::int64_t> count;     // rows of each number
    py::ssize_t first_missing = -1;      // the first missing cell's row, -1 without one
    // With numbers written and every row read by stretches: the rows of each
    // number in each stretch c of rows [chunk_begin(rows, stretches, c), ...).
    std::vector<std::vector<std::int64_t>> stretch_count;
};
// Writes each row's number to numbers[i] (-1 for a missing cell; nothing when
// `numbers` is null) and inserts the texts in `index`.  The caller holds the
// GIL.
TextNumbers number_texts(const Strided<PyObject* const>& cells, TextIndex& index, std::int32_t* numbers);

// Distinct values of a text column: a plain 1-D object ndarray whose cells are
// all texts or missing as pandas' null test reads them (is_null: None, NaN,
// NaT, pd.NA, ...).  Texts are told apart by str equality and the missing
// cells count as one value together, as a label map gives them one label.
// The text road reads the None and NaN cells; the first cell of another kind
// sends the rest of the column to the null test, row by row.  nullopt for any
// other column.
struct TextCount {
    std::size_t distinct = 0;
    bool texts = false;    // one text at least
    bool missing = false;  // one missing cell at least
};
std::optional<TextCount> count_texts(py::handle values);

}  // namespace vexlo
