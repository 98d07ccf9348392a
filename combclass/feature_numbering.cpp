/*
 * Ranks the features by sorting a copy of every occurrence and measuring runs, then builds two
 * lookups on the ranks: feature id to new id, and new id to its support vectors. The second is
 * filled through the first, so the id tables must be complete before holders are counted.
 */
#include "feature_numbering.h"

bool number_features(const SvmModel& model, FeatureNumbering& numbering, uint32_t most) {
    std::vector<uint32_t> all(model.features);
    std::sort(all.begin(), all.end());
    std::vector<std::pair<uint32_t, uint32_t>> counted;  // (count, feature)
    for (size_t i = 0; i < all.size();) {
        size_t j = i;
        while (j < all.size() && all[j] == all[i]) ++j;
        counted.emplace_back(static_cast<uint32_t>(j - i), all[i]);
        i = j;
    }
    if (counted.size() > most) return false;
    std::sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    const uint32_t n = static_cast<uint32_t>(counted.size());
    numbering.ids.resize(n);
    for (uint32_t x = 0; x < n; ++x) numbering.ids[x] = counted[x].second;
    const uint32_t largest = all.empty() ? 0 : all.back();
    // A direct table is used while it stays small beside the feature count: 1000 features allow
    // ids up to 1052575. The 64-bit sums cannot wrap.
    if (uint64_t{largest} < 4 * uint64_t{n} + (1u << 20)) {
        numbering.dense.assign(uint64_t{largest} + 1, 0);
        for (uint32_t x = 0; x < n; ++x) numbering.dense[numbering.ids[x]] = x + 1;
    } else {
        std::vector<std::pair<uint32_t, uint32_t>> by_id;
        for (uint32_t x = 0; x < n; ++x) by_id.emplace_back(numbering.ids[x], x);
        std::sort(by_id.begin(), by_id.end());
        for (auto [id, x] : by_id) {
            numbering.sorted_ids.push_back(id);
            numbering.sorted_new.push_back(x);
        }
    }
    numbering.holder_begin.assign(n + 1, 0);
    // new_id() gives the rank plus one, so counts land one slot up and the running sum turns them
    // into starts: 3 and 2 holders become 0, 3, 5.
    for (uint32_t f : model.features) ++numbering.holder_begin[numbering.new_id(f)];
    for (uint32_t x = 0; x < n; ++x) numbering.holder_begin[x + 1] += numbering.holder_begin[x];
    numbering.holders.resize(model.features.size());
    std::vector<uint64_t> fill(numbering.holder_begin.begin(), numbering.holder_begin.end() - 1);
    for (size_t sv = 0; sv < model.sv_count(); ++sv) {
        for (uint64_t f = model.feature_begin[sv]; f < model.feature_begin[sv + 1]; ++f)
            numbering.holders[fill[numbering.new_id(model.features[f]) - 1]++] = static_cast<uint32_t>(sv);
    }
    return true;
}
