// Column type inference: the type word of a column from its distinct values.
#include "kit.hpp"
#include "vexlo/threads.hpp"

#include <array>
#include <cctype>
#include <string_view>
#include <cmath>
#include <unordered_map>

namespace arraykit::kit {

namespace {

// An ASCII text without the surrounding blanks the interpreter's conversions skip.
std::optional<std::string_view> ascii_core(PyObject* text) {
    // Non-ASCII texts give nothing, so every caller leaves them to the interpreter's own parsing.
    if (!PyUnicode_IS_ASCII(text)) return std::nullopt;
    // ASCII strings store one byte per character, so the data can be viewed as chars with no copy.
    // The view lives only as long as `text`.
    std::string_view v(static_cast<const char*>(PyUnicode_DATA(text)), static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    // The interpreter strips only these from ASCII texts (not \x1c-\x1f).
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return v;
}

// int(text) for ASCII texts decided here: true, false, or nothing when only
// the interpreter can tell (very long digit runs meet its digit limit).
std::optional<bool> ascii_int(PyObject* text) {
    auto core = ascii_core(text);
    if (!core) return std::nullopt;
    std::string_view v = *core;
    // Only one leading sign is taken. A text that is only "+", or is blank, is empty at the next
    // test and gives false.
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
    if (v.empty()) return false;
    size_t digits = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '_') {
            // "1_000" passes, but "_1", "1_" and "1__0" fail. The index counts from after the
            // sign, so "-_1" fails as well.
            if (i == 0 || i + 1 == v.size() || v[i - 1] == '_') return false;
        } else {
            return false;
        }
    }
    // Only digits are counted, not underscores. A run of 700 digits gives nothing here, and
    // isint_value then asks parse_int.
    if (digits > 640) return std::nullopt;  // the lowest digit limit the interpreter allows
    return true;
}

// float(text) refusals decided without raising: ASCII texts that are neither
// number-shaped nor one of the words the interpreter reads.
bool ascii_float_refused(PyObject* text) {
    auto core = ascii_core(text);
    // A non-ASCII text is never refused here; parse_float decides it.
    if (!core) return false;
    std::string_view v = *core;
    // A blank-only text is stripped to empty and is refused at once.
    if (v.empty()) return true;
    bool number_shaped = true;
    for (char c : v)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '_' || c == '+' || c == '-' || c == 'e' || c == 'E'))
            number_shaped = false;
    // Number-shaped does not mean valid: "1.2.3" or "e" also pass this test and are left to
    // parse_float.
    if (number_shaped) return false;
    if (v.front() == '+' || v.front() == '-') v.remove_prefix(1);
    std::string lower(v);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // After the sign, "-Infinity" or "NaN" is not refused and goes on to parse_float. Texts such
    // as "abc" or "1x" are refused without it.
    return !(lower == "inf" || lower == "infinity" || lower == "nan");
}

}  // namespace

