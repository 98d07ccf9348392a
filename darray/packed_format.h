#pragma once
// The packed form of an image: the same keys and values, read-only, in a
// fraction of the bytes. triepack writes it from an image; PackedReader
// reads it.
//
// File. Little-endian throughout. A 96-byte header, then four sections, each
// starting at a multiple of 64 bytes (zero bytes between them):
//
//   offset  size  field
//        0     8  magic: 0x89 'T' 'P' 'A' 'C' 'K' 0x0D 0x0A. Every image
//                 starts with its root cell {base 1, check 0}, whose first
//                 byte is 0x01, so no image begins with this magic (and the
//                 line end in it catches a copy that changed line ends).
//        8     4  version (1)
//       12     4  byte order mark 0x01020304, written little-endian
//       16     8  keys
//       24     8  cells (a multiple of 256, at most 2^29)
//       32     8  tail bytes
//       40     4  value bits (0 to 32)
//       44     4  length bits (0 to 32)
//       48     8  reserved (0)
//       56     8  offset of the cells: 4 bytes each
//       64     8  offset of the key bits: one bit per cell, in 64-bit words
//       72     8  offset of the records: keys x (value bits + length bits)
//                 bits, then one 64-bit tail offset per 16 keys, then 8 bytes
//                 of zero padding
//       80     8  offset of the tail: the tail bytes
//       88     8  file size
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
//   bit 9       a key ends at this node
// and for a node
//   bit 10      the offset is stored shifted right by 8
//   bits 11-31  the offset (21 bits)
// or for a leaf, the first bytes of its tail, which then are not in the tail
// section (a walk that differs there stops without reading further):
//   bits 11-12  how many (0 to 2)
//   bits 13-20  the first, bits 21-28 the second
// Free cells hold a byte that no node with a base in their block reaches
// them by. Cell 0 is the root.
//
// Keys. Cell p holds a key (it is a leaf, or a key ends there) exactly when
// its key bit is set; the key's number is the count of key bits below p.
// Record k holds key k's value (value bits) and the length of its tail
// (length bits; 0 for a key that ends at a node); the tails lie one after
// another in the tail section in key number order, so the offset of tail k is
// the 64-bit offset stored for keys 16 (k / 16) and up plus the lengths of
// the records from there to k.
//
// Lookup: p = 0; for each key byte b, stop at a leaf: the key is present
// when the rest of it equals the leaf's tail (its bytes in the cell, then
// those of the tail section); else q = p ^ o ^ b must be
// below the number of cells and hold the byte b, and p becomes q. After the
// last byte the key is present when p is a leaf with an empty tail or a
// node where a key ends.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace packed {

constexpr unsigned char kMagic[8] = {0x89, 'T', 'P', 'A', 'C', 'K', 0x0D, 0x0A};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kByteOrderMark = 0x01020304;
constexpr size_t kHeaderBytes = 96;
constexpr size_t kSectionAlign = 64;
constexpr uint64_t kBlockCells = 256;
constexpr uint64_t kMostCells = uint64_t{1} << 29;
constexpr uint32_t kKeysPerTailOffset = 16;
constexpr size_t kRecordPadding = 8;

// Header fields by their byte offset.
enum HeaderField : size_t {
    kKeysAt = 16,
    kCellsCountAt = 24,
    kTailBytesAt = 32,
    kValueBitsAt = 40,
    kLengthBitsAt = 44,
    kCellsOffsetAt = 56,
    kKeyBitsOffsetAt = 64,
    kRecordsOffsetAt = 72,
    kTailOffsetAt = 80,
    kFileSizeAt = 88,
};

constexpr uint32_t kLabelMask = 0xFF;
constexpr uint32_t kLeafBit = 1u << 8;
constexpr uint32_t kEndsKeyBit = 1u << 9;
constexpr uint32_t kShiftedBit = 1u << 10;
constexpr uint32_t kOffsetShift = 11;
constexpr uint32_t kOffsetLimit = 1u << 21;
constexpr uint32_t kInlineShift = 11;
constexpr uint32_t kMostInline = 2;

inline uint32_t label_of(uint32_t cell) { return cell & kLabelMask; }
inline bool is_leaf(uint32_t cell) { return (cell & kLeafBit) != 0; }
inline bool ends_key(uint32_t cell) { return (cell & kEndsKeyBit) != 0; }
inline uint32_t offset_of(uint32_t cell) {
    uint32_t stored = cell >> kOffsetShift;
    return (cell & kShiftedBit) ? stored << 8 : stored;
}

// A leaf's tail bytes held in the cell: their number (3, which no file
// holds, is taken as a damaged cell) and each of them.
inline uint32_t inline_count(uint32_t cell) { return (cell >> kInlineShift) & 3; }
inline unsigned char inline_byte(uint32_t cell, uint32_t i) {
    return static_cast<unsigned char>(cell >> (kInlineShift + 2 + 8 * i));
}

inline uint64_t get_u64(const unsigned char* at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}
inline uint32_t get_u32(const unsigned char* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// `width` (at most 32) bits from bit `position` of a little-endian bit
// stream that has at least 8 readable bytes from position / 8 on.
inline uint32_t get_bits(const unsigned char* bits, uint64_t position, uint32_t width) {
    uint64_t word = get_u64(bits + position / 8);
    uint64_t mask = (uint64_t{1} << width) - 1;
    return static_cast<uint32_t>((word >> (position % 8)) & mask);
}

}  // namespace packed
