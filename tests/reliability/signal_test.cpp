// SIGINT and SIGTERM at the moments when a tool has the most to lose: while
// combmine reads its model or writes its output (its temporary output file
// exists all along), while a trie tool builds and while it saves its image,
// while combclass compile and predict read their input (their temporary
// output exists from the start), while the split compile compiles (its
// temporary output exists once the model is read) and while import and
// predict write; predict with either kind of compiled model.
// The tool must end by the signal, leave no temporary file behind and leave
// the earlier Index byte for byte.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools.h"

namespace {

enum class Stage { reading, writing, building, saving, compiling };

struct SignalCase {
    const Tool* tool;
    int signal;
    Stage stage;
};

std::string stage_name(Stage stage) {
    switch (stage) {
    case Stage::reading: return "reading";
    case Stage::writing: return "writing";
    case Stage::building: return "building";
    case Stage::saving: return "saving";
    case Stage::compiling: return "compiling";
    }
    return "";
}

std::string case_name(const testing::TestParamInfo<SignalCase>& info) {
    return std::string(info.param.tool->name) + "_" + (info.param.signal == SIGINT ? "SIGINT" : "SIGTERM") + "_" +
           stage_name(info.param.stage);
}

void PrintTo(const SignalCase& c, std::ostream* out) {
    *out << c.tool->name << ' ' << (c.signal == SIGINT ? "SIGINT" : "SIGTERM") << " while " << stage_name(c.stage);
}

std::vector<SignalCase> signal_cases() {
    std::vector<SignalCase> cases;
    for (int signal_number : {SIGINT, SIGTERM}) {
        cases.push_back({&combmine_tool(), signal_number, Stage::reading});
        cases.push_back({&combmine_tool(), signal_number, Stage::writing});
        for (const Tool* tool : {&strtrie_tool(), &seqtrie_tool()}) {
            cases.push_back({tool, signal_number, Stage::building});
            cases.push_back({tool, signal_number, Stage::saving});
        }
        cases.push_back({&combclass_compile_tool(), signal_number, Stage::reading});
        cases.push_back({&combclass_predict_tool(), signal_number, Stage::reading});
        cases.push_back({&combclass_import_tool(), signal_number, Stage::writing});
        cases.push_back({&combclass_predict_tool(), signal_number, Stage::writing});
        cases.push_back({&combclass_compile_split_tool(), signal_number, Stage::compiling});
        cases.push_back({&combclass_predict_split_tool(), signal_number, Stage::reading});
        cases.push_back({&combclass_predict_split_tool(), signal_number, Stage::writing});
        cases.push_back({&combclass_predict_index_tool(), signal_number, Stage::reading});
        cases.push_back({&combclass_predict_index_tool(), signal_number, Stage::writing});
    }
    return cases;
}

// Enough keys that the build draws its bar for a while.
std::string many_keys(const Tool& tool) {
    std::string input;
    char line[64];
    for (int i = 0; i < 200'000; ++i) {
        // seqtrie keys spread over the 32-bit range: counting integers would
        // give a much slower build.
        if (&tool == &strtrie_tool()) {
            std::snprintf(line, sizeof line, "%d k%07d\n", i, i);
        } else {
            std::snprintf(line, sizeof line, "%d %u\n", i, static_cast<unsigned>(i) * 2654435761u);
        }
        input += line;
    }
    return input;
}

// One key of a million bytes: built quickly, saved as an image of 8 MB.
std::string one_long_key(const Tool& tool) {
    if (&tool == &strtrie_tool()) return "5 " + std::string(1'000'000, 'k') + "\n";
    std::string input = "5";
    for (int i = 0; i < 250'000; ++i) input += " 7";
    return input + "\n";
}

// A model whose output takes long to write: every combination of up to
// three of thirty items in each of many examples.
std::string large_model() {
    std::string model;
    unsigned state = 1;
    for (int e = 0; e < 400; ++e) {
        model += std::to_string(e % 3) + (e % 2 ? " 0.5" : " -0.25");
        for (int i = 0; i < 30; ++i) {
            state = state * 1103515245u + 12345u;
            model += ' ';
            model += std::to_string(state >> 16 & 1023);
        }
        model += "\n";
    }
    return model;
}

// A LIBSVM model of 20000 support vectors whose import takes long to write,
// and whose split model takes long to compile.
std::string large_libsvm_model() {
    std::string model = "svm_type c_svc\nkernel_type polynomial\ndegree 2\ngamma 1\ncoef0 1\nnr_class 2\n"
                        "total_sv 20000\nrho 0.5\nlabel 1 -1\nnr_sv 10000 10000\nSV\n";
    unsigned state = 1;
    for (int v = 0; v < 20'000; ++v) {
        model += v < 10'000 ? "0.5" : "-0.5";
        for (int f = 1; f <= 60; ++f) {
            state = state * 1103515245u + 12345u;
            if ((state >> 16) % 3 == 0) model += ' ' + std::to_string(f) + ":1";
        }
        model += "\n";
    }
    return model;
}

// 20000 examples, whose decision values take long to write.
std::string large_test_set() {
    std::string test;
    unsigned state = 7;
    for (int e = 0; e < 20'000; ++e) {
        test += "1";
        for (int f = 1; f <= 44; ++f) {
            state = state * 1103515245u + 12345u;
            if ((state >> 16) % 4 == 0) test += ' ' + std::to_string(f) + ":1";
        }
        test += "\n";
    }
    return test;
}

// The input and the command for a run stopped while writing; the input goes
// to standard input unless the command names `file`.
std::string writing_input(const Tool& tool) {
    if (&tool == &combmine_tool()) return large_model();
    if (&tool == &combclass_import_tool()) return large_libsvm_model();
    return large_test_set();
}

// The run reads its input from `file` when its stage needs one there.
bool reads_named_file(const SignalCase& c) {
    return c.stage == Stage::compiling || (c.stage == Stage::writing && c.tool == &combclass_import_tool());
}

std::vector<std::string> writing_command(const Tool& tool, const std::string& file, const std::string& index) {
    if (&tool == &combmine_tool()) return {tool.path, "0", "1", "3", "-", index};
    if (&tool == &combclass_import_tool()) return tool.command(file, index);
    return {tool.path, "predict", "--decision", tool.settings[1], "-", index};
}

// Input that stops before its end, so the tool waits for more.
std::string unfinished_input(const Tool& tool) {
    if (&tool == &combmine_tool()) return "0 1 1 2 3\n1 -1 2 3\n1 0.5 4";
    return tool.good_input.substr(0, tool.good_input.size() / 2);
}

std::vector<std::string> temporary_files(const std::string& dir) {
    std::vector<std::string> names = list_directory(dir);
    names.erase(std::remove(names.begin(), names.end(), "index"), names.end());
    return names;
}

bool holds_output(const std::string& dir) {
    std::vector<std::string> temporary = temporary_files(dir);
    struct stat info;
    return !temporary.empty() && stat((dir + "/" + temporary[0]).c_str(), &info) == 0 && info.st_size > 0;
}

using Clock = std::chrono::steady_clock;

// Collects the child's output until `ready` holds; false after twenty
// seconds or once the child has ended.
template <typename Ready>
bool wait_until(RunningProcess& child, Ready ready) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!ready()) {
        if (Clock::now() > deadline || child.exited()) return false;
        child.collect_output(2);
    }
    return true;
}

