// The process pool of TA1, TA2 and TB1.
//
// Every worker receives the work once, at its start (the function or the
// fitted estimators, the candidates' positions, X and the declared dtypes),
// and then computes outputs by candidate range, the tasks the caller sends it
// on its own line.  An output does not travel back through pickling: the
// worker writes a task's outputs one after the other into a file of memory
// with no name, and sends the file's descriptor with the task's answer (its
// outputs' places, shapes and dtypes) on its line.  The caller reads the
// outputs from the file: a one-dimensional float output that streams goes
// straight into its staging column (one copy fewer than computing it here),
// any other into a new array; blocks of one-column outputs that came while
// the caller was busy are read together.  Files are written and read, never
// mapped: no page faults on either side, and memory that runs out answers a
// write with an error rather than ending a worker.  Outputs that cannot live
// in such a file (object cells, no bytes at all) or that find no room come
// back pickled.
//
// Names, dtypes, descriptions and the joined result are made in the calling
// process from the outputs in candidate order, by the same code as without
// the pool, so both roads give the same result.
//
// Nothing of a call outlives it, whichever way it ends: nothing of it has a
// name anywhere.  A file's memory goes with its last descriptor, one that
// travels with it, so when the caller and its workers end, however they end
// (Ctrl-C, a failure, a kill of one of them or of the whole group), so does
// every output.  When anything fails in the caller or a worker, or a worker
// ends, or Ctrl-C comes, the caller kills the workers; when the caller itself
// is killed, each worker notices (it watches the caller's process) before it
// writes again, or as it waits, and ends.
#include "steps.hpp"
#include "vexlo/threads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace morphkit {

using namespace vexlo;

namespace {

// ---------------------------------------------------------------- outputs

// "/vxmk<pid>-<random>-": the call's name, after which the caller's listener
// is named; unique across processes and calls.
std::string fresh_call_name() {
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

// OSError(error, "<the system's text>: <what>"): for a resource that ran
// out, the text says which and what for.
[[noreturn]] void raise_ran_out(int error, const std::string& what) {
    const std::string text = std::string(std::strerror(error)) + ": " + what;
    raise_object(py::handle(PyExc_OSError)(error, py::str(text)));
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
        if (moved == 0) return EIO;  // a file shorter than announced
        data += moved;
        nbytes -= static_cast<size_t>(moved);
    }
    return 0;
}

// `nbytes` from `offset` of the file `fd`, as the system lets them come; an
// errno value, or 0.  Read at a place of its own: processes and threads that
// hold one descriptor share its offset.
int read_at(int fd, char* into, size_t nbytes, off_t offset) {
    return move_all(fd, into, nbytes, [&offset](int f, char* d, size_t n) {
        const ssize_t got = ::pread(f, d, n, offset);
        if (got > 0) offset += got;
        return got;
    });
}

// `nbytes` of `data` to `offset` of the file `fd`; an errno value, or 0.
int write_at(int fd, const char* data, size_t nbytes, off_t offset) {
    return move_all(fd, const_cast<char*>(data), nbytes, [&offset](int f, char* d, size_t n) {
        const ssize_t put = ::pwrite(f, d, n, offset);
        if (put > 0) offset += put;
        return put;
    });
}

// Closes its descriptor when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A file of memory with no name (its memory goes with its last descriptor),
// or the error that the system answered.
Descriptor new_memory_file(const char* what) {
    Descriptor file(memfd_create(what, MFD_CLOEXEC));
    if (file.get() < 0) raise_ran_out(errno, std::string("a file of memory for ") + what);
    return file;
}

// A task's outputs in the worker, one after the other in a file of memory
// made at the first, which goes to the caller with the task's answer.
class OutputFile {
public:
    // Appends the bytes of `output`; their offset, or nothing where memory
    // has no room for them (nothing of them is left in the file then).
    std::optional<off_t> append(const py::array& output) {
        py::array contiguous = global("np").attr("ascontiguousarray")(output);
        const char* data = static_cast<const char*>(contiguous.data());
        const auto nbytes = static_cast<size_t>(contiguous.nbytes());
        if (file_.get() < 0) file_ = new_memory_file("the pool's outputs");
        const off_t at = size_;
        int error;
        {
            py::gil_scoped_release release;
            error = write_at(file_.get(), data, nbytes, at);
            if (error != 0) (void)!ftruncate(file_.get(), at);
        }
        if (error == ENOSPC || error == ENOMEM || error == EFBIG) return std::nullopt;
        if (error != 0) raise_ran_out(error, "writing the pool's outputs");
        size_ += static_cast<off_t>(nbytes);
        return at;
    }

    // The file's descriptor, or -1 when nothing was written.
    int fd() const { return file_.get(); }

private:
    Descriptor file_;
    off_t size_ = 0;
};

// The file of a task's outputs, as the caller received it.  Read through
// its descriptor; or, once it is mapped (an answer that waits for its turn
// while many others do), from the mapping, its descriptor closed: the
// descriptors the caller holds do not grow with the answers that wait.
class ReceivedFile {
public:
    explicit ReceivedFile(Descriptor fd) : fd_(std::move(fd)) {}
    ReceivedFile(const ReceivedFile&) = delete;
    ReceivedFile& operator=(const ReceivedFile&) = delete;
    ~ReceivedFile() {
        if (mapped_ != nullptr) ::munmap(mapped_, size_);
    }

    bool readable() const { return fd_.get() >= 0 || mapped_ != nullptr; }
    bool holds_descriptor() const { return fd_.get() >= 0; }

    // Maps the file and lets its descriptor go; where it cannot be mapped,
    // the descriptor stays.
    void map() {
        struct stat status;
        if (fd_.get() < 0 || fstat(fd_.get(), &status) != 0) return;
        if (status.st_size > 0) {
            void* at = ::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_SHARED, fd_.get(), 0);
            if (at == MAP_FAILED) return;
            mapped_ = static_cast<char*>(at);
            size_ = static_cast<size_t>(status.st_size);
        }
        fd_.reset();
    }

    // `nbytes` from `offset` into `into`; an errno value, or 0.
    int read_at(char* into, size_t nbytes, off_t offset) const {
        if (fd_.get() >= 0) return morphkit::read_at(fd_.get(), into, nbytes, offset);
        if (offset < 0 || static_cast<size_t>(offset) > size_ || nbytes > size_ - static_cast<size_t>(offset)) return EIO;
        if (nbytes > 0) std::memcpy(into, mapped_ + offset, nbytes);
        return 0;
    }

private:
    Descriptor fd_;
    char* mapped_ = nullptr;
    size_t size_ = 0;
};

// An output in a file that came from a worker: `size` bytes from `offset`.
class Part {
public:
    Part(std::shared_ptr<ReceivedFile> file, off_t offset, size_t size) : file_(std::move(file)), offset_(offset), size_(size) {
        if (!file_ || !file_->readable()) fail(EIO);
    }

    // All of it into `into`, which holds `nbytes`.
    void read_into(char* into, size_t nbytes) const {
        if (nbytes != size_) fail(EIO);
        int error;
        {
            py::gil_scoped_release release;
            error = read_at(into, nbytes, 0);
        }
        if (error != 0) fail(error);
    }

    // Its size in bytes.
    size_t size() const { return size_; }

    // `nbytes` from `offset` of the part; an errno value, or 0.
    int read_at(char* into, size_t nbytes, off_t offset) const {
        return file_->read_at(into, nbytes, offset_ + offset);
    }

    [[noreturn]] void fail(int error) const {
        errno = error;
        raise_os_error("a worker's outputs");
    }

private:
    std::shared_ptr<ReceivedFile> file_;
    off_t offset_;
    size_t size_;
};

// A row-major block of one-column outputs, not yet read.
struct OpenBlock {
    Part part;
    py::ssize_t count;  // columns
    size_t row_bytes;
};

