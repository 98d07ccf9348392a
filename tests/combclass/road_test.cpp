// The whole road as a user runs it: import, the real combmine, compile and
// predict as processes, checked against the kernel sum over the support
// vectors, against svm-predict's own files, and for the sum of the
// combinations the file holds when sigma drops some.

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "svm_reference.h"
#include "test_support.h"

namespace {

const std::string kCombclass = COMBCLASS_PATH;
const std::string kCombmine = COMBMINE_PATH;
const std::string kFixtures = std::string(TEST_DATA_DIR) + "/combclass";

ProcessResult run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// import, combmine and compile; the compiled model's path.
std::string compile_road(const TempDir& dir, const std::string& sigma, uint32_t maxpat) {
    const std::string svm = dir.file("model.svm");
    ProcessResult imported = run(kCombclass, {"import", svm, dir.file("model.txt")});
    EXPECT_EQ(imported.exit_code, 0) << imported.err;
    ProcessResult mined = run(kCombmine, {sigma, "1", std::to_string(maxpat), dir.file("model.txt"), dir.file("model.comb")});
    EXPECT_EQ(mined.exit_code, 0) << mined.err;
    ProcessResult compiled = run(kCombclass, {"compile", svm, dir.file("model.comb"), dir.file("model.cc")});
    EXPECT_EQ(compiled.exit_code, 0) << compiled.err;
    return dir.file("model.cc");
}

std::string accuracy_line(size_t correct, size_t total) {
    char text[128];
    std::snprintf(text, sizeof text, "Accuracy = %g%% (%d/%d) (classification)\n",
                  (double)static_cast<int>(correct) / static_cast<int>(total) * 100, static_cast<int>(correct),
                  static_cast<int>(total));
    return text;
}

struct KernelSetting {
    bool linear;
    uint32_t degree;
    double gamma;
};

// Runs the road at sigma 0 on the model and 25 random examples: every
// decision value is the kernel sum, and so is every label where no value is
// near 0.
void expect_kernel_sums(std::mt19937& random, const ReferenceModel& model, uint32_t feature_count,
                        const std::string& context) {
    std::vector<ReferenceExample> examples = random_examples(random, model, 25, feature_count + 3);
    TempDir dir;
    write_file(dir.file("model.svm"), model.libsvm_text());
    std::string test;
    for (const ReferenceExample& e : examples) test += e.line + "\n";
    write_file(dir.file("test.svm"), test);
    const std::string compiled = compile_road(dir, "0", model.degree);

    ProcessResult with_values = run(kCombclass, {"predict", "--decision", compiled, dir.file("test.svm"), dir.file("d.txt")});
    ASSERT_EQ(with_values.exit_code, 0) << with_values.err << context;
    ProcessResult labels_only = run(kCombclass, {"predict", compiled, dir.file("test.svm"), dir.file("l.txt")});
    ASSERT_EQ(labels_only.exit_code, 0) << labels_only.err << context;
    std::vector<DecisionLine> lines = read_decision_lines(read_file(dir.file("d.txt")));
    ASSERT_EQ(lines.size(), examples.size()) << context;
    std::string expected_labels;
    size_t correct = 0;
    for (size_t e = 0; e < examples.size(); ++e) {
        std::vector<double> expected = model.decision_values(examples[e].features);
        ASSERT_EQ(lines[e].decisions.size(), expected.size()) << context;
        bool near_zero = false;
        for (size_t p = 0; p < expected.size(); ++p) {
            EXPECT_TRUE(close_enough(lines[e].decisions[p], expected[p]))
                << context << " example " << e << " problem " << p << ": " << lines[e].decisions[p] << " against "
                << expected[p];
            near_zero = near_zero || std::fabs(expected[p]) <= 1e-9;
        }
        int32_t label = model.labels[model.vote(expected)];
        if (!near_zero) {
            EXPECT_EQ(lines[e].label, label) << context << " example " << e;
        }
        expected_labels += std::to_string(lines[e].label) + "\n";
        correct += lines[e].label == examples[e].label;
    }
    EXPECT_EQ(read_file(dir.file("l.txt")), expected_labels) << context;
    EXPECT_EQ(labels_only.out, accuracy_line(correct, examples.size())) << context;
    EXPECT_EQ(with_values.out, labels_only.out) << context;
}

TEST(CombclassRoad, DecisionValuesAndLabelsAreTheKernelSums) {
    const std::vector<KernelSetting> settings = {
        {true, 1, 0}, {false, 1, 1}, {false, 1, 0.5}, {false, 2, 1}, {false, 2, 0.5}, {false, 3, 1}, {false, 3, 0.5}};
    std::mt19937 random(11);
    for (const KernelSetting& setting : settings) {
        for (int round = 0; round < 8; ++round) {
            const uint32_t feature_count = 6 + random() % 10;
            ReferenceModel model = random_model(random, setting.linear, setting.degree, setting.gamma, feature_count);
            expect_kernel_sums(random, model, feature_count,
                               "degree " + std::to_string(model.degree) + (setting.linear ? " linear" : "") +
                                   " gamma " + std::to_string(setting.gamma) + " round " + std::to_string(round));
        }
    }
}

// Rows are added by a loop of their own for the usual problem counts, by a
// general one for other counts up to 64 problems, and listed entry by entry
// beyond: 7 classes (21 problems), 11 (55) and 12 (66).
TEST(CombclassRoad, ManyClassesAreTheKernelSumsToo) {
    std::mt19937 random(17);
    for (uint32_t classes : {7u, 11u, 12u}) {
        for (uint32_t degree : {2u, 3u}) {
            ReferenceModel model = random_model(random, false, degree, 1, 9, classes);
            expect_kernel_sums(random, model, 9,
                               std::to_string(classes) + " classes, degree " + std::to_string(degree));
        }
    }
}

// Models trained and predicted by svm-train and svm-predict once (see
// make_fixtures.sh), compiled both ways: the output file and the accuracy
// line, byte for byte.
TEST(CombclassRoad, OutputIsSvmPredictsByteForByte) {
    for (const std::string name :
         {"poly2_3class", "poly3_4class", "linear_2class", "poly1_2class", "poly2_1class", "linear_1class"}) {
        TempDir dir;
        write_file(dir.file("model.svm"), read_file(kFixtures + "/" + name + ".model"));
        uint32_t degree = name.find("poly3") == 0 ? 3 : name.find("poly2") == 0 ? 2 : 1;
        ASSERT_EQ(run(kCombclass, {"compile", dir.file("model.svm"), dir.file("split.cc")}).exit_code, 0) << name;
        for (const std::string& compiled : {compile_road(dir, "0", degree), dir.file("split.cc")}) {
            ProcessResult predicted =
                run(kCombclass, {"predict", compiled, kFixtures + "/" + name + ".test", dir.file("out")});
            ASSERT_EQ(predicted.exit_code, 0) << name << predicted.err;
            EXPECT_EQ(read_file(dir.file("out")), read_file(kFixtures + "/" + name + ".predict")) << compiled;
            EXPECT_EQ(predicted.out, read_file(kFixtures + "/" + name + ".accuracy")) << compiled;
        }
    }
}

// The combination file read the plain way: sorted items -> per problem weight.
std::map<std::vector<uint32_t>, std::map<uint32_t, double>> read_combinations(const std::string& text) {
    std::map<std::vector<uint32_t>, std::map<uint32_t, double>> combinations;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field;
        std::map<uint32_t, double> scores;
        std::vector<uint32_t> items;
        while (fields >> field) {
            size_t colon = field.find(':');
            if (colon == std::string::npos) {
                items.push_back(static_cast<uint32_t>(std::stoul(field)));
            } else {
                scores[static_cast<uint32_t>(std::stoul(field.substr(0, colon)))] = std::stod(field.substr(colon + 1));
            }
        }
        std::sort(items.begin(), items.end());
        combinations[items] = scores;
    }
    return combinations;
}

