// Key columns split into groups, and labels found again, in one pass each.
//
// Roads: a key column is read as C values only when it is a plain aligned
// ndarray in native byte order of a signed integer dtype, an unsigned one up to
// 32 bits or float32/float64 (numbers in foreign byte order or unaligned
// memory are first copied into plain memory by the caller); an object column
// is read as texts when its cells are all exact str or missing (None, NaN);
// anything else (other objects, bools, uint64, float16, dates) returns nullopt
// and the caller asks pandas, which gives the same answer.  Keys compare by value, as pandas labels do: an
// integral float is the integer it equals, -0.0 is 0, NaN is a missing key.
//
// Integer keys (or float keys that all hold integers) whose range is not much
// wider than the column are placed by their offset from the smallest key (no
// hashing, and the groups come out sorted); other keys go through an
// open-addressing table.  No Python object is touched inside the loops, so
// they run with the GIL released; the lookups of a long column are shared
// among a few threads.
#include "morphplus.hpp"
#include "vexlo/arrays.hpp"
#include "vexlo/distinct.hpp"
#include "vexlo/threads.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace morphplus {

using namespace vexlo;

namespace {

// A key by value: an integer (the int64 it equals) or, when it is not
// integral or lies outside int64, the bits of the float itself.
struct Key {
    std::uint64_t bits = 0;
    bool is_float = false;
};

constexpr double kTwo63 = 9223372036854775808.0;

template <class T>
inline bool encode(T value, Key& key) {
    if constexpr (std::is_floating_point_v<T>) {
        const double d = static_cast<double>(value);
        if (std::isnan(d)) return false;
        if (d >= -kTwo63 && d < kTwo63 && d == std::trunc(d)) {
            key = {static_cast<std::uint64_t>(static_cast<std::int64_t>(d)), false};
        } else {
            std::uint64_t b;
            std::memcpy(&b, &d, sizeof b);
            key = {b, true};
        }
    } else {
        key = {static_cast<std::uint64_t>(static_cast<std::int64_t>(value)), false};
    }
    return true;
}

inline double as_double(const Key& k) {
    if (!k.is_float) return static_cast<double>(static_cast<std::int64_t>(k.bits));
    double d;
    std::memcpy(&d, &k.bits, sizeof d);
    return d;
}

inline bool key_less(const Key& a, const Key& b) {
    if (!a.is_float && !b.is_float) return static_cast<std::int64_t>(a.bits) < static_cast<std::int64_t>(b.bits);
    return as_double(a) < as_double(b);
}

inline std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Open addressing with linear probing; groups numbered in order of arrival.
class KeyTable {
public:
    KeyTable() { rehash(1024); }

    std::int32_t find(const Key& k) const {
        for (std::uint64_t s = slot_of(k);; s = (s + 1) & mask_) {
            const Slot& slot = slots_[s];
            if (slot.group < 0) return -1;
            if (slot.bits == k.bits && slot.is_float == k.is_float) return slot.group;
        }
    }

