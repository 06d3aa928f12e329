// One statistic of a value column per group of a key column.
//
// The value column is read as C values only when it is a plain aligned native
// ndarray of a dtype whose result pandas would give in the same dtype family:
// integers and float64 for the mean, deviation and median (all computed in
// float64), integers, float32 and float64 for the minimum and maximum (kept in
// the column's dtype).  Every other column returns nullopt and pandas
// aggregates it.  The arithmetic follows pandas' own group kernels, so the
// numbers agree to the last bit where the order of summation does: a
// compensated sum for the mean, Welford's update for the variance (divisor
// n - 1), and for the median a selection of the middle value(s) within each
// group.  NaN values are skipped; a group left with none gets NaN.
#include "morphplus.hpp"
#include "vexlo/arrays.hpp"
#include "vexlo/threads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <type_traits>

namespace morphplus {

using namespace vexlo;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
inline bool skipped(T v) {
    if constexpr (std::is_floating_point_v<T>) return std::isnan(v);
    return false;
}

// Places the k-th smallest of a[0..n) at a[k], with nothing larger before it
// and nothing smaller after it.  A quickselect whose partitions move every
// value unconditionally and count instead of branching: groups of a few
// hundred values are where a mispredicted branch per value costs most.
// Values equal to the pivot are gathered next to it, so repeated values
// cannot stall the loop.
void select_kth(double* a, std::int64_t n, std::int64_t k) {
    while (n > 24) {
        const double p0 = a[0], p1 = a[n / 2], p2 = a[n - 1];
        const double pivot = std::max(std::min(p0, p1), std::min(std::max(p0, p1), p2));
        std::int64_t below = 0;
        for (std::int64_t j = 0; j < n; ++j) {
            const double x = a[j];
            a[j] = a[below];
            a[below] = x;
            below += x < pivot;
        }
        if (k < below) {
            n = below;
            continue;
        }
        std::int64_t through = below;
        for (std::int64_t j = below; j < n; ++j) {
            const double x = a[j];
            a[j] = a[through];
            a[through] = x;
            through += !(pivot < x);
        }
        if (k < through) return;  // a[k] is the pivot itself
        a += through;
        n -= through;
        k -= through;
    }
    for (std::int64_t i = 1; i < n; ++i) {
        const double x = a[i];
        std::int64_t j = i;
        for (; j > 0 && a[j - 1] > x; --j) a[j] = a[j - 1];
        a[j] = x;
    }
}

// The values of each group side by side, in row order within the group (a
// counting sort by group), so that a statistic whose last bit depends on the
// order of its values (a compensated sum, Welford's update) is computed per
// group exactly as one walk over the rows would, while the groups are shared
// among the workers.  Each worker scatters its own stretch of rows into its
// own slots of every group; the slots are sized from the grouping alone, so a
// column rewritten meanwhile by another thread cannot overrun them.
struct Gathered {
    std::vector<std::int64_t> start;  // of each group, and the end of the last
    std::unique_ptr<double[]> values;
};

template <class T>
Gathered gather(const Groups& g, const Strided<const T>& values, unsigned workers) {
    const std::size_t groups = g.first_row.size();
    const std::size_t rows = static_cast<std::size_t>(values.size);
    Gathered out;
    out.start.assign(groups + 1, 0);
    for (std::size_t k = 0; k < groups; ++k) out.start[k + 1] = out.start[k] + g.rows[k];
    out.values.reset(new double[static_cast<std::size_t>(out.start[groups])]);  // every slot is written

    // Per worker and group, the next slot to write; as many tables as stay
    // small beside the column, or one per stretch the grouping counted.
    const bool counted = !g.stretch_rows.empty();
    const unsigned scatterers = counted ? static_cast<unsigned>(g.stretch_rows.size()) : static_cast<unsigned>(
        std::clamp<std::size_t>(rows / (2 * std::max<std::size_t>(groups, 1)), 1, workers));
    std::vector<std::int64_t, Unwritten<std::int64_t>> next(groups * scatterers);  // each scatterer writes its own
    auto rows_of = [&](unsigned w) {
        return std::pair<std::size_t, std::size_t>{chunk_begin(rows, scatterers, w), chunk_end(rows, scatterers, w)};
    };
    if (scatterers == 1) {
        std::copy(out.start.begin(), out.start.end() - 1, next.begin());
    } else {
        run_chunks(scatterers, scatterers, [&](unsigned w) {
            std::int64_t* counts = next.data() + groups * w;
            if (counted) {
                std::copy(g.stretch_rows[w].begin(), g.stretch_rows[w].end(), counts);
                return;
            }
            std::fill(counts, counts + groups, 0);
            const auto [from, to] = rows_of(w);
            for (std::size_t i = from; i < to; ++i) {
                const std::int32_t group = g.row_group[i];
                if (group >= 0) ++counts[group];
            }
        });
        // Each worker's slots laid out group after group, over stretches of
        // groups that start where the groups before them end.
        const unsigned parts = thread_count(groups * scatterers, std::size_t{1} << 16);
        run_chunks(parts, parts, [&](unsigned p) {
            const std::size_t from = chunk_begin(groups, parts, p), to = chunk_end(groups, parts, p);
            for (std::size_t k = from; k < to; ++k) {
                std::int64_t at = out.start[k];
                for (unsigned w = 0; w < scatterers; ++w) {
                    std::int64_t& slot = next[groups * w + k];
                    const std::int64_t count = slot;
                    slot = at;
                    at += count;
                }
            }
        });
    }
    double* gathered = out.values.get();
    run_chunks(scatterers, scatterers, [&](unsigned w) {
        std::int64_t* slots = next.data() + groups * w;
        const auto [from, to] = rows_of(w);
        for (std::size_t i = from; i < to; ++i) {
            const std::int32_t group = g.row_group[i];
            if (group >= 0) gathered[slots[group]++] = static_cast<double>(values[static_cast<py::ssize_t>(i)]);
        }
    });
    return out;
}

// Groups [lo, hi) fed to accumulators four at a time, up to the shortest
// group's length, then each on to its end: each group's values still reach
// its accumulator one by one in order.
template <class Acc, class Put>
void side_by_side(const double* values, const std::int64_t* start, std::ptrdiff_t lo, std::ptrdiff_t hi, Put&& put) {
    constexpr int kSide = 4;
    std::ptrdiff_t group = lo;
    for (; group + kSide <= hi; group += kSide) {
        Acc acc[kSide];
        const double* first[kSide];
        std::int64_t length[kSide];
        std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
        for (int j = 0; j < kSide; ++j) {
            first[j] = values + start[group + j];
            length[j] = start[group + j + 1] - start[group + j];
            shortest = std::min(shortest, length[j]);
        }
        for (std::int64_t k = 0; k < shortest; ++k)
            for (int j = 0; j < kSide; ++j) acc[j].add(first[j][k]);
        for (int j = 0; j < kSide; ++j) {
            for (std::int64_t k = shortest; k < length[j]; ++k) acc[j].add(first[j][k]);
            put(group + j, acc[j].result());
        }
    }
    for (; group < hi; ++group) {
        Acc acc;
        for (std::int64_t k = start[group]; k < start[group + 1]; ++k) acc.add(values[k]);
        put(group, acc.result());
    }
}

// Calls per_group(first, last) -> result for the gathered values of every
// group and writes the result at the group's place in sorted order; the
// workers take about as many values each.  `Stat` is a function of a group's
// values, or an accumulator of them met in order (add, result), which several
// groups feed side by side, so that their chains of dependent steps overlap.
template <class Stat, class T>
void per_group(const Groups& g, const Strided<const T>& values, double* out, Stat per_group_values = Stat{}) {
    const std::size_t groups = g.first_row.size();
    const unsigned workers = thread_count(static_cast<std::size_t>(values.size));
    Gathered gathered = gather(g, values, workers);
    const std::vector<std::int64_t>& start = gathered.start;
    const std::int64_t total = start[groups];
    std::vector<std::int32_t> rank(groups);
    for (std::size_t r = 0; r < g.sorted.size(); ++r) rank[g.sorted[r]] = static_cast<std::int32_t>(r);
    run_chunks(workers, workers, [&](unsigned w) {
        const std::int64_t from = total * w / workers, to = total * (w + 1) / workers;
        const auto lo = std::lower_bound(start.begin(), start.end() - 1, from) - start.begin();
        const auto hi = w + 1 == workers ? static_cast<std::ptrdiff_t>(groups)
                                         : std::lower_bound(start.begin(), start.end() - 1, to) - start.begin();
        double* values_of_groups = gathered.values.get();
        auto put = [&](std::ptrdiff_t group, double result) { out[rank[group]] = result; };
        if constexpr (std::is_invocable_v<Stat, double*, double*>) {
            for (std::ptrdiff_t group = lo; group < hi; ++group)
                put(group, per_group_values(values_of_groups + start[group], values_of_groups + start[group + 1]));
        } else {
            side_by_side<Stat>(values_of_groups, start.data(), lo, hi, put);
        }
    });
}

// A compensated sum, as pandas' group mean takes it.
struct Mean {
    double sum = 0, compensation = 0;
    std::int64_t count = 0;
    void add(double v) {
        if (std::isnan(v)) return;
        const double y = v - compensation;
        const double t = sum + y;
        compensation = t - sum - y;
        if (std::isnan(compensation)) compensation = 0;  // an infinite sum
        sum = t;
        ++count;
    }
    double result() const { return count ? sum / static_cast<double>(count) : kNaN; }
};

// Welford's update, divisor n - 1.
struct Deviation {
    double mean = 0, m2 = 0;
    std::int64_t count = 0;
    void add(double v) {
        if (std::isnan(v)) return;
        ++count;
        const double old_mean = mean;
        mean += (v - old_mean) / static_cast<double>(count);
        m2 += (v - mean) * (v - old_mean);
    }
    double result() const { return count > 1 ? std::sqrt(m2 / static_cast<double>(count - 1)) : kNaN; }
};

// The middle value(s) of the non-NaN values, selected in place.
double median_of(double* first, double* last) {
    const std::int64_t count = std::partition(first, last, [](double v) { return !std::isnan(v); }) - first;
    if (count == 0) return kNaN;
    double* middle = first + count / 2;
    select_kth(first, count, count / 2);
    return count % 2 ? *middle : (*middle + *std::max_element(first, middle)) / 2;
}

// The smallest (largest) value of each group: each worker keeps its stretch's
// first extreme value, and the stretches are met in row order with the same
// strict comparison, so the value kept (-0.0 or 0.0 among equals) is the one
// a single walk over the rows keeps.
template <class T, bool Smallest>
void extreme(const Groups& g, const Strided<const T>& values, T* out) {
    const std::size_t groups = g.first_row.size();
    const std::size_t rows = static_cast<std::size_t>(values.size);
    const unsigned workers = static_cast<unsigned>(
        std::clamp<std::size_t>(rows / (2 * std::max<std::size_t>(groups, 1)), 1, thread_count(rows)));
    struct Partial {
        std::vector<T> acc;
        std::vector<char> seen;
    };
    std::vector<Partial> partials(workers);
    run_chunks(workers, workers, [&](unsigned w) {
        Partial& p = partials[w];
        p.acc.resize(groups);
        p.seen.assign(groups, 0);
        const std::size_t from = chunk_begin(rows, workers, w), to = chunk_end(rows, workers, w);
        for (std::size_t i = from; i < to; ++i) {
            const std::int32_t group = g.row_group[i];
            const T v = values[static_cast<py::ssize_t>(i)];
            if (group < 0 || skipped(v)) continue;
            T& a = p.acc[group];
            if (!p.seen[group]) {
                a = v;
                p.seen[group] = 1;
            } else if (Smallest ? v < a : v > a) {
                a = v;
            }
        }
    });
    // The stretches met in row order, over stretches of groups; each result
    // written at its group's place in sorted order.
    std::vector<std::int32_t> rank(groups);
    for (std::size_t r = 0; r < g.sorted.size(); ++r) rank[g.sorted[r]] = static_cast<std::int32_t>(r);
    const unsigned parts = thread_count(groups * workers, std::size_t{1} << 16);
    run_chunks(parts, parts, [&](unsigned p) {
        const std::size_t from = chunk_begin(groups, parts, p), to = chunk_end(groups, parts, p);
        for (std::size_t group = from; group < to; ++group) {
            bool seen = false;
            T best{};
            for (const Partial& part : partials) {
                if (!part.seen[group]) continue;
                const T v = part.acc[group];
                if (!seen || (Smallest ? v < best : v > best)) best = v;
                seen = true;
            }
            T& result = out[rank[group]];
            if (seen) {
                result = best;
            } else if constexpr (std::is_floating_point_v<T>) {
                result = std::numeric_limits<T>::quiet_NaN();
            }
        }
    });
}

bool float64_family(const py::array& values, Statistic stat) {
    const char kind = dtype_kind(values);
    if (kind == 'i' || kind == 'u') return true;
    if (kind != 'f') return false;
    if (stat == Statistic::Min || stat == Statistic::Max) return values.itemsize() >= 4;
    return values.itemsize() == 8;  // pandas keeps float32 results in float32
}

}  // namespace

