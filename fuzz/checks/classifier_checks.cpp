/*
 * Reads a compiled classifier model a second, deliberately simple way and compares its decision
 * values with those of combtrie::Classifier. The fuzz input is split into a model and test lines,
 * and the model goes to the classifier first, so the plain reading starts only from bytes that
 * open_bytes has accepted. PlainModel copies the bytes into words and works out where each section
 * starts. For an example it maps features to new ids, looks up their combinations, and adds the
 * rows found to the sums, along with the magnitudes that compare_test_lines needs for its
 * tolerance.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "checks.h"
#include "classified_lines.h"
#include "classifier.h"
#include "compiled_format.h"
#include "test_data.h"

namespace {

// The compiled file read the plain way: the header copied field by field,
// every key looked up from the root with every index bounded, the rows read
// entry by entry.
struct PlainModel {
    std::vector<uint64_t> words;
    CompiledHeader header{};
    // Section starts, counted in 64-bit words from the start of the file, not in bytes.
    uint64_t labels_at = 0, constants_at = 0, rho_at = 0, weights_at = 0, cells_at = 0, map_at = 0;

    // Neither the length nor the header's counts are checked here, so open_bytes must have
    // accepted the same bytes before. The size is rounded up to whole words, which leaves zeros
    // after a last partial word.
    explicit PlainModel(std::string_view bytes) : words((bytes.size() + 7) / 8) {
        std::memcpy(words.data(), bytes.data(), bytes.size());
        std::memcpy(&header, words.data(), sizeof header);
        labels_at = 8;
        // Labels take four bytes a class, rounded up to whole words: 3 classes give (12 + 7) / 8 =
        // 2 words. Widening first keeps the product from wrapping.
        constants_at = labels_at + (4 * uint64_t{header.class_count} + 7) / 8;
        rho_at = constants_at + header.problem_count;
        weights_at = rho_at + header.problem_count;
        cells_at = weights_at + header.weight_words;
        map_at = cells_at + header.cell_count;
    }
    double word_as_double(uint64_t at) const { return std::bit_cast<double>(words[at]); }
    // The index counts 32-bit halves from the start of the file, low half first: half 5 is the
    // upper half of word 2.
    uint32_t half(uint64_t at_half) const { return static_cast<uint32_t>(words[at_half / 2] >> (32 * (at_half % 2))); }
    combtrie::Unit cell(uint64_t i) const {
        return combtrie::Unit{static_cast<int32_t>(words[cells_at + i]), static_cast<int32_t>(words[cells_at + i] >> 32)};
    }
    // The new id of a feature, or -1.
    int64_t new_id(uint32_t feature) const {
        // The map holds feature_count features as halves, then their new ids in the same order.
        for (uint32_t i = 0; i < header.feature_count; ++i)
            if (half(2 * map_at + i) == feature) return half(2 * map_at + header.feature_count + i);
        return -1;
    }
    // The value of a key of new ids (twice its row offset, plus 1 when
    // longer keys extend it), or -1.
    int64_t lookup(const std::vector<uint32_t>& ids) const {
        std::string key;
        for (uint32_t id : ids) {
            uint32_t code = encode_feature(id);
            // The top byte of the code is the number of bytes, and the lowest byte goes first:
            // 0x02000305 gives 05, then 03.
            for (uint32_t b = 0; b < (code >> 24); ++b) key.push_back(static_cast<char>((code >> (8 * b)) & 255));
        }
        if (header.cell_count == 0) return -1;
        int64_t b = cell(0).base;
        for (unsigned char c : key) {
            // Byte c leads to the cell at base + c + 1, because offset 0 is kept for the end of a
            // key. A negative base, which is a folded value, turns into an index of 2^31 or more,
            // so the bound test ends a key that runs on past it.
            int64_t p = static_cast<int64_t>(static_cast<uint32_t>(b)) + c + 1;
            if (p >= static_cast<int64_t>(header.cell_count) || cell(p).check != static_cast<int32_t>(b)) return -1;
            b = cell(p).base;
        }
        // A key folded into the cell of its last byte.
        if (b < 0) return ~b;
        // The value of an unfolded key lies at offset 0 from its last base, stored complemented:
        // value 6 is held as -7.
        uint64_t p = static_cast<uint32_t>(b);
        if (p >= header.cell_count || cell(p).check != static_cast<int32_t>(b) || cell(p).base >= 0) return -1;
        return ~int64_t{cell(p).base};
    }
    // Adds one row to the sums. A row that would run past the weight words adds nothing at all.
    void add_row(uint64_t offset, std::vector<double>& sums, std::vector<double>& magnitudes) const {
        const uint64_t n_words = header.weight_words;
        if (offset >= n_words) return;
        const uint64_t first = weights_at + offset + 1;
        const uint64_t room = n_words - offset - 1;
        // With few problems the row's first word is a bit mask, and one value follows for each set
        // bit: mask 101 in binary means values for problems 0 and 2.
        if (header.problem_count <= kMostMaskedProblems) {
            std::vector<uint32_t> reached;
            for (uint32_t p = 0; p < header.problem_count; ++p)
                if ((words[weights_at + offset] >> p) & 1) reached.push_back(p);
            if (room < reached.size()) return;
            for (size_t e = 0; e < reached.size(); ++e) {
                sums[reached[e]] += word_as_double(first + e);
                magnitudes[reached[e]] += std::fabs(word_as_double(first + e));
            }
            return;
        }
        const uint64_t entries = static_cast<uint32_t>(words[weights_at + offset]);
        // A full row lists no problem numbers, since entry p belongs to problem p.
        if (entries == header.problem_count) {
            if (room < entries) return;
            for (uint64_t p = 0; p < entries; ++p) {
                sums[p] += word_as_double(first + p);
                magnitudes[p] += std::fabs(word_as_double(first + p));
            }
        } else if (entries < header.problem_count && room >= (entries + 1) / 2 + entries) {
            // A sparse row packs its problem numbers two to a word before the values: 3 entries
            // take 2 words of numbers and 3 of values.
            for (uint64_t e = 0; e < entries; ++e) {
                uint32_t problem = half(2 * first + e);
                if (problem < header.problem_count) {
                    sums[problem] += word_as_double(first + (entries + 1) / 2 + e);
                    magnitudes[problem] += std::fabs(word_as_double(first + (entries + 1) / 2 + e));
                }
            }
        }
    }
    // The decision values, and beside each the sum of the magnitudes of its
    // terms.
    std::vector<double> decisions(const std::vector<uint32_t>& features, std::vector<double>& magnitudes) const {
        std::vector<uint32_t> ids;
        for (uint32_t f : features) {
            int64_t id = new_id(f);
            if (id >= 0) ids.push_back(static_cast<uint32_t>(id));
        }
        // Keys are looked up with ascending ids, and a feature given twice must count once.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        std::vector<double> sums(header.problem_count, 0.0);
        magnitudes.assign(header.problem_count, 0.0);
        // Every combination of up to degree items, looked up from the root.
        std::vector<uint32_t> key;
        // Goes depth first through ascending combinations: ids 1, 2, 3 at degree 2 give 1, 1 2, 1
        // 3, 2, 2 3, 3. The lambda gets itself as an argument because it cannot name itself.
        auto visit = [&](auto&& self, size_t from) -> void {
            for (size_t i = from; i < ids.size(); ++i) {
                key.push_back(ids[i]);
                int64_t value = lookup(key);
                // The shift drops the flag bit: value 7 is row offset 3, with longer keys. A
                // missing key adds no row but is still extended, as a longer key may be stored
                // without it.
                if (value >= 0) add_row(static_cast<uint64_t>(value) >> 1, sums, magnitudes);
                // A key that says no longer key extends it ends the search.
                if (key.size() < header.degree && (value < 0 || (value & 1) != 0)) self(self, i + 1);
                key.pop_back();
            }
        };
        visit(visit, 0);
        std::vector<double> decisions;
        for (uint32_t p = 0; p < header.problem_count; ++p) {
            decisions.push_back(word_as_double(constants_at + p) + sums[p] - word_as_double(rho_at + p));
            // The constant and rho are terms too, so they widen the rounding allowance.
            magnitudes[p] += std::fabs(word_as_double(constants_at + p)) + std::fabs(word_as_double(rho_at + p));
        }
        return decisions;
    }
};

}  // namespace

std::string check_combclass_classifier(const uint8_t* data, size_t size) {
    if (size < 2) return "";
    // The first two bytes give the model's length, low byte first, cut to what is there. The rest
    // of the input is test lines.
    const size_t model_size = std::min<size_t>(data[0] | size_t{data[1]} << 8, size - 2);
    std::string_view model(reinterpret_cast<const char*>(data) + 2, model_size);
    std::string_view tests(model.data() + model_size, size - 2 - model_size);
    combtrie::Classifier classifier;
    // A model the classifier refuses is no failure here; there is just nothing to compare.
    if (classifier.open_bytes(model.data(), model.size()) != combtrie::kClassifierOk) return "";
    // Split models are read the plain way by the split target's check.
    if (classifier.split()) return "";
    PlainModel plain(model);
    return compare_test_lines(
        classifier, tests,
        [&](const std::vector<uint32_t>& features, std::vector<double>& magnitudes, std::string&) {
            // The reason string stays empty, since a feature outside the map is skipped and does
            // not make an example unreadable.
            return plain.decisions(features, magnitudes);
        },
        "the lookups from the root");
}
