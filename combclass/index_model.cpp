#include "index_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "classifier.h"
#include "compiled_format.h"
#include "index_format.h"
#include "index_sweep.h"
#include "split_format.h"

namespace {

// The 0/1 tables reach this far at most; beyond, values are computed.
constexpr uint64_t kMostTable = uint64_t{1} << 20;
// The sweep takes up to this many frequent features, each held by at least
// 1/kFrequentShare of the vectors.
constexpr uint32_t kMostFrequent = 128;
constexpr uint64_t kFrequentShare = 32;
// For real values, the dense rows of the frequent features.
// A dense row costs about as much as postings of a quarter of the vectors
// (measured on TF-IDF documents: an eighth or a third is slower).
constexpr uint64_t kDenseShare = 4;
constexpr uint64_t kMostDenseFeatures = 256;
constexpr uint64_t kMostDenseBytes = uint64_t{32} << 20;

// dots[vectors[e]] += v values[e] for e < count. A feature's postings name
// distinct vectors, so the additions are independent: four at a time.
template <typename Id>
void add_postings(double* __restrict dots, const Id* __restrict vectors, const double* __restrict values,
                  uint64_t count, double v) {
    uint64_t e = 0;
    for (; e + 4 <= count; e += 4) {
        const uint32_t s0 = vectors[e], s1 = vectors[e + 1], s2 = vectors[e + 2], s3 = vectors[e + 3];
        const double a0 = dots[s0] + v * values[e], a1 = dots[s1] + v * values[e + 1];
        const double a2 = dots[s2] + v * values[e + 2], a3 = dots[s3] + v * values[e + 3];
        dots[s0] = a0, dots[s1] = a1, dots[s2] = a2, dots[s3] = a3;
    }
    for (; e < count; ++e) dots[vectors[e]] += v * values[e];
}

}  // namespace

int IndexModel::adopt(const unsigned char* data, size_t size) {
    CompiledHeader header;
    IndexHeader index;
    if (size < sizeof header + sizeof index || size % 8 != 0) return combtrie::kClassifierCorrupt;
    std::memcpy(&header, data, sizeof header);
    std::memcpy(&index, data + sizeof header, sizeof index);
    const uint64_t* base = reinterpret_cast<const uint64_t*>(data);
    const uint64_t words = size / 8;
    if (split_checksum(base, words, kIndexChecksumAt / 8) != index.checksum) return combtrie::kClassifierDamaged;

    const uint64_t k = header.class_count;
    const uint64_t problems = header.problem_count;
    const SvmType type = static_cast<SvmType>(index.svm_type);
    bool sound = header.key_count == 0 && header.weight_words == 0 && header.cell_count == 0 &&
                 index.svm_type <= 4 && header.kernel <= 3 && index.flags <= kIndexBinary &&
                 // Counts bounded by the file (each item takes half a word at
                 // least) before any product of them is taken.
                 index.sv_count < (uint64_t{1} << 32) && index.sv_count <= 2 * words &&
                 index.posting_count <= 2 * words && header.feature_count <= 2 * words && problems <= words;
    if (sound && is_classifier(type)) {
        sound = k >= 1 && k <= 65536 && problems == k * (k - 1) / 2 && index.columns == k - 1 &&
                index.prob_a_count == index.prob_b_count && (index.prob_a_count == 0 || index.prob_a_count == problems);
    } else if (sound) {
        sound = k == 0 && problems == 1 && index.columns == 1 && index.prob_b_count == 0 &&
                index.prob_a_count <= (is_regression(type) ? 1u : 0u);
    }
    if (!sound) return combtrie::kClassifierCorrupt;
    const bool binary = (index.flags & kIndexBinary) != 0;
    const IndexLayout at = index_layout(k, problems, index.prob_a_count, index.prob_b_count, index.sv_count,
                                        index.columns, header.feature_count, index.posting_count, binary,
                                        index.annotation_bytes);
    if (at.end != words) return combtrie::kClassifierCorrupt;

    svm_type_ = type;
    kernel_ = Kernel{static_cast<SvmKernel>(header.kernel), header.degree, index.gamma, index.coef0};
    binary_ = binary;
    class_count_ = header.class_count;
    problem_count_ = header.problem_count;
    columns_ = index.columns;
    feature_count_ = header.feature_count;
    prob_a_count_ = index.prob_a_count;
    prob_b_count_ = index.prob_b_count;
    sv_count_ = index.sv_count;
    posting_count_ = index.posting_count;
    auto doubles = [&](uint64_t word) { return reinterpret_cast<const double*>(base + word); };
    labels_ = reinterpret_cast<const int32_t*>(base + at.labels);
    rho_ = doubles(at.rho);
    prob_a_ = doubles(at.prob_a);
    prob_b_ = doubles(at.prob_b);
    constants_ = doubles(at.constants);
    norms_ = doubles(at.norms);
    bases_ = doubles(at.bases);
    classes_ = reinterpret_cast<const uint32_t*>(base + at.classes);
    coefficients_ = doubles(at.coefficients);
    features_ = reinterpret_cast<const uint32_t*>(base + at.features);
    begin_ = base + at.begin;
    vectors_ = reinterpret_cast<const uint32_t*>(base + at.vectors);
    values_ = binary ? nullptr : doubles(at.values);
    annotation_ = std::string_view(reinterpret_cast<const char*>(base + at.annotation), index.annotation_bytes);
    if (int status = check_sections(); status != combtrie::kClassifierOk) return status;
    make_tables();
    return combtrie::kClassifierOk;
}

