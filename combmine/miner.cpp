#include "miner.h"

#include <algorithm>
#include <bit>
#include <ios>
#include <istream>
#include <ostream>

#include "line_format.h"
#include "model_reader.h"

namespace {

// coefficients[d][k]: the weight with which a product of k distinct 0/1
// features enters the expansion of (1 + x.y)^d.
constexpr double coefficients[4][5] = {
    {0, 0, 0, 0, 0},
    {1, 1, 0, 0, 0},
    {1, 3, 2, 0, 0},
    {1, 7, 12, 6, 0},
};

// The largest coefficient of each degree over sizes 1 to d: bounds the weight
// that any extension of a combination can reach.
constexpr double max_coefficient[4] = {0, 1, 3, 12};

// Summing the last level by item and class pays while the sums of all items
// stay small and a candidate's classes are quickly looked through.
constexpr uint32_t kMostClassesSummedByItem = 16;
constexpr size_t kMostSlotSums = size_t{1} << 21;

// The distinct values of `values`, ascending; a value's index in this list
// is its dense index.
std::vector<uint32_t> distinct_sorted(std::vector<uint32_t> values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    values.shrink_to_fit();
    return values;
}

uint32_t index_of(const std::vector<uint32_t>& sorted, uint32_t value) {
    return static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), value) - sorted.begin());
}

}  // namespace

Miner::Miner(double sigma, uint32_t minsup, uint32_t maxpat) : sigma(sigma), minsup(minsup), maxpat(maxpat) {}

std::ostream& Miner::run(std::istream& in, std::ostream& out_stream) {
    out = &out_stream;
    *out << std::fixed;
    out->precision(16);

    read_model(in, records, weights, classes);
    index_classes();
    index_items();
    compute_thresholds();
    find_classes_printed_without_occurrence();

    std::vector<Occurrence> root;
    root.reserve(records.size());
    for (size_t e = 0; e < records.size(); ++e) root.push_back({static_cast<uint32_t>(e), kNoPosition});

    levels.resize(maxpat);
    sums_last_level = class_count <= kMostClassesSummedByItem &&
                      size_t{class_count} * item_ids.size() <= kMostSlotSums;
    if (sums_last_level) {
        item_slot.assign(item_ids.size(), 0);
        slot_sums = std::make_unique_for_overwrite<ClassSums[]>(size_t{class_count} * item_ids.size());
    }
    search(root);
    return *out;
}

void Miner::index_classes() {
    class_ids = distinct_sorted(classes);
    for (uint32_t& c : classes) c = index_of(class_ids, c);
    class_count = static_cast<uint32_t>(class_ids.size());
    score.assign(class_count, 0.0);
    pos_threshold.assign(class_count, 0.0);
    neg_threshold.assign(class_count, 0.0);
    pos_bound.assign(class_count, 0.0);
    neg_bound.assign(class_count, 0.0);
    support.assign(class_count, 0);
}

void Miner::index_items() {
    size_t total = 0;
    uint32_t largest = 0;
    for (const std::vector<uint32_t>& record : records) {
        total += record.size();
        for (uint32_t item : record) largest = std::max(largest, item);
    }
    if (largest < 2 * total + (1u << 20)) {
        index_items_by_table(largest);
    } else {
        index_items_by_sorting(total);
    }
    item_fill.assign(item_ids.size(), 0);
    item_marks.assign((item_ids.size() + 63) / 64, 0);
    item_word_marks.assign((item_marks.size() + 63) / 64, 0);
}

// Item ids not much larger than the model: one table entry per possible id.
void Miner::index_items_by_table(uint32_t largest) {
    constexpr uint32_t absent = 0xFFFFFFFFu;
    std::vector<uint32_t> index_of_id(static_cast<size_t>(largest) + 1, absent);
    for (const std::vector<uint32_t>& record : records) {
        for (uint32_t item : record) index_of_id[item] = 0;
    }
    item_ids.clear();
    for (size_t id = 0; id < index_of_id.size(); ++id) {
        if (index_of_id[id] == absent) continue;
        index_of_id[id] = static_cast<uint32_t>(item_ids.size());
        item_ids.push_back(static_cast<uint32_t>(id));
    }
    for (std::vector<uint32_t>& record : records) {
        for (uint32_t& item : record) item = index_of_id[item];
    }
}

