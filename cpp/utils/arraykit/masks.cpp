// Missing-value masks, membership and distinct values.
//
// Membership keeps the interpreter's set semantics (1 == 1.0 == True, a set
// cell looked up as a frozenset).  Distinct texts are found by hashing and only
// the distinct ones are sorted, which gives numpy's unique wherever the result
// cannot depend on how numpy orders equal cells; numbers and everything else
// go to numpy, whose sort is the faster road for them.
#include "kit.hpp"
#include "vexlo/excinfo.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <tuple>
#include <unordered_map>

namespace arraykit::kit {

namespace {

py::handle np_attr(const char* name) { return import_attr("numpy", name); }

}  // namespace

bool is_ndarray(py::handle obj) { return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(np_attr("ndarray").ptr()); }

bool is_plain_1d(py::handle obj) {
    if (!is_ndarray(obj)) return false;
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 1) return false;
    if (!(a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) return false;
    return truth(a.dtype().attr("isnative"));
}

py::array_t<bool> bool_array(py::ssize_t n) {
    py::array_t<bool> out(n);
    if (n > 0) std::memset(out.mutable_data(), 0, static_cast<size_t>(n));
    return out;
}

bool cell_is_null(PyObject* cell) {
    if (PyUnicode_Check(cell) || PyLong_Check(cell) || PyBytes_Check(cell)) return false;
    if (PyFloat_Check(cell)) return std::isnan(PyFloat_AS_DOUBLE(cell));
    return is_null(cell);
}

namespace {

// The Python scalar numpy's vectorize hands its function for element i.
template <class T>
py::object python_scalar(T v) {
    if constexpr (std::is_same_v<T, bool>) return py::bool_(v);
    else if constexpr (std::is_floating_point_v<T>) return py::float_(static_cast<double>(v));
    else if constexpr (std::is_signed_v<T>) return py::reinterpret_steal<py::object>(PyLong_FromLongLong(v));
    else return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(v));
}

bool set_contains(PyObject* set, PyObject* cell) {
    int r = PySet_CheckExact(set) || PyFrozenSet_CheckExact(set) ? PySet_Contains(set, cell)
                                                                   : PySequence_Contains(set, cell);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Texts and bytes of the interpreter or of numpy (numpy's asarray turns listed
// texts into its own), which equal no number.
bool plain_text(PyObject* p) {
    static PyTypeObject* np_str = reinterpret_cast<PyTypeObject*>(import_attr("numpy", "str_").ptr());
    static PyTypeObject* np_bytes = reinterpret_cast<PyTypeObject*>(import_attr("numpy", "bytes_").ptr());
    return PyUnicode_CheckExact(p) || PyBytes_CheckExact(p) || Py_TYPE(p) == np_str || Py_TYPE(p) == np_bytes;
}

// Whether any element of the set could equal a number (anything but text, bytes and None).
bool may_hold_numbers(py::handle set) {
    for (auto e : set) {
        PyObject* p = e.ptr();
        if (!(plain_text(p) || p == Py_None)) return true;
    }
    return false;
}

bool may_hold_texts(py::handle set, bool bytes) {
    for (auto e : set) {
        PyObject* p = e.ptr();
        const bool other_kind = bytes ? (PyUnicode_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p))
                                      : (PyBytes_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p));
        if (!(other_kind || p == Py_None || PyBool_Check(p))) return true;
    }
    return false;
}

py::array vectorized_membership(py::handle reference_set, py::handle l) {
    py::object set = py::reinterpret_borrow<py::object>(reference_set);
    py::object test = py::cpp_function([set](py::handle v) { return contains(set, v); });
    py::list otypes;
    otypes.append(import("builtins").attr("bool"));
    return np_attr("vectorize")(test, py::arg("otypes") = otypes)(l);
}

}  // namespace

py::array null_mask(py::handle values) {
    if (is_plain_1d(values)) {
        auto a = py::reinterpret_borrow<py::array>(values);
        const char kind = dtype_kind(a);
        const Index n = a.shape(0);
        auto out = bool_array(n);
        bool* o = out.mutable_data();
        if (kind == 'O') {
            auto cells = view1d<PyObject*>(a);
            for (Index i = 0; i < n; ++i) o[i] = cell_is_null(cells[i]);
            return out;
        }
        if (kind == 'f' && a.itemsize() == 8) {
            auto v = view1d<double>(a);
            for (Index i = 0; i < n; ++i) o[i] = std::isnan(v[i]);
            return out;
        }
        if (kind == 'f' && a.itemsize() == 4) {
            auto v = view1d<float>(a);
            for (Index i = 0; i < n; ++i) o[i] = std::isnan(v[i]);
            return out;
        }
        if (kind == 'i' || kind == 'u' || kind == 'b' || kind == 'U' || kind == 'S') return out;
    }
    return import_attr("pandas", "isnull")(values);
}

