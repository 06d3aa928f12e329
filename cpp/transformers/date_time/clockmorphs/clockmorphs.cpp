// vexlo_libs.transformers.date_time.clockmorphs: sixteen column transformers,
// each turning a date column into one calendar field or timestamp form.
//
// Each class hands PetitFieldMorph a fresh one-argument function.  The
// function reads its column once (datecolumn.hpp: the layouts pandas infers
// read in C++, else pandas' to_datetime) and derives its field from the
// nanosecond counts in one pass with the GIL released.  A column pandas parses into something other than
// naive nanosecond dates (a time zone, a Series) takes pandas' own fields, and
// so does every column once a name the function reads (declared beside each
// class) is rebound: then the module's current names are read as written.
// Either road hands back the container pandas gives for that form: an Index
// for the calendar fields and the float32 seconds, a Series for the float64
// seconds, plain arrays for the nanosecond counts.
#include "vexlo/core.hpp"
#include "vexlo/guard.hpp"
#include "vexlo/imports.hpp"
#include "vexlo/datecolumn.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace vexlo;
using datecolumn::DateColumn;

ModuleGlobals global;

enum class Kind {
    Day, Hour, DayOfWeek, DayOfYear, Week, Month, Year, Second, Minute,
    ToSeconds, ToFloatTimestamp, ToTimestamp, Timestamp, FloatTimestamp, Datetime, FloatTimestamp32,
};

struct ClassSpec {
    const char* name;
    Kind kind;
    const char* field;  // pandas' name of the field, for the calendar fields
};

const ClassSpec kClasses[] = {
    {"DayExtractTransformer", Kind::Day, "day"},
    {"HourExtractTransformer", Kind::Hour, "hour"},
    {"DayOfWeekExtractTransformer", Kind::DayOfWeek, "dayofweek"},
    {"DayOfYearExtractTransformer", Kind::DayOfYear, "dayofyear"},
    {"WeekExtractTransformer", Kind::Week, "week"},
    {"MonthExtractTransformer", Kind::Month, "month"},
    {"YearExtractTransformer", Kind::Year, "year"},
    {"SecondExtractTransformer", Kind::Second, "second"},
    {"MinuteExtractTransformer", Kind::Minute, "minute"},
    {"DateToSecondsTransformer", Kind::ToSeconds, nullptr},
    {"DateToFloatTimestampTransformer", Kind::ToFloatTimestamp, nullptr},
    {"DateToTimestampTransformer", Kind::ToTimestamp, nullptr},
    {"TimestampExtractTransformer", Kind::Timestamp, nullptr},
    {"FloatTimestampExtractTransformer", Kind::FloatTimestamp, nullptr},
    {"DatetimeExtractTransformer", Kind::Datetime, nullptr},
    {"FloatTimestampExtractTransformer32", Kind::FloatTimestamp32, nullptr},
};

datecolumn::Field field_of(Kind kind) {
    using datecolumn::Field;
    switch (kind) {
        case Kind::Day: return Field::Day;
        case Kind::Hour: return Field::Hour;
        case Kind::DayOfWeek: return Field::DayOfWeek;
        case Kind::DayOfYear: return Field::DayOfYear;
        case Kind::Week: return Field::Week;
        case Kind::Month: return Field::Month;
        case Kind::Year: return Field::Year;
        case Kind::Second: return Field::Second;
        default: return Field::Minute;
    }
}

bool is_calendar_field(Kind kind) { return static_cast<int>(kind) <= static_cast<int>(Kind::Minute); }

// ---------------------------------------------------------------- from counts

template <class T, class Fill>
py::array filled(size_t n, Fill&& fill) {
    py::array_t<T> out(static_cast<py::ssize_t>(n));
    T* data = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        for (size_t i = 0; i < n; ++i) data[i] = fill(i);
    }
    return out;
}

// Calendar fields are int32 as pandas gives them; a missing date turns the
// whole column into float64 with NaN, again as pandas does.
py::array calendar_field(const DateColumn& col, Kind kind) { return datecolumn::field_array(col, field_of(kind)); }

double seconds_of(std::int64_t ns) {
    return ns == datecolumn::kNaT ? std::numeric_limits<double>::quiet_NaN()
                                  : static_cast<double>(ns) / 1e9;
}

// Wrapped without a copy, as pandas wraps its own field arrays.
py::object as_index(py::array values) {
    return global("pd").attr("Index")(values, py::arg("copy") = false);
}

