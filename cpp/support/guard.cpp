// Each module links its own copy of the support layer, so what one module
// seals must be readable by another module's copy: the sealed roads are Python
// objects only, kept in one dictionary of the interpreter (keyed by module
// name, then road name), never C++ state.
//
// A sealed road is the tuple (watches, takes, members):
// - watches: (holder, key, expected) where holder is the dictionary of a
//   module or of a class (a `holder[key]` lookup) or any other object
//   (a getattr), and expected is (value,) or () for "no such key";
// - takes: (module name, road name) of the roads this one takes;
// - members: the member names of a class road, its bases' included.
#include "vexlo/guard.hpp"

#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>

namespace vexlo::guard {

namespace {

constexpr const char* kRegistryKey = "vexlo_libs.fast_roads";
constexpr int kDeepestChain = 32;  // roads taking roads; deeper reads as a loop

// Declarations of one module, in order, until its init seals them.
using Declarations = std::list<std::pair<std::string, Road>>;
std::map<std::string, Declarations>& pending() {
    static auto* declared = new std::map<std::string, Declarations>();
    return *declared;
}

std::string module_name(py::handle module) { return py::str(module.attr("__name__")); }

// The interpreter's dictionary of sealed roads, module name -> {road -> record}.
PyObject* registry() {
    static PyObject* roads = nullptr;
    if (roads) return roads;
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) throw std::runtime_error("the interpreter keeps no state dictionary");
    PyObject* found = PyDict_GetItemString(state, kRegistryKey);
    if (!found) {
        py::dict fresh;
        if (PyDict_SetItemString(state, kRegistryKey, fresh.ptr()) < 0) throw py::error_already_set();
        found = fresh.ptr();
    }
    roads = found;  // the interpreter's state dictionary keeps it
    return roads;
}

// The sealed record of a road, or null.
PyObject* sealed(PyObject* module, const char* road) {
    PyObject* roads = PyDict_GetItemWithError(registry(), module);
    if (!roads) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    PyObject* record = PyDict_GetItemString(roads, road);
    return record;
}

py::tuple expected(PyObject* value) { return value ? py::make_tuple(py::reinterpret_borrow<py::object>(value)) : py::tuple(); }

bool is_heap_class(py::handle value) {
    return PyType_Check(value.ptr()) &&
           PyType_HasFeature(reinterpret_cast<PyTypeObject*>(value.ptr()), Py_TPFLAGS_HEAPTYPE);
}

// The dictionary a heap class keeps its own attributes in.
py::handle class_dict(py::handle cls) { return reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict; }

// `name` in every class along the bases of `cls` that can be changed (the
// built-in classes cannot), present or not.
void watch_along_bases(py::handle cls, const py::str& name, py::list& watches) {
    for (py::handle base : py::reinterpret_borrow<py::tuple>(cls.attr("__mro__"))) {
        if (!is_heap_class(base)) continue;
        py::handle d = class_dict(base);
        PyObject* entry = PyDict_GetItemWithError(d.ptr(), name.ptr());
        if (!entry && PyErr_Occurred()) throw py::error_already_set();
        watches.append(py::make_tuple(d, name, expected(entry)));
    }
}

// One step of a path: the watch it needs, and the value it reaches.
py::object step(py::handle holder, const std::string& segment, py::list& watches) {
    py::str key(segment);
    if (PyModule_Check(holder.ptr())) {
        py::handle d = PyModule_GetDict(holder.ptr());
        PyObject* entry = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (!entry) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw std::runtime_error("fast road reads a name its module lacks: " + segment);
        }
        watches.append(py::make_tuple(d, key, expected(entry)));
        return py::reinterpret_borrow<py::object>(entry);
    }
    py::object value = holder.attr(key);
    if (PyType_Check(holder.ptr())) {
        watch_along_bases(holder, key, watches);
    } else {
        watches.append(py::make_tuple(holder, key, expected(value.ptr())));
    }
    return value;
}

std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t dot; (dot = path.find('.', start)) != std::string::npos; start = dot + 1)
        out.push_back(path.substr(start, dot - start));
    out.push_back(path.substr(start));
    return out;
}

// The road a value is the entry of: a function or class of a module whose
// road carries its qualified name (this module's own declarations included).
std::optional<std::pair<std::string, std::string>> road_of(py::handle value, const std::string& own_module,
                                                          const Declarations& own) {
    if (!py::hasattr(value, "__module__") || !py::hasattr(value, "__qualname__")) return std::nullopt;
    py::object module = value.attr("__module__"), qualname = value.attr("__qualname__");
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(qualname.ptr())) return std::nullopt;
    const std::string m = py::str(module), q = py::str(qualname);
    if (m == own_module) {
        for (const auto& [name, road] : own)
            if (name == q) return std::make_pair(m, q);
        return std::nullopt;
    }
    if (!sealed(module.ptr(), q.c_str())) return std::nullopt;
    return std::make_pair(m, q);
}

bool intact_record(PyObject* record, int depth);

bool intact_named(PyObject* module, PyObject* road, int depth) {
    PyObject* roads = PyDict_GetItemWithError(registry(), module);
    if (!roads) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    PyObject* record = PyDict_GetItemWithError(roads, road);
    if (!record) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    return intact_record(record, depth);
}

