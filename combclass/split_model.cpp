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
    if (size < sizeof header + sizeof split || size % 8 != 0) return combtrie::kClassifierCorrupt;
    std::memcpy(&header, data, sizeof header);
    std::memcpy(&split, data + sizeof header, sizeof split);
    const uint64_t* base = reinterpret_cast<const uint64_t*>(data);
    const uint64_t words = size / 8;
    if (split_checksum(base, words, kSplitChecksumAt / 8) != split.checksum) return combtrie::kClassifierDamaged;

    const uint64_t k = header.class_count;
    if (header.key_count != 0 || header.weight_words != 0 || header.cell_count != 0 || split.reserved != 0 ||
        k < 1 || k > 65536 || header.problem_count != k * (k - 1) / 2 || header.degree < 1 || header.degree > 3 ||
        header.kernel > 1 || split.frequent_count > header.feature_count ||
        split.rare_count != header.feature_count - split.frequent_count ||
        split.frequent_words != (uint64_t{split.frequent_count} + 63) / 64 ||
        !table_indexable(split.frequent_count, header.degree) ||
        split.table_rows != split_table_rows(split.frequent_count, header.degree) || split.power_count == 0 ||
        (split.sv_count == 0) != (split.rare_count == 0) || split.entry_count >= (uint64_t{1} << 32))
        return combtrie::kClassifierCorrupt;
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
        return combtrie::kClassifierCorrupt;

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
        if ((i > 0 && map_ids_[i] <= map_ids_[i - 1]) || map_ranks_[i] >= feature_count_) return combtrie::kClassifierCorrupt;
    }
    if (int status = check_lists(); status != combtrie::kClassifierOk) return status;
    instructions_ = !__builtin_cpu_supports("popcnt") ? Instructions::portable
                    : __builtin_cpu_supports("avx2")    ? Instructions::avx2
                                                        : Instructions::popcnt;
    if (feature_count_ > 0 && uint64_t{map_ids_[feature_count_ - 1]} < 4 * uint64_t{feature_count_} + (1u << 20)) {
        dense_ranks_.assign(uint64_t{map_ids_[feature_count_ - 1]} + 1, 0);
        for (uint32_t i = 0; i < feature_count_; ++i) dense_ranks_[map_ids_[i]] = map_ranks_[i] + 1;
    }
    return combtrie::kClassifierOk;
}

// The lists ascend and name support vectors of the file, each vector's class
// is a class of the model, and no vector can share more features with an
// example than the powers reach: so the walk needs no checks of its own.
int SplitModel::check_lists() const {
    if (list_begin_[0] != 0 || list_begin_[rare_count_] != entry_count_) return combtrie::kClassifierCorrupt;
    std::vector<uint32_t> shared(sv_count_, 0);
    for (uint32_t r = 0; r < rare_count_; ++r) {
        if (list_begin_[r + 1] < list_begin_[r] || list_begin_[r + 1] > entry_count_) return combtrie::kClassifierCorrupt;
        for (uint32_t e = list_begin_[r]; e < list_begin_[r + 1]; ++e) {
            if (entries_[e] >= sv_count_ || (e > list_begin_[r] && entries_[e] <= entries_[e - 1]))
                return combtrie::kClassifierCorrupt;
            ++shared[entries_[e]];
        }
    }
    for (uint64_t s = 0; s < sv_count_; ++s) {
        const uint64_t* record = records_ + s * record_words_;
        uint64_t frequent = 0;
        for (uint32_t w = 0; w < bitset_words_; ++w) frequent += static_cast<uint64_t>(std::popcount(record[w]));
        if (record[bitset_words_] >= class_count_ || frequent + shared[s] >= power_count_) return combtrie::kClassifierCorrupt;
    }
    return combtrie::kClassifierOk;
}

uint32_t SplitModel::rank_of(uint32_t feature) const {
    if (!dense_ranks_.empty()) return feature < dense_ranks_.size() ? dense_ranks_[feature] : 0;
    const uint32_t* end = map_ids_ + feature_count_;
    const uint32_t* at = std::lower_bound(map_ids_, end, feature);
    return at != end && *at == feature ? map_ranks_[at - map_ids_] + 1 : 0;
}

