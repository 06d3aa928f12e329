// One date column read once, and every calendar field derived from it.
//
// Three roads lead to the nanosecond counts of a column, when the caller's
// `to_datetime` is pandas' own:
// - an object column of plain ASCII texts, None, NaN and empty texts (missing
//   dates), whose texts all follow the layout pandas infers from the first
//   one, each a valid date well inside the nanosecond range.  pandas reads
//   every text with that layout: its ISO parser for the ISO-8601 layouts
//   ("YYYY-MM-DD", optionally ' ' or 'T' and "HH:MM", ":SS", ".fraction"),
//   its strptime reader for the rest.  The ISO layouts are known here; for
//   any other first text pandas' own guess names the format, and the reader
//   follows it when it is made of the fields it knows (month or day first,
//   month names, time and fractions) and reads each text exactly as pandas'
//   strptime would, or leaves the column to pandas;
// - a plain datetime64[ns] array, read in place;
// - pandas' `to_datetime(column)`, its results and its errors, for anything
//   else (other layouts, datetime objects, time zones, texts pandas alone
//   can judge...).
// The fields then come from the counts in C++, the way pandas computes them for
// naive nanosecond dates, one field at a time over native threads.  Shared by
// the date modules (clockmorphs, calkit, calsniff).
#pragma once

#include "vexlo/arrays.hpp"
#include "vexlo/threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vexlo::datecolumn {

namespace py = pybind11;

constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNanosPerSecond = 1000000000LL;
constexpr std::int64_t kNanosPerDay = 86400LL * kNanosPerSecond;

// Nanoseconds since midnight of an instant.  The remainder form keeps the
// arithmetic in range: days * kNanosPerDay overflows for the first day pandas
// can hold (1677-09-21).
constexpr std::int64_t nanos_in_day(std::int64_t ns) {
    return ((ns % kNanosPerDay) + kNanosPerDay) % kNanosPerDay;
}

// ---------------------------------------------------------------- calendar

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
inline std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

