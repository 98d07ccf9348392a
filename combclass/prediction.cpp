#include "prediction.h"

#include <algorithm>
#include <atomic>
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

constexpr size_t kBlockLines = 1 << 16;
constexpr size_t kBlockBytes = 16 << 20;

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

// A run of lines of a block, taken by whichever thread is free: what it
// makes of them.
struct Chunk {
    std::string text;
    PredictCounts counts;
    uint64_t bad_line = 0;  // 0: none
    ExampleError error = ExampleError::none;
    bool out_of_memory = false;
};

constexpr size_t kChunkLines = 256;

// What one thread keeps from chunk to chunk.
struct Worker {
    Classifier::Workspace workspace;
    std::vector<double> decisions;
    Example example;
};

void classify_chunk(const Classifier& classifier, const LineBlock& block, size_t index, bool with_decisions,
                    Worker& worker, Chunk& chunk) {
    chunk = Chunk{};
    try {
        const size_t end = std::min(block.ends.size(), (index + 1) * kChunkLines);
        for (size_t i = index * kChunkLines; i < end; ++i) {
            if (!classify_line(classifier, block.line(i), with_decisions, worker.example, worker.workspace,
                               worker.decisions, chunk.text, chunk.counts, chunk.error)) {
                chunk.bad_line = block.first_line + i;
                return;
            }
        }
    } catch (const std::bad_alloc&) {
        chunk.out_of_memory = true;
    }
}

// Takes chunks of the block until none is left.
void work(const Classifier& classifier, const LineBlock& block, std::atomic<size_t>& next_chunk,
          bool with_decisions, Worker& worker, std::vector<Chunk>& chunks) {
    for (size_t c = next_chunk++; c < chunks.size(); c = next_chunk++)
        classify_chunk(classifier, block, c, with_decisions, worker, chunks[c]);
}

// The threads take the chunks of a block as they become free (so that a
// thread slowed down by other work holds up no other), the next block is
// read meanwhile, and the chunks' lines are written in order: the output is
// the one thread's.
PredictStatus run_threads(const Classifier& classifier, std::FILE* in, std::FILE* out, bool with_decisions,
                          unsigned threads, PredictCounts& counts) {
    LineReader reader(in);
    uint64_t line_number = 0;
    std::vector<Worker> workers(threads);
    for (Worker& worker : workers) worker.decisions.resize(classifier.problem_count());
    std::vector<Chunk> chunks;
    LineBlock current, next;
    read_block(reader, line_number, current);
    while (!current.ends.empty()) {
        chunks.resize((current.ends.size() + kChunkLines - 1) / kChunkLines);
        std::atomic<size_t> next_chunk{0};
        std::vector<std::thread> running;
        for (unsigned t = 0; t < threads; ++t) {
            try {
                running.emplace_back(work, std::cref(classifier), std::cref(current), std::ref(next_chunk),
                                     with_decisions, std::ref(workers[t]), std::ref(chunks));
            } catch (const std::system_error&) {
                break;  // no more threads to be had: those running do the work
            }
        }
        read_block(reader, line_number, next);
        if (running.empty()) work(classifier, current, next_chunk, with_decisions, workers[0], chunks);
        for (std::thread& thread : running) thread.join();
        for (const Chunk& chunk : chunks) {
            if (chunk.out_of_memory) return PredictStatus{PredictError::no_memory};
            if (chunk.bad_line != 0) return PredictStatus{PredictError::bad_example, chunk.bad_line, chunk.error};
            counts.total += chunk.counts.total;
            counts.correct += chunk.counts.correct;
            if (std::fwrite(chunk.text.data(), 1, chunk.text.size(), out) != chunk.text.size())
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
