/*
 * Feeds small text models to Miner and compares what it writes with fixed strings or with
 * reference_mine, which takes the same settings and model. The fixed strings pin down the scores,
 * the order of the search and the outcome when a score, bound or support equals its limit; the
 * random tests then look for any other difference. All runs go through mine(), which makes a new
 * Miner each time, so no state passes between them. The generators have fixed seeds, and
 * random_model mixes in blank and malformed lines, so the reading of models is compared too.
 */
#include "miner.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "reference_miner.h"

namespace {

std::string mine(double sigma, uint32_t minsup, uint32_t maxpat, const std::string& model) {
    std::istringstream in(model);
    std::ostringstream out;
    Miner miner(sigma, minsup, maxpat);
    // run has to return the very stream it was given, so the addresses are compared, not the
    // contents.
    EXPECT_EQ(&miner.run(in, out), &out);
    return out.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The combination part of every output line: what follows the two blanks.
std::vector<std::string> combinations_of(const std::string& text) {
    std::vector<std::string> combinations;
    // Classes are separated by one blank, so the first pair of blanks is where the items start. A
    // line without such a pair would give a wrong result rather than an error.
    for (const std::string& line : lines_of(text)) combinations.push_back(line.substr(line.find("  ") + 2));
    return combinations;
}

bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : lines_of(text)) {
        // The whole line has to match: a search for the text alone would find the line of item 1
        // inside that of 1 2.
        if (l == line) return true;
    }
    return false;
}

const std::string kWorkedModel = "1 0.75 2 5\n1 -0.5 5\n0 1.0 2\n";

TEST(Miner, WorkedExample) {
    EXPECT_EQ(mine(0.5, 1, 2, kWorkedModel),
              "0:3.0000000000000000 1:2.2500000000000000  2\n"
              "1:1.5000000000000000  2 5\n"
              "1:0.7500000000000000  5\n");
}

// With minsup 0 a support of 0 is enough, so class 0 stays in the running for 5 and 2 5, which it
// does not contain. Its only weight is positive, which makes its negative threshold -0.0, and the
// score 0 passes that.
TEST(Miner, WorkedExampleWithMinsupZeroWritesClassWithoutOccurrence) {
    EXPECT_EQ(mine(0.5, 0, 2, kWorkedModel),
              "0:3.0000000000000000 1:2.2500000000000000  2\n"
              "0:0.0000000000000000 1:1.5000000000000000  2 5\n"
              "0:0.0000000000000000 1:0.7500000000000000  5\n");
}

TEST(Miner, CoefficientTableIsTheKernelExpansion) {
    // Row d, column k is the factor for k items at degree d. With n common items the sum over
    // their combinations has to be (1 + n)^d: for d = 3 and n = 3 it is 1 + 3 x 7 + 3 x 12 + 6 =
    // 64. More items than the degree have the factor 0.
    const double table[4][4] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {1, 3, 2, 0}, {1, 7, 12, 6}};
    for (uint32_t d = 1; d <= 3; ++d) {
        for (uint32_t k = 0; k <= 3; ++k) EXPECT_EQ(reference_expansion_coefficient(d, k), table[d][k]) << d << ' ' << k;
    }
}

TEST(Miner, SearchIsDepthFirstPreOrderWithDegreeThreeCoefficients) {
    // The weight is 1 and each combination occurs once, so the scores are the bare factors 7, 12
    // and 6. A prefix comes before its extensions, and those take only items further along the
    // line.
    EXPECT_EQ(mine(0, 0, 3, "0 1 1 2 3\n"),
              "0:7.0000000000000000  1\n"
              "0:12.0000000000000000  1 2\n"
              "0:6.0000000000000000  1 2 3\n"
              "0:12.0000000000000000  1 3\n"
              "0:7.0000000000000000  2\n"
              "0:12.0000000000000000  2 3\n"
              "0:7.0000000000000000  3\n");
}