py::array member_mask(py::handle reference_set, py::handle l) {
    if (!is_plain_1d(l)) return vectorized_membership(reference_set, l);
    auto a = py::reinterpret_borrow<py::array>(l);
    const Index n = a.shape(0);
    auto out = bool_array(n);
    if (n == 0) return out;
    if (reference_set.is_none()) {
        // The interpreter's own error for `x in None`.
        contains(reference_set, py::reinterpret_steal<py::object>(PySequence_GetItem(l.ptr(), 0)));
    }
    bool* o = out.mutable_data();
    PyObject* set = reference_set.ptr();
    const char kind = dtype_kind(a);
    if (kind == 'O') {
        auto cells = view1d<PyObject*>(a);
        for (Index i = 0; i < n; ++i) o[i] = set_contains(set, cells[i]);
        return out;
    }
    if (kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && a.itemsize() >= 4)) {
        if (PyAnySet_CheckExact(set) && !may_hold_numbers(reference_set)) return out;
        bool handled = visit_numeric(a, [&](auto v) {
            for (Index i = 0; i < n; ++i) o[i] = set_contains(set, python_scalar(v[i]).ptr());
        });
        if (handled) return out;
    }
    if (kind == 'U' || kind == 'S') {
        if (PyAnySet_CheckExact(set) && !may_hold_texts(reference_set, kind == 'S')) return out;
        for (Index i = 0; i < n; ++i) {
            py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(l.ptr(), i));
            if (!item) throw py::error_already_set();
            o[i] = set_contains(set, item.attr("item")().ptr());
        }
        return out;
    }
    return vectorized_membership(reference_set, l);
}

py::array isin(py::handle X, py::handle values_reference_list, bool trace) {
    py::object flat = global("numpy_flatten_column")(X);
    std::vector<bool> is_null_reference;
    bool any_null = false;
    for (auto v : values_reference_list) {
        is_null_reference.push_back(cell_is_null(v.ptr()));
        any_null = any_null || is_null_reference.back();
    }
    if (!any_null) {
        PyObject* references = PySet_New(values_reference_list.ptr());
        if (!references) throw py::error_already_set();
        return member_mask(py::reinterpret_steal<py::object>(references), flat);
    }
    py::object as_array = np_attr("asarray")(values_reference_list);
    py::list non_null;
    for (size_t i = 0; i < is_null_reference.size(); ++i)
        if (!is_null_reference[i]) non_null.append(as_array[py::int_(i)]);
    if (non_null.empty()) return null_mask(flat);
    py::set references(non_null);
    if (!trace && is_plain_1d(flat) && dtype_kind(py::reinterpret_borrow<py::array>(flat)) == 'O') {
        // Null or listed, in one pass over the cells.
        auto cells = view1d<PyObject*>(py::reinterpret_borrow<py::array>(flat));
        auto out = bool_array(cells.size);
        bool* o = out.mutable_data();
        for (Index i = 0; i < cells.size; ++i) o[i] = cell_is_null(cells[i]) || set_contains(references.ptr(), cells[i]);
        return out;
    }
    if (trace) {
        vexlo::print(head_rows(flat));
        vexlo::print(references);
    }
    return null_mask(flat) | member_mask(references, flat);
}

// ---------------------------------------------------------------- distinct values

