// Keyed tables: the group-by statistics, the frequency count (and the Pair
// placeholder the catalogue imports by name), and the centred product NXOR.
//
// A table is a pandas series indexed by the sorted distinct keys.  It is built
// by the C++ grouping when the keys are plain numbers or texts and the values
// plain numbers, else by pandas' own group-by; it is read back for a whole
// column at once, by the C++ lookup on the same kinds of keys, else by pandas.  A key the
// table lacks (new at transform time, or missing) reads as NaN rather than
// failing the call: a fitted pipeline must survive categories it has not seen,
// and the generating transforms turn NaN into 0.
#include "morphplus.hpp"
#include "vexlo/arrays.hpp"

namespace morphplus {

using namespace vexlo;

namespace {

// Numbers of an array or pandas column in the machine's byte order: pandas'
// hashing refuses another order for most dtypes, and a table must answer alike
// for the same values however they lie in memory.
py::object in_native_order(py::handle values) {
    static py::handle np_dtype = import_attr("numpy", "dtype");
    py::object held = py::reinterpret_borrow<py::object>(values);
    if (!py::hasattr(held, "dtype") || !py::hasattr(held, "astype")) return held;
    py::object dtype = held.attr("dtype");
    if (!py::isinstance(dtype, np_dtype) || truth(dtype.attr("isnative"))) return held;
    const std::string kind = str(dtype.attr("kind"));
    if (kind.size() != 1 || std::string("iufcmM").find(kind[0]) == std::string::npos) return held;
    return held.attr("astype")(dtype.attr("newbyteorder")("="));
}

py::object frame_of(py::handle X) {
    static py::handle ndarray = import_attr("numpy", "ndarray");
    if (py::isinstance(X, ndarray)) return global("pd").attr("DataFrame")(in_native_order(X));
    return global("pd").attr("DataFrame")(X);
}

// The values of a series or index as an ndarray the fast road can read, when
// its dtype is a numpy one (extension dtypes are pandas' business).  Numbers
// in foreign byte order or unaligned memory are copied into plain memory
// first: pandas' own hashing refuses them, and their values are all that
// matters here.
std::optional<py::array> plain_values(py::handle column) {
    static py::handle np_dtype = import_attr("numpy", "dtype");
    py::object dtype = column.attr("dtype");
    if (!py::isinstance(dtype, np_dtype)) return std::nullopt;
    py::object values = column.attr("to_numpy")();
    if (!is_plain_1d(values)) {
        const std::string kind = str(dtype.attr("kind"));
        if (kind != "i" && kind != "u" && kind != "f") return std::nullopt;
        values = global("np").attr("ascontiguousarray")(values, py::arg("dtype") = dtype.attr("newbyteorder")("="));
        if (!is_plain_1d(values)) return std::nullopt;
    }
    return py::reinterpret_borrow<py::array>(values);
}

py::object series(py::handle values, py::handle index, py::handle name) {
    return global("pd").attr("Series")(values, py::arg("index") = index, py::arg("name") = name);
}

const char* statistic_method(Statistic stat) {
    switch (stat) {
        case Statistic::Mean: return "mean";
        case Statistic::Std: return "std";
        case Statistic::Median: return "median";
        case Statistic::Min: return "min";
        case Statistic::Max: return "max";
    }
    return "mean";
}

// The statistic of the column labelled second, per key of the column labelled
// first; pandas' `groupby(first)[second].<stat>()` where the columns are not
// plain numeric arrays.
py::object aggregate(py::handle frame, py::handle labels, Statistic stat) {
    py::object key_label = labels[py::int_(0)];
    py::object value_label = labels[py::int_(1)];
    if (truth(labels.attr("is_unique"))) {
        auto keys = plain_values(frame[key_label]);
        auto values = plain_values(frame[value_label]);
        if (keys && values) {
            if (auto groups = group_keys(*keys)) {
                if (auto stats = group_statistic(*groups, *values, stat))
                    return series(*stats, sorted_labels(*keys, *groups, key_label), value_label);
            }
        }
    }
    return frame.attr("groupby")(key_label)[value_label].attr(statistic_method(stat))();
}

// Rows per distinct value of the first column: pandas' count of that column
// grouped by itself, where the column is not a plain numeric array.
py::object count_values(py::handle frame, py::handle label) {
    if (truth(frame.attr("columns").attr("is_unique"))) {
        if (auto keys = plain_values(frame[label])) {
            if (auto groups = group_keys(*keys))
                return series(group_counts(*groups), sorted_labels(*keys, *groups, label), label);
        }
    }
    return frame.attr("groupby")(label)[label].attr("count")();
}

// The grouped fit: the frame's labels are printed when the grouping fails, and
// the error goes on to the caller with the earlier table left in place.
py::object group_by_fit(py::object self, py::object X, Statistic stat) {
    py::object frame = frame_of(X);
    py::object labels = frame.attr("columns");
    try {
        py::object aggs = aggregate(frame, labels, stat);
        self.attr("aggs") = aggs;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        vexlo::print(labels);
        throw;
    }
    return self;
}

// pd.Index(cells, name=name) for an object array of texts, missing cells
// among them, with one text at least: pandas' inference of a better dtype
// would find none and is skipped, unless pandas is set to give texts a string
// dtype of their own.
py::object text_index(py::handle cells, py::handle name) {
    static py::handle get_option = import_attr("pandas", "get_option");
    py::object Index = global("pd").attr("Index");
    if (truth(get_option("future.infer_string"))) return Index(cells, py::arg("name") = name);
    return Index(cells, py::arg("dtype") = global("np").attr("dtype")("O"), py::arg("copy") = false,
                 py::arg("name") = name);
}

}  // namespace

py::object sorted_labels(const py::array& keys, const Groups& groups, py::handle name) {
    py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(groups.sorted.size()));
    std::int64_t* data = rows.mutable_data();
    for (std::size_t r = 0; r < groups.sorted.size(); ++r) data[r] = groups.first_row[groups.sorted[r]];
    py::object labels = keys.attr("take")(rows);
    // Text keys: every label is a text (missing keys make no group).
    if (dtype_kind(keys) == 'O' && !groups.sorted.empty()) return text_index(labels, name);
    return global("pd").attr("Index")(labels, py::arg("name") = name);
}

