// A split compiled model changed anywhere is refused when it is opened: any
// byte flipped by its checksum, and, with the checksum made good again, every
// cut, every extension and every section holding what its format rules out
// by the checks of its structure (which the walk relies on).

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "classifier.h"
#include "plain_split_model.h"
#include "tools.h"

namespace {

// Opens the bytes in a Classifier of its own, so the statuses of successive calls are independent.
int open_status(const std::string& bytes) {
    combtrie::Classifier classifier;
    return classifier.open_bytes(bytes.data(), bytes.size());
}

TEST(DamagedSplitModel, AFlippedByteAnywhereIsRefused) {
    const std::string good = read_file(combclass_split_model());
    ASSERT_EQ(open_status(good), combtrie::kClassifierOk);
    // Counts the flips refused in the expected way; the total is compared with the file's size at
    // the end.
    size_t refused = 0;
    for (size_t at = 0; at < good.size(); ++at) {
        std::string changed = good;
        // Bit at % 8 is flipped, so byte 10 changes by 1 << 2 = 4 and each run of eight bytes
        // covers all eight bit positions.
        changed[at] = static_cast<char>(changed[at] ^ (1 << (at % 8)));
        const int status = open_status(changed);
        // The magic, version and byte order, and the kind, are read before
        // the checksum.
        const bool before_checksum = at < 16 || (at >= 36 && at < 40);
        // True when the flip was refused properly: with any error for the bytes read before the
        // checksum, and with exactly Damaged for the rest.
        if (before_checksum ? status != combtrie::kClassifierOk : status == combtrie::kClassifierDamaged) {
            ++refused;
        } else {
            ADD_FAILURE() << "byte " << at << " of " << good.size() << " flipped: status " << status;
        }
    }
    EXPECT_EQ(refused, good.size());
}

TEST(DamagedSplitModel, CutsAndExtensionsAreRefused) {
    const std::string good = read_file(combclass_split_model());
    for (size_t size = 0; size < good.size(); ++size) {
        const std::string cut = with_split_checksum(good.substr(0, size));
        const int status = open_status(cut);
        // From 128 bytes on, the cut must be found by its size and reported as Corrupt; below
        // that, any status but Ok will do.
        if (size >= 128) {
            EXPECT_EQ(status, combtrie::kClassifierCorrupt) << "cut to " << size;
        } else {
            EXPECT_NE(status, combtrie::kClassifierOk) << "cut to " << size;
        }
    }
    for (size_t extra : {1, 7, 8, 64}) {
        EXPECT_EQ(open_status(with_split_checksum(good + std::string(extra, '\0'))), combtrie::kClassifierCorrupt) << extra;
    }
}

// The parts of the file a case changes, by the sections' places.
class Sections {
public:
    // plain_ is built from bytes_, not from the parameter, which has been moved from by then. This
    // relies on bytes_ being declared before plain_, as members are initialised in that order.
    explicit Sections(std::string bytes) : bytes_(std::move(bytes)), plain_(bytes_) {}
    const PlainSplitModel& plain() const { return plain_; }
    std::string& bytes() { return bytes_; }

    uint32_t& map_id(uint32_t i) { return half(2 * plain_.sections().map + i); }
    // The codes follow the ids directly, both 32 bits wide: with 5 features, code 2 is the value
    // at index 7 of the map.
    uint32_t& map_code(uint32_t i) { return half(2 * plain_.sections().map + plain_.header().feature_count + i); }
    uint32_t& list_begin(uint32_t r) { return half(2 * plain_.sections().lists + r); }
    // The entries start after the rare_count + 1 list begins, so with 3 rare features entry 0 is
    // the value at index 4 of the section.
    uint32_t& entry(uint64_t e) { return half(2 * plain_.sections().lists + plain_.split().rare_count + 1 + e); }
    uint64_t& record_word(uint64_t s, uint64_t w) {
        // A record is the bitset of frequent features, one word for the class and class_count
        // further words. With 1 bitset word and 4 classes it takes 6 words, so record 2 starts at
        // word 12.
        const uint64_t record_words = plain_.split().frequent_words + 1 + plain_.header().class_count;
        return word(plain_.sections().records + s * record_words + w);
    }

private:
    // Sections are placed in 8-byte words and this index counts 4-byte values, which is why the
    // callers double the place. The returned reference writes straight into the file's bytes.
    uint32_t& half(uint64_t at) { return *reinterpret_cast<uint32_t*>(&bytes_[4 * at]); }
    uint64_t& word(uint64_t at) { return *reinterpret_cast<uint64_t*>(&bytes_[8 * at]); }

