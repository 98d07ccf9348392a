#pragma once
// Classifying the rows of a batch on several threads, each with its own
// workspace and decision buffer. Rows are handed out in blocks of
// consecutive rows; every row is classified on its own, so the results do
// not depend on the number of threads.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "classifier.h"

// Calls row(i, workspace, decisions) for every i below count, decisions
// holding `problems` doubles. `threads` is at least 1.
template <typename Row>
void for_rows_in_parallel(size_t count, unsigned threads, size_t problems, const Row& row) {
    constexpr size_t kBlock = 512;
    std::atomic<size_t> next{0};
    auto work = [&] {
        Classifier::Workspace workspace;
        std::vector<double> decisions(problems);
        for (size_t begin; (begin = next.fetch_add(kBlock)) < count;) {
            const size_t end = std::min(count, begin + kBlock);
            for (size_t i = begin; i < end; ++i) row(i, workspace, decisions.data());
        }
    };
    const size_t helpers = std::min<size_t>(threads, (count + kBlock - 1) / kBlock);
    if (helpers <= 1) return work();
    std::vector<std::thread> pool;
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    pool.reserve(helpers - 1);
    auto guarded = [&] {
        try {
            work();
        } catch (...) {
            if (!failed.exchange(true)) failure = std::current_exception();
        }
    };
    for (size_t t = 1; t < helpers; ++t) pool.emplace_back(guarded);
    guarded();
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}
