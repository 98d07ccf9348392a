#include "prediction.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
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

void append_number(std::string& text, const char* format, double value) {
    char buffer[40];
    int length = std::snprintf(buffer, sizeof buffer, format, value);
    text.append(buffer, static_cast<size_t>(length));
}

// What one thread keeps from example to example.
struct Worker {
    combtrie::Classifier::Workspace workspace;
    std::vector<double> decisions;
    std::vector<double> probabilities;
    Example example;
    // The predictions and targets of the lines classified, for the tallies.
    std::vector<std::pair<double, double>> outcomes;

    explicit Worker(const combtrie::Classifier& classifier)
        : decisions(classifier.problem_count()), probabilities(classifier.class_count()) {}
};

// Classifies one example line and appends its output line; false (with
// the error) for a line that is not an example, or one of values other
// than 0 and 1 for a model of 0/1 features.
bool classify_line(const combtrie::Classifier& classifier, std::string_view line, const PredictOptions& options,
                   Worker& worker, std::string& text, ExampleError& error) {
    Example& example = worker.example;
    if (error = parse_example(line, example); error != ExampleError::none) return false;
    if (!example.ones && !classifier.takes_real_values()) {
        error = ExampleError::bad_value;
        return false;
    }
    double* decisions = worker.decisions.data();
    classifier.decision_values(example.features.data(), example.ones ? nullptr : example.values.data(),
                               example.features.size(), worker.workspace, decisions);
    double predicted = 0;
    char buffer[32];
    if (classifier.model_kind() != combtrie::ModelKind::classes) {
        predicted = classifier.value(decisions);
        append_number(text, "%.17g", predicted);
    } else if (options.probabilities) {
        const uint32_t best = classifier.probabilities(decisions, worker.workspace, worker.probabilities.data());
        predicted = classifier.labels()[best];
        append_number(text, "%g", predicted);
        for (double probability : worker.probabilities) append_number(text, " %g", probability);
    } else {
        const int32_t label = classifier.labels()[classifier.vote(decisions, worker.workspace)];
        predicted = label;
        text.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, label).ptr);
    }
    for (uint32_t p = 0; options.decisions && p < classifier.problem_count(); ++p)
        append_number(text, " %.17g", decisions[p]);
    text += '\n';
    worker.outcomes.emplace_back(predicted, example.label);
    return true;
}

void add_outcomes(Worker& worker, PredictCounts& counts) {
    for (const auto& [predicted, target] : worker.outcomes) counts.add(predicted, target);
    worker.outcomes.clear();
}

// svm-predict -b 1's first line: the labels in model order.
std::string labels_line(const combtrie::Classifier& classifier) {
    std::string text = "labels";
    char buffer[16];
    for (uint32_t c = 0; c < classifier.class_count(); ++c) {
        text += ' ';
        text.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, classifier.labels()[c]).ptr);
    }
    text += '\n';
    return text;
}

PredictStatus run(const combtrie::Classifier& classifier, std::FILE* in, std::FILE* out,
                  const PredictOptions& options, PredictCounts& counts) {
    LineReader reader(in);
    Worker worker(classifier);
    std::string text;
    std::string_view line;
    uint64_t line_number = 0;
    ExampleError error = ExampleError::none;
    while (reader.next(line)) {
        ++line_number;
        if (!classify_line(classifier, line, options, worker, text, error))
            return PredictStatus{PredictError::bad_example, line_number, error};
        add_outcomes(worker, counts);
        if (text.size() >= kFlushAt && !flush(text, out)) return PredictStatus{PredictError::cannot_write};
    }
    if (reader.failed()) return PredictStatus{PredictError::cannot_read};
    if (!flush(text, out) || std::fflush(out) != 0) return PredictStatus{PredictError::cannot_write};
    return {};
}

// A run of consecutive lines, read by the main thread, classified by
// whichever thread is free, and written by the main thread in order: its
// lines' bytes one after another, and what they make.
struct Chunk {
    std::string bytes;
    std::vector<size_t> ends;  // end of each line in `bytes`
    uint64_t first_line = 0;   // number of the chunk's first line, from 1

    std::string text;  // the output lines
    std::vector<std::pair<double, double>> outcomes;
    uint64_t bad_line = 0;  // 0: none
    ExampleError error = ExampleError::none;
    bool out_of_memory = false;

    std::string_view line(size_t i) const {
        const size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
};

constexpr size_t kChunkLines = 256;
constexpr size_t kChunkBytes = 1 << 20;

// Fills `chunk` with the next lines; none at the end of the input.
void read_chunk(LineReader& reader, uint64_t& line_number, Chunk& chunk) {
    chunk.bytes.clear();
    chunk.ends.clear();
    chunk.first_line = line_number + 1;
    std::string_view line;
    while (chunk.ends.size() < kChunkLines && chunk.bytes.size() < kChunkBytes && reader.next(line)) {
        chunk.bytes.append(line);
        chunk.ends.push_back(chunk.bytes.size());
        ++line_number;
    }
}

void classify_chunk(const combtrie::Classifier& classifier, const PredictOptions& options, Worker& worker,
                    Chunk& chunk) {
    chunk.text.clear();
    chunk.outcomes.clear();
    chunk.bad_line = 0;
    chunk.error = ExampleError::none;
    chunk.out_of_memory = false;
    worker.outcomes.clear();
    try {
        for (size_t i = 0; i < chunk.ends.size(); ++i) {
            if (!classify_line(classifier, chunk.line(i), options, worker, chunk.text, chunk.error)) {
                chunk.bad_line = chunk.first_line + i;
                return;
            }
        }
        chunk.outcomes.swap(worker.outcomes);
    } catch (const std::bad_alloc&) {
        chunk.out_of_memory = true;
    }
}

// The chunks in flight, a ring of slots: chunk n lives in slot n % size.
// The main thread reads chunk `read` into a free slot and publishes it, the
// threads take chunks in order as they become free (so that a thread
// slowed down by other work holds up no other, and no thread waits for
// the others between blocks of lines), and the main thread writes chunk
// `written` once it is done: the output is the one thread's.
class ChunkRing {
public:
    ChunkRing(const combtrie::Classifier& classifier, const PredictOptions& options, size_t slots)
        : classifier_(classifier), options_(options), slots_(slots), done_(slots, 0) {}

