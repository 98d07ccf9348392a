#include "split_model.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "compiled_format.h"
#include "row_sums.h"
#include "split_format.h"

namespace {

constexpr uint64_t words_for(uint64_t bytes) { return (bytes + 7) / 8; }

// Sections laid one after another from `at`: each must fit what is left of
// the file, so that no offset or sum can overflow.
class SectionCursor {
public:
    SectionCursor(uint64_t at, uint64_t words) : at_(at), words_(words) {}
    bool take(uint64_t count, uint64_t size, uint64_t& start) {
        if (!ok_ || count > (words_ - at_) * 8 / size) return ok_ = false;
        start = at_;
        at_ += words_for(count * size);
        return true;
    }
    // A section of a * b items, or failure when the product overflows.
    bool take(uint64_t a, uint64_t b, uint64_t size, uint64_t& start) {
        uint64_t count = 0;
        if (__builtin_mul_overflow(a, b, &count)) return ok_ = false;
        return take(count, size, start);
    }
    bool ends_file() const { return ok_ && at_ == words_; }

private:
    uint64_t at_;
    uint64_t words_;
    bool ok_ = true;
};

// Frequent features the table can be indexed for without overflow.
bool table_indexable(uint64_t frequent, uint32_t degree) {
    return degree <= 1 || (degree == 2 ? frequent < (uint64_t{1} << 31) : frequent < (uint64_t{1} << 21));
}

}  // namespace

int SplitModel::adopt(const unsigned char* data, size_t size) {
    CompiledHeader header;
    SplitHeader split;
    if (size < sizeof header + sizeof split || size % 8 != 0) return kClassifierCorrupt;
    std::memcpy(&header, data, sizeof header);
    std::memcpy(&split, data + sizeof header, sizeof split);
    const uint64_t* base = reinterpret_cast<const uint64_t*>(data);
    const uint64_t words = size / 8;
    if (split_checksum(base, words, kSplitChecksumAt / 8) != split.checksum) return kClassifierDamaged;

    const uint64_t k = header.class_count;
    if (k < 1 || k > 65536 || header.problem_count != k * (k - 1) / 2 || header.degree < 1 || header.degree > 3 ||
        header.kernel > 1 || split.frequent_count > header.feature_count ||
        split.rare_count != header.feature_count - split.frequent_count ||
        split.frequent_words != (uint64_t{split.frequent_count} + 63) / 64 ||
        !table_indexable(split.frequent_count, header.degree) ||
        split.table_rows != split_table_rows(split.frequent_count, header.degree) || split.power_count == 0 ||
        (split.sv_count == 0) != (split.rare_count == 0) || split.entry_count >= (uint64_t{1} << 32))
        return kClassifierCorrupt;
    const uint64_t record_words = uint64_t{split.frequent_words} + 1 + k;
    SectionCursor cursor((sizeof header + sizeof split) / 8, words);
    uint64_t labels_at, constants_at, rho_at, powers_at, map_at, table_at, records_at, lists_at, annotation_at;
    if (!cursor.take(k, 4, labels_at) || !cursor.take(header.problem_count, 8, constants_at) ||
        !cursor.take(header.problem_count, 8, rho_at) || !cursor.take(split.power_count, 8, powers_at) ||
        !cursor.take(2 * uint64_t{header.feature_count}, 4, map_at) ||
        !cursor.take(split.table_rows, header.problem_count, 8, table_at) ||
        !cursor.take(split.sv_count, record_words, 8, records_at) ||
        !cursor.take(uint64_t{split.rare_count} + 1 + split.entry_count, 4, lists_at) ||
        !cursor.take(split.annotation_bytes, 1, annotation_at) || !cursor.ends_file())
        return kClassifierCorrupt;

    class_count_ = header.class_count;
    problem_count_ = header.problem_count;
    degree_ = header.degree;
    frequent_count_ = split.frequent_count;
    bitset_words_ = split.frequent_words;
    rare_count_ = split.rare_count;
    feature_count_ = header.feature_count;
    sv_count_ = split.sv_count;
    entry_count_ = split.entry_count;
    record_words_ = record_words;
    power_count_ = split.power_count;
    labels_ = reinterpret_cast<const int32_t*>(base + labels_at);
    constants_ = reinterpret_cast<const double*>(base + constants_at);
    rho_ = reinterpret_cast<const double*>(base + rho_at);
    powers_ = reinterpret_cast<const double*>(base + powers_at);
    map_ids_ = reinterpret_cast<const uint32_t*>(base + map_at);
    map_ranks_ = map_ids_ + feature_count_;
    table_ = reinterpret_cast<const double*>(base + table_at);
    records_ = base + records_at;
    list_begin_ = reinterpret_cast<const uint32_t*>(base + lists_at);
    entries_ = list_begin_ + rare_count_ + 1;
    annotation_ = std::string_view(reinterpret_cast<const char*>(base + annotation_at), split.annotation_bytes);

    for (uint32_t i = 0; i < feature_count_; ++i) {
        if ((i > 0 && map_ids_[i] <= map_ids_[i - 1]) || map_ranks_[i] >= feature_count_) return kClassifierCorrupt;
    }
    if (int status = check_lists(); status != kClassifierOk) return status;
    if (feature_count_ > 0 && uint64_t{map_ids_[feature_count_ - 1]} < 4 * uint64_t{feature_count_} + (1u << 20)) {
        dense_ranks_.assign(uint64_t{map_ids_[feature_count_ - 1]} + 1, 0);
        for (uint32_t i = 0; i < feature_count_; ++i) dense_ranks_[map_ids_[i]] = map_ranks_[i] + 1;
    }
    return kClassifierOk;
}