    // The group of k, a new one when k is new (then `added` is set).
    std::int32_t insert(const Key& k, bool& added) {
        for (std::uint64_t s = slot_of(k);; s = (s + 1) & mask_) {
            Slot& slot = slots_[s];
            if (slot.group < 0) {
                const auto group = static_cast<std::int32_t>(keys_.size());
                slot = {k.bits, group, k.is_float};
                keys_.push_back(k);
                added = true;
                if (keys_.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
                return group;
            }
            if (slot.bits == k.bits && slot.is_float == k.is_float) {
                added = false;
                return slot.group;
            }
        }
    }

    const std::vector<Key>& keys() const { return keys_; }

private:
    struct Slot {
        std::uint64_t bits;
        std::int32_t group;
        bool is_float;
    };

    std::uint64_t slot_of(const Key& k) const { return mix(k.bits ^ (k.is_float ? 0x9e3779b97f4a7c15ULL : 0)) & mask_; }

    void rehash(std::size_t capacity) {
        slots_.assign(capacity, Slot{0, -1, false});
        mask_ = capacity - 1;
        for (std::size_t g = 0; g < keys_.size(); ++g) {
            std::uint64_t s = slot_of(keys_[g]);
            while (slots_[s].group >= 0) s = (s + 1) & mask_;
            slots_[s] = {keys_[g].bits, static_cast<std::int32_t>(g), keys_[g].is_float};
        }
    }

    std::vector<Slot> slots_;
    std::vector<Key> keys_;
    std::uint64_t mask_ = 0;
};

// Calls f(Strided<const T>) for the key dtypes the fast road reads.
template <class F>
bool visit_keys(const py::array& a, F&& f) {
    const char kind = dtype_kind(a);
    if (kind == 'b' || kind == 'c') return false;
    if (kind == 'u' && a.itemsize() == 8) return false;  // beyond int64: pandas' own uint64 labels
    return visit_numeric(a, std::forward<F>(f));
}

// Widest integer range placed by offset: a table of int32 slots no larger than
// a few times the column (or 64K slots for short columns).
bool dense_range(std::uint64_t range, std::size_t count) {
    const std::uint64_t limit = std::max<std::uint64_t>(std::uint64_t{1} << 16, 4 * static_cast<std::uint64_t>(count));
    return range < limit;
}

// The smallest and largest key of a column, when every key holds an integer
// (floats that do, as key columns cut from a float array do) within +-2^62;
// lo > hi for a column without keys.
template <class T>
bool integer_span(const Strided<const T>& cells, std::int64_t& lo, std::int64_t& hi) {
    const auto n = static_cast<std::size_t>(cells.size);
    const unsigned chunks = thread_count(n);
    struct Span {
        double low = std::numeric_limits<double>::infinity(), high = -std::numeric_limits<double>::infinity();
        std::int64_t ilow = std::numeric_limits<std::int64_t>::max(), ihigh = std::numeric_limits<std::int64_t>::min();
        bool integral = true;
    };
    std::vector<Span> spans(chunks);
    run_chunks(chunks, chunks, [&](unsigned c) {
        Span& sp = spans[c];
        const std::size_t from = chunk_begin(n, chunks, c), to = chunk_end(n, chunks, c);
        for (std::size_t i = from; i < to; ++i) {
            const T v = cells[static_cast<py::ssize_t>(i)];
            if constexpr (std::is_floating_point_v<T>) {
                const double d = static_cast<double>(v);
                if (std::isnan(d)) continue;
                sp.integral &= d == std::trunc(d);
                sp.low = d < sp.low ? d : sp.low;
                sp.high = d > sp.high ? d : sp.high;
            } else {
                const auto x = static_cast<std::int64_t>(v);
                sp.ilow = x < sp.ilow ? x : sp.ilow;
                sp.ihigh = x > sp.ihigh ? x : sp.ihigh;
            }
        }
    });
    lo = 0;
    hi = -1;
    if constexpr (std::is_floating_point_v<T>) {
        double low = std::numeric_limits<double>::infinity(), high = -low;
        for (const Span& sp : spans) {
            if (!sp.integral) return false;
            low = std::min(low, sp.low);
            high = std::max(high, sp.high);
        }
        if (low <= high) {
            constexpr double kTwo62 = 4611686018427387904.0;
            if (!(low >= -kTwo62 && high < kTwo62)) return false;
            lo = static_cast<std::int64_t>(low);
            hi = static_cast<std::int64_t>(high);
        }
    } else if (n > 0) {
        lo = std::numeric_limits<std::int64_t>::max();
        hi = std::numeric_limits<std::int64_t>::min();
        for (const Span& sp : spans) {
            lo = std::min(lo, sp.ilow);
            hi = std::max(hi, sp.ihigh);
        }
    }
    return true;
}

// Integer keys of a narrow range: each placed by its offset from the
// smallest, so the groups come out numbered in key order.  The column is cut
// into stretches, one per worker, as many as keep one count per offset per
// worker no larger than the column: each worker counts its stretch's keys by
// offset, the groups are numbered from the counts, then each worker writes
// its rows' groups, counting them off again.  The column is read twice, so a
// column another thread rewrites in between may disagree with itself: any
// key out of range, of an offset not counted or counted otherwise sends the
// column to the hash table, which reads every key once.
template <class T>
bool group_by_offset(const Strided<const T>& cells, Groups& g) {
    const auto n = static_cast<std::size_t>(cells.size);
    std::int64_t lo, hi;
    if (!integer_span(cells, lo, hi)) return false;
    if (hi < lo) {  // no key at all
        std::fill(g.row_group.begin(), g.row_group.end(), -1);
        return true;
    }
    const auto base = static_cast<std::uint64_t>(lo);
    const std::uint64_t range = static_cast<std::uint64_t>(hi) - base;
    if (!dense_range(range, n)) return false;
    const std::size_t offsets = static_cast<std::size_t>(range) + 1;
    const unsigned workers = static_cast<unsigned>(std::clamp<std::size_t>(n / offsets, 1, thread_count(n)));
    // Each worker clears its own counts (the first touch of new memory, side by side).
    std::vector<std::int32_t, Unwritten<std::int32_t>> counts(offsets * workers);
    std::atomic<bool> disagrees{false};
    // The offset of row i, or -1 for a missing key, or `offsets` for one out of range.
    auto offset_of = [&](std::size_t i) -> std::int64_t {
        const T v = cells[static_cast<py::ssize_t>(i)];
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(v)) return -1;
            if (!(v >= static_cast<T>(lo) && v <= static_cast<T>(hi))) return static_cast<std::int64_t>(offsets);
        }
        const std::uint64_t s = static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) - base;
        return s > range ? static_cast<std::int64_t>(offsets) : static_cast<std::int64_t>(s);
    };
    run_chunks(workers, workers, [&](unsigned w) {
        std::int32_t* count = counts.data() + offsets * w;
        std::fill(count, count + offsets, 0);
        const std::size_t from = chunk_begin(n, workers, w), to = chunk_end(n, workers, w);
        for (std::size_t i = from; i < to; ++i) {
            const std::int64_t s = offset_of(i);
            if (s < 0) continue;
            if (s == static_cast<std::int64_t>(offsets)) {
                disagrees.store(true, std::memory_order_relaxed);
                return;
            }
            ++count[s];
        }
    });
    if (disagrees.load()) return false;
    // Groups numbered over stretches of offsets: each stretch's groups
    // counted, then numbered from the groups of the stretches before it.
    std::vector<std::int32_t> group_of(offsets, -1);
    std::vector<std::uint8_t> owner(offsets, 0);  // the first worker whose stretch of rows holds the offset
    const unsigned parts = thread_count(offsets * workers, std::size_t{1} << 16);
    std::vector<std::int32_t> first_group(parts + 1, 0);
    auto total_at = [&](std::size_t s) {
        std::int64_t total = 0;
        for (unsigned w = 0; w < workers; ++w) total += counts[offsets * w + s];
        return total;
    };
    run_chunks(parts, parts, [&](unsigned p) {
        std::int32_t present = 0;
        const std::size_t from = chunk_begin(offsets, parts, p), to = chunk_end(offsets, parts, p);
        for (std::size_t s = from; s < to; ++s) present += total_at(s) > 0;
        first_group[p + 1] = present;
    });
    for (unsigned p = 0; p < parts; ++p) first_group[p + 1] += first_group[p];
    g.rows.resize(static_cast<std::size_t>(first_group[parts]));
    run_chunks(parts, parts, [&](unsigned p) {
        std::int32_t group = first_group[p];
        const std::size_t from = chunk_begin(offsets, parts, p), to = chunk_end(offsets, parts, p);
        for (std::size_t s = from; s < to; ++s) {
            const std::int64_t total = total_at(s);
            if (total == 0) continue;
            unsigned w = 0;
            while (counts[offsets * w + s] == 0) ++w;
            owner[s] = static_cast<std::uint8_t>(w);
            group_of[s] = group;
            g.rows[static_cast<std::size_t>(group++)] = total;
        }
    });
    const std::size_t groups = g.rows.size();
    g.first_row.assign(groups, -1);
    g.sorted.resize(groups);
    for (std::size_t k = 0; k < groups; ++k) g.sorted[k] = static_cast<std::int32_t>(k);
    run_chunks(workers, workers, [&](unsigned w) {
        std::int32_t* count = counts.data() + offsets * w;
        const std::size_t from = chunk_begin(n, workers, w), to = chunk_end(n, workers, w);
        for (std::size_t i = from; i < to; ++i) {
            const std::int64_t s = offset_of(i);
            if (s < 0) {
                g.row_group[i] = -1;
                continue;
            }
            const std::int32_t group = s < static_cast<std::int64_t>(offsets) ? group_of[s] : -1;
            if (group < 0 || count[s]-- == 0) {
                disagrees.store(true, std::memory_order_relaxed);
                return;
            }
            g.row_group[i] = group;
            // Only the owner writes an offset's first row: no two workers write one place.
            if (owner[s] == w && g.first_row[group] < 0) g.first_row[group] = static_cast<py::ssize_t>(i);
        }
        for (std::size_t s = 0; s < offsets; ++s)
            if (count[s] != 0) disagrees.store(true, std::memory_order_relaxed);
    });
    if (disagrees.load()) return false;
    for (py::ssize_t row : g.first_row)
        if (row < 0) return false;
    return true;
}

