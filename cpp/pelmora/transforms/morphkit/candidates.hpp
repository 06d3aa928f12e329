// Per-candidate machinery shared by the generating transforms of morphkit:
// the column predicates with the feature graph's cache, the normal form of a
// function's or estimator's output, unique names for new columns, and the
// join of the new columns into one result that NaN and infinities never
// reach.  Outputs and the caller's data are only read: a function may hand
// back a column of X itself, an estimator an array it keeps.
#pragma once

#include "morphkit.hpp"

#include "vexlo/arrays.hpp"

#include <functional>
#include <thread>
#include <vector>

namespace morphkit {

// ---------------------------------------------------------------- reading X

// (Sizes go through vexlo::index_size, one column through vexlo::column_of.)
// X[:, [p0, p1, ...]]: a candidate's columns in argument order, a copy for an array.
py::object columns_of(py::handle X, py::handle candidate);

// ---------------------------------------------------------------- predicates

// A column as the predicates read it: a pandas series stays as it is, anything
// else becomes a series named after the column (the name, the dtype and the
// cells are what the predicates look at).  No copy of the cells is made.
py::object named_series(py::handle column, py::handle column_name);

// True when every predicate of `predicates` accepts the column.  Each answer
// comes from the feature graph's cache under (predicate's __name__,
// column_name) when `tgraph` holds one; otherwise the predicate runs on the
// named series and, with a feature graph, the answer is cached.  Any false
// answer (False, a numpy false, None, 0, an empty container) rejects, and the
// predicates after it neither run nor are cached for this column.
bool predicates_accept(py::handle tgraph, py::handle predicates, py::handle column, py::handle column_name);

// The same check with the column made by `column()` only when a predicate has
// to run (at most once: the caller's function keeps what it made), so answers
// the feature graph holds never touch the column.
template <class Column>
bool predicates_accept_lazily(py::handle tgraph, py::handle predicates, py::handle column_name, Column&& column) {
    const bool cached = !tgraph.is_none();
    for (py::handle item : predicates) {
        py::object predicate = py::reinterpret_borrow<py::object>(item);
        py::object fc_name = predicate.attr("__name__");
        py::object answer;
        if (cached && vexlo::truth(tgraph.attr("fcache_contains_key")(fc_name, column_name))) {
            answer = tgraph.attr("does_col_satisfy_fc")(fc_name, column_name);
        } else {
            // A series of its own for every predicate: one that renames or
            // reindexes its argument does not change what the next one sees.
            answer = predicate(named_series(column(), column_name));
            if (cached) tgraph.attr("add_to_fc_cache")(fc_name, column_name, answer);
        }
        if (!vexlo::truth(answer)) return false;
    }
    return true;
}

// ---------------------------------------------------------------- outputs

// The normal form of one candidate's output, chosen by the exact name of its
// type: csr_matrix and unknown kinds through `toarray`, a tuple whose first
// element is a Series through TGen.get_df_from_tuple_of_series of its first two
// elements, other tuples joined side by side, a DataFrame's values, a Series as
// one column, an ndarray itself (1-D or 2-D, not copied).
py::object normalise_output(py::object output);

// The number of new columns an output in normal form yields: 1 for a 1-D
// array, else the size of its second dimension (the interpreter's errors for
// arrays without one).
py::ssize_t output_width(const py::object& normalised);

// ---------------------------------------------------------------- names

// Names for new columns, each made unique against the existing names and the
// names already handed out, as FrameKit.get_unique_column_name does (a taken
// name gets "-" and a digit drawn by `random.randint(0, 9)` until it is free),
// with the taken names in a hash set instead of a list.  The existing names
// are read at the first claim, so a transform that makes no column needs none.
class UniqueNames {
public:
    explicit UniqueNames(py::object existing) : existing_(std::move(existing)) {}
    py::object claim(py::object proposed);

private:
    void load();
    bool taken(const py::object& name);

