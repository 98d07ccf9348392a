// combclass's commands given bad arguments and bad input of every kind: a
// message naming the file (and line), a non-zero status, and the output
// file left as it was.

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "svm_reference.h"
#include "test_support.h"

namespace {

// Runs the combclass and combmine programs as a user would, through run_process, and checks exit
// status, standard output, standard error and the files left behind. Most tests first build a
// Road, whose constructor imports, mines and compiles models in a temporary directory; the tests
// then damage copies of those files or combine them wrongly. Refused input and failed writes are
// expected to end with status 1, and wrong arguments with status 2 and the usage text. The largest
// test is a table of cases, of which a few are completed from Road's files after the table is
// built and before any case runs.
const std::string kCombclass = COMBCLASS_PATH;
const std::string kCombmine = COMBMINE_PATH;
// Put into the output file before each bad run and compared afterwards, so that a run which
// truncates or replaces its output before it finds the error is noticed.
const std::string kEarlier = "an earlier file\n";

// The program's path goes in front as argv[0], so callers give only the arguments. Tests that need
// to set standard input call run_process themselves.
ProcessResult run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// A directory with a good model, its combinations, its compiled file, its
// split model and a test set, and the same for a second model.
class Road {
public:
    // The steps depend on their order: import writes the .txt file that combmine reads, and
    // combmine writes the .comb file that the compile of three operands reads. The checks are
    // EXPECT because ASSERT returns from the function, which googletest does not allow in a
    // constructor; a failed step therefore marks the test as failed but the remaining steps still
    // run.
    Road() {
        // The fixed seed keeps the models the same from run to run, so a failure can be repeated.
        std::mt19937 random(3);
        model_text = random_model(random, false, 2, 1, 8).libsvm_text();
        write_file(dir.file("model.svm"), model_text);
        write_file(dir.file("other.svm"), random_model(random, false, 2, 1, 8).libsvm_text());
        for (const std::string name : {"model", "other"}) {
            EXPECT_EQ(run(kCombclass, {"import", dir.file(name + ".svm"), dir.file(name + ".txt")}).exit_code, 0);
            // The third number is the one that varies between the combmine runs: 2 here, and 1 and
            // 3 below for maxpat1.comb and maxpat3.comb.
            EXPECT_EQ(run(kCombmine, {"0", "1", "2", dir.file(name + ".txt"), dir.file(name + ".comb")}).exit_code, 0);
        }
        // These two files do not fit the compiled model on purpose. The first must be refused as
        // mined with another maxpat; the second supplies a combination of three items, which is
        // longer than the model's degree.
        EXPECT_EQ(run(kCombmine, {"0", "1", "1", dir.file("model.txt"), dir.file("maxpat1.comb")}).exit_code, 0);
        EXPECT_EQ(run(kCombmine, {"0", "1", "3", dir.file("model.txt"), dir.file("maxpat3.comb")}).exit_code, 0);
        // Compile with a combinations file between model and output writes model.cc; with only a
        // model and an output it writes the split model. Both kinds are kept because predict
        // reports different errors for them.
        EXPECT_EQ(run(kCombclass, {"compile", dir.file("model.svm"), dir.file("model.comb"), dir.file("model.cc")}).exit_code, 0);
        EXPECT_EQ(run(kCombclass, {"compile", dir.file("model.svm"), dir.file("model.split")}).exit_code, 0);
        write_file(dir.file("test.svm"), "1 1:1 2:1\n2 3:1\n");
        combinations = read_file(dir.file("model.comb"));
    }
    TempDir dir;
    std::string model_text;
    std::string combinations;
};

// One refused run. A case without a file works only on what Road made. The message is searched for
// as a substring, so it may be just the start of a line or, with the program name and line feed,
// the whole of it. An empty message would match anything, which is why cases that start with one
// must be completed before they run.
struct BadCase {
    std::string name;
    std::string file;      // written into the directory before the run ("" for none)
    std::string content;
    std::vector<std::string> args;  // file names are relative to the directory
    std::string message;   // expected in standard error, with DIR for the directory
};

std::string replace_line(const std::string& text, size_t line, const std::string& with) {
    size_t begin = 0;
    for (size_t i = 1; i < line; ++i) begin = text.find('\n', begin) + 1;
    size_t end = text.find('\n', begin);
    return text.substr(0, begin) + with + text.substr(end);
}

TEST(CombclassCommand, BadInputIsNamedAndLeavesTheOutputAsItWas) {
    Road road;
    const std::string& m = road.model_text;
    const std::string comb = road.combinations;
    // A model with a single support vector. The loop below gives that vector the features 1 to
    // 400, all with value 1, so that asking for 400 frequent features is asking for a table over
    // all of them.
    std::string big_model = "svm_type c_svc\nkernel_type polynomial\ndegree 3\ngamma 1\ncoef0 1\nnr_class 2\n"
                            "total_sv 1\nrho 0\nlabel 1 -1\nnr_sv 1 0\nSV\n1";
    for (int f = 1; f <= 400; ++f) big_model += " " + std::to_string(f) + ":1";
    std::string split = read_file(road.dir.file("model.split"));
    // Flips one bit of the middle byte. The XOR with 4 changes the byte whatever it was, and the
    // file keeps its length, so only the content can give the damage away.
    split[split.size() / 2] = static_cast<char>(split[split.size() / 2] ^ 4);
    std::vector<BadCase> cases = {
        // import
        {"rbf model", "bad.svm", replace_line(m, 2, "kernel_type rbf"), {"import", "bad.svm", "out"},
         "DIR/bad.svm:2: kernel_type rbf cannot be expanded"},
        {"degree 5", "bad.svm", replace_line(m, 3, "degree 5"), {"import", "bad.svm", "out"},
         "DIR/bad.svm:3: degree 5 cannot be expanded"},
        {"gamma 2", "bad.svm", replace_line(m, 4, "gamma 2"), {"import", "bad.svm", "out"},
         "DIR/bad.svm:5: gamma and coef0 must be equal and above 0 for the expansion: train with -g and -r equal"},
        {"value 3", "bad.svm", m + "", {"import", "bad.svm", "out"}, ""},  // replaced below
        {"missing model", "", "", {"import", "missing.svm", "out"}, "cannot open DIR/missing.svm"},
        // compile
        {"longer than the degree", "bad.comb", "", {"compile", "model.svm", "bad.comb", "out"},
         "DIR/bad.comb:1: combination "},
        {"problem out of range", "bad.comb", replace_line(comb, 2, "99:1.5  1"), {"compile", "model.svm", "bad.comb", "out"},
         "DIR/bad.comb:2: problem 99 is not a problem of the model"},
        {"malformed line", "bad.comb", replace_line(comb, 3, "0:x  1"), {"compile", "model.svm", "bad.comb", "out"},
         "DIR/bad.comb:3: not a combination line"},
        {"no items", "bad.comb", replace_line(comb, 1, "0:1.5"), {"compile", "model.svm", "bad.comb", "out"},
         "DIR/bad.comb:1: not a combination line"},
        {"unknown item", "bad.comb", replace_line(comb, 2, "0:1.5  1000"), {"compile", "model.svm", "bad.comb", "out"},
         "DIR/bad.comb:2: item 1000 is no feature of the model"},
        {"another model", "", "", {"compile", "model.svm", "other.comb", "out"},
         "the combinations come from another model or another maxpat"},
        {"another maxpat", "", "", {"compile", "model.svm", "maxpat1.comb", "out"},
         "DIR/maxpat1.comb:1: weight differs from the model"},
        {"repeated combination", "bad.comb", comb + comb.substr(0, comb.find('\n') + 1),
         {"compile", "model.svm", "bad.comb", "out"},
         "DIR/bad.comb:" + std::to_string(std::count(comb.begin(), comb.end(), '\n') + 1) + ": combination " +
             comb.substr(comb.find("  ") + 2, comb.find('\n') - comb.find("  ") - 2) +
             " appears twice (first on line 1)"},
        {"combinations missing", "", "", {"compile", "model.svm", "missing.comb", "out"}, "cannot open DIR/missing.comb"},
        // the split compile, besides every case of import (added below)
        {"a table too large", "big.svm", big_model, {"compile", "--frequent", "400", "big.svm", "out"},
         "combclass: DIR/big.svm: the table of 400 frequent features would be too large for a compiled model\n"},
        {"split model over its input", "", "", {"compile", "model.svm", "model.svm"},
         "combclass: DIR/model.svm: the output would replace an input\n"},
        {"precomputed kernel", "pre.svm", replace_line(m, 2, "kernel_type precomputed"), {"compile", "pre.svm", "out"},
         "combclass: DIR/pre.svm:2: kernel_type precomputed cannot be compiled: its support vectors are indices of "
         "training examples, not features, so the kernel values are not in the model\n"},
        {"unknown kernel", "bad.svm", replace_line(m, 2, "kernel_type gauss"), {"compile", "bad.svm", "out"},
         "combclass: DIR/bad.svm:2: unknown kernel_type gauss\n"},
        {"--frequent of an index model", "rbf.svm", replace_line(m, 2, "kernel_type rbf"),
         {"compile", "--frequent", "2", "rbf.svm", "out"}, "combclass: DIR/rbf.svm: --frequent is for models of the split road"},
        // predict
        {"empty test line", "bad.test", "1 1:1\n\n", {"predict", "model.cc", "bad.test", "out"}, "DIR/bad.test:2: no label"},
        {"index not ascending", "bad.test", "1 1:1\n1 4:1 2:1\n", {"predict", "model.cc", "bad.test", "out"},
         "DIR/bad.test:2: feature indices are not ascending"},
        {"value 2", "bad.test", "1 1:2\n", {"predict", "--decision", "model.cc", "bad.test", "out"},
         "DIR/bad.test:1: a feature value other than 0 or 1"},
        {"text for an index", "bad.test", "1 1:1\n1 2:1\n-1 x:1\n", {"predict", "model.cc", "bad.test", "out"},
         "DIR/bad.test:3: a feature is not INDEX:VALUE"},
        {"text for a label", "bad.test", "one 1:1\n", {"predict", "model.cc", "bad.test", "out"},
         "DIR/bad.test:1: the label is not a number"},
        {"not a compiled model", "", "", {"predict", "model.svm", "test.svm", "out"}, "DIR/model.svm: not a compiled model"},
        {"truncated compiled model", "cut.cc", "", {"predict", "cut.cc", "test.svm", "out"}, "DIR/cut.cc: corrupt compiled model"},
        {"missing test", "", "", {"predict", "model.cc", "missing.test", "out"}, "cannot open DIR/missing.test"},
        {"probabilities of a model without them", "", "", {"predict", "-b", "1", "model.split", "test.svm", "out"},
         "combclass: DIR/model.split: the model has no probability information (probA, probB): train it with -b 1"},
        {"damaged split model", "bad.split", split, {"predict", "bad.split", "test.svm", "out"},
         "combclass: DIR/bad.split: damaged compiled model (its checksum does not match its bytes)\n"},
    };
    // Completes the cases whose content has to be derived from generated files. The loop takes
    // references so that the changes reach the table, and the names tie the code to the rows: a
    // renamed row would run uncompleted.
    for (BadCase& c : cases) {
        if (std::string(c.name) == "value 3") {
            const std::string sv = "SV\n";
            size_t first_sv = m.find(sv) + sv.size();
            size_t colon = m.find(":1", first_sv);
            c.content = m.substr(0, colon) + ":3" + m.substr(colon + 2);
            c.message = "DIR/bad.svm:12: feature";
        }
        if (std::string(c.name) == "longer than the degree") {
            // A line of three items that combmine wrote for maxpat 3.
            std::string maxpat3 = read_file(road.dir.file("maxpat3.comb"));
            // Goes through the lines that end in a line feed and stops at the first with three
            // items, recognised by the two spaces between them: "0:0.5  1 4 7" has the items "1 4
            // 7". The items also complete the expected message, which so far ends after
            // "combination ".
            for (size_t at = 0, end; (end = maxpat3.find('\n', at)) != std::string::npos; at = end + 1) {
                std::string line = maxpat3.substr(at, end - at);
                std::string items = line.substr(line.find("  ") + 2);
                if (std::count(items.begin(), items.end(), ' ') == 2) {
                    c.content = line + "\n";
                    c.message += items + " is longer than the model's degree";
                    break;
                }
            }
            // Without a line of three items the case would compile an empty file and test
            // something else, so the test stops here.
            ASSERT_NE(c.content, "");
        }
        if (std::string(c.name) == "truncated compiled model") {
            std::string compiled = read_file(road.dir.file("model.cc"));
            // Only the tail is cut off. The front still identifies the file, so the expected error
            // is a corrupt compiled model, not the "not a compiled model" that the plain model.svm
            // gets.
            c.content = compiled.substr(0, compiled.size() - 8);
        }
    }
    // The two-operand compile takes every model import refuses but names a
    // missing one as import does.
    for (size_t i = 0, count = cases.size(); i < count; ++i) {
        if (cases[i].args[0] != "import" || std::string(cases[i].name) != "missing model") continue;
        // A copy, since the import case must stay as it is and push_back may move the elements.
        // The loop's count was taken beforehand, so added cases are not visited again.
        BadCase c = cases[i];
        c.name = "split compile, " + c.name;
        c.args[0] = "compile";
        cases.push_back(c);
    }
    for (const BadCase& c : cases) {
        // Files of earlier cases stay in the directory, and names such as bad.svm are simply
        // written over.
        if (!c.file.empty()) write_file(road.dir.file(c.file), c.content);
        write_file(road.dir.file("out"), kEarlier);
        // Listed after both writes, so that the case's own input and the output file count as
        // present before the run and only what the program itself adds or removes shows up.
        const std::vector<std::string> before = list_directory(road.dir.path());
        std::vector<std::string> args;
        for (const std::string& a : c.args) {
            // Options, numbers and command names are passed as they stand; everything else becomes
            // a path in the directory. In "compile --frequent 2 rbf.svm out" only the last two are
            // changed. A file name in the table therefore must not begin with a digit or a dash.
            const bool literal = a[0] == '-' || std::isdigit(static_cast<unsigned char>(a[0])) || a == "import" ||
                                 a == "compile" || a == "predict";
            args.push_back(literal ? a : road.dir.file(a));
        }
        ProcessResult result = run(kCombclass, args);
        std::string message = c.message;
        // The search starts from the front after each replacement, so the directory's path must
        // not contain "DIR" itself.
        for (size_t at; (at = message.find("DIR")) != std::string::npos;) message.replace(at, 3, road.dir.path());
        // EXPECT lets the remaining cases run after a failure, and the case name in the output
        // tells which one failed.
        EXPECT_EQ(result.exit_code, 1) << c.name << ": " << result.err;
        EXPECT_NE(result.err.find(message), std::string::npos) << c.name << ": " << result.err;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(read_file(road.dir.file("out")), kEarlier) << c.name;
        EXPECT_EQ(list_directory(road.dir.path()), before) << c.name << ": no temporary file stays";
    }
}

// The split model takes 0/1 examples only; the same model compiled with
// --index takes any values, and on 0/1 examples predicts as the split model.
TEST(CombclassCommand, TheIndexModelOfAnyModelTakesRealValues) {
    Road road;
    const std::string index = road.dir.file("model.index");
    ProcessResult compiled = run(kCombclass, {"compile", "--index", road.dir.file("model.svm"), index});
    ASSERT_EQ(compiled.exit_code, 0) << compiled.err;
    // rfind with position 0 can match only at the very start, so this checks that the text begins
    // with the prefix. The same form is used for the usage text below.
    EXPECT_EQ(compiled.err.rfind("combclass: index model: polynomial kernel, 0/1 values, ", 0), 0u) << compiled.err;
    const std::string split_out = road.dir.file("split.out"), index_out = road.dir.file("index.out");
    ProcessResult split = run(kCombclass, {"predict", "--decision", road.dir.file("model.split"),
                                           road.dir.file("test.svm"), split_out});
    ProcessResult by_index = run(kCombclass, {"predict", "--decision", index, road.dir.file("test.svm"), index_out});
    ASSERT_EQ(split.exit_code, 0) << split.err;
    ASSERT_EQ(by_index.exit_code, 0) << by_index.err;
    EXPECT_EQ(by_index.out, split.out);
    const std::vector<DecisionLine> a = read_decision_lines(read_file(split_out));
    const std::vector<DecisionLine> b = read_decision_lines(read_file(index_out));
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].label, b[i].label);
        // Labels must be equal, but decision values only close, since the two kinds of model need
        // not round alike.
        for (size_t p = 0; p < a[i].decisions.size(); ++p) EXPECT_TRUE(close_enough(a[i].decisions[p], b[i].decisions[p]));
    }
    write_file(road.dir.file("real.svm"), "1 1:0.5 2:-2\n2 3:1.25\n");
    ProcessResult refused = run(kCombclass, {"predict", road.dir.file("model.split"), road.dir.file("real.svm"), split_out});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("real.svm:1: a feature value other than 0 or 1"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("compile the model with --index"), std::string::npos) << refused.err;
    ProcessResult taken = run(kCombclass, {"predict", index, road.dir.file("real.svm"), index_out});
    EXPECT_EQ(taken.exit_code, 0) << taken.err;
    EXPECT_EQ(std::count(taken.out.begin(), taken.out.end(), '\n'), 1);
}

