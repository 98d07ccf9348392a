#include "miner.h"

#include <algorithm>
#include <bit>
#include <ios>
#include <istream>
#include <ostream>
#include <streambuf>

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

// How many list entries ahead the memory they lead to is fetched.
constexpr size_t kPrefetchDistance = 4;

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

// Adds one occurrence to a class's sums: its score part, and its bound part
// to the bound of its sign (positive weights to pos_bound, the others, zero
// too, to neg_bound). The other bound gets +0, which leaves it as it is:
// neither bound is ever -0, as both start at +0 and +0 + -0 is +0. So no
// branch on signs that follow no pattern.
void add_weight(double& score, double& pos_bound, double& neg_bound, double score_part, double bound_part,
                bool positive) {
    score += score_part;
    pos_bound += positive ? bound_part : 0.0;
    neg_bound += positive ? 0.0 : bound_part;
}

}  // namespace

Miner::Miner(double sigma, uint32_t minsup, uint32_t maxpat) : sigma(sigma), minsup(minsup), maxpat(maxpat) {}

std::ostream& Miner::run(std::istream& in, std::ostream& out_stream) {
    out = &out_stream;
    *out << std::fixed;
    out->precision(16);

    std::vector<std::vector<uint32_t>> records;
    std::vector<uint32_t> class_ids_read;
    read_model(in, records, weights, class_ids_read);
    index_classes(class_ids_read);
    order_examples_by_class(records, class_ids_read);
    index_items();
    compute_thresholds();
    find_classes_printed_without_occurrence();

    std::vector<Occurrence> root;
    root.reserve(classes.size());
    for (size_t e = 0; e < classes.size(); ++e) root.push_back({static_cast<uint32_t>(e), kNoPosition});

    levels.resize(maxpat);
    item_last_entry.assign(item_ids.size(), 0);
    find_examples_repeating_items();
    search(root);
    return *out;
}

void Miner::index_classes(const std::vector<uint32_t>& class_ids_read) {
    class_ids = distinct_sorted(class_ids_read);
    class_count = static_cast<uint32_t>(class_ids.size());
    pos_threshold.assign(class_count, 0.0);
    neg_threshold.assign(class_count, 0.0);
}

// Stores the examples class after class (a stable counting sort by class
// index) in one item array, and releases the records read.
void Miner::order_examples_by_class(std::vector<std::vector<uint32_t>>& records,
                                    std::vector<uint32_t>& class_ids_read) {
    const size_t count = records.size();
    std::vector<uint32_t> class_of_read(count);
    std::vector<size_t> class_start(size_t{class_count} + 1, 0);
    size_t total = 0;
    for (size_t e = 0; e < count; ++e) {
        class_of_read[e] = index_of(class_ids, class_ids_read[e]);
        ++class_start[class_of_read[e] + 1];
        total += records[e].size();
    }
    std::vector<uint32_t>().swap(class_ids_read);
    for (uint32_t c = 0; c < class_count; ++c) class_start[c + 1] += class_start[c];
    std::vector<uint32_t> example_order(count);
    for (size_t e = 0; e < count; ++e) example_order[class_start[class_of_read[e]]++] = static_cast<uint32_t>(e);

    std::vector<double> weights_read;
    weights_read.swap(weights);
    weights.resize(count);
    classes.resize(count);
    item_store.clear();
    item_store.reserve(total);
    record_begin.resize(count + 1);
    for (size_t n = 0; n < count; ++n) {
        const uint32_t e = example_order[n];
        weights[n] = weights_read[e];
        classes[n] = class_of_read[e];
        record_begin[n] = item_store.size();
        item_store.insert(item_store.end(), records[e].begin(), records[e].end());
        std::vector<uint32_t>().swap(records[e]);
    }
    record_begin[count] = item_store.size();
}

void Miner::index_items() {
    uint32_t largest = 0;
    for (uint32_t item : item_store) largest = std::max(largest, item);
    if (largest < 2 * item_store.size() + (1u << 20)) {
        index_items_by_table(largest);
    } else {
        index_items_by_sorting();
    }
    item_fill.assign(item_ids.size(), 0);
    item_marks.assign((item_ids.size() + 63) / 64, 0);
    item_word_marks.assign((item_marks.size() + 63) / 64, 0);
}

