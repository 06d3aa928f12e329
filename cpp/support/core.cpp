// Implementation of the shared support layer (see vexlo/core.hpp).
#include "vexlo/core.hpp"
#include "vexlo/arrays.hpp"
#include "vexlo/declared.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_map>

namespace vexlo {

// ---------------------------------------------------------------- imports

namespace {
// The map holds one owned reference per key, either a module name or "module:attr". It is reached
// through a static pointer that is never deleted, so no destructor runs for it at program exit and
// the references it holds are not released then.
std::unordered_map<std::string, PyObject*>& import_cache() {
    static auto* cache = new std::unordered_map<std::string, PyObject*>();
    return *cache;
}
}  // namespace

// Returns a borrowed handle whose reference the cache owns. A failed import throws before anything
// is stored, so a later call tries the import again.
py::handle import(const char* module) {
    auto& cache = import_cache();
    std::string key(module);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    // release() hands the new reference to the cache, which keeps the module alive for the rest of
    // the process.
    PyObject* mod = py::module_::import(module).release().ptr();
    cache.emplace(std::move(key), mod);
    return mod;
}

// The attribute is a dotted path read from the module. For example, ("sys", "flags") is cached
// under "sys:flags", and "a.b" reads getattr(getattr(mod, "a"), "b"). The object found on the
// first call is reused, so a later rebinding of that attribute is not seen.
py::handle import_attr(const char* module, const char* attr) {
    auto& cache = import_cache();
    std::string key = std::string(module) + ":" + attr;
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    py::object obj = py::reinterpret_borrow<py::object>(import(module));
    std::string_view path(attr);
    while (!path.empty()) {
        auto dot = path.find('.');
        std::string part(path.substr(0, dot));
        obj = obj.attr(part.c_str());
        // Once no dot is left, substr(0, npos) has taken the last part, and clearing the path ends
        // the loop. For "a.b" the parts are "a" and then "b".
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    PyObject* raw = obj.release().ptr();
    cache.emplace(std::move(key), raw);
    return raw;
}

// Looks up a name in the builtins module, cached like any other attribute.
py::handle builtin(const char* name) { return import_attr("builtins", name); }

// ---------------------------------------------------------------- errors

void raise(PyObject* type, const std::string& msg) {
    // The error indicator is set first because error_already_set captures the pending Python
    // error. It then travels as a C++ exception until pybind11 restores it at the call boundary.
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

// Behaves like Python's raise statement: an instance is raised as is, and a class is raised as a
// bare instance.
void raise_object(py::handle exception) {
    if (PyExceptionInstance_Check(exception.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    } else if (PyExceptionClass_Check(exception.ptr())) {
        // `raise Cls` instantiates the class with no argument.
        PyErr_SetNone(exception.ptr());
    } else {
        // raise throws, so this branch never reaches the throw below.
        raise(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw py::error_already_set();
}

// False for BaseException-only errors such as KeyboardInterrupt, SystemExit and GeneratorExit.
bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// An error with no traceback yields None, which makes the result usable as the third argument of
// __exit__.
py::object traceback_of(const py::error_already_set& e) { return e.trace() ? e.trace() : py::none(); }

// Must be called inside a catch handler, since the bare throw rethrows the exception being
// handled. Other C++ exceptions go through pybind11's registered translators, which set the Python
// error that the new error_already_set then captures.
py::error_already_set as_python_error() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        return e;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return py::error_already_set();
    }
}

// Raising the class gives NotImplementedError() with no arguments.
void not_implemented() { raise_object(PyExc_NotImplementedError); }

// ---------------------------------------------------------------- module globals

bool ModuleGlobals::flag(const char* name) const { return truth(module_.attr(name)); }

// sys.flags.optimize is 0 unless Python runs with -O or -OO, so this matches when an assert
// statement would run. The flags object is looked up once and kept in a static.
bool assertions_enabled() {
    static py::handle flags = import_attr("sys", "flags");
    return py::cast<int>(flags.attr("optimize")) == 0;
}

// Behaves like "assert cond, msg": nothing happens when the condition holds or under -O. A null
// message gives an AssertionError with no text.
void check_assert(bool cond, const char* msg) {
    if (cond || !assertions_enabled()) return;
    if (msg == nullptr) raise_object(PyExc_AssertionError);
    raise(PyExc_AssertionError, msg);
}

// ---------------------------------------------------------------- messages

py::object root_logger() { return import_attr("logging", "getLogger")(); }

// ---------------------------------------------------------------- callables

namespace {
// has_default comes from whether default_value holds an object, so a default of None counts as a
// default. Only a default-constructed py::object means "no default".
Param param(const char* name, Param::Kind kind, py::object default_value = py::object(),
            Normaliser normalise = nullptr) {
    Param p;
    p.name = name;
    p.kind = kind;
    p.has_default = static_cast<bool>(default_value);
    p.default_value = std::move(default_value);
    p.normalise = normalise;
    return p;
}
}  // namespace

// A normaliser is stored on the parameter, but in this file only init_storing applies it, when it
// stores the argument on self.
Param arg(const char* name) { return param(name, Param::Positional); }
Param arg(const char* name, py::object d) { return param(name, Param::Positional, std::move(d)); }
Param arg(const char* name, py::object d, Normaliser n) { return param(name, Param::Positional, std::move(d), n); }
Param arg(const char* name, Normaliser n) { return param(name, Param::Positional, py::object(), n); }
Param varargs(const char* name) { return param(name, Param::VarArgs); }
Param kwonly(const char* name) { return param(name, Param::KwOnly); }
Param kwonly(const char* name, py::object d) { return param(name, Param::KwOnly, std::move(d)); }
Param kwonly(const char* name, py::object d, Normaliser n) { return param(name, Param::KwOnly, std::move(d), n); }
Param varkw(const char* name) { return param(name, Param::VarKw); }

// Used as a normaliser so that each instance gets its own fresh list instead of sharing a mutable
// default.
py::object new_list_if_none(py::object value) { return value.is_none() ? py::list() : value; }
// Swaps None for numpy.nan and passes every other value through unchanged.
py::object nan_if_none(py::object value) {
    return value.is_none() ? py::reinterpret_borrow<py::object>(import_attr("numpy", "nan")) : value;
}

// make_function leaves this entry out of the parameter list and uses its annotation as the
// "return" annotation.
Param returns(py::handle type) { return param("return", Param::Return).annotated(type); }

// Returns a changed copy, so a Param built once can be annotated differently in several
// signatures.
Param Param::annotated(py::handle type) const {
    Param p = *this;
    p.annotation = py::reinterpret_borrow<py::object>(type);
    return p;
}

// enforcement_lines reads the enforced field. Setting it makes the generated function check or
// convert this argument before calling the body.
Param Param::enforce(py::handle type) const {
    Param p = annotated(type);
    p.enforced = p.annotation;
    return p;
}

std::string module_name(const py::module_& m) { return py::str(m.attr("__name__")); }

namespace {

// The lines that hold the parameters to their enforced types (Param::enforce),
// ahead of the call to the body: the float conversions first, then the type
// tests.  The common case (an argument of the right type) runs no call at all.
std::string enforcement_lines(const Signature& sig, const std::string& function, py::dict& globals) {
    // Conversions are collected separately from tests so that every float conversion runs before
    // any type test.
    std::string conversions, tests;
    for (const Param& p : sig) {
        if (!p.enforced) continue;
        // The type is stored in the function's globals under "__enforced_<name>", so the generated
        // code can compare types by identity. For parameter x this gives "if __type(x) is not
        // __enforced_x: ...". Only an exact type match skips the helper call; a subclass still
        // reaches it.
        const std::string type = "__enforced_" + p.name;
        globals[py::str(type)] = p.enforced;
        // For float, any value that is not exactly a float is converted through __as_float, which
        // takes an int or an object with __float__ or __index__. For other types, None always
        // passes and any other value goes to __refuse.
        if (p.enforced.is(builtin("float"))) {
            conversions += "    if __type(" + p.name + ") is not " + type + ": " + p.name + " = __as_float(" +
                           p.name + ")\n";
        } else {
            tests += "    if " + p.name + " is not None and __type(" + p.name + ") is not " + type +
                     ": __refuse(" + p.name + ", " + type + ", '" + p.name + "')\n";
        }
    }
    // With nothing enforced, no helpers are added to globals and the body is called directly.
    if (conversions.empty() && tests.empty()) return "";
    globals["__type"] = builtin("type");
    globals["__as_float"] = py::cpp_function([](py::handle value) {
        const double converted = PyFloat_AsDouble(value.ptr());
        // -1.0 is also a valid result, so only the error indicator tells a failed conversion apart
        // from it.
        if (converted == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return converted;
    });
    // The function name is captured by value, so the lambda stays valid after make_function
    // returns. The parameter's name is passed as the last argument.
    globals["__refuse"] = py::cpp_function([function](py::handle value, py::handle type, const std::string& name) {
        check_declared_argument(value, type, function.c_str(), name.c_str());
    });
    return conversions + tests;
}

// pybind11 turns std::bad_alloc into MemoryError("std::bad_alloc"); the
// interpreter's and numpy's own MemoryErrors carry no text, and neither do
// ours.  Translators are kept per extension module: each module registers
// this one with the first function it makes (every C++ body it binds is
// reached through make_function).
void register_bare_memory_error() {
    // The flag lets every later make_function call skip registration.
    static bool registered = false;
    if (registered) return;
    registered = true;
    py::register_local_exception_translator([](std::exception_ptr p) {
        // Any exception other than bad_alloc escapes the catch, so pybind11 passes it on to the
        // next translator.
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const std::bad_alloc&) {
            PyErr_SetNone(PyExc_MemoryError);
        }
    });
}

}  // namespace

// Generates and execs real Python source so the function has a genuine signature. The body
// forwards to impl in signature order, with *args passed as a tuple and **kw as a dict. For
// example, a, b=1, *args, k, **kw gives params "a, b, *args, k, **kw", call "a, b, args, k, kw",
// and __defaults__ (1,).
py::object make_function(const std::string& module, const std::string& qualname,
                         const Signature& sig, py::object impl, const char* doc) {
    register_bare_memory_error();
    // The function's own name is the last component of the qualname, so "Model.fit" gives "fit".
    const auto dot = qualname.rfind('.');
    const std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);

    // def name(a, b, *args, k, **kw):
    //     <the enforced types' lines, if any>
    //     return __impl(a, b, args, k, kw)
    std::string params, call;
    bool star_seen = false;
    py::list defaults;
    py::dict kwdefaults, annotations;
    py::object return_annotation;
    for (const Param& p : sig) {
        if (p.kind == Param::Return) {
            return_annotation = p.annotation;
            continue;
        }
        // Return entries have already been skipped above, so no stray separator is added for them.
        if (!params.empty()) { params += ", "; call += ", "; }
        switch (p.kind) {
            case Param::Positional:
                // Defaults are not written into the source; they are set afterwards through
                // __defaults__, which applies to the trailing positional parameters. That is why a
                // non-default parameter after a defaulted one must be refused here. In (a=1, b),
                // the default 1 would otherwise attach to b.
                if (star_seen || (!p.has_default && !defaults.empty()))
                    raise(PyExc_SystemError, qualname + ": parameter '" + p.name + "' out of order");
                params += p.name;
                if (p.has_default) defaults.append(p.default_value);
                break;
            case Param::VarArgs:
                params += "*" + p.name;
                star_seen = true;
                break;
            case Param::KwOnly:
                // A keyword-only parameter with no *args before it needs a bare "*" to mark where
                // keyword-only parameters begin.
                if (!star_seen) { params += "*, "; star_seen = true; }
                params += p.name;
                if (p.has_default) kwdefaults[py::str(p.name)] = p.default_value;
                break;
            case Param::VarKw:
                params += "**" + p.name;
                break;
            case Param::Return:
                break;
        }
        // Every name, including *args and **kw, is passed positionally, so impl receives the
        // parameters in the order the signature lists them.
        call += p.name;
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
    }
    if (return_annotation) annotations["return"] = return_annotation;

    py::dict globals;
    // enforcement_lines is evaluated while the source is built, so the helpers it adds to globals
    // are in place before exec runs.
    const std::string source = "def " + name + "(" + params + "):\n" + enforcement_lines(sig, name, globals) +
                               "    return __impl(" + call + ")\n";
    globals["__name__"] = py::str(module);
    globals["__impl"] = impl;
    // With builtins bound explicitly, the generated code can call names such as type no matter
    // what the caller's globals hold.
    globals["__builtins__"] = import("builtins");
    // Tracebacks and warnings name the module rather than "<string>".
    py::object code = builtin("compile")(py::str(source), py::str("<" + module + ">"), "exec");
    builtin("exec")(code, globals);
    // Running the code defined the function in globals under its short name.
    py::object f = globals[py::str(name)];
    // Defaults, keyword defaults and annotations are set only when there are some, so otherwise
    // they keep exec's values.
    if (!defaults.empty()) f.attr("__defaults__") = py::tuple(defaults);
    if (!kwdefaults.empty()) f.attr("__kwdefaults__") = kwdefaults;
    if (!annotations.empty()) f.attr("__annotations__") = annotations;
    f.attr("__qualname__") = py::str(qualname);
    // co_qualname exists only from Python 3.11 on. Replacing the code object makes tracebacks show
    // the qualified name, not just the short name.
    if (py::hasattr(f.attr("__code__"), "co_qualname"))  // Python 3.11+
        f.attr("__code__") = f.attr("__code__").attr("replace")(py::arg("co_qualname") = py::str(qualname));
    f.attr("__module__") = py::str(module);
    // A missing doc is set to None explicitly.
    f.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    return f;
}

// ---------------------------------------------------------------- classes

ClassBuilder::ClassBuilder(py::module_ m, std::string name, std::vector<py::object> bases,
                           const char* doc)
    : module_(std::move(m)), name_(std::move(name)), qualname_(name_), modname_(module_name(module_)) {
    // The namespace gets __module__ and __qualname__ so the class looks as if a class statement in
    // that module had made it.
    py::list b;
    for (auto& base : bases) b.append(base);
    bases_ = py::tuple(b);
    ns_["__module__"] = py::str(modname_);
    ns_["__qualname__"] = py::str(qualname_);
    if (doc) ns_["__doc__"] = py::str(doc);
}

// Methods get the qualname "Class.name", the same prefix add_function uses.
py::object ClassBuilder::fn(const char* name, const Signature& sig, py::object impl, const char* doc) {
    return make_function(modname_, qualname_ + "." + name, sig, std::move(impl), doc);
}

// Adding a name a second time replaces the earlier member.
ClassBuilder& ClassBuilder::add(const char* name, py::object member) {
    ns_[py::str(name)] = std::move(member);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) { return add(name, std::move(value)); }

// The function is changed in place, so its qualname now names this class.
ClassBuilder& ClassBuilder::add_function(const char* name, py::object function) {
    function.attr("__qualname__") = py::str(qualname_ + "." + name);
    return add(name, std::move(function));
}

ClassBuilder& ClassBuilder::annotate(const char* name, py::dict annotations) {
    // A static/class method wrapper keeps its own copy of the annotations.
    py::object member = ns_[py::str(name)];
    // A staticmethod or classmethod exposes its function as __func__, which keeps annotations of
    // its own, so both objects are updated.
    if (py::hasattr(member, "__func__")) member.attr("__func__").attr("__annotations__") = annotations;
    member.attr("__annotations__") = annotations;
    return *this;
}

// Assumes sig[0] is self. Each later parameter is stored on self under its own name.
ClassBuilder& ClassBuilder::init_storing(const Signature& sig, const char* doc, py::object extra) {
    StoringOrder order;
    for (size_t i = 1; i < sig.size(); ++i)
        if (sig[i].kind != Param::Return) order.attributes.emplace_back(sig[i].name.c_str());
    return init_storing(sig, order, doc, std::move(extra));
}

ClassBuilder& ClassBuilder::init_storing(const Signature& sig, const StoringOrder& order, const char* doc,
                                         py::object extra) {
    // Where each attribute comes from: the argument's position after self, and
    // what the value goes through first.
    struct Step {
        std::string attribute;
        size_t argument;
        Normaliser normalise;
    };
    // Returns the argument's index counted after self: for (self, a, b), "b" gives 1. raise
    // throws, so the lambda never runs past its loop.
    auto argument_of = [&](const std::string& name) {
        for (size_t i = 1; i < sig.size(); ++i)
            if (sig[i].kind != Param::Return && sig[i].name == name) return i - 1;
        raise(PyExc_SystemError, qualname_ + ".__init__: no argument '" + name + "' to store");
    };
    std::vector<Step> steps;
    // Indexed by position in sig, so self sits at slot 0 and the argument at index a is counted in
    // slot a + 1.
    std::vector<int> kept(sig.size(), 0);
    for (const Stored& s : order.attributes) {
        const size_t a = argument_of(s.argument);
        // A derived attribute uses its own derive function instead of the parameter's normaliser.
        // It does not count as the argument being kept.
        if (s.derive) {
            steps.push_back({s.attribute, a, s.derive});
        } else {
            ++kept[a + 1];
            steps.push_back({s.attribute, a, sig[a + 1].normalise});
        }
    }
    // Every argument is kept once under its own name, as get_params reads them back.
    for (size_t i = 1; i < sig.size(); ++i)
        if (sig[i].kind != Param::Return && kept[i] != 1)
            raise(PyExc_SystemError, qualname_ + ".__init__: argument '" + sig[i].name + "' stored " +
                                         std::to_string(kept[i]) + " times");
    // a[0] is self, and the argument at index i is a[i + 1]. Attributes are set in the order
    // given, and extra, if not None, is called last with self.
    auto impl = [steps, extra](py::args a) {
        py::handle self = a[0];
        for (const Step& step : steps) {
            py::object value = a[step.argument + 1];
            if (step.normalise) value = step.normalise(std::move(value));
            py::setattr(self, step.attribute.c_str(), value);
        }
        if (!extra.is_none()) extra(self);
    };
    // impl returns void, so the generated __init__ returns None, as __init__ must.
    return add("__init__", fn("__init__", sig, py::object(py::cpp_function(impl)), doc));
}

// An explicit metaclass is used as given; otherwise one is chosen from the bases.
py::object ClassBuilder::build(py::object metaclass) {
    if (!metaclass) {
        // The metaclass a class statement would pick: the most derived
        // metaclass among the bases (type when there are none).
        metaclass = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
        for (auto base : bases_) {
            py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
            // A base's metaclass replaces the current choice only when it subclasses it. With
            // bases whose metaclasses are type and ABCMeta, ABCMeta is chosen.
            if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(meta.ptr()),
                                 reinterpret_cast<PyTypeObject*>(metaclass.ptr())))
                metaclass = meta;
        }
    }
    // With no bases an empty tuple is passed, and type then uses object as the base.
    py::object bases = bases_.empty() ? py::tuple() : py::object(bases_);
    py::object cls = metaclass(py::str(name_), bases, ns_);
    // The class is bound in the module under its plain name.
    module_.attr(name_.c_str()) = cls;
    *class_.cell_ = cls.inc_ref();  // held for the life of the interpreter, as the module holds it
    return cls;
}

// The two-argument form, since C++ code has no enclosing class cell for the zero-argument form.
py::object super(py::handle cls, py::handle self) { return builtin("super")(cls, self); }

// Behaves like a with statement. If work throws anything, __exit__ receives the error's type,
// value and traceback; a truthy answer suppresses the error and makes the result None. Otherwise
// the error is rethrown. On normal completion __exit__ gets three Nones.
py::object within(py::handle context, const std::function<py::object(py::handle entered)>& work) {
    py::object entered = context.attr("__enter__")();
    py::object result;
    try {
        result = work(entered);
    } catch (...) {
        py::error_already_set e = as_python_error();
        if (!truth(context.attr("__exit__")(e.type(), e.value(), traceback_of(e)))) throw e;
        return py::none();
    }
    context.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

// ---------------------------------------------------------------- values

std::string str(py::handle obj) {
    // Returns the UTF-8 bytes of str(obj). Lone surrogates cannot be encoded as UTF-8; with
    // surrogateescape, those in U+DC80..U+DCFF turn back into the bytes they stand for, and any
    // other makes encode raise.
    py::str s(obj);
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!data) {
        PyErr_Clear();
        py::bytes b = s.attr("encode")("utf-8", "surrogateescape");
        return std::string(b);
    }
    return std::string(data, static_cast<size_t>(n));
}

std::string repr(py::handle obj) { return str(py::repr(obj)); }

// The identity test runs first, as in Python's containment checks, so a NaN object equals itself.
bool equal(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) return true;
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The same as "obj in container"; a failing __contains__ or iteration error propagates.
bool contains(py::handle container, py::handle obj) {
    int r = PySequence_Contains(container.ptr(), obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Only AttributeError means "absent", as with Python's hasattr. Any other error raised by a
// property propagates.
bool has_attr(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// op is one of Py_LT, Py_EQ and the others, and the result is returned as is, so comparing numpy
// arrays gives an array.
py::object compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Behaves like "a, b = value" with n names. Reading stops at the first surplus item, so for n = 2
// and [1, 2, 3] the third item raises ValueError and the rest are never read.
std::vector<py::object> unpack(py::handle value, size_t n) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only the TypeError from a non-iterable is replaced with the interpreter's unpacking
        // message; other errors pass through.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError,
              "cannot unpack non-iterable " + str(py::type::handle_of(value).attr("__name__")) + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        py::object held = py::reinterpret_steal<py::object>(item);
        if (items.size() == n)
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(std::move(held));
    }
    // PyIter_Next returns null both at the end and on an error, so the error indicator tells them
    // apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    if (items.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(items.size()) + ")");
    return items;
}

bool is_null(PyObject* cell) {
    if (cell == Py_None) return true;
    // bool subclasses int, so PyLong_CheckExact misses True and False and PyBool_Check catches
    // them.
    if (PyFloat_CheckExact(cell)) return std::isnan(PyFloat_AS_DOUBLE(cell));
    if (PyUnicode_CheckExact(cell) || PyLong_CheckExact(cell) || PyBool_Check(cell) || PyBytes_CheckExact(cell))
        return false;
    if (PyFloat_Check(cell)) return std::isnan(PyFloat_AS_DOUBLE(cell));  // np.float64 and subclasses
    // numpy scalars, NaT, pd.NA, Decimal: ask pandas itself.
    static py::handle isnull = import_attr("pandas", "isnull");
    PyObject* r = PyObject_CallOneArg(isnull.ptr(), cell);
    if (!r) throw py::error_already_set();
    // pd.isnull of a container is an array: such a cell is not a null scalar.
    int answer = (r == Py_True) ? 1 : 0;
    if (r != Py_True && r != Py_False) {
        static py::handle np_bool = import_attr("numpy", "bool_");
        // The answer's own isinstance test may fail (a hostile __class__):
        // -1 carries that error to the caller.
        answer = PyObject_IsInstance(r, np_bool.ptr());
        if (answer == 1) answer = PyObject_IsTrue(r);
    }
    Py_DECREF(r);
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

// A fast path handles trimmed ASCII made only of digits, '.', 'e', 'E' and signs; anything else
// goes to float(). Returns nullopt where float() would raise ValueError. For example, " -1.5e3 "
// is trimmed, the sign is taken off, "1.5e3" parses to 1500, and -1500 is returned.
std::optional<double> parse_float(PyObject* text) {
    Py_ssize_t n = 0;
    const char* s = nullptr;
    if (PyUnicode_Check(text) && PyUnicode_IS_ASCII(text)) {
        s = PyUnicode_AsUTF8AndSize(text, &n);
    }
    if (s) {
        const char* b = s;
        const char* e = s + n;
        while (b < e && is_space(*b)) ++b;
        while (e > b && is_space(e[-1])) --e;
        bool ascii_numeric = b < e;
        for (const char* p = b; p < e && ascii_numeric; ++p) {
            const char c = *p;
            ascii_numeric = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        }
        if (ascii_numeric) {
            const char* start = b;
            bool neg = false;
            // The sign is handled here because from_chars rejects a leading '+'. "-0" still gives
            // -0.0.
            if (*start == '+' || *start == '-') { neg = *start == '-'; ++start; }
            double v = 0.0;
            auto res = std::from_chars(start, e, v, std::chars_format::general);
            // from_chars takes no second sign; Python refuses "+-1" as well.
            if (start < e && *start != '+' && *start != '-' && res.ec == std::errc() && res.ptr == e) {
                // Python needs a digit in the mantissa: "." / "e5" are refused, from_chars agrees.
                return neg ? -v : v;
            }
            // "1e400" overflows from_chars; the interpreter then gives inf.
            if (res.ec == std::errc::result_out_of_range) {
                // fall through to the interpreter (overflow gives inf, underflow 0)
            } else {
                return std::nullopt;
            }
        }
    }
    // The interpreter: underscores, non-ASCII digits, "infinity", "nan", bytes, ...
    PyObject* f = PyFloat_FromString(text);
    if (!f) {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw py::error_already_set();
    }
    double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

// Base 10 through the interpreter, so surrounding whitespace and underscores between digits are
// accepted. A ValueError yields an empty py::object, not None.
py::object parse_int(PyObject* text) {
    PyObject* r = PyLong_FromUnicodeObject(text, 10);
    if (!r) {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return py::object();
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// std::round moves halves away from zero, so exact halves are redone as twice the rounded half.
// 2.5 gives 2 * round(1.25) = 2, 3.5 gives 4, and -2.5 gives -2.
double round_half_even(double x) {
    double r = std::round(x);
    if (std::fabs(x - std::trunc(x)) == 0.5) r = 2.0 * std::round(x / 2.0);
    return r;
}

// squeeze turns a one-element Series or DataFrame into its scalar. A boolean scalar gives its
// truth, and any other scalar raises ValueError.
bool pandas_bool(py::handle obj) {
    py::object v = obj.attr("squeeze")();
    static py::handle np_bool = import_attr("numpy", "bool_");
    if (PyBool_Check(v.ptr()) || py::isinstance(v, np_bool)) return truth(v);
    static py::handle is_scalar = import_attr("pandas.api.types", "is_scalar");
    if (truth(is_scalar(v))) {
        raise(PyExc_ValueError, "bool cannot act on a non-boolean single element " +
                                    str(py::type::handle_of(obj).attr("__name__")));
    }
    // For a longer Series or DataFrame, truth raises pandas' ambiguity ValueError, so the return
    // below is reached only when truth does not raise.
    truth(obj);  // the ambiguity error of a longer series/frame
    return true;
}

namespace {

// Lists being converted -> their copies, so that a list holding itself gives a
// copy holding itself (and reads "[...]" there, as the original would).
using ListCopies = std::unordered_map<PyObject*, PyObject*>;

py::object python_value_in(py::handle value, ListCopies& copies);

// Nesting deeper than the interpreter's recursion limit raises RecursionError,
// as str() of such a list does, instead of exhausting the C stack.
py::object python_items(py::handle value, ListCopies& copies) {
    // The guard is paired by Leave's destructor on every exit, including exceptions.
    if (Py_EnterRecursiveCall(" while converting a value to text")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    // Only lists are recorded; tuples are rebuilt without an entry in the map.
    const bool is_list = PyList_Check(value.ptr());
    if (is_list) {
        auto seen = copies.find(value.ptr());
        // The copy found here is the one still being filled, so a list that contains itself yields
        // a copy that contains itself.
        if (seen != copies.end()) return py::reinterpret_borrow<py::object>(seen->second);
    }
    py::list out;
    struct Forget {
        ListCopies& copies;
        PyObject* key;
        ~Forget() {
            if (key) copies.erase(key);
        }
    } forget{copies, is_list ? value.ptr() : nullptr};
    if (is_list) copies.emplace(value.ptr(), out.ptr());
    for (auto item : value) out.append(python_value_in(item, copies));
    // A tuple subclass such as a namedtuple comes back as a plain tuple of converted items.
    if (!is_list) return py::tuple(out);
    return out;
}

// A value that is neither a list, a tuple nor a numpy scalar is returned as the same object.
py::object python_value_in(py::handle value, ListCopies& copies) {
    static py::handle np_generic = import_attr("numpy", "generic");
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return python_items(value, copies);
    if (!py::isinstance(value, np_generic)) return py::reinterpret_borrow<py::object>(value);
    // Narrow floats read as numpy prints them (float32 0.1 -> 0.1, not
    // 0.10000000149011612), the way they read inside lists before numpy 2.
    static py::handle np_floating = import_attr("numpy", "floating");
    static py::handle np_float64 = import_attr("numpy", "float64");
    // Going through str gives float(str(np.float32(0.1))) = 0.1, not the float64 widening of that
    // value.
    if (py::isinstance(value, np_floating) && !py::isinstance(value, np_float64))
        return builtin("float")(py::str(value));
    // item() gives the matching Python int, float, bool or other scalar.
    return value.attr("item")();
}

}  // namespace

// Each call starts with an empty map, so no state carries over between conversions.
py::object python_value(py::handle value) {
    ListCopies copies;
    return python_value_in(value, copies);
}

// ---------------------------------------------------------------- arrays

py::array as_array(py::handle obj) {
    static py::handle asarray = import_attr("numpy", "asarray");
    // release() hands numpy's reference to the array without an extra increment.
    return py::reinterpret_steal<py::array>(asarray(obj).release());
}

// The one-letter kind code, such as 'f', 'i' or 'O'.
char dtype_kind(const py::array& a) { return a.dtype().kind(); }

bool is_ndarray(py::handle obj) {
    static PyTypeObject* ndarray = reinterpret_cast<PyTypeObject*>(import_attr("numpy", "ndarray").ptr());
    // Compares the exact type, so ndarray subclasses give false.
    return Py_TYPE(obj.ptr()) == ndarray;
}

// Requires an exact ndarray with the given number of dimensions, aligned data and native byte
// order; contiguity is not required.
bool is_plain(py::handle obj, int ndim) {
    if (!is_ndarray(obj)) return false;
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != ndim) return false;
    if (!(a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) return false;
    return truth(a.dtype().attr("isnative"));
}

bool is_plain_1d(py::handle obj) { return is_plain(obj, 1); }

// The slice ':' that selects every row.
py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// Gives the key (:, c), so X[column_key(c)] reads X[:, c].
py::tuple column_key(py::handle c) { return py::make_tuple(all_rows(), c); }

py::object column_of(py::handle X, py::handle c) { return X[column_key(c)]; }

// Goes through iloc, so c is a position, not a column label.
py::object iloc_column(py::handle frame, py::handle c) { return frame.attr("iloc")[column_key(c)]; }

// Concatenates the prefix and str(uuid4()) from the given module; uuid's own uuid4 gives the
// 36-character hyphenated form.
py::str prefixed_uuid(const std::string& prefix, py::handle uuid_module) {
    return py::str(py::str(prefix) + py::str(uuid_module.attr("uuid4")()));
}

}  // namespace vexlo
