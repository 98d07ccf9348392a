#pragma once
// The combination miner: reads a model of weighted examples, expands it into
// the weights that a polynomial kernel of degree `maxpat` gives to each
// combination of up to `maxpat` items, and writes every combination whose
// weight passes a class's threshold.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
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
    // What a candidate's occurrences of one class add up to.
    struct ClassSums {
        double score;
        double pos_bound;
        double neg_bound;
        uint32_t support;
        uint32_t item;  // in the last level: the candidate's last item
    };
    // A class on the line of a candidate of the last level (or, when not
    // `written`, a class written without occurrence that has occurrences,
    // or kNoClass: the candidate exists).
    struct LineClass {
        uint32_t item;
        uint32_t class_index;
        double score;
        bool written;
    };
    static constexpr uint32_t kNoClass = 0xFFFFFFFFu;  // above every class index

    void order_examples_by_class(std::vector<std::vector<uint32_t>>& records, std::vector<uint32_t>& class_ids_read);
    void index_classes(const std::vector<uint32_t>& class_ids_read);
    void index_items();
    void index_items_by_table(uint32_t largest);
    void index_items_by_sorting();
    void compute_thresholds();
    void find_classes_printed_without_occurrence();
    void find_examples_repeating_items();

    void search(std::span<const Occurrence> list);
    void evaluate_last_level(std::span<const Occurrence> list);
    void sum_last_level(std::span<const Occurrence> list);
    void write_last_level_lines();
    void pick_classes_to_write(uint32_t c, uint32_t first_entry);
    void write_last_level_line(uint32_t item, std::span<const LineClass> item_classes);
    bool class_passes(uint32_t c, const ClassSums& s) const;
    void build_children(std::span<const Occurrence> list, ChildLevel& level);
    void sort_items_met(std::vector<uint32_t>& items_met);
    size_t evaluate(std::span<Occurrence> list);

    void append_class(uint32_t c, double class_score);
    char* line_room(size_t count);
    void write_line();

    // Item lists hold dense item indices and `classes` dense class indices:
    // both are numbered in ascending order of the ids they stand for, so every
    // order by index is the order by id. `item_ids` and `class_ids` map back.
    //
    // The examples are stored in ascending order of class, in model order
    // within a class. Every occurrence list, being in example order, then
    // holds each class's occurrences together and in model order: every sum
    // over a class is made of the same additions in the same order as over
    // the model's order, and needs no per-class table to collect it.
    std::vector<uint32_t> item_store;    // the items of all examples, one after another
    std::vector<size_t> record_begin;    // example e's items: [record_begin[e], record_begin[e + 1])
    std::vector<uint32_t> pattern;  // item ids of the current combination
    std::vector<double> weights;
    std::vector<uint32_t> classes;
    std::vector<double> pos_threshold;
    std::vector<double> neg_threshold;
    double sigma;
    uint32_t minsup;
    uint32_t maxpat;
    uint32_t class_count = 0;  // distinct class ids in the model
    std::ostream* out = nullptr;

    std::vector<uint32_t> class_ids;
    std::vector<uint32_t> item_ids;
    // Classes written (with score 0) for a candidate that has none of their
    // occurrences; the same for every candidate.
    std::vector<uint32_t> printed_without_occurrence;
    std::vector<char> printed_without_occurrence_flag;  // per class
    std::vector<size_t> item_fill;     // per dense item; zero between uses
    std::vector<uint64_t> item_marks;       // one bit per dense item; zero between uses
    std::vector<uint64_t> item_word_marks;  // one bit per word of item_marks
    std::vector<ChildLevel> levels;

    // The last level is scored without occurrence lists: `entries` holds
    // the sums per item and class, class after class. `item_last_entry`
    // holds the index plus one of the item's latest entry (zero between
    // uses).
    std::vector<ClassSums> entries;
    std::vector<uint32_t> item_last_entry;
    std::vector<char> repeats_items;  // per example: an item occurs twice in it
    std::vector<LineClass> line_classes;
    std::vector<uint32_t> last_level_items;  // the items with entries, in the order met
    std::vector<char> line;  // the line being made: its first line_size characters
    size_t line_size = 0;
};
