// Native threads for loops over long columns.
//
// A loop is cut into chunks and the chunks are shared among a few threads, the
// caller's included.  The system may refuse a thread at any moment (a
// container's process limit, an address space too small for another stack):
// the chunks are then finished by the threads that did start, the caller's
// alone if need be, so a refusal costs time and never the answer.  The work
// runs on threads that do not hold the GIL: it touches no Python object, or
// only reads immutable ones (the texts of exact str cells) while the caller
// holds the GIL, so that no Python code can run and change them meanwhile.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>

namespace vexlo {

// Threads worth starting for a pass over `items` items: one per `per_thread`
// items (none below that, where starting a thread costs more than it saves),
// at most the cores this process may run on and at most 8.
unsigned thread_count(std::size_t items, std::size_t per_thread = std::size_t{1} << 17);

// Cores no other runnable thread of the machine wants right now (at least 1,
// the caller's own).
unsigned idle_cores();

// The threads a pass over `items` items is worth on this machine now:
// thread_count(items, per_thread), as many as there are idle cores and, on a
// busy machine, still half of them.  The system shares busy cores among the
// threads that want them, so a pass's threads get their share as the other
// programs' threads do; past half, a thread left waiting for a core would
// hold up the end of the pass.
inline unsigned threads_now(std::size_t items, std::size_t per_thread = std::size_t{1} << 17) {
    const unsigned wanted = thread_count(items, per_thread);
    return wanted == 1 ? 1u : std::min(wanted, std::max(idle_cores(), (wanted + 1) / 2));
}

// Calls work(c) once for each chunk c in [0, chunks), on up to `threads`
// threads (the caller's among them), and returns when every call has
// returned.  Chunks are taken in turn by whichever thread is free, so any
// chunk may run on any thread.  The threads are a pool the process keeps
// between calls: each watches for the next call for a millisecond, waits
// asleep a short while longer, then ends (one caller at a time;
// another caller, or a call made from inside a chunk, starts threads of its
// own that end with it).  An
// exception thrown by a call is thrown again here once every thread has
// stopped (the first one, if several throw); the chunks not started by then
// are skipped.
void run_chunks(unsigned chunks, unsigned threads, const std::function<void(unsigned)>& work);

// The first and one-past-last item of chunk c when `items` items are cut into
// `chunks` nearly equal chunks.
inline std::size_t chunk_begin(std::size_t items, unsigned chunks, unsigned c) {
    return static_cast<std::size_t>(static_cast<unsigned __int128>(items) * c / chunks);
}
inline std::size_t chunk_end(std::size_t items, unsigned chunks, unsigned c) { return chunk_begin(items, chunks, c + 1); }

// How a pass over `rows` rows is shared: threads_now(rows, per_thread)
// threads, a few chunks a thread so that a slow thread is made up for.  Passes
// that must see the same chunks (one counts, the next writes) keep one cut.
struct RowCut {
    unsigned threads, chunks;
    explicit RowCut(std::size_t rows, std::size_t per_thread = std::size_t{1} << 17)
        : threads(threads_now(rows, per_thread)), chunks(threads == 1 ? 1 : threads * 4) {}
};

// Calls work(begin, end) over ranges covering [0, rows) on threads_now(rows,
// per_thread) threads, the caller's among them, a few ranges a thread so that
// a slow thread is made up for; every range is done when it returns.
template <class F>
void over_ranges(std::size_t rows, std::size_t per_thread, F&& work) {
    const RowCut cut(rows, per_thread);
    run_chunks(cut.chunks, cut.threads,
               [&](unsigned c) { work(chunk_begin(rows, cut.chunks, c), chunk_end(rows, cut.chunks, c)); });
}

}  // namespace vexlo
