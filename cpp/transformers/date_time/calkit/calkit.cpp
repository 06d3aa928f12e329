// vexlo_libs.transformers.date_time.calkit: the date aggregation, which chains
// the field extractors chosen by option words over the date columns and names
// the new columns.
//
// Two roads give the same array:
// - the direct road, for an object array whose extractor classes are this
//   package's own (neither rebound here nor patched): every date column is read
//   once (datecolumn.hpp) and all chosen fields are written, row by row, into
//   one preallocated object array, the cells numpy's column stacking would
//   have made (Python ints, floats, None for a missing datetime);
// - the chain, for everything else: each chosen extractor's fit_transform in
//   turn, the last one deleting the source columns when asked.
#include "vexlo/core.hpp"
#include "vexlo/arrays.hpp"
#include "vexlo/guard.hpp"
#include "vexlo/imports.hpp"
#include "vexlo/datecolumn.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vexlo;
using datecolumn::DateColumn;

ModuleGlobals global;

constexpr int kWordCount = 14;
constexpr int kOneTimestampStart = 4;  // "FloatTimestamp": the last ten words
constexpr int kFloatTimestamp = 4;

enum class Cell { Datetime, FloatNanos, IntNanos, FloatSeconds32, Year, Month, Week, DayOfYear, Day, DayOfWeek, Hour, Minute, Second };

struct Word {
    const char* word;
    const char* extractor;  // for "FloatTimestamp", the 32-bit form
    Cell cell;
};

const Word kWords[kWordCount] = {
    {"Datetime", "DatetimeExtractTransformer", Cell::Datetime},
    {"DateToFloatTimestamp", "DateToFloatTimestampTransformer", Cell::FloatNanos},
    {"DateToTimestamp", "DateToTimestampTransformer", Cell::IntNanos},
    {"Timestamp", "TimestampExtractTransformer", Cell::IntNanos},
    {"FloatTimestamp", "FloatTimestampExtractTransformer32", Cell::FloatSeconds32},
    {"Year", "YearExtractTransformer", Cell::Year},
    {"Month", "MonthExtractTransformer", Cell::Month},
    {"Week", "WeekExtractTransformer", Cell::Week},
    {"DayOfYear", "DayOfYearExtractTransformer", Cell::DayOfYear},
    {"DayOfMonth", "DayExtractTransformer", Cell::Day},
    {"DayOfWeek", "DayOfWeekExtractTransformer", Cell::DayOfWeek},
    {"Hour", "HourExtractTransformer", Cell::Hour},
    {"Minute", "MinuteExtractTransformer", Cell::Minute},
    {"Second", "SecondExtractTransformer", Cell::Second},
};
const char* const kFloat64Timestamp = "FloatTimestampExtractTransformer";

const char* const kImported[] = {
    "DayExtractTransformer", "HourExtractTransformer", "DayOfWeekExtractTransformer",
    "DayOfYearExtractTransformer", "WeekExtractTransformer", "MonthExtractTransformer",
    "YearExtractTransformer", "SecondExtractTransformer", "MinuteExtractTransformer",
    "DateToFloatTimestampTransformer", "DateToTimestampTransformer", "TimestampExtractTransformer",
    "FloatTimestampExtractTransformer", "DatetimeExtractTransformer", "FloatTimestampExtractTransformer32",
};

const char* const kDoc =
    "Transform date columns from X based on date_column_indices.\n"
    "\n"
    "    Each chosen option word appends one new column per date column, in the order\n"
    "    of the words below (whatever their order in options).\n"
    "\n"
    "    Supported options:\n"
    "        Datetime, DateToFloatTimestamp, DateToTimestamp, Timestamp, FloatTimestamp,\n"
    "        Year, Month, Week, DayOfYear, DayOfMonth, DayOfWeek, Hour, Minute, Second\n"
    "        all: indicates that all transformations should be applied.\n"
    "\n"
    "    Returns the new array and the header list naming its columns.\n"
    "    ";

// ---------------------------------------------------------------- the words of one call

struct Plan {
    std::vector<int> words;   // applied, in table order
    int deleting_at = -1;     // position in `words` of the extractor that deletes
    bool float32 = true;
};

const char* extractor_of(int word, bool float32) {
    return word == kFloatTimestamp && !float32 ? kFloat64Timestamp : kWords[word].extractor;
}

py::list word_list() {
    py::list words;
    for (const Word& w : kWords) words.append(w.word);
    return words;
}

