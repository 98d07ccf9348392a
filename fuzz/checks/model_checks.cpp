/*
 * Checks the model readers and the miner against slower, plainer ways to the same results, and
 * returns an empty string when no difference is found. One check parses the input line by line
 * with parse_model_line, then whole with read_model, and holds both against read_model_by_streams.
 * The other takes its settings from the first byte, expands the rest by brute force, and compares
 * that text with the miner's output byte by byte, so order, spacing and digits all count.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "checks.h"
#include "miner.h"
#include "model_reader.h"
#include "reference_miner.h"

namespace {

// Compares bits rather than using ==, so a not-a-number matches its own copy and 0.0 differs from
// -0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string show(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string show(const std::vector<uint32_t>& items) {
    std::string text = "{";
    for (uint32_t item : items) {
        text += ' ';
        text += std::to_string(item);
    }
    return text + " }";
}

std::string compare_example(size_t line, uint32_t class_id, double weight, const std::vector<uint32_t>& items,
                            const StreamExample& expected) {
    std::string where = "line " + std::to_string(line) + ": ";
    if (class_id != expected.class_id) {
        return where + "class " + std::to_string(class_id) + ", streams read " + std::to_string(expected.class_id);
    }
    if (!same_bits(weight, expected.weight)) {
        return where + "weight " + show(weight) + ", streams read " + show(expected.weight);
    }
    if (items != expected.items) return where + "items " + show(items) + ", streams read " + show(expected.items);
    return "";
}

// How many item choices of up to maxpat items an example of n items has
// (as a double, which cannot overflow here).
double choices(size_t n, uint32_t maxpat) {
    double items = static_cast<double>(n);
    double total = items;
    if (maxpat >= 2) total += items * (items - 1) / 2;
    // A factor reaches zero when n is too small, so short examples need no case of their own. For
    // n = 4 and maxpat 3 the total is 4 + 6 + 4 = 14.
    if (maxpat >= 3) total += items * (items - 1) * (items - 2) / 6;
    return total;
}

}  // namespace

// maxpat must be 1 to 3, since it picks a row of the coefficient table. The result is the text
// expected of the miner, or nothing when the work would exceed most_combinations.
std::optional<std::string> expand_slowly(std::string_view model, uint32_t minsup, uint32_t maxpat,
                                         size_t most_combinations) {
    // The coefficient of a product of k distinct 0/1 features in (1 + x.y)^d.
    const double coefficient[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 3, 2, 0}, {0, 7, 12, 6}};
    const std::vector<StreamExample> examples = read_model_by_streams(model);
    double total = 0;
    for (const StreamExample& example : examples) {
        total += choices(example.items.size(), maxpat);
        // Counted before anything is built and without merging equal combinations, so the limit
        // bounds the calls of add below.
        if (total > static_cast<double>(most_combinations)) return std::nullopt;
    }

    // Examples in order and, within one, positions in ascending order: the
    // order in which the miner sums the occurrences of a combination.
    std::set<uint32_t> classes;
    std::map<std::vector<uint32_t>, std::map<uint32_t, double>> weight_of;
    for (const StreamExample& example : examples) {
        classes.insert(example.class_id);
        const std::vector<uint32_t>& items = example.items;
        auto add = [&](std::vector<uint32_t> combination) {
            // A new entry starts at 0. With maxpat 2, an example of weight 0.5 and items { 1 2 }
            // adds 3 * 0.5 = 1.5 to each single item and 2 * 0.5 = 1 to the pair.
            double& weight = weight_of[combination][example.class_id];
            weight += coefficient[maxpat][combination.size()] * example.weight;
        };
        for (size_t a = 0; a < items.size(); ++a) {
            add({items[a]});
            for (size_t b = a + 1; maxpat >= 2 && b < items.size(); ++b) {
                add({items[a], items[b]});
                for (size_t c = b + 1; maxpat >= 3 && c < items.size(); ++c) add({items[a], items[b], items[c]});
            }
        }
    }

    // With sigma 0 both thresholds of every class are 0, so every weight but
    // a not-a-number passes; minsup 1 drops the classes without an
    // occurrence, and no class is ever dropped by its bounds.
    std::string output;
    // The map orders its keys lexicographically, a combination ahead of its extensions: { 1 }, { 1
    // 2 }, { 1 3 }, { 2 }. The comparison expects the miner's lines in this order.
    for (const auto& [combination, weights] : weight_of) {
        std::string line;
        for (uint32_t c : classes) {
            auto found = weights.find(c);
            // With minsup 0 a class that lacks this combination is still written, with weight 0;
            // with minsup 1 it is left out.
            if (found == weights.end() && minsup > 0) continue;
            double weight = found == weights.end() ? 0.0 : found->second;
            if (std::isnan(weight)) continue;
            // Room for the largest double, which %.16f writes with 309 digits before the point.
            char text[400];
            std::snprintf(text, sizeof text, "%u:%.16f ", c, weight);
            line += text;
        }
        if (line.empty()) continue;
        for (uint32_t item : combination) {
            // The last weight already ends in a space, so two spaces stand before the first item.
            line += ' ';
            line += std::to_string(item);
        }
        output += line;
        output += '\n';
    }
    return output;
}

std::string check_combmine_model_lines(const uint8_t* data, size_t size) {
    std::string_view model(reinterpret_cast<const char*>(data), size);
    const std::vector<StreamExample> expected = read_model_by_streams(model);

    std::istringstream lines{std::string(model)};
    std::string line;
    CarriedFields carried;
    std::vector<uint32_t> items;
    for (size_t n = 0; std::getline(lines, line); ++n) {
        // The carried fields live outside the loop, so what one line leaves in them is there for
        // the next.
        parse_model_line(line, carried, items);
        if (n >= expected.size()) return "more lines than streams read";
        std::string difference = compare_example(n, carried.class_id, carried.weight, items, expected[n]);
        if (!difference.empty()) return "parse_model_line, " + difference;
    }

    std::istringstream in{std::string(model)};
    std::vector<std::vector<uint32_t>> records;
    std::vector<double> weights;
    std::vector<uint32_t> classes;
    read_model(in, records, weights, classes);
    if (records.size() != expected.size() || weights.size() != expected.size() || classes.size() != expected.size()) {
        return "read_model gave " + std::to_string(records.size()) + " examples, streams read " +
               std::to_string(expected.size());
    }
    for (size_t n = 0; n < expected.size(); ++n) {
        std::string difference = compare_example(n, classes[n], weights[n], records[n], expected[n]);
        if (!difference.empty()) return "read_model, " + difference;
    }
    return "";
}

std::string check_combmine_mining(const uint8_t* data, size_t size) {
    constexpr size_t kLargestModel = 8192;
    constexpr size_t kMostCombinations = 20000;
    if (size == 0 || size > kLargestModel) return "";
    const uint32_t maxpat = 1 + data[0] % 3;
    // Byte values 0 to 5 cover all six pairs of settings: 5 gives maxpat 1 + 2 = 3 and minsup 1 %
    // 2 = 1.
    const uint32_t minsup = data[0] / 3 % 2;
    std::string model(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::optional<std::string> expected = expand_slowly(model, minsup, maxpat, kMostCombinations);
    if (!expected) return "";

    std::istringstream in(model);
    std::ostringstream out;
    Miner miner(0.0, minsup, maxpat);
    miner.run(in, out);
    if (out.str() == *expected) return "";
    std::string got = out.str();
    size_t at = 0;
    while (at < got.size() && at < expected->size() && got[at] == (*expected)[at]) ++at;
    // The search starts one byte before the mismatch, so a mismatch on a newline quotes the line
    // which that newline ends.
    size_t line_start = got.rfind('\n', at == 0 ? 0 : at - 1);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    return "maxpat " + std::to_string(maxpat) + ", minsup " + std::to_string(minsup) +
           ": output differs from the slow expansion at byte " + std::to_string(at) + "; miner wrote \"" +
           got.substr(line_start, 200) + "\", expected \"" + expected->substr(line_start, 200) + "\"";
}
