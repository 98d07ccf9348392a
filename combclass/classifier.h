#pragma once
// Classifying with a compiled model (written by `combclass compile`): the
// decision value of every one-against-one problem is the model's constant
// term plus the weights of the example's feature combinations found in the
// model's trie, minus rho; the label follows LIBSVM's vote.
//
// A Classifier is opened once and then only read: several threads may
// classify with one Classifier at the same time, each with its own
// Workspace. Every offset and count of the file is checked when it is
// opened and every cell index when it is used, so no file at all makes the
// classifier read outside it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

class MappedFile;
class SplitModel;
class IndexModel;
struct IndexScratch;

namespace combtrie {

enum : int {
    kClassifierOk = 0,
    kClassifierCannotOpen = -1,  // the file cannot be opened (errno says why)
    kClassifierReadFailed = -2,  // reading it failed part way (errno says why)
    kClassifierNoMemory = -3,
    kClassifierNotCompiled = -4, // not a compiled model (no magic, or too short)
    kClassifierBadVersion = -5,  // a compiled model of another format version or byte order
    kClassifierCorrupt = -6,     // counts or offsets that do not fit the file
    kClassifierDamaged = -7,     // a split or index model whose checksum does not match its bytes
};

// What a model predicts: a class (C-SVC, nu-SVC), inside or outside (one-class:
// 1 or -1), or a value (epsilon-SVR, nu-SVR).
enum class ModelKind : uint32_t { classes = 0, one_class = 1, regression = 2 };

class Classifier {
public:
    // What one thread needs while it classifies; grows to the largest
    // example seen and is reused, so classifying allocates nothing once it
    // has.
    struct Candidate {
        uint32_t item;  // index of the item among the example's
        uint32_t base;  // the node the step starts from, then the node reached
    };
    static constexpr size_t kBatch = 256;

    class Workspace {
    public:
        Workspace();
        ~Workspace();
        Workspace(Workspace&&) noexcept;
        Workspace& operator=(Workspace&&) noexcept;

    private:
        friend class Classifier;
        friend class ::SplitModel;
        // The index kind's scratch, made at its first use, and the room of
        // the probabilities' coupling.
        std::unique_ptr<IndexScratch> index;
        std::vector<double> coupling;
        std::vector<uint32_t> ids;
        std::vector<uint32_t> codes;
        // Rows found by the batch before, being fetched, and by this one.
        std::vector<uint32_t> fetched_rows;
        std::vector<uint32_t> found_rows;
        size_t fetched_count = 0;
        // Steps waiting to be taken, by the length of the combination they
        // would reach (1 to 3): kBatch places each, the first `filled` taken.
        std::vector<Candidate> batches[4];
        size_t filled[4] = {};
        std::vector<Candidate> longer;  // steps with more bytes to go
        std::vector<double> sums;
        std::vector<uint32_t> votes;
        // The split kind's: the example's rare features, its frequent ones'
        // bitset, per support vector the rare features it shares and a flag
        // when met (both zero between uses), and per class pair the
        // corrections.
        std::vector<uint32_t> rare;
        std::vector<uint64_t> bits;
        std::vector<uint32_t> counts;
        std::vector<unsigned char> met;
        std::vector<double> class_sums;
    };

    Classifier();
    ~Classifier();
    Classifier(const Classifier&) = delete;
    Classifier& operator=(const Classifier&) = delete;

    // Replaces the model by the compiled file at `path` (mapped, not copied),
    // of any kind: the expansion, the split or the index model.
    // On failure the classifier is left empty.
    int open(const char* path);
    // The same from bytes in memory (copied).
    int open_bytes(const void* data, size_t size);

    uint32_t class_count() const { return class_count_; }
    uint32_t problem_count() const { return problem_count_; }
    uint32_t degree() const { return degree_; }
    // class_count() labels, in LIBSVM's class order.
    const int32_t* labels() const { return labels_; }
    // The bytes stored with a split or index model for its maker (empty
    // otherwise).
    std::string_view annotation() const;
    // True for the split kind of compiled model.
    bool split() const { return split_ != nullptr; }
    // True for the index kind, which serves every kernel and svm_type.
    bool index() const { return index_ != nullptr; }
    ModelKind model_kind() const { return kind_; }
    // Whether the model was trained with probability information (a
    // classifier's probA and probB, a regression's noise scale).
    bool has_probability() const;
    // A regression's scale sigma of the Laplace noise e^(-|z|/sigma)/(2 sigma)
    // of its targets (0 when not known).
    double noise_scale() const;
    // Whether examples may have values other than 0 and 1 (the index kind).
    bool takes_real_values() const { return index_ != nullptr; }

