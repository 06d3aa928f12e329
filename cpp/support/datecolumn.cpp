#include "vexlo/datecolumn.hpp"

#include <atomic>
#include <cstring>
#include <string>
#include <type_traits>

namespace vexlo::datecolumn {

namespace {

// ---------------------------------------------------------------- ISO layouts

bool digits(const char* s, int n, int& value) {
    value = 0;
    for (int i = 0; i < n; ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

bool parse_iso(const char* s, py::ssize_t n, const Layout& layout, std::int64_t& ns);

// Lengths 10, 16, 19 and 21 to 29 (one to nine fraction digits), the first
// text itself a date of the layout.
bool iso_layout_of(const char* s, py::ssize_t n, Layout& layout) {
    if (!(n == 10 || n == 16 || n == 19 || (n >= 21 && n <= 29))) return false;
    layout.length = n;
    layout.separator = n > 10 ? s[10] : 0;
    std::int64_t ns;
    return (n == 10 || layout.separator == ' ' || layout.separator == 'T') && parse_iso(s, n, layout, ns);
}

bool in_range(int year, int month, int day, int hour, int minute, int second) {
    return year >= 1678 && year <= 2261 && month >= 1 && month <= 12 && day >= 1 &&
           static_cast<unsigned>(day) <= days_in_month(year, static_cast<unsigned>(month)) && hour <= 23 &&
           minute <= 59 && second <= 59;
}

std::int64_t instant(int year, int month, int day, int hour, int minute, int second, std::int64_t fraction) {
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return days * kNanosPerDay + (hour * 3600LL + minute * 60LL + second) * kNanosPerSecond + fraction;
}

bool parse_iso(const char* s, py::ssize_t n, const Layout& layout, std::int64_t& ns) {
    if (n != layout.length) return false;
    int year, month, day, hour = 0, minute = 0, second = 0, fraction = 0;
    if (!digits(s, 4, year) || s[4] != '-' || !digits(s + 5, 2, month) || s[7] != '-' ||
        !digits(s + 8, 2, day))
        return false;
    if (n > 10) {
        if (s[10] != layout.separator || !digits(s + 11, 2, hour) || s[13] != ':' || !digits(s + 14, 2, minute))
            return false;
        if (n > 16 && (s[16] != ':' || !digits(s + 17, 2, second))) return false;
        if (n > 19) {
            const int places = static_cast<int>(n - 20);
            if (s[19] != '.' || !digits(s + 20, places, fraction)) return false;
            for (int i = places; i < 9; ++i) fraction *= 10;
        }
    }
    if (!in_range(year, month, day, hour, minute, second)) return false;
    ns = instant(year, month, day, hour, minute, second, fraction);
    return true;
}

// ---------------------------------------------------------------- strptime formats
//
// pandas reads a non-ISO format with a regular expression per field, matched
// case-insensitively against the whole text: one or two digits for the month,
// day, hour, minute and second (a month "13" or an hour "24" does not match,
// a second "60" rolls over to the next minute), four for the year, one to
// nine for the fraction, the English month names, one or more white-space
// characters for a space of the format.  The reader takes the texts whose
// every field is unambiguous under those rules: digit fields end at a
// literal, a space is one ' ', seconds stop at 59 and fractions at six digits.
// Any other text sends the column to pandas, which then gives its own answer.

const char* const kMonthAbbr[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                    "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kMonthName[12] = {"january", "february", "march", "april", "may", "june",
                                    "july", "august", "september", "october", "november", "december"};

// The steps of `format`, when the reader knows every one of them: month or day
// first (pandas takes a year-first format to its ISO parser), each field once,
// year, month and day present, the time fields in order hour, minute, second,
// fraction, and never two digit fields side by side.
bool steps_of(const std::string& format, std::vector<Step>& steps, bool& names) {
    steps.clear();
    names = false;
    unsigned seen = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            if (c == 0 || !std::strchr("/-.,: ", c)) return false;
            steps.push_back({Step::Literal, c});
            continue;
        }
        if (++i == format.size()) return false;
        Step::Kind kind;
        switch (format[i]) {
            case 'Y': kind = Step::Year; break;
            case 'm': kind = Step::Month; break;
            case 'b': kind = Step::MonthAbbr; break;
            case 'B': kind = Step::MonthName; break;
            case 'd': kind = Step::Day; break;
            case 'H': kind = Step::Hour; break;
            case 'M': kind = Step::Minute; break;
            case 'S': kind = Step::Second; break;
            case 'f': kind = Step::Fraction; break;
            default: return false;
        }
        const bool is_month = kind == Step::Month || kind == Step::MonthAbbr || kind == Step::MonthName;
        const unsigned bit = 1u << (is_month ? Step::Month : kind);
        if (seen & bit) return false;
        seen |= bit;
        if (!steps.empty() && steps.back().kind != Step::Literal) return false;
        names = names || kind == Step::MonthAbbr || kind == Step::MonthName;
        steps.push_back({kind, 0});
    }
    auto has = [&](Step::Kind k) { return (seen & (1u << k)) != 0; };
    if (steps.empty() || !(steps[0].kind == Step::Day || steps[0].kind == Step::Month ||
                           steps[0].kind == Step::MonthAbbr || steps[0].kind == Step::MonthName))
        return false;
    if (!has(Step::Year) || !has(Step::Month) || !has(Step::Day)) return false;
    if ((has(Step::Minute) && !has(Step::Hour)) || (has(Step::Second) && !has(Step::Minute)) ||
        (has(Step::Fraction) && !has(Step::Second)))
        return false;
    return true;
}

// One or two digits (at most `most`), as many as there are.
bool number(const char* s, py::ssize_t n, py::ssize_t& p, int most, int& value) {
    value = 0;
    int count = 0;
    while (p < n && count < most && s[p] >= '0' && s[p] <= '9') {
        value = value * 10 + (s[p++] - '0');
        ++count;
    }
    return count > 0 && (p == n || s[p] < '0' || s[p] > '9');
}

bool month_named(const char* s, py::ssize_t n, py::ssize_t& p, const char* const* names, int& month) {
    const py::ssize_t start = p;
    while (p < n && ((s[p] >= 'a' && s[p] <= 'z') || (s[p] >= 'A' && s[p] <= 'Z'))) ++p;
    const size_t length = static_cast<size_t>(p - start);
    for (int m = 0; m < 12; ++m) {
        if (std::strlen(names[m]) != length) continue;
        bool same = true;
        for (size_t k = 0; k < length && same; ++k) same = (s[start + static_cast<py::ssize_t>(k)] | 0x20) == names[m][k];
        if (same) {
            month = m + 1;
            return true;
        }
    }
    return false;
}

bool parse_format(const char* s, py::ssize_t n, const std::vector<Step>& steps, std::int64_t& ns) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t fraction = 0;
    py::ssize_t p = 0;
    for (const Step& step : steps) {
        switch (step.kind) {
            case Step::Literal:
                if (p >= n || s[p] != step.literal) return false;
                ++p;
                break;
            case Step::Year: {
                const py::ssize_t start = p;
                if (!number(s, n, p, 4, year) || p - start != 4) return false;
                break;
            }
            case Step::Month: if (!number(s, n, p, 2, month)) return false; break;
            case Step::MonthAbbr: if (!month_named(s, n, p, kMonthAbbr, month)) return false; break;
            case Step::MonthName: if (!month_named(s, n, p, kMonthName, month)) return false; break;
            case Step::Day: if (!number(s, n, p, 2, day)) return false; break;
            case Step::Hour: if (!number(s, n, p, 2, hour)) return false; break;
            case Step::Minute: if (!number(s, n, p, 2, minute)) return false; break;
            case Step::Second: if (!number(s, n, p, 2, second)) return false; break;
            case Step::Fraction: {
                const py::ssize_t start = p;
                int value;
                if (!number(s, n, p, 6, value)) return false;
                fraction = value;
                for (py::ssize_t k = p - start; k < 9; ++k) fraction *= 10;
                break;
            }
        }
    }
    if (p != n || !in_range(year, month, day, hour, minute, second)) return false;
    ns = instant(year, month, day, hour, minute, second, fraction);
    return true;
}

// pandas' reader matches month names in the names of the time locale; the
// reader here knows the English ones.
bool english_month_names() {
    py::handle locale = import("locale");
    py::object current = locale.attr("getlocale")(locale.attr("LC_TIME"));
    py::object language = current[py::int_(0)];
    if (language.is_none()) return true;
    const std::string name = str(language);
    return name == "C" || name == "POSIX" || name.rfind("en", 0) == 0;
}

// The format pandas infers from a column's first text (its own guess, with the
// warnings the guess gives kept in `warned`), as steps the reader follows.
bool format_layout(const py::object& first, Layout& layout, py::list& warned) {
    static py::handle guess = [] {
        try {
            return import_attr("pandas._libs.tslibs.parsing", "guess_datetime_format");
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            return py::handle();
        }
    }();
    if (!guess) return false;
    py::object format;
    try {
        format = within(import_attr("warnings", "catch_warnings")(py::arg("record") = true), [&](py::handle record) {
            warned = py::reinterpret_borrow<py::list>(record);
            import_attr("warnings", "simplefilter")("always");
            return guess(first, py::arg("dayfirst") = false);
        });
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;  // pandas will meet the same error
    }
    if (!PyUnicode_Check(format.ptr())) return false;
    bool names;
    if (!steps_of(str(format), layout.steps, names)) return false;
    return !names || english_month_names();
}

// Gives again the warnings pandas' guess gave, now that the reader stands in
// for pandas' reading.
void warn_again(const py::list& warned) {
    for (py::handle w : warned) import_attr("warnings", "warn")(w.attr("message"), py::arg("stacklevel") = 1);
}

}  // namespace