// Consecutive blocks of `rows` rows into the rows of another array, side by
// side from `base`, a row every `stride` bytes: each row there is written
// once for all of them.  A stretch of rows at a time through a small buffer
// that stays in the cache (a scattered read, readv with a part per row, costs
// the kernel more per part than the row's copy costs here); stretches shared
// among threads, each reading its own at their place in the files.
void read_rows(const std::vector<OpenBlock>& blocks, char* base, py::ssize_t stride, py::ssize_t rows) {
    size_t row_bytes = 0;
    for (const OpenBlock& b : blocks) {
        if (static_cast<size_t>(rows) * b.row_bytes != b.part.size()) b.part.fail(EIO);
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
                    const int error = blocks[j].part.read_at(at, part, static_cast<off_t>(static_cast<size_t>(row) * blocks[j].row_bytes));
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
    if (const int error = failure.load(); error != 0) blocks[failed.load()].part.fail(error);
}

// ---------------------------------------------------------------- lines

// Tasks and answers travel on lines of their own, not on the pool's queues:
// the queues' locks are shared by every worker, and a worker that ends while
// it holds one (the kernel's out-of-memory killer, a crash, kill -9) stops
// the pool's own end for ever, and a task it took is waited for for ever.  A
// line is a Unix stream socket between the caller and one worker, which the
// worker connects after it starts.  A process forked elsewhere in the
// program meanwhile holds copies of the caller's ends, so a line is ended by
// shutting it, which reaches the other side whoever holds copies, never by
// closing alone.  The caller listens under a name of the abstract namespace
// (no file to remove; the name goes with the last descriptor).  Anyone on
// the machine can reach such a name, so the caller trusts a connection for
// what the system tells of its peer (accept_workers), a worker first sends
// the call's secret, and the caller reads nothing else from a connection
// before the secret has come whole.

constexpr size_t kSecretBytes = 32;

constexpr const char* kWorkersAreProcesses = "the pool's workers must be processes of their own";

// The listener's address: "<call name>line" in the abstract namespace.
sockaddr_un line_address(const std::string& call_name, socklen_t& length) {
    const std::string name = call_name.substr(1) + "line";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t n = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), n);  // a leading NUL: the abstract namespace
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return address;
}

std::string fresh_secret() {
    std::string secret(kSecretBytes, '\0');
    size_t got = 0;
    while (got < secret.size()) {
        const ssize_t n = getrandom(secret.data() + got, secret.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_os_error("getrandom");
        }
        got += static_cast<size_t>(n);
    }
    return secret;
}

// Compares in a time that does not tell where two secrets differ.
bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// A line never blocks its reader or writer for long: its descriptor may be
// stalled (a worker stopped in the middle of a send, a caller that has gone
// while a process forked from it holds a copy of its end), so each side moves
// what the line takes at once and otherwise waits for it a slice at a time,
// asking between slices whether to go on (the caller: whether a signal is
// due; a worker: whether its caller is still there).
constexpr int kCallerSliceMs = 100;
constexpr int kWorkerSliceMs = 250;

// After a call on the line that would have waited: waits for `ready_when` a
// slice, then asks `go_on()`; an errno value, or 0 (ECANCELED: `go_on` said
// stop).
template <class GoOn>
int wait_for_line(int fd, short ready_when, int slice_ms, GoOn&& go_on) {
    if (errno == EINTR) return go_on() ? 0 : ECANCELED;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    pollfd entry{fd, ready_when, 0};
    if (::poll(&entry, 1, slice_ms) < 0 && errno != EINTR) return errno;
    return go_on() ? 0 : ECANCELED;
}

// `move` (a call that does not wait, giving what it moved or -1 with errno)
// until all `n` bytes have gone, waiting for the line in between.  An errno
// value, or 0 (EIO: the other side has gone; ECANCELED: `go_on` said stop).
template <class Move, class GoOn>
int move_on_line(int fd, char* data, size_t n, short ready_when, int slice_ms, Move&& move, GoOn&& go_on) {
    while (n > 0) {
        const ssize_t moved = move(fd, data, n);
        if (moved > 0) {
            data += moved;
            n -= static_cast<size_t>(moved);
            continue;
        }
        if (moved == 0) return EIO;
        if (const int error = wait_for_line(fd, ready_when, slice_ms, go_on); error != 0) return error;
    }
    return 0;
}

// All of `data` onto a line, or all of a line's next `n` bytes; an errno
// value, or 0, as move_on_line gives it.  A line the other side has left
// answers EPIPE, not a signal.
template <class GoOn>
int send_all(int fd, const char* data, size_t n, int slice_ms, GoOn&& go_on) {
    return move_on_line(
        fd, const_cast<char*>(data), n, POLLOUT, slice_ms,
        [](int f, char* d, size_t k) { return ::send(f, d, k, MSG_NOSIGNAL | MSG_DONTWAIT); }, go_on);
}
template <class GoOn>
int receive_all(int fd, char* data, size_t n, int slice_ms, GoOn&& go_on) {
    return move_on_line(
        fd, data, n, POLLIN, slice_ms, [](int f, char* d, size_t k) { return ::recv(f, d, k, MSG_DONTWAIT); }, go_on);
}

// The caller's question between slices, asked without the GIL: whether no
// signal is due.  One that is due has run its handler, and what the handler
// raised (KeyboardInterrupt) is this thread's error, raised as the wait ends
// (throw_if_cancelled).
bool no_signal_due() {
    py::gil_scoped_acquire acquire;
    return PyErr_CheckSignals() == 0;
}

void throw_if_cancelled(int error) {
    if (error == ECANCELED && PyErr_Occurred()) throw py::error_already_set();
}

// A header for sendmsg and recvmsg: `n` bytes at `data`, and room for one
// descriptor.
struct WithDescriptor {
    iovec part;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
    WithDescriptor(char* data, size_t n) : part{data, n} {
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    WithDescriptor(const WithDescriptor&) = delete;
    WithDescriptor& operator=(const WithDescriptor&) = delete;
};

// A message is its length in 8 bytes, then its pickled bytes.  A task's
// answer brings the file of its outputs along, as ancillary data of its
// length's first bytes: the descriptor is the caller's from the moment it is
// received, and until then the line holds it, so the file goes with whichever
// of the two processes ends last.
template <class GoOn>
int send_message(int fd, const py::bytes& payload, int attached, int slice_ms, GoOn&& go_on) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(payload.ptr(), &data, &size) != 0) throw py::error_already_set();
    uint64_t length = static_cast<uint64_t>(size);
    py::gil_scoped_release release;
    char* header = reinterpret_cast<char*>(&length);
    size_t sent = 0;
    if (attached >= 0) {
        // The descriptor goes with the header's first bytes.
        WithDescriptor message(header, sizeof length);
        cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &attached, sizeof(int));
        for (;;) {
            const ssize_t put = ::sendmsg(fd, &message.header, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put >= 0) {
                sent = static_cast<size_t>(put);
                break;
            }
            if (const int error = wait_for_line(fd, POLLOUT, slice_ms, go_on); error != 0) return error;
        }
    }
    int error = send_all(fd, header + sent, sizeof length - sent, slice_ms, go_on);
    if (error == 0) error = send_all(fd, data, static_cast<size_t>(size), slice_ms, go_on);
    return error;
}

// An error of a line that only says the other side has gone: anything else
// (no memory for the socket's buffers, say) is raised as itself, not taken
// for a worker's end.
bool line_broke(int error, const char* doing) {
    if (error == 0) return false;
    if (error == EIO || error == EPIPE || error == ECONNRESET) return true;
    raise_ran_out(error, doing);
}

// The next message of a line, unpickled, and the descriptor that came with
// it, if any; false when the line broke.  A descriptor that could not be
// taken (this process has none free) is an OSError that says so.  Signals
// are heard while the message is slow to come: a Ctrl-C is raised here.
bool receive_message(int fd, py::object& message, Descriptor& attached) {
    uint64_t length = 0;
    char* header = reinterpret_cast<char*>(&length);
    bool truncated = false;
    int error = 0;
    {
        py::gil_scoped_release release;
        error = move_on_line(
            fd, header, sizeof length, POLLIN, kCallerSliceMs,
            [&](int f, char* into, size_t n) {
                WithDescriptor part(into, n);
                msghdr& received = part.header;
                const ssize_t got = ::recvmsg(f, &received, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
                if (got < 0) return got;
                for (cmsghdr* c = CMSG_FIRSTHDR(&received); c != nullptr; c = CMSG_NXTHDR(&received, c)) {
                    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (size_t i = 0; i < count; ++i) {
                        int passed;
                        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                        if (attached.get() < 0) attached = Descriptor(passed);
                        else ::close(passed);  // a worker sends one at most
                    }
                }
                truncated = truncated || (received.msg_flags & MSG_CTRUNC) != 0;
                return got;
            },
            no_signal_due);
    }
    throw_if_cancelled(error);
    if (truncated) raise_ran_out(EMFILE, "the caller had no descriptor free for a worker's outputs");
    if (line_broke(error, "reading a worker's answer") || length > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return false;
    py::object payload = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length)));
    if (!payload) throw py::error_already_set();
    char* into = PyBytes_AS_STRING(payload.ptr());
    {
        py::gil_scoped_release release;
        error = receive_all(fd, into, static_cast<size_t>(length), kCallerSliceMs, no_signal_due);
    }
    throw_if_cancelled(error);
    if (line_broke(error, "reading a worker's answer")) return false;
    message = import_attr("pickle", "loads")(payload);
    return true;
}

// ---------------------------------------------------------------- the work each worker starts with

