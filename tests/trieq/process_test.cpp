// trieq run as a child process on images that strtrie and seqtrie build:
// answers, dumps that rebuild the identical image, the structure check on
// sound and damaged files, messages and exit statuses.

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "build_input.h"
#include "double_array.h"
#include "image_reader.h"
#include "test_support.h"

namespace {

// Builds images with strtrie, seqtrie or the library, runs trieq on them as a child process and
// compares its output, messages and exit status. Expected answers come from ordinary maps filled
// with the same keys, through small functions that write lines in trieq's format. Dumps are fed
// back to the builder and must give the same bytes again. Damaged, cut and random files follow,
// where trieq has to refuse or report and must not crash. Across the tests status 0 means that all
// went well, 1 a missing key or an unsound image, and 2 that the request could not be carried out.
const std::string kTrieq = TRIEQ_PATH;
const std::string kStrtrie = STRTRIE_PATH;
const std::string kSeqtrie = SEQTRIE_PATH;
const std::string kTriepack = TRIEPACK_PATH;

using TextKeys = std::map<std::string, int32_t>;  // std::string orders bytes as unsigned
using Sequence = std::vector<int32_t>;

// Runs trieq with input as its standard input. Modes such as --dump that take no queries are
// called without it.
ProcessResult trieq(const std::vector<std::string>& arguments, const std::string& input = "") {
    std::vector<std::string> argv{kTrieq};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    options.stdin_data = input;
    return run_process(argv, options);
}

// Writes the entry lines to NAME.txt, builds NAME.da from them and returns its path. Tests that
// compare an image with its rebuilt form use two names, since the same name would overwrite the
// first.
std::string build_image(const std::string& tool, const TempDir& dir, const std::string& name,
                        const std::string& entry_lines) {
    write_file(dir.file(name + ".txt"), entry_lines);
    ProcessResult built = run_process({tool, dir.file(name + ".txt"), dir.file(name + ".da")});
    EXPECT_EQ(built.exit_code, 0) << built.err;
    return dir.file(name + ".da");
}

// The map hands out its keys in byte order, which is also the order of a dump. The result
// therefore serves both as the builder's input and as the dump expected back.
std::string text_entry_lines(const TextKeys& keys) {
    std::string lines;
    for (const auto& [key, value] : keys) {
        lines += std::to_string(value);
        if (!key.empty()) lines.append(" ").append(key);
        lines += '\n';
    }
    return lines;
}

// Keys that survive an entry line: no line feed or NUL, no white space first,
// no carriage return last. Blanks, tabs and high bytes inside.
TextKeys random_text_keys(std::mt19937& rng, size_t count) {
    static const std::string kBytes = "ab \t\r\x7f\x80\xff";
    TextKeys keys;
    // Counts distinct keys: emplace ignores a key already there and the loop draws again. It would
    // not end if count were more than the number of different keys that can be drawn.
    while (keys.size() < count) {
        std::string key(rng() % 7, 'a');
        for (char& c : key) c = kBytes[rng() % kBytes.size()];
        while (!key.empty() && (key.front() == ' ' || key.front() == '\t' || key.front() == '\r')) key.erase(0, 1);
        while (!key.empty() && key.back() == '\r') key.pop_back();
        // The remainder by 2 to the power 31 keeps the value between 0 and 2147483647, so the cast
        // cannot turn it negative.
        keys.emplace(key, static_cast<int32_t>(rng() % 2147483648u));
    }
    return keys;
}

// Single blanks between the numbers and none at the ends, the form in which trieq shows a
// sequence. The empty sequence gives the empty string.
std::string sequence_text(const Sequence& numbers) {
    std::string text;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) text += ' ';
        text += std::to_string(numbers[i]);
    }
    return text;
}

// The key as the trie holds it: four bytes for a number, the lowest first. 256 becomes 00 01 00 00
// and 1 becomes 01 00 00 00, so in byte order 256 comes before 1. The shift works on the unsigned
// value to give -1 four bytes FF.
std::string sequence_bytes(const Sequence& numbers) {
    std::string bytes;
    for (int32_t n : numbers) {
        uint32_t u = static_cast<uint32_t>(n);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((u >> shift) & 0xFF));
    }
    return bytes;
}

// The answers expected of plain lookup, one line for a query in the order asked; repeated queries
// are answered again.
std::string lookup_lines(const TextKeys& keys, const std::vector<std::string>& queries) {
    std::string lines;
    for (const std::string& query : queries) {
        auto found = keys.find(query);
        lines += query + "\t" + (found == keys.end() ? "not found" : std::to_string(found->second)) + "\n";
    }
    return lines;
}

