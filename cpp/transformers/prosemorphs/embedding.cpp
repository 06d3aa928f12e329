// SmallDataTextTransformer, the base that appends generated blocks of columns
// and names them, and Word2VecTransformer, whose blocks are the PCA-reduced
// mean word vectors of each text column's cells.
#include "prosemorphs.hpp"
#include "vexlo/safety.hpp"

namespace prosemorphs {

using namespace vexlo;

namespace {

// Rows embedded and reduced per batch in generate_feature.
constexpr long kEmbeddingBatch = 8000;
// Embeddings are subsampled to this many rows before the PCA fit.
constexpr long kPcaMaxSize = 50000;

// Filled as prefix, number, transformer name and source: number 3, name t and source body give
// NewTextFeature_3_t(body).
const char* const kFeatureFormat = "{}_{}_{}({})";

// ---------------------------------------------------------------- the base

void base_init(py::object self, py::object transformer_name) {
    // first_time stays true until the first transform writes the headers; additional_columns maps
    // each generated feature name to its output positions.
    self.attr("transformer_name") = transformer_name;
    self.attr("additional_columns") = py::dict();
    self.attr("first_time") = py::bool_(true);
    self.attr("columns_added_flag") = py::bool_(false);
}

py::object get_headers(py::object self) { return self.attr("_column_headers_list"); }

// A false value (None, an empty list) gets a new list of the instance's own,
// but an empty list that is the caller's own is kept: scikit-learn's clone
// hands the constructor the very list get_params reported and checks it is
// stored.  Only the shared defaults are swapped for a new list.
void set_headers(py::object self, py::object value) {
    // Worked cases: None becomes a new list, a caller's own [] is kept, the shared default [] is
    // replaced by a new list, and a non-empty list is kept as given.
    const bool own_empty_list = PyList_CheckExact(value.ptr()) && !is_shared_default_headers(value);
    self.attr("_column_headers_list") = truth(value) || own_empty_list ? value : py::list();
}

py::object get_text_columns(py::object self) { return self.attr("_text_columns"); }

void set_text_columns(py::object self, py::object value) {
    self.attr("_text_columns") = value;
    // The flag is raised only here, by a non-empty value; setting None or an empty value leaves it
    // as it was.
    if (!value.is_none() && py::len(value) != 0) self.attr("columns_added_flag") = py::bool_(true);
}

py::object base_fit(py::object self, py::object, py::object) { return self; }

py::object feature_name(py::handle number, py::handle transformer_name, py::handle source) {
    return py::str(kFeatureFormat).format("NewTextFeature", number, transformer_name, source);
}

// Appends one generated block per text column to X, records the output positions of each block
// under its feature name, names the new columns on the first call only, and finally drops the
// source text columns when drop_columns is set.
py::object base_transform(py::object self, py::object X, py::object) {
    refuse_data_frame(self, X, "transform");
    py::list prev_col_list = builtin("list")(self.attr("column_headers_list"));
    py::object text_columns = self.attr("text_columns");
    // With no headers, one empty-string source name per text column is used, so the lookup below
    // never indexes past the list.
    if (prev_col_list.empty()) {
        for (py::handle col : text_columns) {
            (void)col;
            prev_col_list.append(py::str(""));
        }
    }
    std::optional<py::list> new_headers;
    if (truth(self.attr("first_time"))) new_headers.emplace();
    py::object np = global("np");
    py::object name = self.attr("transformer_name");
    py::object additional = self.attr("additional_columns");
    const bool drop = truth(self.attr("drop_columns"));
    py::object new_data = X;
    py::object previous_count = py::int_(py::len(prev_col_list));
    long index = 0;
    for (py::handle col : text_columns) {
        // Width before this block is appended; together with shift it gives where the block lands.
        const py::ssize_t last_col = shape_at(new_data, 1);
        py::object feature = self.attr("generate_feature")(index, column_of(X, col));
        // A column number beyond the header list falls back to the loop index: with placeholder
        // headers ['', ''] and text columns [4, 7], the sources are prev[0] and prev[1].
        py::object col_index = truth(compare(col, previous_count, Py_LT)) ? py::reinterpret_borrow<py::object>(col)
                                                                          : py::object(py::int_(index));
        new_data = np.attr("hstack")(py::make_tuple(new_data, feature));
        py::object source = prev_col_list[col_index];
        py::object key = feature_name(col, name, source);
        // shift makes the positions relative. Without drop they count from the end of X's own
        // columns: X of width 5, text columns [1, 3] and 30-wide blocks give 0..29 and 30..59.
        // With drop, shift is 2, and they become 3..32 and 33..62, the blocks' places once the two
        // source columns are deleted.
        const py::ssize_t shift = drop ? static_cast<py::ssize_t>(py::len(text_columns)) : shape_at(X, 1);
        py::list positions =
            builtin("list")(builtin("range")(last_col - shift, shape_at(new_data, 1) - shift));
        additional[key] = positions;
        // Each new column's header takes its relative position as the number, while the dictionary
        // key above takes the source column number.
        if (truth(self.attr("first_time")) && new_headers) {
            for (py::handle x : positions) new_headers->append(feature_name(x, name, source));
        }
        ++index;
    }
    if (truth(self.attr("first_time")) && new_headers) {
        // Stored through the property, so the next call reads the extended header list, and
        // first_time keeps later calls from adding the names again.
        self.attr("column_headers_list") = prev_col_list + *new_headers;
        self.attr("first_time") = py::bool_(false);
    }
    // Deleting last keeps the widths measured in the loop equal to those of the undeleted array,
    // which the drop shift assumes.
    if (drop) new_data = np.attr("delete")(new_data, np.attr("s_")[text_columns], py::arg("axis") = 1);
    return new_data;
}

py::object abstract_feature(py::object, py::object, py::object) {
    raise(PyExc_NotImplementedError, "Please Implement this method");
}

// A property whose accessors read like methods of the class.
py::object make_property(py::module_& m, const std::string& qualname, py::object (*getter)(py::object),
                         void (*setter)(py::object, py::object)) {
    const std::string module = module_name(m);
    py::object get = make_function(module, qualname, {arg("self")}, getter);
    py::object set = make_function(module, qualname, {arg("self"), arg("value")}, setter);
    return builtin("property")(get, set);
}

// ---------------------------------------------------------------- Word2VecTransformer

const char* const kOverrides[][2] = {
    {"output_dim", "output_dim"},
    {"column_headers_list", "column_headers_list"},
    {"svm_num_iter", "svd_num_iter"},
    {"drop_columns", "drop_columns"},
    {"text_columns", "text_columns"},
};

// scikit-learn's clone hands the constructor deep copies of what get_params
// reported, the settings' own copies among them, and checks that it stores the
// very objects it was handed.  A setting equal to the argument (of the same
// type) therefore leaves the argument in place.  Arrays (the text columns the
// detector finds) are equal when their shapes and cells are.
bool same_setting(py::handle given, py::handle setting) {
    // Worked cases: 5 against 5.0 differ in type, so the option replaces the argument; [1, 2]
    // against an equal [1, 2] keeps the argument object.
    if (given.is(setting)) return true;
    if (!py::type::handle_of(given).is(py::type::handle_of(setting))) return false;
    if (is_ndarray(given)) {
        static py::handle array_equal = import_attr("numpy", "array_equal");
        return truth(array_equal(given, setting));
    }
    py::object equal = compare(given, setting, Py_EQ);
    // Only an exact True from == counts; a comparison giving an array or another truthy value
    // counts as different.
    return PyBool_Check(equal.ptr()) && equal.ptr() == Py_True;
}

py::object word2vec_init(const ClassRef& cls, py::object self, py::object output_dim,
                         py::object column_headers_list, py::object svd_num_iter, py::object drop_columns,
                         py::object activate_flag, py::object min_count, py::object text_columns,
                         py::object text_processing_options) {
    self.attr("output_dim") = output_dim;
    self.attr("svd_num_iter") = svd_num_iter;
    self.attr("text_columns") = text_columns;
    self.attr("activate_flag") = activate_flag;
    self.attr("w2v_models") = py::list();
    self.attr("truncated_svd") = py::list();
    self.attr("min_count") = min_count;
    self.attr("column_headers_list") = column_headers_list;
    self.attr("is_svd_fit") = py::list();
    self.attr("prev_fit_size") = py::list();
    self.attr("drop_columns") = drop_columns;
    // Kept as given, so that get_params (and so repr) can report it.
    self.attr("text_processing_options") = text_processing_options;
    // Overrides are applied after every argument is stored, so an option wins over the matching
    // argument; column_headers_list and text_columns go through their property setters here too.
    if (py::len(text_processing_options.attr("keys")()) > 0) {
        for (const auto& entry : kOverrides) {
            py::str key(entry[0]);
            if (!contains(text_processing_options, key)) continue;
            py::object value = text_processing_options[key];
            // Option and attribute names differ in one row: the option svm_num_iter sets the
            // attribute svd_num_iter.
            if (!same_setting(self.attr(entry[1]), value)) self.attr(entry[1]) = value;
        }
    }
    self.attr("pca_max_size") = py::int_(kPcaMaxSize);
    // The base constructor runs last, so the first_time, additional_columns and columns_added_flag
    // values it sets replace any earlier ones, among them a flag raised by the text_columns setter
    // above.
    super(cls, self).attr("__init__")(global("ProsemorphsList").attr("word2vec"));
    return py::none();
}

// The words of a cell, as its split() gives them.
py::object words_of(py::handle cell) {
    // Only an exact str takes the C split with no separator, which matches str.split(); subclasses
    // such as numpy's str_ and other types call their own split.
    if (PyUnicode_CheckExact(cell.ptr())) {
        PyObject* words = PyUnicode_Split(cell.ptr(), nullptr, -1);
        if (!words) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(words);
    }
    return cell.attr("split")();
}

py::object word2vec_fit(py::object self, py::object X, py::object) {
    refuse_data_frame(self, X, "fit");
    // With no columns given, the detector picks them on X; the result is stored through the
    // property and kept for later fits.
    if (self.attr("text_columns").is_none()) {
        py::object detector = global("SmallDataTextDetector")();
        self.attr("text_columns") = detector.attr("detect_string_type")(X);
    }
    py::object text_columns = self.attr("text_columns");
    const auto n = py::len(text_columns);
    py::list models, reductions, fitted, sizes;
    for (size_t i = 0; i < n; ++i) {
        models.append(py::none());
        reductions.append(py::none());
        fitted.append(py::bool_(false));
        sizes.append(py::int_(0));
    }
    // Every per-column list is rebuilt on each fit, so a refit resets prev_fit_size to 0, and the
    // reductions are learnt again on the next transform.
    self.attr("w2v_models") = models;
    self.attr("truncated_svd") = reductions;
    self.attr("is_svd_fit") = fitted;
    self.attr("prev_fit_size") = sizes;
    // Assigning into reductions fills truncated_svd itself, since both names hold the same list
    // object; the same holds for models below.
    for (size_t i = 0; i < n; ++i)
        reductions[i] = global("PCA")(py::arg("n_components") = self.attr("output_dim"));
    // gensim 4 renamed the width argument from size to vector_size; either way it gets
    // kEmbeddingWidth.
    const bool vector_size = truth(compare(global("gensim_major_version"), py::int_(4), Py_GE));
    size_t i = 0;
    for (py::handle col : text_columns) {
        py::list corpus;
        // Each cell becomes a token list; words seen fewer than min_count times in that column's
        // corpus get no vector from gensim.
        for (py::handle cell : column_of(X, col)) corpus.append(words_of(cell));
        py::dict options;
        options["min_count"] = self.attr("min_count");
        options["workers"] = py::int_(4);
        options[vector_size ? "vector_size" : "size"] = py::int_(kEmbeddingWidth);
        models[i++] = global("Word2Vec")(corpus, **options);
    }
    return self;
}

py::object w2v_for_sentence(py::object, py::object train_w2v, py::object words) {
    // vec is the left operand of the in-place add, so only this fresh array is modified, never the
    // model's stored vector.
    py::object vec = global("np").attr("zeros")(kEmbeddingWidth);
    long long count = 0;
    for (py::handle word : words) {
        try {
            py::object wv = train_w2v.attr("wv");
            if (contains(wv, word)) {
                PyObject* sum = PyNumber_InPlaceAdd(vec.ptr(), py::object(wv[word]).ptr());
                if (!sum) throw py::error_already_set();
                vec = py::reinterpret_steal<py::object>(sum);
                ++count;
            }
        } catch (py::error_already_set& e) {
            // A word the model does not hold is skipped; any other failure is the caller's.
            if (!e.matches(PyExc_KeyError)) throw;
        }
    }
    // With no known word, the zero vector is divided by 1; two known words give the mean of their
    // two vectors.
    if (count == 0) count = 1;
    PyObject* mean = PyNumber_TrueDivide(vec.ptr(), py::int_(count).ptr());
    if (!mean) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(mean);
}

struct Batch {
    long long start, end;
};

std::vector<Batch> batches_of(long long n) {
    std::vector<Batch> out;
    for (long long start = 0; start < n; start += kEmbeddingBatch)
        out.push_back({start, std::min<long long>(n, start + kEmbeddingBatch)});
    return out;
}

py::slice rows(const Batch& b) { return py::slice(py::int_(b.start), py::int_(b.end), py::none()); }

// Through the class's own sentence vector, batch after batch: for a model or a
// column the memory road cannot read, or a subclass with its own rule.
void embed_by_sentences(py::object self, py::object model, py::object column_val, py::object embeddings,
                        const std::vector<Batch>& batches) {
    py::object sentence_vector = self.attr("w2v_for_sentence");
    py::object nan_to_num = global("np").attr("nan_to_num");
    for (const Batch& b : batches) {
        py::list vectors;
        for (py::handle cell : column_val[rows(b)]) vectors.append(sentence_vector(model, words_of(cell)));
        // nan_to_num turns the batch's list of vectors into an array with NaN replaced by zero
        // before it is written into its rows.
        embeddings[rows(b)] = nan_to_num(vectors);
    }
}

bool own_sentence_rule(const ClassRef& cls, py::handle self) {
    // The function is looked up on the instance's type and compared by identity with this class's
    // own, so any subclass override sends generate_feature down the per-sentence path.
    py::object mine = py::type::handle_of(self).attr("w2v_for_sentence");
    return mine.is(cls.get().attr("w2v_for_sentence"));
}

// The column's reduction is learnt once, on the first rows it is given after
// fit, so that the same rows always get the same features.
void fit_reduction_once(py::object self, py::object index, py::object embeddings, long long n) {
    py::object sizes = self.attr("prev_fit_size");
    // Learnt only while the column's recorded size is 0: an empty column or any later call leaves
    // the reduction as it is.
    if (n == 0 || !equal(sizes[index], py::int_(0))) return;
    py::object max_size = self.attr("pca_max_size");
    py::object data = embeddings;
    // n = 120000 fits on 50000 rows drawn without replacement; n = 3000 fits on all 3000, which
    // prev_fit_size then records.
    if (truth(compare(py::int_(n), max_size, Py_GE))) {
        py::object subset = global("np").attr("random").attr("choice")(n, max_size, py::arg("replace") = false);
        data = embeddings[subset];
    }
    self.attr("truncated_svd")[index].attr("fit")(data);
    self.attr("is_svd_fit")[index] = py::bool_(true);
    sizes[index] = py::int_(shape_at(data, 0));
}

py::object generate_feature(const ClassRef& cls, py::object self, py::object index, py::object column_val) {
    const long long n = static_cast<long long>(py::len(column_val));
    py::object np = global("np");
    py::object reduced = np.attr("zeros")(py::make_tuple(n, self.attr("output_dim")));
    py::array embeddings = py::reinterpret_steal<py::array>(
        np.attr("zeros")(py::make_tuple(n, kEmbeddingWidth)).release());
    const std::vector<Batch> batches = batches_of(n);
    py::object model = self.attr("w2v_models")[index];
    // The bulk fill is tried only when w2v_for_sentence is not overridden, and a false result from
    // it falls back to the per-sentence path.
    const bool filled = own_sentence_rule(cls, self) && fill_mean_vectors(model.attr("wv"), column_val, embeddings);
    if (!filled) embed_by_sentences(self, model, column_val, embeddings, batches);
    fit_reduction_once(self, index, embeddings, n);
    py::object reduction = self.attr("truncated_svd")[index];
    // Each batch's PCA output is written into reduced; with n = 0 no batch runs, and an empty (0,
    // output_dim) array is returned.
    with_numpy_output([&] {
        for (const Batch& b : batches)
            reduced[rows(b)] = inner_output("Word2VecTransformer", reduction,
                                            reduction.attr("transform")(embeddings[rows(b)]));
        return py::none();
    });
    return reduced;
}

// Fitted once fit has made a model per text column: the columns it found (or
// was given), none being a fit with nothing to learn.
bool word2vec_fitted(py::handle self) {
    py::object text_columns = self.attr("text_columns");
    // Before fit, w2v_models is the empty list from the constructor, so text columns of None, or
    // [2, 5] given at construction, both read as unfitted, while a fit that found [] gives 0 == 0.
    return !text_columns.is_none() && py::len(self.attr("w2v_models")) == py::len(text_columns);
}

}  // namespace

void build_text_feature_base(py::module_& m) {
    ClassBuilder c(m, "SmallDataTextTransformer", estimator_bases(global),
                   "Every text transformer must extend from this class.");
    c.init({arg("self"), arg("transformer_name")}, &base_init,
           ":param transformer_name: Name of the child transformer for which fit and transform is being run");
    // Both are class properties, so every assignment to these names, in constructors as elsewhere,
    // passes through the setters.
    c.attr("column_headers_list",
           make_property(m, c.qualname() + ".column_headers_list", &get_headers, &set_headers));
    c.attr("text_columns", make_property(m, c.qualname() + ".text_columns", &get_text_columns, &set_text_columns));
    c.method("fit", {arg("self"), arg("X"), arg("y", py::none())}, &base_fit);
    c.method("transform", {arg("self"), arg("X"), arg("y", py::none())}, &base_transform);
    c.method("generate_feature", {arg("self"), arg("index"), arg("column")}, &abstract_feature);
    add_estimator_tags(c, Role::transformer, Fitting::learns_nothing);
    c.build();
}

void build_word2vec_transformer(py::module_& m) {
    // One shared default each, never changed: the header setter replaces an empty
    // list and the options are only read.
    py::object default_headers = py::list();
    share_default_headers(default_headers);
    py::object default_options = py::dict();
    ClassBuilder c(m, "Word2VecTransformer", {global("SmallDataTextTransformer")},
                   "Appends, for each text column, the PCA-reduced mean word vectors of its cells under\n"
                   "a word2vec model trained on that column.");
    const ClassRef cls = c.self_class();
    c.init({arg("self"), arg("output_dim", py::int_(30)), arg("column_headers_list", default_headers),
            arg("svd_num_iter", py::int_(5)), arg("drop_columns", py::bool_(false)),
            arg("activate_flag", py::bool_(true)), arg("min_count", py::int_(5)), arg("text_columns", py::none()),
            arg("text_processing_options", default_options)},
           [cls](py::object self, py::object output_dim, py::object column_headers_list, py::object svd_num_iter,
                 py::object drop_columns, py::object activate_flag, py::object min_count, py::object text_columns,
                 py::object text_processing_options) {
               return word2vec_init(cls, self, output_dim, column_headers_list, svd_num_iter, drop_columns,
                                    activate_flag, min_count, text_columns, text_processing_options);
           });
    c.method("fit", {arg("self"), arg("X"), arg("y", py::none())}, &word2vec_fit);
    c.method("generate_feature", {arg("self"), arg("index"), arg("column_val")},
             [cls](py::object self, py::object index, py::object column_val) {
                 return generate_feature(cls, self, index, column_val);
             });
    c.method("w2v_for_sentence", {arg("self"), arg("train_w2v"), arg("words")}, &w2v_for_sentence,
             "Mean vector of the words known to the model; zeros when none is known.");
    add_transformer_tags(c);
    add_fitted_state(c, &word2vec_fitted);
    c.build();
}

}  // namespace prosemorphs
