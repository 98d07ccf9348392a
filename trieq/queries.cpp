/*
 * Answers query lines from an image or a packed file, and writes whole listings. Lines are
 * gathered in a QueryBlock, answered together, and the text passes through a ChunkedOutput to the
 * stream; id queries use the same output but are answered one by one. The work is done by
 * templates over the reader type, and the public overloads only choose the reader. A completion
 * that breaks off is carried up as a WalkFailed exception, which becomes a return code or false
 * before it can leave the file.
 */
#include "queries.h"

#include <charconv>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "completion.h"
#include "line_reader.h"
#include "sequence_keys.h"

namespace {

// A threshold and not a cap: it is tested after text was added, so a piece written can be longer
// than 64 KiB.
constexpr size_t kOutputChunk = 1 << 16;

// The longest value, -2147483648, takes 11 characters, so the conversion always fits. to_chars
// writes no closing NUL, hence the append by end pointer.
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
    // Called between answers by whoever appends to text(), since appending itself does not write.
    void flush_if_full() {
        if (text_.size() >= kOutputChunk) flush();
    }
    // Has to be called at the end: there is no destructor that writes the rest. It is also the one
    // place where a failed write is reported.
    bool finish() {
        flush();
        return !failed_ && std::fflush(out_) == 0 && !std::ferror(out_);
    }

private:
    void flush() {
        // The failure is remembered while the text is dropped all the same, so memory stays
        // bounded and the caller can run on to finish().
        if (!text_.empty() && std::fwrite(text_.data(), 1, text_.size(), out_) != text_.size()) failed_ = true;
        text_.clear();
    }
    std::FILE* out_;
    std::string text_;
    bool failed_ = false;
};

// How many lines are gathered before they are answered together. Nothing is written for a line
// until its block is full, the input ends or a line is refused.
constexpr size_t kBlockLines = 4096;

void append_lookup(std::string_view shown, combtrie::Lookup answer, std::string& out) {
    out.append(shown);
    out.push_back('\t');
    if (answer.found) {
        append_value(answer.value, out);
    } else {
        out.append("not found");
    }
    out.push_back('\n');
}