std::string prefix_lines(const TextKeys& keys, const std::vector<std::string>& queries) {
    std::string lines;
    for (const std::string& query : queries) {
        bool any = false;
        // Starts at length 0, so the empty key counts as a prefix of any query, and goes up to the
        // whole query. The matches come out shortest first: with the keys "a" and "ab", the query
        // "abc" gives the line for "a" and then the one for "ab".
        for (size_t length = 0; length <= query.size(); ++length) {
            auto found = keys.find(query.substr(0, length));
            if (found == keys.end()) continue;
            lines += query + "\t" + found->first + "\t" + std::to_string(found->second) + "\n";
            any = true;
        }
        if (!any) lines += query + "\tnot found\n";
    }
    return lines;
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The value of "NAME: VALUE" in trieq --check's report.
std::string report_field(const std::string& report, const std::string& name) {
    // Takes the first match. "cells: " also occurs inside "free cells: ", and the right one is
    // found because the report prints the line for cells earlier.
    size_t at = report.find(name + ": ");
    if (at == std::string::npos) return "(missing)";
    size_t start = at + name.size() + 2;
    // If the line has no line feed, the length computed from npos is still large enough to reach
    // the end of the report.
    return report.substr(start, report.find('\n', start) - start);
}

// Compares the report with facts known from outside trieq: the caller's key count, and the file
// size, where a cell takes 8 bytes.
void expect_sound(const std::string& image, uint64_t keys) {
    ProcessResult checked = trieq({"--check", image});
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(checked.err, "");
    EXPECT_EQ(report_field(checked.out, "sound"), "yes");
    EXPECT_EQ(report_field(checked.out, "keys"), std::to_string(keys));
    struct stat info;
    ASSERT_EQ(stat(image.c_str(), &info), 0);
    EXPECT_EQ(report_field(checked.out, "cells"), std::to_string(info.st_size / 8));
}

// Goes round the full circle for four sets of 40 to 160 keys: build, look up, list prefixes, dump,
// build again from the dump and compare the two images byte by byte.
TEST(TrieqProcess, TextImagesAnswerDumpAndRebuildIdentically) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const TextKeys keys = random_text_keys(rng, 40 * seed);
        TempDir dir;
        const std::string image = build_image(kStrtrie, dir, "keys", text_entry_lines(keys));

        std::vector<std::string> present;
        std::vector<std::string> mixed;
        for (const auto& entry : keys) {
            present.push_back(entry.first);
            // The added endings make mostly absent keys that still have a stored key as prefix.
            // Neither ends in a carriage return, which would be lost with the line end.
            mixed.push_back(entry.first + "b");
            mixed.push_back(entry.first + " \xff");
        }
        ProcessResult found = trieq({image}, joined_lines(present));
        EXPECT_EQ(found.exit_code, 0) << found.err;
        EXPECT_EQ(found.out, lookup_lines(keys, present));
        ProcessResult some = trieq({image}, joined_lines(mixed));
        EXPECT_EQ(some.out, lookup_lines(keys, mixed));
        // A lengthened key may happen to be a key itself, so the expected status is worked out
        // from the map and not assumed to be 1.
        EXPECT_EQ(some.exit_code, std::all_of(mixed.begin(), mixed.end(), [&](const std::string& q) {
                      return keys.count(q) == 1;
                  }) ? 0 : 1);

        ProcessResult prefixes = trieq({"--prefix", image}, joined_lines(mixed));
        EXPECT_EQ(prefixes.out, prefix_lines(keys, mixed));

        ProcessResult dumped = trieq({"--dump", image});
        EXPECT_EQ(dumped.exit_code, 0) << dumped.err;
        EXPECT_EQ(dumped.out, text_entry_lines(keys));
        const std::string rebuilt = build_image(kStrtrie, dir, "again", dumped.out);
        EXPECT_EQ(read_file(rebuilt), read_file(image));

        expect_sound(image, keys.size());
    }
}

// The lines of --complete for `queries`: the keys from each query's lower
// bound on that begin with it, the first `limit` (0: all).
template <typename Keys, typename Shown, typename Begins>
std::string completion_lines(const Keys& keys, const std::vector<typename Keys::key_type>& queries, size_t limit,
                             Shown shown, Begins begins) {
    std::string lines;
    for (const auto& query : queries) {
        size_t found = 0;
        // In byte order the keys that begin with the query stand together from its lower bound on,
        // so the first one that does not begin with it ends the search.
        for (auto at = keys.lower_bound(query); at != keys.end() && begins(at->first, query); ++at) {
            if (limit != 0 && found == limit) break;
            lines += shown(query) + "\t" + shown(at->first) + "\t" + std::to_string(at->second) + "\n";
            ++found;
        }
        // Tells a query without completions from one that was cut off by the limit, as the limit
        // of 0 is never a limit of no keys.
        if (found == 0) lines += shown(query) + "\tnot found\n";
    }
    return lines;
}

