// Labels of a string column: a map from each distinct value to its rank of
// first appearance, and the column read through such a map.
//
// Values are told apart by the interpreter's own dictionary (its hash and
// equality, so 1, 1.0 and True are one value), except that the missing cells
// (None, NaN, NaT, pd.NA: pandas' null test) are one value together: the
// first of them enters the map with the next label, and every missing cell
// reads as that label (a map without a missing key gives them -1).  An object
// ndarray that is plain, aligned and native is walked over its cells; every
// other column is iterated as the interpreter iterates it (numpy scalars for
// typed arrays), which is the same rule, only slower.  A cell is
// held by a strong reference while its hash or equality runs, since that code
// may rewrite the column.
//
// Texts and missing cells at the top of a plain object column take a fast
// road: the texts are told apart by their own cached hashes, without the
// dictionary, which only receives the new ones.
//
// A column mostly repeats the very same objects, so cells of the builtin
// scalar types are also remembered by address: the same object always finds
// the same dictionary entry (its hash is fixed and the dictionary compares
// identity first), and the dictionary is asked once per distinct object.
#include "morphplus.hpp"
#include "vexlo/arrays.hpp"
#include "vexlo/distinct.hpp"
#include "vexlo/threads.hpp"

#include <atomic>
#include <optional>

namespace morphplus {

using namespace vexlo;

namespace {

// Labels already found, by the cell's address.  Every remembered object is
// held, so no address is reused while the cache lives; `forget` drops all of
// it (when Python code may have changed the map it stands for).
class SeenCells {
public:
    SeenCells() { slots_.assign(kCapacity0, Slot{nullptr, 0}); }

    bool find(PyObject* cell, std::int64_t& label) {
        if (retired_) return false;
        for (std::size_t s = slot_of(cell);; s = (s + 1) & (slots_.size() - 1)) {
            if (slots_[s].cell == cell) {
                label = slots_[s].label;
                ++hits_;
                return true;
            }
            if (!slots_[s].cell) return false;
        }
    }

    // A column of distinct objects (each text made on its own) gains nothing
    // from addresses: past a trial stretch, remembering stops unless it pays.
    void add(const py::object& cell, std::int64_t label) {
        if (retired_) return;
        if (held_.size() >= kMaxHeld || (held_.size() >= kTrial && hits_ < held_.size())) {
            retired_ = held_.size() >= kTrial && hits_ < held_.size();
            return;
        }
        held_.push_back(cell);
        if (held_.size() * 2 > slots_.size()) grow();
        place(cell.ptr(), label);
    }

    void forget() {
        if (held_.empty()) return;
        held_.clear();
        hits_ = 0;
        slots_.assign(kCapacity0, Slot{nullptr, 0});
    }

private:
    struct Slot {
        PyObject* cell;
        std::int64_t label;
    };
    static constexpr std::size_t kCapacity0 = 1024;
    static constexpr std::size_t kMaxHeld = std::size_t{1} << 22;
    static constexpr std::size_t kTrial = std::size_t{1} << 14;

    std::size_t slot_of(PyObject* cell) const {
        auto x = reinterpret_cast<std::uintptr_t>(cell) >> 4;
        x *= 0x9e3779b97f4a7c15ULL;
        return (x ^ (x >> 29)) & (slots_.size() - 1);
    }
    void place(PyObject* cell, std::int64_t label) {
        std::size_t s = slot_of(cell);
        while (slots_[s].cell && slots_[s].cell != cell) s = (s + 1) & (slots_.size() - 1);
        slots_[s] = {cell, label};
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, Slot{nullptr, 0});
        for (const Slot& slot : old)
            if (slot.cell) place(slot.cell, slot.label);
    }

