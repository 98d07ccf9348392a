// The combmine program run as a process: messages, statuses, and what happens
// to the output file.

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "reference_miner.h"
#include "test_support.h"

namespace {

const std::string kCombmine = COMBMINE_PATH;
// Each line is one example: its class, its weight and its items. With maxpat 2 a single item
// scores 3 times its summed weights and a pair 2 times. So item 2 gives class 1 3 x 0.75 = 2.25,
// item 5 gives 3 x (0.75 - 0.5) = 0.75, and 2 5 gives 2 x 0.75 = 1.5. Class 0 has no example with
// item 5, so minsup 1 keeps it off the last two lines.
const std::string kWorkedModel = "1 0.75 2 5\n1 -0.5 5\n0 1.0 2\n";
const std::string kWorkedOutput =
    "0:3.0000000000000000 1:2.2500000000000000  2\n"
    "1:1.5000000000000000  2 5\n"
    "1:0.7500000000000000  5\n";

// The program's path goes in as argv[0], and the expected usage message repeats that same path.
ProcessResult combmine(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
    std::vector<std::string> argv = {kCombmine};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options);
}

// What must hold after a run, besides its standard error and status.
enum class IndexAfter { absent, earlier_kept, written };

struct CommandCase {
    const char* name;
    // LINK and DIR are replaced in the same way. Other text, such as /dev/full, reaches the
    // program as it stands.
    std::vector<std::string> args;  // "MODEL", "INDEX", "MISSING" and "NODIR" stand for paths
    std::string stdin_data;
    std::string expected_err;       // with the same path words replaced
    int expected_status;
    // This decides the setup too: earlier_kept puts a file at INDEX before the run, while the
    // other two values start without one.
    IndexAfter index_after;
    std::string expected_index;     // when written
};

