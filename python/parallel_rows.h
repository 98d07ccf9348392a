#pragma once
// Classifying the rows of a batch on several threads, each with its own
// workspace and buffers. Rows are handed out in blocks of consecutive rows;
// every row is classified on its own, so the results do not depend on the
// number of threads, and neither does which bad cell is reported: the one
// of the lowest row.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "classifier.h"
#include "example_batch.h"

// Calls use(i, features, workspace, decisions) for every row i of the
// batch (Valued: use(i, features, values, workspace, decisions)),
// decisions holding `problems` doubles, on `threads` threads (at least 1).
// Returns the bad cell of the lowest row, if any (its row and those after
// it may have been used or not). Needs no GIL.
template <bool Valued = false, typename Use>
BadCell for_rows_in_parallel(const ExampleBatch& batch, unsigned threads, size_t problems, const Use& use) {
    constexpr size_t kBlock = 512;
    const size_t count = batch.size();
    std::atomic<size_t> next{0};
    std::mutex bad_mutex;
    BadCell first_bad;
    auto work = [&] {
        combtrie::Classifier::Workspace workspace;
        std::vector<double> decisions(problems);
        std::vector<uint32_t> buffer;
        std::vector<double> value_buffer;
        std::span<const uint32_t> features;
        std::span<const double> values;
        BadCell bad;
        for (size_t begin; (begin = next.fetch_add(kBlock)) < count;) {
            const size_t end = std::min(count, begin + kBlock);
            for (size_t i = begin; i < end; ++i) {
                const bool good = Valued ? batch.row(i, buffer, value_buffer, features, values, bad)
                                         : batch.row(i, buffer, features, bad);
                if (!good) {
                    std::lock_guard<std::mutex> lock(bad_mutex);
                    if (bad.row < first_bad.row) first_bad = bad;
                    break;
                }
                if constexpr (Valued) {
                    use(i, features, values, workspace, decisions.data());
                } else {
                    use(i, features, workspace, decisions.data());
                }
            }
        }
    };
    const size_t helpers = std::min<size_t>(threads, (count + kBlock - 1) / kBlock);
    if (helpers <= 1) {
        work();
        return first_bad;
    }
    std::vector<std::thread> pool;
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    auto guarded = [&] {
        try {
            work();
        } catch (...) {
            if (!failed.exchange(true)) failure = std::current_exception();
        }
    };
    pool.reserve(helpers - 1);
    for (size_t t = 1; t < helpers; ++t) pool.emplace_back(guarded);
    guarded();
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
    return first_bad;
}
