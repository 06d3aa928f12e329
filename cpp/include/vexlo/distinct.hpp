// Distinct values of a column: numpy's, with the diagnostic the column
// predicates print when numpy cannot sort them, and a count of texts by hash.
#pragma once

#include "vexlo/core.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vexlo {

// numpy.unique(values).  On an error of the `Exception` family it prints four
// lines (the error, the type of `values`, `values` itself and, for a pandas
// object, whether it holds nulls) and raises the original error again.
py::object unique_or_report(py::handle values);

// Texts (exact str objects) told apart as the interpreter's str equality does,
// each found through its own cached hash.  The index borrows the objects: the
// caller keeps them alive and lets no Python code run while it is in use (no
// str method runs any).
class TextIndex {
public:
    TextIndex();
    // The number of `text` (0, 1, ... in order of arrival), a new one when no
    // equal text came before (then `added` is set).
    std::int32_t insert(PyObject* text, bool& added);
    // The number of the text equal to `text`, or -1.
    std::int32_t find(PyObject* text) const;
    std::size_t size() const { return texts_.size(); }
    // The first object of each number.
    const std::vector<PyObject*>& texts() const { return texts_; }
    // The numbers in the order of their texts (code point by code point, as
    // the interpreter sorts str).
    std::vector<std::int32_t> sorted() const;

private:
    struct Slot {
        Py_hash_t hash;
        std::int32_t number;
    };
    void grow();
    std::vector<Slot> slots_;
    std::vector<PyObject*> texts_;
    std::size_t mask_ = 0;
};

// Numbers already found for cells, by the cells' addresses: a column mostly
// repeats the very same objects, and an address is found without reading the
// object it points to.  Borrowed as TextIndex is.  A column of distinct
// objects gains nothing from addresses: past a trial stretch the cache stops
// learning unless it pays.
class CellCache {
public:
    CellCache();
    // The number learnt for `cell`, or -1.
    std::int32_t find(PyObject* cell) {
        if (retired_) return -1;
        for (std::size_t s = slot_of(cell);; s = (s + 1) & mask_) {
            const Slot& slot = slots_[s];
            if (slot.cell == cell) {
                ++hits_;
                return slot.number;
            }
            if (!slot.cell) return -1;
        }
    }
    void add(PyObject* cell, std::int32_t number);

private:
    struct Slot {
        PyObject* cell;
        std::int32_t number;
    };
    std::size_t slot_of(PyObject* cell) const {
        auto x = reinterpret_cast<std::uintptr_t>(cell) >> 4;
        x *= 0x9e3779b97f4a7c15ULL;
        return (x ^ (x >> 29)) & mask_;
    }
    void place(PyObject* cell, std::int32_t number);
    std::vector<Slot> slots_;
    std::size_t mask_ = 0, held_ = 0, hits_ = 0;
    bool retired_ = false;
};

// A cell read as a missing value on the text roads: None or a float NaN (the
// cells pandas itself writes for a missing text).  Runs no Python code.
inline bool is_missing_cell(PyObject* cell) {
    return cell == Py_None || (PyFloat_Check(cell) && PyFloat_AS_DOUBLE(cell) != PyFloat_AS_DOUBLE(cell));
}

// Distinct values of a text column: a plain 1-D object ndarray whose cells are
// all texts or missing (is_missing_cell).  Texts are told apart by str
// equality and the missing cells count as one value together.  Counting stops
// at `enough` distinct values, while every cell is still looked at (one of
// another type makes the column no text column).  nullopt for any other
// column.
struct TextCount {
    std::size_t distinct = 0;
    bool texts = false;    // one text at least
    bool missing = false;  // one missing cell at least
};
std::optional<TextCount> count_texts(py::handle values, std::size_t enough);

}  // namespace vexlo