TEST(CombmineCommand, MessagesAndStatuses) {
    const std::string usage = "Usage: " + kCombmine + " sigma minsup maxpat File Index\n";
    const std::string maxpat_message = "FATAL: maxpat should be between 1 .. 3\n";
    // Too few arguments end with status 0, a maxpat outside 1 to 3 with 1, and a file that cannot
    // be opened or written with 255. Numbers are read as far as their text goes, so 2abc is 2 and
    // a word is 0, which sigma and minsup accept and maxpat refuses. 4294967298 is 2^32 + 2, of
    // which 32 bits keep the 2.
    const std::vector<CommandCase> cases = {
        {"no arguments", {}, "", usage, 0, IndexAfter::absent, ""},
        {"four arguments", {"0.5", "1", "2", "MODEL"}, "", usage, 0, IndexAfter::absent, ""},
        {"maxpat 0", {"0.5", "1", "0", "MODEL", "INDEX"}, "", maxpat_message, 1, IndexAfter::absent, ""},
        {"maxpat 4", {"0.5", "1", "4", "MODEL", "INDEX"}, "", maxpat_message, 1, IndexAfter::absent, ""},
        {"maxpat -1", {"0.5", "1", "-1", "MODEL", "INDEX"}, "", maxpat_message, 1, IndexAfter::absent, ""},
        {"maxpat a word", {"0.5", "1", "two", "MODEL", "INDEX"}, "", maxpat_message, 1, IndexAfter::absent, ""},
        {"maxpat 4294967298 wraps to 2 as atoi does", {"0.5", "1", "4294967298", "MODEL", "INDEX"}, "", "", 0,
         IndexAfter::written, kWorkedOutput},
        {"maxpat 2 followed by letters", {"0.5", "1", "2abc", "MODEL", "INDEX"}, "", "", 0, IndexAfter::written,
         kWorkedOutput},
        {"worked example", {"0.5", "1", "2", "MODEL", "INDEX"}, "", "", 0, IndexAfter::written, kWorkedOutput},
        {"further arguments change nothing", {"0.5", "1", "2", "MODEL", "INDEX", "extra", "more"}, "", "", 0,
         IndexAfter::written, kWorkedOutput},
        {"model from standard input", {"0.5", "1", "2", "-", "INDEX"}, kWorkedModel, "", 0, IndexAfter::written,
         kWorkedOutput},
        {"sigma a word means 0", {"half", "1", "2", "MODEL", "INDEX"}, "", "", 0, IndexAfter::written,
         reference_mine(0, 1, 2, kWorkedModel)},
        {"minsup -1 prunes everything", {"0.5", "-1", "2", "MODEL", "INDEX"}, "", "", 0, IndexAfter::written, ""},
        {"minsup a word means 0", {"0.5", "many", "2", "MODEL", "INDEX"}, "", "", 0, IndexAfter::written,
         reference_mine(0.5, 0, 2, kWorkedModel)},
        {"missing model: Index untouched", {"0.5", "1", "2", "MISSING", "INDEX"}, "",
         "FATAL: Cannot open: MISSING\n", 255, IndexAfter::earlier_kept, ""},
        {"missing model and unusable Index: only the model named", {"0.5", "1", "2", "MISSING", "NODIR"}, "",
         "FATAL: Cannot open: MISSING\n", 255, IndexAfter::absent, ""},
        {"Index in a missing directory", {"0.5", "1", "2", "MODEL", "NODIR"}, "", "FATAL: Cannot open: NODIR\n",
         255, IndexAfter::absent, ""},
        {"Index the model itself", {"0.5", "1", "2", "MODEL", "MODEL"}, "", "FATAL: Cannot open: MODEL\n", 255,
         IndexAfter::absent, ""},
        {"Index a link to the model", {"0.5", "1", "2", "MODEL", "LINK"}, "", "FATAL: Cannot open: LINK\n", 255,
         IndexAfter::absent, ""},
        {"Index a directory", {"0.5", "1", "2", "MODEL", "DIR"}, "", "FATAL: Cannot open: DIR\n", 255,
         IndexAfter::absent, ""},
        {"Index /dev/full", {"0.5", "1", "2", "MODEL", "/dev/full"}, "", "FATAL: Cannot write: /dev/full\n", 255,
         IndexAfter::absent, ""},
    };
    for (const CommandCase& c : cases) {
        // A new directory for each case keeps the files of one run from deciding the outcome of
        // the next.
        TempDir dir;
        // Neither missing.txt nor the directory "no" is created, so MISSING cannot be read and
        // NODIR cannot be made. NODIR has to stand before DIR: the words are replaced in this
        // order, and with DIR first the end of NODIR would be taken for it, leaving "NO" in front
        // of a path.
        const std::vector<std::pair<std::string, std::string>> paths = {
            {"MODEL", dir.file("model.txt")}, {"INDEX", dir.file("index.txt")}, {"MISSING", dir.file("missing.txt")},
            {"NODIR", dir.file("no/index.txt")}, {"LINK", dir.file("link.txt")}, {"DIR", dir.file("dir")},
        };
        auto substitute = [&](std::string text) {
            for (const auto& [word, path] : paths) {
                // The search goes on behind the inserted path, so a path that contains the word
                // itself is not replaced again without end.
                for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + path.size())) {
                    text.replace(at, word.size(), path);
                }
            }
            return text;
        };
        write_file(dir.file("model.txt"), kWorkedModel);
        // The target is relative and resolves beside the link, so writing through link.txt would
        // overwrite the model.
        ASSERT_EQ(symlink("model.txt", dir.file("link.txt").c_str()), 0);
        ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
        const std::string earlier = "earlier result\n";
        // Only these cases need something to lose. For the others an index.txt found afterwards
        // must come from the run itself.
        if (c.index_after == IndexAfter::earlier_kept) write_file(dir.file("index.txt"), earlier);

        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(substitute(a));
        ProcessOptions options;
        options.stdin_data = c.stdin_data;
        ProcessResult result = combmine(args, options);

        // The messages name a file by the path given on the command line, so the expected text
        // gets the same replacement as the arguments.
        EXPECT_EQ(result.err, substitute(c.expected_err)) << c.name;
        EXPECT_EQ(result.exit_code, c.expected_status) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        // Checked in every case, but it matters most where Index is the model or a link to it:
        // opening that for output would already have emptied it.
        EXPECT_EQ(read_file(dir.file("model.txt")), kWorkedModel) << c.name;
        switch (c.index_after) {
        case IndexAfter::absent:
            EXPECT_FALSE(file_exists(dir.file("index.txt"))) << c.name;
            break;
        case IndexAfter::earlier_kept:
            EXPECT_EQ(read_file(dir.file("index.txt")), earlier) << c.name;
            break;
        case IndexAfter::written:
            // An empty expected_index still requires the file to exist, since the absent cases are
            // told apart by index_after: with minsup -1 an empty index is written.
            EXPECT_EQ(read_file(dir.file("index.txt")), c.expected_index) << c.name;
            break;
        }
        std::vector<std::string> expected_entries = {"dir", "link.txt", "model.txt"};
        // The names are listed in ascending order, and position 1 puts index.txt between dir and
        // link.txt.
        if (c.index_after != IndexAfter::absent) expected_entries.insert(expected_entries.begin() + 1, "index.txt");
        EXPECT_EQ(list_directory(dir.path()), expected_entries) << c.name << ": no temporary file is left";
    }
}

// The whole file is compared, so any of the earlier text left before or after the new result would
// fail the test.
TEST(CombmineCommand, ReplacesAnEarlierIndexOnSuccess) {
    TempDir dir;
    write_file(dir.file("model.txt"), kWorkedModel);
    write_file(dir.file("index.txt"), "a much longer earlier result that must not linger at the end\n");
    ProcessResult result = combmine({"0.5", "1", "2", dir.file("model.txt"), dir.file("index.txt")});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(dir.file("index.txt")), kWorkedOutput);
}

// A dash means standard input only in the place of the model; as Index it is an ordinary file
// name.
TEST(CombmineCommand, IndexNamedDashIsAFile) {
    TempDir dir;
    write_file(dir.file("model.txt"), kWorkedModel);
    ProcessOptions options;
    // Both names are relative, so the run has to start in the temporary directory for "-" to be
    // created there and be removed with it.
    options.working_directory = dir.path();
    ProcessResult result = combmine({"0.5", "1", "2", "model.txt", "-"}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(dir.file("-")), kWorkedOutput);
}