// Features ascend, postings lie within their section and name vectors of
// the file, each vector's class is a class of the model, and a 0/1 model's
// norms are counts: so classifying needs no checks of its own.
int IndexModel::check_sections() const {
    for (uint32_t i = 1; i < feature_count_; ++i) {
        if (features_[i] <= features_[i - 1]) return combtrie::kClassifierCorrupt;
    }
    if (begin_[0] != 0 || begin_[feature_count_] != posting_count_) return combtrie::kClassifierCorrupt;
    for (uint32_t i = 0; i < feature_count_; ++i) {
        if (begin_[i + 1] < begin_[i]) return combtrie::kClassifierCorrupt;
    }
    for (uint32_t i = 0; i < feature_count_; ++i) {
        for (uint64_t e = begin_[i]; e < begin_[i + 1]; ++e) {
            if (vectors_[e] >= sv_count_ || (e > begin_[i] && vectors_[e] <= vectors_[e - 1]))
                return combtrie::kClassifierCorrupt;
        }
    }
    const uint32_t classes = std::max<uint32_t>(class_count_, 1);
    for (uint64_t s = 0; s < sv_count_; ++s) {
        if (classes_[s] >= classes) return combtrie::kClassifierCorrupt;
    }
    // The norms, bases and constants are what the compile derives from the
    // vectors, computed the same way here: the two ways of classifying (the
    // constant and corrections, the full sweep) then agree for every file
    // taken.
    std::vector<double> norms(sv_count_, 0.0);
    for (uint32_t i = 0; i < feature_count_; ++i) {
        for (uint64_t e = begin_[i]; e < begin_[i + 1]; ++e) {
            const double v = values_ != nullptr ? values_[e] : 1.0;
            norms[vectors_[e]] += v * v;
        }
    }
    std::vector<double> constants(problem_count_, 0.0);
    for (uint64_t s = 0; s < sv_count_; ++s) {
        if (norms[s] != norms_[s] || kernel_.at_no_overlap(norms[s]) != bases_[s] ||
            (binary_ && norms[s] > 4294967295.0))
            return combtrie::kClassifierCorrupt;
        for (uint32_t c = 0; c < columns_; ++c) {
            uint32_t p = 0;
            if (is_classifier(svm_type_)) {
                const uint32_t own = classes_[s], other = opponent_of(own, c);
                p = problem_of(std::min(own, other), std::max(own, other), class_count_);
            }
            constants[p] += coefficients_[s * columns_ + c] * bases_[s];
        }
    }
    for (uint32_t p = 0; p < problem_count_; ++p) {
        // (NaN: equal to itself as bits only.)
        if (std::memcmp(&constants[p], &constants_[p], sizeof(double)) != 0) return combtrie::kClassifierCorrupt;
    }
    return combtrie::kClassifierOk;
}