namespace {

// Cells grouped by value: group of each cell, in order of first occurrence.
struct Groups {
    std::vector<Index> group_of;  // per cell
    std::vector<Index> first;     // per group: first cell
    std::vector<Index> count;     // per group
    Index add(Index cell, Index g) {
        if (g == static_cast<Index>(first.size())) {
            first.push_back(cell);
            count.push_back(0);
        }
        ++count[g];
        group_of[cell] = g;
        return g;
    }
};

inline std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Open-addressing table from a 64-bit hash to a group; `same(group)` decides
// whether the cell being placed belongs to that group.
class GroupTable {
public:
    template <class Same>
    Index find_or_add(std::uint64_t hash, Index new_group, Same&& same) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        size_t mask = slots_.size() - 1;
        for (size_t i = mix(hash) & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.group < 0) {
                s = {hash, new_group};
                ++used_;
                return new_group;
            }
            if (s.hash == hash && same(s.group)) return s.group;
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        Index group = -1;
    };
    void grow() {
        std::vector<Slot> old(std::max<size_t>(1024, slots_.size() * 2));
        old.swap(slots_);
        size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.group < 0) continue;
            size_t i = mix(s.hash) & mask;
            while (slots_[i].group >= 0) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

// numpy's unique result from the groups and the sorted order of the groups.
// `distinct`, when given, is the sorted distinct values themselves; otherwise
// they are taken from `values` at the first cell of each group.
py::object assemble(py::handle values, const Groups& g, const std::vector<Index>& order, bool return_index,
                    bool return_inverse, bool return_counts, py::object distinct = py::object()) {
    const Index k = static_cast<Index>(order.size());
    py::array_t<Index> first(k);
    Index* f = first.mutable_data();
    for (Index r = 0; r < k; ++r) f[r] = g.first[order[r]];
    py::object uniq = distinct ? distinct : py::object(values.attr("take")(first));
    if (!return_index && !return_inverse && !return_counts) return uniq;
    py::list out;
    out.append(uniq);
    if (return_index) out.append(first);
    if (return_inverse) {
        std::vector<Index> rank(k);
        for (Index r = 0; r < k; ++r) rank[order[r]] = r;
        const Index n = static_cast<Index>(g.group_of.size());
        py::array_t<Index> inverse(n);
        Index* inv = inverse.mutable_data();
        for (Index i = 0; i < n; ++i) inv[i] = rank[g.group_of[i]];
        out.append(inverse);
    }
    if (return_counts) {
        py::array_t<Index> counts(k);
        Index* c = counts.mutable_data();
        for (Index r = 0; r < k; ++r) c[r] = g.count[order[r]];
        out.append(counts);
    }
    return py::tuple(out);
}

template <class Less>
std::vector<Index> sorted_groups(Index k, Less&& less) {
    std::vector<Index> order(k);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), less);
    return order;
}

// Fixed-width texts (numpy 'U' or 'S'): equal cells have equal bytes.
std::pair<Groups, std::vector<Index>> group_fixed_texts(const py::array& a) {
    const Index n = a.shape(0);
    const size_t width = static_cast<size_t>(a.itemsize());
    const char* base = static_cast<const char*>(a.data());
    const Index stride = a.strides(0);
    const bool unicode = dtype_kind(a) == 'U';
    auto cell = [&](Index i) { return base + i * stride; };
    Groups g;
    g.group_of.resize(n);
    GroupTable table;
    for (Index i = 0; i < n; ++i) {
        const char* c = cell(i);
        std::uint64_t h = 1469598103934665603ULL;
        for (size_t b = 0; b < width; ++b) h = (h ^ static_cast<unsigned char>(c[b])) * 1099511628211ULL;
        const Index next = static_cast<Index>(g.first.size());
        Index grp = table.find_or_add(h, next, [&](Index grp2) { return std::memcmp(cell(g.first[grp2]), c, width) == 0; });
        g.add(i, grp);
    }
    auto order = sorted_groups(static_cast<Index>(g.first.size()), [&](Index x, Index y) {
        const char* p = cell(g.first[x]);
        const char* q = cell(g.first[y]);
        if (!unicode) return std::memcmp(p, q, width) < 0;
        const size_t chars = width / 4;
        for (size_t i = 0; i < chars; ++i) {
            std::uint32_t u, w;
            std::memcpy(&u, p + 4 * i, 4);
            std::memcpy(&w, q + 4 * i, 4);
            if (u != w) return u < w;
        }
        return false;
    });
    return {std::move(g), std::move(order)};
}

bool plain_number(PyObject* c) {
    if (PyFloat_CheckExact(c)) return !std::isnan(PyFloat_AS_DOUBLE(c));
    return PyLong_CheckExact(c) || PyBool_Check(c);
}

std::uint64_t python_hash(PyObject* c) {
    Py_hash_t h = PyObject_Hash(c);
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<std::uint64_t>(h);
}

// Texts compare by code points; one-byte texts of the same kind by their bytes.
bool text_less(PyObject* a, PyObject* b) {
    if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
        const Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
        const int r = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(std::min(la, lb)));
        return r != 0 ? r < 0 : la < lb;
    }
    int r = PyUnicode_Compare(a, b);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r < 0;
}

