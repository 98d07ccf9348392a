// Each tool run as a process against faults of its surroundings: rights it
// lacks, a file size limit, exhausted memory. Every failed run must end with
// the tool's message and failure status, not by a signal, and leave the earlier
// Index byte for byte with no temporary file beside it.

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tools.h"

namespace {

void expect_failure_kept_index(const ProcessResult& result, const Tool& tool, const std::string& message,
                               const Scene& scene) {
    EXPECT_EQ(result.signal, 0) << "ended by a signal";
    EXPECT_EQ(result.exit_code, tool.failure_status);
    EXPECT_EQ(tool.without_bar(result.err), message);
    EXPECT_EQ(tool.without_bar(result.out), "");
    EXPECT_TRUE(read_file(scene.index) == kEarlierIndex) << "the earlier Index changed";
    EXPECT_EQ(list_directory(scene.out_dir), std::vector<std::string>{"index"}) << "a temporary file was left";
}

// " 1SUFFIX 2SUFFIX ... COUNTSUFFIX"
std::string ascending_features(int count, const char* suffix) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += ' ' + std::to_string(i) + suffix;
    return text;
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
    expect_failure_kept_index(result, tool, tool.message(tool.index_not_created, scene.index, EACCES), scene);
}

TEST_P(Faults, InputWithoutReadPermission) {
    if (std::string reason = why_permissions_do_not_bind(); !reason.empty()) GTEST_SKIP() << reason;
    const Tool& tool = *GetParam();
    Scene scene(tool.good_input);
    chmod(scene.file.c_str(), 0);
    ProcessOptions options;
    options.drop_root = true;
    ProcessResult result = run_process(scene.unprivileged_command(tool), options);
    expect_failure_kept_index(result, tool, tool.message(tool.input_not_opened, scene.file, EACCES), scene);
}

// A file size limit below the output: the write into the temporary file
// fails, which /dev/full (written in place) cannot show.
TEST_P(Faults, FileSizeLimitBelowTheOutput) {
    const Tool& tool = *GetParam();
    Scene scene(tool.good_input);
    ProcessOptions options;
    options.file_size_limit = 512;
    ProcessResult result = run_process(tool.command(scene.file, scene.index), options);
    expect_failure_kept_index(result, tool, tool.message(tool.index_not_written, scene.index, EFBIG), scene);

    ProcessResult unlimited = run_process(tool.command(scene.file, scene.index));
    EXPECT_EQ(unlimited.exit_code, 0) << "the same run without the limit succeeds";
    EXPECT_EQ(check_output(tool, tool.good_input, scene.index), "");
}

// Memory runs out with an input of a few megabytes: in combmine while it
// reads a line of eight million items, in strtrie while it builds one key of
// four million bytes (whose image alone needs the whole limit), in seqtrie
// while it reads or builds one key of a million integers, in combclass while
// it reads a support vector, a combination or an example of a million
// features or more.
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
    } else if (&tool == &seqtrie_tool()) {
        input = std::string("5");
        for (int i = 0; i < 1'000'000; ++i) input += " 7";
        message = "FATAL: out of memory\n";
    } else if (&tool == &combclass_import_tool() || &tool == &combclass_compile_split_tool() ||
               &tool == &combclass_compile_index_tool()) {
        input = "svm_type c_svc\nkernel_type polynomial\ndegree 2\ngamma 1\ncoef0 1\nnr_class 2\ntotal_sv 1\n"
                "rho 0.5\nlabel 1 -1\nnr_sv 1 0\nSV\n0.5" + ascending_features(1'000'000, ":1");
        message = "combclass: out of memory reading ";
    } else if (&tool == &combclass_compile_tool()) {
        input = "0:1.5 " + ascending_features(1'000'000, "");
        message = "combclass: out of memory compiling ";
    } else {
        input = "1" + ascending_features(2'000'000, ":1");
        message = "combclass: out of memory reading ";
    }
    input += "\n";
    Scene scene(input);
    for (const bool from_pipe : {false, true}) {
        // import and the split compile read their model by name only.
        if (from_pipe && (&tool == &combclass_import_tool() || &tool == &combclass_compile_split_tool() ||
                          &tool == &combclass_compile_index_tool()))
            continue;
        SCOPED_TRACE(from_pipe ? "input from a pipe" : "input from a file");
        ProcessOptions options;
        options.address_space_limit = uint64_t{32} << 20;
        if (from_pipe) options.stdin_data = input;
        const std::string file = from_pipe ? "-" : scene.file;
        ProcessResult result = run_process(tool.command(file, scene.index), options);
        expect_failure_kept_index(result, tool, tool.names_reason ? message + file + "\n" : message, scene);
    }
}

std::string tool_name(const testing::TestParamInfo<const Tool*>& info) { return info.param->name; }

INSTANTIATE_TEST_SUITE_P(Tools, Faults, testing::ValuesIn(all_tools()), tool_name);
INSTANTIATE_TEST_SUITE_P(Combclass, Faults, testing::ValuesIn(combclass_tools()), tool_name);

// The trie tools' own tests cover a directory as input; combmine read it as
// an empty model and replaced Index with an empty file.
TEST(CombmineFaults, InputThatIsADirectory) {
    const Tool& tool = combmine_tool();
    Scene scene("");
    ProcessResult result = run_process(tool.command(scene.out_dir, scene.index));
    expect_failure_kept_index(result, tool, tool.input_not_read + scene.out_dir + "\n", scene);
}

// A small model whose table (47 MB, near the most a split model takes) is
// larger than the memory: the split compile runs out while it expands the
// frequent features' combinations, or, if it once needs less, succeeds.
TEST(CombclassFaults, MemoryRunsOutWhileTheSplitCompileBuildsItsTable) {
    if (kUnderAddressSanitizer) GTEST_SKIP() << kNoAddressSpaceLimit;
    const Tool& tool = combclass_compile_split_tool();
    const std::string fixture = std::string(TEST_DATA_DIR) + "/combclass/poly3_4class";
    Scene scene(read_file(fixture + ".model"));
    ProcessOptions options;
    options.address_space_limit = uint64_t{32} << 20;
    ProcessResult result = run_process({tool.path, "compile", "--frequent", "180", scene.file, scene.index}, options);
    if (result.exit_code == 0) {
        ProcessResult predicted = run_process({tool.path, "predict", scene.index, fixture + ".test", scene.dir.file("out")});
        EXPECT_EQ(predicted.exit_code, 0) << predicted.err;
        EXPECT_EQ(read_file(scene.dir.file("out")), read_file(fixture + ".predict"));
        return;
    }
    expect_failure_kept_index(result, tool, "combclass: out of memory compiling " + scene.file + "\n", scene);
}

}  // namespace
