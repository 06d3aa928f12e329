// Shared support for every extension module of vexlo_libs.
//
// Each module's init mirrors a Python module body: imports, constants, then
// functions and classes in source order.  Functions and methods are real Python
// functions (generated trampolines with the exact signature, defaults, name,
// qualname and module) whose bodies call a C++ implementation; classes are made
// by calling their metaclass on a namespace, as a `class` statement does.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

// An error raised while a module body runs reaches the importer unchanged, as
// it would from a Python module body (pybind11 alone wraps it in
// ImportError("initialization failed")).  PYBIND11_MODULE expands this in
// each module's own source, after this header.
#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#define PYBIND11_CATCH_INIT_EXCEPTIONS                                    \
    catch (pybind11::error_already_set & e) {                             \
        e.restore();                                                      \
    }                                                                     \
    catch (const std::exception& e) {                                     \
        ::pybind11::set_error(PyExc_ImportError, e.what());               \
    }

namespace vexlo {

// ---------------------------------------------------------------- imports

// Imported once per process and kept for the life of the interpreter (the
// reference is deliberately leaked: module objects outlive static destructors).
py::handle import(const char* module);
// `module.attr` (dotted attribute paths allowed, e.g. "core.dtypes.common"), cached.
py::handle import_attr(const char* module, const char* attr);
// The `builtins` module and a cached builtin by name ("print", "len", ...).
py::handle builtin(const char* name);

// ---------------------------------------------------------------- errors

// Set a Python exception of `type` with `msg` and unwind to the interpreter.
[[noreturn]] void raise(PyObject* type, const std::string& msg);
// `raise exception` for an exception instance, or for an exception class (a
// bare instance of it, as `raise ValueError` gives); anything else is the
// interpreter's TypeError.
[[noreturn]] void raise_object(py::handle exception);
// True when the caught error belongs to the interpreter's `Exception` family
// (so KeyboardInterrupt / SystemExit are never swallowed).
bool is_ordinary(const py::error_already_set& e);
// A bare `raise NotImplementedError` (no message), as an abstract body raises.
[[noreturn]] void not_implemented();
// `assert cond, msg` with the interpreter's semantics: skipped under `python -O`.
// An empty message gives a bare AssertionError.
void check_assert(bool cond, const char* msg = nullptr);
bool assertions_enabled();

// ---------------------------------------------------------------- module globals

// The globals of one extension module, read at the moment they are needed, so a
// caller who rebinds `module.name` (a flag, `check_array`, a helper) is heard at
// once, as a Python module body's functions hear it.  Each module keeps one:
//     vexlo::ModuleGlobals global;       // in the module's source (or its header, extern)
//     global.bind(m);                    // first thing in its init
//     global("np").attr("nan");          // anywhere after
class ModuleGlobals {
public:
    void bind(py::module_ m) { module_ = m; }
    // The module global `name`, looked up now (AttributeError when unbound).
    py::object operator()(const char* name) const { return module_.attr(name); }
    // `bool(<module>.name)`, e.g. for debug flags.
    bool flag(const char* name) const;
    py::handle module() const { return module_; }

private:
    py::handle module_;  // modules live as long as the interpreter
};

// ---------------------------------------------------------------- messages

// builtins.print(*args) on the current sys.stdout.  Call it qualified
// (vexlo::print) so that it is not confused with pybind11::print.
template <class... A>
void print(A&&... args) {
    builtin("print")(std::forward<A>(args)...);
}
// The root logger, as `logging.getLogger()` returns it.
py::object root_logger();

// ---------------------------------------------------------------- callables

// What a storing constructor does to an argument before it keeps it.
using Normaliser = py::object (*)(py::object);
// None becomes a new empty list (one per instance); anything else is kept.
py::object new_list_if_none(py::object value);
// None becomes NaN; anything else is kept.
py::object nan_if_none(py::object value);

// One parameter of a generated Python signature, with everything declared about
// it: name, kind, default, the normaliser of a storing constructor, its
// annotation and the type enforced at the call.
struct Param {
    enum Kind { Positional, VarArgs, KwOnly, VarKw, Return };
    std::string name;
    Kind kind = Positional;
    bool has_default = false;
    py::object default_value;
    Normaliser normalise = nullptr;  // used by ClassBuilder::init_storing
    py::object annotation;           // its entry in __annotations__, when set
    py::object enforced;             // its type checked at every call, when set

