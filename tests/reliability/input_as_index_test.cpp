// Each tool given an Index that is its own input under some name: the same
// name, another spelling of it, a hard link, a symbolic link either way, or
// standard input redirected from it. Replacing it would destroy the input, so
// every run must be refused before anything is written, with the tool's
// message for an Index it cannot create.

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools.h"

namespace {

struct Naming {
    const char* name;
    std::string file;   // File argument, relative to the scene's directory ("-": standard input)
    std::string index;  // Index argument, relative to the scene's directory
};

const std::vector<Naming> kNamings = {
    {"the same name", "in.txt", "in.txt"},
    {"another spelling of the name", "in.txt", "out/../in.txt"},
    {"a hard link", "in.txt", "out/hard"},
    {"a symbolic link at Index", "in.txt", "out/soft"},
    {"a symbolic link at File", "out/soft", "in.txt"},
    {"standard input from the file", "-", "in.txt"},
};

class InputAsIndex : public testing::TestWithParam<const Tool*> {};

TEST_P(InputAsIndex, IsRefusedAndTheInputKept) {
    const Tool& tool = *GetParam();
    for (const Naming& naming : kNamings) {
        SCOPED_TRACE(naming.name);
        Scene scene(tool.good_input);
        ASSERT_EQ(link(scene.file.c_str(), (scene.out_dir + "/hard").c_str()), 0);
        ASSERT_EQ(symlink("../in.txt", (scene.out_dir + "/soft").c_str()), 0);
        std::vector<std::string> before = list_directory(scene.out_dir);

        ProcessOptions options;
        options.working_directory = scene.dir.path();
        if (naming.file == "-") options.stdin_file = scene.file;
        ProcessResult result = run_process(tool.command(naming.file, naming.index), options);

        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_code, 255);
        EXPECT_EQ(result.err, tool.index_not_created + naming.index + "\n");
        EXPECT_EQ(result.out, "") << "nothing is drawn before the refusal";
        EXPECT_EQ(read_file(scene.file), tool.good_input) << "the input changed";
        EXPECT_EQ(list_directory(scene.out_dir), before);
        EXPECT_EQ(list_directory(scene.dir.path()), (std::vector<std::string>{"in.txt", "out"}));
    }
}

// A copy of the input is another file: it is replaced as usual.
TEST_P(InputAsIndex, CopyOfTheInputIsReplaced) {
    const Tool& tool = *GetParam();
    Scene scene(tool.good_input);
    write_file(scene.index, tool.good_input);
    ProcessResult result = run_process(tool.command(scene.file, scene.index));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(check_output(tool, tool.good_input, scene.index), "");
    EXPECT_EQ(read_file(scene.file), tool.good_input);
}

INSTANTIATE_TEST_SUITE_P(Tools, InputAsIndex, testing::ValuesIn(all_tools()),
                         [](const testing::TestParamInfo<const Tool*>& info) { return std::string(info.param->name); });

}  // namespace
