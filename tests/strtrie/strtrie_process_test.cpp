// strtrie run as a process: messages, statuses, the image file it leaves (or
// leaves alone) and the progress bar on standard output.

#include <cctype>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

const std::string kTool = STRTRIE_PATH;

// What the bar draws for `stored` progress calls out of `total`, straight from
// its definition: a 72-character line each time the whole percentage changes,
// ended by a carriage return, or a line feed at 100%.
std::string expected_bar(uint32_t stored, uint32_t total) {
    std::string out;
    uint64_t last_percent = 0;
    for (uint64_t current = 1; current <= stored; ++current) {
        uint64_t percent = current * 100 / total;
        uint64_t filled = current * 43 / total;
        if (percent != last_percent) {
            char line[128];
            std::snprintf(line, sizeof line, "Making Double-Array: %3d%% |%s%s| ", static_cast<int>(percent),
                          std::string(filled, '*').c_str(), std::string(43 - filled, ' ').c_str());
            out += line;
            out += percent == 100 ? '\n' : '\r';
        }
        last_percent = percent;
    }
    return out;
}

// Replaces every "@" in `text` by the scratch directory's path.
std::string in_dir(const std::string& text, const std::string& dir) {
    std::string result;
    for (char c : text) result += c == '@' ? dir : std::string(1, c);
    return result;
}

struct RunCase {
    const char* name;
    std::vector<std::string> args;     // after the program name; "@" stands for the scratch directory
    std::optional<std::string> input;  // written to @/in.txt; none: no such file
    std::string stdin_data;
    bool close_stdin;
    int status;
    std::string err;                   // exact standard error, "@" for the directory; "usage" for the usage line
    uint32_t progress_calls;           // keys the build stored before it ended
    uint32_t key_count;
    bool writes_image;                 // @/out.da holds an image afterwards
};