void Miner::index_items_by_sorting(size_t total) {
    std::vector<uint32_t> all_items;
    all_items.reserve(total);
    for (const std::vector<uint32_t>& record : records) all_items.insert(all_items.end(), record.begin(), record.end());
    item_ids = distinct_sorted(std::move(all_items));
    for (std::vector<uint32_t>& record : records) {
        for (uint32_t& item : record) item = index_of(item_ids, item);
    }
}

void Miner::compute_thresholds() {
    std::vector<uint32_t> pos_count(class_count, 0), neg_count(class_count, 0);
    for (size_t e = 0; e < weights.size(); ++e) {
        if (weights[e] > 0.0) {
            ++pos_count[classes[e]];
        } else {
            ++neg_count[classes[e]];
        }
    }
    for (uint32_t c = 0; c < class_count; ++c) {
        double n = static_cast<double>(pos_count[c] + neg_count[c]);
        pos_threshold[c] = (pos_count[c] * sigma) / n;
        neg_threshold[c] = -(neg_count[c] * sigma) / n;
    }
}

// A class with no occurrence has score, bounds and support 0; whether it is
// written then depends only on its thresholds and `minsup`.
void Miner::find_classes_printed_without_occurrence() {
    for (uint32_t c = 0; c < class_count; ++c) {
        if (!is_pruned(c) && is_printed(c)) printed_without_occurrence.push_back(c);
    }
    printed_without_occurrence_flag.assign(class_count, 0);
    for (uint32_t c : printed_without_occurrence) printed_without_occurrence_flag[c] = 1;
}

void Miner::search(std::span<const Occurrence> list) {
    if (pattern.size() >= maxpat || list.empty()) return;
    if (sums_last_level && pattern.size() + 1 == maxpat) {
        evaluate_last_level(list);
        return;
    }
    ChildLevel& level = levels[pattern.size()];
    build_children(list, level);
    for (const ChildList& child : level.children) {
        pattern.push_back(item_ids[child.item]);
        std::span<Occurrence> occurrences(level.occurrences.data() + child.begin, child.end - child.begin);
        size_t kept = evaluate(occurrences);
        search(occurrences.first(kept));
        pattern.pop_back();
    }
}

// The candidates of the last level are scored but never extended, so their
// occurrence lists are not needed: one pass over the extensions of `list`
// adds each straight into the sums of its item and class. It meets them in
// the order that the item's list would hold them, so every sum is the same
// to the last bit as evaluate's over that list.
void Miner::evaluate_last_level(std::span<const Occurrence> list) {
    const double c_size = coefficients[maxpat][pattern.size() + 1];
    const double c_max = max_coefficient[maxpat];
    std::vector<uint32_t>& items_met = levels[pattern.size()].items_met;
    items_met.clear();
    uint32_t* slot_of = item_slot.data();
    ClassSums* sums = slot_sums.get();
    for (const Occurrence& occurrence : list) {
        const uint32_t c = classes[occurrence.example];
        const double w = weights[occurrence.example];
        const double score_part = c_size * w;
        const double bound_part = c_max * w;
        const bool positive = w > 0.0;
        const std::vector<uint32_t>& record = records[occurrence.example];
        const uint32_t* items = record.data();
        const uint32_t size = static_cast<uint32_t>(record.size());
        for (uint32_t j = occurrence.position + 1; j < size; ++j) {
            uint32_t slot = slot_of[items[j]];
            if (slot == 0) {
                items_met.push_back(items[j]);
                slot = static_cast<uint32_t>(items_met.size());
                slot_of[items[j]] = slot;
                std::fill(sums + size_t{slot - 1} * class_count, sums + size_t{slot} * class_count,
                          ClassSums{0.0, 0.0, 0.0, 0});
            }
            ClassSums& item_sums = sums[size_t{slot - 1} * class_count + c];
            item_sums.score += score_part;
            item_sums.support += 1;
            if (positive) {
                item_sums.pos_bound += bound_part;
            } else {
                item_sums.neg_bound += bound_part;
            }
        }
    }
    // Most candidates write nothing; only those that do need to be in order.
    std::vector<uint32_t>& written = last_level_written;
    written.clear();
    for (uint32_t slot = 0; slot < items_met.size(); ++slot) {
        if (last_level_writes(sums + size_t{slot} * class_count)) written.push_back(items_met[slot]);
    }
    sort_items_met(written);
    for (uint32_t item : written) write_last_level_candidate(item);
    for (uint32_t item : items_met) slot_of[item] = 0;
}