// What every worker of a call starts with: (the work, the doer, the
// candidates' positions, X, the declared dtypes).  A forked worker finds it
// in its copy of the caller.  To a worker of any other start method it
// travels in a file of memory that has no name, whose descriptor the start
// method hands the worker as it hands it the pool's own connections; not
// down the pipe on which the start method writes a new process its start
// data: the caller's write there waits for ever once the data is past the
// pipe's buffer and the process has died before reading it (killed, or
// unable to import what the data names).  Having no name, the file cannot
// outlive the call: its memory goes with the last descriptor, however the
// caller and the workers end, and a shared memory file system that is full
// or small does not limit it.
//
// The file is written once for all the workers, and shared by them as a
// forked worker shares the caller's pages: the work is pickled with the
// numeric arrays' memory (X's above all) out of band, each array's bytes
// written at a page of their own, and a worker maps the file and rebuilds
// the arrays as views of it, privately (a page it writes becomes its own, as
// under fork).  The rest (object cells, the function) travels pickled.
class Shipment {
public:
    explicit Shipment(py::tuple work) : work_(std::move(work)) {}

    // As unpickled in the worker: ("fd", the start method's handle of the
    // descriptor, the pickle's length, the arrays' (offset, length) pairs).
    static Shipment received(py::tuple state) {
        Shipment shipment;
        shipment.state_ = std::move(state);
        return shipment;
    }

    // As pickled for a worker being started: the file, written at the first
    // worker's start, handed on by descriptor.
    py::object state() {
        if (file_.get() < 0) write_file();
        return py::make_tuple("fd", import_attr("multiprocessing.reduction", "DupFd")(file_.get()), pickled_length_, places_);
    }

    // The work, rebuilt where it travelled.
    py::object work() {
        if (work_) return work_;
        Descriptor file(state_[py::int_(1)].attr("detach")().cast<int>());
        struct stat status;
        if (fstat(file.get(), &status) != 0) raise_os_error("the pool's work");
        py::object mapped = import_attr("mmap", "mmap")(file.get(), status.st_size,
                                                       py::arg("access") = import_attr("mmap", "ACCESS_COPY"));
        file.reset();  // the mapping holds the file
        py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(mapped.ptr()));
        if (!view) throw py::error_already_set();
        const py::ssize_t length = index_size(state_[py::int_(2)]);
        py::list buffers;
        for (py::handle place : py::tuple(state_[py::int_(3)])) {
            const py::ssize_t offset = index_size(py::tuple(py::reinterpret_borrow<py::object>(place))[0]);
            const py::ssize_t size = index_size(py::tuple(py::reinterpret_borrow<py::object>(place))[1]);
            buffers.append(view[py::slice(offset, offset + size, 1)]);
        }
        py::object pickled = view[py::slice(0, length, 1)];
        work_ = import_attr("pickle", "loads")(pickled, py::arg("buffers") = buffers);
        pickled.attr("release")();
        return work_;
    }

    // The caller's descriptor closed once no worker can start any more.
    void close() { file_.reset(); }

private:
    Shipment() = default;

    static off_t page_end(off_t offset) {
        const off_t page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
        return (offset + page - 1) / page * page;
    }

    void write_file() {
        py::list buffers;
        py::bytes pickled = import_attr("pickle", "dumps")(work_, 5, py::arg("buffer_callback") = buffers.attr("append"));
        // Each array's bytes at a page of their own, so that every view of
        // them in a worker is as aligned as numpy's own memory.
        struct Piece {
            py::object owner;
            Py_buffer view;
            off_t offset;
        };
        std::vector<Piece> pieces;
        struct Release {
            std::vector<Piece>& pieces;
            ~Release() {
                for (Piece& p : pieces) PyBuffer_Release(&p.view);
            }
        } release_views{pieces};
        pieces.reserve(py::len(buffers));
        py::list places;
        off_t end = page_end(static_cast<off_t>(py::len(pickled)));
        for (py::handle buffer : buffers) {
            py::object raw = buffer.attr("raw")();
            Piece piece{raw, {}, end};
            if (PyObject_GetBuffer(raw.ptr(), &piece.view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
            pieces.push_back(piece);
            places.append(py::make_tuple(end, piece.view.len));
            end = page_end(end + static_cast<off_t>(piece.view.len));
        }
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(pickled.ptr(), &data, &size) != 0) throw py::error_already_set();
        Descriptor file = new_memory_file("the pool's work");
        int error = 0;
        {
            py::gil_scoped_release release;
            if (ftruncate(file.get(), std::max<off_t>(end, 1)) != 0) error = errno;
            if (error == 0) error = write_at(file.get(), data, static_cast<size_t>(size), 0);
            for (size_t i = 0; error == 0 && i < pieces.size(); ++i)
                error = write_at(file.get(), static_cast<const char*>(pieces[i].view.buf), static_cast<size_t>(pieces[i].view.len),
                                 pieces[i].offset);
        }
        if (error != 0) raise_ran_out(error, "writing the pool's work");
        file_ = std::move(file);
        pickled_length_ = py::int_(size);
        places_ = py::tuple(places);
    }

    py::object work_, state_;  // each empty until it is known
    Descriptor file_;          // the caller's
    py::object pickled_length_, places_;
};

// ---------------------------------------------------------------- the worker

// The work a worker process received at its start; it lives as long as the
// worker, which serves one call.  No columns when the work could not be
// read: the worker then answers every task with the error that stopped it.
struct WorkerWork {
    pid_t parent;   // another process once the one that started this worker has ended
    pid_t caller;   // the process that made the call
    Descriptor caller_watch;  // readable once the caller has ended (a pidfd), if the system gives one
    int line = -1;  // the line to the caller, once connected
    Work work = Work{};
    py::object doer, positions;
    std::optional<DeclaredColumns> columns;
    std::optional<py::error_already_set> failed_start;
};
WorkerWork* worker_work = nullptr;

// A descriptor that becomes readable when process `pid` ends, or none where
// the system has no such thing (then the process is asked by kill(pid, 0)).
Descriptor watch_process(pid_t pid) {
#ifdef SYS_pidfd_open
    return Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return Descriptor();
#endif
}

