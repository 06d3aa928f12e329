// TransformBase: the name lists and the catalogue that builds a transform by
// name.  The catalogue reads its functions and classes at call time (numpy,
// mathbits, the estimators bound on this module, morphplus's classes), so a
// caller who rebinds one of them is heard, and morphplus is first loaded by
// the first call, never when this module loads.
#include "steps.hpp"

#include "vexlo/imports.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace morphkit {

using namespace vexlo;

namespace {

using Names = std::initializer_list<const char*>;

// Returns a new list on every call, so a caller may change what it gets without touching later
// results.
py::list listed(Names names) {
    py::list out;
    for (const char* name : names) out.append(py::str(name));
    return out;
}

// The catalogue below can also build names that are absent from this list, such as "exp", "min",
// "tanh", "onehot", "pca" and "pair".
py::list all_transform_names() {
    return listed({"sqrt", "log", "round", "square", "cbrt", "sin", "cos", "tan", "abs", "sigmoid", "freq",
                   "product", "max", "diff", "sum", "divide", "stdscaler", "minmaxscaler", "pca", "groupbymean",
                   "groupbystd", "groupbymin", "groupbymax", "groupbymedian", "nxor", "cube", "nystroem",
                   "featureagglomeration", "binning", "clusterdbscan", "isoforestanomaly"});
}

py::list unary_transform_names() {
    return listed({"sqrt", "log", "round", "square", "cbrt", "tanh", "sin", "cos", "tan", "abs", "sigmoid", "freq",
                   "dtextr"});
}

py::list binary_transform_names() {
    return listed({"product", "min", "max", "diff", "sum", "divide", "groupbystd", "groupbymean", "groupbymin",
                   "groupbymax", "groupbymedian"});
}

// A subset of the binary names: each argument order gives the same result for these.
py::list commutative_transform_names() { return listed({"product", "min", "max", "sum"}); }

// The distinct values of list_names that the general list holds, in the order
// of their first appearance.
py::list validated_transform_names(py::object list_names) {
    // Repeats are judged by the set's hash and equality, so values that compare equal count once
    // and the first one seen is kept. For example, ["log", "sqrt", "log", "bogus"] gives the
    // distinct list ["log", "sqrt", "bogus"], and the result is ["log", "sqrt"].
    py::set seen;
    py::list distinct;
    for (py::handle value : list_names) {
        if (contains(seen, value)) continue;  // the interpreter's TypeError for an unhashable value
        seen.add(value);
        distinct.append(value);
    }
    // The general list is fetched through the class attribute at call time, not from
    // all_transform_names directly.
    py::object general = global("TransformBase").attr("GetAllTransformNames")();
    py::list kept;
    for (py::handle value : distinct)
        if (contains(general, value)) kept.append(value);
    return kept;
}

// ---------------------------------------------------------------- catalogue

enum class Kind { TA1, TA2, TB1, TGen, TAM };

// One entry: what is built and around what.  `source` names the function or
// class: "np.<f>", "MathOps.<f>", "plus.<Class>" (morphplus) or "<Class>" (a
// module global); `made` entries build a new estimator object instead.
// `datatypes` and `predicates` hold one item per argument (TA1 and TB1: the
// one argument, with its predicates; TA2: both arguments alike).
struct Entry {
    // Looked up by get_transform_obj; every name in the table is distinct.
    const char* name;
    Kind kind;
    const char* source;
    // The number of per-argument items that TGen reads from datatypes and predicates; it is 0 for
    // the TAM entries, which carry none.
    int arg_count;
    std::vector<const char*> datatypes;
    std::vector<std::vector<const char*>> predicates;
};

// The table is built once, at the first call, and lives for the rest of the process; the shared
// vectors are copied into each entry that names them.
const std::vector<Entry>& catalogue() {
    using K = Kind;
    static const std::vector<const char*> numeric{"numeric"}, floating{"float"};
    static const std::vector<std::vector<const char*>> not_cat{{"is_not_categorical"}};
    // The group-by estimators: an int key of few values, a numeric value column.
    static const std::vector<const char*> key_value{"int", "numeric"};
    static const std::vector<std::vector<const char*>> few_keys_then_value{{"is_lt80pc_unique_int"},
                                                                           {"is_not_categorical"}};
    // Two points as (latitude, longitude, latitude, longitude).
    static const std::vector<const char*> two_points{"float", "float", "float", "float"};
    static const std::vector<std::vector<const char*>> lat_lon_twice{
        {"is_latitude"}, {"is_longitude"}, {"is_latitude"}, {"is_longitude"}};
    // Each source string must match one of the forms that entry_source recognises.
    static const std::vector<Entry> entries = {
        {"sqrt", K::TA1, "np.sqrt", 1, numeric, {{"is_non_negative", "is_not_categorical"}}},
        {"log", K::TA1, "np.log", 1, numeric, {{"is_positive", "is_not_categorical"}}},
        {"exp", K::TA1, "np.exp", 1, numeric, not_cat},
        {"round", K::TA1, "np.rint", 1, numeric, not_cat},
        {"square", K::TA1, "np.square", 1, numeric, not_cat},
        {"cube", K::TA1, "MathOps.cube", 1, numeric, not_cat},
        {"cbrt", K::TA1, "np.cbrt", 1, numeric, not_cat},
        {"tanh", K::TA1, "np.tanh", 1, floating, not_cat},
        {"sin", K::TA1, "np.sin", 1, floating, not_cat},
        {"cos", K::TA1, "np.cos", 1, floating, not_cat},
        {"tan", K::TA1, "np.tan", 1, floating, not_cat},
        {"abs", K::TA1, "np.absolute", 1, numeric, not_cat},
        {"sigmoid", K::TA1, "MathOps.sigmoid", 1, numeric, not_cat},
        {"freq", K::TB1, "plus.Frequency", 1, {"int"}, {{"is_lt80pc_unique_int"}}},
        {"product", K::TA2, "np.multiply", 2, numeric, not_cat},
        {"sum", K::TA2, "np.add", 2, numeric, not_cat},
        {"diff", K::TA2, "np.subtract", 2, numeric, not_cat},
        {"min", K::TA2, "np.fmin", 2, numeric, not_cat},
        {"max", K::TA2, "np.fmax", 2, numeric, not_cat},
        {"divide", K::TA2, "np.true_divide", 2, numeric, not_cat},
        {"onehot", K::TB1, "OneHotEncoder", 1, {"int"}, {{"is_categorical", "is_positive"}}},
        {"stdscaler", K::TB1, "StandardScaler", 1, numeric, not_cat},
        {"minmaxscaler", K::TB1, "MinMaxScaler", 1, numeric, not_cat},
        {"dtextr", K::TA1, "MathOps.date_extract", 1, {"int64"}, {{"is_epoch"}}},
        {"pair", K::TGen, "MathOps.hash_pair", 2, {"int", "int"}, {{"is_lt80pc_unique_int"}, {"is_lt80pc_unique_int"}}},
        {"pca", K::TAM, "new PCA", 0, {}, {}},
        {"ica", K::TAM, "new FastICA", 0, {}, {}},
        {"nystroem", K::TAM, "new Nystroem", 0, {}, {}},
        {"featureagglomeration", K::TAM, "new FeatureAgglomeration", 0, {}, {}},
        {"groupbymean", K::TGen, "plus.GroupByMean", 2, key_value, few_keys_then_value},
        {"groupbystd", K::TGen, "plus.GroupByStd", 2, key_value, few_keys_then_value},
        {"groupbymin", K::TGen, "plus.GroupByMin", 2, key_value, few_keys_then_value},
        {"groupbymax", K::TGen, "plus.GroupByMax", 2, key_value, few_keys_then_value},
        {"groupbymedian", K::TGen, "plus.GroupByMedian", 2, key_value, few_keys_then_value},
        {"nxor", K::TGen, "plus.NXOR", 2, {"numeric", "numeric"}, {{"is_not_categorical"}, {"is_not_categorical"}}},
        {"binning", K::TGen, "new KBinsDiscretizer", 1, {"numeric"}, {{"is_not_categorical"}}},
        {"clusterdbscan", K::TAM, "plus.ClusterDBSCAN", 0, {}, {}},
        {"isoforestanomaly", K::TAM, "plus.IsolationForestAnomaly", 0, {}, {}},
        {"speed", K::TGen, "MathOps.speed", 3, {"numeric", "int64", "int64"}, {{"is_distance"}, {"is_epoch"}, {"is_epoch"}}},
        {"distance", K::TGen, "MathOps.distance", 4, two_points, lat_lon_twice},
        {"m_distance", K::TGen, "MathOps.m_distance", 4, two_points, lat_lon_twice},
    };
    return entries;
}

// Every "plus." source in the catalogue must appear here; otherwise the lookup in entry_source
// raises KeyError.
const char* const kPlusNames[] = {"Frequency",    "Pair", "GroupByMean", "GroupByStd",    "GroupByMedian",
                                  "GroupByMax",   "GroupByMin", "NXOR", "ClusterDBSCAN", "IsolationForestAnomaly"};

// rfind starting at position 0 can only match at position 0, so this is a prefix test.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The function, class or new estimator object an entry names.
py::object entry_source(const Entry& entry, const py::dict& plus) {
    const std::string source = entry.source;
    // The prefix is cut off and the rest is the attribute name; for example, "np.sqrt" becomes
    // global("np").attr("sqrt").
    if (starts_with(source, "np.")) return global("np").attr(source.substr(3).c_str());
    if (starts_with(source, "MathOps.")) return global("MathOps").attr(source.substr(8).c_str());
    if (starts_with(source, "plus.")) return plus[py::str(source.substr(5))];
    // These two special cases must come before the general "new " branch so that they get their
    // keyword arguments.
    if (source == "new Nystroem") return global("Nystroem")(py::arg("n_components") = 10);
    if (source == "new KBinsDiscretizer")
        return global("KBinsDiscretizer")(py::arg("n_bins") = 10, py::arg("encode") = "ordinal",
                                          py::arg("strategy") = "uniform");
    // For example, "new PCA" calls global("PCA")() and returns a new estimator with default
    // arguments.
    if (starts_with(source, "new ")) return global(source.substr(4).c_str())();
    // A bare class name such as "OneHotEncoder" returns the class itself, not an instance.
    return global(source.c_str());
}

py::list words(const std::vector<const char*>& items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}

// The predicate functions are read from FC on every call; a missing name raises AttributeError.
py::list predicates(const std::vector<const char*>& names) {
    py::object FC = global("FC");
    py::list out;
    for (const char* name : names) out.append(FC.attr(name));
    return out;
}

py::object build(const Entry& entry, const py::dict& plus, py::object tgraph, py::object apply_all) {
    // The source is resolved before the wrapper is chosen, so a "new" entry builds its estimator
    // even for the TAM wrapper.
    py::object source = entry_source(entry, plus);
    py::str name(entry.name);
    // The positional arguments come first, and tgraph and apply_all always follow as keywords.
    auto keywords = [&](py::object cls, auto&&... positional) {
        return cls(positional..., py::arg("tgraph") = tgraph, py::arg("apply_all") = apply_all);
    };
    switch (entry.kind) {
        case Kind::TA1:
        case Kind::TB1:
            // For example, "sqrt" gives TA1(np.sqrt, "sqrt", ["numeric"], [FC.is_non_negative,
            // FC.is_not_categorical], tgraph=..., apply_all=...).
            return keywords(global(entry.kind == Kind::TA1 ? "TA1" : "TB1"), source, name, words({entry.datatypes[0]}),
                            predicates(entry.predicates[0]));
        case Kind::TA2:
            // Both arguments of a TA2 get the same one-item datatype list and the same predicates,
            // taken from index 0.
            return keywords(global("TA2"), source, name, words({entry.datatypes[0]}), predicates(entry.predicates[0]),
                            words({entry.datatypes[0]}), predicates(entry.predicates[0]));
        case Kind::TGen: {
            py::list datatypes_list, feat_constraints_list;
            // One list per argument. For example, "speed" gives [["numeric"], ["int64"],
            // ["int64"]] and [[FC.is_distance], [FC.is_epoch], [FC.is_epoch]], so datatypes and
            // predicates need at least arg_count items.
            for (int i = 0; i < entry.arg_count; ++i) {
                datatypes_list.append(words({entry.datatypes[static_cast<size_t>(i)]}));
                feat_constraints_list.append(predicates(entry.predicates[static_cast<size_t>(i)]));
            }
            return keywords(global("TGen"), source, name, py::int_(entry.arg_count), datatypes_list,
                            feat_constraints_list);
        }
        case Kind::TAM:
            // TAM receives only the source and the name, plus the two keywords.
            return keywords(global("TAM"), source, name);
    }
    // Reached only if kind holds a value outside the enumerators handled above.
    return py::none();
}

py::object get_transform_obj(py::object trName, py::object tgraph, py::object apply_all) {
    // Loaded here, never when this module loads: morphplus loads this module.
    py::dict plus;
    // The morphplus names are imported again on every call, so a class rebound in that module is
    // seen by the next build.
    for (const char* name : kPlusNames) plus[py::str(name)] = from_import("vexlo_libs.pelmora.transforms.morphplus", name);
    for (const Entry& entry : catalogue())
        if (equal(trName, py::str(entry.name))) return build(entry, plus, tgraph, apply_all);
    // An unknown name, or a trName that equals no entry, returns None rather than raising.
    return py::none();
}

}  // namespace

void build_transform_base(py::module_& m) {
    ClassBuilder c(m, "TransformBase");
    // Each function is bound as a static method; GetTransformObj defaults tgraph to None and
    // apply_all to True.
    c.staticmethod("ValidatedTransformNames", {arg("list_names")}, &validated_transform_names)
        .staticmethod("GetAllTransformNames", {}, &all_transform_names)
        .staticmethod("GetAllUnaryTransformNames", {}, &unary_transform_names)
        .staticmethod("GetAllBinaryTransformNames", {}, &binary_transform_names)
        .staticmethod("GetCommutativeTransformNames", {}, &commutative_transform_names)
        .staticmethod("GetTransformObj",
                      {arg("trName"), arg("tgraph", py::none()), arg("apply_all", py::bool_(true))},
                      &get_transform_obj);
    // Called after all the static methods are registered, so the finished class carries every one
    // of them.
    c.build();
}

}  // namespace morphkit
