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
bool classify_line(const combtrie::Classifier& classifier, std::string_view line, bool with_decisions, Example& example,
                   combtrie::Classifier::Workspace& workspace, std::vector<double>& decisions, std::string& text,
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

PredictStatus run(const combtrie::Classifier& classifier, std::FILE* in, std::FILE* out, bool with_decisions,
                  PredictCounts& counts) {
    LineReader reader(in);
    Example example;
    combtrie::Classifier::Workspace workspace;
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

// A run of consecutive lines, read by the main thread, classified by
// whichever thread is free, and written by the main thread in order: its
// lines' bytes one after another, and what they make.
struct Chunk {
    std::string bytes;
    std::vector<size_t> ends;  // end of each line in `bytes`
    uint64_t first_line = 0;   // number of the chunk's first line, from 1

    std::string text;  // the output lines
    PredictCounts counts;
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

// What one thread keeps from chunk to chunk.
struct Worker {
    combtrie::Classifier::Workspace workspace;
    std::vector<double> decisions;
    Example example;
};

void classify_chunk(const combtrie::Classifier& classifier, bool with_decisions, Worker& worker, Chunk& chunk) {
    chunk.text.clear();
    chunk.counts = PredictCounts{};
    chunk.bad_line = 0;
    chunk.error = ExampleError::none;
    chunk.out_of_memory = false;
    try {
        for (size_t i = 0; i < chunk.ends.size(); ++i) {
            if (!classify_line(classifier, chunk.line(i), with_decisions, worker.example, worker.workspace,
                               worker.decisions, chunk.text, chunk.counts, chunk.error)) {
                chunk.bad_line = chunk.first_line + i;
                return;
            }
        }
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
    ChunkRing(const combtrie::Classifier& classifier, bool with_decisions, size_t slots)
        : classifier_(classifier), with_decisions_(with_decisions), slots_(slots), done_(slots, 0) {}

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
        Worker worker;
        worker.decisions.resize(classifier_.problem_count());
        for (;;) {
            uint64_t chunk = 0;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return taken_ < read_ || closed_; });
                if (taken_ == read_) return;
                chunk = taken_++;
            }
            classify_chunk(classifier_, with_decisions_, worker, slot(chunk));
            {
                std::lock_guard lock(mutex_);
                done_[chunk % slots_.size()] = 1;
            }
            finished_.notify_all();
        }
    }

private:
    const combtrie::Classifier& classifier_;
    bool with_decisions_;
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
    counts.total += chunk.counts.total;
    counts.correct += chunk.counts.correct;
    if (std::fwrite(chunk.text.data(), 1, chunk.text.size(), out) != chunk.text.size())
        return PredictStatus{PredictError::cannot_write};
    return {};
}

// Reads and writes on this thread while `threads` others classify.
PredictStatus run_threads(const combtrie::Classifier& classifier, std::FILE* in, std::FILE* out, bool with_decisions,
                          unsigned threads, PredictCounts& counts) {
    ChunkRing ring(classifier, with_decisions, size_t{8} * threads);
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; ++t) {
        try {
            running.emplace_back(&ChunkRing::work, &ring);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: those running do the work
        }
    }
    if (running.empty()) return run(classifier, in, out, with_decisions, counts);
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

PredictStatus predict_stream(const combtrie::Classifier& classifier, std::FILE* in, std::FILE* out, bool with_decisions,
                             PredictCounts& counts, unsigned threads) {
    try {
        if (threads > 1) return run_threads(classifier, in, out, with_decisions, threads, counts);
        return run(classifier, in, out, with_decisions, counts);
    } catch (const std::bad_alloc&) {
        return PredictStatus{PredictError::no_memory};
    }
}
