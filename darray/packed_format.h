#pragma once
// The packed form of an image: the same keys and values, read-only, in a
// fraction of the bytes. triepack writes it from an image; PackedReader
// reads it.
//
// File. Little-endian throughout. A 152-byte header, then eight sections,
// each starting at a multiple of 64 bytes (zero bytes between them):
//
//   offset  size  field
//        0     8  magic: 0x89 'T' 'P' 'A' 'C' 'K' 0x0D 0x0A. Every image
//                 starts with its root cell {base 1, check 0}, whose first
//                 byte is 0x01, so no image begins with this magic (and the
//                 line end in it catches a copy that changed line ends).
//        8     4  version (5; files of the versions before, 2 without key
//                 ids, 3 with unshared tails and 4 without the links and
//                 coded tails, are refused: triepack makes them again from
//                 their image)
//       12     4  byte order mark 0x01020304, written little-endian
//       16     8  keys
//       24     8  cells (a multiple of 256, at most 2^29)
//       32     8  tail bytes (with coded tails, the whole section)
//       40     4  value bits (0 to 32)
//       44     4  length bits (0 to 32)
//       48     4  tail coding: 0 plain, 1 zero bytes masked, 2 coded by
//                 a prefix code (below)
//       52     4  values: 0 stored in the records, 1 each key's id (no value
//                 bits), 2 all the one in the field at 60 (no value bits)
//       56     4  id bits: those of the largest id (keys - 1)
//       60     4  the value of every key (values 2), else 0
//       64     8  parents: the nodes that have children
//       72     4  cell bits: those of the largest cell (cells - 1)
//       76     4  tail offset bits: those of the tail units (below) for
//                 shared tails, 0 for tails one after another
//       80     8  offset of the cells: 4 bytes each
//       88     8  offset of the key bits: one bit per cell, in 64-bit words
//       96     8  offset of the records: keys x (value bits + length bits +
//                 tail offset bits + id bits) bits, then (tail offset bits
//                 0) one 64-bit anchor per 16 keys, then 8 bytes of zero
//                 padding
//      104     8  offset of the base bits: one bit per cell, in 64-bit words
//      112     8  offset of the parents: parents x cell bits, then 8 bytes
//                 of zero padding
//      120     8  offset of the key cells: keys x cell bits, then 8 bytes of
//                 zero padding
//      128     8  offset of the tail: the tail bytes
//      136     8  file size
//      144     8  offset of the links: cells + parents bytes (below)
//
// Cells. The branching part of the trie, a double array whose cells name
// their parent by XOR: a node at cell p with offset o has its child for
// byte b at cell p ^ o ^ b, so all of a node's children lie in one block of
// 256 cells (p ^ o, the node's base, is shared by no other node). A cell is
//   bits 0-7    the byte of the edge that reaches it (its check: a cell q
//               is the child of node p for byte b exactly when its byte is
//               b = q ^ p ^ o; no two nodes share a base, so no other node
//               finds q under the byte it holds)
//   bit 8       leaf: the rest of the key is its tail, no children
// and for a node
//   bit 9       a key ends at this node
//   bit 10      the offset is stored shifted right by 8
//   bits 11-31  the offset (21 bits)
// or for a leaf, the first bytes of its tail, which then are not in the tail
// section (a walk that differs there stops without reading further): up to
// four bytes of which at most two are not zero, so that the integers of
// seqtrie's keys, whose high bytes are mostly zero, end in the cell
//   bits 9-11   how many (0 to 4)
//   bits 12-15  which of them are zero (bit i for byte i)
//   bits 16-23  the first that is not, bits 24-31 the second
// Free cells hold a byte that no node with a base in their block reaches
// them by. Cell 0 is the root.
//
// Keys. Cell p holds a key (it is a leaf, or a key ends there) exactly when
// its key bit is set; the key's number is the count of key bits below p.
// Record k holds key k's value (value bits; none when the values are the
// ids or all one), the length of its tail (length bits; 0 for a key that
// ends at a node), where its tail starts in the tail section (tail offset
// bits) and its id (id bits): its rank in key order, from 0. Lengths and
// offsets count the tail units: the bytes stored, or with coded tails the
// bits of the code stream, but for the lengths of shared coded tails, which
// count the bytes the codes stand for (fewer bits a record: a coded tail is
// read until that many bytes are decoded). Tails are shared when that takes fewer bytes:
// one whose stored bytes end another's is read from the end of that one
// (file names under many directories, word endings), so each is stored
// once, and each record holds where its tail starts. Otherwise (tail offset
// bits 0) the tails lie one after another in key number order and the
// records hold no offset: tail k starts at anchor k / 16 plus the lengths of
// the records from key 16 (k / 16) to k.
//
// Ids back to keys. Key cell i (cell bits each) is the cell of the key whose
// id is i. A cell q other than the root is the child of the node whose base
// is q ^ (the byte q holds); base bit b is set exactly when b is the base of
// a node with children, and the parent entry numbered by the count of base
// bits below b is that node's cell. So a key is found again from its id by
// climbing from its cell to the root, a byte a cell, and then adding the
// leaf's tail.
//
// Links. A node's children are the cells of its block that hold their byte,
// which only a pass over the block's 256 cells finds; the links chain them
// in byte order instead, so that a walk below a prefix reads only the cells
// it visits. First a byte a cell: byte q is the next byte under the parent
// of cell q after the one q holds, or 0 after the last (a next byte is
// above the one before, so never 0); then a byte a parent entry: byte i is
// the lowest byte under the node of parent entry i. (A node's parent entry,
// found from its base as above, costs a count of base bits; a first byte
// for every cell would cost a byte for every leaf and free cell.) The
// listing and the check still find children by their block: the check
// compares the links with what it finds.
//
// Tails. Stored as they are (coding 0), or, when that takes fewer bytes, with
// their zero bytes masked (coding 1): groups of up to 8 bytes, each a mask
// byte whose bit i says that byte i of the group is zero, then the group's
// other bytes in order. A tail's stored bytes end in its last group; there
// the bits after its last byte are clear, so reading stops at the first
// clear bit when no stored byte is left. Integer sequences, whose zero high
// bytes are most of their tails, take about half the bytes so.
// Or, when that takes fewer bytes still (coding 2), each byte is replaced
// by its code of 1 to 12 bits (tail_code.h): the section is the 256 code
// lengths, then the code stream, least significant bit first, then 8 bytes
// of zero padding; the tail units are the stream's bits, 8 x (tail bytes -
// 264). Text takes 5 to 6 bits a byte so; shared tails stay shared, since
// a tail that ends another has codes that end the other's.
//
// Lookup: p = 0; for each key byte b, stop at a leaf: the key is present
// when the rest of it equals the leaf's tail (its bytes in the cell, then
// those of the tail section); else q = p ^ o ^ b must be
// below the number of cells and hold the byte b, and p becomes q. After the
// last byte the key is present when p is a leaf with an empty tail or a
// node where a key ends.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tail_code.h"

