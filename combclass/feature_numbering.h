#pragma once
// The features of a LIBSVM model ranked by how many support vectors hold
// them: both compiled kinds number the frequent ones first.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "svm_model.h"

// The features of the model renumbered by the number of support vectors
// holding them, most frequent first (ties by id), and for each new id the
// support vectors that hold it.
struct FeatureNumbering {
    std::vector<uint32_t> ids;         // new id -> feature id
    std::vector<uint32_t> dense;       // feature id -> new id + 1, when dense
    std::vector<uint32_t> sorted_ids;  // feature ids ascending, when not dense
    std::vector<uint32_t> sorted_new;  // their new ids
    std::vector<uint64_t> holder_begin;
    std::vector<uint32_t> holders;     // support vector indices per new id

    // new id + 1, or 0 for a feature no support vector holds.
    uint32_t new_id(uint32_t feature) const {
        if (!dense.empty()) return feature < dense.size() ? dense[feature] : 0;
        auto at = std::lower_bound(sorted_ids.begin(), sorted_ids.end(), feature);
        return at != sorted_ids.end() && *at == feature ? sorted_new[at - sorted_ids.begin()] + 1 : 0;
    }
};

// False when the model has more distinct features than `most`.
bool number_features(const SvmModel& model, FeatureNumbering& numbering, uint32_t most);