// The caller has gone, or hung up: its end of the line is shut.  Each sign
// is asked, since none tells alone: a fork server, which outlives the
// caller, is the parent of its workers, and a process forked from the caller
// holds a copy of the caller's end of the line, which then outlives the
// caller too.  The caller shuts its end when it hangs up, which reaches this
// side whoever holds copies.
bool caller_gone(const WorkerWork& w) {
    if (getppid() != w.parent) return true;
    if (w.caller_watch.get() >= 0) {
        pollfd entry{w.caller_watch.get(), POLLIN, 0};
        if (::poll(&entry, 1, 0) > 0) return true;
    } else if (::kill(w.caller, 0) != 0 && errno == ESRCH) {
        return true;
    }
    if (w.line < 0) return false;
    pollfd entry{w.line, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Ends the worker.  What it wrote and did not send goes with it; what it
// sent goes with the caller, or with the line when the caller has gone.
[[noreturn]] void leave(WorkerWork&) {
    for (const char* stream : {"stdout", "stderr"}) {
        try {
            py::object file = import("sys").attr(stream);
            if (!file.is_none()) file.attr("flush")();
        } catch (py::error_already_set&) {
            // a caller that has gone may have taken the pipe with it
        }
    }
    _exit(0);
}

// Writes a candidate's output for the caller, unless the caller has gone:
// then nobody would read it.  Its offset in the task's file, or nothing
// where memory has no room for it.
std::optional<off_t> write_answer(WorkerWork& w, OutputFile& file, const py::array& output) {
    if (caller_gone(w)) leave(w);
    return file.append(output);
}

bool shareable(const py::array& output) {
    return output.nbytes() > 0 && !truth(output.dtype().attr("hasobject"));
}

// Bytes of consecutive one-column outputs sent back as one block.
constexpr size_t kBlockBytes = size_t(32) << 20;

// One candidate's answer: ("part", offset in the task's file, shape, dtype),
// or ("out", the output itself) where the file cannot hold it.
py::tuple single_answer(WorkerWork& w, OutputFile& file, const py::object& output) {
    if (is_ndarray(output)) {
        py::array array = py::reinterpret_borrow<py::array>(output);
        if (shareable(array)) {
            if (const std::optional<off_t> at = write_answer(w, file, array))
                return py::make_tuple("part", static_cast<long long>(*at), output.attr("shape"), output.attr("dtype"));
        }
    }
    return py::make_tuple("out", output);
}

// The answer for the one-column outputs of candidates first, first + 1, ...:
// their columns side by side in a row-major block, cleared, which the caller
// reads straight into the rows of its result: ("block", offset in the task's
// file, rows, count, dtype), or ("held", the block) where memory has no room.
py::tuple block_answer(WorkerWork& w, OutputFile& file, const std::vector<py::array>& run) {
    const py::ssize_t rows = run.front().shape(0), count = static_cast<py::ssize_t>(run.size());
    py::array block = global("np").attr("empty")(py::make_tuple(rows, count), py::arg("dtype") = run.front().dtype());
    std::vector<std::pair<py::array, py::ssize_t>> columns;
    for (py::ssize_t j = 0; j < count; ++j) columns.emplace_back(run[static_cast<size_t>(j)], j);
    copy_plain_floats(columns, block);
    const std::optional<off_t> at = write_answer(w, file, block);
    if (!at) return py::make_tuple("held", block);
    return py::make_tuple("block", static_cast<long long>(*at), rows, count, block.dtype());
}

// A task: the candidates [first, stop); their answers in order, runs of
// one-dimensional float outputs of one dtype and length as blocks.
void worker_output(WorkerWork& w, OutputFile& file, py::ssize_t first, py::ssize_t stop, py::list& answers) {
    std::vector<py::array> run;
    size_t run_bytes = 0;
    auto end_run = [&] {
        if (run.size() == 1) answers.append(single_answer(w, file, run.front()));
        if (run.size() > 1) answers.append(block_answer(w, file, run));
        run.clear();
        run_bytes = 0;
    };
    for (py::ssize_t k = first; k < stop; ++k) {
        if (caller_gone(w)) leave(w);
        py::object output;
        try {
            output = candidate_output(w.work, w.doer, w.positions, *w.columns, k);
        } catch (...) {
            end_run();  // the answers before the failing candidate go with its error
            throw;
        }
        const bool column = is_ndarray(output) && py::reinterpret_borrow<py::array>(output).ndim() == 1 &&
                            is_plain_float(py::reinterpret_borrow<py::array>(output));
        if (!column) {
            end_run();
            answers.append(single_answer(w, file, output));
            continue;
        }
        py::array array = py::reinterpret_borrow<py::array>(output);
        if (!run.empty() && (!array.dtype().equal(run.front().dtype()) || array.shape(0) != run.front().shape(0) ||
                             run_bytes >= kBlockBytes))
            end_run();
        run.push_back(array);
        run_bytes += static_cast<size_t>(array.nbytes());
    }
    end_run();
}

// `module.qualname` of a class (the bare name for a builtin), as a
// traceback's last line names it.
std::string qualified_name(py::handle cls) {
    std::string name = str(cls.attr("__qualname__"));
    py::object module = py::getattr(cls, "__module__", py::none());
    if (!module.is_none() && !equal(module, py::str("builtins"))) name = str(module) + "." + name;
    return name;
}

// An exception's class name and its text, as a traceback's last line shows them.
// Where `everything` (a worker's words: Ctrl-C never reaches a worker, so
// whatever its str() raises came from the value itself), any error of str()
// gives the placeholder; else only an ordinary one.
std::pair<std::string, std::string> exception_words(py::handle value, bool everything = false) {
    const std::string name = qualified_name(py::type::handle_of(value));
    std::string text;
    try {
        text = str(value);
    } catch (py::error_already_set& e) {
        if (!everything && !is_ordinary(e)) throw;
        text = "<exception str() failed>";
    }
    return {name, text};
}

// The error of a task's answers that do not pickle (an output holding a
// lock, say): a RuntimeError that names the first output that cannot be
// sent and why, as for a worker's error that does not pickle.  Whatever
// pickling raises is its failure, a SystemExit or a KeyboardInterrupt of an
// output's own __reduce__ included: the worker goes on.
py::object unsendable_output(const py::list& answers, const py::error_already_set& failure) {
    const auto words = [](const py::error_already_set& e) {
        const auto [name, text] = exception_words(e.value(), true);
        return name + ": " + text;
    };
    std::string what = "output", why = words(failure);
    py::handle dumps = import_attr("pickle", "dumps");
    for (py::handle answer : answers) {
        py::object output = py::reinterpret_borrow<py::tuple>(answer)[py::int_(1)];
        try {
            dumps(output, -1);
        } catch (py::error_already_set& e) {
            what = "output, a " + qualified_name(py::type::handle_of(output)) + ",";
            why = words(e);
            break;
        }
    }
    return py::handle(PyExc_RuntimeError)(py::str("the worker's " + what + " could not be sent to the caller (" + why + ")"));
}

// An error's message: ("error", the exception pickled as the pool's own
// workers send it (with `traced`, the worker's traceback travels as its
// cause) or None where it does not pickle, its class's name, its text, the
// traceback's text, and why it did not pickle).  The words let the caller
// name an error that cannot be sent, or whose class cannot be rebuilt there.
// Last, the answers of the task's candidates before the one that failed:
// the caller takes them first, so that an output it refuses among them is
// the call's error, as without the pool.  Where those answers do not
// pickle, the call's error is the one that names the output that cannot be
// sent, never the later candidate's.
py::bytes error_message(py::handle value, py::handle trace, bool traced = true, const py::list& before = py::list()) {
    py::handle dumps = import_attr("pickle", "dumps");
    py::object sent = traced ? import_attr("multiprocessing.pool", "ExceptionWithTraceback")(value, trace)
                             : py::reinterpret_borrow<py::object>(value);
    py::object pickled = py::none(), unsent = py::none();
    try {
        pickled = dumps(sent, -1);
    } catch (py::error_already_set& unpicklable) {
        const auto [name, text] = exception_words(unpicklable.value(), true);
        unsent = py::str(name + ": " + text);
    }
    auto [name, text] = exception_words(value, true);
    py::object traceback = traced ? py::object(sent.attr("tb")) : py::object(py::none());
    try {
        return dumps(py::make_tuple("error", pickled, py::str(name), py::str(text), traceback, unsent, before), -1);
    } catch (py::error_already_set& e) {
        return error_message(unsendable_output(before, e), py::none(), false);
    }
}

// A task's message: ("ok", answers), or the error that ended it, whatever it
// is: a C++ error as the Python error it stands for, a KeyboardInterrupt the
// work raised itself (Ctrl-C never reaches a worker).  The outputs written
// into `file` go with the answers.
py::bytes task_message(WorkerWork& w, OutputFile& file, py::ssize_t first, py::ssize_t stop) {
    if (w.failed_start) return error_message(w.failed_start->value(), traceback_of(*w.failed_start));
    py::list answers;
    try {
        worker_output(w, file, first, stop, answers);
    } catch (...) {
        const py::error_already_set e = as_python_error();
        return error_message(e.value(), traceback_of(e), true, answers);
    }
    try {
        return import_attr("pickle", "dumps")(py::make_tuple("ok", answers), -1);
    } catch (py::error_already_set& e) {
        return error_message(unsendable_output(answers, e), py::none(), false);
    }
}

// A listening descriptor the worker inherited from the caller (a forked
// worker holds a copy of everything the caller had open): while any copy
// lives, a worker that connects late would wait on a listener nobody reads.
// Under other start methods the number means nothing here, so it is closed
// only when it is that very listener.
void close_inherited_listener(int fd, const std::string& call_name) {
    socklen_t expected_length = 0;
    const sockaddr_un expected = line_address(call_name, expected_length);
    sockaddr_un address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t listening_length = sizeof listening;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_length) != 0 || !listening) return;
    if (length == expected_length && std::memcmp(&address, &expected, length) == 0) ::close(fd);
}

// Ctrl-C reaches every process of the terminal's group: the caller answers
// it and ends its workers, which would only print their own tracebacks.
// The caller held Ctrl-C back while it started the pool, and a worker
// inherits that: once Ctrl-C is ignored here (which drops one that waits),
// the worker takes signals as any process does.
void ignore_interrupts() {
    py::handle threading = import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    py::handle signal = import("signal");
    signal.attr("signal")(signal.attr("SIGINT"), signal.attr("SIG_IGN"));
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}

