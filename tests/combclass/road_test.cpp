// The whole road as a user runs it: import, the real combmine, compile and
// predict as processes, or the two-operand compile into a split model and
// predict, checked against the kernel sum over the support vectors, against
// svm-predict's own files, and for the sum of the combinations the file
// holds when sigma drops some.

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <set>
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

// The two-operand compile of dir/model.svm, with --frequent when given;
// its standard error must say what it chose.
std::string compile_split(const TempDir& dir, std::optional<uint32_t> frequent) {
    std::vector<std::string> args = {"compile", dir.file("model.svm"), dir.file("model.split")};
    if (frequent) args.insert(args.begin() + 1, {"--frequent", std::to_string(*frequent)});
    ProcessResult compiled = run(kCombclass, args);
    EXPECT_EQ(compiled.exit_code, 0) << compiled.err;
    EXPECT_EQ(compiled.err.rfind("combclass: split model: ", 0), 0u) << compiled.err;
    EXPECT_NE(compiled.err.find(frequent ? "; as asked" : "; chosen by the cost model"), std::string::npos)
        << compiled.err;
    EXPECT_EQ(std::count(compiled.err.begin(), compiled.err.end(), '\n'), 1) << compiled.err;
    return dir.file("model.split");
}

// How a test makes the compiled model of dir/model.svm: its path.
using CompileRoad = std::function<std::string(const TempDir& dir, uint32_t degree)>;

std::string expansion_road(const TempDir& dir, uint32_t degree) { return compile_road(dir, "0", degree); }

CompileRoad split_road(std::optional<uint32_t> frequent) {
    return [frequent](const TempDir& dir, uint32_t) { return compile_split(dir, frequent); };
}

std::string accuracy_line(size_t correct, size_t total) {
    char text[128];
    std::snprintf(text, sizeof text, "Accuracy = %g%% (%d/%d) (classification)\n",
                  (double)static_cast<int>(correct) / static_cast<int>(total) * 100, static_cast<int>(correct),
                  static_cast<int>(total));
    return text;
}

// Spreads ids of up to 23 below 2^31 (LIBSVM's indices are ints).
constexpr uint32_t kSpread = 90'000'000;

struct KernelSetting {
    bool linear;
    uint32_t degree;
    double gamma;
};

// The model and examples with every feature id multiplied by `scale`: ids
// so far apart that a compiled model looks them up in its map, not in a
// table by id.
void spread_ids(ReferenceModel& model, std::vector<ReferenceExample>& examples, uint32_t scale) {
    for (ReferenceModel::Vector& v : model.vectors)
        for (uint32_t& f : v.features) f *= scale;
    for (ReferenceExample& e : examples) {
        for (uint32_t& f : e.features) f *= scale;
        std::istringstream fields(e.line);
        std::string field, line;
        fields >> line;
        while (fields >> field) {
            const size_t colon = field.find(':');
            line += ' ' + std::to_string(std::stoul(field.substr(0, colon)) * scale) + field.substr(colon);
        }
        e.line = line;
    }
}

// Runs the road (at sigma 0) on the model and 25 random examples, their ids
// spread by `id_scale`: every decision value is the kernel sum, and so is
// every label where no value is near 0.
void expect_kernel_sums(std::mt19937& random, ReferenceModel model, uint32_t feature_count, const CompileRoad& road,
                        const std::string& context, uint32_t id_scale = 1) {
    std::vector<ReferenceExample> examples = random_examples(random, model, 25, feature_count + 3);
    if (id_scale != 1) spread_ids(model, examples, id_scale);
    TempDir dir;
    write_file(dir.file("model.svm"), model.libsvm_text());
    std::string test;
    for (const ReferenceExample& e : examples) test += e.line + "\n";
    write_file(dir.file("test.svm"), test);
    const std::string compiled = road(dir, model.degree);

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
            expect_kernel_sums(random, model, feature_count, expansion_road,
                               "degree " + std::to_string(model.degree) + (setting.linear ? " linear" : "") +
                                   " gamma " + std::to_string(setting.gamma) + " round " + std::to_string(round),
                               round == 7 ? kSpread : 1);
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
            expect_kernel_sums(random, model, 9, expansion_road,
                               std::to_string(classes) + " classes, degree " + std::to_string(degree));
        }
    }
}