py::object read_table(py::handle table, py::handle x) {
    static py::handle is_list_like = import_attr("pandas.api.types", "is_list_like");
    static py::handle fill_take = import_attr("pandas.api.extensions", "take");
    if (!truth(is_list_like(x))) {
        try {
            return table.attr("loc")[x];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            return global("np").attr("nan");
        }
    }
    py::object Index = global("pd").attr("Index");
    // Labels that are not unique go to pandas, which refuses them.
    auto label_values = plain_values(table.attr("index"));
    auto table_values = plain_values(table);
    static py::handle Series = import_attr("pandas", "Series");
    if (label_values && table_values && py::isinstance(x, Series)) {
        // A column of texts found whole: its index is made without pandas'
        // inference (see text_index).
        auto cells = plain_values(x);
        if (cells && dtype_kind(*cells) == 'O' && cells->size() > 0) {
            if (auto values = values_at_keys(*label_values, *cells, *table_values))
                return series(*values, text_index(*cells, x.attr("name")), table.attr("name"));
        }
    }
    py::object target = in_native_order(py::isinstance(x, Index) ? py::reinterpret_borrow<py::object>(x) : Index(x));
    auto keys = plain_values(target);
    if (label_values && keys && table_values) {
        if (auto values = values_at_keys(*label_values, *keys, *table_values))
            return series(*values, target, table.attr("name"));
        if (auto found = label_positions(*label_values, *keys)) {
            py::object values = found->absent == 0
                                    ? table_values->attr("take")(found->positions)
                                    : fill_take(*table_values, found->positions, py::arg("allow_fill") = true);
            return series(values, target, table.attr("name"));
        }
    }
    return table.attr("reindex")(target);
}

namespace {

// transform(X) reads the first column's keys through `reader`(x), which looks
// them up in the learned table held in `table`.
void add_table_reading(ClassBuilder& c, const char* reader, const char* table) {
    c.method("transform", {arg("self"), arg("X")}, [reader](py::object self, py::object X) {
        return self.attr(reader)(iloc_column(frame_of(X), py::int_(0)));
    });
    c.method(reader, {arg("self"), arg("x")},
             [table](py::object self, py::object x) { return read_table(self.attr(table), x); });
}

}  // namespace

void build_frequency(py::module_& m) {
    ClassBuilder c(m, "Frequency");
    c.method("fit", {arg("self"), arg("X"), arg("y", py::none())}, [](py::object self, py::object X, py::object) {
        py::object frame = frame_of(X);
        py::object label = frame.attr("columns")[py::int_(0)];
        self.attr("hsh_") = count_values(frame, label);
        return self;
    });
    add_table_reading(c, "get_hsh", "hsh_");
    add_transformer_tags(c);
    c.build();
}

// Never instantiable; the methods are there because the catalogue imports the
// class beside Frequency and reads it the same way.
void build_pair(py::module_& m) {
    ClassBuilder c(m, "Pair");
    c.init({arg("self")}, [](py::object) { raise(PyExc_ValueError, "Class def not complete"); });
    c.method("fit", {arg("self"), arg("X"), arg("y", py::none())}, [](py::object self, py::object X, py::object) {
        // Only reads the two labels (an input with fewer columns fails here).
        py::object labels = frame_of(X).attr("columns");
        py::tuple read = py::make_tuple(labels[py::int_(0)], labels[py::int_(1)]);
        return self;
    });
    add_table_reading(c, "get_hsh", "hsh_");
    add_transformer_tags(c);
    c.build();
}

void build_group_by(py::module_& m, const char* name, Statistic stat) {
    ClassBuilder c(m, name);
    c.method("fit", {arg("self"), arg("X"), arg("y", py::none())},
             [stat](py::object self, py::object X, py::object) { return group_by_fit(self, X, stat); });
    add_table_reading(c, "get_val", "aggs");
    add_transformer_tags(c);
    add_fitted_state(c, {"aggs"});
    c.build();
}

// The means skip NaN: one missing value must not blank the whole feature.
void build_nxor(py::module_& m) {
    ClassBuilder c(m, "NXOR");
    c.method("fit", {arg("self"), arg("X"), arg("y", py::none())}, [](py::object self, py::object X, py::object) {
        py::object first = column_of(X, py::int_(0)), second = column_of(X, py::int_(1));
        py::object nanmean = global("np").attr("nanmean");
        self.attr("m1") = nanmean(first);
        self.attr("m2") = nanmean(second);
        return self;
    });
    c.method("transform", {arg("self"), arg("X")}, [](py::object self, py::object X) {
        py::object first = column_of(X, py::int_(0)), second = column_of(X, py::int_(1));
        // One after the other: before any fit the missing `m1` is the one named.
        py::object m1 = self.attr("m1");
        py::object m2 = self.attr("m2");
        return (first - m1) * (second - m2);
    });
    add_transformer_tags(c);
    add_fitted_state(c, {"m1", "m2"});
    c.build();
}

}  // namespace morphplus