Descriptor connect_line(const std::string& call_name) {
    Descriptor line(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (line.get() < 0) return line;
    socklen_t length = 0;
    const sockaddr_un address = line_address(call_name, length);
    int status;
    do status = connect(line.get(), reinterpret_cast<const sockaddr*>(&address), length);
    while (status != 0 && errno == EINTR);
    if (status != 0) line.reset();
    return line;
}

// Waits for the caller's next task; false when the caller has gone.
bool await_task(WorkerWork& w, int line) {
    for (;;) {
        pollfd entries[2] = {{line, POLLIN, 0}, {w.caller_watch.get(), POLLIN, 0}};
        {
            py::gil_scoped_release release;
            ::poll(entries, w.caller_watch.get() >= 0 ? 2 : 1, kWorkerSliceMs);
        }
        if (caller_gone(w)) return false;
        if (entries[0].revents != 0) return true;
    }
}

// The pool's initializer: takes the work, then serves the call on its line
// (a candidate range at a time, answered in order) until the caller hangs up
// or goes, and ends the worker, so the worker never waits on the pool's queues.
void worker_start(Shipment& shipment, py::object call_name, py::object secret, py::object listener, py::object caller) {
    // A pool of threads would run this in the caller, which it would end.
    if (getpid() == caller.cast<pid_t>()) raise(PyExc_RuntimeError, kWorkersAreProcesses);
    const pid_t parent = getppid();
    const std::string name = py::str(call_name).cast<std::string>();
    close_inherited_listener(listener.cast<int>(), name);
    ignore_interrupts();
    delete worker_work;
    worker_work = new WorkerWork();
    worker_work->parent = parent;
    worker_work->caller = caller.cast<pid_t>();
    worker_work->caller_watch = watch_process(worker_work->caller);
    WorkerWork& w = *worker_work;
    if (caller_gone(w)) leave(w);
    // A work that cannot be read here (a function of a `__main__` this
    // process cannot import, say) is the call's error, told on the line.
    try {
        py::tuple work = shipment.work();
        w.work = static_cast<Work>(work[0].cast<int>());
        w.doer = work[1];
        w.positions = work[2];
        w.columns.emplace(work[3], work[4], DeclaredColumns::Given::ToCandidates);
    } catch (...) {
        w.failed_start.emplace(as_python_error());
    }
    Descriptor line = connect_line(name);
    w.line = line.get();
    const auto caller_there = [&w] { return !caller_gone(w); };
    const std::string proof = py::bytes(secret).cast<std::string>();
    if (line.get() >= 0 && send_all(line.get(), proof.data(), proof.size(), kWorkerSliceMs, caller_there) == 0) {
        int64_t range[2];
        while (await_task(w, line.get())) {
            int error;
            {
                py::gil_scoped_release release;
                error = receive_all(line.get(), reinterpret_cast<char*>(range), sizeof range, kWorkerSliceMs, caller_there);
            }
            if (error != 0) break;
            OutputFile file;
            py::bytes message = task_message(w, file, static_cast<py::ssize_t>(range[0]), static_cast<py::ssize_t>(range[1]));
            if (send_message(line.get(), message, file.fd(), kWorkerSliceMs, caller_there) != 0) break;
        }
    }
    leave(w);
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
// `file` holds the task's outputs, `taken` counts the candidates.
void take_answer(const py::tuple& a, const std::shared_ptr<ReceivedFile>& file, NewColumnBook& book, const Describe& describe,
                 py::ssize_t& taken) {
    const std::string tag = a[0].cast<std::string>();
    py::object np = global("np");
    if (tag == "out" || tag == "part") {
        auto [label, parameters] = describe(taken++);
        if (tag == "out") {
            book.add(a[1], label, parameters);
            return;
        }
        py::tuple shape = a[2];
        py::object dtype = np.attr("dtype")(a[3]);
        size_t nbytes = dtype.attr("itemsize").cast<size_t>();
        for (py::handle d : shape) nbytes *= static_cast<size_t>(index_size(d));
        const Part part(file, static_cast<off_t>(index_size(a[1])), nbytes);
        if (py::len(shape) == 1) {
            // A one-dimensional output goes straight into its staging column.
            if (char* column = book.columns().staging_column(dtype, index_size(shape[0]))) {
                part.read_into(column, nbytes);
                book.add_staged(dtype, label, parameters);
                return;
            }
        }
        py::array output = np.attr("empty")(shape, py::arg("dtype") = dtype);
        part.read_into(static_cast<char*>(output.mutable_data()), nbytes);
        book.add(output, label, parameters);
        return;
    }
    // "held": consecutive one-column outputs that memory had no room for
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

    // Puts the block, in `file`, after the others; those go into the book
    // first when it does not match them.
    void add(const py::tuple& answer, const std::shared_ptr<ReceivedFile>& file, NewColumnBook& book, const Describe& describe,
             py::ssize_t& taken) {
        const py::ssize_t rows = index_size(answer[2]), count = index_size(answer[3]);
        py::object dtype = global("np").attr("dtype")(answer[4]);
        if (!blocks_.empty() && (rows != rows_ || !dtype.equal(dtype_) || blocks_.size() >= kMostBlocks))
            take(book, describe, taken);
        if (blocks_.empty()) {
            rows_ = rows;
            dtype_ = dtype;
        }
        const size_t row_bytes = static_cast<size_t>(count) * dtype.attr("itemsize").cast<size_t>();
        blocks_.push_back({Part(file, static_cast<off_t>(index_size(answer[1])), row_bytes * static_cast<size_t>(rows)), count, row_bytes});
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
                b.part.read_into(static_cast<char*>(read.mutable_data()), b.row_bytes * static_cast<size_t>(rows_));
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

// The pool's size for `n_jobs`: the processors' count for None, or for what
// the pool itself refuses (then the pool's own error comes first).
py::ssize_t pool_size(py::handle n_jobs) {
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
    return workers;
}

// Candidates per task: as Pool.map cuts them (four tasks per worker), so that
// few messages travel while the outputs still come back in a steady stream.
py::ssize_t chunk_size(py::handle n_jobs, py::ssize_t count) {
    const py::ssize_t tasks = pool_size(n_jobs) * 4;
    return std::max<py::ssize_t>(1, (count + tasks - 1) / tasks);
}

// ---------------------------------------------------------------- the caller

// Waits until an entry of `fds` is ready, for up to `timeout_ms` (-1: as long
// as it takes), hearing the caller's signals (Ctrl-C) at least every tenth of
// a second; the number of ready entries.
int wait_ready(std::vector<pollfd>& fds, int timeout_ms) {
    for (;;) {
        const int slice = timeout_ms < 0 ? 100 : std::min(timeout_ms, 100);
        int ready, error;
        {
            py::gil_scoped_release release;
            ready = ::poll(fds.data(), fds.size(), slice);
            error = errno;
        }
        // Ctrl-C first: a worker that ended meanwhile ended for it too.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (ready > 0) return ready;
        if (ready < 0 && error != EINTR) {
            errno = error;
            raise_os_error("poll");
        }
        if (ready == 0 && timeout_ms >= 0) return 0;
    }
}

// Calls `step`, again after each Ctrl-C until it is through: the end of a
// pool that is not through leaves processes behind.
template <class Step>
void through_interrupts(Step&& step) {
    for (;;) {
        try {
            step();
            return;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) return;
        }
    }
}

// Ctrl-C held back while the pool starts (and while it ends), and raised
// once the call holds the pool (once it has gone).  A KeyboardInterrupt
// inside `multiprocessing.Pool()` escapes it with its workers and helper
// threads running and nobody to end them (the
// threads then replace each worker that ends, for ever); one raised in the
// fork hooks of the interpreter is printed and lost, and can leave the
// logging lock taken, which the pool's next fork waits on for ever.  So this
// thread blocks SIGINT, and the processes and threads the pool starts
// meanwhile inherit that: a worker finds a Ctrl-C of the terminal's whole
// group waiting and drops it as it starts ignoring Ctrl-C, and the pool's
// threads never take one.  A SIGINT that another thread of the process
// takes meanwhile is only noted by the handler put in place of the caller's
// (the interpreter runs Python handlers in the main thread alone).
class InterruptsHeld {
public:
    enum class While { Starting, Ending };
    // This thread's SIGINT is blocked first: then a Ctrl-C that came before
    // and has not been raised yet is the only one the Python calls here can
    // raise, and it is held back with the rest.
    explicit InterruptsHeld(While what) {
        if (what == While::Starting) start_helper_processes();
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_BLOCK, &interrupt, &mask_);
        for (int attempt = 0;; ++attempt) {
            try {
                hold();
                return;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_KeyboardInterrupt) || attempt == 8) {
                    restore();
                    throw;
                }
                *came_ = true;
            }
        }
    }
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

    // The caller's handling back; a Ctrl-C that came meanwhile is raised.
    void release() {
        restore();
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }

    // Whether a Ctrl-C has come meanwhile, or waits (this thread blocks it).
    // What another signal's handler raises is raised here.
    bool interrupted() {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (*came_) return true;
        sigset_t pending;
        return sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
    }

    // On the way out of a failed start, a Ctrl-C that came meanwhile is
    // raised at the interpreter's next look at its signals.
    ~InterruptsHeld() {
        try {
            restore();
        } catch (py::error_already_set&) {
        }
    }

private:
    // The processes a start method keeps beside the caller are started
    // before SIGINT is blocked.  A fork server started meanwhile would hand
    // SIGINT blocked to every process it makes from then on, the caller's own
    // pools' too.  The resource tracker, which spawned and fork-served
    // workers share with the caller, unblocks SIGINT in the thread that
    // starts it: the workers started after it would boot with Ctrl-C open.
    static void start_helper_processes() {
        py::object method = import_attr("multiprocessing", "get_start_method")(py::arg("allow_none") = true);
        if (method.is_none()) method = import_attr("multiprocessing", "get_all_start_methods")()[py::int_(0)];
        if (equal(method, py::str("fork"))) return;
        if (equal(method, py::str("forkserver"))) import_attr("multiprocessing.forkserver", "ensure_running")();
        import_attr("multiprocessing.resource_tracker", "ensure_running")();
    }

    void hold() {
        py::handle threading = import("threading");
        if (handler_ || !threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        py::handle signal = import("signal");
        py::object handler = signal.attr("getsignal")(signal.attr("SIGINT"));
        if (!PyCallable_Check(handler.ptr())) return;
        auto came = came_;
        signal.attr("signal")(signal.attr("SIGINT"), py::cpp_function([came](py::args) { *came = true; }));
        handler_ = handler;
    }

    void restore() {
        if (released_) return;
        released_ = true;
        // `signal.signal` first runs the Python handlers of signals that came;
        // one that raises leaves the handler unchanged, so it is asked again
        // (the caller's own Ctrl-C handling must not stay replaced), and its
        // error raised once this thread takes signals again.
        std::optional<py::error_already_set> failed;
        for (int attempt = 0; handler_ && attempt < 8; ++attempt) {
            try {
                py::handle signal = import("signal");
                signal.attr("signal")(signal.attr("SIGINT"), handler_);
                break;
            } catch (py::error_already_set& e) {
                if (!failed) failed.emplace(std::move(e));
            }
        }
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);  // one that waits is taken now
        if (*came_) ::raise(SIGINT);
        if (failed) throw *failed;
    }

    std::shared_ptr<bool> came_ = std::make_shared<bool>(false);
    py::object handler_;
    sigset_t mask_;
    bool released_ = false;
};

