// Garbage in: binary files, NUL bytes, invalid UTF-8, lines of a megabyte,
// a million items on a line, ids at the top of the 32-bit range, negative
// and overflowing numbers. Each tool must end with the result its formats
// define for such input (computed here the slow way), without a crash or a
// sanitizer report, and a failing run must leave the earlier Index alone.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "checks.h"
#include "compiled_format.h"
#include "plain_split_model.h"
#include "reference_miner.h"
#include "tools.h"

namespace {

// A literal that holds NUL bytes, all of it.
template <size_t N>
std::string with_nuls(const char (&text)[N]) {
    return std::string(text, N - 1);
}

std::string random_bytes(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Mostly digits, blanks, signs and points, with some other bytes and line
// feeds: noise that reads as numbers more often than not.
std::string numeric_noise(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    const std::string common = "0123456789012345678901234567890123456789          --..\n";
    std::string noise(count, '\0');
    for (char& c : noise) {
        unsigned pick = random() % 64;
        c = pick < common.size() ? common[pick] : static_cast<char>(random() & 0xFF);
    }
    return noise;
}

// Random bytes, with line feeds often enough for many lines.
std::string random_lines(size_t count, unsigned seed) {
    std::string bytes = random_bytes(count, seed);
    for (size_t i = 0; i < bytes.size(); i += 1 + i % 97) bytes[i] = '\n';
    return bytes;
}

std::string repeated(const std::string& piece, size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Lines in the order of the keys that strtrie reads from them, so that the
// build accepts them whatever bytes they hold.
std::string in_key_order(const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, std::string>> keyed;
    for (const std::string& line : lines) {
        auto entries = strtrie_entries_slowly(line + "\n");
        keyed.emplace_back(entries.empty() ? "" : entries[0].second, line);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& entry : keyed) text += entry.second + "\n";
    return text;
}

// Numbered lines whose keys are random bytes (a NUL cuts a key short).
std::string random_keys(size_t count, size_t length, unsigned seed) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
        std::string key = random_bytes(length, seed + static_cast<unsigned>(i));
        std::replace(key.begin(), key.end(), '\n', ' ');
        lines.push_back(std::to_string(i) + ' ' + key);
    }
    return in_key_order(lines);
}

// Random bytes other than NUL and line feed, so all of them are key.
std::string key_of_a_megabyte() {
    std::string key = random_bytes(1 << 20, 6);
    for (char& c : key) {
        if (c == '\0' || c == '\n') c = 'x';
    }
    key[0] = 'b';
    return key;
}

struct CombmineCase {
    const char* name;
    std::string model;
    uint32_t minsup;
    uint32_t maxpat;
};

TEST(CombmineGarbage, EndsWithTheDefinedCombinations) {
    const size_t million = kUnderAddressSanitizer ? 100'000 : 1'000'000;
    std::string million_items = "0 0.5";
    for (size_t i = 0; i < million; ++i) {
        million_items += ' ';
        million_items += std::to_string(i % 100);
    }
    const std::vector<CombmineCase> cases = {
        {"binary bytes", random_bytes(1 << 16, 1), 1, 3},
        {"binary lines", random_lines(1 << 16, 2), 0, 3},
        {"numbers among binary bytes", numeric_noise(1 << 14, 9), 1, 2},
        {"NUL bytes", with_nuls("1 0.5 2\0 3 4\n\0\n2 1 \0 5\n0 1 1 2 3\n0\0 1 2\n7 1 2 3\0"), 0, 3},
        {"invalid UTF-8", "0 1 \xff\xfe 2\n\xc0\xaf 1 2\n1 0.5 3 \xed\xa0\x80 4\n1 0.5 3\xe2\x82 4\n\xf8\x88 5 6\n", 1, 2},
        {"lines of a megabyte",
         std::string("0 1 1 2\n1 0.5 3 ") + std::string(1 << 20, '9') + " 4\n2 -1 " + std::string(1 << 20, 'x') + "\n3 " +
             std::string(1 << 20, '1') + " 5\n0 1 1\n",
         0, 3},
        {"a million items on one line", million_items + "\n1 -1 5 7\n", 1, 1},
        {"class ids near 4294967295",
         "4294967295 1 1 2\n4294967294 -0.5 1 2\n-1 0.25 2 3\n-2 1 1\n4294967296 7 7\n0 1 1 2 3\n", 0, 3},
        {"negative and overflowing numbers",
         "-4294967295 -1e308 -1 -2 -3\n0 1e308 -1 -2\n0 1e308 -1 -2\n1 1e309 5\n2 -0 4294967295 -4294967295 "
         "4294967296 9\n3 -1e-400 1 2\n99999999999999999999 1 2\n0 -1e308 -1\n+0 -1e308 -1 8\n",
         1, 3},
    };
    for (const CombmineCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> expected = expand_slowly(c.model, c.minsup, c.maxpat, 50'000'000);
        ASSERT_TRUE(expected.has_value());
        Scene scene(c.model);
        ProcessResult result = run_process({combmine_tool().path, "0", std::to_string(c.minsup),
                                            std::to_string(c.maxpat), scene.file, scene.index});
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(read_file(scene.index) == *expected) << "the combinations differ from the slow expansion";
        EXPECT_EQ(list_directory(scene.out_dir), std::vector<std::string>{"index"});
    }
}

// Settings that are not plain numbers, against the literal reference miner
// (which converts them the same standard way).
TEST(CombmineGarbage, SettingsOutOfRange) {
    const std::string model = "0 1 1 2 3\n1 -0.5 2 3\n2 0.25 1 3\n1 1 3\n0 -1 2\n";
    struct Case {
        const char* sigma;
        const char* minsup;
        const char* maxpat;
    } cases[] = {
        {"1e999", "1", "3"}, {"-1e999", "0", "2"}, {"-0.5", "1", "3"}, {"1e-320", "0", "3"},
        {"0.5", "-5", "2"},  {"0.1", "+2", "+3"},  {"  \t0.25", "  1", " 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sigma) + " " + c.minsup + " " + c.maxpat);
        Scene scene(model);
        ProcessResult result = run_process({combmine_tool().path, c.sigma, c.minsup, c.maxpat, scene.file, scene.index});
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        uint32_t minsup = static_cast<uint32_t>(static_cast<int>(std::strtol(c.minsup, nullptr, 10)));
        uint32_t maxpat = static_cast<uint32_t>(std::strtol(c.maxpat, nullptr, 10));
        EXPECT_EQ(read_file(scene.index), reference_mine(std::strtod(c.sigma, nullptr), minsup, maxpat, model));
    }
}

struct TrieCase {
    const char* name;
    std::string input;
};

// Runs a trie tool on `input` and checks the result its format defines: the
// image of exactly the entries read, or the failure with the earlier Index
// kept.
void expect_defined_result(const Tool& tool, const TrieCase& c) {
    SCOPED_TRACE(c.name);
    Scene scene(c.input);
    ProcessResult result = run_process(tool.command(scene.file, scene.index));
    EXPECT_EQ(result.signal, 0);
    std::string failure;
    if (input_must_fail(tool, c.input, scene.index, failure)) {
        EXPECT_EQ(result.exit_code, 255);
        EXPECT_EQ(tool.without_bar(result.err), failure);
        EXPECT_TRUE(read_file(scene.index) == kEarlierIndex) << "the earlier Index changed";
    } else {
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(tool.without_bar(result.err), "");
        EXPECT_EQ(check_output(tool, c.input, scene.index), "");
    }
    EXPECT_EQ(tool.without_bar(result.out), "");
    EXPECT_EQ(list_directory(scene.out_dir), std::vector<std::string>{"index"});
}

TEST(StrtrieGarbage, EndsWithTheDefinedImageOrFailure) {
    const std::vector<TrieCase> cases = {
        {"binary bytes", random_bytes(1 << 16, 3)},
        {"binary lines", random_lines(1 << 16, 4)},
        {"binary keys in key order", random_keys(2000, 24, 5)},
        {"NUL bytes in key order", with_nuls("1 \0c\n2 a\0zzz\n3 b\0\n4 b\0x\n5 bc\n")},
        {"NUL bytes out of order", with_nuls("1 a\0zzz\n2 b\0\n3 \0c\n")},
        {"invalid UTF-8", "1 \x80\n2 \xc0\xaf\n3 \xc0\xaf\xc0\n4 \xed\xa0\x80\n5 \xf8\x88\x80\x80\x80\n6 \xfe\n7 \xff\xff\n"},
        {"a line of a megabyte, hidden after a NUL", with_nuls("1 a\n2 b\0") + key_of_a_megabyte() + "\n"},
        {"a key of a megabyte", std::string("1 a\n2 ") + key_of_a_megabyte() + "\n3 \xff\xff\xff\n"},
        {"values that wrap to non-negative",
         "-0 a\n2147483647 b\n4294967296 c\n-4294967295 d\n99999999999999999999 e\n+5 f\n8589934597x g\n"},
        {"a value that wraps to negative", "1 a\n2147483648 b\n3 c\n"},
        {"the value 4294967295", "4294967295 a\n"},
        {"values that are not numbers", "x a\n- b\n+-5 c\n\xff d\n0x10 e\n"},
    };
    for (const TrieCase& c : cases) expect_defined_result(strtrie_tool(), c);
}

TEST(SeqtrieGarbage, EndsWithTheDefinedImageOrFailure) {
    const size_t million = kUnderAddressSanitizer ? 100'000 : 1'000'000;
    const std::vector<TrieCase> cases = {
        {"binary bytes", random_bytes(1 << 16, 7)},
        {"binary lines", random_lines(1 << 16, 8)},
        {"NUL bytes", with_nuls("1 2 3\0 4\n\0 5\n6 \0 7\n8 9\0\n")},
        {"invalid UTF-8", "1 \xff\xfe 2\n2 3 \xc0\xaf\n\xe2\x82\xac 5\n4 \xed\xa0\x80 \xf8\n"},
        {"a line of a megabyte", std::string("1 ") + std::string(1 << 20, '9') + "\n2 " + std::string(1 << 20, 'z') + " 3\n"},
        {"a million items on one line", std::string("5") + repeated(" 7", million) + "\n6 7 7\n"},
        {"integers at the ends of the 32-bit range",
         "1 4294967295\n2 -1\n3 2147483647 -2147483648\n4 2147483648\n5 4294967296 4294967297\n6 -4294967295\n"},
        {"values that wrap to non-negative", "-0 1\n2147483647 2\n4294967296 3\n-4294967295 4\n99999999999999999999 5\n"},
        {"a value that wraps to negative on the first line of its key", "1 1\n2147483648 2\n3 2\n"},
        {"a negative value on a later line of a key", "1 1\n-5 1\n2 2\n"},
    };
    for (const TrieCase& c : cases) expect_defined_result(seqtrie_tool(), c);
}

}  // namespace

// combclass on garbage in each of its inputs: the LIBSVM model (of import
// and of both compiles), the combination file, the compiled models and the
// test set. Every run must end cleanly: either done, with the output its
// input defines where that can be told, or status 1 with one message naming
// the garbled file, the earlier output kept. Some lines of a combination file
// are a file of a larger sigma or minsup, so a cut one may compile (to a
// model that must still load); a changed expansion may go unnoticed, a
// changed split model never (its checksum).
enum class Done { as_defined, cleanly, never };

struct CombclassCase {
    std::string name;
    const Tool* tool;
    bool garbles_setting;  // the garbage replaces the fixed input after the command, not File
    std::string content;
    Done done;
    std::string message = {};  // when given, the failure's message must hold it
};

void expect_clean_end(const CombclassCase& c) {
    SCOPED_TRACE(c.name);
    const Tool& tool = *c.tool;
    Scene scene(c.garbles_setting ? tool.good_input : c.content);
    std::vector<std::string> argv = tool.command(scene.file, scene.index);
    std::string garbled = scene.file;
    if (c.garbles_setting) {
        garbled = scene.dir.file("garbled");
        write_file(garbled, c.content);
        argv[2] = garbled;
    }
    ProcessResult result = run_process(argv);
    EXPECT_EQ(result.signal, 0);
    if (result.exit_code == 0 && c.done != Done::never) {
        EXPECT_EQ(tool.without_bar(result.err), "");
        if (c.done == Done::as_defined) {
            EXPECT_EQ(check_output(tool, c.content, scene.index), "");
        } else if (&tool == &combclass_compile_tool() || &tool == &combclass_compile_split_tool()) {
            ProcessResult loaded = run_process(
                {tool.path, "predict", scene.index, combclass_test_set(), scene.dir.file("labels")});
            EXPECT_EQ(loaded.exit_code, 0) << "the compiled model does not load: " << loaded.err;
        }
    } else {
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("combclass: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(garbled), std::string::npos) << "the message names another file: " << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_TRUE(read_file(scene.index) == kEarlierIndex) << "the earlier output changed";
    }
    EXPECT_EQ(list_directory(scene.out_dir), std::vector<std::string>{"index"});
}

// The good text cut at a few places, inside lines and at their ends.
std::vector<std::pair<std::string, std::string>> truncations(const std::string& good) {
    std::vector<std::pair<std::string, std::string>> cut;
    for (size_t size : {size_t{0}, size_t{1}, size_t{9}, good.size() / 5, good.size() / 3, good.size() / 2,
                        good.size() - 2, good.size() - 1}) {
        cut.emplace_back("cut to " + std::to_string(size) + " bytes", good.substr(0, size));
        size_t line_end = good.rfind('\n', size);
        if (line_end != std::string::npos && line_end + 1 < good.size()) {
            cut.emplace_back("cut after the line ending before " + std::to_string(size), good.substr(0, line_end + 1));
        }
    }
    return cut;
}

// The noise of every kind above, for a text input.
std::vector<std::pair<std::string, std::string>> text_garbage(const std::string& good, unsigned seed) {
    std::vector<std::pair<std::string, std::string>> garbage = {
        {"binary bytes", random_bytes(1 << 14, seed)},
        {"binary lines", random_lines(1 << 14, seed + 1)},
        {"numbers among binary bytes", numeric_noise(1 << 14, seed + 2)},
        {"the good input with NUL bytes", good.substr(0, good.size() / 2) + with_nuls("\0 1\0:1\0") +
                                              good.substr(good.size() / 2)},
        {"the good input with invalid UTF-8", "\xff\xfe" + good.substr(0, good.size() / 3) + "\xc0\xaf " +
                                                  good.substr(good.size() / 3)},
        {"a line of a megabyte", good + std::string(1 << 20, '9') + "\n"},
    };
    for (auto& cut : truncations(good)) garbage.push_back(std::move(cut));
    return garbage;
}

// The compiled model with header fields out of their range, counts whose
// byte sizes wrap around 64 bits among them, and with bytes of its sections
// changed.
std::vector<std::pair<std::string, std::string>> compiled_garbage(const std::string& good) {
    std::vector<std::pair<std::string, std::string>> garbage;
    for (size_t at = 8; at < 40; at += 4) {
        for (uint32_t value : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
            std::string changed = good;
            std::memcpy(&changed[at], &value, 4);
            garbage.emplace_back("header word at " + std::to_string(at) + " set to " + std::to_string(value), changed);
        }
    }
    for (size_t at = 40; at < 64; at += 8) {
        for (uint64_t value : {uint64_t{0}, (uint64_t{1} << 61) + 1, (uint64_t{1} << 63) + 3, ~uint64_t{0}}) {
            std::string changed = good;
            std::memcpy(&changed[at], &value, 8);
            garbage.emplace_back("header count at " + std::to_string(at) + " set to " + std::to_string(value), changed);
        }
    }
    std::mt19937 random(12);
    for (int round = 0; round < 40; ++round) {
        std::string changed = good;
        for (int flip = 0; flip < 1 + round % 4; ++flip) {
            changed[64 + random() % (changed.size() - 64)] = static_cast<char>(random() & 0xFF);
        }
        garbage.emplace_back("bytes after the header changed, round " + std::to_string(round), changed);
    }
    return garbage;
}

struct SplitField {
    const char* name;
    size_t at;
    size_t width;  // 4 or 8 bytes
    std::vector<uint64_t> values;
};

// The split model with header fields set out of their range, each with its
// checksum made good again, so that the field itself is refused; and with
// one byte flipped here and there, which only the checksum tells.
std::vector<CombclassCase> split_garbage(const std::string& good) {
    CompiledHeader header;
    SplitHeader split;
    std::memcpy(&header, good.data(), sizeof header);
    std::memcpy(&split, good.data() + sizeof header, sizeof split);
    const uint64_t most = ~uint64_t{0}, wraps = (uint64_t{1} << 61) + 1;
    const std::vector<SplitField> fields = {
        {"version", 8, 4, {header.version - 1, header.version + 1}},
        {"byte order", 12, 4, {0x04030201}},
        {"class count", 16, 4, {0, 1, header.class_count + 1, 0xFFFFFFFF}},
        {"problem count", 20, 4, {0, header.problem_count + 1, 0xFFFFFFFF}},
        {"degree", 24, 4, {0, header.degree + 1, 4}},
        {"kernel", 28, 4, {2, 0xFFFFFFFF}},
        {"feature count", 32, 4, {0, header.feature_count - 1, header.feature_count + 1, 0xFFFFFFFF}},
        {"kind", 36, 4, {3, 0xFFFFFFFF}},
        {"key count", 40, 8, {1, most}},
        {"weight words", 48, 8, {1, most}},
        {"cell count", 56, 8, {1, most}},
        {"support vectors", 64, 8, {0, split.sv_count - 1, split.sv_count + 1, wraps, most}},
        {"frequent features", 72, 4, {0, split.frequent_count + 1, 0xFFFFFFFF}},
        {"frequent words", 76, 4, {0, split.frequent_words + 1, 0xFFFFFFFF}},
        {"table rows", 80, 8, {0, split.table_rows + 1, wraps, most}},
        {"powers", 88, 4, {0, split.power_count - 1, split.power_count + 1, 0xFFFFFFFF}},
        {"rare features", 92, 4, {0, split.rare_count + 1, 0xFFFFFFFF}},
        {"entries", 96, 8, {0, split.entry_count - 1, split.entry_count + 1, wraps, most}},
        {"annotation bytes", 104, 8, {split.annotation_bytes + 8, wraps, most}},
        {"reserved", 120, 8, {1, most}},
    };
    std::vector<CombclassCase> cases;
    for (const SplitField& field : fields) {
        for (uint64_t value : field.values) {
            std::string changed = good;
            std::memcpy(&changed[field.at], &value, field.width);
            changed = with_split_checksum(changed);
            if (changed == good) continue;
            cases.push_back({"predict, split model: " + std::string(field.name) + " set to " + std::to_string(value),
                             &combclass_predict_split_tool(), true, changed, Done::never,
                             field.at < 16 ? "a compiled model of another format version" : "corrupt compiled model"});
        }
    }
    for (size_t n = 0; n <= 48; ++n) {
        const size_t at = n < 48 ? 16 + n * (good.size() - 16) / 48 : good.size() - 1;
        std::string changed = good;
        changed[at] = static_cast<char>(changed[at] ^ (1 << (n % 8)));
        if (at >= 36 && at < 40) continue;  // the kind, read before the checksum
        cases.push_back({"predict, split model: byte " + std::to_string(at) + " flipped",
                         &combclass_predict_split_tool(), true, changed, Done::never,
                         "damaged compiled model (its checksum does not match its bytes)"});
    }
    for (size_t at = kSplitChecksumAt; at < kSplitChecksumAt + 8; at += 3) {
        std::string changed = good;
        changed[at] = static_cast<char>(~changed[at]);
        cases.push_back({"predict, split model: checksum byte " + std::to_string(at) + " changed",
                         &combclass_predict_split_tool(), true, changed, Done::never, "damaged compiled model"});
    }
    return cases;
}

TEST(CombclassGarbage, EndsCleanlyNamingTheFile) {
    const std::string svm = combclass_import_tool().good_input;
    std::vector<CombclassCase> cases;
    for (auto& [name, content] : text_garbage(svm, 21)) {
        cases.push_back({"import, model: " + name, &combclass_import_tool(), false, content, Done::as_defined});
        cases.push_back({"compile, model: " + name, &combclass_compile_tool(), true, content, Done::cleanly});
        cases.push_back({"split compile, model: " + name, &combclass_compile_split_tool(), false, content,
                         Done::cleanly});
    }
    for (auto& [name, content] : text_garbage(combclass_compile_tool().good_input, 31)) {
        cases.push_back({"compile, combinations: " + name, &combclass_compile_tool(), false, content, Done::cleanly});
    }
    for (auto& [name, content] : text_garbage(combclass_predict_tool().good_input, 41)) {
        cases.push_back({"predict, test set: " + name, &combclass_predict_tool(), false, content, Done::as_defined});
    }
    const std::string compiled = read_file(combclass_compiled_model());
    for (auto& [name, content] : truncations(compiled)) {
        cases.push_back({"predict, compiled model: " + name, &combclass_predict_tool(), true, content, Done::never});
    }
    for (auto& [name, content] : compiled_garbage(compiled)) {
        cases.push_back({"predict, compiled model: " + name, &combclass_predict_tool(), true, content, Done::cleanly});
    }
    const std::string split = read_file(combclass_split_model());
    for (auto& [name, content] : truncations(split)) {
        cases.push_back({"predict, split model: " + name, &combclass_predict_split_tool(), true, content, Done::never});
    }
    for (CombclassCase& c : split_garbage(split)) cases.push_back(std::move(c));
    for (const CombclassCase& c : cases) expect_clean_end(c);
}
