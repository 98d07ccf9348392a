#pragma once
// A prefix code for the bytes of tails: each byte value a string of 1 to 12
// bits, the frequent ones short (a Huffman code whose lengths are capped),
// written least significant bit first, so that one read of 12 bits from any
// position decodes the next byte through a table of 4096 entries (8 KB,
// which stays in the first-level cache).
//
// Stored as 256 bytes, the length of each byte value's code (0 for a value
// that no tail holds). The codes follow from the lengths alone (canonical:
// shorter codes first, equal lengths in byte order), so the table is all a
// file keeps. A set of lengths is valid when no length exceeds 12 and they
// leave no string of bits two ways to begin (sum of 2^-length at most 1).
//
// Prefix-free, the code maps tails to bit strings such that a tail ends
// another exactly when its bits end the other's: tails shared by their
// ends stay shared, in bits.
//
// Matching encodes the text rather than decoding the tail: a byte's code
// does not depend on the code before it, so the encoding runs ahead of the
// comparison, 56 bits at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace combtrie {

namespace packed {

constexpr uint32_t kLongestCode = 12;
constexpr size_t kCodeLengthsBytes = 256;

enum class TailCodeError { kNone, kTooLong, kOversubscribed, kNoSymbol };
const char* message(TailCodeError error);

class TailCode {
public:
    // Lengths for these counts of each byte value (counts[b] of byte b):
    // every value counted gets a code, the others none.
    static void lengths_for(const uint64_t counts[256], unsigned char lengths[256]);

    // The code of these lengths; on an error the code is left as it was.
    TailCodeError assign(const unsigned char lengths[256]);

    uint32_t length(unsigned char byte) const { return lengths_[byte]; }
    const unsigned char* lengths() const { return lengths_; }
    // The bits of `bytes` coded; 0 when one of them has no code.
    uint64_t bits_of(std::string_view bytes) const;
    // Appends the code of `bytes` (which all have one) at bit `position` of
    // `words`, grown as needed; returns the position after it.
    uint64_t encode(std::string_view bytes, std::vector<uint64_t>& words, uint64_t position) const;

    // For the `bits` of coded tail from bit `start` of `stream` (which has 8
    // readable bytes past the byte of its last bit): how many bytes it
    // decodes to when `text` starts with them, else -1.
    int64_t prefix_length(const unsigned char* stream, uint64_t start, uint64_t bits, const unsigned char* text,
                          uint64_t size) const;
    // Appends the bytes those bits decode to; false when the last code does
    // not end on the last bit or bits begin no code (a damaged file).
    bool append(const unsigned char* stream, uint64_t start, uint64_t bits, std::string& out) const;

    // The same for a tail told by its count of bytes, in a stream of
    // `stream_bits`: the codes of that many bytes from `start`, which must
    // end inside the stream (else -1, or false).
    int64_t counted_prefix_length(const unsigned char* stream, uint64_t start, uint64_t count, uint64_t stream_bits,
                                  const unsigned char* text, uint64_t size) const;
    bool append_counted(const unsigned char* stream, uint64_t start, uint64_t count, uint64_t stream_bits,
                        std::string& out) const;

private:
    unsigned char lengths_[256] = {};
    uint32_t shortest_ = 1;  // code length
    uint16_t codes_[256] = {};  // bit-reversed: the first bit lowest
    uint32_t coded_[256] = {};  // the code, and its length above bit 16: one load a byte
    // Four bytes of text coded, when all have a code.
    bool gather_four(const unsigned char* text, uint64_t& gathered, uint32_t& bits) const {
        const uint32_t a = coded_[text[0]], b = coded_[text[1]], c = coded_[text[2]], d = coded_[text[3]];
        const uint32_t la = a >> 16, lb = b >> 16, lc = c >> 16, ld = d >> 16;
        gathered = uint64_t{a & 0xFFFF} | uint64_t{b & 0xFFFF} << la | uint64_t{c & 0xFFFF} << (la + lb) |
                   uint64_t{d & 0xFFFF} << (la + lb + lc);
        bits = la + lb + lc + ld;
        return (la != 0) & (lb != 0) & (lc != 0) & (ld != 0);
    }
    // Whether four bytes of text all have codes and those codes are the
    // stream's bits from `at` on; `bits` is how many they take.
    bool matches_four(const unsigned char* stream, uint64_t at, const unsigned char* text, uint32_t& bits) const;
    // By the next 12 bits: the byte (low 8 bits) and its code's length; 0
    // for bits that begin no code (the code of one value leaves half).
    uint16_t table_[1u << kLongestCode] = {};
    // The same, two codes at once where the second also lies in the 12
    // bits (half the steps of a decoding, each waiting on the one before):
    // the first byte (bits 0-7), the second (8-15), the first code's length
    // (16-19), both codes' (20-24), and bit 25 when there are two.
    uint32_t pairs_[1u << kLongestCode] = {};
};

}  // namespace packed

}  // namespace combtrie
