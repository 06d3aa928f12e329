#include "vexlo/distinct.hpp"
#include "vexlo/arrays.hpp"
#include "vexlo/safety.hpp"
#include "vexlo/threads.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <utility>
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
            // A numpy array has no isnull: the sorting error is the one to report.
            if (!is_ordinary(inner)) throw;
        }
        throw;
    }
}


TextIndex::TextIndex(bool by_address) {
    slots_.assign(1024, Slot{0, nullptr, -1});
    if (by_address) by_address_.assign(slots_.size(), AddressSlot{nullptr, -1});
    mask_ = slots_.size() - 1;
}

void TextIndex::place_address(PyObject* text, std::int32_t number) {
    std::size_t s = address_slot(text);
    while (by_address_[s].text) s = (s + 1) & mask_;
    by_address_[s] = {text, number};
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
            else if (!by_address_.empty())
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

void TextIndex::reserve(std::size_t texts) {
    std::size_t size = slots_.size();
    while (texts * 2 > size) size *= 2;
    if (size > slots_.size()) rehash(size);
    texts_.reserve(texts);
}

void TextIndex::grow() { rehash(slots_.size() * 2); }

void TextIndex::rehash(std::size_t size) {
    std::vector<Slot> old;
    old.swap(slots_);
    const bool by_address = !by_address_.empty();
    slots_.assign(size, Slot{0, nullptr, -1});
    if (by_address) by_address_.assign(slots_.size(), AddressSlot{nullptr, -1});
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.number < 0) continue;
        std::size_t s = slot.hash & mask_;
        while (slots_[s].number >= 0) s = (s + 1) & mask_;
        slots_[s] = slot;
        if (by_address) place_address(slot.text, slot.number);
    }
}

namespace {

// Sort keys of texts past the code points they all share: the next code
// points, each plus one (0 past a text's end, so a text sorts before the
// longer ones it begins), packed highest first: seven of 9 bits when every
// text is one byte per code point, else three of 21 bits.  Texts with equal
// keys are ordered by a whole comparison.
struct SortKeys {
    std::size_t skip = 0;
    bool narrow = true;

    // Read over threads: the caller holds the GIL and the texts are exact str.
    explicit SortKeys(const std::vector<PyObject*>& texts) {
        if (texts.empty()) return;
        PyObject* first = texts.front();
        std::atomic<std::size_t> shared_skip{static_cast<std::size_t>(PyUnicode_GET_LENGTH(first))};
        std::atomic<bool> all_narrow{true};
        over_ranges(texts.size(), std::size_t{1} << 11, [&](std::size_t from, std::size_t to) {
            std::size_t least = shared_skip.load(std::memory_order_relaxed);
            bool narrow_here = true;
            const int ka = PyUnicode_KIND(first);
            const void* a = PyUnicode_DATA(first);
            for (std::size_t k = from; k < to; ++k) {
                PyObject* t = texts[k];
                const int kb = PyUnicode_KIND(t);
                narrow_here = narrow_here && kb == PyUnicode_1BYTE_KIND;
                const std::size_t n = std::min(least, static_cast<std::size_t>(PyUnicode_GET_LENGTH(t)));
                const void* b = PyUnicode_DATA(t);
                std::size_t i = 0;
                if (ka == PyUnicode_1BYTE_KIND && kb == PyUnicode_1BYTE_KIND) {
                    const auto* x = static_cast<const unsigned char*>(a);
                    const auto* y = static_cast<const unsigned char*>(b);
                    while (i < n && x[i] == y[i]) ++i;
                } else {
                    while (i < n && PyUnicode_READ(ka, a, i) == PyUnicode_READ(kb, b, i)) ++i;
                }
                least = i;
            }
            std::size_t seen = shared_skip.load(std::memory_order_relaxed);
            while (least < seen && !shared_skip.compare_exchange_weak(seen, least, std::memory_order_relaxed)) {
            }
            if (!narrow_here) all_narrow.store(false, std::memory_order_relaxed);
        });
        skip = shared_skip.load();
        narrow = all_narrow.load();
    }

