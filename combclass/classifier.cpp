#include "classifier.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "compiled_format.h"
#include "mapped_file.h"

namespace {

constexpr uint64_t words_for(uint64_t bytes) { return (bytes + 7) / 8; }

// A dense feature table costs 4 bytes per id up to the largest; it is kept
// only while that stays within a few times the map itself.
bool dense_enough(uint32_t largest_id, uint32_t feature_count) {
    return uint64_t{largest_id} < 4 * uint64_t{feature_count} + (1u << 20);
}

}  // namespace

Classifier::Classifier() = default;
Classifier::~Classifier() = default;

void Classifier::reset() {
    file_.reset();
    copy_.clear();
    copy_.shrink_to_fit();
    dense_ids_.clear();
    class_count_ = problem_count_ = degree_ = feature_count_ = 0;
    labels_ = nullptr;
    constants_ = rho_ = nullptr;
    weights_ = nullptr;
    cells_ = nullptr;
    map_ids_ = map_new_ids_ = nullptr;
    weight_words_ = cell_count_ = 0;
}

int Classifier::open(const char* path) {
    reset();
    try {
        file_ = std::make_unique<MappedFile>();
        int status = file_->open(path);
        if (status != kMapOk) {
            reset();
            return status == kMapCannotOpen ? kClassifierCannotOpen
                   : status == kMapReadFailed ? kClassifierReadFailed
                                              : kClassifierNoMemory;
        }
        // A file read into memory (not mapped) may sit at any address; the
        // sections need 8-byte alignment.
        if (reinterpret_cast<uintptr_t>(file_->data()) % 8 != 0) {
            copy_.resize(words_for(file_->size()));
            std::memcpy(copy_.data(), file_->data(), file_->size());
            size_t size = file_->size();
            file_.reset();
            status = adopt(reinterpret_cast<const unsigned char*>(copy_.data()), size);
        } else {
            status = adopt(file_->data(), file_->size());
        }
        if (status != kClassifierOk) reset();
        return status;
    } catch (const std::bad_alloc&) {
        reset();
        return kClassifierNoMemory;
    }
}

int Classifier::open_bytes(const void* data, size_t size) {
    reset();
    try {
        copy_.resize(words_for(size));
        if (size > 0) std::memcpy(copy_.data(), data, size);
        int status = adopt(reinterpret_cast<const unsigned char*>(copy_.data()), size);
        if (status != kClassifierOk) reset();
        return status;
    } catch (const std::bad_alloc&) {
        reset();
        return kClassifierNoMemory;
    }
}

