#include "tail_code.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "packed_format.h"

namespace combtrie {

namespace packed {

const char* message(TailCodeError error) {
    switch (error) {
    case TailCodeError::kNone:
        return "a valid code";
    case TailCodeError::kTooLong:
        return "a code longer than 12 bits";
    case TailCodeError::kOversubscribed:
        return "code lengths that leave a string of bits two ways to begin";
    case TailCodeError::kNoSymbol:
        return "a code for no byte";
    }
    return "an unknown error";
}

namespace {

// The lengths of least total bits with none above kLongestCode (package
// and merge): each value is a coin of its count at every length from 1 to
// 12; from the longest up, the coins of a length are paired into packages
// that join the coins of the length above, and the cheapest 2n - 2 items of
// the top list hold each value as many times as its code has bits.
void limited_lengths(const uint64_t counts[256], unsigned char lengths[256]) {
    std::vector<unsigned char> symbols;
    for (uint32_t b = 0; b < 256; ++b) {
        lengths[b] = 0;
        if (counts[b] != 0) symbols.push_back(static_cast<unsigned char>(b));
    }
    if (symbols.empty()) return;
    if (symbols.size() == 1) {
        lengths[symbols[0]] = 1;
        return;
    }
    std::stable_sort(symbols.begin(), symbols.end(), [&](unsigned char a, unsigned char b) { return counts[a] < counts[b]; });
    struct Item {
        uint64_t weight;
        std::vector<uint16_t> uses;  // by place in `symbols`
    };
    const size_t n = symbols.size();
    std::vector<Item> coins;
    for (size_t i = 0; i < n; ++i) {
        coins.push_back(Item{counts[symbols[i]], std::vector<uint16_t>(n, 0)});
        coins.back().uses[i] = 1;
    }
    std::vector<Item> list = coins;
    for (uint32_t length = kLongestCode; length > 1; --length) {
        std::vector<Item> packages;
        for (size_t i = 0; i + 1 < list.size(); i += 2) {
            Item package{list[i].weight + list[i + 1].weight, list[i].uses};
            for (size_t j = 0; j < n; ++j) package.uses[j] = static_cast<uint16_t>(package.uses[j] + list[i + 1].uses[j]);
            packages.push_back(std::move(package));
        }
        std::vector<Item> merged;
        merged.reserve(coins.size() + packages.size());
        std::merge(coins.begin(), coins.end(), packages.begin(), packages.end(), std::back_inserter(merged),
                   [](const Item& a, const Item& b) { return a.weight < b.weight; });
        list = std::move(merged);
    }
    std::vector<uint32_t> bits(n, 0);
    for (size_t i = 0; i < 2 * n - 2; ++i) {
        for (size_t j = 0; j < n; ++j) bits[j] += list[i].uses[j];
    }
    for (size_t j = 0; j < n; ++j) lengths[symbols[j]] = static_cast<unsigned char>(bits[j]);
}

uint32_t reversed(uint32_t code, uint32_t length) {
    uint32_t out = 0;
    for (uint32_t i = 0; i < length; ++i) out |= ((code >> i) & 1) << (length - 1 - i);
    return out;
}

}  // namespace

void TailCode::lengths_for(const uint64_t counts[256], unsigned char lengths[256]) { limited_lengths(counts, lengths); }

TailCodeError TailCode::assign(const unsigned char lengths[256]) {
    uint32_t with_length[kLongestCode + 1] = {};
    uint64_t space = 0;  // in units of 2^-12
    for (uint32_t b = 0; b < 256; ++b) {
        if (lengths[b] > kLongestCode) return TailCodeError::kTooLong;
        if (lengths[b] == 0) continue;
        ++with_length[lengths[b]];
        space += uint64_t{1} << (kLongestCode - lengths[b]);
    }
    if (space == 0) return TailCodeError::kNoSymbol;
    if (space > (uint64_t{1} << kLongestCode)) return TailCodeError::kOversubscribed;
    uint32_t next[kLongestCode + 2] = {};
    uint32_t code = 0;
    for (uint32_t length = 1; length <= kLongestCode; ++length) {
        code = (code + with_length[length - 1]) << 1;
        next[length] = code;
    }
    std::copy(lengths, lengths + 256, lengths_);
    shortest_ = kLongestCode;
    for (uint32_t b = 0; b < 256; ++b) {
        if (lengths[b] != 0) shortest_ = std::min<uint32_t>(shortest_, lengths[b]);
    }
    std::fill(std::begin(table_), std::end(table_), uint16_t{0});
    for (uint32_t b = 0; b < 256; ++b) {
        const uint32_t length = lengths[b];
        if (length == 0) {
            codes_[b] = 0;
            coded_[b] = 0;
            continue;
        }
        codes_[b] = static_cast<uint16_t>(reversed(next[length]++, length));
        coded_[b] = codes_[b] | length << 16;
        for (uint32_t high = 0; high < (1u << (kLongestCode - length)); ++high) {
            table_[codes_[b] | high << length] = static_cast<uint16_t>(b | length << 8);
        }
    }
    for (uint32_t bits = 0; bits < (1u << kLongestCode); ++bits) {
        const uint32_t first = table_[bits];
        if (first == 0) {
            pairs_[bits] = 0;
            continue;
        }
        const uint32_t length = first >> 8;
        const uint32_t second = table_[bits >> length];
        const bool two = second != 0 && (second >> 8) <= kLongestCode - length;
        pairs_[bits] = (first & 0xFF) | (two ? (second & 0xFF) << 8 : 0) | length << 16 |
                       (two ? length + (second >> 8) : length) << 20 | (two ? 1u << 25 : 0);
    }
    return TailCodeError::kNone;
}

uint64_t TailCode::bits_of(std::string_view bytes) const {
    uint64_t bits = 0;
    for (char c : bytes) {
        const uint32_t length = lengths_[static_cast<unsigned char>(c)];
        if (length == 0) return 0;
        bits += length;
    }
    return bits;
}

uint64_t TailCode::encode(std::string_view bytes, std::vector<uint64_t>& words, uint64_t position) const {
    words.resize(std::max<size_t>(words.size(), (position + kLongestCode * bytes.size()) / 64 + 2), 0);
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        const uint64_t code = codes_[byte];
        const uint32_t shift = position % 64;
        words[position / 64] |= code << shift;
        if (shift + lengths_[byte] > 64) words[position / 64 + 1] |= code >> (64 - shift);
        position += lengths_[byte];
    }
    return position;
}

// The text's codes are gathered into one word while they fit the tail's
// bits left and 56 bits, then compared with the tail's next bits at once.
// A byte without a code, or one whose code would pass the tail's end, stops
// the gathering: the tail then matches exactly when no bit of it is left.
inline bool TailCode::matches_four(const unsigned char* stream, uint64_t at, const unsigned char* text,
                                   uint32_t& bits) const {
    uint64_t gathered;
    if (!gather_four(text, gathered, bits)) return false;
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    return ((get_u64(stream + at / 8) >> (at % 8)) & mask) == gathered;
}

int64_t TailCode::prefix_length(const unsigned char* stream, uint64_t start, uint64_t bits, const unsigned char* text,
                                uint64_t size) const {
    uint64_t at = start;
    uint64_t left = bits;
    uint64_t i = 0;
    // Four bytes at a time while they cannot pass the tail's end (48 bits
    // at most); a byte without a code there is a mismatch.
    while (left >= 4 * kLongestCode && size - i >= 4) {
        uint32_t count;
        if (!matches_four(stream, at, text + i, count)) return -1;
        at += count;
        left -= count;
        i += 4;
    }
    for (;;) {
        uint64_t gathered = 0;
        uint32_t count = 0;
        const uint64_t room = std::min<uint64_t>(left, 56);
        while (i < size) {
            const uint32_t length = lengths_[text[i]];
            if (length == 0 || count + length > room) break;
            gathered |= uint64_t{codes_[text[i]]} << count;
            count += length;
            ++i;
        }
        if (count == 0) return left == 0 ? static_cast<int64_t>(i) : -1;
        const uint64_t mask = (uint64_t{1} << count) - 1;
        if (((get_u64(stream + at / 8) >> (at % 8)) & mask) != gathered) return -1;
        at += count;
        left -= count;
    }
}

// Each read of 64 bits decodes codes while 12 of its bits are left, into a
// buffer on the stack appended when full (most tails are short: one append).
bool TailCode::append(const unsigned char* stream, uint64_t start, uint64_t bits, std::string& out) const {
    constexpr size_t kBuffer = 128;
    char buffer[kBuffer + 128];
    size_t held = 0;
    uint64_t at = start;
    const uint64_t end = start + bits;
    bool whole = true;
    while (at < end && whole) {
        uint64_t word = get_u64(stream + at / 8) >> (at % 8);
        for (uint32_t left = 64 - at % 8; left >= kLongestCode && at < end;) {
            const uint32_t entry = pairs_[word & ((1u << kLongestCode) - 1)];
            if (entry == 0) {
                whole = false;
                break;
            }
            // Both bytes written; the second kept when its code ends in the tail.
            buffer[held] = static_cast<char>(entry & 0xFF);
            buffer[held + 1] = static_cast<char>(entry >> 8);
            const uint32_t both = (entry >> 20) & 0x1F;
            const bool two = (entry >> 25) != 0 && at + both <= end;
            const uint32_t used = two ? both : (entry >> 16) & 0xF;
            held += two ? 2 : 1;
            word >>= used;
            at += used;
            left -= used;
        }
        if (held >= kBuffer) {  // a read adds 106 bytes at most
            out.append(buffer, held);
            held = 0;
        }
    }
    out.append(buffer, held);
    return whole && at == end;
}

// As prefix_length, the text's first `count` codes gathered 56 bits at a
// time; the tail's end is where they end.
int64_t TailCode::counted_prefix_length(const unsigned char* stream, uint64_t start, uint64_t count,
                                        uint64_t stream_bits, const unsigned char* text, uint64_t size) const {
    if (count > size || start > stream_bits) return -1;
    uint64_t at = start;
    uint64_t i = 0;
    while (count - i >= 4 && stream_bits - at >= 4 * kLongestCode) {
        uint32_t bits;
        if (!matches_four(stream, at, text + i, bits)) return -1;
        at += bits;
        i += 4;
    }
    while (i < count) {
        uint64_t gathered = 0;
        uint32_t bits = 0;
        while (i < count) {
            const uint32_t length = lengths_[text[i]];
            if (length == 0) return -1;
            if (bits + length > 56) break;
            gathered |= uint64_t{codes_[text[i]]} << bits;
            bits += length;
            ++i;
        }
        if (bits > stream_bits - at) return -1;
        const uint64_t mask = (uint64_t{1} << bits) - 1;
        if (((get_u64(stream + at / 8) >> (at % 8)) & mask) != gathered) return -1;
        at += bits;
    }
    return static_cast<int64_t>(count);
}

bool TailCode::append_counted(const unsigned char* stream, uint64_t start, uint64_t count, uint64_t stream_bits,
                              std::string& out) const {
    const size_t kept = out.size();
    out.resize(kept + count);
    char* byte = out.data() + kept;
    uint64_t at = start;
    uint64_t left = count;
    while (left > 0) {
        if (at >= stream_bits) {
            out.resize(kept);
            return false;
        }
        uint64_t word = get_u64(stream + at / 8) >> (at % 8);
        for (uint32_t bits = 64 - at % 8; bits >= kLongestCode && left > 0;) {
            const uint32_t entry = pairs_[word & ((1u << kLongestCode) - 1)];
            if (entry == 0) {
                out.resize(kept);
                return false;
            }
            *byte = static_cast<char>(entry & 0xFF);
            const bool two = (entry >> 25) != 0 && left >= 2;
            if (two) byte[1] = static_cast<char>(entry >> 8);
            const uint32_t used = two ? (entry >> 20) & 0x1F : (entry >> 16) & 0xF;
            byte += two ? 2 : 1;
            left -= two ? 2 : 1;
            word >>= used;
            at += used;
            bits -= used;
        }
    }
    return at <= stream_bits;
}

}  // namespace packed

}  // namespace combtrie