TEST(TrieqProcess, CompletionOnBothForms) {
    std::mt19937 rng(29);
    TextKeys keys = random_text_keys(rng, 400);
    // Makes sure that the empty key is there; if it was drawn already, its random value stays.
    keys.emplace("", 5);
    TempDir dir;
    const std::string image = build_image(kStrtrie, dir, "text", text_entry_lines(keys));
    const std::string packed = dir.file("text.tp");
    ProcessResult packing = run_process({kTriepack, image, packed});
    ASSERT_EQ(packing.exit_code, 0) << packing.err;
    // The empty query completes to all keys. The last literal is split in two because a "b" right
    // after \x80 would be read as another hexadecimal digit.
    std::vector<std::string> queries = {"", "a", "ab", "\xff\xff\xff\xff", "a\x80" "b\x7f"};
    for (const auto& entry : keys) {
        if (rng() % 8 == 0) queries.push_back(entry.first);
        std::string half = entry.first.substr(0, entry.first.size() / 2);
        if (rng() % 8 == 0 && !half.ends_with('\r')) queries.push_back(half);  // a CR last ends the line
    }
    auto shown = [](const std::string& key) { return key; };
    auto begins = [](const std::string& key, const std::string& prefix) { return key.starts_with(prefix); };
    for (size_t limit : {size_t{0}, size_t{1}, size_t{3}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        const std::string expected = completion_lines(keys, queries, limit, shown, begins);
        // One expected text for both files, so the packed form has to agree with the image as well
        // as with the map.
        for (const std::string& file : {image, packed}) {
            std::vector<std::string> arguments{"--complete", file};
            // Limit 0 is tested by leaving the option out.
            if (limit != 0) arguments.insert(arguments.end(), {"--limit", std::to_string(limit)});
            ProcessResult completed = trieq(arguments, joined_lines(queries));
            EXPECT_EQ(completed.out, expected) << file;
            EXPECT_EQ(completed.exit_code, 1) << completed.err;  // the lines past every key
            EXPECT_EQ(completed.err, "");
        }
    }
    // Every line answered: status 0.
    ProcessResult all = trieq({"--complete", "--limit=2", packed}, "\na\n");
    // The empty line and "a" both have completions here, so nothing is reported as not found.
    EXPECT_EQ(all.exit_code, 0) << all.err;
}

// Sequences complete in the order of their bytes, shown as integers.
TEST(TrieqProcess, SequenceCompletion) {
    std::mt19937 rng(31);
    const std::vector<int32_t> numbers = {0, 1, -1, 255, 256, 65536, 7};
    std::map<std::string, int32_t> by_bytes;  // sequence bytes: value
    std::string input;
    for (int line = 0; line < 300; ++line) {
        Sequence key(rng() % 4);
        for (int32_t& n : key) n = numbers[rng() % numbers.size()];
        int32_t value = static_cast<int32_t>(rng() % 1000);
        // A line is written just for a sequence not seen yet, so the input has no repeats and the
        // map holds the value that the image gets.
        if (by_bytes.emplace(sequence_bytes(key), value).second) {
            input += std::to_string(value) + (key.empty() ? "" : " ") + sequence_text(key) + "\n";
        }
    }
    TempDir dir;
    const std::string image = build_image(kSeqtrie, dir, "sequences", input);
    const std::string packed = dir.file("sequences.tp");
    ASSERT_EQ(run_process({kTriepack, image, packed}).exit_code, 0);
    // Five integers are more than the longest key has, which is three, so this query finds nothing
    // and fixes the expected status at 1.
    std::vector<std::string> queries = {"", sequence_bytes({0}), sequence_bytes({-1, -1, -1, -1, -1})};
    for (int round = 0; round < 40; ++round) {
        Sequence query(rng() % 3);
        for (int32_t& n : query) n = numbers[rng() % numbers.size()];
        queries.push_back(sequence_bytes(query));
    }
    // The reverse of sequence_bytes: four bytes at a time, lowest first. The length must be a
    // multiple of 4, which holds for the keys and queries here, as sequence_bytes made them.
    auto shown = [](const std::string& bytes) {
        std::string text;
        for (size_t at = 0; at < bytes.size(); at += 4) {
            uint32_t u = 0;
            // Going through unsigned char keeps a byte such as 0xFF from being widened to a
            // negative number and setting the higher bits.
            for (int b = 0; b < 4; ++b) u |= uint32_t{static_cast<unsigned char>(bytes[at + static_cast<size_t>(b)])} << (8 * b);
            if (at > 0) text += ' ';
            text += std::to_string(static_cast<int32_t>(u));
        }
        return text;
    };
    // Comparing bytes is enough: both strings are whole numbers of four bytes, so a match ends
    // between two integers.
    auto begins = [](const std::string& key, const std::string& prefix) { return key.starts_with(prefix); };
    std::string lines;
    for (const std::string& query : queries) lines += shown(query) + "\n";
    const std::string expected = completion_lines(by_bytes, queries, 2, shown, begins);
    for (const std::string& file : {image, packed}) {
        ProcessResult completed = trieq({"--seq", "--complete", "--limit", "2", file}, lines);
        EXPECT_EQ(completed.out, expected) << file;
        EXPECT_EQ(completed.exit_code, 1) << completed.err;
    }
}

TEST(TrieqProcess, SequenceImagesAnswerDumpAndRebuildIdentically) {
    // The smallest value is written as a subtraction because 2147483648 does not fit an int and
    // the minus sign would apply to it afterwards.
    const std::vector<int32_t> numbers = {0, 1, 2, -1, 255, 256, 65536, -256, 2147483647, -2147483647 - 1};
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // Input in drawn order, a key repeated now and then: the first line's value counts.
        std::map<Sequence, int32_t> first_values;
        std::string input;
        for (int line = 0; line < 60 * static_cast<int>(seed); ++line) {
            Sequence key(rng() % 4);
            for (int32_t& n : key) n = numbers[rng() % numbers.size()];
            int32_t value = static_cast<int32_t>(rng() % 100000);
            // emplace keeps the value already stored for a repeated key, while the line is still
            // added to the input below. This is how the map follows the rule that the first value
            // counts.
            first_values.emplace(key, value);
            input += std::to_string(value) + (key.empty() ? "" : " ") + sequence_text(key) + "\n";
        }
        TempDir dir;
        const std::string image = build_image(kSeqtrie, dir, "sequences", input);

        // The dump lists the keys in the order of their bytes.
        std::map<std::string, std::string> by_bytes;
        // The map of sequences orders by number, with -1 before 0. As bytes 0 is 00 00 00 00 and
        // -1 is FF FF FF FF, so the order has to be made anew from the bytes.
        for (const auto& [key, value] : first_values) {
            by_bytes[sequence_bytes(key)] = std::to_string(value) + (key.empty() ? "" : " ") + sequence_text(key);
        }
        std::string expected_dump;
        for (const auto& entry : by_bytes) expected_dump += entry.second + "\n";
        ProcessResult dumped = trieq({"--seq", "--dump", image});
        EXPECT_EQ(dumped.exit_code, 0) << dumped.err;
        EXPECT_EQ(dumped.out, expected_dump);
        const std::string rebuilt = build_image(kSeqtrie, dir, "again", dumped.out);
        // The first input was unsorted and had repeats, the dump is sorted and has none; both must
        // lead to the same image.
        EXPECT_EQ(read_file(rebuilt), read_file(image));

        // Queries spelt loosely; the answers show the integers as looked up.
        std::string queries;
        std::string expected_lookup;
        std::string expected_prefixes;
        int missing = 0;
        for (int round = 0; round < 50; ++round) {
            // Up to four integers, one more than the longest key, so some queries go past the end
            // of any key.
            Sequence query(rng() % 5);
            for (int32_t& n : query) n = numbers[rng() % numbers.size()];
            // A leading tab, double blanks, a blank at the end and CR LF must all be passed over;
            // the answer shows the numbers with single blanks.
            queries += "\t";
            for (int32_t n : query) queries.append(" ").append(std::to_string(n)).append("  ");
            queries += "\r\n";
            const std::string shown = sequence_text(query);
            auto hit = first_values.find(query);
            missing += hit == first_values.end() ? 1 : 0;
            expected_lookup += shown + "\t" + (hit == first_values.end() ? "not found" : std::to_string(hit->second)) + "\n";
            bool any = false;
            for (size_t length = 0; length <= query.size(); ++length) {
                // Prefixes are taken by whole integers, from the empty sequence up to the full
                // query.
                auto match = first_values.find(Sequence(query.begin(), query.begin() + static_cast<ptrdiff_t>(length)));
                if (match == first_values.end()) continue;
                expected_prefixes += shown + "\t" + sequence_text(match->first) + "\t" + std::to_string(match->second) + "\n";
                any = true;
            }
            if (!any) expected_prefixes += shown + "\tnot found\n";
        }
        ProcessResult looked_up = trieq({image, "--seq"}, queries);
        EXPECT_EQ(looked_up.out, expected_lookup);
        EXPECT_EQ(looked_up.exit_code, missing == 0 ? 0 : 1);
        EXPECT_EQ(trieq({"--seq", "--prefix", image}, queries).out, expected_prefixes);

        // The count is that of the distinct keys, not of the input lines.
        expect_sound(image, first_values.size());
    }
}

