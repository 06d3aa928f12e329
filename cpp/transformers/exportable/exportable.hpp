// The estimator classes of vexlo_libs.transformers.exportable, one builder per
// class, called by the module init in source order.
#pragma once

#include "protocol.hpp"
#include "vexlo/safety.hpp"

namespace exportable {

// selection.cpp
void build_column_selector(py::module_& m);
void build_numpy_column_selector(py::module_& m);
void build_apply_along_axis(py::module_& m);
void build_permute_array(py::module_& m);

// replacement.cpp
void build_replace_missing_values(py::module_& m);
void build_replace_unknown_values(py::module_& m);

// wrapped.cpp: the transformers around a scikit-learn estimator
void build_opt_standard_scaler(py::module_& m);
void build_cat_imputer(py::module_& m);
void build_cat_encoder(py::module_& m);
void build_num_imputer(py::module_& m);

// missing.cpp
void def_is_all_missing(py::module_& m);

// conversion.cpp
void build_all_pass(py::module_& m);
void build_compress_strings(py::module_& m);
void build_floatstr2float(py::module_& m);
void build_float32_transform(py::module_& m);
void build_boolean2float(py::module_& m);

}  // namespace exportable
