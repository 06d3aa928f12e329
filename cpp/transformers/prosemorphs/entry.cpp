// ProsemorphsList and TextTransformer, the entry of the text features: finds
// the sentence columns, cleans their text in the caller's array, and drives one
// text transformer per requested option.
#include "prosemorphs.hpp"

namespace prosemorphs {

using namespace vexlo;

namespace {

// From this many rows on, the missing-text step cleans an object column in
// place rather than through a fixed-width copy.
constexpr long kInPlaceRows = 10000;

void init(py::object self, py::object text_processing_options, py::object column_headers_list,
          py::object drop_columns, py::object min_num_words, py::object columns_to_be_deleted,
          py::object text_columns, py::object activate_flag) {
    self.attr("text_processing_options") = text_processing_options;
    self.attr("column_headers_list") = column_headers_list;
    self.attr("drop_columns") = drop_columns;
    self.attr("is_first") = py::bool_(true);
    self.attr("text_columns") = text_columns;
    self.attr("columns_added_flag") = py::bool_(false);
    self.attr("min_num_words") = min_num_words;
    self.attr("columns_to_be_deleted") = columns_to_be_deleted;
    self.attr("activate_flag") = activate_flag;
    py::dict transformer_map;
    transformer_map[global("ProsemorphsList").attr("word2vec")] = global("Word2VecTransformer");
    self.attr("transformer_map") = transformer_map;
    self.attr("transformer_objs") = py::list();
    self.attr("text_detector") = global("SmallDataTextDetector")();
}

// Every column is cleaned on its own and the result is wide enough for the
// widest text of all of them.  Short arrays come back as a fixed-width string
// array; a longer object array comes back as an object array of str, as its
// in-place cleaning leaves it.
py::object replace_special_chars(py::object, py::object X) {
    py::array data = as_array(X);
    if (data.ndim() != 2) raise(PyExc_ValueError, "replace_special_chars takes a two-dimensional array");
    const py::ssize_t rows = data.shape(0);
    Py_ssize_t longest = 0;
    const auto columns = clean_table(data, Keep::AsciiOnly, longest);
    if (rows >= kInPlaceRows && dtype_kind(data) == 'O') return object_array(columns, rows);
    return string_array(columns, rows, longest);
}

void clean_text_columns(py::object self, py::object X, py::object text_columns) {
    py::tuple cells = column_key(text_columns);
    X[cells] = self.attr("replace_special_chars")(X[cells]);
}

// The settings a text transformer is built with: the caller's, then what fit
// decides itself (it never lets a text transformer delete a column).
py::dict settings_for(py::object self, py::handle given, py::object text_columns) {
    py::object settings;
    if (PyDict_Check(given.ptr())) {
        settings = py::reinterpret_steal<py::object>(PyDict_Copy(given.ptr()));
        if (!settings) throw py::error_already_set();
    } else if (has_attr(given, "keys")) {
        settings = builtin("dict")(given);
    } else {
        raise(PyExc_TypeError, "argument after ** must be a mapping, not " +
                                   str(py::type::handle_of(given).attr("__name__")));
    }
    settings["text_columns"] = text_columns;
    settings["column_headers_list"] = self.attr("column_headers_list");
    settings["drop_columns"] = py::bool_(false);
    return settings;
}

// drop_columns counts only when it is True itself.
void mark_text_columns_for_deletion(py::object self, py::object text_columns) {
    if (self.attr("drop_columns").ptr() != Py_True) return;
    py::object deleted = self.attr("columns_to_be_deleted");
    if (deleted.is_none()) {
        self.attr("columns_to_be_deleted") = text_columns;
        return;
    }
    py::object both = builtin("set")(deleted).attr("union")(text_columns);
    self.attr("columns_to_be_deleted") = builtin("list")(both);
}

py::object fit(py::object self, py::object X, py::object) {
    refuse_data_frame(self, X, "fit");
    // A new fit replaces what an earlier one learned.
    self.attr("transformer_objs") = py::list();
    if (self.attr("text_columns").is_none()) {
        self.attr("text_columns") =
            self.attr("text_detector").attr("detect_sentence_type")(X, self.attr("min_num_words"));
        if (py::len(self.attr("text_columns")) == 0) return self;
    }
    py::object text_columns = self.attr("text_columns");
    mark_text_columns_for_deletion(self, text_columns);
    clean_text_columns(self, X, text_columns);
    py::object options = self.attr("text_processing_options");
    py::object transformers = self.attr("transformer_objs");
    for (py::handle key : options.attr("keys")()) {
        py::object cls = self.attr("transformer_map")[key];
        py::dict settings = settings_for(self, options[key], text_columns);
        py::object transformer = cls(py::arg("text_processing_options") = settings);
        transformer.attr("fit")(X);
        transformers.attr("append")(transformer);
    }
    return self;
}

// Positions to delete; None counts as none.
py::object deleted_positions(py::object self) {
    py::object deleted = self.attr("columns_to_be_deleted");
    return deleted.is_none() ? py::object(py::list()) : deleted;
}

// Headers are marked built only once they are, so a failure is met again by
// the next call instead of leaving stale headers behind.
void build_headers(py::object self, py::list text_col_headers) {
    py::list headers = builtin("list")(self.attr("column_headers_list"));
    headers = headers + text_col_headers;
    py::object deleted = deleted_positions(self);
    if (py::len(deleted) > 0) {
        for (py::handle position : builtin("sorted")(deleted, py::arg("reverse") = true)) {
            if (PyObject_DelItem(headers.ptr(), position.ptr()) < 0) throw py::error_already_set();
        }
    }
    self.attr("column_headers_list") = headers;
    self.attr("is_first") = py::bool_(false);
    self.attr("columns_added_flag") = py::bool_(true);
}

py::object transform(py::object self, py::object X, py::object) {
    refuse_data_frame(self, X, "transform");
    std::optional<py::list> text_col_headers;
    if (truth(self.attr("is_first"))) text_col_headers.emplace();
    py::object text_columns = self.attr("text_columns");
    if (!truth(self.attr("activate_flag")) || py::len(text_columns) == 0) return X;
    clean_text_columns(self, X, text_columns);

    py::object np = global("np");
    py::object transformed = X;
    py::object width = X.attr("shape")[py::int_(1)];
    py::slice new_columns(width, py::none(), py::none());
    for (py::handle transformer : self.attr("transformer_objs")) {
        py::object data = transformer.attr("transform")(X);
        transformed = np.attr("hstack")(py::make_tuple(transformed, column_of(data, new_columns)));
        if (truth(self.attr("is_first")) && text_col_headers) {
            py::object headers = transformer.attr("column_headers_list")[new_columns];
            for (py::handle header : headers) text_col_headers->append(header);
        }
    }
    if (truth(self.attr("is_first")) && text_col_headers) build_headers(self, *text_col_headers);
    py::object deleted = deleted_positions(self);
    if (py::len(deleted) > 0)
        transformed = np.attr("delete")(transformed, np.attr("s_")[deleted], py::arg("axis") = 1);
    return transformed;
}

// Fitted once fit has found the text columns (or was given them) and, where
// there are some, made one transformer per processing option.
bool text_fitted(py::handle self) {
    py::object text_columns = self.attr("text_columns");
    if (text_columns.is_none()) return false;
    return py::len(text_columns) == 0 ||
           py::len(self.attr("transformer_objs")) == py::len(self.attr("text_processing_options"));
}

}  // namespace

void build_prosemorphs_list(py::module_& m) {
    ClassBuilder c(m, "ProsemorphsList");
    c.attr("word2vec", py::str("word2vec"));
    c.build();
}

void build_text_transformer(py::module_& m, py::object default_headers, py::object default_deleted) {
    ClassBuilder c(m, "TextTransformer", estimator_bases(global),
                   "TextTransformer is the point of entry from vexlo_core. The output is transforming the text "
                   "columns");
    c.init({arg("self"), arg("text_processing_options"), arg("column_headers_list", default_headers),
            arg("drop_columns", py::bool_(false)), arg("min_num_words", py::int_(3)),
            arg("columns_to_be_deleted", default_deleted), arg("text_columns", py::none()),
            arg("activate_flag", py::bool_(true))},
           &init);
    c.method("replace_special_chars", {arg("self"), arg("X")}, &replace_special_chars,
             "The text columns X with every cell turned into its text, \"nan\" into \"\", and every\n"
             "character outside ASCII dropped.");
    c.method("fit", {arg("self"), arg("X"), arg("y", py::none())}, &fit);
    c.method("transform", {arg("self"), arg("X"), arg("y", py::none())}, &transform);
    add_transformer_tags(c);
    add_fitted_state(c, &text_fitted);
    c.build();
}

}  // namespace prosemorphs
