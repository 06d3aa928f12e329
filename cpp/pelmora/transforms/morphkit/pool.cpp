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
// into a new array.  Segments are written and read, never mapped: no page
// faults on either side, and a full file system answers a write with an error
// rather than ending a worker.  Outputs that cannot live in shared memory
// (object cells, no bytes at all) or that find no room there come back pickled.
//
// Names, dtypes, descriptions and the joined result are made in the calling
// process from the outputs in candidate order, by the same code as without
// the pool, so both roads give the same result.  When anything fails, the
// pool is ended and every segment of the call whose output was not taken is
// removed, so no name is left behind in the shared memory file system.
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
#include <random>
#include <functional>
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

    // A row-major block of `rows` rows of `row_bytes` into rows of another
    // array, at `base` and every `stride` bytes: the kernel copies them there
    // straight from the segment.
    void read_rows(char* base, py::ssize_t stride, py::ssize_t rows, size_t row_bytes) {
        if (static_cast<size_t>(rows) * row_bytes != size_) fail(EIO);
        int error = 0;
        {
            py::gil_scoped_release release;
            error = scatter(base, stride, rows, row_bytes);
        }
        if (error != 0) fail(error);
    }

private:
    [[noreturn]] void fail(int error) {
        errno = error;
        raise_os_error(name_);
    }

    // A stretch at a time through a small buffer that stays in the cache (a
    // scattered read, readv with a part per row, costs the kernel more per
    // part than the row's copy costs here); stretches of rows shared among
    // threads, each reading its own at their place in the segment.
    int scatter(char* base, py::ssize_t stride, py::ssize_t rows, size_t row_bytes) {
        constexpr size_t kStretchBytes = size_t(256) << 10;
        const py::ssize_t stretch_rows = std::max<py::ssize_t>(1, static_cast<py::ssize_t>(kStretchBytes / row_bytes));
        std::atomic<int> failure{0};
        over_ranges(static_cast<size_t>(rows), size_t{1} << 14, [&](size_t first, size_t last) {
            std::vector<char> stretch(static_cast<size_t>(std::min<py::ssize_t>(static_cast<py::ssize_t>(last - first), stretch_rows)) * row_bytes);
            for (auto row = static_cast<py::ssize_t>(first); row < static_cast<py::ssize_t>(last); row += stretch_rows) {
                if (failure.load(std::memory_order_relaxed) != 0) return;
                const py::ssize_t n = std::min(stretch_rows, static_cast<py::ssize_t>(last) - row);
                const int error = read_at(stretch.data(), static_cast<size_t>(n) * row_bytes,
                                          static_cast<off_t>(static_cast<size_t>(row) * row_bytes));
                if (error != 0) {
                    failure.store(error);
                    return;
                }
                // The result's rows are far apart: each is asked for ahead of its copy.
                constexpr py::ssize_t kAhead = 16;
                const py::ssize_t end = static_cast<py::ssize_t>(last);
                const char* from = stretch.data();
                for (py::ssize_t i = 0; i < n; ++i, from += row_bytes) {
                    if (row + i + kAhead < end) __builtin_prefetch(base + (row + i + kAhead) * stride, 1, 0);
                    std::memcpy(base + (row + i) * stride, from, row_bytes);
                }
            }
        });
        return failure.load();
    }

    // `nbytes` from `offset` of the segment, as the system lets them come; an errno value, or 0.
    int read_at(char* into, size_t nbytes, off_t offset) const {
        return move_all(fd_, into, nbytes, [&offset](int f, char* d, size_t n) {
            const ssize_t got = ::pread(f, d, n, offset);
            if (got > 0) offset += got;
            return got;
        });
    }

    std::string name_;
    int fd_ = -1;
    size_t size_ = 0;
};

// Removes the segments of candidates [from, count) that are still there.
void remove_segments(const std::string& prefix, py::ssize_t from, py::ssize_t count) {
    for (py::ssize_t k = from; k < count; ++k) shm_unlink(segment_name(prefix, k).c_str());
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

// Takes a worker's answer into the book; `taken` counts the candidates.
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
    // "block" or "held": consecutive one-column outputs
    const bool held = tag == "held";
    py::array block;
    py::ssize_t rows, count;
    py::object dtype;
    if (held) {
        block = a[1];
        rows = block.shape(0), count = block.shape(1);
        dtype = block.dtype();
    } else {
        rows = index_size(a[2]), count = index_size(a[3]);
        dtype = np.attr("dtype")(a[4]);
    }
    std::vector<std::pair<py::object, py::list>> described;
    for (py::ssize_t j = 0; j < count; ++j) described.push_back(describe(taken++));
    const size_t row_bytes = static_cast<size_t>(count) * dtype.attr("itemsize").cast<size_t>();
    if (held) {
        take_block(
            book, rows, count, dtype,
            [&](char* base, py::ssize_t stride) {
                const char* from = static_cast<const char*>(block.data());
                py::gil_scoped_release release;
                for (py::ssize_t r = 0; r < rows; ++r) std::memcpy(base + r * stride, from + r * row_bytes, row_bytes);
            },
            [&] { return block; }, described);
        return;
    }
    Segment segment(a[1].cast<std::string>());
    take_block(
        book, rows, count, dtype,
        [&](char* base, py::ssize_t stride) { segment.read_rows(base, stride, rows, row_bytes); },
        [&] {
            py::array read = np.attr("empty")(py::make_tuple(rows, count), py::arg("dtype") = dtype);
            segment.read_into(static_cast<char*>(read.mutable_data()), row_bytes * static_cast<size_t>(rows));
            return read;
        },
        described);
}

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

// The pool's end after a failure: its workers are stopped (then no worker can
// still be writing a segment) and what they left is removed.
void end_after_failure(py::handle pool, const std::string& prefix, py::ssize_t settled, py::ssize_t count) {
    try {
        pool.attr("terminate")();
        pool.attr("join")();
    } catch (...) {
        remove_segments(prefix, settled, count);
        throw;
    }
    remove_segments(prefix, settled, count);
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
        // own float dtype (a function of float columns gives them) and X is
        // copied in: the first answer finds it ready.
        if (is_ndarray(X)) {
            py::array array = py::reinterpret_borrow<py::array>(X);
            if (is_plain_float(array)) book.columns().prepare(array.dtype());
        }
        // A segment goes as its answer is taken.
        for (py::handle task_answers : answers)
            for (py::handle answer : task_answers) {
                take_answer(answer, book, describe, taken);
                settled = taken;
            }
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