void IndexModel::make_tables() {
    dense_positions_.clear();
    if (feature_count_ > 0 && uint64_t{features_[feature_count_ - 1]} < 4 * uint64_t{feature_count_} + (1u << 20)) {
        dense_positions_.assign(uint64_t{features_[feature_count_ - 1]} + 1, 0);
        for (uint32_t i = 0; i < feature_count_; ++i) dense_positions_[features_[i]] = i + 1;
    }
    table_.clear();
    if (!binary_) {
        make_sweep();
        return;
    }
    double longest = 0;
    for (uint64_t s = 0; s < sv_count_; ++s) longest = std::max(longest, norms_[s]);
    // rbf: distances up to twice the longest vector and a margin; others:
    // shared counts up to the longest vector.
    const bool rbf = kernel_.type == SvmKernel::rbf;
    longest_ = static_cast<uint64_t>(longest);
    const uint64_t reach = std::min<uint64_t>(longest_ * (rbf ? 2 : 1) + 1025, kMostTable);
    table_.resize(reach);
    for (uint64_t n = 0; n < reach; ++n) {
        const double count = static_cast<double>(n);
        table_[n] = rbf ? kernel_.value(0, count, 0) : kernel_.value(count, 0, 0);
    }
    make_sweep();
}

void IndexModel::make_sweep() {
    sweep_words_ = 0;
    narrow_vectors_.clear();
    if (sv_count_ == 0 || (binary_ && longest_ + 1 >= table_.size())) return;
    const uint32_t classes = std::max<uint32_t>(class_count_, 1);
    class_begin_.assign(classes + 1, 0);
    for (uint64_t s = 0; s < sv_count_; ++s) {
        if (s > 0 && classes_[s] < classes_[s - 1]) return;  // not grouped by class
        ++class_begin_[classes_[s] + 1];
    }
    for (uint32_t c = 0; c < classes; ++c) class_begin_[c + 1] += class_begin_[c];
    std::vector<uint32_t> by_length(feature_count_);
    for (uint32_t i = 0; i < feature_count_; ++i) by_length[i] = i;
    std::stable_sort(by_length.begin(), by_length.end(),
                     [&](uint32_t a, uint32_t b) { return begin_[a + 1] - begin_[a] > begin_[b + 1] - begin_[b]; });
    // Real values take a dense row of doubles per frequent feature, up to
    // kMostDenseBytes in all.
    const uint64_t most = binary_ ? kMostFrequent
                                  : std::min<uint64_t>(kMostDenseFeatures, kMostDenseBytes / (8 * sv_count_));
    uint32_t frequent = 0;
    while (frequent < std::min<uint64_t>(most, feature_count_) &&
           (begin_[by_length[frequent] + 1] - begin_[by_length[frequent]]) * (binary_ ? kFrequentShare : kDenseShare) >=
               sv_count_)
        ++frequent;
    if (frequent == 0) return;
    const uint32_t words = binary_ ? (frequent + 63) / 64 : 1;
    frequent_rank_.assign(feature_count_, -1);
    if (binary_) {
        bits_.assign(sv_count_ * words, 0);
    } else {
        dense_values_.assign(uint64_t{frequent} * sv_count_, 0.0);
    }
    for (uint32_t r = 0; r < frequent; ++r) {
        const uint32_t position = by_length[r];
        frequent_rank_[position] = static_cast<int32_t>(r);
        for (uint64_t e = begin_[position]; e < begin_[position + 1]; ++e) {
            if (binary_) {
                bits_[uint64_t{vectors_[e]} * words + r / 64] |= uint64_t{1} << (r % 64);
            } else {
                dense_values_[uint64_t{r} * sv_count_ + vectors_[e]] = values_[e];
            }
        }
    }
    sizes_.resize(sv_count_);
    for (uint64_t s = 0; s < sv_count_; ++s) sizes_[s] = static_cast<uint32_t>(norms_[s]);
    stride_ = columns_;
    if (binary_) {
        // Rows unpadded (a quarter less to read for nine columns), with room
        // past the last for its last block of four.
        by_row_.assign(sv_count_ * stride_ + 3, 0.0);
        for (uint64_t s = 0; s < sv_count_; ++s) {
            for (uint32_t col = 0; col < columns_; ++col) by_row_[s * stride_ + col] = coefficients_[s * columns_ + col];
        }
    } else {
        // The postings' vectors in two bytes where they fit: a sixth less
        // for the sweep to read, most of it from beyond the second level of
        // cache.
        if (sv_count_ <= 65536) narrow_vectors_.assign(vectors_, vectors_ + posting_count_);
        by_column_.assign(sv_count_ * columns_, 0.0);
        for (uint32_t c = 0; c < classes; ++c) {
            const uint64_t first = class_begin_[c], n = class_begin_[c + 1] - first;
            for (uint64_t i = 0; i < n; ++i) {
                for (uint32_t col = 0; col < columns_; ++col)
                    by_column_[first * columns_ + col * n + i] = coefficients_[(first + i) * columns_ + col];
            }
        }
    }
    instructions_ = best_sweep_instructions();
    sweep_words_ = words;
}

