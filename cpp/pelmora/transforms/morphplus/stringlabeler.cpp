// StringLabeler: a mixed 2-D array made all numeric.  Date string columns
// become nanosecond timestamps, few-valued string columns their labels, other
// string columns leave; every other column is cast to its declared dtype.
#include "morphplus.hpp"
#include "vexlo/arrays.hpp"
#include "vexlo/safety.hpp"

namespace morphplus {

using namespace vexlo;

namespace {

// The interpreter's own errors for a count that is no integer or beyond the machine's sizes.
py::ssize_t count_of(py::handle value) { return index_size(value); }

// Resolves names and dtypes, with arguments overriding the constructor's values, and records the
// column count. It then sorts each object-dtype column into the date list or the labelled list,
// and keeps a label map for every labelled column. The y argument is ignored.
py::object fit(py::object self, py::object X, py::object, py::object col_names, py::object col_dtypes) {
    py::object names = col_names.is_none() ? py::object(self.attr("col_names")) : col_names;
    py::object dtypes = col_dtypes.is_none() ? py::object(self.attr("col_dtypes")) : col_dtypes;
    // Transform reads these fitted copies, not the constructor attributes, so a later change to
    // col_names on self has no effect until fit runs again.
    self.attr("col_names_") = names;
    self.attr("col_dtypes_") = dtypes;
    self.attr("col_count_") = X.attr("shape")[py::int_(1)];
    py::list strings, dates, labelled;
    py::dict maps;
    // The empty lists are attached first and filled in place by the loop, so self holds the
    // finished lists when fit returns.
    self.attr("string_feats_") = strings;
    self.attr("string_categorical_feats_") = labelled;
    self.attr("string_datetime_feats_") = dates;
    self.attr("label_maps_") = maps;
    const py::ssize_t count = count_of(self.attr("col_count_"));
    py::str object_name("object");
    for (py::ssize_t i = 0; i < count; ++i) {
        py::int_ position(i);
        // The declared dtype decides, not the data: a column is examined only if its entry equals
        // the text "object". Every other column is simply cast in transform.
        if (!equal(dtypes[position], object_name)) continue;
        // Every object column lands here, including ones later sorted as dates or labels.
        // Transform tests the labelled and date lists first, so this list only catches the
        // leftovers.
        strings.append(position);
        py::object column = column_of(X, position);
        // Only the boolean true itself turns date detection on.
        if (self.attr("datetime_to_epoch").ptr() == Py_True &&
            truth(global("FC").attr("is_string_in_datetime_format")(column))) {
            // A date column skips the categorical test, so no column is ever in both lists.
            dates.append(position);
            continue;
        }
        if (truth(global("FC").attr("is_categorical")(column))) {
            labelled.append(position);
            // The map comes from the fit data alone, so transform labels later data with these
            // same keys.
            maps[position] = self.attr("get_label_map")(column);
        }
    }
    return self;
}

// Builds one output column per input column, except leftover object columns, which contribute
// nothing. The name and dtype lists are replaced on every call and grow alongside the output
// columns.
py::object transform(py::object self, py::object X) {
    py::object shape = X.attr("shape");
    py::object n = shape[py::int_(1)];
    py::list names, dtypes;
    self.attr("new_column_names_") = names;
    self.attr("new_column_dtypes_") = dtypes;
    py::object fitted_count = self.attr("col_count_");
    // For example, a fit on 5 columns followed by a 4-column input raises "Input dimensions not
    // the same as in fit (5) and predict (4)".
    if (!equal(n, fitted_count))
        raise(PyExc_ValueError, "Input dimensions not the same as in fit (" + str(python_value(fitted_count)) +
                                    ") and predict (" + str(python_value(n)) + ")");
    py::object np = global("np");
    // Each produced column is reshaped to (rows, 1), so concatenating along axis 1 sets the
    // columns side by side.
    py::object one_column = py::make_tuple(shape[py::int_(0)], 1);
    py::object col_names = self.attr("col_names_"), col_dtypes = self.attr("col_dtypes_");
    py::list columns;
    const py::ssize_t count = count_of(n);
    for (py::ssize_t p = 0; p < count; ++p) {
        py::int_ position(p);
        py::object column = column_of(X, position);
        py::object made, name, dtype;
        if (contains(self.attr("string_categorical_feats_"), position)) {
            made = self.attr("get_labels")(column, self.attr("label_maps_")[position]);
            // For example, a labelled column named "city" comes out as "city__catlist" with dtype
            // int16.
            name = py::str(str(col_names[position]) + "__catlist");
            dtype = np.attr("dtype")("int16");
        } else if (contains(self.attr("string_datetime_feats_"), position)) {
            made = self.attr("get_epochs_from_datetime")(column);
            name = py::str(str(col_names[position]) + "__dt");
            dtype = np.attr("dtype")("int64");
        } else if (contains(self.attr("string_feats_"), position)) {
            // A leftover string column adds no data, name or dtype.
            continue;
        } else {
            dtype = col_dtypes[position];
            made = column.attr("astype")(dtype);
            name = col_names[position];
        }
        columns.append(made.attr("reshape")(one_column));
        names.append(name);
        dtypes.append(dtype);
    }
    // With every column gone the result still has the input's rows.
    if (py::len(columns) == 0) return np.attr("empty")(py::make_tuple(shape[py::int_(0)], 0));
    // For example, three kept columns over n rows give an array of shape (n, 3).
    return np.attr("concatenate")(columns, py::arg("axis") = 1);
}

// Timestamps of the parsed instants, counted in UTC nanoseconds whatever
// resolution the conversion picked.
py::object epochs(py::object, py::object column) {
    py::object pd = global("pd");
    py::object parsed = pd.attr("DatetimeIndex")(pd.attr("to_datetime")(column));
    return parsed.attr("as_unit")("ns").attr("asi8");
}

}  // namespace

void build_string_labeler(py::module_& m) {
    ClassBuilder c(m, "StringLabeler");
    c.init_storing({arg("self"), arg("drop_string_cols", py::bool_(true)), arg("datetime_to_epoch", py::bool_(true)),
                    arg("col_names", py::none()), arg("col_dtypes", py::none())},
                   nullptr, [](py::object self) {
                       self.attr("name") = py::str("StringLabeler");
                       // The uid is "TA2-StringLabeler_" followed by a fresh uuid4, so each
                       // instance gets a different one, and long_name copies it.
                       self.attr("uid") = py::str("TA2-" + str(self.attr("name")) + "_" +
                                                  str(global("uuid").attr("uuid4")()));
                       self.attr("long_name") = self.attr("uid");
                   });
    // y is required by position but never read by fit.
    c.method("fit", {arg("self"), arg("X"), arg("y"), arg("col_names", py::none()), arg("col_dtypes", py::none())},
             &fit);
    c.method("transform", {arg("self"), arg("X")}, &transform);
    c.method("get_epochs_from_datetime", {arg("self"), arg("column")}, &epochs);
    // Both helpers are static, and fit and transform reach them through self.
    c.staticmethod("get_labels", {arg("column"), arg("label_map")},
                   [](py::object column, py::object map) { return labels_of(column, map); });
    c.staticmethod("get_label_map", {arg("dfc")}, [](py::object dfc) { return label_map(dfc); });
    add_transformer_tags(c);
    c.build();
}

}  // namespace morphplus
