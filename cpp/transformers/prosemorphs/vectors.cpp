// Mean word vectors of the cells of a text column.
//
// The trained vectors and the word index of a gensim KeyedVectors are read once;
// words are then looked up in a table of our own and the vectors summed in
// float64, word after word in the cell's order, as adding each float32 vector to
// a float64 sum does.  The sums are made without the GIL: the column's cells
// and the model's arrays are held for the whole pass, and str data never
// changes.  A model or a column this road cannot read is left to the caller.
#include "prosemorphs.hpp"

#include <cfloat>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>

namespace prosemorphs {

using namespace vexlo;

namespace {

// A text of some kind of storage, characters [0, length).
struct Text {
    int kind;
    const void* data;
    Py_ssize_t length;
    bool ascii;  // one byte per character, each below 128: the bytes are its key
};

// Words are keyed by their code points written as UTF-8 (surrogates included,
// so every str has a key and equal strs have equal keys).
void append_code_point(std::string& out, Py_UCS4 ch) {
    if (ch < 0x80) {
        out.push_back(static_cast<char>(ch));
    } else if (ch < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else if (ch < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
}

std::string_view key_of(const Text& t, Py_ssize_t begin, Py_ssize_t end, std::string& scratch) {
    if (t.ascii) return {static_cast<const char*>(t.data) + begin, static_cast<size_t>(end - begin)};
    scratch.clear();
    for (Py_ssize_t i = begin; i < end; ++i) append_code_point(scratch, PyUnicode_READ(t.kind, t.data, i));
    return scratch;
}

Text text_of(PyObject* s) {
    return {PyUnicode_KIND(s), PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s), PyUnicode_IS_ASCII(s) != 0};
}

// The word index of a model: key text -> row of its vector.
class Vocabulary {
public:
    // False when some entry cannot be read as the model itself would read it.
    bool load(py::handle key_to_index, py::ssize_t rows) {
        if (!PyDict_CheckExact(key_to_index.ptr())) return false;
        std::vector<std::pair<size_t, size_t>> spans;
        std::vector<std::int64_t> positions;
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        std::string scratch;
        while (PyDict_Next(key_to_index.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) continue;  // never equal to a word of a cell
            if (!PyLong_CheckExact(value)) return false;
            int overflow = 0;
            const long long row = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow != 0) return false;
            if (row < 0) continue;              // such a key counts as absent
            if (row >= rows) return false;      // the model itself would fail on it
            const Text t = text_of(key);
            const std::string_view k = key_of(t, 0, t.length, scratch);
            spans.emplace_back(arena_.size(), k.size());
            arena_.append(k);
            positions.push_back(row);
        }
        index_.reserve(spans.size());
        for (size_t i = 0; i < spans.size(); ++i)
            index_.emplace(std::string_view(arena_).substr(spans[i].first, spans[i].second), positions[i]);
        return true;
    }

    const std::int64_t* find(std::string_view word) const {
        auto it = index_.find(word);
        return it == index_.end() ? nullptr : &it->second;
    }

private:
    std::string arena_;
    std::unordered_map<std::string_view, std::int64_t> index_;
};

double finite(double v) {
    if (std::isnan(v)) return 0.0;
    if (std::isinf(v)) return v > 0 ? DBL_MAX : -DBL_MAX;
    return v;
}

void mean_vector(const Text& t, const Vocabulary& vocab, const char* vectors, py::ssize_t row_stride,
                 double* out, std::string& scratch) {
    double sum[kEmbeddingWidth] = {};
    long long known = 0;
    Py_ssize_t i = 0;
    while (i < t.length) {
        while (i < t.length && Py_UNICODE_ISSPACE(PyUnicode_READ(t.kind, t.data, i))) ++i;
        const Py_ssize_t begin = i;
        while (i < t.length && !Py_UNICODE_ISSPACE(PyUnicode_READ(t.kind, t.data, i))) ++i;
        if (begin == i) break;
        if (const std::int64_t* row = vocab.find(key_of(t, begin, i, scratch))) {
            const auto* v = reinterpret_cast<const float*>(vectors + *row * row_stride);
            for (int k = 0; k < kEmbeddingWidth; ++k) sum[k] += static_cast<double>(v[k]);
            ++known;
        }
    }
    const double divisor = static_cast<double>(known == 0 ? 1 : known);
    for (int k = 0; k < kEmbeddingWidth; ++k) out[k] = finite(sum[k] / divisor);
}

}  // namespace

bool fill_mean_vectors(py::handle wv, py::handle column_obj, py::array out) {
    static py::handle keyed_vectors = import_attr("gensim.models", "KeyedVectors");
    if (Py_TYPE(wv.ptr()) != reinterpret_cast<PyTypeObject*>(keyed_vectors.ptr())) return false;
    py::object vectors_obj = wv.attr("vectors");
    if (!is_plain(vectors_obj, 2)) return false;
    py::array vectors = py::reinterpret_borrow<py::array>(vectors_obj);
    if (dtype_kind(vectors) != 'f' || vectors.itemsize() != 4 || vectors.shape(1) != kEmbeddingWidth ||
        vectors.strides(1) != 4)
        return false;
    if (!is_plain_1d(column_obj)) return false;
    py::array column = py::reinterpret_borrow<py::array>(column_obj);
    const char kind = dtype_kind(column);
    if (kind != 'O' && kind != 'U') return false;

    std::vector<py::object> held;  // keeps every cell alive while the GIL is released
    std::vector<Text> texts;
    texts.reserve(static_cast<size_t>(column.shape(0)));
    if (kind == 'O') {
        const ObjectCells cells = read1d<PyObject*>(column);
        held.reserve(static_cast<size_t>(cells.size));
        for (py::ssize_t i = 0; i < cells.size; ++i) {
            if (!PyUnicode_Check(cells[i])) return false;  // its own split() decides
            held.push_back(py::reinterpret_borrow<py::object>(cells[i]));
            texts.push_back(text_of(cells[i]));
        }
    } else {
        const Strided<const Py_UCS4> first = read1d<Py_UCS4>(column);
        const Py_ssize_t width = column.itemsize() / 4;
        for (py::ssize_t i = 0; i < first.size; ++i) {
            const Py_UCS4* element = &first[i];
            Py_ssize_t length = width;
            while (length > 0 && element[length - 1] == 0) --length;
            texts.push_back({PyUnicode_4BYTE_KIND, element, length, false});
        }
    }

    Vocabulary vocab;
    if (!vocab.load(wv.attr("key_to_index"), vectors.shape(0))) return false;

    const char* base = static_cast<const char*>(vectors.data());
    const py::ssize_t row_stride = vectors.strides(0);
    auto* target = static_cast<double*>(out.mutable_data());
    {
        py::gil_scoped_release unlocked;
        std::string scratch;
        for (size_t r = 0; r < texts.size(); ++r)
            mean_vector(texts[r], vocab, base, row_stride, target + r * kEmbeddingWidth, scratch);
    }
    return true;
}

}  // namespace prosemorphs