    // The same parameter, annotated (documentation only: nothing checks it).
    Param annotated(py::handle type) const;
    // The same parameter, annotated with `type` and held to it at every call, as
    // a typed argument is: `float` is the interpreter's float conversion (the
    // body receives a float; "must be real number, not str"); any other type
    // admits exactly that type or None ("<function>() argument '<name>' must be
    // <type>, not <given>", a subclass refused).  The conversions come first,
    // then the type tests, each in signature order, all before the body runs.
    Param enforce(py::handle type) const;
};
using Signature = std::vector<Param>;

// Required positional-or-keyword parameter.
Param arg(const char* name);
// Parameter with a default (the very object given: identity is kept).
Param arg(const char* name, py::object default_value);
// Parameter with a default whose value a storing constructor passes through
// `normalise` first, e.g. arg("columns", py::none(), new_list_if_none).
Param arg(const char* name, py::object default_value, Normaliser normalise);
// Required parameter whose value a storing constructor normalises first.
Param arg(const char* name, Normaliser normalise);
Param varargs(const char* name);                         // *name
Param kwonly(const char* name);                          // keyword-only, required
Param kwonly(const char* name, py::object default_value);
Param kwonly(const char* name, py::object default_value, Normaliser normalise);
Param varkw(const char* name);                           // **name
// The return annotation, written last in a Signature (no parameter), e.g.
//   {arg("full_list").enforce(list), arg("exclude_list").enforce(list), returns(list)}
Param returns(py::handle type);

// A Python function `qualname.rsplit('.')[-1]` with signature `sig` whose body
// passes every parameter positionally to `impl` (varargs as a tuple, varkw as
// a dict) and returns its result; `__annotations__` holds the parameters'
// annotations, then the return annotation.
py::object make_function(const std::string& module, const std::string& qualname,
                         const Signature& sig, py::object impl, const char* doc = nullptr);

template <class F>
py::object make_function(const std::string& module, const std::string& qualname,
                         const Signature& sig, F&& impl, const char* doc = nullptr) {
    return make_function(module, qualname, sig, py::object(py::cpp_function(std::forward<F>(impl))),
                         doc);
}

// Define a module-level function `name` with signature `sig`.
template <class F>
py::object def(py::module_& m, const char* name, const Signature& sig, F&& impl,
               const char* doc = nullptr) {
    py::object f = make_function(py::str(m.attr("__name__")), name, sig, std::forward<F>(impl), doc);
    m.attr(name) = f;
    return f;
}

// Module name of a module object, as a std::string.
std::string module_name(const py::module_& m);

// ---------------------------------------------------------------- classes

// A class being built, as its own methods see it once it exists (for
// `super(Cls, self)` in a body): filled by ClassBuilder::build().
class ClassRef {
public:
    ClassRef() : cell_(std::make_shared<py::handle>()) {}
    py::handle get() const { return *cell_; }
    operator py::handle() const { return *cell_; }

private:
    friend class ClassBuilder;
    std::shared_ptr<py::handle> cell_;
};

// One attribute a storing constructor sets, in its turn: an argument kept under
// its own name (through its Param's normaliser), or an attribute derived from
// one argument, e.g. Stored("transform_type", "fun", &transform_type_of).
struct Stored {
    Stored(const char* argument) : attribute(argument), argument(argument) {}
    Stored(const char* attribute, const char* argument, Normaliser derive)
        : attribute(attribute), argument(argument), derive(derive) {}
    std::string attribute, argument;
    Normaliser derive = nullptr;
};
// The order in which a storing constructor sets its attributes, when it is not
// the signature's (an instance's __dict__ shows it): every argument once, and
// the derived attributes where they belong.
struct StoringOrder {
    std::vector<Stored> attributes;
};
inline StoringOrder in_order(std::vector<Stored> attributes) { return {std::move(attributes)}; }

// Builds a class the way a `class` statement does:
//   ClassBuilder c(m, "Name", {base1, base2}, "doc");
//   c.init_storing({arg("self"), arg("columns", py::none(), new_list_if_none),
//                   arg("fill", py::none(), nan_if_none), arg("flag", py::bool_(true))});
//   c.method("fit", {arg("self"), arg("X"), arg("y", py::none())}, impl);
//   py::object cls = c.build();          // also sets m.Name
// A constructor that only stores its arguments is `init_storing`, each
// parameter named once (with its normaliser, and an `extra` step for what
// follows the storing), in the signature's order or in the one given by
// `in_order({...})`; `init` with a hand-written body is for constructors that
// do more.  c.name() is the class's name for messages, c.self_class() the
// class itself once built (for super()).  Members keep insertion order in the
// namespace (source order).
class ClassBuilder {
public:
    ClassBuilder(py::module_ m, std::string name, std::vector<py::object> bases = {},
                 const char* doc = nullptr);