bool text_equal(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

bool python_less(PyObject* a, PyObject* b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        return text_less(a, b);
    }
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) return PyFloat_AS_DOUBLE(a) < PyFloat_AS_DOUBLE(b);
    int r = PyObject_RichCompareBool(a, b, Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool python_equal(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return text_equal(a, b);
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Object cells that are all plain texts, or all plain numbers.  Mixed kinds and
// anything else are numpy's to sort (and to refuse).  Equal numbers of
// different types (1, 1.0, True) or both float zeros leave open which one
// numpy keeps, so they go to numpy as well.
std::optional<std::pair<Groups, std::vector<Index>>> group_objects(ObjectCells cells) {
    const Index n = cells.size;
    bool texts = true, numbers = true;
    for (Index i = 0; i < n && (texts || numbers); ++i) {
        PyObject* c = cells[i];
        texts = texts && PyUnicode_CheckExact(c);
        numbers = numbers && plain_number(c);
    }
    if (!texts && !numbers) return std::nullopt;
    Groups g;
    g.group_of.resize(n);
    GroupTable table;
    bool ambiguous = false;
    for (Index i = 0; i < n && !ambiguous; ++i) {
        PyObject* c = cells[i];
        const Index next = static_cast<Index>(g.first.size());
        Index grp = table.find_or_add(python_hash(c), next, [&](Index grp2) {
            PyObject* rep = cells[g.first[grp2]];
            if (!python_equal(rep, c)) return false;
            if (Py_TYPE(rep) != Py_TYPE(c)) ambiguous = true;
            else if (PyFloat_CheckExact(c) && std::signbit(PyFloat_AS_DOUBLE(c)) != std::signbit(PyFloat_AS_DOUBLE(rep)))
                ambiguous = true;
            return true;
        });
        g.add(i, grp);
    }
    if (ambiguous) return std::nullopt;
    auto order = sorted_groups(static_cast<Index>(g.first.size()),
                               [&](Index a, Index b) { return python_less(cells[g.first[a]], cells[g.first[b]]); });
    return std::make_pair(std::move(g), std::move(order));
}

// numpy sorts object arrays with its generic introsort and keeps the error of
// the first comparison that fails (later ones are skipped).  Replaying the same
// steps on the cell pointers finds that error without numpy's full pass.
class SortReplay {
public:
    explicit SortReplay(ObjectCells cells) : a_(static_cast<size_t>(cells.size)) {
        for (Index i = 0; i < cells.size; ++i) a_[i] = cells[i];
    }

    // True when a comparison failed; the error is then set.
    bool fails() {
        try {
            quicksort();
        } catch (const Failed&) {
            return true;
        }
        return false;
    }

private:
    struct Failed {};
    using P = PyObject*;

    int cmp(P a, P b) {
        if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
            const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        int r = PyObject_RichCompareBool(a, b, Py_LT);
        if (r < 0) throw Failed{};
        if (r == 1) return -1;
        r = PyObject_RichCompareBool(a, b, Py_GT);
        if (r < 0) throw Failed{};
        return r == 1 ? 1 : 0;
    }

    static int msb(Index n) {
        int d = 0;
        while (n > 1) {
            n >>= 1;
            ++d;
        }
        return d;
    }

    // One sift-down of numpy's heapsort (1-based positions from `lo`).
    void sift_down(Index lo, P tmp, Index i, Index n) {
        auto A = [&](Index k) -> P& { return a_[lo + k - 1]; };
        for (Index j = i << 1; j <= n;) {
            if (j < n && cmp(A(j), A(j + 1)) < 0) ++j;
            if (!(cmp(tmp, A(j)) < 0)) break;
            A(i) = A(j);
            i = j;
            j += j;
        }
        A(i) = tmp;
    }

    void heapsort(Index lo, Index n) {
        for (Index l = n >> 1; l > 0; --l) sift_down(lo, a_[lo + l - 1], l, n);
        for (; n > 1;) {
            P tmp = a_[lo + n - 1];
            a_[lo + n - 1] = a_[lo];
            --n;
            sift_down(lo, tmp, 1, n);
        }
    }

    void quicksort() {
        const Index num = static_cast<Index>(a_.size());
        if (num < 2) return;
        Index pl = 0, pr = num - 1;
        std::vector<std::pair<Index, Index>> stack;
        std::vector<int> depths;
        int cdepth = msb(num) * 2;
        for (;;) {
            if (cdepth < 0) {
                heapsort(pl, pr - pl + 1);
            } else {
                while (pr - pl > 15) {
                    const Index pm = pl + ((pr - pl) >> 1);
                    if (cmp(a_[pm], a_[pl]) < 0) std::swap(a_[pm], a_[pl]);
                    if (cmp(a_[pr], a_[pm]) < 0) std::swap(a_[pr], a_[pm]);
                    if (cmp(a_[pm], a_[pl]) < 0) std::swap(a_[pm], a_[pl]);
                    P vp = a_[pm];
                    Index pi = pl, pj = pr - 1;
                    std::swap(a_[pm], a_[pj]);
                    for (;;) {
                        do ++pi;
                        while (cmp(a_[pi], vp) < 0 && pi < pj);
                        do --pj;
                        while (cmp(vp, a_[pj]) < 0 && pi < pj);
                        if (pi >= pj) break;
                        std::swap(a_[pi], a_[pj]);
                    }
                    std::swap(a_[pi], a_[pr - 1]);
                    if (pi - pl < pr - pi) {
                        stack.emplace_back(pi + 1, pr);
                        pr = pi - 1;
                    } else {
                        stack.emplace_back(pl, pi - 1);
                        pl = pi + 1;
                    }
                    depths.push_back(--cdepth);
                }
                for (Index pi = pl + 1; pi <= pr; ++pi) {
                    P vp = a_[pi];
                    Index pj = pi;
                    while (pj > pl && cmp(vp, a_[pj - 1]) < 0) {
                        a_[pj] = a_[pj - 1];
                        --pj;
                    }
                    a_[pj] = vp;
                }
            }
            if (stack.empty()) return;
            std::tie(pl, pr) = stack.back();
            stack.pop_back();
            cdepth = depths.back();
            depths.pop_back();
        }
    }

    std::vector<P> a_;
};

bool mixes_text(ObjectCells cells) {
    bool text = false, other = false;
    for (Index i = 0; i < cells.size && !(text && other); ++i) {
        if (PyUnicode_CheckExact(cells[i])) text = true;
        else other = true;
    }
    return text && other;
}

py::object numpy_unique(py::handle values, bool ri, bool rinv, bool rc) {
    return np_attr("unique")(values, ri, rinv, rc);
}

}  // namespace

py::object unique(py::handle values, bool return_index, bool return_inverse, bool return_counts) {
    if (!is_plain_1d(values) || py::len(values) == 0) return numpy_unique(values, return_index, return_inverse, return_counts);
    auto a = py::reinterpret_borrow<py::array>(values);
    const char kind = dtype_kind(a);
    std::optional<std::pair<Groups, std::vector<Index>>> grouped;
    if (kind == 'O') {
        auto cells = view1d<PyObject*>(a);
        grouped = group_objects(cells);
        // Texts among other values: the sort fails; find numpy's error directly.
        if (!grouped && !return_index && !return_inverse && mixes_text(cells) && SortReplay(cells).fails())
            throw py::error_already_set();
    } else if (kind == 'U' || kind == 'S') {
        grouped = group_fixed_texts(a);
    }
    if (!grouped) return numpy_unique(values, return_index, return_inverse, return_counts);
    return assemble(values, grouped->first, grouped->second, return_index, return_inverse, return_counts);
}

namespace {

// Width numpy gives the text of a numpy number of this type.
Index numpy_text_width(PyObject* scalar) {
    static std::unordered_map<PyTypeObject*, Index> widths;
    auto it = widths.find(Py_TYPE(scalar));
    if (it != widths.end()) return it->second;
    py::object empty = np_attr("empty")(0, py::arg("dtype") = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(scalar))));
    py::object dtype = empty.attr("astype")(import("builtins").attr("str")).attr("dtype");
    Index w = py::cast<Index>(dtype.attr("itemsize")) / 4;
    widths.emplace(Py_TYPE(scalar), w);
    return w;
}

