#include <algorithm>
#include <cmath>
#include <string_view>

#include "checks.h"
#include "classifier.h"
#include "plain_split_model.h"
#include "test_data.h"

std::string check_combclass_split(const uint8_t* data, size_t size) {
    if (size < 2) return "";
    const size_t model_size = std::min<size_t>(data[0] | size_t{data[1]} << 8, size - 2);
    const std::string model =
        with_split_checksum(std::string(reinterpret_cast<const char*>(data) + 2, model_size));
    std::string_view tests(reinterpret_cast<const char*>(data) + 2 + model_size, size - 2 - model_size);
    Classifier classifier;
    if (classifier.open_bytes(model.data(), model.size()) != kClassifierOk) return "";
    // The other kind is the classifier target's.
    if (!classifier.split()) return "";
    const PlainSplitModel plain(model);
    if (!plain.laid_out()) return "a split model was taken whose sections do not fill the file";
    const CompiledHeader& header = plain.header();
    if (classifier.class_count() != header.class_count || classifier.problem_count() != header.problem_count ||
        classifier.degree() != header.degree)
        return "the counts differ from the header's";
    for (uint32_t c = 0; c < classifier.class_count(); ++c)
        if (classifier.labels()[c] != plain.label(c)) return "the labels differ from the file's";
    if (classifier.annotation() != plain.annotation()) return "the annotation differs from the file's";

    // One workspace for every line, as predict uses it.
    Classifier::Workspace workspace;
    std::vector<double> decisions(classifier.problem_count());
    Example example;
    size_t lines = 0;
    while (!tests.empty() && lines++ < 32) {
        size_t feed = tests.find('\n');
        std::string_view line = tests.substr(0, feed);
        tests.remove_prefix(feed == std::string_view::npos ? tests.size() : feed + 1);
        if (parse_example(line, example) != ExampleError::none) continue;
        if (example.features.size() > 40) example.features.resize(40);
        uint32_t predicted = classifier.predict(example.features.data(), example.features.size(), workspace,
                                                decisions.data());
        std::vector<double> magnitudes;
        std::string why;
        std::vector<double> expected = plain.decisions(example.features, magnitudes, why);
        if (!why.empty()) return "the reader took a file that this example cannot be read from: " + why;
        // The terms are added in another order, so only rounding may differ;
        // where they overflow or hold no number there is nothing to compare.
        for (size_t p = 0; p < expected.size(); ++p) {
            if (!std::isfinite(magnitudes[p]) || magnitudes[p] > 1e300) continue;
            if (!(std::fabs(expected[p] - decisions[p]) <= 1e-12 * magnitudes[p]))
                return "decision values differ from the plain reading of the sections";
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