// With sigma above 0 the decision values are the constant, plus the weights
// of the example's combinations that the file holds, minus rho.
TEST(CombclassRoad, WithSigmaTheValuesAreTheSumOfTheFilesCombinations) {
    std::mt19937 random(5);
    for (uint32_t degree : {2u, 3u}) {
        for (const char* sigma : {"0.5", "2"}) {
            ReferenceModel model = random_model(random, false, degree, 0.5, 12);
            std::vector<ReferenceExample> examples = random_examples(random, model, 30, 14);
            TempDir dir;
            write_file(dir.file("model.svm"), model.libsvm_text());
            std::string test;
            for (const ReferenceExample& e : examples) test += e.line + "\n";
            write_file(dir.file("test.svm"), test);
            const std::string compiled = compile_road(dir, sigma, degree);
            ProcessResult predicted = run(kCombclass, {"predict", "--decision", compiled, dir.file("test.svm"), dir.file("d.txt")});
            ASSERT_EQ(predicted.exit_code, 0) << predicted.err;
            auto combinations = read_combinations(read_file(dir.file("model.comb")));
            std::vector<DecisionLine> lines = read_decision_lines(read_file(dir.file("d.txt")));
            ASSERT_EQ(lines.size(), examples.size());
            // The constant: the kernel sum of an example with no features.
            std::vector<double> base = model.decision_values({});
            for (size_t e = 0; e < examples.size(); ++e) {
                std::vector<double> expected = base;
                const std::vector<uint32_t>& f = examples[e].features;
                auto add = [&](const std::vector<uint32_t>& items) {
                    auto found = combinations.find(items);
                    if (found == combinations.end()) return;
                    for (auto [problem, weight] : found->second) expected[problem] += weight;
                };
                for (size_t a = 0; a < f.size(); ++a) {
                    add({f[a]});
                    for (size_t b = a + 1; b < f.size(); ++b) {
                        add({f[a], f[b]});
                        for (size_t c = b + 1; degree == 3 && c < f.size(); ++c) add({f[a], f[b], f[c]});
                    }
                }
                for (size_t p = 0; p < expected.size(); ++p)
                    EXPECT_TRUE(close_enough(lines[e].decisions[p], expected[p])) << "sigma " << sigma << " example " << e;
                EXPECT_EQ(lines[e].label, model.labels[model.vote(lines[e].decisions)]);
            }
            ProcessResult all = run(kCombmine, {"0", "1", std::to_string(degree), dir.file("model.txt"), dir.file("all.comb")});
            ASSERT_EQ(all.exit_code, 0);
            EXPECT_LT(combinations.size(), read_combinations(read_file(dir.file("all.comb"))).size())
                << "sigma " << sigma << " should leave some combinations out";
        }
    }
}

}  // namespace