bool numpy_number(PyObject* c) {
    static py::handle generic = np_attr("generic");
    if (PyObject_IsInstance(c, generic.ptr()) != 1) return false;
    const std::string kind = py::handle(c).attr("dtype").attr("kind").cast<std::string>();
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

py::object without_trailing_nuls(py::object text) {
    PyObject* t = text.ptr();
    Index len = PyUnicode_GET_LENGTH(t);
    Index end = len;
    while (end > 0 && PyUnicode_READ_CHAR(t, end - 1) == 0) --end;
    if (end == len) return text;
    return py::reinterpret_steal<py::object>(PyUnicode_Substring(t, 0, end));
}

}  // namespace

bool text_form(PyObject* c, py::object& text, Index& width) {
    if (PyUnicode_Check(c)) {
        width = PyUnicode_GET_LENGTH(c);
        text = without_trailing_nuls(py::reinterpret_borrow<py::object>(c));
    } else if (PyBytes_Check(c)) {
        width = PyBytes_GET_SIZE(c);
        PyObject* d = PyUnicode_DecodeASCII(PyBytes_AS_STRING(c), width, nullptr);
        if (!d) throw py::error_already_set();
        text = without_trailing_nuls(py::reinterpret_steal<py::object>(d));
    } else if (PyLong_CheckExact(c) || PyFloat_CheckExact(c) || PyBool_Check(c) || c == Py_None ||
               PyComplex_CheckExact(c)) {
        text = py::str(c);
        width = PyUnicode_GET_LENGTH(text.ptr());
    } else if (numpy_number(c)) {
        text = py::str(c);
        width = numpy_text_width(c);
    } else {
        return false;
    }
    return true;
}

