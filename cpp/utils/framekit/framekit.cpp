// vexlo_libs.utils.framekit: the numpy dtype-name vocabulary and three small
// helpers on pandas data, as static methods of FrameKit.
#include "vexlo/core.hpp"
#include "vexlo/dtypewords.hpp"

#include <iterator>
#include <limits>

namespace {

using namespace vexlo;

ModuleGlobals global;  // for calls through its own global names

// The lists are reached through the class at call time, so that a vocabulary
// changed on the class holds for every method.
py::object listed_types(const char* method) { return global("FrameKit").attr(method)(); }

py::object get_basic_types(py::object cat) { return basic_types(global, cat); }

bool any_set(py::handle elementwise) { return truth(elementwise.attr("any")()); }

// NaN first, then +inf, then -inf, each with pandas' own `replace`, so that a
// clean column comes back as the very same object.
py::object replace_nan_and_inf(py::object col) {
    static py::handle isnan = import_attr("numpy", "isnan");
    static py::handle isinf = import_attr("numpy", "isinf");
    const double inf = std::numeric_limits<double>::infinity();
    py::int_ zero(0);
    if (any_set(isnan(col))) {
        col = col.attr("replace")(std::numeric_limits<double>::quiet_NaN(), zero);
        col = col.attr("replace")(inf, zero);
        return col.attr("replace")(-inf, zero);
    }
    if (any_set(isinf(col))) {
        col = col.attr("replace")(inf, zero);
        return col.attr("replace")(-inf, zero);
    }
    return col;
}

py::object all_feats_numeric(py::object df) {
    py::object columns = df.attr("columns");
    for (py::handle label : columns) {
        try {
            py::object dtype = df[label].attr("dtype");
            if (!contains(listed_types("NumericDataTypes"), dtype)) return py::bool_(false);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            vexlo::print(df.attr("columns"));
            vexlo::print(df[label]);
            throw;
        }
    }
    return py::bool_(true);
}

py::object get_unique_column_name(py::object proposed_name, py::object existing_name_list) {
    return unique_column_name(global, proposed_name, existing_name_list);
}

}  // namespace

PYBIND11_MODULE(framekit, m) {
    global.bind(m);
    m.attr("np") = import("numpy");
    m.attr("random") = import("random");

    ClassBuilder fk(m, "FrameKit");
    fk.staticmethod("NumericDataTypes", {}, &numeric_dtype_names)
        .staticmethod("IntDataTypes", {}, &int_dtype_names)
        .staticmethod("FloatDataTypes", {}, &float_dtype_names)
        .staticmethod("get_basic_types", {arg("cat")}, &get_basic_types)
        .staticmethod("replace_nan_and_inf", {arg("col")}, &replace_nan_and_inf)
        .staticmethod("all_feats_numeric", {arg("df")}, &all_feats_numeric)
        .staticmethod("get_unique_column_name", {arg("proposed_name"), arg("existing_name_list")},
                      &get_unique_column_name);
    fk.build();
}