template <class T>
void group_by_hashing(const Strided<const T>& cells, Groups& g) {
    KeyTable table;
    Key k;
    bool added = false;
    for (py::ssize_t i = 0; i < cells.size; ++i) {
        if (!encode(cells[i], k)) {
            g.row_group[i] = -1;
            continue;
        }
        const std::int32_t group = table.insert(k, added);
        if (added) {
            g.first_row.push_back(i);
            g.rows.push_back(0);
        }
        g.row_group[i] = group;
        ++g.rows[group];
    }
    const auto& keys = table.keys();
    g.sorted.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) g.sorted[i] = static_cast<std::int32_t>(i);
    std::sort(g.sorted.begin(), g.sorted.end(),
              [&](std::int32_t a, std::int32_t b) { return key_less(keys[a], keys[b]); });
}

// Numeric labels ready to be found again: by offset when they are integers of
// a narrow range, else through the table.
class LabelIndex {
public:
    // False when two labels are equal (two missing ones included), as for
    // pandas an index with them is not unique.
    template <class T>
    bool build(const Strided<const T>& labels) {
        Key k;
        bool integers = true;
        py::ssize_t missing = 0;
        std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
        for (py::ssize_t i = 0; i < labels.size && integers; ++i) {
            if (!encode(labels[i], k)) {
                ++missing;  // a missing label matches nothing
                continue;
            }
            integers = !k.is_float;
            lo = std::min(lo, static_cast<std::int64_t>(k.bits));
            hi = std::max(hi, static_cast<std::int64_t>(k.bits));
        }
        if (missing > 1) return false;
        if (integers && lo <= hi) {
            const std::uint64_t range = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
            if (dense_range(range, static_cast<std::size_t>(labels.size))) {
                base_ = static_cast<std::uint64_t>(lo);
                offsets_.assign(range + 1, -1);
                for (py::ssize_t i = 0; i < labels.size; ++i) {
                    if (!encode(labels[i], k)) continue;
                    const std::uint64_t s = k.bits - base_;
                    if (s > range || offsets_[s] >= 0) return false;  // equal labels, or labels rewritten meanwhile
                    offsets_[s] = i;
                }
                return true;
            }
        }
        bool added = false;
        missing = 0;
        for (py::ssize_t i = 0; i < labels.size; ++i) {
            if (!encode(labels[i], k)) {
                if (++missing > 1) return false;
                continue;
            }
            table_.insert(k, added);
            if (!added) return false;
            position_.push_back(i);
        }
        return true;
    }