TEST(TrieqProcess, SamplesRoundTrip) {
    TempDir dir;
    struct Sample {
        std::string tool;
        std::string file;
        // The arguments of the dump differ by builder: integer sequences have to be read with
        // --seq.
        std::vector<std::string> dump;
    };
    const std::vector<Sample> samples = {
        {kStrtrie, "words.txt", {"--dump"}}, {kSeqtrie, "ngrams.txt", {"--seq", "--dump"}}};
    for (const Sample& sample : samples) {
        SCOPED_TRACE(sample.file);
        const std::string image = build_image(sample.tool, dir, "sample", read_file(EXAMPLES_DIR "/" + sample.file));
        std::vector<std::string> arguments = sample.dump;
        arguments.push_back(image);
        ProcessResult dumped = trieq(arguments);
        ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
        // The rebuilt image goes to another name, so the one it is compared with still exists.
        EXPECT_EQ(read_file(build_image(sample.tool, dir, "again", dumped.out)), read_file(image));
        EXPECT_EQ(trieq({"--check", image}).exit_code, 0);
    }
}

// Writes base and then check, four bytes each with the lowest first, at offset 8 * cell of a copy.
// The cell has to lie within the image.
std::string with_cell(std::string image, size_t cell, int32_t base, int32_t check) {
    for (int i = 0; i < 4; ++i) {
        image[8 * cell + i] = static_cast<char>((static_cast<uint32_t>(base) >> (8 * i)) & 0xFF);
        image[8 * cell + 4 + i] = static_cast<char>((static_cast<uint32_t>(check) >> (8 * i)) & 0xFF);
    }
    return image;
}

