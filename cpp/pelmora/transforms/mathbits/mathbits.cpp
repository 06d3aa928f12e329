// vexlo_libs.pelmora.transforms.mathbits: the plain functions the transform
// catalogue applies to columns (calendar fields, pair hashes, distances,
// speed, cube, sigmoid).
#include "vexlo/core.hpp"
#include "vexlo/arrays.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using namespace vexlo;

ModuleGlobals global;

// ---------------------------------------------------------------- kernels

// A 64-bit hash of UTF-8 text that is the same in every process (the
// interpreter's own string hash is salted per process, so features hashed at
// fit time would not match those hashed elsewhere): FNV-1a over the bytes,
// then a final avalanche so that close texts spread over all 64 bits.
std::int64_t stable_text_hash(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return static_cast<std::int64_t>(h);
}

// The hashes of the texts of an object column.  A cell that is not text (a
// missing pairing after index alignment) is hashed through its str().
py::array_t<std::int64_t> hash_texts(const py::array& cells) {
    const ObjectCells view = view1d<PyObject*>(cells);
    std::vector<py::object> held(view.size);  // keeps every text alive while hashing
    std::vector<std::string_view> texts(view.size);
    for (py::ssize_t i = 0; i < view.size; ++i) {
        py::object cell = py::reinterpret_borrow<py::object>(view[i]);
        if (!PyUnicode_Check(cell.ptr())) cell = py::str(cell);
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(cell.ptr(), &n);
        if (!utf8) {
            // Lone surrogates have no UTF-8 form: their code units are hashed as they stand.
            PyErr_Clear();
            cell = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(cell.ptr(), "utf-8", "surrogatepass"));
            if (!cell) throw py::error_already_set();
            utf8 = PyBytes_AS_STRING(cell.ptr());
            n = PyBytes_GET_SIZE(cell.ptr());
        }
        held[i] = std::move(cell);
        texts[i] = std::string_view(utf8, static_cast<size_t>(n));
    }
    py::array_t<std::int64_t> out(view.size);
    std::int64_t* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        for (size_t i = 0; i < texts.size(); ++i) dst[i] = stable_text_hash(texts[i]);
    }
    return out;
}

// ---------------------------------------------------------------- functions

// The catalogue hands these functions single columns of a 2-D array; the
// series methods they rely on need a series first.
py::object as_series(py::object column) {
    py::handle Series = global("pd").attr("Series");
    if (py::isinstance(column, Series)) return column;
    return Series(column);
}

py::object date_extract(py::object epoch) {
    py::object dates = global("pd").attr("to_datetime")(as_series(epoch)).attr("dt");
    py::object day = dates.attr("day");
    // The ISO week now comes from isocalendar(), as a nullable UInt32 column;
    // it takes the dtype of the other fields, as the old `week` field had.
    py::object week = dates.attr("isocalendar")().attr("__getitem__")("week").attr("astype")(day.attr("dtype"));
    py::dict fields;
    fields["day"] = day;
    fields["week"] = week;
    fields["month"] = dates.attr("month");
    fields["year"] = dates.attr("year");
    fields["dayofweek"] = dates.attr("dayofweek");
    fields["hour"] = dates.attr("hour");
    return global("pd").attr("DataFrame")(fields);
}

py::tuple dummyret2(py::object x) { return py::make_tuple(x, py::int_(2) * x); }

py::object hash_pair(py::object x, py::object y) {
    static py::handle str_type = builtin("str");
    // An empty series keeps its own dtype through apply; as texts it joins with ",".
    auto texts = [](py::object column) {
        return as_series(column).attr("apply")(str_type).attr("astype")(py::str("object"), py::arg("copy") = false);
    };
    py::object left = texts(x);
    py::object right = texts(y);
    py::object joined = left + py::str(",") + right;  // pandas pairs rows by label
    py::array cells = global("np").attr("asarray")(joined, py::arg("dtype") = py::str("object"));
    return global("pd").attr("Series")(hash_texts(cells), py::arg("index") = joined.attr("index"),
                                       py::arg("name") = joined.attr("name"));
}

py::object power(py::handle base, double exponent) {
    py::float_ e(exponent);
    PyObject* r = PyNumber_Power(base.ptr(), e.ptr(), Py_None);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object absolute(py::handle value) {
    PyObject* r = PyNumber_Absolute(value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object distance(py::object lat1, py::object long1, py::object lat2, py::object long2) {
    py::object d = lat1 - lat2;
    py::object e = long1 - long2;
    return power(d * d + e * e, 0.5);
}

py::object m_distance(py::object lat1, py::object long1, py::object lat2, py::object long2) {
    return absolute(lat1 - lat2) + absolute(long1 - long2);
}

py::object speed(py::object distance, py::object time1, py::object time2) {
    return distance / (time2 - time1);
}

py::object cube(py::object x) { return global("np").attr("power")(x, 3); }

py::object sigmoid(py::object x) { return global("scipy").attr("special").attr("expit")(x); }

}  // namespace

PYBIND11_MODULE(mathbits, m) {
    global.bind(m);
    import("scipy.special");  // so that scipy.special is there as an attribute at call time
    m.attr("scipy") = import("scipy");
    m.attr("pd") = import("pandas");
    m.attr("np") = import("numpy");

    def(m, "date_extract", {arg("epoch")}, &date_extract);
    def(m, "dummyret2", {arg("x")}, &dummyret2);
    def(m, "hash_pair", {arg("x"), arg("y")}, &hash_pair);
    def(m, "distance", {arg("lat1"), arg("long1"), arg("lat2"), arg("long2")}, &distance);
    def(m, "m_distance", {arg("lat1"), arg("long1"), arg("lat2"), arg("long2")}, &m_distance);
    def(m, "speed", {arg("distance"), arg("time1"), arg("time2")}, &speed);
    def(m, "cube", {arg("x")}, &cube);
    def(m, "sigmoid", {arg("x")}, &sigmoid);
}
