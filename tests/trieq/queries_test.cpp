// Lookups, prefix searches and dumps on images built by the library, against
// a std::map of the same keys.

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "double_array.h"
#include "image_reader.h"
#include "queries.h"

namespace {

using KeyMap = std::map<std::string, int32_t>;  // std::string orders bytes as unsigned

// Splits the map into the three parallel arrays that build takes. The key pointers point into the
// map's own strings, so entries must stay alive and unchanged until build returns. Lengths are
// passed separately because keys may hold NUL bytes. The map hands the keys over distinct and in
// unsigned byte order. The checks are EXPECT_EQ because the ASSERT forms need a function returning
// void.
combtrie::ImageReader build_image(const KeyMap& entries) {
    std::vector<const char*> keys;
    std::vector<uint32_t> lengths;
    std::vector<int32_t> values;
    for (const auto& [key, value] : entries) {
        keys.push_back(key.data());
        lengths.push_back(static_cast<uint32_t>(key.size()));
        values.push_back(value);
    }
    combtrie::DoubleArray trie;
    EXPECT_EQ(trie.build(static_cast<uint32_t>(keys.size()), keys.data(), lengths.data(), values.data(), nullptr),
              combtrie::kBuildOk);
    combtrie::ImageReader reader;
    EXPECT_EQ(reader.assign(trie.units(), trie.size()), combtrie::kImageOk);
    // The local trie is destroyed on return, so callers use the reader after its builder is gone.
    return reader;
}

// Encodes each integer as four bytes, lowest byte first, with nothing between them: 256 becomes 00
// 01 00 00 and -1 becomes FF FF FF FF. Byte order of such keys therefore differs from numeric
// order.
std::string sequence_bytes(const std::vector<int32_t>& numbers) {
    std::string bytes;
    for (int32_t n : numbers) {
        uint32_t u = static_cast<uint32_t>(n);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((u >> shift) & 0xFF));
    }
    return bytes;
}

// Gives the plain decimal spelling with single spaces, which is how the expected answers show a
// sequence. {1, 256} becomes "1 256" and the empty sequence becomes an empty string.
std::string sequence_text(const std::vector<int32_t>& numbers) {
    std::string text;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) text += ' ';
        text += std::to_string(numbers[i]);
    }
    return text;
}

// Everything written to a stream by `write`, read back.
template <typename Write>
std::string captured(Write write) {
    std::FILE* file = std::tmpfile();
    write(file);
    // The stream switches from writing to reading; C requires a flush or a reposition between the
    // two.
    std::fflush(file);
    std::string text;
    std::rewind(file);
    // c is an int so that the byte 0xFF, which occurs in the random keys, stays distinct from EOF.
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(file);
    return text;
}

// Puts the text in a temporary file positioned at its start. The caller owns the stream and must
// close it, which also removes the file.
std::FILE* stream_of(const std::string& text) {
    std::FILE* file = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
    return file;
}

// Draws keys of 0 to 5 bytes until count distinct ones exist; a repeated key keeps its first
// value. Six byte values allow 9331 such keys, so a larger count would loop forever. Values are 0
// to 99999, never negative, which the dump test relies on. The alphabet has no line feed, carriage
// return or NUL, so a key always fits on one query line.
KeyMap random_text_entries(std::mt19937& rng, size_t count) {
    static const std::string kBytes = "ab \t\x80\xff";
    KeyMap entries;
    while (entries.size() < count) {
        std::string key(rng() % 6, 'a');
        for (char& c : key) c = kBytes[rng() % kBytes.size()];
        entries.emplace(key, static_cast<int32_t>(rng() % 100000));
    }
    return entries;
}

// The expected lookup line: the query, a tab, then the value or "not found".
std::string reference_lookup(const KeyMap& entries, const std::string& query) {
    auto found = entries.find(query);
    return query + "\t" + (found == entries.end() ? "not found" : std::to_string(found->second)) + "\n";
}

