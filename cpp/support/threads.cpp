#include "vexlo/threads.hpp"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <new>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

namespace vexlo {

namespace {
// The cores this process may run on (a process held to some cores by its
// affinity mask would only crowd them with more threads), asked once: the
// system reads a file for the machine's count.
unsigned machine_cores() {
    static const unsigned cores = [] {
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
            return static_cast<unsigned>(CPU_COUNT(&allowed));
        return std::max(1u, std::thread::hardware_concurrency());
    }();
    return cores;
}
}  // namespace

unsigned thread_count(std::size_t items, std::size_t per_thread) {
    const unsigned cores = std::min(8u, machine_cores());
    const std::size_t wanted = items / std::max<std::size_t>(per_thread, 1);
    return static_cast<unsigned>(std::clamp<std::size_t>(wanted, 1, cores));
}

namespace {
// This process's pool threads watching for the next pass: runnable, yet they
// give their core to any other thread that wants it.
unsigned watching_threads();
}  // namespace

unsigned idle_cores() {
    const unsigned cores = machine_cores();
    // The other threads wanting a core are counted at most once a millisecond
    // (a run of short passes asks once), the time of the count and the count
    // kept in one word: microseconds above, the count in the low byte.
    static std::atomic<std::uint64_t> counted{0};
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    const std::uint64_t last = counted.load(std::memory_order_relaxed);
    unsigned long others;
    if (last != 0 && now - (last >> 8) < 1000) {
        others = last & 0xFF;
    } else {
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
        others = std::min<unsigned long>(running - 1 - std::min<unsigned long>(running - 1, watching_threads()), 0xFF);
        counted.store(now << 8 | others, std::memory_order_relaxed);
    }
    return others >= cores ? 1u : static_cast<unsigned>(cores - others);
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

namespace {

// Threads kept waiting between passes, for a short while (kIdle): starting a
// thread costs tens of microseconds, and a column's pass is a few
// milliseconds cut into several passes.  One caller at a time uses the pool; another caller (a pass started
// from inside a pass, or from a second Python thread) starts threads of its
// own.  The pool belongs to the process that made it: a child made by fork
// has none of its threads and makes a pool of its own.  It is never
// destroyed, so its threads may wait on it as long as they live.
class Pool {
public:
    Pool() : pid_(::getpid()) {}

    pid_t pid() const { return pid_; }
    unsigned watching() const { return watching_.load(std::memory_order_relaxed); }

    // Runs the queue on up to `helpers` pool threads beside the caller's;
    // false (nothing run) while another caller has the pool.
    bool run(ChunkQueue& queue, unsigned helpers) {
        if (busy_.exchange(true, std::memory_order_acquire)) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        while (started_ < helpers && start_one()) {
        }
        job_ = &queue;
        seats_ = helpers;
        generation_.fetch_add(1, std::memory_order_release);
        lock.unlock();
        wake_.notify_all();
        queue.drain();
        lock.lock();
        // Threads not awake by now find no job and wait for the next one.
        job_ = nullptr;
        seats_ = 0;
        done_.wait(lock, [this] { return inside_ == 0; });
        lock.unlock();
        busy_.store(false, std::memory_order_release);
        return true;
    }

private:
    bool start_one() {
        if (started_ >= kMostThreads) return false;
        try {
            // The thread takes its seat in the pass it is started for, however
            // late it comes to run, and waits for the passes after it.
            const std::uint64_t before = generation_.load(std::memory_order_relaxed);
            std::thread([this, before] { serve(before); }).detach();
        } catch (const std::exception&) {
            return false;  // refused: the threads there are will do
        }
        ++started_;
        return true;
    }

    void serve(std::uint64_t seen) noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!next_pass_soon(lock, seen) &&
                !wake_.wait_for(lock, kIdle, [&] { return generation_.load(std::memory_order_relaxed) != seen; })) {
                --started_;  // no pass for a while: the thread ends, and a later pass starts another
                return;
            }
            seen = generation_.load(std::memory_order_relaxed);
            if (!job_ || seats_ == 0) continue;
            --seats_;
            ++inside_;
            ChunkQueue* queue = job_;
            lock.unlock();
            queue->drain();
            lock.lock();
            if (--inside_ == 0) done_.notify_all();
        }
    }

    // Whether a pass after `seen` comes within kSpin, watched without the
    // lock and without sleeping: a call's passes follow each other closely,
    // and a thread put to sleep wakes a good while after it is called (a
    // pass cut into as many chunks as threads waits for the last one).  The
    // core is offered to others meanwhile.
    bool next_pass_soon(std::unique_lock<std::mutex>& lock, std::uint64_t seen) {
        if (generation_.load(std::memory_order_relaxed) != seen) return true;
        lock.unlock();
        watching_.fetch_add(1, std::memory_order_relaxed);
        const auto until = std::chrono::steady_clock::now() + kSpin;
        bool soon = false;
        for (unsigned k = 1;; ++k) {
            if (generation_.load(std::memory_order_acquire) != seen) {
                soon = true;
                break;
            }
            if (k % 64 == 0) {
                if (std::chrono::steady_clock::now() >= until) break;
                std::this_thread::yield();
            }
        }
        watching_.fetch_sub(1, std::memory_order_relaxed);
        lock.lock();
        return soon;
    }

    static constexpr unsigned kMostThreads = 64;
    // How long a thread waits for the next pass: the passes of one call, and
    // of calls made one after another, find it; an idle process keeps none
    // (nor does a fork made after it, which Python warns about in a process
    // running threads).
    static constexpr std::chrono::milliseconds kIdle{200};
    // How long a thread that has served a pass watches for the next before it sleeps.
    static constexpr std::chrono::microseconds kSpin{1000};
    const pid_t pid_;
    std::atomic<bool> busy_{false};
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    ChunkQueue* job_ = nullptr;
    unsigned seats_ = 0, inside_ = 0, started_ = 0;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<unsigned> watching_{0};
};

std::atomic<Pool*> the_pool{nullptr};

// This process's pool, made on first use; nullptr when there is no memory for one.
Pool* pool() {
    Pool* current = the_pool.load(std::memory_order_acquire);
    if (current && current->pid() == ::getpid()) return current;
    Pool* made = new (std::nothrow) Pool();
    if (!made) return nullptr;
    if (the_pool.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made;
    delete made;  // another thread made one first
    return current && current->pid() == ::getpid() ? current : nullptr;
}

unsigned watching_threads() {
    // A forked child's copy of its parent's pool has no threads.
    const Pool* current = the_pool.load(std::memory_order_acquire);
    return current && current->pid() == ::getpid() ? current->watching() : 0;
}

}  // namespace

void run_chunks(unsigned chunks, unsigned threads, const std::function<void(unsigned)>& work) {
    if (chunks == 0) return;
    ChunkQueue queue(chunks, work);
    const unsigned helpers = std::min(threads, chunks) > 0 ? std::min(threads, chunks) - 1 : 0;
    if (helpers == 0) {
        queue.drain();
        queue.rethrow();
        return;
    }
    if (Pool* p = pool(); p && p->run(queue, helpers)) {
        queue.rethrow();
        return;
    }
    std::vector<std::thread> started;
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
