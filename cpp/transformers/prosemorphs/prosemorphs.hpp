// vexlo_libs.transformers.prosemorphs: text features.  The kernels over the
// cells of a text column (their text form, cleaning, word counts, run lengths
// of a sorted sample, mean word vectors) and the builders of the module's
// functions and classes, called by the init in the module's order.
#pragma once

#include "vexlo/core.hpp"
#include "vexlo/estimator.hpp"
#include "vexlo/arrays.hpp"
#include "vexlo/estimator.hpp"
#include "vexlo/imports.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace prosemorphs {

using vexlo::Signature;

extern vexlo::ModuleGlobals global;

// ---------------------------------------------------------------- kernels (texts.cpp)

// What the cleaning keeps of a cell's text: the text with "nan" turned into ""
// and, when asked, every character outside ASCII dropped.  Trailing NULs go as
// a fixed-width string array drops them.
enum class Keep { AnyCharacter, AsciiOnly };

// The text form numpy's astype("str") gives an object cell (str(cell) for most
// cells; bytes decoded as ASCII; sequences refused), cleaned by `keep`.
py::object clean_cell(py::handle cell, Keep keep);
// The cleaned texts of a 1-D column of any dtype, in row order.
std::vector<py::object> clean_column(const py::array& column, Keep keep);
// The cleaned texts of a 2-D array, column by column; `longest` receives the
// length of the longest.
std::vector<std::vector<py::object>> clean_table(const py::array& data, Keep keep, Py_ssize_t& longest);
// A fixed-width string array holding the texts of `columns`, `longest` characters
// wide (at least 1).
py::array string_array(const std::vector<std::vector<py::object>>& columns, py::ssize_t rows, Py_ssize_t longest);
// An object array holding `texts` column by column.
py::array object_array(const std::vector<std::vector<py::object>>& columns, py::ssize_t rows);

// strings[strings == "nan"] = "": from memory for a plain 1-D string array,
// through numpy for anything else.
void blank_nan_texts(py::object strings);

// Lengths of the runs of equal neighbours of a sorted 1-D array, when its dtype
// allows reading them from memory (strings, bytes, numbers); nullopt otherwise.
std::optional<py::array> run_lengths(const py::array& sorted);

// Sum and number of the word counts of a string array's cells, "nan" cells
// left out; a word count is len(cell.strip().split(" ")).
struct WordTally {
    long long words = 0;
    long long cells = 0;
};
WordTally tally_words(const py::array& strings);

// ---------------------------------------------------------------- mean word vectors (vectors.cpp)

// Fills `out` (float64, rows x 50, C order) with the mean vector of each cell's
// known words read from `wv` (a gensim KeyedVectors), when the model and the
// column allow reading them from memory; answers false (and writes nothing)
// otherwise.
bool fill_mean_vectors(py::handle wv, py::handle column, py::array out);

// ---------------------------------------------------------------- builders

void def_helpers(py::module_& m);          // helpers.cpp
void build_prosemorphs_list(py::module_& m);
void build_detector(py::module_& m);       // detector.cpp
void build_text_transformer(py::module_& m, py::object default_headers,
                            py::object default_deleted);  // entry.cpp
void build_text_feature_base(py::module_& m);             // embedding.cpp
void build_word2vec_transformer(py::module_& m);

// The module's shared default header lists: a header property given one of
// them stores a new list instead, so that no two instances share it.
void share_default_headers(py::handle headers);
bool is_shared_default_headers(py::handle headers);

constexpr int kEmbeddingWidth = 50;

}  // namespace prosemorphs
