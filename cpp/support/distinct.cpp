#include "vexlo/distinct.hpp"
#include "vexlo/arrays.hpp"

#include <algorithm>
#include <cstring>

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
            // A plain array has no isnull: the sorting error is the one to report.
            if (!is_ordinary(inner)) throw;
        }
        throw;
    }
}


TextIndex::TextIndex() {
    slots_.assign(1024, Slot{0, -1});
    mask_ = slots_.size() - 1;
}

namespace {

inline std::size_t slot_of(Py_hash_t hash) {
    auto x = static_cast<std::uint64_t>(hash);
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ULL;
    return static_cast<std::size_t>(x ^ (x >> 32));
}

inline bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

inline Py_hash_t hash_of(PyObject* text) {
    Py_hash_t h = reinterpret_cast<PyASCIIObject*>(text)->hash;  // cached once computed
    if (h != -1) return h;
    h = PyObject_Hash(text);
    if (h == -1) throw py::error_already_set();
    return h;
}

}  // namespace

std::int32_t TextIndex::insert(PyObject* text, bool& added) {
    const Py_hash_t h = hash_of(text);
    for (std::size_t s = slot_of(h) & mask_;; s = (s + 1) & mask_) {
        Slot& slot = slots_[s];
        if (slot.number < 0) {
            const auto number = static_cast<std::int32_t>(texts_.size());
            slot = {h, number};
            texts_.push_back(text);
            added = true;
            if (texts_.size() * 2 > slots_.size()) grow();
            return number;
        }
        if (slot.hash == h && same_text(texts_[static_cast<std::size_t>(slot.number)], text)) {
            added = false;
            return slot.number;
        }
    }
}

std::int32_t TextIndex::find(PyObject* text) const {
    const Py_hash_t h = hash_of(text);
    for (std::size_t s = slot_of(h) & mask_;; s = (s + 1) & mask_) {
        const Slot& slot = slots_[s];
        if (slot.number < 0) return -1;
        if (slot.hash == h && same_text(texts_[static_cast<std::size_t>(slot.number)], text)) return slot.number;
    }
}

void TextIndex::grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, Slot{0, -1});
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.number < 0) continue;
        std::size_t s = slot_of(slot.hash) & mask_;
        while (slots_[s].number >= 0) s = (s + 1) & mask_;
        slots_[s] = slot;
    }
}

std::vector<std::int32_t> TextIndex::sorted() const {
    std::vector<std::int32_t> order(texts_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int32_t>(i);
    // Exact str objects compare without running any Python code.
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return PyUnicode_Compare(texts_[static_cast<std::size_t>(a)], texts_[static_cast<std::size_t>(b)]) < 0;
    });
    return order;
}

CellCache::CellCache() {
    slots_.assign(1024, Slot{nullptr, -1});
    mask_ = slots_.size() - 1;
}

void CellCache::add(PyObject* cell, std::int32_t number) {
    constexpr std::size_t kTrial = std::size_t{1} << 14, kMaxHeld = std::size_t{1} << 22;
    if (retired_) return;
    if (held_ >= kMaxHeld || (held_ >= kTrial && hits_ < held_)) {
        retired_ = true;
        return;
    }
    ++held_;
    if (held_ * 2 > slots_.size()) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, Slot{nullptr, -1});
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old)
            if (slot.cell) place(slot.cell, slot.number);
    }
    place(cell, number);
}

void CellCache::place(PyObject* cell, std::int32_t number) {
    std::size_t s = slot_of(cell);
    while (slots_[s].cell && slots_[s].cell != cell) s = (s + 1) & mask_;
    slots_[s] = {cell, number};
}

std::optional<TextCount> count_texts(py::handle values, std::size_t enough) {
    if (!is_plain_1d(values)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(values);
    if (dtype_kind(a) != 'O') return std::nullopt;
    const ObjectCells cells = read1d<PyObject*>(a);
    TextIndex index;
    CellCache seen;
    TextCount count;
    bool added = false;
    for (py::ssize_t i = 0; i < cells.size; ++i) {
        PyObject* cell = cells[i];
        if (seen.find(cell) >= 0) continue;
        if (cell && PyUnicode_CheckExact(cell)) {
            count.texts = true;
            if (index.size() < enough) seen.add(cell, index.insert(cell, added));
        } else if (cell && is_missing_cell(cell)) {
            count.missing = true;
        } else {
            return std::nullopt;
        }
    }
    count.distinct = index.size() + (count.missing ? 1 : 0);
    return count;
}

}  // namespace vexlo