py::object as_series(py::array values) {
    return global("pd").attr("Series")(values, py::arg("copy") = false);
}

py::object from_counts(const DateColumn& col, Kind kind) {
    const auto& ns = col.ns;
    const size_t n = ns.size();
    if (is_calendar_field(kind)) return as_index(calendar_field(col, kind));
    switch (kind) {
        case Kind::ToSeconds: return as_series(filled<double>(n, [&](size_t i) { return seconds_of(ns[i]); }));
        case Kind::FloatTimestamp32:
            return as_index(filled<float>(n, [&](size_t i) { return static_cast<float>(seconds_of(ns[i])); }));
        case Kind::ToTimestamp: return filled<std::int64_t>(n, [&](size_t i) { return ns[i]; });
        case Kind::Timestamp: return col.ns.array();  // pandas' own counts, not a copy
        default:  // the float nanosecond forms; a missing date reads as the smallest count
            return filled<double>(n, [&](size_t i) { return static_cast<double>(ns[i]); });
    }
}

// ---------------------------------------------------------------- from pandas

// pandas' ISO week comes as a nullable unsigned column; it is given the shape
// of the other fields: int32, or float64 with NaN where a date is missing.
py::object week_of(py::object parsed) {
    py::object week = parsed.attr("isocalendar")().attr("week");
    if (truth(week.attr("isna")().attr("any")()))
        return as_index(week.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = global("np").attr("nan")));
    return as_index(week.attr("to_numpy")(py::arg("dtype") = "int32"));
}

py::object seconds_since(py::object parsed, py::object instant) {
    py::object pd = global("pd");
    return pd.attr("Series")(parsed - instant).attr("dt").attr("total_seconds")();
}

// Zoned dates count their seconds from the epoch instant: as naive dates in UTC
// they count from the naive epoch.  Naive dates, and whatever pandas made of
// the column otherwise, stay as they are.
py::object naive_in_utc(py::object parsed) {
    py::object dates = has_attr(parsed, "dt") ? py::object(parsed.attr("dt")) : parsed;
    if (!has_attr(dates, "tz") || dates.attr("tz").is_none()) return parsed;
    return dates.attr("tz_convert")(py::none());
}

// The standard class's utcfromtimestamp(0) is the naive epoch (and warns from
// Python 3.12 on); any other binding of the name is asked, as written.
py::object naive_epoch() {
    static py::handle standard = import_attr("datetime", "datetime");
    py::object datetime = global("datetime");
    if (datetime.is(standard)) return datetime(1970, 1, 1);
    return datetime.attr("utcfromtimestamp")(0);
}

py::object from_pandas(py::object parsed, const ClassSpec& spec) {
    py::object np = global("np");
    switch (spec.kind) {
        case Kind::Week: return week_of(parsed);
        case Kind::ToSeconds: {
            py::object pd = global("pd");
            py::dict parts;
            parts["year"] = py::make_tuple(1970);
            parts["month"] = py::make_tuple(1);
            parts["day"] = py::make_tuple(1);
            py::object reference = pd.attr("to_datetime")(pd.attr("DataFrame")(parts));
            return seconds_since(naive_in_utc(parsed), reference.attr("iloc")[py::int_(0)]);
        }
        case Kind::ToFloatTimestamp: return parsed.attr("values").attr("astype")(builtin("float"));
        case Kind::ToTimestamp: return parsed.attr("values").attr("astype")(np.attr("int64"));
        case Kind::Timestamp: return parsed.attr("asi8");
        case Kind::FloatTimestamp: return parsed.attr("asi8").attr("astype")(builtin("float"));
        case Kind::FloatTimestamp32:
            return (naive_in_utc(parsed) - naive_epoch()).attr("total_seconds")().attr("astype")(np.attr("float32"));
        default: return parsed.attr(spec.field);
    }
}

py::object extract(const ClassSpec& spec, py::object x, bool own_road) {
    py::object to_datetime = global("pd").attr("to_datetime");
    if (spec.kind == Kind::Datetime) return datecolumn::in_nanoseconds(to_datetime(x));
    if (!own_road) return from_pandas(datecolumn::in_nanoseconds(to_datetime(x)), spec);
    DateColumn col = datecolumn::read_column(to_datetime, x);
    if (!col.naive_ns) return from_pandas(col.parsed, spec);
    return from_counts(col, spec.kind);
}

// ---------------------------------------------------------------- classes

