// Fast roads that stand in for a slow road only while the slow road is untouched.
//
// A fast road (a C++ loop, a direct call) answers what a chain of Python-level
// lookups would answer: module globals, attributes of imported modules, methods
// found along a class's bases.  A caller may rebind any of those, and the chain
// then answers differently; the fast road must step aside.  The module that owns
// a slow road says, beside its code, what that road reads; any module (the
// owner included) asks the owner whether the road is still as it was when the
// owner's init finished:
//
//     // in the owner's source, beside the function or class:
//     guard::declare(m, "numpy_isin").reads({"numpy_flatten_column"});
//     guard::declare(m, "PetitFieldMorph").members({"__init__", "perform_transformation"});
//     // last line of the owner's init:
//     guard::seal(m);
//     // anywhere, at call time:
//     if (guard::intact("vexlo_libs.utils.arraykit", "numpy_whatis")) { ...fast road... }
//
// A road answers "not intact" until its module is sealed, and for a name that
// was never declared: the slow road is always the safe answer.
#pragma once

#include "vexlo/core.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vexlo::guard {

class Road {
public:
    // Module globals the road reads, or attribute paths from them
    // ("pd.to_datetime", "FCplus.is_column_string_in_datetime_format").  A class
    // met along a path is read as attribute lookup reads it: in every class of
    // its bases that could supply the name.  A global or path that names
    // another road of the same module takes that road as well.
    Road& reads(std::initializer_list<const char*> paths);
    // The same, from the globals of another module (by its dotted name): for a
    // road that reaches into that module through its namespace at call time.
    Road& reads(const char* module, std::initializer_list<const char*> paths);
    // Members reached through `self` or `super()` (the road's own methods, the
    // members they call, `__init__` included), for a road named after a class
    // of the module.  They are watched in every class along the bases of that
    // class, together with the members the roads of those bases declare, so a
    // subclass names only what it adds.
    Road& members(std::initializer_list<const char*> names);
    // Another module's road that this one takes (by the module's dotted name).
    Road& takes(const char* module, const char* road);

private:
    friend void seal(py::module_ m);
    std::vector<std::pair<std::string, std::string>> paths_;  // (module, path); no module: the road's own
    std::vector<std::string> members_;
    std::vector<std::pair<std::string, std::string>> takes_;
};

// The declaration of road `road` of module `m` (the same Road when declared twice).
Road& declare(py::module_ m, const std::string& road);
// Records what every declared road of `m` reads now; the last line of the init.
void seal(py::module_ m);

// Whether the owner's road is still as sealed (false when unknown or not yet sealed).
bool intact(const char* module, const char* road);
bool intact(py::handle module, const char* road);

}  // namespace vexlo::guard