    std::uint64_t of(PyObject* text) const {
        const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
        const int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        const unsigned per_key = narrow ? 7 : 3, bits = narrow ? 9 : 21;
        std::uint64_t key = 0;
        for (unsigned j = 0; j < per_key; ++j) {
            const std::size_t at = skip + j;
            const std::uint64_t code = at < length ? std::uint64_t{PyUnicode_READ(kind, data, at)} + 1 : 0;
            key = (key << bits) | code;
        }
        return key;
    }
};

}  // namespace

std::vector<std::int32_t> TextIndex::sorted() const {
    if (texts_.empty()) return {};
    const SortKeys keys(texts_);
    struct Keyed {
        std::uint64_t key;
        std::int32_t number;
    };
    std::vector<Keyed> order(texts_.size());
    over_ranges(order.size(), std::size_t{1} << 11, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) order[i] = {keys.of(texts_[i]), static_cast<std::int32_t>(i)};
    });
    // By key, then texts of equal keys by a whole comparison: exact str
    // objects compare without running any Python code.
    std::vector<Keyed> spare(order.size());
    if (radix_sort(order.data(), spare.data(), order.size(), [](const Keyed& k) { return k.key; }) != order.data())
        order.swap(spare);
    auto by_text = [&](const Keyed& a, const Keyed& b) {
        return PyUnicode_Compare(texts_[static_cast<std::size_t>(a.number)], texts_[static_cast<std::size_t>(b.number)]) < 0;
    };
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i + 1;
        while (j < order.size() && order[j].key == order[i].key) ++j;
        if (j - i > 1) std::sort(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j), by_text);
        i = j;
    }
    std::vector<std::int32_t> numbers(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) numbers[i] = order[i].number;
    return numbers;
}

py::ssize_t find_texts(const ObjectCells& cells, const TextIndex& index, std::int32_t* numbers) {
    return find_text_rows(cells, index, [numbers](py::ssize_t i, std::int32_t number) { numbers[i] = number; });
}

namespace {

// The distinct objects of one stretch of rows, numbered by address in order
// of first appearance.
class StretchObjects {
public:
    explicit StretchObjects(std::size_t most) : most_(most) { slots_.assign(1024, Slot{nullptr, -1}); }

    void prefetch(PyObject* cell) const { __builtin_prefetch(&slots_[slot_of(cell)]); }
    // The number of `cell`, or -1 when it came first.
    std::int32_t find(PyObject* cell) const {
        for (std::size_t s = slot_of(cell);; s = (s + 1) & (slots_.size() - 1)) {
            if (slots_[s].cell == cell) return slots_[s].number;
            if (!slots_[s].cell) return -1;
        }
    }

    // A number for a new `cell`; -1 once more distinct objects than `most` came.
    std::int32_t add(PyObject* cell, py::ssize_t row) {
        if (objects.size() >= most_) return -1;
        std::size_t s = slot_of(cell);
        while (slots_[s].cell) s = (s + 1) & (slots_.size() - 1);
        const auto n = static_cast<std::int32_t>(objects.size());
        slots_[s] = {cell, n};
        objects.push_back(cell);
        first_row.push_back(row);
        count.push_back(0);
        if (objects.size() * 2 > slots_.size()) grow();
        return n;
    }

    std::vector<PyObject*> objects;
    std::vector<py::ssize_t> first_row;
    std::vector<std::int64_t> count;
    std::vector<std::uint64_t> hash;  // text_hash of each object, taken by the stretch's own thread once it is read

