// Distinct values: numpy's unique, and its text fallback, computed by hashing.
//
// Cells are grouped by hashing and only the groups are sorted, which gives
// numpy's unique wherever the result cannot depend on how numpy orders equal
// cells (equal numbers of different types, both float zeros, NaNs of several
// bit patterns); those columns, and cells of kinds not grouped here, go to
// numpy itself.  float64 columns are hashed by their bits, over native threads
// on the cores idle at the time, and only the distinct values sorted, unless
// numpy's choice among equal values of different bits matters or the values
// are mostly distinct; those, and float32 columns (which numpy sorts about as
// fast), take numpy's sort of a copy.
#include "kit.hpp"
#include "vexlo/distinct.hpp"
#include "vexlo/threads.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace arraykit::kit {

namespace {

py::handle np_attr(const char* name) { return import_attr("numpy", name); }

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

// Places cell `cell` in group `g` (a new group when g is the next number).
inline void add_to(Groups& groups, Index cell, Index g) {
    if (g == static_cast<Index>(groups.first.size())) {
        groups.first.push_back(cell);
        groups.count.push_back(0);
    }
    ++groups.count[g];
    if (!groups.group_of.empty()) groups.group_of[cell] = static_cast<std::int32_t>(g);
}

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
        add_to(g, i, grp);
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


// Sorts `items` by the code points of their texts (`text_of(item)`, exact
// str).  Most comparisons are settled by a number made of the first code
// points, which keeps their order; only equal numbers compare the texts.
template <class TextOf>
void sort_by_text(std::vector<Index>& items, TextOf&& text_of) {
    bool narrow = true;
    for (Index item : items) narrow = narrow && PyUnicode_KIND(text_of(item)) == PyUnicode_1BYTE_KIND;
    // Each code point as itself plus one (0 past the end, so a text sorts
    // before its longer continuations): 7 of 9 bits, or 3 of 21 bits.
    const int chars = narrow ? 7 : 3, bits = narrow ? 9 : 21;
    std::vector<std::pair<std::uint64_t, Index>> keyed;
    keyed.reserve(items.size());
    for (Index item : items) {
        PyObject* t = text_of(item);
        const Py_ssize_t len = PyUnicode_GET_LENGTH(t);
        const int kind = PyUnicode_KIND(t);
        const void* data = PyUnicode_DATA(t);
        std::uint64_t key = 0;
        for (int j = 0; j < chars; ++j)
            key = (key << bits) | (j < len ? static_cast<std::uint64_t>(PyUnicode_READ(kind, data, j)) + 1 : 0);
        keyed.emplace_back(key, item);
    }
    std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return text_less(text_of(a.second), text_of(b.second));
    });
    for (size_t r = 0; r < items.size(); ++r) items[r] = keyed[r].second;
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

// numpy sorts object arrays with its generic introsort and keeps the error of
// the first comparison that fails (later ones are skipped).  Replaying the same
// steps on the cell pointers finds that error without numpy's full pass.
// The elements replayed are the cells themselves or, for a grouped column,
// the groups of the cells (the cells of a group compare alike).
template <class E, class ObjectOf>
class SortReplay {
public:
    SortReplay(std::vector<E> elements, ObjectOf object_of) : a_(std::move(elements)), object_of_(object_of) {}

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
    using P = E;