bool parse_text(const char* s, py::ssize_t n, const Layout& layout, std::int64_t& ns) {
    return layout.steps.empty() ? parse_iso(s, n, layout, ns) : parse_format(s, n, layout.steps, ns);
}

// ---------------------------------------------------------------- counts

void Counts::allocate(py::ssize_t n) {
    owner_ = py::array_t<std::int64_t>(n);
    data_ = static_cast<std::int64_t*>(owner_.mutable_data());
    size_ = static_cast<std::size_t>(n);
}

void Counts::borrow(const py::array& counts) {
    py::array in = counts;
    if (dtype_kind(in) == 'M') in = in.attr("view")("int64");
    if (!is_plain_1d(in) || in.strides(0) != 8) in = import_attr("numpy", "ascontiguousarray")(in);
    owner_ = in;
    data_ = static_cast<std::int64_t*>(const_cast<void*>(owner_.data()));
    size_ = static_cast<std::size_t>(owner_.shape(0));
}

void Counts::clear() {
    owner_ = py::array();
    data_ = nullptr;
    size_ = 0;
}

// ---------------------------------------------------------------- texts

bool read_texts(const py::array& column, Counts& out, MissingCells* missing, Layout* layout_out) {
    if (column.ndim() != 1 || dtype_kind(column) != 'O') return false;
    const ObjectCells cells = read1d<PyObject*>(column);
    const py::ssize_t size = cells.size;
    MissingCells seen;
    py::ssize_t first = 0;
    for (; first < size; ++first) {
        if (!cells[first]) return false;
        if (!is_missing_cell(cells[first], seen)) break;
    }
    if (first == size && size > 0) return false;
    Layout layout;
    py::list warned;
    if (first < size) {
        py::ssize_t n;
        const char* s = ascii_text(cells[first], n);
        if (!s) return false;
        // The guess runs Python code: the first text is held meanwhile.
        if (!iso_layout_of(s, n, layout) &&
            !format_layout(py::reinterpret_borrow<py::object>(cells[first]), layout, warned))
            return false;
    }
    out.allocate(size);
    std::int64_t* counts = out.writable();
    // The caller holds the GIL throughout: no Python code runs, so the cells
    // stay as they are while the threads read them.
    std::atomic<bool> failed{false}, none{seen.none}, nan{seen.nan}, empty{seen.empty};
    over_ranges(static_cast<std::size_t>(size), std::size_t{1} << 17, [&](std::size_t begin, std::size_t end) {
        MissingCells local;
        for (std::size_t i = begin; i < end; ++i) {
            PyObject* cell = cells[static_cast<py::ssize_t>(i)];
            py::ssize_t n;
            const char* s;
            if (!cell) {
                failed.store(true, std::memory_order_relaxed);
                return;
            }
            if (is_missing_cell(cell, local)) {
                counts[i] = kNaT;
            } else if (!(s = ascii_text(cell, n)) || !parse_text(s, n, layout, counts[i])) {
                failed.store(true, std::memory_order_relaxed);
                return;
            }
            if ((i & 4095) == 0 && failed.load(std::memory_order_relaxed)) return;
        }
        if (local.none) none.store(true, std::memory_order_relaxed);
        if (local.nan) nan.store(true, std::memory_order_relaxed);
        if (local.empty) empty.store(true, std::memory_order_relaxed);
    });
    if (failed.load()) {
        out.clear();
        return false;
    }
    warn_again(warned);
    if (missing) *missing = MissingCells{none.load(), nan.load(), empty.load()};
    if (layout_out) *layout_out = std::move(layout);
    return true;
}