    std::int64_t find(const Key& k) const {
        if (!offsets_.empty()) {
            if (k.is_float) return -1;
            const std::uint64_t s = k.bits - base_;
            return s < offsets_.size() ? offsets_[s] : -1;
        }
        const std::int32_t group = table_.find(k);
        return group < 0 ? -1 : position_[group];
    }

private:
    KeyTable table_;
    std::vector<std::int64_t> position_;  // row of each group's first label
    std::vector<std::int64_t> offsets_;
    std::uint64_t base_ = 0;
};

// Text keys: exact str cells, with None and float NaN as missing keys (which
// pandas drops from its groups too); nullopt when any other cell is met.  The
// GIL stays held, so no Python code can rewrite the column while its cells
// are borrowed (the hashes are taken over threads that only read them), and
// no str method runs any.
bool is_object_column(const py::array& a) { return dtype_kind(a) == 'O'; }

std::optional<Groups> group_texts(const py::array& keys) {
    const ObjectCells cells = read1d<PyObject*>(keys);
    Groups g;
    g.row_group.resize(static_cast<std::size_t>(cells.size));
    TextIndex index;
    TextNumbers numbered = number_texts(cells, index, g.row_group.data());
    if (numbered.rows < cells.size) return std::nullopt;
    g.first_row = std::move(numbered.first_row);
    g.rows = std::move(numbered.count);
    g.stretch_rows = std::move(numbered.stretch_count);
    g.sorted = index.sorted();
    return g;
}

