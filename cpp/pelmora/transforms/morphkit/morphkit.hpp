// The pieces of vexlo_libs.pelmora.transforms.morphkit, one builder per
// definition, called by the module init in the module's order.
#pragma once

#include "vexlo/core.hpp"
#include "vexlo/estimator.hpp"

namespace morphkit {

// The module's globals, read when a body runs (FrameKit, the JSON tokens,
// pd, np, uuid, FC, ...), as the module's own functions read them.
extern vexlo::ModuleGlobals global;

// "<prefix><uuid4 text>", a fresh identity per object.
py::str identity(const std::string& prefix);

// frames.cpp: data-type words, column descriptions, DatasetS, FrameKit
void def_resolve_basic_datatypes(py::module_& m);
void build_datasets(py::module_& m);
void build_framekit(py::module_& m);

// descriptors.cpp: the candidate spaces
void build_abstract_descriptor(py::module_& m);
void build_singleton_descriptor(py::module_& m);
void build_candidates_descriptor(py::module_& m);

// passthrough.cpp: frame preparation and pass-through transforms
void build_make_df_ready(py::module_& m);
void build_tproxy(py::module_& m);
void build_tnoop(py::module_& m);
void build_drop_transform(py::module_& m);
void build_preprocess_df(py::module_& m);

// selection.cpp: feature selection
void build_fs1(py::module_& m);
void build_fs2(py::module_& m);
void build_fs3(py::module_& m);

// tgen.cpp: the generic n-column transform
void build_tgen(py::module_& m);

// tam.cpp: the whole-matrix transform
void build_tam(py::module_& m);

// steps.cpp: column c of X as its declared dtype tells it, for the predicates
// and for the function or estimator that an admitted column reaches.  A 2-D
// array holds all its columns in one dtype (a frame's integer columns come out
// as floats beside its float columns, every column as objects beside a text
// column), while a predicate such as is_epoch reads the column's own dtype.
// The cells are converted only when the declared dtype is numeric and they
// convert to it exactly (missing cells of a float column as NaN); otherwise
// the column is handed as it is.
py::object column_as_declared(py::handle X, py::ssize_t c, py::handle declared);

// ta.cpp, tb.cpp: the function and estimator transforms
void build_ta1(py::module_& m);
void build_ta2(py::module_& m);
void build_tb1(py::module_& m);
void build_tb2(py::module_& m);

// catalogue.cpp: the name lists and the transform catalogue
void build_transform_base(py::module_& m);

// steps.cpp: the functions the process pool's workers run
void def_pool_workers(py::module_& m);

}  // namespace morphkit