    void take_hashes() {
        hash.resize(objects.size());
        for (std::size_t l = 0; l < objects.size(); ++l) hash[l] = text_hash(objects[l]);
    }

private:
    struct Slot {
        PyObject* cell;
        std::int32_t number;
    };
    std::size_t slot_of(PyObject* cell) const {
        auto x = reinterpret_cast<std::uintptr_t>(cell) >> 4;
        x *= 0x9e3779b97f4a7c15ULL;
        return (x ^ (x >> 29)) & (slots_.size() - 1);
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, Slot{nullptr, -1});
        for (const Slot& slot : old) {
            if (!slot.cell) continue;
            std::size_t s = slot_of(slot.cell);
            while (slots_[s].cell) s = (s + 1) & (slots_.size() - 1);
            slots_[s] = slot;
        }
    }
    std::size_t most_;
    std::vector<Slot> slots_;
};

constexpr py::ssize_t kProbeRows = 8192;

struct Stretch {
    std::unique_ptr<StretchObjects> objects;
    py::ssize_t stop = 0;           // first row of another kind, or the stretch's end
    py::ssize_t first_missing = -1;
    bool gave_up = false;
    std::vector<std::int32_t> number;  // of each distinct object, in the index
};

TextNumbers number_by_walking(const ObjectCells& cells, TextIndex& index, std::int32_t* numbers) {
    TextNumbers out;
    bool added = false;
    out.rows = walk_texts(cells, 0, cells.size, index, [&](py::ssize_t i, PyObject* cell, std::uint64_t h) {
        if (h == kMissingHash) {
            if (numbers) numbers[i] = -1;
            if (out.first_missing < 0) out.first_missing = i;
            return;
        }
        const std::int32_t n = index.insert(cell, h, added);
        if (added) {
            out.first_row.push_back(i);
            out.count.push_back(0);
        }
        if (numbers) numbers[i] = n;
        ++out.count[static_cast<std::size_t>(n)];
    });
    return out;
}