std::optional<py::array> group_statistic(const Groups& groups, const py::array& values, Statistic stat) {
    if (!is_plain_1d(values) || !float64_family(values, stat) ||
        values.size() != static_cast<py::ssize_t>(groups.row_group.size()))
        return std::nullopt;
    const auto n_groups = static_cast<py::ssize_t>(groups.sorted.size());
    std::optional<py::array> result;
    visit_numeric(values, [&](auto cells) {
        using T = std::remove_cvref_t<decltype(cells[0])>;
        if constexpr (!std::is_same_v<T, bool>) {
            if (stat == Statistic::Min || stat == Statistic::Max) {
                py::array_t<T> out(n_groups);
                T* data = out.mutable_data();
                {
                    py::gil_scoped_release unlocked;
                    if (stat == Statistic::Min)
                        extreme<T, true>(groups, cells, data);
                    else
                        extreme<T, false>(groups, cells, data);
                }
                result = out;
                return;
            }
            py::array_t<double> out(n_groups);
            double* data = out.mutable_data();
            {
                py::gil_scoped_release unlocked;
                if (stat == Statistic::Mean)
                    per_group<Mean>(groups, cells, data);
                else if (stat == Statistic::Std)
                    per_group<Deviation>(groups, cells, data);
                else
                    per_group(groups, cells, data, median_of);
            }
            result = out;
        }
    });
    return result;
}

py::array_t<std::int64_t> group_counts(const Groups& groups) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(groups.sorted.size()));
    std::int64_t* data = out.mutable_data();
    for (std::size_t r = 0; r < groups.sorted.size(); ++r) data[r] = groups.rows[groups.sorted[r]];
    return out;
}

}  // namespace morphplus
