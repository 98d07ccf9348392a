#pragma once
// Classifying with the split kind of compiled model (split_format.h): the
// table rows of the example's frequent combinations, then the correction of
// every support vector that shares one of its rare features. A Classifier
// holds one of these when its file is of that kind.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "classifier.h"

class SplitModel {
public:
    // Points into the file's bytes (8-byte aligned, kept by the caller) after
    // checking its checksum and every count, offset and index in it.
    int adopt(const unsigned char* data, size_t size);

    uint32_t class_count() const { return class_count_; }
    uint32_t problem_count() const { return problem_count_; }
    uint32_t degree() const { return degree_; }
    const int32_t* labels() const { return labels_; }
    std::string_view annotation() const { return annotation_; }

    void decision_values(const uint32_t* features, size_t count, combtrie::Classifier::Workspace& workspace,
                         double* decisions) const;

    // The copies of the correction's loops: adopt takes the best one the
    // processor runs. Each gives the same values, bit for bit (the same
    // operations on each value, only more of them at once), which the
    // tests check by limiting a model to a lower one.
    enum class Instructions : uint8_t { portable, popcnt, avx2 };
    Instructions instructions() const { return instructions_; }
    void limit_instructions(Instructions limit) { instructions_ = std::min(instructions_, limit); }

private:
    uint32_t rank_of(uint32_t feature) const;
    void map_features(const uint32_t* features, size_t count, combtrie::Classifier::Workspace& workspace) const;
    template <uint32_t Problems>
    void add_table_rows(const std::vector<uint32_t>& frequent, double* sums) const;
    void add_frequent(const std::vector<uint32_t>& frequent, double* sums) const;
    void correct_rare(combtrie::Classifier::Workspace& workspace) const;
    int check_lists() const;

    uint32_t class_count_ = 0;
    uint32_t problem_count_ = 0;
    uint32_t degree_ = 0;
    uint32_t frequent_count_ = 0;
    uint32_t bitset_words_ = 0;
    uint32_t rare_count_ = 0;
    uint32_t feature_count_ = 0;
    uint64_t sv_count_ = 0;
    uint64_t entry_count_ = 0;
    uint64_t record_words_ = 0;
    uint32_t power_count_ = 0;
    const int32_t* labels_ = nullptr;
    const double* constants_ = nullptr;
    const double* rho_ = nullptr;
    const double* powers_ = nullptr;
    const uint32_t* map_ids_ = nullptr;
    const uint32_t* map_ranks_ = nullptr;
    const double* table_ = nullptr;
    const uint64_t* records_ = nullptr;
    const uint32_t* list_begin_ = nullptr;
    const uint32_t* entries_ = nullptr;
    std::string_view annotation_;
    Instructions instructions_ = Instructions::portable;
    // Feature id -> rank + 1 (0: unknown), when the ids are dense enough.
    std::vector<uint32_t> dense_ranks_;
};
