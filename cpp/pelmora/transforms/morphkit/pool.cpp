// The process pool of TA1, TA2 and TB1.
//
// Every worker receives the work once, at its start (the function or the
// fitted estimators, the candidates' positions, X and the declared dtypes),
// and then computes outputs by candidate index.  An output does not travel
// back through pickling: the worker writes its bytes into a POSIX shared
// memory segment of its own, named after the call and the candidate, and
// sends only the name, the shape and the dtype.  The caller reads the segment
// and removes it: a one-dimensional float output that streams goes straight
// into its staging column (one copy fewer than computing it here), any other
// into a new array; blocks of one-column outputs that came while the caller
// was busy are read together.  Segments are written and read, never mapped:
// no page faults on either side, and a full file system answers a write with
// an error rather than ending a worker.  Outputs that cannot live in shared memory
// (object cells, no bytes at all) or that find no room there come back pickled.
//
// Names, dtypes, descriptions and the joined result are made in the calling
// process from the outputs in candidate order, by the same code as without
// the pool, so both roads give the same result.  When anything fails, the
// workers leave the work not yet begun, the pool ends and every segment of the
// call whose output was not taken is removed, so no name is left behind in the
// shared memory file system.
#include "steps.hpp"
#include "vexlo/threads.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <memory>
#include <string>
#include <vector>

namespace morphkit {

using namespace vexlo;

namespace {

// ---------------------------------------------------------------- segments

std::string segment_name(const std::string& prefix, py::ssize_t k) { return prefix + std::to_string(k); }

// "/vxmk<pid>-<random>-": the names of one call's segments, unique across
// processes and calls.
std::string fresh_segment_prefix() {
    std::random_device device;
    const unsigned long long random = (static_cast<unsigned long long>(device()) << 32) ^ device();
    char text[64];
    std::snprintf(text, sizeof text, "/vxmk%ld-%016llx-", static_cast<long>(getpid()), random);
    return text;
}

[[noreturn]] void raise_os_error(const std::string& name) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, name.c_str());
    throw py::error_already_set();
}

// Moves `nbytes` through `fd` with read or write, the way the system lets
// them go (in parts, interrupted); an errno value, or 0.
template <class Move>
int move_all(int fd, char* data, size_t nbytes, Move move) {
    while (nbytes > 0) {
        const ssize_t moved = move(fd, data, nbytes);
        if (moved < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (moved == 0) return EIO;  // a segment shorter than announced
        data += moved;
        nbytes -= static_cast<size_t>(moved);
    }
    return 0;
}

// Writes `output` into a new segment `name`.  False when the shared memory
// file system has no room for it (nothing is left behind then).  Written, not
// mapped: a full file system answers the write instead of ending the worker.
bool write_segment(const std::string& name, const py::array& output) {
    py::array contiguous = global("np").attr("ascontiguousarray")(output);
    const size_t nbytes = static_cast<size_t>(contiguous.nbytes());
    const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) raise_os_error(name);
    char* data = static_cast<char*>(const_cast<void*>(contiguous.data()));
    int error;
    {
        py::gil_scoped_release release;
        error = move_all(fd, data, nbytes, [](int f, char* d, size_t n) { return ::write(f, d, n); });
        close(fd);
        if (error != 0) shm_unlink(name.c_str());
    }
    if (error == ENOSPC || error == ENOMEM || error == EFBIG) return false;
    if (error != 0) {
        errno = error;
        raise_os_error(name);
    }
    return true;
}

