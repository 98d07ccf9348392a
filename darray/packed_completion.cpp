// Completion on a packed file (see completion.h): the node of the prefix (or
// the leaf whose key runs past it), then its subtree depth first, each
// node's bytes found by one pass over the 256 cells of its block.

#include <bit>
#include <new>

#include "completion.h"
#include "completion_runs.h"
#include "packed_format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace combtrie {

using namespace packed;

namespace {

constexpr uint32_t kBytes = 256;

// y with bit i of y bit i ^ k of x (k below 64): the halves of every run of
// 2^s bits swapped for each bit s of k.
uint64_t xor_permute(uint64_t x, uint32_t k) {
    constexpr uint64_t kLowHalves[6] = {0x5555555555555555, 0x3333333333333333, 0x0F0F0F0F0F0F0F0F,
                                        0x00FF00FF00FF00FF, 0x0000FFFF0000FFFF, 0x00000000FFFFFFFF};
    for (uint32_t s = 0; s < 6; ++s) {
        if ((k >> s) & 1) {
            uint32_t run = 1u << s;
            x = ((x & kLowHalves[s]) << run) | ((x >> run) & kLowHalves[s]);
        }
    }
    return x;
}

// Bytes 64 w .. 64 w + 63 under a node whose base is `base`: b where the
// cell base ^ b holds b. They lie in one run of 64 cells of the block, run
// w ^ (base % 256 / 64), cell j of the run standing for byte (64 run + j) ^
// (base % 256): the run is read in order into a set by cell and turned into
// one by byte. A node's words are read as the walk reaches them, so that one
// stopped early reads only the runs before its last key.
uint64_t bytes_under(const PackedReader& reader, uint64_t base, uint32_t w) {
    const uint64_t block = base & ~uint64_t{kBytes - 1};
    const uint32_t low = static_cast<uint32_t>(base & (kBytes - 1));
    if (block >= reader.cell_count()) return 0;
    const uint32_t run = w ^ (low >> 6);
    const unsigned char* cells = reader.cell_bytes() + 4 * (block + 64 * run);
    uint64_t by_cell = 0;
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi32(static_cast<int>(low));
    const __m128i label_mask = _mm_set1_epi32(static_cast<int>(kLabelMask));
    const __m128i four = _mm_set1_epi32(4);
    __m128i index = _mm_add_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(static_cast<int>(64 * run)));
    for (uint32_t k = 0; k < 64; k += 16) {
        __m128i match[4];
        for (uint32_t v = 0; v < 4; ++v) {
            __m128i held = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + 4 * (k + 4 * v)));
            match[v] = _mm_cmpeq_epi32(_mm_and_si128(_mm_xor_si128(held, index), label_mask), want);
            index = _mm_add_epi32(index, four);
        }
        __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(match[0], match[1]), _mm_packs_epi32(match[2], match[3]));
        by_cell |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(bytes))} << k;
    }
#else
    for (uint32_t j = 0; j < 64; ++j) {
        if ((get_u32(cells + 4 * j) & kLabelMask) == ((64 * run + j) ^ low)) by_cell |= uint64_t{1} << j;
    }
#endif
    return xor_permute(by_cell, low % 64);
}

}  // namespace

bool PackedCompletion::stop(int status) {
    status_ = status;
    frames_.clear();
    single_ = false;
    return false;
}

// Appends the rest of the key a leaf holds (its cell's bytes, then its tail)
// and takes its value.
bool PackedCompletion::leaf_key(uint64_t node, uint32_t at) {
    PackedReader::Key held = reader_->key(reader_->key_number(node));
    if (!held.inside || !inline_valid(at)) return stop(kPackedCorrupt);
    for (uint32_t i = 0; i < inline_count(at); ++i) key_.push_back(static_cast<char>(inline_byte(at, i)));
    if (!append_tail(tails_of(*reader_), held.tail, held.length, key_)) return stop(kPackedCorrupt);
    value_ = held.value;
    return true;
}

