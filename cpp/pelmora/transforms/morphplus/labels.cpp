// Labels of a string column: a map from each distinct value to its rank of
// first appearance, and the column read through such a map.
//
// Values are told apart by the interpreter's own dictionary (its hash and
// equality, so 1, 1.0 and True are one value and a NaN is itself only).  An
// object ndarray that is plain, aligned and native is walked over its cells;
// every other column is iterated as the interpreter iterates it (numpy
// scalars for typed arrays), which is the same rule, only slower.  A cell is
// held by a strong reference while its hash or equality runs, since that code
// may rewrite the column.
//
// A column mostly repeats the very same objects, so cells of the builtin
// scalar types are also remembered by address: the same object always finds
// the same dictionary entry (its hash is fixed and the dictionary compares
// identity first), and the dictionary is asked once per distinct object.
#include "morphplus.hpp"
#include "vexlo/arrays.hpp"

namespace morphplus {

using namespace vexlo;

namespace {

// Builtin scalars: their hash and equality run no Python code and never change.
bool plain_scalar(PyObject* cell) {
    PyTypeObject* t = Py_TYPE(cell);
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBytes_Type ||
           t == &PyBool_Type || cell == Py_None;
}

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

// Calls f(cell) for each value of the column, each one held alive.
template <class F>
void each_value(py::handle column, F&& f) {
    if (readable_1d(column)) {
        py::array a = py::reinterpret_borrow<py::array>(column);
        if (dtype_kind(a) == 'O') {
            ObjectCells cells = view1d<PyObject*>(a);
            for (py::ssize_t i = 0; i < cells.size; ++i) {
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

}  // namespace

py::dict label_map(py::handle dfc) {
    py::dict map;
    SeenCells seen;
    std::int64_t label = 0;
    each_value(dfc, [&](py::ssize_t, py::object& cell) {
        if (seen.find(cell.ptr(), label)) return;
        PyObject* known = PyDict_GetItemWithError(map.ptr(), cell.ptr());
        if (!known) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object next = py::int_(PyDict_GET_SIZE(map.ptr()));
            if (PyDict_SetItem(map.ptr(), cell.ptr(), next.ptr()) < 0) throw py::error_already_set();
        }
        // Only this function holds the map, so no cell's code can change it.
        if (plain_scalar(cell.ptr())) seen.add(cell, 0);
    });
    return map;
}

py::array_t<std::int64_t> labels_of(py::handle column, py::handle label_map) {
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(column));
    py::array_t<std::int64_t> out(n);
    const bool plain_dict = PyDict_CheckExact(label_map.ptr());
    std::int64_t* data = out.mutable_data();
    SeenCells seen;
    py::ssize_t written = 0;
    each_value(column, [&](py::ssize_t i, py::object& cell) {
        if (i >= n) raise(PyExc_ValueError, "the column changed its length while it was read");
        std::int64_t label = -1;
        const bool plain = plain_dict && plain_scalar(cell.ptr());
        if (!plain) seen.forget();  // the caller's map may change under other cells' code
        if (!(plain && seen.find(cell.ptr(), label))) {
            label = -1;
            if (plain_dict) {
                PyObject* found = PyDict_GetItemWithError(label_map.ptr(), cell.ptr());
                if (found) {
                    if (PyLong_CheckExact(found)) {
                        label = PyLong_AsLongLong(found);
                        if (label == -1 && PyErr_Occurred()) throw py::error_already_set();
                    } else {
                        py::object value = py::reinterpret_borrow<py::object>(found);  // index() may run code
                        label = as_label(value);
                        seen.forget();
                        data[i] = label;
                        ++written;
                        return;
                    }
                } else if (PyErr_Occurred()) {
                    throw py::error_already_set();
                }
            } else if (contains(label_map, cell)) {
                label = as_label(label_map[cell]);
            }
            if (plain) seen.add(cell, label);
        }
        data[i] = label;
        ++written;
    });
    if (written != n) raise(PyExc_ValueError, "the column changed its length while it was read");
    return out;
}

}  // namespace morphplus