    std::vector<Slot> slots_;
    std::vector<py::object> held_;
    std::size_t hits_ = 0;
    bool retired_ = false;
};

// Calls f(i, cell) for each value of the column from row `from` on, each one
// held alive.
template <class F>
void each_value(py::handle column, py::ssize_t from, F&& f) {
    if (is_plain_1d(column)) {
        py::array a = py::reinterpret_borrow<py::array>(column);
        if (dtype_kind(a) == 'O') {
            ObjectCells cells = read1d<PyObject*>(a);
            for (py::ssize_t i = from; i < cells.size; ++i) {
                py::object cell = py::reinterpret_borrow<py::object>(cells[i]);
                f(i, cell);
            }
            return;
        }
    }
    py::ssize_t i = 0;
    for (py::handle value : column) {
        py::object cell = py::reinterpret_borrow<py::object>(value);
        f(i++, cell);
    }
}

std::int64_t as_label(py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    const long long label = PyLong_AsLongLong(index.ptr());
    if (label == -1 && PyErr_Occurred()) throw py::error_already_set();
    return label;
}

void set_label(py::dict& map, PyObject* cell, std::int64_t label) {
    py::object value = py::int_(label);
    if (PyDict_SetItem(map.ptr(), cell, value.ptr()) < 0) throw py::error_already_set();
}

// The cells of a plain object ndarray, or nothing for any other column.
std::optional<ObjectCells> object_cells(py::handle column) {
    if (!is_plain_1d(column)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(column);
    if (dtype_kind(a) != 'O') return std::nullopt;
    return read1d<PyObject*>(a);
}

// The fast road of a label map: from the top row, while the cells are texts or
// missing (None, NaN).  Texts are told apart by their hashes alone (no text
// can equal a key of another type), and neither a str nor the dictionary runs
// Python code for such keys, so the borrowed cells stay valid.  Returns the
// first row left to the general road.
py::ssize_t label_texts(const ObjectCells& cells, py::dict& map, bool& has_missing) {
    TextIndex texts;
    const TextNumbers numbered = number_texts(cells, texts, nullptr);
    // The texts in order of first appearance, the missing cells' value among them.
    const std::vector<PyObject*>& first = texts.texts();
#if PY_VERSION_HEX < 0x030E0000
    // A dictionary made with room for them all is not rebuilt as it fills.
    if (PyDict_GET_SIZE(map.ptr()) == 0 && first.size() > 8) {
        PyObject* presized = _PyDict_NewPresized(static_cast<Py_ssize_t>(first.size() + 1));
        if (!presized) throw py::error_already_set();
        map = py::reinterpret_steal<py::dict>(presized);
    }
#endif
    constexpr std::size_t kAhead = 8;
    for (std::size_t n = 0; n <= first.size(); ++n) {
        // The dictionary reads each text's cached hash, or its code points.
        if (n + kAhead < first.size()) __builtin_prefetch(first[n + kAhead]);
        const py::ssize_t row = n < first.size() ? numbered.first_row[n] : numbered.rows;
        if (numbered.first_missing >= 0 && numbered.first_missing < row && !has_missing) {
            set_label(map, cells[numbered.first_missing], PyDict_GET_SIZE(map.ptr()));
            has_missing = true;
        }
        if (n < first.size()) set_label(map, first[n], PyDict_GET_SIZE(map.ptr()));
    }
    return numbered.rows;
}

// A caller's label map read for the fast road: the labels of its text keys by
// their hashes, the label of its first missing key; only when every key is a
// builtin scalar and every label an int.
struct TextLabels {
    TextIndex texts{true};
    std::vector<std::int64_t> labels;
    std::optional<std::int64_t> missing;
};

std::optional<TextLabels> text_labels(py::handle label_map) {
    TextLabels out;
    std::vector<PyObject*> texts;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(label_map.ptr(), &pos, &key, &value)) {
        if (!inert(key) || !PyLong_CheckExact(value)) return std::nullopt;
        const long long label = PyLong_AsLongLong(value);
        if (label == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (PyUnicode_CheckExact(key)) {
            texts.push_back(key);
            out.labels.push_back(label);
        } else if (is_missing_cell(key) && !out.missing) {
            out.missing = label;
        }
    }
    // The keys' hashes taken over threads (the map holds the keys, and no
    // Python code runs meanwhile), then the keys indexed in the map's order.
    std::vector<std::uint64_t> hashes(texts.size());
    over_ranges(texts.size(), std::size_t{1} << 14, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) hashes[i] = text_hash(texts[i]);
    });
    bool added = false;
    out.texts.reserve(texts.size());
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i + kAhead < texts.size()) out.texts.prefetch(hashes[i + kAhead]);
        out.texts.insert(texts[i], hashes[i], added);
    }
    return out;
}

// The label of the first missing key of a map (the one a label map learnt for
// its missing cells), or -1.
std::int64_t missing_label_of(py::handle label_map) {
    py::list keys(label_map.attr("keys")());  // held: pandas' null test may run Python code
    for (py::handle key : keys)
        if (is_null(key.ptr())) return as_label(label_map[key]);
    return -1;
}

}  // namespace