// /dev/full is a Linux device on which every write fails for lack of space, so the error path is
// reached without filling a disk. The runs cover import, both forms of compile, and predict with
// both kinds of compiled model, once with several threads.
TEST(CombclassCommand, AFullDiskIsAFailedWrite) {
    Road road;
    const std::vector<std::vector<std::string>> cases = {
        {"import", road.dir.file("model.svm"), "/dev/full"},
        {"compile", road.dir.file("model.svm"), road.dir.file("model.comb"), "/dev/full"},
        {"predict", road.dir.file("model.cc"), road.dir.file("test.svm"), "/dev/full"},
        {"compile", road.dir.file("model.svm"), "/dev/full"},
        {"predict", "--threads", "3", road.dir.file("model.split"), road.dir.file("test.svm"), "/dev/full"},
    };
    for (const auto& args : cases) {
        ProcessResult result = run(kCombclass, args);
        EXPECT_EQ(result.exit_code, 1) << args[0];
        // Compared as a whole, so a second message after the first would fail the test too.
        // Standard output must stay empty: no result may be announced when the output was not
        // written.
        EXPECT_EQ(result.err, "combclass: cannot write /dev/full: No space left on device\n") << args[0];
        EXPECT_EQ(result.out, "") << args[0];
    }
}

// "-" reads standard input; when that is redirected from the output file,
// writing the output would destroy the input, as with a name or a link.
TEST(CombclassCommand, AnOutputThatIsStandardInputIsRefused) {
    Road road;
    const std::string test = read_file(road.dir.file("test.svm"));
    struct Case {
        std::vector<std::string> args;
        std::string input;  // standard input, and the output
    };
    const std::vector<Case> cases = {
        {{"predict", road.dir.file("model.cc"), "-", road.dir.file("test.svm")}, "test.svm"},
        {{"predict", "--decision", road.dir.file("model.cc"), "-", road.dir.file("test.svm")}, "test.svm"},
        {{"compile", road.dir.file("model.svm"), "-", road.dir.file("model.comb")}, "model.comb"},
    };
    for (const Case& c : cases) {
        ProcessOptions options;
        // The same file is opened as standard input and named as the output in the arguments, so
        // the program can notice the clash only from the open input, not by comparing names.
        options.stdin_file = road.dir.file(c.input);
        const std::string before = read_file(road.dir.file(c.input));
        std::vector<std::string> argv = {kCombclass};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessResult result = run_process(argv, options);
        EXPECT_EQ(result.exit_code, 1) << c.args[0];
        EXPECT_EQ(result.err, "combclass: " + road.dir.file(c.input) + ": the output would replace an input\n");
        EXPECT_EQ(read_file(road.dir.file(c.input)), before) << c.args[0];
    }
    // From a pipe, or into another file, "-" works.
    ProcessOptions piped;
    // A pipe has no file that the output could replace, so the same predict command with "-" must
    // now succeed.
    piped.stdin_data = test;
    std::vector<std::string> predict = {kCombclass, "predict", road.dir.file("model.cc"), "-", road.dir.file("p")};
    EXPECT_EQ(run_process(predict, piped).exit_code, 0);
    ProcessOptions from_file;
    from_file.stdin_file = road.dir.file("model.comb");
    std::vector<std::string> compile = {kCombclass, "compile", road.dir.file("model.svm"), "-", road.dir.file("c.cc")};
    EXPECT_EQ(run_process(compile, from_file).exit_code, 0);
    // Reading the combinations from standard input must give the same bytes as naming the file, as
    // Road did for model.cc.
    EXPECT_EQ(read_file(road.dir.file("c.cc")), read_file(road.dir.file("model.cc")));
}

