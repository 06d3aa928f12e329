// One date column read once, and every calendar field derived from it.
//
// Two roads lead to the nanosecond counts of a column:
// - the fast road: an object column of plain ASCII texts that all share one
//   ISO-8601 layout ("YYYY-MM-DD", optionally followed by ' ' or 'T' and
//   "HH:MM", ":SS", ".fraction"), every text a valid date inside the
//   nanosecond range, None, NaN and empty-text cells missing dates.  pandas
//   infers that very layout from the first text and reads every text with it,
//   so both roads give the same instants;
// - the general road: pandas' `to_datetime(column)`, its results and its
//   errors, for anything else (missing cells, other layouts, datetime objects,
//   time zones...).
// The fields then come from the counts in C++, the way pandas computes them for
// naive nanosecond dates.  Shared by the date modules (clockmorphs, calkit, calsniff).
#pragma once

#include "vexlo/arrays.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vexlo::datecolumn {

namespace py = pybind11;

constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNanosPerSecond = 1000000000LL;
constexpr std::int64_t kNanosPerDay = 86400LL * kNanosPerSecond;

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
    const std::int64_t in_day = ns - days * kNanosPerDay;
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

// ---------------------------------------------------------------- ISO texts

// The layout the first text sets: its length and the separator before the time.
struct Layout {
    py::ssize_t length = 0;
    char separator = 0;
};

inline bool digits(const char* s, int n, int& value) {
    value = 0;
    for (int i = 0; i < n; ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Lengths 10, 16, 19 and 21 to 29 (one to nine fraction digits).
inline bool layout_of(const char* s, py::ssize_t n, Layout& layout) {
    if (!(n == 10 || n == 16 || n == 19 || (n >= 21 && n <= 29))) return false;
    layout.length = n;
    layout.separator = n > 10 ? s[10] : 0;
    return n == 10 || layout.separator == ' ' || layout.separator == 'T';
}

// The instant one text names, when it follows `layout` exactly and lies well
// inside the nanosecond range (years 1678 to 2261; pandas judges the rest).
inline bool parse_text(const char* s, py::ssize_t n, const Layout& layout, std::int64_t& ns) {
    if (n != layout.length) return false;
    int year, month, day, hour = 0, minute = 0, second = 0, fraction = 0;
    if (!digits(s, 4, year) || s[4] != '-' || !digits(s + 5, 2, month) || s[7] != '-' ||
        !digits(s + 8, 2, day))
        return false;
    if (year < 1678 || year > 2261 || month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)))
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
        if (hour > 23 || minute > 59 || second > 59) return false;
    }
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    ns = days * kNanosPerDay + (hour * 3600LL + minute * 60LL + second) * kNanosPerSecond + fraction;
    return true;
}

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

// The fast road: true, with the counts in `out` (kNaT for a missing cell), when
// every cell is missing or an ISO text of the first text's layout, and one text
// at least is there.  No Python code runs while the cells are read.
bool read_iso_column(const py::array& column, std::vector<std::int64_t>& out, MissingCells* missing = nullptr);

// True when `column` is an object array whose cells take the fast road; a
// column pandas would read the same way without this answer reaching it.
bool is_iso_column(py::handle column);

// ---------------------------------------------------------------- one column

// A column read once: `plain` when its instants are naive nanosecond counts in
// `ns` (kNaT for a missing date); otherwise `parsed` holds what pandas gave
// (a time-zone-aware index, a Series, ...) and the fields come from pandas.
struct DateColumn {
    bool plain = false;
    bool has_missing = false;
    std::vector<std::int64_t> ns;
    py::object parsed;  // pandas' result when the general road ran
};

// pandas' own `to_datetime`, as it was when the first date module loaded: the
// fast road stands in for it and for nothing else.
py::handle pandas_to_datetime();

// pandas 2 keeps the unit of a datetime64 array it is given (seconds for
// datetime64[s]); dates are counted in nanoseconds whatever the input's unit.
py::object in_nanoseconds(py::object parsed);

// Reads `column` with `to_datetime` (the caller's current binding of pandas'
// function): the fast road when that is pandas' own function and the texts
// allow it, else one call of it.  Its errors propagate unchanged.
DateColumn read_column(py::handle to_datetime, py::handle column);

}  // namespace vexlo::datecolumn
