#include "tail_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using combtrie::packed::kLongestCode;
using combtrie::packed::TailCode;
using combtrie::packed::TailCodeError;

// A code made for these tails, and the tails coded one after another into
// one stream (with its padding): where each starts and how many bits.
struct Coded {
    TailCode code;
    std::vector<uint64_t> words;
    std::vector<uint64_t> starts;
    std::vector<uint64_t> bits;
    std::vector<unsigned char> stream;
};

void code_tails(const std::vector<std::string>& tails, Coded& coded) {
    uint64_t counts[256] = {};
    for (const std::string& tail : tails) {
        for (char c : tail) ++counts[static_cast<unsigned char>(c)];
    }
    unsigned char lengths[256];
    TailCode::lengths_for(counts, lengths);
    ASSERT_EQ(coded.code.assign(lengths), TailCodeError::kNone);
    uint64_t at = 0;
    for (const std::string& tail : tails) {
        coded.starts.push_back(at);
        at = coded.code.encode(tail, coded.words, at);
        coded.bits.push_back(at - coded.starts.back());
        EXPECT_EQ(coded.bits.back(), coded.code.bits_of(tail));
    }
    for (size_t i = 0; i < (at + 7) / 8 + 8; ++i) {
        coded.stream.push_back(i / 8 < coded.words.size() ? static_cast<unsigned char>(coded.words[i / 8] >> (8 * (i % 8))) : 0);
    }
}

int64_t plain_prefix_length(const std::string& tail, const std::string& text) {
    return text.compare(0, tail.size(), tail) == 0 ? static_cast<int64_t>(tail.size()) : -1;
}

