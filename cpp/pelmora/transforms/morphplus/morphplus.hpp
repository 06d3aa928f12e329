// vexlo_libs.pelmora.transforms.morphplus: the small estimators that the
// transform catalogue wraps, and three for outside callers.  One builder per
// class, called by the module init in the module's order.
#pragma once

#include "vexlo/core.hpp"
#include "vexlo/estimator.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace morphplus {

extern vexlo::ModuleGlobals global;

// ---------------------------------------------------------------- keyed tables (keytable.cpp)

// An allocator that leaves new numbers unwritten: every way of grouping
// writes each row's group, so zeroing them first only costs a pass.
template <class T>
struct Unwritten : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Unwritten<U>;
    };
    Unwritten() = default;
    template <class U>
    Unwritten(const Unwritten<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A key column split into groups: the group of every row (-1 for a missing
// key), the first row and the number of rows of every group, and the groups
// in ascending key order.  rows[k] is always the number of rows whose
// row_group is k, even where another thread rewrote the key column while it
// was read: the statistics lay the values out by it.
struct Groups {
    std::vector<std::int32_t, Unwritten<std::int32_t>> row_group;
    std::vector<py::ssize_t> first_row;
    std::vector<std::int64_t> rows;
    std::vector<std::int32_t> sorted;
    // When the grouping counted them: the rows of each group in each of
    // these stretches of rows, cut as vexlo::chunk_begin cuts them.
    std::vector<std::vector<std::int64_t>> stretch_rows;
};

// Groups of a key column whose dtype the fast road reads (signed integers,
// unsigned integers up to 32 bits, float32/float64); nullopt for any other
// column, which the caller hands to pandas.  Keys compare by value, as pandas
// labels do: 2, 2.0 and -0.0/0.0 are one key each; NaN is missing.
std::optional<Groups> group_keys(const py::array& keys);

// Where each key of `keys` sits in `labels` (unique), -1 where it is absent or
// missing, and how many are absent; nullopt when either column is not for the
// fast road.
struct LabelLookup {
    py::array_t<std::int64_t> positions;
    py::ssize_t absent = 0;
};
std::optional<LabelLookup> label_positions(const py::array& labels, const py::array& keys);
// The values of a table (`values` at `labels`) at every key of `keys`, as a
// new array of the values' dtype, when the labels find every key and the
// values are numbers; else nullopt (label_positions tells the rest).
std::optional<py::array> values_at_keys(const py::array& labels, const py::array& keys, const py::array& values);

// ---------------------------------------------------------------- per-group statistics (groupstats.cpp)

enum class Statistic { Mean, Std, Median, Min, Max };

// The statistic of `values` per group, in the groups' sorted order; nullopt
// when the values' dtype is not for the fast road.
std::optional<py::array> group_statistic(const Groups& groups, const py::array& values, Statistic stat);

// Rows per group, in the groups' sorted order, as int64.
py::array_t<std::int64_t> group_counts(const Groups& groups);

// ---------------------------------------------------------------- lookups shared by the classes

// The label column of a learnt table, in sorted key order, taken from the
// keys themselves so their dtype is kept.
py::object sorted_labels(const py::array& keys, const Groups& groups, py::handle name);

// `table` read at `x`: one value for a single label, a series for a
// list-like of labels (indexed by the labels, named as the table); a label
// the table lacks, or a missing one, reads as NaN.
py::object read_table(py::handle table, py::handle x);

// ---------------------------------------------------------------- labels (labels.cpp)

py::dict label_map(py::handle dfc);
py::array_t<std::int64_t> labels_of(py::handle column, py::handle label_map);

// ---------------------------------------------------------------- class builders

void build_imputer_wrapper(py::module_& m);   // estimators.cpp
void build_string_labeler(py::module_& m);    // stringlabeler.cpp
void build_frequency(py::module_& m);         // groupby.cpp
void build_pair(py::module_& m);
void build_group_by(py::module_& m, const char* name, Statistic stat);
void build_nxor(py::module_& m);
void build_cluster_dbscan(py::module_& m);    // estimators.cpp
void build_isolation_forest_anomaly(py::module_& m);
void build_to_values(py::module_& m);

}  // namespace morphplus