bool isint_value(PyObject* value) {
    // This matches exact ints only. bool and other int subclasses take the PyNumber_Long road
    // below.
    if (PyLong_CheckExact(value)) return true;
    if (PyUnicode_Check(value)) {
        // A known answer is returned at once. Nothing (a non-ASCII text, or more than 640 digits)
        // falls through to parse_int.
        if (auto fast = ascii_int(value)) return *fast;
        return static_cast<bool>(parse_int(value));
    }
    // Any other object is converted as int(value) would convert it. Only success matters, so the
    // result is released at once.
    PyObject* r = PyNumber_Long(value);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    // Only a ValueError means "no". Any other error, such as the TypeError from int(None), goes up
    // to the caller as error_already_set.
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

bool isfloat_value(PyObject* value) {
    // The cheap refusal check runs first, so parse_float only sees texts that may parse. For
    // example, "abc" is false with no parse at all, while "1e3" is true.
    if (PyUnicode_Check(value)) return !ascii_float_refused(value) && parse_float(value).has_value();
    PyObject* r = PyNumber_Float(value);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    // Unlike isint_value, a TypeError also means "no" here, so isfloat_value(None) is false
    // instead of raising.
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

// An empty text gives false. Otherwise every code point, of whatever string kind, must pass
// Py_UNICODE_ISALNUM.
bool is_alnum(PyObject* text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0) return false;
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISALNUM(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

}  // namespace arraykit::kit

namespace arraykit::fn {

using namespace vexlo;

namespace {

// The type words, in the key order of the count records.
enum Word { Missing, CharStr, DateStr, IntStr, FloatStr, FloatNum, FloatIntNum, IntNum, Boolean, Unknown, Words };
// Indexed by Word, so this order must match the enum. Words is both the number of names and the
// array size.
const char* const kWordNames[Words] = {"missing",   "char_str",      "date_str", "int_str", "float_str",
                                       "float_num", "float_int_num", "int_num",  "boolean", "Unknown"};

// The text values gathered as stray markers of a numeric-string column; a set
// beside the list keeps the "already in it" test from scanning the list.
class StrayTexts {
public:
    // The list is kept as given, and a set is built from it for lookups. An unhashable element
    // makes set() raise TypeError; the set is then dropped, holds scans the list and append fills
    // only the list. Other errors propagate.
    void replace(py::list items) {
        items_ = items;
        try {
            seen_ = py::set(items);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            seen_ = py::object();
        }
    }
    bool holds(py::handle elt) const { return seen_ ? contains(seen_, elt) : contains(items_, elt); }
    void append(py::handle elt) {
        items_.append(elt);
        // The set is updated only while it exists, and a failing add raises.
        if (seen_ && PySet_Add(seen_.ptr(), elt.ptr()) < 0) throw py::error_already_set();
    }
    // Returns a handle to the same Python list, not a copy.
    py::list items() const { return items_; }

private:
    py::list items_;
    // Starts as an empty set, so appends made before any replace keep set and list in step.
    py::object seen_ = py::set();
};

// The tests of the scan on values that are not text, cached per type.
struct KindTests {
    // integral marks an int-like type and boolean a bool-like type. Both are true for bool.
    bool integral, boolean;
};

class Scan {
public:
    Scan(py::object XX, py::object counts, py::list exist, bool own_isint, bool own_isfloat)
        : XX_(std::move(XX)), counts_(std::move(counts)), exist_(std::move(exist)), own_isint_(own_isint),
          own_isfloat_(own_isfloat) {
        // Looked up once per Scan. kind_tests uses them for types that the exact checks do not
        // settle.
        np_integer_ = global("np").attr("integer");
        np_bool_ = global("np").attr("bool_");
        integral_abc_ = global("numbers").attr("Integral");
        // When the module's own tests are not used, the module-level isint and isfloat, as bound
        // at construction, are called for each text.
        if (!own_isint_) isint_ = global("isint");
        if (!own_isfloat_) isfloat_ = global("isfloat");
    }

    void run() {
        const py::ssize_t k = py::len(XX_);
        // Converted as numpy converts them, its error kept (ensure() would clear it).
        const py::array_t<long long, py::array::forcecast> counts(counts_);
        // Counts must be a 1-D array of exactly k entries. For example, 3 distinct values with 2
        // counts raises ValueError.
        if (counts.ndim() != 1 || counts.shape(0) != k) raise(PyExc_ValueError, "one row count per distinct value expected");
        std::vector<long long> row_counts(counts.data(), counts.data() + k);
        // A plain 1-D array takes a road chosen by its dtype kind. Other kinds, and anything that
        // is not such an array, use the indexed loop at the end.
        if (kit::is_plain_1d(XX_)) {
            auto a = py::reinterpret_borrow<py::array>(XX_);
            const char kind = dtype_kind(a);
            // For float64, values are classified from the raw doubles without Python objects. 3.0
            // gives FloatIntNum, while 2.5, NaN and inf give FloatNum.
            if (kind == 'f' && a.itemsize() == 8) {
                auto v = read1d<double>(a);
                for (py::ssize_t i = 0; i < k; ++i) {
                    float_value(std::isfinite(v[i]) && std::floor(v[i]) == v[i]);
                    count(i, row_counts[i], py::handle());
                }
                return;
            }
            // For integer, unsigned and bool arrays, every value has the same word and no test is
            // needed. found is never Missing here, so count gets a null handle.
            if (kind == 'i' || kind == 'u' || kind == 'b') {
                for (py::ssize_t i = 0; i < k; ++i) {
                    running = found = kind == 'b' ? Boolean : IntNum;
                    found_nonmissing = true;
                    count(i, row_counts[i], py::handle());
                }
                return;
            }
            if (kind == 'O') {
                auto cells = read1d<PyObject*>(a);
                for (py::ssize_t i = 0; i < k; ++i) {
                    const py::object cell = hold(cells[i]);  // the tests may run its methods
                    // A false return ends the whole scan. Value i itself and every later value are
                    // neither classified nor counted.
                    if (!value(i, cell.ptr())) return;
                    count(i, row_counts[i], cell);
                }
                return;
            }
            if (kind == 'U') {
                // The interpreter's texts, made in one go; numpy's own text
                // scalar only for the values that are kept in a list.
                from_text_array_ = true;
                py::list texts = XX_.attr("tolist")();
                for (py::ssize_t i = 0; i < k; ++i) {
                    PyObject* text = PyList_GET_ITEM(texts.ptr(), i);
                    if (!value(i, text)) return;
                    count(i, row_counts[i], text);
                }
                return;
            }
        }
        // The general road fetches each value as XX[i], for example from a list.
        for (py::ssize_t i = 0; i < k; ++i) {
            py::object elt = XX_[py::int_(i)];
            if (!value(i, elt.ptr())) return;
            count(i, row_counts[i], elt);
        }
    }

    // Holds the word of the latest classified value, except that FloatNum is kept over later
    // integral floats. column_word reads it when use_dtype_str1_flag is false.
    Word running = Unknown;
    // The word of the current value. It is not reset between values, so a value that no test
    // matches is counted under the previous value's word, or under Missing when no value has
    // matched yet.
    Word found = Missing;
    // found_nonmissing is set by any number or numeric text, never by plain CharStr text. Once it
    // is set, an empty text or a one-character non-alphanumeric text ends the scan.
    bool found_nonmissing = false, found_int_str = false, found_float_str = false, found_string = false;
    // cnt counts distinct values per word, and weighted adds up their rows. Both are indexed by
    // Word.
    std::array<long long, Words> cnt{}, weighted{};
    StrayTexts stray;
    // Holds at most one value: the text that ended the scan, since the scan stops right after
    // appending it.
    py::list weird;

private:
    // Each distinct value adds one to cnt and its row count to weighted. A value counted under
    // Missing is appended to exist_, which is the same Python list the caller reports as the
    // markers found.
    void count(py::ssize_t, long long rows, py::handle elt) {
        ++cnt[found];
        weighted[found] += rows;
        if (found == Missing) exist_.append(elt);
    }

    // Example: 2.5 then 3.0 leaves running at FloatNum while found becomes FloatIntNum.
    void float_value(bool integral) {
        if (integral) {
            found = FloatIntNum;
            if (running != FloatNum) running = FloatIntNum;
        } else {
            running = found = FloatNum;
        }
        found_nonmissing = true;
    }

    bool isint(PyObject* v) { return own_isint_ ? kit::isint_value(v) : truth(isint_(py::handle(v))); }
    bool isfloat(PyObject* v) { return own_isfloat_ ? kit::isfloat_value(v) : truth(isfloat_(py::handle(v))); }

    // Acts only at the first numeric text, when neither flag is set yet, and only after at least
    // one CharStr text. Every earlier distinct value, at positions 0 to i-1 and whatever its word,
    // becomes the stray list.
    void take_stray_prefix(py::ssize_t i) {
        if (!found_int_str && !found_float_str && found_string)
            stray.replace(XX_[py::slice(0, i, 1)].attr("tolist")());
    }

    // Classifies value i; false when it ends the scan.
    bool value(py::ssize_t i, PyObject* elt) {
        // Texts can end the scan; other values never do.
        if (PyUnicode_Check(elt)) return text(i, elt);
        if (PyFloat_Check(elt)) {
            bool integral;
            // Exact floats and numpy float64 values are read directly. Any other float subclass is
            // asked through its own is_integer().
            if (PyFloat_CheckExact(elt) || Py_TYPE(elt) == float64_type()) {
                const double v = PyFloat_AS_DOUBLE(elt);
                integral = std::isfinite(v) && std::floor(v) == v;
            } else {
                integral = truth(py::handle(elt).attr("is_integer")());
            }
            float_value(integral);
        }
        // Floats get neither flag here: exact floats at once, and float64 through its cached type
        // tests. So the float word set above stays.
        const KindTests t = kind_tests(elt);
        if (t.integral) {
            running = found = IntNum;
            found_nonmissing = true;
        }
        // The boolean test comes after the integral one, so bool, which has both flags, ends as
        // Boolean.
        if (t.boolean) {
            running = found = Boolean;
            found_nonmissing = true;
        }
        return true;
    }

    // The entry of XX itself at position i, of which `elt` is the text.
    py::object entry(py::ssize_t i, PyObject* elt) {
        // On the 'U' road, elt is a str from tolist(). Returning XX[i] gives numpy's own text
        // scalar, so the weird and stray values keep numpy's type.
        if (from_text_array_) return XX_[py::int_(i)];
        return py::reinterpret_borrow<py::object>(elt);
    }

    bool text(py::ssize_t i, PyObject* elt) {
        const py::ssize_t len = PyUnicode_GET_LENGTH(elt);
        // After "12", an empty text or "?" ends the scan. Before any numeric value, "-" or "" is
        // just an ordinary CharStr.
        if (found_nonmissing && (len == 0 || (len == 1 && !kit::is_alnum(elt)))) {
            weird.append(entry(i, elt));
            return false;
        }
        running = found = CharStr;
        // The dot decides between an int text and a float text. "12" becomes IntStr and "1.5"
        // becomes FloatStr. "1e3" and "nan" parse as floats but have no dot, so they stay CharStr.
        const bool has_dot = PyUnicode_FindChar(elt, '.', 0, len, 1) >= 0;
        if (isint(elt) && !has_dot) {
            running = found = IntStr;
            take_stray_prefix(i);
            found_int_str = found_nonmissing = true;
        }
        if (isfloat(elt) && has_dot) {
            running = found = FloatStr;
            take_stray_prefix(i);
            found_float_str = found_nonmissing = true;
        }
        if (running == CharStr) {
            found_string = true;
            // Plain texts seen after the first numeric text are gathered here, each once. Texts
            // seen before it were taken in by take_stray_prefix.
            if ((found_float_str || found_int_str) && !stray.holds(elt)) stray.append(entry(i, elt));
        }
        return true;
    }

    static PyTypeObject* float64_type() {
        // Looked up on the first call and compared by type identity, so subclasses of float64 take
        // the is_integer road.
        static auto* t = reinterpret_cast<PyTypeObject*>(import_attr("numpy", "float64").ptr());
        return t;
    }

    KindTests kind_tests(PyObject* elt) {
        // bool is checked first because it is a subclass of int.
        if (PyBool_Check(elt)) return {true, true};
        if (PyLong_CheckExact(elt)) return {true, false};
        if (PyFloat_CheckExact(elt)) return {false, false};
        PyTypeObject* type = Py_TYPE(elt);
        // Any other type is tested once per Scan and then answered from the cache by its type
        // pointer.
        auto it = kind_cache_.find(type);
        if (it != kind_cache_.end()) return it->second;
        py::handle e(elt);
        KindTests t{};
        t.integral = py::isinstance(e, np_integer_) || py::isinstance(e, integral_abc_);
        // boolean is true when the type's printed name contains "bool" anywhere, or when the value
        // is an instance of np.bool_.
        t.boolean = str(py::type::handle_of(e)).find("bool") != std::string::npos || py::isinstance(e, np_bool_);
        // Held, so that no new type can come to live at a freed one's address.
        kind_types_.push_back(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type)));
        kind_cache_.emplace(type, t);
        return t;
    }

    py::object XX_, counts_;
    // Set by the 'U' road of run and read by entry.
    bool from_text_array_ = false;
    py::list exist_;
    bool own_isint_, own_isfloat_;
    py::object isint_, isfloat_, np_integer_, np_bool_, integral_abc_;
    // Cached test results, keyed by type pointer.
    std::unordered_map<PyTypeObject*, KindTests> kind_cache_;
    std::vector<py::object> kind_types_;
};

// The missing rows and the distinct remaining values of a column, as
// numpy_compute_missing_indicator and get_unique_values give them to the
// inference.
struct MissingAndDistinct {
    // Holds one bool per row of the prepared column, true where a marker matched.
    object missing_mask;
    py::list exist;  // markers found
    // XX holds the distinct kept values and counts holds their row counts, in the same order.
    object XX, counts;
    // The number of unmasked rows. On the general road without markers, this is every row.
    py::ssize_t kept_rows = 0;
};

bool exact_kind_marker(PyObject* m) {
    // Only exact str, int and float markers, bool and None allow the grouped road. Any other
    // marker type sends the column elsewhere.
    return PyUnicode_CheckExact(m) || PyLong_CheckExact(m) || PyFloat_CheckExact(m) || PyBool_Check(m) || m == Py_None;
}

// The same from one grouping of an object column's cells: each distinct cell
// is tested against the markers once, and numpy's unique (or its text
// fallback) is read from the groups that stay.  Nothing when the column, the
// markers or the module's own functions ask for the general road.
std::optional<MissingAndDistinct> grouped_missing_and_distinct(const object& X, const object& references,
                                                               bool stop_at_one) {
    if (!kit::road_intact("numpy_whatis")) return std::nullopt;
    if (!kit::is_plain_1d(X)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(X);
    // Only non-empty object columns are grouped here.
    if (dtype_kind(a) != 'O' || a.shape(0) == 0) return std::nullopt;
    std::vector<object> markers;
    for (auto m : references) {
        if (!exact_kind_marker(m.ptr())) return std::nullopt;
        markers.push_back(py::reinterpret_borrow<object>(m));
    }
    auto cells = read1d<PyObject*>(a);
    auto groups = kit::group_cells(cells);
    // group_cells may decline, and then the other roads are tried.
    if (!groups) return std::nullopt;
    const kit::CellGroups& g = *groups;
    // k is the number of groups, one per distinct cell.
    const size_t k = g.first.size();

    // Markers in list order, each tested alone as the mask of its one-marker list.
    MissingAndDistinct out;
    // One missing flag per group, so each marker is compared once per distinct cell, not once per
    // row.
    std::vector<char> missing(k, 0);
    for (const object& m : markers) {
        const bool null_marker = kit::cell_is_null(m.ptr());
        std::vector<size_t> matched;
        for (size_t s = 0; s < k; ++s) {
            // A null marker matches the null groups. Any other marker matches only non-null groups
            // whose representative equals it.
            const bool match = null_marker ? g.null(static_cast<Index>(s)) : !g.null(static_cast<Index>(s)) && equal(g.rep[s], m);
            if (match) matched.push_back(s);
        }
        // A marker that matches no cell is not reported and masks nothing.
        if (matched.empty()) continue;
        out.exist.append(m);
        for (size_t s : matched) missing[s] = 1;
        // With stop_at_one, the first marker in list order that matched ends the loop, and later
        // markers are not tested.
        if (stop_at_one) break;
    }
    const Index n = cells.size;
    auto mask = kit::bool_array(n);
    // When no marker matched, the mask stays as kit::bool_array made it.
    if (!out.exist.empty()) {
        bool* o = mask.mutable_data();
        // Every row takes the flag of its group.
        for (Index i = 0; i < n; ++i) o[i] = missing[static_cast<size_t>(g.group_of[i])];
    }
    out.missing_mask = mask;

    std::vector<Index> kept;
    // Kept groups are listed in group order, and kept_rows adds up their rows.
    for (size_t s = 0; s < k; ++s)
        if (!missing[s]) {
            kept.push_back(static_cast<Index>(s));
            out.kept_rows += g.count[s];
        }
    if (kept.empty()) {
        // Every row is missing, so numpy.unique of an empty object array, with return_counts only,
        // gives empty values and counts of numpy's own types.
        py::tuple distinct = import_attr("numpy", "unique")(py::array(py::dtype("O"), std::vector<py::ssize_t>{0}),
                                                            false, false, true);
        out.XX = distinct[0];
        out.counts = distinct[1];
        return out;
    }
    // When sorted_if_certain gives an order, the object array and counts are built directly from
    // the group representatives.
    if (auto order = kit::sorted_if_certain(g, kept)) {
        const py::ssize_t m = static_cast<py::ssize_t>(order->size());
        py::array XX(py::dtype("O"), std::vector<py::ssize_t>{m});
        py::array_t<Index> counts(m);
        auto slots = view1d<PyObject*>(XX);
        Index* c = counts.mutable_data();
        for (py::ssize_t r = 0; r < m; ++r) {
            PyObject* v = g.rep[static_cast<size_t>((*order)[r])].ptr();
            // Each slot gets a new reference to its representative. The slot's previous reference
            // is released first; XDECREF also allows a null slot.
            Py_INCREF(v);
            Py_XDECREF(slots[r]);
            slots[r] = v;
            c[r] = g.count[static_cast<size_t>((*order)[r])];
        }
        out.XX = XX;
        out.counts = counts;
        return out;
    }
    // Texts among other values: numpy's sort of the remaining cells fails, and
    // get_unique_values goes on with their texts.
    bool text = false, other = false;
    // Marks whether the kept groups hold texts, other values, or both.
    for (Index s : kept) (g.kind[static_cast<size_t>(s)] == kit::CellGroups::Text ? text : other) = true;
    // Only a mix of texts and other values continues here; anything else takes another road.
    if (!(text && other)) return std::nullopt;
    std::vector<std::int32_t> remaining(static_cast<size_t>(out.kept_rows));
    size_t next = 0;
    // Every row's group is written at next, but next moves on only for kept rows. With kept row A
    // then missing row B, A goes to slot 0, and B goes to spare slot 1, which pop_back then drops.
    remaining.push_back(0);  // room for the last write below
    for (std::int32_t grp : g.group_of) {
        remaining[next] = grp;
        next += !missing[static_cast<size_t>(grp)];
    }
    remaining.pop_back();
    // The kept rows' groups, in row order, are sorted. If the sort succeeds, this road gives up.
    if (!kit::sort_fails(g, std::move(remaining))) return std::nullopt;
    // Takes the pending Python error of the failed sort. It is discarded on each nothing-return
    // below.
    py::error_already_set error;
    const std::string message = str(error.value());
    // Only a comparison error that names 'str' continues.
    if (message.find("not supported between instances of") == std::string::npos ||
        message.find("'str'") == std::string::npos)
        return std::nullopt;
    global("logger").attr("warning")(py::str(message + ", Converting to string column"));
    // Uses the same three flags as the numpy.unique call above.
    py::tuple distinct = kit::unique_of_texts(X, g, kept, false, false, true);
    out.XX = distinct[0];
    out.counts = distinct[1];
    return out;
}

// The same for a float64 column: a marker matches as numpy_isin matches a
// float cell (a text never, a null marker the NaN cells, a number the cells
// equal to it), and the remaining values are counted once.
std::optional<MissingAndDistinct> float_missing_and_distinct(const object& X, const object& references,
                                                             bool stop_at_one) {
    if (!kit::road_intact("numpy_whatis")) return std::nullopt;
    if (!kit::is_plain_1d(X)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(X);
    // Only non-empty plain float64 columns come here.
    if (dtype_kind(a) != 'f' || a.itemsize() != 8 || a.shape(0) == 0) return std::nullopt;
    enum Test { Never, Nan, Equal };
    struct Marker {
        object value;
        Test test;
        double number;
    };
    std::vector<Marker> markers;
    for (auto m : references) {
        PyObject* p = m.ptr();
        Marker marker{py::reinterpret_borrow<object>(m), Never, 0};
        // A null marker that is None or an exact float is tested against the NaN cells.
        if (kit::cell_is_null(p) && (p == Py_None || PyFloat_CheckExact(p))) {
            marker.test = Nan;
        } else if (PyUnicode_CheckExact(p)) {
            // A text marker never matches a float cell, so it is neither reported nor masking.
            marker.test = Never;
        } else if (PyFloat_CheckExact(p) || PyBool_Check(p)) {
            marker.test = Equal;
            // bool markers compare as 1.0 and 0.0, so True masks the cells equal to 1.0.
            marker.number = PyFloat_Check(p) ? PyFloat_AS_DOUBLE(p) : (p == Py_True ? 1.0 : 0.0);
        } else if (PyLong_CheckExact(p)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
            // Beyond ±2^53 not every int has an exact double; 2^53+1 would become 2^53 and match
            // cells it does not equal. Such markers, and overflowing ones, send the column to the
            // general road.
            if (overflow || v > (1LL << 53) || v < -(1LL << 53)) return std::nullopt;
            marker.test = Equal;
            marker.number = static_cast<double>(v);
        } else {
            // Any other marker type sends the column to the general road.
            return std::nullopt;
        }
        markers.push_back(std::move(marker));
    }
    auto values = read1d<double>(a);
    const Index n = values.size;
    // NaN equals nothing, so only a Nan marker masks NaN cells. -0.0 equals 0.0, so a marker 0
    // masks both.
    auto matches = [&](const Marker& m, double x) { return m.test == Nan ? std::isnan(x) : m.test == Equal && x == m.number; };
    MissingAndDistinct out;
    std::vector<const Marker*> masking;
    for (const Marker& m : markers) {
        if (m.test == Never) continue;
        bool found = false;
        // Each marker is scanned only up to its first matching cell.
        for (Index i = 0; i < n && !found; ++i) found = matches(m, values[i]);
        if (!found) continue;
        out.exist.append(m.value);
        masking.push_back(&m);
        // With stop_at_one, later markers are neither tested nor masking.
        if (stop_at_one) break;
    }
    // Missing or kept, each value in one visit (no branch on the value).
    bool nan_masks = false;
    // equal_to collects the numbers of the Equal markers that matched.
    std::vector<double> equal_to;
    for (const Marker* m : masking) {
        if (m->test == Nan) nan_masks = true;
        else equal_to.push_back(m->number);
    }
    auto mask = kit::bool_array(n);
    bool* o = mask.mutable_data();
    Index kept = 0;
    {
        // The GIL is released because the runs touch only the double view, the mask and their own
        // counters, never Python objects.
        py::gil_scoped_release nogil;
        const unsigned runs = threads_now(static_cast<size_t>(n), size_t{1} << 18);
        std::vector<Index> kept_in(runs, 0);
        // Each run writes only its own range of the mask and its own slot of kept_in, so runs
        // never share a write. Their counts are added up afterwards.
        run_chunks(runs, runs, [&](unsigned r) {
            const auto end = static_cast<Index>(chunk_end(static_cast<size_t>(n), runs, r));
            Index here = 0;
            for (auto i = static_cast<Index>(chunk_begin(static_cast<size_t>(n), runs, r)); i < end; ++i) {
                const double x = values[i];
                bool missing = nan_masks && std::isnan(x);
                for (double e : equal_to) missing = missing || x == e;
                o[i] = missing;
                here += !missing;
            }
            kept_in[r] = here;
        });
        for (Index k : kept_in) kept += k;
    }
    out.missing_mask = mask;
    out.kept_rows = kept;
    // The distinct values and counts are taken from the rows whose mask entry is false.
    py::tuple distinct = kit::unique_of_kept_floats(a, o);
    out.XX = distinct[0];
    out.counts = distinct[1];
    return out;
}

py::dict word_counts(const std::array<long long, Words>& counts) {
    py::dict d;
    // Every word gets a key, zeros included, in enum order.
    for (int w = 0; w < Words; ++w) d[py::str(kWordNames[w])] = counts[w];
    return d;
}

// The trace numpy_whatis prints while its `debug` argument is true: each step
// asks the flag again, as the function does.
class Trace {
public:
    explicit Trace(object debug) : debug_(std::move(debug)) {}
    bool on() const { return truth(debug_); }
    const object& debug() const { return debug_; }

    // The start line with the column's head; the time the whole run is measured from.
    double starting(const object& X) const {
        // When the trace is off, nothing is printed and the start time is 0.
        if (!on()) return 0;
        vexlo::print(py::str("numpy_whatis(): Starting. Column: ") + py::str(kit::head_rows(X)) + py::str("\n\n"));
        return kit::now();
    }

private:
    object debug_;
};

// float32 or float16, in either byte order (the values decide, not their layout).
bool narrow_float(const object& dtype) {
    if (py::isinstance<py::dtype>(dtype)) {
        const auto d = py::reinterpret_borrow<py::dtype>(dtype);
        // A numpy dtype counts as narrow by kind 'f' with 4 or 2 bytes, whatever its byte order.
        return d.kind() == 'f' && (d.itemsize() == 4 || d.itemsize() == 2);
    }
    // Any other dtype value is compared against the two names.
    return equal(dtype, py::str("float32")) || equal(dtype, py::str("float16"));
}

// The column as the inference reads it: flattened, narrow floats widened.
object prepared_column(object X) {
    // Flattened through the module-level function as it is bound now.
    X = global("numpy_flatten_column")(X);
    // float32 and float16 values widen exactly to Python float, that is float64, so the float64
    // road and checks see the same values.
    if (narrow_float(X.attr("dtype"))) X = X.attr("astype")(import("builtins").attr("float"));
    return X;
}

// Missing rows and distinct values through the module's functions, as they are
// bound now: numpy_compute_missing_indicator then get_unique_values of the
// rest, or (without markers) the distinct values but NaN.
MissingAndDistinct general_missing_and_distinct(const object& X, const object& references,
                                                const object& stop_at_one_missing_value_flag, const object& debug) {
    MissingAndDistinct found;
    object non_missing, distinct;
    // A truthy marker list means markers are given.
    if (truth(references)) {
        object triple = global("numpy_compute_missing_indicator")(
            X, references, py::arg("stop_at_one_missing_value_flag") = stop_at_one_missing_value_flag,
            py::arg("debug") = debug);
        found.missing_mask = triple[py::int_(0)];
        found.exist = triple[py::int_(2)];
        // Keeps the rows whose mask entry is false.
        non_missing = X[~found.missing_mask];
        distinct = global("get_unique_values")(non_missing, py::arg("return_counts") = true);
    } else {
        // Without markers the mask is all false. NaN is left out of the distinct values only, so
        // kept_rows still counts NaN rows.
        found.missing_mask = import_attr("numpy", "zeros")(X.attr("shape")[py::int_(0)],
                                                           py::arg("dtype") = import("builtins").attr("bool"));
        non_missing = X;
        py::list nan_only;
        nan_only.append(import_attr("numpy", "nan"));
        distinct = global("get_unique_values")(non_missing, py::arg("exclusion_list") = nan_only,
                                               py::arg("return_counts") = true);
    }
    found.XX = distinct[py::int_(0)];
    found.counts = distinct[py::int_(1)];
    found.kept_rows = py::len(non_missing);
    return found;
}

// One of the one-pass roads where the column and its markers allow it (never
// while tracing: the trace shows the general road's steps), else the general road.
MissingAndDistinct missing_and_distinct(const object& X, const object& references,
                                        const object& stop_at_one_missing_value_flag, const Trace& trace) {
    // Without markers, or while tracing, the general road is always taken.
    if (truth(references) && !trace.on()) {
        const bool stop_at_one = truth(stop_at_one_missing_value_flag);
        // The grouped road takes only object columns, so the float road is the next to try.
        if (auto found = grouped_missing_and_distinct(X, references, stop_at_one)) return std::move(*found);
        if (auto found = float_missing_and_distinct(X, references, stop_at_one)) return std::move(*found);
    }
    return general_missing_and_distinct(X, references, stop_at_one_missing_value_flag, trace.debug());
}

// The type words of the k distinct values, counted once and weighted by rows.
void scan_types(Scan& scan, py::ssize_t k, const Trace& trace) {
    double start = 0;
    if (trace.on()) {
        start = kit::now();
        vexlo::print(py::str("numpy_whatis():Start finding dtype on") + py::str(py::int_(k)) + py::str(" rows"));
    }
    scan.run();
    if (trace.on())
        vexlo::print(py::str("numpy_whatis():Ending finding dtype on") + py::str(py::int_(k)) + py::str(" rows") +
                     py::str("\nelapsed_time: numpy_isin_elapsed_end(s): ") + kit::seconds_since(start));
    // Both int and float texts make the column float_str; "1" and "2.5" give FloatStr.
    if (scan.found_float_str && scan.found_int_str) scan.running = FloatStr;
}

// The column's word from the per-word counts, and whether the stray texts of
// a numeric-text column count as missing markers.
struct ColumnWord {
    Word word;
    bool with_stray;
};

ColumnWord column_word(const Scan& scan, const object& use_dtype_str1_flag) {
    std::vector<Word> present;
    // Missing is left out, so present lists only the words of classified values.
    for (int w = CharStr; w < Words; ++w)
        if (scan.cnt[w] > 0) present.push_back(static_cast<Word>(w));
    auto has = [&](Word w) { return std::find(present.begin(), present.end(), w) != present.end(); };
    ColumnWord out{Unknown, false};
    if (present.empty()) {
        // When nothing was classified, the word is Missing if rows were missing, else Unknown.
        out.word = scan.cnt[Missing] > 0 ? Missing : Unknown;
    } else if (present.size() == 1) {
        out.word = present[0];
    } else {
        if (has(CharStr)) {
            out.word = CharStr;
            // A single plain-text value, or a scan ended by a weird value, is read as a stray
            // marker of a numeric-text column, FloatStr before IntStr. "n/a" among 40 int texts
            // gives int_str with "n/a" among the missing values.
            if (scan.cnt[CharStr] == 1 || !scan.weird.empty()) {
                if (has(FloatStr)) {
                    out.word = FloatStr;
                    out.with_stray = true;
                } else if (has(IntStr)) {
                    out.word = IntStr;
                    out.with_stray = true;
                }
            }
        } else if (has(FloatStr)) {
            out.word = FloatStr;
        }
        // FloatNum wins over every other mix. Mixes that reach no branch, such as IntNum with
        // FloatIntNum, stay Unknown.
        if (has(FloatNum)) out.word = FloatNum;
    }
    if (!truth(use_dtype_str1_flag)) {
        // When the flag is false, the count-based choice is replaced by the running word, and the
        // stray texts always count.
        out.word = scan.running;
        out.with_stray = true;
    }
    return out;
}

// The markers found, then the stray texts (when they count), then the values
// that ended the scan.
py::list new_missing_values(const py::list& exist, const Scan& scan, bool with_stray) {
    py::list new_missing;
    // Markers found come first, then the stray texts, then the weird value, so the caller sees
    // them in that order.
    for (auto v : exist) new_missing.append(v);
    if (with_stray)
        for (auto v : scan.stray.items()) new_missing.append(v);
    for (auto v : scan.weird) new_missing.append(v);
    return new_missing;
}

// A text column whose first distinct values (at most 50) read as dates.
bool is_datetime_column(const object& XX, py::ssize_t k, const Scan& scan, const Trace& trace) {
    // At most the first 50 distinct values are checked; k = 120 checks 50.
    const py::ssize_t check_limit = std::min<py::ssize_t>(k, 50);
    double start = 0;
    if (trace.on()) {
        vexlo::print(py::str("numpy_whatis():Starting checking datetime property  on") +
                     py::str(py::int_(check_limit)) + py::str(" rows"));
        start = kit::now();
    }
    py::list positions;
    for (py::ssize_t i = 0; i < check_limit; ++i) positions.append(i);
    // Indexes XX with a list of positions, so the checker gets the first check_limit distinct
    // values.
    object answer = global("FCplus").attr("is_column_string_in_datetime_format")(XX[positions]);
    // It also requires the last classified value to be plain text.
    const bool datetime_flag = truth(answer) && scan.running == CharStr;
    if (trace.on())
        vexlo::print(py::str("numpy_whatis():Ending checking datetime property  on") +
                     py::str(py::int_(check_limit)) + py::str(" rows") + py::str("\nelapsed_time(s): ") +
                     kit::seconds_since(start));
    return datetime_flag;
}

// The monotonic and contiguous properties are reported false without a check;
// the trace still shows their (empty) steps.
void trace_unchecked_properties(py::ssize_t kept_rows, const Trace& trace) {
    const py::str rows_limit(py::int_(std::min<py::ssize_t>(kept_rows, 50)));
    for (const char* property : {"monotonic", "contiguous"}) {
        // The flag is asked again for each property, as Trace does.
        if (!trace.on()) continue;
        const double t = kit::now();
        vexlo::print(py::str(std::string("numpy_whatis():Starting checking ") + property + " property  on ") +
                     rows_limit + py::str(" rows"));
        vexlo::print(py::str(std::string("numpy_whatis():Ending checking ") + property + " property on ") +
                     rows_limit + py::str(" rows") + py::str("\nelapsed_time(s): ") + kit::seconds_since(t));
    }
}

struct ColumnStats {
    bool unique, constant, datetime;
};

py::dict stats_record(const py::str& word, const py::list& new_missing, const MissingAndDistinct& found,
                      const Scan& scan, const ColumnStats& flags) {
    py::dict stats;
    stats["dtype_str"] = word;
    stats["missing_values"] = new_missing;
    stats["unique_values"] = found.XX;
    stats["unique_values_counts"] = found.counts;
    stats["missing_mask"] = found.missing_mask;
    stats["dtypes_cnt"] = word_counts(scan.cnt);
    stats["dtypes_weighted_cnt_dict"] = word_counts(scan.weighted);
    stats["weird_new_missing_values_list"] = scan.weird;
    stats["unique_values_column_flag"] = py::bool_(flags.unique);
    stats["constant_column_flag"] = py::bool_(flags.constant);
    stats["datetime_column_flag"] = py::bool_(flags.datetime);
    // Always false, since these properties are not checked.
    stats["monotonic_column_flag"] = py::bool_(false);
    stats["contiguous_column_flag"] = py::bool_(false);
    return stats;
}

}  // namespace

object numpy_whatis(object X, object missing_values_reference_list, object stop_at_one_missing_value_flag,
                    object debug, object use_dtype_str1_flag, object return_stats_flag) {
    const Trace trace(debug);
    // Called before prepared_column, so the head shows the column as passed.
    const double start_time = trace.starting(X);
    X = prepared_column(X);
    // None means no markers and becomes an empty list.
    object references = missing_values_reference_list.is_none() ? object(py::list()) : missing_values_reference_list;
    const MissingAndDistinct found = missing_and_distinct(X, references, stop_at_one_missing_value_flag, trace);
    // Rows are counted after flattening.
    const py::ssize_t rows = py::len(X), kept_rows = found.kept_rows, k = py::len(found.XX);

    // The built-in tests are used only while road_intact holds; otherwise the module-level isint
    // and isfloat are called.
    const bool own_tests = kit::road_intact("numpy_whatis");
    Scan scan(found.XX, found.counts, found.exist, own_tests, own_tests);
    // With every row missing, the running word starts as Missing.
    if (kept_rows == 0) scan.running = Missing;
    ColumnStats flags{};
    // Unique means every kept row is distinct: 5 kept rows with 5 distinct values.
    flags.unique = k == kept_rows;
    // Computed before the scan: the column is constant when it has one distinct value or when
    // every row is missing.
    flags.constant = k == 1 || scan.running == Missing;
    // The Missing entries start at the number of missing rows; count() adds to them for values
    // counted under Missing.
    scan.cnt[Missing] = scan.weighted[Missing] = rows - kept_rows;
    scan_types(scan, k, trace);

    const ColumnWord word = column_word(scan, use_dtype_str1_flag);
    py::list new_missing = new_missing_values(found.exist, scan, word.with_stray);
    // Checked after scan_types, which may have moved the running word to FloatStr.
    flags.datetime = is_datetime_column(found.XX, k, scan, trace);
    trace_unchecked_properties(kept_rows, trace);
    if (trace.on())
        vexlo::print(py::str("numpy_whatis():Ending_\nelapsed_time(s): ") + kit::seconds_since(start_time));

    py::str word_text(kWordNames[word.word]);
    // Without stats the result is a pair; with them, a triple whose record repeats the word and
    // missing values.
    if (!truth(return_stats_flag)) return py::make_tuple(new_missing, word_text);
    return py::make_tuple(new_missing, word_text, stats_record(word_text, new_missing, found, scan, flags));
}

void def_numpy_whatis(py::module_& m) {
    // Markers default to None, the debug and stats flags to false, and use_dtype_str1_flag to
    // true.
    def(m, "numpy_whatis",
        {arg("X"), arg("missing_values_reference_list", py::none()),
         arg("stop_at_one_missing_value_flag", py::bool_(false)), arg("debug", py::bool_(false)),
         arg("use_dtype_str1_flag", py::bool_(true)), arg("return_stats_flag", py::bool_(false))},
        &numpy_whatis);
    // Lists the module-level names that numpy_whatis and its helpers look up with global().
    guard::declare(m, "numpy_whatis")
        .reads({"numpy_flatten_column", "numpy_compute_missing_indicator", "get_unique_values", "isint", "isfloat",
                "FCplus.is_column_string_in_datetime_format"});
}

// An error other than ValueError from isint_value reaches the Python caller as an exception.
object isint(object value) { return py::bool_(kit::isint_value(value.ptr())); }

void def_isint(py::module_& m) {
    def(m, "isint", {arg("value")}, &isint);
}

// Errors other than ValueError and TypeError reach the Python caller as exceptions.
object isfloat(object value) { return py::bool_(kit::isfloat_value(value.ptr())); }

void def_isfloat(py::module_& m) {
    def(m, "isfloat", {arg("value")}, &isfloat);
}

object numpy_isintstr(object X, object missing_values_reference_list) {
    object references = missing_values_reference_list.is_none() ? object(py::list()) : missing_values_reference_list;
    const bool own = kit::road_intact("numpy_isintstr");
    // The module-level isint is looked up only when the built-in test is not used.
    object isint_fn = own ? object() : global("isint");
    bool result = true;
    const py::ssize_t n = shape_at(X, 0);
    for (py::ssize_t i = 0; i < n; ++i) {
        object elt = X[py::int_(i)];
        // Elements found in the marker list by contains are skipped.
        if (contains(references, elt)) continue;
        // result turns false at any non-marker element the int test accepts, and the loop still
        // visits every element. ["a", "3"] gives False, and ["a", "b"] gives True.
        if (own ? kit::isint_value(elt.ptr()) : truth(isint_fn(elt))) result = false;
    }
    return py::bool_(result);
}

void def_numpy_isintstr(py::module_& m) {
    def(m, "numpy_isintstr", {arg("X"), arg("missing_values_reference_list", py::none())}, &numpy_isintstr);
    guard::declare(m, "numpy_isintstr").reads({"isint"});
}

}  // namespace arraykit::fn