// Columns of many distinct objects: the hashes are taken over threads (the
// objects read there, all at once), each stretch's rows listed by the share of
// the texts their hash falls in; then each thread numbers the texts of one
// share, walking its rows in row order, in a table small enough to stay in its
// core's cache (an object is read again only when another one shares its
// hash; the same object is found by its address).  The shares' texts are met
// by their first rows and put in the index in that order, as one walk over
// the rows would put them.
TextNumbers number_by_hashing(const ObjectCells& cells, TextIndex& index, std::int32_t* numbers) {
    const auto rows = static_cast<std::size_t>(cells.size);
    const unsigned chunks = thread_count(rows);
    if (rows / chunks >= std::numeric_limits<std::uint32_t>::max()) return number_by_walking(cells, index, numbers);
    std::unique_ptr<std::uint64_t[]> hashes(new std::uint64_t[rows]);
    const unsigned shares = chunks;
    // The share of a hash: bits the index's slots do not start from.
    auto share_of = [shares](std::uint64_t h) { return static_cast<unsigned>(((h >> 30) & 0xffffffffu) * shares >> 32); };
    struct Listed {
        py::ssize_t other = -1, missing = -1;
        std::vector<std::vector<std::uint32_t>> rows;  // of each share, from the stretch's start
    };
    std::vector<Listed> stretches(chunks);
    run_chunks(chunks, chunks, [&](unsigned c) {
        const std::size_t from = chunk_begin(rows, chunks, c), to = chunk_end(rows, chunks, c);
        Listed& st = stretches[c];
        st.rows.resize(shares);
        for (auto& listed : st.rows) listed.reserve((to - from) / shares + (to - from) / (4 * shares) + 16);
        for (std::size_t i = from; i < to; ++i) {
            PyObject* cell = cells[static_cast<py::ssize_t>(i)];
            if (cell && PyUnicode_CheckExact(cell)) {
                const std::uint64_t h = text_hash(cell);
                hashes[i] = h;
                st.rows[share_of(h)].push_back(static_cast<std::uint32_t>(i - from));
            } else if (cell && is_missing_cell(cell)) {
                hashes[i] = kMissingHash;
                if (st.missing < 0) st.missing = static_cast<py::ssize_t>(i);
            } else {
                st.other = static_cast<py::ssize_t>(i);  // the rows read end here
                return;
            }
        }
    });
    TextNumbers out;
    out.rows = cells.size;
    for (const Listed& st : stretches)
        if (st.other >= 0) {
            out.rows = st.other;
            break;
        }
    for (const Listed& st : stretches)
        if (st.missing >= 0 && st.missing < out.rows) {
            out.first_missing = st.missing;
            break;
        }

    struct alignas(64) Share {  // apart in the cache: each is written by its own thread
        TextIndex texts;
        std::vector<py::ssize_t> first_row;
        std::vector<std::int64_t> count;
        std::vector<std::uint64_t> hash;
        std::vector<std::int32_t> number;  // in the index
    };
    std::vector<Share> share(shares);
    run_chunks(shares, shares, [&](unsigned p) {
        Share& mine = share[p];
        bool added = false;
        constexpr std::size_t kAhead = 16;
        for (unsigned c = 0; c < chunks; ++c) {
            const auto from = static_cast<py::ssize_t>(chunk_begin(rows, chunks, c));
            const std::vector<std::uint32_t>& listed = stretches[c].rows[p];
            for (std::size_t k = 0; k < listed.size(); ++k) {
                const py::ssize_t i = from + listed[k];
                if (i >= out.rows) break;
                if (k + kAhead < listed.size()) {
                    const py::ssize_t j = from + listed[k + kAhead];
                    __builtin_prefetch(&hashes[j]);
                    __builtin_prefetch(&cells[j]);
                }
                const std::uint64_t h = hashes[i];
                const std::int32_t n = mine.texts.insert(cells[i], h, added);
                if (added) {
                    mine.first_row.push_back(i);
                    mine.count.push_back(0);
                    mine.hash.push_back(h);
                }
                ++mine.count[static_cast<std::size_t>(n)];
            }
        }
    });
    // The shares met in order of first rows (each share's are in that order).
    std::size_t distinct = 0;
    for (Share& mine : share) {
        distinct += mine.first_row.size();
        mine.number.resize(mine.first_row.size());
    }
    struct Met {
        unsigned share;
        std::uint32_t at;
    };
    std::vector<Met> order(distinct);
    {
        std::vector<std::size_t> next(shares, 0);
        std::vector<py::ssize_t> head(shares);  // each share's next first row, past the rows when it has none
        auto advance = [&](unsigned p) {
            head[p] = next[p] < share[p].first_row.size() ? share[p].first_row[next[p]] : cells.size;
        };
        for (unsigned p = 0; p < shares; ++p) advance(p);
        for (std::size_t k = 0; k < distinct; ++k) {
            unsigned best = 0;
            for (unsigned p = 1; p < shares; ++p) best = head[p] < head[best] ? p : best;
            order[k] = {best, static_cast<std::uint32_t>(next[best]++)};
            advance(best);
        }
    }
    index.reserve(index.size() + distinct);
    out.first_row.reserve(distinct);
    out.count.reserve(distinct);
    bool added = false;
    constexpr std::size_t kAhead = 16;
    for (std::size_t k = 0; k < distinct; ++k) {
        if (k + kAhead < distinct) index.prefetch(share[order[k + kAhead].share].hash[order[k + kAhead].at]);
        Share& mine = share[order[k].share];
        const std::size_t l = order[k].at;
        const std::int32_t n = index.insert(mine.texts.texts()[l], mine.hash[l], added);
        mine.number[l] = n;
        if (added) {
            out.first_row.push_back(mine.first_row[l]);
            out.count.push_back(0);
        }
        out.count[static_cast<std::size_t>(n)] += mine.count[l];
    }
    if (!numbers) return out;
    run_chunks(chunks, chunks, [&](unsigned c) {
        const auto from = static_cast<py::ssize_t>(chunk_begin(rows, chunks, c));
        const py::ssize_t to = std::min(static_cast<py::ssize_t>(chunk_end(rows, chunks, c)), out.rows);
        for (py::ssize_t i = from; i < to; ++i) {
            const std::uint64_t h = hashes[i];
            if (h == kMissingHash) {
                numbers[i] = -1;
                continue;
            }
            const Share& mine = share[share_of(h)];
            numbers[i] = mine.number[static_cast<std::size_t>(mine.texts.find(cells[i], h))];
        }
    });
    return out;
}

}  // namespace