// Item ids not much larger than the model: one table entry per possible id.
void Miner::index_items_by_table(uint32_t largest) {
    constexpr uint32_t absent = 0xFFFFFFFFu;
    std::vector<uint32_t> index_of_id(static_cast<size_t>(largest) + 1, absent);
    for (uint32_t item : item_store) index_of_id[item] = 0;
    item_ids.clear();
    for (size_t id = 0; id < index_of_id.size(); ++id) {
        if (index_of_id[id] == absent) continue;
        index_of_id[id] = static_cast<uint32_t>(item_ids.size());
        item_ids.push_back(static_cast<uint32_t>(id));
    }
    for (uint32_t& item : item_store) item = index_of_id[item];
}

void Miner::index_items_by_sorting() {
    item_ids = distinct_sorted(item_store);
    for (uint32_t& item : item_store) item = index_of(item_ids, item);
}

void Miner::find_examples_repeating_items() {
    constexpr uint32_t none = 0xFFFFFFFFu;
    std::vector<uint32_t> seen_in(item_ids.size(), none);
    repeats_items.assign(classes.size(), 0);
    for (uint32_t e = 0; e < classes.size(); ++e) {
        for (size_t j = record_begin[e]; j < record_begin[e + 1]; ++j) {
            if (seen_in[item_store[j]] == e) repeats_items[e] = 1;
            seen_in[item_store[j]] = e;
        }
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
        if (class_passes(c, ClassSums{0.0, 0.0, 0.0, 0, 0})) printed_without_occurrence.push_back(c);
    }
    printed_without_occurrence_flag.assign(class_count, 0);
    for (uint32_t c : printed_without_occurrence) printed_without_occurrence_flag[c] = 1;
}

