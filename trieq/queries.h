#pragma once
// What trieq does with a loaded image: answering key lookups and prefix
// searches line by line, and writing every key as an entry line that strtrie
// or seqtrie reads back into the same image.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "arguments.h"
#include "image_reader.h"
#include "packed_reader.h"

// Results of answer_queries and dump_image besides kImageOk (0) and the
// reader's kImageCorrupt, kImageCellsMissing and kImageNoMemory.
enum : int {
    kQueryReadFailed = -11,    // the queries could not be read to their end
    kQueryWriteFailed = -12,   // the output could not be written
    kQueryUnwritableKey = -13, // a key no entry line can carry (see DumpProblem)
    kQueryNotASequence = -14,  // a query line that is not integers (see QueryCounts)
    kQueryNotAnId = -15,       // with ids as queries, a line that is not a decimal number
};

struct QueryCounts {
    uint64_t queries = 0;
    uint64_t not_found = 0;  // queries without an exact match, or without any prefix match
    // With kQueryNotASequence: the refused line (from 1) and its first token
    // that is not an integer.
    uint64_t refused_line = 0;
    std::string refused_token;
};

// Reads one query per line of `in` (a CR before the line feed is part of the
// line end) and writes the answers to `out`:
//   lookup: "KEY\tVALUE" or "KEY\tnot found";
//   prefix: "QUERY\tKEY\tVALUE" for each key of the image that is a prefix of
//           the query, shortest first, or "QUERY\tnot found" when none is;
//   complete: "QUERY\tKEY\tVALUE" for each key that begins with the query,
//           in key order, the first `limit` of them (0: all), or
//           "QUERY\tnot found" when none does.
// With sequence keys, a line is integers separated by white space (see
// encode_sequence), and queries and keys are shown as their integers separated
// by single blanks; only keys that are whole integer sequences count as
// prefixes and completions. A line that is not integers stops the answers there
// (kQueryNotASequence); the lines before it are answered. Lines are read and
// answered in blocks, many keys walked at once.
// The packed form answers the same (see packed_reader.h). A completion that
// meets a damaged structure stops the answers there with the reader's code
// (kImageCorrupt, kImageCellsMissing, kPackedCorrupt).
int answer_queries(const combtrie::ImageReader& image, QueryMode mode, bool sequence_keys, std::FILE* in, std::FILE* out,
                   QueryCounts& counts, uint64_t limit = 0);
int answer_queries(const combtrie::PackedReader& image, QueryMode mode, bool sequence_keys, std::FILE* in, std::FILE* out,
                   QueryCounts& counts, uint64_t limit = 0);

// The key ids of a packed file, line by line as answer_queries reads them:
//   id:  each line a key (integers with sequence keys): "KEY\tID" or
//        "KEY\tnot found" (answer_queries with QueryMode::id);
//   key: each line an id, decimal digits only: "ID\tKEY", or "ID\tnot found"
//        past the last id. A line that is anything else stops the answers
//        there (kQueryNotAnId, the line in counts.refused_token).
int answer_id_queries(const combtrie::PackedReader& image, bool sequence_keys, std::FILE* in, std::FILE* out,
                      QueryCounts& counts);

// The answer lines of one query, appended to `out`; true when something was
// found. `query` is a line without its line end; with sequence keys one that
// is not integers gives no answer and false.
bool append_answer(const combtrie::ImageReader& image, QueryMode mode, bool sequence_keys, std::string_view query,
                   std::string& out, uint64_t limit = 0);
bool append_answer(const combtrie::PackedReader& image, QueryMode mode, bool sequence_keys, std::string_view query,
                   std::string& out, uint64_t limit = 0);

enum class DumpProblemKind {
    none,
    negative_value,        // an end-of-key cell whose base is not negative
    line_feed_in_key,      // text keys: would split the entry line
    nul_in_key,            // text keys: would end the entry line's text
    white_space_first,     // text keys: skipped after the value
    carriage_return_last,  // text keys: taken as part of a CR LF line end
    partial_integer,       // sequence keys: a length that is not a multiple of 4
};

struct DumpProblem {
    DumpProblemKind kind = DumpProblemKind::none;
    uint64_t position = 0;  // the key's place in key order, from 1
    std::string key;
    int32_t value = 0;
};

// Why the entry line of `key` would not give back `key` and `value`, or none.
DumpProblemKind entry_line_problem(std::string_view key, int32_t value, bool sequence_keys);

// "VALUE KEY" for text keys, "VALUE INT INT ..." for sequence keys (just
// "VALUE" for the empty key), with its line feed. The key must have no
// entry_line_problem.
void append_entry_line(std::string_view key, int32_t value, bool sequence_keys, std::string& out);

// Writes every key of the image in key order as an entry line. Nothing is
// written when some key cannot be: kQueryUnwritableKey, and `problem` names
// the first such key. kImageCorrupt when the image cannot be listed.
int dump_image(const combtrie::ImageReader& image, bool sequence_keys, std::FILE* out, DumpProblem& problem);
int dump_image(const combtrie::PackedReader& image, bool sequence_keys, std::FILE* out, DumpProblem& problem);
