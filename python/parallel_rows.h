#pragma once
// Classifying the rows of a batch on several threads, each with its own
// workspace and buffers. Rows are handed out in blocks of consecutive rows;
// every row gets the values it would get on its own (rows of real values go
// to the classifier a few at a time, which changes no value), so the results
// do not depend on the number of threads, and neither does which bad cell
// is reported: the one of the lowest row.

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

// Runs work() on min(threads, blocks) threads, this one among them, and
// rethrows the first exception any of them threw.
template <typename Work>
void run_workers(unsigned threads, size_t blocks, const Work& work) {
    const size_t helpers = std::min<size_t>(threads, blocks);
    if (helpers <= 1) return work();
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
}

// The bad cell of the lowest row among those the threads met.
class LowestBadCell {
public:
    void note(const BadCell& bad) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bad.row < cell_.row) cell_ = bad;
    }
    BadCell cell() const { return cell_; }

private:
    std::mutex mutex_;
    BadCell cell_;
};

// The rows 0 .. count - 1 in blocks of consecutive rows, each handed to the
// first thread that asks.
class RowBlocks {
public:
    explicit RowBlocks(size_t count) : count_(count) {}
    size_t blocks() const { return (count_ + kBlock - 1) / kBlock; }
    // Calls body(begin, end) for each block this thread takes.
    template <typename Body>
    void take(const Body& body) {
        for (size_t begin; (begin = next_.fetch_add(kBlock)) < count_;) body(begin, std::min(count_, begin + kBlock));
    }

private:
    static constexpr size_t kBlock = 512;
    size_t count_;
    std::atomic<size_t> next_{0};
};

// Calls use(i, features, workspace, decisions) for every row i of the
// batch, decisions holding `problems` doubles, on `threads` threads (at
// least 1). Returns the bad cell of the lowest row, if any (its row and
// those after it may have been used or not). Needs no GIL.
template <typename Use>
BadCell for_rows_in_parallel(const ExampleBatch& batch, unsigned threads, size_t problems, const Use& use) {
    RowBlocks rows(batch.size());
    LowestBadCell first_bad;
    auto work = [&] {
        combtrie::Classifier::Workspace workspace;
        std::vector<double> decisions(problems);
        std::vector<uint32_t> buffer;
        std::span<const uint32_t> features;
        BadCell bad;
        rows.take([&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                if (!batch.row(i, buffer, features, bad)) return first_bad.note(bad);
                use(i, features, workspace, decisions.data());
            }
        });
    };
    run_workers(threads, rows.blocks(), work);
    return first_bad.cell();
}

// Calls use(first, n, features, values, counts, workspace, decisions) for
// groups of up to kGroup consecutive rows of a batch of real values
// (features[k], values[k] and counts[k] for row first + k, decisions
// holding n rows of `problems` doubles), on `threads` threads, as
// for_rows_in_parallel does.
template <typename Use>
BadCell for_row_groups_in_parallel(const ExampleBatch& batch, unsigned threads, size_t problems, const Use& use) {
    constexpr size_t kGroup = 4;
    RowBlocks rows(batch.size());
    LowestBadCell first_bad;
    auto work = [&] {
        combtrie::Classifier::Workspace workspace;
        std::vector<double> decisions(problems * kGroup);
        std::vector<uint32_t> buffers[kGroup];
        std::vector<double> value_buffers[kGroup];
        const uint32_t* features[kGroup];
        const double* values[kGroup];
        size_t counts[kGroup];
        BadCell bad;
        rows.take([&](size_t begin, size_t end) {
            bool good = true;
            for (size_t first = begin; first < end && good; first += kGroup) {
                size_t n = 0;
                for (; n < kGroup && first + n < end; ++n) {
                    std::span<const uint32_t> row_features;
                    std::span<const double> row_values;
                    good = batch.row(first + n, buffers[n], value_buffers[n], row_features, row_values, bad);
                    if (!good) break;
                    features[n] = row_features.data(), values[n] = row_values.data(), counts[n] = row_features.size();
                }
                if (!good) first_bad.note(bad);
                if (n > 0) use(first, n, features, values, counts, workspace, decisions.data());
            }
        });
    };
    run_workers(threads, rows.blocks(), work);
    return first_bad.cell();
}