int64_t prefix_length(const Coded& coded, size_t i, const std::string& text) {
    return coded.code.prefix_length(coded.stream.data(), coded.starts[i], coded.bits[i],
                                    reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The same with the tail told by its count of bytes.
int64_t counted_prefix_length(const Coded& coded, size_t i, size_t count, const std::string& text) {
    const uint64_t stream_bits = 8 * (coded.stream.size() - 8);
    return coded.code.counted_prefix_length(coded.stream.data(), coded.starts[i], count, stream_bits,
                                            reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string random_tail(std::mt19937& random, size_t longest, std::string_view alphabet) {
    std::string tail(random() % (longest + 1), '\0');
    for (char& c : tail) c = alphabet[random() % alphabet.size()];
    return tail;
}

std::string every_byte() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    return bytes;
}

// Counts that grow as Fibonacci's numbers give Huffman codes as long as
// the values are many; the cap must hold them to 12 bits.
std::vector<std::string> fibonacci_tails() {
    std::vector<std::string> tails;
    uint64_t a = 1, b = 1;
    for (int symbol = 0; symbol < 24; ++symbol) {
        tails.push_back(std::string(a, static_cast<char>('A' + symbol)));
        uint64_t next = a + b;
        a = b;
        b = next;
    }
    return tails;
}

// Every tail decodes back from where it starts in the stream, at any bit;
// texts that start with it, extend it, stop short of it or differ from it
// anywhere match exactly as the plain bytes do.
TEST(TailCode, TailsComeBackAndMatchAsTheirBytesDo) {
    std::mt19937 random(5);
    std::vector<std::string> text;
    for (int i = 0; i < 400; ++i) text.push_back(random_tail(random, 30, "eeeeeeetaoinshrdlu/._-0123456789"));
    std::vector<std::string> bytes;
    for (int i = 0; i < 200; ++i) bytes.push_back(random_tail(random, 20, every_byte()));
    const struct {
        const char* name;
        std::vector<std::string> tails;
    } sets[] = {
        {"one byte value", {"aaaa", "a", "", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}},
        {"two byte values", {"ab", "ba", "bbbbbbbbbbb", "a"}},
        {"every byte value once", {every_byte()}},
        {"text", text},
        {"random bytes", bytes},
        {"counts as Fibonacci's numbers", fibonacci_tails()},
        {"empty tails among others", {"", "x", "", "", "xyz", ""}},
    };
    for (const auto& set : sets) {
        SCOPED_TRACE(set.name);
        Coded coded;
        code_tails(set.tails, coded);
        for (size_t i = 0; i < set.tails.size(); ++i) {
            const std::string& tail = set.tails[i];
            std::string back = "kept";
            EXPECT_TRUE(coded.code.append(coded.stream.data(), coded.starts[i], coded.bits[i], back));
            ASSERT_EQ(back, "kept" + tail) << i;
            back = "kept";
            EXPECT_TRUE(coded.code.append_counted(coded.stream.data(), coded.starts[i], tail.size(),
                                                  8 * (coded.stream.size() - 8), back));
            ASSERT_EQ(back, "kept" + tail) << i;
            std::vector<std::string> texts = {tail, tail + "a", tail + tail, tail + '\0', "", "a" + tail};
            if (!tail.empty()) {
                texts.push_back(tail.substr(0, tail.size() - 1));
                std::string changed = tail;
                changed[random() % tail.size()] ^= 1;
                texts.push_back(changed + "tail");
                texts.push_back(changed);
            }
            for (const std::string& other : set.tails) texts.push_back(other);
            for (const std::string& probe : texts) {
                ASSERT_EQ(prefix_length(coded, i, probe), plain_prefix_length(tail, probe)) << i << " " << probe;
                ASSERT_EQ(counted_prefix_length(coded, i, tail.size(), probe), plain_prefix_length(tail, probe))
                    << i << " " << probe;
            }
        }
    }
}

uint64_t counts_of(const std::vector<std::string>& tails, uint64_t counts[256]) {
    std::fill(counts, counts + 256, 0);
    uint64_t bytes = 0;
    for (const std::string& tail : tails) {
        for (char c : tail) ++counts[static_cast<unsigned char>(c)];
        bytes += tail.size();
    }
    return bytes;
}

// The fewest bits any prefix code of lengths 1 to 12 takes for these counts,
// by trying every way to fill the lengths: the heaviest values take the
// shortest codes, so from the heaviest on, each length takes some of them
// and leaves twice its free codes to the next.
uint64_t fewest_bits(const uint64_t counts[256]) {
    std::vector<uint64_t> weights;
    for (int b = 0; b < 256; ++b) {
        if (counts[b] != 0) weights.push_back(counts[b]);
    }
    std::sort(weights.rbegin(), weights.rend());
    const size_t n = weights.size();
    if (n == 1) return weights[0];
    std::vector<uint64_t> sum(n + 1, 0);
    for (size_t i = 0; i < n; ++i) sum[i + 1] = sum[i] + weights[i];
    constexpr uint64_t kNone = ~uint64_t{0} / 2;
    std::vector<std::vector<std::vector<uint64_t>>> memo(
        n + 1, std::vector<std::vector<uint64_t>>(kLongestCode + 2, std::vector<uint64_t>(n + 1, ~uint64_t{0})));
    std::function<uint64_t(size_t, uint32_t, size_t)> best = [&](size_t i, uint32_t length, size_t free) -> uint64_t {
        if (i == n) return 0;
        if (length > kLongestCode || free == 0) return kNone;
        uint64_t& known = memo[i][length][free];
        if (known != ~uint64_t{0}) return known;
        known = kNone;
        for (size_t k = 0; k <= std::min(free, n - i); ++k) {
            const uint64_t here = (sum[i + k] - sum[i]) * length;
            const uint64_t rest = i + k == n ? 0 : best(i + k, length + 1, std::min(2 * (free - k), n));
            known = std::min(known, here + rest);
        }
        return known;
    };
    return best(0, 1, 2);
}

// The lengths are a valid code of the fewest bits with none above 12: one
// value takes a bit, equal counts of 2^k values k bits, and counts whose
// Huffman code would run past 12 bits are held to 12.
TEST(TailCode, LengthsAreTheShortestWithinTwelveBits) {
    std::mt19937 random(3);
    std::vector<std::string> text;
    for (int i = 0; i < 300; ++i) text.push_back(random_tail(random, 40, "eeeeeeeeeeeettttttaaaooinshrdlu/.-xq0123456789"));
    std::vector<std::string> skewed;
    for (int b = 0; b < 200; ++b) skewed.push_back(std::string(1 + (b * b * b) % 997 + (b < 8 ? 5000 : 0), static_cast<char>(b)));
    const struct {
        const char* name;
        std::vector<std::string> tails;
    } sets[] = {
        {"one value", {"zzz"}},
        {"four values alike", {"abcdabcd"}},
        {"every value once", {every_byte()}},
        {"text", text},
        {"200 values, a few frequent", skewed},
        {"counts as Fibonacci's numbers", fibonacci_tails()},
    };
    for (const auto& set : sets) {
        SCOPED_TRACE(set.name);
        uint64_t counts[256];
        counts_of(set.tails, counts);
        unsigned char lengths[256];
        TailCode::lengths_for(counts, lengths);
        TailCode code;
        ASSERT_EQ(code.assign(lengths), TailCodeError::kNone);
        uint64_t bits = 0;
        for (int b = 0; b < 256; ++b) {
            EXPECT_EQ(lengths[b] != 0, counts[b] != 0) << b;
            bits += counts[b] * lengths[b];
        }
        EXPECT_LE(*std::max_element(lengths, lengths + 256), kLongestCode);
        EXPECT_EQ(bits, fewest_bits(counts));
    }
    unsigned char lengths[256];
    uint64_t counts[256];
    counts_of(fibonacci_tails(), counts);
    TailCode::lengths_for(counts, lengths);
    EXPECT_EQ(*std::max_element(lengths, lengths + 256), kLongestCode);  // Huffman's would be 23
    counts_of({every_byte()}, counts);
    TailCode::lengths_for(counts, lengths);
    EXPECT_TRUE(std::all_of(lengths, lengths + 256, [](unsigned char length) { return length == 8; }));
}

// Lengths a file may hold: too long, more codes than bits allow, or none
// at all are refused, and the code is left as it was.
TEST(TailCode, InvalidLengthsAreRefused) {
    unsigned char valid[256] = {};
    valid[size_t{'a'}] = 1;
    valid[size_t{'b'}] = 1;
    TailCode code;
    ASSERT_EQ(code.assign(valid), TailCodeError::kNone);
    unsigned char too_long[256] = {};
    too_long[size_t{'a'}] = 1;
    too_long[size_t{'b'}] = 13;
    unsigned char oversubscribed[256] = {};
    oversubscribed[size_t{'a'}] = oversubscribed[size_t{'b'}] = oversubscribed[size_t{'c'}] = 1;
    unsigned char none[256] = {};
    const struct {
        const unsigned char* lengths;
        TailCodeError error;
    } cases[] = {
        {too_long, TailCodeError::kTooLong},
        {oversubscribed, TailCodeError::kOversubscribed},
        {none, TailCodeError::kNoSymbol},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code.assign(c.lengths), c.error);
        EXPECT_NE(std::string(message(c.error)), message(TailCodeError::kNone));
        EXPECT_EQ(code.length('a'), 1u);
        EXPECT_EQ(code.length('c'), 0u);
    }
}

// Bits that end inside a code, or that begin no code, or a count of bytes
// past the stream's end are told, and stop the decoding (a damaged file
// reads safely).
TEST(TailCode, DamagedBitsDecodeSafely) {
    Coded coded;
    code_tails({"aaaaaaaab", "c", "ddddd"}, coded);
    ASSERT_GT(coded.bits[0], 1u);
    std::string out;
    EXPECT_FALSE(coded.code.append(coded.stream.data(), coded.starts[0], coded.bits[0] - 1, out));
    // Counted past the stream's end: refused before reading past it.
    const uint64_t stream_bits = coded.starts[2] + coded.bits[2];
    const std::string long_text(400, 'd');
    out.clear();
    EXPECT_FALSE(coded.code.append_counted(coded.stream.data(), coded.starts[2], 300, stream_bits, out));
    EXPECT_EQ(coded.code.counted_prefix_length(coded.stream.data(), coded.starts[2], 300, stream_bits,
                                               reinterpret_cast<const unsigned char*>(long_text.data()), 300),
              -1);
    EXPECT_EQ(coded.code.counted_prefix_length(coded.stream.data(), coded.starts[2], 5, stream_bits,
                                               reinterpret_cast<const unsigned char*>(long_text.data()), 300),
              5);
    EXPECT_EQ(coded.code.counted_prefix_length(coded.stream.data(), stream_bits + 1, 0, stream_bits,
                                               reinterpret_cast<const unsigned char*>(long_text.data()), 300),
              -1);
    // One value only: its code is a single 0, and a 1 begins no code.
    TailCode one;
    unsigned char lengths[256] = {};
    lengths[size_t{'q'}] = 1;
    ASSERT_EQ(one.assign(lengths), TailCodeError::kNone);
    const unsigned char ones[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    out.clear();
    EXPECT_FALSE(one.append(ones, 0, 48, out));
    EXPECT_FALSE(one.append_counted(ones, 0, 3, 64, out));
    EXPECT_EQ(one.prefix_length(ones, 0, 1, reinterpret_cast<const unsigned char*>("q"), 1), -1);
    const unsigned char zeros[16] = {};
    out.clear();
    EXPECT_TRUE(one.append(zeros, 0, 5, out));
    EXPECT_EQ(out, "qqqqq");
}

}  // namespace
