// Per-candidate machinery of the generating transforms (see candidates.hpp).
//
// The join has two roads.  The usual one allocates the result once, copies X
// by numpy and each float32/float64 block by a C++ pass that turns NaN and
// infinities into 0 while it copies (GIL released; only plain blocks, native
// and aligned, are read as raw memory).  Blocks that are not plain, and
// results of another dtype, take numpy's assignment from a private cleared
// copy.  When the shapes do not fit one result (rows that differ, arrays of
// other ranks) numpy's own concatenation runs on cleared blocks and gives what
// it gives, errors included.
#include "candidates.hpp"

#include "vexlo/arrays.hpp"

#include <cmath>
#include <string>

namespace morphkit {

using namespace vexlo;

// ---------------------------------------------------------------- predicates

py::object named_series(py::handle column, py::handle column_name) {
    py::object pd = global("pd");
    if (py::isinstance(column, pd.attr("Series"))) return py::reinterpret_borrow<py::object>(column);
    return pd.attr("Series")(column, py::arg("name") = column_name, py::arg("copy") = false);
}

bool predicates_accept(py::handle tgraph, py::handle predicates, py::handle column, py::handle column_name) {
    const bool cached = !tgraph.is_none();
    for (py::handle item : predicates) {
        py::object predicate = py::reinterpret_borrow<py::object>(item);
        py::object fc_name = predicate.attr("__name__");
        py::object answer;
        if (cached && truth(tgraph.attr("fcache_contains_key")(fc_name, column_name))) {
            answer = tgraph.attr("does_col_satisfy_fc")(fc_name, column_name);
        } else {
            // A series of its own for every predicate: one that renames or
            // reindexes its argument does not change what the next one sees.
            answer = predicate(named_series(column, column_name));
            if (cached) tgraph.attr("add_to_fc_cache")(fc_name, column_name, answer);
        }
        if (!truth(answer)) return false;
    }
    return true;
}

// ---------------------------------------------------------------- outputs

namespace {

std::string type_name(py::handle value) { return str(py::type::handle_of(value).attr("__name__")); }

py::object as_column(py::handle array) {
    py::object a = global("np").attr("asarray")(array);
    if (a.attr("ndim").cast<int>() != 1) return a;
    return global("np").attr("expand_dims")(a, -1);
}

py::object tuple_output(py::tuple output) {
    if (py::len(output) > 0 && type_name(output[0]) == "Series") {
        py::list first_two;
        first_two.append(output[0]);
        first_two.append(output[1]);  // the interpreter's IndexError for a lone series
        return global("TGen").attr("get_df_from_tuple_of_series")(first_two).attr("values");
    }
    py::list columns;
    for (py::handle element : output) columns.append(as_column(element));
    return global("np").attr("concatenate")(py::tuple(columns), py::arg("axis") = 1);
}

}  // namespace

py::object normalise_output(py::object output) {
    const std::string kind = type_name(output);
    py::object normal;
    if (kind == "csr_matrix")
        normal = output.attr("toarray")();
    else if (kind == "tuple")
        normal = tuple_output(py::reinterpret_borrow<py::tuple>(output));
    else if (kind == "ndarray")
        return output;
    else if (kind == "DataFrame")
        normal = output.attr("values");
    else if (kind == "Series")
        normal = as_column(output.attr("values"));
    else
        normal = output.attr("toarray")();
    return global("np").attr("asarray")(normal);
}

py::ssize_t output_width(const py::object& normalised) {
    py::object shape = normalised.attr("shape");
    if (py::len(shape) == 1) return 1;
    return py::reinterpret_steal<py::object>(PyNumber_Index(shape[py::int_(1)].ptr())).cast<py::ssize_t>();
}

// ---------------------------------------------------------------- names

void UniqueNames::load() {
    if (loaded_) return;
    py::list names = builtin("list")(existing_);  // a copy: new names go to our list only
    for (py::handle name : names) {
        if (PySet_Add(set_.ptr(), name.ptr()) == 0) continue;
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // a name that cannot be hashed: plain membership, as a list has it
        as_list_ = true;
        list_ = names;
        set_ = py::set();
        break;
    }
    loaded_ = true;
}

bool UniqueNames::taken(const py::object& name) { return as_list_ ? contains(list_, name) : contains(set_, name); }

py::object UniqueNames::claim(py::object proposed) {
    load();
    py::handle randint = global("random").attr("randint");
    while (taken(proposed)) proposed = proposed + py::str("-") + py::str(randint(0, 9));
    if (as_list_)
        list_.append(proposed);
    else
        set_.add(proposed);
    return proposed;
}

// ---------------------------------------------------------------- joining

py::array cleared_copy(py::handle block) {
    py::array copy = global("np").attr("array")(block);
    global("FrameKit").attr("replace_nan_and_inf")(copy);
    return copy;
}

namespace {

py::ssize_t as_size(py::handle value) {
    return py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr())).cast<py::ssize_t>();
}