// The lowest byte under the frame's node from its `next` on, or kBytes.
uint32_t PackedCompletion::next_byte(Frame& frame) const {
    for (uint32_t word = frame.next / 64; word < 4; ++word) {
        if (!((frame.read >> word) & 1)) {
            frame.words[word] = bytes_under(*reader_, frame.base, word);
            frame.read |= 1u << word;
        }
        uint64_t bits = frame.words[word];
        if (word == frame.next / 64) bits &= ~uint64_t{0} << (frame.next % 64);
        if (bits != 0) return word * 64 + static_cast<uint32_t>(std::countr_zero(bits));
    }
    return kBytes;
}

// Enters a node (not a leaf) whose path is key_.
bool PackedCompletion::arrive(uint64_t node, uint32_t at) {
    if (++entered_ > reader_->cell_count()) return stop(kPackedCorrupt);
    Frame frame;
    frame.base = node ^ offset_of(at);
    frame.read = 0;
    frame.node = node;
    frame.next = 0;
    frame.depth = static_cast<uint32_t>(key_.size());
    frame.own = ends_key(at);
    frames_.push_back(frame);
    return true;
}

void PackedCompletion::start(const PackedReader& reader, std::string_view prefix) {
    reader_ = &reader;
    frames_.clear();
    key_.clear();
    value_ = 0;
    entered_ = 0;
    status_ = kPackedOk;
    single_ = false;
    if (reader.key_count() == 0) return;
    try {
        uint64_t node = 0;
        uint32_t at = reader.cell(0);
        for (size_t i = 0;; ++i) {
            if (is_leaf(at)) {
                // The leaf's key is the only one that can begin with the prefix.
                key_.assign(prefix.substr(0, i));
                if (!leaf_key(node, at)) return;
                single_ = std::string_view(key_).starts_with(prefix);
                return;
            }
            if (i == prefix.size()) break;
            const auto byte = static_cast<unsigned char>(prefix[i]);
            uint64_t child = node ^ offset_of(at) ^ byte;
            if (child >= reader.cell_count()) return;
            uint32_t reached = reader.cell(child);
            if (label_of(reached) != byte) return;
            node = child;
            at = reached;
        }
        key_.assign(prefix);
        arrive(node, at);
    } catch (const std::bad_alloc&) {
        stop(kPackedNoMemory);
    }
}

bool PackedCompletion::next() {
    if (single_) {
        single_ = false;
        return true;
    }
    try {
        while (!frames_.empty()) {
            Frame& frame = frames_.back();
            if (frame.own) {
                frame.own = false;
                key_.resize(frame.depth);
                PackedReader::Key held = reader_->key(reader_->key_number(frame.node));
                if (!held.inside) return stop(kPackedCorrupt);
                value_ = held.value;
                return true;
            }
            uint32_t byte = next_byte(frame);
            if (byte == kBytes) {
                frames_.pop_back();
                continue;
            }
            frame.next = byte + 1;
            key_.resize(frame.depth);
            key_.push_back(static_cast<char>(byte));
            uint64_t child = frame.base ^ byte;
            uint32_t at = reader_->cell(child);
            if (is_leaf(at)) return leaf_key(child, at);
            if (!arrive(child, at)) return false;
        }
    } catch (const std::bad_alloc&) {
        return stop(kPackedNoMemory);
    }
    return false;
}

int PackedReader::complete(std::string_view prefix,
                           const std::function<bool(std::string_view key, int32_t value)>& visit) const {
    return darray_internal::visit_completions<PackedCompletion>(*this, prefix, visit);
}

int PackedReader::complete_many(std::span<const std::string_view> prefixes, size_t limit, Completions& out) const {
    return darray_internal::collect_completions<PackedCompletion>(*this, prefixes, limit, out, kPackedOk, kPackedNoMemory);
}

}  // namespace combtrie