TEST(Miner, SearchShapes) {
    struct Case {
        const char* name;
        uint32_t maxpat;
        std::string model;
        std::vector<std::string> combinations;
    };
    // Combinations follow the order of items in the line, so 1 2 and 2 1 are different ones. The
    // first item is still taken in ascending order, whatever the line's order. The item -1 is read
    // as an unsigned 32-bit number, 4294967295.
    const std::vector<Case> cases = {
        {"maxpat 1 gives single items ascending", 1, "0 1 3 1 2\n", {"1", "2", "3"}},
        {"no items anywhere", 3, "0 1\n1 -1\n\n", {}},
        {"empty model", 3, "", {}},
        {"items in line order make ordered combinations", 2, "0 1 1 2\n0 1 2 1\n", {"1", "1 2", "2", "2 1"}},
        {"repeated item combines with itself", 2, "0 1 5 5\n", {"5", "5 5"}},
        {"repeated item three times at depth 3", 3, "0 1 5 5 5\n", {"5", "5 5", "5 5 5"}},
        {"minus one sorts after every other item", 2, "0 1 -1 3\n", {"3", "4294967295", "4294967295 3"}},
        {"combinations from different examples merge", 2, "0 1 4 2\n0 1 2 9\n0 1 4 9\n",
         {"2", "2 9", "4", "4 2", "4 9", "9"}},
    };
    for (const Case& c : cases) {
        // With sigma 0 and minsup 0 nothing is pruned, so the list shows every combination that
        // the search visits.
        EXPECT_EQ(combinations_of(mine(0, 0, c.maxpat, c.model)), c.combinations) << c.name;
    }
}

TEST(Miner, RepeatedItemCountsEveryOccurrence) {
    // 5 occurs twice: score 2 x 3 x 1; 5 5 once: 2 x 1. minsup 2 keeps 5 only.
    EXPECT_EQ(mine(0, 0, 2, "0 1 5 5\n"), "0:6.0000000000000000  5\n0:2.0000000000000000  5 5\n");
    // Support counts occurrences, not examples: the single example gives 5 a support of 2, which
    // is not below minsup.
    EXPECT_EQ(mine(0, 2, 2, "0 1 5 5\n"), "0:6.0000000000000000  5\n");
}

TEST(Miner, SupportTestAtItsBoundary) {
    // Item 1 occurs in two class-0 examples and one class-1 example.
    const std::string model = "0 1 1\n0 1 1\n1 1 1\n";
    // The test is made for each class by itself, and a support equal to minsup passes.
    std::string at_two = mine(0, 2, 1, model);
    EXPECT_EQ(at_two, "0:2.0000000000000000  1\n") << "class 1 (support 1 < 2) is dropped, class 0 stays";
    EXPECT_EQ(mine(0, 1, 1, model), "0:2.0000000000000000 1:1.0000000000000000  1\n");
    EXPECT_EQ(mine(0, 3, 1, model), "");
    EXPECT_EQ(mine(0, 4294967295u, 3, model), "") << "minsup -1 prunes everything";
}

// Pruning by support comes before the score test, so a high score cannot bring a class back.
TEST(Miner, SupportPrunedClassIsNotWrittenEvenWhenItsScorePasses) {
    // Class 1's score 10 passes its threshold, but its support 1 < 2.
    EXPECT_EQ(mine(0.5, 2, 1, "0 1 1\n0 1 1\n1 10 1\n"), "0:2.0000000000000000  1\n");
}

// Item 1 occurs once in the positive example, the combination 1 2 twice, so
// the extension has a larger bound than its prefix and the strict bound test
// on the prefix decides whether 1 2 is written.
TEST(Miner, BoundTestIsStrict) {
    // The second example only adds a negative weight to the class, and its item 9 has no part in
    // the combinations looked at.
    const std::string model = "0 1 1 2 2\n0 -1 9\n";
    // sigma 6: thresholds 3 and -3; prefix 1 has pos_bound 3 * 1 = 3.
    std::string at_bound = mine(6, 0, 2, model);
    // The score 3 x 1 equals the threshold 3 and is written. The bound equals it as well, so the
    // search goes on to 1 2, with the score 2 x 2 x 1 = 4.
    EXPECT_TRUE(has_line(at_bound, "0:3.0000000000000000  1")) << at_bound;
    EXPECT_TRUE(has_line(at_bound, "0:4.0000000000000000  1 2")) << at_bound;
    EXPECT_EQ(at_bound, reference_mine(6, 0, 2, model));
    // sigma 7: threshold 3.5 > 3 prunes 1, so 1 2 (score 4) is never visited.
    std::string above_bound = mine(7, 0, 2, model);
    // The score 4 would pass 3.5 by itself, so the line can be missing only because its prefix was
    // pruned. Item 2, which occurs twice, has 3 x 2 = 6 and stays.
    EXPECT_FALSE(has_line(above_bound, "0:4.0000000000000000  1 2")) << above_bound;
    EXPECT_TRUE(has_line(above_bound, "0:6.0000000000000000  2")) << above_bound;
    EXPECT_EQ(above_bound, reference_mine(7, 0, 2, model));
}

