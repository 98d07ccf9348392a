/*
 * Reads a split model from its bytes and sums its decision values term by term. The constructor
 * copies the bytes into words, reads the two headers and places the sections one after another;
 * laid_out_ becomes true only when they fill the file exactly, and without it annotation and
 * decisions return nothing. Single values are read through word, half and number, which give zero
 * past the end. The decision values start from each problem's constants, gain the table rows of
 * the frequent features, and are then corrected for the rare ones.
 */
#include "plain_split_model.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <set>

namespace {

using Wide = unsigned __int128;

Wide words_of_bytes(Wide bytes) { return (bytes + 7) / 8; }

// The index of the problem of classes i < j among k.
uint64_t problem_of_pair(uint64_t i, uint64_t j, uint64_t k) { return i * k - i * (i + 1) / 2 + (j - i - 1); }

}  // namespace

PlainSplitModel::PlainSplitModel(std::string_view bytes) : words_((bytes.size() + 7) / 8), size_(bytes.size()) {
    if (!bytes.empty()) std::memcpy(words_.data(), bytes.data(), bytes.size());
    if (bytes.size() < sizeof header_ + sizeof split_) return;
    std::memcpy(&header_, bytes.data(), sizeof header_);
    std::memcpy(&split_, bytes.data() + sizeof header_, sizeof split_);
    // Each section's size as the format comment gives it, added up without
    // overflow.
    const Wide k = header_.class_count, problems = header_.problem_count;
    // Sizes in words, in the same order as the starts below, since one loop walks both. A support
    // vector's record is its bits over the frequent features, one word for its class and k
    // coefficients.
    const Wide sizes[] = {
        words_of_bytes(4 * k),
        problems,
        problems,
        split_.power_count,
        words_of_bytes(8 * Wide{header_.feature_count}),
        Wide{split_.table_rows} * problems,
        Wide{split_.sv_count} * (Wide{split_.frequent_words} + 1 + k),
        words_of_bytes(4 * (Wide{split_.rare_count} + 1 + split_.entry_count)),
        words_of_bytes(split_.annotation_bytes),
    };
    uint64_t* starts[] = {&at_.labels, &at_.constants, &at_.rho,     &at_.powers,    &at_.map,
                          &at_.table,  &at_.records,   &at_.lists,   &at_.annotation};
    Wide at = (sizeof header_ + sizeof split_) / 8;
    for (size_t s = 0; s < sizeof sizes / sizeof sizes[0]; ++s) {
        // Tested before each section is placed, so a start that is stored lies within the file and
        // fits the 64-bit cast.
        if (at > words_.size()) return;
        *starts[s] = static_cast<uint64_t>(at);
        at += sizes[s];
    }
    // The sections must end exactly where the file does. A file of 1001 bytes takes 126 words
    // here, so the byte remainder is tested too.
    if (at != words_.size() || bytes.size() % 8 != 0) return;
    at_.end = static_cast<uint64_t>(at);
    laid_out_ = true;
}

double PlainSplitModel::number(uint64_t at) const { return std::bit_cast<double>(word(at)); }

std::string_view PlainSplitModel::annotation() const {
    // The view below is made from a raw pointer, without word's bounds check, so it needs a
    // complete layout. It points into words_ and is valid only while they are.
    if (!laid_out_) return {};
    return std::string_view(reinterpret_cast<const char*>(words_.data() + at_.annotation), split_.annotation_bytes);
}