// A segment opened for reading; its name is removed at once (the memory goes
// with the last close).
class Segment {
public:
    explicit Segment(const std::string& name) : name_(name) {
        fd_ = shm_open(name.c_str(), O_RDONLY, 0);
        if (fd_ < 0) raise_os_error(name);
        shm_unlink(name.c_str());
        struct stat status;
        if (fstat(fd_, &status) != 0) fail(errno);
        size_ = static_cast<size_t>(status.st_size);
    }
    ~Segment() { close(fd_); }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // All of it into `into`, which holds `nbytes`.
    void read_into(char* into, size_t nbytes) {
        if (nbytes != size_) fail(EIO);
        int error;
        {
            py::gil_scoped_release release;
            error = move_all(fd_, into, nbytes, [](int f, char* d, size_t n) { return ::read(f, d, n); });
        }
        if (error != 0) fail(error);
    }

    // The segment's size in bytes.
    size_t size() const { return size_; }

    // `nbytes` from `offset` of the segment, as the system lets them come; an errno value, or 0.
    int read_at(char* into, size_t nbytes, off_t offset) const {
        return move_all(fd_, into, nbytes, [&offset](int f, char* d, size_t n) {
            const ssize_t got = ::pread(f, d, n, offset);
            if (got > 0) offset += got;
            return got;
        });
    }

    [[noreturn]] void fail(int error) const {
        errno = error;
        raise_os_error(name_);
    }

private:
    std::string name_;
    int fd_ = -1;
    size_t size_ = 0;
};

// Removes the segments of candidates [from, count) that are still there.
void remove_segments(const std::string& prefix, py::ssize_t from, py::ssize_t count) {
    for (py::ssize_t k = from; k < count; ++k) shm_unlink(segment_name(prefix, k).c_str());
}

// The empty segment by which the caller tells the workers of a failed call
// to leave the candidates they have not begun.
std::string stop_name(const std::string& prefix) { return prefix + "stop"; }

