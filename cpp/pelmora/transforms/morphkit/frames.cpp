// Data-type words, column descriptions and the frame helpers of morphkit's
// own FrameKit; DatasetS.
#include "morphkit.hpp"

#include "vexlo/arrays.hpp"
#include "vexlo/datasets.hpp"
#include "vexlo/dtypewords.hpp"

#include <cmath>
#include <cstdint>
#include <iterator>

namespace morphkit {

using namespace vexlo;

namespace {

// ---------------------------------------------------------------- dtype names

// The lists are reached through the class at call time: within this module
// that is this module's FrameKit.
py::object listed_types(const char* method) { return global("FrameKit").attr(method)(); }

py::object get_basic_types(py::object cat) { return basic_types(global, cat); }

// Concatenates, in word order, the lists FrameKit.get_basic_types returns for each word; the call
// goes through the class, so a rebound FrameKit is seen, duplicates are kept and an empty input
// gives an empty list.
py::list resolve_basic_datatypes(py::object datatypes) {
    py::list resolved;
    for (py::handle word : datatypes) resolved.attr("extend")(global("FrameKit").attr("get_basic_types")(word));
    return resolved;
}

py::object get_unique_column_name(py::object proposed_name, py::object existing_name_list) {
    return unique_column_name(global, proposed_name, existing_name_list);
}

// ---------------------------------------------------------------- NaN and infinities

// Sets every NaN and infinite cell to 0 in one pass.  Only a plain ndarray of
// float32/float64 in native order, aligned and writeable, walked either
// contiguously or as one strided axis, is read as raw memory; anything else
// (float16, complex, other strides, read-only, pandas objects, subclasses)
// goes through numpy's own masks, with the same result.
template <class T>
void zero_non_finite(char* base, py::ssize_t n, py::ssize_t stride) {
    // stride is in bytes and may be negative for a reversed view: base is the address of the first
    // logical cell, so i * stride then walks backwards through memory.
    for (py::ssize_t i = 0; i < n; ++i) {
        T& cell = *reinterpret_cast<T*>(base + i * stride);
        if (!std::isfinite(cell)) cell = T(0);
    }
}

bool replace_in_raw_memory(py::handle col) {
    // Exact type comparison, not isinstance: any ndarray subclass returns false here and takes the
    // mask path.
    if (Py_TYPE(col.ptr()) != reinterpret_cast<PyTypeObject*>(import_attr("numpy", "ndarray").ptr())) return false;
    py::array a = py::reinterpret_borrow<py::array>(col);
    const char kind = dtype_kind(a);
    const auto itemsize = a.itemsize();
    // Only float32 and float64 pass: float16 (itemsize 2), wider floats, and integer, complex or
    // object arrays fall back.
    if (kind != 'f' || (itemsize != 4 && itemsize != 8)) return false;
    const int flags = a.flags();
    const bool aligned = flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    const bool writeable = flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    const bool contiguous = flags & (py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_);
    // A byte-swapped array would hand std::isfinite the wrong bits, and a misaligned one cannot be
    // read through T*.
    if (!aligned || !writeable || !truth(a.dtype().attr("isnative"))) return false;
    if (!contiguous && a.ndim() != 1) return false;
    char* base = static_cast<char*>(a.mutable_data());
    // Contiguous in C or F order, every cell is visited once as a flat run whatever the shape,
    // since each cell gets the same test: a 3x4 float64 array gives n = 12, stride = 8; the 1-D
    // view a[::2] of ten float32 cells gives n = 5, stride = 8.
    const py::ssize_t n = contiguous ? a.size() : a.shape(0);
    const py::ssize_t stride = contiguous ? itemsize : a.strides(0);
    // Every Python call is made above; the loop touches only raw memory, and a still holds its
    // reference to the buffer.
    py::gil_scoped_release release;
    if (itemsize == 8)
        zero_non_finite<double>(base, n, stride);
    else
        zero_non_finite<float>(base, n, stride);
    return true;
}

py::object replace_nan_and_inf(py::object col) {
    // Both paths change col in place and return the same object; the fallback tests NaN then
    // infinity, assigns only when its mask has a true cell, and the integer 0 lands as 0.0 in a
    // float column.
    if (replace_in_raw_memory(col)) return col;
    py::object np = global("np");
    for (const char* test : {"isnan", "isinf"}) {
        py::object mask = np.attr(test)(col);
        if (truth(mask.attr("any")())) col[mask] = py::int_(0);
    }
    return col;
}

// ---------------------------------------------------------------- numeric columns

py::bool_ all_feats_numeric(py::object df) {
    py::object width = df.attr("shape")[py::int_(1)];
    for (py::handle i : builtin("range")(width)) {
        try {
            // NumericDataTypes is fetched through FrameKit for every column; the first column
            // whose dtype is not listed ends the walk with False, and a frame with no columns
            // gives True.
            if (!contains(listed_types("NumericDataTypes"), column_of(df, i).attr("dtype"))) return py::bool_(false);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            vexlo::print(column_of(df, i));
            throw;
        }
    }
    return py::bool_(true);
}

// ---------------------------------------------------------------- column descriptions

py::dict get_json_for_name(py::object name) {
    py::dict record;
    record["featureName"] = py::str(name);
    record[global("JSON_TYPE_TOKEN")] = global("JSON_TYPE_FEATURE_VALUE");
    return record;
}

py::list build_json_objects(py::object names, py::object name_to_json_map) {
    py::list descriptions;
    for (py::handle name : names) {
        // The default record is built for every name, even when the map has one, because dict.get
        // takes its default eagerly; a map entry wins, and the output keeps the order of names.
        py::object record = global("FrameKit").attr("get_json_for_name")(name);
        descriptions.append(name_to_json_map.attr("get")(name, record));
    }
    return descriptions;
}

}  // namespace

void def_resolve_basic_datatypes(py::module_& m) {
    def(m, "resolve_basic_datatypes", {arg("datatypes")}, &resolve_basic_datatypes);
}

void build_datasets(py::module_& m) { build_dataset_holder(m, global); }

void build_framekit(py::module_& m) {
    ClassBuilder c(m, "FrameKit");
    c.staticmethod("NumericDataTypes", {}, &numeric_dtype_names)
        .staticmethod("IntDataTypes", {}, &int_dtype_names)
        .staticmethod("FloatDataTypes", {}, &float_dtype_names)
        .staticmethod("get_basic_types", {arg("cat")}, &get_basic_types)
        .staticmethod("replace_nan_and_inf", {arg("col")}, &replace_nan_and_inf)
        .staticmethod("all_feats_numeric", {arg("df")}, &all_feats_numeric)
        .staticmethod("get_unique_column_name", {arg("proposed_name"), arg("existing_name_list")},
                      &get_unique_column_name)
        .staticmethod("get_json_for_name", {arg("name")}, &get_json_for_name)
        .staticmethod("build_json_objects", {arg("names"), arg("name_to_json_map")}, &build_json_objects);
    c.build();
}

}  // namespace morphkit