    // Writes problem_count() decision values, in LIBSVM's problem order
    // (class 0 against 1, 0 against 2, ..., 1 against 2, ...). The features
    // are the indices whose value is 1, in any order; repeats and indices
    // the model does not know are ignored.
    void decision_values(const uint32_t* features, size_t count, Workspace& workspace, double* decisions) const;
    // The same for features with values (value 0: absent), in ascending
    // order of the features for the index kind to sum as LIBSVM does. False,
    // with nothing written, when a value is not 1 and the model does not
    // take real values.
    bool decision_values(const uint32_t* features, const double* values, size_t count, Workspace& workspace,
                         double* decisions) const;
    // The same for n examples at once (decisions: n rows of problem_count()
    // values), with the same values bit for bit: the index kind takes the
    // coefficients once for several examples that meet most vectors. False
    // where decision_values would be, the other rows written.
    bool decision_values_many(const uint32_t* const* features, const double* const* values, const size_t* counts,
                              size_t n, Workspace& workspace, double* decisions) const;
    // For a model with probability information of class_count() > 1
    // classes: the probability of each class from the decision values
    // (class_count() of them, in labels() order), as svm-predict -b 1 gives
    // them; returns the class of highest probability.
    uint32_t probabilities(const double* decisions, Workspace& workspace, double* probabilities) const;
    // A regression's value, or one-class's 1 or -1, from its decision value.
    double value(const double* decisions) const;
    // The index of the predicted class (see labels()): one vote per problem
    // for its first class when its decision value is above 0 and for its
    // second otherwise; the first class with most votes wins. `decisions`
    // receives the decision values as above.
    uint32_t predict(const uint32_t* features, size_t count, Workspace& workspace, double* decisions) const;
    // The class for decision values already computed.
    uint32_t vote(const double* decisions, Workspace& workspace) const;

private:
    int adopt(const unsigned char* data, size_t size);
    int adopt_split(const unsigned char* data, size_t size);
    int adopt_index(const unsigned char* data, size_t size);
    void reset();
    void map_features(const uint32_t* features, size_t count, Workspace& workspace) const;
    uint32_t new_id_of(uint32_t feature) const;
    size_t advance(Candidate* batch, size_t count, Workspace& workspace) const;
    void flush(uint32_t depth, Workspace& workspace) const;
    void walk(Workspace& workspace) const;
    void add_row(uint32_t offset, double* sums) const;
    void fetch_row(uint64_t row) const;
    void add_rows(const uint32_t* rows, size_t count, double* sums) const;
    template <uint32_t Problems>
    void add_masked_rows(const uint32_t* rows, size_t count, double* sums) const;

    std::unique_ptr<MappedFile> file_;
    std::unique_ptr<SplitModel> split_;
    std::unique_ptr<IndexModel> index_;
    ModelKind kind_ = ModelKind::classes;
    std::vector<uint64_t> copy_;  // the bytes given to open_bytes, 8-byte aligned
    uint32_t class_count_ = 0;
    uint32_t problem_count_ = 0;
    uint32_t degree_ = 0;
    const int32_t* labels_ = nullptr;
    const double* constants_ = nullptr;
    const double* rho_ = nullptr;
    const uint64_t* weights_ = nullptr;
    uint64_t weight_words_ = 0;
    const int32_t* cells_ = nullptr;  // base, check pairs
    uint64_t cell_count_ = 0;
    const uint32_t* map_ids_ = nullptr;
    const uint32_t* map_new_ids_ = nullptr;
    uint32_t feature_count_ = 0;
    uint64_t full_mask_ = 0;  // one bit per problem
    // Words after a row's head that fetch_row also fetches, worked out once.
    uint32_t fetch_reach_[2] = {};
    // Feature id -> new id + 1 (0: unknown), when the ids are dense enough.
    std::vector<uint32_t> dense_ids_;
};

}  // namespace combtrie