    int cmp(P x, P y) {
        PyObject* a = object_of_(x);
        PyObject* b = object_of_(y);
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
    ObjectOf object_of_;
};

bool cells_sort_fails(ObjectCells cells) {
    // The comparisons run the cells' own methods, which may rewrite the
    // column: the replay sorts cells of its own, as numpy sorts a copy.
    std::vector<py::object> held(static_cast<size_t>(cells.size));
    std::vector<PyObject*> copy(static_cast<size_t>(cells.size));
    for (Index i = 0; i < cells.size; ++i) {
        held[static_cast<size_t>(i)] = hold(cells[i]);
        copy[static_cast<size_t>(i)] = cells[i];
    }
    return SortReplay(std::move(copy), [](PyObject* c) { return c; }).fails();
}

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

// The rows of a column cut for threads, with the chunks' rows as indices.
struct RowChunks : RowCut {
    explicit RowChunks(Index rows) : RowCut(static_cast<size_t>(rows)) {}
    Index begin(Index rows, unsigned c) const { return static_cast<Index>(chunk_begin(static_cast<size_t>(rows), chunks, c)); }
    Index end(Index rows, unsigned c) const { return static_cast<Index>(chunk_end(static_cast<size_t>(rows), chunks, c)); }
};

// values[~skip] (every row without `skip`) as a new contiguous array of the
// same dtype, copied over threads.
template <class T>
py::array kept_copy(const py::array& values, const bool* skip) {
    const auto v = read1d<T>(values);
    const Index n = v.size;
    const RowChunks cut(n);
    // Rows kept before each chunk.
    std::vector<Index> before(cut.chunks + 1, 0);
    {
        py::gil_scoped_release nogil;
        run_chunks(cut.chunks, cut.threads, [&](unsigned c) {
            const Index from = cut.begin(n, c), to = cut.end(n, c);
            Index kept = to - from;
            if (skip)
                for (Index i = from; i < to; ++i) kept -= skip[i];
            before[c + 1] = kept;
        });
    }
    std::partial_sum(before.begin(), before.end(), before.begin());
    py::array copy(values.dtype(), std::vector<py::ssize_t>{before[cut.chunks]});
    T* out = static_cast<T*>(copy.mutable_data());
    py::gil_scoped_release nogil;
    run_chunks(cut.chunks, cut.threads, [&](unsigned c) {
        const Index from = cut.begin(n, c), to = cut.end(n, c);
        T* r = out + before[c];
        if (skip) {
            // Every row written and kept where it is not skipped (no branch on
            // that), until the chunk's last kept row is in.
            T* const last = out + before[c + 1];
            for (Index i = from; i < to && r < last; ++i) {
                *r = v[i];
                r += !skip[i];
            }
        } else if (v.stride == static_cast<py::ssize_t>(sizeof(T))) {
            std::memcpy(r, &v[from], static_cast<size_t>(to - from) * sizeof(T));
        } else {
            for (Index i = from; i < to; ++i) *r++ = v[i];
        }
    });
    return copy;
}

// The rows i of [from, to) (from >= 1) where a sorted column's run of equal
// values starts, v[i] != v[i - 1].
ARRAYKIT_VECTOR_CLONES
Index run_starts(const double* v, Index from, Index to) {
    Index starts = 0;
    for (Index i = from; i < to; ++i) starts += v[i] != v[i - 1];
    return starts;
}
ARRAYKIT_VECTOR_CLONES
Index run_starts(const float* v, Index from, Index to) {
    Index starts = 0;
    for (Index i = from; i < to; ++i) starts += v[i] != v[i - 1];
    return starts;
}

// Writes the first value of each run starting in [from, to) to d[r], d[r + 1],
// ... (and its row to c[r], ... when `c` is given); the runs are known to
// number last - r.  Every row is written to the next run's place and kept
// there only when it starts a run (no branch on that: where runs are short,
// whether a row starts one is a coin toss), until the last run is in.
template <class T>
void write_runs_plain(const T* v, Index from, Index to, T* d, Index* c, Index r, Index last) {
    if (c) {
        for (Index i = from; i < to && r < last; ++i) {
            d[r] = v[i];
            c[r] = i;
            r += v[i] != v[i - 1];
        }
    } else {
        for (Index i = from; i < to && r < last; ++i) {
            d[r] = v[i];
            r += v[i] != v[i - 1];
        }
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same a vector at a time where the machine has AVX-512: a compare gives
// the rows that start runs, and a masked compressing store writes those alone,
// while a whole vector of them would still fall within the chunk's runs (the
// rest goes the plain way, which stops at the last).
#define ARRAYKIT_RUNS_AVX512 1
template <class T>
__attribute__((target("avx512f,avx512dq,popcnt"))) void write_runs_avx512(const T* v, Index from, Index to, T* d,
                                                                         Index* c, Index r, Index last) {
    constexpr Index kLanes = 64 / sizeof(T);
    const __m512i lanes = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    Index i = from;
    for (; i + kLanes <= to && r + kLanes <= last; i += kLanes) {
        unsigned starts;
        if constexpr (sizeof(T) == 8) {
            const __m512d now = _mm512_loadu_pd(v + i);
            starts = _mm512_cmp_pd_mask(now, _mm512_loadu_pd(v + i - 1), _CMP_NEQ_UQ);
            _mm512_mask_compressstoreu_pd(d + r, static_cast<__mmask8>(starts), now);
        } else {
            const __m512 now = _mm512_loadu_ps(v + i);
            starts = _mm512_cmp_ps_mask(now, _mm512_loadu_ps(v + i - 1), _CMP_NEQ_UQ);
            _mm512_mask_compressstoreu_ps(d + r, static_cast<__mmask16>(starts), now);
        }
        if (c) {
            // The rows of the starts, eight lanes at a time.
            Index* at = c + r;
            for (Index eight = 0; eight < kLanes; eight += 8) {
                const auto some = static_cast<__mmask8>(starts >> eight);
                _mm512_mask_compressstoreu_epi64(at, some, _mm512_add_epi64(_mm512_set1_epi64(i + eight), lanes));
                at += __builtin_popcount(some);
            }
        }
        r += __builtin_popcount(starts);
    }
    write_runs_plain(v, i, to, d, c, r, last);
}
#endif

template <class T>
void write_runs(const T* v, Index from, Index to, T* d, Index* c, Index r, Index last) {
#ifdef ARRAYKIT_RUNS_AVX512
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                               __builtin_cpu_supports("popcnt");
    if (avx512) return write_runs_avx512(v, from, to, d, c, r, last);
#endif
    write_runs_plain(v, from, to, d, c, r, last);
}

// numpy's unique of a float column, with or without counts: numpy's own sort
// of a copy of our own (so equal values of different bits, both zeros, land
// as they do in numpy), then the runs of equal values read over threads in
// place of numpy's masks.
template <class T>
py::object unique_of_floats(py::array sorted, bool return_counts) {
    if (sorted.strides(0) != static_cast<py::ssize_t>(sizeof(T))) sorted = kept_copy<T>(sorted, nullptr);
    sorted.attr("sort")();
    const T* v = static_cast<const T*>(sorted.data());
    const Index n = sorted.shape(0);
    // NaNs sort last and count as one value, the first of them.  Each run of
    // equal values before them keeps its first value (numpy's choice between
    // the zeros), and with counts the row it starts at; run 0 starts at row 0,
    // and the rows [1, firstnan) are cut into chunks, each finding the runs
    // that start in it.
    Index firstnan = n;
    const RowChunks cut(n);
    std::vector<Index> before(cut.chunks + 1, 0);  // runs starting before each chunk
    {
        py::gil_scoped_release nogil;
        while (firstnan > 0 && std::isnan(v[firstnan - 1])) --firstnan;
        run_chunks(cut.chunks, cut.threads, [&](unsigned c) {
            const Index from = std::max<Index>(1, cut.begin(firstnan, c)), to = cut.end(firstnan, c);
            before[c + 1] = from < to ? run_starts(v, from, to) : 0;
        });
    }
    before[0] = firstnan > 0;
    std::partial_sum(before.begin(), before.end(), before.begin());
    const Index runs = before[cut.chunks], k = runs + (firstnan < n);
    py::array distinct(sorted.dtype(), std::vector<py::ssize_t>{k});
    py::array_t<Index> counts(return_counts ? k : 0);
    T* d = static_cast<T*>(distinct.mutable_data());
    Index* c = return_counts ? counts.mutable_data() : nullptr;
    py::gil_scoped_release nogil;
    if (firstnan > 0) {
        d[0] = v[0];
        if (c) c[0] = 0;
    }
    run_chunks(cut.chunks, cut.threads, [&](unsigned ch) {
        const Index from = std::max<Index>(1, cut.begin(firstnan, ch)), to = cut.end(firstnan, ch);
        if (from < to) write_runs(v, from, to, d, c, before[ch], before[ch + 1]);
    });
    if (firstnan < n) {
        d[k - 1] = v[firstnan];
        if (c) c[k - 1] = n - firstnan;
    }
    if (c && runs > 0) {
        // The rows the runs start at become their lengths: each chunk's runs
        // but its last from the next run's start, read in the chunk; the last
        // from the start of the next chunk's first run (or the NaNs), taken
        // before the chunks overwrite their starts.  Run 0 goes before chunk 0.
        std::vector<Index> next(cut.chunks + 1);
        for (unsigned ch = 0; ch <= cut.chunks; ++ch) next[ch] = before[ch] < runs ? c[before[ch]] : firstnan;
        c[0] = next[0] - c[0];
        run_chunks(cut.chunks, cut.threads, [&](unsigned ch) {
            const Index first = before[ch], last = before[ch + 1] - 1;
            for (Index j = first; j < last; ++j) c[j] = c[j + 1] - c[j];
            if (first <= last) c[last] = next[ch + 1] - c[last];
        });
    }
    if (!return_counts) return distinct;
    py::gil_scoped_acquire gil;
    return py::make_tuple(distinct, counts);
}

// The distinct values of a float column with their counts, by hashing each
// value's bits: one probe per value, then a sort of the distinct values alone.
// Equal values of different bits are the two zeros and NaNs; which bits numpy
// keeps depends on how its sort places (or rewrites) them, so a column holding
// both zeros or a NaN other than the quiet NaN gets nothing here (nor does one
// whose values are mostly distinct, which numpy sorts faster than they hash).
//
// A long column is cut into one run of rows per thread; each thread counts
// its rows in a table of its own and sorts that table's values, and the
// sorted lists are then merged, adding the counts of equal values.
template <class T>
class alignas(64) FloatCounts {  // one cache line or more each: the tables are written side by side
public:
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    using Counted = std::vector<std::pair<T, Index>>;

    // What the tables of one column share: the sum of their numbers of
    // distinct values (past `most`, give or take a batch per table, the
    // column goes to numpy's sort).
    struct Shared {
        size_t most;
        std::atomic<size_t> seen{0};
    };

    // Counts the rows [begin, end) not skipped (`skip`, when given): false
    // once the column needs numpy's sort.  The quiet NaN is counted as any
    // other value, with no branch on it (numpy's vectorised sort writes the
    // NaNs it moves as the quiet NaN; any other NaN keeps its bits or not as
    // the sort goes, so it sends the column to the sort).
    bool count(Strided<const T> v, Index begin, Index end, const bool* skip, Shared& shared) {
        return skip ? count_rows<true>(v, begin, end, skip, shared) : count_rows<false>(v, begin, end, skip, shared);
    }

    // Which zeros were counted: 1 for 0.0, 2 for -0.0.  Both send a column to
    // numpy's sort, which picks the zero it keeps.
    unsigned zeros() const { return (has(0) ? 1u : 0u) | (has(bits_of(-T(0))) ? 2u : 0u); }

    // The quiet NaNs counted (numpy keeps one of them, last).
    Index nans() const {
        for (size_t i = slot(kQuietNan);; i = (i + 1) & mask_) {
            if (slots_[i].count == 0) return 0;
            if (slots_[i].bits == kQuietNan) return slots_[i].count;
        }
    }

    // Room for about `values` values before the table grows: four slots a
    // value while the table stays within a megabyte (fewer values share a
    // first slot, and a table that would grow mid-column is rehashed the
    // less), two beyond.
    void expect(size_t values) {
        constexpr size_t kRoomy = (size_t{1} << 20) / sizeof(Slot);
        size_t size = slots_.size();
        int shift = shift_;
        while (size < 2 * values || (size < 4 * values && size < kRoomy)) size *= 2, --shift;
        if (size == slots_.size() || used_ != 0) return;
        slots_.assign(size, Slot{});
        mask_ = size - 1;
        shift_ = shift;
    }

    // The counted values in ascending order.
    Counted sorted() const {
        // A radix sort of the bits made to order as the values do (the NaNs
        // left out, never both zeros), 11 bits at a time from the
        // lowest; digits that all keys share are passed over.
        struct Keyed {
            Bits key;
            Index count;
        };
        // Every slot is written and only the taken ones kept (no branch on a
        // slot's being taken, which the hash makes a coin toss).
        std::vector<Keyed> keyed(used_ + 1);
        constexpr Bits kSign = Bits(1) << (8 * sizeof(Bits) - 1);
        size_t taken = 0;
        for (const Slot& s : slots_) {
            keyed[taken] = {(s.bits & kSign) ? Bits(~s.bits) : Bits(s.bits | kSign), s.count};
            taken += (s.count != 0) & (s.bits != kQuietNan);
        }
        keyed.resize(taken);
        std::vector<Keyed> spare(taken);
        if (vexlo::radix_sort(keyed.data(), spare.data(), keyed.size(), [](const Keyed& e) { return e.key; }) != keyed.data())
            keyed.swap(spare);
        Counted distinct;
        distinct.reserve(keyed.size());
        for (const Keyed& e : keyed) {
            const Bits bits = (e.key & kSign) ? Bits(e.key & ~kSign) : Bits(~e.key);
            T x;
            std::memcpy(&x, &bits, sizeof x);
            distinct.emplace_back(x, e.count);
        }
        return distinct;
    }

private:
    struct Slot {
        Bits bits = 0;
        Index count = 0;  // 0: empty
    };

    static constexpr Bits kQuietNan = sizeof(T) == 8 ? Bits(0x7FF8000000000000ull) : Bits(0x7FC00000u);

    template <bool Skipping>
    bool count_rows(Strided<const T> v, Index begin, Index end, const bool* skip, Shared& shared) {
        // The table outgrows the first-level cache: the slot of a value some
        // places ahead is fetched while this one is placed.
        constexpr Index kAhead = 12;
        bool other_nan = false;
        for (Index i = begin; i < end; ++i) {
            if (i + kAhead < end) __builtin_prefetch(&slots_[slot(bits_of(v[i + kAhead]))]);
            if (Skipping && skip[i]) continue;
            const Bits bits = bits_of(v[i]);
            other_nan |= is_nan(bits) & (bits != kQuietNan);
            if (!add(bits, shared)) return false;
        }
        return !other_nan;
    }

    static bool is_nan(Bits bits) {
        constexpr Bits kSign = Bits(1) << (8 * sizeof(Bits) - 1), kInfinity = sizeof(T) == 8 ? Bits(0x7FF0000000000000ull) : Bits(0x7F800000u);
        return (bits & ~kSign) > kInfinity;
    }

    static Bits bits_of(T x) {
        Bits bits;
        std::memcpy(&bits, &x, sizeof bits);
        return bits;
    }
    size_t slot(Bits bits) const {
        const std::uint64_t x = static_cast<std::uint64_t>(bits);
        return static_cast<size_t>(((x ^ (x >> 29)) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    // False once the values are mostly distinct.
    bool add(Bits bits, Shared& shared) {
        for (size_t i = slot(bits);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.bits == bits && s.count != 0) {
                ++s.count;
                return true;
            }
            if (s.count == 0) {
                s = {bits, 1};
                if (2 * ++used_ > slots_.size()) grow();
                // Told to the other tables a batch at a time: one shared count
                // per value would keep its cache line travelling between cores.
                constexpr size_t kBatch = 1024;
                return used_ % kBatch != 0 || shared.seen.fetch_add(kBatch, std::memory_order_relaxed) < shared.most;
            }
        }
    }
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        --shift_;
        for (const Slot& s : old) {
            if (s.count == 0) continue;
            size_t i = slot(s.bits);
            while (slots_[i].count != 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
    bool has(Bits bits) const {
        for (size_t i = slot(bits);; i = (i + 1) & mask_) {
            if (slots_[i].count == 0) return false;
            if (slots_[i].bits == bits) return true;
        }
    }

    std::vector<Slot> slots_ = std::vector<Slot>(1024);
    size_t mask_ = 1023;
    int shift_ = 64 - 10;
    size_t used_ = 0;
};

// Two ascending lists of counted values as one, equal values counted together.
template <class T>
typename FloatCounts<T>::Counted merged(const typename FloatCounts<T>::Counted& a,
                                        const typename FloatCounts<T>::Counted& b) {
    typename FloatCounts<T>::Counted out;
    out.reserve(a.size() + b.size());
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].first < b[j].first) {
            out.push_back(a[i++]);
        } else if (b[j].first < a[i].first) {
            out.push_back(b[j++]);
        } else {
            out.emplace_back(a[i].first, a[i].second + b[j].second);
            ++i, ++j;
        }
    }
    out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
    return out;
}

// numpy's unique(values[~skip], return_counts=return_counts) of a float
// column by counting, or nothing where numpy's sort is needed.  Runs without
// the GIL; the caller holds the column.
template <class T>
std::optional<py::object> counted_floats(Strided<const T> v, const py::dtype& dtype, bool return_counts,
                                         const bool* skip) {
    const Index n = v.size;
    // The rows go in short stretches to whichever thread is free (a thread the
    // system runs late takes few or none), each thread counting into a table
    // of its own; the tables' sorted values are then merged, their counts added.
    std::vector<T> sample;
    const Index step = std::max<Index>(1, n / 2048);
    for (Index i = 0; i < n; i += step)
        if (!(skip && skip[i]) && v[i] == v[i]) sample.push_back(v[i]);
    std::sort(sample.begin(), sample.end());
    // Among 2048 sampled rows, k distinct values spread evenly repeat about
    // 2048² / 2k times: some 33 at k = n / 16 of a million rows, never for
    // values all distinct.  Fewer repeats than 4: the counting would give up
    // past n / 16 values, so the sort is taken at once.
    size_t expected = 0;  // distinct values a table may expect
    if (sample.size() >= 1024) {
        size_t repeats = 0;
        for (size_t i = 1; i < sample.size(); ++i) repeats += sample[i] == sample[i - 1];
        if (repeats < 4) return std::nullopt;
        // As many pairs of sampled rows share a value as s² / 2k for k values.
        expected = sample.size() * sample.size() / (2 * repeats);
    }
    const unsigned runs = sample.empty() ? 1u : threads_now(static_cast<size_t>(n), size_t{1} << 18);
    constexpr Index kStretch = Index{1} << 15;
    const Index stretches = (n + kStretch - 1) / kStretch;
    std::vector<FloatCounts<T>> tables(runs);
    const size_t expected_per_table = std::min({expected, static_cast<size_t>(n) / 16, static_cast<size_t>(n / runs)});
    std::vector<typename FloatCounts<T>::Counted> lists(runs);
    std::atomic<Index> next{0};
    std::atomic<bool> refused{false};
    typename FloatCounts<T>::Shared shared;
    shared.most = std::max<size_t>(4096, static_cast<size_t>(n) / 16) * runs;  // the tables count a value each
    Index nans = 0;
    {
        py::gil_scoped_release nogil;
        // Both zeros, in one table or two, send the column to numpy's sort:
        // the zeros counted are told after each stretch, so that the sort
        // starts soon after the second zero is met.
        std::atomic<unsigned> zeros{0};
        run_chunks(runs, runs, [&](unsigned r) {
            tables[r].expect(expected_per_table);
            for (Index s; !refused.load(std::memory_order_relaxed) && (s = next.fetch_add(1)) < stretches;)
                if (!tables[r].count(v, s * kStretch, std::min(n, (s + 1) * kStretch), skip, shared) ||
                    (zeros.fetch_or(tables[r].zeros(), std::memory_order_relaxed) | tables[r].zeros()) == 3u)
                    refused.store(true, std::memory_order_relaxed);
        });
        if (refused.load()) return std::nullopt;
        run_chunks(runs, runs, [&](unsigned r) { lists[r] = tables[r].sorted(); });
        for (unsigned r = 0; r < runs; ++r) nans += tables[r].nans();
        tables.clear();
        // Pairs of lists merged level by level, the merges of one level side by side.
        for (unsigned step = 1; step < runs; step *= 2) {
            const unsigned pairs = (runs + 2 * step - 1) / (2 * step);
            run_chunks(pairs, pairs, [&](unsigned p) {
                const unsigned left = p * 2 * step, right = left + step;
                if (right >= runs) return;
                lists[left] = merged<T>(lists[left], lists[right]);
                typename FloatCounts<T>::Counted().swap(lists[right]);
            });
        }
    }
    auto& distinct = lists[0];
    if (nans > 0) distinct.emplace_back(std::numeric_limits<T>::quiet_NaN(), nans);  // last, one value
    const Index k = static_cast<Index>(distinct.size());
    py::array values(dtype, std::vector<py::ssize_t>{k});
    T* d = static_cast<T*>(values.mutable_data());
    for (Index r = 0; r < k; ++r) d[r] = distinct[r].first;
    if (!return_counts) return values;
    py::array_t<Index> counts(k);
    Index* c = counts.mutable_data();
    for (Index r = 0; r < k; ++r) c[r] = distinct[r].second;
    return py::make_tuple(values, counts);
}

template <class T>
std::optional<py::object> unique_of_floats_hashed(const py::array& values, bool return_counts) {
    return counted_floats<T>(read1d<T>(values), values.dtype(), return_counts, nullptr);
}

}  // namespace

// ---------------------------------------------------------------- object cells grouped

namespace {

bool is_number(const CellGroups& g, Index s) {
    switch (g.kind[s]) {
        case CellGroups::Int:
        case CellGroups::BigInt:
        case CellGroups::Bool: return true;
        case CellGroups::Float: return !std::isnan(PyFloat_AS_DOUBLE(g.rep[s].ptr()));
        default: return false;
    }
}

}  // namespace

bool CellGroups::null(Index group) const {
    return kind[group] == None || (kind[group] == Float && std::isnan(PyFloat_AS_DOUBLE(rep[group].ptr())));
}

namespace {

// One cell's share of a column's fingerprint: its address at its position.
inline std::uint64_t fingerprint_of(PyObject* cell, Index i) {
    return (reinterpret_cast<std::uintptr_t>(cell) ^ static_cast<std::uint64_t>(i)) * 0x9e3779b97f4a7c15ULL;
}

}  // namespace

std::uint64_t cells_fingerprint(ObjectCells cells) {
    std::uint64_t f = 0;
    for (Index i = 0; i < cells.size; ++i) f += fingerprint_of(cells[i], i);
    return f;
}

namespace {

// What a cell is grouped by: its kind (in the top bits of `hash`) and its
// value (an int's value, a float's bits, a text's object for comparing).
struct CellKey {
    std::uint64_t hash = 0, key = 0;
    CellGroups::Kind kind = CellGroups::None;
    bool grouped = false;  // false: a cell of another kind
};

// An int of one digit, read in place.
inline bool small_int(PyObject* c, long long& v) {
#if PY_VERSION_HEX >= 0x030C0000
    auto* i = reinterpret_cast<PyLongObject*>(c);
    if (!_PyLong_IsCompact(i)) return false;
    v = _PyLong_CompactValue(i);
#else
    const Py_ssize_t size = Py_SIZE(c);
    if (size < -1 || size > 1) return false;
    v = size * static_cast<long long>(reinterpret_cast<PyLongObject*>(c)->ob_digit[0]);
#endif
    return true;
}

inline CellKey key_of(PyObject* c) {
    CellKey k;
    k.grouped = true;
    if (PyUnicode_CheckExact(c)) {
        k.kind = CellGroups::Text;
        const Py_hash_t cached = reinterpret_cast<PyASCIIObject*>(c)->hash;
        k.hash = cached != -1 ? static_cast<std::uint64_t>(cached) : python_hash(c);
        k.key = reinterpret_cast<std::uintptr_t>(c);
    } else if (PyLong_CheckExact(c)) {
        int overflow = 0;
        long long v = 0;
        if (!small_int(c, v)) v = PyLong_AsLongLongAndOverflow(c, &overflow);
        if (overflow) {
            k.kind = CellGroups::BigInt;
            k.hash = python_hash(c);
            k.key = reinterpret_cast<std::uintptr_t>(c);
        } else {
            k.kind = CellGroups::Int;
            k.hash = k.key = static_cast<std::uint64_t>(v);
        }
    } else if (PyFloat_CheckExact(c)) {
        k.kind = CellGroups::Float;
        const double v = PyFloat_AS_DOUBLE(c);
        std::memcpy(&k.key, &v, sizeof k.key);
        k.hash = k.key;
    } else if (PyBool_Check(c)) {
        k.kind = CellGroups::Bool;
        k.hash = k.key = c == Py_True;
    } else if (c == Py_None) {
        k.kind = CellGroups::None;
    } else {
        k.grouped = false;
    }
    k.hash = (mix(k.hash) >> 3) | (static_cast<std::uint64_t>(k.kind) << 61);
    return k;
}

// Cells placed in groups, each by one probe: the slot holds what the
// comparison needs.
class CellTable {
public:
    struct Slot {
        std::uint64_t hash = 0, key = 0;
        std::int32_t group = -1;
    };

    // The slot of the cell `c` keyed `k`; `added` when its group is new
    // (groups numbered in order of first occurrence).
    Slot& find_or_add(const CellKey& k, PyObject* c, bool& added) {
        if ((groups_ + 1) * 2 > slots_.size()) grow();
        for (size_t i = k.hash & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.group < 0) {
                s.hash = k.hash;
                s.key = k.key;
                s.group = static_cast<std::int32_t>(groups_++);
                added = true;
                return s;
            }
            if (s.hash != k.hash) continue;
            if (s.key == k.key) return s;
            if (k.kind == CellGroups::Text && text_equal(reinterpret_cast<PyObject*>(s.key), c)) return s;
            if (k.kind == CellGroups::BigInt && python_equal(reinterpret_cast<PyObject*>(s.key), c)) return s;
        }
    }
private:
    void grow() {
        std::vector<Slot> old(std::max<size_t>(1024, slots_.size() * 2));
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.group < 0) continue;
            size_t i = s.hash & mask_;
            while (slots_[i].group >= 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    size_t groups_ = 0, mask_ = 0;
};

}  // namespace

std::optional<CellGroups> group_cells(ObjectCells cells) {
    const Index n = cells.size;
    if (n > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    CellGroups g;
    g.group_of.resize(n);
    CellTable table;
    std::vector<Index> counts;
    // Columns repeat the very same objects (shared texts, small ints, None): a
    // cell met before is placed by its address, without a look at the object.
    struct Seen {
        PyObject* cell = nullptr;
        std::int32_t group = -1;
    };
    constexpr std::uintptr_t seen_mask = (1u << 14) - 1;
    std::vector<Seen> seen(seen_mask + 1);
    for (Index i = 0; i < n; ++i) {
        // The other objects lie scattered in memory: ask for them ahead.
        if (i + 16 < n) __builtin_prefetch(cells[i + 16]);
        PyObject* c = cells[i];
        g.fingerprint += fingerprint_of(c, i);
        const auto address = reinterpret_cast<std::uintptr_t>(c);
        Seen& before = seen[((address >> 4) ^ (address >> 18)) & seen_mask];
        std::int32_t group = before.group;
        if (before.cell != c) {
            const CellKey k = key_of(c);
            if (!k.grouped) return std::nullopt;
            bool added = false;
            group = table.find_or_add(k, c, added).group;
            if (added) {
                g.rep.push_back(py::reinterpret_borrow<py::object>(c));
                g.kind.push_back(k.kind);
                g.first.push_back(i);
                counts.push_back(0);
            }
            // Texts and the interpreter's shared singletons come back; other
            // numbers are mostly objects of their own, kept out of the way.
            const bool shared = k.kind == CellGroups::Text || k.kind == CellGroups::None || k.kind == CellGroups::Bool ||
                                (k.kind == CellGroups::Int && static_cast<std::int64_t>(k.key) >= -5 &&
                                 static_cast<std::int64_t>(k.key) <= 256);
            if (shared) before = {c, group};
        }
        ++counts[static_cast<size_t>(group)];
        g.group_of[i] = group;
    }
    g.count = std::move(counts);
    return g;
}

std::optional<std::vector<Index>> sorted_if_certain(const CellGroups& g, std::vector<Index> subset) {
    bool texts = true, numbers = true;
    for (Index s : subset) {
        texts = texts && g.kind[s] == CellGroups::Text;
        numbers = numbers && is_number(g, s);
    }
    if (texts) {
        sort_by_text(subset, [&](Index s) { return g.rep[static_cast<size_t>(s)].ptr(); });
        return subset;
    }
    if (!numbers) return std::nullopt;
    std::sort(subset.begin(), subset.end(), [&](Index a, Index b) { return python_less(g.rep[a].ptr(), g.rep[b].ptr()); });
    // Equal numbers of different types (1, 1.0, True) or both float zeros:
    // which one numpy keeps depends on its sort.
    for (size_t r = 1; r < subset.size(); ++r)
        if (python_equal(g.rep[subset[r - 1]].ptr(), g.rep[subset[r]].ptr())) return std::nullopt;
    return subset;
}

bool sort_fails(const CellGroups& g, std::vector<std::int32_t> groups_of_cells) {
    return SortReplay(std::move(groups_of_cells), [&g](std::int32_t grp) { return g.rep[static_cast<size_t>(grp)].ptr(); })
        .fails();
}

py::object unique_of_kept_floats(const py::array& values, const bool* missing) {
    const auto view = read1d<double>(values);
    if (auto counted = counted_floats<double>(view, values.dtype(), true, missing)) return *counted;
    return unique_of_floats<double>(kept_copy<double>(values, missing), true);
}

py::object unique_of_floats(const py::array& values, bool return_counts, bool own) {
    // numpy sorts four-byte floats about as fast as the threads count them,
    // and with no memory but the copy (the tables of a few threads already
    // hold as much as such a column).
    const bool narrow = values.itemsize() == 4;
    if (!narrow)
        if (auto counted = unique_of_floats_hashed<double>(values, return_counts)) return *counted;
    if (narrow) return unique_of_floats<float>(own ? values : kept_copy<float>(values, nullptr), return_counts);
    return unique_of_floats<double>(own ? values : kept_copy<double>(values, nullptr), return_counts);
}

py::object unique_grouped(const py::array& values, const CellGroups& g, bool return_index, bool return_inverse,
                          bool return_counts) {
    std::vector<Index> all(g.first.size());
    std::iota(all.begin(), all.end(), 0);
    if (auto order = sorted_if_certain(g, std::move(all)))
        return assemble(values, g, *order, return_index, return_inverse, return_counts);
    // Texts among other values: the sort fails; find numpy's error directly.
    bool text = false, other = false;
    for (auto kind : g.kind) (kind == CellGroups::Text ? text : other) = true;
    if (!return_index && !return_inverse && text && other && sort_fails(g, g.group_of)) throw py::error_already_set();
    return numpy_unique(values, return_index, return_inverse, return_counts);
}

py::object unique(py::handle values, bool return_index, bool return_inverse, bool return_counts) {
    if (!is_plain_1d(values) || py::len(values) == 0) return numpy_unique(values, return_index, return_inverse, return_counts);
    auto a = py::reinterpret_borrow<py::array>(values);
    const char kind = dtype_kind(a);
    if (kind == 'O') {
        auto cells = read1d<PyObject*>(a);
        if (auto groups = group_cells(cells)) return unique_grouped(a, *groups, return_index, return_inverse, return_counts);
        if (!return_index && !return_inverse && mixes_text(cells) && cells_sort_fails(cells))
            throw py::error_already_set();
    } else if (kind == 'U' || kind == 'S') {
        auto grouped = group_fixed_texts(a);
        return assemble(values, grouped.first, grouped.second, return_index, return_inverse, return_counts);
    } else if (kind == 'f' && !return_index && !return_inverse && (a.itemsize() == 8 || a.itemsize() == 4)) {
        return unique_of_floats(a, return_counts, /*own=*/false);
    }
    return numpy_unique(values, return_index, return_inverse, return_counts);
}

// ---------------------------------------------------------------- texts

namespace {

// Width numpy gives the text of a numpy number of this type.  The cache holds
// each type it has seen, so that no other type can come to live at the
// address of one that has been freed and be taken for it.
Index numpy_text_width(PyObject* scalar) {
    static std::unordered_map<PyTypeObject*, std::pair<py::object, Index>> widths;
    PyTypeObject* type = Py_TYPE(scalar);
    auto it = widths.find(type);
    if (it != widths.end()) return it->second.second;
    py::object type_object = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
    py::object empty = np_attr("empty")(0, py::arg("dtype") = type_object);
    py::object dtype = empty.attr("astype")(import("builtins").attr("str")).attr("dtype");
    const Index w = index_size(dtype.attr("itemsize")) / 4;
    widths.emplace(type, std::make_pair(std::move(type_object), w));
    return w;
}

// numpy's text conversion tells its scalars by their type alone; a cell's
// `__class__` (which may lie, or raise) is never asked.
bool numpy_number(PyObject* c) {
    static py::handle generic = np_attr("generic");
    if (!PyObject_TypeCheck(c, reinterpret_cast<PyTypeObject*>(generic.ptr()))) return false;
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

// numpy's unique of the texts: texts[i] is the text of source group i, in
// order of first occurrence; `groups` holds the source groups' cells and
// counts.  Equal texts merge into one group.
py::object unique_of_group_texts(py::handle values, const std::vector<py::object>& texts, Index width,
                                 const Groups& groups, bool return_index, bool return_inverse, bool return_counts) {
    Groups merged;
    std::vector<Index> merged_of(texts.size());
    GroupTable table;
    for (size_t s = 0; s < texts.size(); ++s) {
        PyObject* t = texts[s].ptr();
        const Index next = static_cast<Index>(merged.first.size());
        const Index grp = table.find_or_add(python_hash(t), next, [&](Index other) {
            return python_equal(texts[static_cast<size_t>(merged.first[other])].ptr(), t);
        });
        if (grp == next) {
            merged.first.push_back(static_cast<Index>(s));  // for now: the source group standing for it
            merged.count.push_back(0);
        }
        merged.count[grp] += groups.count[s];
        merged_of[s] = grp;
    }
    std::vector<Index> order(merged.first.size());
    std::iota(order.begin(), order.end(), 0);
    sort_by_text(order, [&](Index grp) { return texts[static_cast<size_t>(merged.first[grp])].ptr(); });
    py::list distinct;
    for (Index grp : order) distinct.append(texts[static_cast<size_t>(merged.first[grp])]);
    // Source groups come in order of first occurrence, so the first one of a
    // merged group holds its first cell.
    for (auto& f : merged.first) f = groups.first[static_cast<size_t>(f)];
    if (return_inverse) {
        merged.group_of.resize(groups.group_of.size());
        for (size_t i = 0; i < groups.group_of.size(); ++i)
            merged.group_of[i] = static_cast<std::int32_t>(merged_of[static_cast<size_t>(groups.group_of[i])]);
    }
    py::object dtype = np_attr("dtype")(py::str("<U" + std::to_string(width)));
    py::object uniq = distinct.empty() ? np_attr("empty")(0, py::arg("dtype") = dtype)
                                       : np_attr("array")(distinct, py::arg("dtype") = dtype);
    return assemble(values, merged, order, return_index, return_inverse, return_counts, uniq);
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

py::object unique_of_texts(py::handle values, const CellGroups& g, const std::vector<Index>& subset,
                           bool return_index, bool return_inverse, bool return_counts) {
    const bool every_group = subset.size() == g.first.size();
    if (!every_group && (return_index || return_inverse))
        raise(PyExc_ValueError, "positions of the cells are known for a whole column only");
    std::vector<py::object> texts(subset.size());
    Groups source;
    Index width = 1;
    for (size_t r = 0; r < subset.size(); ++r) {
        Index w = 0;
        text_form(g.rep[subset[r]].ptr(), texts[r], w);
        width = std::max(width, w);
        source.first.push_back(g.first[subset[r]]);
        source.count.push_back(g.count[subset[r]]);
    }
    if (return_inverse) source.group_of = g.group_of;
    return unique_of_group_texts(values, texts, width, source, return_index, return_inverse, return_counts);
}

std::optional<py::object> unique_of_texts(const py::array& values, bool return_index, bool return_inverse,
                                          bool return_counts) {
    auto cells = read1d<PyObject*>(values);
    if (auto groups = group_cells(cells)) {
        std::vector<Index> all(groups->first.size());
        std::iota(all.begin(), all.end(), 0);
        return unique_of_texts(values, *groups, all, return_index, return_inverse, return_counts);
    }
    // Cells of other kinds: the text of each cell, numbers' texts made once
    // per distinct (type, value).
    const Index n = cells.size;
    if (n > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    std::vector<py::object> texts;
    Groups source;
    source.group_of.resize(n);
    Index width = 1;
    std::unordered_map<std::uint64_t, Index> float_texts, int_texts;
    for (Index i = 0; i < n; ++i) {
        const py::object cell = hold(cells[i]);  // its text form may run its methods
        PyObject* c = cell.ptr();
        std::unordered_map<std::uint64_t, Index>* memo = nullptr;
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
                add_to(source, i, it->second);
                continue;
            }
        }
        py::object text;
        Index w = 0;
        if (!text_form(c, text, w)) return std::nullopt;
        width = std::max(width, w);
        const Index grp = static_cast<Index>(texts.size());
        texts.push_back(std::move(text));
        if (memo) memo->emplace(key, grp);
        add_to(source, i, grp);
    }
    return unique_of_group_texts(values, texts, width, source, return_index, return_inverse, return_counts);
}

}  // namespace arraykit::kit