// Tries every prefix from the empty one up to the whole query, so matches come out shortest first.
// With keys "" = 1 and "apple" = 10, the query "apples" gives a line with an empty key and 1, then
// one with "apple" and 10. Only a query without any match gets the single "not found" line.
std::string reference_prefixes(const KeyMap& entries, const std::string& query) {
    std::string lines;
    for (size_t length = 0; length <= query.size(); ++length) {
        auto found = entries.find(query.substr(0, length));
        if (found != entries.end()) lines += query + "\t" + found->first + "\t" + std::to_string(found->second) + "\n";
    }
    return lines.empty() ? query + "\tnot found\n" : lines;
}

TEST(TrieqQueries, TextLookupsAndPrefixesMatchAMap) {
    // The entry count grows with the seed, from 20 to 120, and fixed seeds make a failure
    // repeatable.
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        const KeyMap entries = random_text_entries(rng, 20 * seed);
        const combtrie::ImageReader image = build_image(entries);
        std::vector<std::string> queries;
        for (const auto& entry : entries) {
            // For each key, ask for the key itself, for two extensions of it and for the key cut
            // by one byte. The last three may or may not be stored, so the map decides what to
            // expect.
            queries.push_back(entry.first);
            queries.push_back(entry.first + "a");
            queries.push_back(entry.first + "\xff\xff");
            if (!entry.first.empty()) queries.push_back(entry.first.substr(0, entry.first.size() - 1));
        }
        for (const std::string& query : queries) {
            std::string lookup;
            bool found = append_answer(image, QueryMode::lookup, false, query, lookup);
            EXPECT_EQ(lookup, reference_lookup(entries, query));
            EXPECT_EQ(found, entries.count(query) == 1);

            std::string prefixes;
            found = append_answer(image, QueryMode::prefix, false, query, prefixes);
            std::string expected = reference_prefixes(entries, query);
            EXPECT_EQ(prefixes, expected);
            // The searched text can only come from the "not found" line, since no query or key
            // here contains the letter n.
            EXPECT_EQ(found, expected.find("\tnot found\n") == std::string::npos);
        }
    }
}

// A stream is answered in blocks of keys walked side by side: the answers
// stay those of one key at a time, in input order, across block boundaries.
TEST(TrieqQueries, StreamAnswersMatchAMapAcrossBlocks) {
    std::mt19937 rng(11);
    const KeyMap entries = random_text_entries(rng, 300);
    const combtrie::ImageReader image = build_image(entries);
    std::string input;
    std::string lookups;
    std::string prefixes;
    uint64_t lookups_missed = 0;
    for (int line = 0; line < 10000; ++line) {
        auto entry = entries.begin();
        std::advance(entry, static_cast<ptrdiff_t>(rng() % entries.size()));
        // Adding zero to two letters gives a mix of stored keys and longer strings that may miss.
        std::string query = entry->first + std::string(rng() % 3, 'a');
        std::replace(query.begin(), query.end(), '\n', 'b');
        input += query + "\n";
        lookups += reference_lookup(entries, query);
        prefixes += reference_prefixes(entries, query);
        // Counts exact misses only; the comparison yields 0 or 1.
        lookups_missed += entries.count(query) == 0;
    }
    for (QueryMode mode : {QueryMode::lookup, QueryMode::prefix}) {
        QueryCounts counts;
        // Each mode reads its own copy of the input, because the first pass leaves its stream at
        // the end.
        std::FILE* in = stream_of(input);
        std::string output = captured([&](std::FILE* out) {
            EXPECT_EQ(answer_queries(image, mode, false, in, out, counts), combtrie::kImageOk);
        });
        std::fclose(in);
        EXPECT_EQ(output, mode == QueryMode::lookup ? lookups : prefixes);
        EXPECT_EQ(counts.queries, 10000u);
        // lookups_missed does not apply to prefix mode: every query starts with a stored key, so
        // it has at least one match even where the exact lookup misses.
        if (mode == QueryMode::lookup) {
            EXPECT_EQ(counts.not_found, lookups_missed);
        }
    }
}

