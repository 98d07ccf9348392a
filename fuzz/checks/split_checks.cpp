/*
 * Opens the model in a fuzz input twice, with the classifier and with PlainSplitModel, and reports
 * the first disagreement. The input is a two-byte length, low byte first, then the model, whose
 * checksum is renewed, then test lines. Counts, labels and annotation are compared before
 * compare_test_lines gets the plain decision values through a callback. An empty result means no
 * difference, or a model that is refused or of another kind.
 */
#include <algorithm>
#include <cmath>
#include <string_view>

#include "checks.h"
#include "classified_lines.h"
#include "classifier.h"
#include "plain_split_model.h"
#include "test_data.h"

std::string check_combclass_split(const uint8_t* data, size_t size) {
    if (size < 2) return "";
    const size_t model_size = std::min<size_t>(data[0] | size_t{data[1]} << 8, size - 2);
    const std::string model =
        with_split_checksum(std::string(reinterpret_cast<const char*>(data) + 2, model_size));
    std::string_view tests(reinterpret_cast<const char*>(data) + 2 + model_size, size - 2 - model_size);
    combtrie::Classifier classifier;
    if (classifier.open_bytes(model.data(), model.size()) != combtrie::kClassifierOk) return "";
    // The other kind is the classifier target's.
    if (!classifier.split()) return "";
    const PlainSplitModel plain(model);
    // Comes before any label or annotation is read, since the plain model finds those through its
    // section offsets.
    if (!plain.laid_out()) return "a split model was taken whose sections do not fill the file";
    const CompiledHeader& header = plain.header();
    if (classifier.class_count() != header.class_count || classifier.problem_count() != header.problem_count ||
        classifier.degree() != header.degree)
        return "the counts differ from the header's";
    for (uint32_t c = 0; c < classifier.class_count(); ++c)
        if (classifier.labels()[c] != plain.label(c)) return "the labels differ from the file's";
    if (classifier.annotation() != plain.annotation()) return "the annotation differs from the file's";

    return compare_test_lines(
        classifier, tests,
        [&](const std::vector<uint32_t>& features, std::vector<double>& magnitudes, std::string& why) {
            return plain.decisions(features, magnitudes, why);
        },
        "the plain reading of the sections");
}