// A worker's error message raised here: the exception itself, with the
// worker's traceback as its cause; or, where it could not be sent (it does
// not pickle) or its class cannot be rebuilt here (one whose __init__ wants
// other arguments than its args), a RuntimeError that names it, with the
// same cause.
[[noreturn]] void raise_worker_error(const py::tuple& message) {
    const auto named = [&message](const std::string& what, const std::string& why) {
        py::object exception = py::handle(PyExc_RuntimeError)(
            py::str("the worker's " + str(message[2]) + " could not be " + what + " (" + why + "): " + str(message[3])));
        if (!message[4].is_none())
            exception.attr("__cause__") = import_attr("multiprocessing.pool", "RemoteTraceback")(message[4]);
        return exception;
    };
    if (message[1].is_none()) raise_object(named("sent to the caller", str(message[5])));
    py::object exception;
    try {
        exception = import_attr("pickle", "loads")(message[1]);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        const auto [name, text] = exception_words(e.value());
        exception = named("rebuilt in the caller", name + ": " + text);
    }
    raise_object(exception);
}

// The exit code of a pool process that has ended, as the pool's own thread
// reaps it, waited for a moment.  Asked of the process itself, the code is
// read a second time, in a race with that thread: under forkserver the
// loser finds no code left to read and stores 255 in place of the real one.
py::object reaped_exit_code(py::handle process) {
    py::object popen = py::getattr(process, "_popen", py::none());
    if (popen.is_none() || !has_attr(popen, "returncode")) return process.attr("exitcode");
    for (int wait = 0; wait < 100; ++wait) {
        py::object code = popen.attr("returncode");
        if (!code.is_none()) return code;
        import_attr("time", "sleep")(0.01);
    }
    return process.attr("exitcode");
}

// A connection whose secret has not all come yet, since `since`.
struct Greeting {
    Descriptor fd;
    long pid;
    std::string got;
    std::chrono::steady_clock::time_point since;
};

// A worker's line, and the tasks sent on it whose answers have not come.
struct Line {
    Descriptor fd;
    long pid;
    std::deque<size_t> tasks;
};

// A pool process, and its sentinel (ready once it has ended).
struct Worker {
    py::object process;
    long pid;
    int sentinel;
};

// The longest wait for the workers before the pool's worker list is looked at again.
constexpr int kLookAgainMs = 100;

// Tasks sent ahead on a line, so that a worker finds its next task waiting.
constexpr size_t kTasksAhead = 2;

// Files of answers that wait for their turn which the caller keeps open; the
// others it maps.
constexpr size_t kHeldFiles = 16;

// Descriptors a call needs for each worker: its line, and the pool's own
// (two pipes' ends under fork); and beside them: the files it reads, the
// pool's queues, the start of a worker.
constexpr long kDescriptorsPerWorker = 3;
constexpr long kDescriptorsBeside = 64;

// Connections taken at one look at the listener, and connections whose
// secret may not have come, at most: a flood of connections cannot keep the
// call from its lines, nor take its descriptors.
constexpr int kMostAcceptsAtOnce = 64;
constexpr size_t kMostGreetings = 64;

// How long a connection of a peer that may not be a worker has to send the secret.
constexpr auto kGreetingTime = std::chrono::seconds(10);

// The descriptors this process has open, or -1 where the system does not say.
long open_descriptors() {
    long count = -1;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        count = 0;
        while (const dirent* entry = ::readdir(listing))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(listing);
        --count;  // the listing's own
    }
    return count;
}

// The soft limit on descriptors, raised for a call that needs more than it
// leaves free (up to the hard limit), and put back as the call ends.  A call
// that needs more than even the hard limit leaves free fails at its start.
class DescriptorRoom {
public:
    void make(long workers) {
        rlimit limit{};
        const long open = open_descriptors();
        if (open < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
        const long needed = kDescriptorsPerWorker * workers + kDescriptorsBeside;
        const auto soft = static_cast<long>(limit.rlim_cur);
        if (open + needed <= soft) return;
        if (limit.rlim_max == RLIM_INFINITY || open + needed <= static_cast<long>(limit.rlim_max)) {
            rlimit raised = limit;
            raised.rlim_cur = static_cast<rlim_t>(open + needed);
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
                lowered_ = limit;
                return;
            }
        }
        raise_ran_out(EMFILE, "a pool of " + std::to_string(workers) + " workers needs about " + std::to_string(needed) +
                                  " descriptors, and the caller has " + std::to_string(std::max(0L, soft - open)) +
                                  " free (soft limit " + std::to_string(soft) + ", hard limit " +
                                  (limit.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_max)) + ")");
    }

    void put_back() {
        if (!lowered_) return;
        rlimit now{};
        if (getrlimit(RLIMIT_NOFILE, &now) == 0) {
            now.rlim_cur = std::min(lowered_->rlim_cur, now.rlim_max);
            (void)setrlimit(RLIMIT_NOFILE, &now);
        }
        lowered_.reset();
    }

private:
    std::optional<rlimit> lowered_;
};

