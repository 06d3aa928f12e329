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

template <class T>
void mean(const Groups& g, const Strided<const T>& values, double* out) {
    struct Sum {
        double sum = 0, compensation = 0;
        std::int64_t count = 0;
    };
    std::vector<Sum> acc(g.first_row.size());
    for (py::ssize_t i = 0; i < values.size; ++i) {
        const std::int32_t group = g.row_group[i];
        const double v = static_cast<double>(values[i]);
        if (group < 0 || std::isnan(v)) continue;
        Sum& s = acc[group];
        const double y = v - s.compensation;
        const double t = s.sum + y;
        s.compensation = t - s.sum - y;
        if (std::isnan(s.compensation)) s.compensation = 0;  // an infinite sum
        s.sum = t;
        ++s.count;
    }
    for (std::size_t r = 0; r < g.sorted.size(); ++r) {
        const Sum& s = acc[g.sorted[r]];
        out[r] = s.count ? s.sum / static_cast<double>(s.count) : kNaN;
    }
}

template <class T>
void deviation(const Groups& g, const Strided<const T>& values, double* out) {
    struct Moments {
        double mean = 0, m2 = 0;
        std::int64_t count = 0;
    };
    std::vector<Moments> acc(g.first_row.size());
    for (py::ssize_t i = 0; i < values.size; ++i) {
        const std::int32_t group = g.row_group[i];
        const double v = static_cast<double>(values[i]);
        if (group < 0 || std::isnan(v)) continue;
        Moments& m = acc[group];
        ++m.count;
        const double old_mean = m.mean;
        m.mean += (v - old_mean) / static_cast<double>(m.count);
        m.m2 += (v - m.mean) * (v - old_mean);
    }
    for (std::size_t r = 0; r < g.sorted.size(); ++r) {
        const Moments& m = acc[g.sorted[r]];
        out[r] = m.count > 1 ? std::sqrt(m.m2 / static_cast<double>(m.count - 1)) : kNaN;
    }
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

// The values of each group gathered side by side (a counting sort by group),
// then the middle one(s) of the non-NaN values selected in place.  Both steps
// are shared among the workers: each scatters its own stretch of rows into
// its own slots of every group (slots sized from the grouping alone, so a
// column rewritten meanwhile by another thread cannot overrun them), and each
// selects within about as many values as the others.
template <class T>
void median(const Groups& g, const Strided<const T>& values, double* out) {
    const std::size_t groups = g.first_row.size();
    const std::size_t rows = static_cast<std::size_t>(values.size);
    const unsigned workers = thread_count(rows);
    std::vector<std::int64_t> start(groups + 1, 0);
    for (std::size_t k = 0; k < groups; ++k) start[k + 1] = start[k] + g.rows[k];
    const std::int64_t total = start[groups];
    std::unique_ptr<double[]> gathered(new double[static_cast<std::size_t>(total)]);  // every slot is written

    // Per worker and group, the next slot to write; one table per worker only
    // while the tables stay small beside the column.
    const unsigned scatterers = groups * workers <= rows / 4 ? workers : 1;
    std::vector<std::int64_t> next(groups * scatterers);
    auto rows_of = [&](unsigned w) {
        return std::pair<std::size_t, std::size_t>{rows * w / scatterers, rows * (w + 1) / scatterers};
    };
    if (scatterers == 1) {
        std::copy(start.begin(), start.end() - 1, next.begin());
    } else {
        run_chunks(scatterers, scatterers, [&](unsigned w) {
            std::int64_t* counts = next.data() + groups * w;
            const auto [from, to] = rows_of(w);
            for (std::size_t i = from; i < to; ++i) {
                const std::int32_t group = g.row_group[i];
                if (group >= 0) ++counts[group];
            }
        });
        for (std::size_t k = 0; k < groups; ++k) {
            std::int64_t at = start[k];
            for (unsigned w = 0; w < scatterers; ++w) {
                std::int64_t& slot = next[groups * w + k];
                const std::int64_t count = slot;
                slot = at;
                at += count;
            }
        }
    }
    run_chunks(scatterers, scatterers, [&](unsigned w) {
        std::int64_t* slots = next.data() + groups * w;
        const auto [from, to] = rows_of(w);
        for (std::size_t i = from; i < to; ++i) {
            const std::int32_t group = g.row_group[i];
            if (group >= 0) gathered[slots[group]++] = static_cast<double>(values[static_cast<py::ssize_t>(i)]);
        }
    });

    std::vector<std::int32_t> rank(groups);
    for (std::size_t r = 0; r < g.sorted.size(); ++r) rank[g.sorted[r]] = static_cast<std::int32_t>(r);
    run_chunks(workers, workers, [&](unsigned w) {
        const std::int64_t from = total * w / workers, to = total * (w + 1) / workers;
        const auto lo = std::lower_bound(start.begin(), start.end() - 1, from) - start.begin();
        const auto hi = w + 1 == workers ? static_cast<std::ptrdiff_t>(groups)
                                         : std::lower_bound(start.begin(), start.end() - 1, to) - start.begin();
        for (std::ptrdiff_t group = lo; group < hi; ++group) {
            double* first = gathered.get() + start[group];
            const std::int64_t count =
                std::partition(first, gathered.get() + start[group + 1], [](double v) { return !std::isnan(v); }) -
                first;
            double& result = out[rank[group]];
            if (count == 0) {
                result = kNaN;
                continue;
            }
            double* middle = first + count / 2;
            select_kth(first, count, count / 2);
            result = count % 2 ? *middle : (*middle + *std::max_element(first, middle)) / 2;
        }
    });
}

template <class T, bool Smallest>
void extreme(const Groups& g, const Strided<const T>& values, T* out) {
    std::vector<T> acc(g.first_row.size());
    std::vector<char> seen(g.first_row.size(), 0);
    for (py::ssize_t i = 0; i < values.size; ++i) {
        const std::int32_t group = g.row_group[i];
        const T v = values[i];
        if (group < 0 || skipped(v)) continue;
        T& a = acc[group];
        if (!seen[group]) {
            a = v;
            seen[group] = 1;
        } else if (Smallest ? v < a : v > a) {
            a = v;
        }
    }
    for (std::size_t r = 0; r < g.sorted.size(); ++r) {
        const std::int32_t group = g.sorted[r];
        if (seen[group]) {
            out[r] = acc[group];
        } else if constexpr (std::is_floating_point_v<T>) {
            out[r] = std::numeric_limits<T>::quiet_NaN();
        }
    }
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
                    mean(groups, cells, data);
                else if (stat == Statistic::Std)
                    deviation(groups, cells, data);
                else
                    median(groups, cells, data);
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