bool watch_holds(PyObject* watch) {
    PyObject* holder = PyTuple_GET_ITEM(watch, 0);
    PyObject* key = PyTuple_GET_ITEM(watch, 1);
    PyObject* was = PyTuple_GET_ITEM(watch, 2);
    const bool was_present = PyTuple_GET_SIZE(was) == 1;
    if (PyDict_CheckExact(holder)) {
        PyObject* now = PyDict_GetItemWithError(holder, key);
        if (!now && PyErr_Occurred()) throw py::error_already_set();
        return was_present ? now == PyTuple_GET_ITEM(was, 0) : now == nullptr;
    }
    PyObject* now = PyObject_GetAttr(holder, key);
    if (!now) {
        // An attribute that cannot be read now is not the one sealed.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    const bool same = was_present && now == PyTuple_GET_ITEM(was, 0);
    Py_DECREF(now);
    return same;
}

bool intact_record(PyObject* record, int depth) {
    if (depth > kDeepestChain) return false;
    PyObject* watches = PyTuple_GET_ITEM(record, 0);
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(watches); i < n; ++i)
        if (!watch_holds(PyTuple_GET_ITEM(watches, i))) return false;
    PyObject* takes = PyTuple_GET_ITEM(record, 1);
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(takes); i < n; ++i) {
        PyObject* taken = PyTuple_GET_ITEM(takes, i);
        if (!intact_named(PyTuple_GET_ITEM(taken, 0), PyTuple_GET_ITEM(taken, 1), depth + 1)) return false;
    }
    return true;
}

}  // namespace

Road& Road::reads(std::initializer_list<const char*> paths) {
    for (const char* p : paths) paths_.emplace_back(std::string(), p);
    return *this;
}

Road& Road::reads(const char* module, std::initializer_list<const char*> paths) {
    for (const char* p : paths) paths_.emplace_back(module, p);
    return *this;
}

Road& Road::members(std::initializer_list<const char*> names) {
    for (const char* n : names) members_.emplace_back(n);
    return *this;
}

Road& Road::takes(const char* module, const char* road) {
    takes_.emplace_back(module, road);
    return *this;
}

Road& declare(py::module_ m, const std::string& road) {
    Declarations& roads = pending()[module_name(m)];
    for (auto& [name, declared] : roads)
        if (name == road) return declared;
    return roads.emplace_back(road, Road()).second;
}

void seal(py::module_ m) {
    const std::string own = module_name(m);
    auto found = pending().find(own);
    if (found == pending().end()) return;
    const Declarations& roads = found->second;
    py::dict sealed_roads;
    for (const auto& [name, road] : roads) {
        py::list watches, takes, members;
        std::vector<std::pair<std::string, std::string>> taken = road.takes_;
        auto take = [&](const std::optional<std::pair<std::string, std::string>>& t) {
            if (t && std::find(taken.begin(), taken.end(), *t) == taken.end() && *t != std::make_pair(own, name))
                taken.push_back(*t);
        };
        for (const auto& [module, path] : road.paths_) {
            py::object value = module.empty() ? py::object(m) : py::module_::import(module.c_str());
            for (const std::string& segment : segments(path)) value = step(value, segment, watches);
            take(road_of(value, own, roads));
        }
        if (!road.members_.empty()) {
            py::object cls = m.attr(name.c_str());
            if (!PyType_Check(cls.ptr())) throw std::runtime_error("members declared for a road that is no class: " + name);
            std::vector<std::string> names = road.members_;
            // The members the bases' roads read through self, watched along this class's bases.
            for (py::handle base : py::reinterpret_borrow<py::tuple>(cls.attr("__mro__"))) {
                if (base.is(cls)) continue;
                auto base_road = road_of(base, own, roads);
                if (!base_road) continue;
                take(base_road);
                py::object module_key = py::str(base_road->first);
                PyObject* record = base_road->first == own ? sealed_roads.ptr() : nullptr;
                record = record ? PyDict_GetItemString(record, base_road->second.c_str())
                                : sealed(module_key.ptr(), base_road->second.c_str());
                if (!record) continue;  // a base of this module sealed after this class: declared out of order
                for (py::handle member : py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(record, 2)))
                    names.push_back(py::str(member));
            }
            std::sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
            for (const std::string& member : names) {
                watch_along_bases(cls, py::str(member), watches);
                members.append(py::str(member));
            }
        }
        for (const auto& [module, taken_road] : taken) takes.append(py::make_tuple(py::str(module), py::str(taken_road)));
        sealed_roads[py::str(name)] = py::make_tuple(py::tuple(watches), py::tuple(takes), py::tuple(members));
    }
    if (PyDict_SetItemString(registry(), own.c_str(), sealed_roads.ptr()) < 0) throw py::error_already_set();
    pending().erase(found);
}

bool intact(const char* module, const char* road) {
    PyObject* record = sealed(py::str(module).ptr(), road);
    return record && intact_record(record, 0);
}

bool intact(py::handle module, const char* road) {
    PyObject* name = PyModule_GetNameObject(module.ptr());
    if (!name) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(name);
    PyObject* record = sealed(name, road);
    return record && intact_record(record, 0);
}

}  // namespace vexlo::guard