// Checks the header against the file's size, then points into the sections.
int Classifier::adopt(const unsigned char* data, size_t size) {
    CompiledHeader header;
    if (size < sizeof header || std::memcmp(data, kCompiledMagic, sizeof kCompiledMagic) != 0)
        return kClassifierNotCompiled;
    std::memcpy(&header, data, sizeof header);
    if (header.version != kCompiledVersion || header.byte_order != kByteOrderMark) return kClassifierBadVersion;
    const uint64_t k = header.class_count;
    if (k < 2 || k > 65536 || header.problem_count != k * (k - 1) / 2 || header.degree < 1 || header.degree > 3 ||
        header.kernel > 1 || header.feature_count > kMostFeatures)
        return kClassifierCorrupt;
    // Every count is bounded before it is multiplied, so no sum overflows.
    const uint64_t words = size / 8;
    if (size % 8 != 0 || header.weight_words > words || header.cell_count > words ||
        header.weight_words >= (uint64_t{1} << 31) || header.cell_count >= (uint64_t{1} << 31))
        return kClassifierCorrupt;
    const uint64_t labels_at = sizeof header / 8;
    const uint64_t constants_at = labels_at + words_for(4 * k);
    const uint64_t rho_at = constants_at + header.problem_count;
    const uint64_t weights_at = rho_at + header.problem_count;
    const uint64_t cells_at = weights_at + header.weight_words;
    const uint64_t map_at = cells_at + header.cell_count;
    const uint64_t end = map_at + words_for(8 * uint64_t{header.feature_count});
    if (end != words) return kClassifierCorrupt;

    const uint64_t* base = reinterpret_cast<const uint64_t*>(data);
    const uint32_t* ids = reinterpret_cast<const uint32_t*>(base + map_at);
    const uint32_t* new_ids = ids + header.feature_count;
    for (uint32_t i = 0; i < header.feature_count; ++i) {
        if ((i > 0 && ids[i] <= ids[i - 1]) || new_ids[i] >= kMostFeatures) return kClassifierCorrupt;
    }
    class_count_ = header.class_count;
    problem_count_ = header.problem_count;
    degree_ = header.degree;
    labels_ = reinterpret_cast<const int32_t*>(base + labels_at);
    constants_ = reinterpret_cast<const double*>(base + constants_at);
    rho_ = reinterpret_cast<const double*>(base + rho_at);
    weights_ = base + weights_at;
    weight_words_ = header.weight_words;
    cells_ = reinterpret_cast<const int32_t*>(base + cells_at);
    cell_count_ = header.cell_count;
    map_ids_ = ids;
    map_new_ids_ = new_ids;
    feature_count_ = header.feature_count;
    if (feature_count_ > 0 && dense_enough(ids[feature_count_ - 1], feature_count_)) {
        dense_ids_.assign(uint64_t{ids[feature_count_ - 1]} + 1, 0);
        for (uint32_t i = 0; i < feature_count_; ++i) dense_ids_[ids[i]] = new_ids[i] + 1;
    }
    return kClassifierOk;
}

// The feature's new id + 1, or 0 when the model does not know it.
uint32_t Classifier::new_id_of(uint32_t feature) const {
    if (!dense_ids_.empty()) return feature < dense_ids_.size() ? dense_ids_[feature] : 0;
    const uint32_t* end = map_ids_ + feature_count_;
    const uint32_t* at = std::lower_bound(map_ids_, end, feature);
    return at != end && *at == feature ? map_new_ids_[at - map_ids_] + 1 : 0;
}

// The example's known features as codes in ascending order of their new ids
// (which is the byte order of the codes), without repeats.
void Classifier::map_features(const uint32_t* features, size_t count, Workspace& workspace) const {
    std::vector<uint32_t>& ids = workspace.ids;
    ids.clear();
    for (size_t i = 0; i < count; ++i) {
        uint32_t id = new_id_of(features[i]);
        if (id != 0) ids.push_back(id - 1);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    workspace.codes.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) workspace.codes[i] = encode_feature(ids[i]);
}

namespace {

// One trie step per byte of a code from the node with base b; false when
// the child is missing.
inline bool descend(const int32_t* cells, uint64_t cell_count, uint32_t& b, uint32_t code) {
    const uint32_t length = code >> 24;
    for (uint32_t i = 0; i < length; ++i) {
        uint64_t p = uint64_t{b} + ((code >> (8 * i)) & 255) + 1;
        if (p >= cell_count || cells[2 * p + 1] != static_cast<int32_t>(b)) return false;
        b = static_cast<uint32_t>(cells[2 * p]);
    }
    return true;
}

// The key ending at node b, if there is one: its row offset or -1.
inline int64_t row_at(const int32_t* cells, uint64_t cell_count, uint32_t b) {
    if (b >= cell_count || cells[2 * uint64_t{b} + 1] != static_cast<int32_t>(b)) return -1;
    int32_t value = cells[2 * uint64_t{b}];
    return value < 0 ? ~int64_t{value} : -1;
}

inline void prefetch_child(const int32_t* cells, uint64_t cell_count, uint32_t b, uint32_t code) {
    uint64_t p = std::min<uint64_t>(uint64_t{b} + (code & 255) + 1, cell_count - 1);
    __builtin_prefetch(cells + 2 * p);
}

}  // namespace