// The deletion countdown of a call with deletion and without "all": each valid
// word counts once, an invalid one is reported.
int count_valid_words(py::handle options, const py::list& all_words) {
    std::set<int> seen;
    for (py::handle entry : options) {
        bool valid = false;
        for (int w = 0; w < kWordCount && !valid; ++w) {
            if (equal(entry, all_words[static_cast<size_t>(w)])) {
                seen.insert(w);
                valid = true;
            }
        }
        if (!valid) vexlo::print(py::str("\n" + str(entry) + ": Invalid aggregation"));
    }
    return static_cast<int>(seen.size());
}

void report_no_valid_word(const py::list& all_words) {
    vexlo::print(py::str("\nValid date aggregations: \n"));
    vexlo::print(all_words);
    vexlo::print(py::str("\nNo valid date aggregations were found in options. No transforms are applied"));
}

// ---------------------------------------------------------------- the chain

py::object run_chain(py::object X, py::object date_column_indices, const Plan& plan) {
    py::object running = X;
    for (size_t k = 0; k < plan.words.size(); ++k) {
        const bool deleting = plan.deleting_at >= 0 && static_cast<int>(k) >= plan.deleting_at;
        py::object cls = global(extractor_of(plan.words[k], plan.float32));
        py::object extractor = cls(py::arg("cols_to_be_transformed") = date_column_indices,
                                   py::arg("delete_source_columns") = py::bool_(deleting));
        running = extractor.attr("fit_transform")(running);
    }
    return running;
}

// ---------------------------------------------------------------- the direct road

// The chain's extractors, and all they reach through their bases, are as the
// modules loaded them (declared beside the function below).
bool own_chain() { return guard::intact(global.module(), "apply_date_aggregations"); }

// Exact ints naming columns of X, when the chain would read each one as a plain
// column; anything else (negatives, numpy integers, tuples) takes the chain.
bool exact_int_positions(py::handle refs, py::ssize_t columns, std::vector<py::ssize_t>& out) {
    if (!PyList_CheckExact(refs.ptr()) && !PyTuple_CheckExact(refs.ptr())) return false;
    for (py::handle ref : refs) {
        if (!PyLong_CheckExact(ref.ptr())) return false;
        int overflow = 0;
        const long long j = PyLong_AsLongLongAndOverflow(ref.ptr(), &overflow);
        if (overflow || j < 0 || j >= columns) return false;
        out.push_back(static_cast<py::ssize_t>(j));
    }
    return true;
}