// One pooled call, seen from the caller: the listener, the workers' lines,
// the answers that came before their turn.
class PoolCall {
public:
    explicit PoolCall(py::list tasks) : call_name_(fresh_call_name()), secret_(fresh_secret()) {
        for (py::handle task : tasks)
            tasks_.emplace_back(index_size(py::reinterpret_borrow<py::tuple>(task)[0]),
                                index_size(py::reinterpret_borrow<py::tuple>(task)[1]));
        listener_ = Descriptor(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (listener_.get() < 0) raise_os_error("socket");
        socklen_t length = 0;
        const sockaddr_un address = line_address(call_name_, length);
        if (bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            listen(listener_.get(), SOMAXCONN) != 0)
            raise_os_error("listen");
    }

    // The pool of `n_jobs` workers, each handed the work as it starts.
    void start(Work work, py::handle doer, py::handle positions, py::handle X, py::handle dtypes, py::handle n_jobs) {
        shipment_ = py::cast(Shipment(py::make_tuple(static_cast<int>(work), doer, positions, X, dtypes)));
        py::tuple initargs = py::make_tuple(shipment_, py::str(call_name_), py::bytes(secret_), listener_.get(), getpid());
        InterruptsHeld held(InterruptsHeld::While::Starting);
        try {
            room_.make(static_cast<long>(pool_size(n_jobs)));
            pool_ = global("multiprocessing").attr("Pool")(n_jobs, py::arg("initializer") = global("_pool_worker_start"),
                                                            py::arg("initargs") = initargs);
        } catch (py::error_already_set& e) {
            // A Ctrl-C held back meanwhile comes first, whatever the start
            // raised: the Ctrl-C may be its cause (a fork server it ended as
            // the server booted fails the start with EOFError), and raised
            // later it would go off in the caller's own handling of the error.
            held.release();
            if (e.matches(PyExc_OSError)) explain_full_shared_memory(e);
            throw;
        }
        // Seen at once, so that a worker that ends early is known with its
        // exit code before the pool's thread replaces it.
        watch_workers();
        held.release();
    }

    // multiprocessing makes the pool's locks in /dev/shm: when it is full,
    // the start's "No space left on device" says where.
    static void explain_full_shared_memory(const py::error_already_set& e) {
        py::object number = py::getattr(e.value(), "errno", py::none());
        struct statvfs space;
        if (number.is_none() || !equal(number, py::int_(ENOSPC)) || statvfs("/dev/shm", &space) != 0 ||
            static_cast<unsigned long long>(space.f_bavail) * space.f_bsize >= static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)))
            return;
        py::object explained = py::handle(PyExc_OSError)(
            ENOSPC, py::str(std::string(std::strerror(ENOSPC)) + ": /dev/shm is full, and the pool's locks are made there"));
        explained.attr("__cause__") = e.value();
        raise_object(explained);
    }

    enum class Next { Answers, NothingYet, Done };

    // The answers of the next task in order, waiting for them; with
    // `return_when_idle`, NothingYet as soon as nothing more has come.
    // `file` holds their outputs.
    Next next(py::object& answers, std::shared_ptr<ReceivedFile>& file, bool return_when_idle) {
        for (;;) {
            if (next_to_take_ == tasks_.size()) return Next::Done;
            auto found = answered_.find(next_to_take_);
            if (found != answered_.end()) {
                py::tuple message = std::move(found->second.message);
                file = found->second.file;
                if (equal(message[0], py::str("error"))) {
                    // The answers before the failing candidate are taken
                    // first; the error is raised at the next look.
                    py::list before = message[6];
                    if (py::len(before) > 0) {
                        found->second.message = py::make_tuple(message[0], message[1], message[2], message[3], message[4],
                                                               message[5], py::list());
                        answers = before;
                        return Next::Answers;
                    }
                    answered_.erase(found);
                    raise_worker_error(message);
                }
                answered_.erase(found);
                answers = message[1];
                ++next_to_take_;
                return Next::Answers;
            }
            // A bounded wait: the pool's worker list is looked at again after
            // each, since a worker that ended may have been missing from it
            // at the last look (the pool's thread takes ended workers out
            // before it puts their replacements in).
            if (!serve(return_when_idle ? 0 : kLookAgainMs) && return_when_idle) return Next::NothingYet;
        }
    }

    // The end after a success: every answer has come.  Hung up on, the
    // workers end themselves: each line is shut, which reaches the worker
    // whoever else holds a copy of its descriptor (a process forked
    // meanwhile by another thread of the program).
    //
    // Ctrl-C is held back meanwhile, as while the pool starts: one that came
    // between the pool's close and its threads' end would leave them
    // replacing workers for ever, and one raised in the code the pool runs
    // as it goes (its finalizers, its processes') would be printed and lost.
    // It is still heard while the workers end: a worker that does not (one
    // stopped, say) is then killed, and the Ctrl-C raised.
    void end() {
        InterruptsHeld held(InterruptsHeld::While::Ending);
        pool_.attr("close")();
        hang_up();
        bool interrupted = false;
        try {
            interrupted = !await_workers(held);
        } catch (py::error_already_set&) {
            end_now();
            held.release();
            throw;
        }
        if (interrupted) {
            end_now();
            held.release();  // raises the Ctrl-C
            return;
        }
        pool_.attr("join")();
        let_pool_go();
        held.release();
    }

    // The end after a failure or Ctrl-C, within moments: the workers are
    // killed rather than waited for (none of them holds a lock of the pool:
    // they work outside its queues).  The outputs not taken go with their
    // files' last descriptors.
    void end_now() {
        InterruptsHeld held(InterruptsHeld::While::Ending);  // raised once the call has gone
        refuse_connections();
        greetings_.clear();
        answered_.clear();
        if (pool_) {
            through_interrupts([&] { pool_.attr("close")(); });
            // Once its thread has ended, the pool starts no worker any more:
            // those it holds then are all there are.
            through_interrupts([&] {
                py::object handler = py::getattr(pool_, "_worker_handler", py::none());
                if (!handler.is_none()) handler.attr("join")();
            });
            through_interrupts([&] { watch_workers(); });
            for (Worker& worker : workers_) through_interrupts([&] { worker.process.attr("kill")(); });
            hang_up();
            through_interrupts([&] { pool_.attr("join")(); });
            // A worker the pool's thread started while the call was ending
            // (it replaces the workers that end) goes the same way.
            through_interrupts([&] { watch_workers(); });
            for (Worker& worker : workers_)
                through_interrupts([&] {
                    if (!worker.process.attr("exitcode").is_none()) return;
                    worker.process.attr("kill")();
                    worker.process.attr("join")();
                });
            let_pool_go();
        }
        room_.put_back();
    }