// The lists ascend and name support vectors of the file, each vector's class
// is a class of the model, and no vector can share more features with an
// example than the powers reach: so the walk needs no checks of its own.
int SplitModel::check_lists() const {
    if (list_begin_[0] != 0 || list_begin_[rare_count_] != entry_count_) return kClassifierCorrupt;
    std::vector<uint32_t> shared(sv_count_, 0);
    for (uint32_t r = 0; r < rare_count_; ++r) {
        if (list_begin_[r + 1] < list_begin_[r]) return kClassifierCorrupt;
        for (uint32_t e = list_begin_[r]; e < list_begin_[r + 1]; ++e) {
            if (entries_[e] >= sv_count_ || (e > list_begin_[r] && entries_[e] <= entries_[e - 1]))
                return kClassifierCorrupt;
            ++shared[entries_[e]];
        }
    }
    for (uint64_t s = 0; s < sv_count_; ++s) {
        const uint64_t* record = records_ + s * record_words_;
        uint64_t frequent = 0;
        for (uint32_t w = 0; w < bitset_words_; ++w) frequent += static_cast<uint64_t>(std::popcount(record[w]));
        if (record[bitset_words_] >= class_count_ || frequent + shared[s] >= power_count_) return kClassifierCorrupt;
    }
    return kClassifierOk;
}

uint32_t SplitModel::rank_of(uint32_t feature) const {
    if (!dense_ranks_.empty()) return feature < dense_ranks_.size() ? dense_ranks_[feature] : 0;
    const uint32_t* end = map_ids_ + feature_count_;
    const uint32_t* at = std::lower_bound(map_ids_, end, feature);
    return at != end && *at == feature ? map_ranks_[at - map_ids_] + 1 : 0;
}

// The example's frequent features (ranks) and rare ones (list indices),
// each ascending and without repeats, and the frequent ones' bitset.
void SplitModel::map_features(const uint32_t* features, size_t count, Classifier::Workspace& workspace) const {
    std::vector<uint32_t>& frequent = workspace.ids;
    std::vector<uint32_t>& rare = workspace.rare;
    frequent.clear();
    rare.clear();
    for (size_t i = 0; i < count; ++i) {
        const uint32_t rank = rank_of(features[i]);
        if (rank == 0) continue;
        if (rank <= frequent_count_) {
            frequent.push_back(rank - 1);
        } else {
            rare.push_back(rank - 1 - frequent_count_);
        }
    }
    std::sort(frequent.begin(), frequent.end());
    frequent.erase(std::unique(frequent.begin(), frequent.end()), frequent.end());
    std::sort(rare.begin(), rare.end());
    rare.erase(std::unique(rare.begin(), rare.end()), rare.end());
    workspace.bits.assign(bitset_words_, 0);
    for (uint32_t rank : frequent) workspace.bits[rank / 64] |= uint64_t{1} << (rank % 64);
}

