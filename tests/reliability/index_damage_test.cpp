// An index compiled model changed anywhere is refused when it is opened: any
// byte flipped by its checksum, and, with the checksum made good again, every
// cut, every extension and every section holding what its format rules out
// or what the compile would not have derived from the vectors (which
// classifying relies on).

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "classifier.h"
#include "compiled_format.h"
#include "index_format.h"
#include "split_format.h"
#include "tools.h"

namespace {

// A new Classifier serves each call, so nothing left by one damaged model can affect the status of
// the next.
int open_status(const std::string& bytes) {
    combtrie::Classifier classifier;
    return classifier.open_bytes(bytes.data(), bytes.size());
}

// Stores a fresh checksum in the changed bytes, so that a refusal has to come from the checks of
// size and sections and not from the checksum.
std::string with_index_checksum(std::string bytes) {
    // Input shorter than 128 bytes, or not made of whole 8-byte words, comes back as it was with
    // its old checksum: a cut to 129 bytes is untouched, one to 136 is made good.
    if (bytes.size() < 128 || bytes.size() % 8 != 0) return bytes;
    std::vector<uint64_t> words(bytes.size() / 8);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    // The last argument is the checksum's own place, turned from a byte offset into a word index.
    const uint64_t checksum = split_checksum(words.data(), words.size(), kIndexChecksumAt / 8);
    std::memcpy(&bytes[kIndexChecksumAt], &checksum, sizeof checksum);
    return bytes;
}

TEST(DamagedIndexModel, AFlippedByteAnywhereIsRefused) {
    const std::string good = read_file(combclass_index_model());
    // The unchanged model has to open first, or the refusals below would prove nothing about the
    // flips.
    ASSERT_EQ(open_status(good), combtrie::kClassifierOk);
    for (size_t at = 0; at < good.size(); ++at) {
        std::string changed = good;
        // The bit moves with the offset, so neighbouring bytes test different bits: byte 13 has
        // bit 13 % 8 = 5 flipped. An XOR with one set bit changes any byte.
        changed[at] = static_cast<char>(changed[at] ^ (1 << (at % 8)));
        const int status = open_status(changed);
        // The magic, version and byte order, and the kind, are read before
        // the checksum.
        const bool before_checksum = at < 16 || (at >= 36 && at < 40);
        // This is the condition for a failure. Bytes 0 to 15 and 36 to 39 may give any status but
        // Ok; the others must give exactly Damaged, so even a Corrupt at byte 16 fails the test.
        if (before_checksum ? status == combtrie::kClassifierOk : status != combtrie::kClassifierDamaged)
            ADD_FAILURE() << "byte " << at << " of " << good.size() << " flipped: status " << status;
    }
}

TEST(DamagedIndexModel, CutsAndExtensionsAreRefused) {
    const std::string good = read_file(combclass_index_model());
    for (size_t size = 0; size < good.size(); ++size) {
        const int status = open_status(with_index_checksum(good.substr(0, size)));
        // From 128 bytes on the status must be Corrupt. That holds for cuts to a part of a word
        // too, whose checksum was not renewed, so the size has to be judged before the checksum.
        // Shorter cuts need only be refused.
        if (size >= 128) {
            EXPECT_EQ(status, combtrie::kClassifierCorrupt) << "cut to " << size;
        } else {
            EXPECT_NE(status, combtrie::kClassifierOk) << "cut to " << size;
        }
    }
    // On a file of whole words, 8 and 64 more bytes get a good checksum and only the length gives
    // them away; 1 and 7 leave a part of a word and the old checksum.
    for (size_t extra : {1, 7, 8, 64})
        EXPECT_EQ(open_status(with_index_checksum(good + std::string(extra, '\0'))), combtrie::kClassifierCorrupt)
            << extra;
}

// The sections of the file, by the layout's places.
class Sections {
public:
    // The string must hold both headers, the second at byte 64. They are copied here, once, so a
    // later change through header_half moves no section and header() and index() keep the original
    // counts.
    explicit Sections(std::string bytes) : bytes_(std::move(bytes)) {
        std::memcpy(&header_, bytes_.data(), sizeof header_);
        std::memcpy(&index_, bytes_.data() + 64, sizeof index_);
        at_ = index_layout(header_.class_count, header_.problem_count, index_.prob_a_count, index_.prob_b_count,
                           index_.sv_count, index_.columns, header_.feature_count, index_.posting_count,
                           (index_.flags & kIndexBinary) != 0, index_.annotation_bytes);
    }
    std::string& bytes() { return bytes_; }
    const CompiledHeader& header() const { return header_; }
    const IndexHeader& index() const { return index_; }
    uint32_t& feature(uint32_t i) { return half(2 * at_.features + i); }
    // Feature i owns the postings from begin(i) up to, but not including, begin(i + 1), so there
    // is one more begin than there are features.
    uint64_t& begin(uint32_t i) { return word(at_.begin + i); }
    uint32_t& vector(uint64_t e) { return half(2 * at_.vectors + e); }
    uint32_t& vector_class(uint64_t s) { return half(2 * at_.classes + s); }
    double& norm(uint64_t s) { return number(at_.norms + s); }
    double& base(uint64_t s) { return number(at_.bases + s); }
    double& constant(uint64_t p) { return number(at_.constants + p); }
    // Takes a byte offset from the start of the file, unlike the accessors above; offsets from 64
    // on fall in the index header.
    uint32_t& header_half(size_t byte) { return *reinterpret_cast<uint32_t*>(&bytes_[byte]); }

private:
    // Section places count 8-byte words, so callers double them for 32-bit values: place 20 with i
    // = 3 is half 43, at byte 172. The reference points into bytes_, so writing to it changes the
    // file.
    uint32_t& half(uint64_t at) { return *reinterpret_cast<uint32_t*>(&bytes_[4 * at]); }
    uint64_t& word(uint64_t at) { return *reinterpret_cast<uint64_t*>(&bytes_[8 * at]); }
    double& number(uint64_t at) { return *reinterpret_cast<double*>(&bytes_[8 * at]); }