// The same model with its signs turned round: at sigma 6 the bound -3 equals the negative
// threshold and is kept, and at sigma 7 it falls short of -3.5.
TEST(Miner, NegativeBoundTestIsStrict) {
    const std::string model = "0 -1 1 2 2\n0 1 9\n";
    std::string at_bound = mine(6, 0, 2, model);
    EXPECT_TRUE(has_line(at_bound, "0:-3.0000000000000000  1")) << at_bound;
    EXPECT_TRUE(has_line(at_bound, "0:-4.0000000000000000  1 2")) << at_bound;
    std::string above_bound = mine(7, 0, 2, model);
    EXPECT_FALSE(has_line(above_bound, "0:-4.0000000000000000  1 2")) << above_bound;
    EXPECT_EQ(above_bound, reference_mine(7, 0, 2, model));
}

TEST(Miner, ScoreEqualToThresholdIsWritten) {
    // Thresholds 1.5 and -1.5; scores 1.5 and -1.5 with maxpat 1.
    const std::string model = "0 1.5 1\n0 -1.5 2\n";
    // One score meets the positive threshold exactly and the other the negative one. The slightly
    // larger sigma in the next check moves both thresholds just out of reach.
    EXPECT_EQ(mine(3, 0, 1, model), "0:1.5000000000000000  1\n0:-1.5000000000000000  2\n");
    EXPECT_EQ(mine(3.0000001, 0, 1, model), "");
}

TEST(Miner, NotANumberThresholdsNeverPrint) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string model = "1 1 1 2\n2 -1 2 3\n1 0.5 3\n";
    // Comparisons with a not-a-number are false, so a test turned into its opposite would behave
    // differently here. Infinity can give one too, when it is multiplied by zero.
    for (double sigma : {nan, inf, -inf}) {
        for (uint32_t minsup : {0u, 1u}) {
            std::string output = mine(sigma, minsup, 2, model);
            EXPECT_EQ(output, reference_mine(sigma, minsup, 2, model)) << sigma << ' ' << minsup;
            // A score is followed by a blank and never by a colon, so with the ids 1 and 2 this
            // text could only come from class 0.
            EXPECT_EQ(output.find("0:"), std::string::npos) << "class 0 has no example";
        }
    }
    EXPECT_EQ(mine(nan, 0, 3, model), "");
}

TEST(Miner, ClassWithoutExamplesIsNeverWritten) {
    // Classes 1 and 2 only; with minsup 0 the reference keeps a class 0 with
    // not-a-number thresholds, which must not show.
    const std::string model = "1 1 1 2\n2 -1 2\n";
    // With minsup 0 the support test cannot remove the class without examples, so this setting is
    // the one that would show it.
    std::string output = mine(0.5, 0, 2, model);
    EXPECT_EQ(output, reference_mine(0.5, 0, 2, model));
    EXPECT_EQ(output.find("0:"), std::string::npos);
}

TEST(Miner, NegativeZeroThresholdPrintsZeroScoreWithMinsupZero) {
    // Class 0 has only positive weights: neg_threshold is -0.0, so a zero score
    // passes it. Class 1 has only weights of 0 or below: pos_threshold is 0.
    const std::string model = "0 1 1\n1 0 2\n";
    // Item 1 does not occur in class 1, whose score 0 meets the positive threshold 0. Item 2 does
    // not occur in class 0, whose score 0 meets -0.0, as the two zeros compare equal.
    EXPECT_EQ(mine(1, 0, 1, model),
              "0:1.0000000000000000 1:0.0000000000000000  1\n"
              "0:0.0000000000000000 1:0.0000000000000000  2\n");
}