    std::string bytes_;
    PlainSplitModel plain_;
};

struct SectionCase {
    const char* name;
    std::function<void(Sections&)> change;
};

TEST(DamagedSplitModel, SectionsOutOfTheirRangeAreRefused) {
    const std::string good = read_file(combclass_split_model());
    // Kept unchanged to the end of the test, because plain refers into it and the cases go on
    // reading counts through split.
    const Sections fixture(good);
    const PlainSplitModel& plain = fixture.plain();
    ASSERT_TRUE(plain.laid_out());
    const SplitHeader& split = plain.split();
    // The cases below need rare features, one of them with two entries or
    // more after the first list, and a support vector record.
    ASSERT_GE(split.rare_count, 2u);
    ASSERT_GT(split.sv_count, 0u);
    // A second copy is needed because the section accessors are not const and so cannot be called
    // on fixture.
    Sections probe(good);
    // rare_count stands for none found; the loop keeps the last list with two entries or more.
    uint32_t long_list = split.rare_count;
    for (uint32_t r = 0; r < split.rare_count; ++r) {
        if (probe.list_begin(r + 1) - probe.list_begin(r) >= 2) long_list = r;
    }
    ASSERT_LT(long_list, split.rare_count);
    // One case sets the end of this list to its begin less 1. From a begin of 0 that would wrap to
    // 4294967295 and test a list reaching too far instead of one ending too early.
    ASSERT_GT(probe.list_begin(long_list), 0u);
    const uint32_t features = plain.header().feature_count, classes = plain.header().class_count;
    // Within a record this is also the index of the class word, which comes right after the bitset
    // words.
    const uint32_t bitset = split.frequent_words;
    const std::vector<SectionCase> cases = {
        {"map ids out of order", [](Sections& s) { std::swap(s.map_id(0), s.map_id(1)); }},
        {"a map id repeated", [](Sections& s) { s.map_id(1) = s.map_id(0); }},
        {"a code beyond the features", [&](Sections& s) { s.map_code(0) = features; }},
        {"a support vector of no class", [&](Sections& s) { s.record_word(0, bitset) = classes; }},
        {"a support vector sharing more than the powers reach",
         [&](Sections& s) {
             // Sets all 64 bits of each bitset word, so with 2 words the vector claims 128
             // frequent features. The class word after them stays valid.
             for (uint32_t w = 0; w < bitset; ++w) s.record_word(0, w) = ~uint64_t{0};
         }},
        {"the first list not at the first entry", [](Sections& s) { s.list_begin(0) = 1; }},
        {"the lists ending before the entries", [&](Sections& s) { s.list_begin(split.rare_count) -= 1; }},
        {"a list reaching past the entries",
         [&](Sections& s) { s.list_begin(1) = static_cast<uint32_t>(split.entry_count) + 1; }},
        {"a list ending before it begins",
         [&](Sections& s) { s.list_begin(long_list + 1) = s.list_begin(long_list) - 1; }},
        {"an entry beyond the support vectors",
         [&](Sections& s) { s.entry(s.list_begin(long_list)) = static_cast<uint32_t>(split.sv_count); }},
        {"a list's entries out of order",
         [&](Sections& s) { std::swap(s.entry(s.list_begin(long_list)), s.entry(s.list_begin(long_list) + 1)); }},
        {"an entry repeated in a list",
         [&](Sections& s) { s.entry(s.list_begin(long_list) + 1) = s.entry(s.list_begin(long_list)); }},
    };
    for (const SectionCase& c : cases) {
        Sections changed(good);
        c.change(changed);
        // A change that left the bytes as they were would test nothing, so it stops the test under
        // the case's name.
        ASSERT_NE(changed.bytes(), good) << c.name;
        // Corrupt rather than Damaged shows that the renewed checksum was accepted and a check of
        // the structure refused the model.
        EXPECT_EQ(open_status(with_split_checksum(changed.bytes())), combtrie::kClassifierCorrupt) << c.name;
    }
}

}  // namespace
