// SmallDataTextDetector: tells text and sentence columns from numeric,
// categorical and identifier columns on random samples of their cells.
#include "prosemorphs.hpp"

namespace prosemorphs {

using namespace vexlo;

namespace {

// Default cap on how many cells _is_text samples from a column.
constexpr long kMaxSentences = 70000;
// Columns of at most this many cells get 30% of their cells word-counted, longer ones a fixed
// 30000: 1000 cells give 300, 200000 give 30000.
constexpr long kWordCountLimit = 100000;
constexpr long kLargeWordSample = 30000;
constexpr double kWordSampleShare = 0.3;
// A sample with fewer distinct values than its length divided by this is categorical: a sample of
// 1000 cells needs at least 200 distinct values to go on being considered text.
constexpr double kCategoricalRatio = 5.0;

const char* const kIsTextDoc =
    "Tells whether a column is of type text, on a random sample of its cells.\n"
    "Categorical and identifier columns are not text.";
const char* const kSentenceDoc =
    "A text column is a sentence column when the mean number of words of a randomly sampled subset\n"
    "of its cells reaches min_num_words.";

// Sampling is without replacement, so a size above count makes numpy raise ValueError.
py::object random_rows(py::object count, py::object size) {
    return global("np").attr("random").attr("choice")(count, size, py::arg("replace") = false);
}

py::object text_sample(py::object column, py::object positions) {
    return column[positions].attr("astype")("str");
}

// The mean of the word counts as statistics.mean gives it for ints: an int
// when whole, else the correctly rounded float.
py::object mean_of_counts(const WordTally& tally) {
    // Division happens here on whole counts: 7 words over 2 cells gives 3.5, 6 over 3 gives the
    // int 2; with no cells statistics.mean raises StatisticsError.
    if (tally.cells == 0) return global("statistics").attr("mean")(py::list());
    if (tally.words % tally.cells == 0) return py::int_(tally.words / tally.cells);
    return py::float_(static_cast<double>(tally.words) / static_cast<double>(tally.cells));
}

py::object compute_num_words(py::object, py::object column, py::object) {
    const long long n = static_cast<long long>(py::len(column));
    // Worked values: 7 cells give int(2.1) = 2 sampled cells, while 3 cells give int(0.9) = 0,
    // which is raised to 1 below; an empty column keeps 0 and reaches the empty-mean error.
    long long k = n <= kWordCountLimit ? static_cast<long long>(static_cast<double>(n) * kWordSampleShare)
                                       : kLargeWordSample;
    // A few cells still get a word count: a mean of no count means nothing.
    if (n > 0 && k == 0) k = 1;
    py::object cells = text_sample(column, random_rows(py::int_(n), py::int_(k)));
    return mean_of_counts(tally_words(as_array(cells)));
}

py::object result(bool verdict, py::handle return_counts, py::object words) {
    if (!truth(return_counts)) return py::bool_(verdict);
    return py::make_tuple(py::bool_(verdict), words);
}

// Only a ValueError from the float conversion means non-numeric; any other error propagates.
bool is_numeric(py::object sample) {
    try {
        sample.attr("astype")("float");
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
    return true;
}

py::object is_text(py::object self, py::object column, py::object return_counts, py::object max_sentences) {
    py::object n = builtin("len")(column);
    // The sample length is min(len(column), max_sentences); the categorical threshold uses this
    // length, and compute_num_words samples this sample again.
    py::object length = truth(compare(n, max_sentences, Py_LE)) ? n : max_sentences;
    py::object sample = text_sample(column, random_rows(n, length));
    blank_nan_texts(sample);
    // A sample that converts wholly to float is numeric and reported with a word count of 0.
    if (is_numeric(sample)) return result(false, return_counts, py::int_(0));

    py::object mean_num_words = self.attr("compute_num_words")(sample);
    py::object counts = global("custom_unique")(sample);
    py::object distinct = builtin("len")(counts);
    py::object threshold = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(length.ptr(), py::float_(kCategoricalRatio).ptr()));
    if (!threshold) throw py::error_already_set();
    if (truth(compare(distinct, threshold, Py_LT))) return result(false, return_counts, mean_num_words);
    // int truncates, so a mean of 1.8 words per cell also takes this one-word branch.
    if (equal(builtin("int")(mean_num_words), py::int_(1))) {
        // One word per cell: an identifier column unless values repeat.
        const bool repeated = !equal(builtin("int")(counts.attr("mean")()), py::int_(1));
        return result(repeated, return_counts, mean_num_words);
    }
    return result(true, return_counts, mean_num_words);
}

py::object is_sentence(py::object self, py::object column, py::object min_num_words) {
    std::vector<py::object> pair = unpack(self.attr("_is_text")(column, py::bool_(true)), 2);
    if (!truth(pair[0])) return pair[0];
    // round sends halves to the even neighbour, so a mean of 2.5 becomes 2 and fails a minimum of
    // 3, while 3.5 becomes 4.
    return compare(builtin("round")(pair[1]), min_num_words, Py_GE);
}

py::object column_count(py::handle data) { return data.attr("shape")[py::int_(1)]; }

py::object detect_string_type(py::object self, py::object data) {
    py::object np = global("np");
    // _is_text runs on each column (axis 0), and its boolean results mask the column indices:
    // flags [True, False, True] give [0, 2].
    py::object flags = np.attr("apply_along_axis")(self.attr("_is_text"), 0, data);
    return np.attr("arange")(column_count(data))[flags];
}

py::object detect_sentence_type(py::object self, py::object data, py::object min_num_words) {
    py::object np = global("np");
    py::list flags;
    py::object columns = column_count(data);
    // An explicit loop, since _is_sentence needs min_num_words besides the column; the list of
    // booleans then masks the indices as in detect_string_type.
    for (py::handle j : builtin("range")(columns)) {
        py::object column = column_of(data, j);
        flags.append(self.attr("_is_sentence")(column, min_num_words));
    }
    return np.attr("arange")(columns)[flags];
}

// Detection samples at random, so two fits on the same X can find different text_columns.
py::object fit(py::object self, py::object X, py::object) {
    self.attr("text_columns") = self.attr("detect_string_type")(X);
    return self;
}

}  // namespace

void build_detector(py::module_& m) {
    ClassBuilder c(m, "SmallDataTextDetector", estimator_bases(global),
                   "Finds the columns of a data array that hold free text, and among them the sentence\n"
                   "columns, on random samples of their cells.");
    c.method("_is_text",
             {arg("self"), arg("column"), arg("return_counts", py::bool_(false)),
              arg("max_sentences", py::int_(kMaxSentences))},
             &is_text, kIsTextDoc);
    c.method("_is_sentence", {arg("self"), arg("column"), arg("min_num_words")}, &is_sentence, kSentenceDoc);
    c.method("compute_num_words", {arg("self"), arg("column"), arg("max_sentences", py::int_(kWordCountLimit))},
             &compute_num_words, "Mean number of words per cell of a random sample of the column's cells.");
    c.method("detect_string_type", {arg("self"), arg("data")}, &detect_string_type,
             "Detects all string columns, ignoring categorical and identifier columns.");
    c.method("detect_sentence_type", {arg("self"), arg("data"), arg("min_num_words")}, &detect_sentence_type,
             kSentenceDoc);
    c.method("fit", {arg("self"), arg("X"), arg("y", py::none())}, &fit);
    add_fitted_state(c, {"text_columns"});
    c.build();
}

}  // namespace prosemorphs
