// predict --threads N: every N gives the one thread's output file, accuracy
// (or regression) lines and, on a bad line, message, for every kind of
// compiled model.

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "svm_reference.h"
#include "test_support.h"

namespace {

const std::string kCombclass = COMBCLASS_PATH;
const std::string kCombmine = COMBMINE_PATH;
const std::string kEarlier = "an earlier file\n";
const std::vector<std::string> kThreads = {"2", "3", "8", "0"};

ProcessResult run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// A model of five classes at degree 2 compiled both ways, the same with an
// rbf kernel and a regression with one, both index models, and 3000 random
// examples for them.
class Compiled {
public:
    Compiled() {
        std::mt19937 random(29);
        ReferenceModel model = random_model(random, false, 2, 0.5, 30, 5);
        write_file(svm, model.libsvm_text());
        EXPECT_EQ(run(kCombclass, {"import", svm, dir.file("model.txt")}).exit_code, 0);
        EXPECT_EQ(run(kCombmine, {"0", "1", "2", dir.file("model.txt"), dir.file("model.comb")}).exit_code, 0);
        EXPECT_EQ(run(kCombclass, {"compile", svm, dir.file("model.comb"), expansion}).exit_code, 0);
        EXPECT_EQ(run(kCombclass, {"compile", "--frequent", "12", svm, split}).exit_code, 0);
        std::string rbf_text = model.libsvm_text();
        const std::string polynomial = "kernel_type polynomial\ndegree 2\n";
        rbf_text.replace(rbf_text.find(polynomial), polynomial.size(), "kernel_type rbf\n");
        write_file(dir.file("rbf.svm"), rbf_text);
        EXPECT_EQ(run(kCombclass, {"compile", dir.file("rbf.svm"), rbf}).exit_code, 0);
        // A regression: one coefficient per vector, no label, no nr_sv.
        std::string svr_text = random_model(random, false, 2, 0.5, 30, 2).libsvm_text();
        svr_text.replace(svr_text.find("c_svc"), 5, "epsilon_svr");
        svr_text.replace(svr_text.find(polynomial), polynomial.size(), "kernel_type rbf\n");
        svr_text.erase(svr_text.find("label"), svr_text.find('\n', svr_text.find("label")) + 1 - svr_text.find("label"));
        svr_text.erase(svr_text.find("nr_sv"), svr_text.find('\n', svr_text.find("nr_sv")) + 1 - svr_text.find("nr_sv"));
        write_file(dir.file("svr.svm"), svr_text);
        EXPECT_EQ(run(kCombclass, {"compile", dir.file("svr.svm"), svr}).exit_code, 0);
        for (const ReferenceExample& example : random_examples(random, model, 3000, 33)) lines.push_back(example.line);
    }
    TempDir dir;
    std::string svm = dir.file("model.svm"), expansion = dir.file("model.cc"), split = dir.file("model.split"),
                rbf = dir.file("rbf.index"), svr = dir.file("svr.index");
    std::vector<std::string> lines;
};

std::string joined(const std::vector<std::string>& lines, size_t times = 1) {
    std::string text;
    for (size_t t = 0; t < times; ++t)
        for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The predict command, with --threads N unless N is empty.
std::vector<std::string> predict(const std::string& threads, bool with_decisions, const std::string& model,
                                 const std::string& test, const std::string& out) {
    std::vector<std::string> args = {"predict"};
    if (with_decisions) args.push_back("--decision");
    if (!threads.empty()) args.insert(args.end(), {"--threads", threads});
    args.insert(args.end(), {model, test, out});
    return args;
}

// The examples repeated to 72000 lines, so that the runs of lines in flight
// (eight a thread, of 256 lines each) are reused many times, from a file
// and from a pipe.
TEST(CombclassThreads, OutputIsTheOneThreadsForEveryCount) {
    Compiled compiled;
    const std::string test = compiled.dir.file("test.svm");
    write_file(test, joined(compiled.lines, 24));
    for (const std::string& model : {compiled.expansion, compiled.split, compiled.rbf, compiled.svr}) {
        for (bool with_decisions : {false, true}) {
            SCOPED_TRACE(model + (with_decisions ? " with --decision" : ""));
            const std::string one_file = compiled.dir.file("one.out");
            ProcessResult one = run(kCombclass, predict("", with_decisions, model, test, one_file));
            ASSERT_EQ(one.exit_code, 0) << one.err;
            const std::string expected = read_file(one_file);
            ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 72000);
            for (const std::string& threads : std::vector<std::string>{"1", "2", "3", "8", "0"}) {
                const std::string out = compiled.dir.file("threads.out");
                ProcessResult result = run(kCombclass, predict(threads, with_decisions, model, test, out));
                EXPECT_EQ(result.exit_code, 0) << threads << ": " << result.err;
                EXPECT_EQ(result.err, "") << threads;
                EXPECT_EQ(result.out, one.out) << threads;
                EXPECT_TRUE(read_file(out) == expected) << threads << " threads wrote another file";
            }
            // The runs read from a pipe while the threads classify.
            ProcessOptions piped;
            piped.stdin_data = read_file(test);
            std::vector<std::string> argv = {kCombclass};
            for (const std::string& a : predict("3", with_decisions, model, "-", compiled.dir.file("piped.out")))
                argv.push_back(a);
            ProcessResult from_pipe = run_process(argv, piped);
            EXPECT_EQ(from_pipe.exit_code, 0) << from_pipe.err;
            EXPECT_EQ(from_pipe.out, one.out);
            EXPECT_TRUE(read_file(compiled.dir.file("piped.out")) == expected) << "from a pipe";
        }
    }
}

// Bad lines in different threads' shares and blocks: the first one is named,
// as one thread names it, and the output is left as it was.
TEST(CombclassThreads, ABadLineIsTheOneThreadsMessage) {
    Compiled compiled;
    // Runs are of 256 lines, eight a thread in flight: the last line of a run
    // and the first of the next, the first run to reuse a slot with eight
    // threads (16385), one of the last.
    const std::vector<std::vector<size_t>> bad_lines = {{40'000},       {9'000, 40'000}, {1, 65'536},
                                                        {68'000, 72'000}, {256, 257},     {16'385}};
    for (const std::vector<size_t>& bad : bad_lines) {
        std::vector<std::string> lines;
        for (size_t t = 0; t < 24; ++t) lines.insert(lines.end(), compiled.lines.begin(), compiled.lines.end());
        for (size_t line : bad) lines[line - 1] = "1 5:1 3:1";
        const std::string test = compiled.dir.file("bad.svm");
        write_file(test, joined(lines));
        const std::string out = compiled.dir.file("out");
        for (const std::string& model : {compiled.expansion, compiled.split, compiled.svr}) {
            SCOPED_TRACE(model + ", bad line " + std::to_string(bad[0]));
            write_file(out, kEarlier);
            ProcessResult one = run(kCombclass, predict("", true, model, test, out));
            ASSERT_EQ(one.exit_code, 1);
            ASSERT_EQ(one.err, "combclass: " + test + ":" + std::to_string(bad[0]) +
                                   ": feature indices are not ascending\n");
            for (const std::string& threads : kThreads) {
                ProcessResult result = run(kCombclass, predict(threads, true, model, test, out));
                EXPECT_EQ(result.exit_code, 1) << threads;
                EXPECT_EQ(result.err, one.err) << threads;
                EXPECT_EQ(result.out, "") << threads;
                EXPECT_EQ(read_file(out), kEarlier) << threads;
            }
        }
    }
}

TEST(CombclassThreads, CountsThatAreNotOneAreUsageErrors) {
    Compiled compiled;
    const std::string test = compiled.dir.file("test.svm");
    write_file(test, joined(compiled.lines));
    const std::string out = compiled.dir.file("out");
    std::vector<std::vector<std::string>> cases = {{"predict", "--threads"},
                                                   {"predict", compiled.split, test, out, "--threads", "2"},
                                                   {"predict", "--threads", compiled.split, test, out},
                                                   {"predict", "--threads", "2", "--threads", "4097", compiled.split, test, out}};
    for (const std::string threads : {"", "x", "-1", "+2", "1.5", " 2", "2 ", "4097", "99999999999999999999"})
        cases.push_back({"predict", "--threads", threads, compiled.split, test, out});
    for (const std::vector<std::string>& args : cases) {
        ProcessResult result = run(kCombclass, args);
        EXPECT_EQ(result.exit_code, 2) << testing::PrintToString(args);
        EXPECT_EQ(result.err.rfind("Usage: combclass import LIBSVM_MODEL MODEL\n", 0), 0u) << result.err;
        EXPECT_FALSE(file_exists(out));
    }
    ProcessResult most = run(kCombclass, predict("4096", false, compiled.split, test, out));
    EXPECT_EQ(most.exit_code, 0) << "4096 threads are allowed: " << most.err;
}

}  // namespace