// The example's frequent features (ranks) and rare ones (list indices),
// each ascending and without repeats, and the frequent ones' bitset.
void SplitModel::map_features(const uint32_t* features, size_t count, combtrie::Classifier::Workspace& workspace) const {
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

namespace {

// into[p] += (a[p] + b[p]) + (c[p] + d[p]) for every problem: four rows at
// one load and store of the sums.
template <uint32_t Problems>
[[gnu::always_inline]] inline void add_four_rows(double* __restrict into, const double* a, const double* b,
                                                 const double* c, const double* d, uint32_t problems) {
    if constexpr (Problems == 0) {
        for (uint32_t p = 0; p < problems; ++p) into[p] += (a[p] + b[p]) + (c[p] + d[p]);
    } else {
#pragma GCC unroll 32
        for (uint32_t p = 0; p + 1 < Problems; p += 2) {
            Pair sum, ra, rb, rc, rd;
            std::memcpy(&sum, into + p, sizeof sum);
            std::memcpy(&ra, a + p, sizeof ra);
            std::memcpy(&rb, b + p, sizeof rb);
            std::memcpy(&rc, c + p, sizeof rc);
            std::memcpy(&rd, d + p, sizeof rd);
            sum += (ra + rb) + (rc + rd);
            std::memcpy(into + p, &sum, sizeof sum);
        }
        if constexpr (Problems % 2 == 1) {
            const uint32_t p = Problems - 1;
            into[p] += (a[p] + b[p]) + (c[p] + d[p]);
        }
    }
}

// Rows gathered and added four at a time.
template <uint32_t Problems>
class RowAdder {
public:
    RowAdder(double* sums, uint32_t problems) : sums_(sums), problems_(problems) {}
    ~RowAdder() {
        for (size_t i = 0; i < count_; ++i) add_whole_row<Problems>(sums_, rows_[i], problems_);
    }
    [[gnu::always_inline]] void add(const double* row) {
        rows_[count_++] = row;
        if (count_ == 4) {
            add_four_rows<Problems>(sums_, rows_[0], rows_[1], rows_[2], rows_[3], problems_);
            count_ = 0;
        }
    }

private:
    double* sums_;
    uint32_t problems_;
    const double* rows_[4];
    size_t count_ = 0;
};

}  // namespace

// The rows of every combination of up to `degree_` frequent features, by
// their largest feature, then the next: the rows of one pair's triples lie
// in ascending order.
template <uint32_t Problems>
void SplitModel::add_table_rows(const std::vector<uint32_t>& frequent, double* sums) const {
    const uint32_t problems = Problems != 0 ? Problems : problem_count_;
    const uint64_t f = frequent_count_;
    const uint64_t triples_at = f + f * (f - (f > 0)) / 2;
    const uint32_t* ids = frequent.data();
    const size_t m = frequent.size();
    RowAdder<Problems> adder(sums, problems);
    for (size_t c = 0; c < m; ++c) {
        const uint64_t k = ids[c];
        adder.add(table_ + k * problems);
        if (degree_ < 2) continue;
        const double* pairs = table_ + (f + k * (k - 1) / 2) * problems;
        const double* triples = table_ + (triples_at + k * (k - 1) * (k - 2) / 6) * problems;
        for (size_t b = 0; b < c; ++b) {
            const uint64_t j = ids[b];
            adder.add(pairs + j * problems);
            if (degree_ < 3) continue;
            const double* row = triples + j * (j - 1) / 2 * problems;
            for (size_t a = 0; a < b; ++a) adder.add(row + ids[a] * problems);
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

namespace {

// What correcting the vectors met reads and writes: `met` has a byte per
// support vector, 1 when met, in whole groups of 64, and `counts` the rare
// features of the example each vector holds (both zero between uses).
struct Correction {
    const uint64_t* records;
    uint64_t record_words;
    uint32_t bitset_words;
    uint32_t class_count;
    const double* powers;
    const uint64_t* bits;
    unsigned char* met;
    uint64_t met_groups;
    uint32_t* counts;
    double* class_sums;
};

// The vectors met, in the order of the file, which holds the vectors of a
// class together: each adds (K(x, s) - (g a + r)^d) times its coefficients
// into an accumulator of its class's row of class-pair sums, added to the
// row when the class changes. `Words` and `Classes` are the bitset's words
// and the class count when known at compile time (0: any).
template <uint32_t Words, uint32_t Classes>
[[gnu::always_inline]] inline void correct_met(const Correction& c) {
    const uint32_t words = Words != 0 ? Words : c.bitset_words;
    const uint32_t k = Classes != 0 ? Classes : c.class_count;
    constexpr uint32_t kHeld = Classes != 0 ? Classes : 1;
    double held[kHeld] = {};
    double* accumulator = Classes != 0 ? held : c.class_sums + uint64_t{k} * k;  // the spare row
    uint64_t current = ~uint64_t{0};
    auto flush = [&] {
        if (current == ~uint64_t{0}) return;
        double* row = c.class_sums + current * k;
        for (uint32_t j = 0; j < k; ++j) {
            row[j] += accumulator[j];
            accumulator[j] = 0;
        }
    };
    for (uint64_t w = 0; w < c.met_groups; ++w) {
        // The group's 64 flags as one mask (eight bytes of 0 or 1 packed into
        // eight bits by one multiplication); the flags are zeroed as taken.
        unsigned char* flags = c.met + 64 * w;
        uint64_t m = 0;
        for (uint32_t g = 0; g < 8; ++g) {
            uint64_t eight = 0;
            std::memcpy(&eight, flags + 8 * g, sizeof eight);
            m |= ((eight * 0x0102040810204080ull) >> 56) << (8 * g);
        }
        if (m == 0) continue;
        std::memset(flags, 0, 64);
        for (; m != 0; m &= m - 1) {
            const uint64_t s = w * 64 + static_cast<uint64_t>(std::countr_zero(m));
            const uint64_t* record = c.records + s * c.record_words;
            uint32_t a = 0;
            for (uint32_t i = 0; i < words; ++i) a += static_cast<uint32_t>(std::popcount(record[i] & c.bits[i]));
            const uint32_t b = c.counts[s];
            c.counts[s] = 0;
            const double delta = c.powers[a + b] - c.powers[a];
            if (record[words] != current) {
                flush();
                current = record[words];
            }
            const double* coefficients = reinterpret_cast<const double*>(record + words + 1);
            if constexpr (Classes != 0) {
#pragma GCC unroll 16
                for (uint32_t j = 0; j < Classes; ++j) held[j] += delta * coefficients[j];
            } else {
                add_scaled_row(accumulator, coefficients, delta, k);
            }
        }
    }
    flush();
}

template <uint32_t Words>
[[gnu::always_inline]] inline void correct_by_classes(const Correction& c) {
    switch (c.class_count) {
    case 2: return correct_met<Words, 2>(c);
    case 3: return correct_met<Words, 3>(c);
    case 4: return correct_met<Words, 4>(c);
    case 5: return correct_met<Words, 5>(c);
    case 6: return correct_met<Words, 6>(c);
    case 7: return correct_met<Words, 7>(c);
    case 8: return correct_met<Words, 8>(c);
    case 9: return correct_met<Words, 9>(c);
    case 10: return correct_met<Words, 10>(c);
    default: return correct_met<Words, 0>(c);
    }
}

[[gnu::always_inline]] inline void correct_by_words(const Correction& c) {
    switch (c.bitset_words) {
    case 1: return correct_by_classes<1>(c);
    case 2: return correct_by_classes<2>(c);
    default: return correct_by_classes<0>(c);
    }
}

// The same loops three times: with AVX2 (the coefficients four at a time)
// and the population count instruction, with the population count alone,
// and portably; chosen once at open. Out of line, or the compiler would
// inline them into a caller built for the baseline and lose the
// instructions.
[[gnu::noinline]] __attribute__((target("avx2,popcnt"))) void correct_with_avx2(const Correction& c) {
    correct_by_words(c);
}

[[gnu::noinline]] __attribute__((target("popcnt"))) void correct_with_popcnt(const Correction& c) {
    correct_by_words(c);
}

[[gnu::noinline]] void correct_portably(const Correction& c) { correct_by_words(c); }

}  // namespace

// Counts, per support vector, the example's rare features it holds and
// flags it met, then corrects the vectors met.
void SplitModel::correct_rare(combtrie::Classifier::Workspace& workspace) const {
    std::vector<uint32_t>& counts = workspace.counts;
    std::vector<unsigned char>& met = workspace.met;
    const uint64_t met_groups = (sv_count_ + 63) / 64;
    if (counts.size() < sv_count_) counts.assign(sv_count_, 0);
    if (met.size() < 64 * met_groups) met.assign(64 * met_groups, 0);
    uint32_t* count_of = counts.data();
    unsigned char* flags = met.data();
    // The list's bounds are read once: the stores below could otherwise
    // (as far as the compiler knows) change them. A flag is a plain store,
    // so that no entry waits for another's.
    for (uint32_t r : workspace.rare) {
        const uint32_t* last = entries_ + list_begin_[r + 1];
        for (const uint32_t* entry = entries_ + list_begin_[r]; entry != last; ++entry) {
            const uint32_t s = *entry;
            ++count_of[s];
            flags[s] = 1;
        }
    }
    const Correction c{records_, record_words_, bitset_words_, class_count_, powers_,
                       workspace.bits.data(), flags, met_groups, count_of, workspace.class_sums.data()};
    switch (instructions_) {
    case Instructions::avx2: return correct_with_avx2(c);
    case Instructions::popcnt: return correct_with_popcnt(c);
    case Instructions::portable: return correct_portably(c);
    }
}

void SplitModel::decision_values(const uint32_t* features, size_t count, combtrie::Classifier::Workspace& workspace,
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
    workspace.class_sums.assign((size_t{k} + 1) * k, 0.0);
    correct_rare(workspace);
    const double* pairs = workspace.class_sums.data();
    uint32_t p = 0;
    for (uint32_t i = 0; i < k; ++i) {
        for (uint32_t j = i + 1; j < k; ++j, ++p) {
            const double correction = pairs[i * k + j] + pairs[j * k + i];
            decisions[p] = constants_[p] + (sums[p] + odd[p]) + correction - rho_[p];
        }
    }
}