std::vector<double> PlainSplitModel::decisions(const std::vector<uint32_t>& features, std::vector<double>& magnitudes,
                                               std::string& why) const {
    const uint64_t k = header_.class_count, problems = header_.problem_count, f = split_.frequent_count;
    const uint64_t degree = header_.degree, fw = split_.frequent_words, record_words = fw + 1 + k;
    // Later steps rest on these counts: one problem for each pair of classes, 6 for k = 4, and one
    // bit for each frequent feature, 2 words for f = 65.
    if (!laid_out_ || k == 0 || problems != k * (k - 1) / 2 || fw != (f + 63) / 64) {
        why = "the header does not describe a file of the format";
        return {};
    }
    // Each feature looked up in the map by a scan; the first entry of its id counts.
    std::set<uint64_t> frequent, rare;
    for (uint32_t feature : features) {
        for (uint64_t i = 0; i < header_.feature_count; ++i) {
            // half counts 32-bit units, hence the factor 2. All ids come first, then all codes:
            // with 3 features, entry 1 has its id at offset 1 and its code at 4.
            if (half(2 * at_.map + i) != feature) continue;
            const uint64_t code = half(2 * at_.map + header_.feature_count + i);
            if (code < f) {
                frequent.insert(code);
            } else {
                rare.insert(code - f);
            }
            break;
        }
    }
    std::vector<double> sums(problems, 0.0);
    magnitudes.assign(problems, 0.0);
    for (uint64_t p = 0; p < problems; ++p) {
        sums[p] = number(at_.constants + p) - number(at_.rho + p);
        // Absolute values, so terms that cancel still show: 5 - 5 gives the sum 0 and the
        // magnitude 10.
        magnitudes[p] = std::fabs(number(at_.constants + p)) + std::fabs(number(at_.rho + p));
    }

    // The first part: the row of every combination of up to `degree`
    // frequent features i < j < l, by the index formula of the format.
    const std::vector<uint64_t> r(frequent.begin(), frequent.end());
    bool outside = false;
    auto add_row = [&](uint64_t row) {
        if (row >= split_.table_rows) {
            outside = true;
            return;
        }
        for (uint64_t p = 0; p < problems; ++p) {
            const double weight = number(at_.table + row * problems + p);
            sums[p] += weight;
            magnitudes[p] += std::fabs(weight);
        }
    };
    for (size_t a = 0; a < r.size(); ++a) {
        add_row(r[a]);
        for (size_t b = a + 1; degree >= 2 && b < r.size(); ++b) {
            // Rows hold single features, then pairs, then triples. With f = 5, ranks 1 and 3 give
            // 5 + 3 + 1 = 9, and ranks 1, 3 and 4 give 5 + 10 + 4 + 3 + 1 = 23.
            add_row(f + r[b] * (r[b] - 1) / 2 + r[a]);
            for (size_t c = b + 1; degree >= 3 && c < r.size(); ++c)
                add_row(f + f * (f - 1) / 2 + r[c] * (r[c] - 1) * (r[c] - 2) / 6 + r[b] * (r[b] - 1) / 2 + r[a]);
        }
    }
    if (outside) {
        why = "a combination's row lies outside the table";
        return {};
    }

    // The correction: every support vector, its shared rare features counted
    // by scanning the lists of the example's rare features for it.
    const uint64_t entries_at = 2 * at_.lists + split_.rare_count + 1;
    for (uint64_t s = 0; !rare.empty() && s < split_.sv_count; ++s) {
        const uint64_t record = at_.records + s * record_words;
        uint64_t shared_frequent = 0, shared_rare = 0;
        for (uint64_t rank : frequent) shared_frequent += (word(record + rank / 64) >> (rank % 64)) & 1;
        for (uint64_t list : rare) {
            if (list >= split_.rare_count) {
                why = "a rare feature without a list";
                return {};
            }
            const uint64_t begin = half(2 * at_.lists + list), end = half(2 * at_.lists + list + 1);
            if (begin > end || end > split_.entry_count) {
                why = "a list outside the entries";
                return {};
            }
            for (uint64_t e = begin; e < end; ++e) shared_rare += half(entries_at + e) == s;
        }
        if (shared_rare == 0) continue;
        const uint64_t own = word(record + fw);
        if (shared_frequent + shared_rare >= split_.power_count || own >= k) {
            why = "a support vector beyond the powers or of no class";
            return {};
        }
        // The table part already covers the shared frequent features, so only the excess is added:
        // with 2 shared frequent and 1 shared rare, power 3 minus power 2.
        const double whole = number(at_.powers + shared_frequent + shared_rare);
        const double part = number(at_.powers + shared_frequent);
        for (uint64_t other = 0; other < k; ++other) {
            if (other == own) continue;
            const double coefficient = number(record + fw + 1 + other);
            // The lower class goes first: for k = 4, classes 1 and 2 give 4 - 1 + 0 = 3, whichever
            // of them is own.
            const uint64_t p = own < other ? problem_of_pair(own, other, k) : problem_of_pair(other, own, k);
            sums[p] += (whole - part) * coefficient;
            magnitudes[p] += (std::fabs(whole) + std::fabs(part)) * std::fabs(coefficient);
        }
    }
    return sums;
}

std::string with_split_checksum(std::string bytes) {
    if (bytes.size() < sizeof(CompiledHeader) + sizeof(SplitHeader) || bytes.size() % 8 != 0) return bytes;
    std::vector<uint64_t> words(bytes.size() / 8);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    // Computed from a copy taken before the new value is stored, with the index of the checksum's
    // own word passed along.
    const uint64_t checksum = split_checksum(words.data(), words.size(), kSplitChecksumAt / 8);
    std::memcpy(&bytes[kSplitChecksumAt], &checksum, sizeof checksum);
    return bytes;
}