// Python numbers of calendar fields, each value made once per call and shared
// by its cells, as the interpreter shares small ints: ints, and the floats a
// field takes in a column with missing dates (and NaN for those).
class FieldCache {
public:
    PyObject* integer(std::int32_t v) { return get(ints_, v, [v] { return PyLong_FromLong(v); }); }
    PyObject* real(std::int32_t v) { return get(reals_, v, [v] { return PyFloat_FromDouble(v); }); }
    PyObject* nan() {
        if (!nan_) nan_ = py::reinterpret_steal<py::object>(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
        if (!nan_) throw py::error_already_set();
        return nan_.inc_ref().ptr();
    }

private:
    static constexpr std::int32_t kSize = 4096;
    template <class Make>
    static PyObject* get(std::vector<py::object>& cache, std::int32_t v, Make make) {
        if (v < 0 || v >= kSize) return make();
        py::object& slot = cache[static_cast<size_t>(v)];
        if (!slot) slot = py::reinterpret_steal<py::object>(make());
        if (!slot) throw py::error_already_set();
        return slot.inc_ref().ptr();
    }
    std::vector<py::object> ints_ = std::vector<py::object>(kSize);
    std::vector<py::object> reals_ = std::vector<py::object>(kSize);
    py::object nan_;
};

PyObject* new_float(double v) { return PyFloat_FromDouble(v); }

std::int32_t field(const datecolumn::Fields& f, Cell cell) {
    switch (cell) {
        case Cell::Year: return f.year;
        case Cell::Month: return f.month;
        case Cell::Week: return f.week;
        case Cell::DayOfYear: return f.dayofyear;
        case Cell::Day: return f.day;
        case Cell::DayOfWeek: return f.dayofweek;
        case Cell::Hour: return f.hour;
        case Cell::Minute: return f.minute;
        default: return f.second;
    }
}

// The cell numpy makes when it stacks the extractor's result onto an object
// array: Python ints for int columns, floats for float columns (a calendar
// field with a missing date is float64 with NaN), the integer nanoseconds of a
// datetime, None for a missing one.
PyObject* make_cell(Cell cell, std::int64_t ns, const datecolumn::Fields& f, bool has_missing, FieldCache& numbers) {
    const bool missing = ns == datecolumn::kNaT;
    switch (cell) {
        case Cell::Datetime:
            if (missing) { Py_INCREF(Py_None); return Py_None; }
            return PyLong_FromLongLong(ns);
        case Cell::FloatNanos: return new_float(static_cast<double>(ns));
        case Cell::IntNanos: return PyLong_FromLongLong(ns);
        case Cell::FloatSeconds32:
            return new_float(missing ? std::numeric_limits<double>::quiet_NaN()
                                     : static_cast<double>(static_cast<float>(static_cast<double>(ns) / 1e9)));
        default:
            if (missing) return numbers.nan();
            if (has_missing) return numbers.real(field(f, cell));
            return numbers.integer(field(f, cell));
    }
}

Cell cell_of(int word, bool float32) {
    return word == kFloatTimestamp && !float32 ? Cell::FloatNanos : kWords[word].cell;
}

// Every chosen field of every date column, written row by row into a new object
// array laid out as the chain lays it out.  Null when the direct road does not
// apply (the caller then runs the chain).
py::object run_direct(py::handle X, py::handle date_column_indices, const Plan& plan) {
    static py::handle ndarray = import_attr("numpy", "ndarray");
    if (!py::type::handle_of(X).is(ndarray)) return py::object();
    py::array a = py::reinterpret_borrow<py::array>(X);
    if (a.ndim() != 2 || dtype_kind(a) != 'O') return py::object();
    std::vector<py::ssize_t> refs;
    if (!exact_int_positions(date_column_indices, a.shape(1), refs)) return py::object();
    if (!own_chain()) return py::object();

    py::object to_datetime =
        py::module_::import("vexlo_libs.transformers.date_time.clockmorphs").attr("pd").attr("to_datetime");
    std::vector<DateColumn> columns;
    std::vector<size_t> column_of_ref;
    for (py::ssize_t j : refs) {
        size_t found = columns.size();
        for (size_t r = 0; r < column_of_ref.size(); ++r)
            if (refs[r] == j) found = column_of_ref[r];
        if (found == columns.size()) {
            py::object column = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
            columns.push_back(datecolumn::read_column(to_datetime, column));
            if (!columns.back().naive_ns) return py::object();
        }
        column_of_ref.push_back(found);
    }

    const auto x = read2d<PyObject*>(a);
    const bool deleting = plan.deleting_at >= 0;
    std::vector<py::ssize_t> kept;
    for (py::ssize_t j = 0; j < x.cols; ++j) {
        bool is_date = false;
        for (py::ssize_t r : refs) is_date = is_date || r == j;
        if (!(deleting && is_date)) kept.push_back(j);
    }
    std::vector<Cell> cells;
    for (int w : plan.words) cells.push_back(cell_of(w, plan.float32));

    // The new columns in order: each chosen cell for each reference in turn.
    struct NewColumn {
        Cell cell;
        size_t column;
        bool has_missing;
    };
    std::vector<NewColumn> new_columns;
    for (Cell cell : cells)
        for (size_t r = 0; r < refs.size(); ++r)
            new_columns.push_back({cell, column_of_ref[r], columns[column_of_ref[r]].has_missing()});

    const py::ssize_t width = static_cast<py::ssize_t>(kept.size() + new_columns.size());
    // numpy makes a new object array with empty (NULL) cells; every one is
    // written below.
    py::array out(py::dtype("O"), std::vector<py::ssize_t>{x.rows, width});
    const auto y = view2d<PyObject*>(out);
    FieldCache numbers;
    auto put = [&](py::ssize_t i, py::ssize_t k, PyObject* value) {
        if (!value) throw py::error_already_set();
        PyObject* old = y(i, k);
        y(i, k) = value;
        Py_XDECREF(old);
    };
    // The fields of a block of rows come first, on native threads without the
    // GIL; the cells are then made row by row with it.
    constexpr py::ssize_t kBlock = py::ssize_t{1} << 17;
    const size_t block_rows = static_cast<size_t>(std::min(x.rows, kBlock));
    std::vector<datecolumn::Fields> fields(columns.size() * block_rows);
    for (py::ssize_t start = 0; start < x.rows; start += kBlock) {
        const size_t count = static_cast<size_t>(std::min(kBlock, x.rows - start));
        {
            py::gil_scoped_release unlocked;
            over_ranges(count, size_t{1} << 13, [&](size_t begin, size_t end) {
                for (size_t c = 0; c < columns.size(); ++c) {
                    datecolumn::Fields* row_fields = fields.data() + c * block_rows;
                    for (size_t b = begin; b < end; ++b) {
                        const std::int64_t ns = columns[c].ns[static_cast<size_t>(start) + b];
                        if (ns != datecolumn::kNaT) row_fields[b] = datecolumn::fields_of(ns);
                    }
                }
            });
        }
        for (size_t b = 0; b < count; ++b) {
            const py::ssize_t i = start + static_cast<py::ssize_t>(b);
            py::ssize_t k = 0;
            for (py::ssize_t j : kept) {
                // Copied as numpy copies object cells: an empty (NULL) cell stays empty.
                PyObject* cell = x(i, j);
                PyObject* old = y(i, k);
                Py_XINCREF(cell);
                y(i, k++) = cell;
                Py_XDECREF(old);
            }
            for (const NewColumn& nc : new_columns)
                put(i, k++, make_cell(nc.cell, columns[nc.column].ns[static_cast<size_t>(i)],
                                      fields[nc.column * block_rows + b], nc.has_missing, numbers));
        }
    }
    return out;
}

// ---------------------------------------------------------------- headers

py::object with_headers(py::object copy, py::handle date_column_indices, const std::vector<int>& words,
                        bool deleting) {
    for (int w : words) {
        long long p = 0;
        for (py::handle ref : date_column_indices) {
            py::object header = py::reinterpret_steal<py::object>(PyObject_GetItem(copy.ptr(), ref.ptr()));
            if (!header) throw py::error_already_set();
            copy.attr("append")(py::str("NewDateFeature_" + std::to_string(p++) + "_" + kWords[w].word + "(" +
                                        str(header) + ")"));
        }
    }
    if (!deleting) return copy;
    py::list kept;
    py::ssize_t position = 0;
    for (py::handle header : copy) {
        if (!contains(date_column_indices, py::int_(position))) kept.append(header);
        ++position;
    }
    return kept;
}

py::object apply_date_aggregations(py::object X, py::object date_column_indices, py::object options,
                                   py::object delete_source_columns, py::object column_headers_list,
                                   py::object one_timestamp_type_flag, py::object float32_processing_flag) {
    const py::list all_words = word_list();
    const bool has_all = contains(options, py::str("all"));
    const int first = has_all && truth(one_timestamp_type_flag) ? kOneTimestampStart : 0;
    const bool headers_given = !column_headers_list.is_none() && truth(column_headers_list);
    py::object copy = headers_given ? column_headers_list.attr("copy")() : py::object(py::list());
    if (date_column_indices.is_none() || !truth(date_column_indices)) return py::make_tuple(X, copy);

    const bool deletion = truth(delete_source_columns);
    int countdown = -1;
    if (deletion && has_all) {
        countdown = kWordCount - first;
    } else if (deletion) {
        countdown = count_valid_words(options, all_words);
        if (countdown == 0) {
            report_no_valid_word(all_words);
            return py::make_tuple(X, copy);
        }
    }

    Plan plan;
    plan.float32 = truth(float32_processing_flag);
    for (int w = first; w < kWordCount; ++w) {
        if (!has_all && !contains(options, all_words[static_cast<size_t>(w)])) continue;
        --countdown;
        if (deletion && countdown == 0 && plan.deleting_at < 0) plan.deleting_at = static_cast<int>(plan.words.size());
        plan.words.push_back(w);
    }

    py::object result;
    if (!plan.words.empty()) result = run_direct(X, date_column_indices, plan);
    if (!result) result = run_chain(X, date_column_indices, plan);
    if (headers_given) copy = with_headers(copy, date_column_indices, plan.words, plan.deleting_at >= 0);
    return py::make_tuple(result, copy);
}

void def_apply_date_aggregations(py::module_& m) {
    py::object ndarray = global("np").attr("ndarray"), List = global("List");
    py::handle boolean = builtin("bool");
    def(m, "apply_date_aggregations",
        {arg("X").annotated(ndarray), arg("date_column_indices").annotated(List[builtin("int")]),
         arg("options").annotated(List[builtin("str")]),
         arg("delete_source_columns", py::bool_(false)).annotated(boolean),
         arg("column_headers_list", py::none()).annotated(List[builtin("str")]),
         arg("one_timestamp_type_flag", py::bool_(true)).annotated(boolean),
         arg("float32_processing_flag", py::bool_(true)).annotated(boolean),
         returns(global("Tuple")[py::make_tuple(ndarray, builtin("list"))])},
        &apply_date_aggregations, kDoc);
    // The chain: every extractor the option words can choose.
    auto& chain = guard::declare(m, "apply_date_aggregations");
    for (const char* name : kImported) chain.reads({name});
}

}  // namespace

PYBIND11_MODULE(calkit, m) {
    global.bind(m);
    py::object Tuple = from_import("typing", "Tuple");
    py::object List = from_import("typing", "List");
    m.attr("Tuple") = Tuple;
    m.attr("List") = List;
    py::object np = py::module_::import("numpy");
    m.attr("np") = np;
    for (const char* name : kImported)
        m.attr(name) = from_import("vexlo_libs.transformers.date_time.clockmorphs", name);
    py::list names;
    names.append("apply_date_aggregations");
    m.attr("__all__") = names;

    def_apply_date_aggregations(m);
    guard::seal(m);
}