private:
    // Waits until every worker has ended; false as soon as a Ctrl-C comes.
    bool await_workers(InterruptsHeld& held) {
        for (;;) {
            watch_workers();
            std::vector<pollfd> fds;
            for (const Worker& worker : workers_) fds.push_back({worker.sentinel, POLLIN, 0});
            int ready;
            {
                py::gil_scoped_release release;
                ready = ::poll(fds.data(), fds.size(), kCallerSliceMs);
            }
            if (held.interrupted()) return false;
            if (ready == static_cast<int>(fds.size())) return true;
        }
    }

    // The pool and its processes let go while Ctrl-C is held back: their
    // finalizers run now.
    void let_pool_go() {
        workers_.clear();
        pool_ = py::object();
        if (shipment_) shipment_.cast<Shipment&>().close();
        shipment_ = py::object();
        room_.put_back();
    }

    // No connection is taken any more: the listener is shut, which refuses
    // every connection from now on even where a copy of its descriptor lives
    // on (in a process forked meanwhile), and those that came before are
    // taken and shut, so that no worker waits on a line nobody reads.
    void refuse_connections() {
        if (listener_.get() < 0) return;
        ::shutdown(listener_.get(), SHUT_RDWR);
        for (int taken = 0; taken < 4 * SOMAXCONN; ++taken) {
            const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0 && errno == EINTR) continue;
            if (fd < 0) break;
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        listener_.reset();
    }

    // Every line shut and closed: its worker learns at once that the call is over.
    void hang_up() {
        refuse_connections();
        for (Greeting& g : greetings_) ::shutdown(g.fd.get(), SHUT_RDWR);
        greetings_.clear();
        for (Line& line : lines_) ::shutdown(line.fd.get(), SHUT_RDWR);
        lines_.clear();
    }

    // The pool's processes (those it started to replace others included),
    // so that the end of any of them is heard at once, with its exit code.
    //
    // The list is the pool's own, which the pool's thread changes as workers
    // end: it is read from a copy that holds each process, since the
    // attribute reads below run Python code, during which that thread can
    // take a process out of the list and free it.
    void watch_workers() {
        py::object processes = py::getattr(pool_, "_pool", py::none());
        if (processes.is_none()) return;  // a pool that does not show them: a broken line still tells
        const py::tuple seen = py::reinterpret_steal<py::tuple>(PySequence_Tuple(processes.ptr()));
        if (!seen) throw py::error_already_set();
        for (py::handle process : seen) {
            if (!has_attr(process, "sentinel")) raise(PyExc_RuntimeError, kWorkersAreProcesses);
            const long pid = process.attr("pid").cast<long>();
            bool known = false;
            for (const Worker& worker : workers_) known = known || worker.pid == pid;
            if (!known)
                workers_.push_back({py::reinterpret_borrow<py::object>(process), pid, process.attr("sentinel").cast<int>()});
        }
    }

    // Polls everything of the call once (for up to `timeout_ms`) and takes
    // what came: false when nothing did.
    bool serve(int timeout_ms) {
        watch_workers();
        std::vector<pollfd> fds;
        fds.push_back({listener_.get(), POLLIN, 0});
        for (const Greeting& g : greetings_) fds.push_back({g.fd.get(), POLLIN, 0});
        for (const Line& line : lines_) fds.push_back({line.fd.get(), POLLIN, 0});
        for (const Worker& worker : workers_) fds.push_back({worker.sentinel, POLLIN, 0});
        drop_late_greetings();
        if (wait_ready(fds, timeout_ms) == 0) return false;
        const size_t greetings = greetings_.size(), lines = lines_.size();
        for (size_t i = 0; i < workers_.size(); ++i)
            if (fds[1 + greetings + lines + i].revents != 0) worker_ended(workers_[i].pid);
        for (size_t i = 0; i < lines; ++i)
            if (fds[1 + greetings + i].revents != 0) take_message(lines_[i]);
        std::vector<size_t> greeted;
        for (size_t i = 0; i < greetings; ++i)
            if (fds[1 + i].revents != 0) greeted.push_back(i);
        for (auto i = greeted.rbegin(); i != greeted.rend(); ++i) hear_greeting(*i);
        if (fds[0].revents != 0) accept_workers();
        return true;
    }

    // Takes the connections that wait, a bounded number at a time.  A
    // connection is trusted for what the system tells of its peer: one of
    // another user, or of a process that already has its line or greeting,
    // is refused at once.  The rest must send the call's secret; of those
    // whose process is none of the pool's workers (a worker the pool's
    // thread started to replace one that ended may connect before the pool
    // lists it) no more than kMostGreetings wait at once, each for
    // kGreetingTime at most.  So neither a flood of connections nor
    // connections that stay silent can take the call's descriptors or keep
    // it from its lines.  A connection the system cannot give (no
    // descriptor, no memory left) ends the call: waiting on would only spin
    // until the resource comes back, if ever.
    void accept_workers() {
        watch_workers();
        for (int taken = 0; taken < kMostAcceptsAtOnce; ++taken) {
            Descriptor fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (fd.get() < 0) {
                const int error = errno;
                if (error == EINTR || error == ECONNABORTED) continue;
                if (error == EAGAIN || error == EWOULDBLOCK) return;
                raise_ran_out(error, "the caller could not take a worker's line");
            }
            ucred peer{};
            socklen_t length = sizeof peer;
            if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) continue;
            const long pid = peer.pid;
            if (std::any_of(greetings_.begin(), greetings_.end(), [&](const Greeting& g) { return g.pid == pid; }) ||
                std::any_of(lines_.begin(), lines_.end(), [&](const Line& line) { return line.pid == pid; }))
                continue;
            if (!is_worker(pid) &&
                std::count_if(greetings_.begin(), greetings_.end(), [&](const Greeting& g) { return !is_worker(g.pid); }) >=
                    static_cast<std::ptrdiff_t>(kMostGreetings))
                continue;
            greetings_.push_back({std::move(fd), pid, {}, std::chrono::steady_clock::now()});
        }
    }

    bool is_worker(long pid) const {
        return std::any_of(workers_.begin(), workers_.end(), [&](const Worker& worker) { return worker.pid == pid; });
    }

    // Connections of processes that are none of the pool's workers, which
    // did not send the secret in time, are let go.
    void drop_late_greetings() {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(greetings_, [&](const Greeting& g) { return now - g.since > kGreetingTime && !is_worker(g.pid); });
    }

    // Reads what has come of greeting i; once the secret is whole and right,
    // the connection is a worker's line and takes its first tasks.
    void hear_greeting(size_t i) {
        Greeting& g = greetings_[i];
        char part[kSecretBytes];
        const ssize_t got = recv(g.fd.get(), part, kSecretBytes - g.got.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (got > 0) g.got.append(part, static_cast<size_t>(got));
        if (got > 0 && g.got.size() < kSecretBytes) return;
        const bool worker = got > 0 && same_secret(g.got, secret_);
        if (worker) lines_.push_back({std::move(g.fd), g.pid, {}});
        greetings_.erase(greetings_.begin() + static_cast<std::ptrdiff_t>(i));
        if (worker) send_tasks(lines_.back());
    }

    void send_tasks(Line& line) {
        while (!failed_ && line.tasks.size() < kTasksAhead && next_to_send_ < tasks_.size()) {
            const int64_t range[2] = {static_cast<int64_t>(tasks_[next_to_send_].first),
                                      static_cast<int64_t>(tasks_[next_to_send_].second)};
            int error;
            {
                py::gil_scoped_release release;
                error = send_all(line.fd.get(), reinterpret_cast<const char*>(range), sizeof range, kCallerSliceMs, no_signal_due);
            }
            throw_if_cancelled(error);
            if (line_broke(error, "sending a worker its task")) worker_ended(line.pid);
            line.tasks.push_back(next_to_send_++);
        }
    }

    // A worker's message: the answers of its oldest task, or its error.  An
    // error is raised in its turn, so that the call raises the error of the
    // first candidate that fails, as without the pool; no task after it is
    // sent.
    void take_message(Line& line) {
        py::object message;
        Descriptor file;
        if (!receive_message(line.fd.get(), message, file)) worker_ended(line.pid);
        if (equal(py::reinterpret_borrow<py::tuple>(message)[0], py::str("error"))) failed_ = true;
        const size_t task = line.tasks.front();
        auto received = std::make_shared<ReceivedFile>(std::move(file));
        if (task != next_to_take_ && received->holds_descriptor()) {
            size_t held = 0;
            for (const auto& [waiting, answer] : answered_) held += answer.file->holds_descriptor() ? 1 : 0;
            if (held >= kHeldFiles) received->map();
        }
        answered_.emplace(task, Answered{std::move(message), std::move(received)});
        line.tasks.pop_front();
        send_tasks(line);
    }

    // A worker has ended in the middle of the call: its tasks are lost.
    [[noreturn]] void worker_ended(long pid) {
        watch_workers();  // one the pool started since the last look
        std::string how;
        for (Worker& worker : workers_) {
            if (worker.pid != pid) continue;
            py::object code = reaped_exit_code(worker.process);
            if (code.is_none()) break;
            const long exit_code = code.cast<long>();
            if (exit_code >= 0) {
                how = " (exit code " + std::to_string(exit_code) + ")";
                break;
            }
            how = " (killed by signal " + std::to_string(-exit_code);
            try {
                how += ", " + py::str(import_attr("signal", "Signals")(-exit_code).attr("name")).cast<std::string>();
            } catch (py::error_already_set& e) {
                if (!is_ordinary(e)) throw;
            }
            how += ")";
            break;
        }
        raise(import_attr("concurrent.futures.process", "BrokenProcessPool").ptr(),
              "a worker process of the pool ended unexpectedly" + how + "; the call's outputs are lost");
    }

    std::string call_name_, secret_;
    std::vector<std::pair<py::ssize_t, py::ssize_t>> tasks_;
    Descriptor listener_;
    py::object shipment_, pool_;
    std::vector<Greeting> greetings_;
    std::vector<Line> lines_;
    std::vector<Worker> workers_;
    // A task's message, and the file of its outputs.
    struct Answered {
        py::object message;
        std::shared_ptr<ReceivedFile> file;
    };
    std::map<size_t, Answered> answered_;  // the messages that came before their turn
    size_t next_to_send_ = 0, next_to_take_ = 0;
    bool failed_ = false;  // a task's error has come
    DescriptorRoom room_;
};

}  // namespace

void pooled_columns(Work work, py::handle doer, py::handle positions, py::handle X, py::handle dtypes,
                    py::ssize_t count, py::handle n_jobs, NewColumnBook& book, const Describe& describe) {
    if (count == 0) return;
    PoolCall call(tasks(count, chunk_size(n_jobs, count)));
    py::ssize_t taken = 0;  // candidates taken into the book
    try {
        call.start(work, doer, positions, X, dtypes, n_jobs);
        // While the workers start, the result is laid out for outputs of X's
        // own float dtype (a function of float columns gives them); X is
        // copied in aside while the answers are taken.
        if (is_ndarray(X)) {
            py::array array = py::reinterpret_borrow<py::array>(X);
            if (is_plain_float(array)) book.columns().prepare(array.dtype());
        }
        // When nothing more has come yet, the blocks that did come are read
        // meanwhile.
        PendingBlocks pending;
        for (;;) {
            py::object task_answers;
            std::shared_ptr<ReceivedFile> file;
            const PoolCall::Next got = call.next(task_answers, file, !pending.empty());
            if (got == PoolCall::Next::Done) break;
            if (got == PoolCall::Next::NothingYet) {
                pending.take(book, describe, taken);
                continue;
            }
            const py::tuple answers = task_answers;
            for (py::handle answer : answers) {
                const py::tuple a = py::reinterpret_borrow<py::tuple>(answer);
                if (a[0].cast<std::string>() == "block") {
                    pending.add(a, file, book, describe, taken);
                } else {
                    pending.take(book, describe, taken);
                    take_answer(a, file, book, describe, taken);
                }
            }
        }
        pending.take(book, describe, taken);
        call.end();
    } catch (...) {
        call.end_now();
        throw;
    }
}

void def_pool_workers(py::module_& m) {
    py::class_<Shipment>(m, "_PoolWork", py::module_local(), "The work a pool worker starts with (handed over in a file of memory).")
        .def(py::pickle([](Shipment& s) { return s.state(); }, [](py::tuple state) { return Shipment::received(std::move(state)); }));
    def(m, "_pool_worker_start", {arg("work"), arg("call_name"), arg("secret"), arg("listener"), arg("caller")}, &worker_start);
}

}  // namespace morphkit
