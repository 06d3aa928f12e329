// vexlo_libs.utils.knobforms: descriptions of an estimator's hyper-parameters
// for an outside optimiser (bounds, default, value grid and codecs), and the
// two functions that turn a name -> description dictionary into grids and
// ranges.
//
// Every field is a plain instance attribute that callers read and assign, so
// the methods always go through attribute access, and call each other through
// the instance so that subclass overrides take part.
#include "vexlo/core.hpp"
#include "vexlo/imports.hpp"

namespace {

using namespace vexlo;

ModuleGlobals global;
// The classes as built, for the bodies that make, recognise or call up to them.
ClassRef g_null, g_boolean, g_integer, g_float, g_categorical;

// Attribute access goes through getattr and setattr rather than a stored slot, so a subclass
// property or an assignment by a caller is what every method sees.
py::object get(py::handle self, const char* name) { return py::getattr(self, name); }
void put(py::handle self, const char* name, py::handle value) { py::setattr(self, name, value); }

// PyNumber_Add and PyNumber_Subtract return a new reference, or null with a Python error set. Null
// becomes the pending exception; otherwise the reference is taken over without an extra increment.
py::object steal_or_throw(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `a == b` / `a != b` exactly as an `if` statement reads them.
bool eq(py::handle a, py::handle b) { return truth(compare(a, b, Py_EQ)); }
// Asks Python's != directly instead of negating eq, so a type with its own __ne__ answers for
// itself.
bool ne(py::handle a, py::handle b) { return truth(compare(a, b, Py_NE)); }

// Compares class identity exactly, so an instance of a subclass of NullParameter or
// CategoricalParameter is not treated as one here, in the repr or in the two collection functions.
bool is_class(py::handle self, py::handle cls) { return get(self, "__class__").ptr() == cls.ptr(); }

// str() of a value for the text forms.  Lists and tuples print their elements'
// reprs, so numpy scalars inside them are shown as the Python numbers they hold.
py::str text(py::handle value) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return py::str(python_value(value));
    return py::str(value);
}

py::str join(const py::list& parts) { return py::str("").attr("join")(parts); }

// ---------------------------------------------------------------- Parameter

void parameter_init(py::object self, py::object name) {
    // The base constructor leaves both bounds None; parameter_add relies on both being None to
    // recognise the first value it receives.
    put(self, "type", py::none());
    put(self, "name", name);
    put(self, "vmin", py::none());
    put(self, "vmax", py::none());
    put(self, "default", py::none());
}

// Built from the attributes at call time, so it reflects any later add or assignment.
py::object get_range(py::object self) { return py::make_tuple(get(self, "vmin"), get(self, "vmax")); }

// The cast word that tells the exact type of a bound: only plain ints and
// floats get one.
std::pair<const char*, const char*> cast_of(py::handle value) {
    // PyLong_CheckExact is false for bool and for numpy integers, so a BooleanParameter's bounds
    // print bare: True gives "True", while 3 gives "int(3)".
    if (PyLong_CheckExact(value.ptr())) return {"int(", ")"};
    if (PyFloat_CheckExact(value.ptr())) return {"float(", ")"};
    return {"", ""};
}

// Gives "(vmin, vmax, default)" with cast words. Example: IntegerParameter(vmin=0, vmax=10,
// default=5) gives "(int(0), int(10), int(5))", and with default=2.5 it gives "(int(0), int(10),
// None)". vmax reuses vmin's cast word.
py::object parameter_repr(py::object self) {
    py::object default_value = py::none();
    py::object field_default = get(self, "default");
    // For a categorical, only a str default is shown, as its position in the list. Any other
    // default stays None.
    if (is_class(self, g_categorical)) {
        if (PyUnicode_CheckExact(field_default.ptr()))
            default_value = get(self, "list").attr("index")(field_default);
    } else {
        // With vmin None the type is NoneType, so only a None default passes the isinstance test.
        py::handle vmin_type = py::type::handle_of(get(self, "vmin"));
        int is_instance = PyObject_IsInstance(field_default.ptr(), vmin_type.ptr());
        // PyObject_IsInstance returns -1 when it raises.
        if (is_instance < 0) throw py::error_already_set();
        if (is_instance) default_value = field_default;
    }
    py::object vmin = get(self, "vmin");
    auto [cast, close] = cast_of(vmin);
    auto [cast_default, close_default] = cast_of(default_value);
    py::list parts;
    parts.append("(");
    parts.append(cast);
    parts.append(text(vmin));
    parts.append(close);
    parts.append(", ");
    parts.append(cast);
    parts.append(text(get(self, "vmax")));
    parts.append(close);
    parts.append(", ");
    parts.append(cast_default);
    parts.append(text(default_value));
    parts.append(close_default);
    parts.append(")");
    return join(parts);
}

// The base keep_sorted does nothing. set_default calls self.keep_sorted on every class, so one
// must exist.
void no_op(py::object) {}

void set_default(py::object self, py::object default_value) {
    put(self, "default", default_value);
    // After the assignment, so a categorical moves the new default to the end of its list.
    self.attr("keep_sorted")();
}

py::object get_min_max_default_tuple(py::object self) {
    return py::make_tuple(get(self, "vmin"), get(self, "vmax"), get(self, "default"));
}

// Base and NullParameter instances have no values to offer; size is ignored.
py::object empty_values_list(py::object, py::object) { return py::list(); }

// Widens the bounds by at most one end per call.
void parameter_add(py::object self, py::object value) {
    // Example: bounds (2, 5); add(1) makes vmin 1, add(7) then makes vmax 7, and add(3) changes
    // nothing.
    py::object vmin = get(self, "vmin");
    py::object vmax = get(self, "vmax");
    if (vmin.is_none() && vmax.is_none()) {
        put(self, "vmin", value);
        put(self, "vmax", value);
    } else if (truth(compare(vmin, value, Py_GT))) {
        put(self, "vmin", value);
    } else if (truth(compare(vmax, value, Py_LT))) {
        put(self, "vmax", value);
    }
}

// Only CategoricalParameter records outliers; every other class drops them.
void ignore_value(py::object, py::object) {}

// encode and decode pass values through unchanged unless a subclass maps them.
py::object identity(py::object, py::object value) { return value; }

py::object get_type(py::object self) { return get(self, "type"); }

// Example: IntegerParameter(vmin=0, vmax=10, default=5) gives
// "IntegerParameter(vmin=0,vmax=10,default=5)". A str default is quoted, as default='a', and a
// list is shown first as values=[...].
py::object get_invocation(py::object self) {
    py::list parts;
    parts.append(get(get(self, "__class__"), "__name__"));
    parts.append("(");
    if (has_attr(self, "list")) {
        parts.append("values=");
        parts.append(text(get(self, "list")));
        parts.append(",");
    }
    for (const char* field : {"vmin", "vmax"}) {
        if (!has_attr(self, field)) continue;
        parts.append(std::string(field) + "=");
        parts.append(text(get(self, field)));
        parts.append(",");
    }
    if (has_attr(self, "default")) {
        py::object default_value = get(self, "default");
        const char* quot = PyUnicode_CheckExact(default_value.ptr()) ? "'" : "";
        parts.append("default=");
        parts.append(quot);
        parts.append(text(default_value));
        parts.append(quot);
        parts.append(",");
    }
    py::str s = join(parts);
    // Drops the comma left after the last field before closing the parenthesis.
    return py::str(s[py::slice(0, -1, 1)]) + py::str(")");
}

// Picks the subclass from the data. Example: (1, 10, 3) gives IntegerParameter, (0.0, 1.0, 0.5)
// gives FloatParameter and (False, True, True) gives BooleanParameter.
py::object construct_from_range(py::object /*cls*/, py::object name, py::object min_max_default,
                                py::object categories) {
    // Anything but an exact tuple, None and lists included, gives a NullParameter.
    if (!PyTuple_CheckExact(min_max_default.ptr())) return py::handle(g_null)(py::arg("name") = name);
    auto triple = unpack(min_max_default, 3);
    py::object vmin = triple[0], vmax = triple[1], default_value = triple[2];
    // With categories given, vmin and vmax are unpacked but unused; only the default goes on.
    if (!categories.is_none())
        return py::handle(g_categorical)(py::arg("name") = name, py::arg("values") = categories,
                                         py::arg("default") = default_value);
    py::handle cls;
    // Only vmin's exact type decides. A numpy scalar or a str vmin raises TypeError naming its
    // type.
    if (PyFloat_CheckExact(vmin.ptr()))
        cls = g_float;
    else if (PyBool_Check(vmin.ptr()))
        cls = g_boolean;
    else if (PyLong_CheckExact(vmin.ptr()))
        cls = g_integer;
    else
        raise(PyExc_TypeError, "No parameter_type for type " + str(py::type::handle_of(vmin)));
    return cls(py::arg("name") = name, py::arg("vmin") = vmin, py::arg("vmax") = vmax,
               py::arg("default") = default_value);
}

// ---------------------------------------------------------------- bounded subclasses

// Base constructor first, then the fields in their published order.
void init_bounded(py::handle cls, py::handle type, py::object self, py::object name, py::object vmin,
                  py::object vmax, py::object default_value) {
    // The base constructor resets every field to None, so it must run before the fields are
    // assigned, not after.
    super(cls, self).attr("__init__")(name);
    put(self, "name", name);
    put(self, "type", type);
    put(self, "vmin", vmin);
    put(self, "vmax", vmax);
    put(self, "default", default_value);
}

// A subclass whose constructor takes (name, vmin, vmax, default) with the
// given bound defaults and fixes `type`; `cls` is where the built class will be kept.
ClassBuilder bounded_class(py::module_ m, const char* name, const std::vector<py::object>& bases,
                           const char* type_name, py::object vmin, py::object vmax) {
    // The constructor's defaults are the given bounds: False/True for booleans, 0/1 for integers
    // and 0.0/1.0 for floats.
    ClassBuilder builder(std::move(m), name, bases);
    builder.init({arg("self"), arg("name", py::none()), arg("vmin", std::move(vmin)),
                  arg("vmax", std::move(vmax)), arg("default", py::none())},
                 [cls = builder.self_class(), type_name](py::object self, py::object n, py::object lo,
                                                         py::object hi, py::object d) {
                     // The builtin type named by type_name is looked up on each construction and
                     // stored as `type`.
                     init_bounded(cls, builtin(type_name), self, n, lo, hi, d);
                 });
    return builder;
}

// The default, when there is one, ends last; a bound already present (by
// equality) is not repeated.
py::object boolean_values_list(py::object self, py::object /*size*/) {
    // Each insert goes to the front, so the result reads vmin, vmax, default. Example: False, True
    // with default True gives [False, True], and with default None also [False, True].
    py::list values;
    py::object default_value = get(self, "default");
    if (!default_value.is_none()) values.insert(0, default_value);
    py::object vmax = get(self, "vmax");
    if (!contains(values, vmax)) values.insert(0, vmax);
    py::object vmin = get(self, "vmin");
    if (!contains(values, vmin)) values.insert(0, vmin);
    return values;
}

// vmin is tested first, so when both bounds are equal every match encodes to 0. Any other value
// gives None.
py::object boolean_encode(py::object self, py::object value) {
    if (eq(value, get(self, "vmin"))) return py::int_(0);
    if (eq(value, get(self, "vmax"))) return py::int_(1);
    return py::none();
}

py::object boolean_decode(py::object self, py::object value) {
    // Python's == makes True equal 1 and False equal 0, so decode(True) returns vmax.
    if (eq(value, py::int_(0))) return get(self, "vmin");
    if (eq(value, py::int_(1))) return get(self, "vmax");
    return py::none();
}

py::object integer_values_list(py::object self, py::object size) {
    // Looked up on the module at call time, where from_import placed it during module init.
    return global("uniform_integers")(get(self, "vmin"), get(self, "vmax"), size);
}

// scipy's uniform draws from [loc, loc + scale]. Example: vmin 0.1, vmax 0.5 gives loc 0.1 and
// scale 0.4. With size None, scipy returns one float instead of an array.
py::object float_values_list(py::object self, py::object size) {
    py::object vmin = get(self, "vmin");
    py::object scale = steal_or_throw(PyNumber_Subtract(get(self, "vmax").ptr(), vmin.ptr()));
    return global("uniform").attr("rvs")(py::arg("loc") = vmin, py::arg("scale") = scale,
                                         py::arg("size") = size);
}

// ---------------------------------------------------------------- CategoricalParameter

void categorical_init(py::object self, py::object name, py::object values, py::object default_value) {
    // `type` is int because encode yields positions in the list. vmin and vmax stay None until the
    // first add.
    super(g_categorical, self).attr("__init__")(name);
    put(self, "name", name);
    put(self, "type", builtin("int"));
    put(self, "vmin", py::none());
    put(self, "vmax", py::none());
    // Each instance gets its own lists, so categories are never shared between parameters.
    put(self, "list", py::list());
    put(self, "outliers", py::list());
    // Set before any value is added, so that every addition sorts around it.
    put(self, "default", default_value);
    self.attr("extend")(values);
}

// A copy, so a caller that edits the grid leaves the categories intact.
py::object categorical_values_list(py::object self, py::object /*size*/) {
    return builtin("list")(get(self, "list"));
}

// The values but the default in ascending order, then the default.  Values that
// do not order against each other (a string and a number, None and anything)
// keep their current order instead, so that no category is lost.
void keep_sorted(py::object self) {
    // Without a default, or with no values, the order is left as it is.
    py::object default_value = get(self, "default");
    if (default_value.is_none()) return;
    // Example: list [3, 1, 2] with default 2 sorts to [1, 3] and then becomes [1, 3, 2]. A default
    // not yet in the list is appended, so the list grows by one.
    py::object current = get(self, "list");
    if (!truth(current)) return;
    py::list alist;
    try {
        for (py::handle el : builtin("sorted")(current))
            if (ne(el, default_value)) alist.append(el);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        vexlo::print(py::str("handled exception ") + py::str(e.value()));
        alist = py::list();
        for (py::handle el : current) {
            bool differs = true;  // a value that cannot be compared is not the default
            try {
                // If == itself raises, the element is kept.
                differs = ne(el, default_value);
            } catch (py::error_already_set& inner) {
                if (!is_ordinary(inner)) throw;
            }
            if (differs) alist.append(el);
        }
    }
    alist.append(default_value);
    put(self, "list", alist);
    // vmax is the last position, which is the default's, so it always equals the list length minus
    // one.
    put(self, "vmax", py::int_(py::len(alist) - 1));
}

void categorical_add(py::object self, py::object value) {
    // The empty string is never a category, and a value equal to one already listed is skipped.
    if (eq(value, py::str(""))) return;
    py::object values = get(self, "list");
    if (contains(values, value)) return;
    values.attr("append")(value);
    py::object vmin = get(self, "vmin");
    // The first category sets both bounds to 0; each later one raises vmax by 1 before keep_sorted
    // recomputes it.
    if (vmin.is_none()) {
        put(self, "vmin", py::int_(0));
        put(self, "vmax", py::int_(0));
    } else {
        put(self, "vmax", steal_or_throw(PyNumber_Add(get(self, "vmax").ptr(), py::int_(1).ptr())));
    }
    self.attr("keep_sorted")();
}

// A value that is not iterable, or whose elements cannot all be added, is
// added whole; elements added before the failure stay.
void extend(py::object self, py::object value_or_iterable) {
    // A str is iterable, so extend("abc") adds 'a', 'b' and 'c' separately.
    try {
        for (py::handle v : value_or_iterable) self.attr("add")(v);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        self.attr("add")(value_or_iterable);
    }
    // Runs once more even when the value was added whole.
    self.attr("keep_sorted")();
}

py::object categorical_repr(py::object self) {
    // The bounded form, followed by " # " and the category list.
    py::object base = super(g_categorical, self).attr("__repr__")();
    return base + py::str(" # ") + text(get(self, "list"));
}

// The default index is vmax because keep_sorted places the default last. Example: ['a', 'b', 'c']
// with default 'c' gives (0, 2, 2).
py::object categorical_min_max_default_tuple(py::object self) {
    py::object vmax = get(self, "vmax");
    return py::make_tuple(get(self, "vmin"), vmax, vmax);
}

void surround(py::object self, py::object value) {
    // A known category or an outlier already recorded is not stored again.
    if (contains(get(self, "list"), value)) return;
    py::object outliers = get(self, "outliers");
    if (contains(outliers, value)) return;
    outliers.attr("append")(value);
}

// Known values by position; outliers are numbered after the list, so their
// numbers move when the list grows.
py::object categorical_encode(py::object self, py::object value) {
    // Example: list ['a', 'b'] and outliers ['z']: 'b' encodes to 1 and 'z' to 2. After 'c' joins
    // the list, 'z' encodes to 3. A value in neither raises ValueError from list.index.
    py::object values = get(self, "list");
    if (contains(values, value)) return values.attr("index")(value);
    py::object idx = get(self, "outliers").attr("index")(value);
    return steal_or_throw(PyNumber_Add(py::int_(py::len(values)).ptr(), idx.ptr()));
}

// ---------------------------------------------------------------- collections

py::object get_param_dist_from_objects(py::object param_objects, py::object size) {
    // Each name maps to its parameter's grid. NullParameter names are left out, as they never
    // enter the fresh dictionary.
    py::dict param_dist;
    for (py::handle pair : param_objects.attr("items")()) {
        auto item = unpack(pair, 2);
        py::object pname = item[0], parameter = item[1];
        if (is_class(parameter, g_null)) {
            param_dist.attr("pop")(pname, py::none());
        } else {
            param_dist[pname] = parameter.attr("get_as_values_list")(py::arg("size") = size);
        }
    }
    return param_dist;
}

// Returns two dictionaries. Ranges map each name to (vmin, vmax, default), or, for a categorical,
// to its value list itself. Categorical names also get (0, n-1, n-1) in the second dictionary.
py::object get_param_ranges_from_objects(py::object param_objects) {
    py::dict param_ranges, param_categorical_indices;
    for (py::handle pair : param_objects.attr("items")()) {
        auto item = unpack(pair, 2);
        py::object pname = item[0], parameter = item[1];
        if (is_class(parameter, g_null)) continue;
        if (is_class(parameter, g_categorical)) {
            param_ranges[pname] = get(parameter, "list");
            param_categorical_indices[pname] = parameter.attr("get_min_max_default_tuple")();
        } else {
            param_ranges[pname] = parameter.attr("get_min_max_default_tuple")();
        }
    }
    return py::make_tuple(param_ranges, param_categorical_indices);
}

}  // namespace