const RunCase kRunCases[] = {
    {"no arguments", {}, std::nullopt, "", false, 0, "usage", 0, 0, false},
    {"one argument", {"@/in.txt"}, "1 a\n", "", false, 0, "usage", 0, 0, false},
    {"two arguments", {"@/in.txt", "@/out.da"}, "1 a\n2 b\n3 c\n", "", false, 0, "", 3, 3, true},
    {"only the last two count", {"@/missing", "@/in.txt", "@/out.da"}, "1 a\n", "", false, 0, "", 1, 1, true},
    {"standard input", {"-", "@/out.da"}, std::nullopt, "1 apple\n2 apple pie\n", false, 0, "", 2, 2, true},
    {"CRLF lines", {"@/in.txt", "@/out.da"}, "1 a\r\n2 b\r\n", "", false, 0, "", 2, 2, true},
    {"empty lines at the top", {"@/in.txt", "@/out.da"}, "\n\n1 a\n", "", false, 0, "", 2, 3, true},
    {"duplicate keys", {"@/in.txt", "@/out.da"}, "1 a\n2 a\n3 b\n", "", false, 0, "", 2, 3, true},
    {"a line of 9000 characters", {"@/in.txt", "@/out.da"}, "1 " + std::string(9000, 'k') + "\n2 l\n", "", false, 0, "",
     2, 2, true},
    {"missing input", {"@/missing.txt", "@/out.da"}, std::nullopt, "", false, 255, "Cannot open: @/missing.txt\n", 0, 0,
     false},
    {"input is a directory", {"@", "@/out.da"}, std::nullopt, "", false, 255, "FATAL: cannot read: @\n", 0, 0, false},
    {"standard input closed", {"-", "@/out.da"}, std::nullopt, "", true, 255, "FATAL: cannot read: -\n", 0, 0, false},
    {"empty input", {"@/in.txt", "@/out.da"}, "", "", false, 255, "FATAL: cannot open: @/out.da\n", 0, 0, false},
    {"keys out of order", {"@/in.txt", "@/out.da"}, "1 b\n2 a\n", "", false, 255, "FATAL: cannot build Double-Array\n",
     0, 2, false},
    {"trailing empty line", {"@/in.txt", "@/out.da"}, "1 a\n2 b\n\n", "", false, 255,
     "FATAL: cannot build Double-Array\n", 0, 3, false},
    {"negative value", {"@/in.txt", "@/out.da"}, "1 a\n-1 b\n3 c\n", "", false, 255,
     "FATAL: cannot build Double-Array\n", 1, 3, false},
    {"Index is /dev/full", {"@/in.txt", "/dev/full"}, "1 a\n", "", false, 255, "FATAL: cannot open: /dev/full\n", 1, 1,
     false},
    {"Index is /dev/null", {"@/in.txt", "/dev/null"}, "1 a\n", "", false, 0, "", 1, 1, false},
    {"Index is a directory", {"@/in.txt", "@"}, "1 a\n", "", false, 255, "FATAL: cannot open: @\n", 1, 1, false},
    {"Index in a missing directory", {"@/in.txt", "@/no/out.da"}, "1 a\n", "", false, 255,
     "FATAL: cannot open: @/no/out.da\n", 1, 1, false},
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class StrtrieRun : public testing::TestWithParam<RunCase> {};

// Runs the case in a fresh directory, with or without an earlier file at
// @/out.da, and checks messages, status, bar and the files left behind.
void run_case(const RunCase& c, bool earlier_image) {
    SCOPED_TRACE(earlier_image ? "with an earlier image at Index" : "without an earlier file at Index");
    TempDir dir;
    bool has_input_file = c.input.has_value();
    if (has_input_file) write_file(dir.file("in.txt"), *c.input);
    const std::string earlier = "earlier image bytes";
    if (earlier_image) write_file(dir.file("out.da"), earlier);

    std::vector<std::string> argv{kTool};
    for (const std::string& a : c.args) argv.push_back(in_dir(a, dir.path()));
    ProcessOptions options;
    options.stdin_data = c.stdin_data;
    options.close_stdin = c.close_stdin;
    ProcessResult r = run_process(argv, options);

    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, c.status);
    std::string err = c.err == "usage" ? "Usage: " + kTool + " File Index\n" : in_dir(c.err, dir.path());
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, expected_bar(c.progress_calls, c.key_count));

    std::vector<std::string> names;
    if (has_input_file) names.push_back("in.txt");
    if (c.writes_image || earlier_image) names.push_back("out.da");
    EXPECT_EQ(list_directory(dir.path()), names) << "no temporary or stray files";
    if (c.writes_image) {
        std::string image = read_file(dir.file("out.da"));
        EXPECT_GT(image.size(), 0u);
        EXPECT_EQ(image.size() % 8, 0u);
    } else if (earlier_image) {
        EXPECT_EQ(read_file(dir.file("out.da")), earlier);
    }
}

TEST_P(StrtrieRun, MessagesStatusesAndFiles) {
    run_case(GetParam(), false);
    run_case(GetParam(), true);
}

std::string case_name(const testing::TestParamInfo<RunCase>& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, StrtrieRun, testing::ValuesIn(kRunCases), case_name);

// The three-key bar byte by byte: three 73-byte records.
TEST(StrtrieProgress, ThreeKeysDrawThreeLines) {
    TempDir dir;
    write_file(dir.file("in.txt"), "1 a\n2 b\n3 c\n");
    ProcessResult r = run_process({kTool, dir.file("in.txt"), dir.file("out.da")});
    ASSERT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.out.size(), 3u * 73);
    struct Line {
        const char* percent;
        size_t stars;
        char end;
    } lines[] = {{" 33", 14, '\r'}, {" 66", 28, '\r'}, {"100", 43, '\n'}};
    for (size_t i = 0; i < 3; ++i) {
        std::string record = r.out.substr(i * 73, 73);
        std::string expected = std::string("Making Double-Array: ") + lines[i].percent + "% |" +
                               std::string(lines[i].stars, '*') + std::string(43 - lines[i].stars, ' ') + "| " +
                               lines[i].end;
        EXPECT_EQ(record, expected) << "line " << i;
    }
}