// The split model with the number of frequent features forced to none (the
// lists alone), one, two (fewer than a triple), about half, and all (the
// table alone), and as the cost model chooses: random models of 2 to 12
// classes, every kernel the expansion takes, both classifier types.
TEST(CombclassRoad, SplitModelsAreTheKernelSums) {
    std::vector<KernelSetting> settings = {{true, 1, 1}};
    for (uint32_t degree : {1u, 2u, 3u})
        for (double gamma : {0.5, 1.0, 2.0}) settings.push_back({false, degree, gamma});
    enum Frequent { chosen, none, one, two, half, all };
    std::mt19937 random(23);
    uint32_t round = 0;
    for (const KernelSetting& setting : settings) {
        for (Frequent frequent : {chosen, none, one, two, half, all}) {
            // Each choice meets both types and spread ids over the kernels.
            const uint32_t turn = round / 6 + frequent;
            const uint32_t classes = 2 + round % 11;
            const uint32_t feature_count = 6 + random() % 14;
            ReferenceModel model = random_model(random, setting.linear, setting.degree, setting.gamma, feature_count, classes);
            model.svm_type = turn % 2 == 0 ? "c_svc" : "nu_svc";
            std::set<uint32_t> features;
            for (const ReferenceModel::Vector& v : model.vectors) features.insert(v.features.begin(), v.features.end());
            const uint32_t held = static_cast<uint32_t>(features.size());
            std::optional<uint32_t> forced;
            if (frequent == none) forced = 0;
            if (frequent == one) forced = 1;
            if (frequent == two) forced = 2;
            if (frequent == half) forced = held / 2;
            if (frequent == all) forced = held;
            const uint32_t scale = turn % 3 == 2 ? kSpread : 1;
            const std::string context = std::to_string(classes) + " classes " + model.svm_type + " degree " +
                                        std::to_string(model.degree) + (setting.linear ? " linear" : "") + " gamma " +
                                        std::to_string(setting.gamma) + " frequent " +
                                        (forced ? std::to_string(*forced) : "chosen") + " of " + std::to_string(held) +
                                        (scale != 1 ? ", ids spread" : "");
            expect_kernel_sums(random, model, feature_count, split_road(forced), context, scale);
            ++round;
        }
    }
}

// Models trained and predicted by svm-train and svm-predict once (see
// make_fixtures.sh): the output file and the accuracy line, byte for byte,
// through the expansion and through split models (as chosen, lists alone,
// mixed with bitsets of one, two and three words, table alone: a count above
// the features' takes them all, which at degree 3 would be too large a table
// for these models).
TEST(CombclassRoad, OutputIsSvmPredictsByteForByte) {
    const std::vector<std::pair<std::string, CompileRoad>> roads = {
        {"expansion", expansion_road},
        {"split model", split_road(std::nullopt)},
        {"split model, no frequent features", split_road(0)},
        {"split model, 40 frequent features", split_road(40)},
        {"split model, 100 frequent features", split_road(100)},
        {"split model, 130 frequent features", split_road(130)},
        {"split model, every feature frequent", split_road(UINT32_MAX)}};
    for (const auto& [road_name, road] : roads) {
        for (const std::string name :
             {"poly2_3class", "poly3_4class", "linear_2class", "poly1_2class", "poly2_1class", "linear_1class"}) {
            SCOPED_TRACE(name + " through the " + road_name);
            uint32_t degree = name.find("poly3") == 0 ? 3 : name.find("poly2") == 0 ? 2 : 1;
            if (degree == 3 && road_name.find("every") != std::string::npos) continue;
            TempDir dir;
            write_file(dir.file("model.svm"), read_file(kFixtures + "/" + name + ".model"));
            const std::string compiled = road(dir, degree);
            ProcessResult predicted =
                run(kCombclass, {"predict", compiled, kFixtures + "/" + name + ".test", dir.file("out")});
            ASSERT_EQ(predicted.exit_code, 0) << predicted.err;
            EXPECT_EQ(read_file(dir.file("out")), read_file(kFixtures + "/" + name + ".predict"));
            EXPECT_EQ(predicted.out, read_file(kFixtures + "/" + name + ".accuracy"));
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
