// combmine_baseline sigma minsup maxpat File Index: the combination miner
// written the plain way, as the yardstick for combmine in the benchmark. It
// reads the model, formats the lines and writes them (one write call each)
// with combmine's own code, and does the rest directly: per-class tables
// cleared and scanned in full for every candidate, and an ordered map from
// item to occurrence list at every level.
// The output must be byte for byte that of combmine.
//
// Class ids are numbered densely in ascending order before the tables are
// sized, so that models with large class ids fit in memory; classes that no
// example carries are never written, so this changes no output.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "descriptor_buffer.h"
#include "line_format.h"
#include "model_reader.h"

namespace {

struct Occurrence {
    uint32_t example;
    uint32_t position;
};

using OccurrenceList = std::vector<Occurrence>;

constexpr double coefficients[4][5] = {
    {0, 0, 0, 0, 0},
    {1, 1, 0, 0, 0},
    {1, 3, 2, 0, 0},
    {1, 7, 12, 6, 0},
};
constexpr double max_coefficient[4] = {0, 1, 3, 12};

struct BaselineMiner {
    std::vector<std::vector<uint32_t>> records;
    std::vector<uint32_t> pattern;
    std::vector<double> weights;
    std::vector<uint32_t> classes;  // dense class indices
    std::vector<uint32_t> class_ids;
    std::vector<double> score, pos_threshold, neg_threshold, pos_bound, neg_bound;
    std::vector<uint32_t> support;
    double sigma = 0;
    uint32_t minsup = 0;
    uint32_t maxpat = 0;
    std::ostream* out = nullptr;
    std::string line;

    void number_classes() {
        class_ids = classes;
        std::sort(class_ids.begin(), class_ids.end());
        class_ids.erase(std::unique(class_ids.begin(), class_ids.end()), class_ids.end());
        for (uint32_t& c : classes) {
            c = static_cast<uint32_t>(std::lower_bound(class_ids.begin(), class_ids.end(), c) - class_ids.begin());
        }
    }

    void set_thresholds() {
        size_t class_count = class_ids.size();
        score.assign(class_count, 0.0);
        pos_threshold.assign(class_count, 0.0);
        neg_threshold.assign(class_count, 0.0);
        pos_bound.assign(class_count, 0.0);
        neg_bound.assign(class_count, 0.0);
        support.assign(class_count, 0);
        std::vector<uint32_t> pos_count(class_count, 0), neg_count(class_count, 0);
        for (size_t e = 0; e < weights.size(); ++e) {
            if (weights[e] > 0.0) {
                ++pos_count[classes[e]];
            } else {
                ++neg_count[classes[e]];
            }
        }
        for (size_t c = 0; c < class_count; ++c) {
            double n = static_cast<double>(pos_count[c] + neg_count[c]);
            pos_threshold[c] = (pos_count[c] * sigma) / n;
            neg_threshold[c] = -(neg_count[c] * sigma) / n;
        }
    }

    void search(OccurrenceList& list) {
        if (pattern.size() >= maxpat || list.empty()) return;
        std::map<uint32_t, OccurrenceList> children;
        for (const Occurrence& o : list) {
            const std::vector<uint32_t>& record = records[o.example];
            for (uint32_t j = o.position + 1; j < record.size(); ++j) children[record[j]].push_back({o.example, j});
        }
        for (auto& [item, child_list] : children) {
            pattern.push_back(item);
            evaluate(child_list);
            search(child_list);
            pattern.pop_back();
        }
    }

    void evaluate(OccurrenceList& list) {
        std::fill(score.begin(), score.end(), 0.0);
        std::fill(pos_bound.begin(), pos_bound.end(), 0.0);
        std::fill(neg_bound.begin(), neg_bound.end(), 0.0);
        std::fill(support.begin(), support.end(), 0u);
        const double c_size = coefficients[maxpat][pattern.size()];
        const double c_max = max_coefficient[maxpat];
        for (const Occurrence& o : list) {
            uint32_t c = classes[o.example];
            double w = weights[o.example];
            score[c] += c_size * w;
            support[c] += 1;
            if (w > 0.0) {
                pos_bound[c] += c_max * w;
            } else {
                neg_bound[c] += c_max * w;
            }
        }
        line.clear();
        for (size_t c = 0; c < class_ids.size(); ++c) {
            if (support[c] < minsup || (pos_bound[c] < pos_threshold[c] && neg_bound[c] > neg_threshold[c])) {
                support[c] = 0;
                continue;
            }
            if (score[c] <= neg_threshold[c] || score[c] >= pos_threshold[c]) {
                append_unsigned(line, class_ids[c]);
                line += ':';
                append_score(line, score[c]);
                line += ' ';
            }
        }
        if (!line.empty()) {
            for (uint32_t item : pattern) {
                line += ' ';
                append_unsigned(line, item);
            }
            line += '\n';
            out->write(line.data(), static_cast<std::streamsize>(line.size()));
            out->flush();
        }
        OccurrenceList kept;
        for (const Occurrence& o : list) {
            if (support[classes[o.example]] != 0) kept.push_back(o);
        }
        list = kept;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    if (argc != 6) {
        std::fprintf(stderr, "Usage: %s sigma minsup maxpat File Index\n", argv[0]);
        return 2;
    }
    BaselineMiner miner;
    miner.sigma = std::strtod(argv[1], nullptr);
    miner.minsup = static_cast<uint32_t>(static_cast<int>(std::strtol(argv[2], nullptr, 10)));
    miner.maxpat = static_cast<uint32_t>(std::strtol(argv[3], nullptr, 10));
    if (miner.maxpat < 1 || miner.maxpat > 3) return 2;
    std::ifstream in(argv[4]);
    int fd = ::open(argv[5], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (!in || fd < 0) {
        std::fprintf(stderr, "cannot open %s or %s\n", argv[4], argv[5]);
        return 1;
    }
    DescriptorBuffer buffer(fd);
    std::ostream out(&buffer);
    miner.out = &out;
    read_model(in, miner.records, miner.weights, miner.classes);
    miner.number_classes();
    miner.set_thresholds();
    OccurrenceList root;
    for (uint32_t e = 0; e < miner.records.size(); ++e) root.push_back({e, 0xFFFFFFFFu});
    miner.search(root);
    bool written = !out.fail();
    if (::close(fd) != 0) written = false;
    return written ? 0 : 1;
}