void Miner::search(std::span<const Occurrence> list) {
    if (pattern.size() >= maxpat || list.empty()) return;
    if (pattern.size() + 1 == maxpat) {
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
// adds each straight into the sums of its item and class. As `list` holds
// its classes one after another, an item's sums for the current class are
// its latest entry if that entry was made during the current class. Every
// sum meets the occurrences in the order that the item's list would hold
// them, and is the same to the last bit as evaluate's over that list.
//
// Most candidates write nothing: at the end of each class, its entries
// give the classes to write (and those that keep a class written without
// occurrence off the line), and only these are put in order of item and
// class, the order of the lines and within them.
//
// A class with a single occurrence in `list` gives each item after it the
// same sums, those of that one occurrence, unless the example repeats an
// item: its classes to write are known without any entry. (Not so while
// classes are written without occurrence: their entries keep them off.)
void Miner::evaluate_last_level(std::span<const Occurrence> list) {
    sum_last_level(list);
    std::sort(line_classes.begin(), line_classes.end(), [](const LineClass& a, const LineClass& b) {
        return a.item != b.item ? a.item < b.item : a.class_index < b.class_index;
    });
    write_last_level_lines();
}

void Miner::sum_last_level(std::span<const Occurrence> list) {
    const double c_size = coefficients[maxpat][pattern.size() + 1];
    const double c_max = max_coefficient[maxpat];
    last_level_items.clear();
    line_classes.clear();
    entries.clear();
    uint32_t first_of_class = 0;  // the first entry of the current class
    const bool without_classes = !printed_without_occurrence.empty();
    const uint32_t* class_of = classes.data();
    const double* weight_of = weights.data();
    const uint32_t* items = item_store.data();
    const size_t* begin_of = record_begin.data();
    uint32_t* last_entry = item_last_entry.data();
    for (size_t k = 0; k < list.size(); ++k) {
        // The items of the occurrences ahead are far apart in memory.
        if (k + kPrefetchDistance < list.size()) {
            const Occurrence& ahead = list[k + kPrefetchDistance];
            __builtin_prefetch(items + begin_of[ahead.example] + static_cast<uint32_t>(ahead.position + 1));
        }
        const uint32_t example = list[k].example;
        const uint32_t c = class_of[example];
        const bool starts_class = k == 0 || class_of[list[k - 1].example] != c;
        const bool ends_class = k + 1 == list.size() || class_of[list[k + 1].example] != c;
        const uint32_t first = list[k].position + 1;  // kNoPosition + 1 is 0
        const double w = weight_of[example];
        const double score_part = c_size * w;
        const double bound_part = c_max * w;
        const bool positive = w > 0.0;
        const size_t end = begin_of[example + 1];
        if (starts_class && ends_class && !without_classes && !repeats_items[example]) {
            ClassSums lone{0.0, 0.0, 0.0, 1, 0};
            add_weight(lone.score, lone.pos_bound, lone.neg_bound, score_part, bound_part, positive);
            if (!class_passes(c, lone)) continue;
            for (size_t j = begin_of[example] + first; j < end; ++j) {
                line_classes.push_back({items[j], c, lone.score, true});
            }
            continue;
        }
        if (starts_class) first_of_class = static_cast<uint32_t>(entries.size());
        for (size_t j = begin_of[example] + first; j < end; ++j) {
            const uint32_t item = items[j];
            uint32_t e = last_entry[item];
            if (e == 0) {
                last_level_items.push_back(item);
                // Even a candidate with no class to write has a line of
                // the classes written without occurrence.
                if (without_classes) line_classes.push_back({item, kNoClass, 0.0, false});
            }
            if (e <= first_of_class) {
                entries.push_back({0.0, 0.0, 0.0, 0, item});
                e = static_cast<uint32_t>(entries.size());
                last_entry[item] = e;
            }
            ClassSums& sums = entries[e - 1];
            add_weight(sums.score, sums.pos_bound, sums.neg_bound, score_part, bound_part, positive);
            sums.support += 1;
        }
        if (ends_class) pick_classes_to_write(c, first_of_class);
    }
    for (uint32_t item : last_level_items) last_entry[item] = 0;
}

// One line per candidate in `line_classes` (sorted) that has a class to
// write or lacks a class written without occurrence.
void Miner::write_last_level_lines() {
    const char* without_flag = printed_without_occurrence_flag.data();
    for (size_t k = 0; k < line_classes.size();) {
        // Writing a line leaves little of the cache as it was.
        if (k + kPrefetchDistance < line_classes.size()) {
            __builtin_prefetch(&item_ids[line_classes[k + kPrefetchDistance].item]);
        }
        const uint32_t item = line_classes[k].item;
        const size_t first = k;
        bool writes = false;
        size_t without_met = 0;
        for (; k < line_classes.size() && line_classes[k].item == item; ++k) {
            const uint32_t c = line_classes[k].class_index;
            writes = writes || line_classes[k].written;
            if (c != kNoClass && without_flag[c] != 0) ++without_met;
        }
        if (writes || without_met < printed_without_occurrence.size()) {
            write_last_level_line(item, std::span<const LineClass>(line_classes.data() + first, k - first));
        }
    }
}

// The classes to write among the entries of class `c`, from `first_entry` on.
void Miner::pick_classes_to_write(uint32_t c, uint32_t first_entry) {
    const bool without = printed_without_occurrence_flag[c] != 0;
    for (size_t e = first_entry; e < entries.size(); ++e) {
        const ClassSums& sums = entries[e];
        if (class_passes(c, sums)) {
            line_classes.push_back({sums.item, c, sums.score, true});
        } else if (without) {
            line_classes.push_back({sums.item, c, 0.0, false});
        }
    }
}

bool Miner::class_passes(uint32_t c, const ClassSums& s) const {
    bool pruned = s.support < minsup || (s.pos_bound < pos_threshold[c] && s.neg_bound > neg_threshold[c]);
    return !pruned && (s.score <= neg_threshold[c] || s.score >= pos_threshold[c]);
}

// The line of one candidate of the last level: its classes to write, or to
// keep off, merged with the classes written without occurrence.
void Miner::write_last_level_line(uint32_t item, std::span<const LineClass> item_classes) {
    line_size = 0;
    auto without = printed_without_occurrence.begin();
    const auto without_end = printed_without_occurrence.end();
    for (const LineClass& line_class : item_classes) {
        const uint32_t c = line_class.class_index;
        for (; without != without_end && *without < c; ++without) append_class(*without, 0.0);
        if (without != without_end && *without == c) ++without;
        if (line_class.written) append_class(c, line_class.score);
    }
    for (; without != without_end; ++without) append_class(*without, 0.0);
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
    const uint32_t* items = item_store.data();
    const size_t* begin_of = record_begin.data();
    for (const Occurrence& occurrence : list) {
        const uint32_t* record = items + begin_of[occurrence.example];
        const uint32_t size = static_cast<uint32_t>(begin_of[occurrence.example + 1] - begin_of[occurrence.example]);
        for (uint32_t j = occurrence.position + 1; j < size; ++j) {
            if (fill[record[j]]++ == 0) level.items_met.push_back(record[j]);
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
        const uint32_t* record = items + begin_of[occurrence.example];
        const uint32_t size = static_cast<uint32_t>(begin_of[occurrence.example + 1] - begin_of[occurrence.example]);
        for (uint32_t j = occurrence.position + 1; j < size; ++j) {
            occurrences[fill[record[j]]++] = {occurrence.example, j};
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

// Room for `count` more characters at the end of the line.
char* Miner::line_room(size_t count) {
    if (line.size() < line_size + count) line.resize(2 * (line_size + count));
    return line.data() + line_size;
}

void Miner::append_class(uint32_t c, double class_score) {
    char* out = line_room(kMostUnsignedChars + kMostScoreChars + 2);
    char* end = write_unsigned(out, class_ids[c]);
    *end++ = ':';
    end = write_score(end, class_score);
    *end++ = ' ';
    line_size = static_cast<size_t>(end - line.data());
}

void Miner::write_line() {
    char* end = line_room(pattern.size() * (kMostUnsignedChars + 1) + 1);
    for (uint32_t item : pattern) {
        *end++ = ' ';
        end = write_unsigned(end, item);
    }
    *end++ = '\n';
    // What the stream's write and flush do, without their look at a tied
    // stream for every line.
    if (!out->good()) return;
    const std::streamsize size = end - line.data();
    std::streambuf* buffer = out->rdbuf();
    if (buffer->sputn(line.data(), size) != size || buffer->pubsync() == -1) out->setstate(std::ios::badbit);
}

// Scores the candidate in `pattern` per class, writes its line when a class
// passes a threshold, and moves the occurrences of the classes that are not
// pruned to the front of `list`, in order. Returns how many those are. Each
// class's occurrences lie together in `list`, in ascending order of class.
size_t Miner::evaluate(std::span<Occurrence> list) {
    const double c_size = coefficients[maxpat][pattern.size()];
    const double c_max = max_coefficient[maxpat];
    const uint32_t* class_of = classes.data();
    const double* weight_of = weights.data();
    line_size = 0;
    size_t kept = 0;
    // Visit the classes met and the classes written without occurrence
    // together, in ascending order, as one pass over all classes would.
    auto without = printed_without_occurrence.begin();
    const auto without_end = printed_without_occurrence.end();
    for (size_t k = 0; k < list.size();) {
        const uint32_t c = class_of[list[k].example];
        const size_t run = k;
        ClassSums sums{0.0, 0.0, 0.0, 0, 0};
        for (; k < list.size() && class_of[list[k].example] == c; ++k) {
            const double w = weight_of[list[k].example];
            add_weight(sums.score, sums.pos_bound, sums.neg_bound, c_size * w, c_max * w, w > 0.0);
        }
        sums.support = static_cast<uint32_t>(k - run);
        for (; without != without_end && *without < c; ++without) append_class(*without, 0.0);
        if (without != without_end && *without == c) ++without;
        bool pruned = sums.support < minsup ||
                      (sums.pos_bound < pos_threshold[c] && sums.neg_bound > neg_threshold[c]);
        if (pruned) continue;
        if (sums.score <= neg_threshold[c] || sums.score >= pos_threshold[c]) append_class(c, sums.score);
        if (kept != run) std::copy(list.begin() + run, list.begin() + k, list.begin() + kept);
        kept += k - run;
    }
    for (; without != without_end; ++without) append_class(*without, 0.0);
    if (line_size != 0) write_line();
    return kept;
}