uint32_t IndexModel::searched_position_of(uint32_t feature) const {
    const uint32_t* end = features_ + feature_count_;
    const uint32_t* at = std::lower_bound(features_, end, feature);
    return at != end && *at == feature ? static_cast<uint32_t>(at - features_) + 1 : 0;
}

// The example's nonzero features in ascending order (each once), their
// |x|^2 over all of them, and those the model knows as positions.
void IndexModel::gather(const uint32_t* features, const double* values, size_t count, IndexScratch& scratch,
                        double& xx, bool& ones) const {
    scratch.positions.clear();
    scratch.values.clear();
    bool ascending = true;
    for (size_t i = 1; i < count && ascending; ++i) ascending = features[i] > features[i - 1];
    if (!ascending) {
        scratch.sorted.clear();
        for (size_t i = 0; i < count; ++i) scratch.sorted.emplace_back(features[i], values != nullptr ? values[i] : 1.0);
        std::stable_sort(scratch.sorted.begin(), scratch.sorted.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        scratch.sorted.erase(std::unique(scratch.sorted.begin(), scratch.sorted.end(),
                                         [](const auto& a, const auto& b) { return a.first == b.first; }),
                             scratch.sorted.end());
    }
    const size_t n = ascending ? count : scratch.sorted.size();
    xx = 0;
    ones = true;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t feature = ascending ? features[i] : scratch.sorted[i].first;
        const double value = ascending ? (values != nullptr ? values[i] : 1.0) : scratch.sorted[i].second;
        if (value == 0) continue;
        xx += value * value;
        ones = ones && value == 1;
        const uint32_t position = position_of(feature);
        if (position == 0) continue;
        scratch.positions.push_back(position - 1);
        scratch.values.push_back(value);
    }
}

// The vector is written at the end of `met` every time and kept there only
// when met for the first time: no branch to mispredict.
void IndexModel::meet_binary(IndexScratch& scratch) const {
    uint32_t* counts = scratch.counts.data();
    uint32_t* met = scratch.met.data();
    size_t found = 0;
    for (uint32_t position : scratch.positions) {
        for (uint64_t e = begin_[position]; e < begin_[position + 1]; ++e) {
            const uint32_t s = vectors_[e];
            met[found] = s;
            found += counts[s]++ == 0;
        }
    }
    scratch.met_count = found;
}

