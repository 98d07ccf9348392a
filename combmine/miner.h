#pragma once
// The combination miner: reads a model of weighted examples, expands it into
// the weights that a polynomial kernel of degree `maxpat` gives to each
// combination of up to `maxpat` items, and writes every combination whose
// weight passes a class's threshold.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

// One place where the current combination occurs: the example, and the index
// in that example's item list of the combination's last item.
struct Occurrence {
    uint32_t example;
    uint32_t position;  // kNoPosition while no item has been chosen
};

inline constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

class Miner {
public:
    Miner(double sigma, uint32_t minsup, uint32_t maxpat);

    // Reads the whole model from `in`, computes the class thresholds and
    // writes every passing combination to `out`, one flushed line each.
    // Returns `out`; write errors are left in its state for the caller.
    std::ostream& run(std::istream& in, std::ostream& out);

private:
    // The occurrences of all children of one combination, grouped by the
    // child's last item. One per search depth, reused for every call there.
    struct ChildList {
        uint32_t item;  // dense item index
        size_t begin;   // range in ChildLevel::occurrences
        size_t end;
    };
    struct ChildLevel {
        std::vector<Occurrence> occurrences;
        std::vector<ChildList> children;
        std::vector<uint32_t> items_met;
    };
    // What evaluate sums over a list, for one class.
    struct ClassSums {
        double score;
        double pos_bound;
        double neg_bound;
        uint32_t support;
    };

    void index_classes();
    void index_items();
    void index_items_by_table(uint32_t largest);
    void index_items_by_sorting(size_t total);
    void compute_thresholds();
    void find_classes_printed_without_occurrence();

    void search(std::span<const Occurrence> list);
    void evaluate_last_level(std::span<const Occurrence> list);
    void write_last_level_candidate(uint32_t item);
    bool class_passes(uint32_t c, const ClassSums& s) const;
    bool last_level_writes(const ClassSums* sums) const;
    void build_children(std::span<const Occurrence> list, ChildLevel& level);
    void sort_items_met(std::vector<uint32_t>& items_met);
    size_t evaluate(std::span<Occurrence> list);

    bool is_pruned(uint32_t c) const;
    bool is_printed(uint32_t c) const;
    void append_class(uint32_t c, double class_score);
    void write_line();

    // Item lists hold dense item indices and `classes` dense class indices:
    // both are numbered in ascending order of the ids they stand for, so every
    // order by index is the order by id. `item_ids` and `class_ids` map back.
    std::vector<std::vector<uint32_t>> records;
    std::vector<uint32_t> pattern;  // item ids of the current combination
    std::vector<double> weights;
    std::vector<uint32_t> classes;
    std::vector<double> score;
    std::vector<double> pos_threshold;
    std::vector<double> neg_threshold;
    std::vector<double> pos_bound;
    std::vector<double> neg_bound;
    std::vector<uint32_t> support;  // 0 marks a pruned class
    double sigma;
    uint32_t minsup;
    uint32_t maxpat;
    uint32_t class_count = 0;  // distinct class ids in the model
    std::ostream* out = nullptr;

    std::vector<uint32_t> class_ids;
    std::vector<uint32_t> item_ids;
    // Per-class scratch is zero between candidates except for the classes a
    // candidate touches, so one candidate costs nothing per untouched class.
    std::vector<uint32_t> classes_met;
    // Classes written (with score 0) for a candidate that has none of their
    // occurrences; the same for every candidate.
    std::vector<uint32_t> printed_without_occurrence;
    std::vector<size_t> item_fill;     // per dense item; zero between uses
    std::vector<uint64_t> item_marks;       // one bit per dense item; zero between uses
    std::vector<uint64_t> item_word_marks;  // one bit per word of item_marks
    std::vector<ChildLevel> levels;

    // The per-class sums of every candidate of the last level at once, when
    // there are few classes: `item_slot` gives each item met its slot (plus
    // one; zero between uses), and the slot's class_count entries of
    // `slot_sums` hold its sums.
    bool sums_last_level = false;
    std::vector<uint32_t> item_slot;
    std::unique_ptr<ClassSums[]> slot_sums;
    std::vector<char> printed_without_occurrence_flag;  // per class
    std::vector<uint32_t> last_level_written;  // the items of the candidates that write a line
    std::string line;
};
