// vexlo_libs.utils.splitkit: the training/holdout split, and the masks, row
// lists and splits of the rows whose target is missing or holds a reference
// value.
//
// The splits themselves are scikit-learn's train_test_split (or the outside
// fairness-aware splitter), so a seed gives the rows scikit-learn gives; this
// file only chooses the call, reads the splitter's refusals and retries.  The
// cell loops (list filtering, masks read back as lists) are in kernels.cpp.
#include "splitkit.hpp"
#include "vexlo/imports.hpp"

#include <string>
#include <vector>

namespace splitkit {
// Module globals bound to the module object at import (see the module init); every
// `global("name")` lookup reads that module attribute when the call runs, so rebinding a module
// attribute changes what later calls use.
vexlo::ModuleGlobals global;
}

namespace {

using namespace vexlo;
using splitkit::global;
using py::object;


// Substring test, used only to recognise the splitter's ValueError messages by their wording.
bool holds(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Python list of every row position of `data`, e.g. a target of length 4 gives [0, 1, 2, 3]; used
// as the full list of rows when nothing is picked and as the list that filter_list filters.
object all_positions(py::handle data) { return builtin("list")(builtin("range")(builtin("len")(data))); }

// Annotation types, made of the module's own bindings; they document the
// calls, and only the parameters declared with `enforce` are checked.
object frame_or_array() { return global("Union")[py::make_tuple(global("pd").attr("DataFrame"), global("array"))]; }
// Annotation only: these parameters are not enforced, so any object reaches the function body.
object list_or_set() { return global("Union")[py::make_tuple(builtin("list"), builtin("set"))]; }
object optional_markers() { return global("Optional")[global("List")[builtin("str")]]; }

// ---------------------------------------------------------------- holdout split

// The six parts of one split: x, y and the row positions, each as its training
// part then its holdout part.
struct Split {
    // The field order matches the order in which the six parts are unpacked from train_test_split
    // with three inputs (x, y, positions): each input's training part, then its test part.
    object x_train, x_holdout, y_train, y_holdout, train_indices, holdout_indices;

    static Split of(py::handle result) {
        // Two names from the result per input, so a splitter that returned another count of parts
        // could not be unpacked into these six fields.
        std::vector<object> p = unpack(result, 6);
        return {p[0], p[1], p[2], p[3], p[4], p[5]};
    }
};

// A fresh range over the rows for every attempt: the splitter gives back its
// parts as it takes them.
object row_positions(py::handle x) { return builtin("range")(builtin("len")(x)); }

// Stratified by y, so each class keeps about its share in both parts; scikit-learn raises
// ValueError for a class with a single row or a holdout smaller than the number of classes, and
// stratified_attempt reads those errors.
Split stratified_split(object x, object y, double share, object random_state) {
    return Split::of(global("train_test_split")(x, y, row_positions(x), py::arg("test_size") = share,
                                                py::arg("random_state") = random_state, py::arg("stratify") = y,
                                                py::arg("shuffle") = true));
}

// Fallback for a class too small to stratify: the same seed and share, with stratification
// switched off.
Split unstratified_split(object x, object y, double share, object random_state) {
    return Split::of(global("train_test_split")(x, y, row_positions(x), py::arg("test_size") = share,
                                                py::arg("random_state") = random_state,
                                                py::arg("stratify") = py::none(), py::arg("shuffle") = true));
}

// Targets that are no class labels: the splitter's own defaults, no stratify
// keyword at all.
Split regression_split(object x, object y, double share, object random_state) {
    return Split::of(global("train_test_split")(x, y, row_positions(x), py::arg("test_size") = share,
                                                py::arg("random_state") = random_state, py::arg("shuffle") = true));
}

// The outside splitter is imported at every attempt that needs it, so the
// module loads and splits without that package.
Split fair_split(object x, object y, double share, object random_state, object fairness_info) {
    // The lookup runs inside the try of stratified_attempt, so a failing import or splitter
    // propagates unless it is one of the two ValueErrors read there.
    object splitter = from_import("mivo.lib.bralix.util", "fair_stratified_train_test_split");
    object positions = row_positions(x);
    // Both keys must be present; a missing key raises KeyError, which stratified_attempt does not
    // catch.
    object favorable_labels = fairness_info[py::str("favorable_labels")];
    object protected_attributes = fairness_info[py::str("protected_attributes")];
    return Split::of(splitter(x, y, positions, py::arg("favorable_labels") = favorable_labels,
                              py::arg("protected_attributes") = protected_attributes, py::arg("test_size") = share,
                              py::arg("random_state") = random_state));
}

// Replaces scikit-learn's message about test_size and the number of classes, which speaks of the
// splitter's keywords rather than of the data.
const char* const kTooManyClasses =
    "The number of classes is greater than the number of rows reserved as holdout data. To resolve this, "
    "either increase the proportion of the holdout data, or increase the size of the data set.";

// scikit-learn's refusal of a class with a single row; releases before 1.8
// spoke of one class, current ones of classes.
bool names_too_small_class(const std::string& text) {
    // Either wording sends the attempt to the unstratified fallback.
    return holds(text, "The least populated class in y has only") ||
           holds(text, "The least populated classes in y have only");
}

// Raises a ValueError with `message` and chains the caught error as both its cause and its
// context, as `raise ... from e` does in Python.
[[noreturn]] void raise_from(const char* message, const py::error_already_set& cause) {
    object error = py::reinterpret_borrow<object>(PyExc_ValueError)(py::str(message));
    error.attr("__cause__") = cause.value();
    error.attr("__context__") = cause.value();
    raise_object(error);
}

// One attempt of the stratified family: the fairness or the stratified split,
// and the unstratified one when a class is too small to be divided.
Split stratified_attempt(object x, object y, double share, object random_state, object fairness_info) {
    try {
        if (!fairness_info.is_none()) return fair_split(x, y, share, random_state, fairness_info);
        return stratified_split(x, y, share, random_state);
    } catch (py::error_already_set& e) {
        // Only ValueErrors are read; anything else, such as a KeyError from fairness_info,
        // propagates unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        const std::string text = str(e.value());
        // Both substrings must appear, so this message is rewritten into kTooManyClasses instead
        // of falling back.
        if (holds(text, "test_size") && holds(text, "should be greater or equal to the number of classes"))
            raise_from(kTooManyClasses, e);
        // Any other ValueError propagates; only the too-small-class refusal reaches the
        // unstratified split below.
        if (!names_too_small_class(text)) throw;
    }
    return unstratified_split(x, y, share, random_state);
}

// True when at least two distinct values are present, e.g. [1, 1, 1] has one unique value and
// gives false.
bool several_labels(py::handle labels) { return py::len(global("np").attr("unique")(labels)) > 1; }

object make_holdout_split(object x, object y, object learning_type, object test_size, object random_state,
                          object fairness_info, object return_only_holdout) {
    // A local copy of the share, because the stratified loop doubles it between attempts.
    double share = py::cast<double>(test_size);  // a float already (its declaration converts it)
    // Only these three strings stratify; any other learning type, None included, gets a single
    // regression split with no check on the labels.
    const bool stratified = equal(learning_type, py::str("classification")) ||
                            equal(learning_type, py::str("binary")) ||
                            equal(learning_type, py::str("multiclass"));
    Split split;
    if (!stratified) {
        split = regression_split(x, y, share, random_state);
    } else {
        // Doubling the holdout share until both parts see two labels; the last
        // attempt is the first at half the rows or more.
        for (;;) {
            // Every attempt uses the same random_state; only the share changes between attempts.
            split = stratified_attempt(x, y, share, random_state, fairness_info);
            // Both parts need at least two labels, for example a holdout of only one class ends
            // this attempt without a result.
            if (several_labels(split.y_train) && several_labels(split.y_holdout)) break;
            // Checked after the attempt, so a share of 0.5 or more is tried once: 0.1 gives
            // attempts at 0.1, 0.2, 0.4 and 0.8, and an unbalanced result at 0.8 raises. A start
            // below 0.5 never doubles past 1.
            if (share >= 0.5) raise(PyExc_ValueError, "Label distribution is too imbalanced to generate a holdout set");
            share *= 2;
        }
    }
    // Any truthy value selects the three-part result.
    if (truth(return_only_holdout)) return py::make_tuple(split.x_holdout, split.y_holdout, split.holdout_indices);
    return py::make_tuple(split.x_train, split.x_holdout, split.y_train, split.y_holdout, split.train_indices,
                          split.holdout_indices);
}

const char* const kHoldoutDoc =
    "Split training data into a training part and a holdout part.\n"
    "\n"
    "Keeps the older way of retrieving a holdout set working; the newer way is a\n"
    "holdout set supplied by the user.  For the learning types \"classification\",\n"
    "\"binary\" and \"multiclass\" the split is stratified by the target (through the\n"
    "fairness-aware splitter when `fairness_info` is given), falls back to an\n"
    "unstratified split when a class is too small, and is repeated with a doubled\n"
    "holdout share until both parts hold at least two distinct target values.\n"
    "Other learning types get one shuffled split.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "x : features (a 2-D array or a pandas frame)\n"
    "y : the target, one value per row of x\n"
    "learning_type : str or None, e.g. \"classification\" or \"regression\"\n"
    "test_size : float, the share of rows for the holdout part, between 0 and 1\n"
    "random_state : int, default 33, the seed of every split\n"
    "fairness_info : dict or None; \"favorable_labels\" holds the favourable target\n"
    "    labels, \"protected_attributes\" a list of dicts with \"feature\" (a column name)\n"
    "    and \"reference_group\" (a list of values or of [low, high] ranges)\n"
    "return_only_holdout : bool, default True\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(x_holdout, y_holdout, holdout_indices) when return_only_holdout is true, else\n"
    "(x_train, x_holdout, y_train, y_holdout, train_indices, holdout_indices).";

void def_make_holdout_split(py::module_& m) {
    // test_size goes through the float conversion (numbers and objects with
    // __float__/__index__ pass, a text is refused, not parsed as float("0.2")
    // would), then learning_type must be exactly a str or None.
    object array = global("array"), Tuple = global("Tuple");
    // All parameters are keyword-only; random_state defaults to 33 and return_only_holdout to
    // True, while x, y, learning_type and test_size have no default.
    def(m, "make_holdout_split",
        {kwonly("x").annotated(array), kwonly("y").annotated(array), kwonly("learning_type").enforce(builtin("str")),
         kwonly("test_size").enforce(builtin("float")), kwonly("random_state", py::int_(33)).annotated(builtin("int")),
         kwonly("fairness_info", py::none()).annotated(global("Dict")[py::make_tuple(builtin("str"), global("List"))]),
         kwonly("return_only_holdout", py::bool_(true)).annotated(builtin("bool")),
         returns(global("Union")[py::make_tuple(Tuple[py::make_tuple(array, array, array)],
                                                Tuple[py::make_tuple(array, array, array, array, array, array)])])},
        &make_holdout_split, kHoldoutDoc);
}

// ---------------------------------------------------------------- target rows

// Row positions as the splitters subscript with them: the list, and for plain
// arrays its index array, made at most once for the target and the features.
struct Rows {
    // Holds a list of row positions and, once needed for an exact ndarray, its index array.
    explicit Rows(object list) : positions(std::move(list)) {}

    object positions;
    object index;

    // The index array is built on first use and cached, so one Rows object serves both the target
    // and the features with a single conversion.
    object for_array() {
        if (!index) index = splitkit::as_row_index(positions);
        return index;
    }
};

// An exact type check: ndarray subclasses are subscripted with the plain list instead.
bool is_exact_ndarray(py::handle value) { return py::type::handle_of(value).is(global("np").attr("ndarray")); }

// Rows of the target at the positions; pandas objects are taken by position,
// as arrays, like the rows of a features frame.
object target_rows(object y, Rows& rows) {
    // Positions are applied with iloc, ignoring the pandas labels, and `.values` hands back a
    // numpy array rather than a pandas object.
    if (py::isinstance(y, global("pd").attr("DataFrame")) || py::isinstance(y, global("pd").attr("Series")))
        return y.attr("iloc")[rows.positions].attr("values");
    return y[is_exact_ndarray(y) ? rows.for_array() : rows.positions];
}

object feature_rows(object X, Rows& rows) {
    // A features frame goes by position as well; any other X is subscripted as `X[rows, :]`, so it
    // must be two-dimensional.
    if (py::isinstance(X, global("pd").attr("DataFrame"))) return X.attr("iloc")[rows.positions].attr("values");
    object which = is_exact_ndarray(X) ? rows.for_array() : rows.positions;
    return X[py::make_tuple(which, py::slice(py::none(), py::none(), py::none()))];
}

// The target's rows (and the features', when given) at the picked positions and
// at the others; with no row picked, all of them are the others.
struct RowParts {
    object y_picked, y_others, X_picked, X_others;

    // Nothing picked: the picked parts are None and the other parts are the whole inputs, X
    // included even when it is None.
    RowParts(object y, object X) : y_picked(py::none()), y_others(y), X_picked(py::none()), X_others(X) {}
    // Starts from the no-pick state so X_picked and X_others stay None and X when X is None, then
    // replaces the target parts (and the feature parts when X is given).
    RowParts(object y, object X, object picked, object others) : RowParts(y, X) {
        Rows other_rows{others}, picked_rows{picked};
        y_others = target_rows(y, other_rows);
        y_picked = target_rows(y, picked_rows);
        if (!X.is_none()) {
            X_others = feature_rows(X, other_rows);
            X_picked = feature_rows(X, picked_rows);
        }
    }
};

// Splits rows by whether the target holds a reference value; with no or empty ref_values the
// result is no tuple at all but X, or y when X is None.
object numpy_split_on_target_values(object y, object X, object ref_values, object return_indices) {
    if (ref_values.is_none() || !truth(ref_values)) return X.is_none() ? y : X;

    // Calls through the module attribute, so output_type "list" yields the positions whose target
    // is a reference value.
    object ref_indices = global("ref_values_indicator")(py::arg("y") = y, py::arg("ref_values") = ref_values,
                                                       py::arg("output_type") = "list");
    object non_ref_indices;
    RowParts ref(y, X);
    // With no matching row, the picked parts stay None and every position counts as non-reference,
    // while ref_indices is returned as the empty list.
    if (truth(ref_indices)) {
        non_ref_indices = global("filter_list")(py::arg("full_list") = all_positions(y),
                                                py::arg("exclude_list") = ref_indices);
        ref = RowParts(y, X, ref_indices, non_ref_indices);
    } else {
        non_ref_indices = all_positions(y);
    }
    const bool with_indices = truth(return_indices);
    if (X.is_none()) {
        // The tuples always put the reference (picked) rows before the others, and the row lists
        // last.
        if (with_indices) return py::make_tuple(ref.y_picked, ref.y_others, ref_indices, non_ref_indices);
        return py::make_tuple(ref.y_picked, ref.y_others);
    }
    if (with_indices)
        return py::make_tuple(ref.X_picked, ref.y_picked, ref.X_others, ref.y_others, ref_indices, non_ref_indices);
    return py::make_tuple(ref.X_picked, ref.y_picked, ref.X_others, ref.y_others);
}

void def_numpy_split_on_target_values(py::module_& m) {
    def(m, "numpy_split_on_target_values",
        {arg("y").annotated(frame_or_array()), arg("X", py::none()).annotated(frame_or_array()),
         arg("ref_values", py::none()).annotated(list_or_set()),
         arg("return_indices", py::bool_(false)).annotated(builtin("bool"))},
        &numpy_split_on_target_values);
}

object ref_values_indicator(object y, object ref_values, object output_non_reference_indicator_flag,
                            object output_type) {
    object pd = global("pd");
    // isinstance checks, so subclasses of these three types pass; the check runs before the None
    // test, so a wrong y type raises even when ref_values is None.
    if (!py::isinstance(y, pd.attr("DataFrame")) && !py::isinstance(y, global("np").attr("ndarray")) &&
        !py::isinstance(y, pd.attr("Series")))
        raise(PyExc_ValueError, "y is not of type: pd.DataFrame or np.array. y type: " + str(py::type::handle_of(y)));
    if (ref_values.is_none()) return py::list();
    // A set goes to numpy as its members: numpy would take a set as one value.
    object values = builtin("list")(ref_values);
    // Empty reference values give an empty list whatever output_type asks for.
    if (py::len(values) == 0) return py::list();

    // Any output_type other than "int" or "bool" is read as "list", e.g. "positions" gives row
    // positions.
    const char output = equal(output_type, py::str("int")) ? 'i' : equal(output_type, py::str("bool")) ? 'b' : 'l';
    // The fast path answers for plain 1-D targets; when it returns nothing, numpy's isin below
    // gives the same answer.
    if (auto marks = splitkit::reference_membership(y, values, output_non_reference_indicator_flag, output)) return *marks;
    object mask = global("np").attr("isin")(y, values, py::arg("invert") = output_non_reference_indicator_flag);
    // One 0/1 int per row, with the row count taken from y.shape[0].
    if (equal(output_type, py::str("int"))) return splitkit::mask_as_int_list(mask, y.attr("shape")[py::int_(0)]);
    if (equal(output_type, py::str("bool"))) return splitkit::mask_as_list(mask);
    // The flag was already applied by `invert`, so the positions wanted are always those marked
    // True.
    return splitkit::mask_positions(mask, true);
}

const char* const kRefIndicatorDoc =
    "Return where y holds one of the reference values (or, with\n"
    "output_non_reference_indicator_flag, where it holds none of them), as a list.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "y : numpy array, pandas frame or series\n"
    "ref_values : list or set of values; None or empty gives []\n"
    "output_non_reference_indicator_flag : bool, mark the other cells instead\n"
    "output_type : \"list\" (row positions), \"int\" (0/1 per row) or \"bool\"\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> y = np.array([\"one\", \"two\", \"three\", \"four\"])\n"
    ">>> ref_values_indicator(y, [\"two\", \"one\"], output_type=\"list\")\n"
    "[0, 1]\n"
    ">>> ref_values_indicator(y, [\"two\", \"one\"], output_type=\"int\")\n"
    "[1, 1, 0, 0]\n"
    ">>> ref_values_indicator(y, [\"two\", \"one\"], output_type=\"bool\")\n"
    "[True, True, False, False]\n"
    ">>> ref_values_indicator(y, [\"two\", \"one\"], True, output_type=\"bool\")\n"
    "[False, False, True, True]";

void def_ref_values_indicator(py::module_& m) {
    def(m, "ref_values_indicator",
        {arg("y").annotated(frame_or_array()), arg("ref_values", py::none()).annotated(list_or_set()),
         arg("output_non_reference_indicator_flag", py::bool_(false)).annotated(builtin("bool")),
         arg("output_type", py::str("list")).enforce(builtin("str")), returns(global("array"))},
        &ref_values_indicator, kRefIndicatorDoc);
}

object missing_values_indicator(object y, object missing_values_reference_list,
                                object output_non_missing_indicator_flag, object output_type) {
    // None means the default markers imported from arraykit.
    if (missing_values_reference_list.is_none())
        missing_values_reference_list = global("global_missing_values_reference_list");
    // A frame is read as its numpy values before the markers are compared.
    if (py::isinstance(y, global("pd").attr("DataFrame"))) y = y.attr("values");
    // Of the three results of the missing-value computation, only the first, the mask, is used.
    object mask = unpack(global("numpy_compute_missing_indicator")(y, missing_values_reference_list, false), 3)[0];

    const bool non_missing = truth(output_non_missing_indicator_flag);
    // Unlike the "list" output, "bool" and "int" return numpy arrays, not lists.
    if (equal(output_type, py::str("bool")))
        return non_missing ? object(global("np").attr("invert")(mask)) : mask;
    if (equal(output_type, py::str("int"))) {
        object marks = non_missing ? object(global("np").attr("invert")(mask)) : mask;
        // The 0/1 marks are cast to int64.
        return marks.attr("astype")(global("np").attr("int64"));
    }
    // Positions whose mark equals the wanted value: with the flag off, the missing cells (True);
    // with it on, the present cells (False), so no inversion is needed here.
    return splitkit::mask_positions(mask, !non_missing);
}

const char* const kMissingIndicatorDoc =
    "Return where y holds a missing-value marker (or, with\n"
    "output_non_missing_indicator_flag, where it holds none).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "y : the target (a pandas frame is read as its values)\n"
    "missing_values_reference_list : the markers; None means the default markers\n"
    "output_non_missing_indicator_flag : bool, mark the present cells instead\n"
    "output_type : \"list\" (row positions), \"int\" (int64 array of 0/1) or \"bool\"\n"
    "    (boolean array)";

void def_missing_values_indicator(py::module_& m) {
    object Optional = global("Optional");
    def(m, "missing_values_indicator",
        {arg("y").annotated(frame_or_array()),
         arg("missing_values_reference_list", py::none()).annotated(optional_markers()),
         arg("output_non_missing_indicator_flag", py::bool_(false)).annotated(Optional[builtin("bool")]),
         arg("output_type", py::str("list")).annotated(Optional[builtin("str")]), returns(global("array"))},
        &missing_values_indicator, kMissingIndicatorDoc);
}

object numpy_remove_missing_target_rows(object y, object X, object missing_values_reference_list) {
    // Calls through the module attribute and asks for the positions of the missing cells.
    object missing_target_rows = global("missing_values_indicator")(
        py::arg("y") = y, py::arg("missing_values_reference_list") = missing_values_reference_list,
        py::arg("output_non_missing_indicator_flag") = false, py::arg("output_type") = "list");
    object non_missing_target_rows;
    RowParts missing(y, X);
    // With nothing missing, every row counts as non-missing, the missing parts stay None and
    // missing_target_rows is the empty result.
    if (truth(missing_target_rows)) {
        non_missing_target_rows = global("filter_list")(all_positions(y), missing_target_rows);
        missing = RowParts(y, X, missing_target_rows, non_missing_target_rows);
    } else {
        non_missing_target_rows = all_positions(y);
    }
    // Non-missing rows come first here, the opposite of numpy_split_on_target_values, which puts
    // its picked rows first.
    if (X.is_none())
        return py::make_tuple(missing.y_others, non_missing_target_rows, missing.y_picked, missing_target_rows);
    return py::make_tuple(missing.X_others, missing.y_others, non_missing_target_rows, missing.X_picked,
                          missing.y_picked, missing_target_rows);
}

const char* const kRemoveMissingDoc =
    "Split the target (and X) into the rows whose target is present and the rows\n"
    "whose target is missing.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "y : the target\n"
    "X : the features, one row per target cell, or None\n"
    "missing_values_reference_list : the markers; None means the default markers\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(y_non_missing_target_rows, non_missing_target_rows, y_missing_target_rows,\n"
    "missing_target_rows) without X, else (X_non_missing_target_rows,\n"
    "y_non_missing_target_rows, non_missing_target_rows, X_missing_target_rows,\n"
    "y_missing_target_rows, missing_target_rows).";

void def_numpy_remove_missing_target_rows(py::module_& m) {
    def(m, "numpy_remove_missing_target_rows",
        {arg("y").annotated(frame_or_array()), arg("X", py::none()).annotated(frame_or_array()),
         arg("missing_values_reference_list", py::none()).annotated(optional_markers())},
        &numpy_remove_missing_target_rows, kRemoveMissingDoc);
}


}  // namespace

PYBIND11_MODULE(splitkit, m) {
    // Binds the module before any attribute is set, so the lookups through `global` read this
    // module's attributes.
    global.bind(m);

    // numpy, pandas, scikit-learn and arraykit are imported when the module loads, so loading
    // fails without them; the fairness splitter is imported only when a call needs it.
    from_import(m, "typing", {"Dict", "Tuple", "Union", "List", "Optional"});
    m.attr("np") = import("numpy");
    m.attr("pd") = import("pandas");
    from_import(m, "numpy", {"array"});
    from_import(m, "sklearn.model_selection", {"train_test_split"});
    from_import(m, "vexlo_libs.utils.arraykit",
                {"numpy_compute_missing_indicator", "global_missing_values_reference_list"});

    // `__all__` names only two of the functions, so a star import brings only these, though all
    // six functions below are module attributes.
    py::list all;
    all.append("make_holdout_split");
    all.append("numpy_remove_missing_target_rows");
    m.attr("__all__") = all;

    // Definition order does not matter for calls between these functions, since they look each
    // other up through the module attributes only when called.
    def_make_holdout_split(m);
    def_numpy_split_on_target_values(m);
    def_ref_values_indicator(m);
    splitkit::def_filter_list(m);
    def_missing_values_indicator(m);
    def_numpy_remove_missing_target_rows(m);
}