    // __init__ from a C++ body.
    template <class F>
    ClassBuilder& init(const Signature& sig, F&& impl, const char* doc = nullptr) {
        return method("__init__", sig, std::forward<F>(impl), doc);
    }
    // __init__ that stores every parameter (but self) under its own name, as the
    // scikit-learn estimator convention asks, each through its Param's
    // normaliser when it has one; `extra` then runs on (self).
    ClassBuilder& init_storing(const Signature& sig, const char* doc = nullptr,
                               py::object extra = py::none());
    template <class F>
        requires(!std::is_base_of_v<py::handle, std::decay_t<F>>)
    ClassBuilder& init_storing(const Signature& sig, const char* doc, F&& extra) {
        return init_storing(sig, doc, py::object(py::cpp_function(std::forward<F>(extra))));
    }
    // The same, setting the attributes in `order` (see StoringOrder).
    ClassBuilder& init_storing(const Signature& sig, const StoringOrder& order, const char* doc = nullptr,
                               py::object extra = py::none());
    template <class F>
        requires(!std::is_base_of_v<py::handle, std::decay_t<F>>)
    ClassBuilder& init_storing(const Signature& sig, const StoringOrder& order, const char* doc, F&& extra) {
        return init_storing(sig, order, doc, py::object(py::cpp_function(std::forward<F>(extra))));
    }

    template <class F>
    ClassBuilder& method(const char* name, const Signature& sig, F&& impl, const char* doc = nullptr) {
        return add(name, fn(name, sig, py::object(py::cpp_function(std::forward<F>(impl))), doc));
    }
    // Abstract method: the function carries __isabstractmethod__ (abc picks it up).
    template <class F>
    ClassBuilder& abstract_method(const char* name, const Signature& sig, F&& impl,
                                  const char* doc = nullptr) {
        py::object f = fn(name, sig, py::object(py::cpp_function(std::forward<F>(impl))), doc);
        f.attr("__isabstractmethod__") = true;
        return add(name, f);
    }
    template <class F>
    ClassBuilder& staticmethod(const char* name, const Signature& sig, F&& impl,
                               const char* doc = nullptr) {
        py::object f = fn(name, sig, py::object(py::cpp_function(std::forward<F>(impl))), doc);
        return add(name, builtin("staticmethod")(f));  // copies name, qualname, doc
    }
    template <class F>
    ClassBuilder& classmethod(const char* name, const Signature& sig, F&& impl,
                              const char* doc = nullptr) {
        py::object f = fn(name, sig, py::object(py::cpp_function(std::forward<F>(impl))), doc);
        return add(name, builtin("classmethod")(f));
    }
    // Read-only (or read-write, when a setter is given) property.
    template <class G>
    ClassBuilder& property(const char* name, G&& getter, const char* doc = nullptr) {
        py::object g = fn(name, {arg("self")}, py::object(py::cpp_function(std::forward<G>(getter))), doc);
        return add(name, builtin("property")(g));
    }
    // Any other class attribute (constants, annotations, ...).
    ClassBuilder& attr(const char* name, py::object value);
    // Add an already-made Python function as a method (sets its qualname).
    ClassBuilder& add_function(const char* name, py::object function);
    // Set `__annotations__` of a member added before (static and class methods
    // included), e.g. annotate("is_column_positive", {{"return", builtin("bool")}}).
    ClassBuilder& annotate(const char* name, py::dict annotations);