// With maxpat 1 the factor is 1, so the weights themselves are printed. 1e20 is far too large to
// be scaled by 1e16 within 64 bits, and -1.25e-17 rounds to zero but has to keep its sign.
TEST(Miner, LargeScoresAreWrittenInFullFixedNotation) {
    std::string output = mine(0, 0, 1, "0 1e20 1\n0 -1.25e-17 2\n");
    EXPECT_EQ(output, reference_mine(0, 0, 1, "0 1e20 1\n0 -1.25e-17 2\n"));
    EXPECT_EQ(output, "0:100000000000000000000.0000000000000000  1\n0:-0.0000000000000000  2\n");
}

// Relabels the class ids of output lines: every "c:" token of a line.
std::string relabel(const std::string& output, const std::vector<std::string>& labels) {
    std::string result;
    for (const std::string& line : lines_of(output)) {
        std::istringstream tokens(line.substr(0, line.find("  ")));
        std::string token;
        while (tokens >> token) {
            size_t colon = token.find(':');
            // The small id is the index into labels, so labels needs an entry for each id up to
            // the largest one in the output.
            result += labels[std::stoul(token.substr(0, colon))] + token.substr(colon) + ' ';
        }
        // Each token above has already added one blank, so the copy starts at the second of the
        // two. Starting at the first would leave three.
        result += line.substr(line.find("  ") + 1) + '\n';
    }
    return result;
}

TEST(Miner, LargeClassIdsBehaveAsSmallOnes) {
    const std::string small = "0 1 1 2\n1 -0.5 2 3\n2 0.25 1 3\n1 1 3\n0 -1 2\n";
    const std::string large =
        "0 1 1 2\n4000000000 -0.5 2 3\n4294967295 0.25 1 3\n4000000000 1 3\n0 -1 2\n";
    for (uint32_t minsup : {0u, 1u, 2u}) {
        for (double sigma : {0.0, 0.3, 1.0}) {
            // The new labels ascend as the old ones do, so the order of classes within a line does
            // not change and only the ids need replacing.
            std::string expected = relabel(reference_mine(sigma, minsup, 3, small), {"0", "4000000000", "4294967295"});
            // Two empty outputs would be equal as well and prove nothing.
            EXPECT_FALSE(expected.empty());
            EXPECT_EQ(mine(sigma, minsup, 3, large), expected) << sigma << ' ' << minsup;
        }
    }
}

// Random small models, printed as text with some malformed lines, compared
// against the literal reference over many settings.
std::string random_model(std::mt19937& random, uint32_t lines, uint32_t item_range, uint32_t max_items,
                         uint32_t item_spacing = 1, uint32_t class_range = 0) {
    // The weights are kept as text so that the forms -0 and 1e-1 also reach the miner's number
    // reader.
    static const std::vector<std::string> weights = {"1", "-1", "0", "-0", "0.5", "-0.25", "0.3", "-0.7", "2", "1e-1"};
    static const std::vector<uint32_t> class_ids = {0, 1, 2, 3, 5, 9};
    std::string model;
    for (uint32_t i = 0; i < lines; ++i) {
        // One of 20 kinds: 0 is a blank line, 1 may use the class ids with gaps, 2 has a word for
        // its weight, and 3 ends in a fraction, a further item and a carriage return. The others
        // are regular lines.
        uint32_t kind = random() % 20;
        if (kind == 0) {
            model += "\n";
            continue;
        }
        // Without a class_range the ids are 0 to 2, or for kind 1 any of the six listed. With one
        // they run from 0 to class_range - 1.
        uint32_t class_id = class_range != 0 ? random() % class_range
                                              : class_ids[random() % (kind == 1 ? class_ids.size() : 3)];
        model += std::to_string(class_id) + ' ';
        if (kind == 2) {
            model += "x 1 2\n";
            continue;
        }
        if (random() % 3 == 0) {
            char text[32];
            // 17 significant digits are enough to bring back the same double when the text is
            // read.
            std::snprintf(text, sizeof text, "%.17g", std::uniform_real_distribution<double>(-1, 1)(random));
            model += text;
        } else {
            model += weights[random() % weights.size()];
        }
        uint32_t count = random() % (max_items + 1);
        // Items are drawn independently, so they can repeat within a line and stand in any order.
        // The count may be 0, which leaves an example without items.
        for (uint32_t j = 0; j < count; ++j) model += ' ' + std::to_string(random() % item_range * item_spacing);
        model += kind == 3 ? " 4.5 6\r\n" : "\n";
    }
    return model;
}