inline bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline unsigned days_in_month(std::int64_t y, unsigned m) {
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

struct Fields {
    std::int32_t year, month, day, hour, minute, second, dayofweek, dayofyear, week;
};

inline void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Every field of a (non-missing) nanosecond count; the week is the ISO-8601
// week, counted from the Thursday of the date's Monday-to-Sunday week.
inline Fields fields_of(std::int64_t ns) {
    const std::int64_t days = floor_div(ns, kNanosPerDay);
    const std::int64_t in_day = nanos_in_day(ns);
    const std::int64_t secs = in_day / kNanosPerSecond;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    Fields f;
    f.year = static_cast<std::int32_t>(y);
    f.month = static_cast<std::int32_t>(m);
    f.day = static_cast<std::int32_t>(d);
    f.hour = static_cast<std::int32_t>(secs / 3600);
    f.minute = static_cast<std::int32_t>(secs / 60 % 60);
    f.second = static_cast<std::int32_t>(secs % 60);
    const std::int64_t dow = floor_div(days + 3, 7) * -7 + days + 3;  // 1970-01-01 was a Thursday
    f.dayofweek = static_cast<std::int32_t>(dow);
    f.dayofyear = static_cast<std::int32_t>(days - days_from_civil(y, 1, 1) + 1);
    const std::int64_t thursday = days - dow + 3;
    std::int64_t ty;
    unsigned tm, td;
    civil_from_days(thursday, ty, tm, td);
    f.week = static_cast<std::int32_t>((thursday - days_from_civil(ty, 1, 1)) / 7 + 1);
    return f;
}


enum class Field { Year, Month, Day, Hour, Minute, Second, DayOfWeek, DayOfYear, Week };

// One field of a (non-missing) count, computing no other.
inline std::int32_t field_of(std::int64_t ns, Field field) {
    const std::int64_t days = floor_div(ns, kNanosPerDay);
    const std::int64_t dow = days + 3 - floor_div(days + 3, 7) * 7;  // 1970-01-01 was a Thursday
    switch (field) {
        case Field::Hour: return static_cast<std::int32_t>(nanos_in_day(ns) / (3600 * kNanosPerSecond));
        case Field::Minute: return static_cast<std::int32_t>(nanos_in_day(ns) / (60 * kNanosPerSecond) % 60);
        case Field::Second: return static_cast<std::int32_t>(nanos_in_day(ns) / kNanosPerSecond % 60);
        case Field::DayOfWeek: return static_cast<std::int32_t>(dow);
        default: break;
    }
    std::int64_t y;
    unsigned m, d;
    if (field == Field::Week) {
        const std::int64_t thursday = days - dow + 3;
        civil_from_days(thursday, y, m, d);
        return static_cast<std::int32_t>((thursday - days_from_civil(y, 1, 1)) / 7 + 1);
    }
    civil_from_days(days, y, m, d);
    switch (field) {
        case Field::Year: return static_cast<std::int32_t>(y);
        case Field::Month: return static_cast<std::int32_t>(m);
        case Field::Day: return static_cast<std::int32_t>(d);
        default: return static_cast<std::int32_t>(days - days_from_civil(y, 1, 1) + 1);
    }
}

// ---------------------------------------------------------------- date texts

// One step of a strptime format: a field or one literal character.
struct Step {
    enum Kind : char { Literal, Year, Month, MonthAbbr, MonthName, Day, Hour, Minute, Second, Fraction } kind;
    char literal = 0;
};

// How every text of a column is read, as the first text sets it: an ISO layout
// (its length and the separator before the time), or a strptime format.
struct Layout {
    py::ssize_t length = 0;
    char separator = 0;
    std::vector<Step> steps;  // empty for an ISO layout
};

// The instant one text names, when it follows `layout` exactly as pandas reads
// it and lies well inside the nanosecond range (years 1678 to 2261; pandas
// judges the rest).
bool parse_text(const char* s, py::ssize_t n, const Layout& layout, std::int64_t& ns);

inline const char* ascii_text(PyObject* cell, py::ssize_t& n) {
    if (!PyUnicode_CheckExact(cell) || !PyUnicode_IS_COMPACT_ASCII(cell)) return nullptr;
    n = PyUnicode_GET_LENGTH(cell);
    return static_cast<const char*>(PyUnicode_DATA(cell));
}

// Cells pandas reads as a missing date whatever the layout: None, float NaN
// and the empty text (which it also passes over when it infers the layout).
struct MissingCells {
    bool none = false;
    bool nan = false;
    bool empty = false;
    bool any() const { return none || nan || empty; }
};

inline bool is_missing_cell(PyObject* cell, MissingCells& seen) {
    if (cell == Py_None) return seen.none = true;
    if (PyFloat_Check(cell) && std::isnan(PyFloat_AS_DOUBLE(cell))) return seen.nan = true;
    if (PyUnicode_CheckExact(cell) && PyUnicode_GET_LENGTH(cell) == 0) return seen.empty = true;
    return false;
}

// Nanosecond counts of one column, kNaT for a missing date, held in an int64
// array: the reader's own, or one it reads in place (a caller's datetime64[ns]
// array, pandas' counts of its own result).
class Counts {
public:
    // A fresh array of n counts, to be written through `writable`.
    void allocate(py::ssize_t n);
    // Reads a plain int64 or datetime64[ns] array in place.
    void borrow(const py::array& counts);
    void clear();
    std::size_t size() const { return size_; }
    std::int64_t operator[](std::size_t i) const { return data_[i]; }
    const std::int64_t* data() const { return data_; }
    std::int64_t* writable() { return data_; }  // after allocate
    // The counts as an int64 array, without a copy: a view where they are read
    // in place, as pandas hands out its own counts.
    py::array array() const { return owner_; }

private:
    py::array owner_;
    std::int64_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// True, with the counts (and the layout the texts follow), when `column` is an
// object array of date texts and missing cells that the reader takes (see the
// top of this file), at least one text among them.  An empty column is read
// too.  pandas' warnings about the layout it infers (day first, say) are
// given as pandas gives them.
bool read_texts(const py::array& column, Counts& out, MissingCells* missing = nullptr, Layout* layout = nullptr);

// True when `column` is an object array the text reader takes; a column
// pandas would read the same way without this answer reaching it.
bool is_date_text_column(py::handle column);

// ---------------------------------------------------------------- one column

// A column read once: `naive_ns` when its instants are naive nanosecond counts in
// `ns` (kNaT for a missing date); otherwise `parsed` holds what pandas gave
// (a time-zone-aware index, a Series, ...) and the fields come from pandas.
struct DateColumn {
    bool naive_ns = false;
    Counts ns;
    py::object parsed;  // pandas' result when the general road ran

    // Whether a date is missing: known from the reading of texts, else found
    // by a scan the first time it is asked (a timestamp form never asks).
    bool has_missing() const;
    bool missing_known() const { return missing_ >= 0; }
    void set_missing(bool missing) const { missing_ = missing ? 1 : 0; }

private:
    mutable signed char missing_ = -1;  // -1 while unknown
};

// pandas' own `to_datetime`, as it was when the first date module loaded: the
// fast roads stand in for it and for nothing else.
py::handle pandas_to_datetime();

// pandas 2 keeps the unit of a datetime64 array it is given (seconds for
// datetime64[s]); dates are counted in nanoseconds whatever the input's unit.
py::object in_nanoseconds(py::object parsed);

// Reads `column` with `to_datetime` (the caller's current binding of pandas'
// function): a fast road when that is pandas' own function and the column
// allows it, else one call of it.  Its errors propagate unchanged.
DateColumn read_column(py::handle to_datetime, py::handle column);

// One calendar field of a plain column, as pandas gives it: int32, or float64
// with NaN where a date is missing.
py::array field_array(const DateColumn& column, Field field);

}  // namespace vexlo::datecolumn