// The labels of a learnt table (unique), ready to tell where each key of a
// column sits among them: numbers through a LabelIndex, texts through a text
// index that finds most keys by the address of their object.
class Labels {
public:
    // nullopt when the labels are not for the fast road (a label that is no
    // text among texts, a dtype it does not read, or two equal labels, for
    // which pandas' own reindexing has its error).
    static std::optional<Labels> of(const py::array& labels) {
        if (!is_plain_1d(labels)) return std::nullopt;
        Labels out;
        out.texts_ = is_object_column(labels);
        if (out.texts_) {
            const ObjectCells cells = read1d<PyObject*>(labels);
            out.text_index_.reserve(static_cast<std::size_t>(cells.size));
            bool added = false;
            bool texts_only = true;
            if (walk_texts(cells, 0, cells.size, out.text_index_, [&](py::ssize_t i, PyObject* cell, std::uint64_t h) {
                    texts_only = texts_only && h != kMissingHash;  // and no text twice
                    if (!texts_only) return;
                    out.text_index_.insert(cell, h, added);
                    texts_only = added;
                    if (added) out.text_position_.push_back(i);
                }) < cells.size || !texts_only)
                return std::nullopt;
            return out;
        }
        bool unique = false;
        if (!visit_keys(labels, [&](auto cells) {
                py::gil_scoped_release unlocked;
                unique = out.numbers_.build(cells);
            }) || !unique)
            return std::nullopt;
        return out;
    }

    // Calls found(i, position) for every row i of `keys`, over threads, with
    // the position of the row's key among the labels (-1 for a key they lack
    // or a missing one); false, with nothing told, when `keys` is not for the
    // fast road or not of the labels' kind.  `found` touches no Python object.
    template <class F>
    bool find_rows(const py::array& keys, F&& found) const {
        if (!is_plain_1d(keys) || is_object_column(keys) != texts_) return false;
        if (texts_) {
            const ObjectCells cells = read1d<PyObject*>(keys);
            return find_text_rows(cells, text_index_, [&](py::ssize_t i, std::int32_t number) {
                       found(i, number >= 0 ? text_position_[static_cast<std::size_t>(number)] : std::int64_t{-1});
                   }) == cells.size;
        }
        return visit_keys(keys, [&](auto cells) {
            py::gil_scoped_release unlocked;
            const auto rows = static_cast<std::size_t>(cells.size);
            over_ranges(rows, std::size_t{1} << 16, [&](std::size_t from, std::size_t to) {
                Key k;
                for (std::size_t i = from; i < to; ++i) {
                    const auto row = static_cast<py::ssize_t>(i);
                    found(row, encode(cells[row], k) ? numbers_.find(k) : std::int64_t{-1});
                }
            });
        });
    }

private:
    Labels() : text_index_(true) {}

    bool texts_ = false;
    TextIndex text_index_;
    std::vector<std::int64_t> text_position_;  // row of each text's label
    LabelIndex numbers_;
};

}  // namespace

std::optional<Groups> group_keys(const py::array& keys) {
    if (!is_plain_1d(keys) || keys.size() >= std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    if (is_object_column(keys)) return group_texts(keys);
    Groups g;
    const bool read = visit_keys(keys, [&](auto cells) {
        py::gil_scoped_release unlocked;
        g.row_group.resize(static_cast<std::size_t>(cells.size));
        if (group_by_offset(cells, g)) return;
        g.first_row.clear();
        g.rows.clear();
        g.sorted.clear();
        group_by_hashing(cells, g);
    });
    if (!read) return std::nullopt;
    return g;
}

std::optional<LabelLookup> label_positions(const py::array& labels, const py::array& keys) {
    const std::optional<Labels> index = Labels::of(labels);
    if (!index) return std::nullopt;
    py::array_t<std::int64_t> positions(keys.size());
    std::int64_t* out = positions.mutable_data();
    std::atomic<py::ssize_t> missed{0};
    if (!index->find_rows(keys, [&](py::ssize_t i, std::int64_t position) {
            out[i] = position;
            if (position < 0) missed.fetch_add(1, std::memory_order_relaxed);
        }))
        return std::nullopt;
    return LabelLookup{positions, missed.load()};
}

std::optional<py::array> values_at_keys(const py::array& labels, const py::array& keys, const py::array& values) {
    if (values.size() != labels.size()) return std::nullopt;
    const std::optional<Labels> index = Labels::of(labels);
    if (!index) return std::nullopt;
    std::optional<py::array> result;
    bool read = false;
    visit_numeric(values, [&](auto cells) {
        using T = std::remove_cvref_t<decltype(cells[0])>;
        py::array out(values.dtype(), std::vector<py::ssize_t>{keys.size()});
        T* into = static_cast<T*>(out.mutable_data());
        std::atomic<bool> missed{false};
        read = index->find_rows(keys, [&](py::ssize_t i, std::int64_t position) {
            if (position >= 0) {
                into[i] = cells[position];
            } else {
                into[i] = T{};
                missed.store(true, std::memory_order_relaxed);
            }
        });
        if (read && !missed.load()) result = out;
    });
    // Values of another dtype, or a key the table lacks: the positions, for a take.
    if (!read || !result) return std::nullopt;
    return result;
}

}  // namespace morphplus