    size_t size() const { return slots_.size(); }
    Chunk& slot(uint64_t chunk) { return slots_[chunk % slots_.size()]; }

    // Makes chunk `read` (already in its slot) available to the threads.
    void publish() {
        {
            std::lock_guard lock(mutex_);
            done_[read_ % slots_.size()] = 0;
            ++read_;
        }
        ready_.notify_one();
    }
    // No more chunks will be published; the threads stop when all are taken.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    // Waits until chunk `chunk` has been classified.
    void wait_done(uint64_t chunk) {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return done_[chunk % slots_.size()] != 0; });
    }
    // A thread's loop: takes chunks until the ring is closed and empty.
    void work() {
        Worker worker(classifier_);
        for (;;) {
            uint64_t chunk = 0;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return taken_ < read_ || closed_; });
                if (taken_ == read_) return;
                chunk = taken_++;
            }
            classify_chunk(classifier_, options_, worker, slot(chunk));
            {
                std::lock_guard lock(mutex_);
                done_[chunk % slots_.size()] = 1;
            }
            finished_.notify_all();
        }
    }

private:
    const combtrie::Classifier& classifier_;
    const PredictOptions& options_;
    std::vector<Chunk> slots_;
    std::vector<char> done_;  // per slot: its chunk has been classified
    std::mutex mutex_;
    std::condition_variable ready_;     // a chunk was published, or the ring closed
    std::condition_variable finished_;  // a chunk was classified
    uint64_t read_ = 0;                 // chunks published
    uint64_t taken_ = 0;                // chunks taken by a thread
    bool closed_ = false;
};

// Adds a classified chunk's counts and writes its lines; its error, if any.
PredictStatus write_chunk(const Chunk& chunk, std::FILE* out, PredictCounts& counts) {
    if (chunk.out_of_memory) return PredictStatus{PredictError::no_memory};
    if (chunk.bad_line != 0) return PredictStatus{PredictError::bad_example, chunk.bad_line, chunk.error};
    for (const auto& [predicted, target] : chunk.outcomes) counts.add(predicted, target);
    if (std::fwrite(chunk.text.data(), 1, chunk.text.size(), out) != chunk.text.size())
        return PredictStatus{PredictError::cannot_write};
    return {};
}

// Reads and writes on this thread while `threads` others classify.
PredictStatus run_threads(const combtrie::Classifier& classifier, std::FILE* in, std::FILE* out,
                          const PredictOptions& options, PredictCounts& counts) {
    const unsigned threads = options.threads;
    ChunkRing ring(classifier, options, size_t{8} * threads);
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; ++t) {
        try {
            running.emplace_back(&ChunkRing::work, &ring);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: those running do the work
        }
    }
    if (running.empty()) return run(classifier, in, out, options, counts);
    LineReader reader(in);
    uint64_t line_number = 0;
    uint64_t read = 0;
    uint64_t written = 0;
    PredictStatus status;
    auto write_next = [&] {
        ring.wait_done(written);
        status = write_chunk(ring.slot(written), out, counts);
        ++written;
    };
    try {
        while (status.error == PredictError::none) {
            if (read - written == ring.size()) {
                write_next();
                continue;
            }
            Chunk& chunk = ring.slot(read);
            read_chunk(reader, line_number, chunk);
            if (chunk.ends.empty()) break;
            ring.publish();
            ++read;
        }
        while (status.error == PredictError::none && written < read) write_next();
    } catch (const std::bad_alloc&) {
        status = PredictStatus{PredictError::no_memory};
    }
    ring.close();
    for (std::thread& thread : running) thread.join();
    if (status.error != PredictError::none) return status;
    if (reader.failed()) return PredictStatus{PredictError::cannot_read};
    if (std::fflush(out) != 0) return PredictStatus{PredictError::cannot_write};
    return {};
}

}  // namespace

PredictStatus predict_stream(const combtrie::Classifier& classifier, std::FILE* in, std::FILE* out,
                             const PredictOptions& options, PredictCounts& counts) {
    try {
        if (options.probabilities && classifier.model_kind() == combtrie::ModelKind::classes) {
            const std::string first = labels_line(classifier);
            if (std::fwrite(first.data(), 1, first.size(), out) != first.size())
                return PredictStatus{PredictError::cannot_write};
        }
        if (options.threads > 1) return run_threads(classifier, in, out, options, counts);
        return run(classifier, in, out, options, counts);
    } catch (const std::bad_alloc&) {
        return PredictStatus{PredictError::no_memory};
    }
}
