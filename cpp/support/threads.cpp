#include "vexlo/threads.hpp"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace vexlo {

unsigned thread_count(std::size_t items, std::size_t per_thread) {
    const unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    const std::size_t wanted = items / std::max<std::size_t>(per_thread, 1);
    return static_cast<unsigned>(std::clamp<std::size_t>(wanted, 1, cores));
}

unsigned idle_cores() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The fourth field of /proc/loadavg counts the runnable threads now, the caller among them.
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cores;
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return cores;
    text[got] = '\0';
    unsigned long running = 0;
    if (std::sscanf(text, "%*s %*s %*s %lu/", &running) != 1 || running == 0) return cores;
    return running - 1 >= cores ? 1u : static_cast<unsigned>(cores - (running - 1));
}

namespace {

// The chunks still to run and the first failure, shared by the threads.
class ChunkQueue {
public:
    ChunkQueue(unsigned chunks, const std::function<void(unsigned)>& work) : chunks_(chunks), work_(work) {}

    // Runs chunks until none is left (or one has failed).
    void drain() noexcept {
        for (;;) {
            const unsigned c = next_.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks_ || failed_.load(std::memory_order_relaxed)) return;
            try {
                work_(c);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!error_) error_ = std::current_exception();
                failed_.store(true, std::memory_order_relaxed);
            }
        }
    }

    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    const unsigned chunks_;
    const std::function<void(unsigned)>& work_;
    std::atomic<unsigned> next_{0};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::exception_ptr error_;
};

}  // namespace

void run_chunks(unsigned chunks, unsigned threads, const std::function<void(unsigned)>& work) {
    if (chunks == 0) return;
    ChunkQueue queue(chunks, work);
    std::vector<std::thread> started;
    const unsigned helpers = std::min(threads, chunks) > 0 ? std::min(threads, chunks) - 1 : 0;
    try {
        started.reserve(helpers);
    } catch (const std::exception&) {
        // No room even for the list: the caller's thread does all the work.
    }
    for (unsigned t = 0; t < helpers && started.size() < started.capacity(); ++t) {
        try {
            started.emplace_back([&queue] { queue.drain(); });
        } catch (const std::exception&) {
            break;  // refused (std::system_error) or out of memory: go on with the threads there are
        }
    }
    queue.drain();
    for (std::thread& t : started) t.join();
    queue.rethrow();
}

}  // namespace vexlo