TextNumbers number_texts(const ObjectCells& cells, TextIndex& index, std::int32_t* numbers) {
    const auto rows = static_cast<std::size_t>(cells.size);
    const unsigned chunks = thread_count(rows);
    if (chunks < 2) return number_by_walking(cells, index, numbers);
    std::vector<Stretch> stretches(chunks);
    run_chunks(chunks, chunks, [&](unsigned c) {
        const auto begin = static_cast<py::ssize_t>(chunk_begin(rows, chunks, c));
        const auto end = static_cast<py::ssize_t>(chunk_end(rows, chunks, c));
        Stretch& st = stretches[c];
        st.stop = end;
        st.objects = std::make_unique<StretchObjects>(std::max<std::size_t>(1024, static_cast<std::size_t>(end - begin) / 8));
        StretchObjects& objects = *st.objects;
        // The rows of the stretch, up to a cell of another kind; false when the
        // stretch holds too many distinct objects.
        auto read_rows = [&]() {
            for (py::ssize_t i = begin; i < end; ++i) {
                if (i + 8 < end) objects.prefetch(cells[i + 8]);
                PyObject* cell = cells[i];
                std::int32_t n = objects.find(cell);  // an object met before is not read again
                if (n < 0) {
                    if (cell && PyUnicode_CheckExact(cell)) {
                        // Nearly every row a new object past the first few thousand: a
                        // column of that many distinct texts goes to the hashes at once.
                        if (i - begin >= kProbeRows && objects.objects.size() * 4 > static_cast<std::size_t>(i - begin) * 3)
                            return false;
                        n = objects.add(cell, i);
                        if (n < 0) return false;
                    } else if (cell && is_missing_cell(cell)) {
                        if (numbers) numbers[i] = -1;
                        if (st.first_missing < 0) st.first_missing = i;
                        continue;
                    } else {
                        st.stop = i;
                        return true;
                    }
                }
                if (numbers) numbers[i] = n;
                ++objects.count[static_cast<std::size_t>(n)];
            }
            return true;
        };
        st.gave_up = !read_rows();
        if (!st.gave_up) objects.take_hashes();
    });
    // The rows read end at the first stretch that stopped early.
    TextNumbers out;
    out.rows = cells.size;
    unsigned used = chunks;
    for (unsigned c = 0; c < chunks; ++c) {
        if (stretches[c].gave_up) return number_by_hashing(cells, index, numbers);
        if (stretches[c].stop < static_cast<py::ssize_t>(chunk_end(rows, chunks, c))) {
            out.rows = stretches[c].stop;
            used = c + 1;
            break;
        }
    }
    // The first stretch's texts are put in the index; the others' are looked
    // up there side by side, and only those it lacks are put in after, in
    // stretch order, so that the numbers follow first appearance.
    bool added = false;
    auto put = [&](const StretchObjects& objects, std::size_t l) {
        const std::int32_t n = index.insert(objects.objects[l], objects.hash[l], added);
        if (added) {
            out.first_row.push_back(objects.first_row[l]);
            out.count.push_back(0);
        }
        return n;
    };
    for (unsigned c = 0; c < used; ++c) stretches[c].number.assign(stretches[c].objects->objects.size(), -1);
    {
        const StretchObjects& first = *stretches[0].objects;
        index.reserve(index.size() + first.objects.size());
        constexpr std::size_t kAhead = 16;
        for (std::size_t l = 0; l < first.objects.size(); ++l) {
            if (l + kAhead < first.objects.size()) index.prefetch(first.hash[l + kAhead]);
            stretches[0].number[l] = put(first, l);
        }
    }
    run_chunks(used - 1, used - 1, [&](unsigned c) {
        Stretch& st = stretches[c + 1];
        const StretchObjects& objects = *st.objects;
        for (std::size_t l = 0; l < objects.objects.size(); ++l)
            st.number[l] = index.find(objects.objects[l], objects.hash[l]);
    });
    for (unsigned c = 0; c < used; ++c) {
        Stretch& st = stretches[c];
        if (out.first_missing < 0) out.first_missing = st.first_missing;
        const StretchObjects& objects = *st.objects;
        for (std::size_t l = 0; l < objects.objects.size(); ++l) {
            if (st.number[l] < 0) st.number[l] = put(objects, l);
            out.count[static_cast<std::size_t>(st.number[l])] += objects.count[l];
        }
    }
    if (!numbers) return out;
    if (out.rows == cells.size) out.stretch_count.resize(chunks);
    run_chunks(used, used, [&](unsigned c) {
        const auto begin = static_cast<py::ssize_t>(chunk_begin(rows, chunks, c));
        const py::ssize_t end = std::min(stretches[c].stop, out.rows);
        const std::int32_t* number = stretches[c].number.data();
        for (py::ssize_t i = begin; i < end; ++i)
            if (numbers[i] >= 0) numbers[i] = number[numbers[i]];
        if (out.stretch_count.empty()) return;
        // The stretch's counts by the numbers it now holds.
        std::vector<std::int64_t>& count = out.stretch_count[c];
        count.assign(index.size(), 0);
        const StretchObjects& objects = *stretches[c].objects;
        for (std::size_t l = 0; l < objects.objects.size(); ++l) count[static_cast<std::size_t>(number[l])] += objects.count[l];
    });
    return out;
}

