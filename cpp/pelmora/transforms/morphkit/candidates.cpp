// Per-candidate machinery of the generating transforms (see candidates.hpp).
//
// The join has three roads.  Streaming: plain float blocks of one dtype and
// width are copied, NaN and infinities turned into 0 on the way (integer and
// bool blocks of the join's own dtype as they are), into a column-major
// staging area and from there, tile by tile of rows, into the
// result allocated at the first block (C++ passes, GIL released; only plain
// blocks, native and aligned, are read as raw memory).  Held: the other
// blocks wait for the end, when one result of numpy's join dtype is
// allocated, plain float blocks go in by the same pass and the rest by
// numpy's assignment from a private cleared copy.  When the shapes do not fit
// one result (rows that differ, arrays of other ranks) numpy's own
// concatenation runs on cleared blocks and gives what it gives, errors
// included.
#include "candidates.hpp"

#include "vexlo/arrays.hpp"
#include "vexlo/threads.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

namespace morphkit {

using namespace vexlo;

// ---------------------------------------------------------------- reading X

py::object columns_of(py::handle X, py::handle candidate) { return column_of(X, builtin("list")(candidate)); }

// ---------------------------------------------------------------- predicates

py::object named_series(py::handle column, py::handle column_name) {
    py::object pd = global("pd");
    if (py::isinstance(column, pd.attr("Series"))) return py::reinterpret_borrow<py::object>(column);
    return pd.attr("Series")(column, py::arg("name") = column_name, py::arg("copy") = false);
}

bool predicates_accept(py::handle tgraph, py::handle predicates, py::handle column, py::handle column_name) {
    return predicates_accept_lazily(tgraph, predicates, column_name, [&] { return column; });
}

// ---------------------------------------------------------------- outputs

namespace {

std::string type_name(py::handle value) { return str(py::type::handle_of(value).attr("__name__")); }

py::object as_column(py::handle array) {
    py::object a = global("np").attr("asarray")(array);
    if (a.attr("ndim").cast<int>() != 1) return a;
    return global("np").attr("expand_dims")(a, -1);
}

// Read through the item and iteration protocols: the kind is told by the
// class's name alone, which a class that is no tuple may carry.
py::object tuple_output(py::object output) {
    if (py::len(output) > 0 && type_name(output[py::int_(0)]) == "Series") {
        py::list first_two;
        first_two.append(output[py::int_(0)]);
        first_two.append(output[py::int_(1)]);  // the interpreter's IndexError for a lone series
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
        normal = tuple_output(output);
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
    return index_size(shape[py::int_(1)]);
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

// Numbers promote among themselves the same way in numpy's joins and in
// result_type; other kinds (text, objects, dates) are left to the join itself.
bool is_number_kind(const py::array& a) {
    const char kind = dtype_kind(a);
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
}

py::array cleared_copy(py::handle block) {
    py::array copy = global("np").attr("array")(block);
    global("FrameKit").attr("replace_nan_and_inf")(copy);
    return copy;
}

bool is_plain_float(const py::array& a) {
    if (dtype_kind(a) != 'f' || (a.itemsize() != 4 && a.itemsize() != 8)) return false;
    if (!(a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) return false;
    return truth(a.dtype().attr("isnative"));
}

namespace {

// Columns staged before they go into the result together: enough to write
// the result's rows in runs, few enough (in number and in bytes) that the
// staging area stays small.
constexpr py::ssize_t kStagedColumns = 64;
constexpr py::ssize_t kStagedBytes = py::ssize_t(8) << 20;
// Rows copied as one tile.
constexpr py::ssize_t kTileRows = 64;

py::ssize_t block_width(const py::array& a) { return a.ndim() == 1 ? 1 : a.shape(1); }

py::array two_dimensional(const py::array& block) {
    if (block.ndim() == 2) return block;
    return block.attr("reshape")(block.shape(0), 1);
}

py::tuple columns(py::ssize_t start, py::ssize_t stop) { return column_key(py::slice(start, stop, 1)); }

// ---------------------------------------------------------------- the copy kernel

template <class S>
struct Source {
    Strided2D<const S> from;
    py::ssize_t offset;  // first column in the result
};

template <class S>
Strided2D<const S> source_view(const py::array& a) {
    if (a.ndim() == 2) return read2d<S>(a);
    return {static_cast<char*>(const_cast<void*>(a.data())), a.shape(0), 1, a.strides(0), 0};
}

// Rows [first, last), tile by tile of rows, each row written in order: the
// lines of the blocks that a tile reads stay in cache from one row to the next.
template <class S, class D>
void copy_rows_clearing(const std::vector<Source<S>>& sources, const Strided2D<D>& to, py::ssize_t first,
                        py::ssize_t last) {
    for (py::ssize_t r0 = first; r0 < last; r0 += kTileRows) {
        const py::ssize_t r1 = std::min(last, r0 + kTileRows);
        for (py::ssize_t r = r0; r < r1; ++r)
            for (const Source<S>& p : sources)
                for (py::ssize_t c = 0; c < p.from.cols; ++c) {
                    const S v = p.from(r, c);
                    to(r, p.offset + c) = std::isfinite(v) ? static_cast<D>(v) : D(0);
                }
    }
}

// Stretches of rows shared among threads.
template <class D>
void copy_sources(const std::vector<Source<double>>& doubles, const std::vector<Source<float>>& floats,
                 const Strided2D<D>& to) {
    over_ranges(static_cast<std::size_t>(to.rows), std::size_t{1} << 14, [&](std::size_t from, std::size_t until) {
        const auto first = static_cast<py::ssize_t>(from), last = static_cast<py::ssize_t>(until);
        if (!doubles.empty()) copy_rows_clearing(doubles, to, first, last);
        if (!floats.empty()) copy_rows_clearing(floats, to, first, last);
    });
}

// Blocks of the destination's own dtype: their bits copied, tile by tile of
// rows as above, stretches of rows shared among threads.  The copy made
// here runs later, on any thread and without the GIL; the arrays must live
// until it has run.
template <class U>
std::function<void()> rows_copy(const std::vector<std::pair<py::array, py::ssize_t>>& blocks, const py::array& dest) {
    std::vector<Source<U>> sources;
    for (const auto& [block, offset] : blocks) sources.push_back({source_view<U>(block), offset});
    const Strided2D<U> to = view2d<U>(dest);
    return [sources, to] {
        over_ranges(static_cast<std::size_t>(to.rows), std::size_t{1} << 14, [&](std::size_t from, std::size_t until) {
            const auto last = static_cast<py::ssize_t>(until);
            for (auto r0 = static_cast<py::ssize_t>(from); r0 < last; r0 += kTileRows) {
                const py::ssize_t r1 = std::min(last, r0 + kTileRows);
                for (py::ssize_t r = r0; r < r1; ++r)
                    for (const Source<U>& p : sources)
                        for (py::ssize_t c = 0; c < p.from.cols; ++c) to(r, p.offset + c) = p.from(r, c);
            }
        });
    };
}

// copy_same_blocks' copy to run later (see rows_copy); empty when the cells
// are not of 1, 2, 4 or 8 bytes.
std::function<void()> same_blocks_copy(const std::vector<std::pair<py::array, py::ssize_t>>& blocks,
                                       const py::array& dest) {
    switch (dest.itemsize()) {
        case 1: return rows_copy<std::uint8_t>(blocks, dest);
        case 2: return rows_copy<std::uint16_t>(blocks, dest);
        case 4: return rows_copy<std::uint32_t>(blocks, dest);
        case 8: return rows_copy<std::uint64_t>(blocks, dest);
        default: return {};
    }
}

// A C-ordered matrix copied into column order: tiles of rows read whole, each
// column of a tile written in one run; stretches of rows shared among threads.
template <class U>
void transpose_rows(const py::array& from, const py::array& to) {
    const Strided2D<const U> src = read2d<U>(from);
    const Strided2D<U> dst = view2d<U>(to);
    py::gil_scoped_release release;
    constexpr py::ssize_t kTile = 256;
    over_ranges(static_cast<std::size_t>(src.rows), std::size_t{1} << 14, [&](std::size_t begin, std::size_t until) {
        const auto last = static_cast<py::ssize_t>(until);
        for (auto r0 = static_cast<py::ssize_t>(begin); r0 < last; r0 += kTile) {
            const py::ssize_t r1 = std::min(last, r0 + kTile);
            for (py::ssize_t c = 0; c < src.cols; ++c)
                for (py::ssize_t r = r0; r < r1; ++r) dst(r, c) = src(r, c);
        }
    });
}

// A plain (native, aligned) bool or number array of 1 to 8 bytes a cell.
bool is_plain_number(const py::array& a) {
    const char kind = dtype_kind(a);
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return false;
    if (!(a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) return false;
    return truth(a.dtype().attr("isnative"));
}

void copy_same_blocks(const std::vector<std::pair<py::array, py::ssize_t>>& blocks, const py::array& dest) {
    if (blocks.empty()) return;
    if (const std::function<void()> copy = same_blocks_copy(blocks, dest)) {
        py::gil_scoped_release release;
        copy();
        return;
    }
    for (const auto& [block, offset] : blocks)
        dest[columns(offset, offset + block_width(block))][py::ellipsis()] = two_dimensional(block);
}

}  // namespace

py::object column_ordered_copy(const py::array& a) {
    py::object copy = global("np").attr("empty")(a.attr("shape"), py::arg("dtype") = a.dtype(), py::arg("order") = "F");
    if (a.ndim() != 2 || !is_plain_number(a)) {
        copy[py::ellipsis()] = a;
        return copy;
    }
    py::array to = py::reinterpret_borrow<py::array>(copy);
    switch (a.itemsize()) {
        case 1: transpose_rows<std::uint8_t>(a, to); break;
        case 2: transpose_rows<std::uint16_t>(a, to); break;
        case 4: transpose_rows<std::uint32_t>(a, to); break;
        case 8: transpose_rows<std::uint64_t>(a, to); break;
        default: copy[py::ellipsis()] = a; break;
    }
    return copy;
}

void copy_plain_floats(const std::vector<std::pair<py::array, py::ssize_t>>& blocks, const py::array& dest) {
    std::vector<Source<double>> doubles;
    std::vector<Source<float>> floats;
    for (const auto& [block, offset] : blocks) {
        if (block.itemsize() == 8)
            doubles.push_back({source_view<double>(block), offset});
        else
            floats.push_back({source_view<float>(block), offset});
    }
    if (dest.itemsize() == 8) {
        const Strided2D<double> to = view2d<double>(dest);
        py::gil_scoped_release release;
        copy_sources(doubles, floats, to);
    } else {
        const Strided2D<float> to = view2d<float>(dest);
        py::gil_scoped_release release;
        copy_sources(doubles, floats, to);
    }
}

// ---------------------------------------------------------------- NewColumns

NewColumns::NewColumns(py::object X, bool only_new, py::ssize_t expected_blocks)
    : X_(std::move(X)), only_new_(only_new), expected_(expected_blocks < 1 ? 1 : expected_blocks) {}

bool NewColumns::start_streaming(const py::array& block) {
    if (!is_plain_number(block) || (block.ndim() != 1 && block.ndim() != 2)) return false;
    rows_ = shape_at(X_, 0);
    if (block.shape(0) != rows_) return false;
    return lay_out(block.dtype(), block_width(block), false);
}

bool NewColumns::lay_out(const py::object& block_dtype, py::ssize_t width, bool copy_aside) {
    settle();  // a copy into an earlier layout, which this one replaces
    py::object np = global("np");
    py::array inputs;
    if (!only_new_) {
        inputs = np.attr("asarray")(X_);
        if (inputs.ndim() != 2 || inputs.shape(0) != rows_ || !is_number_kind(inputs)) return false;
        x_width_ = inputs.shape(1);
    }
    // result_type also gives the native byte order that a join gives.
    py::object dtype = only_new_ ? np.attr("result_type")(block_dtype)
                                 : np.attr("result_type")(inputs.dtype(), block_dtype);
    const py::ssize_t itemsize = dtype.attr("itemsize").cast<py::ssize_t>();
    const char kind = str(dtype.attr("kind"))[0];
    floats_ = kind == 'f';
    if (floats_) {
        // float32/float64 blocks into a float32/float64 result, cleared on the way
        const auto block_itemsize = block_dtype.attr("itemsize").cast<py::ssize_t>();
        if (str(block_dtype.attr("kind")) != "f" || (block_itemsize != 4 && block_itemsize != 8) ||
            (itemsize != 4 && itemsize != 8))
            return false;
    } else if (!dtype.equal(block_dtype)) {
        return false;  // other numbers stream only into a result of their own dtype, copied as they are
    }

    stream_dtype_ = block_dtype;
    stream_width_ = width;
    const py::ssize_t capacity = x_width_ + expected_ * stream_width_;
    try {
        result_ = np.attr("empty")(py::make_tuple(rows_, capacity), py::arg("dtype") = dtype);
    } catch (py::error_already_set& e) {
        // Room for every announced block at the first one's width is more than
        // the system grants: the blocks are held and joined at their real size.
        if (!e.matches(PyExc_MemoryError)) throw;
        return false;
    }
    if (!only_new_) {
        py::array result = result_;
        std::function<void()> copy;
        if (is_plain_number(inputs) && inputs.dtype().equal(result.dtype()))
            copy = same_blocks_copy({{inputs, 0}}, result);  // over threads, which also take the new memory's first touch
        if (!copy) {
            result_[columns(0, x_width_)] = inputs;
        } else if (!(copy_aside && start_aside(copy, inputs))) {
            py::gil_scoped_release release;
            copy();
        }
    }
    written_ = x_width_;
    const py::ssize_t by_bytes = kStagedBytes / std::max<py::ssize_t>(1, rows_ * itemsize);
    const py::ssize_t staged_columns = std::max(stream_width_, std::min(kStagedColumns, by_bytes));
    staging_ = np.attr("empty")(py::make_tuple(rows_, staged_columns), py::arg("dtype") = dtype,
                                py::arg("order") = "F");
    streamed_ = true;
    return true;
}

void NewColumns::prepare(const py::object& dtype) {
    if (started_ || prepared_) return;
    rows_ = shape_at(X_, 0);
    prepared_ = lay_out(dtype, 1, true);
    if (!prepared_) x_width_ = 0;
}

bool NewColumns::start_aside(const std::function<void()>& copy, const py::array& inputs) {
    try {
        aside_ = std::thread(copy);
    } catch (const std::exception&) {
        return false;  // no thread now: copied by the caller
    }
    aside_inputs_ = inputs;
    return true;
}

void NewColumns::settle() {
    if (!aside_.joinable()) return;
    {
        py::gil_scoped_release release;
        aside_.join();
    }
    aside_inputs_ = py::array();
}

NewColumns::~NewColumns() {
    // The copy writes into result_ and reads X: both stay until it is done.
    if (aside_.joinable()) aside_.join();
}

bool NewColumns::take_prepared(const py::object& dtype, py::ssize_t rows, py::ssize_t width) {
    if (!prepared_) return false;
    prepared_ = false;
    if (rows == rows_ && width == 1 && stream_dtype_.equal(dtype)) {
        started_ = streaming_ = true;
        return true;
    }
    // Another first block: it lays out its own result.
    settle();
    result_ = py::array();
    staging_ = py::array();
    stream_dtype_ = py::object();
    stream_width_ = x_width_ = written_ = 0;
    streamed_ = false;
    return false;
}

bool NewColumns::streams(const py::array& block) const {
    if (!is_plain_number(block) || !block.dtype().equal(stream_dtype_)) return false;
    if ((block.ndim() != 1 && block.ndim() != 2) || block.shape(0) != rows_) return false;
    const py::ssize_t width = block_width(block);
    return width == stream_width_ && written_ + staged_ + width <= result_.shape(1);
}

void NewColumns::stage(const py::array& block) {
    if (staged_ + stream_width_ > staging_.shape(1)) flush();
    if (floats_)
        copy_plain_floats({{block, staged_}}, staging_);
    else
        copy_same_blocks({{block, staged_}}, staging_);
    staged_ += stream_width_;
}

bool NewColumns::place(const py::object& dtype, py::ssize_t rows, py::ssize_t count,
                       const std::function<void(char*, py::ssize_t)>& fill) {
    if (!started_ && !take_prepared(dtype, rows, 1)) return false;
    if (!streaming_ || stream_width_ != 1 || rows != rows_ || count < 1) return false;
    if (!stream_dtype_.equal(dtype) || !result_.dtype().equal(dtype)) return false;
    if (written_ + staged_ + count > result_.shape(1)) return false;
    flush();
    fill(static_cast<char*>(result_.mutable_data()) + written_ * result_.strides(1), result_.strides(0));
    written_ += count;
    return true;
}

char* NewColumns::staging_column(const py::object& dtype, py::ssize_t rows) {
    if (!started_ && !take_prepared(dtype, rows, 1)) return nullptr;
    if (!streaming_ || stream_width_ != 1 || rows != rows_) return nullptr;
    if (!stream_dtype_.equal(dtype) || !staging_.dtype().equal(stream_dtype_)) return nullptr;
    if (written_ + staged_ + 1 > result_.shape(1)) return nullptr;
    if (staged_ + 1 > staging_.shape(1)) flush();
    return static_cast<char*>(staging_.mutable_data()) + staged_ * staging_.strides(1);
}

void NewColumns::flush() {
    if (staged_ == 0) return;
    if (floats_)
        copy_plain_floats({{staging_[columns(0, staged_)], written_}}, result_);
    else
        copy_same_blocks({{staging_[columns(0, staged_)], written_}}, result_);
    written_ += staged_;
    staged_ = 0;
}

void NewColumns::hold(py::array block) {
    const char kind = dtype_kind(block);
    if (kind == 'b' || kind == 'i' || kind == 'u')
        held_.push_back({block, true});
    else if (kind == 'f' && (block.itemsize() == 4 || block.itemsize() == 8))
        held_.push_back({block, false});  // cleared while it is copied into the result
    else
        held_.push_back({cleared_copy(block), true});
}

void NewColumns::add(py::object output) {
    py::array block = global("np").attr("asarray")(output);
    if (block.ndim() == 2 && block.shape(1) == 0) return;
    if (!started_) {
        const bool plain = is_plain_float(block) && (block.ndim() == 1 || block.ndim() == 2);
        if (!take_prepared(block.dtype(), plain ? block.shape(0) : -1, plain ? block_width(block) : 0)) {
            started_ = true;
            streaming_ = start_streaming(block);
        }
    }
    if (streaming_) {
        if (streams(block)) {
            stage(block);
            return;
        }
        flush();
        streaming_ = false;
    }
    hold(block);
}

py::object NewColumns::joined_by_numpy(py::handle X, const std::vector<Block>& blocks) const {
    py::object np = global("np");
    py::list arrays;
    for (const Block& b : blocks) {
        py::array a = b.clean ? b.array : cleared_copy(b.array);
        arrays.append(a.ndim() == 1 ? np.attr("expand_dims")(a, -1) : py::object(a));
    }
    py::object N = np.attr("concatenate")(py::tuple(arrays), py::arg("axis") = 1);
    if (only_new_) return N;
    return np.attr("concatenate")(py::make_tuple(X, N), py::arg("axis") = 1);
}

py::object NewColumns::join_held(py::handle X, const std::vector<Block>& blocks) const {
    py::object np = global("np");
    const py::ssize_t rows = shape_at(X, 0);
    py::array inputs;
    if (!only_new_) inputs = np.attr("asarray")(X);
    if (!only_new_ && (inputs.ndim() != 2 || inputs.shape(0) != rows || !is_number_kind(inputs)))
        return joined_by_numpy(X, blocks);
    py::ssize_t total = only_new_ ? 0 : inputs.shape(1);
    py::handle result_type = np.attr("result_type");
    py::object dtype = result_type(only_new_ ? blocks.front().array.dtype() : inputs.dtype());
    for (const Block& b : blocks) {
        if ((b.array.ndim() != 1 && b.array.ndim() != 2) || b.array.shape(0) != rows || !is_number_kind(b.array))
            return joined_by_numpy(X, blocks);
        total += block_width(b.array);
        py::object block_dtype = b.array.dtype();
        if (!dtype.equal(block_dtype)) dtype = result_type(dtype, block_dtype);
    }

    py::array result = np.attr("empty")(py::make_tuple(rows, total), py::arg("dtype") = dtype);
    const bool float_result = is_plain_float(result);
    const bool number_result = is_plain_number(result);
    std::vector<std::pair<py::array, py::ssize_t>> plain, same;
    py::ssize_t offset = 0;
    if (!only_new_) {
        if (number_result && is_plain_number(inputs) && inputs.dtype().equal(result.dtype()))
            same.emplace_back(inputs, 0);
        else
            result[columns(0, inputs.shape(1))] = inputs;
        offset = inputs.shape(1);
    }
    for (const Block& b : blocks) {
        const py::ssize_t width = block_width(b.array);
        if (!b.clean && float_result && is_plain_float(b.array)) {
            plain.emplace_back(b.array, offset);
        } else if (b.clean && number_result && is_plain_number(b.array) && b.array.dtype().equal(result.dtype())) {
            same.emplace_back(b.array, offset);
        } else {
            py::array dest = result[columns(offset, offset + width)];
            dest[py::ellipsis()] = b.clean ? two_dimensional(b.array) : two_dimensional(cleared_copy(b.array));
        }
        offset += width;
    }
    copy_plain_floats(plain, result);
    copy_same_blocks(same, result);
    return result;
}

py::object NewColumns::join() {
    settle();
    py::object np = global("np");
    if (!started_) {
        if (!only_new_) return X_;
        py::object rows = X_.attr("shape")[py::int_(0)];
        return np.attr("empty")(py::make_tuple(rows, 0), py::arg("dtype") = np.attr("float32"));
    }
    if (streaming_) {
        flush();
        if (written_ == result_.shape(1)) return std::move(result_);
        return result_[columns(0, written_)].attr("copy")();  // fewer blocks came than were announced
    }
    if (!streamed_) return join_held(X_, held_);
    // A block that did not fit the stream: what was streamed joins the rest.
    std::vector<Block> blocks;
    if (written_ > x_width_) blocks.push_back({result_[columns(x_width_, written_)], true});
    blocks.insert(blocks.end(), held_.begin(), held_.end());
    py::object X = only_new_ ? X_ : py::object(result_[columns(0, x_width_)]);
    return join_held(X, blocks);
}

}  // namespace morphkit