TEST(Miner, MatchesReferenceOnRandomSmallModels) {
    const std::vector<double> sigmas = {0, 0.1, 0.5, 1, 2, -0.5};
    std::mt19937 random(2024);
    for (int round = 0; round < 3000; ++round) {
        // At most 10 lines with items from at most 8 values make shared and repeated combinations
        // frequent.
        std::string model = random_model(random, 1 + random() % 10, 2 + random() % 7, 6);
        double sigma = sigmas[random() % sigmas.size()];
        uint32_t minsup = random() % 4;
        uint32_t maxpat = 1 + random() % 3;
        // The message holds the settings and the model, so a failing case can be run again by
        // itself without the generator.
        ASSERT_EQ(mine(sigma, minsup, maxpat, model), reference_mine(sigma, minsup, maxpat, model))
            << "sigma " << sigma << " minsup " << minsup << " maxpat " << maxpat << " model:\n" << model;
    }
}

TEST(Miner, MatchesReferenceOnRandomLargerModels) {
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        std::string model = random_model(random, 150, 40, 12);
        double sigma = std::uniform_real_distribution<double>(0, 1.5)(random);
        uint32_t minsup = random() % 3;
        // maxpat goes through 1, 2 and 3 in turn, so 20 rounds reach each depth at least six
        // times.
        uint32_t maxpat = 1 + round % 3;
        std::string output = mine(sigma, minsup, maxpat, model);
        ASSERT_EQ(output, reference_mine(sigma, minsup, maxpat, model))
            << "sigma " << sigma << " minsup " << minsup << " maxpat " << maxpat << " model:\n" << model;
    }
}

// Many distinct items with few occurrences each (the child map orders its
// items by sorting) and ids spread over the whole 32-bit range.
TEST(Miner, MatchesReferenceOnSparseAndLargeItemIds) {
    std::mt19937 random(99);
    for (int round = 0; round < 40; ++round) {
        // Spacing changes every round and maxpat with a period of three, so six rounds cover every
        // pair of the two. The largest id is 3999 x 1000003 = 3999011997, which still fits 32
        // bits.
        uint32_t spacing = round % 2 == 0 ? 1 : 1000003;
        std::string model = random_model(random, 60, 4000, 10, spacing);
        double sigma = std::uniform_real_distribution<double>(0, 1)(random);
        uint32_t minsup = random() % 2;
        uint32_t maxpat = 1 + round % 3;
        ASSERT_EQ(mine(sigma, minsup, maxpat, model), reference_mine(sigma, minsup, maxpat, model))
            << "sigma " << sigma << " minsup " << minsup << " maxpat " << maxpat << " model:\n" << model;
    }
}

// Few classes and many, interleaved in the model: the miner regroups the
// examples by class, and sums the last level into one chain of per-class
// sums per item.
TEST(Miner, MatchesReferenceWithFewAndManyClasses) {
    std::mt19937 random(31);
    // A range of 1 puts every example in class 0. With 60 classes for at most 120 examples, a
    // class has about two on average.
    for (uint32_t class_range : {1u, 2u, 16u, 17u, 60u}) {
        for (int round = 0; round < 12; ++round) {
            std::string model = random_model(random, 120, 30, 10, 1, class_range);
            // Sigma is sometimes below 0, which moves each threshold to the other side of zero.
            double sigma = std::uniform_real_distribution<double>(-0.2, 1.2)(random);
            uint32_t minsup = random() % 3;
            uint32_t maxpat = 1 + round % 3;
            ASSERT_EQ(mine(sigma, minsup, maxpat, model), reference_mine(sigma, minsup, maxpat, model))
                << "classes " << class_range << " sigma " << sigma << " minsup " << minsup << " maxpat " << maxpat;
        }
    }
}

// More distinct items than one word of the child map's summary bits covers.
TEST(Miner, MatchesReferenceOnManyDistinctItems) {
    std::mt19937 random(5);
    for (uint32_t maxpat : {1u, 2u}) {
        // Up to 30 items a line from 20000 values leave few repeats. The model is drawn inside the
        // loop, so the two depths run on different ones.
        std::string model = random_model(random, 400, 20000, 30);
        ASSERT_EQ(mine(0.2, 1, maxpat, model), reference_mine(0.2, 1, maxpat, model)) << "maxpat " << maxpat;
    }
}

}  // namespace