// The qualified name of a class's extraction function, which names its road.
std::string lambda_qualname(const ClassSpec& spec) { return std::string(spec.name) + ".__init__.<locals>.<lambda>"; }

// Every name an extraction function reads, on one road or the other.
guard::Road& extraction_reads(guard::Road& road) {
    return road.reads({"pd.to_datetime", "pd.Index", "pd.Series", "pd.DataFrame", "np.nan", "np.int64", "np.float32",
                       "datetime"});
}

// The C++ half of a class's extraction function, which the function's one line
// calls.  cloudpickle (and so joblib's workers) carries a function made per
// construction by value, together with the globals it reads; this half cannot
// travel as C++, so it travels as where its like is found in the receiving
// process: the function of a new extractor of the same class.  The recipe is
// one expression, as pybind11 writes its own module functions' recipes, and
// gives back this half itself, so that round trips do not stack functions.
struct Extraction {
    const ClassSpec* spec;
    std::string module;
    std::string road = lambda_qualname(*spec);

    py::object operator()(py::object x) const { return extract(*spec, x, guard::intact(global.module(), road.c_str())); }
    py::tuple recipe() const {
        const std::string expression = "__import__('importlib').import_module('" + module + "')." + spec->name +
                                       "([0]).func.__globals__['__impl']";
        return py::make_tuple(builtin("eval"), py::make_tuple(py::str(expression)));
    }
};

// The type is reached through the functions that hold its objects, never
// through the module, whose namespace keeps to the sixteen classes.
void bind_extraction(py::module_& m) {
    py::class_<Extraction>(m, "Extraction", py::module_local())
        .def("__call__", &Extraction::operator(), py::arg("x"))
        .def("__reduce__", &Extraction::recipe);
    py::delattr(m, "Extraction");
}

// The function a class hands its base, as a lambda in its constructor would
// be: named "<lambda>", qualified "<Class>.__init__.<locals>.<lambda>", one
// parameter `x`, a new function object per construction.
py::object lambda_template(py::module_& m, const ClassSpec& spec) {
    const std::string qualname = lambda_qualname(spec);
    py::object f = make_function(module_name(m), std::string(spec.name) + ".__init__.<locals>.lambda_",
                                 {arg("x")}, py::cast(Extraction{&spec, module_name(m)}));
    py::object code = f.attr("__code__");
    if (has_attr(code, "co_qualname"))
        code = code.attr("replace")(py::arg("co_name") = "<lambda>", py::arg("co_qualname") = qualname);
    else
        code = code.attr("replace")(py::arg("co_name") = "<lambda>");
    f.attr("__code__") = code;
    f.attr("__name__") = "<lambda>";
    f.attr("__qualname__") = qualname;
    return f;
}

py::object fresh_copy(py::handle f) {
    static py::handle FunctionType = import_attr("types", "FunctionType");
    py::object copy = FunctionType(f.attr("__code__"), f.attr("__globals__"), f.attr("__name__"));
    copy.attr("__qualname__") = f.attr("__qualname__");
    return copy;
}

void build_extractor(py::module_& m, py::object base, const ClassSpec& spec) {
    py::object lambda = lambda_template(m, spec);
    ClassBuilder c(m, spec.name, {base});
    auto cls = c.self_class();
    c.init({arg("self"), varargs("args"), varkw("kwargs")}, [cls, lambda](py::object self, py::tuple args, py::dict kwargs) {
        py::list positional;
        positional.append(fresh_copy(lambda));
        for (py::handle a : args) positional.append(a);
        super(cls, self).attr("__init__")(*py::tuple(positional), **py::dict(kwargs));
    });
    c.build();
    extraction_reads(guard::declare(m, lambda_qualname(spec)));
    // The class's road stands for its extractions too (calkit's direct road takes it).
    extraction_reads(guard::declare(m, spec.name).members({"__init__"}));
}

}  // namespace

PYBIND11_MODULE(clockmorphs, m) {
    global.bind(m);
    m.attr("np") = import("numpy");
    m.attr("pd") = import("pandas");
    py::object PetitFieldMorph = from_import("vexlo_libs.transformers.petitfieldmorph", "PetitFieldMorph");
    m.attr("PetitFieldMorph") = PetitFieldMorph;
    m.attr("datetime") = from_import("datetime", "datetime");
    bind_extraction(m);
    for (const ClassSpec& spec : kClasses) build_extractor(m, PetitFieldMorph, spec);
    guard::seal(m);
}