// Sweeping every vector costs about as much as meeting a quarter of them
// through the postings.
bool IndexModel::sweep_pays(const IndexScratch& scratch, double xx, bool ones) const {
    // A 0/1 model sweeps 0/1 examples only (its frequent features are bits).
    if (sweep_words_ == 0 || (binary_ && !ones)) return false;
    if (binary_ && kernel_.type == SvmKernel::rbf &&
        xx + static_cast<double>(longest_) >= static_cast<double>(table_.size()))
        return false;
    uint64_t postings = 0;
    for (uint32_t position : scratch.positions) postings += begin_[position + 1] - begin_[position];
    return postings * 4 >= sv_count_;
}

void IndexModel::sweep(IndexScratch& scratch, uint32_t example_size) const {
    uint64_t mask[2] = {0, 0};
    uint32_t* counts = scratch.counts.data();
    for (uint32_t position : scratch.positions) {
        const int32_t rank = frequent_rank_[position];
        if (rank >= 0) {
            mask[rank / 64] |= uint64_t{1} << (rank % 64);
            continue;
        }
        for (uint64_t e = begin_[position]; e < begin_[position + 1]; ++e) ++counts[vectors_[e]];
    }
    SweepInput input = sweep_input(scratch);
    input.mask = mask;
    input.rare_counts = counts;
    input.example_size = example_size;
    sweep_vectors(input, instructions_);
    for (uint32_t position : scratch.positions) {
        if (frequent_rank_[position] >= 0) continue;
        for (uint64_t e = begin_[position]; e < begin_[position + 1]; ++e) counts[vectors_[e]] = 0;
    }
}

SweepInput IndexModel::sweep_input(IndexScratch& scratch) const {
    return SweepInput{bits_.data(),   sweep_words_,    nullptr,           nullptr, sizes_.data(),
                      kernel_.type == SvmKernel::rbf,   0,  table_.data(), by_row_.data(), by_column_.data(),
                      stride_,        columns_,        class_begin_.data(), std::max<uint32_t>(class_count_, 1),
                      scratch.sums.data()};
}

// Every vector's dot product with a real-valued example: first the frequent
// features' dense rows, added in full (a vector without the feature adds 0,
// which changes no sum) in ascending order of the features, all in as few
// passes over the sums as can be; then the other features from their
// postings, in ascending order too.
void IndexModel::sweep_dots(IndexScratch& scratch) const {
    double* dots = scratch.dots.data();
    const uint64_t n = sv_count_;
    scratch.rows.clear();
    scratch.factors.clear();
    for (size_t i = 0; i < scratch.positions.size(); ++i) {
        const int32_t rank = frequent_rank_[scratch.positions[i]];
        if (rank < 0) continue;
        scratch.rows.push_back(dense_values_.data() + uint64_t(rank) * n);
        scratch.factors.push_back(scratch.values[i]);
    }
    add_rows_scaled(dots, scratch.rows.data(), scratch.factors.data(), static_cast<uint32_t>(scratch.rows.size()), n,
                    instructions_);
    for (size_t i = 0; i < scratch.positions.size(); ++i) {
        const uint32_t position = scratch.positions[i];
        if (frequent_rank_[position] >= 0) continue;
        const uint64_t first = begin_[position], count = begin_[position + 1] - first;
        if (narrow_vectors_.empty()) {
            add_postings(dots, vectors_ + first, values_ + first, count, scratch.values[i]);
        } else {
            add_postings(dots, narrow_vectors_.data() + first, values_ + first, count, scratch.values[i]);
        }
    }
}

// Every vector's kernel value from its dot product, which is zeroed.
void IndexModel::kernel_values(double* dots, double xx, double* values) const {
    const uint64_t n = sv_count_;
    const Kernel kernel = kernel_;
    switch (kernel.type) {
    case SvmKernel::linear:
        for (uint64_t s = 0; s < n; ++s) values[s] = dots[s], dots[s] = 0;
        break;
    case SvmKernel::rbf:
        rbf_values(values, dots, norms_, xx, kernel.gamma, n, instructions_);
        break;
    case SvmKernel::polynomial:
        polynomial_values(values, dots, kernel.gamma, kernel.coef0, kernel.degree, n, instructions_);
        break;
    default:
        for (uint64_t s = 0; s < n; ++s) values[s] = kernel.value(dots[s], xx, norms_[s]), dots[s] = 0;
        break;
    }
}

