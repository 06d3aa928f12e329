#include "vexlo/distinct.hpp"
#include "vexlo/arrays.hpp"
#include "vexlo/threads.hpp"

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
    slots_.assign(1024, Slot{0, nullptr, -1});
    by_address_ = slots_;
    mask_ = slots_.size() - 1;
}

void TextIndex::place_address(PyObject* text, std::int32_t number) {
    std::size_t s = address_slot(text);
    while (by_address_[s].text) s = (s + 1) & mask_;
    by_address_[s] = {0, text, number};
}

std::uint64_t text_hash(PyObject* text) {
    const auto kind = static_cast<std::uint64_t>(PyUnicode_KIND(text));
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) * kind;
    const auto* p = static_cast<const unsigned char*>(PyUnicode_DATA(text));
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ (n * 0xff51afd7ed558ccdULL) ^ kind;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 31;
    }
    std::uint64_t w = 0;
    for (std::size_t j = i; j < n; ++j) w = (w << 8) | p[j];
    h = (h ^ w) * 0x94d049bb133111ebULL;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    return (h ^ (h >> 32)) & (kOtherHash - 1);  // the two top bits mark the cells that are no text
}

namespace {

inline bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

}  // namespace

std::int32_t TextIndex::insert(PyObject* text, std::uint64_t hash, bool& added) {
    for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
        Slot& slot = slots_[s];
        if (slot.number < 0) {
            const auto number = static_cast<std::int32_t>(texts_.size());
            slot = {hash, text, number};
            texts_.push_back(text);
            added = true;
            if (texts_.size() * 2 > slots_.size())
                grow();
            else
                place_address(text, number);
            return number;
        }
        if (slot.hash == hash && same_text(slot.text, text)) {
            added = false;
            return slot.number;
        }
    }
}

std::int32_t TextIndex::find(PyObject* text, std::uint64_t hash) const {
    for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
        const Slot& slot = slots_[s];
        if (slot.number < 0) return -1;
        if (slot.hash == hash && same_text(slot.text, text)) return slot.number;
    }
}

void TextIndex::grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, Slot{0, nullptr, -1});
    by_address_ = slots_;
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.number < 0) continue;
        std::size_t s = slot.hash & mask_;
        while (slots_[s].number >= 0) s = (s + 1) & mask_;
        slots_[s] = slot;
        place_address(slot.text, slot.number);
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

py::ssize_t find_texts(const ObjectCells& cells, const TextIndex& index, std::int32_t* numbers) {
    const auto rows = static_cast<std::size_t>(cells.size);
    const unsigned chunks = thread_count(rows);
    std::vector<py::ssize_t> stop(chunks, cells.size);
    run_chunks(chunks, chunks, [&](unsigned c) {
        const auto begin = static_cast<py::ssize_t>(chunk_begin(rows, chunks, c));
        const auto end = static_cast<py::ssize_t>(chunk_end(rows, chunks, c));
        const py::ssize_t last = walk_texts(cells, begin, end, index, [&](py::ssize_t i, PyObject* cell, std::uint64_t h) {
            if (h == kMissingHash) {
                numbers[i] = kMissingNumber;
                return;
            }
            const std::int32_t known = index.find_object(cell);
            numbers[i] = known >= 0 ? known : index.find(cell, h);
        });
        if (last < end) stop[c] = last;
    });
    return *std::min_element(stop.begin(), stop.end());
}

std::optional<TextCount> count_texts(py::handle values, std::size_t enough) {
    if (!is_plain_1d(values)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(values);
    if (dtype_kind(a) != 'O') return std::nullopt;
    const ObjectCells cells = read1d<PyObject*>(a);
    TextIndex index;
    TextCount count;
    bool added = false;
    if (walk_texts(cells, 0, cells.size, index, [&](py::ssize_t, PyObject* cell, std::uint64_t h) {
            if (h == kMissingHash) {
                count.missing = true;
                return;
            }
            count.texts = true;
            if (index.size() < enough) index.insert(cell, h, added);
        }) < cells.size)
        return std::nullopt;
    count.distinct = index.size() + (count.missing ? 1 : 0);
    return count;
}

}  // namespace vexlo