    std::string bytes_;
    CompiledHeader header_{};
    IndexHeader index_{};
    IndexLayout at_{};
};

TEST(DamagedIndexModel, SectionsOutOfTheirRangeAreRefused) {
    const std::string good = read_file(combclass_index_model());
    Sections probe(good);
    const uint32_t features = probe.header().feature_count;
    const uint64_t svs = probe.index().sv_count;
    ASSERT_GE(features, 2u);
    // The value features stands for none found. With begins 0, 1, 3, 4 the loop picks feature 1,
    // since 3 - 1 = 2.
    uint32_t shared = features;  // a feature held by two vectors or more
    for (uint32_t i = 0; i < features; ++i) {
        if (probe.begin(i + 1) - probe.begin(i) >= 2) shared = i;
    }
    ASSERT_LT(shared, features);
    // Postings first and first + 1 belong to the same feature, so swapping or repeating them
    // breaks the order within one list and nothing else.
    const uint64_t first = probe.begin(shared);
    const std::vector<std::pair<const char*, std::function<void(Sections&)>>> cases = {
        {"features out of order", [](Sections& s) { std::swap(s.feature(0), s.feature(1)); }},
        {"a feature repeated", [](Sections& s) { s.feature(1) = s.feature(0); }},
        {"the first postings not at the start", [](Sections& s) { s.begin(0) = 1; }},
        {"the postings ending early", [&](Sections& s) { s.begin(features) -= 1; }},
        {"postings ending before they begin", [&](Sections& s) { s.begin(shared + 1) = s.begin(shared) - 1; }},
        {"a posting beyond the vectors", [&](Sections& s) { s.vector(first) = static_cast<uint32_t>(svs); }},
        {"postings out of order", [&](Sections& s) { std::swap(s.vector(first), s.vector(first + 1)); }},
        {"a posting repeated", [&](Sections& s) { s.vector(first + 1) = s.vector(first); }},
        {"a vector of no class", [&](Sections& s) { s.vector_class(0) = s.header().class_count; }},
        {"a norm not the vector's", [](Sections& s) { s.norm(0) += 1; }},
        {"a base not the kernel's", [](Sections& s) { s.base(0) *= 2; }},
        {"a constant not the sum", [](Sections& s) { s.constant(0) += 1e-9; }},
        {"a kernel beyond sigmoid", [](Sections& s) { s.header_half(28) = 4; }},
        {"an svm type beyond nu_svr", [](Sections& s) { s.header_half(64) = 5; }},
        {"more vectors than the file holds", [](Sections& s) { s.header_half(96) += 1; }},
        {"more postings than the file holds", [](Sections& s) { s.header_half(104) += 1; }},
    };
    for (const auto& [name, change] : cases) {
        // Every case starts from the good model, so the damages do not add up.
        Sections changed(good);
        change(changed);
        // Catches a change that had no effect, such as doubling a base of 0, which would otherwise
        // look like a damaged model wrongly accepted.
        ASSERT_NE(changed.bytes(), good) << name;
        EXPECT_EQ(open_status(with_index_checksum(changed.bytes())), combtrie::kClassifierCorrupt) << name;
    }
}

}  // namespace