void IndexModel::sweep_real(IndexScratch& scratch, double xx) const {
    sweep_dots(scratch);
    const SweepInput input = sweep_input(scratch);
    // (rbf's values taken as they are applied hold too many registers: they
    // go faster through the array.)
    if (kernel_.type == SvmKernel::polynomial && applies_powers(input)) {
        apply_powers(input, scratch.dots.data(), kernel_.gamma, kernel_.coef0, kernel_.degree, instructions_);
        return;
    }
    scratch.kernel_values.resize(sv_count_);
    kernel_values(scratch.dots.data(), xx, scratch.kernel_values.data());
    apply_kernel_values(input, scratch.kernel_values.data(), instructions_);
}

void IndexModel::meet_real(IndexScratch& scratch) const {
    uint32_t* counts = scratch.counts.data();
    double* dots = scratch.dots.data();
    uint32_t* met = scratch.met.data();
    size_t found = 0;
    for (size_t i = 0; i < scratch.positions.size(); ++i) {
        const uint32_t position = scratch.positions[i];
        const double v = scratch.values[i];
        for (uint64_t e = begin_[position]; e < begin_[position + 1]; ++e) {
            const uint32_t s = vectors_[e];
            met[found] = s;
            found += counts[s]++ == 0;
            dots[s] += v * (values_ != nullptr ? values_[e] : 1.0);
        }
    }
    scratch.met_count = found;
}

double IndexModel::table_value(uint32_t shared, double xx, double ss) const {
    if (kernel_.type == SvmKernel::rbf) {
        const double distance = xx + ss - 2.0 * shared;
        return distance < static_cast<double>(table_.size()) ? table_[static_cast<size_t>(distance)]
                                                             : kernel_.value(shared, xx, ss);
    }
    return shared < table_.size() ? table_[shared] : kernel_.value(shared, xx, ss);
}

// Each vector met adds its coefficients times K(x, s) - scale k0(s) into its
// class's sums, and leaves its count and dot product at zero.
template <bool Binary>
void IndexModel::correct(IndexScratch& scratch, double xx, double scale) const {
    uint32_t* counts = scratch.counts.data();
    double* dots = scratch.dots.data();
    double* sums = scratch.sums.data();
    const uint32_t columns = columns_;
    for (size_t m = 0; m < scratch.met_count; ++m) {
        const uint32_t s = scratch.met[m];
        const double kernel = Binary ? table_value(counts[s], xx, norms_[s]) : kernel_.value(dots[s], xx, norms_[s]);
        const double delta = kernel - scale * bases_[s];
        counts[s] = 0;
        if (!Binary) dots[s] = 0;
        const double* c = coefficients_ + uint64_t{s} * columns;
        double* row = sums + uint64_t{classes_[s]} * columns;
        for (uint32_t col = 0; col < columns; ++col) row[col] += c[col] * delta;
    }
    scratch.met_count = 0;
}

void IndexModel::prepare(IndexScratch& scratch) const {
    if (scratch.counts.size() < sv_count_) {
        scratch.counts.assign(sv_count_, 0);
        scratch.dots.assign(sv_count_, 0.0);
        scratch.met.assign(sv_count_ + 1, 0);
    }
}

// The decision values from the sums of a sweep over every vector (no
// constant term).
void IndexModel::swept_decisions(const double* sums, double* decisions) const {
    if (!is_classifier(svm_type_)) {
        decisions[0] = sums[0] - rho_[0];
        return;
    }
    uint32_t p = 0;
    for (uint32_t i = 0; i < class_count_; ++i) {
        for (uint32_t j = i + 1; j < class_count_; ++j, ++p)
            decisions[p] = (sums[i * columns_ + j - 1] + sums[j * columns_ + i]) - rho_[p];
    }
}