TEST(TrieqProcess, CheckFindsDamage) {
    TempDir dir;
    // The key "a" with value 7: root {1, 0}, node 99 {100, 1}, end 100 {-8, 100}, 105 cells.
    const std::string image = read_file(build_image(kStrtrie, dir, "one", "7 a\n"));
    // The table below names cells by number, which holds just for this layout; any other size ends
    // the test here.
    ASSERT_EQ(image.size(), 840u);
    struct Damage {
        std::string name;
        std::string bytes;
        std::string message;  // part of the message on standard error
    };
    std::string flipped_byte = image;
    flipped_byte[8 * 99 + 1] ^= 0x10;  // the node's base 100 becomes 4196
    // The image ends with the free cells 101 to 104. Using cell 104 leaves none at the end,
    // cutting it off leaves three, and eight more zero bytes make five. "apple 10" with its line
    // feed is 9 bytes, no multiple of 8, yet the message is about the root, so that is judged
    // before the length.
    const std::vector<Damage> damages = {
        {"flipped root", with_cell(image, 0, 3, 0), "cell 0 (base 3, check 0): not the root"},
        {"flipped node base", flipped_byte, "cell 99 (base 4196, check 1): a node without children"},
        {"flipped value sign", with_cell(image, 100, 7, 100), "cell 100 (base 7, check 100): an end-of-key cell"},
        {"flipped free cell", with_cell(image, 40, 0, 1 << 20), "cell 40 (base 0, check 1048576): not free"},
        {"last cell used", with_cell(image, 104, 9, 0), "ends with 0 free cells, not 4"},
        {"cut by one cell", image.substr(0, 832), "ends with 3 free cells, not 4"},
        {"one cell more", image + std::string(8, '\0'), "ends with 5 free cells, not 4"},
        {"cut by three bytes", image.substr(0, 837), "837 bytes is not a multiple of 8"},
        {"one byte more", image + "x", "841 bytes is not a multiple of 8"},
        {"text", "apple 10\n", "not an image: it does not begin with the root cell"},
        {"empty", "", "the file is empty"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        write_file(dir.file("damaged.da"), damage.bytes);
        ProcessResult checked = trieq({"--check", dir.file("damaged.da")});
        // An empty file or plain text is also a verdict of --check, with status 1 and a report.
        EXPECT_EQ(checked.exit_code, 1);
        EXPECT_EQ(report_field(checked.out, "sound"), "no");
        EXPECT_NE(checked.err.find(damage.message), std::string::npos) << checked.err;
        EXPECT_EQ(checked.err.rfind("trieq: " + dir.file("damaged.da") + ": ", 0), 0u) << checked.err;
    }
    write_file(dir.file("sound.da"), image);
    ProcessResult sound = trieq({"--check", dir.file("sound.da")});
    EXPECT_EQ(sound.exit_code, 0);
    // Three cells are in use, the root, node 99 and end 100, so 105 - 3 = 102 are free and the
    // ratio is 3 / 105 = 0.0286.
    EXPECT_EQ(sound.out, "sound: yes\nkeys: 1\ncells: 105\nfree cells: 102\nfill ratio: 0.0286\n");
}

// Requests that trieq cannot carry out: status 2, nothing on standard output and one line on
// standard error, whatever the mode.
TEST(TrieqProcess, UnusableImagesAndBadArguments) {
    TempDir dir;
    const std::string image = build_image(kStrtrie, dir, "one", "7 a\n");
    write_file(dir.file("empty.da"), "");
    write_file(dir.file("cut.da"), read_file(image).substr(0, 837));
    write_file(dir.file("text.da"), "not an image, 32 bytes of text.\n");
    write_file(dir.file("text.txt"), "10 apple\n20 apple pie\n");
    // Eight bytes are the root cell alone: the length and the root are right, but there is no room
    // for the four free cells at the end.
    write_file(dir.file("root-only.da"), read_file(image).substr(0, 8));
    write_file(dir.file("cut-root.da"), read_file(image).substr(0, 3));
    write_file(dir.file("no-root.da"), with_cell(read_file(image), 0, 0, 0));
    write_file(dir.file("short.da"), read_file(image).substr(0, 832));
    ::mkdir(dir.file("directory.da").c_str(), 0755);
    struct Case {
        std::vector<std::string> arguments;
        std::string message;  // part of standard error
    };
    // With --check a file that cannot be opened or read gives status 2, unlike a readable file
    // that is found damaged. Wrong arguments are tested with a good image, so that the message can
    // come from the arguments alone.
    const std::vector<Case> cases = {
        {{dir.file("missing.da")}, "trieq: cannot open " + dir.file("missing.da") + ": No such file or directory"},
        {{"--check", dir.file("missing.da")}, "cannot open " + dir.file("missing.da")},
        {{"--dump", dir.file("directory.da")}, "cannot read " + dir.file("directory.da")},
        {{"--check", dir.file("directory.da")}, "cannot read " + dir.file("directory.da")},
        {{dir.file("empty.da")}, dir.file("empty.da") + ": not a complete image: the file is empty"},
        {{"--prefix", dir.file("cut.da")}, "cut.da: not a complete image: 837 bytes is not a multiple of 8"},
        {{"--dump", dir.file("text.da")}, "text.da: not an image: it does not begin with the root cell (base 1, "},
        {{dir.file("text.txt")}, "text.txt: not an image: it does not begin with the root cell (base 1, check 0)"},
        {{dir.file("no-root.da")}, "no-root.da: not an image: it does not begin with the root cell"},
        {{dir.file("root-only.da")}, "root-only.da: not a complete image: 1 cell, fewer than the root and the four"},
        {{dir.file("cut-root.da")}, "cut-root.da: not a complete image: 3 bytes is not a multiple of 8"},
        {{"--dump", dir.file("short.da")}, "short.da: not a complete image: it does not end with exactly four free"},
        {{}, "Usage: trieq [--seq] [--prefix | --complete [--limit N] | --dump | --check | --id | --key] IMAGE"},
        {{"--seq"}, "Usage: trieq"},
        {{"--fast", image}, "unknown option --fast"},
        {{"--dump", "--check", image}, "only one of --prefix, --complete, --dump, --check, --id and --key"},
        {{"--complete", "--limit", "ten", image}, "--limit takes a decimal number of keys (0 for all), not \"ten\""},
        {{"--limit", "10", image}, "--limit goes with --complete"},
        {{image, image}, "only one image can be given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ProcessResult result = trieq(c.arguments, "a\n");
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // Counting line feeds shows that a usage error prints its one line and not the whole help.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

TEST(TrieqProcess, HelpAndVersion) {
    ProcessResult help = trieq({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // The line printed on a missing image is also the first line of the help.
    EXPECT_EQ(help.out.rfind("Usage: trieq [--seq] [--prefix | --complete [--limit N] | --dump | --check | --id | --key] IMAGE\n", 0), 0u);
    for (const char* option : {"--seq", "--prefix", "--complete", "--limit", "--dump", "--check", "--id", "--key", "--version"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(help.err, "");
    ProcessResult version = trieq({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "trieq (combtrie) " TRIEQ_VERSION "\n");
}

// Images of keys that no entry line can hold, written by the library itself.
std::string save_image(const TempDir& dir, const std::vector<std::string>& keys) {
    // No values are passed to build, and the tests below count on a key's value being its index.
    // The file name is fixed, so a new image replaces the last.
    BuildInput input(keys);
    combtrie::DoubleArray trie;
    EXPECT_EQ(trie.build(static_cast<uint32_t>(keys.size()), input.pointers.data(), input.lengths.data(), nullptr,
                         nullptr),
              combtrie::kBuildOk);
    const std::string path = dir.file("library.da");
    EXPECT_EQ(trie.save(path.c_str(), "wb"), 0);
    return path;
}

TEST(TrieqProcess, DumpRefusesKeysNoEntryLineHolds) {
    TempDir dir;
    struct Case {
        std::vector<std::string> keys;  // values are the keys' indexes
        bool sequence_keys;
        std::string message;
    };
    // The message numbers keys from 1 while the values count from 0, so the second key is "key 2"
    // with value 1. In three rows a good key stands before the bad one.
    const std::vector<Case> cases = {
        {{"a", "b\nc"}, false, "key 2 \"b\\x0Ac\" (value 1) cannot be dumped: it holds a line feed"},
        {{std::string("a\0", 2)}, false, "key 1 \"a\\x00\" (value 0) cannot be dumped: it holds a NUL byte"},
        {{" lead"}, false, "key 1 \" lead\" (value 0) cannot be dumped: it starts with white space"},
        {{"a", "b\r"}, false, "key 2 \"b\\x0D\" (value 1) cannot be dumped: it ends with a carriage return"},
        {{"abcd", "abcdef"}, true, "key 2 \"abcdef\" (value 1) cannot be dumped: its 6 bytes are not a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string image = save_image(dir, c.keys);
        ProcessResult dumped = c.sequence_keys ? trieq({"--seq", "--dump", image}) : trieq({"--dump", image});
        EXPECT_EQ(dumped.exit_code, 1);
        // Even the good keys before the bad one are not written, so a dump is not left half done.
        EXPECT_EQ(dumped.out, "");
        EXPECT_NE(dumped.err.find(c.message), std::string::npos) << dumped.err;
        EXPECT_NE(dumped.err.find("nothing written"), std::string::npos) << dumped.err;
        // The key can still be looked up when a line can spell it.
        const std::string& key = c.keys.back();
        // A line feed would split the query and a carriage return at its end would be dropped with
        // the line end, so such keys are left out.
        if (!c.sequence_keys && key.find('\n') == std::string::npos && key.back() != '\r') {
            std::string expected = key;
            expected.append("\t").append(std::to_string(c.keys.size() - 1)).append("\n");
            // The last key's value is its index, size() - 1.
            EXPECT_EQ(trieq({image}, key + "\n").out, expected);
        }
    }
}

TEST(TrieqProcess, OutputThatCannotBeWritten) {
    TempDir dir;
    const std::string image = build_image(kStrtrie, dir, "one", "7 a\n");
    for (const std::string& mode : {std::string("--dump"), std::string("--check"), std::string("")}) {
        SCOPED_TRACE(mode);
        // The shell gets trieq's path as $0, the mode as $1 and the image as $2. $1 is left
        // without quotes so that an empty mode disappears and gives plain lookup; quoted, it would
        // be an empty argument. The echo supplies a query.
        ProcessResult result = run_process({"/bin/sh", "-c", "echo a | \"$0\" $1 \"$2\" > /dev/full", kTrieq, mode, image});
        // The work itself succeeds in all three modes, so the status comes from the failed write.
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_NE(result.err.find("trieq: cannot write standard output"), std::string::npos) << result.err;
    }
}

TEST(TrieqProcess, AnyFileIsReadOnlyWithinItsCells) {
    std::mt19937 rng(17);
    TempDir dir;
    for (int file = 0; file < 24; ++file) {
        SCOPED_TRACE("file " + std::to_string(file));
        // At least 6 cells, so that the root, one other cell and the four free ones at the end
        // fit.
        const int32_t size = 6 + static_cast<int32_t>(rng() % 400);
        std::vector<combtrie::Unit> cells(static_cast<size_t>(size));
        for (combtrie::Unit& cell : cells) {
            // Bases and checks around the image's edges, where a reader that
            // trusted them would step outside.
            cell.base = static_cast<int32_t>(rng() % (size + 600)) - 300;
            cell.check = rng() % 3 == 0 ? 0 : static_cast<int32_t>(rng() % (size + 20)) - 10;
        }
        // With a proper root the file gets past the first test, and the random cells behind it are
        // looked at.
        cells[0] = combtrie::Unit{1, 0};
        if (file % 3 != 0) {  // most files pass as whole images, so that they are queried
            for (int32_t i = size - 4; i < size; ++i) cells[static_cast<size_t>(i)] = combtrie::Unit{0, 0};
            // A base with its lowest bit set is not 0, so this cell is in use and the free cells
            // at the end are exactly four.
            if (size > 5) cells[static_cast<size_t>(size - 5)].base |= 1;
        }
        std::string bytes;
        for (const combtrie::Unit& cell : cells) {
            // Adds an empty cell and then fills it, as with_cell can write only inside the string.
            bytes += std::string(8, '\0');
            bytes = with_cell(bytes, bytes.size() / 8 - 1, cell.base, cell.check);
        }
        write_file(dir.file("noise.da"), bytes);
        std::string queries;
        for (int q = 0; q < 30; ++q) {
            std::string query(rng() % 6, 'a');
            for (char& c : query) c = static_cast<char>(rng() % 256 == 10 ? 'x' : rng() % 256);
            // The draw above can still give a line feed in its second part, and that would split
            // the query into two lines.
            std::replace(query.begin(), query.end(), '\n', 'x');
            queries += query + "\n";
        }
        for (const std::vector<std::string>& arguments :
             std::vector<std::vector<std::string>>{{}, {"--prefix"}, {"--dump"}, {"--seq", "--dump"}, {"--check"},
                                                   {"--seq", "--prefix"}, {"--complete"}, {"--seq", "--complete"}}) {
            std::vector<std::string> argv = arguments;
            argv.push_back(dir.file("noise.da"));
            ProcessResult result = trieq(argv, queries);
            // The answers to random cells are not predicted. What counts is that trieq ends by
            // itself with one of its statuses.
            EXPECT_EQ(result.signal, 0);
            EXPECT_GE(result.exit_code, 0);
            EXPECT_LE(result.exit_code, 2);
            // A read just outside the cells need not crash. When trieq is built with a sanitizer,
            // its report on standard error gives such a read away.
            EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
            EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
        }
    }
}

// A file cut short: refused when it cannot be a whole image; a dump of one
// that passes for whole but is not sound fails instead of writing part of
// the keys, whether its listing would stop at a node whose cells are gone or
// end quietly with keys missing.
TEST(TrieqProcess, TruncatedImagesAreNotTakenForWholeOnes) {
    std::mt19937 rng(3);
    TextKeys keys;
    for (int k = 0; k < 400; ++k) {
        // Siblings far apart leave runs of free cells where a cut can end.
        std::string key(1 + rng() % 6, 'a');
        for (char& c : key) c = "amz\xf0"[rng() % 4];
        // A repeated key keeps its first value, so there may be fewer than 400 keys; keys.size()
        // is used below for that reason.
        keys.emplace(key, k);
    }
    TempDir dir;
    const std::string image = read_file(build_image(kStrtrie, dir, "keys", text_entry_lines(keys)));
    std::string refused_cut;
    std::string listed_cut;
    std::string quiet_cut;
    // Tries the cuts at whole cells, from 5 cells, the root and the four free ones, to one cell
    // less than the full image. The first fitting cut of each kind is kept.
    for (size_t cells = 5; cells < image.size() / 8; ++cells) {
        combtrie::ImageReader reader;
        if (reader.load_bytes(image.data(), 8 * cells) != combtrie::kImageOk) {
            // size() / 16 is half the number of cells, so the cut kept here has at least half of
            // the image.
            if (refused_cut.empty() && cells > image.size() / 16) refused_cut = image.substr(0, 8 * cells);
            continue;
        }
        std::vector<combtrie::ImageEntry> entries;
        // The reader sorts the cuts that load into two kinds: a listing that stops at missing
        // cells, and one that ends without an error but has fewer keys than were built.
        int listed = reader.list_keys(entries);
        if (listed_cut.empty() && listed == combtrie::kImageCellsMissing) listed_cut = image.substr(0, 8 * cells);
        if (quiet_cut.empty() && listed == combtrie::kImageOk && entries.size() < keys.size())
            quiet_cut = image.substr(0, 8 * cells);
    }
    // If the keys above are changed and one kind of cut no longer occurs, the test fails here and
    // does not pass on an empty string.
    ASSERT_FALSE(refused_cut.empty());
    ASSERT_FALSE(listed_cut.empty());
    ASSERT_FALSE(quiet_cut.empty());
    const std::string first_key = keys.begin()->first + "\n";

    write_file(dir.file("refused.da"), refused_cut);
    for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{{}, {"--prefix"}, {"--dump"}}) {
        std::vector<std::string> arguments = mode;
        arguments.push_back(dir.file("refused.da"));
        ProcessResult result = trieq(arguments, first_key);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("refused.da: not a complete image: it does not end with exactly four free cells"),
                  std::string::npos)
            << result.err;
    }
    // The same file gives status 2 in the modes that need a usable image and 1 here, where being
    // unsound is the answer.
    EXPECT_EQ(trieq({"--check", dir.file("refused.da")}).exit_code, 1);

    for (const std::string& cut : {listed_cut, quiet_cut}) {
        write_file(dir.file("cut.da"), cut);
        ProcessResult dumped = trieq({"--dump", dir.file("cut.da")});
        EXPECT_EQ(dumped.exit_code, 1);
        // The quiet cut is the hard one: its listing reports no error, so an empty output shows
        // that the dump judges the image before it writes.
        EXPECT_EQ(dumped.out, "");
        EXPECT_NE(dumped.err.find("cut.da: not a sound image: "), std::string::npos) << dumped.err;
        EXPECT_NE(dumped.err.find("(see trieq --check); nothing written"), std::string::npos) << dumped.err;
        EXPECT_EQ(trieq({"--check", dir.file("cut.da")}).exit_code, 1);
    }
}

// The mistakes of --seq: a query that is not integers, and a dump of
// integer sequences without --seq.
TEST(TrieqProcess, SequenceMistakesAreNamed) {
    TempDir dir;
    // Two entries: the sequence 17 with value 120, and the sequence 17 4 with value 88.
    const std::string image = build_image(kSeqtrie, dir, "ngrams", "120 17\n88 17 4\n");
    ProcessResult word = trieq({"--seq", image}, "apple\n");
    EXPECT_EQ(word.exit_code, 2);
    EXPECT_EQ(word.out, "");
    EXPECT_EQ(word.err, "trieq: standard input, line 1: \"apple\" is not an integer (with --seq a query is integers "
                        "separated by blanks)\n");
    ProcessResult later = trieq({"--seq", "--prefix", image}, "17 4\n\n17 4x\n17\n");
    EXPECT_EQ(later.exit_code, 2);
    EXPECT_EQ(later.out, "17 4\t17\t120\n17 4\t17 4\t88\n\tnot found\n");
    EXPECT_NE(later.err.find("line 3: \"4x\" is not an integer"), std::string::npos) << later.err;

    ProcessResult dumped = trieq({"--dump", image});
    EXPECT_EQ(dumped.exit_code, 1);
    EXPECT_EQ(dumped.out, "");
    // The number 17 is stored as 11 00 00 00. Read as text its second byte is a NUL, which no
    // entry line can hold, and the message then points to --seq.
    EXPECT_NE(dumped.err.find("it holds a NUL byte"), std::string::npos) << dumped.err;
    EXPECT_NE(dumped.err.find("then use --seq"), std::string::npos) << dumped.err;
}

}  // namespace