    // Call `metaclass(name, bases, namespace)`; default: the metaclass the bases
    // imply (`type` when no base has a metaclass of its own).  Binds the class on the module.
    py::object build(py::object metaclass = py::object());

    const std::string& qualname() const { return qualname_; }
    const std::string& name() const { return name_; }
    // The class, for bodies that need it at call time (super(), isinstance);
    // empty until build() has run.
    const ClassRef& self_class() const { return class_; }

private:
    py::object fn(const char* name, const Signature& sig, py::object impl, const char* doc);
    ClassBuilder& add(const char* name, py::object member);

    py::module_ module_;
    std::string name_, qualname_, modname_;
    py::tuple bases_;
    py::dict ns_;
    ClassRef class_;
};

// `super(cls, self)`, for C++ method bodies that call up the chain.
py::object super(py::handle cls, py::handle self);

// `with context as entered: return work(entered)`: the context is left
// whatever happens, told of the exception that leaves `work` (which goes on
// unchanged, unless the context's __exit__ swallows it: then None).
py::object within(py::handle context, const std::function<py::object(py::handle entered)>& work);

// The traceback of a caught Python exception, as `exc.__traceback__` gives it:
// None for one raised by C++ code, which has not passed through a Python frame.
py::object traceback_of(const py::error_already_set& e);

// ---------------------------------------------------------------- values

// str(obj) as UTF-8 (surrogates escaped the interpreter's way on failure).
std::string str(py::handle obj);
// repr(obj) as UTF-8.
std::string repr(py::handle obj);
// Python `a == b` as a truth value (identity first, as containers do).
bool equal(py::handle a, py::handle b);
// The truth value of obj (`bool(obj)`), raising what the interpreter raises.
bool truth(py::handle obj);
// `obj in container` with the interpreter's protocol.
bool contains(py::handle container, py::handle obj);
// hasattr(obj, name): only an AttributeError means "absent"; other errors
// propagate (pybind11's py::hasattr swallows them all).
bool has_attr(py::handle obj, const char* name);
// Python's rich comparison returning the object result (`a < b` etc.).
py::object compare(py::handle a, py::handle b, int op);
// `a, b, ... = value` for n targets: the n items, with the interpreter's
// errors for a value that is no iterable or yields another number of items
// (an iterator is read no further than one item past n).
std::vector<py::object> unpack(py::handle value, size_t n);

// pandas' null test for one cell (`pd.isnull(scalar)`): None, NaN of any float
// type, NaT, pd.NA, Decimal('NaN').  Exact str/int/bool cells take a fast path.
bool is_null(PyObject* cell);

// Python's float(text) for a str object: fast ASCII path, the interpreter for
// anything unusual.  Returns nullopt where float() raises ValueError.
std::optional<double> parse_float(PyObject* text);
// Python's int(text) for a str object, as an int object, or a null object when
// int() raises ValueError.
py::object parse_int(PyObject* text);

// Round half to even, as the interpreter's round(x).
double round_half_even(double x);

// `pandas.Series.bool()` of old pandas releases (removed in current ones):
// the single boolean element of a one-element series/frame, else ValueError.
bool pandas_bool(py::handle obj);

// Numbers from numpy scalars become the interpreter's own numbers (so texts
// read `5`, not `np.int64(5)`); lists and tuples are converted element by element.
py::object python_value(py::handle value);
// The former name of python_value, until every caller uses the new one.

// `prefix + str(uuid.uuid4())`, through the `uuid` module the caller's module
// binds (a module global, so rebinding it is seen).
py::str prefixed_uuid(const std::string& prefix, py::handle uuid_module);

}  // namespace vexlo