std::optional<py::object> unique_of_texts(const py::array& values, bool return_index, bool return_inverse,
                                          bool return_counts) {
    auto cells = view1d<PyObject*>(values);
    const Index n = cells.size;
    std::vector<py::object> texts(n);
    Index width = 1;
    // Numbers repeat: their texts are made once per distinct (type, value).
    std::unordered_map<std::uint64_t, std::pair<py::object, Index>> float_texts, int_texts;
    for (Index i = 0; i < n; ++i) {
        PyObject* c = cells[i];
        Index w = 0;
        std::unordered_map<std::uint64_t, std::pair<py::object, Index>>* memo = nullptr;
        std::uint64_t key = 0;
        if (PyFloat_CheckExact(c)) {
            const double v = PyFloat_AS_DOUBLE(c);
            std::memcpy(&key, &v, sizeof key);
            memo = &float_texts;
        } else if (PyLong_CheckExact(c)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(c, &overflow);
            if (!overflow) {
                key = static_cast<std::uint64_t>(v);
                memo = &int_texts;
            }
        }
        if (memo) {
            auto it = memo->find(key);
            if (it != memo->end()) {
                texts[i] = it->second.first;
                width = std::max(width, it->second.second);
                continue;
            }
        }
        if (!text_form(c, texts[i], w)) return std::nullopt;
        if (memo) memo->emplace(key, std::make_pair(texts[i], w));
        width = std::max(width, w);
    }
    Groups g;
    g.group_of.resize(n);
    GroupTable table;
    for (Index i = 0; i < n; ++i) {
        PyObject* t = texts[i].ptr();
        const Index next = static_cast<Index>(g.first.size());
        Index grp = table.find_or_add(python_hash(t), next,
                                      [&](Index grp2) { return python_equal(texts[g.first[grp2]].ptr(), t); });
        g.add(i, grp);
    }
    auto order = sorted_groups(static_cast<Index>(g.first.size()), [&](Index a, Index b) {
        return python_less(texts[g.first[a]].ptr(), texts[g.first[b]].ptr());
    });
    py::list distinct;
    for (Index grp : order) distinct.append(texts[g.first[grp]]);
    py::object dtype = np_attr("dtype")(py::str("<U" + std::to_string(width)));
    py::object uniq = np_attr("array")(distinct, py::arg("dtype") = dtype);
    if (distinct.empty()) uniq = np_attr("empty")(0, py::arg("dtype") = dtype);
    return assemble(values, g, order, return_index, return_inverse, return_counts, uniq);
}

}  // namespace arraykit::kit

// ---------------------------------------------------------------- module functions

