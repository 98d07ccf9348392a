/*
 * Makes small random SVMs and test lines for them, and works out their decision values the slow,
 * direct way, as a yardstick for the compiled models. A model from random_model goes out as LIBSVM
 * text for the program under test, while decision_values and vote compute the expected results
 * from the same data in memory. The program's output comes back through read_decision_lines and is
 * compared with close_enough. Class pairs are walked in the same order wherever rho or decisions
 * are indexed. Random draws come from the caller's generator, so the order of calls decides which
 * data a seed yields.
 */
#include "svm_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

namespace {

// 17 significant digits bring any double back exactly, so the program under test reads the very
// numbers that decision_values uses.
std::string g17(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace

std::string ReferenceModel::libsvm_text() const {
    const uint32_t k = classes();
    std::string text = "svm_type " + svm_type + "\n";
    if (linear) {
        text += "kernel_type linear\n";
    } else {
        text += "kernel_type polynomial\ndegree ";
        text += std::to_string(degree);
        text += "\ngamma ";
        text += g17(gamma);
        text += "\ncoef0 ";
        // coef0 is gamma again, matching the gamma * dot + gamma in decision_values; the reader
        // refuses a polynomial model where the two differ.
        text += g17(gamma);
        text += "\n";
    }
    text += "nr_class ";
    text += std::to_string(k);
    text += "\ntotal_sv ";
    text += std::to_string(vectors.size());
    text += "\nrho";
    for (double r : rho) {
        text += ' ';
        text += g17(r);
    }
    text += "\nlabel";
    for (int32_t l : labels) {
        text += ' ';
        text += std::to_string(l);
    }
    text += "\nnr_sv";
    for (uint32_t c = 0; c < k; ++c) {
        text += ' ';
        // Vector lines carry no class, so a reader can only assign them by these counts. `vectors`
        // must therefore be grouped by class in ascending order, as random_model leaves it.
        text += std::to_string(std::count_if(vectors.begin(), vectors.end(), [c](const Vector& v) { return v.cls == c; }));
    }
    text += "\nSV\n";
    for (const Vector& v : vectors) {
        for (double a : v.coefficients) {
            text += g17(a);
            text += ' ';
        }
        for (uint32_t f : v.features) {
            text += std::to_string(f);
            text += ":1 ";
        }
        text += "\n";
    }
    return text;
}

std::vector<double> ReferenceModel::decision_values(const std::vector<uint32_t>& features) const {
    const uint32_t k = classes();
    std::vector<double> kernel;
    for (const Vector& v : vectors) {
        double dot = 0;
        // With no repeated ids the dot product is the number of shared features: {1, 3, 5} against
        // {3, 5, 8} gives 2, and at gamma 0.5 and degree 2 a kernel of (0.5 * 2 + 0.5)^2 = 2.25.
        for (uint32_t f : v.features) dot += std::count(features.begin(), features.end(), f);
        kernel.push_back(linear ? dot : std::pow(gamma * dot + gamma, degree));
    }
    std::vector<double> decisions;
    uint32_t p = 0;
    for (uint32_t i = 0; i < k; ++i) {
        for (uint32_t j = i + 1; j < k; ++j, ++p) {
            double sum = 0;
            for (size_t s = 0; s < vectors.size(); ++s) {
                // A vector has one coefficient for each other class, its own being skipped.
                // Against a higher class j it is thus at j - 1, against a lower class i at i: for
                // the pair 0-2, vectors of class 0 use coefficient 1 and those of class 2 use
                // coefficient 0.
                if (vectors[s].cls == i) sum += vectors[s].coefficients[j - 1] * kernel[s];
                if (vectors[s].cls == j) sum += vectors[s].coefficients[i] * kernel[s];
            }
            decisions.push_back(sum - rho[p]);
        }
    }
    return decisions;
}

// Returns a position in `labels`, not a label. A decision of exactly 0 votes for the second class
// of the pair, and max_element picks the first of equal counts: 0.5, -0.2, 0.3 gives each of three
// classes one vote, so class 0 wins. A single class has no decisions and wins with 0 votes.
uint32_t ReferenceModel::vote(const std::vector<double>& decisions) const {
    const uint32_t k = classes();
    std::vector<int> votes(k, 0);
    uint32_t p = 0;
    for (uint32_t i = 0; i < k; ++i)
        for (uint32_t j = i + 1; j < k; ++j, ++p) ++votes[decisions[p] > 0 ? i : j];
    return static_cast<uint32_t>(std::max_element(votes.begin(), votes.end()) - votes.begin());
}

ReferenceModel random_model(std::mt19937& random, bool linear, uint32_t degree, double gamma, uint32_t feature_count,
                            uint32_t classes) {
    ReferenceModel model;
    model.linear = linear;
    model.degree = linear ? 1 : degree;
    model.gamma = gamma;
    // 0 for `classes` means a drawn count of 2 to 5.
    const uint32_t k = classes != 0 ? classes : 2 + random() % 4;
    // The set keeps labels distinct. They come from -10 to 10, so k must not exceed 21, or the
    // loop would never end.
    std::set<int32_t> labels;
    while (labels.size() < k) labels.insert(static_cast<int32_t>(random() % 21) - 10);
    model.labels.assign(labels.begin(), labels.end());
    // The set hands them over sorted; shuffling keeps tests from passing by mistaking label order
    // for class order.
    std::shuffle(model.labels.begin(), model.labels.end(), random);
    std::uniform_real_distribution<double> unit(-1, 1);
    for (uint32_t p = 0; p < k * (k - 1) / 2; ++p) model.rho.push_back(unit(random));
    for (uint32_t c = 0; c < k; ++c) {
        const uint32_t count = 1 + random() % 5;
        for (uint32_t s = 0; s < count; ++s) {
            ReferenceModel::Vector v;
            v.cls = c;
            // About one coefficient in seven is exactly 0, so that zero weights are met too.
            for (uint32_t a = 0; a + 1 < k; ++a) v.coefficients.push_back(random() % 7 == 0 ? 0.0 : unit(random));
            // Ids start at 1 and rise, the order the reader demands. A vector may end up with no
            // features at all.
            for (uint32_t f = 1; f <= feature_count; ++f)
                if (random() % 3 == 0) v.features.push_back(f);
            model.vectors.push_back(v);
        }
    }
    return model;
}

std::vector<ReferenceExample> random_examples(std::mt19937& random, const ReferenceModel& model, size_t count,
                                              uint32_t feature_range) {
    std::vector<ReferenceExample> examples;
    for (size_t e = 0; e < count; ++e) {
        ReferenceExample example;
        example.label = model.labels[random() % model.labels.size()];
        example.line = std::to_string(example.label);
        for (uint32_t f = 1; f <= feature_range; ++f) {
            // A quarter of the ids are present and an eighth are written as ":0", which appear in
            // the line but not in `features`, since they must count as absent. A feature_range
            // above the model's own count adds ids the model has never seen.
            uint32_t draw = random() % 8;
            if (draw < 2) {
                example.features.push_back(f);
                example.line += ' ';
                example.line += std::to_string(f);
                example.line += ":1";
            } else if (draw == 2) {
                example.line += ' ';
                example.line += std::to_string(f);
                example.line += ":0";
            }
        }
        examples.push_back(example);
    }
    return examples;
}

std::vector<DecisionLine> read_decision_lines(const std::string& text) {
    std::vector<DecisionLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        DecisionLine decoded;
        fields >> decoded.label;
        double value;
        while (fields >> value) decoded.decisions.push_back(value);
        lines.push_back(decoded);
    }
    return lines;
}

bool close_enough(double a, double b) {
    // Relative to the larger value but never finer than 1e-9: at 1000 a difference of 1e-6 passes,
    // while near 0, where terms cancel and a purely relative bound would be too strict, 1e-9 still
    // does. A NaN on either side yields false.
    double scale = std::max({std::fabs(a), std::fabs(b), 1.0});
    return std::fabs(a - b) <= 1e-9 * scale;
}