// The rows of every combination of up to `degree_` frequent features, by
// their largest feature, then the next: the rows of one pair's triples lie
// in ascending order. Rows go alternately to two sets of sums, so that
// consecutive rows do not wait for each other's additions.
template <uint32_t Problems>
void SplitModel::add_table_rows(const std::vector<uint32_t>& frequent, double* sums) const {
    const uint32_t problems = Problems != 0 ? Problems : problem_count_;
    const uint64_t f = frequent_count_;
    const uint64_t triples_at = f + f * (f - (f > 0)) / 2;
    const uint32_t* ids = frequent.data();
    const size_t m = frequent.size();
    double* __restrict even = sums;
    double* __restrict odd = sums + problems;
    for (size_t c = 0; c < m; ++c) {
        const uint64_t k = ids[c];
        add_whole_row<Problems>(even, table_ + k * problems, problems);
        if (degree_ < 2) continue;
        const double* pairs = table_ + (f + k * (k - 1) / 2) * problems;
        const double* triples = table_ + (triples_at + k * (k - 1) * (k - 2) / 6) * problems;
        for (size_t b = 0; b < c; ++b) {
            const uint64_t j = ids[b];
            add_whole_row<Problems>(odd, pairs + j * problems, problems);
            if (degree_ < 3) continue;
            const double* row = triples + j * (j - 1) / 2 * problems;
            size_t a = 0;
            for (; a + 1 < b; a += 2) {
                add_whole_row<Problems>(even, row + ids[a] * problems, problems);
                add_whole_row<Problems>(odd, row + ids[a + 1] * problems, problems);
            }
            if (a < b) add_whole_row<Problems>(even, row + ids[a] * problems, problems);
        }
    }
}

void SplitModel::add_frequent(const std::vector<uint32_t>& frequent, double* sums) const {
    switch (problem_count_) {
    case 1: return add_table_rows<1>(frequent, sums);
    case 3: return add_table_rows<3>(frequent, sums);
    case 6: return add_table_rows<6>(frequent, sums);
    case 10: return add_table_rows<10>(frequent, sums);
    case 15: return add_table_rows<15>(frequent, sums);
    case 21: return add_table_rows<21>(frequent, sums);
    case 28: return add_table_rows<28>(frequent, sums);
    case 36: return add_table_rows<36>(frequent, sums);
    case 45: return add_table_rows<45>(frequent, sums);
    default: return add_table_rows<0>(frequent, sums);
    }
}

// Counts, per support vector, the example's rare features it holds; then
// each such vector adds (K(x, s) - (g a + r)^d) times its coefficients into
// its class's row of the class-pair sums (two sets, alternately).
void SplitModel::correct_rare(Classifier::Workspace& workspace) const {
    std::vector<uint32_t>& counts = workspace.counts;
    std::vector<uint32_t>& touched = workspace.touched;
    if (counts.size() < sv_count_) counts.assign(sv_count_, 0);
    touched.clear();
    for (uint32_t r : workspace.rare) {
        for (uint32_t e = list_begin_[r]; e < list_begin_[r + 1]; ++e) {
            const uint32_t s = entries_[e];
            if (counts[s]++ == 0) touched.push_back(s);
        }
    }
    const uint32_t k = class_count_;
    const uint64_t* bits = workspace.bits.data();
    double* sums = workspace.class_sums.data();
    for (size_t t = 0; t < touched.size(); ++t) {
        const uint32_t s = touched[t];
        const uint64_t* record = records_ + uint64_t{s} * record_words_;
        uint32_t a = 0;
        for (uint32_t w = 0; w < bitset_words_; ++w) a += static_cast<uint32_t>(std::popcount(record[w] & bits[w]));
        const uint32_t b = counts[s];
        counts[s] = 0;
        const double delta = powers_[a + b] - powers_[a];
        double* row = sums + (t % 2) * k * k + record[bitset_words_] * k;
        add_scaled_row(row, reinterpret_cast<const double*>(record + bitset_words_ + 1), delta, k);
    }
}

void SplitModel::decision_values(const uint32_t* features, size_t count, Classifier::Workspace& workspace,
                                 double* decisions) const {
    map_features(features, count, workspace);
    workspace.sums.assign(2 * size_t{problem_count_}, 0.0);
    add_frequent(workspace.ids, workspace.sums.data());
    const double* sums = workspace.sums.data();
    const double* odd = sums + problem_count_;
    const uint32_t k = class_count_;
    if (workspace.rare.empty()) {
        for (uint32_t p = 0; p < problem_count_; ++p) decisions[p] = constants_[p] + (sums[p] + odd[p]) - rho_[p];
        return;
    }
    workspace.class_sums.assign(2 * size_t{k} * k, 0.0);
    correct_rare(workspace);
    const double* even_pairs = workspace.class_sums.data();
    const double* odd_pairs = even_pairs + size_t{k} * k;
    uint32_t p = 0;
    for (uint32_t i = 0; i < k; ++i) {
        for (uint32_t j = i + 1; j < k; ++j, ++p) {
            const double correction =
                (even_pairs[i * k + j] + odd_pairs[i * k + j]) + (even_pairs[j * k + i] + odd_pairs[j * k + i]);
            decisions[p] = constants_[p] + (sums[p] + odd[p]) + correction - rho_[p];
        }
    }
}
