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

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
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

// Reads segment `name`, of `nbytes` bytes, into `into`, and removes it.
void read_segment_into(const std::string& name, char* into, size_t nbytes) {
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) raise_os_error(name);
    int error;
    {
        py::gil_scoped_release release;
        shm_unlink(name.c_str());
        struct stat status;
        if (fstat(fd, &status) != 0)
            error = errno;
        else if (static_cast<size_t>(status.st_size) != nbytes)
            error = EIO;
        else
            error = move_all(fd, into, nbytes, [](int f, char* d, size_t n) { return ::read(f, d, n); });
        close(fd);
    }
    if (error != 0) {
        errno = error;
        raise_os_error(name);
    }
}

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
    worker_work = new WorkerWork{static_cast<Work>(work.cast<int>()), doer, positions, DeclaredColumns(X, dtypes),
                                 py::str(prefix).cast<std::string>()};
}

bool shareable(const py::array& output) {
    return output.nbytes() > 0 && !truth(output.dtype().attr("hasobject"));
}

// The output of candidate k: (segment name, shape, dtype), or the output
// itself where shared memory cannot hold it.
py::object worker_output(py::object k) {
    if (!worker_work) raise(PyExc_RuntimeError, "the pool worker received no work");
    const py::ssize_t index = index_size(k);
    py::object output = candidate_output(worker_work->work, worker_work->doer, worker_work->positions,
                                         worker_work->columns, index);
    if (!is_ndarray(output)) return output;
    py::array array = py::reinterpret_borrow<py::array>(output);
    if (!shareable(array)) return output;
    const std::string name = segment_name(worker_work->prefix, index);
    if (!write_segment(name, array)) return output;
    return py::make_tuple(py::str(name), output.attr("shape"), output.attr("dtype"));
}

// Takes a worker's answer for a candidate into the book: an output read from
// its segment (a one-dimensional one straight into its staging column when
// it streams there), or the output itself.
void take_answer(py::handle answer, NewColumnBook& book, const py::object& label, const py::list& parameters) {
    if (!py::isinstance<py::tuple>(answer)) {
        book.add(py::reinterpret_borrow<py::object>(answer), label, parameters);
        return;
    }
    py::tuple shared = py::reinterpret_borrow<py::tuple>(answer);
    const std::string name = shared[0].cast<std::string>();
    py::tuple shape = shared[1];
    py::object dtype = global("np").attr("dtype")(shared[2]);
    size_t nbytes = dtype.attr("itemsize").cast<size_t>();
    for (py::handle d : shape) nbytes *= static_cast<size_t>(index_size(d));
    if (py::len(shape) == 1) {
        if (char* column = book.columns().staging_column(dtype, index_size(shape[0]))) {
            read_segment_into(name, column, nbytes);
            book.add_staged(dtype, label, parameters);
            return;
        }
    }
    py::array output = global("np").attr("empty")(shape, py::arg("dtype") = dtype);
    read_segment_into(name, static_cast<char*>(output.mutable_data()), nbytes);
    book.add(output, label, parameters);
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
void end_after_failure(py::handle pool, const std::string& prefix, py::ssize_t taken, py::ssize_t count) {
    try {
        pool.attr("terminate")();
        pool.attr("join")();
    } catch (...) {
        remove_segments(prefix, taken, count);
        throw;
    }
    remove_segments(prefix, taken, count);
}

}  // namespace

void pooled_columns(Work work, py::handle doer, py::handle positions, py::handle source, py::handle dtypes,
                    py::ssize_t count, py::handle n_jobs, NewColumnBook& book, const Describe& describe) {
    if (count == 0) return;
    const std::string prefix = fresh_segment_prefix();
    py::tuple initargs = py::make_tuple(static_cast<int>(work), doer, positions, source, dtypes, py::str(prefix));
    py::object pool = global("multiprocessing").attr("Pool")(n_jobs, py::arg("initializer") = global("_pool_worker_start"),
                                                              py::arg("initargs") = initargs);
    py::ssize_t taken = 0;
    try {
        py::object answers = pool.attr("imap")(global("_pool_worker_output"), builtin("range")(count),
                                               chunk_size(n_jobs, count));
        for (py::handle answer : answers) {
            const py::ssize_t k = taken++;  // its segment, if any, goes as it is read
            auto [label, parameters] = describe(k);
            take_answer(answer, book, label, parameters);
        }
        pool.attr("close")();
        pool.attr("join")();
    } catch (...) {
        end_after_failure(pool, prefix, taken, count);
        throw;
    }
}

void def_pool_workers(py::module_& m) {
    def(m, "_pool_worker_start",
        {arg("work"), arg("doer"), arg("positions"), arg("X"), arg("dtypes"), arg("prefix")}, &worker_start);
    def(m, "_pool_worker_output", {arg("k")}, &worker_output);
}

}  // namespace morphkit