// The matches hold lengths only, and each key is cut from the front of the query: length 2 in
// "abc" stands for the key "ab". Returns whether at least one line with a value was written.
bool append_prefixes(std::string_view shown, std::string_view key, std::span<const combtrie::PrefixMatch> matches,
                     bool sequence_keys, std::string& out) {
    bool found = false;
    for (const combtrie::PrefixMatch& match : matches) {
        std::string_view prefix = key.substr(0, match.length);
        // A match of 6 bytes ends inside the second integer and is not a sequence. When all
        // matches are passed over this way, the query counts as not found.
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

// A completion failed part way: the answers so far are written, then the
// reader's code is returned.
struct WalkFailed {
    int code;
};

// The keys that begin with `query`, the first `limit` (0: all); with
// sequence keys only whole integer sequences count.
template <typename Walk, typename Reader>
bool append_completions(Walk& walk, const Reader& image, std::string_view shown, std::string_view query,
                        bool sequence_keys, uint64_t limit, std::string& out) {
    walk.start(image, query);
    uint64_t found = 0;
    // The limit is tested before the walk moves, so no key beyond the last one wanted is fetched.
    while ((limit == 0 || found < limit) && walk.next()) {
        // Passed over without counting, so that the limit applies to the keys shown.
        if (sequence_keys && walk.key().size() % 4 != 0) continue;
        ++found;
        out.append(shown);
        out.push_back('\t');
        append_key(walk.key(), sequence_keys, out);
        out.push_back('\t');
        append_value(walk.value(), out);
        out.push_back('\n');
    }
    // next() returning false may mean the end or a fault, and only the status tells them apart.
    // Without this test a broken walk would look like a complete answer or a "not found".
    if (walk.status() != combtrie::kImageOk) throw WalkFailed{walk.status()};
    if (found == 0) {
        out.append(shown);
        out.append("\tnot found\n");
    }
    return found != 0;
}

// Chooses the completion walk that belongs to the reader: ImageCompletion for ImageReader,
// PackedCompletion for any other type.
template <typename Reader>
using CompletionOf = std::conditional_t<std::is_same_v<Reader, combtrie::ImageReader>, combtrie::ImageCompletion, combtrie::PackedCompletion>;

// Queries gathered from lines, answered together: the key bytes of each,
// one after another.
class QueryBlock {
public:
    // Keeps end offsets instead of views because appending may move the bytes. The queries "ab",
    // "" and "c" give the bytes "abc" and the ends 2, 2, 3.
    void add(std::string_view key) {
        bytes_.append(key);
        ends_.push_back(bytes_.size());
    }
    size_t count() const { return ends_.size(); }

    // Appends the answers of every query in order and empties the block;
    // returns how many found nothing.
    template <typename Reader>
    uint64_t answer(const Reader& image, QueryMode mode, bool sequence_keys, std::string& out, uint64_t limit = 0) {
        // The views are made only now, when no more bytes are added before the block is emptied,
        // so they stay valid throughout the answer.
        keys_.clear();
        size_t start = 0;
        for (size_t end : ends_) {
            keys_.emplace_back(bytes_.data() + start, end - start);
            start = end;
        }
        uint64_t not_found = 0;
        if (mode == QueryMode::complete) {
            CompletionOf<Reader> walk;
            for (std::string_view key : keys_) {
                // Where this query's lines begin; cutting back to it removes a partly written
                // answer and keeps those of earlier queries.
                size_t answered = out.size();
                try {
                    if (!append_completions(walk, image, shown(key, sequence_keys), key, sequence_keys, limit, out)) {
                        ++not_found;
                    }
                } catch (const WalkFailed&) {
                    out.resize(answered);  // the lines before it stay answered
                    throw;
                }
            }
        } else if (mode == QueryMode::prefix) {
            // Matches of all the queries lie in one array, with the end of each query's share in
            // match_ends_. Ends of 2, 2, 5 mean two matches, none, and three. Any failure of the
            // call is treated as a lack of memory.
            if (image.common_prefixes_many(keys_, matches_, match_ends_) != combtrie::kImageOk) throw std::bad_alloc();
            uint32_t first = 0;
            for (size_t i = 0; i < keys_.size(); ++i) {
                std::span<const combtrie::PrefixMatch> matches(matches_.data() + first, match_ends_[i] - first);
                first = match_ends_[i];
                if (!append_prefixes(shown(keys_[i], sequence_keys), keys_[i], matches, sequence_keys, out)) {
                    ++not_found;
                }
            }
        } else {
            lookups_.resize(keys_.size());
            // Lets the template compile for a reader that has no lookup_ids_many. With such a
            // reader id mode would fall through to a value lookup, so callers must not ask for it;
            // trieq refuses it beforehand.
            if constexpr (requires { image.lookup_ids_many(keys_, lookups_); }) {
                if (mode == QueryMode::id) {
                    image.lookup_ids_many(keys_, lookups_);
                } else {
                    image.lookup_many(keys_, lookups_);
                }
            } else {
                image.lookup_many(keys_, lookups_);
            }
            // An id is printed through the same Lookup value as an ordinary value, so both modes
            // share this loop.
            for (size_t i = 0; i < keys_.size(); ++i) {
                append_lookup(shown(keys_[i], sequence_keys), lookups_[i], out);
                if (!lookups_[i].found) ++not_found;
            }
        }
        // Reached only when every query was answered. After a WalkFailed the block keeps its
        // queries, and the callers here do not use it again.
        bytes_.clear();
        ends_.clear();
        return not_found;
    }

private:
    // A query as the output shows it: the line for text keys, the integers
    // in their plain spelling for sequence keys.
    std::string_view shown(std::string_view key, bool sequence_keys) {
        // For sequence keys the view points into shown_ and lasts until the next call, so it must
        // be used up before another query is shown.
        if (!sequence_keys) return key;
        shown_.clear();
        append_sequence_text(key, shown_);
        return shown_;
    }

    std::string bytes_;
    std::vector<size_t> ends_;
    std::vector<std::string_view> keys_;
    std::vector<combtrie::Lookup> lookups_;
    std::vector<combtrie::PrefixMatch> matches_;
    std::vector<uint32_t> match_ends_;
    std::string shown_;
};

}  // namespace

namespace {

// Answers a single query as a block of one. False covers three cases: nothing found, a query that
// is not a sequence, and a completion that broke off. The first leaves a "not found" line in
// `out`, the other two leave `out` as it was.
template <typename Reader>
bool answer_one(const Reader& image, QueryMode mode, bool sequence_keys, std::string_view query, std::string& out,
                uint64_t limit) {
    std::string key_bytes;
    std::string_view bad_token;
    if (sequence_keys && !encode_sequence(query, key_bytes, bad_token)) return false;
    QueryBlock block;
    block.add(sequence_keys ? std::string_view(key_bytes) : query);
    try {
        return block.answer(image, mode, sequence_keys, out, limit) == 0;
    } catch (const WalkFailed&) {
        return false;
    }
}

template <typename Reader>
int answer_all(const Reader& image, QueryMode mode, bool sequence_keys, std::FILE* in, std::FILE* out,
               QueryCounts& counts, uint64_t limit) {
    counts = QueryCounts{};
    ChunkedOutput output(out);
    LineReader reader(in);
    QueryBlock block;
    std::string key_bytes;
    auto answer_block = [&] {
        // When answer throws, the sum is not updated, so queries without an answer in the failed
        // block are missing from the count.
        counts.not_found += block.answer(image, mode, sequence_keys, output.text(), limit);
        output.flush_if_full();
    };
    // A failed completion leaves the answers before it written.
    auto answer_lines = [&]() -> int {
        std::string_view line;
        while (reader.next(line)) {
            // The carriage return is taken as part of a line end only when a line feed followed
            // it. A last line without a feed keeps its carriage return as a key byte.
            if (reader.line_had_feed() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (sequence_keys) {
                std::string_view bad_token;
                if (!encode_sequence(line, key_bytes, bad_token)) {
                    // The lines gathered so far are answered first, so that the output covers
                    // everything before the refused line.
                    answer_block();
                    counts.refused_line = counts.queries + 1;
                    counts.refused_token = bad_token;
                    return output.finish() ? kQueryNotASequence : kQueryWriteFailed;
                }
                block.add(key_bytes);
            } else {
                block.add(line);
            }
            ++counts.queries;
            if (block.count() == kBlockLines) answer_block();
        }
        // Answers the last, partly filled block; without it up to 4095 lines would get no answer.
        answer_block();
        return combtrie::kImageOk;
    };
    int answered;
    try {
        answered = answer_lines();
    } catch (const WalkFailed& failed) {
        // The text still held includes the answers before the broken completion, so it is written
        // out before the code is returned. A write failure takes precedence, since those answers
        // are then not complete.
        return output.finish() ? failed.code : kQueryWriteFailed;
    }
    if (answered != combtrie::kImageOk) return answered;
    // Finished before the reader is asked about errors, so answers to lines that were read are
    // written even when reading broke off. If both failed, the read failure is the one returned.
    bool written = output.finish();
    if (reader.failed()) return kQueryReadFailed;
    if (!written) return kQueryWriteFailed;
    return combtrie::kImageOk;
}

}  // namespace

bool append_answer(const combtrie::ImageReader& image, QueryMode mode, bool sequence_keys, std::string_view query,
                   std::string& out, uint64_t limit) {
    return answer_one(image, mode, sequence_keys, query, out, limit);
}

bool append_answer(const combtrie::PackedReader& image, QueryMode mode, bool sequence_keys, std::string_view query,
                   std::string& out, uint64_t limit) {
    return answer_one(image, mode, sequence_keys, query, out, limit);
}

int answer_queries(const combtrie::ImageReader& image, QueryMode mode, bool sequence_keys, std::FILE* in, std::FILE* out,
                   QueryCounts& counts, uint64_t limit) {
    return answer_all(image, mode, sequence_keys, in, out, counts, limit);
}

int answer_queries(const combtrie::PackedReader& image, QueryMode mode, bool sequence_keys, std::FILE* in, std::FILE* out,
                   QueryCounts& counts, uint64_t limit) {
    return answer_all(image, mode, sequence_keys, in, out, counts, limit);
}

namespace {

// An id line: one or more decimal digits. `id` is past every id when the
// number is too large for 64 bits.
bool parse_id(std::string_view line, uint64_t& id) {
    // Only the form is judged here: false means not a number, while a number that is merely too
    // large is accepted and later shown as not found. Leading zeros are allowed, so "007" is 7.
    if (line.empty()) return false;
    for (char c : line) {
        if (c < '0' || c > '9') return false;
    }
    auto parsed = std::from_chars(line.data(), line.data() + line.size(), id);
    // from_chars leaves `id` unchanged on overflow. It would stay 0 and the line would be answered
    // with the first key.
    if (parsed.ec == std::errc::result_out_of_range) id = ~uint64_t{0};
    return true;
}

}  // namespace

int answer_id_queries(const combtrie::PackedReader& image, bool sequence_keys, std::FILE* in, std::FILE* out,
                      QueryCounts& counts) {
    counts = QueryCounts{};
    ChunkedOutput output(out);
    LineReader reader(in);
    std::string key;
    std::string_view line;
    while (reader.next(line)) {
        if (reader.line_had_feed() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        uint64_t id = 0;
        if (!parse_id(line, id)) {
            counts.refused_line = counts.queries + 1;
            counts.refused_token = line;
            return output.finish() ? kQueryNotAnId : kQueryWriteFailed;
        }
        ++counts.queries;
        std::string& text = output.text();
        // The line is echoed as it was typed, without its line end, so "007" is shown as 007
        // beside the key with id 7.
        text.append(line);
        if (image.key(id, key)) {
            text.push_back('\t');
            append_key(key, sequence_keys, text);
            text.push_back('\n');
        } else {
            text.append("\tnot found\n");
            ++counts.not_found;
        }
        output.flush_if_full();
    }
    bool written = output.finish();
    if (reader.failed()) return kQueryReadFailed;
    if (!written) return kQueryWriteFailed;
    return combtrie::kImageOk;
}

// Names the first reason why the pair could not be read back from an entry line. Sequence keys are
// written as integers, so only their length matters, and a byte that happens to equal a line feed
// does no harm. The value is tested first, for both kinds of key.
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
    // An empty key is written as the value alone, with no blank after it.
    if (!key.empty()) {
        out.push_back(' ');
        append_key(key, sequence_keys, out);
    }
    out.push_back('\n');
}

namespace {

// Two walks over the keys: the first finds any key that cannot be written,
// so that a dump is either complete or not started.
template <typename Reader>
int dump_keys(const Reader& image, bool sequence_keys, std::FILE* out, DumpProblem& problem) {
    problem = DumpProblem{};
    uint64_t position = 0;
    int listed = image.for_each_key([&](const std::string& key, int32_t value) {
        ++position;
        // The walk goes on after the first problem without examining more keys, so a fault further
        // along the listing is still found.
        if (problem.kind != DumpProblemKind::none) return;
        DumpProblemKind kind = entry_line_problem(key, value, sequence_keys);
        if (kind != DumpProblemKind::none) problem = DumpProblem{kind, position, key, value};
    });
    // A listing fault outranks an unwritable key, because the position and key noted from a faulty
    // listing mean little.
    if (listed != combtrie::kImageOk) return listed;
    if (problem.kind != DumpProblemKind::none) return kQueryUnwritableKey;

    // Created only after the first walk has passed, so a refused dump leaves the stream untouched.
    ChunkedOutput output(out);
    listed = image.for_each_key([&](const std::string& key, int32_t value) {
        append_entry_line(key, value, sequence_keys, output.text());
        output.flush_if_full();
    });
    if (listed != combtrie::kImageOk) return listed;
    if (!output.finish()) return kQueryWriteFailed;
    return combtrie::kImageOk;
}

}  // namespace

int dump_image(const combtrie::ImageReader& image, bool sequence_keys, std::FILE* out, DumpProblem& problem) {
    return dump_keys(image, sequence_keys, out, problem);
}

int dump_image(const combtrie::PackedReader& image, bool sequence_keys, std::FILE* out, DumpProblem& problem) {
    return dump_keys(image, sequence_keys, out, problem);
}