namespace arraykit::fn {

using namespace vexlo;
using kit::global;

namespace {

// All markers over an object column in one pass, each marker keeping its own
// mask as numpy_isin of the one-marker list gives it.  Nothing when the column
// or a marker needs the general road.
std::optional<object> missing_indicator_in_one_pass(const object& X, const std::vector<object>& markers) {
    if (!kit::is_own("numpy_isin") || !kit::is_own("numpy_flatten_column") || !kit::is_plain_1d(X)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(X);
    if (dtype_kind(a) != 'O' || a.shape(0) == 0) return std::nullopt;
    auto cells = view1d<PyObject*>(a);
    if (py::isinstance(py::handle(cells[0]), import_attr("numpy", "ndarray"))) return std::nullopt;
    const size_t k = markers.size();
    std::vector<bool> null_marker(k);
    std::vector<object> singletons(k);
    py::dict groups;  // marker value -> positions of the markers equal to it
    bool any_null = false, any_value = false;
    for (size_t m = 0; m < k; ++m) {
        null_marker[m] = kit::cell_is_null(markers[m].ptr());
        any_null = any_null || null_marker[m];
        if (null_marker[m]) continue;
        if (PyObject_Hash(markers[m].ptr()) == -1) {
            PyErr_Clear();
            return std::nullopt;
        }
        any_value = true;
        PyObject* s = PySet_New(nullptr);
        if (!s || PySet_Add(s, markers[m].ptr()) < 0) throw py::error_already_set();
        singletons[m] = py::reinterpret_steal<object>(s);
        object key = markers[m];
        if (!groups.contains(key)) groups[key] = py::list();
        groups[key].cast<py::list>().append(m);
    }
    std::vector<std::vector<size_t>> group_members;
    py::dict group_ids;
    for (auto item : groups) {
        std::vector<size_t> members;
        for (auto m : item.second) members.push_back(m.cast<size_t>());
        group_ids[item.first] = group_members.size();
        group_members.push_back(std::move(members));
    }
    const Index n = cells.size;
    std::vector<py::array_t<bool>> masks;
    std::vector<bool*> mark(k);
    std::vector<Index> hits(k, 0);
    for (size_t m = 0; m < k; ++m) {
        masks.push_back(kit::bool_array(n));
        mark[m] = masks.back().mutable_data();
    }
    for (Index i = 0; i < n; ++i) {
        PyObject* c = cells[i];
        if (any_null && kit::cell_is_null(c)) {
            for (size_t m = 0; m < k; ++m)
                if (null_marker[m]) mark[m][i] = true, ++hits[m];
        }
        if (!any_value) continue;
        if (PyUnicode_CheckExact(c) || PyLong_CheckExact(c) || PyFloat_CheckExact(c) || PyBool_Check(c) || c == Py_None) {
            PyObject* id = PyDict_GetItemWithError(group_ids.ptr(), c);
            if (!id) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            for (size_t m : group_members[PyLong_AsSize_t(id)]) mark[m][i] = true, ++hits[m];
        } else {
            for (size_t m = 0; m < k; ++m) {
                if (null_marker[m]) continue;
                int r = PySet_Contains(singletons[m].ptr(), c);
                if (r < 0) throw py::error_already_set();
                if (r == 1) mark[m][i] = true, ++hits[m];
            }
        }
    }
    py::list found_masks, found;
    for (size_t m = 0; m < k; ++m) {
        if (hits[m] == 0) continue;
        found_masks.append(masks[m]);
        found.append(markers[m]);
    }
    object cumulative;
    if (found_masks.size() == 1) {
        cumulative = found_masks[0];
    } else if (found_masks.empty()) {
        cumulative = kit::bool_array(n);
    } else {
        auto all = kit::bool_array(n);
        bool* o = all.mutable_data();
        for (size_t m = 0; m < k; ++m)
            if (hits[m] > 0)
                for (Index i = 0; i < n; ++i) o[i] = o[i] || mark[m][i];
        cumulative = all;
    }
    return py::make_tuple(cumulative, found_masks, found);
}

}  // namespace

object numpy_compute_missing_indicator(object X, object missing_values_list, object stop_at_one_missing_value_flag,
                                       object debug) {
    if (!truth(debug) && !truth(stop_at_one_missing_value_flag)) {
        std::vector<object> markers;
        for (auto marker : missing_values_list) markers.push_back(py::reinterpret_borrow<object>(marker));
        if (auto result = missing_indicator_in_one_pass(X, markers)) return *result;
        missing_values_list = py::list(py::cast(markers));
    }
    py::list masks, found;
    if (truth(debug))
        vexlo::print(py::str("numpy_compute_missing_indicator(): Column: ") + py::str(kit::head_rows(X)) +
                     py::str("\n\n"));
    object numpy_isin = global("numpy_isin");
    for (auto marker : missing_values_list) {
        double start = 0;
        if (truth(debug)) {
            start = kit::now();
            vexlo::print(py::str("\n\nnumpy_compute_missing_indicator():Checking for missing_value=") + py::str(marker));
        }
        py::list one;
        one.append(marker);
        object mask = numpy_isin(X, one);
        const bool present = truth(import_attr("numpy", "any")(mask));
        if (present) {
            found.append(marker);
            masks.append(mask);
            if (truth(stop_at_one_missing_value_flag)) break;
        }
        if (truth(debug))
            vexlo::print(py::str("numpy_compute_missing_indicator():missing_value=") + py::str(marker) +
                         py::str(" found: ") + py::str(py::bool_(present)) +
                         py::str("\nelapsed_time: numpy_isin_elapsed_end(s): ") + kit::seconds_since(start));
    }
    object cumulative;
    if (!masks.empty()) {
        cumulative = masks[0];
        for (size_t i = 1; i < masks.size(); ++i) cumulative = cumulative | masks[i];
    } else {
        cumulative = import_attr("numpy", "zeros")(X.attr("shape")[py::int_(0)],
                                                   py::arg("dtype") = import("builtins").attr("bool"));
        found = py::list();
    }
    return py::make_tuple(cumulative, masks, found);
}

object numpy_isin(object X, object values_reference_list, object debug) {
    if (!truth(debug)) return kit::isin(X, values_reference_list);
    vexlo::print(py::str("Starting numpy_isin(): Starting\n X column: ") + py::str(kit::head_rows(X)) + py::str("\n"));
    const double start = kit::now();
    object result = kit::isin(X, values_reference_list, true);
    vexlo::print(py::str("Ending numpy_isin(): Ending, elapsed time (s)") + kit::seconds_since(start));
    return result;
}

object indicator_mask(object reference_set, object l) {
    if (!reference_set.is_none() && !PyAnySet_Check(reference_set.ptr()))
        raise(PyExc_TypeError, "indicator_mask(): reference_set must be a set, not " +
                                   str(py::type::handle_of(reference_set).attr("__name__")));
    if (PyFrozenSet_Check(reference_set.ptr()))
        raise(PyExc_TypeError, "indicator_mask(): reference_set must be a set, not frozenset");
    return kit::member_mask(reference_set, l);
}

object get_unique_values(object y, object exclusion_list, object return_index, object return_inverse,
                         object return_counts, object fast_str_conversion_flag) {
    object values = y;
    if (!exclusion_list.is_none() && truth(exclusion_list)) {
        object excluded = global("numpy_isin")(y, exclusion_list);
        values = y[~excluded];
    }
    const bool ri = truth(return_index), rinv = truth(return_inverse), rc = truth(return_counts);
    try {
        return kit::unique(values, ri, rinv, rc);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        const std::string text = str(e.value());
        if (text.find("not supported between instances of") == std::string::npos ||
            text.find("'str'") == std::string::npos) {
            py::object error = e.value();
            // Raised while `error` is being handled, so it becomes the new error's context.
            Handling handling(e);
            global("QDN_raise_exception")(py::arg("exception_obj") = error, py::arg("exception_trace_flag") = true);
            throw;  // not reached: it always raises
        }
        global("logger").attr("warning")(py::str(text + ", Converting to string column"));
    }
    if (truth(fast_str_conversion_flag) && kit::is_own("numpy_column_float2str") && kit::is_plain_1d(values) &&
        dtype_kind(py::reinterpret_borrow<py::array>(values)) == 'O') {
        if (auto texts = kit::unique_of_texts(py::reinterpret_borrow<py::array>(values), ri, rinv, rc)) return *texts;
    }
    values = global("numpy_column_float2str")(values, py::arg("fast_conversion_flag") = fast_str_conversion_flag);
    return kit::unique(values, ri, rinv, rc);
}

namespace {

// The text numpy_column_float2str writes for a cell that is not already text.
py::object float2str_text(PyObject* cell) {
    if (kit::cell_is_null(cell)) return py::str("?");
    if (PyFloat_Check(cell)) {
        bool integral;
        if (PyFloat_CheckExact(cell) || py::isinstance(cell, import_attr("numpy", "float64"))) {
            const double v = PyFloat_AS_DOUBLE(cell);
            integral = std::isfinite(v) && std::floor(v) == v;
        } else {
            integral = truth(py::handle(cell).attr("is_integer")());
        }
        if (integral) {
            PyObject* as_int = PyNumber_Long(cell);
            if (!as_int) throw py::error_already_set();
            return py::str(py::reinterpret_steal<py::object>(as_int));
        }
    }
    return py::str(cell);
}

}  // namespace

object numpy_column_float2str(object X, object fast_conversion_flag) {
    if (truth(fast_conversion_flag)) return X.attr("astype")(import("builtins").attr("str"));
    const Index n = py::cast<Index>(X.attr("shape")[py::int_(0)]);
    const bool direct = kit::is_plain_1d(X) && dtype_kind(py::reinterpret_borrow<py::array>(X)) == 'O' &&
                        py::reinterpret_borrow<py::array>(X).writeable();
    if (direct) {
        auto cells = view1d<PyObject*>(py::reinterpret_borrow<py::array>(X));
        for (Index i = 0; i < n; ++i) {
            PyObject* c = cells[i];
            if (PyUnicode_Check(c)) continue;
            PyObject* text = float2str_text(c).release().ptr();
            cells[i] = text;
            Py_DECREF(c);
        }
        return X;
    }
    for (Index i = 0; i < n; ++i) {
        object elt = X[py::int_(i)];
        if (PyUnicode_Check(elt.ptr())) continue;
        X[py::int_(i)] = float2str_text(elt.ptr());
    }
    return X;
}

object numpy_putmask(object X, object replace_values_mask, object filling_value) {
    object Y = X.attr("astype")(import("builtins").attr("object"));
    import_attr("numpy", "putmask")(Y, replace_values_mask, filling_value);
    return Y;
}

object get_constant_column_indices_missingvalues(object X, object missing_values_reference_list,
                                                 object reverse_flag) {
    const Index num_cols = equal(X.attr("ndim"), py::int_(1)) ? 1 : py::cast<Index>(X.attr("shape")[py::int_(1)]);
    object get_unique_values = global("get_unique_values");
    std::vector<bool> constant(num_cols, false);
    py::list positions;
    for (Index j = 0; j < num_cols; ++j) {
        object column = num_cols == 1 ? X : X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
        object distinct = get_unique_values(column, py::arg("exclusion_list") = missing_values_reference_list);
        if (py::len(distinct) == 1) {
            constant[j] = true;
            positions.append(j);
        }
    }
    if (!truth(reverse_flag)) return positions;
    py::list others;
    for (Index j = 0; j < num_cols; ++j)
        if (!constant[j]) others.append(j);
    return others;
}

}  // namespace arraykit::fn
