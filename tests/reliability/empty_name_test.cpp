// Each tool given the empty name as File or as Index: no file can be opened
// or saved under it, so the run fails with the tool's own message for that
// file and status 255, writes nothing, and leaves Index and the working
// directory as they were.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tools.h"

namespace {

struct EmptyNameCase {
    const Tool& tool;
    bool empty_file;  // otherwise the Index is the empty name
    // Model read from a closed standard input: combmine must refuse the
    // Index before it reads (a read would fail with another message).
    bool file_from_closed_stdin;
    std::string message;
};

TEST(EmptyNames, EachToolWithItsOwnMessage) {
    const std::vector<EmptyNameCase> cases = {
        {combmine_tool(), true, false, "FATAL: Cannot open: \n"},
        {combmine_tool(), false, true, "FATAL: Cannot open: \n"},
        {strtrie_tool(), true, false, "Cannot open: \n"},
        {strtrie_tool(), false, false, "FATAL: cannot open: \n"},
        {seqtrie_tool(), true, false, "FATAL: cannot open \n"},
        {seqtrie_tool(), false, false, "FATAL: cannot save \n"},
    };
    for (const EmptyNameCase& c : cases) {
        SCOPED_TRACE(std::string(c.tool.name) + (c.empty_file ? " with File ''" : " with Index ''"));
        Scene scene(c.tool.good_input);
        const std::vector<std::string> before = list_directory(scene.dir.path());
        std::string file = c.empty_file ? "" : (c.file_from_closed_stdin ? "-" : scene.file);
        std::string index = c.empty_file ? scene.index : "";
        ProcessOptions options;
        options.working_directory = scene.dir.path();
        options.close_stdin = c.file_from_closed_stdin;
        ProcessResult result = run_process(c.tool.command(file, index), options);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_code, 255);
        EXPECT_EQ(c.tool.without_bar(result.err), c.message);
        EXPECT_EQ(c.tool.without_bar(result.out), "");
        EXPECT_EQ(read_file(scene.index), kEarlierIndex);
        EXPECT_EQ(list_directory(scene.dir.path()), before);
        EXPECT_EQ(list_directory(scene.out_dir), std::vector<std::string>{"index"});
    }
}

}  // namespace