namespace combtrie {

namespace packed {

constexpr unsigned char kMagic[8] = {0x89, 'T', 'P', 'A', 'C', 'K', 0x0D, 0x0A};
constexpr uint32_t kVersion = 5;
constexpr uint32_t kByteOrderMark = 0x01020304;
constexpr size_t kHeaderBytes = 152;
constexpr size_t kSectionAlign = 64;
constexpr uint64_t kBlockCells = 256;
constexpr uint64_t kMostCells = uint64_t{1} << 29;
constexpr size_t kRecordPadding = 8;
constexpr uint32_t kKeysPerAnchor = 16;

// Header fields by their byte offset.
enum HeaderField : size_t {
    kKeysAt = 16,
    kCellsCountAt = 24,
    kTailBytesAt = 32,
    kValueBitsAt = 40,
    kLengthBitsAt = 44,
    kTailCodingAt = 48,
    kValueKindAt = 52,
    kIdBitsAt = 56,
    kCommonValueAt = 60,
    kParentsAt = 64,
    kCellBitsAt = 72,
    kTailOffsetBitsAt = 76,
    kCellsOffsetAt = 80,
    kKeyBitsOffsetAt = 88,
    kRecordsOffsetAt = 96,
    kBaseBitsOffsetAt = 104,
    kParentsOffsetAt = 112,
    kKeyCellsOffsetAt = 120,
    kTailOffsetAt = 128,
    kFileSizeAt = 136,
    kLinksOffsetAt = 144,
};

enum ValueKind : uint32_t { kStoredValues = 0, kValuesAreIds = 1, kOneValue = 2 };

constexpr uint32_t kLabelMask = 0xFF;
constexpr uint32_t kLeafBit = 1u << 8;
constexpr uint32_t kEndsKeyBit = 1u << 9;
constexpr uint32_t kShiftedBit = 1u << 10;
constexpr uint32_t kOffsetShift = 11;
constexpr uint32_t kOffsetLimit = 1u << 21;
constexpr uint32_t kInlineShift = 9;
constexpr uint32_t kMostInline = 4;
constexpr uint32_t kMostInlineSet = 2;  // bytes held that are not zero
constexpr uint32_t kZeroMaskShift = 12;
constexpr uint32_t kInlineBytesShift = 16;

enum TailCoding : uint32_t { kPlainTails = 0, kMaskedTails = 1, kCodedTails = 2 };
constexpr uint32_t kMaskGroup = 8;
constexpr size_t kCodePadding = 8;  // after the code stream
constexpr size_t kCodedOverhead = kCodeLengthsBytes + kCodePadding;

inline uint32_t label_of(uint32_t cell) { return cell & kLabelMask; }
inline bool is_leaf(uint32_t cell) { return (cell & kLeafBit) != 0; }
inline bool ends_key(uint32_t cell) { return (cell & (kLeafBit | kEndsKeyBit)) == kEndsKeyBit; }  // a leaf uses bit 9 otherwise
inline uint32_t offset_of(uint32_t cell) {
    uint32_t stored = cell >> kOffsetShift;
    return (cell & kShiftedBit) ? stored << 8 : stored;
}

// The bytes of a leaf's tail held in the cell (see above): how many, and
// byte i of them. A count above 4, or more than two bytes that are not zero,
// is a damaged cell, which inline_valid tells.
inline uint32_t inline_count(uint32_t cell) { return (cell >> kInlineShift) & 7; }
// The set bits of a 4-bit value, from a table in one word (the build assumes
// no popcount instruction, and a call per leaf would cost more than this).
inline int nibble_ones(uint32_t nibble) { return static_cast<int>((uint64_t{0x4332322132212110} >> (4 * (nibble & 0xF))) & 0xF); }
inline uint32_t inline_zeros(uint32_t cell) { return (cell >> kZeroMaskShift) & 0xF; }
inline bool inline_valid(uint32_t cell) {
    uint32_t count = inline_count(cell);
    if (count > kMostInline) return false;
    uint32_t set = ~inline_zeros(cell) & ((1u << count) - 1);
    return nibble_ones(set) <= static_cast<int>(kMostInlineSet);
}
// Byte i (below a valid cell's count).
inline unsigned char inline_byte(uint32_t cell, uint32_t i) {
    uint32_t zeros = inline_zeros(cell);
    if ((zeros >> i) & 1) return 0;
    int before = nibble_ones(~zeros & ((1u << i) - 1));
    return before < 2 ? static_cast<unsigned char>(cell >> (kInlineBytesShift + 8 * before)) : 0;
}

// The tail section as the records read it: its bytes (with coded tails,
// the stream after the code lengths), their coding, and the code.
struct Tails {
    const unsigned char* bytes;
    uint32_t coding;
    const TailCode* code;
    uint64_t units;       // of the section
    bool counted;         // coded tails whose lengths count bytes (shared ones)
};

// The length of the tail that the `size` units from `start` stand for, when
// `text` (of `length` bytes) starts with it; -1 when it does not.
inline int64_t tail_prefix_length(const Tails& tails, uint64_t start, uint64_t size, const unsigned char* text,
                                  uint64_t length) {
    if (tails.coding == kCodedTails) {
        return tails.counted ? tails.code->counted_prefix_length(tails.bytes, start, size, tails.units, text, length)
                             : tails.code->prefix_length(tails.bytes, start, size, text, length);
    }
    const unsigned char* stored = tails.bytes + start;
    if (tails.coding == kPlainTails) {
        return size <= length && std::memcmp(stored, text, size) == 0 ? static_cast<int64_t>(size) : -1;
    }
    uint64_t at = 0;
    uint64_t out = 0;
    while (at < size) {
        uint32_t zeros = stored[at++];
        for (uint32_t i = 0; i < kMaskGroup; ++i) {
            unsigned char byte = 0;
            if (((zeros >> i) & 1) == 0) {
                if (at == size) return static_cast<int64_t>(out);
                byte = stored[at++];
            }
            if (out == length || text[out] != byte) return -1;
            ++out;
        }
    }
    return static_cast<int64_t>(out);
}

// Appends the tail that the `size` units from `start` stand for to `key`;
// false when coded units do not decode to whole bytes (a damaged file).
inline bool append_tail(const Tails& tails, uint64_t start, uint64_t size, std::string& key) {
    if (tails.coding == kCodedTails) {
        return tails.counted ? tails.code->append_counted(tails.bytes, start, size, tails.units, key)
                             : tails.code->append(tails.bytes, start, size, key);
    }
    const unsigned char* stored = tails.bytes + start;
    if (tails.coding == kPlainTails) {
        key.append(reinterpret_cast<const char*>(stored), size);
        return true;
    }
    uint64_t at = 0;
    while (at < size) {
        uint32_t zeros = stored[at++];
        for (uint32_t i = 0; i < kMaskGroup; ++i) {
            if ((zeros >> i) & 1) {
                key.push_back('\0');
            } else {
                if (at == size) return true;
                key.push_back(static_cast<char>(stored[at++]));
            }
        }
    }
    return true;
}

template <typename Reader>
Tails tails_of(const Reader& reader) {
    return Tails{reader.tail(), reader.tail_coding(), reader.tail_code(), reader.tail_units(),
                 reader.tail_coding() == kCodedTails && reader.tails_shared()};
}

// One load each where the machine is little-endian (the compilers do not
// all merge the byte loads of a loop into one).
inline uint64_t get_u64(const unsigned char* at) {
    uint64_t value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    return value;
}
inline uint32_t get_u32(const unsigned char* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
    return value;
}

// `width` (at most 32) bits from bit `position` of a little-endian bit
// stream that has at least 8 readable bytes from position / 8 on.
inline uint32_t get_bits(const unsigned char* bits, uint64_t position, uint32_t width) {
    uint64_t word = get_u64(bits + position / 8);
    uint64_t mask = (uint64_t{1} << width) - 1;
    return static_cast<uint32_t>((word >> (position % 8)) & mask);
}

}  // namespace packed

}  // namespace combtrie
