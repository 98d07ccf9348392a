#include "classifier.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "compiled_format.h"
#include "index_format.h"
#include "index_model.h"
#include "mapped_file.h"
#include "output_stage.h"
#include "row_sums.h"
#include "split_format.h"
#include "split_model.h"

namespace {

constexpr uint64_t words_for(uint64_t bytes) { return (bytes + 7) / 8; }

// A dense feature table costs 4 bytes per id up to the largest; it is kept
// only while that stays within a few times the map itself.
bool dense_enough(uint32_t largest_id, uint32_t feature_count) {
    return uint64_t{largest_id} < 4 * uint64_t{feature_count} + (1u << 20);
}

}  // namespace

namespace combtrie {

Classifier::Classifier() = default;
Classifier::~Classifier() = default;
Classifier::Workspace::Workspace() = default;
Classifier::Workspace::~Workspace() = default;
Classifier::Workspace::Workspace(Workspace&&) noexcept = default;
Classifier::Workspace& Classifier::Workspace::operator=(Workspace&&) noexcept = default;

void Classifier::reset() {
    file_.reset();
    split_.reset();
    index_.reset();
    kind_ = ModelKind::classes;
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
    if (header.kind == kSplitKind) return adopt_split(data, size);
    if (header.kind == kIndexKind) return adopt_index(data, size);
    if (header.kind != kExpansionKind) return kClassifierCorrupt;
    const uint64_t k = header.class_count;
    if (k < 1 || k > 65536 || header.problem_count != k * (k - 1) / 2 || header.degree < 1 || header.degree > 3 ||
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
    fetch_reach_[0] = std::min<uint32_t>(problem_count_, 8);
    fetch_reach_[1] = std::min<uint32_t>(problem_count_, 16);
    full_mask_ = problem_count_ >= 64 ? ~uint64_t{0} : (uint64_t{1} << problem_count_) - 1;
    if (feature_count_ > 0 && dense_enough(ids[feature_count_ - 1], feature_count_)) {
        dense_ids_.assign(uint64_t{ids[feature_count_ - 1]} + 1, 0);
        for (uint32_t i = 0; i < feature_count_; ++i) dense_ids_[ids[i]] = new_ids[i] + 1;
    }
    return kClassifierOk;
}

int Classifier::adopt_split(const unsigned char* data, size_t size) {
    auto split = std::make_unique<SplitModel>();
    if (int status = split->adopt(data, size); status != kClassifierOk) return status;
    class_count_ = split->class_count();
    problem_count_ = split->problem_count();
    degree_ = split->degree();
    labels_ = split->labels();
    split_ = std::move(split);
    return kClassifierOk;
}

int Classifier::adopt_index(const unsigned char* data, size_t size) {
    auto index = std::make_unique<IndexModel>();
    if (int status = index->adopt(data, size); status != kClassifierOk) return status;
    class_count_ = index->class_count();
    problem_count_ = index->problem_count();
    degree_ = index->degree();
    labels_ = index->labels();
    kind_ = is_classifier(index->svm_type())   ? ModelKind::classes
            : is_regression(index->svm_type()) ? ModelKind::regression
                                               : ModelKind::one_class;
    index_ = std::move(index);
    return kClassifierOk;
}

bool Classifier::has_probability() const {
    if (index_ == nullptr) return false;
    return kind_ == ModelKind::classes ? index_->prob_a() != nullptr && class_count_ > 1
                                       : kind_ == ModelKind::regression && index_->prob_a() != nullptr;
}

double Classifier::noise_scale() const {
    return kind_ == ModelKind::regression && index_ != nullptr && index_->prob_a() != nullptr ? index_->prob_a()[0] : 0;
}

bool Classifier::decision_values_many(const uint32_t* const* features, const double* const* values,
                                      const size_t* counts, size_t n, Workspace& workspace, double* decisions) const {
    if (index_ != nullptr) {
        if (workspace.index == nullptr) workspace.index = std::make_unique<IndexScratch>();
        index_->decision_values_many(features, values, counts, n, *workspace.index, decisions);
        return true;
    }
    bool good = true;
    for (size_t r = 0; r < n; ++r)
        good = decision_values(features[r], values[r], counts[r], workspace, decisions + r * problem_count()) && good;
    return good;
}

bool Classifier::decision_values(const uint32_t* features, const double* values, size_t count, Workspace& workspace,
                                 double* decisions) const {
    if (index_ != nullptr) {
        if (workspace.index == nullptr) workspace.index = std::make_unique<IndexScratch>();
        index_->decision_values(features, values, count, *workspace.index, decisions);
        return true;
    }
    if (values == nullptr) {
        decision_values(features, count, workspace, decisions);
        return true;
    }
    // The 0/1 kinds: the features of value 1, the others refused.
    std::vector<uint32_t>& ones = workspace.rare;
    ones.clear();
    for (size_t i = 0; i < count; ++i) {
        if (values[i] == 1) {
            ones.push_back(features[i]);
        } else if (values[i] != 0) {
            return false;
        }
    }
    std::vector<uint32_t> kept(ones);
    decision_values(kept.data(), kept.size(), workspace, decisions);
    return true;
}

uint32_t Classifier::probabilities(const double* decisions, Workspace& workspace, double* probabilities) const {
    return class_probabilities(decisions, class_count_, index_->prob_a(), index_->prob_b(), probabilities,
                               workspace.coupling);
}

double Classifier::value(const double* decisions) const {
    return kind_ == ModelKind::one_class ? one_class_sign(decisions[0]) : decisions[0];
}

std::string_view Classifier::annotation() const {
    if (split_ != nullptr) return split_->annotation();
    return index_ != nullptr ? index_->annotation() : std::string_view();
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

// The fetching helpers are always inlined: g++ may take a function that only
// prefetches for one without effect and drop its calls. (It did so with
// fetch_row when the two reaches were worked out inside it, and the degree-3
// walk ran 1.5-1.7 times slower.)
namespace {

[[gnu::always_inline]] inline void prefetch_cell(const int32_t* cells, uint64_t cell_count, uint64_t p) {
    __builtin_prefetch(cells + 2 * std::min(p, cell_count - 1));
}

}  // namespace

// A row is its head word and up to problem_count_ weights: the lines it may
// span are fetched, up to three (a row reaching all ten problems of a model
// of five classes spans two lines or three). Addresses past the section
// are only fetched, never read.
[[gnu::always_inline]] inline void Classifier::fetch_row(uint64_t row) const {
    const uintptr_t head = reinterpret_cast<uintptr_t>(weights_ + std::min(row, weight_words_ - 1));
    __builtin_prefetch(reinterpret_cast<const void*>(head));
    __builtin_prefetch(reinterpret_cast<const void*>(head + 8 * fetch_reach_[0]));
    __builtin_prefetch(reinterpret_cast<const void*>(head + 8 * fetch_reach_[1]));
}

// Candidates are steps from a node (`base`) along the code of an item: the
// walk gathers them in batches and takes each batch through the trie one
// byte at a time, fetching every candidate's next cell before testing any,
// so that the memory waits of a whole batch overlap instead of following one
// another. A candidate that survives all the bytes of its code is a node
// (its base replaces the parent's); when it also ends a key, its row is
// kept for the sum. Returns the nodes that longer keys may pass through,
// first in the batch.
size_t Classifier::advance(Candidate* batch, size_t count, Workspace& workspace) const {
    const int32_t* cells = cells_;
    const uint64_t n = cell_count_;
    const uint32_t* codes = workspace.codes.data();
    for (size_t i = 0; i < count; ++i) prefetch_cell(cells, n, uint64_t{batch[i].base} + (codes[batch[i].item] & 255) + 1);
    // A step along one byte from b; false when the child is missing. The
    // child's next cell (next byte, or its end-of-key cell) is fetched.
    auto step = [&](uint32_t& b, uint32_t code, uint32_t byte) {
        const uint64_t p = uint64_t{b} + ((code >> (8 * byte)) & 255) + 1;
        if (p >= n || cells[2 * p + 1] != static_cast<int32_t>(b)) return false;
        b = static_cast<uint32_t>(cells[2 * p]);
        if (byte + 1 < (code >> 24)) {
            prefetch_cell(cells, n, uint64_t{b} + ((code >> (8 * (byte + 1))) & 255) + 1);
        } else if (static_cast<int32_t>(b) >= 0) {
            prefetch_cell(cells, n, b);
        }
        return true;
    };
    // Candidates whose code is done stay at the front of the batch; those
    // with more bytes wait in `longer` for the next round.
    Candidate* longer = workspace.longer.data();
    size_t waiting = 0;
    size_t done = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t code = codes[batch[i].item];
        uint32_t b = batch[i].base;
        if (!step(b, code, 0)) continue;
        if ((code >> 24) > 1) {
            longer[waiting++] = Candidate{batch[i].item, b};
        } else {
            batch[done++] = Candidate{batch[i].item, b};
        }
    }
    for (uint32_t byte = 1; byte < 3 && waiting > 0; ++byte) {
        size_t kept = 0;
        for (size_t i = 0; i < waiting; ++i) {
            const Candidate candidate = longer[i];
            const uint32_t code = codes[candidate.item];
            uint32_t b = candidate.base;
            if (!step(b, code, byte)) continue;
            if ((code >> 24) > byte + 1) {
                longer[kept++] = Candidate{candidate.item, b};
            } else {
                batch[done++] = Candidate{candidate.item, b};
            }
        }
        waiting = kept;
    }
    // The rows of this batch are fetched while those of the batch before
    // are added.
    uint32_t* rows = workspace.found_rows.data();
    size_t found = 0;
    size_t nodes = 0;
    for (size_t i = 0; i < done; ++i) {
        const uint64_t b = batch[i].base;
        if (static_cast<int32_t>(b) < 0) {
            // A key that ends its branch, held in the cell of its last byte.
            const uint32_t row = static_cast<uint32_t>(~static_cast<int32_t>(b)) >> 1;
            fetch_row(row);
            rows[found++] = row;
            continue;
        }
        if (b < n && cells[2 * b + 1] == static_cast<int32_t>(b) && cells[2 * b] < 0) {
            const uint32_t value = static_cast<uint32_t>(~cells[2 * b]);
            const uint32_t row = value >> 1;
            fetch_row(row);
            rows[found++] = row;
            if ((value & 1) == 0) continue;  // no longer key below
        }
        batch[nodes++] = batch[i];
    }
    add_rows(workspace.fetched_rows.data(), workspace.fetched_count, workspace.sums.data());
    workspace.fetched_rows.swap(workspace.found_rows);
    workspace.fetched_count = found;
    return nodes;
}

// Rows go alternately to two sets of sums, so that consecutive rows reaching
// the same problem do not wait for each other's additions. The usual
// problem counts (2 to 10 classes) have their own copy of the loop, in which
// a whole row is a fixed run of additions.
void Classifier::add_rows(const uint32_t* rows, size_t count, double* sums) const {
    if (problem_count_ > kMostMaskedProblems) {
        double* other = sums + problem_count_;
        for (size_t i = 0; i < count; ++i) add_row(rows[i], i % 2 == 0 ? sums : other);
        return;
    }
    switch (problem_count_) {
    case 1: return add_masked_rows<1>(rows, count, sums);
    case 3: return add_masked_rows<3>(rows, count, sums);
    case 6: return add_masked_rows<6>(rows, count, sums);
    case 10: return add_masked_rows<10>(rows, count, sums);
    case 15: return add_masked_rows<15>(rows, count, sums);
    case 21: return add_masked_rows<21>(rows, count, sums);
    case 28: return add_masked_rows<28>(rows, count, sums);
    case 36: return add_masked_rows<36>(rows, count, sums);
    case 45: return add_masked_rows<45>(rows, count, sums);
    default: return add_masked_rows<0>(rows, count, sums);
    }
}

// Rows headed by a problem mask (`Problems` of them, or problem_count_ when
// 0), added here directly; a row too close to the end of the section for all
// problems is left to add_row.
template <uint32_t Problems>
void Classifier::add_masked_rows(const uint32_t* rows, size_t count, double* sums) const {
    const uint32_t problems = Problems != 0 ? Problems : problem_count_;
    const uint64_t* weights = weights_;
    const uint64_t words = weight_words_;
    const uint64_t full = full_mask_;
    double* other = sums + problems;
    for (size_t i = 0; i < count; ++i) {
        double* __restrict into = i % 2 == 0 ? sums : other;
        const uint64_t offset = rows[i];
        if (offset + problems >= words) {
            add_row(rows[i], into);
            continue;
        }
        uint64_t mask = weights[offset];
        const double* w = reinterpret_cast<const double*>(weights + offset + 1);
        if (mask == full) {
            add_whole_row<Problems>(into, w, problems);
            continue;
        }
        for (mask &= full; mask != 0; mask &= mask - 1) into[std::countr_zero(mask)] += *w++;
    }
}

// Takes a full (or the last) batch of candidates of `depth` items through
// the trie and, below the degree, queues the extensions of the nodes found
// by every later item as candidates one item longer.
void Classifier::flush(uint32_t depth, Workspace& workspace) const {
    Candidate* batch = workspace.batches[depth].data();
    const size_t found = advance(batch, workspace.filled[depth], workspace);
    workspace.filled[depth] = 0;
    if (depth < degree_ && depth < 3) {
        const uint32_t items = static_cast<uint32_t>(workspace.codes.size());
        Candidate* next = workspace.batches[depth + 1].data();
        size_t& filled = workspace.filled[depth + 1];
        for (size_t i = 0; i < found; ++i) {
            const Candidate node = batch[i];
            for (uint32_t j = node.item + 1; j < items; ++j) {
                next[filled++] = Candidate{j, node.base};
                if (filled == kBatch) flush(depth + 1, workspace);
            }
        }
    }
}

// Over the example's combinations, shortest first: every item from the
// root, every later item from each node found, up to the degree; every key
// met is a combination of the example with a weight row, added to the sums.
void Classifier::walk(Workspace& workspace) const {
    workspace.fetched_count = 0;
    workspace.sums.assign(2 * size_t{problem_count_}, 0.0);
    const uint32_t items = static_cast<uint32_t>(workspace.codes.size());
    if (cell_count_ == 0 || items == 0) return;
    for (std::vector<Candidate>& batch : workspace.batches) batch.resize(kBatch);
    for (size_t& filled : workspace.filled) filled = 0;
    workspace.longer.resize(kBatch);
    workspace.fetched_rows.resize(kBatch);
    workspace.found_rows.resize(kBatch);
    const uint32_t root = static_cast<uint32_t>(cells_[0]);
    Candidate* first = workspace.batches[1].data();
    for (uint32_t j = 0; j < items; ++j) {
        first[workspace.filled[1]++] = Candidate{j, root};
        if (workspace.filled[1] == kBatch) flush(1, workspace);
    }
    for (uint32_t depth = 1; depth <= degree_; ++depth) flush(depth, workspace);
    add_rows(workspace.fetched_rows.data(), workspace.fetched_count, workspace.sums.data());
    workspace.fetched_count = 0;
}

// Adds one weight row; a row that does not fit the weight section adds
// nothing.
void Classifier::add_row(uint32_t offset, double* sums) const {
    if (offset >= weight_words_) return;
    const uint64_t room = weight_words_ - offset - 1;
    const uint64_t* row = weights_ + offset + 1;
    if (problem_count_ <= kMostMaskedProblems) {
        uint64_t mask = weights_[offset];
        const double* weights = reinterpret_cast<const double*>(row);
        if (mask == full_mask_) {
            if (room < problem_count_) return;
            for (uint32_t p = 0; p < problem_count_; ++p) sums[p] += weights[p];
            return;
        }
        mask &= full_mask_;
        if (room < problem_count_ && room < static_cast<uint64_t>(std::popcount(mask))) return;
        for (; mask != 0; mask &= mask - 1) sums[std::countr_zero(mask)] += *weights++;
        return;
    }
    const uint32_t entries = static_cast<uint32_t>(weights_[offset]);
    if (entries == problem_count_) {
        // A row reaching every problem lists no problem ids.
        if (room < entries) return;
        const double* weights = reinterpret_cast<const double*>(row);
        for (uint32_t p = 0; p < problem_count_; ++p) sums[p] += weights[p];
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
    if (index_ != nullptr) {
        decision_values(features, nullptr, count, workspace, decisions);
        return;
    }
    if (split_ != nullptr) return split_->decision_values(features, count, workspace, decisions);
    map_features(features, count, workspace);
    walk(workspace);
    const double* sums = workspace.sums.data();
    const double* other = sums + problem_count_;
    for (uint32_t p = 0; p < problem_count_; ++p) decisions[p] = constants_[p] + (sums[p] + other[p]) - rho_[p];
}

uint32_t Classifier::vote(const double* decisions, Workspace& workspace) const {
    workspace.votes.resize(class_count_);
    return vote_class(decisions, class_count_, workspace.votes.data());
}

uint32_t Classifier::predict(const uint32_t* features, size_t count, Workspace& workspace, double* decisions) const {
    decision_values(features, count, workspace, decisions);
    return vote(decisions, workspace);
}

}  // namespace combtrie
