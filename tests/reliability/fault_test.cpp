// Each tool run as a process against faults of its surroundings: rights it
// lacks, a file size limit, exhausted memory. Every failed run must end with
// the tool's message and status 255, not by a signal, and leave the earlier
// Index byte for byte with no temporary file beside it.

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tools.h"

namespace {

void expect_failure_kept_index(const ProcessResult& result, const Tool& tool, const std::string& message,
                               const Scene& scene) {
    EXPECT_EQ(result.signal, 0) << "ended by a signal";
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_EQ(tool.without_bar(result.err), message);
    EXPECT_EQ(tool.without_bar(result.out), "");
    EXPECT_TRUE(read_file(scene.index) == kEarlierIndex) << "the earlier Index changed";
    EXPECT_EQ(list_directory(scene.out_dir), std::vector<std::string>{"index"}) << "a temporary file was left";
}

class Faults : public testing::TestWithParam<const Tool*> {};

TEST_P(Faults, IndexInAReadOnlyDirectory) {
    if (std::string reason = why_permissions_do_not_bind(); !reason.empty()) GTEST_SKIP() << reason;
    const Tool& tool = *GetParam();
    Scene scene(tool.good_input);
    chmod(scene.out_dir.c_str(), 0555);
    ProcessOptions options;
    options.drop_root = true;
    ProcessResult result = run_process(scene.unprivileged_command(tool), options);
    expect_failure_kept_index(result, tool, tool.index_not_created + scene.index + "\n", scene);
}

TEST_P(Faults, InputWithoutReadPermission) {
    if (std::string reason = why_permissions_do_not_bind(); !reason.empty()) GTEST_SKIP() << reason;
    const Tool& tool = *GetParam();
    Scene scene(tool.good_input);
    chmod(scene.file.c_str(), 0);
    ProcessOptions options;
    options.drop_root = true;
    ProcessResult result = run_process(scene.unprivileged_command(tool), options);
    expect_failure_kept_index(result, tool, tool.input_not_opened + scene.file + "\n", scene);
}

// A file size limit below the output: the write into the temporary file
// fails, which /dev/full (written in place) cannot show.
TEST_P(Faults, FileSizeLimitBelowTheOutput) {
    const Tool& tool = *GetParam();
    Scene scene(tool.good_input);
    ProcessOptions options;
    options.file_size_limit = 512;
    ProcessResult result = run_process(tool.command(scene.file, scene.index), options);
    expect_failure_kept_index(result, tool, tool.index_not_written + scene.index + "\n", scene);

    ProcessResult unlimited = run_process(tool.command(scene.file, scene.index));
    EXPECT_EQ(unlimited.exit_code, 0) << "the same run without the limit succeeds";
    EXPECT_EQ(check_output(tool, tool.good_input, scene.index), "");
}

// Memory runs out with an input of a few megabytes: in combmine while it
// reads a line of eight million items, in strtrie while it builds one key of
// four million bytes (whose image alone needs the whole limit), in seqtrie
// while it reads or builds one key of a million integers.
TEST_P(Faults, MemoryRunsOut) {
    if (kUnderAddressSanitizer) GTEST_SKIP() << kNoAddressSpaceLimit;
    const Tool& tool = *GetParam();
    // Each input is built from a moved temporary: assigning a literal here
    // trips a false -Wrestrict warning of g++ 12.
    std::string input, message;
    if (&tool == &combmine_tool()) {
        input = std::string("0 1");
        for (int i = 0; i < 8'000'000; ++i) input += " 7";
        message = "FATAL: out of memory\n";
    } else if (&tool == &strtrie_tool()) {
        input = std::string("5 ");
        input.append(4'000'000, 'k');
        message = "FATAL: cannot build Double-Array\n";
    } else {
        input = std::string("5");
        for (int i = 0; i < 1'000'000; ++i) input += " 7";
        message = "FATAL: out of memory\n";
    }
    input += "\n";
    Scene scene(input);
    for (const bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe ? "input from a pipe" : "input from a file");
        ProcessOptions options;
        options.address_space_limit = uint64_t{32} << 20;
        if (from_pipe) options.stdin_data = input;
        ProcessResult result = run_process(tool.command(from_pipe ? "-" : scene.file, scene.index), options);
        expect_failure_kept_index(result, tool, message, scene);
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, Faults, testing::ValuesIn(all_tools()),
                         [](const testing::TestParamInfo<const Tool*>& info) { return std::string(info.param->name); });

// The trie tools' own tests cover a directory as input; combmine read it as
// an empty model and replaced Index with an empty file.
TEST(CombmineFaults, InputThatIsADirectory) {
    const Tool& tool = combmine_tool();
    Scene scene("");
    ProcessResult result = run_process(tool.command(scene.out_dir, scene.index));
    expect_failure_kept_index(result, tool, tool.input_not_read + scene.out_dir + "\n", scene);
}

}  // namespace
