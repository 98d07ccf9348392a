// Models of every svm type, kernel and feature kind, trained and predicted
// by svm-train and svm-predict once (tests/data/combclass/kinds/make.sh):
// combclass compile takes each, and combclass predict, with and without
// -b 1, writes what svm-predict wrote. Labels are equal as text; regression
// values within 1e-9 (relative, absolute below 1), since the kernel sums may
// run in another order; probabilities and the figures of the standard
// output within one unit of the sixth significant digit, which is all that
// svm-predict prints of them, and probabilities equal as text on at least
// 99.9 % of the lines over all fixtures.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string kCombclass = COMBCLASS_PATH;
const std::string kKinds = std::string(TEST_DATA_DIR) + "/combclass/kinds";

ProcessResult combclass(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kCombclass};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The whole word as a number, or false.
bool number(const std::string& word, double& value) {
    if (word.empty()) return false;
    char* end = nullptr;
    value = std::strtod(word.c_str(), &end);
    return *end == '\0';
}

// Within one unit of the sixth significant digit of the larger of the two,
// as %g prints them.
bool same_to_six_digits(double a, double b) {
    const double larger = std::max(std::fabs(a), std::fabs(b));
    if (larger == 0) return true;
    const double unit = std::pow(10.0, std::floor(std::log10(larger)) - 5);
    return std::fabs(a - b) <= unit * (1 + 1e-9);
}

bool same_value(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); }

// Lines of words, each equal as text or, where both are numbers, by `same`.
template <class Same>
void expect_same_lines(const std::string& got, const std::string& expected, const std::string& what, Same same) {
    const std::vector<std::string> got_lines = split_lines(got), expected_lines = split_lines(expected);
    ASSERT_EQ(got_lines.size(), expected_lines.size()) << what << ":\n" << got;
    for (size_t i = 0; i < got_lines.size(); ++i) {
        const std::vector<std::string> g = split_words(got_lines[i]), e = split_words(expected_lines[i]);
        bool equal = g.size() == e.size();
        for (size_t w = 0; equal && w < g.size(); ++w) {
            double a, b;
            equal = g[w] == e[w] || (number(g[w], a) && number(e[w], b) && same(a, b));
        }
        EXPECT_TRUE(equal) << what << ", line " << i + 1 << ": " << got_lines[i] << "\n  svm-predict: "
                           << expected_lines[i];
    }
}

std::string svm_type_of(const std::string& model) {
    std::istringstream in(model);
    std::string key, value;
    in >> key >> value;
    return key == "svm_type" ? value : "";
}

struct Fixture {
    std::string name, data;
    bool probability;
};

std::vector<Fixture> fixtures() {
    std::vector<Fixture> list;
    std::istringstream in(read_file(kKinds + "/fixtures.list"));
    Fixture f;
    int probability;
    while (in >> f.name >> f.data >> probability) {
        f.probability = probability == 1;
        list.push_back(f);
    }
    return list;
}

struct ProbabilityLines {
    size_t all = 0, as_text = 0;  // equal to svm-predict's as text
};

// One fixture's compile and predictions (a failed step ends this fixture
// only).
void check(const Fixture& f, ProbabilityLines& probability_lines) {
    const std::string base = kKinds + "/" + f.name, test = kKinds + "/" + f.data + ".test";
    const std::string type = svm_type_of(read_file(base + ".model"));
    const bool regression = type == "epsilon_svr" || type == "nu_svr";
    TempDir dir;
    ProcessResult compiled = combclass({"compile", base + ".model", dir.file("compiled")});
    ASSERT_EQ(compiled.exit_code, 0) << compiled.err;

    ProcessResult predicted = combclass({"predict", dir.file("compiled"), test, dir.file("out")});
    ASSERT_EQ(predicted.exit_code, 0) << predicted.err;
    const std::string out = read_file(dir.file("out")), expected = read_file(base + ".predict");
    if (regression) {
        expect_same_lines(out, expected, "values", same_value);
    } else {
        EXPECT_EQ(out, expected);
    }
    expect_same_lines(predicted.out, read_file(base + ".stdout"), "standard output", same_to_six_digits);
    if (!f.probability) return;

    predicted = combclass({"predict", "-b", "1", dir.file("compiled"), test, dir.file("out")});
    ASSERT_EQ(predicted.exit_code, 0) << predicted.err;
    const std::string b1 = read_file(dir.file("out")), b1_expected = read_file(base + ".b1.predict");
    if (regression) {
        expect_same_lines(b1, b1_expected, "values with -b 1", same_value);
    } else {
        // The label (the most probable class) and the "labels" line as
        // text, the probabilities to six digits.
        const std::vector<std::string> got = split_lines(b1), want = split_lines(b1_expected);
        ASSERT_EQ(got.size(), want.size()) << b1;
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], want[0]);
        for (size_t i = 1; i < got.size(); ++i) {
            const std::vector<std::string> g = split_words(got[i]), e = split_words(want[i]);
            ASSERT_EQ(g.size(), e.size()) << "line " << i + 1 << ": " << got[i];
            EXPECT_EQ(g[0], e[0]) << "label, line " << i + 1;
            for (size_t w = 1; w < g.size(); ++w) {
                double a, b;
                ASSERT_TRUE(number(g[w], a) && number(e[w], b)) << "line " << i + 1 << ": " << got[i];
                EXPECT_TRUE(same_to_six_digits(a, b)) << "line " << i + 1 << ": " << got[i]
                                                      << "\n  svm-predict -b 1: " << want[i];
            }
            ++probability_lines.all;
            if (got[i] == want[i]) ++probability_lines.as_text;
        }
    }
    expect_same_lines(predicted.out, read_file(base + ".b1.stdout"), "standard output with -b 1",
                      same_to_six_digits);
}

TEST(CombclassKinds, EveryModelGivesSvmPredictsOutput) {
    const std::vector<Fixture> all = fixtures();
    ASSERT_GT(all.size(), 100u);
    ProbabilityLines lines;
    for (const Fixture& f : all) {
        SCOPED_TRACE(f.name);
        check(f, lines);
    }
    EXPECT_GT(lines.all, 0u);
    EXPECT_GE(1000 * lines.as_text, 999 * lines.all)
        << lines.all - lines.as_text << " of " << lines.all << " probability lines differ from svm-predict's as text";
}

// What cannot be answered is refused, named, and no output is left: a
// precomputed kernel (its values are not in the model), and probabilities
// asked of a model trained without them.
TEST(CombclassKinds, RefusesWhatTheModelCannotAnswer) {
    TempDir dir;
    ProcessResult refused = combclass({"compile", kKinds + "/precomputed.model", dir.file("compiled")});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("precomputed"), std::string::npos) << refused.err;
    EXPECT_FALSE(file_exists(dir.file("compiled")));

    for (const std::string name : {"bin-c_svc-rbf_default-noprob", "real-one_class-linear"}) {
        SCOPED_TRACE(name);
        ProcessResult compiled = combclass({"compile", kKinds + "/" + name + ".model", dir.file(name)});
        ASSERT_EQ(compiled.exit_code, 0) << compiled.err;
        write_file(dir.file("out"), "an earlier file\n");
        refused = combclass({"predict", "-b", "1", dir.file(name), kKinds + "/real-class.test", dir.file("out")});
        EXPECT_NE(refused.exit_code, 0);
        EXPECT_NE(refused.err.find("probabilit"), std::string::npos) << refused.err;
        EXPECT_EQ(read_file(dir.file("out")), "an earlier file\n");
    }
}

}  // namespace