// The vectors the gathered example meets, corrected against the constant.
void IndexModel::met_decisions(IndexScratch& scratch, double xx, bool ones, double* decisions) const {
    const double scale = kernel_.scaled_by_example() ? std::exp(-kernel_.gamma * xx) : 1.0;
    if (binary_ && ones) {
        meet_binary(scratch);
        correct<true>(scratch, xx, scale);
    } else {
        meet_real(scratch);
        correct<false>(scratch, xx, scale);
    }
    const double* sums = scratch.sums.data();
    if (!is_classifier(svm_type_)) {
        decisions[0] = scale * constants_[0] + sums[0] - rho_[0];
        return;
    }
    uint32_t p = 0;
    for (uint32_t i = 0; i < class_count_; ++i) {
        for (uint32_t j = i + 1; j < class_count_; ++j, ++p)
            decisions[p] = scale * constants_[p] + (sums[i * columns_ + j - 1] + sums[j * columns_ + i]) - rho_[p];
    }
}

void IndexModel::decision_values(const uint32_t* features, const double* values, size_t count, IndexScratch& scratch,
                                 double* decisions) const {
    prepare(scratch);
    const uint32_t classes = std::max<uint32_t>(class_count_, 1);
    scratch.sums.assign(uint64_t{classes} * columns_, 0.0);
    double xx = 0;
    bool ones = true;
    gather(features, values, count, scratch, xx, ones);
    if (!sweep_pays(scratch, xx, ones)) return met_decisions(scratch, xx, ones, decisions);
    // Every vector's kernel value in full: no constant term.
    if (binary_ && ones) {
        sweep(scratch, static_cast<uint32_t>(xx));
    } else {
        sweep_real(scratch, xx);
    }
    swept_decisions(scratch.sums.data(), decisions);
}

// Examples that sweep every vector wait, their kernel values kept, until
// kMostExamples of them can take the coefficients in one pass; the others
// go as decision_values takes them.
void IndexModel::decision_values_many(const uint32_t* const* features, const double* const* values,
                                      const size_t* counts, size_t n, IndexScratch& scratch,
                                      double* decisions) const {
    const uint32_t problems = problem_count_;
    if (binary_ || sweep_words_ == 0) {
        for (size_t r = 0; r < n; ++r)
            decision_values(features[r], values[r], counts[r], scratch, decisions + r * problems);
        return;
    }
    prepare(scratch);
    const uint64_t width = uint64_t{std::max<uint32_t>(class_count_, 1)} * columns_;
    scratch.waiting_values.resize(kMostExamples * sv_count_);
    scratch.waiting_sums.resize(kMostExamples * width);
    size_t waiting = 0, rows[kMostExamples];
    auto apply_waiting = [&] {
        const double* kernel[kMostExamples];
        double* sums[kMostExamples];
        for (size_t k = 0; k < waiting; ++k) {
            kernel[k] = scratch.waiting_values.data() + k * sv_count_;
            sums[k] = scratch.waiting_sums.data() + k * width;
        }
        apply_kernel_values_many(sweep_input(scratch), kernel, sums, static_cast<uint32_t>(waiting), instructions_);
        for (size_t k = 0; k < waiting; ++k) swept_decisions(sums[k], decisions + rows[k] * problems);
        waiting = 0;
    };
    for (size_t r = 0; r < n; ++r) {
        double xx = 0;
        bool ones = true;
        gather(features[r], values[r], counts[r], scratch, xx, ones);
        if (!sweep_pays(scratch, xx, ones)) {
            scratch.sums.assign(width, 0.0);
            met_decisions(scratch, xx, ones, decisions + r * problems);
            continue;
        }
        sweep_dots(scratch);
        kernel_values(scratch.dots.data(), xx, scratch.waiting_values.data() + waiting * sv_count_);
        rows[waiting++] = r;
        if (waiting == kMostExamples) apply_waiting();
    }
    if (waiting > 0) apply_waiting();
}
