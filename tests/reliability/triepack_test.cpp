// triepack against faults of its surroundings: a read-only directory, a
// full disk (a file size limit below the output), SIGINT and SIGTERM while
// the packed file is being written. Each time the earlier output stays byte
// for byte and no temporary file is left.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools.h"

namespace {

// An image of 100,000 keys of 110 bytes, made by strtrie: its packed form
// (about 10 MB) is far above the file size limit below and takes a while to
// write, long enough to be caught at it on a busy machine.
std::string image_bytes() {
    static const std::string bytes = [] {
        TempDir dir;
        std::string lines;
        char line[160];
        for (int i = 0; i < 100000; ++i) {
            std::snprintf(line, sizeof line, "%d key%06d %0100d\n", i * 7919 % 200003, i, i);  // in key order
            lines += line;
        }
        write_file(dir.file("keys.txt"), lines);
        run_process({STRTRIE_PATH, dir.file("keys.txt"), dir.file("keys.da")});
        return read_file(dir.file("keys.da"));
    }();
    return bytes;
}

const Tool& triepack_tool() {
    static const Tool tool = [] {
        Tool t{"triepack", TRIEPACK_PATH, {}, "triepack: cannot open ", "triepack: cannot read ",
               "triepack: cannot write ", "triepack: cannot write ", image_bytes(), ""};
        t.failure_status = 1;
        t.names_reason = true;
        return t;
    }();
    return tool;
}

void expect_failure_kept_index(const ProcessResult& result, const std::string& message, const Scene& scene) {
    EXPECT_EQ(result.signal, 0) << "ended by a signal";
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(read_file(scene.index) == kEarlierIndex) << "the earlier output changed";
    EXPECT_EQ(list_directory(scene.out_dir), std::vector<std::string>{"index"}) << "a temporary file was left";
}

TEST(TriepackFaults, OutputInAReadOnlyDirectory) {
    if (std::string reason = why_permissions_do_not_bind(); !reason.empty()) GTEST_SKIP() << reason;
    const Tool& tool = triepack_tool();
    Scene scene(tool.good_input);
    chmod(scene.out_dir.c_str(), 0555);
    ProcessOptions options;
    options.drop_root = true;
    ProcessResult result = run_process(scene.unprivileged_command(tool), options);
    expect_failure_kept_index(result, tool.message(tool.index_not_created, scene.index, EACCES), scene);
}

TEST(TriepackFaults, FileSizeLimitBelowTheOutput) {
    const Tool& tool = triepack_tool();
    Scene scene(tool.good_input);
    ProcessOptions options;
    options.file_size_limit = 4096;
    ProcessResult result = run_process(tool.command(scene.file, scene.index), options);
    expect_failure_kept_index(result, tool.message(tool.index_not_written, scene.index, EFBIG), scene);

    ProcessResult unlimited = run_process(tool.command(scene.file, scene.index));
    EXPECT_EQ(unlimited.exit_code, 0) << unlimited.err;
    EXPECT_NE(read_file(scene.index), kEarlierIndex);
}

class TriepackSignal : public testing::TestWithParam<int> {};

std::vector<std::string> temporary_files(const std::string& dir) {
    std::vector<std::string> names = list_directory(dir);
    names.erase(std::remove(names.begin(), names.end(), "index"), names.end());
    return names;
}

// Stopped as soon as its temporary file appears, then signalled. A run that
// ends before it can be stopped with the file there is tried again.
TEST_P(TriepackSignal, WhileSavingLeavesTheEarlierOutput) {
    const Tool& tool = triepack_tool();
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        Scene scene(tool.good_input);
        int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, scene.out_dir.c_str(), IN_CREATE), 0);
        RunningProcess child(tool.command(scene.file, scene.index));
        struct pollfd created = {watch, POLLIN, 0};
        bool seen = poll(&created, 1, 20'000) == 1;
        child.send_signal(SIGSTOP);
        close(watch);
        if (!seen || child.exited() || temporary_files(scene.out_dir).empty()) {
            child.send_signal(SIGKILL);
            child.send_signal(SIGCONT);
            child.finish();
            ASSERT_LT(attempt, 20) << "triepack was never caught while saving";
            continue;
        }
        child.send_signal(GetParam());
        child.send_signal(SIGCONT);
        ProcessResult result = child.finish();
        EXPECT_EQ(result.signal, GetParam()) << "status " << result.exit_code << ": " << result.err;
        EXPECT_TRUE(read_file(scene.index) == kEarlierIndex) << "the earlier output changed";
        EXPECT_EQ(list_directory(scene.out_dir), std::vector<std::string>{"index"}) << "a temporary file was left";
        return;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, TriepackSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

}  // namespace