bool is_plain_float(const py::array& a) {
    if (dtype_kind(a) != 'f' || (a.itemsize() != 4 && a.itemsize() != 8)) return false;
    if (!(a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) return false;
    return truth(a.dtype().attr("isnative"));
}

template <class S, class D>
void copy_clearing(const Strided2D<S>& from, const Strided2D<D>& to) {
    for (py::ssize_t r = 0; r < from.rows; ++r)
        for (py::ssize_t c = 0; c < from.cols; ++c) {
            const S v = from(r, c);
            to(r, c) = std::isfinite(v) ? static_cast<D>(v) : D(0);
        }
}

template <class S>
void copy_clearing_into(const Strided2D<S>& from, const py::array& dest) {
    if (dest.itemsize() == 8)
        copy_clearing(from, view2d<double>(dest));
    else
        copy_clearing(from, view2d<float>(dest));
}

// Numbers promote among themselves the same way in numpy's joins and in
// result_type; other kinds (text, objects, dates) are left to the join itself.
bool is_number_kind(const py::array& a) {
    const char kind = dtype_kind(a);
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
}

py::array two_dimensional(const py::array& block) {
    if (block.ndim() == 2) return block;
    return block.attr("reshape")(block.shape(0), 1);
}

py::tuple columns(py::ssize_t start, py::ssize_t stop) {
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(start, stop, 1));
}

}  // namespace

void NewColumns::add(py::object output) {
    py::array block = global("np").attr("asarray")(output);
    if (block.ndim() == 2 && block.shape(1) == 0) return;
    const char kind = dtype_kind(block);
    if (kind == 'b' || kind == 'i' || kind == 'u') {
        blocks_.push_back({block, true});
    } else if (kind == 'f' && (block.itemsize() == 4 || block.itemsize() == 8)) {
        blocks_.push_back({block, false});  // cleared while it is copied into the result
    } else {
        blocks_.push_back({cleared_copy(block), true});
    }
}

py::object NewColumns::joined_by_numpy(py::handle X, bool only_new) const {
    py::object np = global("np");
    py::list arrays;
    for (const Block& b : blocks_) {
        py::array a = b.clean ? b.array : cleared_copy(b.array);
        arrays.append(a.ndim() == 1 ? np.attr("expand_dims")(a, -1) : py::object(a));
    }
    py::object N = np.attr("concatenate")(py::tuple(arrays), py::arg("axis") = 1);
    if (only_new) return N;
    return np.attr("concatenate")(py::make_tuple(X, N), py::arg("axis") = 1);
}

py::object NewColumns::join(py::handle X, bool only_new) const {
    py::object np = global("np");
    const py::ssize_t rows = as_size(X.attr("shape")[py::int_(0)]);
    if (blocks_.empty()) {
        if (!only_new) return py::reinterpret_borrow<py::object>(X);
        return np.attr("empty")(py::make_tuple(rows, 0), py::arg("dtype") = np.attr("float32"));
    }

    py::array inputs;
    if (!only_new) inputs = np.attr("asarray")(X);
    if (!only_new && (inputs.ndim() != 2 || inputs.shape(0) != rows || !is_number_kind(inputs)))
        return joined_by_numpy(X, only_new);
    py::ssize_t total = only_new ? 0 : inputs.shape(1);
    // result_type also gives the native byte order that a join gives.
    py::handle result_type = np.attr("result_type");
    py::object dtype = result_type(only_new ? blocks_.front().array.dtype() : inputs.dtype());
    for (const Block& b : blocks_) {
        if ((b.array.ndim() != 1 && b.array.ndim() != 2) || b.array.shape(0) != rows || !is_number_kind(b.array))
            return joined_by_numpy(X, only_new);
        total += b.array.ndim() == 1 ? 1 : b.array.shape(1);
        py::object block_dtype = b.array.dtype();
        if (!dtype.equal(block_dtype)) dtype = result_type(dtype, block_dtype);
    }

    py::array result = np.attr("empty")(py::make_tuple(rows, total), py::arg("dtype") = dtype);
    py::ssize_t offset = 0;
    if (!only_new) {
        offset = inputs.shape(1);
        result[columns(0, offset)] = inputs;
    }
    const bool float_result = is_plain_float(result);
    for (const Block& b : blocks_) {
        py::array block = two_dimensional(b.array);
        const py::ssize_t width = block.shape(1);
        py::array dest = result[columns(offset, offset + width)];
        offset += width;
        if (b.clean) {
            dest[py::ellipsis()] = block;
        } else if (float_result && is_plain_float(block)) {
            py::gil_scoped_release release;
            if (block.itemsize() == 8)
                copy_clearing_into(view2d<double>(block), dest);
            else
                copy_clearing_into(view2d<float>(block), dest);
        } else {
            dest[py::ellipsis()] = cleared_copy(block);
        }
    }
    return result;
}

}  // namespace morphkit