// "-" as Index is a file of that name, not standard output.
TEST(StrtrieRunOptions, HyphenIndexIsAFile) {
    TempDir dir;
    write_file(dir.file("in.txt"), "1 a\n");
    ProcessOptions options;
    options.working_directory = dir.path();
    ProcessResult r = run_process({kTool, "in.txt", "-"}, options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, expected_bar(1, 1));
    EXPECT_EQ(read_file(dir.file("-")).size(), 105u * 8);
}

// A symbolic link at Index stays a link; its target receives the image.
TEST(StrtrieRunOptions, IndexLinkIsFollowed) {
    TempDir dir;
    write_file(dir.file("in.txt"), "1 a\n");
    write_file(dir.file("target.da"), "earlier");
    ASSERT_EQ(symlink("target.da", dir.file("out.da").c_str()), 0);
    ProcessResult r = run_process({kTool, dir.file("in.txt"), dir.file("out.da")});
    EXPECT_EQ(r.exit_code, 0);
    struct stat info;
    ASSERT_EQ(lstat(dir.file("out.da").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(read_file(dir.file("target.da")).size(), 105u * 8);
    EXPECT_EQ(list_directory(dir.path()), (std::vector<std::string>{"in.txt", "out.da", "target.da"}));
}

// /dev/stdout on a pipe is written directly, under that name. The bar shares
// standard output: drawn and flushed during the build, it comes first, and the
// image follows it byte for byte as a file build writes it.
TEST(StrtrieRunOptions, DevStdoutOnAPipeGetsTheBarThenTheImage) {
    TempDir dir;
    std::string words = std::string(EXAMPLES_DIR) + "/words.txt";
    ProcessResult file_run = run_process({kTool, words, dir.file("file.da")});
    ASSERT_EQ(file_run.exit_code, 0) << file_run.err;
    ProcessResult r = run_process({kTool, words, "/dev/stdout"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, file_run.out + read_file(dir.file("file.da")));
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"file.da"});
}

TEST(StrtrieRunOptions, ReadOnlyDirectoryKeepsItsImage) {
    if (std::string reason = why_permissions_do_not_bind(); !reason.empty()) GTEST_SKIP() << reason;
    TempDir dir;
    std::string tool = program_for_unprivileged(kTool, dir);
    write_file(dir.file("in.txt"), "1 a\n");
    ASSERT_EQ(chmod(dir.file("in.txt").c_str(), 0644), 0);
    std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    write_file(locked + "/out.da", "earlier");
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    ProcessOptions unprivileged;
    unprivileged.drop_root = true;
    ProcessResult r = run_process({tool, dir.file("in.txt"), locked + "/out.da"}, unprivileged);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, "FATAL: cannot open: " + locked + "/out.da\n");
    EXPECT_EQ(read_file(locked + "/out.da"), "earlier");
    EXPECT_EQ(list_directory(locked), std::vector<std::string>{"out.da"});
}

// Running out of address space while the input is read ends with a message,
// not an abort: once with a regular file (whose size the reader reserves up
// front) and once with a pipe (whose buffers grow as it goes).
TEST(StrtrieRunOptions, ExhaustedMemoryWhileReadingIsAFailure) {
    if (kUnderAddressSanitizer) GTEST_SKIP() << kNoAddressSpaceLimit;
    std::string input;
    for (int i = 0; input.size() < (96u << 20); ++i) input += std::to_string(i) + " key" + std::string(200, 'k') + "\n";
    TempDir dir;
    write_file(dir.file("in.txt"), input);
    ProcessOptions limited;
    limited.address_space_limit = 64u << 20;
    struct Case {
        const char* name;
        std::string file;
        std::string stdin_data;
    } cases[] = {{"regular file", dir.file("in.txt"), ""}, {"pipe", "-", input}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        limited.stdin_data = c.stdin_data;
        ProcessResult r = run_process({kTool, c.file, dir.file("out.da")}, limited);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.err, "FATAL: out of memory\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(file_exists(dir.file("out.da")));
    }
}

}  // namespace