namespace {

// The rows from `from` on, past the first cell the text road does not read:
// texts go into the index, and a cell that pandas' null test finds (NaT,
// pd.NA, a float32 NaN, Decimal('NaN'), ...) is missing like None and NaN.
// That test may run Python code, so the index's texts and the cell are held
// meanwhile.  Such columns repeat the very same objects: one null object
// (pd.NaT, pd.NA) is tested once, and a text object met lately is not hashed
// again.  False at the first cell that is neither a text nor missing.
bool count_rest(const ObjectCells& cells, py::ssize_t from, TextIndex& index, bool& missing) {
    std::vector<py::object> held;
    held.reserve(index.size());
    for (PyObject* text : index.texts()) held.push_back(hold(text));
    py::object known_null;
    std::array<PyObject*, 256> recent{};  // by address: texts already in the index
    bool added = false;
    for (py::ssize_t i = from; i < cells.size; ++i) {
        PyObject* cell = cells[i];
        if (!cell) return false;
        if (PyUnicode_CheckExact(cell)) {  // hashing and comparing texts runs no Python code
            PyObject*& seen = recent[(reinterpret_cast<std::uintptr_t>(cell) >> 4) & 255];
            if (seen == cell) continue;
            index.insert(cell, text_hash(cell), added);
            if (added) held.push_back(hold(cell));
            seen = cell;
            continue;
        }
        if (cell == known_null.ptr()) continue;
        py::object tested = hold(cell);
        recent.fill(nullptr);  // the test may free the texts met and reuse their addresses
        if (!is_null(tested.ptr())) return false;
        missing = true;
        known_null = std::move(tested);
    }
    return true;
}

}  // namespace

std::optional<TextCount> count_texts(py::handle values) {
    if (!is_plain_1d(values)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(values);
    if (dtype_kind(a) != 'O') return std::nullopt;
    const ObjectCells cells = read1d<PyObject*>(a);
    TextIndex index;
    const TextNumbers numbered = number_texts(cells, index, nullptr);
    TextCount count;
    count.missing = numbered.first_missing >= 0;
    if (numbered.rows < cells.size && !count_rest(cells, numbered.rows, index, count.missing)) return std::nullopt;
    count.texts = index.size() > 0;
    count.distinct = index.size() + (count.missing ? 1 : 0);
    return count;
}

}  // namespace vexlo