bool is_date_text_column(py::handle column) {
    if (!py::isinstance<py::array>(column)) return false;
    Counts scratch;
    return read_texts(py::reinterpret_borrow<py::array>(column), scratch);
}

// ---------------------------------------------------------------- one column

py::handle pandas_to_datetime() {
    static py::handle original = import_attr("pandas", "to_datetime");
    return original;
}

py::object in_nanoseconds(py::object parsed) {
    static py::handle DatetimeIndex = import_attr("pandas", "DatetimeIndex");
    if (!py::isinstance(parsed, DatetimeIndex) || str(parsed.attr("unit")) == "ns") return parsed;
    return parsed.attr("as_unit")("ns");
}

namespace {

bool is_naive_ns_index(py::handle parsed) {
    static py::handle DatetimeIndex = import_attr("pandas", "DatetimeIndex");
    if (Py_TYPE(parsed.ptr()) != reinterpret_cast<PyTypeObject*>(DatetimeIndex.ptr())) return false;
    return str(parsed.attr("dtype")) == "datetime64[ns]";
}

// A datetime64[ns] ndarray pandas would hand back as it is.
bool is_nanosecond_array(const py::array& a) {
    return is_plain_1d(a) && dtype_kind(a) == 'M' && str(a.dtype().attr("name")) == "datetime64[ns]";
}

}  // namespace