bool Miner::class_passes(uint32_t c, const ClassSums& s) const {
    bool pruned = s.support < minsup || (s.pos_bound < pos_threshold[c] && s.neg_bound > neg_threshold[c]);
    return !pruned && (s.score <= neg_threshold[c] || s.score >= pos_threshold[c]);
}

// Whether evaluate would write a line for the candidate with these sums.
bool Miner::last_level_writes(const ClassSums* sums) const {
    for (uint32_t c = 0; c < class_count; ++c) {
        if (sums[c].support == 0 ? printed_without_occurrence_flag[c] != 0 : class_passes(c, sums[c])) return true;
    }
    return false;
}

// evaluate's line for one candidate of the last level, from its sums; a
// class without occurrences has sums of 0.
void Miner::write_last_level_candidate(uint32_t item) {
    const ClassSums* sums = slot_sums.get() + size_t{item_slot[item] - 1} * class_count;
    line.clear();
    for (uint32_t c = 0; c < class_count; ++c) {
        if (sums[c].support == 0) {
            if (printed_without_occurrence_flag[c]) append_class(c, 0.0);
        } else if (class_passes(c, sums[c])) {
            append_class(c, sums[c].score);
        }
    }
    pattern.push_back(item_ids[item]);
    write_line();
    pattern.pop_back();
}

// Groups the extensions of every occurrence of `list` by the item they add,
// ascending by item, each group in the order of `list` and then of position:
// a counting pass sizes the groups, a second pass fills them.
void Miner::build_children(std::span<const Occurrence> list, ChildLevel& level) {
    level.items_met.clear();
    size_t* fill = item_fill.data();
    for (const Occurrence& occurrence : list) {
        const std::vector<uint32_t>& record = records[occurrence.example];
        const uint32_t* items = record.data();
        const uint32_t size = static_cast<uint32_t>(record.size());
        for (uint32_t j = occurrence.position + 1; j < size; ++j) {
            if (fill[items[j]]++ == 0) level.items_met.push_back(items[j]);
        }
    }
    sort_items_met(level.items_met);

    level.children.clear();
    size_t total = 0;
    for (uint32_t item : level.items_met) {
        size_t count = fill[item];
        level.children.push_back({item, total, total + count});
        fill[item] = total;  // from here on: where the group's next entry goes
        total += count;
    }
    if (level.occurrences.size() < total) level.occurrences.resize(total);

    Occurrence* occurrences = level.occurrences.data();
    for (const Occurrence& occurrence : list) {
        const std::vector<uint32_t>& record = records[occurrence.example];
        const uint32_t* items = record.data();
        const uint32_t size = static_cast<uint32_t>(record.size());
        for (uint32_t j = occurrence.position + 1; j < size; ++j) {
            occurrences[fill[items[j]]++] = {occurrence.example, j};
        }
    }
    for (uint32_t item : level.items_met) fill[item] = 0;
}