    py::object existing_;
    bool loaded_ = false;
    bool as_list_ = false;  // a name that cannot be hashed: list membership throughout
    py::set set_;
    py::list list_;
};

// ---------------------------------------------------------------- joining

// The new columns of one call, gathered block by block (a 1-D array is one
// column, a 2-D array its columns in order) and joined with X (or alone) into
// one new array of numpy's join dtype, NaN and infinities set to 0 on the way
// in; the blocks themselves are never written.
//
// When the first block is a plain float array (or a plain integer or bool one
// of the very dtype of the join), the result is allocated at once for
// `expected_blocks` blocks of its width, and each block is copied at once
// into a small column-major staging area of ours, which goes into the result
// a few dozen columns at a time: a block can be freed before the next one is
// computed (its memory then serves the next), and the result is written row by
// row.  A block of another dtype or width ends that; the rest is held and
// joined at the end.  Blocks of kinds other than bool, integer and
// float32/float64 are cleared at once on a private copy, so numpy's error for
// cells with no NaN test (text, objects) comes at the candidate that made them.
class NewColumns {
public:
    NewColumns(py::object X, bool only_new, py::ssize_t expected_blocks);
    ~NewColumns();
    NewColumns(const NewColumns&) = delete;
    NewColumns& operator=(const NewColumns&) = delete;
    void add(py::object block);
    // Where the next block would be staged, when it is a 1-D plain array of
    // `dtype` over `rows` rows that streams: the memory of its staging column,
    // for it to be read straight in (then `staged_in_place`); nullptr when it
    // would not go there.  The caller clears nothing: the staging area's way
    // into the result clears it.
    char* staging_column(const py::object& dtype, py::ssize_t rows);
    void staged_in_place() { ++staged_; }
    // Lays the result out before the first block comes, for one-dimensional
    // blocks of `dtype`, and copies X in on a thread of its own meanwhile (as
    // while a pool computes them; the blocks go into other columns): a first
    // block of that kind streams into it, any other drops it and lays out its
    // own, as without it.  Nothing is laid out when X or `dtype` would not
    // stream.
    void prepare(const py::object& dtype);
    // `count` one-dimensional blocks of `dtype` over `rows` rows, side by side
    // and already cleared, that stream: `fill(first, row_stride)` writes them
    // straight into the result, at `first` and every `row_stride` bytes.
    // False (nothing called) when they would not go there.
    bool place(const py::object& dtype, py::ssize_t rows, py::ssize_t count,
               const std::function<void(char*, py::ssize_t)>& fill);
    // X and the new columns (or the new columns alone) as one new array; with
    // no new column, X itself or an empty float32 array of X's rows.
    py::object join();

private:
    struct Block {
        py::array array;
        bool clean;  // nothing left to clear
    };
    bool start_streaming(const py::array& block);
    // The result for blocks of `block_dtype` and `width` columns, X copied in
    // (on a thread of its own with `copy_aside`, where it can start one).
    bool lay_out(const py::object& block_dtype, py::ssize_t width, bool copy_aside);
    bool start_aside(const std::function<void()>& copy, const py::array& inputs);
    // Waits for the copy of X started aside, if any.
    void settle();
    // Whether the prepared layout takes the first block, a plain float block
    // of `rows` rows and `width` columns (rows -1 for any other block); the
    // prepared layout is gone either way.
    bool take_prepared(const py::object& dtype, py::ssize_t rows, py::ssize_t width);
    bool streams(const py::array& block) const;
    void stage(const py::array& block);
    void flush();
    void hold(py::array block);
    py::object join_held(py::handle X, const std::vector<Block>& blocks) const;
    py::object joined_by_numpy(py::handle X, const std::vector<Block>& blocks) const;

    py::object X_;
    bool only_new_;
    py::ssize_t expected_;
    py::ssize_t rows_ = 0;
    bool started_ = false;
    // streamed part: result_[:, :written_] holds X (unless only new) and the
    // blocks copied so far; staging_[:, :staged_] the blocks copied since
    py::array result_, staging_;
    py::object stream_dtype_;
    py::ssize_t stream_width_ = 0, x_width_ = 0, written_ = 0, staged_ = 0;
    bool streamed_ = false;   // result_ was allocated
    bool streaming_ = false;  // and blocks still go into it
    bool floats_ = true;      // a float result (blocks cleared into it), else blocks of its own dtype
    bool prepared_ = false;   // laid out ahead of the first block, which has not come
    std::thread aside_;       // copying X into result_
    py::array aside_inputs_;  // what it copies
    std::vector<Block> held_;
};

// A float32/float64 array whose memory can be read as C values (native, aligned).
bool is_plain_float(const py::array& a);

// A new column-ordered (Fortran) copy of `a`, over threads for a plain
// number matrix, by numpy for any other array.
py::object column_ordered_copy(const py::array& a);

// Copies plain float blocks (1-D or 2-D, as many rows as `dest`) into `dest`,
// a plain float array of ours, at their column offsets, NaN and infinities
// becoming 0, stretches of rows over threads; the blocks are only read.
void copy_plain_floats(const std::vector<std::pair<py::array, py::ssize_t>>& blocks, const py::array& dest);

// True for bool, integer, float and complex arrays.
bool is_number_kind(const py::array& a);

// Sets NaN and infinite cells to 0 in a private copy of `block`; `block` itself
// is never written.
py::array cleared_copy(py::handle block);

}  // namespace morphkit