bool told_to_stop(const std::string& prefix) {
    const int fd = shm_open(stop_name(prefix).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A row-major block of one-column outputs, opened (its name gone), not yet read.
struct OpenBlock {
    std::unique_ptr<Segment> segment;
    py::ssize_t count;  // columns
    size_t row_bytes;
};

// Consecutive blocks of `rows` rows into the rows of another array, side by
// side from `base`, a row every `stride` bytes: each row there is written
// once for all of them.  A stretch of rows at a time through a small buffer
// that stays in the cache (a scattered read, readv with a part per row, costs
// the kernel more per part than the row's copy costs here); stretches shared
// among threads, each reading its own at their place in the segments.
void read_rows(const std::vector<OpenBlock>& blocks, char* base, py::ssize_t stride, py::ssize_t rows) {
    size_t row_bytes = 0;
    for (const OpenBlock& b : blocks) {
        if (static_cast<size_t>(rows) * b.row_bytes != b.segment->size()) b.segment->fail(EIO);
        row_bytes += b.row_bytes;
    }
    constexpr size_t kStretchBytes = size_t(256) << 10;
    const py::ssize_t stretch_rows = std::max<py::ssize_t>(1, static_cast<py::ssize_t>(kStretchBytes / row_bytes));
    std::atomic<int> failure{0};
    std::atomic<size_t> failed{0};
    {
        py::gil_scoped_release release;
        over_ranges(static_cast<size_t>(rows), size_t{1} << 14, [&](size_t first, size_t last) {
            const auto end = static_cast<py::ssize_t>(last);
            std::vector<char> stretch(static_cast<size_t>(std::min<py::ssize_t>(end - static_cast<py::ssize_t>(first), stretch_rows)) * row_bytes);
            for (auto row = static_cast<py::ssize_t>(first); row < end; row += stretch_rows) {
                if (failure.load(std::memory_order_relaxed) != 0) return;
                const py::ssize_t n = std::min(stretch_rows, end - row);
                // The stretch's rows of each block, one block after the other.
                char* at = stretch.data();
                for (size_t j = 0; j < blocks.size(); ++j) {
                    const size_t part = static_cast<size_t>(n) * blocks[j].row_bytes;
                    const int error = blocks[j].segment->read_at(at, part, static_cast<off_t>(static_cast<size_t>(row) * blocks[j].row_bytes));
                    if (error != 0) {
                        int none = 0;
                        if (failure.compare_exchange_strong(none, error)) failed.store(j);
                        return;
                    }
                    at += part;
                }
                // The result's rows are far apart: each is asked for ahead of its copy.
                constexpr py::ssize_t kAhead = 16;
                for (py::ssize_t i = 0; i < n; ++i) {
                    if (row + i + kAhead < end) __builtin_prefetch(base + (row + i + kAhead) * stride, 1, 0);
                    char* to = base + (row + i) * stride;
                    const char* from = stretch.data();
                    for (const OpenBlock& b : blocks) {
                        std::memcpy(to, from + static_cast<size_t>(i) * b.row_bytes, b.row_bytes);
                        to += b.row_bytes;
                        from += static_cast<size_t>(n) * b.row_bytes;
                    }
                }
            }
        });
    }
    if (const int error = failure.load(); error != 0) blocks[failed.load()].segment->fail(error);
}

// ---------------------------------------------------------------- the worker

// The work a worker process received at its start; it lives as long as the
// worker (the worker ends with its pool).
struct WorkerWork {
    Work work;
    py::object doer, positions;
    DeclaredColumns columns;
    std::string prefix;
};
WorkerWork* worker_work = nullptr;

void worker_start(py::object work, py::object doer, py::object positions, py::object X, py::object dtypes,
                  py::object prefix) {
    delete worker_work;
    worker_work = new WorkerWork{static_cast<Work>(work.cast<int>()), doer, positions, DeclaredColumns(X, dtypes, true),
                                 py::str(prefix).cast<std::string>()};
}

bool shareable(const py::array& output) {
    return output.nbytes() > 0 && !truth(output.dtype().attr("hasobject"));
}

// Bytes of consecutive one-column outputs sent back as one block.
constexpr size_t kBlockBytes = size_t(32) << 20;

// One candidate's answer: ("seg", segment name, shape, dtype), or ("out",
// the output itself) where shared memory cannot hold it.
py::tuple single_answer(const WorkerWork& w, py::ssize_t k, const py::object& output) {
    if (is_ndarray(output)) {
        py::array array = py::reinterpret_borrow<py::array>(output);
        const std::string name = segment_name(w.prefix, k);
        if (shareable(array) && write_segment(name, array))
            return py::make_tuple("seg", py::str(name), output.attr("shape"), output.attr("dtype"));
    }
    return py::make_tuple("out", output);
}

// The answer for the one-column outputs of candidates first, first + 1, ...:
// their columns side by side in a row-major block, cleared, which the caller
// reads straight into the rows of its result: ("block", segment name, rows,
// count, dtype), or ("held", the block) where shared memory has no room.
py::tuple block_answer(const WorkerWork& w, py::ssize_t first, const std::vector<py::array>& run) {
    const py::ssize_t rows = run.front().shape(0), count = static_cast<py::ssize_t>(run.size());
    py::array block = global("np").attr("empty")(py::make_tuple(rows, count), py::arg("dtype") = run.front().dtype());
    std::vector<std::pair<py::array, py::ssize_t>> columns;
    for (py::ssize_t j = 0; j < count; ++j) columns.emplace_back(run[static_cast<size_t>(j)], j);
    copy_plain_floats(columns, block);
    const std::string name = segment_name(w.prefix, first);
    if (!write_segment(name, block)) return py::make_tuple("held", block);
    return py::make_tuple("block", py::str(name), rows, count, block.dtype());
}

// A task: the candidates [first, stop); their answers in order, runs of
// one-dimensional float outputs of one dtype and length as blocks.
py::list worker_output(py::tuple task) {
    if (!worker_work) raise(PyExc_RuntimeError, "the pool worker received no work");
    const WorkerWork& w = *worker_work;
    const py::ssize_t first = index_size(task[0]), stop = index_size(task[1]);
    py::list answers;
    std::vector<py::array> run;
    py::ssize_t run_first = first;
    size_t run_bytes = 0;
    auto end_run = [&] {
        if (run.size() == 1) answers.append(single_answer(w, run_first, run.front()));
        if (run.size() > 1) answers.append(block_answer(w, run_first, run));
        run.clear();
        run_bytes = 0;
    };
    for (py::ssize_t k = first; k < stop; ++k) {
        if (told_to_stop(w.prefix)) break;  // the caller has failed: nobody reads the rest
        py::object output = candidate_output(w.work, w.doer, w.positions, worker_work->columns, k);
        const bool column = is_ndarray(output) && py::reinterpret_borrow<py::array>(output).ndim() == 1 &&
                            is_plain_float(py::reinterpret_borrow<py::array>(output));
        if (!column) {
            end_run();
            answers.append(single_answer(w, k, output));
            continue;
        }
        py::array array = py::reinterpret_borrow<py::array>(output);
        if (!run.empty() && (!array.dtype().equal(run.front().dtype()) || array.shape(0) != run.front().shape(0) ||
                             run_bytes >= kBlockBytes))
            end_run();
        if (run.empty()) run_first = k;
        run.push_back(array);
        run_bytes += static_cast<size_t>(array.nbytes());
    }
    end_run();
    return answers;
}

// The outputs of `count` candidates in a row-major block: into the result's
// rows when they stream there, else each column as an output of its own.
template <class ReadInto>
void take_block(NewColumnBook& book, py::ssize_t rows, py::ssize_t count, const py::object& dtype,
                const std::function<void(char*, py::ssize_t)>& into_result, ReadInto&& read_into,
                const std::vector<std::pair<py::object, py::list>>& described) {
    if (book.columns().place(dtype, rows, count, into_result)) {
        for (const auto& [label, parameters] : described) book.add_placed(dtype, label, parameters);
        return;
    }
    py::array block = read_into();
    for (py::ssize_t j = 0; j < count; ++j) {
        const auto& [label, parameters] = described[static_cast<size_t>(j)];
        book.add(block[column_key(py::int_(j))], label, parameters);
    }
}

// Takes a worker's answer other than a "block" (PendingBlocks) into the book;
// `taken` counts the candidates.
void take_answer(py::handle answer, NewColumnBook& book, const Describe& describe, py::ssize_t& taken) {
    py::tuple a = py::reinterpret_borrow<py::tuple>(answer);
    const std::string tag = a[0].cast<std::string>();
    py::object np = global("np");
    if (tag == "out" || tag == "seg") {
        auto [label, parameters] = describe(taken++);
        if (tag == "out") {
            book.add(a[1], label, parameters);
            return;
        }
        Segment segment(a[1].cast<std::string>());
        py::tuple shape = a[2];
        py::object dtype = np.attr("dtype")(a[3]);
        size_t nbytes = dtype.attr("itemsize").cast<size_t>();
        for (py::handle d : shape) nbytes *= static_cast<size_t>(index_size(d));
        if (py::len(shape) == 1) {
            // A one-dimensional output goes straight into its staging column.
            if (char* column = book.columns().staging_column(dtype, index_size(shape[0]))) {
                segment.read_into(column, nbytes);
                book.add_staged(dtype, label, parameters);
                return;
            }
        }
        py::array output = np.attr("empty")(shape, py::arg("dtype") = dtype);
        segment.read_into(static_cast<char*>(output.mutable_data()), nbytes);
        book.add(output, label, parameters);
        return;
    }
    // "held": consecutive one-column outputs that shared memory had no room for
    py::array block = a[1];
    const py::ssize_t rows = block.shape(0), count = block.shape(1);
    py::object dtype = block.dtype();
    std::vector<std::pair<py::object, py::list>> described;
    for (py::ssize_t j = 0; j < count; ++j) described.push_back(describe(taken++));
    const size_t row_bytes = static_cast<size_t>(count) * dtype.attr("itemsize").cast<size_t>();
    take_block(
        book, rows, count, dtype,
        [&](char* base, py::ssize_t stride) {
            const char* from = static_cast<const char*>(block.data());
            py::gil_scoped_release release;
            for (py::ssize_t r = 0; r < rows; ++r) std::memcpy(base + r * stride, from + r * row_bytes, row_bytes);
        },
        [&] { return block; }, described);
}

// The "block" answers that came one after the other, of one dtype and row
// count, waiting to be read: when answers come faster than they are read,
// several are read together and the result's rows are written once for all.
class PendingBlocks {
public:
    bool empty() const { return blocks_.empty(); }

    // Opens the block (its name goes) and puts it after the others; those go
    // into the book first when it does not match them.
    void add(py::tuple answer, NewColumnBook& book, const Describe& describe, py::ssize_t& taken) {
        const py::ssize_t rows = index_size(answer[2]), count = index_size(answer[3]);
        py::object dtype = global("np").attr("dtype")(answer[4]);
        if (!blocks_.empty() && (rows != rows_ || !dtype.equal(dtype_) || blocks_.size() >= kMostBlocks))
            take(book, describe, taken);
        if (blocks_.empty()) {
            rows_ = rows;
            dtype_ = dtype;
        }
        const size_t row_bytes = static_cast<size_t>(count) * dtype.attr("itemsize").cast<size_t>();
        blocks_.push_back({std::make_unique<Segment>(answer[1].cast<std::string>()), count, row_bytes});
        count_ += count;
    }

    // Their outputs into the book, in candidate order: into the result's rows
    // when they stream there, else each column as an output of its own.
    void take(NewColumnBook& book, const Describe& describe, py::ssize_t& taken) {
        if (blocks_.empty()) return;
        std::vector<std::pair<py::object, py::list>> described;
        for (py::ssize_t j = 0; j < count_; ++j) described.push_back(describe(taken++));
        if (book.columns().place(dtype_, rows_, count_,
                                 [&](char* base, py::ssize_t stride) { read_rows(blocks_, base, stride, rows_); })) {
            for (const auto& [label, parameters] : described) book.add_placed(dtype_, label, parameters);
        } else {
            size_t d = 0;
            for (const OpenBlock& b : blocks_) {
                py::array read = global("np").attr("empty")(py::make_tuple(rows_, b.count), py::arg("dtype") = dtype_);
                b.segment->read_into(static_cast<char*>(read.mutable_data()), b.row_bytes * static_cast<size_t>(rows_));
                for (py::ssize_t j = 0; j < b.count; ++j, ++d)
                    book.add(read[column_key(py::int_(j))], described[d].first, described[d].second);
            }
        }
        blocks_.clear();
        count_ = 0;
    }

private:
    static constexpr size_t kMostBlocks = 16;  // open at once
    std::vector<OpenBlock> blocks_;
    py::ssize_t rows_ = 0, count_ = 0;
    py::object dtype_;
};

py::list tasks(py::ssize_t count, py::ssize_t chunk) {
    py::list out;
    for (py::ssize_t k = 0; k < count; k += chunk) out.append(py::make_tuple(k, std::min(count, k + chunk)));
    return out;
}

// Candidates per task: as Pool.map cuts them (four tasks per worker), so that
// few messages travel while the outputs still come back in a steady stream.
py::ssize_t chunk_size(py::handle n_jobs, py::ssize_t count) {
    py::ssize_t workers = 0;
    try {
        if (!n_jobs.is_none()) workers = index_size(n_jobs);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    if (workers <= 0) {
        py::object cpus = import_attr("os", "cpu_count")();
        workers = cpus.is_none() ? 1 : index_size(cpus);
    }
    const py::ssize_t tasks = workers * 4;
    return std::max<py::ssize_t>(1, (count + tasks - 1) / tasks);
}

// The pool's end after a failure.  The workers are told to leave the
// candidates they have not begun and the pool is closed and joined as after
// a success: then no worker is still writing a segment, and what they left is
// removed.  The pool is not terminated: a worker killed while it sends an
// answer keeps the answers' lock for ever, and the pool's own threads, which
// send on that queue as it ends, with it.
void end_after_failure(py::handle pool, const std::string& prefix, py::ssize_t settled, py::ssize_t count) {
    const std::string stop = stop_name(prefix);
    const int fd = shm_open(stop.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) close(fd);
    auto remove_left = [&] {
        remove_segments(prefix, settled, count);
        shm_unlink(stop.c_str());
    };
    try {
        pool.attr("close")();
        pool.attr("join")();
    } catch (...) {
        remove_left();
        throw;
    }
    remove_left();
}

}  // namespace

void pooled_columns(Work work, py::handle doer, py::handle positions, py::handle X, py::handle dtypes,
                    py::ssize_t count, py::handle n_jobs, NewColumnBook& book, const Describe& describe) {
    if (count == 0) return;
    const std::string prefix = fresh_segment_prefix();
    py::tuple initargs = py::make_tuple(static_cast<int>(work), doer, positions, X, dtypes, py::str(prefix));
    py::object pool = global("multiprocessing").attr("Pool")(n_jobs, py::arg("initializer") = global("_pool_worker_start"),
                                                              py::arg("initargs") = initargs);
    // Candidates taken into the book, and those whose answers are through:
    // the segments of the rest (named after an answer's first candidate) may
    // still be there.
    py::ssize_t taken = 0, settled = 0;
    try {
        py::object answers = pool.attr("imap")(global("_pool_worker_output"), tasks(count, chunk_size(n_jobs, count)));
        // While the workers start, the result is laid out for outputs of X's
        // own float dtype (a function of float columns gives them); X is
        // copied in aside while the answers are taken.
        if (is_ndarray(X)) {
            py::array array = py::reinterpret_borrow<py::array>(X);
            if (is_plain_float(array)) book.columns().prepare(array.dtype());
        }
        // A segment's name goes as its answer is opened.  A pool's imap
        // iterator tells when nothing more has come yet (next with a timeout):
        // the blocks that did come are read meanwhile.
        const bool can_wait = py::hasattr(answers, "next");
        py::handle not_yet = import_attr("multiprocessing", "TimeoutError");
        py::object iterator = py::iter(answers);
        PendingBlocks pending;
        for (;;) {
            py::object task_answers;
            if (!can_wait || pending.empty()) {
                PyObject* got = PyIter_Next(iterator.ptr());
                if (!got) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    break;
                }
                task_answers = py::reinterpret_steal<py::object>(got);
            } else {
                try {
                    task_answers = answers.attr("next")(0);
                } catch (py::error_already_set& e) {
                    if (e.matches(PyExc_StopIteration)) break;
                    if (!e.matches(not_yet)) throw;
                    pending.take(book, describe, taken);
                    settled = taken;
                    continue;
                }
            }
            for (py::handle answer : task_answers) {
                py::tuple a = py::reinterpret_borrow<py::tuple>(answer);
                if (a[0].cast<std::string>() == "block") {
                    pending.add(a, book, describe, taken);
                } else {
                    pending.take(book, describe, taken);
                    take_answer(answer, book, describe, taken);
                }
                settled = taken;
            }
        }
        pending.take(book, describe, taken);
        settled = taken;
        pool.attr("close")();
        pool.attr("join")();
    } catch (...) {
        end_after_failure(pool, prefix, settled, count);
        throw;
    }
}

void def_pool_workers(py::module_& m) {
    def(m, "_pool_worker_start",
        {arg("work"), arg("doer"), arg("positions"), arg("X"), arg("dtypes"), arg("prefix")}, &worker_start);
    def(m, "_pool_worker_output", {arg("task")}, &worker_output);
}

}  // namespace morphkit