// A sequence query line that is not integers stops the answers there.
TEST(TrieqQueries, SequenceLineThatIsNotIntegersIsRefused) {
    const combtrie::ImageReader image = build_image({{sequence_bytes({17}), 5}});
    std::string input;
    for (int line = 0; line < 5000; ++line) input += "17\n";
    input += "17 4\n 3 apple 9\n17\n";
    QueryCounts counts;
    int result = 0;
    std::FILE* in = stream_of(input);
    std::string output = captured([&](std::FILE* out) {
        result = answer_queries(image, QueryMode::lookup, true, in, out, counts);
    });
    std::fclose(in);
    EXPECT_EQ(result, kQueryNotASequence);
    EXPECT_EQ(counts.refused_line, 5002u);
    EXPECT_EQ(counts.refused_token, "apple");
    std::string expected;
    for (int line = 0; line < 5000; ++line) expected += "17\t5\n";
    EXPECT_EQ(output, expected + "17 4\tnot found\n");
}

TEST(TrieqQueries, SequenceLookupsAndPrefixes) {
    std::mt19937 rng(5);
    std::map<std::vector<int32_t>, int32_t> sequences;
    // The numbers share leading bytes when encoded, so their paths run together before they part:
    // 0, 256, 65536 and -256 all start with 00. The smallest int32_t is written as a subtraction
    // because 2147483648 does not fit in an int.
    const std::vector<int32_t> numbers = {0, 1, -1, 255, 256, 65536, -256, 2147483647, -2147483647 - 1};
    // Keys have 0 to 3 numbers out of nine, 820 possible sequences, so 200 distinct ones can be
    // reached.
    while (sequences.size() < 200) {
        std::vector<int32_t> key(rng() % 4);
        for (int32_t& n : key) n = numbers[rng() % numbers.size()];
        sequences.emplace(key, static_cast<int32_t>(rng() % 1000));
    }
    KeyMap entries;
    // Moving the entries to a KeyMap sorts them again by bytes: {-1} comes before {0} as a vector,
    // but after it as a key.
    for (const auto& [key, value] : sequences) entries.emplace(sequence_bytes(key), value);
    entries.emplace("\x01\x00\x00", 3);  // a key that is no integer sequence: never a sequence prefix
    const combtrie::ImageReader image = build_image(entries);

    for (int round = 0; round < 400; ++round) {
        // Up to four numbers, one more than the longest stored sequence, so some queries can match
        // by prefix only.
        std::vector<int32_t> query(rng() % 5);
        for (int32_t& n : query) n = numbers[rng() % numbers.size()];
        // Written with the spellings seqtrie accepts: extra blanks, a sign, a CR.
        std::string line = " ";
        for (int32_t n : query) {
            // Only non-negative numbers may get a plus, since to_string already writes the minus
            // of the others.
            if (n >= 0 && rng() % 2 == 0) line += '+';
            line.append(std::to_string(n)).append(" \t");
        }
        line += "\r";
        // Answers must show the normalized sequence, not the line as typed: " +1 \t256 \t\r" is
        // shown as "1 256".
        const std::string shown = sequence_text(query);

        std::string lookup;
        bool found = append_answer(image, QueryMode::lookup, true, line, lookup);
        auto hit = sequences.find(query);
        EXPECT_EQ(found, hit != sequences.end());
        EXPECT_EQ(lookup, shown + "\t" + (found ? std::to_string(hit->second) : "not found") + "\n");

        std::string expected;
        // Prefixes grow by whole integers, not bytes, so a stored key that ends inside an integer
        // must not appear.
        for (size_t length = 0; length <= query.size(); ++length) {
            std::vector<int32_t> prefix(query.begin(), query.begin() + static_cast<ptrdiff_t>(length));
            auto match = sequences.find(prefix);
            if (match != sequences.end()) {
                expected += shown + "\t" + sequence_text(prefix) + "\t" + std::to_string(match->second) + "\n";
            }
        }
        if (expected.empty()) expected = shown + "\tnot found\n";
        std::string prefixes;
        append_answer(image, QueryMode::prefix, true, line, prefixes);
        EXPECT_EQ(prefixes, expected) << line;
    }
}

