// The command line of trieq: modes, the image name, and the errors.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "arguments.h"

namespace {

// Feeds word lists to parse_arguments and compares the error, the word blamed for it and the
// fields of Arguments. The cases are rows of tables, and parse puts the program name in front of
// them as a real command line has it. Mode, key kind and image are compared for failed lines too,
// so the parser has to go on filling them after an error. Help and version are tested apart,
// because they cancel errors found elsewhere on the line.
struct ArgumentCase {
    std::vector<const char*> argv;  // without the program name
    ArgumentError error;
    // The word the error is about; empty without an error and also when the image is missing, as
    // there is no word to blame.
    std::string culprit;
    // With two different modes this is the first one, while the culprit is the second.
    QueryMode mode;
    bool sequence_keys;
    std::string image;
};

// The array has no null pointer at its end, as main's would have, so the count passed along is the
// one bound on reading it.
ArgumentResult parse(const std::vector<const char*>& words, Arguments& arguments) {
    std::vector<const char*> argv{"trieq"};
    argv.insert(argv.end(), words.begin(), words.end());
    return parse_arguments(static_cast<int>(argv.size()), argv.data(), arguments);
}

TEST(TrieqArguments, ModesImagesAndErrors) {
    const ArgumentError ok = ArgumentError::none;
    // The rows cover options on either side of the image, the same mode given twice, which is no
    // conflict, and "--", after which a word such as "--dump" is an image name. A second image is
    // an error and leaves the first in place.
    const std::vector<ArgumentCase> cases = {
        {{"a.da"}, ok, "", QueryMode::lookup, false, "a.da"},
        {{"--seq", "a.da"}, ok, "", QueryMode::lookup, true, "a.da"},
        {{"a.da", "--seq"}, ok, "", QueryMode::lookup, true, "a.da"},
        {{"--prefix", "a.da"}, ok, "", QueryMode::prefix, false, "a.da"},
        {{"--seq", "--dump", "a.da"}, ok, "", QueryMode::dump, true, "a.da"},
        {{"a.da", "--check"}, ok, "", QueryMode::check, false, "a.da"},
        {{"--dump", "--dump", "a.da"}, ok, "", QueryMode::dump, false, "a.da"},
        {{"--id", "a.pk"}, ok, "", QueryMode::id, false, "a.pk"},
        {{"a.pk", "--seq", "--key"}, ok, "", QueryMode::key, true, "a.pk"},
        {{"--id", "--key", "a.pk"}, ArgumentError::two_modes, "--key", QueryMode::id, false, "a.pk"},
        {{"--key", "--prefix", "a.pk"}, ArgumentError::two_modes, "--prefix", QueryMode::key, false, "a.pk"},
        {{"-"}, ok, "", QueryMode::lookup, false, "-"},
        {{"--", "--dump"}, ok, "", QueryMode::lookup, false, "--dump"},
        {{"--check", "--", "-x"}, ok, "", QueryMode::check, false, "-x"},
        {{}, ArgumentError::missing_image, "", QueryMode::lookup, false, ""},
        {{"--seq"}, ArgumentError::missing_image, "", QueryMode::lookup, true, ""},
        {{"--"}, ArgumentError::missing_image, "", QueryMode::lookup, false, ""},
        {{"--frobnicate", "a.da"}, ArgumentError::unknown_option, "--frobnicate", QueryMode::lookup, false, "a.da"},
        {{"-p", "a.da"}, ArgumentError::unknown_option, "-p", QueryMode::lookup, false, "a.da"},
        {{"--prefix", "--dump", "a.da"}, ArgumentError::two_modes, "--dump", QueryMode::prefix, false, "a.da"},
        {{"--check", "a.da", "--prefix"}, ArgumentError::two_modes, "--prefix", QueryMode::check, false, "a.da"},
        {{"--complete", "a.da"}, ok, "", QueryMode::complete, false, "a.da"},
        {{"--complete", "--prefix", "a.da"}, ArgumentError::two_modes, "--prefix", QueryMode::complete, false, "a.da"},
        {{"a.da", "b.da"}, ArgumentError::extra_argument, "b.da", QueryMode::lookup, false, "a.da"},
        // The first error is the one reported.
        {{"--x", "a.da", "b.da"}, ArgumentError::unknown_option, "--x", QueryMode::lookup, false, "a.da"},
    };
    for (const ArgumentCase& c : cases) {
        std::string words;
        for (const char* w : c.argv) words += std::string(" ") + w;
        SCOPED_TRACE("trieq" + words);
        // A fresh object for each row, so that no field carries over.
        Arguments arguments;
        ArgumentResult result = parse(c.argv, arguments);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.culprit, c.culprit);
        EXPECT_EQ(arguments.mode, c.mode);
        EXPECT_EQ(arguments.sequence_keys, c.sequence_keys);
        EXPECT_EQ(arguments.image, c.image);
        EXPECT_FALSE(arguments.help);
        EXPECT_FALSE(arguments.version);
    }
}

