// Native threads for a pass over a long column.
//
// Every thread has ended when the call returns, and a thread the system will
// not start costs only speed: the threads that did start, and the caller's
// own, share the remaining ranges.  The work touches no Python object unless
// the caller holds the GIL for the whole call and the work only reads objects
// that cannot change meanwhile (the cells of an array nobody else can reach
// while the GIL is held); it must throw nothing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace vexlo {

// Threads worth starting for `rows` rows: one per 2^grain_bits rows (128K by
// default; below that, starting a thread costs more than a light pass over
// the rows saves), at most the machine's cores and at most 8.
inline unsigned worker_count(std::size_t rows, unsigned grain_bits = 17) {
    const unsigned hardware = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    return static_cast<unsigned>(std::clamp<std::size_t>(rows >> grain_bits, 1, hardware));
}

// Calls work(begin, end) over consecutive ranges covering [0, rows), on up to
// worker_count(rows, grain_bits) threads, the caller's included.
template <class F>
void for_ranges(std::size_t rows, F&& work, unsigned grain_bits = 17) {
    const unsigned workers = worker_count(rows, grain_bits);
    if (workers <= 1) {
        if (rows) work(std::size_t{0}, rows);
        return;
    }
    const std::size_t parts = std::size_t{workers} * 4;
    const std::size_t step = (rows + parts - 1) / parts;
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t part; (part = next.fetch_add(1)) < parts;) {
            const std::size_t begin = part * step;
            if (begin < rows) work(begin, std::min(rows, begin + step));
        }
    };
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(run);
        } catch (...) {
            break;  // no more threads: the ones running and this one finish the ranges
        }
    }
    run();
    for (auto& t : threads) t.join();
}

}  // namespace vexlo