// A standard input that cannot be read is a failure, not an empty model that
// would replace an earlier result with an empty file.
TEST(CombmineCommand, ClosedStandardInputIsAReadError) {
    TempDir dir;
    write_file(dir.file("index.txt"), "earlier result\n");
    ProcessOptions options;
    // This differs from empty stdin_data, which would be a readable model without lines and so a
    // success.
    options.close_stdin = true;
    ProcessResult result = combmine({"0.5", "1", "2", "-", dir.file("index.txt")}, options);
    EXPECT_EQ(result.err, "FATAL: Cannot read: -\n");
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_EQ(read_file(dir.file("index.txt")), "earlier result\n");
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"index.txt"});
}

TEST(CombmineCommand, ModelWithoutFinalLineFeedAndCrLf) {
    TempDir dir;
    // The last line has no line end but still counts: class 0's score of 3 for item 2 comes from
    // it alone. The carriage returns must not become part of an item or of the output.
    write_file(dir.file("model.txt"), "1 0.75 2 5\r\n1 -0.5 5\r\n0 1.0 2");
    ProcessResult result = combmine({"0.5", "1", "2", dir.file("model.txt"), dir.file("index.txt")});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(dir.file("index.txt")), kWorkedOutput);
}

// 256 MiB, or 268435456 bytes, for the whole address space of the child process.
constexpr uint64_t kSmallAddressSpace = 256ull << 20;

// A table indexed directly by class id would need 4294967296 entries here, 4 GiB even at one byte
// each, and could not fit under the limit.
TEST(CombmineMemory, ClassIdsFarApartRunInTheMemoryOfFewClasses) {
    if (kUnderAddressSanitizer) GTEST_SKIP() << kNoAddressSpaceLimit;
    TempDir dir;
    // The two models differ only in their class ids, and 1 and 2 become larger ids in the same
    // order. The classes therefore keep their places within a line, and replacing the ids in the
    // small model's result gives the large one's.
    const std::string small = "0 1 1 2\n1 -0.5 2 3\n2 0.25 1 3\n1 1 3\n";
    const std::string large = "0 1 1 2\n4000000000 -0.5 2 3\n4294967295 0.25 1 3\n4000000000 1 3\n";
    write_file(dir.file("model.txt"), large);
    ProcessOptions options;
    options.address_space_limit = kSmallAddressSpace;
    ProcessResult result = combmine({"0.1", "1", "3", dir.file("model.txt"), dir.file("index.txt")}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    std::string expected = reference_mine(0.1, 1, 3, small);
    // A class id follows either a line feed or a blank and ends in a colon. Items have no colon,
    // so an item 1 or 2 stays as it is.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\n1:", "\n4000000000:"},
                                   {" 1:", " 4000000000:"}, {"\n2:", "\n4294967295:"}, {" 2:", " 4294967295:"}}) {
        // The first line has no line feed before it; one is lent to it for the search and taken
        // away again below.
        expected = "\n" + expected;
        for (size_t at = expected.find(from); at != std::string::npos; at = expected.find(from, at + to.size())) {
            expected.replace(at, from.size(), to);
        }
        expected.erase(0, 1);
    }
    // Makes sure that the largest id occurs in the result, as the comparison would otherwise say
    // nothing about it.
    EXPECT_NE(expected.find("4294967295:"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("index.txt")), expected);
}

TEST(CombmineMemory, ExhaustedMemoryIsReportedAndTheEarlierIndexKept) {
    if (kUnderAddressSanitizer) GTEST_SKIP() << kNoAddressSpaceLimit;
    TempDir dir;
    // One item 12000 times: the combination of two of them has 72 million
    // occurrences, more than the address space allows, and with maxpat 3
    // their list is made to be extended.
    std::string model = "0 1";
    // The pairs number 12000 x 11999 / 2 = 71994000. Even at four bytes each that is 287976000
    // bytes, more than the limit of 268435456.
    for (int i = 0; i < 12000; ++i) model += " 7";
    write_file(dir.file("model.txt"), model + "\n");
    write_file(dir.file("index.txt"), "earlier result\n");
    ProcessOptions options;
    options.address_space_limit = kSmallAddressSpace;
    // Sigma 0 and minsup 0 are chosen so that no threshold stops the search before it reaches the
    // large list.
    ProcessResult result = combmine({"0", "0", "3", dir.file("model.txt"), dir.file("index.txt")}, options);
    EXPECT_EQ(result.err, "FATAL: out of memory\n");
    EXPECT_EQ(result.exit_code, 255);
    // The process has to end by its own exit; an exception that nobody caught would end it by a
    // signal.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(read_file(dir.file("index.txt")), "earlier result\n");
    EXPECT_EQ(list_directory(dir.path()), (std::vector<std::string>{"index.txt", "model.txt"}));
}

}  // namespace
