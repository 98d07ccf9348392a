/*
 * Finds, by plain depth-first search, the item patterns whose score reaches a threshold of some
 * class, and returns them as text. The model is read into parallel vectors first, because the
 * thresholds need the class count found there, and the search needs the thresholds. For each
 * pattern, evaluate prints the qualifying classes and thins the occurrence list, and search
 * extends the pattern only from what is left. The per-class tables are shared by all levels and
 * overwritten by each evaluate, so their values hold only until the next one.
 */
#include "reference_miner.h"

#include <algorithm>
#include <iomanip>
#include <map>
#include <sstream>
#include <vector>

std::vector<StreamExample> read_model_by_streams(std::string_view model) {
    std::vector<StreamExample> examples;
    std::istringstream in{std::string(model)};
    std::string line;
    uint32_t class_id = 0;
    double weight = 0.0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        StreamExample example;
        // Locals again take the raw reads, since a failed extraction would overwrite the values to
        // carry over.
        uint32_t c;
        double w;
        if (fields >> c) {
            class_id = c;
            if (fields >> w) {
                weight = w;
                uint32_t item;
                while (fields >> item) example.items.push_back(item);
            }
        }
        example.class_id = class_id;
        example.weight = weight;
        // Runs for failed and blank lines too, so that example i is line i of the model.
        examples.push_back(std::move(example));
    }
    return examples;
}

namespace {

// One way the current pattern matches an example; position is the index of its last matched item.
// An example can have several.
struct ReferenceOccurrence {
    uint32_t example;
    uint32_t position;
};

using OccurrenceList = std::vector<ReferenceOccurrence>;

struct ReferenceMiner {
    std::vector<std::vector<uint32_t>> records;
    std::vector<uint32_t> pattern;
    std::vector<double> weights;
    std::vector<uint32_t> classes;
    std::vector<double> score, pos_threshold, neg_threshold, pos_bound, neg_bound;
    std::vector<uint32_t> support;
    double sigma = 0;
    uint32_t minsup = 0, maxpat = 0, class_count = 0;
    std::ostringstream out;

    // class_count holds the largest id during the loop and becomes a count by the final increment:
    // ids 0 and 4 give 5 slots, an empty model gives 1.
    void read(const std::string& model) {
        for (StreamExample& example : read_model_by_streams(model)) {
            class_count = std::max(class_count, example.class_id);
            classes.push_back(example.class_id);
            weights.push_back(example.weight);
            records.push_back(std::move(example.items));
        }
        class_count += 1;
    }

    void set_thresholds() {
        score.assign(class_count, 0.0);
        pos_threshold.assign(class_count, 0.0);
        neg_threshold.assign(class_count, 0.0);
        pos_bound.assign(class_count, 0.0);
        neg_bound.assign(class_count, 0.0);
        support.assign(class_count, 0);
        std::vector<uint32_t> pos_count(class_count, 0), neg_count(class_count, 0);
        for (size_t e = 0; e < weights.size(); ++e) {
            // A weight of zero counts as negative, here as in evaluate.
            if (weights[e] > 0.0) {
                pos_count[classes[e]]++;
            } else {
                neg_count[classes[e]]++;
            }
        }
        for (uint32_t c = 0; c < class_count; ++c) {
            // With sigma 2, three positive and one negative example give thresholds 6/4 = 1.5 and
            // -2/4 = -0.5. An id without examples gives 0/0, a NaN; comparisons with it are false,
            // so evaluate never prints that class.
            double n = pos_count[c] + neg_count[c];
            pos_threshold[c] = (pos_count[c] * sigma) / n;
            neg_threshold[c] = -(neg_count[c] * sigma) / n;
        }
    }