py::dict label_map(py::handle dfc) {
    py::dict map;
    bool has_missing = false;
    py::ssize_t from = 0;
    if (auto cells = object_cells(dfc)) from = label_texts(*cells, map, has_missing);
    SeenCells seen;
    std::int64_t label = 0;
    each_value(dfc, from, [&](py::ssize_t, py::object& cell) {
        if (seen.find(cell.ptr(), label)) return;
        PyObject* known = PyDict_GetItemWithError(map.ptr(), cell.ptr());
        if (!known) {
            if (PyErr_Occurred()) throw py::error_already_set();
            // Missing cells are one value: the first of them stands for all.
            const bool missing = is_null(cell.ptr());
            if (!(missing && has_missing)) set_label(map, cell.ptr(), PyDict_GET_SIZE(map.ptr()));
            has_missing = has_missing || missing;
        }
        // Only this function holds the map, so no cell's code can change it.
        if (inert(cell.ptr())) seen.add(cell, 0);
    });
    return map;
}

py::array_t<std::int64_t> labels_of(py::handle column, py::handle label_map) {
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(column));
    py::array_t<std::int64_t> out(n);
    const bool exact_dict = PyDict_CheckExact(label_map.ptr());
    std::int64_t* data = out.mutable_data();
    py::ssize_t written = 0, from = 0;
    auto cells = object_cells(column);
    std::optional<TextLabels> fast;
    if (exact_dict && cells && cells->size == n) fast = text_labels(label_map);
    if (fast) {
        // Texts and missing cells: no Python code runs for them, nor for the
        // builtin keys of the map; the texts are looked up over threads.
        // The numbers are written over the upper half of the labels' own
        // memory, each read before its row's label overwrites it.
        // Rows of texts take their labels on the threads; a missing cell is
        // looked up in the map itself, so a column with one goes the way
        // below, the numbers written over the upper half of the labels' own
        // memory, each read before its row's label overwrites it.
        std::atomic<bool> any_missing{false};
        from = find_text_rows(*cells, fast->texts, [&](py::ssize_t i, std::int32_t number) {
            if (number >= 0) {
                data[i] = fast->labels[static_cast<std::size_t>(number)];
            } else {
                data[i] = -1;
                if (number == kMissingNumber) any_missing.store(true, std::memory_order_relaxed);
            }
        });
        auto* numbers = reinterpret_cast<std::int32_t*>(data) + n;
        if (any_missing.load()) from = find_texts(*cells, fast->texts, numbers);
        for (py::ssize_t i = 0; i < from && any_missing.load(std::memory_order_relaxed); ++i) {
            const std::int32_t number = numbers[i];
            std::int64_t label = -1;
            if (number >= 0) {
                label = fast->labels[static_cast<std::size_t>(number)];
            } else if (number == kMissingNumber) {
                PyObject* found = PyDict_GetItemWithError(label_map.ptr(), (*cells)[i]);
                if (found) {
                    label = PyLong_AsLongLong(found);
                    if (label == -1 && PyErr_Occurred()) throw py::error_already_set();
                } else if (PyErr_Occurred()) {
                    throw py::error_already_set();
                } else if (fast->missing) {
                    label = *fast->missing;
                }
            }
            data[i] = label;
        }
        written = from;
    }
    SeenCells seen;
    std::optional<std::int64_t> missing_label;
    // A missing cell the map lacks takes the label of the map's missing key.
    auto label_of_missing = [&](py::object& cell) -> std::int64_t {
        if (!exact_dict || !is_null(cell.ptr())) return -1;
        if (!missing_label) missing_label = missing_label_of(label_map);
        return *missing_label;
    };
    each_value(column, from, [&](py::ssize_t i, py::object& cell) {
        if (i >= n) raise(PyExc_ValueError, "the column changed its length while it was read");
        std::int64_t label = -1;
        const bool known_safe = exact_dict && inert(cell.ptr());
        if (!known_safe) {  // the caller's map may change under other cells' code
            seen.forget();
            missing_label.reset();
        }
        if (!(known_safe && seen.find(cell.ptr(), label))) {
            label = -1;
            if (exact_dict) {
                PyObject* found = PyDict_GetItemWithError(label_map.ptr(), cell.ptr());
                if (found) {
                    if (PyLong_CheckExact(found)) {
                        label = PyLong_AsLongLong(found);
                        if (label == -1 && PyErr_Occurred()) throw py::error_already_set();
                    } else {
                        py::object value = py::reinterpret_borrow<py::object>(found);  // index() may run code
                        label = as_label(value);
                        seen.forget();
                        missing_label.reset();
                        data[i] = label;
                        ++written;
                        return;
                    }
                } else if (PyErr_Occurred()) {
                    throw py::error_already_set();
                } else {
                    label = label_of_missing(cell);
                }
            } else if (contains(label_map, cell)) {
                label = as_label(label_map[cell]);
            }
            if (known_safe) seen.add(cell, label);
        }
        data[i] = label;
        ++written;
    });
    if (written != n) raise(PyExc_ValueError, "the column changed its length while it was read");
    return out;
}

}  // namespace morphplus