// Few items sort fastest; many are put in order faster by marking them in a
// two-level bit set over all items (one summary bit per word of item bits)
// and reading the marks back in ascending order, skipping empty words.
void Miner::sort_items_met(std::vector<uint32_t>& items_met) {
    if (items_met.size() <= 32) {
        std::sort(items_met.begin(), items_met.end());
        return;
    }
    for (uint32_t item : items_met) {
        item_marks[item / 64] |= uint64_t{1} << (item % 64);
        item_word_marks[item / 4096] |= uint64_t{1} << (item / 64 % 64);
    }
    items_met.clear();
    for (size_t s = 0; s < item_word_marks.size(); ++s) {
        for (uint64_t words = item_word_marks[s]; words != 0; words &= words - 1) {
            size_t w = s * 64 + static_cast<size_t>(std::countr_zero(words));
            for (uint64_t bits = item_marks[w]; bits != 0; bits &= bits - 1) {
                items_met.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
            }
            item_marks[w] = 0;
        }
        item_word_marks[s] = 0;
    }
}

bool Miner::is_pruned(uint32_t c) const {
    return support[c] < minsup || (pos_bound[c] < pos_threshold[c] && neg_bound[c] > neg_threshold[c]);
}

bool Miner::is_printed(uint32_t c) const { return score[c] <= neg_threshold[c] || score[c] >= pos_threshold[c]; }

void Miner::append_class(uint32_t c, double class_score) {
    append_unsigned(line, class_ids[c]);
    line += ':';
    append_score(line, class_score);
    line += ' ';
}

void Miner::write_line() {
    for (uint32_t item : pattern) {
        line += ' ';
        append_unsigned(line, item);
    }
    line += '\n';
    out->write(line.data(), static_cast<std::streamsize>(line.size()));
    out->flush();
}

// Scores the candidate in `pattern` per class, writes its line when a class
// passes a threshold, and moves the occurrences of the classes that are not
// pruned to the front of `list`, in order. Returns how many those are.
size_t Miner::evaluate(std::span<Occurrence> list) {
    const double c_size = coefficients[maxpat][pattern.size()];
    const double c_max = max_coefficient[maxpat];
    classes_met.clear();
    // Plain pointers: the compiler cannot tell that the stores below leave
    // the vectors themselves alone.
    const uint32_t* class_of = classes.data();
    const double* weight_of = weights.data();
    double* class_score = score.data();
    // Positive weights go to pos_bound, the others (zero too) to neg_bound;
    // chosen by index, as the signs follow no pattern a branch could learn.
    double* const bound_by_sign[2] = {neg_bound.data(), pos_bound.data()};
    uint32_t* class_support = support.data();
    for (const Occurrence& occurrence : list) {
        uint32_t c = class_of[occurrence.example];
        double w = weight_of[occurrence.example];
        if (class_support[c] == 0) classes_met.push_back(c);
        class_score[c] += c_size * w;
        class_support[c] += 1;
        bound_by_sign[w > 0.0][c] += c_max * w;
    }
    std::sort(classes_met.begin(), classes_met.end());

    // Visit the classes met and the classes written without occurrence
    // together, in ascending order, as one pass over all classes would.
    line.clear();
    bool any_pruned = false;
    auto without = printed_without_occurrence.begin();
    for (uint32_t c : classes_met) {
        for (; without != printed_without_occurrence.end() && *without < c; ++without) append_class(*without, 0.0);
        if (without != printed_without_occurrence.end() && *without == c) ++without;
        if (is_pruned(c)) {
            support[c] = 0;
            any_pruned = true;
        } else if (is_printed(c)) {
            append_class(c, score[c]);
        }
    }
    for (; without != printed_without_occurrence.end(); ++without) append_class(*without, 0.0);
    if (!line.empty()) write_line();

    size_t kept = list.size();
    bool deeper_search_reads_list = pattern.size() < maxpat;
    if (any_pruned && deeper_search_reads_list) {
        kept = 0;
        for (const Occurrence& occurrence : list) {
            if (support[classes[occurrence.example]] != 0) list[kept++] = occurrence;
        }
    }
    for (uint32_t c : classes_met) {
        score[c] = 0.0;
        pos_bound[c] = 0.0;
        neg_bound[c] = 0.0;
        support[c] = 0;
    }
    return kept;
}