PYBIND11_MODULE(knobforms, m) {
    // Bound before the names below are placed on the module, which the method bodies look up at
    // call time.
    global.bind(m);
    // uniform_integers and uniform become module attributes, read by the integer and float grids.
    from_import(m, "vexlo_libs.utils.wholespans", {"uniform_integers"});
    from_import(m, "scipy.stats", {"uniform"});

    const py::object none = py::none();
    const Signature self_only{arg("self")};
    const Signature self_value{arg("self"), arg("value")};
    const Signature self_size{arg("self"), arg("size", none)};

    ClassBuilder p(m, "Parameter");
    p.init({arg("self"), arg("name", none)}, &parameter_init)
        .method("get_range", self_only, &get_range)
        .method("__repr__", self_only, &parameter_repr)
        .method("keep_sorted", self_only, &no_op)
        .method("set_default", {arg("self"), arg("default")}, &set_default)
        .method("get_min_max_default_tuple", self_only, &get_min_max_default_tuple)
        .method("get_as_values_list", self_size, &empty_values_list)
        .method("add", self_value, &parameter_add)
        .method("surround", self_value, &ignore_value)
        .method("encode", self_value, &identity)
        .method("decode", self_value, &identity)
        .method("get_type", self_only, &get_type)
        .method("get_invocation", self_only, &get_invocation)
        .classmethod("construct_from_range",
                     {arg("cls"), arg("name", none), arg("min_max_default", none), arg("categories", none)},
                     &construct_from_range);
    // Parameter is built first; every other class derives from it directly.
    const std::vector<py::object> parameter_base{p.build()};

    ClassBuilder null(m, "NullParameter", parameter_base);
    // Each class reference is taken before its build and stored globally, so is_class, the
    // constructors and super calls can reach it once the module is loaded.
    g_null = null.self_class();
    null.build();

    ClassBuilder b = bounded_class(m, "BooleanParameter", parameter_base, "bool", py::bool_(false),
                                   py::bool_(true));
    g_boolean = b.self_class();
    // BooleanParameter overrides the grid and both codecs; IntegerParameter and FloatParameter
    // override only the grid.
    b.method("get_as_values_list", self_size, &boolean_values_list)
        .method("encode", self_value, &boolean_encode)
        .method("decode", self_value, &boolean_decode);
    b.build();

    ClassBuilder i = bounded_class(m, "IntegerParameter", parameter_base, "int", py::int_(0), py::int_(1));
    g_integer = i.self_class();
    i.method("get_as_values_list", self_size, &integer_values_list);
    i.build();

    ClassBuilder f = bounded_class(m, "FloatParameter", parameter_base, "float", py::float_(0.0),
                                   py::float_(1.0));
    g_float = f.self_class();
    f.method("get_as_values_list", self_size, &float_values_list);
    f.build();

    // Uses its own constructor, not bounded_class, since its bounds come from the values it is
    // given.
    ClassBuilder c(m, "CategoricalParameter", parameter_base);
    g_categorical = c.self_class();
    c.init({arg("self"), arg("name", none), arg("values", none), arg("default", none)}, &categorical_init)
        .method("get_as_values_list", self_size, &categorical_values_list)
        .method("keep_sorted", self_only, &keep_sorted)
        .method("add", self_value, &categorical_add)
        .method("extend", {arg("self"), arg("value_or_iterable", none)}, &extend)
        .method("__repr__", self_only, &categorical_repr)
        .method("get_min_max_default_tuple", self_only, &categorical_min_max_default_tuple)
        .method("surround", self_value, &surround)
        .method("encode", self_value, &categorical_encode);
    c.build();

    // Without a size, each bounded parameter is asked for 10 values.
    def(m, "get_param_dist_from_objects", {arg("param_objects", none), arg("size", py::int_(10))},
        &get_param_dist_from_objects);
    def(m, "get_param_ranges_from_objects", {arg("param_objects", none)}, &get_param_ranges_from_objects);
}
