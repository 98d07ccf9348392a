// A mapped file shrunk by another program while a tool reads it (as `cp
// smaller.da live.da` does: it truncates the file first): trieq and
// combclass predict must say so with status 1, not die of SIGBUS, and
// predict must leave its earlier output and no temporary file.

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tools.h"

namespace {

// Waits until the child has mapped `path` (its /proc maps name it).
bool wait_for_mapping(int pid, const std::string& path) {
    for (int tries = 0; tries < 5000; ++tries) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        std::string line;
        while (std::getline(maps, line)) {
            if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Runs `argv` with standard input held open, empties `mapped` once the child
// has mapped it, then feeds `input`.
ProcessResult run_while_emptied(const std::vector<std::string>& argv, const std::string& mapped,
                                const std::string& input) {
    RunningProcess child(argv);
    EXPECT_TRUE(wait_for_mapping(child.pid(), mapped)) << "the file was never mapped";
    EXPECT_EQ(truncate(mapped.c_str(), 0), 0);
    child.write_input(input);
    return child.finish();
}

TEST(ChangedFile, TrieqSaysTheImageChanged) {
    TempDir dir;
    std::string entries;
    for (int i = 0; i < 20000; ++i) entries += std::to_string(i) + " key" + std::to_string(100000 + i) + "\n";
    write_file(dir.file("keys.txt"), entries);
    ASSERT_EQ(run_process({STRTRIE_PATH, dir.file("keys.txt"), dir.file("live.da")}).exit_code, 0);
    const std::string trieq = std::string(TRIEQ_PATH);
    for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{{}, {"--prefix"}}) {
        SCOPED_TRACE(mode.empty() ? "lookups" : mode[0]);
        write_file(dir.file("image.da"), read_file(dir.file("live.da")));
        std::vector<std::string> argv = {trieq};
        argv.insert(argv.end(), mode.begin(), mode.end());
        argv.push_back(dir.file("image.da"));
        ProcessResult result = run_while_emptied(argv, dir.file("image.da"), "key100007\nkey119999\n");
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "trieq: " + dir.file("image.da") + ": the file changed while it was read\n");
    }
}

TEST(ChangedFile, PredictSaysTheModelChangedAndKeepsTheEarlierOutput) {
    TempDir dir;
    write_file(dir.file("model.cc"), read_file(combclass_compiled_model()));
    write_file(dir.file("out"), kEarlierIndex);
    const std::string test = read_file(combclass_test_set());
    ProcessResult result =
        run_while_emptied({COMBCLASS_PATH, "predict", dir.file("model.cc"), "-", dir.file("out")}, dir.file("model.cc"),
                          test);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "combclass: " + dir.file("model.cc") + ": the file changed while it was read\n");
    EXPECT_EQ(read_file(dir.file("out")), kEarlierIndex);
    EXPECT_EQ(list_directory(dir.path()), (std::vector<std::string>{"model.cc", "out"})) << "no temporary file";
}

}  // namespace
