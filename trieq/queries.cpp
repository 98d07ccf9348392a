#include "queries.h"

#include <charconv>
#include <new>
#include <vector>

#include "line_reader.h"
#include "sequence_keys.h"

namespace {

constexpr size_t kOutputChunk = 1 << 16;

void append_value(int32_t value, std::string& out) {
    char digits[16];
    auto written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, written.ptr);
}

// A key as the output shows it: integers for sequence keys, else its bytes.
void append_key(std::string_view key, bool sequence_keys, std::string& out) {
    if (sequence_keys) {
        append_sequence_text(key, out);
    } else {
        out.append(key);
    }
}

// Text that grows in memory and goes to the stream in large pieces.
class ChunkedOutput {
public:
    explicit ChunkedOutput(std::FILE* out) : out_(out) {}
    std::string& text() { return text_; }
    void flush_if_full() {
        if (text_.size() >= kOutputChunk) flush();
    }
    bool finish() {
        flush();
        return !failed_ && std::fflush(out_) == 0 && !std::ferror(out_);
    }

private:
    void flush() {
        if (!text_.empty() && std::fwrite(text_.data(), 1, text_.size(), out_) != text_.size()) failed_ = true;
        text_.clear();
    }
    std::FILE* out_;
    std::string text_;
    bool failed_ = false;
};

bool append_lookup(const ImageReader& image, std::string_view shown, std::string_view key, std::string& out) {
    int32_t value = 0;
    bool found = image.find(key, value);
    out.append(shown);
    out.push_back('\t');
    if (found) {
        append_value(value, out);
    } else {
        out.append("not found");
    }
    out.push_back('\n');
    return found;
}

bool append_prefixes(const ImageReader& image, bool sequence_keys, std::string_view shown, std::string_view key,
                     std::string& out) {
    std::vector<PrefixMatch> matches;
    if (image.common_prefixes(key, matches) != kImageOk) throw std::bad_alloc();
    bool found = false;
    for (const PrefixMatch& match : matches) {
        std::string_view prefix = key.substr(0, match.length);
        if (sequence_keys && prefix.size() % 4 != 0) continue;
        found = true;
        out.append(shown);
        out.push_back('\t');
        append_key(prefix, sequence_keys, out);
        out.push_back('\t');
        append_value(match.value, out);
        out.push_back('\n');
    }
    if (!found) {
        out.append(shown);
        out.append("\tnot found\n");
    }
    return found;
}

}  // namespace

bool has_root_cell(const ImageReader& image) {
    return image.size() > 0 && image.cells()[0].base == 1 && image.cells()[0].check == 0;
}

bool append_answer(const ImageReader& image, QueryMode mode, bool sequence_keys, std::string_view query,
                   std::string& out) {
    std::string key_bytes;
    std::string shown_sequence;
    std::string_view key = query;
    std::string_view shown = query;
    if (sequence_keys) {
        encode_sequence(query, key_bytes);
        append_sequence_text(key_bytes, shown_sequence);
        key = key_bytes;
        shown = shown_sequence;
    }
    if (mode == QueryMode::prefix) return append_prefixes(image, sequence_keys, shown, key, out);
    return append_lookup(image, shown, key, out);
}

int answer_queries(const ImageReader& image, QueryMode mode, bool sequence_keys, std::FILE* in, std::FILE* out,
                   QueryCounts& counts) {
    counts = QueryCounts{};
    ChunkedOutput output(out);
    LineReader reader(in);
    std::string_view line;
    while (reader.next(line)) {
        if (reader.line_had_feed() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++counts.queries;
        if (!append_answer(image, mode, sequence_keys, line, output.text())) ++counts.not_found;
        output.flush_if_full();
    }
    bool written = output.finish();
    if (reader.failed()) return kQueryReadFailed;
    if (!written) return kQueryWriteFailed;
    return kImageOk;
}

DumpProblemKind entry_line_problem(std::string_view key, int32_t value, bool sequence_keys) {
    if (value < 0) return DumpProblemKind::negative_value;
    if (sequence_keys) return key.size() % 4 == 0 ? DumpProblemKind::none : DumpProblemKind::partial_integer;
    if (key.find('\n') != std::string_view::npos) return DumpProblemKind::line_feed_in_key;
    if (key.find('\0') != std::string_view::npos) return DumpProblemKind::nul_in_key;
    if (!key.empty() && is_white_space(key.front())) return DumpProblemKind::white_space_first;
    if (!key.empty() && key.back() == '\r') return DumpProblemKind::carriage_return_last;
    return DumpProblemKind::none;
}

void append_entry_line(std::string_view key, int32_t value, bool sequence_keys, std::string& out) {
    append_value(value, out);
    if (!key.empty()) {
        out.push_back(' ');
        append_key(key, sequence_keys, out);
    }
    out.push_back('\n');
}

// Two walks over the keys: the first finds any key that cannot be written,
// so that a dump is either complete or not started.
int dump_image(const ImageReader& image, bool sequence_keys, std::FILE* out, DumpProblem& problem) {
    problem = DumpProblem{};
    uint64_t position = 0;
    int listed = image.for_each_key([&](const std::string& key, int32_t value) {
        ++position;
        if (problem.kind != DumpProblemKind::none) return;
        DumpProblemKind kind = entry_line_problem(key, value, sequence_keys);
        if (kind != DumpProblemKind::none) problem = DumpProblem{kind, position, key, value};
    });
    if (listed != kImageOk) return listed;
    if (problem.kind != DumpProblemKind::none) return kQueryUnwritableKey;

    ChunkedOutput output(out);
    listed = image.for_each_key([&](const std::string& key, int32_t value) {
        append_entry_line(key, value, sequence_keys, output.text());
        output.flush_if_full();
    });
    if (listed != kImageOk) return listed;
    if (!output.finish()) return kQueryWriteFailed;
    return kImageOk;
}
