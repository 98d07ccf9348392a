#pragma once
// What both compiled-model checks do with the test lines after the model:
// up to 32 of them classified, each compared with a plain reading of the
// same file (the decision values to rounding) and with the vote.

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "classifier.h"
#include "test_data.h"

// `plain(features, magnitudes, why)` gives the decision values a plain
// reading finds, with the sum of each one's magnitudes, or sets `why` when
// the example cannot be read from the file. `differ` names the plain reading
// in the message.
template <typename Plain>
std::string compare_test_lines(const combtrie::Classifier& classifier, std::string_view tests, Plain plain,
                               const std::string& differ) {
    // One workspace for every line, as predict uses it.
    combtrie::Classifier::Workspace workspace;
    std::vector<double> decisions(classifier.problem_count());
    Example example;
    size_t lines = 0;
    while (!tests.empty() && lines++ < 32) {
        size_t feed = tests.find('\n');
        std::string_view line = tests.substr(0, feed);
        tests.remove_prefix(feed == std::string_view::npos ? tests.size() : feed + 1);
        if (parse_example(line, example) != ExampleError::none || !example.ones) continue;
        // The work grows with the cube of the features; a few dozen suffice.
        if (example.features.size() > 40) example.features.resize(40);
        uint32_t predicted = classifier.predict(example.features.data(), example.features.size(), workspace,
                                                decisions.data());
        std::vector<double> magnitudes;
        std::string why;
        std::vector<double> expected = plain(example.features, magnitudes, why);
        if (!why.empty()) return "the reader took a file that this example cannot be read from: " + why;
        // The terms are added in another order, so only rounding may differ;
        // where they overflow or hold no number there is nothing to compare.
        for (size_t p = 0; p < expected.size(); ++p) {
            if (!std::isfinite(magnitudes[p]) || magnitudes[p] > 1e300) continue;
            if (!(std::fabs(expected[p] - decisions[p]) <= 1e-12 * magnitudes[p]))
                return "decision values differ from " + differ;
        }
        std::vector<uint32_t> votes(classifier.class_count(), 0);
        uint32_t p = 0;
        for (uint32_t i = 0; i < classifier.class_count(); ++i)
            for (uint32_t j = i + 1; j < classifier.class_count(); ++j, ++p) ++votes[decisions[p] > 0 ? i : j];
        if (predicted != static_cast<uint32_t>(std::max_element(votes.begin(), votes.end()) - votes.begin()))
            return "the predicted class is not the vote's winner";
    }
    return "";
}
