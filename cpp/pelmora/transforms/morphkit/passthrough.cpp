// Frame preparation (date parsing, numeric columns, dropping a column) and
// the pass-through transforms TNoOp and Tproxy.
#include "morphkit.hpp"

#include "vexlo/arrays.hpp"

namespace morphkit {

using namespace vexlo;

namespace {

// Looked up at call time, so the builders that pass it as a base must run after bind_imports.
py::object pelmora_base() { return global("PelmoraTransformer"); }

Signature fit_signature() { return {arg("self"), arg("X"), arg("y")}; }

py::object returns_self(py::object self, py::object, py::object) { return self; }

// ---------------------------------------------------------------- PreprocessDF

// True when every cell of an object column that is not missing is text: only
// such a column can hold date texts (numbers would be read as offsets from
// 1970).  An empty or all-missing column counts as text.
bool all_cells_text_or_missing(py::handle column) {
    // Converting with dtype object makes each cell a Python object pointer that read1d can walk in
    // one dimension, whatever the column's own storage.
    py::array cells = global("np").attr("asarray")(column, py::arg("dtype") = py::str("object"));
    const ObjectCells view = read1d<PyObject*>(cells);
    for (py::ssize_t i = 0; i < view.size; ++i) {
        if (PyUnicode_Check(view[i])) continue;
        py::object cell = py::reinterpret_borrow<py::object>(view[i]);  // held: the null test may run Python code
        // A column such as ["a", 5] stops here at 5 and is left unparsed.
        if (!is_null(cell.ptr())) return false;
    }
    return true;
}

py::object preprocess_transform(py::object /*self*/, py::object df, py::object /*n_jobs*/) {
    py::object pd = global("pd");
    py::object frame = pd.attr("DataFrame")(df);
    // A shallow copy gives a separate frame whose columns can be replaced by position without
    // changing the caller's frame; untouched columns share their data.
    py::object result = frame.attr("copy")(py::arg("deep") = false);
    py::list dtypes(result.attr("dtypes"));
    // Walked by position, so duplicated column labels do not matter; each dtype is compared with
    // the text object.
    for (std::size_t i = 0; i < dtypes.size(); ++i) {
        if (!equal(dtypes[i], py::str("object"))) continue;
        py::int_ position(i);
        py::object column = iloc_column(frame, position);
        if (!all_cells_text_or_missing(column)) continue;
        py::object parsed;
        try {
            parsed = pd.attr("to_datetime")(column);
        } catch (py::error_already_set& e) {
            // Not a date column: a text that is no date, or a cell the parser cannot take.
            if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) continue;
            throw;
        }
        // isetitem replaces the column at that position and keeps its label.
        result.attr("isetitem")(position, parsed);
    }
    return result;
}

// ---------------------------------------------------------------- MakeDFReady

void make_df_ready_init(py::object self) {
    // One fresh identity serves as name, uid and long_name.
    py::str name = identity("SkReady-");
    self.attr("name") = name;
    self.attr("uid") = name;
    self.attr("long_name") = name;
    // None marks the object as unfitted; transform refuses to run until fit sets it.
    self.attr("run_") = py::none();
}

py::object make_df_ready_fit(py::object self, py::object X, py::object /*y*/) {
    self.attr("run_") = true;
    py::object frame = global("pd").attr("DataFrame")(X);
    py::object labels = frame.attr("columns");
    const std::size_t count = py::len(labels);
    py::list numeric_colids;
    // Bound before the loop and filled in place, so the attribute is the very list being appended
    // to.
    self.attr("numeric_colids_") = numeric_colids;
    for (std::size_t i = 0; i < count; ++i) {
        py::int_ position(i);
        try {
            // The dtype is compared as text, such as float64, against the numeric names; an
            // ordinary error prints the column and its label and leaves that column out instead of
            // failing fit.
            py::str dtype_text(iloc_column(frame, position).attr("dtype"));
            if (contains(global("FrameKit").attr("NumericDataTypes")(), dtype_text)) numeric_colids.append(position);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            vexlo::print(iloc_column(frame, position));
            vexlo::print(py::str("colname=") + py::str(labels[position]));
        }
    }
    return self;
}

py::object make_df_ready_transform(py::object self, py::object X, py::object /*n_jobs*/) {
    if (self.attr("run_").is_none()) raise(PyExc_ValueError, "MakeDFReady issue");
    py::object keep = self.attr("numeric_colids_");
    py::object positional = X.attr("iloc");
    try {
        // Selection is positional on X itself, not on a DataFrame built from it, so X must offer
        // iloc and hold the columns seen in fit at the same positions.
        return positional[column_key(keep)];
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    // Reached only after an ordinary error: the column count and kept positions are printed before
    // a generic Exception is raised; other errors pass through unchanged.
    vexlo::print(py::str("present columns: ") + py::str(py::int_(py::len(X.attr("columns")))));
    vexlo::print(py::str("numeric columns to keep") + py::str(keep));
    raise(PyExc_Exception, "Issue in MakeDFReady.transform");
}

// ---------------------------------------------------------------- DropTransform

void drop_init(py::object self, py::object column) {
    self.attr("columnStrCommaSep") = column;
    self.attr("uid") = identity("Drop_");
}

py::object drop_transform(py::object self, py::object df, py::object /*n_jobs*/) {
    py::object frame = global("pd").attr("DataFrame")(df);
    py::list labels(frame.attr("columns"));
    // list.remove drops only the first equal label and raises ValueError when the label is absent;
    // the remaining labels keep their order.
    labels.attr("remove")(self.attr("columnStrCommaSep"));
    return frame[labels];
}

// ---------------------------------------------------------------- TNoOp

void tnoop_init(py::object self, py::object fun, py::object name, py::object datatypes, py::object feat_constraints,
                py::object tgraph) {
    self.attr("tgraph") = tgraph;
    self.attr("fun") = py::none();
    // When name is None the label is fun.__name__, read before fun is dropped, so fun must then
    // have that attribute.
    py::object resolved = name.is_none() ? py::object(fun.attr("__name__")) : name;
    self.attr("name") = resolved;
    self.attr("datatypes") = datatypes;
    self.attr("feat_constraints") = new_list_if_none(feat_constraints);
    // Gives a uid such as TNoOp-<name>_<uuid text>, also used as long_name.
    py::str uid = identity("TNoOp-" + str(resolved) + "_");
    self.attr("uid") = uid;
    self.attr("long_name") = uid;
}

py::object tnoop_fit(py::object self, py::object, py::object) {
    // An empty colids_ records that no column is used.
    self.attr("colids_") = py::list();
    return self;
}

// ---------------------------------------------------------------- Tproxy

void tproxy_init(py::object self, py::object trobj) {
    self.attr("trobj") = trobj;
    self.attr("long_name") = trobj.attr("long_name");
    // uid copies the wrapped transformer's long_name, not its uid.
    self.attr("uid") = self.attr("long_name");
    self.attr("name") = trobj.attr("name");
}

py::object tproxy_transform(py::object self, py::object X, py::object /*n_jobs*/) {
    py::object trobj = self.attr("trobj");
    py::object result = trobj.attr("transform")(X);
    // Read after the wrapped transform has run, so the proxy reports the names, dtypes and
    // descriptions that this call produced.
    for (const char* shared : {"new_column_names_", "new_column_dtypes_", "new_column_as_json_objects_"})
        self.attr(shared) = trobj.attr(shared);
    return result;
}

}  // namespace

void build_make_df_ready(py::module_& m) {
    ClassBuilder c(m, "MakeDFReady");
    c.init({arg("self")}, &make_df_ready_init)
        .method("fit", fit_signature(), &make_df_ready_fit)
        .method("transform", {arg("self"), arg("X"), arg("n_jobs", py::int_(1))}, &make_df_ready_transform);
    add_transformer_tags(c);
    add_fitted_state(c, {"run_"});
    c.build();
}

void build_tproxy(py::module_& m) {
    ClassBuilder c(m, "Tproxy", {pelmora_base()});
    c.init({arg("self"), arg("trobj")}, &tproxy_init)
        .method("fit", {arg("self"), arg("X"), arg("y"), arg("col_names"), arg("col_dtypes")},
                [](py::object self, py::object, py::object, py::object, py::object) { return self; })
        .method("transform", {arg("self"), arg("X"), arg("n_jobs", py::int_(1))}, &tproxy_transform);
    add_estimator_tags(c, Role::transformer, Fitting::learns_nothing);
    c.build();
}

void build_tnoop(py::module_& m) {
    ClassBuilder c(m, "TNoOp", {pelmora_base()});
    c.init({arg("self"), arg("fun"), arg("name"), arg("datatypes"), arg("feat_constraints"), arg("tgraph", py::none())},
           &tnoop_init)
        .method("fit", fit_signature(), &tnoop_fit)
        .method("transform", {arg("self"), arg("df"), arg("n_jobs", py::int_(1))},
                [](py::object, py::object df, py::object) { return df; });
    c.build();
}

void build_drop_transform(py::module_& m) {
    ClassBuilder c(m, "DropTransform", {pelmora_base()});
    c.init({arg("self"), arg("columnStrCommaSep")}, &drop_init)
        .method("fit", fit_signature(), &returns_self)
        .method("transform", {arg("self"), arg("df"), arg("n_jobs", py::int_(1))}, &drop_transform);
    add_estimator_tags(c, Role::transformer, Fitting::learns_nothing);
    c.build();
}

void build_preprocess_df(py::module_& m) {
    ClassBuilder c(m, "PreprocessDF", {pelmora_base()});
    c.init({arg("self")}, [](py::object self) { self.attr("uid") = identity("T1-preproc_"); })
        .method("fit", fit_signature(), &returns_self)
        .method("transform", {arg("self"), arg("df"), arg("n_jobs", py::int_(1))}, &preprocess_transform);
    add_estimator_tags(c, Role::transformer, Fitting::learns_nothing);
    c.build();
}

}  // namespace morphkit