TEST(TrieqQueries, LinesOfAStreamAndTheirCounts) {
    // "apple" and "apple\r" carry different values, so the answer tells whether a carriage return
    // was dropped or kept.
    const KeyMap entries = {{"", 1}, {"apple", 10}, {"apple\r", 11}, {"b c", 20}};
    const combtrie::ImageReader image = build_image(entries);
    struct Case {
        QueryMode mode;
        std::string input;
        std::string output;
        uint64_t queries;
        uint64_t not_found;
    };
    // Empty input holds no query, while each blank line is a query for the empty key and gets its
    // value 1. Blanks inside or after a key count, so "b  c" and "b c " both miss "b c". In prefix
    // mode the empty key matches "zz", which keeps not_found at 0.
    const std::vector<Case> cases = {
        {QueryMode::lookup, "", "", 0, 0},
        {QueryMode::lookup, "apple\n", "apple\t10\n", 1, 0},
        // CR LF ends a line; a lone CR at the very end is part of the key.
        {QueryMode::lookup, "apple\r\nb c\napple\r", "apple\t10\nb c\t20\napple\r\t11\n", 3, 0},
        {QueryMode::lookup, "\n\nx\n", "\t1\n\t1\nx\tnot found\n", 3, 1},
        {QueryMode::lookup, "b  c\nb c \n", "b  c\tnot found\nb c \tnot found\n", 2, 2},
        {QueryMode::prefix, "apples\nzz\n", "apples\t\t1\napples\tapple\t10\nzz\t\t1\n", 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        QueryCounts counts;
        int result = 0;
        std::FILE* in = stream_of(c.input);
        std::string output = captured([&](std::FILE* out) {
            result = answer_queries(image, c.mode, false, in, out, counts);
        });
        std::fclose(in);
        EXPECT_EQ(result, combtrie::kImageOk);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(counts.queries, c.queries);
        EXPECT_EQ(counts.not_found, c.not_found);
    }
    // Without the empty key, a line that no key is a prefix of is not found.
    const combtrie::ImageReader no_empty = build_image({{"apple", 10}});
    QueryCounts counts;
    std::FILE* in = stream_of("zz\napple pie\n");
    std::string output = captured([&](std::FILE* out) { answer_queries(no_empty, QueryMode::prefix, false, in, out, counts); });
    std::fclose(in);
    EXPECT_EQ(output, "zz\tnot found\napple pie\tapple\t10\n");
    // Only "zz" is counted; "apple pie" has "apple" as a prefix.
    EXPECT_EQ(counts.not_found, 1u);
}

TEST(TrieqQueries, WhichKeysAnEntryLineCannotCarry) {
    struct Case {
        std::string key;
        int32_t value;
        bool sequence_keys;
        DumpProblemKind kind;
    };
    // The key "\n" is both white space first and a line feed, and must be reported as the line
    // feed. Sequence keys are written as numbers, so their raw bytes may be NUL, line feed or
    // blank: the eight-byte key is 0 and 2100490. Their length must be a multiple of four, which 3
    // and 5 bytes are not. Explicit lengths keep the NUL bytes in the strings.
    const std::vector<Case> cases = {
        {"", 0, false, DumpProblemKind::none},
        {"a b\tc ", 5, false, DumpProblemKind::none},
        {"a\rb", 5, false, DumpProblemKind::none},
        {"\x80\xff", 2147483647, false, DumpProblemKind::none},
        {"a", -1, false, DumpProblemKind::negative_value},
        {"a\nb", 1, false, DumpProblemKind::line_feed_in_key},
        {"\n", 1, false, DumpProblemKind::line_feed_in_key},
        {std::string("a\0b", 3), 1, false, DumpProblemKind::nul_in_key},
        {" a", 1, false, DumpProblemKind::white_space_first},
        {"\ta", 1, false, DumpProblemKind::white_space_first},
        {"\va", 1, false, DumpProblemKind::white_space_first},
        {"\fa", 1, false, DumpProblemKind::white_space_first},
        {"\ra", 1, false, DumpProblemKind::white_space_first},
        {"a\r", 1, false, DumpProblemKind::carriage_return_last},
        {"", 1, true, DumpProblemKind::none},
        {std::string("\0\0\0\0\n\r \0", 8), 1, true, DumpProblemKind::none},
        {"abc", 1, true, DumpProblemKind::partial_integer},
        {"abcde", 1, true, DumpProblemKind::partial_integer},
        {"abcd", -5, true, DumpProblemKind::negative_value},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(entry_line_problem(c.key, c.value, c.sequence_keys), c.kind) << c.key;
    }
}

TEST(TrieqQueries, DumpWritesEveryKeyInOrder) {
    std::mt19937 rng(9);
    KeyMap entries = random_text_entries(rng, 300);
    // Keys starting or ending with white space cannot be dumped; keep the others.
    std::erase_if(entries, [](const auto& entry) {
        return entry_line_problem(entry.first, entry.second, false) != DumpProblemKind::none;
    });
    // With this alphabet the filter drops keys that begin with a blank or tab; one that ends in a
    // blank stays, as "a b\tc " does in the table above.
    const combtrie::ImageReader image = build_image(entries);
    std::string expected;
    for (const auto& [key, value] : entries) {
        expected += std::to_string(value);
        // The empty key is written as its value alone, without the separating space.
        if (!key.empty()) expected.append(" ").append(key);
        expected += '\n';
    }
    DumpProblem problem;
    int result = 0;
    EXPECT_EQ(captured([&](std::FILE* out) { result = dump_image(image, false, out, problem); }), expected);
    EXPECT_EQ(result, combtrie::kImageOk);

    // Written in the map's numeric order, where {-1} comes second; as bytes it comes last, so the
    // dump order differs from this list.
    std::map<std::vector<int32_t>, int32_t> sequences = {{{}, 4}, {{-1}, 1}, {{1, 256}, 2}, {{256}, 3}};
    KeyMap sequence_entries;
    for (const auto& [key, value] : sequences) sequence_entries.emplace(sequence_bytes(key), value);
    const std::string sequence_dump =
        captured([&](std::FILE* out) { result = dump_image(build_image(sequence_entries), true, out, problem); });
    EXPECT_EQ(result, combtrie::kImageOk);
    EXPECT_EQ(sequence_dump, "4\n3 256\n2 1 256\n1 -1\n");  // byte order: 00 01, 01 00, FF
}

TEST(TrieqQueries, DumpWritesNothingWhenAKeyCannotBeCarried) {
    struct Case {
        KeyMap entries;
        bool sequence_keys;
        DumpProblemKind kind;
        uint64_t position;
    };
    // Positions count from 1 in byte order. In the fourth case both "b\r" and "c\n" are
    // unwritable, and the earlier one is reported. Where a writable "a" or "abcd" comes first, the
    // output must still be empty, so the keys have to be checked before anything is written.
    const std::vector<Case> cases = {
        {{{"a", 1}, {"b\nc", 2}, {"d", 3}}, false, DumpProblemKind::line_feed_in_key, 2},
        {{{"a", 1}, {std::string("b\0", 2), 2}}, false, DumpProblemKind::nul_in_key, 2},
        {{{" a", 1}, {"b", 2}}, false, DumpProblemKind::white_space_first, 1},
        {{{"a", 1}, {"b\r", 2}, {"c\n", 3}}, false, DumpProblemKind::carriage_return_last, 2},
        {{{"abcd", 1}, {"abcdefg", 2}}, true, DumpProblemKind::partial_integer, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries.rbegin()->first);
        DumpProblem problem;
        int result = 0;
        std::string output = captured([&](std::FILE* out) { result = dump_image(build_image(c.entries), c.sequence_keys, out, problem); });
        EXPECT_EQ(result, kQueryUnwritableKey);
        EXPECT_EQ(output, "");
        EXPECT_EQ(problem.kind, c.kind);
        EXPECT_EQ(problem.position, c.position);
        auto at = c.entries.begin();
        // Steps from the 1-based position to the entry, using the expected position rather than
        // the reported one, so a wrong report cannot move the iterator past the end.
        std::advance(at, static_cast<ptrdiff_t>(c.position - 1));
        EXPECT_EQ(problem.key, at->first);
        EXPECT_EQ(problem.value, at->second);
    }
}

}  // namespace