// Help that was asked for is a result: it goes to standard output with status 0, whereas the same
// usage text after wrong arguments goes to standard error with status 2.
TEST(CombclassCommand, HelpAndVersionAnswerOnStandardOutput) {
    ProcessResult help = run(kCombclass, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: combclass import LIBSVM_MODEL MODEL\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("Exit status: 0 done"), std::string::npos) << help.out;
    ProcessResult version = run(kCombclass, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.err, "");
    // The version macro is joined to its neighbours by the compiler, so it has to be defined as a
    // string literal.
    EXPECT_EQ(version.out, "combclass (combtrie) " COMBCLASS_VERSION "\n");
}

// No Road is needed, because these runs must be refused for their arguments alone. They cover too
// few and too many operands, unknown commands and options, option values that are missing or out
// of range, options that do not go together, and --help or --version given with anything else.
TEST(CombclassCommand, BadArgumentsShowTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"import", "a"}, {"compile", "a"}, {"compile", "a", "b", "c", "d"}, {"compile", "--frequent", "x", "a", "b"},
        {"compile", "--frequent", "2", "a", "b", "c"}, {"predict", "a", "b"}, {"predict", "--decision", "a", "b"},
        {"predict", "--decisions", "a", "b", "c"}, {"predict", "--threads", "a", "b", "c"},
        {"predict", "--threads", "-1", "a", "b", "c"}, {"classify", "a", "b", "c"}, {"--help", "import"},
        {"compile", "--index", "a", "b", "c"}, {"compile", "--index", "--frequent", "2", "a", "b"},
        {"predict", "-b", "2", "a", "b", "c"}, {"predict", "-b", "a", "b", "c"},
        {"--version", "x"}, {"import", "--help"}, {"-h"}};
    for (const auto& args : cases) {
        ProcessResult result = run(kCombclass, args);
        // Status 2 keeps a wrong command line apart from bad input, which gives 1; a run that got
        // as far as trying to open "a" would show up here.
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.err.rfind("Usage: combclass import LIBSVM_MODEL MODEL\n", 0), 0u) << result.err;
    }
}

}  // namespace
