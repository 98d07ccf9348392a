#include "prediction.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "line_reader.h"

namespace {

constexpr size_t kFlushAt = 1 << 20;

bool flush(std::string& text, std::FILE* out) {
    bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    text.clear();
    return written;
}

void append_line(std::string& text, int32_t label, const double* decisions, uint32_t problems) {
    char buffer[32];
    text.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, label).ptr);
    for (uint32_t p = 0; decisions != nullptr && p < problems; ++p) {
        int length = std::snprintf(buffer, sizeof buffer, " %.17g", decisions[p]);
        text.append(buffer, static_cast<size_t>(length));
    }
    text += '\n';
}

// Classifies one example line and appends its output line; false (with
// the error) for a line that is not an example.
bool classify_line(const Classifier& classifier, std::string_view line, bool with_decisions, Example& example,
                   Classifier::Workspace& workspace, std::vector<double>& decisions, std::string& text,
                   PredictCounts& counts, ExampleError& error) {
    if (error = parse_example(line, example); error != ExampleError::none) return false;
    uint32_t predicted =
        classifier.predict(example.features.data(), example.features.size(), workspace, decisions.data());
    int32_t label = classifier.labels()[predicted];
    ++counts.total;
    if (static_cast<double>(label) == example.label) ++counts.correct;
    append_line(text, label, with_decisions ? decisions.data() : nullptr, classifier.problem_count());
    return true;
}

PredictStatus run(const Classifier& classifier, std::FILE* in, std::FILE* out, bool with_decisions,
                  PredictCounts& counts) {
    LineReader reader(in);
    Example example;
    Classifier::Workspace workspace;
    std::vector<double> decisions(classifier.problem_count());
    std::string text;
    std::string_view line;
    uint64_t line_number = 0;
    ExampleError error = ExampleError::none;
    while (reader.next(line)) {
        ++line_number;
        if (!classify_line(classifier, line, with_decisions, example, workspace, decisions, text, counts, error))
            return PredictStatus{PredictError::bad_example, line_number, error};
        if (text.size() >= kFlushAt && !flush(text, out)) return PredictStatus{PredictError::cannot_write};
    }
    if (reader.failed()) return PredictStatus{PredictError::cannot_read};
    if (!flush(text, out) || std::fflush(out) != 0) return PredictStatus{PredictError::cannot_write};
    return {};
}

// Lines read ahead for the threads: their bytes one after another.
struct LineBlock {
    std::string bytes;
    std::vector<size_t> ends;  // end of each line in `bytes`
    uint64_t first_line = 0;   // number of the block's first line, from 1

    std::string_view line(size_t i) const {
        const size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
};

constexpr size_t kBlockLines = 1 << 15;
constexpr size_t kBlockBytes = 8 << 20;

void read_block(LineReader& reader, uint64_t& line_number, LineBlock& block) {
    block.bytes.clear();
    block.ends.clear();
    block.first_line = line_number + 1;
    std::string_view line;
    while (block.ends.size() < kBlockLines && block.bytes.size() < kBlockBytes && reader.next(line)) {
        block.bytes.append(line);
        block.ends.push_back(block.bytes.size());
        ++line_number;
    }
}

// What one thread makes of its share of a block.
struct Share {
    Classifier::Workspace workspace;
    std::vector<double> decisions;
    Example example;
    std::string text;
    PredictCounts counts;
    uint64_t bad_line = 0;  // 0: none
    ExampleError error = ExampleError::none;
    bool out_of_memory = false;
};

void classify_share(const Classifier& classifier, const LineBlock& block, size_t begin, size_t end,
                    bool with_decisions, Share& share) {
    try {
        share.text.clear();
        share.counts = PredictCounts{};
        share.bad_line = 0;
        for (size_t i = begin; i < end; ++i) {
            if (!classify_line(classifier, block.line(i), with_decisions, share.example, share.workspace,
                               share.decisions, share.text, share.counts, share.error)) {
                share.bad_line = block.first_line + i;
                return;
            }
        }
    } catch (const std::bad_alloc&) {
        share.out_of_memory = true;
    }
}

// Blocks of lines are split into one contiguous share per thread; the next
// block is read while the threads classify, and the shares' lines are
// written in order, so the output is the one thread's.
PredictStatus run_threads(const Classifier& classifier, std::FILE* in, std::FILE* out, bool with_decisions,
                          unsigned threads, PredictCounts& counts) {
    LineReader reader(in);
    uint64_t line_number = 0;
    std::vector<Share> shares(threads);
    for (Share& share : shares) share.decisions.resize(classifier.problem_count());
    LineBlock current, next;
    read_block(reader, line_number, current);
    while (!current.ends.empty()) {
        const size_t lines = current.ends.size();
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            const size_t begin = lines * t / threads, end = lines * (t + 1) / threads;
            try {
                workers.emplace_back(classify_share, std::cref(classifier), std::cref(current), begin, end,
                                     with_decisions, std::ref(shares[t]));
            } catch (const std::system_error&) {
                // No thread to be had: this share is classified here.
                classify_share(classifier, current, begin, end, with_decisions, shares[t]);
            }
        }
        read_block(reader, line_number, next);
        for (std::thread& worker : workers) worker.join();
        for (Share& share : shares) {
            if (share.out_of_memory) return PredictStatus{PredictError::no_memory};
            if (share.bad_line != 0) return PredictStatus{PredictError::bad_example, share.bad_line, share.error};
            counts.total += share.counts.total;
            counts.correct += share.counts.correct;
            if (std::fwrite(share.text.data(), 1, share.text.size(), out) != share.text.size())
                return PredictStatus{PredictError::cannot_write};
        }
        std::swap(current, next);
    }
    if (reader.failed()) return PredictStatus{PredictError::cannot_read};
    if (std::fflush(out) != 0) return PredictStatus{PredictError::cannot_write};
    return {};
}

}  // namespace

PredictStatus predict_stream(const Classifier& classifier, std::FILE* in, std::FILE* out, bool with_decisions,
                             PredictCounts& counts, unsigned threads) {
    try {
        if (threads > 1) return run_threads(classifier, in, out, with_decisions, threads, counts);
        return run(classifier, in, out, with_decisions, counts);
    } catch (const std::bad_alloc&) {
        return PredictStatus{PredictError::no_memory};
    }
}
