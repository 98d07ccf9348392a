#include "prediction.h"

#include <charconv>
#include <new>
#include <string>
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

PredictStatus run(const Classifier& classifier, std::FILE* in, std::FILE* out, bool with_decisions,
                  PredictCounts& counts) {
    LineReader reader(in);
    Example example;
    Classifier::Workspace workspace;
    std::vector<double> decisions(classifier.problem_count());
    std::string text;
    std::string_view line;
    uint64_t line_number = 0;
    while (reader.next(line)) {
        ++line_number;
        if (ExampleError error = parse_example(line, example); error != ExampleError::none)
            return PredictStatus{PredictError::bad_example, line_number, error};
        uint32_t predicted = classifier.predict(example.features.data(), example.features.size(), workspace,
                                                decisions.data());
        int32_t label = classifier.labels()[predicted];
        ++counts.total;
        if (static_cast<double>(label) == example.label) ++counts.correct;
        append_line(text, label, with_decisions ? decisions.data() : nullptr, classifier.problem_count());
        if (text.size() >= kFlushAt && !flush(text, out)) return PredictStatus{PredictError::cannot_write};
    }
    if (reader.failed()) return PredictStatus{PredictError::cannot_read};
    if (!flush(text, out) || std::fflush(out) != 0) return PredictStatus{PredictError::cannot_write};
    return {};
}

}  // namespace

PredictStatus predict_stream(const Classifier& classifier, std::FILE* in, std::FILE* out, bool with_decisions,
                             PredictCounts& counts) {
    try {
        return run(classifier, in, out, with_decisions, counts);
    } catch (const std::bad_alloc&) {
        return PredictStatus{PredictError::no_memory};
    }
}