// Runs the tool up to the stage and stops it there. False when the tool
// ended before it could be stopped in the stage.
bool stop_in_stage(RunningProcess& child, const SignalCase& c, const std::string& out_dir, int watch) {
    const Tool& tool = *c.tool;
    switch (c.stage) {
    case Stage::reading:
        // The model is still coming, so combmine waits for it with its
        // temporary output file open.
        if (!child.write_input(unfinished_input(tool))) return false;
        if (!wait_until(child, [&] { return !temporary_files(out_dir).empty(); })) return false;
        child.send_signal(SIGSTOP);
        return !child.exited();
    case Stage::writing:
        if (&tool != &combclass_import_tool() && !child.write_input(writing_input(tool))) return false;
        child.close_input();
        if (!wait_until(child, [&] { return holds_output(out_dir); })) return false;
        child.send_signal(SIGSTOP);
        return !child.exited();
    case Stage::building:
        if (!child.write_input(many_keys(tool))) return false;
        child.close_input();
        if (!wait_until(child, [&] {
                return (child.out() + child.err()).find(tool.progress_label + ":   5% |") != std::string::npos;
            })) {
            return false;
        }
        child.send_signal(SIGSTOP);
        // Still building: the save, which begins the temporary file, has
        // not started.
        return !child.exited() && temporary_files(out_dir).empty();
    case Stage::saving: {
        if (!child.write_input(one_long_key(tool))) return false;
        child.close_input();
        struct pollfd created = {watch, POLLIN, 0};
        if (poll(&created, 1, 20'000) != 1) return false;
        child.send_signal(SIGSTOP);
        return !child.exited() && !temporary_files(out_dir).empty();
    }
    case Stage::compiling: {
        struct pollfd created = {watch, POLLIN, 0};
        if (poll(&created, 1, 20'000) != 1) return false;
        child.send_signal(SIGSTOP);
        return !child.exited() && !temporary_files(out_dir).empty();
    }
    }
    return false;
}

class SignalDuringRun : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringRun, LeavesTheEarlierIndexAndNoTemporaryFile) {
    const SignalCase& c = GetParam();
    const Tool& tool = *c.tool;
    // A fast machine may finish a stage before the tool is stopped in it;
    // then the run is tried again.
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        TempDir dir;
        const std::string out_dir = dir.file("out");
        ASSERT_EQ(mkdir(out_dir.c_str(), 0755), 0);
        const std::string index = out_dir + "/index";
        write_file(index, kEarlierIndex);
        std::vector<std::string> argv = tool.command("-", index);
        const std::string file = dir.file("in.txt");
        if (reads_named_file(c)) write_file(file, large_libsvm_model());
        if (c.stage == Stage::writing) argv = writing_command(tool, file, index);
        if (c.stage == Stage::compiling) argv = tool.command(file, index);

        // The save's temporary file is caught as it is created.
        int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, out_dir.c_str(), IN_CREATE), 0);
        RunningProcess child(argv);
        bool stopped = stop_in_stage(child, c, out_dir, watch);
        close(watch);
        if (!stopped) {
            child.send_signal(SIGKILL);
            child.finish();
            ASSERT_LT(attempt, 5) << "the tool was never caught " << stage_name(c.stage);
            continue;
        }
        child.send_signal(c.signal);
        child.send_signal(SIGCONT);
        ProcessResult result = child.finish();

        EXPECT_EQ(result.signal, c.signal) << "the tool must end by the signal; status " << result.exit_code;
        EXPECT_TRUE(read_file(index) == kEarlierIndex) << "the earlier Index changed";
        EXPECT_EQ(list_directory(out_dir), std::vector<std::string>{"index"}) << "a temporary file was left";
        return;
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, SignalDuringRun, testing::ValuesIn(signal_cases()), case_name);

}  // namespace
