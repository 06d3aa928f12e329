// The process pool of TA1, TA2 and TB1.
//
// Every worker receives the work once, at its start (the function or the
// fitted estimators, the candidates' positions, X and the declared dtypes),
// and then computes outputs by candidate index.  An output does not travel
// back through pickling: the worker writes its bytes into a POSIX shared
// memory segment of its own, named after the call and the candidate, and
// sends only the name, the shape and the dtype.  The caller maps the segment
// read-only, removes its name at once (the mapping lives on, as long as the
// array over it) and hands the array on; the segment's memory goes back to
// the system when that array is freed.  Outputs that cannot live in shared
// memory (object cells, no bytes at all) or that find no room there come back
// pickled, as before.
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

// Writes `output` into a new segment `name`.  False when the shared memory
// file system has no room for it (nothing is left behind then).
bool write_segment(const std::string& name, const py::array& output) {
    py::array contiguous = global("np").attr("ascontiguousarray")(output);
    const size_t nbytes = static_cast<size_t>(contiguous.nbytes());
    const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0) raise_os_error(name);
    // posix_fallocate reserves the pages: a full file system answers here,
    // where writing into a merely truncated segment would end the worker.
    const int reserved = posix_fallocate(fd, 0, static_cast<off_t>(nbytes));
    if (reserved != 0) {
        close(fd);
        shm_unlink(name.c_str());
        if (reserved == ENOSPC || reserved == ENOMEM || reserved == EFBIG) return false;
        errno = reserved;
        raise_os_error(name);
    }
    void* memory = mmap(nullptr, nbytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (memory == MAP_FAILED) {
        const int error = errno;
        shm_unlink(name.c_str());
        errno = error;
        raise_os_error(name);
    }
    {
        const void* from = contiguous.data();
        py::gil_scoped_release release;
        std::memcpy(memory, from, nbytes);
        munmap(memory, nbytes);
    }
    return true;
}

struct Mapping {
    void* memory;
    size_t size;
};

// The output in segment `name` as an array of `shape` and `dtype` that owns
// the mapping; the name is removed.  The mapping is private: a write into the
// array (nothing here writes one) would copy the page, never reach the segment.
py::array read_segment(const std::string& name, py::handle shape, py::handle dtype) {
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) raise_os_error(name);
    shm_unlink(name.c_str());
    struct stat status;
    if (fstat(fd, &status) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        raise_os_error(name);
    }
    const size_t size = static_cast<size_t>(status.st_size);
    int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;  // one pass over the page tables, not a fault per page
#endif
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, fd, 0);
    close(fd);
    if (memory == MAP_FAILED) raise_os_error(name);
    auto* mapping = new Mapping{memory, size};
    py::capsule owner(mapping, [](void* p) {
        auto* m = static_cast<Mapping*>(p);
        munmap(m->memory, m->size);
        delete m;
    });
    py::dtype type = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
    std::vector<py::ssize_t> dims;
    size_t expected = static_cast<size_t>(type.itemsize());
    for (py::handle d : shape) {
        dims.push_back(index_size(d));
        expected *= static_cast<size_t>(dims.back());
    }
    if (expected != size) raise(PyExc_RuntimeError, "a pool worker's output does not fill its segment " + name);
    return py::array(type, dims, memory, owner);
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

// What the caller makes of a worker's answer.
py::object received_output(py::handle answer) {
    if (!py::isinstance<py::tuple>(answer)) return py::reinterpret_borrow<py::object>(answer);
    py::tuple shared = py::reinterpret_borrow<py::tuple>(answer);
    return read_segment(shared[0].cast<std::string>(), shared[1], shared[2]);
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

void pooled_outputs(Work work, py::handle doer, py::handle positions, py::handle X, py::handle dtypes,
                    py::ssize_t count, py::handle n_jobs, const OutputSink& each) {
    if (count == 0) return;
    const std::string prefix = fresh_segment_prefix();
    py::tuple initargs = py::make_tuple(static_cast<int>(work), doer, positions, X, dtypes, py::str(prefix));
    py::object pool = global("multiprocessing").attr("Pool")(n_jobs, py::arg("initializer") = global("_pool_worker_start"),
                                                              py::arg("initargs") = initargs);
    py::ssize_t taken = 0;
    try {
        py::object answers = pool.attr("imap")(global("_pool_worker_output"), builtin("range")(count),
                                               chunk_size(n_jobs, count));
        for (py::handle answer : answers) {
            py::object output = received_output(answer);
            ++taken;  // its segment, if any, is gone: the array holds the memory
            each(taken - 1, output);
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