bool DateColumn::has_missing() const {
    if (missing_ < 0) {
        bool any = false;
        const std::int64_t* counts = ns.data();
        for (std::size_t i = 0, n = ns.size(); i < n; ++i) any |= counts[i] == kNaT;
        missing_ = any ? 1 : 0;
    }
    return missing_ == 1;
}

DateColumn read_column(py::handle to_datetime, py::handle column) {
    DateColumn out;
    if (to_datetime.is(pandas_to_datetime()) && is_ndarray(column)) {
        const auto a = py::reinterpret_borrow<py::array>(column);
        MissingCells missing;
        if (dtype_kind(a) == 'O' && read_texts(a, out.ns, &missing)) {
            out.naive_ns = true;
            out.set_missing(missing.any());
            return out;
        }
        if (is_nanosecond_array(a)) {
            out.ns.borrow(a);
            out.naive_ns = true;
            return out;
        }
    }
    out.parsed = in_nanoseconds(to_datetime(column));
    if (!is_naive_ns_index(out.parsed)) return out;
    py::array counts = py::array::ensure(out.parsed.attr("asi8"));
    if (!counts || dtype_kind(counts) != 'i' || counts.itemsize() != 8 || counts.ndim() != 1) return out;
    out.ns.borrow(counts);
    out.naive_ns = true;
    return out;
}

// ---------------------------------------------------------------- fields

namespace {

// Calls pass(field) with the field as a constant, so that each pass is
// compiled once per field with that field's arithmetic alone in its loop.
template <class Pass>
auto with_field(Field field, Pass&& pass) {
    using F = Field;
    switch (field) {
        case F::Year: return pass(std::integral_constant<F, F::Year>{});
        case F::Month: return pass(std::integral_constant<F, F::Month>{});
        case F::Day: return pass(std::integral_constant<F, F::Day>{});
        case F::Hour: return pass(std::integral_constant<F, F::Hour>{});
        case F::Minute: return pass(std::integral_constant<F, F::Minute>{});
        case F::Second: return pass(std::integral_constant<F, F::Second>{});
        case F::DayOfWeek: return pass(std::integral_constant<F, F::DayOfWeek>{});
        case F::DayOfYear: return pass(std::integral_constant<F, F::DayOfYear>{});
        default: return pass(std::integral_constant<F, F::Week>{});
    }
}

// The field as int32; false (the values then unfinished) when a date is missing.
bool int_field(const std::int64_t* ns, std::size_t n, Field field, std::int32_t* values) {
    std::atomic<bool> missing{false};
    py::gil_scoped_release unlocked;
    with_field(field, [&](auto f) {
        over_ranges(n, std::size_t{1} << 17, [&](std::size_t begin, std::size_t end) {
            bool seen = false;
            for (std::size_t i = begin; i < end; ++i) {
                const bool missing_here = ns[i] == kNaT;
                seen |= missing_here;
                values[i] = missing_here ? 0 : field_of(ns[i], f());
            }
            if (seen) missing.store(true, std::memory_order_relaxed);
        });
    });
    return !missing.load();
}

// The field as float64, NaN where a date is missing.
void float_field(const std::int64_t* ns, std::size_t n, Field field, double* values) {
    py::gil_scoped_release unlocked;
    with_field(field, [&](auto f) {
        over_ranges(n, std::size_t{1} << 17, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                values[i] = ns[i] == kNaT ? std::numeric_limits<double>::quiet_NaN() : field_of(ns[i], f());
        });
    });
}

}  // namespace

py::array field_array(const DateColumn& column, Field field) {
    const std::size_t n = column.ns.size();
    const std::int64_t* ns = column.ns.data();
    // Unless a missing date is known, the int32 pass itself finds one.
    py::array_t<std::int32_t> ints(static_cast<py::ssize_t>(n));
    if (!(column.missing_known() && column.has_missing()) && int_field(ns, n, field, ints.mutable_data())) {
        column.set_missing(false);
        return ints;
    }
    column.set_missing(true);
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    float_field(ns, n, field, out.mutable_data());
    return out;
}

}  // namespace vexlo::datecolumn