// --limit N or --limit=N, with --complete only.
TEST(TrieqArguments, CompletionLimits) {
    struct LimitCase {
        std::vector<const char*> argv;
        ArgumentError error;
        std::string culprit;
        // 0 stands for no limit and is also what remains when --limit is not given.
        uint64_t limit;
    };
    // Nineteen nines are accepted, but 18446744073709551615 is refused although 64 bits can hold
    // it. A --limit at the end of the line has no number to blame, so its culprit is empty. As
    // --complete may follow --limit, a lone limit can be told only after the last word.
    const std::vector<LimitCase> cases = {
        {{"--complete", "a.da"}, ArgumentError::none, "", 0},
        {{"--complete", "--limit", "10", "a.da"}, ArgumentError::none, "", 10},
        {{"a.da", "--limit=0", "--complete"}, ArgumentError::none, "", 0},
        {{"--complete", "--limit", "18446744073709551615", "a.da"}, ArgumentError::bad_limit, "18446744073709551615", 0},
        {{"--complete", "--limit", "9999999999999999999", "a.da"}, ArgumentError::none, "", 9999999999999999999u},
        {{"--complete", "--limit", "-1", "a.da"}, ArgumentError::bad_limit, "-1", 0},
        {{"--complete", "--limit=1x", "a.da"}, ArgumentError::bad_limit, "1x", 0},
        {{"--complete", "a.da", "--limit"}, ArgumentError::bad_limit, "", 0},
        {{"--limit", "3", "a.da"}, ArgumentError::limit_alone, "", 3},
        {{"--prefix", "--limit", "3", "a.da"}, ArgumentError::limit_alone, "", 3},
    };
    for (const LimitCase& c : cases) {
        std::string words;
        for (const char* w : c.argv) words += std::string(" ") + w;
        SCOPED_TRACE("trieq" + words);
        Arguments arguments;
        ArgumentResult result = parse(c.argv, arguments);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.culprit, c.culprit);
        // After a bad limit neither the limit nor the image is specified, so they are not
        // compared. A lone limit was read correctly and still has its value.
        if (c.error == ArgumentError::none || c.error == ArgumentError::limit_alone) {
            EXPECT_EQ(arguments.limit, c.limit);
            EXPECT_EQ(arguments.image, "a.da");
        }
    }
}

TEST(TrieqArguments, HelpAndVersionWinOverErrors) {
    // Help stands last in most of these, after an unknown option, a second image or a second mode,
    // so an error already found has to be dropped.
    const std::vector<std::vector<const char*>> helps = {
        {"--help"}, {"-h"}, {"--bogus", "--help"}, {"a.da", "b.da", "--help"}, {"--prefix", "--dump", "-h"}};
    for (const auto& words : helps) {
        Arguments arguments;
        EXPECT_EQ(parse(words, arguments).error, ArgumentError::none);
        EXPECT_TRUE(arguments.help);
    }
    Arguments arguments;
    // Here the unknown option comes after --version and must not bring the error back.
    EXPECT_EQ(parse({"--version", "--nonsense"}, arguments).error, ArgumentError::none);
    EXPECT_TRUE(arguments.version);
    EXPECT_FALSE(arguments.help);

    // After "--" they are file names.
    EXPECT_EQ(parse({"--", "--help"}, arguments).error, ArgumentError::none);
    // The object was filled by the parse before, with version set, so just help and the image are
    // looked at here.
    EXPECT_FALSE(arguments.help);
    EXPECT_EQ(arguments.image, "--help");
}

}  // namespace
