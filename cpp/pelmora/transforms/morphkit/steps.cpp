// The steps shared by TA1, TA2, TB1 and TB2 (see steps.hpp); the pool's side
// of the outputs is in pool.cpp.
#include "steps.hpp"

#include "vexlo/arrays.hpp"

#include <string>

namespace morphkit {

using namespace vexlo;

namespace {

std::string type_name(py::handle value) { return str(py::type::handle_of(value).attr("__name__")); }

bool is_number_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

}  // namespace

// ---------------------------------------------------------------- columns

py::ssize_t column_count(py::handle X) { return shape_at(X, 1); }

py::handle required_information(py::handle value, const char* which) {
    if (!value.is_none()) return value;
    // Any `which` other than "col_names" is worded as "dtypes", so the message reads "col_dtypes
    // is None: give the column dtypes …".
    const std::string what = std::string(which) == "col_names" ? "names" : "dtypes";
    raise(PyExc_TypeError, std::string(which) + " is None: give the column " + what +
                               " to fit or to the constructor, one per column of X");
}

// The entry is read with Python indexing, so `value` may be a list, a tuple, an array or a dict
// keyed by position.
py::object information_entry(py::handle value, py::handle c, const char* which) {
    return required_information(value, which)[c];
}

// The getattr default turns a missing col_dtypes_ (no fit yet) into None instead of an
// AttributeError.
py::object fitted_dtypes(py::handle self) { return py::getattr(self, "col_dtypes_", py::none()); }

// Without declared dtypes nothing is cached: each call cuts the column from X again.
py::object DeclaredColumns::declared(py::handle position) {
    if (dtypes_.is_none()) return column_of(X_, position);
    // PyDict_GetItemWithError gives a borrowed reference and returns NULL both for a missing key
    // and for a failed lookup; PyErr_Occurred tells the two apart.
    PyObject* made = PyDict_GetItemWithError(converted_.ptr(), position.ptr());
    if (made) return py::reinterpret_borrow<py::object>(made);
    if (PyErr_Occurred()) throw py::error_already_set();
    // Cached by position, so a column read by several candidates is converted only once per
    // DeclaredColumns.
    py::object column = column_as_declared(X_, index_size(position), dtypes_[position]);
    converted_[position] = column;
    return column;
}

py::object DeclaredColumns::column(py::handle position) {
    // AsTheyLie skips the read-only handling below: callers get the declared column itself.
    if (!to_candidates_) return declared(position);
    PyObject* given = PyDict_GetItemWithError(given_.ptr(), position.ptr());
    if (given) return py::reinterpret_borrow<py::object>(given);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object column = declared(position);
    // Anything but an ndarray is handed out unchanged and is not made read-only.
    if (!is_ndarray(column)) return column;
    const bool contiguous = py::reinterpret_borrow<py::array>(column).flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_;
    // A view, so that X itself stays as it was; or a contiguous copy.
    py::object handed = contiguous ? column.attr("view")() : global("np").attr("array")(column, py::arg("order") = "C");
    // Clearing writeable on a view leaves X's own flags as they were; only writes through this
    // view fail.
    handed.attr("flags").attr("writeable") = false;
    // Contiguous views are cheap and kept at once. A strided position is copied on every request
    // until it is asked for a second time, when it is found in asked_ and its copy is kept. For
    // example, a strided column read three times is copied, then copied and kept, then served from
    // given_ at the third read. A kept array is the same object for every later candidate of that
    // position.
    if (contiguous || contains(asked_, position))
        given_[position] = handed;
    else
        asked_.add(position);
    return handed;
}

py::object DeclaredColumns::block(py::handle candidate) {
    // Without dtypes the block comes straight from X, without the read-only column handling.
    if (dtypes_.is_none()) return columns_of(X_, candidate);
    py::list columns;
    for (py::handle position : candidate) columns.append(column(position));
    // column_stack builds a fresh 2-D array with one column per position, in the candidate's
    // order.
    return global("np").attr("column_stack")(columns);
}

py::object column_as_declared(py::handle X, py::ssize_t c, py::handle declared) {
    py::object column = column_of(X, py::int_(c));
    py::object np = global("np");
    try {
        py::object want = np.attr("dtype")(declared);
        py::object have = column.attr("dtype");
        // An equal dtype returns the column itself, with no copy and no cast.
        if (want.equal(have)) return column;
        const char want_kind = str(want.attr("kind"))[0];
        const char have_kind = str(have.attr("kind"))[0];
        // Only numeric targets are tried, and only from numeric or object columns. A declared
        // string dtype, or a datetime column, is returned as X holds it.
        if (!is_number_kind(want_kind) || !(is_number_kind(have_kind) || have_kind == 'O')) return column;
        // A fraction (or a NaN for an integer dtype) does not survive the cast:
        // the comparison says so, and numpy's warning for it is beside the
        // point here.  A missing cell (NaN, None) of a float column is NaN in
        // both readings.
        bool same = false;
        // errstate(all="ignore") silences numpy's floating-point warnings during the trial cast
        // only.
        py::object cast = within(np.attr("errstate")(py::arg("all") = "ignore"), [&](py::handle) {
            py::object converted = column.attr("astype")(want);
            // The cast is kept only if it compares equal to the original. Float [1.0, 2.0] to int
            // gives [1, 2] and is kept. Float [1.0, 2.5] gives [1, 2], which is unequal, so the
            // column stays float.
            same = truth(np.attr("array_equal")(converted, column));
            // NaN never equals NaN, so a float target with missing cells fails array_equal. The
            // check is repeated instead: the missing cells must all be NaN after the cast, and the
            // present cells must be equal. Object [1, None] gives [1.0, nan], which passes.
            if (!same && want_kind == 'f') {
                py::object missing = global("pd").attr("isnull")(column);
                py::object present = missing.attr("__invert__")();
                same = truth(np.attr("isnan")(converted[missing]).attr("all")()) &&
                       truth(np.attr("array_equal")(converted[present], column[present]));
            }
            return converted;
        });
        return same ? cast : column;
    } catch (py::error_already_set& e) {
        // Only errors that is_ordinary accepts fall back to the raw column; any other error
        // propagates.
        if (!is_ordinary(e)) throw;
        return column;  // no dtype numpy knows, or cells that do not convert: as they are
    }
}

// ---------------------------------------------------------------- fit

ColumnInformation set_up_column_information(py::handle self, py::object col_names, py::object col_dtypes,
                                            py::object col_as_json_objects, bool names_required) {
    if (col_names.is_none()) col_names = self.attr("col_names");
    if (col_dtypes.is_none()) col_dtypes = self.attr("col_dtypes");
    if (col_as_json_objects.is_none()) {
        py::object own = self.attr("col_as_json_objects");
        // Descriptions are generated only when names are required or given; otherwise the
        // constructor's value is kept, even if it is None.
        if (own.is_none() && (names_required || !col_names.is_none())) {
            py::object describe = global("FrameKit").attr("get_json_for_name");
            py::list made;
            // One description per name, in name order. With names_required and no names,
            // required_information raises the TypeError here.
            for (py::handle name : required_information(col_names, "col_names")) made.append(describe(name));
            col_as_json_objects = made;
        } else {
            col_as_json_objects = own;
        }
    }
    self.attr("col_names") = col_names;
    self.attr("col_dtypes") = col_dtypes;
    self.attr("col_names_") = col_names;
    self.attr("col_dtypes_") = col_dtypes;
    self.attr("col_as_json_objects_") = col_as_json_objects;
    return {col_names, col_dtypes, col_as_json_objects};
}

py::str dtype_text(py::handle col_dtypes, py::ssize_t c) {
    return py::str(information_entry(col_dtypes, py::int_(c), "col_dtypes"));
}

bool DtypeNames::admits(const py::str& dtype) {
    // A default py::object is null, so `!names_` means "not resolved yet". After the first test
    // the resolved names are reused.
    if (!names_) names_ = global("resolve_basic_datatypes")(words_);
    return contains(names_, dtype);
}

bool declared_column_accepted(py::handle tgraph, py::handle predicates, py::handle df, py::ssize_t c,
                              py::handle declared, py::handle name) {
    py::object column;
    // The lambda captures `column` by reference, so the first predicate that needs the data cuts
    // and converts it. Later predicates in the same check reuse it.
    return predicates_accept_lazily(tgraph, predicates, name, [&]() -> py::handle {
        if (!column) column = column_as_declared(df, c, declared);
        return column;
    });
}

bool declared_entry_accepted(py::handle tgraph, py::handle predicates, py::handle df, py::handle names,
                             py::handle dtypes, py::ssize_t c) {
    // The dtype entry is fetched before the name entry, so when both are missing the error
    // reported is the one about col_dtypes.
    py::object entry = information_entry(dtypes, py::int_(c), "col_dtypes");
    py::object name = information_entry(names, py::int_(c), "col_names");
    return declared_column_accepted(tgraph, predicates, df, c, entry, name);
}

py::object new_descriptor(const py::list& first, const py::list* second) {
    py::object descriptor = global("CandidatesSpaceDescriptor")();
    descriptor.attr("add_dimension_spec")(first);
    if (second) descriptor.attr("add_dimension_spec")(*second);
    return descriptor;
}

void count_check(py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes, size_t listed) {
    py::object descriptor = self.attr("get_candidates_space_descriptor")(df, col_names, col_dtypes);
    py::object size = descriptor.attr("get_size")();
    // Only the comparison depends on assertions being enabled; get_candidates_space_descriptor and
    // get_size run either way.
    if (assertions_enabled()) check_assert(equal(size, py::int_(listed)));
}

py::object capped_candidates(py::handle self, py::handle descriptor) {
    py::object tgraph = self.attr("tgraph");
    // Each None exit means "no cap applies", and the caller then lists every candidate.
    if (tgraph.is_none()) return py::none();
    py::object cap = tgraph.attr("max_feature_generate_one_node");
    if (cap.is_none()) return py::none();
    return self.attr("reduce_count_of_candidates_from_search_space_descriptor")(descriptor, cap);
}

py::object drawn_position(py::handle candidate) {
    // A drawn (3,) becomes 3; a bare 3 is returned as it is.
    if (py::isinstance<py::tuple>(candidate)) return py::reinterpret_borrow<py::tuple>(candidate)[0];
    return py::reinterpret_borrow<py::object>(candidate);
}

// ---------------------------------------------------------------- apply_all

bool fit_refuses(py::handle self, py::handle X) {
    // Python truthiness: apply_all of True, 1 or any non-empty value accepts any column count.
    if (truth(self.attr("apply_all"))) return false;
    if (column_count(X) == 1) return false;
    vexlo::print(py::str("More columns than 1 provided for apply_all in transform ") + py::str(self.attr("name")));
    return true;
}

bool transform_refuses(py::handle self, py::handle X) {
    // An identity test against False: an apply_all of 0 or None is refused by fit_refuses but not
    // here.
    if (py::object(self.attr("apply_all")).ptr() != Py_False) return false;
    if (column_count(X) == 1) return false;
    vexlo::print(py::str(" More than admissible number of columns provided for transform with apply_all=False "
                         "for transform ") +
                 py::str(self.attr("name")));
    return true;
}

// ---------------------------------------------------------------- outputs

namespace {

// A function's result in normal form: arrays as they are, the kinds an
// estimator may return as the estimator transforms read them, anything else
// through numpy.
py::object function_output(py::object output) {
    // The dispatch is on the bare class name, without its module.
    const std::string kind = type_name(output);
    if (kind == "ndarray") return output;
    if (kind == "DataFrame" || kind == "Series" || kind == "tuple" || kind == "csr_matrix")
        return normalise_output(output);
    // Lists, scalars and any other result become arrays through np.asarray.
    return global("np").attr("asarray")(output);
}

}  // namespace

py::object candidate_output(Work work, py::handle doer, py::handle positions, DeclaredColumns& columns,
                            py::ssize_t k) {
    // `positions` is indexed with a Python int, so any sequence of positions works.
    py::object position = py::reinterpret_borrow<py::object>(positions)[py::int_(k)];
    switch (work) {
        case Work::OneColumn:
            return function_output(doer(columns.column(position)));
        case Work::TwoColumns:
            // Element 0 of the 2-tuple is the first argument and element 1 the second.
            return function_output(doer(columns.column(position[py::int_(0)]), columns.column(position[py::int_(1)])));
        case Work::Estimator: {
            // `doer` is a list of fitted estimators in step with `positions`: estimator k
            // transforms candidate k's column.
            py::object estimator = py::reinterpret_borrow<py::object>(doer)[py::int_(k)];
            // reshape(-1, 1) gives the (rows, 1) shape an estimator's transform expects; for
            // example, 500 rows give (500, 1).
            py::object column = columns.column(position).attr("reshape")(-1, 1);
            return normalise_output(inner_transform("TB1", estimator, column));
        }
    }
    // Reached only for a Work value outside the three listed.
    return py::none();
}

void compute_columns(Work work, py::handle doer, py::handle positions, py::handle X, py::handle dtypes,
                     py::ssize_t count, bool use_pool, py::handle n_jobs, NewColumnBook& book,
                     const Describe& describe) {
    // With no candidates, neither a pool nor a column source is made, and the book stays empty.
    if (count == 0) return;
    if (use_pool) {
        pooled_columns(work, doer, positions, X, dtypes, count, n_jobs, book, describe);
        return;
    }
    // The calling process reads from column_source(X), while the pool is given X itself.
    DeclaredColumns columns(column_source(X), py::reinterpret_borrow<py::object>(dtypes), DeclaredColumns::Given::ToCandidates);
    for (py::ssize_t k = 0; k < count; ++k) {
        py::object output = candidate_output(work, doer, positions, columns, k);
        // describe(k) is called after candidate k's output, so names follow candidate order.
        auto [label, parameters] = describe(k);
        book.add(output, label, parameters);
    }
}

py::object column_source(py::handle X) {
    // The columns of any other layout are copied once, all together: the
    // function is given contiguous columns.
    py::object data = py::reinterpret_borrow<py::object>(X);
    if (!is_ndarray(X)) return data;
    py::array a = py::reinterpret_borrow<py::array>(X);
    // X is returned unchanged when it is not 2-D, has a single column, or is already
    // Fortran-ordered. A C-ordered (1000, 5) array is copied column-major once, so every column is
    // contiguous.
    if (a.ndim() != 2 || a.shape(1) < 2 || (a.flags() & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_)) return data;
    return column_ordered_copy(a);
}

// ---------------------------------------------------------------- new columns

void NewColumnBook::record(const py::object& function_name, const py::object& proposed, const py::object& dtype,
                           const py::list& parameters) {
    // names_, dtypes_ and descriptions_ grow together, so entry i of each describes the same new
    // column.
    names_.append(unique_.claim(proposed));
    dtypes_.append(dtype);
    py::dict description;
    description[global("JSON_FUNCTION_NAME_TOKEN")] = function_name;
    description[global("JSON_TYPE_TOKEN")] = global("JSON_TYPE_FUNCTION_VALUE");
    description[global("JSON_PARAMETER_TOKEN")] = py::list(parameters);
    descriptions_.append(description);
}

void NewColumnBook::describe(bool one_name, py::ssize_t width, const py::object& dtype, const py::object& label,
                             const py::list& parameters) {
    // With name "log" and label "age", one column is named "log(age)" with function name "log".
    // Three columns are named "log_0(age)", "log_1(age)" and "log_2(age)", with function names
    // "log_0" to "log_2".
    py::object tail = py::str("(") + label + py::str(")");
    if (one_name) {
        record(name_, name_ + tail, dtype, parameters);
        return;
    }
    for (py::ssize_t j = 0; j < width; ++j) {
        py::object function_name = name_ + py::str("_") + py::str(py::int_(j));
        record(function_name, function_name + tail, dtype, parameters);
    }
}

void NewColumnBook::add(const py::object& output, const py::object& label, const py::list& parameters) {
    const py::ssize_t width = output_width(output);
    // A (rows, 1) output gets a single name, like a 1-D output. A width of 0 records no names and
    // adds no column.
    describe(py::len(output.attr("shape")) == 1 || width == 1, width, output.attr("dtype"), label, parameters);
    if (width > 0) columns_.add(output);
}

void NewColumnBook::add_staged(const py::object& dtype, const py::object& label, const py::list& parameters) {
    describe(true, 1, dtype, label, parameters);
    columns_.staged_in_place();
}

void NewColumnBook::publish(py::handle self) const {
    self.attr("new_column_names_") = names_;
    self.attr("new_column_dtypes_") = dtypes_;
    self.attr("new_column_as_json_objects_") = descriptions_;
}

py::object cleared_output(py::object output) {
    const std::string kind = type_name(output);
    py::object replace = global("FrameKit").attr("replace_nan_and_inf");
    // Series and frames are copied before replace_nan_and_inf, so the caller's object is left as
    // it was.
    if (kind == "ndarray") return cleared_copy(output);
    if (kind == "Series" || kind == "DataFrame") return replace(output.attr("copy")());
    if (kind == "csr_matrix") {
        py::object copy = output.attr("copy")();
        // replace is applied to the copy's data array, and the copy itself is returned.
        replace(copy.attr("data"));
        return copy;
    }
    if (kind == "tuple") {
        py::list items;
        // Each tuple item is cleared by the same rules, recursively; unknown kinds are returned as
        // they are.
        for (py::handle item : output) items.append(cleared_output(py::reinterpret_borrow<py::object>(item)));
        return py::tuple(items);
    }
    return output;
}

void fit_all_colids(py::handle self, py::handle X, const ColumnInformation& info) {
    py::object descriptor = self.attr("get_candidates_space_descriptor")(X, info.names, info.dtypes);
    // colids_ is cleared first, so a failure in the draw leaves None rather than the previous
    // fit's positions.
    self.attr("colids_") = py::none();
    py::object drawn = capped_candidates(self, descriptor);
    if (!drawn.is_none()) {
        py::list colids;
        for (py::handle candidate : drawn) colids.append(drawn_position(candidate));
        self.attr("colids_") = colids;
    } else {
        // Without a cap, colids_ is every listed candidate, in listing order.
        self.attr("colids_") = self.attr("get_candidates")(X, info.names, info.dtypes);
    }
}

py::object function_name(py::handle self) { return self.attr("fun").attr("__name__"); }

void store_uid(py::handle self, const char* prefix, py::handle name) {
    // With prefix "TA1" and name "log", the text given to identity is "TA1-log_".
    py::str uid = identity(std::string(prefix) + "-" + str(name) + "_");
    self.attr("uid") = uid;
    self.attr("long_name") = uid;
}

py::object transform_one_columns(py::handle self, Work work, py::handle doer, py::object X, bool use_pool,
                                 py::handle n_jobs, bool only_new) {
    // Reads the fitted attributes, so set_up_column_information and fit_all_colids must have run
    // first.
    py::object colids = self.attr("colids_");
    py::object names = self.attr("col_names_");
    py::object descriptions = self.attr("col_as_json_objects_");
    const py::ssize_t count = py::len(colids);
    NewColumnBook book(self.attr("name"), names, X, only_new, count);
    compute_columns(work, doer, colids, X, self.attr("col_dtypes_"), count, use_pool, n_jobs, book,
                    [&](py::ssize_t k) {
                        // Each colid indexes both the names and the descriptions. The label is the
                        // column's name as a str, and the parameters are a one-element list
                        // holding that column's description.
                        py::object c = colids[py::int_(k)];
                        return std::make_pair(py::object(py::str(information_entry(names, c, "col_names"))),
                                              one(descriptions[c]));
                    });
    book.publish(self);
    return book.join();
}

py::list namestr(py::object /*self*/, py::object obj, py::object ns) {
    py::list names;
    // Each item unpacked as `for name, value in namespace.items()` takes it:
    // any pair, not only a tuple, and the interpreter's error for another length.
    for (py::handle item : ns.attr("items")()) {
        const std::vector<py::object> pair = unpack(item, 2);
        // Compares by identity (`is`), not equality, so only names bound to this very object are
        // listed.
        if (pair[1].ptr() == obj.ptr()) names.append(pair[0]);
    }
    return names;
}

}  // namespace morphkit