    void search(OccurrenceList& list) {
        if (pattern.size() >= maxpat) return;
        if (list.empty()) return;
        // The ordered map visits items in ascending order, which fixes the order of the output.
        std::map<uint32_t, OccurrenceList> children;
        for (const ReferenceOccurrence& o : list) {
            // Gaps are allowed but order is kept: in 7 3 7, the pattern 7 matches at positions 0
            // and 2, and only the first can be extended. For the root, position + 1 wraps from
            // 0xFFFFFFFF to 0.
            for (uint32_t j = o.position + 1; j < records[o.example].size(); ++j) {
                children[records[o.example][j]].push_back({o.example, j});
            }
        }
        for (auto& [item, child_list] : children) {
            pattern.push_back(item);
            // Must come before the deeper search: it prints the pattern ahead of its extensions
            // and shrinks the list they start from.
            evaluate(child_list);
            search(child_list);
            pattern.pop_back();
        }
    }

    void evaluate(OccurrenceList& list) {
        std::fill(pos_bound.begin(), pos_bound.end(), 0.0);
        std::fill(neg_bound.begin(), neg_bound.end(), 0.0);
        std::fill(score.begin(), score.end(), 0.0);
        std::fill(support.begin(), support.end(), 0u);
        double coefficient = reference_expansion_coefficient(maxpat, static_cast<uint32_t>(pattern.size()));
        // Longer patterns can have a greater coefficient than this one, so the bounds use the
        // greatest of all lengths. It need not be at either end: for maxpat 3 the coefficients are
        // 7, 12 and 6.
        double largest = 0;
        for (uint32_t k = 1; k <= maxpat; ++k) largest = std::max(largest, reference_expansion_coefficient(maxpat, k));
        for (const ReferenceOccurrence& o : list) {
            uint32_t c = classes[o.example];
            double w = weights[o.example];
            score[c] += coefficient * w;
            // Counts occurrences, not examples: the record 7 3 7 adds 2 for the pattern 7.
            support[c] += 1;
            if (w > 0.0) {
                pos_bound[c] += largest * w;
            } else {
                neg_bound[c] += largest * w;
            }
        }
        bool printed = false;
        for (uint32_t c = 0; c < class_count; ++c) {
            // A class is dropped when it has too few occurrences or neither bound reaches its
            // threshold. Support 0 then marks it for the filter below.
            if (support[c] < minsup || (pos_bound[c] < pos_threshold[c] && neg_bound[c] > neg_threshold[c])) {
                support[c] = 0;
                continue;
            }
            if (score[c] <= neg_threshold[c] || score[c] >= pos_threshold[c]) {
                out << c << ':' << score[c] << ' ';
                printed = true;
            }
        }
        if (printed) {
            for (uint32_t item : pattern) out << ' ' << item;
            out << '\n' << std::flush;
        }
        OccurrenceList kept;
        for (const ReferenceOccurrence& o : list) {
            if (support[classes[o.example]] != 0) kept.push_back(o);
        }
        list = kept;
    }
};

}  // namespace

double reference_expansion_coefficient(uint32_t d, uint32_t k) {
    if (d == 0) return 0;
    double sum = 0;
    double binomial = 1;  // C(k, i)
    for (uint32_t i = 0; i <= k; ++i) {
        double power = 1;
        for (uint32_t p = 0; p < d; ++p) power *= 1 + i;
        sum += ((k - i) % 2 == 0 ? 1 : -1) * binomial * power;
        // Steps from C(k, i) to C(k, i + 1). Multiplying before dividing keeps the division exact.
        // For d = 2, k = 2 the sum is 1 - 2*4 + 9 = 2.
        binomial = binomial * (k - i) / (i + 1);
    }
    return sum;
}

std::string reference_mine(double sigma, uint32_t minsup, uint32_t maxpat, const std::string& model) {
    ReferenceMiner miner;
    miner.sigma = sigma;
    miner.minsup = minsup;
    miner.maxpat = maxpat;
    miner.out << std::fixed << std::setprecision(16);
    miner.read(model);
    miner.set_thresholds();
    OccurrenceList root;
    for (uint32_t e = 0; e < miner.records.size(); ++e) root.push_back({e, 0xFFFFFFFFu});
    miner.search(root);
    return miner.out.str();
}