// Depth first over the example's combinations: each item's node from the
// root, each later item's node from there, and so on up to the degree;
// every key met is a combination of the example with a weight row. The rows
// are collected first and summed afterwards, so that their loads overlap.
void Classifier::walk(Workspace& workspace) const {
    const std::vector<uint32_t>& codes = workspace.codes;
    std::vector<uint32_t>& rows = workspace.rows;
    rows.clear();
    if (cell_count_ == 0) return;
    const int32_t* cells = cells_;
    const uint64_t n = cell_count_;
    const size_t count = codes.size();
    const uint32_t root = static_cast<uint32_t>(cells[0]);
    auto found = [&](uint32_t b) {
        int64_t row = row_at(cells, n, b);
        if (row >= 0) {
            __builtin_prefetch(weights_ + std::min<uint64_t>(static_cast<uint64_t>(row), weight_words_ - 1));
            rows.push_back(static_cast<uint32_t>(row));
        }
    };
    for (size_t a = 0; a < count; ++a) {
        uint32_t first = root;
        if (!descend(cells, n, first, codes[a])) continue;
        found(first);
        if (degree_ < 2) continue;
        for (size_t b = a + 1; b < count; ++b) prefetch_child(cells, n, first, codes[b]);
        for (size_t b = a + 1; b < count; ++b) {
            uint32_t second = first;
            if (!descend(cells, n, second, codes[b])) continue;
            found(second);
            if (degree_ < 3) continue;
            for (size_t c = b + 1; c < count; ++c) prefetch_child(cells, n, second, codes[c]);
            for (size_t c = b + 1; c < count; ++c) {
                uint32_t third = second;
                if (descend(cells, n, third, codes[c])) found(third);
            }
        }
    }
}

// Adds one weight row; a row that does not fit the weight section adds
// nothing.
void Classifier::add_row(uint32_t offset, double* sums) const {
    if (offset >= weight_words_) return;
    const uint64_t room = weight_words_ - offset - 1;
    const uint32_t entries = static_cast<uint32_t>(weights_[offset]);
    const uint64_t* row = weights_ + offset + 1;
    if (entries == problem_count_) {
        if (room < entries) return;
        const double* weights = reinterpret_cast<const double*>(row);
        for (uint32_t p = 0; p < entries; ++p) sums[p] += weights[p];
        return;
    }
    const uint64_t id_words = (uint64_t{entries} + 1) / 2;
    if (entries > problem_count_ || room < id_words + entries) return;
    const uint32_t* problems = reinterpret_cast<const uint32_t*>(row);
    const double* weights = reinterpret_cast<const double*>(row + id_words);
    for (uint32_t e = 0; e < entries; ++e) {
        if (problems[e] < problem_count_) sums[problems[e]] += weights[e];
    }
}

void Classifier::decision_values(const uint32_t* features, size_t count, Workspace& workspace,
                                 double* decisions) const {
    map_features(features, count, workspace);
    walk(workspace);
    workspace.sums.assign(problem_count_, 0.0);
    double* sums = workspace.sums.data();
    for (uint32_t row : workspace.rows) add_row(row, sums);
    for (uint32_t p = 0; p < problem_count_; ++p) decisions[p] = constants_[p] + sums[p] - rho_[p];
}

uint32_t Classifier::vote(const double* decisions, Workspace& workspace) const {
    workspace.votes.assign(class_count_, 0);
    uint32_t p = 0;
    for (uint32_t i = 0; i < class_count_; ++i) {
        for (uint32_t j = i + 1; j < class_count_; ++j, ++p) ++workspace.votes[decisions[p] > 0 ? i : j];
    }
    uint32_t best = 0;
    for (uint32_t c = 1; c < class_count_; ++c) {
        if (workspace.votes[c] > workspace.votes[best]) best = c;
    }
    return best;
}

uint32_t Classifier::predict(const uint32_t* features, size_t count, Workspace& workspace, double* decisions) const {
    decision_values(features, count, workspace, decisions);
    return vote(decisions, workspace);
}
